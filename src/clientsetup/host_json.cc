#include "clientsetup/host_json.h"

#include <cerrno>
#include <utility>

#include "atomicfile/atomicfile.h"
#include "base/strings.h"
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
  mode_t mode = 0600;
  base::Result<platform::FileInfo> link = env.Lstat(path);
  if (link.ok() && link->type == platform::FileType::kSymlink) {
    ASSIGN_OR_RETURN(std::string target_path, env.RealPath(path));
    ASSIGN_OR_RETURN(platform::FileInfo target, env.Stat(target_path));
    path = std::move(target_path);
    mode = target.mode & 07777;
  }
  return atomicfile::Write(env, path, text + "\n", mode);
}

}  // namespace tervak::clientsetup
