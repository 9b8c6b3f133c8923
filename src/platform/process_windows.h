// platform: child processes on Windows, the Windows forms of Env::Run, Env::WaitForProcessExit
// and the app-package members of Env, which WindowsEnv's members call. Windows builds only.
#ifndef TERVAK_PLATFORM_PROCESS_WINDOWS_H_
#define TERVAK_PLATFORM_PROCESS_WINDOWS_H_

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/result.h"
#include "platform/env.h"

namespace tervak::platform::windows {

// Env::Run. CreateProcessW with the program as the application name (no search) and a command
// line that CommandLineToArgvW reads back as the program and `args`; a batch file (.cmd, .bat)
// runs through %ComSpec% (else cmd.exe in the system folder) as BatchCommandLine says, and an
// argument that cmd cannot quote safely is refused before anything runs. Standard input is NUL,
// standard output and error are two pipes drained by two threads, each kept up to
// `output_limit`; the child inherits those three handles alone. It runs without a console
// window in a job object that kills the whole tree at the timeout (TerminateJobObject), and
// whatever of the tree still runs when the call returns or we end. The call returns once the
// child has ended and its output has closed (a grandchild may hold the pipes), or at the
// timeout. The exit code is GetExitCodeProcess's (`signal` stays 0; a tree killed at the
// timeout exits with 1). With `attach_terminal` the child gets our standard input and our
// standard error for both its outputs and our console, nothing is captured, no time limit
// applies, and Ctrl+C and Ctrl+Break reach the child while we let them pass.
// Errors: "start <program>: ..." (EINVAL for a NUL; ENOENT, EACCES, ...; the cmd.exe
// refusal), "open NUL for <program>: ...", "pipe for <program>: ...", "job for <program>:
// ...", "thread for <program>: ...", "wait <program>: ...".
base::Result<CommandResult> Run(const Command& command);

// Env::WaitForProcessExit: OpenProcess with SYNCHRONIZE and WaitForSingleObject. A process that
// does not exist counts as ended. Errors: "open process <pid>: ...", "wait for process <pid>:
// ...".
base::Result<bool> WaitForProcessExit(pid_t pid, std::chrono::nanoseconds timeout);

// Env::CurrentPackageFullName: GetCurrentPackageFullName, looked up in kernel32 at the first
// call; empty without it, outside a package (APPMODEL_ERROR_NO_PACKAGE) or on any failure.
std::string CurrentPackageFullName();

// Env::EnvironmentEntries: GetEnvironmentStringsW's entries in its order, in UTF-8 (the hidden
// "=C:=C:\..." entries of the current folder per drive included).
std::vector<std::string> EnvironmentEntries();

// Env::RunOutsidePackage: CreateProcessW suspended, with the desktop-app breakaway attribute
// for the child's whole tree, the handle-list attribute naming exactly our distinct standard
// handles (each made inheritable first), `environment` as its Unicode environment block and no
// window; assigned to a kill-on-close job (when one can be made) before its thread resumes;
// waited for without a limit. Errors as Env's contract says.
base::Result<int> RunOutsidePackage(const std::string& program,
                                    const std::vector<std::string>& args,
                                    const std::u16string& environment);

}  // namespace tervak::platform::windows

#endif  // TERVAK_PLATFORM_PROCESS_WINDOWS_H_
