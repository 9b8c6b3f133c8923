// platform: Env, the one seam between the program and the machine: files,
// clocks, child processes, the environment and the user's folders.
#ifndef TERVAK_PLATFORM_ENV_H_
#define TERVAK_PLATFORM_ENV_H_

#include <sys/types.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "base/time.h"

// SetDirTime reports a folder that is no longer the expected one as ESTALE,
// which mingw's C library does not define: there it takes Linux's number.
#ifndef ESTALE
#define ESTALE 116
#endif

namespace tervak::platform {

// ---------------------------------------------------------------------------
// Errors.
//
// Every failed system call becomes ErrnoError("<call> <path>", errno), whose
// text is "<call> <path>: <strerror text, first letter lowered>", for
// example "open /x/y: no such file or directory". The doubles build their
// errors the same way, so callers and tests see one text for one fault.

// An error for a failed system call, keeping `errnum` reachable (ErrnoOf).
base::Error ErrnoError(std::string what, int errnum);
// The errno of the first system-call error in the chain, if any.
std::optional<int> ErrnoOf(const base::Error& e);

// Tags of the two outcomes of ReadFileBounded that are not system-call
// failures; test them with Is() or the helpers below.
inline constexpr std::string_view kTagNotRegular = "platform.not-regular";
inline constexpr std::string_view kTagTooLarge = "platform.too-large";
inline bool IsNotRegular(const base::Error& e) { return e.Is(kTagNotRegular); }
inline bool IsTooLarge(const base::Error& e) { return e.Is(kTagTooLarge); }
// The two errors themselves, for Env implementations: "<path> is not a
// regular file" and "<path> exceeds <limit> bytes".
base::Error NotRegularFileError(const std::string& path);
base::Error FileTooLargeError(const std::string& path, size_t limit);

// ---------------------------------------------------------------------------
// File facts.

enum class FileType {
  kRegular,
  kDirectory,
  kSymlink,
  kOther,    // FIFO, socket, device
  kUnknown,  // only in DirEntry, when the folder listing did not say
};

struct FileInfo {
  FileType type = FileType::kUnknown;
  uint64_t size = 0;
  mode_t mode = 0;  // permission bits only (07777)
  base::TimePoint modified;
  // Which file this is and when its inode last changed, so a caller can
  // tell a file replaced under the same name from the same file.
  uint64_t device = 0;
  uint64_t inode = 0;
  base::TimePoint changed;
};

struct DirEntry {
  std::string name;
  // From the listing itself when the file system gives it, else kUnknown;
  // Lstat the entry when the type matters and is kUnknown.
  FileType type = FileType::kUnknown;

  friend bool operator==(const DirEntry&, const DirEntry&) = default;
};

// A file open for writing. Owns its descriptor; destroying it closes the
// file without reporting errors (call Close to see them).
class WritableFile {
 public:
  virtual ~WritableFile() = default;
  WritableFile(const WritableFile&) = delete;
  WritableFile& operator=(const WritableFile&) = delete;

  // Writes all of `data` (short writes and EINTR are retried).
  // Error: "write <path>: <errno text>".
  virtual base::Status Append(std::string_view data) = 0;
  // Flushes the file's data to disk (fsync). Error: "sync <path>: ...".
  virtual base::Status Sync() = 0;
  // Closes the file; later calls are errors (EBADF). Error: "close <path>:
  // ...".
  virtual base::Status Close() = 0;

  const std::string& path() const { return path_; }

 protected:
  explicit WritableFile(std::string path) : path_(std::move(path)) {}

