/*
 * Decides whether a packaged process should start itself again outside its package, and prepares
 * what that child needs. RelaunchOutsidePackage reads the depth and package name through a System.
 * When CanRelaunch allows it, it resolves the executable and runs it with depth plus one.
 * EnvSystem forwards each call to a platform::Env, and before a relaunch it turns the Env's
 * entries into a UTF-16 block whose depth entry replaces any inherited one.
 */
#include "packagedapp/packagedapp.h"

#include <charconv>

#include "base/strings.h"
#include "platform/command_line.h"
#include "platform/env.h"

namespace tervak::packagedapp {
namespace {

// Code points from 0x10000 up become a surrogate pair. For example, U+1F3B9 is 0xF3B9 after the
// subtraction, giving 0xD800+0x3C = 0xD83C and 0xDC00+0x3B9 = 0xDFB9. Smaller values take one
// unit.
void AppendUTF16(std::u16string& out, std::string_view utf8) {
  while (!utf8.empty()) {
    base::DecodedRune d = base::DecodeRune(utf8);
    utf8.remove_prefix(static_cast<size_t>(d.width));
    char32_t r = d.rune;
    if (r >= 0x10000) {
      r -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (r >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (r & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(r));
    }
  }
}

}  // namespace

std::string EnvSystem::CurrentPackage() const { return env_.CurrentPackageFullName(); }

std::optional<std::string> EnvSystem::Getenv(std::string_view name) const {
  return env_.Getenv(name);
}

base::Result<std::string> EnvSystem::ExecutablePath() const { return env_.ExecutablePath(); }

base::Result<int> EnvSystem::RunOutsidePackage(const std::string& path,
                                               const std::vector<std::string>& arguments,
                                               int depth) const {
  // The block is built before the Env is asked to run anything, so an entry holding a NUL fails
  // the relaunch without starting a child.
  ASSIGN_OR_RETURN(std::u16string block, EnvironmentBlock(env_.EnvironmentEntries(), depth));
  return env_.RunOutsidePackage(path, arguments, block);
}

const System& DefaultSystem() {
  static const EnvSystem system(platform::Env::Default());
  return system;
}

std::string CurrentPackage(const System& system) { return system.CurrentPackage(); }

int HopCountOf(std::optional<std::string_view> value) {
  if (!value) return 0;
  std::string_view s = *value;
  // A leading plus is accepted here because from_chars rejects it; leading spaces are not
  // stripped, so " 1" counts as 0.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  int depth = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), depth);
  // Trailing text, an empty string, an out-of-range number such as 99999999999 and a negative
  // value all count as 0 rather than failing.
  if (ec != std::errc() || end != s.data() + s.size() || s.empty() || depth < 0) {
    return 0;
  }
  return depth;
}

int HopCount(const System& system) {
  std::optional<std::string> v = system.Getenv(kBreakawayVariable);
  if (!v) return 0;
  return HopCountOf(std::string_view(*v));
}

bool CanRelaunch(std::string_view package, int depth) { return !package.empty() && depth <= 1; }

base::Result<Relaunch> RelaunchOutsidePackage(const std::vector<std::string>& arguments,
                                              const System& system) {
  const int depth = HopCount(system);
  const std::string package = system.CurrentPackage();
  if (!CanRelaunch(package, depth)) return Relaunch{};
  base::Result<std::string> path = system.ExecutablePath();
  if (!path.ok()) return base::Error::Wrap("resolve executable", path.error());
  // The child sees depth+1, so from depth 1 the child gets 2 and its own CanRelaunch refuses.
  base::Result<int> code = system.RunOutsidePackage(*path, arguments, depth + 1);
  if (!code.ok()) {
    return base::Error::Wrap("leave package " + package, code.error());
  }
  return Relaunch{true, *code};
}

bool ContainsHandle(const std::vector<Handle>& handles, Handle h) {
  for (Handle x : handles) {
    if (x == h) return true;
  }
  return false;
}

std::vector<Handle> InheritedHandles(const std::array<std::optional<Handle>, 3>& standard_handles) {
  std::vector<Handle> out;
  for (const std::optional<Handle>& h : standard_handles) {
    // Duplicates keep their first position, so {8, 12, 12} gives {8, 12}.
    if (!h || *h == 0 || *h == kInvalidHandle) continue;
    if (!ContainsHandle(out, *h)) out.push_back(*h);
  }
  return out;
}

std::string QuoteArgument(std::string_view argument) {
  return platform::QuoteWindowsArgument(argument);
}

std::string CommandLineFor(std::string_view path, const std::vector<std::string>& arguments) {
  return platform::WindowsCommandLine(path, arguments);
}

base::Result<std::u16string> EnvironmentBlock(const std::vector<std::string>& environment,
                                              int depth) {
  const std::string prefix = std::string(kBreakawayVariable) + "=";
  std::u16string block;
  for (const std::string& entry : environment) {
    // Both sides are lowercased, so every letter case of the depth variable is dropped. This runs
    // before the NUL check, so a depth entry holding a NUL is skipped rather than failing.
    if (base::HasPrefix(base::ToLowerASCII(entry), base::ToLowerASCII(prefix))) {
      continue;
    }
    if (entry.find('\0') != std::string::npos) {
      return base::Error("environment holds a NUL character");
    }
    AppendUTF16(block, entry);
    block.push_back(u'\0');
  }
  // The fresh depth entry goes after all inherited ones, and the second NUL ends the block; an
  // empty environment with depth 2 yields just "TERVAK_MCP_PACKAGE_BREAKAWAY=2" and two NULs.
  AppendUTF16(block, prefix + std::to_string(depth));
  block.push_back(u'\0');
  block.push_back(u'\0');
  return block;
}

std::vector<std::string> ProcessEnvironment() {
  return platform::Env::Default().EnvironmentEntries();
}

}  // namespace tervak::packagedapp
