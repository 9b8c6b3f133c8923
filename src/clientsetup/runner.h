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
};

class Runner {
 public:
  virtual ~Runner() = default;

  // Runs the program `name` (a path, started as it is: no shell) with
  // `args` and waits for it.
  virtual CommandOutput CombinedOutput(
      const std::string& name, const std::vector<std::string>& args) = 0;
  // Searches the executable path for `file` (see platform::Env::LookPath).
  virtual base::Result<std::string> LookPath(const std::string& file) = 0;
};

// The runner on the machine, through Env::Run and Env::LookPath.
//
// CombinedOutput: standard input from /dev/null, a time limit of `timeout`
// (15 s when zero or less), the child's whole process group killed at the
// limit. The output is what the child wrote to standard output; after an
// unsuccessful end, what it wrote to standard error follows it. Errors:
//   - the limit passed (tested first): "client command timed out after
//     <limit as Go prints durations>: context deadline exceeded", with the
//     output captured so far;
//   - a non-zero exit: "exit status <n>"; death by a signal: "signal: <name>"
//     (for example "signal: killed");
//   - the program could not be started: Env::Run's error ("start <path>:
//     no such file or directory").
class OSRunner final : public Runner {
 public:
  static constexpr std::chrono::seconds kDefaultTimeout{15};

  explicit OSRunner(platform::Env& env, std::chrono::nanoseconds timeout =
                                            std::chrono::nanoseconds::zero())
      : env_(env), timeout_(timeout) {}

  CommandOutput CombinedOutput(const std::string& name,
                               const std::vector<std::string>& args) override;
  base::Result<std::string> LookPath(const std::string& file) override;

 private:
  platform::Env& env_;
  std::chrono::nanoseconds timeout_;
};

}  // namespace tervak::clientsetup

#endif  // TERVAK_CLIENTSETUP_RUNNER_H_
