// platform/env_testing: test doubles of Env: an in-memory Env with a fake
// clock and runner, a forwarding base, and an error-injecting wrapper.
#ifndef TERVAK_PLATFORM_ENV_TESTING_H_
#define TERVAK_PLATFORM_ENV_TESTING_H_

#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/env.h"

namespace tervak::platform::testing {

// A wall and a monotonic clock that move only when told. Thread-safe.
class FakeClock {
 public:
  base::TimePoint Now() const;
  std::chrono::steady_clock::time_point MonotonicNow() const;
  void SetNow(base::TimePoint t);
  // Moves both clocks forward by `d`.
  void Advance(std::chrono::nanoseconds d);

 private:
  mutable std::mutex mu_;
  // 2024-01-02T03:04:05Z: a fixed, recognisable start.
  base::TimePoint wall_{std::chrono::seconds(1704164645)};
  std::chrono::steady_clock::time_point mono_{std::chrono::hours(1000)};
};

// A process runner that answers from a script and logs every call.
// Thread-safe.
class FakeRunner {
 public:
  using Handler = std::function<base::Result<CommandResult>(const Command&)>;

  // The answer to a call with exactly this program and these arguments.
  // Several answers to one call are given in order; the last one repeats.
  void Answer(const std::string& program, const std::vector<std::string>& args,
              base::Result<CommandResult> answer);
  // A handler for every call of `program` not answered by Answer: a small
  // stateful model of a host command-line tool.
  void Handle(const std::string& program, Handler handler);

  // Logs the call, then answers it; a program with no script is not found:
  // "start <program>: no such file or directory".
  base::Result<CommandResult> Run(const Command& command);

  std::vector<Command> Calls() const;
  // The calls as "program arg1 arg2 ..." lines, for exact comparisons.
  std::vector<std::string> CallLines() const;

 private:
  mutable std::mutex mu_;
  std::map<std::vector<std::string>, std::deque<base::Result<CommandResult>>> answers_;
  std::map<std::string, Handler> handlers_;
  std::vector<Command> calls_;
};

// A CommandResult of a child that exited with `code` and wrote `out`/`err`.
CommandResult Exited(int code, std::string out = "", std::string err = "");

// An Env over an in-memory tree of files, folders, links and FIFOs, with a
// FakeClock, a FakeRunner and a settable environment. Paths are absolute
// or taken from "/"; links are followed as the kernel does (40 hops at
// most). There are no permission checks and no umask: inject EACCES with
// ErrorEnv. Errors carry the same texts and errnos as the real Env.
// Thread-safe.
class MemEnv : public Env {
 public:
  MemEnv();

  // ---- Set-up. Parents are made as folders (0755) when missing.
  void AddFile(const std::string& path, std::string data, mode_t mode = 0644);
  void AddDir(const std::string& path, mode_t mode = 0755);
  void AddSymlink(const std::string& path, std::string target);
  void AddFifo(const std::string& path);

  // ---- Inspection, links not followed.
  std::optional<std::string> Contents(const std::string& path) const;
  std::optional<mode_t> ModeOf(const std::string& path) const;
  // Every path in the tree, sorted, "/" left out.
  std::vector<std::string> Paths() const;
  // The files whose paths start with `prefix`, and their bytes.
  std::map<std::string, std::string> FilesUnder(std::string_view prefix) const;

