// cmd: the program's entry: command dispatch and the commands themselves.
#ifndef TERVAK_CMD_RUN_H_
#define TERVAK_CMD_RUN_H_

#include <string>
#include <string_view>

#include "base/result.h"
#include "cmd/dispatch.h"
#include "cmd/invocation.h"

namespace tervak::cmd {

inline constexpr std::string_view kVersion = "1.0.11";

// The usage text: 18 lines, no final line feed.
std::string_view UsageText();

// The help of one command ("serve") or sub-command ("clients add"): the
// line "Usage:" and the usage text's lines for it, joined by line feeds
// without a final one; empty when the text lists no such command.
std::string CommandUsage(std::string_view command);

// The program's commands: -h, --help (the usage text), help (the usage of
// the command its words name, else the usage text), -v, version, --version
// ("tervak-mcp <version>"), then ExtraCommands(); every row that the usage
// text lists has its CommandUsage as its help. No word prints the usage
// text; any other word fails with "unknown command %q". Built once, on
// first use.
const CommandTable& Commands();

// Dispatches `inv` on the program's commands.
base::Result<int> Run(Invocation& inv);

// The entry: dispatches `inv` on `table` and returns the process's exit
// status. Only here are errors printed: one line "tervak-mcp: <text>" on
// inv.err, and status 1. inv.out is flushed in every case.
int Main(Invocation& inv, const CommandTable& table = Commands());

// The absolute form of `path`; empty stays empty, and a path that cannot be
// made absolute is returned unchanged.
std::string AbsoluteExecutablePath(std::string_view path);

}  // namespace tervak::cmd

#endif  // TERVAK_CMD_RUN_H_
