// packagedapp: whether the process runs inside a Windows app package and,
// for `serve`, starting the same executable again outside the package.
// The steps that decide and prepare the relaunch are portable and tested on
// every build; the package facts and the relaunch itself come from
// platform::Env (on Linux there is never a package, so nothing relaunches).
#ifndef TERVAK_PACKAGEDAPP_PACKAGEDAPP_H_
#define TERVAK_PACKAGEDAPP_PACKAGEDAPP_H_

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/env.h"

namespace tervak::packagedapp {

// The relaunch depth: the child of a relaunch gets its parent's plus one.
inline constexpr std::string_view kBreakawayVariable = "TERVAK_MCP_PACKAGE_BREAKAWAY";

// What the relaunch needs of the system; replaceable in tests.
class System {
 public:
  virtual ~System() = default;
  // The full name of the process's app package; empty when there is none.
  virtual std::string CurrentPackage() const = 0;
  virtual std::optional<std::string> Getenv(std::string_view name) const = 0;
  virtual base::Result<std::string> ExecutablePath() const = 0;
  // Starts `path` with `arguments` outside the package, with the standard
  // handles and the environment of EnvironmentBlock(depth), waits for it
  // and returns its exit code.
  virtual base::Result<int> RunOutsidePackage(const std::string& path,
                                              const std::vector<std::string>& arguments,
                                              int depth) const = 0;
};

// The system as `env` sees it: its package name, environment and
// executable, and its relaunch, to which the child's environment block
// (EnvironmentBlock of env's entries) is handed.
class EnvSystem final : public System {
 public:
  explicit EnvSystem(platform::Env& env) : env_(env) {}

  std::string CurrentPackage() const override;
  std::optional<std::string> Getenv(std::string_view name) const override;
  base::Result<std::string> ExecutablePath() const override;
  base::Result<int> RunOutsidePackage(const std::string& path,
                                      const std::vector<std::string>& arguments,
                                      int depth) const override;

 private:
  platform::Env& env_;
};

// This machine's system: EnvSystem over platform::Env::Default().
const System& DefaultSystem();

// The app package of the process (empty when none).
std::string CurrentPackage(const System& system = DefaultSystem());

struct Relaunch {
  bool relaunched = false;  // a child ran; exit with exit_code at once
  int exit_code = 0;
};

// Relaunches outside the package when the process runs inside one and the
// depth is at most 1 (the first `serve` and a first child relaunch; a child
// of depth 2 does not). `arguments` is the child's full argument list after
// the program name. Errors: "resolve executable: %w", "leave package %s:
// %w"; the caller reports them and serves inside the package.
base::Result<Relaunch> RelaunchOutsidePackage(const std::vector<std::string>& arguments,
                                              const System& system = DefaultSystem());

// The depth from the environment: a missing, unparsable or negative value
// counts as 0.
int HopCount(const System& system);
int HopCountOf(std::optional<std::string_view> value);

// Whether to relaunch: a package and a depth of at most 1.
bool CanRelaunch(std::string_view package, int depth);

// The handles a child inherits: standard input, output and error in that
// order, each once, without absent, zero or invalid (all bits set) ones.
using Handle = uintptr_t;
inline constexpr Handle kInvalidHandle = ~static_cast<Handle>(0);
bool ContainsHandle(const std::vector<Handle>& handles, Handle h);
std::vector<Handle> InheritedHandles(const std::array<std::optional<Handle>, 3>& standard_handles);

// The child's command line: the executable path and every argument, each
// quoted by the Windows argument rule, joined by single spaces.
std::string CommandLineFor(std::string_view path, const std::vector<std::string>& arguments);
// One argument quoted by that rule: "" for an empty argument; unchanged
// without a double quote, backslash, space or tab; otherwise each double
// quote escaped with the backslashes before it doubled, and an argument
// with a space or tab wrapped in double quotes, its final backslashes
// doubled.
std::string QuoteArgument(std::string_view argument);

// The child's environment block in UTF-16: every entry of `environment`
// ("NAME=value") in order except the depth variable in any letter case,
// each ended by a NUL, then the depth variable with `depth`, then one more
// NUL. An entry holding a NUL fails with "environment holds a NUL
// character".
base::Result<std::u16string> EnvironmentBlock(const std::vector<std::string>& environment,
                                              int depth);
// The process's own environment entries (Env::EnvironmentEntries).
std::vector<std::string> ProcessEnvironment();

}  // namespace tervak::packagedapp

#endif  // TERVAK_PACKAGEDAPP_PACKAGEDAPP_H_
