// clientsetup: the OpenCode host's side of its native integration: the
// skill file, the "tervak" member of the user configuration's "mcp"
// object, and the check that no project configuration hides them.
#ifndef TERVAK_CLIENTSETUP_OPENCODE_HOST_H_
#define TERVAK_CLIENTSETUP_OPENCODE_HOST_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "clientsetup/native_store.h"
#include "clientsetup/package.h"
#include "clientsetup/records.h"
#include "platform/env.h"

namespace tervak::clientsetup {

// home/.config/opencode/opencode.jsonc when it exists, else opencode.json.
base::Result<std::string> OpenCodeConfigurationPath(platform::Env& env);

// Writes the skill file, merges the configuration entry for `executable`
// and writes the owner marker into `staging`. Returns the owned files
// (".tervak-owned.json" and "skill:<path>") and their hashes. Backups made
// of content that was not provably ours are appended to `backups`.
base::Result<FileDigests> InstallOpenCode(platform::Env& env,
                                          const std::string& staging,
                                          const std::string& executable,
                                          bool replace,
                                          const OwnershipJournal& journal,
                                          std::vector<std::string>* backups);

base::Status MergeOpenCodeConfiguration(platform::Env& env,
                                        const std::string& path,
                                        const std::string& executable,
                                        bool replace);
// The text with the entry inserted, keeping comments and layout; nullopt
// when there is no place to insert it.
std::optional<std::string> InsertOpenCodeEntry(std::string_view text,
                                               std::string_view executable);
// Comments and trailing commas removed; string contents unchanged.
std::string StripJSONC(std::string_view text);

// Drops the program's configuration entry for `executable`.
base::Status RemoveOpenCode(platform::Env& env,
                            const OwnershipJournal& journal,
                            const std::string& executable);

// Marks the report shadowed when a configuration of higher precedence
// names the program.
void ApplyOpenCodeEffectiveness(platform::Env& env, Report& report);

}  // namespace tervak::clientsetup

#endif  // TERVAK_CLIENTSETUP_OPENCODE_HOST_H_
