#include "clientsetup/discovery.h"

#include <fnmatch.h>

#include <cctype>
#include <utility>

#include "base/strings.h"

namespace tervak::clientsetup {
namespace {

bool IsNameChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; }

bool HasMeta(std::string_view s) { return s.find_first_of("*?[\\") != std::string_view::npos; }

std::string JoinPath(const std::string& dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  if (dir == "/") return "/" + std::string(name);
  return dir + "/" + std::string(name);
}

// Matches `elements[i..]` below `dir` (an existing folder) into `out`.
void GlobFrom(platform::Env& env, const std::string& dir, const std::vector<std::string>& elements,
              size_t i, std::vector<std::string>& out) {
  if (i == elements.size()) {
    out.push_back(dir);
    return;
  }
  const std::string& element = elements[i];
  const bool last = i + 1 == elements.size();
  if (!HasMeta(element)) {
    const std::string path = JoinPath(dir, element);
    base::Result<platform::FileInfo> info = last ? env.Lstat(path) : env.Stat(path);
    if (!info.ok()) return;
    if (!last && info->type != platform::FileType::kDirectory) return;
    GlobFrom(env, path, elements, i + 1, out);
    return;
  }
  base::Result<std::vector<platform::DirEntry>> entries = env.ReadDir(dir.empty() ? "." : dir);
  if (!entries.ok()) return;
  for (const platform::DirEntry& entry : *entries) {
    if (::fnmatch(element.c_str(), entry.name.c_str(), 0) != 0) continue;
    const std::string path = JoinPath(dir, entry.name);
    if (!last) {
      base::Result<platform::FileInfo> info = env.Stat(path);
      if (!info.ok() || info->type != platform::FileType::kDirectory) continue;
    }
    GlobFrom(env, path, elements, i + 1, out);
  }
}

// Whether a "[" in the pattern is never closed: such a pattern is
// malformed and matches nothing.
bool Malformed(std::string_view pattern) {
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '\\') {
      if (++i == pattern.size()) return true;
    } else if (pattern[i] == '[') {
      size_t j = i + 1;
      if (j < pattern.size() && (pattern[j] == '!' || pattern[j] == '^')) ++j;
      if (j < pattern.size() && pattern[j] == ']') ++j;
      while (j < pattern.size() && pattern[j] != ']' && pattern[j] != '/') ++j;
      if (j >= pattern.size() || pattern[j] != ']') return true;
      i = j;
    }
  }
  return false;
}

}  // namespace

std::optional<std::string> ExpandCandidate(platform::Env& env, std::string_view pattern) {
  std::string text(pattern);
  if (text == "~" || base::HasPrefix(text, "~/")) {
    base::Result<std::string> home = env.HomeDir();
    if (home.ok()) text = text == "~" ? *home : JoinPath(*home, text.substr(2));
  }
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '$' || i + 1 == text.size()) {
      out += text[i];
      continue;
    }
    std::string name;
    size_t end = i + 1;
    if (text[end] == '{') {
      const size_t close = text.find('}', end);
      if (close == std::string::npos) {
        out += text[i];
        continue;
      }
      name = text.substr(end + 1, close - end - 1);
      end = close + 1;
    } else {
      while (end < text.size() && IsNameChar(text[end])) ++end;
      name = text.substr(i + 1, end - i - 1);
    }
    if (name.empty()) {
      out += text[i];
      continue;
    }
    std::optional<std::string> value = env.Getenv(name);
    if (!value || value->empty()) return std::nullopt;
    out += *value;
    i = end - 1;
  }
  return out;
}

std::vector<std::string> Glob(platform::Env& env, const std::string& pattern) {
  std::vector<std::string> out;
  if (pattern.empty() || Malformed(pattern)) return out;
  std::vector<std::string> elements;
  size_t start = 0;
  while (start <= pattern.size()) {
    size_t slash = pattern.find('/', start);
    if (slash == std::string::npos) slash = pattern.size();
    if (slash > start) elements.push_back(pattern.substr(start, slash - start));
    start = slash + 1;
  }
  GlobFrom(env, pattern[0] == '/' ? "/" : "", elements, 0, out);
  return out;
}

std::string NewestMatch(platform::Env& env, const std::vector<std::string>& patterns) {
  std::string newest;
  base::TimePoint newest_time;
  for (const std::string& pattern : patterns) {
    std::optional<std::string> expanded = ExpandCandidate(env, pattern);
    if (!expanded) continue;
    for (std::string& match : Glob(env, *expanded)) {
      base::Result<platform::FileInfo> info = env.Stat(match);
      if (!info.ok() || info->type != platform::FileType::kRegular) continue;
      if (newest.empty() || info->modified > newest_time) {
        newest = std::move(match);
        newest_time = info->modified;
      }
    }
  }
  return newest;
}

bool AnyPatternExists(platform::Env& env, const std::vector<std::string>& patterns) {
  for (const std::string& pattern : patterns) {
    std::optional<std::string> expanded = ExpandCandidate(env, pattern);
    if (!expanded) continue;
    if (!Glob(env, *expanded).empty()) return true;
    if (env.Stat(*expanded).ok()) return true;
  }
  return false;
}

}  // namespace tervak::clientsetup
