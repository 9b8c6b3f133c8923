// platform: the application-data base folder every stored file lives under,
// and the lexical path rules of the two platforms.
#ifndef TERVAK_PLATFORM_BASE_DIRECTORY_H_
#define TERVAK_PLATFORM_BASE_DIRECTORY_H_

#include <cstddef>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/env.h"
#include "platform/platform.h"

namespace tervak::platform {

// The application-data base folder: TERVAK_MCP_APP_DATA when set and not
// empty, cleaned lexically (not made absolute); otherwise the user
// configuration folder (Env::UserConfigDir). Both are read through `env`.
// Error: "resolve user configuration directory: %w".
base::Result<std::string> DefaultBaseDirectory(Env& env);

// Lexical path cleaning: repeated separators, "." elements and resolvable
// ".." elements removed ("/.." is "/"); "." for an empty result. No file
// system access. The Windows rules also take "\" as a separator and keep
// a leading volume name (see VolumeNameLength) as it is, so that
// "C:\x\..\y" and "C:/y" clean alike; the result is written with "/",
// as the program writes its paths inside (DisplayPath shows them).
std::string CleanPath(std::string_view path, OS os = kThisOS);

// The length of the volume name at the front of `path`: under the Windows
// rules a drive ("C:") or a UNC share ("\\server\share", either separator);
// 0 for none, and always 0 under the Linux rules.
size_t VolumeNameLength(std::string_view path, OS os = kThisOS);

// `path` as it is printed for people and in JSON: under the Windows rules
// every "/" becomes "\"; the Linux form is the path unchanged.
std::string DisplayPath(std::string_view path, OS os = kThisOS);

}  // namespace tervak::platform

#endif  // TERVAK_PLATFORM_BASE_DIRECTORY_H_
