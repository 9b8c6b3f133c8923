// projects: helpers the Arvelo pipeline shares for walking a document as a
// generic JSON tree: problem paths, and Section and Pattern iteration.
#ifndef TERVAK_PROJECTS_ARVELO_TREE_H_
#define TERVAK_PROJECTS_ARVELO_TREE_H_

#include <cstddef>
#include <string>
#include <string_view>

#include "json/value.h"

namespace tervak::projects::arvelo_tree {

inline constexpr std::string_view kPrefix = "arvelo";

// "arvelo.<key>".
inline std::string TopPath(std::string_view key) {
  std::string out(kPrefix);
  out += '.';
  out += key;
  return out;
}

// "<path>.<key>".
inline std::string Field(std::string_view path, std::string_view key) {
  std::string out;
  out.reserve(path.size() + 1 + key.size());
  out += path;
  out += '.';
  out += key;
  return out;
}

// "<path>[<index>]".
inline std::string Index(std::string_view path, size_t index) {
  std::string out(path);
  out += '[';
  out += std::to_string(index);
  out += ']';
  return out;
}

// "<path>.<key>[<index>]".
inline std::string Element(std::string_view path, std::string_view key, size_t index) {
  return Index(Field(path, key), index);
}

inline std::string SectionPath(size_t i) { return Element(kPrefix, "sections", i); }

inline std::string PatternPath(std::string_view section_path, size_t j) {
  return Element(section_path, "sequence", j);
}

// A member that is present and not null.
inline bool Present(const json::Value& object, std::string_view key) {
  const json::Value* v = object.Find(key);
  return v != nullptr && !v->is_null();
}

// Calls fn(section, S) for every Section of the document that is an object,
// in order, and stops when fn returns false. Returns false when stopped.
template <class Fn>
bool ForEachSection(json::Value& document, Fn&& fn) {
  json::Value* sections = document.Find("sections");
  if (sections == nullptr || !sections->is_array()) return true;
  auto& items = sections->items();
  for (size_t i = 0; i < items.size(); ++i) {
    if (!items[i].is_object()) continue;
    if (!fn(items[i], SectionPath(i))) return false;
  }
  return true;
}

// Calls fn(pattern, P) for every Pattern of the Section's `sequence` that is
// an object, in order, and stops when fn returns false.
template <class Fn>
bool ForEachPattern(json::Value& section, const std::string& section_path, Fn&& fn) {
  json::Value* sequence = section.Find("sequence");
  if (sequence == nullptr || !sequence->is_array()) return true;
  auto& items = sequence->items();
  for (size_t j = 0; j < items.size(); ++j) {
    if (!items[j].is_object()) continue;
    if (!fn(items[j], PatternPath(section_path, j))) return false;
  }
  return true;
}

// Both walks together: fn(pattern, P) for every object Pattern of every
// object Section.
template <class Fn>
bool ForEachSectionPattern(json::Value& document, Fn&& fn) {
  return ForEachSection(document, [&](json::Value& section, const std::string& s) {
    return ForEachPattern(section, s, fn);
  });
}

}  // namespace tervak::projects::arvelo_tree

#endif  // TERVAK_PROJECTS_ARVELO_TREE_H_
