/*
 * Sits as a thin layer over the platform Env. Write refuses NUL paths, makes the destination
 * folder and hands the rest to Env::WriteFileAtomic. The stale-file helpers find temporary files
 * that a dead writer left behind, judging each by exact name form, entry type and age, and remove
 * them.
 */
#include "atomicfile/atomicfile.h"

#include <algorithm>
#include <cerrno>

#include "platform/path.h"

namespace tervak::atomicfile {

base::Status Replace(platform::Env& env, const std::string& source,
                     const std::string& destination) {
  return env.ReplaceFile(source, destination);
}

base::Status Write(platform::Env& env, const std::string& destination, std::string_view data,
                   mode_t permission) {
  // The mode-only form is the options form with every other option left at its default.
  return Write(env, destination, data, platform::WriteOptions{.mode = permission});
}

base::Status Write(platform::Env& env, const std::string& destination, std::string_view data,
                   const platform::WriteOptions& options) {
  // Checked before MakeDirs, so no folder named after the text before the NUL is ever made. The
  // error prefix matches that of a MakeDirs failure.
  if (destination.find('\0') != std::string::npos) {
    return base::Error::Wrap("create destination directory",
                             base::Error("invalid argument: path contains a NUL byte"));
  }
  const std::string dir = platform::PathDir(destination);
  if (base::Status st = env.MakeDirs(dir, 0755); !st.ok()) {
    return base::Error::Wrap("create destination directory", std::move(st).error());
  }
  return env.WriteFileAtomic(destination, data, options);
}

bool IsTemporaryFileName(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix)) return false;
  // What follows the prefix must be exactly kStagedFileHexDigits characters, each 0-9 or a-f.
  // Upper case, an extension or an empty rest all fail.
  const std::string_view digits = name.substr(prefix.size());
  return digits.size() == platform::kStagedFileHexDigits &&
         std::all_of(digits.begin(), digits.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool IsStaleTemporaryFile(platform::Env& env, const std::string& dir, std::string_view name,
                          std::string_view prefix) {
  if (!IsTemporaryFileName(name, prefix)) return false;
  base::Result<platform::FileInfo> info = env.Lstat(platform::JoinPath(dir, name));
  // Lstat judges a link as a link, so only a regular file counts. An entry that vanished or cannot
  // be read counts as none.
  if (!info.ok() || info->type != platform::FileType::kRegular) return false;
  // The later of the modification and status-change times is used, so any recent change to the
  // file keeps it fresh.
  const base::TimePoint last = std::max(info->modified, info->changed);
  return env.Now() - last > kStaleTemporaryAge;
}

base::Result<int> RemoveStaleTemporaryFiles(platform::Env& env, const std::string& dir,
                                            std::initializer_list<std::string_view> prefixes) {
  base::Result<std::vector<platform::DirEntry>> entries = env.ReadDir(dir);
  if (!entries.ok()) {
    // No folder means nothing to remove, so the result is zero rather than an error.
    if (platform::ErrnoOf(entries.error()) == ENOENT) return 0;
    return std::move(entries).error();
  }
  int removed = 0;
  for (const platform::DirEntry& e : *entries) {
    if (std::none_of(prefixes.begin(), prefixes.end(), [&](std::string_view prefix) {
          return IsStaleTemporaryFile(env, dir, e.name, prefix);
        })) {
      continue;
    }
    base::Status st = env.RemoveFile(platform::JoinPath(dir, e.name));
    if (st.ok()) {
      ++removed;
    } else if (platform::ErrnoOf(st.error()) != ENOENT) {
      return std::move(st).error();
    }
  }
  return removed;
}

}  // namespace tervak::atomicfile
