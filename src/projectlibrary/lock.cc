#include "projectlibrary/lock.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <optional>
#include <utility>

#include "base/crypto.h"
#include "projectlibrary/envelope.h"

namespace tervak::projectlibrary {

namespace {

// The folder of our waiters' tickets, beside the lock folder.
constexpr std::string_view kQueueSuffix = ".queue";
// A ticket's name: its place in line in 20 decimal digits, "-", and 16
// random hexadecimal digits, so names sort in the order of places and are
// never used twice.
constexpr size_t kPlaceDigits = 20;
constexpr size_t kTicketRandomBytes = 8;
constexpr size_t kTicketNameSize = kPlaceDigits + 1 + 2 * kTicketRandomBytes;
// How many times a waiter tries for a ticket (a place another waiter took
// meanwhile) before it waits without one.
constexpr int kTicketTries = 4;

// A lock, breaker's guard or ticket whose time is more than `window` away
// from now: in the past, a writer that died or stopped; in the future, a
// clock that was wrong when it was made, which no renewal of a live holder
// gives.
bool IsStale(platform::Env& env, const platform::FileInfo& info, std::chrono::nanoseconds window) {
  const base::TimePoint now = env.Now();
  return now - info.modified > window || info.modified - now > window;
}

bool IsStale(platform::Env& env, const platform::FileInfo& info, const LockOptions& options) {
  return IsStale(env, info, options.stale_after);
}

// The time a holder gives its lock folder: the wall clock's, within a
// millisecond, its digits below the millisecond drawn at random. The
// system stamps a new folder from its coarse clock, and inodes are handed
// out again, so a time of this holder's own choosing, with nine digits to
// match, is what tells its folder from one made in its place. Without
// random bytes, the clock's own digits.
base::TimePoint LeaseTime(platform::Env& env) {
  const base::TimePoint now = env.Now();
  base::Result<std::string> random = base::RandomBytes(4);
  if (!random.ok()) return now;
  uint32_t r = 0;
  for (unsigned char c : *random) r = r << 8 | c;
  constexpr int64_t kMillisecond = 1000000;
  return std::chrono::floor<std::chrono::milliseconds>(now) +
         std::chrono::nanoseconds(r % kMillisecond);
}

bool SameFolder(const platform::FileInfo& a, const platform::FileInfo& b) {
  return a.type == platform::FileType::kDirectory && a.device == b.device && a.inode == b.inode &&
         a.modified == b.modified;
}

// The place in line a ticket's name holds, if it is a ticket's name.
std::optional<uint64_t> PlaceOf(std::string_view name) {
  if (name.size() != kTicketNameSize || name[kPlaceDigits] != '-') return std::nullopt;
  uint64_t place = 0;
  const char* end = name.data() + kPlaceDigits;
  std::from_chars_result r = std::from_chars(name.data(), end, place);
  if (r.ec != std::errc() || r.ptr != end) return std::nullopt;
  for (char c : name.substr(kPlaceDigits + 1)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  }
  return place;
}

// The ticket names in `queue`, sorted (so in the order of their places);
// empty when it cannot be read.
std::vector<std::string> TicketsIn(platform::Env& env, const std::string& queue) {
  std::vector<std::string> names;
  base::Result<std::vector<platform::DirEntry>> entries = env.ReadDir(queue);
  if (!entries.ok()) return names;
  for (platform::DirEntry& e : *entries) {
    if (PlaceOf(e.name)) names.push_back(std::move(e.name));
  }
  return names;
}

}  // namespace

// This waiter's place in the line of our own waiters for one lock folder:
// a ticket file that it holds under an advisory lock while it waits, and
// removes when it stops waiting.
class LibraryLock::Ticket {
 public:
  // Takes the place after every ticket in `queue` (made when missing).
  // Null when no ticket can be had: the folder cannot be made or is no
  // real folder, or advisory locks do not work there.
  static std::unique_ptr<Ticket> Take(platform::Env& env, const std::string& queue,
                                      const LockOptions& options) {
    for (int i = 0; i < kTicketTries; ++i) {
      // Made again at each try: the last waiter to leave removes it.
      base::Status made = env.MakeDir(queue, 0700);
      if (!made.ok() && made.error().Errno() != EEXIST) return nullptr;
      base::Result<platform::FileInfo> info = env.Lstat(queue);
      if (!info.ok() || info->type != platform::FileType::kDirectory) return nullptr;
      const std::vector<std::string> tickets = TicketsIn(env, queue);
      const uint64_t place = tickets.empty() ? 0 : *PlaceOf(tickets.back()) + 1;
      base::Result<std::string> random = base::RandomBytes(kTicketRandomBytes);
      if (!random.ok()) break;
      char digits[kPlaceDigits + 1];
      std::snprintf(digits, sizeof digits, "%020llu", static_cast<unsigned long long>(place));
      std::string name = std::string(digits) + "-" + base::HexEncode(*random);
      base::Result<std::unique_ptr<platform::FileLock>> lock =
          env.LockFile(queue + "/" + name, true);
      if (lock.ok()) {
        return std::unique_ptr<Ticket>(
            new Ticket(env, queue, std::move(name), std::move(lock).value(), options));
      }
      // EEXIST: the same place and digits; ENOENT: the last waiter removed
      // the folder, or (as EWOULDBLOCK) a waiter took the new ticket for a
      // dead one before it was locked.
      const std::optional<int> err = lock.error().Errno();
      if (err != EEXIST && err != ENOENT && err != EWOULDBLOCK) break;
    }
    // The folder goes again unless other waiters are in it.
    (void)env.RemoveDir(queue);
    return nullptr;
  }

