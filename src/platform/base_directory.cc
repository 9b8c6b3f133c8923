/*
 * Picks the application-data folder: a non-empty TERVAK_MCP_APP_DATA, cleaned lexically, otherwise
 * the user configuration folder from the Env.
 */
#include "platform/base_directory.h"

#include <optional>

namespace tervak::platform {

base::Result<std::string> DefaultBaseDirectory(Env& env) {
  std::optional<std::string> app_data = env.Getenv("TERVAK_MCP_APP_DATA");
  // An empty value counts as unset.
  if (app_data && !app_data->empty()) return CleanPath(*app_data);
  base::Result<std::string> dir = env.UserConfigDir();
  if (!dir.ok()) {
    return base::Error::Wrap("resolve user configuration directory", std::move(dir).error());
  }
  return std::move(dir).value();
}

}  // namespace tervak::platform
