// clientsetup: the seam through which client setup starts the AI clients'
// own command-line programs and searches for them.
#ifndef TERVAK_CLIENTSETUP_RUNNER_H_
#define TERVAK_CLIENTSETUP_RUNNER_H_

#include <chrono>
#include <string>
#include <vector>

#include "base/result.h"
#include "platform/env.h"

namespace tervak::clientsetup {

// What one run of a client's program gave: its output and how it ended.
// The output is kept on failure too, since it usually explains it.
struct CommandOutput {
  std::string output;
  base::Status status;
  // What the program wrote to standard error when it ended successfully
  // (after a failure it follows `output` already). Some clients print
  // their lists there (Gemini CLI's `mcp list` and `extensions list`).
  std::string standard_error = {};
};

// Standard output followed by standard error: the text that the
// line-based readers of a client's lists read. JSON readers take `output`
// alone, so a warning on standard error cannot break the JSON.
inline std::string LineOutput(const CommandOutput& ran) { return ran.output + ran.standard_error; }

class Runner {
 public:
  virtual ~Runner() = default;

  // Runs the program `name` (a path, started as it is: no shell) with
  // `args` and waits for it.
  virtual CommandOutput CombinedOutput(const std::string& name,
                                       const std::vector<std::string>& args) = 0;
  // Runs it for a person at the terminal, who may have to answer it (a
  // host's consent question): the terminal attached, no time limit. Its
  // output goes to the person and is not kept; `output` stays empty and
  // `status` says how it ended.
  virtual CommandOutput RunAtTerminal(const std::string& name,
                                      const std::vector<std::string>& args) = 0;
  // Searches the executable path for `file` (see platform::Env::LookPath).
  virtual base::Result<std::string> LookPath(const std::string& file) = 0;
};

// The runner on the machine, through Env::Run and Env::LookPath.
//
// CombinedOutput: standard input from /dev/null, a time limit of `timeout`
// (15 s when zero or less), the child's whole process group killed at the
// limit. The output is what the child wrote to standard output; after an
// unsuccessful end, what it wrote to standard error follows it, and after
// a successful one it is in `standard_error`. Errors:
//   - the limit passed (tested first): "client command timed out after
//     <limit as Go prints durations>: context deadline exceeded", with the
//     output captured so far;
//   - a non-zero exit: "exit status <n>"; death by a signal: "signal: <name>"
//     (for example "signal: killed");
//   - the program could not be started: Env::Run's error ("start <path>:
//     no such file or directory").
//
// RunAtTerminal: Env::Run with the terminal attached (see
// platform::Command::attach_terminal); the same exit errors, no limit.
class OSRunner final : public Runner {
 public:
  static constexpr std::chrono::seconds kDefaultTimeout{15};

  explicit OSRunner(platform::Env& env,
                    std::chrono::nanoseconds timeout = std::chrono::nanoseconds::zero())
      : env_(env), timeout_(timeout) {}

  CommandOutput CombinedOutput(const std::string& name,
                               const std::vector<std::string>& args) override;
  CommandOutput RunAtTerminal(const std::string& name,
                              const std::vector<std::string>& args) override;
  base::Result<std::string> LookPath(const std::string& file) override;

 private:
  platform::Env& env_;
  std::chrono::nanoseconds timeout_;
};

}  // namespace tervak::clientsetup

#endif  // TERVAK_CLIENTSETUP_RUNNER_H_