  Ticket(const Ticket&) = delete;
  Ticket& operator=(const Ticket&) = delete;
  // Removes the ticket while its lock is still held, so no one takes the
  // name for a dead waiter's; then the folder, when it was the last.
  ~Ticket() {
    (void)env_.RemoveFile(lock_->path());
    (void)env_.RemoveDir(queue_);
  }

  // The ticket this waiter waits behind: the nearest one ahead whose waiter
  // runs. Empty at the head of the line. Tickets ahead whose lock is free
  // (their waiter ended) are removed on the way; those not renewed for
  // ticket_stale_after (their waiter is stopped) are passed over.
  std::string Ahead() {
    const std::vector<std::string> tickets = TicketsIn(env_, queue_);
    auto it = std::lower_bound(tickets.begin(), tickets.end(), name_);
    while (it != tickets.begin()) {
      --it;
      const std::string path = queue_ + "/" + *it;
      base::Result<std::unique_ptr<platform::FileLock>> probe = env_.LockFile(path, false);
      if (probe.ok()) {
        (void)env_.RemoveFile(path);
        continue;
      }
      if (probe.error().Errno() == ENOENT) continue;
      // Held, or its lock cannot be tried: its time tells.
      base::Result<platform::FileInfo> info = env_.Lstat(path);
      if (!info.ok() || IsStale(env_, *info, options_.ticket_stale_after)) continue;
      return path;
    }
    return "";
  }

  // Renews the ticket's time when ticket_renew has passed since the last
  // renewal.
  void Renew() {
    const std::chrono::steady_clock::time_point now = env_.MonotonicNow();
    if (now - renewed_ < options_.ticket_renew) return;
    if (lock_->Touch().ok()) renewed_ = now;
  }

 private:
  Ticket(platform::Env& env, std::string queue, std::string name,
         std::unique_ptr<platform::FileLock> lock, const LockOptions& options)
      : env_(env),
        queue_(std::move(queue)),
        name_(std::move(name)),
        lock_(std::move(lock)),
        options_(options),
        renewed_(env.MonotonicNow()) {}

