#include "platform/base_directory.h"

#include <optional>
#include <vector>

namespace tervak::platform {

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && path[i] == '/') ++i;
    size_t j = i;
    while (j < path.size() && path[j] != '/') ++j;
    std::string_view elem = path.substr(i, j - i);
    i = j;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
      }
      continue;
    }
    parts.push_back(elem);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  if (out.empty()) return ".";
  return out;
}

base::Result<std::string> DefaultBaseDirectory(Env& env) {
  std::optional<std::string> app_data = env.Getenv("TERVAK_MCP_APP_DATA");
  if (app_data && !app_data->empty()) return CleanPath(*app_data);
  base::Result<std::string> dir = env.UserConfigDir();
  if (!dir.ok()) {
    return base::Error::Wrap("resolve user configuration directory", std::move(dir).error());
  }
  return std::move(dir).value();
}

}  // namespace tervak::platform
