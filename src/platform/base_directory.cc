#include "platform/base_directory.h"

#include <algorithm>
#include <optional>
#include <vector>

namespace tervak::platform {
namespace {

bool IsSeparator(char c, OS os) { return c == '/' || (os == OS::kWindows && c == '\\'); }

bool IsASCIILetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

size_t VolumeNameLength(std::string_view path, OS os) {
  if (os != OS::kWindows) return 0;
  if (path.size() >= 2 && path[1] == ':' && IsASCIILetter(path[0])) return 2;
  // \\server\share: two separators, then two non-empty elements.
  if (path.size() < 5 || !IsSeparator(path[0], os) || !IsSeparator(path[1], os) ||
      IsSeparator(path[2], os)) {
    return 0;
  }
  size_t i = 3;
  while (i < path.size() && !IsSeparator(path[i], os)) ++i;
  if (i + 1 >= path.size() || IsSeparator(path[i + 1], os)) return 0;
  ++i;
  while (i < path.size() && !IsSeparator(path[i], os)) ++i;
  return i;
}

std::string CleanPath(std::string_view path, OS os) {
  const size_t volume_size = VolumeNameLength(path, os);
  std::string volume(path.substr(0, volume_size));
  std::replace(volume.begin(), volume.end(), '\\', '/');
  path.remove_prefix(volume_size);
  if (path.empty()) return volume_size > 2 ? volume : volume + ".";
  const bool rooted = IsSeparator(path.front(), os);
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && IsSeparator(path[i], os)) ++i;
    size_t j = i;
    while (j < path.size() && !IsSeparator(path[j], os)) ++j;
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
  std::string out = volume;
  if (rooted) out += '/';
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  if (!rooted && parts.empty()) out += '.';
  return out;
}

std::string DisplayPath(std::string_view path, OS os) {
  std::string out(path);
  if (os == OS::kWindows) std::replace(out.begin(), out.end(), '/', '\\');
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
