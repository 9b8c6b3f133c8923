/*
 * Implements the Env members that are built from Env's own primitives (Stat, Lstat, MakeDir,
 * Rename, CreateExclusive, Chmod, SyncDir, Getenv), together with helpers that turn errno values
 * and size limits into errors. LookPath finds an executable by Linux or Windows rules: it searches
 * PATH, or tries the name alone when it holds a path, and on Windows it also tries PATHEXT
 * extensions. WriteFileAtomic stages the data in a randomly named file beside the target, then
 * writes, syncs, closes and chmods it. It renames the staged file over the target and then syncs
 * the folder, and a guard removes the staged file if any step before the rename fails.
 */
#include "platform/env.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "base/crypto.h"
#include "base/strings.h"
#include "platform/platform.h"

namespace tervak::platform {
namespace {

// A bare file name has no parent, so "config.json" gives "." and callers always receive a folder
// to sync or stage into.
std::string ParentDir(const std::string& path) {
  std::string dir = std::filesystem::path(path).parent_path().string();
  return dir.empty() ? "." : dir;
}

bool HasNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

bool IsDriveLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// "C:\x", "C:/x" or a UNC path ("\\\\server\\share"): not relative to a
// current folder or a current drive.
bool IsWindowsAbsolute(std::string_view path) {
  auto separator = [](char c) { return c == '\\' || c == '/'; };
  // The character after the colon must be a separator, so a drive-relative path such as "C:x" is
  // not absolute.
  if (path.size() >= 3 && IsDriveLetter(path[0]) && path[1] == ':' && separator(path[2])) {
    return true;
  }
  // Catches UNC paths, written with either kind of slash.
  return path.size() >= 2 && separator(path[0]) && separator(path[1]);
}

// The entries of a PATH value. Windows: split on ";", where a ";" between
// double quotes belongs to the entry and the quotes themselves are dropped.
std::vector<std::string> SplitPathList(std::string_view list, bool windows) {
  std::vector<std::string> out;
  std::string entry;
  bool quoted = false;
  for (char c : list) {
    // Each quote toggles the quoted state and is dropped: `C:\a;"C:\b;c"` gives "C:\a" and
    // "C:\b;c".
    if (windows && c == '"') {
      quoted = !quoted;
    } else if (c == (windows ? ';' : ':') && !quoted) {
      out.push_back(std::move(entry));
      entry.clear();
    } else {
      entry += c;
    }
  }
  // The last entry is always pushed, so an empty list or a trailing separator yields an empty
  // entry, which LookPath reads as ".".
  out.push_back(std::move(entry));
  return out;
}

// The executable extensions of PATHEXT in their order, lower case, each
// with its leading dot; the system's default when PATHEXT is unset or names
// none.
std::vector<std::string> WindowsExtensions(const std::optional<std::string>& pathext) {
  std::vector<std::string> out;
  const std::string text = pathext.value_or("");
  std::string_view list = text;
  while (!list.empty()) {
    // Maps npos to the end of the list, and the min at the next step keeps remove_prefix within
    // the list on the last item. For example, "EXE;.Bat" gives ".exe" and then ".bat".
    const size_t end = std::min(list.find(';'), list.size());
    std::string ext = base::ToLowerASCII(list.substr(0, end));
    list.remove_prefix(std::min(end + 1, list.size()));
    // Empty items, from ";;" or a trailing ";", are skipped and do not count toward the default.
    if (ext.empty()) continue;
    if (ext[0] != '.') ext.insert(0, ".");
    out.push_back(std::move(ext));
  }
  if (out.empty()) out = {".com", ".exe", ".bat", ".cmd"};
  return out;
}

// Removes the staged file on every failure path unless released.
class TempGuard {
 public:
  TempGuard(Env& env, std::string path) : env_(env), path_(std::move(path)) {}
  ~TempGuard() {
    // A removal failure is ignored, because the caller is already returning the error that caused
    // it.
    if (!path_.empty()) (void)env_.RemoveFile(path_);
  }
  TempGuard(const TempGuard&) = delete;
  TempGuard& operator=(const TempGuard&) = delete;
  // Called once the rename has moved the staged file, so the guard no longer removes anything.
  void Release() { path_.clear(); }

