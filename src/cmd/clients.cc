/*
 * Runs the `clients` command family. RunClients removes --json from anywhere in the arguments,
 * builds one MachineRegistry for the absolute executable path, and dispatches list, detect, add,
 * remove, recover, confirm and uninstall through a CommandTable whose handlers all share that
 * registry. Add, remove, recover and confirm give PrintClientOperations a function per target. It
 * runs that function for every target, prints styled lines or one JSON array, and joins all
 * per-target errors into one status after every target has been tried. ClientOutputStyle adds ANSI
 * colour only when styling is on, and ClientTerminalStyle decides whether it is.
 */
#include "cmd/clients.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "base/strings.h"
#include "clientsetup/catalogue.h"
#include "clientsetup/integrations.h"
#include "clientsetup/registry.h"
#include "clientsetup/runner.h"
#include "cmd/dispatch.h"
#include "cmd/run.h"
#include "json/value.h"
#include "json/writer.h"
#include "platform/env.h"

namespace tervak::cmd {
namespace {

using clientsetup::Report;

using clientsetup::OperationOutcome;
using clientsetup::OperationResult;

constexpr std::string_view kListUsage = "usage: tervak-mcp clients list [--json]";
constexpr std::string_view kDetectUsage = "usage: tervak-mcp clients detect [--json]";
// Begins with a line feed, so a blank line separates it from the report table printed just before
// it.
constexpr std::string_view kManageHint =
    "\nManage clients with `tervak-mcp clients add <client>`, `clients remove "
    "<client>`, or use "
    "`clients add --detected`.";

// Reports are printed in the order the registry returned them, one line each: symbol, padded name,
// message.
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
    // Padding counts runes, not bytes, so names with multibyte characters still line up. A 10-rune
    // name gets 32 spaces; names of 42 runes or more are neither padded nor cut.
    if (runes < 42) name.append(42 - runes, ' ');
    out << "  " << ReportSymbol(r.status) << ' ' << name << ' ' << r.message << '\n';
  }
}

constexpr std::string_view kAddUsage =
    "usage: tervak-mcp clients add <client>|--detected [--replace]";
constexpr std::string_view kRemoveUsage = "usage: tervak-mcp clients remove <client>|--all";
constexpr std::string_view kRecoverUsage = "usage: tervak-mcp clients recover <host>";
constexpr std::string_view kConfirmUsage =
    "usage: tervak-mcp clients confirm chatgpt --native-active";
// Returned for "add a b" or "add a --detected": exactly one target form is allowed.
constexpr std::string_view kEitherTarget = "use either one client or --detected";
constexpr std::string_view kRuntimeRetained =
    "shared runtime retained: complete the reported client removal steps and "
    "retry";

// Exact word match, so "--replace=x" is not taken as --replace.
bool HasWord(const std::vector<std::string>& words, std::string_view word) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

base::Error UnknownOption(std::string_view word) {
  return base::Error("unknown option " + base::Quote(word));
}

// What an empty --detected or --all prints: "[]" for tools, else `text`.
void PrintNoTargets(std::ostream& out, bool json, std::string_view text) {
  if (json) {
    out << "[]\n";
  } else {
    out << text << '\n';
  }
}

// The lines of `text` split at line feeds, CR LF pairs read as one.
std::vector<std::string> MessageLines(std::string_view text) {
  // A carriage return is dropped only when a line feed follows it; a lone carriage return stays in
  // the line.
  std::string plain;
  plain.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    plain += text[i];
  }
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t nl = plain.find('\n'); nl != std::string::npos; nl = plain.find('\n', start)) {
    lines.push_back(plain.substr(start, nl - start));
    start = nl + 1;
  }
  // The text after the last line feed is always added, so "a\r\nb\n" gives {"a", "b", ""}, and
  // text with no line feed gives one line.
  lines.push_back(plain.substr(start));
  return lines;
}

