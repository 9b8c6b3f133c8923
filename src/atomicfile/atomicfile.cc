#include "atomicfile/atomicfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "base/crypto.h"
#include "platform/platform.h"

namespace tervak::atomicfile {
namespace {

constexpr std::string_view kTempPrefix = ".tervak-mcp-write-";

bool HasNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

base::Error NulPathError() {
  return base::Error("invalid argument: path contains a NUL byte");
}

// mkdir -p with 0755 for every folder it creates.
base::Status MakeDirs(const std::string& dir) {
  std::error_code ec;
  if (dir.empty() || std::filesystem::is_directory(dir, ec)) return base::Ok();
  std::filesystem::path p(dir);
  if (p.has_parent_path() && p.parent_path() != p) {
    TRY(MakeDirs(p.parent_path().string()));
  }
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
    return platform::ErrnoError("mkdir " + dir, errno);
  }
  if (!std::filesystem::is_directory(dir, ec)) {
    return platform::ErrnoError("mkdir " + dir, ENOTDIR);
  }
  return base::Ok();
}

// Removes the staged file on every return path unless released.
class TempGuard {
 public:
  explicit TempGuard(std::string path) : path_(std::move(path)) {}
  ~TempGuard() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  TempGuard(const TempGuard&) = delete;
  TempGuard& operator=(const TempGuard&) = delete;

 private:
  std::string path_;
};

}  // namespace

base::Status Replace(const std::string& source, const std::string& destination) {
  return platform::ReplaceFile(source, destination);
}

base::Status Write(const std::string& destination, std::string_view data,
                   mode_t permission) {
  if (HasNul(destination)) {
    return base::Error::Wrap("create destination directory", NulPathError());
  }
  std::string dir = std::filesystem::path(destination).parent_path().string();
  if (dir.empty()) dir = ".";
  if (base::Status st = MakeDirs(dir); !st.ok()) {
    return base::Error::Wrap("create destination directory", std::move(st).error());
  }

  std::string temp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    auto suffix = base::RandomBytes(8);
    if (!suffix.ok()) {
      return base::Error::Wrap("create staged file", std::move(suffix).error());
    }
    temp = dir + "/" + std::string(kTempPrefix) + base::HexEncode(*suffix);
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) {
      return base::Error::Wrap("create staged file",
                               platform::ErrnoError("open " + temp, errno));
    }
  }
  if (fd < 0) {
    return base::Error::Wrap("create staged file",
                             platform::ErrnoError("open " + temp, EEXIST));
  }
  TempGuard guard(temp);

  size_t written = 0;
  while (written < data.size()) {
    ssize_t n = ::write(fd, data.data() + written, data.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return base::Error::Wrap("write staged file",
                               platform::ErrnoError("write " + temp, err));
    }
    written += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) {
    int err = errno;
    ::close(fd);
    return base::Error::Wrap("sync staged file",
                             platform::ErrnoError("sync " + temp, err));
  }
  if (::close(fd) != 0) {
    return base::Error::Wrap("close staged file",
                             platform::ErrnoError("close " + temp, errno));
  }
  if (::chmod(temp.c_str(), permission) != 0) {
    return base::Error::Wrap("set staged file permissions",
                             platform::ErrnoError("chmod " + temp, errno));
  }
  if (base::Status st = Replace(temp, destination); !st.ok()) {
    return base::Error::Wrap("replace destination file", std::move(st).error());
  }
  return base::Ok();
}

}  // namespace tervak::atomicfile
