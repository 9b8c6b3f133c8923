// The Linux Env: each operation is the one system call its contract names.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "base/strings.h"
#include "platform/env.h"
#include "platform/runtime.h"
#include "platform/stream_linux.h"

extern char** environ;

namespace tervak::platform {
namespace {

using std::chrono::nanoseconds;
using std::chrono::steady_clock;

bool HasNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

FileType TypeOf(mode_t mode) {
  if (S_ISREG(mode)) return FileType::kRegular;
  if (S_ISDIR(mode)) return FileType::kDirectory;
  if (S_ISLNK(mode)) return FileType::kSymlink;
  return FileType::kOther;
}

// A file's time, held between 1900 and 2261. Any owner can date a file
// anywhere in 64-bit seconds (touch -d 3000-01-01), which 64-bit nanoseconds
// cannot hold; within these bounds the age checks' `now - time` cannot
// overflow either, and a file dated outside them is judged as very old or
// as dated in the future, which it is.
base::TimePoint FileTime(const struct timespec& ts) {
  constexpr int64_t kEarliest = -2208988800;  // 1900-01-01T00:00:00Z
  constexpr int64_t kEnd = 9183110400;        // 2261-01-01T00:00:00Z
  if (ts.tv_sec < kEarliest) return base::TimePoint(std::chrono::seconds(kEarliest));
  if (ts.tv_sec >= kEnd) return base::TimePoint(std::chrono::seconds(kEnd));
  return base::TimePoint(std::chrono::seconds(ts.tv_sec) + nanoseconds(ts.tv_nsec));
}

FileInfo InfoOf(const struct stat& st) {
  FileInfo info;
  info.type = TypeOf(st.st_mode);
  info.size = static_cast<uint64_t>(st.st_size);
  info.mode = st.st_mode & 07777;
  info.modified = FileTime(st.st_mtim);
  info.device = static_cast<uint64_t>(st.st_dev);
  info.inode = static_cast<uint64_t>(st.st_ino);
  info.changed = FileTime(st.st_ctim);
  return info;
}

// Closes a descriptor when it goes out of scope.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { Reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void Reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Gives the descriptor up without closing it.
  void Release() { fd_ = -1; }

 private:
  int fd_;
};

// Milliseconds for poll until `deadline`, rounded up so we never wake
// early and spin; -1 (no limit) without a deadline.
int PollTimeout(std::optional<steady_clock::time_point> deadline) {
  if (!deadline) return -1;
  const nanoseconds left = *deadline - steady_clock::now();
  if (left <= nanoseconds::zero()) return 0;
  const auto ms = (left.count() + 999999) / 1000000;
  return static_cast<int>(std::min<int64_t>(ms, INT_MAX));
}

class PosixWritableFile final : public WritableFile {
 public:
  PosixWritableFile(std::string path, int fd) : WritableFile(std::move(path)), fd_(fd) {}
  ~PosixWritableFile() override {
    if (fd_ >= 0) ::close(fd_);
  }

  base::Status Append(std::string_view data) override {
    if (fd_ < 0) return ErrnoError("write " + path(), EBADF);
    while (!data.empty()) {
      ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return ErrnoError("write " + path(), errno);
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
    return base::Ok();
  }

  base::Status Sync() override {
    if (fd_ < 0) return ErrnoError("sync " + path(), EBADF);
    if (::fsync(fd_) != 0) return ErrnoError("sync " + path(), errno);
    return base::Ok();
  }

  base::Status Close() override {
    if (fd_ < 0) return ErrnoError("close " + path(), EBADF);
    const int fd = fd_;
    fd_ = -1;
    // The descriptor is gone even when close reports an error; never retry.
    if (::close(fd) != 0) return ErrnoError("close " + path(), errno);
    return base::Ok();
  }

 private:
  int fd_;
};

// The last close of an inotify descriptor waits for the kernel to retire
// its marks (an SRCU grace period, 15 to 25 ms), so it happens on a thread
// of its own, off the caller's path.
void CloseInotifyAside(int fd) {
  try {
    std::thread([fd] { ::close(fd); }).detach();
  } catch (const std::system_error&) {
    ::close(fd);
  }
}

// inotify on the folder for the entry's name; an eventfd for Wake.
class InotifyRemovalWatch final : public EntryWatch {
 public:
  InotifyRemovalWatch(int inotify, int wake, std::string name)
      : inotify_(inotify), wake_(wake), name_(std::move(name)) {}

  // A lock waiter that has just taken its lock drops its watch, and the
  // holder should not wait for the descriptor's close.
  ~InotifyRemovalWatch() override {
    CloseInotifyAside(inotify_.get());
    inotify_.Release();
  }