  FakeClock& clock() { return clock_; }
  FakeRunner& runner() { return runner_; }
  void SetEnv(const std::string& name, std::string value);
  void UnsetEnv(const std::string& name);
  // Processes that WaitForProcessExit sees as running.
  void SetProcessRunning(pid_t pid, bool running);
  void SetExecutablePath(std::string path);
  void SetWorkingDir(std::string path);
  void SetStdinInteractive(bool v);
  void SetStdoutTerminal(bool v);
  // What ReadTerminal reads, in pieces of at most the size asked, and then
  // the end of input.
  void SetTerminalInput(std::string typed);
  // Standard output is a terminal that refuses styled output (a Windows
  // console without virtual-terminal processing).
  void SetStyledOutputRefused(bool v);
  // How many StyledOutput holds were made, and how many still live.
  int StyledOutputStarts() const;
  int LiveStyledOutputs() const;
  // The id ProcessId gives (4242 until set).
  void SetProcessId(pid_t pid);
  // The bytes that the reads of standard inputs opened later give, before
  // the end of input.
  void SetStandardInput(std::string data);
  // What every standard output opened on this Env was given, in order.
  std::string StandardOutputText() const;
  // A request to stop, as Ctrl+C would send: calls the callback of the
  // stop-request watch that lives, on this thread, and says whether one
  // lived.
  bool RequestStop();
  // The app package that CurrentPackageFullName reports (none at first).
  void SetPackage(std::string full_name);
  // One call of RunOutsidePackage and its arguments.
  struct Relaunch {
    std::string program;
    std::vector<std::string> args;
    std::u16string environment;
  };
  // What RunOutsidePackage answers after this call; at first it fails as Linux
  // does ("app packages do not exist on linux").
  void AnswerRelaunch(base::Result<int> answer);
  std::vector<Relaunch> Relaunches() const;
  // A StartDetached call, as it was made.
  struct DetachedStart {
    std::string program;
    std::vector<std::string> args;
    std::string working_dir;
    friend bool operator==(const DetachedStart&, const DetachedStart&) = default;
  };
  std::vector<DetachedStart> DetachedStarts() const;
  // The paths given to RemoveAtRestart, in order.
  std::vector<std::string> RemovalsAtRestart() const;

  // ---- Env.
  base::Result<std::string> ReadFileBounded(const std::string& path, size_t limit,
                                            std::string* opened_path = nullptr) override;
  base::Result<FileInfo> Lstat(const std::string& path) override;
  base::Result<FileInfo> Stat(const std::string& path) override;
  base::Result<std::vector<DirEntry>> ReadDir(const std::string& path) override;
  base::Result<std::string> RealPath(const std::string& path) override;
  base::Result<std::unique_ptr<WritableFile>> CreateExclusive(const std::string& path,
                                                              mode_t mode) override;
  base::Status Chmod(const std::string& path, mode_t mode) override;
  base::Status Rename(const std::string& from, const std::string& to) override;
  base::Status Link(const std::string& from, const std::string& to) override;
  base::Status SyncDir(const std::string& dir) override;
  base::Status RemoveFile(const std::string& path) override;
  base::Status RemoveDir(const std::string& path) override;
  base::Status MakeDir(const std::string& path, mode_t mode) override;
  // Keeps the time exactly as given.
  base::Result<FileInfo> SetDirTime(const std::string& path, base::TimePoint modified,
                                    const FileInfo* expected) override;
  // A watch that RemoveFile, RemoveDir and Rename of the entry (or of a
  // folder above it) wake. Its Wait blocks in real time: the fake clock
  // does not move. Error: "inotify_add_watch <folder>: ..." when the folder
  // is missing or not a folder.
  base::Result<std::unique_ptr<EntryWatch>> WatchRemoval(const std::string& path) override;
  // A watcher whose watches a Rename onto the entry, a Close of a file
  // made there by CreateExclusive, and AddFile of it wake; the removal or
  // rename of the folder (or of one above it) wakes them too, as what the
  // watch cannot tell from an arrival. Waits block in real time. Watch
  // fails with "inotify_add_watch <folder>: ..." when the folder is missing
  // or not a folder.
  base::Result<std::unique_ptr<ArrivalWatcher>> WatchArrivals() override;
  // The lock belongs to the file (its inode), as flock's does; Touch sets
  // its time from the fake clock.
  base::Result<std::unique_ptr<FileLock>> LockFile(const std::string& path, bool create) override;
  base::TimePoint Now() override;
  std::chrono::steady_clock::time_point MonotonicNow() override;
  // Advances the fake clock by `d`; never blocks.
  void SleepFor(std::chrono::nanoseconds d) override;
  base::Result<CommandResult> Run(const Command& command) override;
  // A running process "waits" by advancing the clock by `timeout`.
  base::Result<bool> WaitForProcessExit(pid_t pid, std::chrono::nanoseconds timeout) override;
  pid_t ProcessId() override;
  // Reads never block: the bytes of SetStandardInput, then the end of
  // input; after Close "read /dev/stdin: file already closed".
  base::Result<std::unique_ptr<StandardInput>> OpenStandardInput() override;
  // Writes go to StandardOutputText; the output must not outlive the Env.
  base::Result<std::unique_ptr<StandardOutput>> OpenStandardOutput() override;
  // The watch's callback runs at RequestStop; the watch must not outlive
  // the Env.
  base::Result<std::unique_ptr<StopRequestWatch>> WatchStopRequests(
      std::function<void()> on_stop) override;
  std::optional<std::string> Getenv(std::string_view name) override;
  // $HOME when set and not empty, else "$HOME is not defined".
  base::Result<std::string> HomeDir() override;
  base::Result<std::string> ExecutablePath() override;
  base::Result<std::string> WorkingDir() override;
  bool StdinIsInteractive() override;
  bool StdoutIsTerminal() override;
  std::string CurrentPackageFullName() override;
  // The set environment, sorted by name.
  std::vector<std::string> EnvironmentEntries() override;
  // Logs the call and answers as AnswerRelaunch said.
  base::Result<int> RunOutsidePackage(const std::string& program,
                                      const std::vector<std::string>& args,
                                      const std::u16string& environment) override;
  // $TMPDIR when set and not empty, else "/tmp", as on Linux.
  base::Result<std::string> TempDir() override;
  // Starts nothing: logs the call (DetachedStarts) when `program` is a
  // file of the tree and `working_dir` a folder, as the machine would need
  // (else "start <program>: ..." with ENOENT or ENOTDIR); the process gets
  // an ID of its own, from 100000 up.
  base::Result<std::unique_ptr<DetachedProcess>> StartDetached(
      const std::string& program, const std::vector<std::string>& args,
      const std::string& working_dir) override;
  // Logs the request (RemovalsAtRestart) and grants it.
  base::Status RemoveAtRestart(const std::string& path) override;
  // A hold when standard output is a terminal that does not refuse styled
  // output (SetStdoutTerminal, SetStyledOutputRefused); null otherwise.
  std::unique_ptr<StyledOutput> StartStyledOutput() override;
  // The next bytes of SetTerminalInput's text; 0 when it is used up.
  base::Result<size_t> ReadTerminal(char* buffer, size_t size) override;
  // Searches the tree along the double's own $PATH (SetEnv("PATH", ...)).

