// clientsetup: the AI clients' own configuration files in which an MCP
// entry of the program may stand, and the test of whether such a file still
// refers to the runtime.
#ifndef TERVAK_CLIENTSETUP_KNOWN_CONFIGS_H_
#define TERVAK_CLIENTSETUP_KNOWN_CONFIGS_H_

#include <string>
#include <string_view>
#include <vector>

#include "clientsetup/catalogue.h"
#include "platform/env.h"

namespace tervak::clientsetup {

struct ConfigurationPath {
  std::string client_id;
  std::string path;
  EntryForm form = EntryForm::kJSONMember;

  friend bool operator==(const ConfigurationPath&, const ConfigurationPath&) = default;
};

// The configuration files of the catalogue's rows (their
// configuration_files), built anew from the home folder (H), the user
// configuration folder (C), the Claude Desktop store lookup and
// $CODEX_HOME, listed by rank: H/.codex/config.toml, H/.claude.json,
// C/Claude/claude_desktop_config.json, H/.cursor/mcp.json,
// H/.codeium/windsurf/mcp_config.json, H/.gemini/settings.json,
// H/.gemini/config/mcp_config.json, H/.config/opencode/opencode.json and
// .jsonc, H/.config/zed/settings.json, H/.rovodev/mcp.json,
// H/.copilot/mcp-config.json, C/Code/User/mcp.json, the Cline and Roo Code
// extension settings under C/Code/User/globalStorage, the Claude store file
// when there is one, and $CODEX_HOME/config.toml when that is set and not
// empty. A row whose path equals the one just before it is dropped. Rows
// whose folder cannot be found (no home, no configuration folder) are left
// out.
std::vector<ConfigurationPath> KnownConfigurationPaths(platform::Env& env);

// Whether `lowered_text` (a configuration file's text, already lower-cased
// by the caller) refers to the runtime: it names `executable` (lower-cased
// here) or "tervak-mcp"; in the kCodexTable form it holds the TOML table
// header of the entry ([mcp_servers.tervak], quoted forms and sub-tables
// included); in the kJSONMember form it holds "\"tervak\"".
bool ConfigurationReferencesRuntime(EntryForm form, std::string_view lowered_text,
                                    std::string_view executable);

}  // namespace tervak::clientsetup

#endif  // TERVAK_CLIENTSETUP_KNOWN_CONFIGS_H_