 private:
  std::string path_;
};

struct WriteOptions {
  // Permission bits of the written file (exactly these: set with chmod, so
  // the umask does not apply).
  mode_t mode = 0600;
  // When the destination is a symbolic link, write to its final target
  // instead (staged in the target's folder) and keep the target's current
  // permission bits; `mode` then applies only when the destination is not
  // a link. Without this a link at the destination is replaced by the file.
  bool through_link = false;
  // Called once the staged file is complete, right before it is renamed
  // over the destination, so a caller can check that the destination is
  // still what it expects. An error stops the write there: it is returned
  // as it is, the staged file is removed and the destination is untouched.
  std::function<base::Status()> before_replace = nullptr;
};

// A watch for one change to one folder entry: its removal or rename away
// (made by Env::WatchRemoval), or its arrival (made by
// ArrivalWatcher::Watch, which it must not outlive). An entry arrives when
// it is renamed into the folder or when a file of that name is closed
// after writing; a file just created (possibly still empty) has not
// arrived. Wake may be called from any thread while another one waits.
class EntryWatch {
 public:
  virtual ~EntryWatch() = default;
  EntryWatch(const EntryWatch&) = delete;
  EntryWatch& operator=(const EntryWatch&) = delete;

  // Blocks until the change, `timeout` passes, or Wake is called. A change
  // since the watch was made that no earlier Wait reported ends it at
  // once, so a caller that looks at the entry after making the watch
  // misses none. Returns true for the change, or for what the watch cannot
  // tell from one (the folder itself going or moving, lost events, a
  // failed read of the system's watch); false at the timeout or a wake.
  virtual bool Wait(std::chrono::nanoseconds timeout) = 0;
  // Ends the current Wait, or else the next one, at once.
  virtual void Wake() = 0;

 protected:
  EntryWatch() = default;
};

// Watches folders for arriving entries on behalf of many waiters at once,
// made by Env::WatchArrivals. It holds one system watch for its whole life
// (Linux: one inotify descriptor and one eventfd), to which each folder is
// added at its first Watch, so a watch per wait costs no descriptor.
// Thread-safe.
class ArrivalWatcher {
 public:
  virtual ~ArrivalWatcher() = default;
  ArrivalWatcher(const ArrivalWatcher&) = delete;
  ArrivalWatcher& operator=(const ArrivalWatcher&) = delete;

  // Watches the folder of `path`, which must exist, for the arrival of its
  // last element. Error: "inotify_add_watch <folder>: ..." (ENOENT for a
  // missing folder, ENOTDIR).
  virtual base::Result<std::unique_ptr<EntryWatch>> Watch(const std::string& path) = 0;

 protected:
  ArrivalWatcher() = default;
};

// An exclusive advisory lock held on one file, made by Env::LockFile. The
// system drops it when its holder ends in any way (kill -9 included);
// destroying this object drops it too. The file itself stays.
class FileLock {
 public:
  virtual ~FileLock() = default;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  // Sets the locked file's modification time to now, so that others can
  // tell a holder that still runs from one that was stopped. Error:
  // "futimens <path>: ...".
  virtual base::Status Touch() = 0;

  const std::string& path() const { return path_; }

 protected:
  explicit FileLock(std::string path) : path_(std::move(path)) {}

 private:
  std::string path_;
};

// Styled text (ANSI escape sequences) on standard output, for as long as
// this object lives; made by Env::StartStyledOutput. Destroying it sets
// standard output back to how it was before.
class StyledOutput {
 public:
  virtual ~StyledOutput() = default;
  StyledOutput(const StyledOutput&) = delete;
  StyledOutput& operator=(const StyledOutput&) = delete;