  struct Inode;
  struct Watched;

 private:
  class File;
  class Watch;
  class Arrivals;
  class Lock;
  class Input;
  class Output;
  class StopWatch;
  struct Resolved;

  // Wakes the removal watches of `canonical` and of every entry under it,
  // and the arrival watches of entries under it; mu_ held.
  void NotifyRemoved(const std::string& canonical);
  // Wakes the arrival watches of `canonical`; mu_ held.
  void NotifyArrived(const std::string& canonical);

  // Resolves `path` to the canonical path of its entry, following links on
  // the way and at the end when `follow_last`. The entry itself may be
  // missing (then its folder exists); `err` is the errno of a failure.
  Resolved Resolve(const std::string& path, bool follow_last) const;
  std::shared_ptr<Inode> Lookup(const std::string& canonical) const;
  void AddNode(const std::string& path, std::shared_ptr<Inode> node);
  bool HasChildren(const std::string& canonical) const;

  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Inode>> nodes_;  // canonical path -> entry
  std::set<std::shared_ptr<Watched>> watches_;
  std::set<std::shared_ptr<Watched>> awaited_;
  FakeClock clock_;
  FakeRunner runner_;
  std::map<std::string, std::string, std::less<>> env_;
  std::set<pid_t> running_;
  std::string executable_ = "/usr/bin/tervak-mcp";
  std::string working_dir_ = "/";
  bool stdin_interactive_ = false;
  bool stdout_terminal_ = false;
  bool styled_output_refused_ = false;
  std::string terminal_input_;
  int styled_output_starts_ = 0;
  // Shared with the holds, which may outlive a lock of mu_.
  std::shared_ptr<std::atomic<int>> live_styled_outputs_ = std::make_shared<std::atomic<int>>(0);
  pid_t process_id_ = 4242;
  std::string stdin_data_;
  std::string stdout_text_;
  // Held while a stop callback runs, so that a watch's end waits for it.
  std::mutex stop_mu_;
  std::function<void()> on_stop_;  // guarded by stop_mu_
  std::string package_;
  base::Result<int> relaunch_answer_ = base::Error("app packages do not exist on linux");
  std::vector<Relaunch> relaunches_;
  std::vector<DetachedStart> detached_;
  std::vector<std::string> removals_at_restart_;
};

// An Env that hands every call to another one; derive from it to replace a
// few operations (a fake runner over real files, say).
class ForwardingEnv : public Env {
 public:
  explicit ForwardingEnv(Env& target) : target_(target) {}

