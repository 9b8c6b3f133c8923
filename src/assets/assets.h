// assets: the integration package tree built into the executable: the
// hosts' templates, the agent skill and the icon.
#ifndef TERVAK_ASSETS_ASSETS_H_
#define TERVAK_ASSETS_ASSETS_H_

#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace tervak::assets {

// One file of the tree: its path relative to the tree's root with "/"
// separators ("skills/tervak/SKILL.md") and its bytes. Both live for the
// whole process.
struct File {
  std::string_view path;
  std::string_view data;
};

// Every file of the tree, sorted by path (bytes).
std::span<const File> Files();

// The bytes of the file at `path`; nullopt when the tree has none.
std::optional<std::string_view> Find(std::string_view path);

// The files whose path begins with `folder` + "/", in path order.
std::vector<File> Under(std::string_view folder);

// The universal agent skill, "skills/tervak/SKILL.md".
inline constexpr std::string_view kSkillPath = "skills/tervak/SKILL.md";

}  // namespace tervak::assets

#endif  // TERVAK_ASSETS_ASSETS_H_