 protected:
  StyledOutput() = default;
};

// Every file WriteFileAtomic stages is named this prefix followed by
// kStagedFileHexDigits lower-case hexadecimal digits.
inline constexpr std::string_view kStagedFilePrefix = ".tervak-mcp-write-";
inline constexpr size_t kStagedFileHexDigits = 16;

// ---------------------------------------------------------------------------
// Child processes.

struct Command {
  // The program's path, run as it is: no PATH search, no shell.
  std::string program;
  // argv[1..]; argv[0] is `program`. Passed as they are, never interpreted.
  std::vector<std::string> args;
  // The child and everything it started are killed (SIGKILL to its process
  // group) when this much time has passed; zero or less means no limit.
  std::chrono::nanoseconds timeout{0};
  // Output beyond this many bytes per stream is read and dropped, so a
  // chatty child neither blocks nor fills our memory.
  size_t output_limit = 16 << 20;
  // A step that a person answers at the terminal (a host's consent
  // question): the child reads our standard input and writes both its
  // streams to our standard error, so that our standard output carries
  // only our own result (text or JSON) while the person sees everything.
  // It stays in our process group, the terminal's foreground group, so it
  // may read the terminal; nothing is captured (`out` and `err` stay
  // empty) and `timeout` is not applied: the child runs until it ends.
  // While it runs we ignore SIGINT and SIGQUIT, as system(3) does, so an
  // interrupt typed at the terminal ends the child and we see how it ended.
  bool attach_terminal = false;
  // Variables the child gets on top of our environment, in order (a name
  // already set, or given twice, takes the last value; Windows compares
  // names without regard to case). A name that is empty or holds "=" or a
  // NUL byte, or a value with a NUL byte, refuses the command before it
  // starts: "start <program>: invalid argument" (EINVAL).
  std::vector<std::pair<std::string, std::string>> env = {};
};

struct CommandResult {
  // The exit status when the child exited normally; -1 otherwise.
  int exit_code = -1;
  // The signal that ended the child, 0 when it exited normally (a child
  // killed at the deadline reports SIGKILL here and timed_out).
  int signal = 0;
  // The deadline passed before the child ended and its output closed.
  bool timed_out = false;
  std::string out;  // standard output
  std::string err;  // standard error

  bool exited() const { return signal == 0 && exit_code >= 0; }
};

// A process started by Env::StartDetached, held until Release. Destroying
// it releases it without reporting errors.
class DetachedProcess {
 public:
  virtual ~DetachedProcess() = default;
  DetachedProcess(const DetachedProcess&) = delete;
  DetachedProcess& operator=(const DetachedProcess&) = delete;

  // Lets go of the process without waiting for it (Windows: closes its
  // handle; Linux holds none). Error: "release <program>: ...".
  virtual base::Status Release() = 0;
  pid_t pid() const { return pid_; }

 protected:
  explicit DetachedProcess(pid_t pid) : pid_(pid) {}

 private:
  pid_t pid_;
};

// ---------------------------------------------------------------------------
// Standard streams and stop requests, for a program that serves over its
// standard input and output until it is told to stop.

// This process's standard input, made by Env::OpenStandardInput. One
// thread reads; Close may come from any other thread at any time.
class StandardInput {
 public:
  virtual ~StandardInput() = default;
  StandardInput(const StandardInput&) = delete;
  StandardInput& operator=(const StandardInput&) = delete;

  // Blocks until some bytes are there and returns how many were read into
  // `buffer` (1 to `size`), or the end of input: base::EOFError(), tagged
  // base::kTagEOF (also a pipe whose writer went away). Interrupted reads
  // are retried. After Close, or when Close comes while it waits: "read
  // <name>: file already closed" at once. Errors: "read <name>: ...".
  virtual base::Result<size_t> Read(char* buffer, size_t size) = 0;
  // Ends a Read waiting now, and makes every later one fail, as above. The
  // process's standard input itself stays open. Never fails.
  virtual base::Status Close() = 0;

 protected:
  StandardInput() = default;
};

// This process's standard output, made by Env::OpenStandardOutput; never
// closed by it. One thread writes at a time.
class StandardOutput {
 public:
  virtual ~StandardOutput() = default;
  StandardOutput(const StandardOutput&) = delete;
  StandardOutput& operator=(const StandardOutput&) = delete;

  // Writes all of `data` as bytes, nothing translated (a line feed stays
  // one byte), retrying interrupted and partial writes. A reader that went
  // away is the error "write <name>: broken pipe" (EPIPE), never a signal
  // that ends the process. Errors: "write <name>: ...".
  virtual base::Status Write(std::string_view data) = 0;

