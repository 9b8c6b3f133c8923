// platform: the build's platform texts, from the one constant every report
// prints.
#ifndef TERVAK_PLATFORM_PLATFORM_H_
#define TERVAK_PLATFORM_PLATFORM_H_

#include <string_view>

namespace tervak::platform {

// The build's platform text, "os/arch" ("linux/amd64" here). Every report
// that names the platform prints this one constant.
std::string_view BuildPlatform();
// The operating system part alone ("linux").
std::string_view BuildOS();

}  // namespace tervak::platform

#endif  // TERVAK_PLATFORM_PLATFORM_H_
