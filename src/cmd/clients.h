// cmd: the `clients` command: reports of the AI clients on the machine, as
// a table for people or JSON for tools, and the styled output shared by its
// sub-commands.
#ifndef TERVAK_CMD_CLIENTS_H_
#define TERVAK_CMD_CLIENTS_H_

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "clientsetup/records.h"
#include "cmd/doctor.h"
#include "cmd/invocation.h"

namespace tervak::cmd {

// `tervak-mcp clients [list|detect] [--json]`. "--json" may stand anywhere
// and selects JSON output. No sub-command prints every client's report and
// a hint line; list prints every client's report, detect the detected
// ones. Errors: "resolve executable path: %w", "usage: tervak-mcp clients
// list [--json]", "usage: tervak-mcp clients detect [--json]", and
// "unknown clients command %q; use list, detect, add, remove, recover, or
// confirm".
base::Result<int> RunClients(Invocation& inv);

// The reports of every known client for `executable` (absolute, or empty
// when unknown), in table order, as `doctor` lists them.
std::vector<DoctorClient> RegistryClients(Invocation& inv,
                                          const std::string& executable);

// Styled (ANSI) or plain output of the clients operations.
class ClientOutputStyle {
 public:
  explicit ClientOutputStyle(bool styled) : styled_(styled) {}
  bool styled() const { return styled_; }

  // ESC[<code>m text ESC[0m when styled and the text is not empty;
  // otherwise the text.
  std::string Paint(std::string_view code, std::string_view text) const;
  // One line of guidance with its labels, headings, step numbers and
  // command lines painted.
  std::string GuideLine(std::string_view line) const;

 private:
  bool styled_;
};

// Styled when standard output is a terminal, NO_COLOR is unset (an empty
// value counts as set) and TERM is not "dumb".
ClientOutputStyle ClientTerminalStyle(const Invocation& inv);

// "!" for error and conflict, "✓" for configured, "→" for manual_setup and
// not_configured, "—" otherwise.
std::string_view ReportSymbol(std::string_view status);
// "→" for guided, "✓" for configured and removed, "—" otherwise.
std::string_view OperationSymbol(std::string_view action);

// The report table (never styled), or "No supported clients were
// detected." for none; with `json`, the reports as two-space-indented JSON
// and a line feed.
base::Status PrintReports(std::ostream& out,
                          const std::vector<clientsetup::Report>& reports,
                          bool json);

}  // namespace tervak::cmd

#endif  // TERVAK_CMD_CLIENTS_H_
