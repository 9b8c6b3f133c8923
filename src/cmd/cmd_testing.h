// cmd/cmd_testing: runs a command line through the entry as the process
// would, on an Env double and string streams, for the commands' tests.
#ifndef TERVAK_CMD_CMD_TESTING_H_
#define TERVAK_CMD_CMD_TESTING_H_

#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "base/strings.h"
#include "cmd/dispatch.h"
#include "cmd/invocation.h"
#include "cmd/run.h"
#include "platform/env.h"

namespace tervak::cmd::testing {

// What a run left behind: both streams in full and the exit status.
struct Outcome {
  std::string out;
  std::string err;
  int status = 0;

  friend bool operator==(const Outcome&, const Outcome&) = default;
  friend void PrintTo(const Outcome& o, std::ostream* os) {
    *os << "{out " << base::Quote(o.out) << ", err " << base::Quote(o.err) << ", status "
        << o.status << "}";
  }
};

// Runs `args` (the words after the program name) through Main on `table`,
// with `input` as standard input. The terminal facts are the Env's (set
// them on the double).
inline Outcome RunCommandLine(platform::Env& env, std::vector<std::string> args,
                              const std::string& input = "",
                              const CommandTable& table = Commands()) {
  std::istringstream in(input);
  std::ostringstream out, err;
  Invocation inv = Invocation::On(env, std::move(args), in, out, err);
  const int status = Main(inv, table);
  return Outcome{out.str(), err.str(), status};
}

}  // namespace tervak::cmd::testing

#endif  // TERVAK_CMD_CMD_TESTING_H_
