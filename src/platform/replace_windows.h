// platform: the Windows forms of the Env primitives that replace the
// running executable (the update's deferred replacement): the temporary
// folder, a detached start, a removal at the next restart. Windows builds
// only; WindowsEnv's members call these.
#ifndef TERVAK_PLATFORM_REPLACE_WINDOWS_H_
#define TERVAK_PLATFORM_REPLACE_WINDOWS_H_

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/env.h"

namespace tervak::platform::windows {

// Env::TempDir: GetTempPathW without its final "\" (a drive's root keeps
// it). Error: "GetTempPathW: ...".
base::Result<std::string> TempDir();

// Env::StartDetached: CreateProcessW of `program` (its path as it is, no
// search) with the arguments quoted as CommandLineToArgvW reads them back,
// in `working_dir`, with exactly DETACHED_PROCESS, CREATE_NEW_PROCESS_GROUP
// and CREATE_BREAKAWAY_FROM_JOB, our environment, and no handle inherited
// (so no standard streams). The thread's handle is closed at once, the
// process's by Release. Errors: "start <program>: ..." (EINVAL for a NUL
// byte; EACCES also when our job forbids breaking away), "release
// <program>: ...".
base::Result<std::unique_ptr<DetachedProcess>> StartDetached(const std::string& program,
                                                             const std::vector<std::string>& args,
                                                             const std::string& working_dir);

// Env::RemoveAtRestart: MoveFileExW(path, NULL,
// MOVEFILE_DELAY_UNTIL_REBOOT). Error: "remove at restart <path>: ..."
// (EACCES for a user who is no administrator).
base::Status RemoveAtRestart(const std::string& path);

// One argument as CommandLineToArgvW (and the C runtime) reads it back:
// as it is when it holds no space, tab, line break or double quote and is
// not empty; otherwise in double quotes, with each double quote and the
// backslashes before it, or before the closing quote, escaped.
std::wstring QuoteArgument(std::wstring_view arg);

}  // namespace tervak::platform::windows

#endif  // TERVAK_PLATFORM_REPLACE_WINDOWS_H_