  bool Wait(nanoseconds timeout) override {
    const steady_clock::time_point deadline =
        steady_clock::now() + std::max(timeout, nanoseconds::zero());
    // Room for many events at once, aligned as the kernel writes them.
    alignas(struct inotify_event) char buf[4096];
    for (;;) {
      struct pollfd p[2] = {{inotify_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
      const nanoseconds left = std::max(deadline - steady_clock::now(), nanoseconds::zero());
      const struct timespec ts = {static_cast<time_t>(left.count() / 1000000000),
                                  static_cast<long>(left.count() % 1000000000)};
      const int n = ::ppoll(p, 2, &ts, nullptr);
      if (n < 0 && errno == EINTR) continue;
      // A watch that cannot wait any more sends its caller to look.
      if (n < 0) return true;
      if (n == 0) return false;
      if (p[1].revents != 0) {
        uint64_t count;
        (void)!::read(wake_.get(), &count, sizeof count);
        return false;
      }
      const ssize_t len = ::read(inotify_.get(), buf, sizeof buf);
      if (len < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (len <= 0) return true;
      bool removed = false;
      for (ssize_t at = 0; at < len;) {
        const auto* ev = reinterpret_cast<const struct inotify_event*>(buf + at);
        // The watch ended (the folder went) or events were lost.
        if ((ev->mask & (IN_IGNORED | IN_Q_OVERFLOW | IN_DELETE_SELF | IN_MOVE_SELF)) != 0 ||
            (ev->len > 0 && name_ == ev->name)) {
          removed = true;
        }
        at += static_cast<ssize_t>(sizeof(struct inotify_event) + ev->len);
      }
      if (removed) return true;
    }
  }

  void Wake() override {
    const uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof one);
  }

 private:
  Fd inotify_;
  Fd wake_;
  const std::string name_;
};

// One inotify descriptor for every folder and waiter, and one eventfd that
// interrupts the waiter reading it. The waiters take turns reading: one at
// a time polls and reads the descriptor without the lock, then hands each
// event to the waiters it concerns; the others wait on `cv_` for their
// own flags or for the reader's turn to end.
class InotifyArrivalWatcher final : public ArrivalWatcher {
 public:
  InotifyArrivalWatcher(int inotify, int wake) : inotify_(inotify), wake_(wake) {}

  ~InotifyArrivalWatcher() override {
    CloseInotifyAside(inotify_.get());
    inotify_.Release();
  }

  base::Result<std::unique_ptr<EntryWatch>> Watch(const std::string& path) override;

 private:
  class Waiter;
  friend class Waiter;

  static constexpr uint32_t kArrived = IN_MOVED_TO | IN_CLOSE_WRITE;
  // The folder itself going or moving: its arrivals can no longer be seen.
  static constexpr uint32_t kFolderLost = IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF;

  bool Wait(Waiter& w, nanoseconds timeout);
  void Wake(Waiter& w);
  void Remove(Waiter* w);
  // One poll of both descriptors until `deadline`, then one read of the
  // inotify descriptor into buf_; the bytes read, or -1 when the watch
  // cannot be read (every waiter is then told to look). Lock not held.
  ssize_t ReadRound(steady_clock::time_point deadline);
  // Sets the flags of the waiters that the `len` bytes of events in buf_
  // concern. mu_ held.
  void Dispatch(ssize_t len);

  Fd inotify_;
  Fd wake_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool reading_ = false;  // a waiter is in ReadRound
  std::vector<Waiter*> waiters_;
  // Room for many events at once, aligned as the kernel writes them; used
  // only by the waiter whose turn it is to read.
  alignas(struct inotify_event) char buf_[8192];
};

class InotifyArrivalWatcher::Waiter final : public EntryWatch {
 public:
  Waiter(InotifyArrivalWatcher& watcher, int wd, std::string name)
      : watcher_(watcher), wd_(wd), name_(std::move(name)) {}
  ~Waiter() override { watcher_.Remove(this); }

  bool Wait(nanoseconds timeout) override { return watcher_.Wait(*this, timeout); }
  void Wake() override { watcher_.Wake(*this); }

 private:
  friend class InotifyArrivalWatcher;
  InotifyArrivalWatcher& watcher_;
  const int wd_;
  const std::string name_;
  // Guarded by the watcher's mu_.
  bool arrived_ = false;
  bool woken_ = false;
};

base::Result<std::unique_ptr<EntryWatch>> InotifyArrivalWatcher::Watch(const std::string& path) {
  const std::string dir = std::filesystem::path(path).parent_path().string();
  const std::string name = std::filesystem::path(path).filename().string();
  const std::string folder = dir.empty() ? "." : dir;
  if (HasNul(path)) return ErrnoError("inotify_add_watch " + folder, EINVAL);
  // The same folder gives the same descriptor, so this only adds a folder
  // the first time; asked each time, it follows a folder made anew.
  const int wd = ::inotify_add_watch(inotify_.get(), folder.c_str(),
                                     kArrived | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR);
  if (wd < 0) return ErrnoError("inotify_add_watch " + folder, errno);
  auto w = std::make_unique<Waiter>(*this, wd, name);
  std::lock_guard<std::mutex> lock(mu_);
  waiters_.push_back(w.get());
  return std::unique_ptr<EntryWatch>(std::move(w));
}

void InotifyArrivalWatcher::Remove(Waiter* w) {
  std::lock_guard<std::mutex> lock(mu_);
  waiters_.erase(std::find(waiters_.begin(), waiters_.end(), w));
}

bool InotifyArrivalWatcher::Wait(Waiter& w, nanoseconds timeout) {
  const steady_clock::time_point deadline =
      steady_clock::now() + std::max(timeout, nanoseconds::zero());
  std::unique_lock<std::mutex> lock(mu_);
  // Even a zero timeout reads what is there once, as a poll would.
  for (bool first = true;; first = false) {
    if (w.arrived_) {
      w.arrived_ = false;
      return true;
    }
    if (w.woken_) {
      w.woken_ = false;
      return false;
    }
    const bool late = steady_clock::now() >= deadline;
    if (late && (!first || reading_)) return false;
    if (reading_) {
      cv_.wait_until(lock, deadline);
      continue;
    }
    reading_ = true;
    lock.unlock();
    const ssize_t len = ReadRound(deadline);
    lock.lock();
    reading_ = false;
    if (len < 0) {
      for (Waiter* each : waiters_) each->arrived_ = true;
    } else {
      Dispatch(len);
    }
    // Others may have been told of their entry, or may take the next turn.
    cv_.notify_all();
  }
}

ssize_t InotifyArrivalWatcher::ReadRound(steady_clock::time_point deadline) {
  for (;;) {
    struct pollfd p[2] = {{inotify_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    const nanoseconds left = std::max(deadline - steady_clock::now(), nanoseconds::zero());
    const struct timespec ts = {static_cast<time_t>(left.count() / 1000000000),
                                static_cast<long>(left.count() % 1000000000)};
    const int n = ::ppoll(p, 2, &ts, nullptr);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) return 0;
    if (p[1].revents != 0) {
      uint64_t count;
      (void)!::read(wake_.get(), &count, sizeof count);
    }
    if (p[0].revents == 0) return 0;
    const ssize_t len = ::read(inotify_.get(), buf_, sizeof buf_);
    if (len < 0 && (errno == EINTR || errno == EAGAIN)) return 0;
    return len <= 0 ? -1 : len;
  }
}

void InotifyArrivalWatcher::Dispatch(ssize_t len) {
  for (ssize_t at = 0; at < len;) {
    const auto* ev = reinterpret_cast<const struct inotify_event*>(buf_ + at);
    at += static_cast<ssize_t>(sizeof(struct inotify_event) + ev->len);
    const bool overflow = (ev->mask & IN_Q_OVERFLOW) != 0;
    const bool lost = (ev->mask & kFolderLost) != 0;
    const bool arrived = (ev->mask & kArrived) != 0 && ev->len > 0;
    if (!overflow && !lost && !arrived) continue;
    for (Waiter* w : waiters_) {
      if (overflow || (w->wd_ == ev->wd && (lost || w->name_ == ev->name))) {
        w->arrived_ = true;
      }
    }
  }
}

void InotifyArrivalWatcher::Wake(Waiter& w) {
  std::lock_guard<std::mutex> lock(mu_);
  w.woken_ = true;
  // The waiter may be the one polling: the eventfd ends its poll.
  if (reading_) {
    const uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof one);
  }
  cv_.notify_all();
}

// flock(2) on a descriptor held until destruction.
class FlockFileLock final : public FileLock {
 public:
  FlockFileLock(std::string path, int fd) : FileLock(std::move(path)), fd_(fd) {}

  base::Status Touch() override {
    if (::futimens(fd_.get(), nullptr) != 0) return ErrnoError("futimens " + path(), errno);
    return base::Ok();
  }

 private:
  Fd fd_;
};

// Standard input over a descriptor: poll(2) on it and on a wake-up pipe,
// so that Close from another thread ends a blocked Read at once.
class DescriptorInput final : public StandardInput {
 public:
  DescriptorInput(int fd, std::string name, int wake_read, int wake_write)
      : fd_(fd), name_(std::move(name)), wake_read_(wake_read), wake_write_(wake_write) {}

  base::Result<size_t> Read(char* buffer, size_t size) override {
    while (true) {
      if (closed_) return base::Error("read " + name_ + ": file already closed");
      pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_read_.get(), POLLIN, 0}};
      int n = ::poll(fds, 2, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        return ErrnoError("read " + name_, errno);
      }
      if (fds[1].revents != 0 || closed_) {
        return base::Error("read " + name_ + ": file already closed");
      }
      if (fds[0].revents == 0) continue;
      ssize_t r = ::read(fd_, buffer, size);
      if (r > 0) return static_cast<size_t>(r);
      if (r == 0) return base::EOFError();
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return ErrnoError("read " + name_, errno);
    }
  }

