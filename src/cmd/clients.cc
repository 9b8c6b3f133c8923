#include "cmd/clients.h"

#include <algorithm>
#include <utility>

#include "base/strings.h"
#include "clientsetup/integrations.h"
#include "clientsetup/registry.h"
#include "clientsetup/runner.h"
#include "cmd/dispatch.h"
#include "cmd/run.h"
#include "json/writer.h"

namespace tervak::cmd {
namespace {

using clientsetup::Report;

// The client registry on this machine's programs and integration store, for
// the executable at `executable`; the registry refers to the other two.
struct MachineRegistry {
  MachineRegistry(platform::Env& env, const std::string& executable)
      : runner(env),
        integrations(env, runner, std::string(kVersion)),
        registry(env, executable, runner, integrations) {
    registry.SetVersion(std::string(kVersion));
  }
  clientsetup::OSRunner runner;
  clientsetup::StoreIntegrations integrations;
  clientsetup::Registry registry;
};

constexpr std::string_view kListUsage =
    "usage: tervak-mcp clients list [--json]";
constexpr std::string_view kDetectUsage =
    "usage: tervak-mcp clients detect [--json]";
constexpr std::string_view kManageHint =
    "\nManage clients with `tervak-mcp clients add <client>`, `clients remove "
    "<client>`, or use "
    "`clients add --detected`.";

void PrintTable(std::ostream& out, const std::vector<Report>& reports) {
  if (reports.empty()) {
    out << "No supported clients were detected.\n";
    return;
  }
  out << "Tervak MCP clients\n";
  for (const Report& r : reports) {
    std::string name = r.name;
    // Padded to 42 characters, counted as runes.
    const size_t runes = base::RuneCount(name);
    if (runes < 42) name.append(42 - runes, ' ');
    out << "  " << ReportSymbol(r.status) << ' ' << name << ' ' << r.message
        << '\n';
  }
}

}  // namespace

std::string_view ReportSymbol(std::string_view status) {
  if (status == clientsetup::kStatusError ||
      status == clientsetup::kStatusConflict)
    return "!";
  if (status == clientsetup::kStatusConfigured) return "✓";
  if (status == clientsetup::kStatusManualSetup ||
      status == clientsetup::kStatusNotConfigured) {
    return "→";
  }
  return "—";
}

std::string_view OperationSymbol(std::string_view action) {
  if (action == "guided") return "→";
  if (action == "configured" || action == "removed") return "✓";
  return "—";
}

std::string ClientOutputStyle::Paint(std::string_view code,
                                     std::string_view text) const {
  if (!styled_ || text.empty()) return std::string(text);
  std::string out = "\x1b[";
  out += code;
  out += 'm';
  out += text;
  out += "\x1b[0m";
  return out;
}

std::string ClientOutputStyle::GuideLine(std::string_view line) const {
  if (!styled_) return std::string(line);
  for (std::string_view label : {"Name:", "Transport:", "Command:",
                                 "Arguments:", "Location:", "Entry:"}) {
    if (!base::HasPrefix(line, label)) continue;
    std::string_view rest = line.substr(label.size());
    const size_t spaces = std::min(rest.find_first_not_of(' '), rest.size());
    return Paint("1;34", label) + std::string(rest.substr(0, spaces)) +
           Paint("36", rest.substr(spaces));
  }
  if (base::HasPrefix(line, "Alternative,") || line == "Configuration:" ||
      line == "Visual Studio alternative:") {
    return Paint("1;35", line);
  }
  if (line.size() >= 3 && line[0] >= '1' && line[0] <= '9' && line[1] == '.' &&
      line[2] == ' ') {
    return Paint("1;34", line.substr(0, 2)) + std::string(line.substr(2));
  }
  if (base::HasPrefix(base::TrimSpace(line), "tervak-mcp "))
    return Paint("1;36", line);
  if (base::HasPrefix(line, "Desktop and CLI share")) return Paint("39", line);
  return std::string(line);
}

ClientOutputStyle ClientTerminalStyle(const Invocation& inv) {
  if (inv.env.Getenv("NO_COLOR").has_value()) return ClientOutputStyle(false);
  if (inv.env.Getenv("TERM").value_or("") == "dumb")
    return ClientOutputStyle(false);
  return ClientOutputStyle(inv.stdout_is_terminal);
}

base::Status PrintReports(std::ostream& out, const std::vector<Report>& reports,
                          bool json) {
  if (!json) {
    PrintTable(out, reports);
    return base::Ok();
  }
  json::Value list = json::Value::MakeArray();
  for (const Report& r : reports) list.Push(clientsetup::ToJSON(r));
  ASSIGN_OR_RETURN(std::string text, json::Write(list, {.indent = true}));
  out << text << '\n';
  return base::Ok();
}

std::vector<DoctorClient> RegistryClients(Invocation& inv,
                                          const std::string& executable) {
  MachineRegistry machine(inv.env, executable);
  std::vector<DoctorClient> clients;
  for (clientsetup::Report& report : machine.registry.Reports(false)) {
    clients.push_back(DoctorClient{.name = report.name,
                                   .status = report.status,
                                   .report = clientsetup::ToJSON(report)});
  }
  return clients;
}

base::Result<int> RunClients(Invocation& inv) {
  const bool json =
      std::find(inv.args.begin(), inv.args.end(), "--json") != inv.args.end();
  std::vector<std::string> words;
  for (std::string& a : inv.args) {
    if (a != "--json") words.push_back(a);
  }
  base::Result<std::string> exe = inv.env.ExecutablePath();
  if (!exe.ok())
    return base::Error::Wrap("resolve executable path", std::move(exe).error());

  MachineRegistry machine(inv.env, AbsoluteExecutablePath(*exe));
  clientsetup::Registry& registry = machine.registry;

  auto reports = [&](bool detected_only, std::string_view usage) -> Handler {
    return [&registry, &inv, json, detected_only,
            usage](Invocation& sub) -> base::Result<int> {
      if (!sub.args.empty()) return base::Error(std::string(usage));
      TRY(PrintReports(inv.out, registry.Reports(detected_only), json));
      return 0;
    };
  };
  const CommandTable table{
      .commands = {{"list", reports(false, kListUsage)},
                   {"detect", reports(true, kDetectUsage)}},
      .none = [&](Invocation&) -> base::Result<int> {
        TRY(PrintReports(inv.out, registry.Reports(false), json));
        if (!json) inv.out << kManageHint << '\n';
        return 0;
      },
      .missing = "",
      .unknown =
          "unknown clients command %q; use list, detect, add, remove, recover, "
          "or confirm",
  };
  Invocation sub = inv;
  sub.args = std::move(words);
  return Dispatch(table, sub);
}

}  // namespace tervak::cmd