  base::Result<std::string> ReadFileBounded(const std::string& path, size_t limit,
                                            std::string* opened_path = nullptr) override;
  base::Result<FileInfo> Lstat(const std::string& path) override;
  base::Result<FileInfo> Stat(const std::string& path) override;
  base::Result<std::vector<DirEntry>> ReadDir(const std::string& path) override;
  base::Result<std::string> RealPath(const std::string& path) override;
  base::Result<std::unique_ptr<WritableFile>> CreateExclusive(const std::string& path,
                                                              mode_t mode) override;
  base::Status Chmod(const std::string& path, mode_t mode) override;
  base::Status Rename(const std::string& from, const std::string& to) override;
  base::Status Link(const std::string& from, const std::string& to) override;
  base::Status SyncDir(const std::string& dir) override;
  base::Status RemoveFile(const std::string& path) override;
  base::Status RemoveDir(const std::string& path) override;
  base::Status MakeDir(const std::string& path, mode_t mode) override;
  base::Result<FileInfo> SetDirTime(const std::string& path, base::TimePoint modified,
                                    const FileInfo* expected) override;
  base::Result<std::unique_ptr<EntryWatch>> WatchRemoval(const std::string& path) override;
  base::Result<std::unique_ptr<ArrivalWatcher>> WatchArrivals() override;
  base::Result<std::unique_ptr<FileLock>> LockFile(const std::string& path, bool create) override;
  base::TimePoint Now() override;
  std::chrono::steady_clock::time_point MonotonicNow() override;
  void SleepFor(std::chrono::nanoseconds d) override;
  base::Result<CommandResult> Run(const Command& command) override;
  base::Result<bool> WaitForProcessExit(pid_t pid, std::chrono::nanoseconds timeout) override;
  pid_t ProcessId() override;
  base::Result<std::unique_ptr<StandardInput>> OpenStandardInput() override;
  base::Result<std::unique_ptr<StandardOutput>> OpenStandardOutput() override;
  base::Result<std::unique_ptr<StopRequestWatch>> WatchStopRequests(
      std::function<void()> on_stop) override;
  std::optional<std::string> Getenv(std::string_view name) override;
  base::Result<std::string> HomeDir() override;
  base::Result<std::string> ExecutablePath() override;
  base::Result<std::string> WorkingDir() override;
  bool StdinIsInteractive() override;
  bool StdoutIsTerminal() override;
  std::string CurrentPackageFullName() override;
  std::vector<std::string> EnvironmentEntries() override;
  base::Result<int> RunOutsidePackage(const std::string& program,
                                      const std::vector<std::string>& args,
                                      const std::u16string& environment) override;
  base::Result<std::string> TempDir() override;
  base::Result<std::unique_ptr<DetachedProcess>> StartDetached(
      const std::string& program, const std::vector<std::string>& args,
      const std::string& working_dir) override;
  base::Status RemoveAtRestart(const std::string& path) override;
  std::unique_ptr<StyledOutput> StartStyledOutput() override;
  base::Result<size_t> ReadTerminal(char* buffer, size_t size) override;

 protected:
  Env& target() { return target_; }

