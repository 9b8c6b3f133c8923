#include "cmd/run.h"

#include <filesystem>
#include <functional>
#include <iostream>

#include "base/strings.h"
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

base::Status PrintUsage(const std::vector<std::string>&) {
  *StandardIO().out << kUsage << '\n';
  return base::Ok();
}

base::Status PrintVersion(const std::vector<std::string>&) {
  *StandardIO().out << "tervak-mcp " << kVersion << '\n';
  return base::Ok();
}

struct Command {
  std::string_view name;
  std::function<base::Status(const std::vector<std::string>&)> handler;
};

const std::vector<Command>& CommandTable() {
  static const std::vector<Command>* table = [] {
    auto* t = new std::vector<Command>{
        {"-h", PrintUsage},
        {"help", PrintUsage},
        {"--help", PrintUsage},
        {"-v", PrintVersion},
        {"version", PrintVersion},
        {"--version", PrintVersion},
    };
    for (const auto& [name, handler] : ExtraCommands()) {
      t->push_back({name, handler});
    }
    return t;
  }();
  return *table;
}

}  // namespace

std::string_view UsageText() { return kUsage; }

IO& StandardIO() {
  static IO io{&std::cout, &std::cerr};
  return io;
}

base::Status Run(const std::vector<std::string>& args) {
  if (args.empty()) return PrintUsage(args);
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  for (const Command& c : CommandTable()) {
    if (c.name == args[0]) return c.handler(rest);
  }
  return base::Error("unknown command " + base::Quote(args[0]));
}

std::string AbsoluteExecutablePath(std::string_view path) {
  if (path.empty()) return std::string();
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(std::filesystem::path(path), ec);
  if (ec) return std::string(path);
  return abs.lexically_normal().string();
}

}  // namespace tervak::cmd