 protected:
  StandardOutput() = default;
};

// Requests to stop this process, caught for as long as this lives (made
// by Env::WatchStopRequests): such a request does not end the process but
// runs the watch's callback. Destroying it waits for a callback that is
// running and gives the requests their earlier handling back.
class StopRequestWatch {
 public:
  virtual ~StopRequestWatch() = default;
  StopRequestWatch(const StopRequestWatch&) = delete;
  StopRequestWatch& operator=(const StopRequestWatch&) = delete;

 protected:
  StopRequestWatch() = default;
};

// ---------------------------------------------------------------------------
// Env.
//
// Every package that touches the machine takes an `Env&` and uses nothing
// else for it. Env::Default() is this machine; the doubles in
// platform/env_testing.h are an in-memory Env, an error-injecting wrapper
// and a fake process runner.
//
// Paths are strings with "/" as the separator. A path holding a NUL byte is
// refused with EINVAL before any call ("<call> <path>: invalid argument").
// Implementations are safe to use from several threads at once.
//
// The virtual functions are the primitive operations. The non-virtual ones
// (WriteFileAtomic, ReplaceFile, MakeDirs, UserConfigDir) are built on them
// here once, so every Env, the doubles included, runs the same steps and an
// injected fault in any step shows how the composite fails.
class Env {
 public:
  virtual ~Env() = default;
  Env(const Env&) = delete;
  Env& operator=(const Env&) = delete;

  // This machine. Lives for the whole process.
  static Env& Default();

  // ---- Files: reading and facts.

  // Reads a whole regular file of at most `limit` bytes without following a
  // symbolic link in the last element and without blocking on a FIFO or
  // device (O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, then fstat). When
  // `opened_path` is given it receives where the opened file really is (as
  // the system names the open descriptor), so a caller can check that no
  // folder of the path was swapped for a link after it resolved it.
  // Errors:
  //   - a link, FIFO, folder, device or socket: tagged kTagNotRegular,
  //     "<path> is not a regular file";
  //   - more than `limit` bytes (also when the file grows while read):
  //     tagged kTagTooLarge, "<path> exceeds <limit> bytes";
  //   - "open <path>: ...", "fstat <path>: ...", "read <path>: ..." with
  //     the errno kept (ENOENT, EACCES, EAGAIN for a busy file, ...).
  virtual base::Result<std::string> ReadFileBounded(const std::string& path, size_t limit,
                                                    std::string* opened_path = nullptr) = 0;

  // Facts of `path` itself (a link is reported as kSymlink). Error:
  // "lstat <path>: ...".
  virtual base::Result<FileInfo> Lstat(const std::string& path) = 0;
  // Facts of what `path` leads to, links followed. Error: "stat <path>: ...".
  virtual base::Result<FileInfo> Stat(const std::string& path) = 0;

  // The entries of a folder, "." and ".." left out, sorted by name (bytes).
  // Errors: "open <path>: ..." (ENOENT, ENOTDIR, ...), "readdirent <path>:
  // ...".
  virtual base::Result<std::vector<DirEntry>> ReadDir(const std::string& path) = 0;

  // The absolute path with every link, "." and ".." resolved; the file must
  // exist. Error: "realpath <path>: ...".
  virtual base::Result<std::string> RealPath(const std::string& path) = 0;

  // ---- Files: writing.

  // Creates a new file for writing with O_EXCL (an existing file or link at
  // `path` is EEXIST, never followed) and the permission `mode` (the umask
  // applies, as it does to open(2)). Error: "open <path>: ...".
  virtual base::Result<std::unique_ptr<WritableFile>> CreateExclusive(const std::string& path,
                                                                      mode_t mode) = 0;
  // Sets the permission bits of `path` (links followed). Error: "chmod <path>:
  // ...".
  virtual base::Status Chmod(const std::string& path, mode_t mode) = 0;
  // Renames `from` over `to` in one step (rename(2)); not flushed, see
  // ReplaceFile. Error: "rename <from> <to>: ...".
  virtual base::Status Rename(const std::string& from, const std::string& to) = 0;
  // Makes `to` a hard link to `from`; an existing `to` is EEXIST. Error:
  // "link <from> <to>: ...".
  virtual base::Status Link(const std::string& from, const std::string& to) = 0;
  // Flushes a folder's entries to disk, so renames and creations in it
  // survive a crash. A file system that cannot flush folders (EINVAL) counts
  // as done. Errors: "open <dir>: ...", "sync <dir>: ...".
  virtual base::Status SyncDir(const std::string& dir) = 0;
  // Removes a file or link (unlink(2); a folder is EISDIR). Error:
  // "unlink <path>: ...".
  virtual base::Status RemoveFile(const std::string& path) = 0;
  // Removes an empty folder (a non-empty one is ENOTEMPTY). Error:
  // "rmdir <path>: ...".
  virtual base::Status RemoveDir(const std::string& path) = 0;
  // Makes one folder with `mode` (the umask applies); an existing entry of
  // any type is EEXIST, so this can serve as a lock. Error: "mkdir <path>:
  // ...".
  virtual base::Status MakeDir(const std::string& path, mode_t mode) = 0;

