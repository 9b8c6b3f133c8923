// The Windows Env: each operation on the system's W functions, paths in
// UTF-16 at the call (see env_windows.h for how the contracts map).
#include "platform/env_windows.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <thread>

#include "platform/windows_util.h"

#if __has_include("platform/process_windows.h")
#include "platform/process_windows.h"
#endif
#if __has_include("platform/console_windows.h")
#include "platform/console_windows.h"
#endif
#include "platform/replace_windows.h"
#include "platform/windows_pending.h"

namespace tervak::platform {
namespace {

using std::chrono::nanoseconds;
using std::chrono::steady_clock;

bool HasNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// A Windows error whose errno is `errnum` rather than the usual mapping,
// for the calls whose contract names another errno for one condition.
base::Error WindowsErrorAs(std::string what, DWORD code, int errnum) {
  return base::Error::System(windows::WindowsError(std::move(what), code).message(), errnum);
}

// Closes a handle when it goes out of scope.
class Handle {
 public:
  explicit Handle(HANDLE h = INVALID_HANDLE_VALUE) : h_(h) {}
  ~Handle() { Reset(); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE get() const { return h_; }
  bool valid() const { return h_ != INVALID_HANDLE_VALUE && h_ != nullptr; }
  void Reset() {
    if (valid()) ::CloseHandle(h_);
    h_ = INVALID_HANDLE_VALUE;
  }
  HANDLE Release() { return std::exchange(h_, INVALID_HANDLE_VALUE); }

 private:
  HANDLE h_;
};

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// A reparse point that stands for another name (symbolic link, junction,
// mount point): what a symbolic link is on Linux. Other reparse points
// (cloud placeholders, deduplicated files) are files with data.
bool IsLinkTag(DWORD tag) { return IsReparseTagNameSurrogate(tag); }

// The system's 100-nanosecond ticks since 1601 as a time point, held
// between 1900 and 2261 as on Linux.
base::TimePoint FileTimeOfTicks(int64_t ticks) {
  // 1601-01-01 to 1970-01-01 in 100 ns ticks.
  constexpr int64_t kUnixEpoch = 116444736000000000;
  constexpr int64_t kEarliest = -2208988800;  // 1900-01-01T00:00:00Z
  constexpr int64_t kEnd = 9183110400;        // 2261-01-01T00:00:00Z
  const int64_t since = ticks - kUnixEpoch;
  const int64_t seconds = since / 10000000;
  if (seconds < kEarliest) return base::TimePoint(std::chrono::seconds(kEarliest));
  if (seconds >= kEnd) return base::TimePoint(std::chrono::seconds(kEnd));
  return base::TimePoint(nanoseconds(since * 100));
}

base::TimePoint FileTime(const FILETIME& ft) {
  const uint64_t ticks = (uint64_t{ft.dwHighDateTime} << 32) | ft.dwLowDateTime;
  return FileTimeOfTicks(static_cast<int64_t>(ticks));
}

// Facts of an open handle. `tag` is the reparse tag when the handle was
// opened on the reparse point itself.
base::Result<FileInfo> InfoOfHandle(HANDLE h, const std::string& what, const std::string& path) {
  BY_HANDLE_FILE_INFORMATION bh;
  if (!::GetFileInformationByHandle(h, &bh)) return windows::LastWindowsError(what);
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if ((bh.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
      !::GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag)) {
    return windows::LastWindowsError(what);
  }
  FILE_BASIC_INFO basic{};
  const bool have_basic = ::GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic);

