/*
 * Fallback forms of Run and WaitForProcessExit that always fail with ENOSYS, and console checks
 * based on GetConsoleMode; each half compiles only when the header it names cannot be included.
 */
#include "platform/windows_pending.h"

#include <windows.h>

#include <cerrno>
#include <string>

namespace tervak::platform::windows {

#if !__has_include("platform/process_windows.h")
base::Result<CommandResult> Run(const Command& command) {
  return base::Error::System("start " + command.program + ": not supported on windows yet", ENOSYS);
}

base::Result<bool> WaitForProcessExit(pid_t pid, std::chrono::nanoseconds /*timeout*/) {
  return base::Error::System(
      "wait for process " + std::to_string(pid) + ": not supported on windows yet", ENOSYS);
}
#endif

#if !__has_include("platform/console_windows.h")
namespace {
// GetConsoleMode succeeds only on a console handle, so a pipe, a file or a missing handle counts
// as no console.
bool IsConsole(DWORD which) {
  DWORD mode = 0;
  return ::GetConsoleMode(::GetStdHandle(which), &mode) != 0;
}
}  // namespace

bool StdinIsInteractive() { return IsConsole(STD_INPUT_HANDLE); }

bool StdoutIsTerminal() { return IsConsole(STD_OUTPUT_HANDLE); }
#endif

}  // namespace tervak::platform::windows