  // Sets the modification time of the folder at `path` (a link there is
  // never followed) to `modified`, and returns the folder's facts read back
  // from the same open folder afterwards: their `modified` is the time the
  // file system kept, rounded to its granularity. With `expected`, the time
  // is set only while the open folder is still that one (same device, inode
  // and modification time); otherwise nothing changes and the call fails
  // with ESTALE. Linux: open with O_DIRECTORY | O_NOFOLLOW, fstat, futimens
  // (access time left alone), fstat. Errors: "open <path>: ..." (ENOENT,
  // ENOTDIR, also for a link), "fstat <path>: ...", "futimens <path>: ..."
  // (ESTALE, EPERM, ...).
  virtual base::Result<FileInfo> SetDirTime(const std::string& path, base::TimePoint modified,
                                            const FileInfo* expected) = 0;

  // Makes `path` and its missing parents, each new one with `mode` (the
  // umask applies; Windows splits at "\" too). Existing folders, also through links, are kept as
  // they are. An existing element that is not a folder fails with ENOTDIR: "mkdir <prefix>: not a
  // directory"; other errors "mkdir <prefix>: ...".
  base::Status MakeDirs(const std::string& path, mode_t mode);

  // ReplaceFile moves `source` over `destination` in one step and returns
  // only after the move is on disk (Rename, then SyncDir of the
  // destination's folder). A path holding a NUL byte is refused with
  // "invalid argument: path contains a NUL byte". Errors unwrapped.
  base::Status ReplaceFile(const std::string& source, const std::string& destination);

  // Writes `data` so that a reader sees the old complete file or the new
  // complete file, never a partial one: a new ".tervak-mcp-write-<hex>"
  // file in the destination's folder (CreateExclusive 0600), Append, Sync,
  // Close, Chmod to the mode, options.before_replace when set, ReplaceFile
  // over the destination. The folder
  // must exist (see MakeDirs). On failure the temporary file is removed and
  // the destination is as it was unless the rename happened (then only the
  // folder flush failed). Errors: "create staged file: %w", "write staged
  // file: %w", "sync staged file: %w", "close staged file: %w", "set staged
  // file permissions: %w", "replace destination file: %w"; with
  // through_link also "resolve link target: %w" when the link's target
  // cannot be found or inspected.
  base::Status WriteFileAtomic(const std::string& destination, std::string_view data,
                               const WriteOptions& options = {});

  // Watches the folder of `path` for the removal of its last element
  // (unlink, rmdir or a rename away), whether it exists yet or not. Linux:
  // inotify on the folder, and an eventfd for Wake. Errors:
  // "inotify_init1: ...", "eventfd: ...", "inotify_add_watch <folder>: ...".
  virtual base::Result<std::unique_ptr<EntryWatch>> WatchRemoval(const std::string& path) = 0;

  // A watcher of folders for arriving entries (see ArrivalWatcher), meant
  // to be made once and kept: the last close of a Linux inotify descriptor
  // waits for the kernel's grace period. Errors: "inotify_init1: ...",
  // "eventfd: ...".
  virtual base::Result<std::unique_ptr<ArrivalWatcher>> WatchArrivals() = 0;

