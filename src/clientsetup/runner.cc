/*
 * Implements OSRunner on top of platform::Env. CombinedOutput and RunAtTerminal each build a
 * platform::Command, run it through env_.Run, and turn the CommandResult into a CommandOutput.
 * Their status is Ok only when the program exited normally with code 0. ExitText words the failure
 * in both. LookPath forwards to the Env.
 */
#include "clientsetup/runner.h"

#include <cctype>
#include <utility>

#include "base/context.h"
#include "base/time.h"
#include "platform/runtime.h"

namespace tervak::clientsetup {
namespace {

// The exit error's text as the platform's process library prints it.
std::string ExitText(const platform::CommandResult& r) {
  // A signal takes precedence over the exit code. Only the description's first letter is lowered,
  // so the text reads as "signal: terminated".
  if (r.signal != 0) {
    std::string text = platform::SignalDescription(r.signal);
    if (!text.empty()) text[0] = static_cast<char>(std::tolower(text[0]));
    return "signal: " + text;
  }
  return "exit status " + std::to_string(r.exit_code);
}

}  // namespace

CommandOutput OSRunner::CombinedOutput(const std::string& name,
                                       const std::vector<std::string>& args) {
  // A timeout of zero or less falls back to kDefaultTimeout, so OSRunner(env) allows 15 s.
  const std::chrono::nanoseconds limit =
      timeout_ > std::chrono::nanoseconds::zero() ? timeout_ : kDefaultTimeout;
  platform::Command command{.program = name, .args = args, .timeout = limit};
  base::Result<platform::CommandResult> ran = env_.Run(command);
  if (!ran.ok()) return {"", std::move(ran).error()};
  platform::CommandResult& r = *ran;
  // This is checked before the exit status, so a group killed at the limit reports the deadline
  // rather than a signal, and keeps the stdout captured so far.
  if (r.timed_out) {
    return {std::move(r.out),
            base::Error::Wrap("client command timed out after " + base::FormatDuration(limit),
                              base::DeadlineExceededError())};
  }
  // Only success keeps stderr apart. On failure it is appended to output so the explanation
  // travels with it.
  if (r.exited() && r.exit_code == 0) return {std::move(r.out), base::Ok(), std::move(r.err)};
  std::string output = std::move(r.out);
  output += r.err;
  return {std::move(output), base::Error(ExitText(r))};
}

CommandOutput OSRunner::RunAtTerminal(const std::string& name,
                                      const std::vector<std::string>& args) {
  // No timeout is set here, so a person answering a prompt is never cut off.
  platform::Command command{.program = name, .args = args, .attach_terminal = true};
  base::Result<platform::CommandResult> ran = env_.Run(command);
  if (!ran.ok()) return {"", std::move(ran).error()};
  if (ran->exited() && ran->exit_code == 0) return {"", base::Ok()};
  return {"", base::Error(ExitText(*ran))};
}

base::Result<std::string> OSRunner::LookPath(const std::string& file) {
  return env_.LookPath(file);
}

}  // namespace tervak::clientsetup
