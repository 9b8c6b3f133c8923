/*
 * Checks a downloaded Windows executable's Authenticode signature by running Windows PowerShell
 * from the folder named by %SystemRoot%. The verdict is read from the exit status, the printed
 * output and whether the run timed out. The path travels only in the child's environment, and
 * every failure is reported through Failed with one common prefix.
 */
#include "selfupdate/authenticode.h"

#include <optional>

#include "base/strings.h"
#include "base/time.h"

namespace tervak::selfupdate {
namespace {

base::Error Failed(std::string_view why) {
  return base::Error("Authenticode verification failed: " + std::string(why));
}

// "C:\..." or "\\server\share...": a relative root would start PowerShell
// from wherever the working folder is.
bool IsAbsoluteWindowsPath(std::string_view p) {
  // Accepts a drive letter, a colon and a separator, or a leading "\\" share prefix; "C:" alone
  // and "Windows" both fail.
  const bool drive = p.size() >= 3 &&
                     ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z')) &&
                     p[1] == ':' && (p[2] == '\\' || p[2] == '/');
  return drive || base::HasPrefix(p, "\\\\");
}

}  // namespace

base::Status VerifyAuthenticode(platform::Env& env, const std::string& path) {
  std::optional<std::string> root = env.Getenv("SystemRoot");
  if (!root.has_value() || root->empty()) return Failed("%SystemRoot% is not set");
  if (!IsAbsoluteWindowsPath(*root)) return Failed("%SystemRoot% is not an absolute path");
  // Trailing separators are trimmed, but never below three characters, so "C:\" keeps its own; one
  // backslash is then added only if none ends the folder. So "C:\Windows\" ends as "C:\Windows\",
  // and "D:/Win" becomes "D:/Win\".
  std::string folder = *root;
  while (folder.size() > 3 && (folder.back() == '\\' || folder.back() == '/')) folder.pop_back();
  if (folder.back() != '\\' && folder.back() != '/') folder += '\\';

  platform::Command c;
  c.program = folder + "System32\\WindowsPowerShell\\v1.0\\powershell.exe";
  c.args = {"-NoProfile", "-NonInteractive", "-Command", std::string(kAuthenticodeScript)};
  c.env = {{"TERVAK_UPDATE_BINARY", path}};
  c.timeout = kAuthenticodeTimeout;
  base::Result<platform::CommandResult> r = env.Run(c);
  if (!r.ok()) return Failed(r.error().text());
  // Passing needs a normal exit with status 0 and no timeout; anything printed is then ignored.
  if (r->exited() && r->exit_code == 0 && !r->timed_out) return base::Ok();
  // Printed text comes before the other reasons: out and err are joined in that order and only
  // their outer white space is trimmed, so a timed-out run that printed something reports its
  // text.
  const std::string printed(base::TrimSpace(r->out + r->err));
  if (!printed.empty()) return Failed(printed);
  if (r->timed_out) {
    return Failed("powershell.exe did not finish within " +
                  base::FormatDuration(kAuthenticodeTimeout));
  }
  return Failed("powershell.exe exited with status " + std::to_string(r->exit_code));
}

}  // namespace tervak::selfupdate
