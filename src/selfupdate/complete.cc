/*
 * Runs the second half of a deferred executable replacement. It checks the three words it is
 * given, waits for the parent process to exit, captures the installer receipt, moves the staged
 * file over the installed one with retries, and then refreshes the receipt. Any failure after the
 * argument checks is written to an error log beside the staged file. A success removes that log,
 * so the log is left only by a failed completion.
 */
#include "selfupdate/complete.h"

#include <cstdint>

#include "atomicfile/atomicfile.h"
#include "selfupdate/receipt.h"

namespace tervak::selfupdate {
namespace {

// Decimal digits only (no sign, no space), at most 2^32 - 1.
bool ParseParentID(const std::string& text, uint32_t* out) {
  // An empty word is refused here because the loop alone would accept it as 0.
  if (text.empty()) return false;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
    // This is checked after each digit, so v stays below 10 * 2^32 and the 64-bit value cannot
    // overflow; "4294967296" fails on its last digit.
    if (v > UINT32_MAX) return false;
  }
  *out = static_cast<uint32_t>(v);
  return true;
}

// Writes the failure beside the staged file, where an installer can find
// it; the completion has no terminal of its own. A failed write is ignored.
base::Error Record(platform::Env& env, const std::string& log, base::Error e) {
  (void)env.WriteFileAtomic(log, e.text() + "\n", platform::WriteOptions{.mode = 0600});
  return e;
}

base::Status WaitForParent(platform::Env& env, uint32_t pid) {
  // No time limit: the parent ends once it has printed its report.
  for (;;) {
    base::Result<bool> gone =
        env.WaitForProcessExit(static_cast<pid_t>(pid), std::chrono::hours(1));
    if (!gone.ok()) return base::Error::Wrap("open parent process", std::move(gone).error());
    if (*gone) return base::Ok();
  }
}

}  // namespace

std::string CompletionLogPath(const std::string& staged) { return staged + ".error.log"; }

base::Status Complete(platform::Env& env, const std::vector<std::string>& args,
                      const CompleteOptions& options) {
  if (args.size() != 3) return base::Error("invalid deferred update arguments");
  uint32_t pid = 0;
  if (!ParseParentID(args[0], &pid)) return base::Error("invalid parent process ID");
  const std::string& staged = args[1];
  const std::string& installed = args[2];
  const std::string log = CompletionLogPath(staged);
  (void)env.RemoveFile(log);

  if (base::Status s = WaitForParent(env, pid); !s.ok()) return Record(env, log, s.error());

  // The receipt is captured before the replacement so that Refresh below can update it afterwards.
  base::Result<std::optional<Receipt>> receipt = Capture(env, installed);
  if (!receipt.ok()) {
    return Record(env, log,
                  base::Error::Wrap("read installer ownership", std::move(receipt).error()));
  }

  // This starts as an error so that attempts of zero or less report a failure instead of success.
  base::Status replaced = base::Error("no replacement attempted");
  for (int attempt = 0; attempt < options.attempts; ++attempt) {
    replaced = atomicfile::Replace(env, staged, installed);
    if (replaced.ok()) break;
    // The sleep also follows the last failed try: 50 failing attempts with a 100 ms delay take 5 s
    // in all.
    env.SleepFor(options.retry_delay);
  }
  if (!replaced.ok()) {
    return Record(env, log, base::Error::Wrap("replace executable", replaced.error()));
  }

  if (base::Status s = Refresh(env, *receipt); !s.ok()) {
    return Record(
        env, log,
        base::Error::Wrap("runtime was updated, but installer ownership needs repair", s.error()));
  }
  (void)env.RemoveFile(log);
  return base::Ok();
}

}  // namespace tervak::selfupdate
