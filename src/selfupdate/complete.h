// selfupdate: the deferred replacement: a helper process that waits for
// the updating process to end, then moves the staged executable into place.
#ifndef TERVAK_SELFUPDATE_COMPLETE_H_
#define TERVAK_SELFUPDATE_COMPLETE_H_

#include <chrono>
#include <string>
#include <vector>

#include "base/result.h"
#include "platform/env.h"

namespace tervak::selfupdate {

struct CompleteOptions {
  // How often the replacement is tried, and the wait after each failure:
  // other processes may still hold the executable for a moment.
  int attempts = 50;
  std::chrono::nanoseconds retry_delay = std::chrono::milliseconds(100);
};

// The log of a failed completion: the staged path + ".error.log".
std::string CompletionLogPath(const std::string& staged);

// `_complete-update <parent pid> <staged> <installed>`. Checks the words
// first ("invalid deferred update arguments" unless there are exactly
// three; "invalid parent process ID" unless the first is decimal digits
// that fit in 32 bits unsigned), then removes an old error log, waits
// without limit for the parent to end (one already gone is fine), captures
// the installer receipt, replaces the installed executable by the staged
// one (options.attempts tries), refreshes the receipt and removes the log.
// Every failure after the checks is also written, with a line feed, to the
// error log (0600): "open parent process: %w", "read installer ownership:
// %w", "replace executable: %w" (the last failure; the staged file and the
// old executable stay), "runtime was updated, but installer ownership
// needs repair: %w".
base::Status Complete(platform::Env& env, const std::vector<std::string>& args,
                      const CompleteOptions& options = {});

}  // namespace tervak::selfupdate

#endif  // TERVAK_SELFUPDATE_COMPLETE_H_
