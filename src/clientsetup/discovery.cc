#include "clientsetup/discovery.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include "base/strings.h"
#include "platform/path.h"

namespace tervak::clientsetup {
namespace {

using platform::OS;

bool IsNameChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; }

// Windows takes "\" for a separator, never for an escape.
bool HasMeta(std::string_view s, OS os) {
  return s.find_first_of(os == OS::kWindows ? "*?[" : "*?[\\") != std::string_view::npos;
}

char32_t FoldASCII(char32_t r) { return r >= 'A' && r <= 'Z' ? r - 'A' + 'a' : r; }

// Whether the set "[...]" that begins at pattern[at] holds `r`; `end`
// receives the index after its "]". Windows compares letters without
// regard to case.
bool SetHolds(std::string_view pattern, size_t at, char32_t r, OS os, size_t* end) {
  size_t i = at + 1;
  bool negated = false;
  if (i < pattern.size() && (pattern[i] == '!' || pattern[i] == '^')) {
    negated = true;
    ++i;
  }
  auto next = [&]() -> char32_t {
    if (os != OS::kWindows && pattern[i] == '\\' && i + 1 < pattern.size()) ++i;
    const base::DecodedRune d = base::DecodeRune(pattern.substr(i));
    i += static_cast<size_t>(d.width);
    return d.rune;
  };
  auto in = [&](char32_t lo, char32_t hi) {
    if (lo <= r && r <= hi) return true;
    if (os != OS::kWindows) return false;
    const char32_t other = r >= 'a' && r <= 'z' ? r - 'a' + 'A' : FoldASCII(r);
    return lo <= other && other <= hi;
  };
  bool held = false;
  bool first = true;
  while (i < pattern.size() && (first || pattern[i] != ']')) {
    first = false;
    const char32_t lo = next();
    char32_t hi = lo;
    if (i + 1 < pattern.size() && pattern[i] == '-' && pattern[i + 1] != ']') {
      ++i;
      hi = next();
    }
    held = held || in(lo, hi);
  }
  *end = i + 1;  // past the "]" (Malformed refused a set without one)
  return held != negated;
}

// Whether the one token at pattern[p] (not "*") matches the start of
// `name`; `token` and `taken` receive the sizes of both that it spans.
bool TokenMatches(std::string_view pattern, size_t p, std::string_view name, OS os, size_t* token,
                  size_t* taken) {
  if (name.empty()) return false;
  const base::DecodedRune n = base::DecodeRune(name);
  *taken = static_cast<size_t>(n.width);
  if (pattern[p] == '?') {
    *token = 1;
    return true;
  }
  if (pattern[p] == '[') {
    size_t end = p;
    const bool held = SetHolds(pattern, p, n.rune, os, &end);
    *token = end - p;
    return held;
  }
  size_t at = p;
  if (os != OS::kWindows && pattern[p] == '\\' && p + 1 < pattern.size()) ++at;
  const base::DecodedRune c = base::DecodeRune(pattern.substr(at));
  *token = at - p + static_cast<size_t>(c.width);
  // Literal text compares as bytes, so no two invalid bytes are alike.
  if (c.width != n.width) return false;
  if (pattern.substr(at, *taken) == name.substr(0, *taken)) return true;
  return os == OS::kWindows && c.width == 1 && FoldASCII(c.rune) == FoldASCII(n.rune);
}

// Whether `name` matches the wildcard `pattern` of one path element: "*"
// any run, "?" any one character, "[...]" one character of a set (negated
// by a leading "!" or "^", with "a-z" ranges, a "]" first standing for
// itself); under the Linux rules "\" takes the next character as it is.
// The Windows rules compare ASCII letters without regard to case, as its
// file names do. A leading dot is matched like any other character.
bool MatchElement(std::string_view pattern, std::string_view name, OS os) {
  size_t p = 0, n = 0;
  size_t star_p = std::string_view::npos, star_n = 0;
  while (n < name.size()) {
    size_t token = 0, taken = 0;
    if (p < pattern.size() && pattern[p] == '*') {
      star_p = ++p;
      star_n = n;
    } else if (p < pattern.size() && TokenMatches(pattern, p, name.substr(n), os, &token, &taken)) {
      p += token;
      n += taken;
    } else if (star_p != std::string_view::npos) {
      // The last "*" takes one more character.
      p = star_p;
      star_n += static_cast<size_t>(base::DecodeRune(name.substr(star_n)).width);
      n = star_n;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

// Matches `elements[i..]` below `dir` (an existing folder) into `out`.
void GlobFrom(platform::Env& env, const std::string& dir, const std::vector<std::string>& elements,
              size_t i, OS os, std::vector<std::string>& out) {
  if (i == elements.size()) {
    out.push_back(dir);
    return;
  }
  const std::string& element = elements[i];
  const bool last = i + 1 == elements.size();
  if (!HasMeta(element, os)) {
    const std::string path = platform::JoinPath(dir, element, os);
    base::Result<platform::FileInfo> info = last ? env.Lstat(path) : env.Stat(path);
    if (!info.ok()) return;
    if (!last && info->type != platform::FileType::kDirectory) return;
    GlobFrom(env, path, elements, i + 1, os, out);
    return;
  }
  base::Result<std::vector<platform::DirEntry>> entries = env.ReadDir(dir.empty() ? "." : dir);
  if (!entries.ok()) return;
  for (const platform::DirEntry& entry : *entries) {
    if (!MatchElement(element, entry.name, os)) continue;
    const std::string path = platform::JoinPath(dir, entry.name, os);
    if (!last) {
      base::Result<platform::FileInfo> info = env.Stat(path);
      if (!info.ok() || info->type != platform::FileType::kDirectory) continue;
    }
    GlobFrom(env, path, elements, i + 1, os, out);
  }
}

// Whether a "[" in the pattern is never closed, or a Linux pattern ends in
// a lone "\": such a pattern is malformed and matches nothing.
bool Malformed(std::string_view pattern, OS os) {
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '\\' && os != OS::kWindows) {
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
    if (home.ok()) text = text == "~" ? *home : platform::JoinPath(*home, text.substr(2));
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

std::vector<std::string> Glob(platform::Env& env, const std::string& pattern, OS os) {
  std::vector<std::string> out;
  std::string text = pattern;
  if (os == OS::kWindows) std::replace(text.begin(), text.end(), '\\', '/');
  if (text.empty() || Malformed(text, os)) return out;
  // A Windows volume ("C:", "//server/share") is where the walk starts.
  const size_t volume = platform::VolumeNameLength(text, os);
  std::string start = text.substr(0, volume);
  if (volume < text.size() && text[volume] == '/') start += '/';
  std::vector<std::string> elements;
  size_t from = volume;
  while (from <= text.size()) {
    size_t slash = text.find('/', from);
    if (slash == std::string::npos) slash = text.size();
    if (slash > from) elements.push_back(text.substr(from, slash - from));
    from = slash + 1;
  }
  GlobFrom(env, start, elements, 0, os, out);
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
