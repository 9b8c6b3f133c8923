/*
 * Reads and refreshes the installer receipt: two one-line files under the user's configuration
 * folder that name the installed executable and its SHA-256. Capture refuses a link at the folder
 * or either file, then accepts the receipt only when both files match the executable exactly.
 * Refresh runs later with what Capture returned, repeats those checks and rewrites only the hash
 * file. A missing piece means no receipt at Capture, but an error at Refresh.
 */
#include "selfupdate/receipt.h"

#include <cerrno>

#include "atomicfile/atomicfile.h"
#include "base/crypto.h"
#include "base/strings.h"
#include "platform/path.h"

namespace tervak::selfupdate {
namespace {

constexpr std::string_view kPathFile = "runtime.path";
constexpr std::string_view kHashFile = "runtime.sha256";
// Both files hold one line; anything larger is not a receipt we wrote.
constexpr size_t kReceiptFileLimit = 1 << 16;
// The executable is read whole to hash it; releases are far below this.
constexpr size_t kExecutableLimit = size_t{1} << 30;

// What Lstat found for one receipt element: present, missing, or an error.
enum class Presence { kPresent, kMissing };

// Lstat does not follow links, so a link here is seen as a link and refused with link_message.
// With missing_ok, ENOENT alone becomes kMissing; every other Lstat failure is returned as it
// came.
base::Result<Presence> CheckElement(platform::Env& env, const std::string& path,
                                    std::string_view link_message, bool missing_ok) {
  base::Result<platform::FileInfo> info = env.Lstat(path);
  if (!info.ok()) {
    if (missing_ok && platform::ErrnoOf(info.error()) == ENOENT) return Presence::kMissing;
    return std::move(info).error();
  }
  if (info->type == platform::FileType::kSymlink) return base::Error(std::string(link_message));
  return Presence::kPresent;
}

// TrimSpace makes " /opt/x\n", or a digest ending in "\r\n", compare equal to the bare value.
base::Result<std::string> ReadTrimmed(platform::Env& env, const std::string& path) {
  ASSIGN_OR_RETURN(std::string text, env.ReadFileBounded(path, kReceiptFileLimit));
  return std::string(base::TrimSpace(text));
}

}  // namespace

base::Result<std::string> ReceiptDirectory(platform::Env& env) {
  ASSIGN_OR_RETURN(std::string config, env.UserConfigDir());
  return platform::JoinPath(config, "Tervak/MCP/installer");
}

base::Result<std::string> FileHash(platform::Env& env, const std::string& path) {
  ASSIGN_OR_RETURN(platform::FileInfo info, env.Lstat(path));
  if (info.type != platform::FileType::kRegular) {
    return base::Error("runtime must be a regular file");
  }
  ASSIGN_OR_RETURN(std::string data, env.ReadFileBounded(path, kExecutableLimit));
  return base::SHA256Hex(data);
}

base::Result<std::optional<Receipt>> Capture(platform::Env& env, const std::string& executable) {
  constexpr std::string_view kLink = "installer receipt must not be a symbolic link";
  ASSIGN_OR_RETURN(std::string dir, ReceiptDirectory(env));
  // The folder is checked first, so a linked folder is refused before any file is reached through
  // it.
  for (const std::string& path :
       {dir, platform::JoinPath(dir, kPathFile), platform::JoinPath(dir, kHashFile)}) {
    ASSIGN_OR_RETURN(Presence p, CheckElement(env, path, kLink, /*missing_ok=*/true));
    if (p == Presence::kMissing) return std::optional<Receipt>();
  }
  ASSIGN_OR_RETURN(std::string recorded_path, ReadTrimmed(env, platform::JoinPath(dir, kPathFile)));
  // The comparison is byte for byte, so a path that differs only in capitals is no receipt.
  if (recorded_path != executable) return std::optional<Receipt>();
  ASSIGN_OR_RETURN(std::string recorded_hash, ReadTrimmed(env, platform::JoinPath(dir, kHashFile)));
  ASSIGN_OR_RETURN(std::string hash, FileHash(env, executable));
  // FileHash gives lower-case hex, so an upper-case digest in the file does not match.
  if (recorded_hash != hash) return std::optional<Receipt>();
  return std::optional<Receipt>(Receipt{dir, executable, hash});
}

base::Status Refresh(platform::Env& env, const std::optional<Receipt>& receipt) {
  if (!receipt.has_value()) return base::Ok();
  constexpr std::string_view kLink = "installer receipt changed to a symbolic link during update";
  const std::string& dir = receipt->directory;
  const std::string path_file = platform::JoinPath(dir, kPathFile);
  const std::string hash_file = platform::JoinPath(dir, kHashFile);
  for (const std::string& path : {dir, path_file, hash_file}) {
    TRY(CheckElement(env, path, kLink, /*missing_ok=*/false));
  }
  ASSIGN_OR_RETURN(std::string recorded_path, ReadTrimmed(env, path_file));
  ASSIGN_OR_RETURN(std::string recorded_hash, ReadTrimmed(env, hash_file));
  // If either file changed after Capture, both are left untouched and the change is reported.
  if (recorded_path != receipt->executable || recorded_hash != receipt->previous_hash) {
    return base::Error("installer receipt changed during update; preserving it");
  }
  // This hash is taken after the replacement, so the file ends up with the new executable's
  // digest.
  ASSIGN_OR_RETURN(std::string hash, FileHash(env, receipt->executable));
  return atomicfile::Write(env, hash_file, hash + "\n", 0600);
}

}  // namespace tervak::selfupdate
