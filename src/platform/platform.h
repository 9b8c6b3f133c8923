// platform: the build's platform texts, from the one constant every report
// prints.
#ifndef TERVAK_PLATFORM_PLATFORM_H_
#define TERVAK_PLATFORM_PLATFORM_H_

#include <string_view>

namespace tervak::platform {

// Whether this is the Windows build, for the few decisions a package above
// platform takes by platform at compile time.
#ifdef _WIN32
inline constexpr bool kWindows = true;
#else
inline constexpr bool kWindows = false;
#endif

// The build's platform text, "os/arch" ("linux/amd64", "windows/amd64"). Every report
// that names the platform prints this one constant.
std::string_view BuildPlatform();
// The operating system part alone ("linux", "windows").
std::string_view BuildOS();

}  // namespace tervak::platform

#endif  // TERVAK_PLATFORM_PLATFORM_H_
