// cmd: the `clients` command: reports and changes of the program's entry
// in the AI clients of the machine, as text for people or JSON for tools,
// and the styled output shared by its sub-commands.
#ifndef TERVAK_CMD_CLIENTS_H_
#define TERVAK_CMD_CLIENTS_H_

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "clientsetup/integrations.h"
#include "clientsetup/records.h"
#include "clientsetup/registry.h"
#include "clientsetup/runner.h"
#include "cmd/doctor.h"
#include "cmd/invocation.h"
#include "platform/env.h"

namespace tervak::cmd {

// `tervak-mcp clients [list|detect|add|remove|recover|confirm|uninstall]
// ... [--json]`. "--json" may stand anywhere and selects JSON output. No
// sub-command prints every client's report and a hint line; list prints
// every client's report, detect the detected ones; add, remove, recover and
// confirm print one line or block per client (JSON: one compact array of
// results); uninstall prints the preflight's operations and blockers.
// "clients <sub-command> --help" (or -h) prints that sub-command's usage.
// Usage errors are returned before any client is touched; a failing client
// does not stop the others, and the command's error is then every failure's
// text, one per line. Errors: "resolve executable path: %w", the usage
// texts of each sub-command, "unknown option %q", "use either one client
// or --detected", "--host-removed requires one explicit client",
// "--host-removed requires a client ID", "unknown uninstall option %q",
// "shared runtime retained: complete the reported client removal steps and
// retry", and "unknown clients command %q; use list, detect, add, remove,
// recover, or confirm".
base::Result<int> RunClients(Invocation& inv);

// The client registry on this machine's programs and integration store, for
// the executable at `executable`, with the program's version; the registry
// refers to the other two members, so the value is neither copied nor moved.
struct MachineRegistry {
  MachineRegistry(platform::Env& env, const std::string& executable);
  MachineRegistry(const MachineRegistry&) = delete;
  MachineRegistry& operator=(const MachineRegistry&) = delete;

  clientsetup::OSRunner runner;
  clientsetup::StoreIntegrations integrations;
  clientsetup::Registry registry;
};

// The reports of every known client for `executable` (absolute, or empty
// when unknown), in table order, as `doctor` lists them.
std::vector<DoctorClient> RegistryClients(Invocation& inv, const std::string& executable);

// Styled (ANSI) or plain output of the clients operations.
class ClientOutputStyle {
 public:
  explicit ClientOutputStyle(bool styled) : styled_(styled) {}
  // Styled while `console` (Env::StartStyledOutput's hold) lives, which is
  // as long as this style does; plain for null.
  explicit ClientOutputStyle(std::unique_ptr<platform::StyledOutput> console)
      : styled_(console != nullptr), console_(std::move(console)) {}
  bool styled() const { return styled_; }

  // ESC[<code>m text ESC[0m when styled and the text is not empty;
  // otherwise the text.
  std::string Paint(std::string_view code, std::string_view text) const;
  // One line of guidance with its labels, headings, step numbers and
  // command lines painted.
  std::string GuideLine(std::string_view line) const;

 private:
  bool styled_;
  std::unique_ptr<platform::StyledOutput> console_;
};

// Plain when NO_COLOR is set (an empty value counts) or TERM is "dumb";
// otherwise styled when standard output takes styled text
// (Env::StartStyledOutput, asked only then), until the style is destroyed
// and the console set back.
ClientOutputStyle ClientTerminalStyle(const Invocation& inv);

// "!" for error and conflict, "✓" for configured, "→" for manual_setup and
// not_configured, "—" otherwise.
std::string_view ReportSymbol(std::string_view status);
// "→" for guided, "✓" for configured and removed, "—" otherwise.
std::string_view OperationSymbol(std::string_view action);

// One client change, given the target as the caller wrote it.
using ClientOperation = std::function<clientsetup::OperationOutcome(const std::string& target)>;

// Runs `operation` on every target in order, whatever failed before, and
// prints each outcome: text lines styled by `style`, or, with `json`, one
// compact JSON array of the results (a failure as {id: the target, action
// "error", error: its text}) and a line feed. Returns the failures' texts,
// one per line in target order (an encoding error last), or success.
base::Status PrintClientOperations(std::ostream& out, const ClientOutputStyle& style,
                                   const std::vector<std::string>& targets,
                                   const ClientOperation& operation, bool json);

// The report table (never styled), or "No supported clients were
// detected." for none; with `json`, the reports as two-space-indented JSON
// and a line feed.
base::Status PrintReports(std::ostream& out, const std::vector<clientsetup::Report>& reports,
                          bool json);

}  // namespace tervak::cmd

#endif  // TERVAK_CMD_CLIENTS_H_
