// clientsetup: the registry, the one entry point through which the
// administration commands inspect the program's integration in the AI
// clients of the machine, and its status engine.
#ifndef TERVAK_CLIENTSETUP_REGISTRY_H_
#define TERVAK_CLIENTSETUP_REGISTRY_H_

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "clientsetup/catalogue.h"
#include "clientsetup/integrations.h"
#include "clientsetup/records.h"
#include "clientsetup/runner.h"
#include "json/record.h"
#include "platform/env.h"

namespace tervak::clientsetup {

// The one line a failed client command becomes: its output with white
// space runs squeezed to single spaces, at most 400 bytes (397 and "...");
// the error's own text when the output is blank.
std::string ConciseCommandError(const base::Error& error, std::string_view output);

// Whether a failed inspection's output says that there is no "tervak"
// entry (the client's way of saying "not configured").
bool InspectionMeansNotConfigured(std::string_view output);

// The integration root: $TERVAK_MCP_INTEGRATION_ROOT when set and not
// empty, else Tervak/MCP/integrations in the user configuration folder.
// Error: the configuration folder's.
base::Result<std::string> IntegrationRoot(platform::Env& env);

// The selection record of one client: the last add or remove.
struct ClientSelection {
  std::string format;  // "tervak-client-selection-v1"
  std::string id;
  bool removed = false;
  std::string executable;
  std::string updated_at;  // RFC 3339, UTC
};
// Lenient decoding needs it found by argument-dependent lookup.
base::Status DecodeInto(const json::Value& v, const json::DecodeOptions& o, const std::string& path,
                        ClientSelection* out);
inline constexpr std::string_view kSelectionFormat = "tervak-client-selection-v1";

class Registry {
 public:
  // `executable` is the absolute path of the running program. The Env, the
  // runner and the integrations are borrowed and outlive the registry.
  // `version` is the running program's.
  Registry(platform::Env& env, std::string executable, Runner& runner, Integrations& integrations,
           std::string version = "");

  const std::string& version() const { return version_; }
  const std::string& executable() const { return executable_; }
  platform::Env& env() const { return env_; }

  // The catalogue in table order.
  const std::vector<ClientAdapter>& adapters() const { return adapters_; }
  // The runtime's own entry: {executable, ["serve"]}.
  ServerConfiguration Configuration() const;

  // The client named by an id or alias (white space trimmed, letter case
  // ignored). Error: "unknown client <input quoted>; run 'tervak-mcp clients
  // list' to see supported client identifiers", with the input as given.
  base::Result<const ClientAdapter*> Find(std::string_view input) const;

  // Normalized reports of every client in table order; with
  // `detected_only`, only the detected ones, never "generic". Never fails:
  // what goes wrong becomes the client's report.
  std::vector<Report> Reports(bool detected_only);
  // The normalized report of one client; fails only as Find does.
  base::Result<Report> ReportOf(std::string_view input);

  // The clients `clients add --detected` acts on: per family the first
  // detected non-native client in table order (a native one only when none
  // of its family is detected), every detected client without a family,
  // never "generic", and none whose selection record says it was removed.
  std::vector<std::string> DetectedIDs();
  // The clients `clients remove --all` acts on: guided ones, detected ones,
  // and native ones with an ownership journal.
  std::vector<std::string> RemoveAllIDs();

  // Client changes. Each takes an id or alias and dispatches on the
  // client's setup mode: automatic clients through their own program,
  // verified by inspecting again; guided ones by their steps; native ones
  // through the integrations. Selection records are written after a change.
  // Add reads every option but `host_removed`, Remove only `host_removed`.
  OperationOutcome Add(std::string_view input, const ChangeOptions& options = {});
  OperationOutcome Remove(std::string_view input, const ChangeOptions& options = {});
  // Clears a native client's stale lock and adds it again with `options`
  // but never `replace`, unless its activation is pending.
  OperationOutcome Recover(std::string_view input, const ChangeOptions& options = {});
  OperationOutcome ConfirmChatGPTNativeActive();

  // The runtime-removal preflight: removes the program's entry wherever
  // that is safe (only reads when `check`), and lists what blocks removing
  // the executable. Fails only on an unknown `host_removed` id, before
  // anything is touched.
  base::Result<UninstallResult> Uninstall(bool check, const std::vector<std::string>& host_removed);

  // The report before normalization.
  Report MakeReport(const ClientAdapter& adapter);

  // The client's program: the first executable name on the executable
  // path, else the newest install-pattern match. Error: the search's
  // not-found error.
  base::Result<std::string> ResolveExecutable(const ClientAdapter& adapter);
  // A guided client is found by its program or a detection pattern.
  bool DetectGuidedClient(const ClientAdapter& adapter);
  // Runs the client's program with `args`. Errors: "CLI was not detected",
  // or ConciseCommandError of the failure as the whole text.
  base::Result<std::string> RunAdapterCommand(const ClientAdapter& adapter,
                                              const std::vector<std::string>& args);
  // For a row that shares the MCP configuration of another (codex-desktop:
  // codex) whose program is on this machine: that row under this one's id,
  // aliases, name and restart hint. Otherwise the row unchanged.
  ClientAdapter SharedMCPAdapter(const ClientAdapter& adapter);

  // Writes the selection record of `id` (0600, atomically, two-space
  // indented with a final line feed).
  base::Status RecordSelection(const std::string& id, bool removed);
  // Reads it back. Errors: the read's own error, unwrapped (a missing file
  // keeps its ENOENT); "invalid client selection for <id>" when the record
  // is not one, is of another format or names another client.
  base::Result<ClientSelection> ReadSelection(const std::string& id);
  base::Result<std::string> SelectionPath(const std::string& id);

 private:
  // Removes the universal skill of the plain client `plain_id` as its
  // removal would: only our own unchanged copy, and only while no other
  // client still needs it. Errors: RemoveUnusedUniversalSkill's.
  base::Status RemovePlainSkill(std::string_view plain_id);

  platform::Env& env_;
  std::string executable_;
  std::string version_;
  Runner& runner_;
  Integrations& integrations_;
  std::vector<ClientAdapter> adapters_;
};

// Fills the empty states of a report from its status.
void NormalizeReport(Report& report);

}  // namespace tervak::clientsetup

#endif  // TERVAK_CLIENTSETUP_REGISTRY_H_