  // Takes the exclusive advisory lock of the regular file at `path`
  // without waiting. With `create` the file is made (O_EXCL, permission
  // 0600, the umask applies); otherwise it must exist. A link at `path` is
  // never followed. When the call returns, `path` still names the locked
  // file; with `create`, a failure leaves no file of its making. Linux:
  // flock(2) on a descriptor of its own, closed on exec.
  // Errors: "open <path>: ..." (EEXIST; ENOENT also when the file was
  // removed or replaced before the lock was had), "<path> is not a regular
  // file" (kTagNotRegular), "flock <path>: ..." (EWOULDBLOCK while another
  // holder has it).
  virtual base::Result<std::unique_ptr<FileLock>> LockFile(const std::string& path,
                                                           bool create) = 0;

  // ---- Clocks.

  // Wall-clock time (system_clock), for times that are stored or shown.
  virtual base::TimePoint Now() = 0;
  // Monotonic time (steady_clock), for deadlines and elapsed times.
  virtual std::chrono::steady_clock::time_point MonotonicNow() = 0;
  // Waits `d` (nothing when d <= 0). A fake clock advances both its
  // clocks by `d` at once instead of waiting.
  virtual void SleepFor(std::chrono::nanoseconds d) = 0;

  // ---- Processes.

  // Runs `command` to its end: posix_spawn with standard input from
  // /dev/null, standard output and error on separate pipes drained with
  // poll, the child in a process group of its own with default signal
  // dispositions. At the timeout the whole group is killed (grandchildren
  // holding the pipes included) and the result says timed_out. With
  // `attach_terminal` the child uses the terminal instead (see Command).
  // How the child ended is in the result, never an error. Errors only when
  // the child cannot be run or watched: "start <program>: ..." (ENOENT,
  // EACCES, ...), "pipe ...: ...", "poll ...: ...", "wait <program>: ...".
  // Windows: a job object in place of the group, and a batch file runs
  // through cmd.exe with every argument quoted for it, an argument that cmd
  // cannot quote safely refused (see platform/process_windows.h).
  virtual base::Result<CommandResult> Run(const Command& command) = 0;

  // Waits until process `pid` (not necessarily our child) has ended or
  // `timeout` has passed (zero: just look). Returns true when it has ended
  // or never existed (ESRCH), false at the timeout. Errors:
  // "pidfd_open <pid>: ..." (EPERM, ...), "poll pidfd <pid>: ..."; Windows:
  // "open process <pid>: ...", "wait for process <pid>: ...".
  virtual base::Result<bool> WaitForProcessExit(pid_t pid, std::chrono::nanoseconds timeout) = 0;

  // This process's id (getpid; Windows: GetCurrentProcessId), as other
  // processes see it: WaitForProcessExit takes it, and files named after a
  // process carry it. Never fails.
  virtual pid_t ProcessId() = 0;

  // ---- Standard streams and stop requests.

  // This process's standard input ("/dev/stdin" in its errors). Linux: a
  // pipe there is first given more room (1 MiB when the system allows it),
  // so that a large message arrives in few reads; a Read waits in poll(2)
  // beside a wake-up pipe that Close writes. Windows: ReadFile on the
  // standard input handle, which Close cancels; a pipe whose writer closed
  // (ERROR_BROKEN_PIPE) is the end of input. Error: "make wake-up pipe for
  // /dev/stdin: ...".
  virtual base::Result<std::unique_ptr<StandardInput>> OpenStandardInput() = 0;

  // This process's standard output ("/dev/stdout" in its errors), written
  // as bytes. Linux: SIGPIPE is ignored from here on, and a pipe there is
  // given more room, as standard input's is. Windows: WriteFile on the
  // standard output handle (no text-mode translation); a pipe whose reader
  // went away (ERROR_NO_DATA, ERROR_BROKEN_PIPE) is EPIPE. Linux never
  // fails; Windows fails when the process has no standard output handle.
  virtual base::Result<std::unique_ptr<StandardOutput>> OpenStandardOutput() = 0;