  base::Status Close() override {
    if (!closed_.exchange(true)) {
      const char byte = 1;
      // The pipe only wakes the reader; a full pipe is already awake.
      (void)!::write(wake_write_.get(), &byte, 1);
    }
    return base::Ok();
  }

 private:
  const int fd_;
  const std::string name_;
  Fd wake_read_;
  Fd wake_write_;
  std::atomic<bool> closed_{false};
};

// Standard output over a descriptor, whole buffers at a time.
class DescriptorOutputStream final : public StandardOutput {
 public:
  DescriptorOutputStream(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}

  base::Status Write(std::string_view data) override {
    while (!data.empty()) {
      ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          // A non-blocking descriptor handed to us: wait until it drains.
          pollfd p{fd_, POLLOUT, 0};
          (void)::poll(&p, 1, -1);
          continue;
        }
        return ErrnoError("write " + name_, errno);
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
    return base::Ok();
  }

 private:
  const int fd_;
  const std::string name_;
};

// The write end of the pipe the stop signals' handler wakes the watcher
// through; -1 while no watch lives.
std::atomic<int> stop_signal_pipe{-1};

extern "C" void OnStopSignal(int) {
  const int saved = errno;
  const int fd = stop_signal_pipe.load();
  const char byte = 1;
  if (fd >= 0) (void)!::write(fd, &byte, 1);
  errno = saved;
}

// SIGINT and SIGTERM caught into a self-pipe, since a signal handler may
// not take locks; a thread of the watch reads it and calls back.
class SignalStopWatch final : public StopRequestWatch {
 public:
  static base::Result<std::unique_ptr<StopRequestWatch>> Start(std::function<void()> on_stop) {
    int signals[2];
    int stop[2];
    if (::pipe2(signals, O_CLOEXEC | O_NONBLOCK) != 0) return ErrnoError("watch signals", errno);
    if (::pipe2(stop, O_CLOEXEC | O_NONBLOCK) != 0) {
      const int e = errno;
      ::close(signals[0]);
      ::close(signals[1]);
      return ErrnoError("watch signals", e);
    }
    return std::unique_ptr<StopRequestWatch>(
        new SignalStopWatch(std::move(on_stop), signals, stop));
  }

  ~SignalStopWatch() override {
    ::sigaction(SIGINT, &saved_interrupt_, nullptr);
    ::sigaction(SIGTERM, &saved_terminate_, nullptr);
    stop_signal_pipe = -1;
    const char byte = 1;
    (void)!::write(stop_write_.get(), &byte, 1);
    watcher_.join();
  }

 private:
  SignalStopWatch(std::function<void()> on_stop, const int signals[2], const int stop[2])
      : on_stop_(std::move(on_stop)),
        signals_read_(signals[0]),
        signals_write_(signals[1]),
        stop_read_(stop[0]),
        stop_write_(stop[1]) {
    stop_signal_pipe = signals_write_.get();
    struct sigaction sa {};
    sa.sa_handler = OnStopSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &sa, &saved_interrupt_);
    ::sigaction(SIGTERM, &sa, &saved_terminate_);
    watcher_ = std::thread([this] { Watch(); });
  }

