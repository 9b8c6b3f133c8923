/*
 * Builds each native integration's staging, journal and lock paths from its catalogue adapter, the
 * home folder and the integration root, refusing any id the catalogue lacks before a path is
 * formed. The ownership journal travels as JSON through the field tables below, and its
 * generatedHashes map is what file checks and removals use. RemoveUnchangedGeneratedFiles and
 * RemoveStaleTemporaryFiles delete files first, collect the folders above each deleted file, and
 * remove those folders deepest first. IntegrationLock and AcquireLock guard an integration with an
 * exclusively created lock file that the lock object removes when released, destroyed or assigned
 * over.
 */
#include "clientsetup/native_store.h"

#include <algorithm>
#include <cerrno>
#include <utility>

#include "atomicfile/atomicfile.h"
#include "base/crypto.h"
#include "base/strings.h"
#include "base/time.h"
#include "clientsetup/registry.h"
#include "json/fields.h"
#include "json/reader.h"
#include "json/writer.h"
#include "platform/base_directory.h"
#include "platform/path.h"

// The journal's fields in the order its file holds them: the members the header marks as
// omitted when empty or absent are written only when they hold something.
namespace tervak::json::fields {

template <>
struct TableOf<clientsetup::LegacySnapshot> {
  using S = clientsetup::LegacySnapshot;
  using type = Table<Field<"command", &S::command>, Field<"args", &S::args>>;
};

// Table order sets key order in the written journal; generatedHashes has no Emit flag, so a
// nullopt map is still written, as null.
template <>
struct TableOf<clientsetup::OwnershipJournal> {
  using J = clientsetup::OwnershipJournal;
  using type =
      Table<Field<"format", &J::format>, Field<"version", &J::version>, Field<"host", &J::host>,
            Field<"family", &J::family>, Field<"adapterId", &J::adapter_id>,
            Field<"packageId", &J::package_id>, Field<"stagingPath", &J::staging_path>,
            Field<"registrationId", &J::registration_id, Emit::kWhenPresent>,
            Field<"generatedHashes", &J::generated_hashes>,
            Field<"runtimeVersion", &J::runtime_version>,
            Field<"legacySnapshot", &J::legacy_snapshot, Emit::kWhenPresent>,
            Field<"activationNonce", &J::activation_nonce, Emit::kWhenPresent>,
            Field<"packageHash", &J::package_hash, Emit::kWhenPresent>,
            Field<"activationReceipt", &J::activation_receipt, Emit::kWhenPresent>,
            Field<"transactionStage", &J::transaction_stage>, Field<"committed", &J::committed>,
            Field<"updatedAt", &J::updated_at>, Field<"backups", &J::backups, Emit::kWhenPresent>>;
};

}  // namespace tervak::json::fields

