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
#include "platform/env.h"

namespace tervak::projectlibrary {

// The lock folder's name inside a library.
inline constexpr std::string_view kLockName = ".tervak-mcp-lock";

struct LockOptions {
  // How often a waiter looks again when it cannot watch for the lock
  // folder's removal.
  std::chrono::nanoseconds poll = std::chrono::milliseconds(10);
  // How often a waiter that watches for the removal looks again anyway:
  // for a lock that has turned stale, or a removal its watch cannot see
  // (a folder shared over a network).
  std::chrono::nanoseconds watched_poll = std::chrono::milliseconds(250);
  // A lock folder whose time is further than this from now (in the past,
  // or in the future) belongs to a writer that ended without releasing it.
  std::chrono::nanoseconds stale_after = std::chrono::seconds(30);
  // How often a holder renews its folder's time while it works, so that a
  // slow holder is never taken for a dead one. Zero: never.
  std::chrono::nanoseconds refresh = std::chrono::seconds(5);
  // A holder commits only while its last renewal is younger than
  // stale_after less this margin, on the monotonic clock: until then no
  // waiter can have judged its lock stale.
  std::chrono::nanoseconds lease_margin = std::chrono::seconds(10);
  // How often a waiter in line renews its ticket's time.
  std::chrono::nanoseconds ticket_renew = std::chrono::seconds(1);
  // A ticket whose time is further than this from now belongs to a waiter
  // that was stopped: the waiters behind it pass it over.
  std::chrono::nanoseconds ticket_stale_after = std::chrono::seconds(5);
};

// A held lock: the folder <library>/.tervak-mcp-lock, made with mkdir(2)
// so that exactly one writer succeeds. The folder stays empty, so that any
// writer of the shared form (which removes a folder older than 30 s with
// rmdir, its error ignored, and makes it again) can break one that a holder
// of ours left behind when it was killed.
//
// The holder proves the folder its own without entries in it: by the
// folder's identity (device and inode) together with the exact modification
// time the holder last gave it. Right after making it, and at each renewal,
// the holder sets that time to a value of its own choosing (the wall clock's
// time, its digits below the millisecond drawn at random, which the system's
// own stamps, taken from a coarser clock, match only by chance) and keeps
// the time the file system read back (Env::SetDirTime). A folder broken and
// made again has another inode, or, where the system hands the same inode
// out again, a time this holder did not set: the system's stamp of the new
// mkdir or another holder's own value, either at least the stale age after
// this holder's last one. A file system that keeps only whole seconds rounds
// the value, and that distance still tells the two apart. While held, a
// background thread renews the time every `refresh`, each renewal made only
// on the folder that still carries the last one, so a holder never renews a
// lock that another writer broke and took. Destroying the lock releases it.
//
// Stale locks are broken under a second, short-lived folder
// (.tervak-mcp-lock.break), inside which the lock's age is checked again
// before its entries and itself are removed, so two waiters that saw the
// same stale lock cannot remove a fresh one made meanwhile.
//
// Our own waiters take turns in the order they came: each takes a ticket,
// a file in .tervak-mcp-lock.queue named by its place in line, which it
// holds under an advisory lock (Env::LockFile) and renews every
// `ticket_renew`. Only the waiter at the head of the line tries the lock
// folder, woken when it is removed (Env::WatchRemoval), else looking again
// every `poll`; each other waiter waits for the removal of the ticket just
// ahead. A ticket whose lock is free belongs to a waiter that ended
// without removing it (killed): the first waiter behind it removes it. A
// ticket older than `ticket_stale_after` belongs to a stopped waiter: the
// ones behind pass it over. Writers that take the lock folder without a
// ticket (the plugins) are excluded by the folder as ever and compete with
// the head of the line alone.
class LibraryLock {
 public:
  // Takes the lock of `library`, which must exist. The first try is made
  // at once unless others of ours are in line; then, at the head of the
  // line, at each removal of the lock folder, and at least every
  // `watched_poll` (every `poll` without a watch), until the lock is free
  // or `ctx` ends (whose error is returned unchanged, without waiting
  // further; the ticket is removed). A waiter that cannot take a ticket
  // tries at every look. Errors: PROJECT_IO_ERROR "lock project library: %v"
  // for a failure to make the folder or to set its time (the folder is
  // removed again), "project library lock is not a real directory" when a
  // link or a non-folder holds its name.
  static base::Result<std::unique_ptr<LibraryLock>> Acquire(const base::Context& ctx,
                                                            platform::Env& env,
                                                            const std::string& library,
                                                            const LockOptions& options = {});

  // Whether a writer holds the lock of `library`, or one of ours waits for
  // it, at this moment: a hint for a caller that would prepare its work
  // before waiting, never a promise about the next moment.
  static bool Busy(platform::Env& env, const std::string& library);

  LibraryLock(const LibraryLock&) = delete;
  LibraryLock& operator=(const LibraryLock&) = delete;
  ~LibraryLock();

  // Whether this holder may commit now (rename or remove a project file):
  // the lock folder is still the one it made (same device and inode) with
  // the time it last set, and its last renewal (or its taking) is younger
  // than stale_after less lease_margin on the monotonic clock. A holder
  // that was stopped or suspended past that may have lost its lock to a
  // waiter that broke it. Error: PROJECT_IO_ERROR "project library lock was
  // lost while the save waited; no change was made".
  base::Status CheckLease();

  // Removes the lock folder if it is still the one this holder made, with
  // the time it last set: a lock that another writer broke and replaced is
  // left alone. Idempotent; errors are ignored.
  void Release();

  const std::string& path() const { return path_; }

 private:
  class Ticket;

  LibraryLock(platform::Env& env, std::string path, const platform::FileInfo& held,
              const LockOptions& options);
  void RefreshLoop();
  // Whether the lock folder is still the one in held_, with its time; mu_
  // held, or the refresher stopped.
  bool Owned();
  // Renews the folder's time and records it and when; mu_ held.
  void RefreshLocked();

  platform::Env& env_;
  const std::string path_;
  const LockOptions options_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  // The lock folder's identity and the time this holder last set, as the
  // file system read it back.
  platform::FileInfo held_;
  // When the last renewal began (the taking counts as one).
  std::chrono::steady_clock::time_point renewed_;
  std::thread refresher_;
};

}  // namespace tervak::projectlibrary

#endif  // TERVAK_PROJECTLIBRARY_LOCK_H_