  FileInfo info;
  const bool link =
      (bh.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && IsLinkTag(tag.ReparseTag);
  const bool dir = (bh.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  if (link) {
    info.type = FileType::kSymlink;
  } else if (dir) {
    info.type = FileType::kDirectory;
  } else if (::GetFileType(h) == FILE_TYPE_DISK) {
    info.type = FileType::kRegular;
  } else {
    info.type = FileType::kOther;
  }
  info.size = (uint64_t{bh.nFileSizeHigh} << 32) | bh.nFileSizeLow;
  const bool read_only = (bh.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0;
  mode_t mode = read_only ? 0444 : 0666;
  auto ends_with = [&](std::string_view suffix) {
    if (path.size() < suffix.size()) return false;
    for (size_t i = 0; i < suffix.size(); ++i) {
      char c = path[path.size() - suffix.size() + i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != suffix[i]) return false;
    }
    return true;
  };
  if (dir || ends_with(".exe") || ends_with(".cmd") || ends_with(".bat") || ends_with(".com")) {
    mode |= 0111;
  }
  info.mode = mode;
  info.modified = FileTime(bh.ftLastWriteTime);
  info.device = bh.dwVolumeSerialNumber;
  info.inode = (uint64_t{bh.nFileIndexHigh} << 32) | bh.nFileIndexLow;
  if (have_basic) {
    info.changed = FileTimeOfTicks(basic.ChangeTime.QuadPart);
  } else {
    info.changed = info.modified;
  }
  return info;
}

// Opens `path` for its facts alone: no read or write access, so no other
// opener's sharing mode stands in the way. `follow`: links followed.
Handle OpenForFacts(const std::wstring& wpath, bool follow) {
  return Handle(::CreateFileW(
      wpath.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
      FILE_FLAG_BACKUP_SEMANTICS | (follow ? 0 : FILE_FLAG_OPEN_REPARSE_POINT), nullptr));
}

// "\\?\C:\x" and "\\?\UNC\host\share\x", as GetFinalPathNameByHandleW
// gives them, in the form every other call gives: "C:\x", "\\host\share\x".
std::string WithoutLongPrefix(std::wstring path) {
  if (path.rfind(L"\\\\?\\UNC\\", 0) == 0) {
    path = L"\\\\" + path.substr(8);
  } else if (path.rfind(L"\\\\?\\", 0) == 0) {
    path = path.substr(4);
  }
  return windows::Narrow(path);
}

base::Result<std::string> FinalPath(HANDLE h, const std::string& what) {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetFinalPathNameByHandleW(h, buf.data(), static_cast<DWORD>(buf.size()),
                                                FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0) return windows::LastWindowsError(what);
    if (n < buf.size()) {
      buf.resize(n);
      return WithoutLongPrefix(std::move(buf));
    }
    buf.resize(n + 1);
  }
}

class WindowsWritableFile final : public WritableFile {
 public:
  WindowsWritableFile(std::string path, HANDLE h) : WritableFile(std::move(path)), h_(h) {}

  base::Status Append(std::string_view data) override {
    if (!h_.valid()) return ErrnoError("write " + path(), EBADF);
    while (!data.empty()) {
      const DWORD want = static_cast<DWORD>(std::min<size_t>(data.size(), 1u << 30));
      DWORD wrote = 0;
      if (!::WriteFile(h_.get(), data.data(), want, &wrote, nullptr)) {
        return windows::LastWindowsError("write " + path());
      }
      data.remove_prefix(wrote);
    }
    return base::Ok();
  }

  base::Status Sync() override {
    if (!h_.valid()) return ErrnoError("sync " + path(), EBADF);
    if (!::FlushFileBuffers(h_.get())) return windows::LastWindowsError("sync " + path());
    return base::Ok();
  }

  base::Status Close() override {
    if (!h_.valid()) return ErrnoError("close " + path(), EBADF);
    // The handle is gone even when CloseHandle reports an error.
    if (!::CloseHandle(h_.Release())) return windows::LastWindowsError("close " + path());
    return base::Ok();
  }

 private:
  Handle h_;
};

// LockFileEx on a handle held until destruction. The lock covers one byte
// far past any content, so the file's bytes stay readable to others
// (Windows byte-range locks are mandatory).
class WindowsFileLock final : public FileLock {
 public:
  WindowsFileLock(std::string path, HANDLE h) : FileLock(std::move(path)), h_(h) {}

  base::Status Touch() override {
    FILETIME now;
    ::GetSystemTimeAsFileTime(&now);
    if (!::SetFileTime(h_.get(), nullptr, nullptr, &now)) {
      return windows::LastWindowsError("touch " + path());
    }
    return base::Ok();
  }

 private:
  Handle h_;
};

constexpr DWORD kLockOffsetLow = 0xFFFFFFFE;
constexpr DWORD kLockOffsetHigh = 0x7FFFFFFF;

bool SameFile(const FileInfo& a, const FileInfo& b) {
  return a.device == b.device && a.inode == b.inode;
}

// One folder watched for changes to one entry's name with
// ReadDirectoryChangesW, one read always outstanding from the start, so
// that changes between the watch's making and a Wait are kept for it.
// `matches` tells the actions that end a Wait.
class DirectoryWatch final : public EntryWatch {
 public:
  using Matches = bool (*)(DWORD action);

  static base::Result<std::unique_ptr<EntryWatch>> Make(const std::string& path, DWORD filter,
                                                        Matches matches) {
    const size_t slash = path.find_last_of("/\\");
    const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const std::string what = "watch " + folder;
    if (HasNul(path)) return ErrnoError(what, EINVAL);
    Handle dir(::CreateFileW(windows::NativePath(folder).c_str(), FILE_LIST_DIRECTORY, kShareAll,
                             nullptr, OPEN_EXISTING,
                             FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr));
    if (!dir.valid()) return windows::LastWindowsError(what);
    Handle done(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    Handle wake(::CreateEventW(nullptr, FALSE, FALSE, nullptr));
    if (!done.valid() || !wake.valid()) return windows::LastWindowsError(what);
    auto watch = std::unique_ptr<DirectoryWatch>(new DirectoryWatch(
        dir.Release(), done.Release(), wake.Release(), windows::Widen(name), filter, matches));
    if (!watch->Issue()) return windows::LastWindowsError(what);
    return std::unique_ptr<EntryWatch>(std::move(watch));
  }

  ~DirectoryWatch() override {
    if (pending_) {
      ::CancelIoEx(dir_.get(), &overlapped_);
      DWORD n;
      ::GetOverlappedResult(dir_.get(), &overlapped_, &n, TRUE);
    }
  }

  bool Wait(nanoseconds timeout) override {
    const steady_clock::time_point deadline =
        steady_clock::now() + std::max(timeout, nanoseconds::zero());
    for (;;) {
      // A read that could not be issued again: the caller looks.
      if (!pending_) return true;
      const nanoseconds left = std::max(deadline - steady_clock::now(), nanoseconds::zero());
      // Rounded up, so the wait never ends early and spins.
      const int64_t ms = (left.count() + 999999) / 1000000;
      const HANDLE handles[2] = {done_.get(), wake_.get()};
      const DWORD r = ::WaitForMultipleObjects(
          2, handles, FALSE, static_cast<DWORD>(std::min<int64_t>(ms, INFINITE - 1)));
      if (r == WAIT_OBJECT_0 + 1) return false;
      if (r == WAIT_TIMEOUT) return false;
      if (r != WAIT_OBJECT_0) return true;
      DWORD bytes = 0;
      const bool ok = ::GetOverlappedResult(dir_.get(), &overlapped_, &bytes, FALSE);
      pending_ = false;
      // An error (the folder went) or an overflow (bytes 0: changes were
      // lost) cannot be told from the change.
      bool changed = !ok || bytes == 0 || Concerns(bytes);
      if (!Issue()) changed = true;
      if (changed) return true;
    }
  }

  void Wake() override { ::SetEvent(wake_.get()); }

 private:
  DirectoryWatch(HANDLE dir, HANDLE done, HANDLE wake, std::wstring name, DWORD filter,
                 Matches matches)
      : dir_(dir),
        done_(done),
        wake_(wake),
        name_(std::move(name)),
        filter_(filter),
        matches_(matches) {}

  bool Issue() {
    overlapped_ = OVERLAPPED{};
    overlapped_.hEvent = done_.get();
    ::ResetEvent(done_.get());
    pending_ = ::ReadDirectoryChangesW(dir_.get(), buffer_, sizeof buffer_, FALSE, filter_, nullptr,
                                       &overlapped_, nullptr) != 0;
    return pending_;
  }

  // Whether the records in the buffer name the entry with a matching action.
  bool Concerns(DWORD bytes) const {
    for (DWORD at = 0; at < bytes;) {
      const auto* record = reinterpret_cast<const FILE_NOTIFY_INFORMATION*>(buffer_ + at);
      const int length = static_cast<int>(record->FileNameLength / sizeof(WCHAR));
      // Names compare as the file system compares them: ignoring case.
      if (matches_(record->Action) &&
          ::CompareStringOrdinal(record->FileName, length, name_.c_str(),
                                 static_cast<int>(name_.size()), TRUE) == CSTR_EQUAL) {
        return true;
      }
      if (record->NextEntryOffset == 0) break;
      at += record->NextEntryOffset;
    }
    return false;
  }

  Handle dir_;
  Handle done_;
  Handle wake_;
  const std::wstring name_;
  const DWORD filter_;
  const Matches matches_;
  OVERLAPPED overlapped_{};
  bool pending_ = false;
  // DWORD-aligned, as the records are.
  alignas(DWORD) char buffer_[16384];
};

bool IsRemoval(DWORD action) {
  return action == FILE_ACTION_REMOVED || action == FILE_ACTION_RENAMED_OLD_NAME;
}

// Renamed in, made, or written: the caller looks, and a file still being
// written is busy or not there yet to it.
bool IsArrival(DWORD action) {
  return action == FILE_ACTION_ADDED || action == FILE_ACTION_RENAMED_NEW_NAME ||
         action == FILE_ACTION_MODIFIED;
}

// Each Watch a folder handle of its own: on Windows a watch costs no more
// than that, and no shared reader is needed.
class DirectoryArrivalWatcher final : public ArrivalWatcher {
 public:
  base::Result<std::unique_ptr<EntryWatch>> Watch(const std::string& path) override {
    return DirectoryWatch::Make(
        path,
        FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME | FILE_NOTIFY_CHANGE_LAST_WRITE,
        IsArrival);
  }
};

// Standard input through ReadFile. Close cancels a ReadFile under way on
// the reading thread (CancelSynchronousIo), and keeps cancelling until
// that thread has left it, so a Close just before the ReadFile starts
// still ends it.
class HandleInput final : public StandardInput {
 public:
  explicit HandleInput(HANDLE h) : h_(h) {}
  ~HandleInput() override {
    if (reader_ != nullptr) ::CloseHandle(reader_);
  }

  base::Result<size_t> Read(char* buffer, size_t size) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (closed_) return Closed();
      if (h_ == nullptr || h_ == INVALID_HANDLE_VALUE) return base::EOFError();
      if (reader_ == nullptr || reader_id_ != ::GetCurrentThreadId()) {
        if (reader_ != nullptr) ::CloseHandle(reader_);
        reader_id_ = ::GetCurrentThreadId();
        reader_ = ::OpenThread(THREAD_TERMINATE, FALSE, reader_id_);
      }
      reading_ = true;
    }
    for (;;) {
      DWORD got = 0;
      const BOOL ok = ::ReadFile(h_, buffer, static_cast<DWORD>(std::min<size_t>(size, 1u << 30)),
                                 &got, nullptr);
      const DWORD err = ok ? ERROR_SUCCESS : ::GetLastError();
      bool closed;
      {
        std::lock_guard<std::mutex> lock(mu_);
        closed = closed_;
        if (closed || ok || err != ERROR_OPERATION_ABORTED) {
          reading_ = false;
          cv_.notify_all();
        }
      }
      if (closed) return Closed();
      if (ok) {
        if (got == 0) return base::EOFError();
        return static_cast<size_t>(got);
      }
      // The writer of a pipe went away: the end of input.
      if (err == ERROR_BROKEN_PIPE || err == ERROR_HANDLE_EOF) return base::EOFError();
      // Cancelled by someone else than Close: read on.
      if (err == ERROR_OPERATION_ABORTED) continue;
      return windows::WindowsError("read /dev/stdin", err);
    }
  }

  base::Status Close() override {
    std::unique_lock<std::mutex> lock(mu_);
    closed_ = true;
    while (reading_) {
      if (reader_ != nullptr) ::CancelSynchronousIo(reader_);
      cv_.wait_for(lock, std::chrono::milliseconds(10));
    }
    return base::Ok();
  }

 private:
  static base::Error Closed() { return base::Error("read /dev/stdin: file already closed"); }

  const HANDLE h_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
  bool reading_ = false;
  DWORD reader_id_ = 0;
  HANDLE reader_ = nullptr;
};

// Standard output through WriteFile: bytes as they are.
class HandleOutput final : public StandardOutput {
 public:
  explicit HandleOutput(HANDLE h) : h_(h) {}

