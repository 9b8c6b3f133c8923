// cmd: one run of a command: its words, the machine it runs on, its
// streams and the terminal facts it may ask about.
#ifndef TERVAK_CMD_INVOCATION_H_
#define TERVAK_CMD_INVOCATION_H_

#include <functional>
#include <istream>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "platform/env.h"

namespace tervak::cmd {

// What a command gets. The Env and the streams are borrowed and outlive the
// run. A command writes its report to `out` and its diagnostics to `err`,
// and leaves printing its error to the entry (it returns it instead).
struct Invocation {
  // The words after the command's name (after the sub-command's name for a
  // sub-command).
  std::vector<std::string> args;
  platform::Env& env;
  std::istream& in;
  std::ostream& out;
  std::ostream& err;
  // Standard input is an interactive terminal (a character device).
  bool stdin_is_interactive = false;
  // Standard output is a terminal, so styled output may be used.
  bool stdout_is_terminal = false;

  // An invocation whose terminal facts are the Env's. Tests may change
  // them afterwards.
  static Invocation On(platform::Env& env, std::vector<std::string> args, std::istream& in,
                       std::ostream& out, std::ostream& err) {
    Invocation inv{std::move(args), env, in, out, err};
    inv.stdin_is_interactive = env.StdinIsInteractive();
    inv.stdout_is_terminal = env.StdoutIsTerminal();
    return inv;
  }
};

// A command: the process's exit status, or an error that the entry prints
// as "tervak-mcp: <text>" and exits with 1. A status is 0 to 125; 1 is
// also what any error gives, so a command that needs to tell outcomes apart
// by status picks others.
using Handler = std::function<base::Result<int>(Invocation&)>;

}  // namespace tervak::cmd

#endif  // TERVAK_CMD_INVOCATION_H_
