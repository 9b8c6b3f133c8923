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
  // The command's help, printed with a line feed instead of running it when
  // the first word after the name is "--help" or "-h". A row without help
  // is unlisted: it has none of its own and is never suggested for a
  // mistyped word.
  std::string usage = {};
};

struct CommandTable {
  // Searched in order; the first row with the word wins.
  std::vector<Command> commands;
  // What no word at all runs. When empty, no word fails with `missing`.
  Handler none;
  std::string missing;
  // The error for a word that no row names; every "%q" in it becomes the
  // word quoted (base::Quote), so a fixed usage line serves as well. When a
  // listed row's name is one or two edits from the word, the line "did you
  // mean <name>?" follows it.
  std::string unknown;
};

// Runs the row named by inv.args[0] with an invocation whose args are the
// words after it (the rest of `inv` unchanged) and returns its result, or
// prints the row's help and returns 0 for "<name> --help" and "<name> -h".
// Without words, `none` runs with `inv` itself, or `missing` is the error.
base::Result<int> Dispatch(const CommandTable& table, Invocation& inv);

// A handler that dispatches on `table`: the row of a command whose work is
// all in its sub-commands. A command that reads options before its
// sub-command calls Dispatch itself instead.
Handler SubCommands(CommandTable table);

}  // namespace tervak::cmd

#endif  // TERVAK_CMD_DISPATCH_H_
