/*
 * Manages one shared agent-guide file per client under the home folder, together with a JSON
 * ownership marker in the same folder that records the owning family and the hash of the bytes
 * last written. The report path compares the file on disk with the embedded asset and with the
 * marker, then picks a state and a suggested command. Install makes the same comparisons to decide
 * whether to write, refuse, or back up first. Removal deletes the file only after checking the
 * other adapters that share the path, the known configurations, the native journals and the
 * marker. An owned copy counts as unedited exactly when the hash of its current bytes equals the
 * marker's generated_hash.
 */
#include "clientsetup/skill.h"

#include <cerrno>
#include <cstdio>
#include <utility>

#include "assets/assets.h"
#include "atomicfile/atomicfile.h"
#include "base/strings.h"
#include "base/time.h"
#include "clientsetup/known_configs.h"
#include "clientsetup/native_store.h"
#include "json/reader.h"
#include "json/value.h"
#include "json/writer.h"
#include "platform/base_directory.h"
#include "platform/path.h"

namespace tervak::clientsetup {
namespace {

// Read caps: 4 MiB for a skill file, 1 MiB for a marker and 16 MiB for a client configuration,
// each passed to ReadFileBounded.
constexpr size_t kSkillLimit = 4 << 20;
constexpr size_t kMarkerLimit = 1 << 20;
constexpr size_t kConfigLimit = 16 << 20;

// Only ENOENT counts as absent. Any other error, such as a folder standing where the skill file
// should be, is treated by every caller as a real failure.
bool IsNotFound(const base::Error& e) { return platform::ErrnoOf(e) == ENOENT; }

// 20260102T030405.000000000Z: sortable, and nine digits keep two backups
// of one second apart.
std::string BackupTime(base::TimePoint t) {
  // Sub-second remainder: t minus t floored to whole seconds. The test clock moved 1.5 s past a
  // whole second yields 500000000, printed below as .500000000Z.
  const auto nanos = (t - std::chrono::floor<std::chrono::seconds>(t)).count();
  std::string compact = base::FormatCompactUTC(t);  // ...T030405Z
  // Drops the trailing Z so the fraction can go before a new one.
  compact.pop_back();
  char fraction[16];
  // %09lld zero-pads to nine digits, so 5 ms becomes .005000000Z and the names sort in time order.
  std::snprintf(fraction, sizeof fraction, ".%09lldZ", static_cast<long long>(nanos));
  return compact + fraction;
}

// Whether a native integration's journal owns the file at `skill_path` (the
// OpenCode integration writes the same file under its own journal).
bool ClaimedByNativeJournal(platform::Env& env, std::string_view skill_path) {
  // Both sides go through CleanPath, so a journal key written with a different spelling of the
  // same path still matches.
  const std::string wanted = platform::CleanPath(skill_path);
  for (const ClientAdapter& a : NativeAdapters()) {
    OwnershipJournal journal;
    // A journal that fails its checks still tells what it claims.
    (void)ReadJournal(env, a.id, &journal);
    // A journal with no hash map claims nothing, and the next native adapter is checked.
    if (!journal.generated_hashes) continue;
    for (const auto& [key, hash] : *journal.generated_hashes) {
      // Skill entries are keyed "skill:<path>". substr(6) strips exactly that six-character prefix
      // before the paths are compared.
      if (key.starts_with("skill:") && platform::CleanPath(key.substr(6)) == wanted) return true;
    }
  }
  return false;
}

// Copies `bytes` to backups/<owner>-skill-<time>/SKILL.md under the integration root and returns
// that path, which install appends to the marker's backups list. The timestamp in the folder name
// puts successive backups in different folders.
base::Result<std::string> BackUp(Registry& registry, std::string_view owner,
                                 std::string_view bytes) {
  platform::Env& env = registry.env();
  ASSIGN_OR_RETURN(std::string root, IntegrationRoot(env));
  const std::string path = platform::JoinPath(
      root, "backups/" + std::string(owner) + "-skill-" + BackupTime(env.Now()) + "/SKILL.md");
  TRY(atomicfile::Write(env, path, bytes, 0600));
  return path;
}

}  // namespace

// An empty result is the "no skill" signal for report, install and removal alike. It comes both
// from a row without skill_path and from a home folder that cannot be found, and each caller then
// does nothing.
std::string UniversalSkillPath(platform::Env& env, const ClientAdapter& client) {
  if (client.skill_path.empty()) return "";
  base::Result<std::string> home = env.HomeDir();
  if (!home.ok()) return "";
  return platform::JoinPath(*home, client.skill_path);
}

// Fallback order: skill_owner first, then family, then id, so rows that share one skill file can
// be given the same owner.
std::string UniversalSkillOwner(const ClientAdapter& client) {
  if (!client.skill_owner.empty()) return client.skill_owner;
  if (!client.family.empty()) return client.family;
  return client.id;
}

// The marker lives in the skill's own folder, so clients that share a skill path also share one
// marker.
std::string UniversalSkillMarkerPath(std::string_view skill_path) {
  return platform::JoinPath(platform::PathDir(skill_path), ".tervak-owned.json");
}

// The keys are the camelCase names that WriteUniversalSkillMarker emits.
base::Status DecodeInto(const json::Value& v, const json::DecodeOptions& o, const std::string& path,
                        UniversalSkillMarker* out) {
  return json::DecodeObject(v, o, path,
                            {{"format", &out->format},
                             {"version", &out->version},
                             {"family", &out->family},
                             {"generatedHash", &out->generated_hash},
                             {"runtimeVersion", &out->runtime_version},
                             {"updatedAt", &out->updated_at},
                             {"backups", &out->backups}});
}

base::Result<UniversalSkillMarker> ReadUniversalSkillMarker(platform::Env& env,
                                                            std::string_view skill_path) {
  ASSIGN_OR_RETURN(std::string text,
                   env.ReadFileBounded(UniversalSkillMarkerPath(skill_path), kMarkerLimit));
  ASSIGN_OR_RETURN(json::Value value, json::Parse(text));
  UniversalSkillMarker marker;
  TRY(json::Decode(value, &marker, {.strict = false}));
  // Format and version are checked after decoding. A mismatch is a plain error rather than ENOENT,
  // so callers treat it as an unreadable or foreign marker, not a missing one.
  if (marker.format != kSkillMarkerFormat || marker.version != 1)
    return base::Error("unsupported Tervak skill ownership marker");
  return marker;
}

base::Status WriteUniversalSkillMarker(platform::Env& env, std::string_view skill_path,
                                       const UniversalSkillMarker& marker) {
  // An ordered object keeps the keys in the order appended, which makes the marker's bytes
  // predictable; the test compares them exactly.
  json::Value v = json::Value::MakeOrderedObject();
  v.Append("format", marker.format);
  v.Append("version", json::Value::Int(marker.version));
  v.Append("family", marker.family);
  v.Append("generatedHash", marker.generated_hash);
  v.Append("runtimeVersion", marker.runtime_version);
  v.Append("updatedAt", marker.updated_at);
  // The backups key is left out entirely when the list is empty.
  if (!marker.backups.empty()) {
    json::Value backups = json::Value::MakeArray();
    for (const std::string& b : marker.backups) backups.Push(b);
    v.Append("backups", std::move(backups));
  }
  ASSIGN_OR_RETURN(std::string text, json::Write(v, {.indent = true}));
  text += '\n';
  return atomicfile::Write(env, UniversalSkillMarkerPath(skill_path), text, 0600);
}

// Decision order: no path leaves the report untouched. A missing asset or a non-ENOENT read
// failure gives "error". A missing file gives "absent" plus an install step. Bytes equal to the
// asset give "effective". Otherwise the state is "conflict", unless a readable marker of this
// client's family turns it into "installed" (an unedited older copy) or "modified" (an edited
// one).
void ApplyUniversalSkillReport(platform::Env& env, const ClientAdapter& client, Report& report) {
  const std::string path = UniversalSkillPath(env, client);
  if (path.empty()) return;
  std::optional<std::string_view> embedded = assets::Find(assets::kSkillPath);
  if (!embedded) {
    report.skill_state = "error";
    return;
  }
  base::Result<std::string> current = env.ReadFileBounded(path, kSkillLimit);
  if (!current.ok()) {
    // Example: a folder at the skill path fails the read with something other than ENOENT, so the
    // state is "error" with no action.
    if (!IsNotFound(current.error())) {
      report.skill_state = "error";
      return;
    }
    report.skill_state = "absent";
    report.AddAction({.code = "install_tervak_skill",
                      .message = "Install the host-neutral Tervak skill "
                                 "alongside the standard MCP connection.",
                      .host = client.id,
                      .target = path,
                      .command = "tervak-mcp clients add " + client.id,
                      .ui = ""});
    return;
  }
  const std::string hash = HashBytes(*current);
  // Matching bytes win before any marker is read, so an identical copy with no marker still counts
  // as effective.
  if (hash == HashBytes(*embedded)) {
    report.skill_state = "effective";
    return;
  }
  // Default for a differing file; only a readable marker of this family, checked below, overrides
  // it.
  report.skill_state = "conflict";
  base::Result<UniversalSkillMarker> marker = ReadUniversalSkillMarker(env, path);
  if (!marker.ok()) {
    // Only a missing marker suggests a review. A marker that is unparsable or in the wrong format
    // leaves "conflict" with no action.
    if (IsNotFound(marker.error())) {
      report.AddAction({.code = "resolve_unowned_skill",
                        .message = "A different unowned Tervak skill already "
                                   "exists; review it before installation.",
                        .host = client.id,
                        .target = path,
                        .command = "",
                        .ui = ""});
    }
    return;
  }
  // A marker of another family also stays "conflict", with no action.
  if (marker->family != UniversalSkillOwner(client)) return;
  // The file still holds exactly the bytes recorded when it was written, so it is an older
  // embedded version that can be updated without loss.
  if (hash == marker->generated_hash) {
    report.skill_state = "installed";
    report.AddAction({.code = "update_tervak_skill",
                      .message = "Update the Tervak skill to match the installed runtime.",
                      .host = client.id,
                      .target = path,
                      .command = "tervak-mcp clients add " + client.id,
                      .ui = ""});
  } else {
    report.skill_state = "modified";
    report.AddAction({.code = "reset_owned_skill",
                      .message = "Back up and restore the modified Tervak-owned skill.",
                      .host = client.id,
                      .target = path,
                      .command = "tervak-mcp clients add " + client.id + " --reset-owned-files",
                      .ui = ""});
  }
}

base::Result<std::string> InstallUniversalSkill(Registry& registry, const ClientAdapter& client,
                                                bool reset_owned_files) {
  platform::Env& env = registry.env();
  const std::string path = UniversalSkillPath(env, client);
  if (path.empty()) return std::string();
  std::optional<std::string_view> embedded = assets::Find(assets::kSkillPath);
  if (!embedded) return base::Error("embedded Tervak skill is missing");
  const std::string embedded_hash = HashBytes(*embedded);
  const std::string owner = UniversalSkillOwner(client);

  base::Result<std::string> current = env.ReadFileBounded(path, kSkillLimit);
  // Returns before the marker is read: identical bytes need neither a write nor a marker, whoever
  // owns them.
  if (current.ok() && HashBytes(*current) == embedded_hash) return std::string();
  base::Result<UniversalSkillMarker> marker = ReadUniversalSkillMarker(env, path);
  const bool missing = !current.ok() && IsNotFound(current.error());
  std::vector<std::string> backups;
  // Earlier backups carry into the new marker, so the list grows across successive resets.
  if (marker.ok()) backups = marker->backups;

  if (missing) {
    // With no file, only ENOENT on the marker passes. A marker that exists but cannot be read or
    // fails its format check blocks the install with a wrapped error.
    if (!marker.ok() && !IsNotFound(marker.error())) {
      return base::Error::Wrap("read Tervak skill ownership at " + platform::DisplayPath(path),
                               marker.error());
    }
    if (marker.ok() && marker->family != owner)
      return base::Error("Tervak skill ownership conflict at " + platform::DisplayPath(path));
  } else if (!current.ok()) {
    return std::move(current).error();
  } else {
    // The file is present and differs, and there is no marker: the file belongs to someone else.
    if (!marker.ok() && IsNotFound(marker.error()))
      return base::Error("a different unowned Tervak skill exists at " +
                         platform::DisplayPath(path));
    // In this branch any marker failure other than absence, a wrong format included, is reported
    // as an ownership conflict rather than a read error.
    if (!marker.ok() || marker->family != owner)
      return base::Error("Tervak skill ownership conflict at " + platform::DisplayPath(path));
    const bool modified = HashBytes(*current) != marker->generated_hash;
    // An edited owned copy is overwritten only with reset_owned_files; without it nothing is
    // written.
    if (modified && !reset_owned_files) {
      return base::Error(
          "owned Tervak skill was modified; rerun with --reset-owned-files to "
          "back it up and restore it");
    }
    // A changed copy, or one that a native integration also owns, keeps
    // its bytes in a backup before it is overwritten.
    if (modified || ClaimedByNativeJournal(env, path)) {
      // A failed backup aborts before the skill is touched.
      base::Result<std::string> backup = BackUp(registry, owner, *current);
      if (!backup.ok()) return base::Error::Wrap("back up modified Tervak skill", backup.error());
      backups.push_back(*backup);
    }
  }

  // The skill is written before its marker. If the marker write then fails, the file holds the
  // embedded bytes while any earlier marker still records the old hash.
  TRY(atomicfile::Write(env, path, *embedded, 0600));
  // Each write records a fresh marker: this owner, the embedded hash, the registry's runtime
  // version, the current time, and the accumulated backups.
  UniversalSkillMarker fresh{.format = std::string(kSkillMarkerFormat),
                             .version = 1,
                             .family = owner,
                             .generated_hash = embedded_hash,
                             .runtime_version = registry.version(),
                             .updated_at = base::FormatRFC3339(env.Now()),
                             .backups = std::move(backups)};
  TRY(WriteUniversalSkillMarker(env, path, fresh));
  // Any write over an existing file, whether plain or after a reset, reports as an update.
  return std::string(missing ? "Tervak skill installed" : "Tervak skill updated");
}

// Each reason to keep the file returns through keep_it. Any read failure other than ENOENT also
// keeps the file, so uncertainty never leads to a deletion.
base::Result<std::vector<std::string>> RemoveUnusedUniversalSkill(Registry& registry,
                                                                  const ClientAdapter& client) {
  platform::Env& env = registry.env();
  const std::string path = UniversalSkillPath(env, client);
  if (path.empty()) return std::vector<std::string>{};
  const std::vector<std::string> nothing;
  // A kept skill is reported only when there is a file to keep: a marker
  // or a configuration can outlive the file.
  auto keep_it = [&]() -> std::vector<std::string> {
    // Lstat does not follow links, so a symlink at the path counts as a file that is present.
    if (!env.Lstat(path).ok()) return nothing;
    return {path};
  };

  // Rows that use one MCP configuration are one client to the skill.
  auto entry_of = [](const ClientAdapter& a) {
    // Example: two rows that share one configuration map to the same entry, so the one still
    // selected does not keep the file the other is removing.
    return a.shares_mcp_with.empty() ? a.id : a.shares_mcp_with;
  };
  for (const ClientAdapter& other : registry.adapters()) {
    // Only other adapters whose skill path is this same file matter.
    if (other.id == client.id || UniversalSkillPath(env, other) != path) continue;
    base::Result<ClientSelection> selection = registry.ReadSelection(other.id);
    if (!selection.ok()) {
      // An adapter with no selection file was never set up, so it does not keep the file.
      if (IsNotFound(selection.error())) continue;
      return keep_it();
    }
    // An adapter that is still selected and has its own configuration entry needs the file.
    if (!selection->removed && entry_of(client) != entry_of(other)) return keep_it();
  }
  for (const ConfigurationPath& row : KnownConfigurationPaths(env)) {
    const ClientAdapter* known = nullptr;
    for (const ClientAdapter& a : registry.adapters()) {
      // The last adapter with a matching id wins; rows with no matching adapter are skipped below.
      if (a.id == row.client_id) known = &a;
    }
    if (known == nullptr || UniversalSkillPath(env, *known) != path) continue;
    base::Result<std::string> text = env.ReadFileBounded(row.path, kConfigLimit);
    if (!text.ok()) {
      if (IsNotFound(text.error())) continue;
      return keep_it();
    }
    // The configuration text is lower-cased before ConfigurationReferencesRuntime looks for the
    // executable.
    if (ConfigurationReferencesRuntime(row.form, base::ToLowerASCII(*text), registry.executable()))
      return keep_it();
  }
  // The OpenCode native integration owns the same file under its journal;
  // it is never deleted while that claim stands.
  if (ClaimedByNativeJournal(env, path)) return keep_it();

  base::Result<UniversalSkillMarker> marker = ReadUniversalSkillMarker(env, path);
  if (!marker.ok()) {
    // With no marker the file is not ours to delete, and nothing is reported.
    if (IsNotFound(marker.error())) return nothing;
    return keep_it();
  }
  if (marker->family != UniversalSkillOwner(client)) return keep_it();
  base::Result<std::string> home = env.HomeDir();
  // The path is kept unless RegularPathWithoutSymlinks accepts it, with home passed when it is
  // known and empty otherwise; a symlinked skill is kept this way.
  if (!RegularPathWithoutSymlinks(env, path, home.ok() ? *home : "")) return keep_it();
  base::Result<std::string> current = env.ReadFileBounded(path, kSkillLimit);
  if (!current.ok()) {
    if (IsNotFound(current.error())) return nothing;
    return std::move(current).error();
  }
  // A file edited since it was written is kept and reported.
  if (HashBytes(*current) != marker->generated_hash) return keep_it();
  // The skill is removed before its marker, so if this removal fails, both files stay in place.
  TRY(env.RemoveFile(path));
  // A marker that is already gone is not an error.
  if (base::Status st = env.RemoveFile(UniversalSkillMarkerPath(path));
      !st.ok() && !IsNotFound(st.error())) {
    return st.error();
  }
  (void)env.RemoveDir(platform::PathDir(path));
  return nothing;
}

}  // namespace tervak::clientsetup
