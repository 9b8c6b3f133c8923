// clientsetup: the native integration store: where each integration's
// staging folder, lock and ownership journal live, the journal itself, and
// the hashes by which the program proves which generated files are its own.
#ifndef TERVAK_CLIENTSETUP_NATIVE_STORE_H_
#define TERVAK_CLIENTSETUP_NATIVE_STORE_H_

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "clientsetup/catalogue.h"
#include "clientsetup/records.h"
#include "clientsetup/runner.h"
#include "json/record.h"
#include "platform/env.h"

namespace tervak::clientsetup {

inline constexpr std::string_view kJournalFormat = "tervak-agent-integration-ownership";
inline constexpr std::string_view kPackageID = "tervak";

// Whether `id` is one of the catalogue's native integration ids. Only these
// ever become part of a path: anything else (a tampered journal, a
// mistyped argument) is refused before a path is built.
bool IsNativeID(std::string_view id);

// Paths. Every function that takes an id fails with "unknown native
// integration <id quoted>" for an id that IsNativeID refuses; the others
// fail only as IntegrationRoot (registry.h) or Env::HomeDir do.
//
// The staging folder the package of `id` is generated into: home/plugins/
// tervak (openai-native), root/claude-marketplace/plugins/tervak
// (claude-code-native), AntigravityPluginPath (antigravity-native),
// root/packages/<id> (the others).
base::Result<std::string> StagingPath(platform::Env& env, std::string_view id);
// home/.gemini/config/plugins/tervak.
base::Result<std::string> AntigravityPluginPath(platform::Env& env);
// root/ownership/<id>.json and root/locks/<id>.lock.
base::Result<std::string> JournalPath(platform::Env& env, std::string_view id);
base::Result<std::string> LockPath(platform::Env& env, std::string_view id);
// home/.config/opencode/skills/tervak/SKILL.md, the one file outside a
// staging folder that a journal may own (as a "skill:" key).
base::Result<std::string> OpenCodeSkillPath(platform::Env& env);

// A step for the user of the native row `id` (its host; no UI text).
UserAction NativeAction(const std::string& id, std::string code, std::string message,
                        std::string target, std::string command);
// The step that regenerates and reinstalls the native package of `id`
// (code update_native_package, the command "tervak-mcp clients add <id>"),
// shown with `target` when the package is out of date or incomplete.
UserAction UpdateNativePackageAction(const std::string& id, std::string target);

// The client's plain MCP entry as it was before the native package
// replaced it.
struct LegacySnapshot {
  std::string command;
  std::optional<std::vector<std::string>> args;
};

// The ownership journal of one native integration.
struct OwnershipJournal {
  std::string format;
  int64_t version = 0;
  std::string host;
  std::string family;
  std::string adapter_id;
  std::string package_id;
  std::string staging_path;
  std::string registration_id;  // omitted when empty
  // Relative path ("/" separators) or "skill:<absolute path>" -> SHA-256
  // hex; nullopt (JSON null) before the first successful generation.
  std::optional<std::map<std::string, std::string>> generated_hashes;
  std::string runtime_version;
  std::optional<LegacySnapshot> legacy_snapshot;  // omitted when absent
  std::string activation_nonce;                   // omitted when empty
  std::string package_hash;                       // omitted when empty
  std::string activation_receipt;                 // omitted when empty
  std::string transaction_stage;
  bool committed = false;
  std::string updated_at;            // RFC 3339, UTC
  std::vector<std::string> backups;  // omitted when empty
};
base::Status DecodeInto(const json::Value& v, const json::DecodeOptions& o, const std::string& path,
                        LegacySnapshot* out);
base::Status DecodeInto(const json::Value& v, const json::DecodeOptions& o, const std::string& path,
                        OwnershipJournal* out);
// The journal as written: keys in the record's order, generatedHashes
// sorted, empty optional members left out; a snapshot's args null when
// absent.
json::Value ToJSON(const LegacySnapshot& s);
json::Value ToJSON(const OwnershipJournal& j);

// The registration id of each native adapter ("personal:tervak", ...);
// empty for any other id.
std::string RegistrationID(std::string_view id);

// Reads JournalPath(id) into `*out` (leniently: undeclared keys ignored).
// Errors: the read's own error unwrapped (a missing journal keeps ENOENT),
// the JSON reader's or decoder's error unchanged, "unsupported ownership
// journal" when format, version or adapterId (exactly) are not this
// journal's. `*out` holds what was decoded in every case.
base::Status ReadJournal(platform::Env& env, std::string_view id, OwnershipJournal* out);
// Writes the journal (two-space indented, one line feed, 0600, atomically)
// to JournalPath(journal.adapter_id). Errors unchanged.
base::Status WriteJournal(platform::Env& env, const OwnershipJournal& journal);

// SHA-256 of `bytes` in lower-case hex.
std::string HashBytes(std::string_view bytes);
// 2n lower-case hex characters from n random bytes.
base::Result<std::string> RandomHex(size_t n);

// The first key of generatedHashes (byte order) whose file cannot be read
// or does not hash to its recorded value; empty when all match.
std::string VerifyOwnedFiles(platform::Env& env, const OwnershipJournal& journal);

// Deletes the journal's generated files that are provably unchanged, then
// the folders that became empty, deepest first. A file is deleted only
// when it is a regular file reached without links and hashes to its
// recorded value; changed files, links, folders and files behind linked
// folders are left and listed in `*preserved` (key order). Errors, after
// which no folder is removed: "unrecognized owned skill path" (a "skill:"
// key that is not the OpenCode skill file), "owned file escapes staging
// directory: <key>", "unknown native integration ..." for a journal of
// another id, and read or delete failures unchanged.
base::Status RemoveUnchangedGeneratedFiles(platform::Env& env, const OwnershipJournal& journal,
                                           std::vector<std::string>* preserved);

// The stale temporary files of our atomic writes (atomicfile::
// IsStaleTemporaryFile) below the folder `dir`, links not followed, and
// whether the tree holds nothing else: every folder in it, `dir` included,
// holds at least one entry, and each entry is such a file or such a folder.
struct StaleTemporaryFiles {
  std::vector<std::string> files;
  bool nothing_else = false;
};
// A missing `dir` holds none and something else (nothing_else false).
StaleTemporaryFiles FindStaleTemporaryFiles(platform::Env& env, const std::string& dir);
// Removes what writes for the integration `id` leave behind when a process
// dies during them: the stale temporary files below its staging folder
// (then the folders on their way up that became empty, the staging folder
// included), and directly in ownership/, selections/ and each of
// `host_folders` (where the host's own files of the package are written).
// Errors: removal failures other than a file already gone, and the paths'
// errors.
base::Status RemoveStaleTemporaryFiles(platform::Env& env, std::string_view id,
                                       const std::vector<std::string>& host_folders = {});

// Whether `path` is a regular file (not a link) and each folder above it,
// up to the first that equals `home` or is a root, exists and is no link.
bool RegularPathWithoutSymlinks(platform::Env& env, const std::string& path, std::string_view home);
// Whether the cleaned `path` lies strictly inside the cleaned `base`, by
// the platform's path rules (platform::PathWithin).
bool PathWithin(std::string_view path, std::string_view base);

// The lock of one integration: exclusive creation of LockPath(id). Moving
// is allowed; the file goes away when the lock is released or destroyed.
class IntegrationLock {
 public:
  IntegrationLock() = default;
  IntegrationLock(IntegrationLock&& other) noexcept;
  IntegrationLock& operator=(IntegrationLock&& other) noexcept;
  IntegrationLock(const IntegrationLock&) = delete;
  IntegrationLock& operator=(const IntegrationLock&) = delete;
  ~IntegrationLock() { Release(); }

  // Removes the lock file, ignoring failures. Later calls do nothing.
  void Release();

 private:
  friend base::Result<IntegrationLock> AcquireLock(platform::Env&, std::string_view);
  IntegrationLock(platform::Env* env, std::string path) : env_(env), path_(std::move(path)) {}
  platform::Env* env_ = nullptr;
  std::string path_;
};

// Creates the locks folder (0755) and the lock file exclusively (0600)
// holding "<pid> <RFC 3339 UTC time>\n". Errors: "integration transaction
// is locked; inspect it with clients list and use clients recover <id> if
// the previous process crashed" when it exists; other creation failures
// unchanged; write and close failures joined, after the file is removed.
base::Result<IntegrationLock> AcquireLock(platform::Env& env, std::string_view id);
// Removes a lock file left behind; a missing one is success.
base::Status ClearRecoveryLock(platform::Env& env, std::string_view id);

// The first of the adapter's executables that the runner finds on the
// executable path. Error: the search's, "file does not exist".
base::Result<std::string> ResolveNative(Runner& runner, const ClientAdapter& adapter);

}  // namespace tervak::clientsetup

#endif  // TERVAK_CLIENTSETUP_NATIVE_STORE_H_