 private:
  Env& target_;
};

// The kinds of operation ErrorEnv counts and fails.
enum class Op {
  kOpen,   // ReadFileBounded's open, CreateExclusive
  kRead,   // ReadFileBounded's read
  kWrite,  // WritableFile::Append
  kSync,   // WritableFile::Sync, SyncDir
  kClose,  // WritableFile::Close
  kChmod,
  kRename,
  kLink,
  kMkdir,  // MakeDir (and so each folder MakeDirs makes)
  kReadDir,
  kStat,    // Lstat, Stat
  kUnlink,  // RemoveFile
  kRmdir,   // RemoveDir
  kRealPath,
  kRun,        // Run, RunOutsidePackage
  kWait,       // WaitForProcessExit
  kWatch,      // WatchRemoval
  kArrival,    // WatchArrivals, and each Watch of the watcher it makes
  kLock,       // LockFile
  kDirTime,    // SetDirTime
  kDetach,     // StartDetached
  kRelease,    // DetachedProcess::Release of a process StartDetached made
  kAtRestart,  // RemoveAtRestart
  kTerminal,   // ReadTerminal
  kCount_,
};

// An Env that wraps another and fails chosen operations with a chosen
// errno, the error text the real call would give ("rename a b: no space
// left on device"); the wrapped Env is not called for a failed operation.
// Counts start when the ErrorEnv is made or Reset. Thread-safe.
class ErrorEnv : public ForwardingEnv {
 public:
  explicit ErrorEnv(Env& target) : ForwardingEnv(target) {}

  // Fails the `nth` (1-based) operation of kind `op` with `errnum`; with
  // `sticky`, that one and every later one.
  void Fail(Op op, int nth, int errnum, bool sticky = false);
  // How many operations of kind `op` were attempted, failed ones included.
  int Count(Op op) const;
  // Forgets faults and counts.
  void Reset();

  base::Result<std::string> ReadFileBounded(const std::string& path, size_t limit,
                                            std::string* opened_path = nullptr) override;
  base::Result<FileInfo> Lstat(const std::string& path) override;
  base::Result<FileInfo> Stat(const std::string& path) override;
  base::Result<std::vector<DirEntry>> ReadDir(const std::string& path) override;
  base::Result<std::string> RealPath(const std::string& path) override;
  base::Result<std::unique_ptr<WritableFile>> CreateExclusive(const std::string& path,
                                                              mode_t mode) override;
  base::Status Chmod(const std::string& path, mode_t mode) override;
  base::Status Rename(const std::string& from, const std::string& to) override;
  base::Status Link(const std::string& from, const std::string& to) override;
  base::Status SyncDir(const std::string& dir) override;
  base::Status RemoveFile(const std::string& path) override;
  base::Status RemoveDir(const std::string& path) override;
  base::Status MakeDir(const std::string& path, mode_t mode) override;
  // Fails as the change would: "futimens <path>: ...", nothing changed.
  base::Result<FileInfo> SetDirTime(const std::string& path, base::TimePoint modified,
                                    const FileInfo* expected) override;
  base::Result<std::unique_ptr<EntryWatch>> WatchRemoval(const std::string& path) override;
  // Fails as the machine would: the watcher's making with "inotify_init1:
  // ...", a Watch with "inotify_add_watch <folder>: ...".
  base::Result<std::unique_ptr<ArrivalWatcher>> WatchArrivals() override;
  // Fails as the flock step would: "flock <path>: ...", nothing made.
  base::Result<std::unique_ptr<FileLock>> LockFile(const std::string& path, bool create) override;
  base::Result<CommandResult> Run(const Command& command) override;
  // Fails as starting the child would: "start <program>: ...".
  base::Result<int> RunOutsidePackage(const std::string& program,
                                      const std::vector<std::string>& args,
                                      const std::u16string& environment) override;
  base::Result<bool> WaitForProcessExit(pid_t pid, std::chrono::nanoseconds timeout) override;
  // Fails the start ("start <program>: ..."), or later the Release of what
  // it started ("release <program>: ...").
  base::Result<std::unique_ptr<DetachedProcess>> StartDetached(
      const std::string& program, const std::vector<std::string>& args,
      const std::string& working_dir) override;
  base::Status RemoveAtRestart(const std::string& path) override;
  // Fails as read(2) would: "read standard input: ...".
  base::Result<size_t> ReadTerminal(char* buffer, size_t size) override;

  // The errno to fail this operation with, if it is to fail; counts it.
  // Public for the wrapped files' use.
  std::optional<int> Next(Op op);

 private:
  struct Fault {
    int nth = 0;
    int errnum = 0;
    bool sticky = false;
  };
  mutable std::mutex mu_;
  std::array<int, static_cast<size_t>(Op::kCount_)> counts_{};
  std::multimap<Op, Fault> faults_;
};

}  // namespace tervak::platform::testing

#endif  // TERVAK_PLATFORM_ENV_TESTING_H_