// One successful result: a single line, or a block of guidance under a
// header line; then the restart hint, unless nothing changed.
void PrintOperation(std::ostream& out, const ClientOutputStyle& style, const OperationResult& r) {
  // The colours are ANSI SGR parameters; Paint returns plain text when styling is off.
  const std::string symbol = style.Paint("36", OperationSymbol(r.action));
  const std::string name = style.Paint("1;35", r.name);
  // A message with no line feed fits on the entry's line; any line feed switches to a header
  // followed by an indented block.
  if (r.message.find('\n') == std::string::npos) {
    out << "  " << symbol << ' ' << name << ": " << r.message << '\n';
  } else {
    out << "\n  " << symbol << ' ' << name << "\n\n";
    for (const std::string& line : MessageLines(r.message)) {
      // Blank lines in the guidance are printed bare, with no indentation or colour.
      if (line.empty()) {
        out << '\n';
      } else {
        out << "    " << style.GuideLine(line) << '\n';
      }
    }
  }
  // The restart hint is skipped when the action is "unchanged", since there is nothing new to
  // reload.
  if (!r.restart.empty() && r.action != "unchanged")
    out << "\n    " << style.Paint("39", r.restart) << '\n';
}

ClientOutputStyle OperationsStyle(const Invocation& inv, bool json) {
  // JSON is for tools and never styled.
  return json ? ClientOutputStyle(false) : ClientTerminalStyle(inv);
}

// Options are collected from anywhere among the words before targets are parsed. non_interactive
// is forced on whenever stdin is not interactive, even without the flag.
base::Result<int> RunClientAdd(Invocation& inv, clientsetup::Registry& registry, bool json) {
  const std::vector<std::string>& words = inv.args;
  if (words.empty()) return base::Error(std::string(kAddUsage));
  const clientsetup::ChangeOptions options = {
      .non_interactive = HasWord(words, "--non-interactive") || !inv.stdin_is_interactive,
      .reset_owned_files = HasWord(words, "--reset-owned-files"),
      .replace = HasWord(words, "--replace")};
  bool detected = false;
  std::optional<std::string> target;
  // Known flags are skipped. Any other word starting with "-" is an unknown option, and the first
  // non-flag word becomes the target, so at most one target or --detected survives.
  for (const std::string& w : words) {
    if (w == "--replace" || w == "--non-interactive" || w == "--reset-owned-files") {
      continue;
    }
    if (w == "--detected") {
      if (detected || target) return base::Error(std::string(kEitherTarget));
      detected = true;
      continue;
    }
    if (base::HasPrefix(w, "-")) return UnknownOption(w);
    if (detected || target) return base::Error(std::string(kEitherTarget));
    target = w;
  }
  // A bare "add --replace" reaches here with no target and gets the usage error.
  if (!detected && !target) return base::Error(std::string(kAddUsage));
  // Detection inspects the clients, so it waits until every word is known
  // to be valid.
  std::vector<std::string> targets;
  if (detected) {
    // An empty detection list is not an error: it prints the notice, or "[]" in JSON, and exits 0.
    targets = registry.DetectedIDs();
    if (targets.empty()) {
      PrintNoTargets(inv.out, json,
                     "No supported MCP client was detected. Run `tervak-mcp "
                     "clients list` for guided setup options.");
      return 0;
    }
  } else {
    targets = {*target};
  }
  TRY(PrintClientOperations(
      inv.out, OperationsStyle(inv, json), targets,
      [&registry, &options](const std::string& t) {
        // After a successful add, the fresh report is attached. If ReportOf fails, the result
        // simply has no report and the add still counts as done.
        OperationOutcome outcome = registry.Add(t, options);
        if (outcome.status.ok()) {
          base::Result<Report> report = registry.ReportOf(t);
          if (report.ok()) outcome.result.report = std::move(*report);
        }
        return outcome;
      },
      json));
  return 0;
}

