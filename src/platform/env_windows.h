// platform: the Windows Env, each operation on the system's W functions
// with UTF-16 paths. Windows builds only.
#ifndef TERVAK_PLATFORM_ENV_WINDOWS_H_
#define TERVAK_PLATFORM_ENV_WINDOWS_H_

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/env.h"

namespace tervak::platform {

// Env::Default() on Windows. The members are defined in env_windows.cc,
// except where a comment names the file of the free function a member
// calls. How the Windows forms meet the contracts of env.h:
//   - paths are UTF-8 inside and UTF-16 at the call ("/" becomes "\");
//     errors carry the errno that windows::ErrnoFromWindowsError maps the
//     Windows code to, so callers decide as on Linux. A sharing or lock
//     violation (errors 32 and 33) is EBUSY;
//   - a reparse point (symbolic link, junction, mount point) is what a
//     symbolic link is on Linux: Lstat reports kSymlink, ReadFileBounded
//     and LockFile refuse it as "not a regular file";
//   - permissions: Windows keeps the per-user profile's inherited access
//     list, so a mode maps only to the read-only attribute (no owner write
//     bit: read-only); Lstat and Stat report 0666 or 0444, and 0777 or
//     0555 for folders and .exe/.cmd/.bat/.com files;
//   - Rename replaces with MoveFileExW(MOVEFILE_REPLACE_EXISTING |
//     MOVEFILE_WRITE_THROUGH), which returns once the move is on disk, so
//     SyncDir has nothing left to do;
//   - FileInfo's device and inode are the volume serial number and the
//     file index; `changed` is the last write time (NTFS keeps no inode
//     change time that its W functions report).
class WindowsEnv final : public Env {
 public:
  // Puts standard input, output and error in binary mode, so that every
  // line the program writes ends in a bare line feed and input reaches it
  // as sent.
  WindowsEnv();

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
  // SetFileTime on the folder opened without following a reparse point.
  base::Result<FileInfo> SetDirTime(const std::string& path, base::TimePoint modified,
                                    const FileInfo* expected) override;

  base::Result<std::unique_ptr<EntryWatch>> WatchRemoval(const std::string& path) override;
  base::Result<std::unique_ptr<ArrivalWatcher>> WatchArrivals() override;
  base::Result<std::unique_ptr<FileLock>> LockFile(const std::string& path, bool create) override;

  base::TimePoint Now() override;
  std::chrono::steady_clock::time_point MonotonicNow() override;
  void SleepFor(std::chrono::nanoseconds d) override;

  // windows::Run and windows::WaitForProcessExit (process_windows.h).
  base::Result<CommandResult> Run(const Command& command) override;
  base::Result<bool> WaitForProcessExit(pid_t pid, std::chrono::nanoseconds timeout) override;

  // GetCurrentProcessId.
  pid_t ProcessId() override;

  // windows::CurrentPackageFullName, windows::EnvironmentEntries and
  // windows::RunOutsidePackage (process_windows.h).
  std::string CurrentPackageFullName() override;
  std::vector<std::string> EnvironmentEntries() override;
  base::Result<int> RunOutsidePackage(const std::string& program,
                                      const std::vector<std::string>& args,
                                      const std::u16string& environment) override;

  // windows::TempDir, windows::StartDetached and windows::RemoveAtRestart
  // (replace_windows.h).
  base::Result<std::string> TempDir() override;
  base::Result<std::unique_ptr<DetachedProcess>> StartDetached(
      const std::string& program, const std::vector<std::string>& args,
      const std::string& working_dir) override;
  base::Status RemoveAtRestart(const std::string& path) override;

  // ReadFile and WriteFile on the standard handles; Close of the input
  // cancels a waiting ReadFile (CancelSynchronousIo).
  base::Result<std::unique_ptr<StandardInput>> OpenStandardInput() override;
  base::Result<std::unique_ptr<StandardOutput>> OpenStandardOutput() override;
  // Ctrl+C, Ctrl+Break, the console's closing, logoff and shutdown
  // (SetConsoleCtrlHandler). For the last three the system ends the
  // process once the handler returns, so the handler holds it back until
  // the watch is destroyed (the program has stopped serving) or four
  // seconds have passed, inside the system's five.
  base::Result<std::unique_ptr<StopRequestWatch>> WatchStopRequests(
      std::function<void()> on_stop) override;

  std::optional<std::string> Getenv(std::string_view name) override;
  // %USERPROFILE%.
  base::Result<std::string> HomeDir() override;
  // GetModuleFileNameW of the program.
  base::Result<std::string> ExecutablePath() override;
  base::Result<std::string> WorkingDir() override;
  // windows::StdinIsInteractive and windows::StdoutIsTerminal
  // (console_windows.h).
  bool StdinIsInteractive() override;
  bool StdoutIsTerminal() override;
  // windows::StartStyledOutput and windows::ReadTerminal (console_windows.h).
  std::unique_ptr<StyledOutput> StartStyledOutput() override;
  base::Result<size_t> ReadTerminal(char* buffer, size_t size) override;
};

}  // namespace tervak::platform

#endif  // TERVAK_PLATFORM_ENV_WINDOWS_H_
