// selfupdate: the deferred replacement (the Windows install step): the
// update stages the new executable and starts a detached copy of the old
// one, which waits for the update to end, then moves the staged file into
// place.
#ifndef TERVAK_SELFUPDATE_COMPLETE_H_
#define TERVAK_SELFUPDATE_COMPLETE_H_

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/env.h"
#include "selfupdate/update.h"

namespace tervak::selfupdate {

// The completion copies are named this prefix, random digits and ".exe".
inline constexpr std::string_view kHelperPrefix = "tervak-mcp-updater-";
inline constexpr std::string_view kHelperSuffix = ".exe";

// Copies `source` to a new file `destination` (created exclusively, so an
// existing one fails with EEXIST; 0755, the umask applying), flushed to
// disk and closed. Errors unwrapped: the read's (links are not followed),
// "open <destination>: ...", the write, sync and close errors.
base::Status CopyUpdateFile(platform::Env& env, const std::string& source,
                            const std::string& destination);

// The install step of a deferred replacement, run by process `pid`, which
// runs `installed`: copies `extracted` to the staged file
// <installed>.update-<pid> and checks the copy's SHA-256 against the
// extracted file's; copies `installed` to a new completion copy
// "tervak-mcp-updater-<digits>.exe" in the system's temporary folder
// (Env::TempDir), where it first removes the completion copies of earlier
// updates that are older than an hour (a copy still running cannot be
// removed on Windows); starts that copy detached (Env::StartDetached) as
// `_complete-update <pid> <staged> <installed>` in the folder of
// `installed` (up to its last "/" or "") and lets go of it. Reports a
// deferred install. Each failure removes what this call made before it.
// Errors: "stage downloaded binary: %w", "staged binary does not match the
// downloaded one", "create update helper: %w", the helper's close error,
// "prepare update helper: %w", "start update helper: %w", "release update
// helper: %w".
base::Result<Installed> InstallDeferred(platform::Env& env, const std::string& extracted,
                                        const std::string& installed, long pid);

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
// Last, when this process runs from a completion copy (named as
// InstallDeferred names them, and not `installed` itself), it asks that
// the copy be removed when the machine restarts (Env::RemoveAtRestart; a
// refusal is ignored, and the next deferred install removes the copy).
// Every failure after the checks is also written, with a line feed, to the
// error log (0600): "open parent process: %w", "read installer ownership:
// %w", "replace executable: %w" (the last failure; the staged file and the
// old executable stay), "runtime was updated, but installer ownership
// needs repair: %w".
base::Status Complete(platform::Env& env, const std::vector<std::string>& args,
                      const CompleteOptions& options = {});

}  // namespace tervak::selfupdate

#endif  // TERVAK_SELFUPDATE_COMPLETE_H_
