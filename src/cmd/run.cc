/*
 * Builds the program's command table from the built-in help and version rows plus ExtraCommands(),
 * and runs Dispatch on an Invocation. Each row's help is cut out of the one usage text by
 * CommandUsage, so that text is the single place a command's usage is written. Handlers write to
 * inv.out and return a status or an error; Main alone turns a failed Result into a line on inv.err
 * and exit status 1.
 */
#include "cmd/run.h"

#include <algorithm>
#include <filesystem>
#include <vector>

#include "base/strings.h"
#include "cmd/commands.h"

namespace tervak::cmd {
namespace {

// Every command line must keep the form "  tervak-mcp <command> ...", since CommandUsage finds a
// command's help by that prefix; the text has no final line feed, and each printer adds one.
constexpr std::string_view kUsage =
    "Tervak MCP companion\n"
    "\n"
    "Usage:\n"
    "  tervak-mcp serve [--integration-id <id> --activation-nonce <nonce> "
    "--package-hash <hash>]\n"
    "  tervak-mcp approve <operation-digest>\n"
    "  tervak-mcp clients\n"
    "  tervak-mcp clients list [--json]\n"
    "  tervak-mcp clients detect [--json]\n"
    "  tervak-mcp clients add <client>|--detected [--replace] "
    "[--reset-owned-files] [--non-interactive] [--json]\n"
    "  tervak-mcp clients remove <client>|--all [--host-removed] [--json]\n"
    "  tervak-mcp clients uninstall [--check] [--host-removed <client>] "
    "[--json]\n"
    "  tervak-mcp clients recover <host> [--json]\n"
    "  tervak-mcp clients confirm chatgpt --native-active [--json]\n"
    "  tervak-mcp lifecycle status [chatgpt|claude|standard] --json\n"
    "  tervak-mcp lifecycle prepare|verify|recover|remove <target> "
    "[--host-removed] --json\n"
    "  tervak-mcp doctor [--json]\n"
    "  tervak-mcp update [--check]\n"
    "  tervak-mcp version";

// Ignores inv.args, so "-h serve" still prints the whole text.
base::Result<int> PrintUsage(Invocation& inv) {
  inv.out << kUsage << '\n';
  return 0;
}

// `help [<command> [<sub-command>]]`: the usage of the longest leading
// run of its words that names a command, else the whole usage text, so
// that an unknown word still gets help.
base::Result<int> PrintHelp(Invocation& inv) {
  // A copy, since words are dropped from its end until a leading run names a command. Example:
  // "help clients nothing" tries "clients nothing" (no line matches), then "clients". With no
  // words the loop never runs and the whole usage is printed.
  std::vector<std::string> words = inv.args;
  for (; !words.empty(); words.pop_back()) {
    std::string usage = CommandUsage(base::Join(words, " "));
    if (usage.empty()) continue;
    inv.out << usage << '\n';
    return 0;
  }
  return PrintUsage(inv);
}

// Like PrintUsage, ignores any words after it.
base::Result<int> PrintVersion(Invocation& inv) {
  inv.out << "tervak-mcp " << kVersion << '\n';
  return 0;
}

}  // namespace

std::string_view UsageText() { return kUsage; }

// Example: for "clients" the name is "  tervak-mcp clients", which matches that exact line and "
// tervak-mcp clients list [--json]", but would not match a line for a longer word such as
// "clientsx". Each match is preceded by a line feed, so the result has none at its end and its
// first match follows "Usage:" on its own line.
std::string CommandUsage(std::string_view command) {
  const std::string name = "  tervak-mcp " + std::string(command);
  std::string out;
  std::string_view rest = kUsage;
  while (!rest.empty()) {
    // The last line has no line feed, so find returns npos; clamping to the size still takes that
    // line, and the clamped remove_prefix empties rest instead of running past it.
    const size_t nl = std::min(rest.find('\n'), rest.size());
    const std::string_view line = rest.substr(0, nl);
    rest.remove_prefix(std::min(nl + 1, rest.size()));
    // When the line only starts with name and is not equal to it, it is longer than name, so
    // reading the character right after name stays in range.
    if (line == name || (base::HasPrefix(line, name) && line[name.size()] == ' ')) {
      out += '\n';
      out += line;
    }
  }
  if (out.empty()) return out;
  return "Usage:" + out;
}

const CommandTable& Commands() {
  // Built on the first call and never freed, so the table stays valid for callers that hold the
  // reference until the process ends.
  static const CommandTable* table = [] {
    auto* t = new CommandTable{
        .commands =
            {
                {"-h", PrintUsage},
                {"help", PrintHelp},
                {"--help", PrintUsage},
                {"-v", PrintVersion},
                {"version", PrintVersion},
                {"--version", PrintVersion},
            },
        .none = PrintUsage,
        .missing = "",
        .unknown = "unknown command %q",
    };
    for (Command& c : ExtraCommands()) t->commands.push_back(std::move(c));
    // Rows that the usage text does not list, such as -h or -v, get an empty usage.
    for (Command& c : t->commands) c.usage = CommandUsage(c.name);
    return t;
  }();
  return *table;
}

// Unlike Main, returns the error unprinted and leaves the streams unflushed.
base::Result<int> Run(Invocation& inv) { return Dispatch(Commands(), inv); }

int Main(Invocation& inv, const CommandTable& table) {
  base::Result<int> status = Dispatch(table, inv);
  // Flushed before the error line, so what a command wrote reaches its stream before the error
  // does.
  inv.out.flush();
  if (!status.ok()) {
    inv.err << "tervak-mcp: " << status.error().text() << std::endl;
    return 1;
  }
  return *status;
}

std::string AbsoluteExecutablePath(std::string_view path) {
  if (path.empty()) return std::string();
  // Paths are UTF-8 here; the narrow forms of std::filesystem are the
  // system's code page on Windows.
  std::error_code ec;
  std::filesystem::path abs =
      std::filesystem::absolute(std::filesystem::path(std::u8string(path.begin(), path.end())), ec);
  if (ec) return std::string(path);
  // lexically_normal drops "." and ".." components from the text alone, without resolving links:
  // "/usr/bin/../bin/x" becomes "/usr/bin/x".
  const std::u8string normal = abs.lexically_normal().u8string();
  return std::string(normal.begin(), normal.end());
}

}  // namespace tervak::cmd