// --host-removed is removed wherever it appears, and exactly one other word must remain: a client,
// or --all.
base::Result<int> RunClientRemove(Invocation& inv, clientsetup::Registry& registry, bool json) {
  const bool host_removed = HasWord(inv.args, "--host-removed");
  std::vector<std::string> words;
  for (const std::string& w : inv.args) {
    if (w != "--host-removed") words.push_back(w);
  }
  if (words.size() != 1) return base::Error(std::string(kRemoveUsage));
  std::vector<std::string> targets;
  if (words[0] == "--all") {
    // --host-removed cannot be combined with --all; it needs one named client.
    if (host_removed) return base::Error("--host-removed requires one explicit client");
    targets = registry.RemoveAllIDs();
    if (targets.empty()) {
      PrintNoTargets(inv.out, json,
                     "No supported client was detected; no configuration was changed.");
      return 0;
    }
    // The explanation is printed only on the terminal, so JSON output stays a single array.
    if (!json) {
      inv.out << "Automatic entries are removed through detected client CLIs. "
                 "Guided clients are not edited; their exact removal steps "
                 "follow.\n";
    }
  } else if (base::HasPrefix(words[0], "-")) {
    return UnknownOption(words[0]);
  } else {
    // words holds exactly one client here, so targets is a one-element list.
    targets = std::move(words);
  }
  TRY(PrintClientOperations(
      inv.out, OperationsStyle(inv, json), targets,
      [&registry, host_removed](const std::string& t) {
        return registry.Remove(t, {.host_removed = host_removed});
      },
      json));
  return 0;
}

base::Result<int> RunClientRecover(Invocation& inv, clientsetup::Registry& registry, bool json) {
  // Exactly one host; the word is passed on as the target without any other check.
  if (inv.args.size() != 1) return base::Error(std::string(kRecoverUsage));
  TRY(PrintClientOperations(
      inv.out, OperationsStyle(inv, json), inv.args,
      [&registry](const std::string& t) { return registry.Recover(t); }, json));
  return 0;
}

base::Result<int> RunClientConfirm(Invocation& inv, clientsetup::Registry& registry, bool json) {
  // The arguments must match this exact two-word list in this order; any other order or extra word
  // is a usage error.
  if (inv.args != std::vector<std::string>{"chatgpt", "--native-active"})
    return base::Error(std::string(kConfirmUsage));
  // The id only names the line of a failure: ChatGPT's native row, the
  // personal marketplace host's.
  const std::string id =
      clientsetup::NativeAdapterOf(clientsetup::NativeHostKind::kPersonalMarketplace).id;
  TRY(PrintClientOperations(
      inv.out, OperationsStyle(inv, json), {id},
      [&registry](const std::string&) { return registry.ConfirmChatGPTNativeActive(); }, json));
  return 0;
}

// Every --host-removed takes the next word as a client id and may repeat. "--host-removed a
// --host-removed b --check" gives check true and ids {a, b}, while "--host-removed --check" is
// refused.
base::Result<int> RunClientUninstall(Invocation& inv, clientsetup::Registry& registry, bool json) {
  const std::vector<std::string>& words = inv.args;
  bool check = false;
  std::vector<std::string> host_removed;
  for (size_t i = 0; i < words.size(); ++i) {
    if (words[i] == "--check") {
      check = true;
    } else if (words[i] == "--host-removed") {
      if (i + 1 == words.size() || base::HasPrefix(words[i + 1], "-"))
        return base::Error("--host-removed requires a client ID");
      host_removed.push_back(words[++i]);
    } else {
      return base::Error("unknown uninstall option " + base::Quote(words[i]));
    }
  }
  // With --check, the flag is passed to Uninstall as given; what it changes is decided there.
  ASSIGN_OR_RETURN(clientsetup::UninstallResult result, registry.Uninstall(check, host_removed));
  if (json) {
    ASSIGN_OR_RETURN(std::string text, json::Write(clientsetup::ToJSON(result)));
    inv.out << text << '\n';
  } else {
    for (const OperationResult& op : result.operations)
      inv.out << op.name << ": " << op.message << '\n';
    for (const clientsetup::UninstallBlocker& b : result.blockers)
      inv.out << b.id << ": " << b.message << '\n';
    if (result.can_remove_runtime) {
      inv.out << "Client references removed or absent. The installer may now "
                 "remove the shared runtime.\n";
    }
  }
  // Checked after printing, so the details and the JSON still appear, yet the command fails while
  // the runtime must be kept.
  if (!result.can_remove_runtime) return base::Error(std::string(kRuntimeRetained));
  return 0;
}

}  // namespace

