#include "cmd/run.h"

#include <filesystem>

#include "cmd/commands.h"

namespace tervak::cmd {
namespace {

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

base::Result<int> PrintUsage(Invocation& inv) {
  inv.out << kUsage << '\n';
  return 0;
}

base::Result<int> PrintVersion(Invocation& inv) {
  inv.out << "tervak-mcp " << kVersion << '\n';
  return 0;
}

}  // namespace

std::string_view UsageText() { return kUsage; }

const CommandTable& Commands() {
  static const CommandTable* table = [] {
    auto* t = new CommandTable{
        .commands =
            {
                {"-h", PrintUsage},
                {"help", PrintUsage},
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
    return t;
  }();
  return *table;
}

base::Result<int> Run(Invocation& inv) { return Dispatch(Commands(), inv); }

int Main(Invocation& inv, const CommandTable& table) {
  base::Result<int> status = Dispatch(table, inv);
  inv.out.flush();
  if (!status.ok()) {
    inv.err << "tervak-mcp: " << status.error().text() << std::endl;
    return 1;
  }
  return *status;
}

std::string AbsoluteExecutablePath(std::string_view path) {
  if (path.empty()) return std::string();
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(std::filesystem::path(path), ec);
  if (ec) return std::string(path);
  return abs.lexically_normal().string();
}

}  // namespace tervak::cmd