  void Watch() {
    while (true) {
      pollfd fds[2] = {{signals_read_.get(), POLLIN, 0}, {stop_read_.get(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      if (fds[0].revents != 0) {
        char buffer[16];
        while (::read(signals_read_.get(), buffer, sizeof buffer) > 0) {
        }
        on_stop_();
      }
    }
  }

  const std::function<void()> on_stop_;
  Fd signals_read_;
  Fd signals_write_;
  Fd stop_read_;
  Fd stop_write_;
  struct sigaction saved_interrupt_ {};
  struct sigaction saved_terminate_ {};
  std::thread watcher_;
};

class LinuxEnv final : public Env {
 public:
  base::Result<std::string> ReadFileBounded(const std::string& path, size_t limit,
                                            std::string* opened_path = nullptr) override {
    if (HasNul(path)) return ErrnoError("open " + path, EINVAL);
    Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) {
      const int err = errno;
      // O_NOFOLLOW refuses a link at the last element with ELOOP.
      if (err == ELOOP) return NotRegularFileError(path);
      return ErrnoError("open " + path, err);
    }
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return ErrnoError("fstat " + path, errno);
    if (!S_ISREG(st.st_mode)) return NotRegularFileError(path);
    if (static_cast<uint64_t>(st.st_size) > limit) return FileTooLargeError(path, limit);
    if (opened_path != nullptr) {
      char where[PATH_MAX];
      const std::string link = "/proc/self/fd/" + std::to_string(fd.get());
      ssize_t n = ::readlink(link.c_str(), where, sizeof where);
      if (n < 0) return ErrnoError("readlink " + link, errno);
      if (static_cast<size_t>(n) >= sizeof where)
        return ErrnoError("readlink " + link, ENAMETOOLONG);
      opened_path->assign(where, static_cast<size_t>(n));
    }
    // One byte past the limit tells a file that grew after fstat.
    const size_t want = limit == SIZE_MAX ? limit : limit + 1;
    std::string data;
    data.resize(std::min<size_t>(want, static_cast<size_t>(st.st_size) + 1));
    size_t got = 0;
    for (;;) {
      if (got == data.size()) {
        if (data.size() >= want) break;
        data.resize(std::min(want, std::max<size_t>(data.size() * 2, 4096)));
      }
      ssize_t n = ::read(fd.get(), data.data() + got, data.size() - got);
      if (n < 0) {
        if (errno == EINTR) continue;
        return ErrnoError("read " + path, errno);
      }
      if (n == 0) break;
      got += static_cast<size_t>(n);
    }
    if (got > limit) return FileTooLargeError(path, limit);
    data.resize(got);
    return data;
  }

  base::Result<FileInfo> Lstat(const std::string& path) override {
    if (HasNul(path)) return ErrnoError("lstat " + path, EINVAL);
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return ErrnoError("lstat " + path, errno);
    return InfoOf(st);
  }

  base::Result<FileInfo> Stat(const std::string& path) override {
    if (HasNul(path)) return ErrnoError("stat " + path, EINVAL);
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return ErrnoError("stat " + path, errno);
    return InfoOf(st);
  }

  base::Result<std::vector<DirEntry>> ReadDir(const std::string& path) override {
    if (HasNul(path)) return ErrnoError("open " + path, EINVAL);
    DIR* d = ::opendir(path.c_str());
    if (d == nullptr) return ErrnoError("open " + path, errno);
    std::vector<DirEntry> entries;
    for (;;) {
      errno = 0;
      struct dirent* e = ::readdir(d);
      if (e == nullptr) break;
      std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      FileType type = FileType::kUnknown;
      switch (e->d_type) {
        case DT_REG:
          type = FileType::kRegular;
          break;
        case DT_DIR:
          type = FileType::kDirectory;
          break;
        case DT_LNK:
          type = FileType::kSymlink;
          break;
        case DT_UNKNOWN:
          break;
        default:
          type = FileType::kOther;
          break;
      }
      entries.push_back({std::string(name), type});
    }
    const int err = errno;
    ::closedir(d);
    if (err != 0) return ErrnoError("readdirent " + path, err);
    std::sort(entries.begin(), entries.end(),
              [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
    return entries;
  }

  base::Result<std::string> RealPath(const std::string& path) override {
    if (HasNul(path)) return ErrnoError("realpath " + path, EINVAL);
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr) return ErrnoError("realpath " + path, errno);
    std::string out(resolved);
    std::free(resolved);
    return out;
  }

  base::Result<std::unique_ptr<WritableFile>> CreateExclusive(const std::string& path,
                                                              mode_t mode) override {
    if (HasNul(path)) return ErrnoError("open " + path, EINVAL);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) return ErrnoError("open " + path, errno);
    return std::unique_ptr<WritableFile>(new PosixWritableFile(path, fd));
  }

  base::Status Chmod(const std::string& path, mode_t mode) override {
    if (HasNul(path)) return ErrnoError("chmod " + path, EINVAL);
    if (::chmod(path.c_str(), mode) != 0) return ErrnoError("chmod " + path, errno);
    return base::Ok();
  }

  base::Status Rename(const std::string& from, const std::string& to) override {
    if (HasNul(from) || HasNul(to)) return ErrnoError("rename " + from + " " + to, EINVAL);
    if (::rename(from.c_str(), to.c_str()) != 0) {
      return ErrnoError("rename " + from + " " + to, errno);
    }
    return base::Ok();
  }

  base::Status Link(const std::string& from, const std::string& to) override {
    if (HasNul(from) || HasNul(to)) return ErrnoError("link " + from + " " + to, EINVAL);
    if (::link(from.c_str(), to.c_str()) != 0) return ErrnoError("link " + from + " " + to, errno);
    return base::Ok();
  }

  base::Status SyncDir(const std::string& dir) override {
    if (HasNul(dir)) return ErrnoError("open " + dir, EINVAL);
    Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0) return ErrnoError("open " + dir, errno);
    if (::fsync(fd.get()) != 0 && errno != EINVAL) return ErrnoError("sync " + dir, errno);
    return base::Ok();
  }

  base::Status RemoveFile(const std::string& path) override {
    if (HasNul(path)) return ErrnoError("unlink " + path, EINVAL);
    if (::unlink(path.c_str()) != 0) return ErrnoError("unlink " + path, errno);
    return base::Ok();
  }

  base::Status RemoveDir(const std::string& path) override {
    if (HasNul(path)) return ErrnoError("rmdir " + path, EINVAL);
    if (::rmdir(path.c_str()) != 0) return ErrnoError("rmdir " + path, errno);
    return base::Ok();
  }

  base::Status MakeDir(const std::string& path, mode_t mode) override {
    if (HasNul(path)) return ErrnoError("mkdir " + path, EINVAL);
    if (::mkdir(path.c_str(), mode) != 0) return ErrnoError("mkdir " + path, errno);
    return base::Ok();
  }

  base::Result<FileInfo> SetDirTime(const std::string& path, base::TimePoint modified,
                                    const FileInfo* expected) override {
    if (HasNul(path)) return ErrnoError("open " + path, EINVAL);
    // The open folder stays the same inode throughout, even if its name is
    // removed meanwhile, so the check, the change and the reading back
    // concern one folder.
    Fd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) return ErrnoError("open " + path, errno);
    struct stat st;
    if (expected != nullptr) {
      if (::fstat(fd.get(), &st) != 0) return ErrnoError("fstat " + path, errno);
      const FileInfo now = InfoOf(st);
      if (now.device != expected->device || now.inode != expected->inode ||
          now.modified != expected->modified) {
        return ErrnoError("futimens " + path, ESTALE);
      }
    }
    const nanoseconds since = modified.time_since_epoch();
    const std::chrono::seconds secs = std::chrono::floor<std::chrono::seconds>(since);
    const struct timespec times[2] = {
        {0, UTIME_OMIT},
        {static_cast<time_t>(secs.count()), static_cast<long>((since - secs).count())}};
    if (::futimens(fd.get(), times) != 0) return ErrnoError("futimens " + path, errno);
    if (::fstat(fd.get(), &st) != 0) return ErrnoError("fstat " + path, errno);
    return InfoOf(st);
  }