// Any status not matched below, including an empty one, gets the dash.
std::string_view ReportSymbol(std::string_view status) {
  if (status == clientsetup::kStatusError || status == clientsetup::kStatusConflict) return "!";
  if (status == clientsetup::kStatusConfigured) return "✓";
  if (status == clientsetup::kStatusManualSetup || status == clientsetup::kStatusNotConfigured) {
    return "→";
  }
  return "—";
}

// Only "guided", "configured" and "removed" get their own symbols; "unchanged" and any other
// action show a dash.
std::string_view OperationSymbol(std::string_view action) {
  if (action == "guided") return "→";
  if (action == "configured" || action == "removed") return "✓";
  return "—";
}

std::string ClientOutputStyle::Paint(std::string_view code, std::string_view text) const {
  // Empty text is returned as is, so no empty escape pair is printed.
  if (!styled_ || text.empty()) return std::string(text);
  std::string out = "\x1b[";
  out += code;
  out += 'm';
  out += text;
  out += "\x1b[0m";
  return out;
}

// The first matching rule wins, and an unmatched line is returned as is.
std::string ClientOutputStyle::GuideLine(std::string_view line) const {
  if (!styled_) return std::string(line);
  for (std::string_view label :
       {"Name:", "Transport:", "Command:", "Arguments:", "Location:", "Entry:"}) {
    if (!base::HasPrefix(line, label)) continue;
    std::string_view rest = line.substr(label.size());
    // find_first_not_of gives npos when the rest is all spaces; min limits it to the length, so
    // all of it counts as padding.
    const size_t spaces = std::min(rest.find_first_not_of(' '), rest.size());
    // "Command:  x" is printed as the label in bold blue, the two spaces unstyled, and "x" in
    // cyan.
    return Paint("1;34", label) + std::string(rest.substr(0, spaces)) +
           Paint("36", rest.substr(spaces));
  }
  if (base::HasPrefix(line, "Alternative,") || line == "Configuration:" ||
      line == "Visual Studio alternative:") {
    return Paint("1;35", line);
  }
  // Only single-digit steps "1. " to "9. " match; the number and dot are painted and the space and
  // text stay plain.
  if (line.size() >= 3 && line[0] >= '1' && line[0] <= '9' && line[1] == '.' && line[2] == ' ') {
    return Paint("1;34", line.substr(0, 2)) + std::string(line.substr(2));
  }
  // Indented command lines are found after trimming, but the whole line, indentation included, is
  // painted.
  if (base::HasPrefix(base::TrimSpace(line), "tervak-mcp ")) return Paint("1;36", line);
  if (base::HasPrefix(line, "Desktop and CLI share")) return Paint("39", line);
  return std::string(line);
}

ClientOutputStyle ClientTerminalStyle(const Invocation& inv) {
  // NO_COLOR turns styling off whenever it is set, even to an empty value.
  if (inv.env.Getenv("NO_COLOR").has_value()) return ClientOutputStyle(false);
  if (inv.env.Getenv("TERM").value_or("") == "dumb") return ClientOutputStyle(false);
  // Otherwise styling follows whatever Env::StartStyledOutput returns.
  return ClientOutputStyle(inv.env.StartStyledOutput());
}

// integrations gets runner, and registry gets both, so these members must be declared in this
// order to be constructed before use.
MachineRegistry::MachineRegistry(platform::Env& env, const std::string& executable)
    : runner(env),
      integrations(env, runner, std::string(kVersion)),
      registry(env, executable, runner, integrations, std::string(kVersion)) {}