  base::Status Write(std::string_view data) override {
    while (!data.empty()) {
      DWORD wrote = 0;
      const DWORD want = static_cast<DWORD>(std::min<size_t>(data.size(), 1u << 30));
      if (!::WriteFile(h_, data.data(), want, &wrote, nullptr)) {
        const DWORD err = ::GetLastError();
        // The reader went away.
        if (err == ERROR_NO_DATA || err == ERROR_BROKEN_PIPE) {
          return ErrnoError("write /dev/stdout", EPIPE);
        }
        return windows::WindowsError("write /dev/stdout", err);
      }
      data.remove_prefix(wrote);
    }
    return base::Ok();
  }

 private:
  const HANDLE h_;
};

// The console control events caught into the one live watch. The system
// calls the handler on a thread of its own for each event.
class ConsoleStopWatch final : public StopRequestWatch {
 public:
  static base::Result<std::unique_ptr<StopRequestWatch>> Start(std::function<void()> on_stop) {
    auto watch = std::unique_ptr<ConsoleStopWatch>(new ConsoleStopWatch(std::move(on_stop)));
    {
      std::lock_guard<std::mutex> lock(mu_);
      current_ = watch.get();
    }
    if (!::SetConsoleCtrlHandler(&ConsoleStopWatch::Handler, TRUE)) {
      const DWORD err = ::GetLastError();
      std::lock_guard<std::mutex> lock(mu_);
      current_ = nullptr;
      return windows::WindowsError("watch signals", err);
    }
    return std::unique_ptr<StopRequestWatch>(std::move(watch));
  }