namespace tervak::clientsetup {
namespace {

// Shorthand for reaching a record's field table, used by the Decode and ToValue calls below.
template <class Record>
using FieldsOf = typename json::fields::TableOf<Record>::type;

// Journals and generated files are small; a larger one is no journal of
// ours and no file we wrote.
constexpr size_t kJournalLimit = 4 << 20;
// 4 << 20 is 4 MiB for a journal and 64 << 20 is 64 MiB per owned file; bounded reads of larger
// files fail.
constexpr size_t kOwnedFileLimit = 64 << 20;

// The gate every id-taking path function passes first, so only catalogue ids ever reach a file
// name.
base::Status CheckNativeID(std::string_view id) {
  if (IsNativeID(id)) return base::Ok();
  return base::Error("unknown native integration " + base::Quote(id));
}

// Lets callers treat a file that is already gone as success.
bool IsNotFound(const base::Error& e) { return platform::ErrnoOf(e) == ENOENT; }

// Adds the folder of `file` and every folder above it, up to and including
// `base` (or a root), to `folders`, all cleaned.
void AddFoldersUpTo(const std::string& file, const std::string& base,
                    std::vector<std::string>* folders) {
  // Example: file /h/s/a/b.txt with base /h/s pushes /h/s/a, then /h/s; if base is not above the
  // file, the walk still stops at the root, where PathDir returns its input.
  const std::string clean_base = platform::CleanPath(base);
  for (std::string dir = platform::CleanPath(platform::PathDir(file));;
       dir = platform::PathDir(dir)) {
    folders->push_back(dir);
    if (dir == clean_base || dir == platform::PathDir(dir)) break;
  }
}

// Tries to remove each folder, deepest first, so that folders emptied by a
// deletion go and a folder that still holds something stays.
void RemoveFoldersDeepestFirst(platform::Env& env, std::vector<std::string> folders) {
  // Duplicates from several files in one folder are dropped; ordering by length puts a child
  // before its parent because a child path is always longer, and RemoveDir failures are ignored,
  // so a non-empty folder simply stays.
  std::sort(folders.begin(), folders.end());
  folders.erase(std::unique(folders.begin(), folders.end()), folders.end());
  std::stable_sort(folders.begin(), folders.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  for (const std::string& dir : folders) (void)env.RemoveDir(dir);
}

}  // namespace

bool IsNativeID(std::string_view id) { return FindNativeAdapter(id) != nullptr; }

base::Result<std::string> AntigravityPluginPath(platform::Env& env) {
  return StagingPath(env, NativeAdapterOf(NativeHostKind::kAntigravityPlugin).id);
}

// Three cases: in_home gives home/folder; otherwise root/folder when the adapter names a folder;
// else root/packages/<id>, for example root/packages/x for id x.
base::Result<std::string> StagingPath(platform::Env& env, std::string_view id) {
  TRY(CheckNativeID(id));
  const NativeStaging& staging = FindNativeAdapter(id)->native.staging;
  if (staging.in_home) {
    ASSIGN_OR_RETURN(std::string home, env.HomeDir());
    return platform::JoinPath(home, staging.folder);
  }
  ASSIGN_OR_RETURN(std::string root, IntegrationRoot(env));
  if (!staging.folder.empty()) return platform::JoinPath(root, staging.folder);
  return platform::JoinPath(root, "packages/" + std::string(id));
}

base::Result<std::string> JournalPath(platform::Env& env, std::string_view id) {
  TRY(CheckNativeID(id));
  ASSIGN_OR_RETURN(std::string root, IntegrationRoot(env));
  return platform::JoinPath(root, "ownership/" + std::string(id) + ".json");
}

base::Result<std::string> LockPath(platform::Env& env, std::string_view id) {
  TRY(CheckNativeID(id));
  ASSIGN_OR_RETURN(std::string root, IntegrationRoot(env));
  return platform::JoinPath(root, "locks/" + std::string(id) + ".lock");
}

// Takes no id, so its only failure is HomeDir's.
base::Result<std::string> OpenCodeSkillPath(platform::Env& env) {
  ASSIGN_OR_RETURN(std::string home, env.HomeDir());
  return platform::JoinPath(home, ".config/opencode/skills/tervak/SKILL.md");
}

UserAction NativeAction(const std::string& id, std::string code, std::string message,
                        std::string target, std::string command) {
  // The UI text is always left empty.
  return {.code = std::move(code),
          .message = std::move(message),
          .host = id,
          .target = std::move(target),
          .command = std::move(command),
          .ui = ""};
}

UserAction UpdateNativePackageAction(const std::string& id, std::string target) {
  return NativeAction(id, "update_native_package",
                      "Regenerate and reinstall the Tervak native package.", std::move(target),
                      "tervak-mcp clients add " + id);
}

// An unknown id yields an empty string rather than an error.
std::string RegistrationID(std::string_view id) {
  const ClientAdapter* native = FindNativeAdapter(id);
  return native == nullptr ? "" : native->native.registration_id;
}

base::Status DecodeInto(const json::Value& v, const json::DecodeOptions& o, const std::string& path,
                        LegacySnapshot* out) {
  return FieldsOf<LegacySnapshot>::Decode(v, o, path, out);
}

base::Status DecodeInto(const json::Value& v, const json::DecodeOptions& o, const std::string& path,
                        OwnershipJournal* out) {
  return FieldsOf<OwnershipJournal>::Decode(v, o, path, out);
}

json::Value ToJSON(const LegacySnapshot& s) { return FieldsOf<LegacySnapshot>::ToValue(s); }
json::Value ToJSON(const OwnershipJournal& j) { return FieldsOf<OwnershipJournal>::ToValue(j); }

base::Status ReadJournal(platform::Env& env, std::string_view id, OwnershipJournal* out) {
  ASSIGN_OR_RETURN(std::string path, JournalPath(env, id));
  ASSIGN_OR_RETURN(std::string text, env.ReadFileBounded(path, kJournalLimit));
  ASSIGN_OR_RETURN(json::Value value, json::Parse(text));
  // The format, version and adapter checks come after decoding, so a journal stored under this id
  // but naming another adapter is refused.
  TRY(json::Decode(value, out, {.strict = false}));
  if (out->format != kJournalFormat || out->version != 1 || out->adapter_id != id) {
    return base::Error("unsupported ownership journal");
  }
  return base::Ok();
}

base::Status WriteJournal(platform::Env& env, const OwnershipJournal& journal) {
  // The path is derived from the journal's own adapter_id, so a journal for an unknown id fails
  // here before anything is written.
  ASSIGN_OR_RETURN(std::string path, JournalPath(env, journal.adapter_id));
  ASSIGN_OR_RETURN(std::string text, json::Write(ToJSON(journal), {.indent = true}));
  text += '\n';
  return atomicfile::Write(env, path, text, 0600);
}

std::string HashBytes(std::string_view bytes) { return base::SHA256Hex(bytes); }

// For example, n = 16 gives 32 hex characters.
base::Result<std::string> RandomHex(size_t n) {
  ASSIGN_OR_RETURN(std::string bytes, base::RandomBytes(n));
  return base::HexEncode(bytes);
}

std::string VerifyOwnedFiles(platform::Env& env, const OwnershipJournal& journal) {
  if (!journal.generated_hashes) return "";
  // std::map already iterates in ascending byte order.
  for (const auto& [key, hash] : *journal.generated_hashes) {
    // A "skill:" key carries an absolute path after its 6-character prefix; any other key is
    // joined to the journal's own stagingPath text.
    const std::string file =
        key.starts_with("skill:") ? key.substr(6) : platform::JoinPath(journal.staging_path, key);
    base::Result<std::string> data = env.ReadFileBounded(file, kOwnedFileLimit);
    // A file that cannot be read counts as a mismatch, and its key is returned.
    if (!data.ok() || HashBytes(*data) != hash) return key;
  }
  return "";
}

bool PathWithin(std::string_view path, std::string_view base) {
  return platform::PathWithin(path, base);
}

bool RegularPathWithoutSymlinks(platform::Env& env, const std::string& path,
                                std::string_view home) {
  // Lstat reports a link as a link, so a link at the file or at any folder on the way up fails the
  // type checks.
  base::Result<platform::FileInfo> info = env.Lstat(path);
  if (!info.ok() || info->type != platform::FileType::kRegular) return false;
  std::string dir = platform::PathDir(path);
  while (true) {
    base::Result<platform::FileInfo> d = env.Lstat(dir);
    if (!d.ok() || d->type != platform::FileType::kDirectory) return false;
    // Stops at home, or at the root when home is empty or not above the path; for example
    // /h/s/a.txt with home /h checks /h/s, then /h.
    if (dir == home) return true;
    const std::string up = platform::PathDir(dir);
    if (up == dir) return true;
    dir = up;
  }
}

base::Status RemoveUnchangedGeneratedFiles(platform::Env& env, const OwnershipJournal& journal,
                                           std::vector<std::string>* preserved) {
  if (!journal.generated_hashes) return base::Ok();
  // The staging folder comes from the adapter id, never from the journal's
  // own text: a tampered stagingPath must not point the deletion elsewhere.
  ASSIGN_OR_RETURN(std::string staging, StagingPath(env, journal.adapter_id));
  // A missing home is not fatal; the empty string makes the folder check run up to the root.
  base::Result<std::string> home = env.HomeDir();
  const std::string home_dir = home.ok() ? *home : "";
  std::vector<std::string> folders;
  for (const auto& [key, hash] : *journal.generated_hashes) {
    std::string file;
    std::string base;
    if (key.starts_with("skill:")) {
      file = key.substr(6);
      ASSIGN_OR_RETURN(std::string skill, OpenCodeSkillPath(env));
      // The skill key must name exactly the OpenCode skill file after cleaning; its base is its
      // own folder, so folder removal never climbs above it.
      if (platform::CleanPath(file) != platform::CleanPath(skill))
        return base::Error("unrecognized owned skill path");
      base = platform::PathDir(file);
    } else {
      file = platform::JoinPath(staging, key);
      base = staging;
    }
    // Rejects keys such as "../x" whose joined path leaves the base.
    if (!PathWithin(file, base)) return base::Error("owned file escapes staging directory: " + key);
    if (RegularPathWithoutSymlinks(env, file, home_dir)) {
      base::Result<std::string> data = env.ReadFileBounded(file, kOwnedFileLimit);
      if (!data.ok()) {
        // A file that vanished after the link check is simply skipped.
        if (IsNotFound(data.error())) continue;
        return std::move(data).error();
      }
      if (HashBytes(*data) != hash) {
        preserved->push_back(file);
        continue;
      }
      // Any error return exits before RemoveFoldersDeepestFirst, so folders are only removed after
      // every key succeeds.
      if (base::Status st = env.RemoveFile(file); !st.ok() && !IsNotFound(st.error())) {
        return st;
      }
      AddFoldersUpTo(file, base, &folders);
      continue;
    }
    // Reached for links, folders and unreadable paths: only a path that is truly absent is
    // skipped, and anything else is kept and reported.
    base::Result<platform::FileInfo> info = env.Lstat(file);
    if (!info.ok() && IsNotFound(info.error())) continue;
    preserved->push_back(file);
  }
  RemoveFoldersDeepestFirst(env, std::move(folders));
  return base::Ok();
}

StaleTemporaryFiles FindStaleTemporaryFiles(platform::Env& env, const std::string& dir) {
  // Staging folders are a few levels deep; anything deeper is not ours.
  constexpr size_t kMaxDepth = 16;
  StaleTemporaryFiles out;
  out.nothing_else = true;
  struct Pending {
    std::string dir;
    size_t depth;
  };
  // An explicit stack walks the tree depth first without recursion, and each entry records how far
  // below `dir` it lies.
  std::vector<Pending> stack = {{dir, 0}};
  while (!stack.empty()) {
    const Pending at = std::move(stack.back());
    stack.pop_back();
    base::Result<std::vector<platform::DirEntry>> entries = env.ReadDir(at.dir);
    // An unreadable, missing or empty folder means the tree holds something other than stale
    // files.
    if (!entries.ok() || entries->empty()) {
      out.nothing_else = false;
      continue;
    }
    for (const platform::DirEntry& e : *entries) {
      const std::string path = platform::JoinPath(at.dir, e.name);
      // Stale temporary files are matched by name before any Lstat, so they never count as other
      // content.
      if (atomicfile::IsStaleTemporaryFile(env, at.dir, e.name)) {
        out.files.push_back(path);
        continue;
      }
      base::Result<platform::FileInfo> info = env.Lstat(path);
      // Folders are entered only while depth is below 16; a deeper folder, a link or any other
      // entry clears nothing_else.
      if (info.ok() && info->type == platform::FileType::kDirectory && at.depth < kMaxDepth) {
        stack.push_back({path, at.depth + 1});
      } else {
        out.nothing_else = false;
      }
    }
  }
  // Sorted so the caller gets a stable removal order.
  std::sort(out.files.begin(), out.files.end());
  return out;
}

base::Status RemoveStaleTemporaryFiles(platform::Env& env, std::string_view id,
                                       const std::vector<std::string>& host_folders) {
  ASSIGN_OR_RETURN(std::string staging, StagingPath(env, id));
  ASSIGN_OR_RETURN(std::string root, IntegrationRoot(env));
  std::vector<std::string> folders;
  // Only the file list is used here; nothing_else is ignored.
  for (const std::string& file : FindStaleTemporaryFiles(env, staging).files) {
    if (base::Status st = env.RemoveFile(file); !st.ok() && !IsNotFound(st.error())) {
      return st;
    }
    AddFoldersUpTo(file, staging, &folders);
  }
  RemoveFoldersDeepestFirst(env, std::move(folders));

  // These folders are cleaned only directly, with no recursion, and removal counts are discarded.
  std::vector<std::string> flat = {platform::JoinPath(root, "ownership"),
                                   platform::JoinPath(root, "selections")};
  flat.insert(flat.end(), host_folders.begin(), host_folders.end());
  for (const std::string& dir : flat) {
    base::Result<int> removed = atomicfile::RemoveStaleTemporaryFiles(env, dir);
    if (!removed.ok()) return std::move(removed).error();
  }
  return base::Ok();
}

IntegrationLock::IntegrationLock(IntegrationLock&& other) noexcept
    : env_(std::exchange(other.env_, nullptr)), path_(std::move(other.path_)) {}

IntegrationLock& IntegrationLock::operator=(IntegrationLock&& other) noexcept {
  if (this != &other) {
    // Any lock this object already holds is released before it takes over the other one; the
    // self-move check keeps a held lock.
    Release();
    env_ = std::exchange(other.env_, nullptr);
    path_ = std::move(other.path_);
  }
  return *this;
}

void IntegrationLock::Release() {
  // A null env marks a lock that was never acquired, already released or moved from.
  if (env_ == nullptr) return;
  (void)env_->RemoveFile(path_);
  env_ = nullptr;
}

base::Result<IntegrationLock> AcquireLock(platform::Env& env, std::string_view id) {
  ASSIGN_OR_RETURN(std::string path, LockPath(env, id));
  TRY(env.MakeDirs(platform::PathDir(path), 0755));
  // Exclusive creation is the lock itself: EEXIST means another process or a crashed one holds it.
  base::Result<std::unique_ptr<platform::WritableFile>> file = env.CreateExclusive(path, 0600);
  if (!file.ok()) {
    if (platform::ErrnoOf(file.error()) == EEXIST) {
      return base::Error(
          "integration transaction is locked; inspect it with clients list "
          "and use clients recover " +
          std::string(id) + " if the previous process crashed");
    }
    return std::move(file).error();
  }
  // Only the file's existence counts; the line is for a person looking.
  const std::string line =
      std::to_string(env.ProcessId()) + " " + base::FormatRFC3339(env.Now()) + "\n";
  // Close is attempted even after a failed Append, and both errors are kept, so nothing is lost
  // from the report.
  std::vector<base::Error> failures;
  if (base::Status st = (*file)->Append(line); !st.ok()) failures.push_back(st.error());
  if (base::Status st = (*file)->Close(); !st.ok()) failures.push_back(st.error());
  if (!failures.empty()) {
    (void)env.RemoveFile(path);
    return failures.size() == 1 ? failures[0] : base::Error::Join(failures);
  }
  return IntegrationLock(&env, std::move(path));
}

base::Status ClearRecoveryLock(platform::Env& env, std::string_view id) {
  ASSIGN_OR_RETURN(std::string path, LockPath(env, id));
  // Removes the file whoever created it, with no check of its pid line.
  base::Status st = env.RemoveFile(path);
  if (!st.ok() && !IsNotFound(st.error())) return st;
  return base::Ok();
}

base::Result<std::string> ResolveNative(Runner& runner, const ClientAdapter& adapter) {
  // Executables are tried in order and each lookup's error is discarded; an empty list goes
  // straight to the ENOENT error.
  for (const std::string& name : adapter.executables) {
    base::Result<std::string> path = runner.LookPath(name);
    if (path.ok()) return path;
  }
  return base::Error::System("file does not exist", ENOENT);
}

}  // namespace tervak::clientsetup
