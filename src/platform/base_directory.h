// platform: the application-data base folder every stored file lives under.
#ifndef TERVAK_PLATFORM_BASE_DIRECTORY_H_
#define TERVAK_PLATFORM_BASE_DIRECTORY_H_

#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/env.h"

namespace tervak::platform {

// The application-data base folder: TERVAK_MCP_APP_DATA when set and not
// empty, cleaned lexically (not made absolute); otherwise the user
// configuration folder (Env::UserConfigDir). Both are read through `env`.
// Error: "resolve user configuration directory: %w".
base::Result<std::string> DefaultBaseDirectory(Env& env);

// Lexical path cleaning: repeated separators, "." elements and resolvable
// ".." elements removed ("/.." is "/"); "." for an empty result. No file
// system access.
std::string CleanPath(std::string_view path);

}  // namespace tervak::platform

#endif  // TERVAK_PLATFORM_BASE_DIRECTORY_H_
