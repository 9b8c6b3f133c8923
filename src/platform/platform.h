// platform: the build's platform texts, from the one constant every report
// prints, and the choice between the Linux and the Windows forms of texts
// and paths.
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

// The two forms of the texts and paths the program shows: the Windows
// program's, and the Linux one's (which every other build shares). Code
// that builds such a text takes the form as a parameter defaulting to the
// build's own, kThisOS, so that the tests of one build check both.
enum class OS { kLinux, kWindows };
inline constexpr OS kThisOS = kWindows ? OS::kWindows : OS::kLinux;

}  // namespace tervak::platform

#endif  // TERVAK_PLATFORM_PLATFORM_H_