  base::Result<std::unique_ptr<FileLock>> LockFile(const std::string& path, bool create) override {
    if (HasNul(path)) return ErrnoError("open " + path, EINVAL);
    const int flags =
        O_NOFOLLOW | O_CLOEXEC | (create ? O_RDWR | O_CREAT | O_EXCL : O_RDONLY | O_NONBLOCK);
    Fd fd(::open(path.c_str(), flags, 0600));
    if (fd.get() < 0) {
      const int err = errno;
      if (err == ELOOP) return NotRegularFileError(path);
      return ErrnoError("open " + path, err);
    }
    struct stat opened;
    if (::fstat(fd.get(), &opened) != 0) {
      const int err = errno;
      if (create) (void)::unlink(path.c_str());
      return ErrnoError("fstat " + path, err);
    }
    if (!S_ISREG(opened.st_mode)) return NotRegularFileError(path);
    // Whether `path` still names the opened file.
    auto named = [&] {
      struct stat st;
      return ::lstat(path.c_str(), &st) == 0 && st.st_dev == opened.st_dev &&
             st.st_ino == opened.st_ino;
    };
    int locked;
    do {
      locked = ::flock(fd.get(), LOCK_EX | LOCK_NB);
    } while (locked != 0 && errno == EINTR);
    if (locked != 0) {
      const int err = errno;
      if (create && named()) (void)::unlink(path.c_str());
      return ErrnoError("flock " + path, err);
    }
    // A file removed or replaced between the open and the lock: a lock on
    // it would guard a name that no longer leads to it.
    if (!named()) return ErrnoError("open " + path, ENOENT);
    const int held = fd.get();
    fd.Release();
    return std::unique_ptr<FileLock>(new FlockFileLock(path, held));
  }

