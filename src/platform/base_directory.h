// platform: the application-data base folder every stored file lives under.
// CleanPath and the other path rules are platform/path.h's.
#ifndef TERVAK_PLATFORM_BASE_DIRECTORY_H_
#define TERVAK_PLATFORM_BASE_DIRECTORY_H_

#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/env.h"
#include "platform/path.h"

namespace tervak::platform {

// The application-data base folder: TERVAK_MCP_APP_DATA when set and not
// empty, cleaned lexically (not made absolute); otherwise the user
// configuration folder (Env::UserConfigDir). Both are read through `env`.
// Error: "resolve user configuration directory: %w".
base::Result<std::string> DefaultBaseDirectory(Env& env);

}  // namespace tervak::platform

#endif  // TERVAK_PLATFORM_BASE_DIRECTORY_H_
