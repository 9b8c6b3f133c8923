#include "clientsetup/known_configs.h"

#include <cctype>

#include "base/strings.h"
#include "clientsetup/catalogue.h"

namespace tervak::clientsetup {
namespace {

// White space as a regular expression's \s: line breaks included.
bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' ||
         c == '\v';
}

size_t SkipBlanks(std::string_view s, size_t i) {
  while (i < s.size() && IsBlank(s[i])) ++i;
  return i;
}

// Reads `word` at i, bare or in one of the allowed quotes; returns the
// index after it, or npos.
size_t ReadKey(std::string_view s, size_t i, std::string_view word,
               std::string_view quotes) {
  if (s.substr(i, word.size()) == word) {
    // A bare key must end here, or it is a longer name ("tervak2").
    const size_t end = i + word.size();
    if (end < s.size()) {
      const char c = s[end];
      if (std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-') {
        return std::string_view::npos;
      }
    }
    return end;
  }
  for (char q : quotes) {
    if (i < s.size() && s[i] == q && s.substr(i + 1, word.size()) == word &&
        i + 1 + word.size() < s.size() && s[i + 1 + word.size()] == q) {
      return i + word.size() + 2;
    }
  }
  return std::string_view::npos;
}

// "[" mcp_servers "." tervak followed by "." or "]", with blanks allowed
// around each part; mcp_servers bare or double-quoted, tervak bare or in
// double or single quotes.
bool HeaderAt(std::string_view s, size_t open) {
  size_t i = SkipBlanks(s, open + 1);
  i = ReadKey(s, i, "mcp_servers", "\"");
  if (i == std::string_view::npos) return false;
  i = SkipBlanks(s, i);
  if (i >= s.size() || s[i] != '.') return false;
  i = SkipBlanks(s, i + 1);
  i = ReadKey(s, i, "tervak", "\"'");
  if (i == std::string_view::npos) return false;
  i = SkipBlanks(s, i);
  return i < s.size() && (s[i] == '.' || s[i] == ']');
}

bool HasCodexHeader(std::string_view text) {
  for (size_t at = text.find('['); at != std::string_view::npos;
       at = text.find('[', at + 1)) {
    if (HeaderAt(text, at)) return true;
  }
  return false;
}

}  // namespace

std::vector<ConfigurationPath> KnownConfigurationPaths(platform::Env& env) {
  std::vector<ConfigurationPath> rows;
  base::Result<std::string> home = env.HomeDir();
  base::Result<std::string> config = env.UserConfigDir();
  auto add_home = [&](std::string_view id, std::string_view rest) {
    if (home.ok())
      rows.push_back({std::string(id), *home + "/" + std::string(rest)});
  };
  auto add_config = [&](std::string_view id, std::string_view rest) {
    if (config.ok())
      rows.push_back({std::string(id), *config + "/" + std::string(rest)});
  };
  add_home("codex", ".codex/config.toml");
  add_home("claude-code", ".claude.json");
  add_config("claude-desktop", "Claude/claude_desktop_config.json");
  add_home("cursor", ".cursor/mcp.json");
  add_home("windsurf", ".codeium/windsurf/mcp_config.json");
  add_home("gemini-cli", ".gemini/settings.json");
  add_home("antigravity", ".gemini/config/mcp_config.json");
  add_home("opencode", ".config/opencode/opencode.json");
  add_home("opencode", ".config/opencode/opencode.jsonc");
  add_home("zed", ".config/zed/settings.json");
  add_home("rovo-dev", ".rovodev/mcp.json");
  add_home("github-copilot-cli", ".copilot/mcp-config.json");
  add_config("github-copilot-ide", "Code/User/mcp.json");
  add_config("cline",
             "Code/User/globalStorage/saoudrizwan.claude-dev/settings/"
             "cline_mcp_settings.json");
  add_config("roo-code",
             "Code/User/globalStorage/rooveterinaryinc.roo-cline/settings/"
             "mcp_settings.json");
  if (std::string store = ClaudeStoreConfigPath(env); !store.empty()) {
    rows.push_back({"claude-desktop", std::move(store)});
  }
  if (std::string codex_home = env.Getenv("CODEX_HOME").value_or("");
      !codex_home.empty()) {
    rows.push_back({"codex", codex_home + "/config.toml"});
  }
  std::vector<ConfigurationPath> kept;
  for (ConfigurationPath& row : rows) {
    if (!kept.empty() && kept.back().path == row.path) continue;
    kept.push_back(std::move(row));
  }
  return kept;
}

bool ConfigurationReferencesRuntime(std::string_view client_id,
                                    std::string_view text,
                                    std::string_view executable) {
  if (!executable.empty() &&
      text.find(base::ToLowerASCII(executable)) != std::string_view::npos) {
    return true;
  }
  if (text.find("tervak-mcp") != std::string_view::npos) return true;
  if (client_id == "codex") return HasCodexHeader(text);
  return text.find("\"tervak\"") != std::string_view::npos;
}

}  // namespace tervak::clientsetup