  // Catches the requests to stop this process while the returned watch
  // lives, and calls `on_stop` for them, on a thread that is not the
  // caller's and never inside a signal handler, so it may take locks;
  // several requests close together may make one call. At most one watch
  // lives at a time. Linux: SIGINT and SIGTERM, whose handler writes a
  // self-pipe that a thread of the watch reads. Windows: Ctrl+C, Ctrl+Break
  // and the closing of the console (SetConsoleCtrlHandler). Error: "watch
  // signals: ...".
  virtual base::Result<std::unique_ptr<StopRequestWatch>> WatchStopRequests(
      std::function<void()> on_stop) = 0;
  // ---- App packages: what `serve` needs to leave a Windows app package.

  // The full name of the app package the process runs in; empty when it
  // runs in none or the system cannot tell. Windows:
  // GetCurrentPackageFullName, bound from kernel32 when first needed, since
  // older Windows lacks it. Linux has no app packages: always empty.
  virtual std::string CurrentPackageFullName() = 0;

  // The process's environment entries ("NAME=value") in the system's order,
  // the text a child's environment is built from.
  virtual std::vector<std::string> EnvironmentEntries() = 0;

  // Starts `program` with `args` (quoted as QuoteWindowsArgument says)
  // outside the process's app package, waits for it with no time limit and
  // returns its exit code. The child and its descendants break away from
  // the package; the child inherits our standard input, output and error
  // (each distinct handle once) and nothing else, gets `environment` (a
  // UTF-16 block: NUL-ended "NAME=value" entries, then one more NUL) and
  // runs in a job that ends it when we end, however we end (no job when
  // none can be made). Errors: "share standard handle: ...", "set
  // breakaway policy: ...", "limit inherited handles: ...", "start
  // <program>: ..." (EINVAL for a NUL in the command line or a block
  // without its final NULs), "start relaunched process: ..." (the child
  // could not be resumed and is ended), "wait <program>: ...". Linux:
  // "app packages do not exist on linux", nothing started.
  virtual base::Result<int> RunOutsidePackage(const std::string& program,
                                              const std::vector<std::string>& args,
                                              const std::u16string& environment) = 0;
  // ---- Replacing the running executable.
  //
  // Windows lets no running executable be overwritten, so `update` leaves
  // the replacement to a detached process that outlives it (the deferred
  // replacement); these are that process's primitives.

  // The system's folder for temporary files. Linux: $TMPDIR when set and
  // not empty, else "/tmp" (never fails). Windows: GetTempPathW (%TMP%,
  // %TEMP%, %USERPROFILE%, the Windows folder) without its final "";
  // error "GetTempPathW: ...".
  virtual base::Result<std::string> TempDir() = 0;

  // Starts `program` with `args` in the folder `working_dir`, detached: no
  // console or terminal, standard streams on the null device (Windows:
  // none, no handle inherited), a process group of its own, and outside
  // our job (Windows: exactly the creation
  // flags DETACHED_PROCESS, CREATE_NEW_PROCESS_GROUP and
  // CREATE_BREAKAWAY_FROM_JOB; Linux: a new session, its parent init), so
  // that it outlives us and nothing that ends us ends it. Nothing waits
  // for it. Errors: "start <program>: ..." (ENOENT, EACCES; on Windows
  // EACCES too when our job forbids breaking away); a NUL byte anywhere,
  // EINVAL.
  virtual base::Result<std::unique_ptr<DetachedProcess>> StartDetached(
      const std::string& program, const std::vector<std::string>& args,
      const std::string& working_dir) = 0;

  // Asks the system to remove the file `path` when the machine next starts
  // (Windows: MoveFileExW with MOVEFILE_DELAY_UNTIL_REBOOT, which only an
  // administrator may ask: others get EACCES). Linux has no such request:
  // ENOTSUP. Error: "remove at restart <path>: ...".
  virtual base::Status RemoveAtRestart(const std::string& path) = 0;

  // ---- The user's setup.