 private:
  Env& env_;
  std::string path_;
};

}  // namespace

base::Error ErrnoError(std::string what, int errnum) {
  char buf[256];
#ifdef _WIN32
  // strerror_s returns zero on success; any other result uses a fixed text.
  std::string msg = strerror_s(buf, sizeof buf, errnum) == 0 ? buf : "unknown error";
#else
  // GNU strerror_r returns the message pointer, which may not be `buf`.
  std::string msg = strerror_r(errnum, buf, sizeof buf);
#endif
  // Our error texts are lower case throughout; strerror capitalises.
  if (!msg.empty() && msg[0] >= 'A' && msg[0] <= 'Z')
    msg[0] = static_cast<char>(msg[0] - 'A' + 'a');
  // The errno value is kept in the error, so ErrnoOf can later compare it with ENOENT or EEXIST.
  return base::Error::System(std::move(what) + ": " + msg, errnum);
}

std::optional<int> ErrnoOf(const base::Error& e) { return e.Errno(); }

base::Error NotRegularFileError(const std::string& path) {
  // The tags let callers tell these cases apart without parsing the message.
  return base::Error::Tagged(std::string(kTagNotRegular), path + " is not a regular file");
}

base::Error FileTooLargeError(const std::string& path, size_t limit) {
  return base::Error::Tagged(std::string(kTagTooLarge),
                             path + " exceeds " + std::to_string(limit) + " bytes");
}

// The rules follow the build's platform; the two-argument form lets either rule set be used on any
// platform.
base::Result<std::string> Env::LookPath(std::string_view name) {
#ifdef _WIN32
  return LookPath(name, SearchRules::kWindows);
#else
  return LookPath(name, SearchRules::kLinux);
#endif
}

base::Result<std::string> Env::LookPath(std::string_view name, SearchRules rules) {
  const bool windows = rules == SearchRules::kWindows;
  // Windows runs any regular file with a PATHEXT extension; Linux needs an
  // execute bit.
  auto executable = [&](const std::string& path) {
    base::Result<FileInfo> info = Stat(path);
    // On Linux any of the owner, group or other execute bits counts.
    return info.ok() && info->type == FileType::kRegular && (windows || (info->mode & 0111) != 0);
  };
  auto accept = [&](std::string path) -> base::Result<std::string> {
    // A hit whose path is not absolute, such as one from a relative PATH entry like "bin" or from
    // an empty entry read as ".", is refused with an error.
    if (!(windows ? IsWindowsAbsolute(path) : !path.empty() && path[0] == '/')) {
      return base::Error("exec: " + base::Quote(name) +
                         ": cannot run executable found relative to current "
                         "directory");
    }
    return path;
  };
  const std::string file(name);
  // An empty name is reported as a missing file, before PATH is read at all.
  if (file.empty()) return base::Error::System("file does not exist", ENOENT);

  // The candidates for one path: itself on Linux; on Windows itself when it
  // ends in an executable extension, else itself with each extension.
  std::vector<std::string> extensions;
  if (windows) extensions = WindowsExtensions(Getenv("PATHEXT"));
  auto find = [&](const std::string& path) -> std::optional<std::string> {
    if (!windows) {
      if (executable(path)) return path;
      return std::nullopt;
    }
    const std::string lower = base::ToLowerASCII(path);
    for (const std::string& ext : extensions) {
      // A name that already ends in a PATHEXT extension is tried only as given, so "claude.cmd"
      // never becomes "claude.cmd.exe". The comparison uses the lower-cased name because the
      // extensions are lower case.
      if (base::HasSuffix(lower, ext)) {
        if (executable(path)) return path;
        return std::nullopt;
      }
    }
    // Otherwise the extensions are tried in PATHEXT order: "claude" tries "claude.com", then
    // "claude.exe", and so on, and the first executable one wins.
    for (const std::string& ext : extensions) {
      if (std::string candidate = path + ext; executable(candidate)) return candidate;
    }
    return std::nullopt;
  };

  // On Windows, a slash of either kind or a drive prefix such as "C:tool" makes the name a path,
  // so PATH is not searched; on Linux only '/' does.
  const bool has_path = windows ? file.find_first_of("\\/") != std::string::npos ||
                                      (file.size() >= 2 && IsDriveLetter(file[0]) && file[1] == ':')
                                : file.find('/') != std::string::npos;
  if (has_path) {
    if (std::optional<std::string> hit = find(file)) return accept(std::move(*hit));
    return base::Error::System("file does not exist", ENOENT);
  }
  const std::string path = Getenv("PATH").value_or("");
  for (std::string dir : SplitPathList(path, windows)) {
    // An empty entry means the current folder, so any hit found there is refused by accept.
    if (dir.empty()) dir = ".";
    std::string candidate = dir;
    if (!windows) {
      candidate += '/';
    } else if (candidate.back() != '\\' && candidate.back() != '/') {
      candidate += '\\';
    }
    candidate += file;
    // The first hit ends the search; if it is relative, the call fails instead of trying later
    // entries.
    if (std::optional<std::string> hit = find(candidate)) return accept(std::move(*hit));
  }
  return base::Error::System("file does not exist", ENOENT);
}

base::Status Env::MakeDirs(const std::string& path, mode_t mode) {
  if (path.empty()) return base::Error("mkdir: empty path");
  if (HasNul(path)) return ErrnoError("mkdir " + path, EINVAL);
  // The common case, on every atomic write: the folder is there already.
  if (base::Result<FileInfo> info = Stat(path); info.ok() && info->type == FileType::kDirectory) {
    return base::Ok();
  }
  // Windows paths mix "\" (from the system) and "/" (joined here).
  auto separator = [](char c) { return c == '/' || (kWindows && c == '\\'); };
  // i runs up to path.size(), so the whole path is the last prefix checked. Starting at 1 skips a
  // leading root "/". For "a/b/c" the prefixes are "a", "a/b" and "a/b/c".
  for (size_t i = 1; i <= path.size(); ++i) {
    if (i != path.size() && !separator(path[i])) continue;
    if (separator(path[i - 1])) continue;  // "a//b" or a trailing "/"
    const std::string prefix = path.substr(0, i);
    base::Result<FileInfo> info = Stat(prefix);
    if (info.ok()) {
      if (info->type == FileType::kDirectory) continue;
      // A prefix that exists but is not a folder can never hold the rest of the path.
      return ErrnoError("mkdir " + prefix, ENOTDIR);
    }
    const std::optional<int> stat_err = ErrnoOf(info.error());
    // Any Stat failure other than a missing entry stops the call; an error that carries no errno
    // is reported as EIO.
    if (stat_err != ENOENT) return ErrnoError("mkdir " + prefix, stat_err.value_or(EIO));
    base::Status made = MakeDir(prefix, mode);
    if (made.ok()) continue;
    if (ErrnoOf(made.error()) != EEXIST) return made;
    // Made by someone else meanwhile: fine if it is a folder.
    info = Stat(prefix);
    if (!info.ok() || info->type != FileType::kDirectory) {
      return ErrnoError("mkdir " + prefix, ENOTDIR);
    }
  }
  return base::Ok();
}

base::Status Env::ReplaceFile(const std::string& source, const std::string& destination) {
  if (HasNul(source) || HasNul(destination)) {
    return base::Error("invalid argument: path contains a NUL byte");
  }
  // TRY returns the rename's error unchanged, so the folder is synced only after a successful
  // rename.
  TRY(Rename(source, destination));
  // The rename is durable only once the folder is flushed.
  return SyncDir(ParentDir(destination));
}

base::Status Env::WriteFileAtomic(const std::string& destination, std::string_view data,
                                  const WriteOptions& options) {
  if (HasNul(destination)) {
    return base::Error::Wrap("create staged file", ErrnoError("open " + destination, EINVAL));
  }
  std::string target = destination;
  mode_t mode = options.mode;
  // When the destination is a symlink, the write goes to the link's resolved target and takes that
  // target's mode, so the link itself is kept.
  if (options.through_link) {
    base::Result<FileInfo> info = Lstat(destination);
    if (info.ok() && info->type == FileType::kSymlink) {
      base::Result<std::string> real = RealPath(destination);
      if (!real.ok()) return base::Error::Wrap("resolve link target", std::move(real).error());
      base::Result<FileInfo> target_info = Stat(*real);
      if (!target_info.ok()) {
        return base::Error::Wrap("resolve link target", std::move(target_info).error());
      }
      target = std::move(real).value();
      mode = target_info->mode;
    } else if (!info.ok() && ErrnoOf(info.error()) != ENOENT) {
      return base::Error::Wrap("resolve link target", std::move(info).error());
    }
  }
  // The staged file is created in the target's own folder, so the rename never crosses folders.
  const std::string dir = ParentDir(target);

  std::string temp;
  std::unique_ptr<WritableFile> file;
  // Up to 100 attempts, and only a name collision (EEXIST) is retried. RandomBytes is asked for
  // half of kStagedFileHexDigits because HexEncode writes two digits for each byte.
  for (int attempt = 0; attempt < 100 && file == nullptr; ++attempt) {
    base::Result<std::string> suffix = base::RandomBytes(kStagedFileHexDigits / 2);
    if (!suffix.ok()) return base::Error::Wrap("create staged file", std::move(suffix).error());
    temp = dir + "/" + std::string(kStagedFilePrefix) + base::HexEncode(*suffix);
    // Created as 0600 while the data is written; the final mode is set by the Chmod at 959.
    base::Result<std::unique_ptr<WritableFile>> created = CreateExclusive(temp, 0600);
    if (created.ok()) {
      file = std::move(created).value();
    } else if (ErrnoOf(created.error()) != EEXIST) {
      return base::Error::Wrap("create staged file", std::move(created).error());
    }
  }
  if (file == nullptr) {
    return base::Error::Wrap("create staged file", ErrnoError("open " + temp, EEXIST));
  }
  // Declared after `file`, so a failure closes the file before removing it.
  TempGuard guard(*this, temp);
  auto reset_file = [&file] { file.reset(); };

  if (base::Status st = file->Append(data); !st.ok()) {
    // The file is still open after a failed write or sync, so it is dropped here before the guard
    // removes its path.
    reset_file();
    return base::Error::Wrap("write staged file", std::move(st).error());
  }
  if (base::Status st = file->Sync(); !st.ok()) {
    reset_file();
    return base::Error::Wrap("sync staged file", std::move(st).error());
  }
  if (base::Status st = file->Close(); !st.ok()) {
    return base::Error::Wrap("close staged file", std::move(st).error());
  }
  if (base::Status st = Chmod(temp, mode); !st.ok()) {
    return base::Error::Wrap("set staged file permissions", std::move(st).error());
  }
  if (options.before_replace) {
    // The hook runs after the data is synced and closed, but before the rename. Its error is
    // returned without wrapping, and the guard still removes the staged file.
    if (base::Status st = options.before_replace(); !st.ok()) return st;
  }
  if (base::Status st = Rename(temp, target); !st.ok()) {
    return base::Error::Wrap("replace destination file", std::move(st).error());
  }
  guard.Release();
  // By this point the target has already been replaced, so a failed folder sync is reported even
  // though the new content is in place.
  if (base::Status st = SyncDir(dir); !st.ok()) {
    return base::Error::Wrap("replace destination file", std::move(st).error());
  }
  return base::Ok();
}

base::Result<std::string> Env::UserConfigDir() {
#ifdef _WIN32
  // The roaming application-data folder.
  std::optional<std::string> app_data = Getenv("APPDATA");
  if (!app_data || app_data->empty()) return base::Error("%AppData% is not defined");
  return *app_data;
#else
  std::optional<std::string> xdg = Getenv("XDG_CONFIG_HOME");
  // XDG_CONFIG_HOME is used only when it is absolute; otherwise the call falls back to
  // $HOME/.config.
  if (xdg && !xdg->empty() && (*xdg)[0] == '/') return *xdg;
  std::optional<std::string> home = Getenv("HOME");
  if (!home || home->empty()) {
    return base::Error("neither $XDG_CONFIG_HOME nor $HOME are defined");
  }
  return *home + "/.config";
#endif
}

}  // namespace tervak::platform