  ~ConsoleStopWatch() override {
    ::SetConsoleCtrlHandler(&ConsoleStopWatch::Handler, FALSE);
    std::unique_lock<std::mutex> lock(mu_);
    current_ = nullptr;
    // A handler holding the process for its end goes on now; one calling
    // back is waited for.
    cv_.notify_all();
    cv_.wait(lock, [this] { return running_ == 0; });
  }

 private:
  explicit ConsoleStopWatch(std::function<void()> on_stop) : on_stop_(std::move(on_stop)) {}

  static BOOL WINAPI Handler(DWORD event) {
    ConsoleStopWatch* watch;
    {
      std::lock_guard<std::mutex> lock(mu_);
      watch = current_;
      if (watch == nullptr) return FALSE;
      ++watch->running_;
    }
    watch->on_stop_();
    std::unique_lock<std::mutex> lock(mu_);
    --watch->running_;
    cv_.notify_all();
    // Closing the console, logoff and shutdown end the process as soon as
    // this returns: hold it until serving has stopped.
    if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) {
      cv_.wait_for(lock, std::chrono::seconds(4), [watch] { return current_ != watch; });
    }
    return TRUE;
  }

  static inline std::mutex mu_;
  static inline std::condition_variable cv_;
  static inline ConsoleStopWatch* current_ = nullptr;

