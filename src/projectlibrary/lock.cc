#include "projectlibrary/lock.h"

#include <cerrno>
#include <utility>

#include "base/crypto.h"
#include "projectlibrary/envelope.h"

namespace tervak::projectlibrary {

namespace {

// The entry a holder makes and removes inside its lock folder to renew the
// folder's time.
constexpr std::string_view kRefreshEntry = "/.tervak-mcp-refresh";
// The holder's token: an empty file of this prefix and 32 random
// hexadecimal digits inside the lock folder.
constexpr std::string_view kTokenPrefix = "/.tervak-mcp-owner-";

// A lock (or breaker's guard) whose time is more than the stale window
// away from now: in the past, a writer that died; in the future, a clock
// that was wrong when it was made, which no renewal of a live holder gives.
bool IsStale(platform::Env& env, const platform::FileInfo& info, const LockOptions& options) {
  const base::TimePoint now = env.Now();
  return now - info.modified > options.stale_after || info.modified - now > options.stale_after;
}

// Removes the folder at `path` with what a holder or a breaker left in it
// (the token, a renewal entry, empty folders); a removal that fails leaves
// the folder, whose next breaker tries again.
void RemoveLockFolder(platform::Env& env, const std::string& path) {
  if (base::Result<std::vector<platform::DirEntry>> entries = env.ReadDir(path); entries.ok()) {
    for (const platform::DirEntry& entry : *entries) {
      const std::string inner = path + "/" + entry.name;
      if (!env.RemoveFile(inner).ok()) (void)env.RemoveDir(inner);
    }
  }
  (void)env.RemoveDir(path);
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
      RemoveLockFolder(env, guard);
    }
    return;
  }
  base::Result<platform::FileInfo> info = env.Lstat(path);
  if (info.ok() && info->type == platform::FileType::kDirectory &&
      IsStale(env, *info, options)) {
    RemoveLockFolder(env, path);
  }
  (void)env.RemoveDir(guard);
}

base::Error LockError(const base::Error& cause) {
  return ProjectError(kProjectIOError, "lock project library: " + cause.text());
}

}  // namespace

base::Result<std::unique_ptr<LibraryLock>> LibraryLock::Acquire(const base::Context& ctx,
                                                                platform::Env& env,
                                                                const std::string& library,
                                                                const LockOptions& options) {
  const std::string path = library + "/" + std::string(kLockName);
  // Made at the first busy look, before the next try, so no removal after
  // that try goes unseen. Declared before `wake`, which points into it.
  std::unique_ptr<platform::RemovalWatch> watch;
  base::Context::AfterDoneHandle wake;
  bool watch_tried = false;
  for (;;) {
    base::Status made = env.MakeDir(path, 0700);
    if (made.ok()) {
      base::Result<std::string> random = base::RandomBytes(16);
      if (!random.ok()) {
        (void)env.RemoveDir(path);
        return LockError(random.error());
      }
      std::string token = path + std::string(kTokenPrefix) + base::HexEncode(*random);
      base::Result<std::unique_ptr<platform::WritableFile>> f = env.CreateExclusive(token, 0600);
      base::Status closed = f.ok() ? (*f)->Close() : base::Status(f.error());
      if (!closed.ok()) {
        RemoveLockFolder(env, path);
        return LockError(closed.error());
      }
      std::unique_ptr<LibraryLock> lock(new LibraryLock(env, path, std::move(token), options));
      if (options.refresh > std::chrono::nanoseconds::zero()) {
        lock->refresher_ = std::thread([l = lock.get()] { l->RefreshLoop(); });
      }
      return lock;
    }
    if (made.error().Errno() != EEXIST) return LockError(made.error());
    base::Result<platform::FileInfo> info = env.Lstat(path);
    if (info.ok()) {
      if (info->type != platform::FileType::kDirectory) {
        return ProjectError(kProjectIOError, "project library lock is not a real directory");
      }
      if (IsStale(env, *info, options)) BreakStale(env, path, options);
    }
    // A failed inspection (the holder released meanwhile) just tries again.
    if (!watch_tried) {
      watch_tried = true;
      if (base::Result<std::unique_ptr<platform::RemovalWatch>> w = env.WatchRemoval(path);
          w.ok()) {
        watch = std::move(w).value();
        wake = ctx.AfterDone([w = watch.get()] { w->Wake(); });
        continue;
      }
    }
    if (watch != nullptr) {
      watch->Wait(options.watched_poll);
      if (std::optional<base::Error> err = ctx.Err()) return *std::move(err);
    } else if (ctx.WaitFor(options.poll)) {
      return *ctx.Err();
    }
  }
}

LibraryLock::LibraryLock(platform::Env& env, std::string path, std::string token,
                         const LockOptions& options)
    : env_(env),
      path_(std::move(path)),
      token_(std::move(token)),
      options_(options),
      renewed_(env.MonotonicNow()) {}

LibraryLock::~LibraryLock() { Release(); }

bool LibraryLock::Owned() {
  base::Result<platform::FileInfo> info = env_.Lstat(token_);
  return info.ok() && info->type == platform::FileType::kRegular;
}

base::Status LibraryLock::CheckLease() {
  std::lock_guard<std::mutex> hold(mu_);
  if (released_ || env_.MonotonicNow() - renewed_ >= options_.stale_after - options_.lease_margin ||
      !Owned()) {
    return ProjectError(kProjectIOError,
                        "project library lock was lost while the save waited; no change was made");
  }
  return base::Ok();
}

void LibraryLock::RefreshLocked() {
  const std::chrono::steady_clock::time_point began = env_.MonotonicNow();
  // A folder without our token was broken and taken by another writer:
  // renewing it would make its lock look like ours.
  if (!Owned()) return;
  const std::string entry = path_ + std::string(kRefreshEntry);
  base::Result<std::unique_ptr<platform::WritableFile>> f = env_.CreateExclusive(entry, 0600);
  if (f.ok()) (void)(*f)->Close();
  // Either step changes the folder's time.
  if (env_.RemoveFile(entry).ok() || f.ok()) renewed_ = began;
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
  if (!Owned()) return;
  // The token goes first: from then on the folder is empty, as a lock
  // folder of any writer may be, and rmdir removes it.
  (void)env_.RemoveFile(path_ + std::string(kRefreshEntry));
  (void)env_.RemoveFile(token_);
  (void)env_.RemoveDir(path_);
}

}  // namespace tervak::projectlibrary
