#include "clientsetup/host_json.h"

#include <cerrno>
#include <memory>
#include <utility>

#include "atomicfile/atomicfile.h"
#include "base/strings.h"
#include "base/time.h"
#include "json/reader.h"
#include "json/writer.h"

namespace tervak::clientsetup {

base::Result<HostJSONFile> ReadHostJSONObject(platform::Env& env,
                                              std::string path,
                                              std::string_view what) {
  HostJSONFile out{json::Value::MakeObject(), false};
  // A file kept elsewhere behind a link is read (and written) there.
  base::Result<platform::FileInfo> link = env.Lstat(path);
  if (link.ok() && link->type == platform::FileType::kSymlink) {
    ASSIGN_OR_RETURN(path, env.RealPath(path));
  }
  base::Result<std::string> data = env.ReadFileBounded(path, kHostJSONLimit);
  if (!data.ok()) {
    if (platform::ErrnoOf(data.error()) == ENOENT) return out;
    return data.error();
  }
  if (base::TrimSpace(*data).empty()) return out;
  const std::string context = "parse " + std::string(what);
  base::Result<json::Value> v = json::Parse(*data);
  if (!v.ok()) return base::Error::Wrap(context, v.error());
  if (!v->is_object()) {
    return base::Error::Wrap(context,
                             base::Error("the configuration is not a JSON object"));
  }
  // Written back in the user's own member order.
  json::KeepMemberOrder(*v);
  out.object = std::move(*v);
  out.present = true;
  return out;
}

base::Status WriteHostJSONObject(platform::Env& env, std::string path,
                                 const json::Value& object) {
  ASSIGN_OR_RETURN(std::string text, json::Write(object, {.indent = true}));
  text += '\n';
  return WriteHostText(env, std::move(path), text);
}

base::Status WriteHostText(platform::Env& env, std::string path,
                           std::string_view text) {
  mode_t mode = 0600;
  base::Result<platform::FileInfo> link = env.Lstat(path);
  if (link.ok() && link->type == platform::FileType::kSymlink) {
    ASSIGN_OR_RETURN(std::string target_path, env.RealPath(path));
    ASSIGN_OR_RETURN(platform::FileInfo target, env.Stat(target_path));
    path = std::move(target_path);
    mode = target.mode & 07777;
  } else if (link.ok() && link->type == platform::FileType::kRegular) {
    // The person chose who may read their file; a rewrite keeps that.
    mode = link->mode & 07777;
  }
  return atomicfile::Write(env, path, text, mode);
}

namespace {

std::string ParentOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

base::Status WriteNew(platform::Env& env, const std::string& path,
                      std::string_view bytes,
                      std::unique_ptr<platform::WritableFile> file) {
  base::Status s = file->Append(bytes);
  if (s.ok()) s = file->Sync();
  base::Status closed = file->Close();
  if (s.ok()) s = std::move(closed);
  if (s.ok()) s = env.SyncDir(ParentOf(path));
  if (!s.ok()) (void)env.RemoveFile(path);
  return s;
}

}  // namespace

base::Result<std::string> WriteBackupBeside(platform::Env& env,
                                            const std::string& path,
                                            std::string_view bytes) {
  const std::string stem = path + ".backup-" + base::FormatCompactUTC(env.Now());
  const std::string context = "back up " + path;
  for (int n = 1;; ++n) {
    const std::string name = n == 1 ? stem : stem + "-" + std::to_string(n);
    base::Result<std::unique_ptr<platform::WritableFile>> file =
        env.CreateExclusive(name, 0600);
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
