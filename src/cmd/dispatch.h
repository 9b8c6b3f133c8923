// cmd: command tables and the dispatch on a command's first word, for the
// program's commands and for commands with sub-commands of their own.
#ifndef TERVAK_CMD_DISPATCH_H_
#define TERVAK_CMD_DISPATCH_H_

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "cmd/invocation.h"

namespace tervak::cmd {

// One row: a word matched exactly (case-sensitive) and what it runs.
struct Command {
  std::string_view name;
  Handler handler;
};

struct CommandTable {
  // Searched in order; the first row with the word wins.
  std::vector<Command> commands;
  // What no word at all runs. When empty, no word fails with `missing`.
  Handler none;
  std::string missing;
  // The error for a word that no row names; every "%q" in it becomes the
  // word quoted (base::Quote), so a fixed usage line serves as well.
  std::string unknown;
};

// Runs the row named by inv.args[0] with an invocation whose args are the
// words after it (the rest of `inv` unchanged) and returns its result.
// Without words, `none` runs with `inv` itself, or `missing` is the error.
base::Result<int> Dispatch(const CommandTable& table, Invocation& inv);

// A handler that dispatches on `table`: the row of a command whose work is
// all in its sub-commands. A command that reads options before its
// sub-command calls Dispatch itself instead.
Handler SubCommands(CommandTable table);

}  // namespace tervak::cmd

#endif  // TERVAK_CMD_DISPATCH_H_
