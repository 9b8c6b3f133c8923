#include "projectlibrary/lock.h"

#include <cerrno>
#include <utility>

#include "projectlibrary/envelope.h"

namespace tervak::projectlibrary {

namespace {

// The entry a holder makes and removes inside its lock folder to renew the
// folder's time; a breaker removes one left by a holder that died between
// the two steps.
constexpr std::string_view kRefreshEntry = "/.tervak-mcp-refresh";

bool IsStale(platform::Env& env, const platform::FileInfo& info, const LockOptions& options) {
  return env.Now() - info.modified > options.stale_after;
}

// Removes the lock at `path` if it is still stale once this waiter alone
// may break it: the check and the removal happen inside `path`.break, so
// of several waiters that saw the same stale lock, the ones after the first
// find the first one's fresh lock (or none) and leave it.
void BreakStale(platform::Env& env, const std::string& path, const LockOptions& options) {
  const std::string guard = path + ".break";
  if (base::Status st = env.MakeDir(guard, 0700); !st.ok()) {
    // A breaker that died inside its guard leaves it behind; it is judged
    // the same way as the lock itself.
    base::Result<platform::FileInfo> info = env.Lstat(guard);
    if (st.error().Errno() == EEXIST && info.ok() &&
        info->type == platform::FileType::kDirectory && IsStale(env, *info, options)) {
      (void)env.RemoveDir(guard);
    }
    return;
  }
  base::Result<platform::FileInfo> info = env.Lstat(path);
  if (info.ok() && info->type == platform::FileType::kDirectory &&
      IsStale(env, *info, options)) {
    (void)env.RemoveFile(path + std::string(kRefreshEntry));
    (void)env.RemoveDir(path);
  }
  (void)env.RemoveDir(guard);
}

}  // namespace

base::Result<std::unique_ptr<LibraryLock>> LibraryLock::Acquire(const base::Context& ctx,
                                                                platform::Env& env,
                                                                const std::string& library,
                                                                const LockOptions& options) {
  const std::string path = library + "/" + std::string(kLockName);
  for (;;) {
    base::Status made = env.MakeDir(path, 0700);
    if (made.ok()) {
      std::unique_ptr<LibraryLock> lock(new LibraryLock(env, path, options));
      {
        std::lock_guard<std::mutex> hold(lock->mu_);
        base::Result<platform::FileInfo> info = env.Lstat(path);
        if (info.ok()) {
          lock->modified_ = info->modified;
          lock->known_ = true;
        }
      }
      if (options.refresh > std::chrono::nanoseconds::zero()) {
        lock->refresher_ = std::thread([l = lock.get()] { l->RefreshLoop(); });
      }
      return lock;
    }
    if (made.error().Errno() != EEXIST) {
      return ProjectError(kProjectIOError, "lock project library: " + made.error().text());
    }
    base::Result<platform::FileInfo> info = env.Lstat(path);
    if (info.ok()) {
      if (info->type != platform::FileType::kDirectory) {
        return ProjectError(kProjectIOError, "project library lock is not a real directory");
      }
      if (IsStale(env, *info, options)) BreakStale(env, path, options);
    }
    // A failed inspection (the holder released meanwhile) just tries again.
    if (ctx.WaitFor(options.poll)) return *ctx.Err();
  }
}

LibraryLock::LibraryLock(platform::Env& env, std::string path, const LockOptions& options)
    : env_(env), path_(std::move(path)), options_(options) {}

LibraryLock::~LibraryLock() { Release(); }

void LibraryLock::Refresh() {
  std::lock_guard<std::mutex> hold(mu_);
  if (!released_) RefreshLocked();
}

void LibraryLock::RefreshLocked() {
  base::Result<platform::FileInfo> before = env_.Lstat(path_);
  // A folder that is not the one this lock last saw was broken and taken
  // by another writer: renewing it would make its lock look like ours.
  if (!before.ok() || before->type != platform::FileType::kDirectory ||
      (known_ && before->modified != modified_)) {
    return;
  }
  const std::string entry = path_ + std::string(kRefreshEntry);
  base::Result<std::unique_ptr<platform::WritableFile>> f = env_.CreateExclusive(entry, 0600);
  if (f.ok()) (void)(*f)->Close();
  (void)env_.RemoveFile(entry);
  base::Result<platform::FileInfo> after = env_.Lstat(path_);
  if (after.ok() && after->type == platform::FileType::kDirectory) {
    modified_ = after->modified;
    known_ = true;
  }
}

void LibraryLock::RefreshLoop() {
  std::unique_lock<std::mutex> hold(mu_);
  while (!released_) {
    if (cv_.wait_for(hold, options_.refresh, [this] { return released_; })) break;
    RefreshLocked();
  }
}

void LibraryLock::Release() {
  {
    std::lock_guard<std::mutex> hold(mu_);
    if (released_) return;
    released_ = true;
  }
  cv_.notify_all();
  if (refresher_.joinable()) refresher_.join();
  base::Result<platform::FileInfo> info = env_.Lstat(path_);
  if (info.ok() && info->type == platform::FileType::kDirectory &&
      (!known_ || info->modified == modified_)) {
    // A renewal whose removal step failed left its entry behind.
    (void)env_.RemoveFile(path_ + std::string(kRefreshEntry));
    (void)env_.RemoveDir(path_);
  }
}

}  // namespace tervak::projectlibrary
