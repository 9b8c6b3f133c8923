// platform: what every Windows source of platform shares: UTF-8 and UTF-16
// conversion at the system's boundary, and Windows error codes as our
// errors. Windows builds only.
#ifndef TERVAK_PLATFORM_WINDOWS_UTIL_H_
#define TERVAK_PLATFORM_WINDOWS_UTIL_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tervak::platform::windows {

// UTF-8 to UTF-16 for the W functions. Invalid UTF-8 becomes U+FFFD, so a
// path never turns into a different valid one.
std::wstring Widen(std::string_view utf8);
// UTF-16 from the system to UTF-8; an unpaired surrogate becomes U+FFFD.
std::string Narrow(std::wstring_view utf16);

// `path` as the W functions take it: "/" turned into "\". Paths are built
// with "/" inside the program; Windows accepts both, but the long-path
// prefix and the texts we print want "\".
std::wstring NativePath(std::string_view path);

// The errno value that callers test for a Windows error code (ENOENT for
// ERROR_FILE_NOT_FOUND and ERROR_PATH_NOT_FOUND, EEXIST, EACCES, ENOTEMPTY,
// EAGAIN for a sharing or lock violation, errors 32 and 33, which is how
// Env's contracts name a busy file, ...); EIO when none fits.
int ErrnoFromWindowsError(uint32_t code);

// An error for a failed Windows call: "<what>: <the system's message, first
// letter lowered, without its final period and line break>", carrying the
// errno of ErrnoFromWindowsError so that callers written against errno
// values (ENOENT, EEXIST, ...) take the same decisions on both systems.
base::Error WindowsError(std::string what, uint32_t code);
// The same for GetLastError().
base::Error LastWindowsError(std::string what);

}  // namespace tervak::platform::windows

#endif  // TERVAK_PLATFORM_WINDOWS_UTIL_H_
