// clientsetup: the universal skill: the embedded agent guide installed
// beside a standard MCP entry, where each client reads it, the ownership
// marker that proves a copy is ours, and its report, install, update and
// removal.
#ifndef TERVAK_CLIENTSETUP_SKILL_H_
#define TERVAK_CLIENTSETUP_SKILL_H_

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "clientsetup/catalogue.h"
#include "clientsetup/records.h"
#include "clientsetup/registry.h"
#include "json/record.h"
#include "platform/env.h"

namespace tervak::clientsetup {

inline constexpr std::string_view kSkillMarkerFormat = "tervak-universal-skill-ownership";

// The skill file of a client under the home folder (its catalogue row's
// skill_path, ".codex/skills/tervak/SKILL.md" for codex, ...); empty for
// clients without one (claude-desktop, generic, the native ones) and when
// the home folder is unknown.
std::string UniversalSkillPath(platform::Env& env, const ClientAdapter& client);
// The family a client's skill copy belongs to: the row's skill_owner when
// it names one (xcode-codex "openai", xcode-claude "claude", the two GitHub
// Copilot clients "github-copilot"); otherwise the catalogue family, else
// the id.
std::string UniversalSkillOwner(const ClientAdapter& client);

// ".tervak-owned.json" beside the skill file.
std::string UniversalSkillMarkerPath(std::string_view skill_path);

struct UniversalSkillMarker {
  std::string format;
  int64_t version = 0;
  std::string family;
  std::string generated_hash;
  std::string runtime_version;
  std::string updated_at;
  std::vector<std::string> backups;  // omitted when empty
};
base::Status DecodeInto(const json::Value& v, const json::DecodeOptions& o, const std::string& path,
                        UniversalSkillMarker* out);

// Errors: the read's own (a missing marker keeps ENOENT), the JSON
// reader's, "unsupported Tervak skill ownership marker" for another format
// or version.
base::Result<UniversalSkillMarker> ReadUniversalSkillMarker(platform::Env& env,
                                                            std::string_view skill_path);
// Two-space indented, one line feed, 0600, atomically.
base::Status WriteUniversalSkillMarker(platform::Env& env, std::string_view skill_path,
                                       const UniversalSkillMarker& marker);

// Sets the report's skill state ("absent", "effective", "conflict",
// "installed", "modified" or "error") and the step it needs, if any. A
// client without a skill file keeps its report as it is. Never fails.
void ApplyUniversalSkillReport(platform::Env& env, const ClientAdapter& client, Report& report);

// Installs or updates the client's skill. Returns "Tervak skill installed",
// "Tervak skill updated", or "" when nothing was written (no skill for the
// client, or the file already holds the embedded bytes). A file that a
// native integration's journal also owns is backed up before it is
// replaced. Errors: "read Tervak skill ownership at <path>: %w", "Tervak
// skill ownership conflict at <path>", "a different unowned Tervak skill
// exists at <path>", "owned Tervak skill was modified; rerun with
// --reset-owned-files to back it up and restore it", "back up modified
// Tervak skill: %w", and read or write failures unchanged. A modified copy
// is backed up and replaced only with `reset_owned_files`.
base::Result<std::string> InstallUniversalSkill(Registry& registry, const ClientAdapter& client,
                                                bool reset_owned_files);

// Run after `client` was removed: deletes its skill file and marker when no
// other client still uses them, no known configuration still starts the
// runtime, no native journal owns the file, and the file is ours and
// unchanged. Returns the skill path when the file is there and was kept
// for a reason the user should see, else nothing; errors are read or
// delete failures.
base::Result<std::vector<std::string>> RemoveUnusedUniversalSkill(Registry& registry,
                                                                  const ClientAdapter& client);

}  // namespace tervak::clientsetup

#endif  // TERVAK_CLIENTSETUP_SKILL_H_
