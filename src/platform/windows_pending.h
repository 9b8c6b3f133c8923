// platform: stand-ins for the Windows process runner and console facts
// while process_windows.h and console_windows.h are not in the tree; each
// half goes away by itself when its header arrives. Windows builds only.
#ifndef TERVAK_PLATFORM_WINDOWS_PENDING_H_
#define TERVAK_PLATFORM_WINDOWS_PENDING_H_

#include <sys/types.h>

#include <chrono>

#include "base/result.h"
#include "platform/env.h"

namespace tervak::platform::windows {

#if !__has_include("platform/process_windows.h")
// Fail with "start <program>: not supported on windows yet".
base::Result<CommandResult> Run(const Command& command);
// Fails with "wait for process <pid>: not supported on windows yet".
base::Result<bool> WaitForProcessExit(pid_t pid, std::chrono::nanoseconds timeout);
#endif

#if !__has_include("platform/console_windows.h")
// Whether GetConsoleMode succeeds on standard input.
bool StdinIsInteractive();
// Whether GetConsoleMode succeeds on standard output.
bool StdoutIsTerminal();
#endif

}  // namespace tervak::platform::windows

#endif  // TERVAK_PLATFORM_WINDOWS_PENDING_H_
