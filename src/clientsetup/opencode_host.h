// clientsetup: the OpenCode host's side of its native integration: the
// skill file, the "tervak" member of the user configuration's "mcp"
// object, the check that no project configuration hides them, and its
// NativeHost implementation.
#ifndef TERVAK_CLIENTSETUP_OPENCODE_HOST_H_
#define TERVAK_CLIENTSETUP_OPENCODE_HOST_H_

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "clientsetup/native_host.h"
#include "clientsetup/native_store.h"
#include "clientsetup/package.h"
#include "clientsetup/records.h"
#include "platform/env.h"

namespace tervak::clientsetup {

// home/.config/opencode/opencode.jsonc when it exists, else opencode.json.
base::Result<std::string> OpenCodeConfigurationPath(platform::Env& env);

// Writes the skill file and the owner marker into `staging`, hands the
// owned files (".tervak-owned.json" and "skill:<path>") and their hashes to
// `before_merge` (when given; its error stops the installation there),
// then merges the configuration entry for `executable`. Returns the owned
// files; `written`, when given, receives each of them as it is written.
// Backups made of content that was not provably ours are appended to
// `backups`: a skill file that is neither the embedded skill nor the copy
// whose hash the journal's "skill:" key records, and a configuration that
// had to be rewritten whole. The configuration is read and checked first,
// so a conflicting entry fails before anything is written. Errors: those
// of MergeOpenCodeConfiguration, "read OpenCode skill: %w" (a skill path
// that is a link or no regular file included), backup and write failures.
base::Result<FileDigests> InstallOpenCode(
    platform::Env& env, const std::string& staging, const std::string& executable, bool replace,
    const OwnershipJournal& journal, std::vector<std::string>* backups,
    FileDigests* written = nullptr,
    const std::function<base::Status(const FileDigests&)>& before_merge = nullptr);

// Sets the member "tervak" of the top-level "mcp" object of the JSONC file
// at `path` to {"type": "local", "command": [executable, "serve"]}. An
// entry that is already exactly that (compared with sorted keys) is left
// unwritten. Without `replace` the entry is inserted at text level, every
// comment and all layout kept, and the edit is parsed again to check that
// nothing but our entry changed; when it cannot be (or with `replace`),
// the file's bytes are kept in a backup beside it and the whole object is
// written back, members in their order and numbers as written. A missing
// or blank file is an empty object. A link is edited at its target. Errors:
// "parse OpenCode JSON/JSONC: %w", "OpenCode mcp.tervak conflicts with the
// installed executable; use --replace after reviewing it" (nothing
// written), read, backup and write failures.
base::Status MergeOpenCodeConfiguration(platform::Env& env, const std::string& path,
                                        const std::string& executable, bool replace);
// The text with the entry inserted, keeping comments and layout: first in
// the top-level "mcp" object, or, without one, as a new "mcp" member at the
// end of the top-level object. Comments and strings are skipped when
// looking for the member. nullopt when the text is no single object, or
// its "mcp" is no object.
std::optional<std::string> InsertOpenCodeEntry(std::string_view text, std::string_view executable);
// Comments and trailing commas removed; string contents unchanged. A
// comment's line feed stays; a comma before "}" or "]" goes whatever white
// space or comments stand between.
std::string StripJSONC(std::string_view text);

// Drops the program's configuration entry for `executable` from
// opencode.jsonc and opencode.json, wherever it stands: at text level, keeping comments, when
// the edit parses to the object without it, else as a whole rewrite after
// a backup beside the file. A missing file or entry is nothing to do.
// Errors: "parse OpenCode JSON/JSONC: %w", "refusing to remove modified
// OpenCode mcp.tervak entry" in either file (nothing written), read, backup and write
// failures. The journal is not consulted: the skill file and the marker go
// with the other owned files.
base::Status RemoveOpenCode(platform::Env& env, const OwnershipJournal& journal,
                            const std::string& executable);

// Adjusts the report of a committed opencode-native integration whose
// configuration (OpenCodeConfigurationPath) lacks the member "tervak" of
// its "mcp" object: status "not_configured", MCP state "absent", message
// "OpenCode mcp.tervak is missing from <path>" and an update_native_package
// step (target `staging`) that installs it again. A configuration that
// cannot be read or parsed gives status and MCP state "error" with the
// failure's text. Any "tervak" member leaves the report as it is.
void ApplyOpenCodeEntryState(platform::Env& env, Report& report, const std::string& staging);

// Marks the report shadowed (skill and MCP states, message, a
// resolve_opencode_shadow step; the status kept) when a configuration of
// higher precedence names the program: the first of $OPENCODE_CONFIG (when
// not empty), <working folder>/.opencode/opencode.json and .jsonc that can
// be read and whose text outside comments holds "tervak" in quotes.
void ApplyOpenCodeEffectiveness(platform::Env& env, Report& report);

}  // namespace tervak::clientsetup

#endif  // TERVAK_CLIENTSETUP_OPENCODE_HOST_H_