  // An environment variable; nullopt when unset (an empty value is "").
  virtual std::optional<std::string> Getenv(std::string_view name) = 0;
  // The home folder: $HOME when set and not empty, else the password
  // database. Error: "$HOME is not defined".
  virtual base::Result<std::string> HomeDir() = 0;
  // The running executable's absolute path (/proc/self/exe). Error:
  // "readlink /proc/self/exe: ...".
  virtual base::Result<std::string> ExecutablePath() = 0;
  // The current working folder, absolute. Error: "getcwd: ...".
  virtual base::Result<std::string> WorkingDir() = 0;
  // Whether standard input is an interactive terminal (isatty(0)): a
  // person may be asked there. /dev/null, which scripts give, is a
  // character device but no terminal.
  virtual bool StdinIsInteractive() = 0;
  // Whether standard output is a terminal (isatty(1)), for styled output.
  virtual bool StdoutIsTerminal() = 0;

  // ---- The person at the terminal.

  // Readies standard output for styled text and returns what keeps it
  // ready until destroyed, or null when standard output cannot show styled
  // text (write it plain then). Linux: a terminal (isatty(1)) shows it as
  // it is, so nothing changes; anything else gives null. Windows: adds
  // virtual-terminal processing to the console mode of standard output;
  // no console, or one that refuses the mode, gives null; destroying the
  // hold sets the exact previous mode back.
  virtual std::unique_ptr<StyledOutput> StartStyledOutput() = 0;

  // Waits for what a person types at standard input and reads at most
  // `size` (> 0) bytes of it into `buffer`: their count, or 0 once input
  // has ended. Linux: read(2) of descriptor 0, EINTR retried. Windows: the
  // console's line input (ReadConsoleW), UTF-16 turned into UTF-8, a line
  // that begins with Ctrl+Z taken as the end of input; a standard input
  // that is no console is read as it is. Error: "read standard input: ...".
  virtual base::Result<size_t> ReadTerminal(char* buffer, size_t size) = 0;

  // The user configuration folder: $XDG_CONFIG_HOME when it is absolute,
  // else $HOME/.config (both read with Getenv). Error: "neither
  // $XDG_CONFIG_HOME nor $HOME are defined". Windows: the roaming
  // application-data folder, %AppData% (Getenv("APPDATA")); error
  // "%AppData% is not defined".
  base::Result<std::string> UserConfigDir();

  // ---- Executable search.

  // Finds the program `name` as the system's shell would, without running
  // anything. A hit that is not an absolute path is refused, so nothing is
  // ever started from the current folder by accident: "exec: <name
  // quoted>: cannot run executable found relative to current directory".
  // None found: "file does not exist" (errno ENOENT kept).
  //
  // Linux rules: a name holding "/" is checked as it is; otherwise each
  // $PATH entry (split on ":") in order, an empty entry meaning the current
  // folder. The first regular file (links followed) with an execute bit
  // set wins.
  //
  // Windows rules: a name holding "\", "/" or a drive letter ("C:") is
  // checked as it is; otherwise each PATH entry (split on ";", an entry in
  // double quotes taken without them, an empty one meaning the current
  // folder) in order, joined with "\". A name that ends in one of the
  // PATHEXT extensions (".COM;.EXE;.BAT;.CMD" when unset; compared in any
  // letter case) is tried as it is; any other name with each extension in
  // PATHEXT order, in lower case. A regular file (links followed) is
  // executable: Windows has no execute bit. Nothing is searched in the
  // current folder unless PATH names it, and then it is refused as above.
  //
  // Built on Stat and Getenv, so every double searches as the machine does.
  base::Result<std::string> LookPath(std::string_view name);

  // The two rule sets of LookPath, which takes the build's own; both are
  // selectable so that each is tested on every build.
  enum class SearchRules { kLinux, kWindows };
  base::Result<std::string> LookPath(std::string_view name, SearchRules rules);

 protected:
  Env() = default;
};

}  // namespace tervak::platform

#endif  // TERVAK_PLATFORM_ENV_H_
