#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include "platform/platform.h"

namespace tervak::platform {
namespace {

class LinuxPlatform final : public Platform {
 public:
  base::Result<std::string> UserConfigDir() const override {
    std::optional<std::string> xdg = Getenv("XDG_CONFIG_HOME");
    if (xdg && !xdg->empty() && (*xdg)[0] == '/') return *xdg;
    std::optional<std::string> home = Getenv("HOME");
    if (!home || home->empty()) {
      return base::Error("neither $XDG_CONFIG_HOME nor $HOME are defined");
    }
    return *home + "/.config";
  }

  base::Result<std::string> HomeDir() const override {
    std::optional<std::string> home = Getenv("HOME");
    if (home && !home->empty()) return *home;
    struct passwd pw;
    struct passwd* result = nullptr;
    std::vector<char> buf(16384);
    if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &result) == 0 &&
        result != nullptr && result->pw_dir != nullptr && result->pw_dir[0]) {
      return std::string(result->pw_dir);
    }
    return base::Error("$HOME is not defined");
  }

  base::Result<std::string> ExecutablePath() const override {
    std::vector<char> buf(4096);
    for (;;) {
      ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
      if (n < 0) return ErrnoError("readlink /proc/self/exe", errno);
      if (static_cast<size_t>(n) < buf.size()) {
        return std::string(buf.data(), static_cast<size_t>(n));
      }
      buf.resize(buf.size() * 2);
    }
  }

  bool StdinIsTerminal() const override { return isatty(STDIN_FILENO) == 1; }

  std::string CurrentPackage() const override { return std::string(); }

  std::optional<std::string> Getenv(std::string_view name) const override {
    const char* v = std::getenv(std::string(name).c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  }
};

}  // namespace

std::string_view BuildOS() {
#if defined(__linux__)
  return "linux";
#elif defined(__APPLE__)
  return "darwin";
#else
  return "unknown";
#endif
}

std::string_view BuildPlatform() {
#if defined(__linux__) && defined(__x86_64__)
  return "linux/amd64";
#elif defined(__linux__) && defined(__aarch64__)
  return "linux/arm64";
#else
  return "unknown";
#endif
}

base::Error ErrnoError(std::string what, int errnum) {
  char buf[256];
  // GNU strerror_r returns the message pointer.
  const char* msg = strerror_r(errnum, buf, sizeof buf);
  return base::Error::System(std::move(what) + ": " + msg, errnum);
}

std::optional<int> ErrnoOf(const base::Error& e) {
  return e.Errno();
}

const Platform& Default() {
  static const LinuxPlatform platform;
  return platform;
}

base::Status ReplaceFile(const std::string& source,
                         const std::string& destination) {
  if (source.find('\0') != std::string::npos ||
      destination.find('\0') != std::string::npos) {
    return base::Error("invalid argument: path contains a NUL byte");
  }
  if (::rename(source.c_str(), destination.c_str()) != 0) {
    return ErrnoError("rename " + source + " " + destination, errno);
  }
  // Write-through: the rename is durable only once the folder is flushed.
  std::string dir = std::filesystem::path(destination).parent_path().string();
  if (dir.empty()) dir = ".";
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return ErrnoError("open " + dir, errno);
  int rc = ::fsync(fd);
  int err = errno;
  ::close(fd);
  if (rc != 0 && err != EINVAL) return ErrnoError("sync " + dir, err);
  return base::Ok();
}

}  // namespace tervak::platform
