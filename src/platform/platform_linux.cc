#include <unistd.h>

#include "platform/platform.h"

namespace tervak::platform {
namespace {

class LinuxPlatform final : public Platform {
 public:
  base::Result<std::string> UserConfigDir() const override {
    return Env::Default().UserConfigDir();
  }
  base::Result<std::string> HomeDir() const override { return Env::Default().HomeDir(); }
  base::Result<std::string> ExecutablePath() const override {
    return Env::Default().ExecutablePath();
  }
  // isatty, as this interface always answered; Env::StdinIsInteractive is
  // the character-device test the commands use.
  bool StdinIsTerminal() const override { return isatty(STDIN_FILENO) == 1; }
  std::string CurrentPackage() const override { return std::string(); }
  std::optional<std::string> Getenv(std::string_view name) const override {
    return Env::Default().Getenv(name);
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

const Platform& Default() {
  static const LinuxPlatform platform;
  return platform;
}

base::Status ReplaceFile(const std::string& source, const std::string& destination) {
  return Env::Default().ReplaceFile(source, destination);
}

}  // namespace tervak::platform