  platform::Env& env_;
  const std::string queue_;
  const std::string name_;
  const std::unique_ptr<platform::FileLock> lock_;
  const LockOptions options_;
  std::chrono::steady_clock::time_point renewed_;
};

namespace {

// Removes the folder at `path` with whatever a writer of another kind or
// a breaker left in it (files, empty folders); a removal that fails leaves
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
    if (st.error().Errno() == EEXIST && info.ok() && info->type == platform::FileType::kDirectory &&
        IsStale(env, *info, options)) {
      RemoveLockFolder(env, guard);
    }
    return;
  }
  base::Result<platform::FileInfo> info = env.Lstat(path);
  if (info.ok() && info->type == platform::FileType::kDirectory && IsStale(env, *info, options)) {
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
  const std::string queue = path + std::string(kQueueSuffix);
  // This waiter's place in line: taken at the first busy look, or at once
  // when others of ours are in line already (they came first).
  std::unique_ptr<Ticket> ticket;
  bool ticket_tried = false;
  bool try_now = TicketsIn(env, queue).empty();
  // What this waiter waits on: at the head of the line the lock folder's
  // removal, else that of the ticket ahead. Each watch is made before the
  // look that precedes its first wait, so no removal after that look goes
  // unseen. Declared before `wake`, which points into it.
  std::unique_ptr<platform::EntryWatch> watch;
  std::string watched;
  base::Context::AfterDoneHandle wake;
  for (;;) {
    std::string ahead;
    if (ticket != nullptr) {
      ticket->Renew();
      ahead = ticket->Ahead();
    }
    if (ahead.empty() && try_now) {
      base::Status made = env.MakeDir(path, 0700);
      if (made.ok()) {
        ticket.reset();
        // Fresh from mkdir, the folder is no waiter's to break: the time
        // set here, read back with the folder's identity, proves it ours.
        base::Result<platform::FileInfo> held = env.SetDirTime(path, LeaseTime(env), nullptr);
        if (!held.ok()) {
          (void)env.RemoveDir(path);
          return LockError(held.error());
        }
        std::unique_ptr<LibraryLock> lock(new LibraryLock(env, path, *held, options));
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
    }
    try_now = true;
    if (!ticket_tried) {
      ticket_tried = true;
      ticket = Ticket::Take(env, queue, options);
      if (ticket != nullptr) continue;
    }
    const std::string& target = ahead.empty() ? path : ahead;
    if (target != watched) {
      wake.Stop();
      watch.reset();
      watched = target;
      if (base::Result<std::unique_ptr<platform::EntryWatch>> w = env.WatchRemoval(target);
          w.ok()) {
        watch = std::move(w).value();
        wake = ctx.AfterDone([w = watch.get()] { w->Wake(); });
        continue;
      }
    }
    std::chrono::nanoseconds wait = watch != nullptr ? options.watched_poll : options.poll;
    if (ticket != nullptr) wait = std::min(wait, options.ticket_renew);
    if (watch != nullptr) {
      watch->Wait(wait);
      if (std::optional<base::Error> err = ctx.Err()) return *std::move(err);
    } else if (ctx.WaitFor(wait)) {
      return *ctx.Err();
    }
  }
}

bool LibraryLock::Busy(platform::Env& env, const std::string& library) {
  const std::string path = library + "/" + std::string(kLockName);
  return env.Lstat(path).ok() || env.Lstat(path + std::string(kQueueSuffix)).ok();
}

LibraryLock::LibraryLock(platform::Env& env, std::string path, const platform::FileInfo& held,
                         const LockOptions& options)
    : env_(env),
      path_(std::move(path)),
      options_(options),
      held_(held),
      renewed_(env.MonotonicNow()) {}

LibraryLock::~LibraryLock() { Release(); }

bool LibraryLock::Owned() {
  base::Result<platform::FileInfo> info = env_.Lstat(path_);
  return info.ok() && SameFolder(*info, held_);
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
  // Set only on the folder that still carries our last time: one that
  // another writer broke and made again keeps its own, so its lock never
  // looks like ours. A failure renews nothing, and the lease runs out.
  base::Result<platform::FileInfo> set = env_.SetDirTime(path_, LeaseTime(env_), &held_);
  if (!set.ok()) return;
  held_ = *set;
  renewed_ = began;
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
  (void)env_.RemoveDir(path_);
}

}  // namespace tervak::projectlibrary
