#include "clientsetup/discovery.h"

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

// Whether `name` matches the shell pattern `pattern` as fnmatch(3) with
// no flags matches it in the C locale: "*" any run of bytes, "?" one byte,
// "[...]" one byte of a set ("!" or "^" first negates it, "a-z" a range,
// a "]" first is a member), "\\" makes the next byte literal. The caller
// has refused malformed patterns (see Malformed).
bool MatchElement(std::string_view pattern, std::string_view name) {
  size_t p = 0, n = 0;
  // Where to resume after the last "*": its pattern position and the
  // name position it has taken up to.
  size_t star_p = std::string_view::npos, star_n = 0;
  while (n < name.size()) {
    if (p < pattern.size()) {
      const char c = pattern[p];
      if (c == '*') {
        star_p = ++p;
        star_n = n;
        continue;
      }
      if (c == '?') {
        ++p;
        ++n;
        continue;
      }
      if (c == '[') {
        size_t q = p + 1;
        const bool negate = q < pattern.size() && (pattern[q] == '!' || pattern[q] == '^');
        if (negate) ++q;
        bool member = false;
        const unsigned char b = static_cast<unsigned char>(name[n]);
        for (bool first = true; q < pattern.size() && (first || pattern[q] != ']'); first = false) {
          unsigned char lo = static_cast<unsigned char>(pattern[q]);
          if (lo == '\\' && q + 1 < pattern.size()) lo = static_cast<unsigned char>(pattern[++q]);
          ++q;
          unsigned char hi = lo;
          if (q + 1 < pattern.size() && pattern[q] == '-' && pattern[q + 1] != ']') {
            hi = static_cast<unsigned char>(pattern[q + 1]);
            if (hi == '\\' && q + 2 < pattern.size()) {
              hi = static_cast<unsigned char>(pattern[q + 2]);
              ++q;
            }
            q += 2;
          }
          if (lo <= b && b <= hi) member = true;
        }
        if (member != negate) {
          p = q + 1;  // past the closing "]"
          ++n;
          continue;
        }
      } else {
        const char literal = c == '\\' && p + 1 < pattern.size() ? pattern[p + 1] : c;
        if (literal == name[n]) {
          p += c == '\\' && p + 1 < pattern.size() ? 2 : 1;
          ++n;
          continue;
        }
      }
    }
    // A mismatch: the last "*" takes one more byte, or there is no match.
    if (star_p == std::string_view::npos) return false;
    p = star_p;
    n = ++star_n;
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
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
    if (!MatchElement(element, entry.name)) continue;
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
