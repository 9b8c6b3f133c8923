// projectlibrary: the lock folder that keeps the writers of one product
// library apart, across threads and processes, in the form the plugins use.
#ifndef TERVAK_PROJECTLIBRARY_LOCK_H_
#define TERVAK_PROJECTLIBRARY_LOCK_H_

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "base/context.h"
#include "base/result.h"
#include "base/time.h"
#include "platform/env.h"

namespace tervak::projectlibrary {

// The lock folder's name inside a library.
inline constexpr std::string_view kLockName = ".tervak-mcp-lock";

struct LockOptions {
  // How often a waiter tries again.
  std::chrono::nanoseconds poll = std::chrono::milliseconds(10);
  // A lock folder whose time is further in the past than this belongs to a
  // writer that ended without releasing it.
  std::chrono::nanoseconds stale_after = std::chrono::seconds(30);
  // How often a holder renews its folder's time while it works, so that a
  // slow holder is never taken for a dead one. Zero: never (only Refresh).
  std::chrono::nanoseconds refresh = std::chrono::seconds(5);
};

// A held lock: the empty folder <library>/.tervak-mcp-lock, made with
// mkdir(2) so that exactly one writer succeeds. While held, a background
// thread renews the folder's modification time (by making and removing an
// entry inside it). Destroying the lock releases it.
//
// Stale locks are broken under a second, short-lived folder
// (.tervak-mcp-lock.break), inside which the lock's age is checked again
// before it is removed, so two waiters that saw the same stale lock cannot
// remove a fresh one made meanwhile.
class LibraryLock {
 public:
  // Takes the lock of `library`, which must exist. The first try is made
  // at once; then every `poll` until the lock is free or `ctx` ends (whose
  // error is returned unchanged). Errors: PROJECT_IO_ERROR "lock project
  // library: %v" for a failure to make the folder, "project library lock
  // is not a real directory" when a link or a non-folder holds its name.
  static base::Result<std::unique_ptr<LibraryLock>> Acquire(const base::Context& ctx,
                                                            platform::Env& env,
                                                            const std::string& library,
                                                            const LockOptions& options = {});

  LibraryLock(const LibraryLock&) = delete;
  LibraryLock& operator=(const LibraryLock&) = delete;
  ~LibraryLock();

  // Renews the folder's time now (the background thread does so too).
  void Refresh();

  // Removes the lock folder if it is still the one this lock made (its time
  // is the last one this lock set): a lock that another writer broke and
  // replaced is left alone. Idempotent; errors are ignored.
  void Release();

  const std::string& path() const { return path_; }

 private:
  LibraryLock(platform::Env& env, std::string path, const LockOptions& options);
  void RefreshLoop();
  // Renews and records the folder's time; mu_ held.
  void RefreshLocked();

  platform::Env& env_;
  const std::string path_;
  const LockOptions options_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  bool known_ = false;  // whether `modified_` was read
  base::TimePoint modified_;
  std::thread refresher_;
};

}  // namespace tervak::projectlibrary

#endif  // TERVAK_PROJECTLIBRARY_LOCK_H_
