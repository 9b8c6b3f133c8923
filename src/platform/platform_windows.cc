/*
 * Fixed platform texts for the Windows build: "windows" and "windows/amd64".
 */
#include "platform/platform.h"

namespace tervak::platform {

std::string_view BuildOS() { return "windows"; }

std::string_view BuildPlatform() { return "windows/amd64"; }

}  // namespace tervak::platform
