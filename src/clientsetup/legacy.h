// clientsetup: the client's plain "tervak" MCP entry that a native package
// takes over: inspecting it, removing it only while it is still what was
// snapshotted, verifying the removal, and putting it back.
#ifndef TERVAK_CLIENTSETUP_LEGACY_H_
#define TERVAK_CLIENTSETUP_LEGACY_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "clientsetup/native_store.h"
#include "clientsetup/records.h"
#include "clientsetup/runner.h"
#include "json/value.h"
#include "platform/env.h"

namespace tervak::clientsetup {

// The plain client row a native row replaces (its catalogue row's
// legacy_id); empty for any other id.
std::string RawAdapterForNative(std::string_view native_id);

// The arguments that add `entry` back through the plain row's program;
// empty for a row without add arguments.
std::vector<std::string> RawAddArguments(const ClientAdapter& raw,
                                         const ServerConfiguration& entry);

// The entry as the plain row's entry reader reads the output of its
// inspection command; nullopt when the output holds none or the row has no
// reader. Error: the reader's (codex output that is not JSON).
base::Result<std::optional<ServerConfiguration>> ActualConfiguration(const ClientAdapter& raw,
                                                                     std::string_view output);

// What an inspection of the plain entry found.
struct RawEntry {
  ServerConfiguration entry;
  bool found = false;
  bool matches = false;  // launches the runtime: executable, ["serve"]
};

// The outcome of a removal. `removed` is true when the entry is gone, also
// next to an error (the restoration after a failed verification failed).
struct LegacyRemoval {
  bool removed = false;
  base::Status status;
};

// The snapshot as a launch entry (null arguments: none).
ServerConfiguration SnapshotEntry(const LegacySnapshot& s);
LegacySnapshot MakeSnapshot(const ServerConfiguration& c);

// The Antigravity MCP configuration file: home/.gemini/config/
// mcp_config.json.
base::Result<std::string> AntigravityMCPConfigurationPath(platform::Env& env);

// The file's object. A missing or blank file is an empty object that is
// not present. Errors: the home folder's, the read's, "parse Antigravity
// MCP configuration: <cause>" (also for a value that is no object).
struct AntigravityMCPConfiguration {
  json::Value object;
  bool present = false;
};
base::Result<AntigravityMCPConfiguration> ReadAntigravityMCPConfiguration(platform::Env& env);

// The plain entries of one machine, seen through the clients' programs
// (found on the executable path through `runner`) and the Antigravity
// file. `executable` is the running program's absolute path.
class LegacyEntries {
 public:
  LegacyEntries(platform::Env& env, Runner& runner, std::string executable)
      : env_(env), runner_(runner), executable_(std::move(executable)) {}

  // The plain entry of `raw_id`. A client whose program is not found has
  // none. Errors: "unknown adapter <id>", ActualConfiguration's, "inspect
  // legacy <name>: <one-line command error>" for a failed inspection that
  // does not say the entry is absent, and InspectAntigravityRaw's.
  base::Result<RawEntry> InspectRaw(std::string_view raw_id);
  base::Result<RawEntry> InspectAntigravityRaw();

  // Removes the plain counterpart of `native_id` when it still equals the
  // snapshot, then checks that it is gone; an entry that is still there is
  // added back. Nothing to do without a snapshot, counterpart or entry.
  // Errors: the program search's ("file does not exist"), InspectRaw's,
  // "legacy <name> configuration changed since staging; preserved the
  // current entry", "remove legacy <name> registration: <command error>",
  // "legacy removal could not be verified; restored the snapshotted entry",
  // "legacy removal verification failed and restoration failed: <cause>"
  // (removed true), and RemoveAntigravityRaw's.
  LegacyRemoval RemoveLegacyRaw(std::string_view native_id,
                                const std::optional<LegacySnapshot>& snapshot);
  // Puts the snapshotted entry back (nothing to do without a snapshot).
  // Errors: "unknown adapter <id>", the program search's, "restore legacy
  // registration: <command error>", RestoreAntigravityRaw's.
  base::Status RestoreLegacyRaw(std::string_view native_id,
                                const std::optional<LegacySnapshot>& snapshot);

  // The Antigravity file's mcpServers.tervak. Removal errors: the file's,
  // the member's decoding, "refusing to remove modified Antigravity
  // mcp.tervak entry". Restoration: "cannot restore Antigravity raw entry
  // over a conflicting mcp.tervak entry" when another entry stands there.
  LegacyRemoval RemoveAntigravityRaw(const LegacySnapshot& snapshot);
  base::Status RestoreAntigravityRaw(const LegacySnapshot& snapshot);

 private:
  ServerConfiguration Runtime() const { return {executable_, {"serve"}}; }

  platform::Env& env_;
  Runner& runner_;
  std::string executable_;
};

}  // namespace tervak::clientsetup

#endif  // TERVAK_CLIENTSETUP_LEGACY_H_
