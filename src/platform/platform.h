// platform: the older Platform interface, now thin forwards to Env (env.h);
// kept until its last callers take an Env&.
#ifndef TERVAK_PLATFORM_PLATFORM_H_
#define TERVAK_PLATFORM_PLATFORM_H_

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/env.h"

namespace tervak::platform {

// The build's platform text, "os/arch" ("linux/amd64" here). Every report
// that names the platform prints this one constant.
std::string_view BuildPlatform();
// The operating system part alone ("linux").
std::string_view BuildOS();

class Platform {
 public:
  virtual ~Platform() = default;

  // The user configuration folder: $XDG_CONFIG_HOME when it is absolute,
  // else $HOME/.config. Fails when neither can be determined.
  virtual base::Result<std::string> UserConfigDir() const = 0;
  // The user's home folder ($HOME, else the password database).
  virtual base::Result<std::string> HomeDir() const = 0;
  // The running executable's absolute path.
  virtual base::Result<std::string> ExecutablePath() const = 0;
  // Whether standard input is an interactive terminal.
  virtual bool StdinIsTerminal() const = 0;
  // The app package the process runs in; always empty here, since this
  // operating system has no app packages.
  virtual std::string CurrentPackage() const = 0;
  // Environment lookup (nullopt when unset).
  virtual std::optional<std::string> Getenv(std::string_view name) const = 0;
};

// The real platform of this machine, forwarding to Env::Default().
const Platform& Default();

// Env::Default().ReplaceFile: moves `source` over `destination` in one step
// and returns only after the move is on disk (the folder is flushed too). A
// path holding a NUL byte is refused.
base::Status ReplaceFile(const std::string& source,
                         const std::string& destination);

}  // namespace tervak::platform

#endif  // TERVAK_PLATFORM_PLATFORM_H_
