/*
 * Looks up files in the path-sorted table that Files() returns. Find binary-searches it for an
 * exact path, and Under scans it for a folder prefix.
 */
#include "assets/assets.h"

#include <algorithm>
#include <string>

namespace tervak::assets {

std::optional<std::string_view> Find(std::string_view path) {
  std::span<const File> files = Files();
  auto it = std::lower_bound(files.begin(), files.end(), path,
                             [](const File& f, std::string_view p) { return f.path < p; });
  if (it == files.end() || it->path != path) return std::nullopt;
  return it->data;
}

std::vector<File> Under(std::string_view folder) {
  // The slash keeps "templates/claude" from matching a sibling such as "templates/claudex" and
  // keeps a bare folder path out.
  const std::string prefix = std::string(folder) + "/";
  std::vector<File> out;
  for (const File& f : Files()) {
    if (f.path.starts_with(prefix)) out.push_back(f);
  }
  return out;
}

}  // namespace tervak::assets
