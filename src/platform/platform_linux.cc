/*
 * Gives the build's OS and "os/arch" texts from compiler macros, reporting "unknown" for any
 * target those macros do not match.
 */
#include "platform/platform.h"

namespace tervak::platform {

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

}  // namespace tervak::platform
