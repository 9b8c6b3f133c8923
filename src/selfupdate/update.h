// selfupdate: the update procedure: the newest published version, its
// signed checksum list, the archive, and the steps that install it.
#ifndef TERVAK_SELFUPDATE_UPDATE_H_
#define TERVAK_SELFUPDATE_UPDATE_H_

#include <cstddef>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/env.h"
#include "selfupdate/archive.h"
#include "selfupdate/http.h"

namespace tervak::selfupdate {

inline constexpr size_t kTextLimit = 1048576;       // latest.txt, SHA256SUMS
inline constexpr size_t kSignatureLimit = 4096;     // SHA256SUMS.sig
inline constexpr size_t kArchiveLimit = 134217728;  // the release archive

// What an install step did.
struct Installed {
  // The replacement is left to a later process (deferred); false when the
  // executable was replaced.
  bool deferred = false;
  // The executable was replaced, but flushing its folder to disk failed:
  // the update happened and may not survive a crash. Reported as a warning.
  std::optional<base::Error> unflushed;
};

// Everything the procedure takes from outside; ProductionSettings fills it
// for this build, tests replace parts.
struct Settings {
  // Ends with "/downloads/Tervak-MCP"; no final "/".
  std::string base_url;
  // The build's platform ("linux", "amd64").
  std::string os;
  std::string arch;
  // The release signing key: 32 Ed25519 key bytes in base64. Empty fails
  // every install (the check-only path needs no key, and says so).
  std::string public_key;
  // Whether SHA256SUMS must carry its signature, SHA256SUMS.sig, under
  // `public_key` before any checksum in it is trusted (Linux). A Windows
  // release is trusted by its executable's Authenticode signature instead
  // (the verify step), and downloads no signature: then `public_key` plays
  // no part.
  bool signed_checksums = true;
  // Borrowed; outlives the run.
  HttpClient* client = nullptr;
  // The running executable's path.
  std::function<base::Result<std::string>()> executable;
  // Checks the extracted file before it is installed.
  std::function<base::Status(const std::string& path)> verify;
  // Installs the extracted file over the installed one.
  std::function<base::Result<Installed>(const std::string& extracted, const std::string& installed)>
      install;
  // Where the private unpacking folder is made; empty: Env::TempDir.
  // Its name is "tervak-mcp-update-<pid>-<random>", so that a later update
  // can tell the folders of processes that are gone and remove them.
  std::string temp_dir;
  ExtractLimits limits;
};

// The settings of this build: `base_url` and `public_key` as compiled in,
// the build's platform, `client`, the Env's executable path, and the
// platform's steps with this process's ID: on Linux signed checksums,
// VerifyLinuxBinary and InstallReplacing; on Windows VerifyAuthenticode
// and InstallDeferred (complete.h).
Settings ProductionSettings(platform::Env& env, std::string base_url, std::string public_key,
                            HttpClient* client);

// `tervak-mcp update [--check]` at `current_version`, reporting to `out`
// and warning on `err` (lines "tervak-mcp: <text>"): a check-only run of a
// build without a signing key warns "this build has no update signing key
// and cannot install updates"; an install whose folder flush failed warns
// "executable replaced, but its folder was not flushed to disk: <cause>"
// and still succeeds, with the receipt refreshed. Before it unpacks, the
// unpacking folders of earlier updates whose processes are gone are
// removed, and so are those of other builds, named without a process ID,
// that are plainly left over: 0700 folders holding at most the unpacked
// program, unchanged for six hours. Errors, by step:
// "check latest version: %w", "latest.txt contains invalid version %q",
// ReleaseNames' error, "download checksums: %w", "download checksum
// signature: %w", "verify checksum signature: %w", ChecksumForArchive's
// error, "download %s: %w", "SHA-256 verification failed for %s", "create
// update directory: %w", ExtractBinary's error, "verify downloaded binary:
// %w", "resolve installed executable: %w",
// "resolve absolute executable path: %w", "read installer ownership: %w",
// "install update: %w", "runtime was updated, but installer ownership
// needs repair: %w". The unpacking folder is gone when this returns. The
// checksum list is trusted only after its signature checked out.
base::Status Update(platform::Env& env, std::string_view current_version, bool check_only,
                    std::ostream& out, std::ostream& err, const Settings& settings);

// GET `url` with "Cache-Control: no-cache". Errors: the client's error
// unchanged, "%s returned %s" (url, status text) for a status other than
// 200, "%s exceeds the %d-byte limit".
base::Result<std::string> DownloadBytes(HttpClient& client, const std::string& url, size_t limit);

// How `current` orders against `published`: -1 older, 0 equal, 1 newer;
// nullopt when either does not match its pattern (published: three groups
// of decimal digits joined by "."; current: the same, optionally followed
// by "-dev", which plays no part). Numbers of any length compare by value.
std::optional<int> CompareVersions(std::string_view current, std::string_view published);
bool IsPublishedVersion(std::string_view v);

struct ReleaseFiles {
  std::string archive;
  std::string executable;
};
// The archive and executable names of a release for a platform. Errors:
// "unsupported Windows architecture %s", "unsupported macOS architecture
// %s", "unsupported Linux architecture %s", "unsupported update platform
// %s/%s".
base::Result<ReleaseFiles> ReleaseNames(std::string_view os, std::string_view arch,
                                        std::string_view version);

// The lower-case SHA-256 the list gives for `archive`: the first line with
// exactly two fields whose second, less one leading "*", is the name
// decides. Error: "SHA256SUMS does not contain a valid checksum for %s".
base::Result<std::string> ChecksumForArchive(std::string_view sums, std::string_view archive);

// The Linux verify step: the file must be an ELF executable for the
// machine this program was built for: its class (64-bit), byte order,
// machine, and type an executable (ET_EXEC) or a position-independent one
// (ET_DYN). Errors: "<path> is not an ELF executable" (no ELF header);
// "<path> is not an ELF executable for <platform>: <field> is <n>, want
// <m>" with the field "class", "byte order", "machine" or "type"; the
// read's error.
base::Status VerifyLinuxBinary(platform::Env& env, const std::string& path);

// The Linux install step, run by process `pid`, which runs `installed`:
// removes the staged copies <installed>.update-<n> (regular files) of
// processes n that are gone; copies `extracted` to <installed>.update-<pid>
// (exclusively, 0755, flushed) and checks the copy's SHA-256 against the
// extracted file's; checks that `installed` still names the running file
// (the same device and inode as /proc/self/exe: the path read from there
// earlier may end in " (deleted)" or name a file put there since); renames
// the copy over `installed` and flushes the folder. Running processes keep
// their old file. Reports an immediate install; a failed folder flush after
// the rename is `unflushed`, not an error. On failure the staged copy is
// removed. Errors: "stage downloaded binary: %w", "staged binary does not
// match the downloaded one", "<installed> no longer names the running
// executable" (with the lstat failure as its cause when there is one),
// "stat /proc/self/exe: ...", "replace executable: %w".
base::Result<Installed> InstallReplacing(platform::Env& env, const std::string& extracted,
                                         const std::string& installed, long pid);

}  // namespace tervak::selfupdate

#endif  // TERVAK_SELFUPDATE_UPDATE_H_