  const std::function<void()> on_stop_;
  int running_ = 0;  // guarded by mu_
};

}  // namespace

WindowsEnv::WindowsEnv() {
  // Text mode would write every line feed as CR LF and drop CRs read.
  for (FILE* stream : {stdin, stdout, stderr}) {
    const int fd = ::_fileno(stream);
    if (fd >= 0) ::_setmode(fd, _O_BINARY);
  }
  windows::UseConsoleStreams();
}

base::Result<std::string> WindowsEnv::ReadFileBounded(const std::string& path, size_t limit,
                                                      std::string* opened_path) {
  if (HasNul(path)) return ErrnoError("open " + path, EINVAL);
  const std::wstring wpath = windows::NativePath(path);
  // The reparse point itself, never what it leads to; a folder opens too
  // (backup semantics), so that it is told apart from a missing file.
  Handle h(::CreateFileW(wpath.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                         FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h.valid()) return windows::LastWindowsError("open " + path);
  ASSIGN_OR_RETURN(FileInfo info, InfoOfHandle(h.get(), "fstat " + path, path));
  if (info.type != FileType::kRegular) return NotRegularFileError(path);
  if (info.size > limit) return FileTooLargeError(path, limit);
  if (opened_path != nullptr) {
    ASSIGN_OR_RETURN(*opened_path, FinalPath(h.get(), "locate " + path));
  }
  // One byte past the limit tells a file that grew after the facts.
  const size_t want = limit == SIZE_MAX ? limit : limit + 1;
  std::string data;
  data.resize(std::min<size_t>(want, static_cast<size_t>(info.size) + 1));
  size_t got = 0;
  for (;;) {
    if (got == data.size()) {
      if (data.size() >= want) break;
      data.resize(std::min(want, std::max<size_t>(data.size() * 2, 4096)));
    }
    const DWORD ask = static_cast<DWORD>(std::min<size_t>(data.size() - got, 1u << 30));
    DWORD n = 0;
    if (!::ReadFile(h.get(), data.data() + got, ask, &n, nullptr)) {
      return windows::LastWindowsError("read " + path);
    }
    if (n == 0) break;
    got += n;
  }
  if (got > limit) return FileTooLargeError(path, limit);
  data.resize(got);
  return data;
}

base::Result<FileInfo> WindowsEnv::Lstat(const std::string& path) {
  if (HasNul(path)) return ErrnoError("lstat " + path, EINVAL);
  Handle h = OpenForFacts(windows::NativePath(path), /*follow=*/false);
  if (!h.valid()) return windows::LastWindowsError("lstat " + path);
  return InfoOfHandle(h.get(), "lstat " + path, path);
}

base::Result<FileInfo> WindowsEnv::Stat(const std::string& path) {
  if (HasNul(path)) return ErrnoError("stat " + path, EINVAL);
  Handle h = OpenForFacts(windows::NativePath(path), /*follow=*/true);
  if (!h.valid()) return windows::LastWindowsError("stat " + path);
  return InfoOfHandle(h.get(), "stat " + path, path);
}

base::Result<std::vector<DirEntry>> WindowsEnv::ReadDir(const std::string& path) {
  if (HasNul(path)) return ErrnoError("open " + path, EINVAL);
  std::wstring wpath = windows::NativePath(path);
  const DWORD attributes = ::GetFileAttributesW(wpath.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return windows::LastWindowsError("open " + path);
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return ErrnoError("open " + path, ENOTDIR);
  if (!wpath.empty() && wpath.back() != L'\\') wpath += L'\\';
  wpath += L'*';
  WIN32_FIND_DATAW found;
  HANDLE find = ::FindFirstFileExW(wpath.c_str(), FindExInfoBasic, &found, FindExSearchNameMatch,
                                   nullptr, FIND_FIRST_EX_LARGE_FETCH);
  std::vector<DirEntry> entries;
  if (find == INVALID_HANDLE_VALUE) {
    const DWORD err = ::GetLastError();
    // A drive's empty root has not even "." and "..".
    if (err == ERROR_FILE_NOT_FOUND) return entries;
    return windows::WindowsError("open " + path, err);
  }
  DWORD err = ERROR_NO_MORE_FILES;
  do {
    std::string name = windows::Narrow(found.cFileName);
    if (name == "." || name == "..") continue;
    FileType type = FileType::kRegular;
    if ((found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
        IsLinkTag(found.dwReserved0)) {
      type = FileType::kSymlink;
    } else if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      type = FileType::kDirectory;
    } else if ((found.dwFileAttributes & FILE_ATTRIBUTE_DEVICE) != 0) {
      type = FileType::kOther;
    }
    entries.push_back({std::move(name), type});
  } while (::FindNextFileW(find, &found) || (err = ::GetLastError()) != ERROR_NO_MORE_FILES);
  ::FindClose(find);
  if (err != ERROR_NO_MORE_FILES) return windows::WindowsError("readdirent " + path, err);
  std::sort(entries.begin(), entries.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return entries;
}

base::Result<std::string> WindowsEnv::RealPath(const std::string& path) {
  if (HasNul(path)) return ErrnoError("realpath " + path, EINVAL);
  Handle h = OpenForFacts(windows::NativePath(path), /*follow=*/true);
  if (!h.valid()) return windows::LastWindowsError("realpath " + path);
  return FinalPath(h.get(), "realpath " + path);
}

base::Result<std::unique_ptr<WritableFile>> WindowsEnv::CreateExclusive(const std::string& path,
                                                                        mode_t mode) {
  if (HasNul(path)) return ErrnoError("open " + path, EINVAL);
  const DWORD attributes = (mode & 0200) != 0 ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY;
  // CREATE_NEW never opens an existing file, nor follows a link there.
  HANDLE h =
      ::CreateFileW(windows::NativePath(path).c_str(), GENERIC_WRITE,
                    FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, CREATE_NEW, attributes, nullptr);
  if (h == INVALID_HANDLE_VALUE) return windows::LastWindowsError("open " + path);
  return std::unique_ptr<WritableFile>(new WindowsWritableFile(path, h));
}

base::Status WindowsEnv::Chmod(const std::string& path, mode_t mode) {
  if (HasNul(path)) return ErrnoError("chmod " + path, EINVAL);
  const std::wstring wpath = windows::NativePath(path);
  const DWORD attributes = ::GetFileAttributesW(wpath.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return windows::LastWindowsError("chmod " + path);
  // A folder's read-only attribute means something else to Explorer
  // (customised folder); folders keep their inherited access list.
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return base::Ok();
  DWORD want = (mode & 0200) != 0 ? attributes & ~DWORD{FILE_ATTRIBUTE_READONLY}
                                  : attributes | FILE_ATTRIBUTE_READONLY;
  if (want == attributes) return base::Ok();
  if (want == 0) want = FILE_ATTRIBUTE_NORMAL;
  if (!::SetFileAttributesW(wpath.c_str(), want)) {
    return windows::LastWindowsError("chmod " + path);
  }
  return base::Ok();
}

base::Status WindowsEnv::Rename(const std::string& from, const std::string& to) {
  const std::string what = "rename " + from + " " + to;
  if (HasNul(from) || HasNul(to)) return ErrnoError(what, EINVAL);
  const std::wstring wfrom = windows::NativePath(from);
  const std::wstring wto = windows::NativePath(to);
  constexpr DWORD kFlags = MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH;
  if (::MoveFileExW(wfrom.c_str(), wto.c_str(), kFlags)) return base::Ok();
  DWORD err = ::GetLastError();
  // rename(2) replaces a file whatever its permission; MoveFileExW refuses
  // a read-only destination, so that attribute goes first.
  if (err == ERROR_ACCESS_DENIED) {
    const DWORD attributes = ::GetFileAttributesW(wto.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0 &&
        (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 &&
        ::SetFileAttributesW(wto.c_str(), attributes & ~DWORD{FILE_ATTRIBUTE_READONLY})) {
      if (::MoveFileExW(wfrom.c_str(), wto.c_str(), kFlags)) return base::Ok();
      err = ::GetLastError();
      ::SetFileAttributesW(wto.c_str(), attributes);
    }
  }
  return windows::WindowsError(what, err);
}

base::Status WindowsEnv::Link(const std::string& from, const std::string& to) {
  const std::string what = "link " + from + " " + to;
  if (HasNul(from) || HasNul(to)) return ErrnoError(what, EINVAL);
  if (!::CreateHardLinkW(windows::NativePath(to).c_str(), windows::NativePath(from).c_str(),
                         nullptr)) {
    return windows::LastWindowsError(what);
  }
  return base::Ok();
}

base::Status WindowsEnv::SyncDir(const std::string& dir) {
  if (HasNul(dir)) return ErrnoError("open " + dir, EINVAL);
  // Rename writes through (MOVEFILE_WRITE_THROUGH) and NTFS journals its
  // folder entries: there is no folder flush left to do.
  return base::Ok();
}

base::Status WindowsEnv::RemoveFile(const std::string& path) {
  const std::string what = "unlink " + path;
  if (HasNul(path)) return ErrnoError(what, EINVAL);
  const std::wstring wpath = windows::NativePath(path);
  if (::DeleteFileW(wpath.c_str())) return base::Ok();
  const DWORD err = ::GetLastError();
  if (err != ERROR_ACCESS_DENIED) return windows::WindowsError(what, err);
  const DWORD attributes = ::GetFileAttributesW(wpath.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return windows::WindowsError(what, err);
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    // A link to a folder (a directory symbolic link or junction) goes as
    // unlink(2) removes a link; a real folder is EISDIR, as on Linux.
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
      if (::RemoveDirectoryW(wpath.c_str())) return base::Ok();
      return windows::LastWindowsError(what);
    }
    return ErrnoError(what, EISDIR);
  }
  // unlink(2) removes a file whatever its permission.
  if ((attributes & FILE_ATTRIBUTE_READONLY) != 0 &&
      ::SetFileAttributesW(wpath.c_str(), attributes & ~DWORD{FILE_ATTRIBUTE_READONLY})) {
    if (::DeleteFileW(wpath.c_str())) return base::Ok();
    const DWORD again = ::GetLastError();
    ::SetFileAttributesW(wpath.c_str(), attributes);
    return windows::WindowsError(what, again);
  }
  return windows::WindowsError(what, err);
}

base::Status WindowsEnv::RemoveDir(const std::string& path) {
  if (HasNul(path)) return ErrnoError("rmdir " + path, EINVAL);
  if (!::RemoveDirectoryW(windows::NativePath(path).c_str())) {
    return windows::LastWindowsError("rmdir " + path);
  }
  return base::Ok();
}

base::Status WindowsEnv::MakeDir(const std::string& path, mode_t /*mode*/) {
  if (HasNul(path)) return ErrnoError("mkdir " + path, EINVAL);
  // The new folder inherits its parent's access list, which in the user's
  // profile admits the user alone (with SYSTEM and Administrators).
  if (!::CreateDirectoryW(windows::NativePath(path).c_str(), nullptr)) {
    return windows::LastWindowsError("mkdir " + path);
  }
  return base::Ok();
}

base::Result<FileInfo> WindowsEnv::SetDirTime(const std::string& path, base::TimePoint modified,
                                              const FileInfo* expected) {
  if (HasNul(path)) return ErrnoError("open " + path, EINVAL);
  // The open handle keeps naming one folder even if its name goes, so the
  // check, the change and the reading back concern one folder. A reparse
  // point is opened as itself and refused, as a link is on Linux.
  Handle h(::CreateFileW(
      windows::NativePath(path).c_str(), FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES, kShareAll,
      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!h.valid()) return windows::LastWindowsError("open " + path);
  ASSIGN_OR_RETURN(FileInfo now, InfoOfHandle(h.get(), "fstat " + path, path));
  if (now.type != FileType::kDirectory) return ErrnoError("open " + path, ENOTDIR);
  if (expected != nullptr && (now.device != expected->device || now.inode != expected->inode ||
                              now.modified != expected->modified)) {
    return ErrnoError("futimens " + path, ESTALE);
  }
  // 100 ns ticks since 1601, the file system's own unit.
  constexpr int64_t kUnixEpoch = 116444736000000000;
  const int64_t ticks =
      kUnixEpoch + std::chrono::floor<std::chrono::duration<int64_t, std::ratio<1, 10000000>>>(
                       modified.time_since_epoch())
                       .count();
  FILETIME ft;
  ft.dwLowDateTime = static_cast<DWORD>(static_cast<uint64_t>(ticks) & 0xffffffffu);
  ft.dwHighDateTime = static_cast<DWORD>(static_cast<uint64_t>(ticks) >> 32);
  if (!::SetFileTime(h.get(), nullptr, nullptr, &ft)) {
    return windows::LastWindowsError("futimens " + path);
  }
  return InfoOfHandle(h.get(), "fstat " + path, path);
}

base::Result<std::unique_ptr<EntryWatch>> WindowsEnv::WatchRemoval(const std::string& path) {
  return DirectoryWatch::Make(path, FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME,
                              IsRemoval);
}

base::Result<std::unique_ptr<ArrivalWatcher>> WindowsEnv::WatchArrivals() {
  return std::unique_ptr<ArrivalWatcher>(new DirectoryArrivalWatcher);
}

base::Result<std::unique_ptr<FileLock>> WindowsEnv::LockFile(const std::string& path, bool create) {
  if (HasNul(path)) return ErrnoError("open " + path, EINVAL);
  const std::wstring wpath = windows::NativePath(path);
  Handle h(::CreateFileW(wpath.c_str(), GENERIC_READ | FILE_WRITE_ATTRIBUTES, kShareAll, nullptr,
                         create ? CREATE_NEW : OPEN_EXISTING,
                         FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h.valid()) return windows::LastWindowsError("open " + path);
  base::Result<FileInfo> opened = InfoOfHandle(h.get(), "fstat " + path, path);
  auto remove_made = [&] {
    if (!create) return;
    h.Reset();
    (void)::DeleteFileW(wpath.c_str());
  };
  if (!opened.ok()) {
    remove_made();
    return std::move(opened).error();
  }
  if (opened->type != FileType::kRegular) return NotRegularFileError(path);
  // Whether `path` still names the opened file.
  auto named = [&] {
    base::Result<FileInfo> now = Lstat(path);
    return now.ok() && SameFile(*now, *opened);
  };
  OVERLAPPED at{};
  at.Offset = kLockOffsetLow;
  at.OffsetHigh = kLockOffsetHigh;
  if (!::LockFileEx(h.get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
    const DWORD err = ::GetLastError();
    if (create && named()) remove_made();
    // Another holder: EWOULDBLOCK, as flock(2) reports it.
    if (err == ERROR_LOCK_VIOLATION || err == ERROR_IO_PENDING) {
      return WindowsErrorAs("lock " + path, err, EWOULDBLOCK);
    }
    return windows::WindowsError("lock " + path, err);
  }
  // A file removed or replaced between the open and the lock: a lock on it
  // would guard a name that no longer leads to it.
  if (!named()) return ErrnoError("open " + path, ENOENT);
  return std::unique_ptr<FileLock>(new WindowsFileLock(path, h.Release()));
}

base::TimePoint WindowsEnv::Now() {
  return std::chrono::time_point_cast<nanoseconds>(std::chrono::system_clock::now());
}

steady_clock::time_point WindowsEnv::MonotonicNow() { return steady_clock::now(); }

void WindowsEnv::SleepFor(nanoseconds d) {
  if (d > nanoseconds::zero()) std::this_thread::sleep_for(d);
}

base::Result<CommandResult> WindowsEnv::Run(const Command& command) {
  return windows::Run(command);
}

base::Result<bool> WindowsEnv::WaitForProcessExit(pid_t pid, nanoseconds timeout) {
  return windows::WaitForProcessExit(pid, timeout);
}

pid_t WindowsEnv::ProcessId() { return static_cast<pid_t>(::GetCurrentProcessId()); }

std::string WindowsEnv::CurrentPackageFullName() { return windows::CurrentPackageFullName(); }

std::vector<std::string> WindowsEnv::EnvironmentEntries() { return windows::EnvironmentEntries(); }

base::Result<int> WindowsEnv::RunOutsidePackage(const std::string& program,
                                                const std::vector<std::string>& args,
                                                const std::u16string& environment) {
  return windows::RunOutsidePackage(program, args, environment);
}

base::Result<std::string> WindowsEnv::TempDir() { return windows::TempDir(); }

base::Result<std::unique_ptr<DetachedProcess>> WindowsEnv::StartDetached(
    const std::string& program, const std::vector<std::string>& args,
    const std::string& working_dir) {
  return windows::StartDetached(program, args, working_dir);
}

base::Status WindowsEnv::RemoveAtRestart(const std::string& path) {
  return windows::RemoveAtRestart(path);
}

base::Result<std::unique_ptr<StandardInput>> WindowsEnv::OpenStandardInput() {
  return std::unique_ptr<StandardInput>(new HandleInput(::GetStdHandle(STD_INPUT_HANDLE)));
}

base::Result<std::unique_ptr<StandardOutput>> WindowsEnv::OpenStandardOutput() {
  const HANDLE h = ::GetStdHandle(STD_OUTPUT_HANDLE);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) {
    return ErrnoError("open /dev/stdout", EBADF);
  }
  return std::unique_ptr<StandardOutput>(new HandleOutput(h));
}

base::Result<std::unique_ptr<StopRequestWatch>> WindowsEnv::WatchStopRequests(
    std::function<void()> on_stop) {
  return ConsoleStopWatch::Start(std::move(on_stop));
}

std::optional<std::string> WindowsEnv::Getenv(std::string_view name) {
  if (HasNul(name)) return std::nullopt;
  const std::wstring wname = windows::Widen(name);
  std::wstring value(256, L'\0');
  for (;;) {
    ::SetLastError(ERROR_SUCCESS);
    const DWORD n =
        ::GetEnvironmentVariableW(wname.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (n == 0) {
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    if (n < value.size()) {
      value.resize(n);
      return windows::Narrow(value);
    }
    value.resize(n);
  }
}

base::Result<std::string> WindowsEnv::HomeDir() {
  std::optional<std::string> home = Getenv("USERPROFILE");
  if (home && !home->empty()) return *home;
  return base::Error("%USERPROFILE% is not defined");
}

base::Result<std::string> WindowsEnv::ExecutablePath() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return windows::LastWindowsError("GetModuleFileName");
    if (n < buf.size()) {
      buf.resize(n);
      return WithoutLongPrefix(std::move(buf));
    }
    buf.resize(buf.size() * 2);
  }
}

base::Result<std::string> WindowsEnv::WorkingDir() {
  const DWORD n = ::GetCurrentDirectoryW(0, nullptr);
  if (n == 0) return windows::LastWindowsError("getcwd");
  std::wstring buf(n, L'\0');
  const DWORD got = ::GetCurrentDirectoryW(n, buf.data());
  if (got == 0 || got >= n) return windows::LastWindowsError("getcwd");
  buf.resize(got);
  return windows::Narrow(buf);
}

bool WindowsEnv::StdinIsInteractive() { return windows::StdinIsInteractive(); }

bool WindowsEnv::StdoutIsTerminal() { return windows::StdoutIsTerminal(); }

std::unique_ptr<StyledOutput> WindowsEnv::StartStyledOutput() {
  return windows::StartStyledOutput();
}

base::Result<size_t> WindowsEnv::ReadTerminal(char* buffer, size_t size) {
  return windows::ReadTerminal(buffer, size);
}

Env& Env::Default() {
  static WindowsEnv* env = new WindowsEnv;  // never destroyed: used until exit
  return *env;
}

}  // namespace tervak::platform
