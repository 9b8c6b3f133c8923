#include "clientsetup/known_configs.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include "base/strings.h"
#include "clientsetup/catalogue.h"
#include "platform/path.h"

namespace tervak::clientsetup {
namespace {

// White space as a regular expression's \s: line breaks included.
bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

size_t SkipBlanks(std::string_view s, size_t i) {
  while (i < s.size() && IsBlank(s[i])) ++i;
  return i;
}

// Reads `word` at i, bare or in one of the allowed quotes; returns the
// index after it, or npos.
size_t ReadKey(std::string_view s, size_t i, std::string_view word, std::string_view quotes) {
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
  for (size_t at = text.find('['); at != std::string_view::npos; at = text.find('[', at + 1)) {
    if (HeaderAt(text, at)) return true;
  }
  return false;
}

}  // namespace

std::vector<ConfigurationPath> KnownConfigurationPaths(platform::Env& env) {
  base::Result<std::string> home = env.HomeDir();
  base::Result<std::string> config = env.UserConfigDir();
  const std::string store = ClaudeStoreConfigPath(env);
  const std::string codex_home = env.Getenv("CODEX_HOME").value_or("");
  // Where a file lies; empty when its folder cannot be found.
  auto locate = [&](const ConfigurationFile& f) -> std::string {
    switch (f.root) {
      case ConfigurationRoot::kHome:
        return home.ok() ? platform::JoinPath(*home, f.path) : "";
      case ConfigurationRoot::kUserConfig:
        return config.ok() ? platform::JoinPath(*config, f.path) : "";
      case ConfigurationRoot::kClaudeStore:
        return store;
      case ConfigurationRoot::kCodexHome:
        return codex_home.empty() ? "" : platform::JoinPath(codex_home, f.path);
    }
    return "";
  };
  std::vector<std::pair<int, ConfigurationPath>> ranked;
  for (const ClientAdapter& row : DefaultAdapters(env)) {
    for (const ConfigurationFile& f : row.configuration_files) {
      std::string path = locate(f);
      if (!path.empty()) ranked.push_back({f.rank, {row.id, std::move(path), f.form}});
    }
  }
  std::stable_sort(ranked.begin(), ranked.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<ConfigurationPath> kept;
  for (auto& [rank, row] : ranked) {
    if (!kept.empty() && kept.back().path == row.path) continue;
    kept.push_back(std::move(row));
  }
  return kept;
}

bool ConfigurationReferencesRuntime(EntryForm form, std::string_view text,
                                    std::string_view executable) {
  if (!executable.empty() && text.find(base::ToLowerASCII(executable)) != std::string_view::npos) {
    return true;
  }
  if (text.find("tervak-mcp") != std::string_view::npos) return true;
  if (form == EntryForm::kCodexTable) return HasCodexHeader(text);
  return text.find("\"tervak\"") != std::string_view::npos;
}

}  // namespace tervak::clientsetup
