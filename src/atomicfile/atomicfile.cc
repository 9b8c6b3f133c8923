#include "atomicfile/atomicfile.h"

#include <filesystem>

namespace tervak::atomicfile {

base::Status Replace(platform::Env& env, const std::string& source,
                     const std::string& destination) {
  return env.ReplaceFile(source, destination);
}

base::Status Write(platform::Env& env, const std::string& destination,
                   std::string_view data, mode_t permission) {
  if (destination.find('\0') != std::string::npos) {
    return base::Error::Wrap(
        "create destination directory",
        base::Error("invalid argument: path contains a NUL byte"));
  }
  std::string dir = std::filesystem::path(destination).parent_path().string();
  if (dir.empty()) dir = ".";
  if (base::Status st = env.MakeDirs(dir, 0755); !st.ok()) {
    return base::Error::Wrap("create destination directory",
                             std::move(st).error());
  }
  return env.WriteFileAtomic(destination, data,
                             platform::WriteOptions{.mode = permission});
}

}  // namespace tervak::atomicfile
