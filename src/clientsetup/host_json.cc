/*
 * Reads and rewrites JSON host files where they really are: a link is resolved to its target, and
 * a rewrite keeps that file's permission bits. EditHostFile resolves the path, notes the file's
 * identity and bytes, and asks the caller's editor for new text. It then gives atomicfile::Write a
 * check that runs before the rename, and a tagged refusal sends the loop round again.
 * EditHostJSONObject adds parsing and indented output on top.
 */
#include "clientsetup/host_json.h"

#include <cerrno>
#include <memory>
#include <utility>

#include "atomicfile/atomicfile.h"
#include "base/strings.h"
#include "base/time.h"
#include "json/reader.h"
#include "json/writer.h"
#include "platform/path.h"

namespace tervak::clientsetup {

namespace {

// Marks the before-rename refusal, so EditHostFile retries on it and returns every other write
// error.
constexpr std::string_view kTagChanged = "clientsetup.host-file-changed";

// Where a write of `path` lands and with which mode: a link's target
// keeping the target's mode, an existing file keeping its own, else a new
// file with 0600.
struct WriteTarget {
  std::string path;
  mode_t mode = 0600;
};

// An Lstat error of any kind, or a type that is neither link nor regular file, keeps the given
// path and 0600. Masking with 07777 drops the file-type bits and keeps the permissions plus the
// setuid, setgid and sticky bits.
base::Result<WriteTarget> ResolveWrite(platform::Env& env, std::string path) {
  WriteTarget out{std::move(path), 0600};
  base::Result<platform::FileInfo> link = env.Lstat(out.path);
  if (link.ok() && link->type == platform::FileType::kSymlink) {
    ASSIGN_OR_RETURN(std::string target_path, env.RealPath(out.path));
    ASSIGN_OR_RETURN(platform::FileInfo target, env.Stat(target_path));
    out.path = std::move(target_path);
    out.mode = target.mode & 07777;
  } else if (link.ok() && link->type == platform::FileType::kRegular) {
    // The person chose who may read their file; a rewrite keeps that.
    out.mode = link->mode & 07777;
  }
  return out;
}

}  // namespace

base::Result<HostJSONFile> ParseHostJSONObject(std::string_view bytes, std::string_view what) {
  HostJSONFile out{json::Value::MakeObject(), false};
  if (base::TrimSpace(bytes).empty()) return out;
  const std::string context = "parse " + std::string(what);
  base::Result<json::Value> v = json::Parse(bytes);
  if (!v.ok()) return base::Error::Wrap(context, v.error());
  // An array or a scalar parses but is refused here, with the same "parse <what>" context as a
  // syntax error.
  if (!v->is_object()) {
    return base::Error::Wrap(context, base::Error("the configuration is not a JSON object"));
  }
  // Written back in the user's own member order.
  json::KeepMemberOrder(*v);
  out.object = std::move(*v);
  out.present = true;
  return out;
}

base::Result<HostJSONFile> ReadHostJSONObject(platform::Env& env, std::string path,
                                              std::string_view what) {
  // A file kept elsewhere behind a link is read (and written) there.
  base::Result<platform::FileInfo> link = env.Lstat(path);
  if (link.ok() && link->type == platform::FileType::kSymlink) {
    ASSIGN_OR_RETURN(path, env.RealPath(path));
  }
  base::Result<std::string> data = env.ReadFileBounded(path, kHostJSONLimit);
  // Only ENOENT becomes an empty object that is not present. Other read errors come back without
  // the "parse" context.
  if (!data.ok()) {
    if (platform::ErrnoOf(data.error()) == ENOENT)
      return HostJSONFile{json::Value::MakeObject(), false};
    return data.error();
  }
  return ParseHostJSONObject(*data, what);
}

base::Status EditHostFile(platform::Env& env, const std::string& path, const HostFileEditor& edit,
                          std::vector<std::string>* backups) {
  for (int attempt = 0; attempt < kHostEditAttempts; ++attempt) {
    // The path is resolved afresh on each attempt, so a link pointed elsewhere between attempts is
    // followed to its new target.
    ASSIGN_OR_RETURN(WriteTarget target, ResolveWrite(env, path));
    HostFileRead read{path, target.path, false, ""};
    // Taken before the read, so a replacement right after it shows a new device or inode later,
    // even when its bytes are the same.
    base::Result<platform::FileInfo> identity = env.Lstat(target.path);
    base::Result<std::string> data = env.ReadFileBounded(target.path, kHostJSONLimit);
    if (data.ok()) {
      read.present = true;
      read.bytes = std::move(*data);
    } else if (platform::ErrnoOf(data.error()) != ENOENT) {
      return std::move(data).error();
    }
    ASSIGN_OR_RETURN(std::optional<HostFileEdit> change, edit(read));
    if (!change) return base::Ok();

    std::string backup;
    // Still the file that was read: its identity and bytes, or its absence.
    auto unchanged = [&]() -> base::Status {
      const base::Error changed = base::Error::Tagged(std::string(kTagChanged), path + " changed");
      base::Result<platform::FileInfo> now = env.Lstat(target.path);
      if (!read.present) {
        if (now.ok() || platform::ErrnoOf(now.error()) != ENOENT) return changed;
      } else {
        if (!identity.ok() || !now.ok() || now->device != identity->device ||
            now->inode != identity->inode)
          return changed;
        base::Result<std::string> bytes = env.ReadFileBounded(target.path, kHostJSONLimit);
        if (!bytes.ok() || *bytes != read.bytes) return changed;
      }
      if (change->backup && read.present) {
        ASSIGN_OR_RETURN(backup, WriteBackupBeside(env, target.path, read.bytes));
      }
      return base::Ok();
    };
    base::Status written =
        atomicfile::Write(env, target.path, change->text,
                          platform::WriteOptions{.mode = target.mode, .before_replace = unchanged});
    // Recorded even if the write then fails, since the backup already exists on disk.
    if (!backup.empty() && backups != nullptr) backups->push_back(backup);
    if (written.ok()) return base::Ok();
    if (!written.error().Is(kTagChanged)) return written;
  }
  return base::Error(platform::DisplayPath(path) + " changed while it was edited, " +
                     std::to_string(kHostEditAttempts) + " times over; nothing was written");
}

base::Status EditHostJSONObject(platform::Env& env, const std::string& path, std::string_view what,
                                const std::function<base::Result<bool>(HostJSONFile&)>& edit,
                                std::vector<std::string>* backups) {
  // The bytes of each attempt are parsed afresh, so `edit` runs again on the newer content every
  // time the file changed. Its backup request travels with the encoded text.
  return EditHostFile(
      env, path,
      [&](const HostFileRead& read) -> base::Result<std::optional<HostFileEdit>> {
        ASSIGN_OR_RETURN(HostJSONFile file, ParseHostJSONObject(read.bytes, what));
        ASSIGN_OR_RETURN(bool write, edit(file));
        if (!write) return std::optional<HostFileEdit>();
        ASSIGN_OR_RETURN(std::string text, json::Write(file.object, {.indent = true}));
        return std::optional<HostFileEdit>(HostFileEdit{text + "\n", file.backup});
      },
      backups);
}

base::Status WriteHostJSONObject(platform::Env& env, std::string path, const json::Value& object) {
  ASSIGN_OR_RETURN(std::string text, json::Write(object, {.indent = true}));
  text += '\n';
  return WriteHostText(env, std::move(path), text);
}

base::Status WriteHostText(platform::Env& env, std::string path, std::string_view text) {
  ASSIGN_OR_RETURN(WriteTarget target, ResolveWrite(env, std::move(path)));
  // No before-rename check here, so a save made meanwhile by someone else is simply replaced.
  return atomicfile::Write(env, target.path, text, target.mode);
}

namespace {

// The first failure among Append, Sync and Close is kept, and Close runs even after a failed
// write. The folder sync makes the new name durable. On any failure the partial file is removed,
// and that removal's own result is ignored.
base::Status WriteNew(platform::Env& env, const std::string& path, std::string_view bytes,
                      std::unique_ptr<platform::WritableFile> file) {
  base::Status s = file->Append(bytes);
  if (s.ok()) s = file->Sync();
  base::Status closed = file->Close();
  if (s.ok()) s = std::move(closed);
  if (s.ok()) s = env.SyncDir(platform::PathDir(path));
  if (!s.ok()) (void)env.RemoveFile(path);
  return s;
}

}  // namespace

base::Result<std::string> WriteBackupBeside(platform::Env& env, const std::string& path,
                                            std::string_view bytes) {
  const std::string stem = path + ".backup-" + base::FormatCompactUTC(env.Now());
  const std::string context = "back up " + platform::DisplayPath(path);
  for (int n = 1;; ++n) {
    // The first name has no suffix, then "-2", "-3" and so on. CreateExclusive refuses an existing
    // name, which is what keeps a backup from being replaced.
    const std::string name = n == 1 ? stem : stem + "-" + std::to_string(n);
    base::Result<std::unique_ptr<platform::WritableFile>> file = env.CreateExclusive(name, 0600);
    // Names up to "-1000" are tried. EEXIST on that last one, or any other creation error, is
    // returned wrapped.
    if (!file.ok()) {
      // Another backup of the same second already has this name.
      if (platform::ErrnoOf(file.error()) == EEXIST && n < 1000) continue;
      return base::Error::Wrap(context, file.error());
    }
    base::Status written = WriteNew(env, name, bytes, std::move(*file));
    if (!written.ok()) return base::Error::Wrap(context, written.error());
    return name;
  }
}

}  // namespace tervak::clientsetup