// A failure for one target does not stop the others. Every error is kept and joined into one
// status at the end.
base::Status PrintClientOperations(std::ostream& out, const ClientOutputStyle& style,
                                   const std::vector<std::string>& targets,
                                   const ClientOperation& operation, bool json) {
  std::vector<base::Error> errors;
  json::Value rows = json::Value::MakeArray();
  for (const std::string& target : targets) {
    OperationOutcome outcome = operation(target);
    // A failed target becomes a JSON row with action "error" and the error text, so the array
    // still has one row per target.
    if (!outcome.status.ok()) {
      const base::Error& e = outcome.status.error();
      errors.push_back(e);
      if (json) {
        OperationResult row;
        row.id = target;
        row.action = "error";
        row.error = e.text();
        rows.Push(clientsetup::ToJSON(row));
      } else {
        out << "  " << style.Paint("1;31", "!") << ' ' << target << ": " << e.text() << '\n';
      }
      continue;
    }
    if (json) {
      rows.Push(clientsetup::ToJSON(outcome.result));
    } else {
      PrintOperation(out, style, outcome.result);
    }
  }
  // The array is written only after all targets have run. If writing fails, nothing is printed and
  // the write error joins the others.
  if (json) {
    base::Result<std::string> text = json::Write(rows);
    if (text.ok()) {
      out << *text << '\n';
    } else {
      errors.push_back(std::move(text).error());
    }
  }
  if (errors.empty()) return base::Ok();
  return base::Error::Join(errors);
}

// Report lists are written with indentation, unlike the one-line operation arrays.
base::Status PrintReports(std::ostream& out, const std::vector<Report>& reports, bool json) {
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

// Builds its own MachineRegistry and always lists every client, not just the detected ones.
std::vector<DoctorClient> RegistryClients(Invocation& inv, const std::string& executable) {
  MachineRegistry machine(inv.env, executable);
  std::vector<DoctorClient> clients;
  for (clientsetup::Report& report : machine.registry.Reports(false)) {
    clients.push_back(DoctorClient{
        .name = report.name, .status = report.status, .report = clientsetup::ToJSON(report)});
  }
  return clients;
}

base::Result<int> RunClients(Invocation& inv) {
  // --json may appear anywhere, even after the subcommand, and is removed before dispatch.
  const bool json = std::find(inv.args.begin(), inv.args.end(), "--json") != inv.args.end();
  std::vector<std::string> words;
  for (std::string& a : inv.args) {
    if (a != "--json") words.push_back(a);
  }
  base::Result<std::string> exe = inv.env.ExecutablePath();
  if (!exe.ok()) return base::Error::Wrap("resolve executable path", std::move(exe).error());

  // The registry is given the absolute form of the resolved executable path.
  MachineRegistry machine(inv.env, AbsoluteExecutablePath(*exe));
  clientsetup::Registry& registry = machine.registry;

  // Builds the list and detect handlers. They refuse any extra argument and differ only in whether
  // Reports limits itself to detected clients.
  auto reports = [&](bool detected_only, std::string_view usage) -> Handler {
    return [&registry, &inv, json, detected_only, usage](Invocation& sub) -> base::Result<int> {
      if (!sub.args.empty()) return base::Error(std::string(usage));
      TRY(PrintReports(inv.out, registry.Reports(detected_only), json));
      return 0;
    };
  };
  // With no subcommand, all reports are printed, followed by the management hint on the terminal
  // only.
  CommandTable table{
      .commands =
          {{"list", reports(false, kListUsage)},
           {"detect", reports(true, kDetectUsage)},
           {"add",
            [&registry, json](Invocation& sub) { return RunClientAdd(sub, registry, json); }},
           {"remove",
            [&registry, json](Invocation& sub) { return RunClientRemove(sub, registry, json); }},
           {"recover",
            [&registry, json](Invocation& sub) { return RunClientRecover(sub, registry, json); }},
           {"confirm",
            [&registry, json](Invocation& sub) { return RunClientConfirm(sub, registry, json); }},
           {"uninstall", [&registry, json](
                             Invocation& sub) { return RunClientUninstall(sub, registry, json); }}},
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
  // Every command's usage text names it with the "clients " prefix.
  for (Command& c : table.commands) c.usage = CommandUsage("clients " + std::string(c.name));
  // The handlers receive a copy of the invocation whose arguments no longer contain --json.
  Invocation sub = inv;
  sub.args = std::move(words);
  return Dispatch(table, sub);
}

}  // namespace tervak::cmd
