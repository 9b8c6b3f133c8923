/*
 * Lexical path handling under either system's rules, chosen by the OS argument, so Windows paths
 * can be processed on any build. VolumeNameLength finds a drive prefix such as "C:" or a UNC
 * prefix "\\server\share"; the other functions keep that prefix intact and split only what follows
 * at separators, which are '/' and, on Windows, also '\'. CleanPath normalizes without touching
 * the disk, and PathWithin compares two cleaned paths.
 */
#include "platform/path.h"

#include <algorithm>
#include <vector>

#include "base/strings.h"

namespace tervak::platform {
namespace {

bool IsASCIILetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// A drive volume is exactly two characters, so any longer volume came from the UNC branch.
bool IsUNCVolume(size_t volume_length) { return volume_length > 2; }

// The index of the last separator at or after `from`, or npos.
size_t LastSeparator(std::string_view path, size_t from, OS os) {
  // Stops above `from`, so separators inside a UNC volume are never returned.
  for (size_t i = path.size(); i > from; --i) {
    if (IsPathSeparator(path[i - 1], os)) return i - 1;
  }
  return std::string_view::npos;
}

}  // namespace

bool IsPathSeparator(char c, OS os) { return c == '/' || (os == OS::kWindows && c == '\\'); }

size_t VolumeNameLength(std::string_view path, OS os) {
  if (os != OS::kWindows) return 0;
  if (path.size() >= 2 && path[1] == ':' && IsASCIILetter(path[0])) return 2;
  // \\server\share: two separators, then two non-empty elements.
  if (path.size() < 5 || !IsPathSeparator(path[0], os) || !IsPathSeparator(path[1], os) ||
      IsPathSeparator(path[2], os)) {
    return 0;
  }
  // Trace "\\srv\sh\x": the server scan stops at index 5, index 6 is not a separator, the share
  // scan stops at 8, so the volume is "\\srv\sh".
  size_t i = 3;
  while (i < path.size() && !IsPathSeparator(path[i], os)) ++i;
  // A server with no share, or an empty share as in "\\srv\\x", is no volume.
  if (i + 1 >= path.size() || IsPathSeparator(path[i + 1], os)) return 0;
  ++i;
  while (i < path.size() && !IsPathSeparator(path[i], os)) ++i;
  return i;
}

std::string JoinPath(std::string_view dir, std::string_view name, OS os) {
  std::string out(dir);
  // A bare drive gets no separator, so "C:" and "x" give "C:x", relative to that drive; an empty
  // dir yields the name alone.
  const bool bare_drive = dir.size() == 2 && VolumeNameLength(dir, os) == 2;
  if (!out.empty() && !IsPathSeparator(out.back(), os) && !bare_drive) out += '/';
  out += name;
  return out;
}

std::string PathDir(std::string_view path, OS os) {
  const size_t volume = VolumeNameLength(path, os);
  const size_t last = LastSeparator(path, volume, os);
  // With no separator after the volume, "C:foo" gives "C:." and "foo" gives "."; a UNC volume is
  // returned whole as its own root.
  if (last == std::string_view::npos) {
    if (IsUNCVolume(volume)) return std::string(path);
    return std::string(path.substr(0, volume)) + ".";
  }
  size_t end = last;  // the start of the run of separators before the last element
  while (end > volume && IsPathSeparator(path[end - 1], os)) --end;
  // Only separators precede the last element, e.g. "C:\b" gives "C:\"; otherwise "C:\a\\b" trims
  // its run of separators to "C:\a".
  if (end == volume) return std::string(path.substr(0, volume + 1));
  return std::string(path.substr(0, end));
}

std::string PathBase(std::string_view path, OS os) {
  const size_t volume = VolumeNameLength(path, os);
  const size_t last = LastSeparator(path, volume, os);
  // A trailing separator gives an empty base; "C:x" gives "x".
  return std::string(path.substr(last == std::string_view::npos ? volume : last + 1));
}

bool IsAbsolutePath(std::string_view path, OS os) {
  if (os != OS::kWindows) return !path.empty() && path.front() == '/';
  const size_t volume = VolumeNameLength(path, os);
  if (volume == 0) return false;
  // A UNC path is always absolute; a drive needs a following separator, so "C:\x" is absolute and
  // "C:x" is not.
  if (IsUNCVolume(volume)) return true;
  return path.size() > volume && IsPathSeparator(path[volume], os);
}

std::string CleanPath(std::string_view path, OS os) {
  const size_t volume_size = VolumeNameLength(path, os);
  std::string volume(path.substr(0, volume_size));
  // The volume's backslashes become '/', so "\\srv\sh" comes out as "//srv/sh", matching the
  // forward slashes used for the rest.
  std::replace(volume.begin(), volume.end(), '\\', '/');
  path.remove_prefix(volume_size);
  if (path.empty()) return IsUNCVolume(volume_size) ? volume : volume + ".";
  const bool rooted = IsPathSeparator(path.front(), os);
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && IsPathSeparator(path[i], os)) ++i;
    size_t j = i;
    while (j < path.size() && !IsPathSeparator(path[j], os)) ++j;
    std::string_view elem = path.substr(i, j - i);
    i = j;
    if (elem.empty() || elem == ".") continue;
    // ".." drops the previous element unless that is itself ".."; above a root it is discarded,
    // while a relative path keeps it, so "a/../../b" becomes "../b".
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
  // A relative path that cancels out, such as "C:a\..", ends as "C:.".
  if (!rooted && parts.empty()) out += '.';
  return out;
}

bool PathWithin(std::string_view path, std::string_view base, OS os) {
  const std::string p = CleanPath(path, os);
  const std::string b = CleanPath(base, os);
  // Both must be of one kind; a relative path is never inside an absolute
  // base or the other way round.
  if (IsAbsolutePath(p, os) != IsAbsolutePath(b, os)) return false;
  // On Windows a rooted path without a drive such as "/x" is not absolute, so it passes the check
  // above and is excluded here.
  if (b == ".") {
    return p != "." && p != ".." && !p.starts_with("../") && !p.starts_with('/') &&
           VolumeNameLength(p, os) == 0;
  }
  // The trailing '/' stops "/a" from containing "/ab", and the size test excludes the base itself:
  // "/a" against "/a" gives prefix "/a/", and length 2 is not above 3.
  const std::string prefix = b.back() == '/' ? b : b + "/";
  if (p.size() <= prefix.size()) return false;
  const std::string_view head = std::string_view(p).substr(0, prefix.size());
  // Windows compares the prefix with base::EqualFold; Linux compares exactly.
  return os == OS::kWindows ? base::EqualFold(head, prefix) : head == prefix;
}

std::string DisplayPath(std::string_view path, OS os) {
  std::string out(path);
  // Only '/' is rewritten, so a Windows display path uses backslashes throughout.
  if (os == OS::kWindows) std::replace(out.begin(), out.end(), '/', '\\');
  return out;
}

}  // namespace tervak::platform