  base::Result<std::unique_ptr<EntryWatch>> WatchRemoval(const std::string& path) override {
    const std::string dir = std::filesystem::path(path).parent_path().string();
    const std::string name = std::filesystem::path(path).filename().string();
    const std::string folder = dir.empty() ? "." : dir;
    if (HasNul(path)) return ErrnoError("inotify_add_watch " + folder, EINVAL);
    Fd inotify(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (inotify.get() < 0) return ErrnoError("inotify_init1", errno);
    Fd wake(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (wake.get() < 0) return ErrnoError("eventfd", errno);
    if (::inotify_add_watch(
            inotify.get(), folder.c_str(),
            IN_DELETE | IN_MOVED_FROM | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR) < 0) {
      return ErrnoError("inotify_add_watch " + folder, errno);
    }
    const int i = inotify.get(), w = wake.get();
    inotify.Release();
    wake.Release();
    return std::unique_ptr<EntryWatch>(new InotifyRemovalWatch(i, w, name));
  }

  base::Result<std::unique_ptr<ArrivalWatcher>> WatchArrivals() override {
    Fd inotify(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (inotify.get() < 0) return ErrnoError("inotify_init1", errno);
    Fd wake(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (wake.get() < 0) return ErrnoError("eventfd", errno);
    const int i = inotify.get(), w = wake.get();
    inotify.Release();
    wake.Release();
    return std::unique_ptr<ArrivalWatcher>(new InotifyArrivalWatcher(i, w));
  }

  base::TimePoint Now() override {
    return std::chrono::time_point_cast<nanoseconds>(std::chrono::system_clock::now());
  }

  steady_clock::time_point MonotonicNow() override { return steady_clock::now(); }

  void SleepFor(nanoseconds d) override {
    if (d > nanoseconds::zero()) std::this_thread::sleep_for(d);
  }

  base::Result<CommandResult> Run(const Command& command) override;

  base::Result<std::string> TempDir() override {
    std::optional<std::string> tmp = Getenv("TMPDIR");
    if (tmp.has_value() && !tmp->empty()) return *tmp;
    return std::string("/tmp");
  }

  base::Result<std::unique_ptr<DetachedProcess>> StartDetached(
      const std::string& program, const std::vector<std::string>& args,
      const std::string& working_dir) override;

  base::Status RemoveAtRestart(const std::string& path) override {
    return ErrnoError("remove at restart " + path, ENOTSUP);
  }

  base::Result<bool> WaitForProcessExit(pid_t pid, nanoseconds timeout) override {
    const std::string name = std::to_string(pid);
    Fd fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    if (fd.get() < 0) {
      if (errno == ESRCH) return true;
      return ErrnoError("pidfd_open " + name, errno);
    }
    const steady_clock::time_point deadline =
        steady_clock::now() + std::max(timeout, nanoseconds::zero());
    for (;;) {
      struct pollfd p = {fd.get(), POLLIN, 0};
      int n = ::poll(&p, 1, PollTimeout(deadline));
      if (n > 0) return true;
      if (n == 0) return false;
      if (errno != EINTR) return ErrnoError("poll pidfd " + name, errno);
    }
  }

  pid_t ProcessId() override { return ::getpid(); }

  base::Result<std::unique_ptr<StandardInput>> OpenStandardInput() override {
    WidenPipe(STDIN_FILENO);
    return OpenDescriptorInput(STDIN_FILENO, "/dev/stdin");
  }

  base::Result<std::unique_ptr<StandardOutput>> OpenStandardOutput() override {
    IgnoreBrokenPipes();
    WidenPipe(STDOUT_FILENO);
    return DescriptorOutput(STDOUT_FILENO, "/dev/stdout");
  }

  base::Result<std::unique_ptr<StopRequestWatch>> WatchStopRequests(
      std::function<void()> on_stop) override {
    return SignalStopWatch::Start(std::move(on_stop));
  }

  // This operating system has no app packages.
  std::string CurrentPackageFullName() override { return std::string(); }

  std::vector<std::string> EnvironmentEntries() override {
    std::vector<std::string> out;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
    return out;
  }

  base::Result<int> RunOutsidePackage(const std::string&, const std::vector<std::string>&,
                                      const std::u16string&) override {
    return base::Error("app packages do not exist on linux");
  }

  std::optional<std::string> Getenv(std::string_view name) override {
    const char* v = std::getenv(std::string(name).c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  }

  base::Result<std::string> HomeDir() override {
    std::optional<std::string> home = Getenv("HOME");
    if (home && !home->empty()) return *home;
    struct passwd pw;
    struct passwd* result = nullptr;
    std::vector<char> buf(16384);
    if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &result) == 0 && result != nullptr &&
        result->pw_dir != nullptr && result->pw_dir[0]) {
      return std::string(result->pw_dir);
    }
    return base::Error("$HOME is not defined");
  }

  base::Result<std::string> ExecutablePath() override {
    std::vector<char> buf(4096);
    for (;;) {
      ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
      if (n < 0) return ErrnoError("readlink /proc/self/exe", errno);
      if (static_cast<size_t>(n) < buf.size()) {
        return std::string(buf.data(), static_cast<size_t>(n));
      }
      buf.resize(buf.size() * 2);
    }
  }

  base::Result<std::string> WorkingDir() override {
    std::vector<char> buf(4096);
    for (;;) {
      if (::getcwd(buf.data(), buf.size()) != nullptr) return std::string(buf.data());
      if (errno != ERANGE) return ErrnoError("getcwd", errno);
      buf.resize(buf.size() * 2);
    }
  }

  bool StdinIsInteractive() override { return ::isatty(STDIN_FILENO) == 1; }

  bool StdoutIsTerminal() override { return ::isatty(STDOUT_FILENO) == 1; }

  std::unique_ptr<StyledOutput> StartStyledOutput() override {
    // A terminal shows styled text as it is: nothing to change or restore.
    class Terminal final : public StyledOutput {};
    if (::isatty(STDOUT_FILENO) != 1) return nullptr;
    return std::make_unique<Terminal>();
  }

  base::Result<size_t> ReadTerminal(char* buffer, size_t size) override {
    for (;;) {
      const ssize_t n = ::read(STDIN_FILENO, buffer, size);
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) return ErrnoError("read standard input", errno);
    }
  }
};

// posix_spawn's attribute and file-action objects, destroyed on every path.
struct SpawnSetup {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  SpawnSetup() {
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// Default dispositions and an empty mask in the child, whatever `serve`
// set for itself (it ignores SIGPIPE).
void SetDefaultSignals(SpawnSetup& setup, short flags) {
  sigset_t defaults;
  sigfillset(&defaults);
  sigdelset(&defaults, SIGKILL);
  sigdelset(&defaults, SIGSTOP);
  sigset_t empty;
  sigemptyset(&empty);
  posix_spawnattr_setsigdefault(&setup.attr, &defaults);
  posix_spawnattr_setsigmask(&setup.attr, &empty);
  posix_spawnattr_setflags(
      &setup.attr, static_cast<short>(flags | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK));
}

std::vector<char*> ArgvOf(const std::string& program, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  return argv;
}

std::vector<char*> ArgvOf(const Command& command) { return ArgvOf(command.program, command.args); }

// The child's environment: ours with the command's variables set over it.
// Error: EINVAL for a name or value it cannot carry.
class ChildEnvironment {
 public:
  static base::Result<ChildEnvironment> Of(const Command& command) {
    ChildEnvironment e;
    if (command.env.empty()) return e;
    for (char** v = environ; *v != nullptr; ++v) e.strings_.emplace_back(*v);
    for (const auto& [name, value] : command.env) {
      if (name.empty() || name.find_first_of(std::string_view("=\0", 2)) != std::string::npos ||
          HasNul(value)) {
        return ErrnoError("start " + command.program, EINVAL);
      }
      const std::string prefix = name + "=";
      std::erase_if(e.strings_, [&](const std::string& s) { return s.starts_with(prefix); });
      e.strings_.push_back(prefix + value);
    }
    e.own_ = true;
    return e;
  }

  // NULL-terminated, for posix_spawn; valid while this object lives.
  char** get() {
    if (!own_) return environ;
    pointers_.clear();
    for (std::string& s : strings_) pointers_.push_back(s.data());
    pointers_.push_back(nullptr);
    return pointers_.data();
  }

 private:
  bool own_ = false;
  std::vector<std::string> strings_;
  std::vector<char*> pointers_;
};

// Fills the exit code or signal of `status` into `result`.
void SetEnding(int status, CommandResult& result) {
  if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  }
}

// A child that talks to the person at the terminal (see
// Command::attach_terminal).
base::Result<CommandResult> RunAttached(const Command& command, ChildEnvironment& env) {
  const std::string& program = command.program;
  SpawnSetup setup;
  posix_spawn_file_actions_adddup2(&setup.actions, STDERR_FILENO, STDOUT_FILENO);
  SetDefaultSignals(setup, 0);
  std::vector<char*> argv = ArgvOf(command);

  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  struct sigaction old_int = {}, old_quit = {};
  ::sigaction(SIGINT, &ignore, &old_int);
  ::sigaction(SIGQUIT, &ignore, &old_quit);
  struct Restore {
    struct sigaction& i;
    struct sigaction& q;
    ~Restore() {
      ::sigaction(SIGINT, &i, nullptr);
      ::sigaction(SIGQUIT, &q, nullptr);
    }
  } restore{old_int, old_quit};

  pid_t pid = 0;
  if (int rc =
          ::posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attr, argv.data(), env.get());
      rc != 0) {
    return ErrnoError("start " + program, rc);
  }
  int status = 0;
  for (;;) {
    if (::waitpid(pid, &status, 0) >= 0) break;
    if (errno != EINTR) return ErrnoError("wait " + program, errno);
  }
  CommandResult result;
  SetEnding(status, result);
  return result;
}

base::Result<CommandResult> LinuxEnv::Run(const Command& command) {
  const std::string& program = command.program;
  if (HasNul(program)) return ErrnoError("start " + program, EINVAL);
  for (const std::string& a : command.args) {
    if (HasNul(a)) return ErrnoError("start " + program, EINVAL);
  }
  base::Result<ChildEnvironment> child_env = ChildEnvironment::Of(command);
  if (!child_env.ok()) return std::move(child_env).error();
  ChildEnvironment& env = *child_env;
  if (command.attach_terminal) return RunAttached(command, env);
  int out_pipe[2];
  int err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return ErrnoError("pipe for " + program, errno);
  Fd out_read(out_pipe[0]), out_write(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return ErrnoError("pipe for " + program, errno);
  Fd err_read(err_pipe[0]), err_write(err_pipe[1]);

  SpawnSetup setup;
  posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&setup.actions, out_write.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&setup.actions, err_write.get(), STDERR_FILENO);
  // Its own process group, so the deadline can kill everything it started.
  posix_spawnattr_setpgroup(&setup.attr, 0);
  SetDefaultSignals(setup, POSIX_SPAWN_SETPGROUP);
  std::vector<char*> argv = ArgvOf(command);

  // Set apart from its declaration: GCC 12 otherwise takes the optional
  // for uninitialized where PollTimeout reads it.
  std::optional<steady_clock::time_point> deadline;
  if (command.timeout > nanoseconds::zero()) deadline = steady_clock::now() + command.timeout;
  pid_t pid = 0;
  if (int rc =
          ::posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attr, argv.data(), env.get());
      rc != 0) {
    return ErrnoError("start " + program, rc);
  }
  out_write.Reset();
  err_write.Reset();

  CommandResult result;
  struct Stream {
    Fd* fd;
    std::string* sink;
  } streams[2] = {{&out_read, &result.out}, {&err_read, &result.err}};
  char buf[65536];
  std::optional<base::Error> watch_error;
  while (out_read.get() >= 0 || err_read.get() >= 0) {
    struct pollfd fds[2];
    int nfds = 0;
    Stream* polled[2];
    for (Stream& s : streams) {
      if (s.fd->get() < 0) continue;
      fds[nfds] = {s.fd->get(), POLLIN, 0};
      polled[nfds++] = &s;
    }
    int n = ::poll(fds, static_cast<nfds_t>(nfds), PollTimeout(deadline));
    if (n < 0) {
      if (errno == EINTR) continue;
      watch_error = ErrnoError("poll output of " + program, errno);
      break;
    }
    if (n == 0) {
      result.timed_out = true;
      break;
    }
    for (int i = 0; i < nfds; ++i) {
      if (fds[i].revents == 0) continue;
      ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (got <= 0) {
        polled[i]->fd->Reset();
        continue;
      }
      std::string& sink = *polled[i]->sink;
      const size_t room = command.output_limit - std::min(command.output_limit, sink.size());
      sink.append(buf, std::min(room, static_cast<size_t>(got)));
    }
  }
  // At the deadline (or when we can no longer watch) the whole group goes:
  // a grandchild holding the pipes must not outlive the call.
  if (result.timed_out || watch_error) ::kill(-pid, SIGKILL);
  out_read.Reset();
  err_read.Reset();

  int status = 0;
  for (;;) {
    if (::waitpid(pid, &status, 0) >= 0) break;
    if (errno != EINTR) return ErrnoError("wait " + program, errno);
  }
  if (watch_error) return *watch_error;
  SetEnding(status, result);
  return result;
}

// Linux holds nothing of a detached child: it is init's once started.
class StartedDetached final : public DetachedProcess {
 public:
  explicit StartedDetached(pid_t pid) : DetachedProcess(pid) {}
  base::Status Release() override { return base::Ok(); }
};

// In a child of fork(): tells the parent why it fails, then ends. Only
// async-signal-safe calls from here to the exec.
[[noreturn]] void FailChild(int report_fd, int err) {
  (void)!::write(report_fd, &err, sizeof err);
  ::_exit(127);
}

// Forks twice so that the program is init's child, never our zombie: the
// middle child starts a new session, forks the program and exits at once.
// Through a pipe closed on exec the program tells the parent its ID, and
// then, if the exec fails, why; the middle child writes only its own
// failure.
base::Result<std::unique_ptr<DetachedProcess>> LinuxEnv::StartDetached(
    const std::string& program, const std::vector<std::string>& args,
    const std::string& working_dir) {
  const std::string what = "start " + program;
  if (HasNul(program) || HasNul(working_dir)) return ErrnoError(what, EINVAL);
  for (const std::string& a : args) {
    if (HasNul(a)) return ErrnoError(what, EINVAL);
  }
  std::vector<char*> argv = ArgvOf(program, args);
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return ErrnoError("pipe for " + program, errno);
  Fd report_read(report[0]), report_write(report[1]);

  const pid_t middle = ::fork();
  if (middle < 0) return ErrnoError(what, errno);
  if (middle == 0) {
    const int fd = report_write.get();
    if (::setsid() < 0) FailChild(fd, errno);
    const pid_t pid = ::fork();
    if (pid < 0) FailChild(fd, errno);
    if (pid > 0) ::_exit(0);
    const pid_t self = ::getpid();
    (void)!::write(fd, &self, sizeof self);
    struct sigaction dfl = {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    const int null = ::open("/dev/null", O_RDWR);
    if (null < 0) FailChild(fd, errno);
    for (int std_fd = 0; std_fd < 3; ++std_fd) {
      if (::dup2(null, std_fd) < 0) FailChild(fd, errno);
    }
    if (::chdir(working_dir.c_str()) != 0) FailChild(fd, errno);
    ::execve(program.c_str(), argv.data(), environ);
    FailChild(fd, errno);
  }
  report_write.Reset();
  int status = 0;
  while (::waitpid(middle, &status, 0) < 0) {
    if (errno != EINTR) return ErrnoError("wait " + program, errno);
  }
  char buf[sizeof(pid_t) + sizeof(int)];
  size_t got = 0;
  while (got < sizeof buf) {
    ssize_t n = ::read(report_read.get(), buf + got, sizeof buf - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  int err = 0;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    if (got >= sizeof err) std::memcpy(&err, buf, sizeof err);
    return ErrnoError(what, err != 0 ? err : ECHILD);
  }
  pid_t pid = 0;
  if (got < sizeof pid) return ErrnoError(what, ECHILD);
  std::memcpy(&pid, buf, sizeof pid);
  if (got == sizeof buf) {
    std::memcpy(&err, buf + sizeof pid, sizeof err);
    return ErrnoError(what, err);
  }
  return std::unique_ptr<DetachedProcess>(std::make_unique<StartedDetached>(pid));
}

}  // namespace

base::Result<std::unique_ptr<StandardInput>> OpenDescriptorInput(int fd, std::string name) {
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    return ErrnoError("make wake-up pipe for " + name, errno);
  }
  return std::unique_ptr<StandardInput>(new DescriptorInput(fd, std::move(name), wake[0], wake[1]));
}

std::unique_ptr<StandardOutput> DescriptorOutput(int fd, std::string name) {
  return std::make_unique<DescriptorOutputStream>(fd, std::move(name));
}

void WidenPipe(int fd) {
#if defined(F_SETPIPE_SZ) && defined(F_GETPIPE_SZ)
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) return;
  const int room = ::fcntl(fd, F_GETPIPE_SZ);
  if (room >= 0 && room < kPipeRoomBytes) (void)::fcntl(fd, F_SETPIPE_SZ, kPipeRoomBytes);
#else
  (void)fd;
#endif
}

// ---------------------------------------------------------------------------
// The running program's settings (platform/runtime.h).

void IgnoreBrokenPipes() { ::signal(SIGPIPE, SIG_IGN); }

void SetHeapOptions(const HeapOptions& options) {
#if defined(__GLIBC__)
  if (options.mmap_threshold != 0) {
    ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(options.mmap_threshold));
  }
  if (options.trim_threshold != 0) {
    ::mallopt(M_TRIM_THRESHOLD, static_cast<int>(options.trim_threshold));
  }
  if (options.arena_max != 0) ::mallopt(M_ARENA_MAX, options.arena_max);
#else
  (void)options;
#endif
}

void TrimHeap(size_t keep_bytes) {
#if defined(__GLIBC__)
  ::malloc_trim(keep_bytes);
#else
  (void)keep_bytes;
#endif
}

size_t ResidentBytes() {
  // Read after every call, while the next request may already wait: the
  // file stays open, and each read from its start is a fresh report.
  static const int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char text[128];
  const ssize_t got = ::pread(fd, text, sizeof text - 1, 0);
  if (got <= 0) return 0;
  text[got] = '\0';
  unsigned long size = 0, resident = 0;
  if (std::sscanf(text, "%lu %lu", &size, &resident) != 2) return 0;
  return static_cast<size_t>(resident) * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

std::string SignalDescription(int signal) {
  const char* name = ::sigdescr_np(signal);
  return name != nullptr ? name : "signal " + std::to_string(signal);
}

Env& Env::Default() {
  static LinuxEnv* env = new LinuxEnv;  // never destroyed: used until exit
  return *env;
}

}  // namespace tervak::platform
