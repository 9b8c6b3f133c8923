/*
 * Tests of KnownConfigurationPaths and ConfigurationReferencesRuntime over a MemEnv with HOME set
 * to /h and XDG_CONFIG_HOME set to /c. As the expected lists show, home rows then resolve under /h
 * and user-configuration rows under /c. The first test changes CODEX_HOME and LOCALAPPDATA step by
 * step to show when the store row and the $CODEX_HOME row appear and where they go. The second
 * checks that ranks are unique and forms are right. The last runs a table of texts through the
 * reference test.
 */
#include "clientsetup/known_configs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "clientsetup/catalogue.h"
#include "platform/env_testing.h"

namespace tervak::clientsetup {
namespace {

using platform::testing::MemEnv;

// Flattens each row to "<client_id> <path>" so a failing comparison prints readable lines; the
// form is left out here and checked by EachFileHasItsOwnRankAndItsForm instead.
std::vector<std::string> Lines(const std::vector<ConfigurationPath>& rows) {
  std::vector<std::string> out;
  for (const ConfigurationPath& r : rows) out.push_back(r.client_id + " " + r.path);
  return out;
}

// With only HOME and XDG_CONFIG_HOME set, the store lookup and $CODEX_HOME give nothing, so only
// the fixed rows are listed, in rank order.
TEST(KnownConfigurationPathsTest, FixedRowsThenStoreAndCodexHome) {
  MemEnv env;
  env.SetEnv("HOME", "/h");
  env.SetEnv("XDG_CONFIG_HOME", "/c");
  const std::vector<std::string> fixed = {
      "codex /h/.codex/config.toml",
      "claude-code /h/.claude.json",
      "claude-desktop /c/Claude/claude_desktop_config.json",
      "cursor /h/.cursor/mcp.json",
      "windsurf /h/.codeium/windsurf/mcp_config.json",
      "gemini-cli /h/.gemini/settings.json",
      "antigravity /h/.gemini/config/mcp_config.json",
      "opencode /h/.config/opencode/opencode.json",
      "opencode /h/.config/opencode/opencode.jsonc",
      "zed /h/.config/zed/settings.json",
      "rovo-dev /h/.rovodev/mcp.json",
      "github-copilot-cli /h/.copilot/mcp-config.json",
      "github-copilot-ide /c/Code/User/mcp.json",
      "cline "
      "/c/Code/User/globalStorage/saoudrizwan.claude-dev/settings/"
      "cline_mcp_settings.json",
      "roo-code "
      "/c/Code/User/globalStorage/rooveterinaryinc.roo-cline/settings/"
      "mcp_settings.json",
  };
  EXPECT_EQ(Lines(KnownConfigurationPaths(env)), fixed);

  // An empty $CODEX_HOME counts as unset, because locate returns "" for it and empty paths are
  // never listed.
  env.SetEnv("CODEX_HOME", "");
  EXPECT_EQ(Lines(KnownConfigurationPaths(env)), fixed);

  // $CODEX_HOME naming ~/.codex repeats row 1, but not next to it: both stay.
  env.SetEnv("CODEX_HOME", "/h/.codex");
  // With LOCALAPPDATA set and this package folder present, the expected list gains the store row.
  env.SetEnv("LOCALAPPDATA", "/w");
  env.AddDir("/w/Packages/Claude_pzs8sxrjxfjjc");
  std::vector<std::string> want = fixed;
  want.push_back(
      "claude-desktop "
      "/w/Packages/Claude_pzs8sxrjxfjjc/LocalCache/Roaming/Claude/"
      "claude_desktop_config.json");
  // The $CODEX_HOME file ranks after the store file. Its path equals row 1, but deduplication
  // compares only with the row kept just before, so it stays.
  want.push_back("codex /h/.codex/config.toml");
  EXPECT_EQ(Lines(KnownConfigurationPaths(env)), want);

  // Without the store edition the Codex row follows the Roo Code row directly.
  env.UnsetEnv("LOCALAPPDATA");
  // The store lookup now gives an empty path, which locate passes on and the loop skips.
  want = fixed;
  want.push_back("codex /h/.codex/config.toml");
  EXPECT_EQ(Lines(KnownConfigurationPaths(env)), want);
}

// The list is ordered by the files' ranks alone: two files of one rank
// would fall back to table order, which a change of the table would then
// change. Codex's files, and only those, are read as TOML.
TEST(KnownConfigurationPathsTest, EachFileHasItsOwnRankAndItsForm) {
  MemEnv env;
  env.SetEnv("HOME", "/h");
  env.SetEnv("XDG_CONFIG_HOME", "/c");
  env.SetEnv("CODEX_HOME", "/x");
  env.SetEnv("LOCALAPPDATA", "/w");
  env.AddDir("/w/Packages/Claude_pzs8sxrjxfjjc");
  std::set<int> ranks;
  size_t files = 0;
  for (const ClientAdapter& row : DefaultAdapters(env)) {
    for (const ConfigurationFile& f : row.configuration_files) {
      SCOPED_TRACE(row.id + " " + f.path);
      // insert().second is false for a rank already seen, so a duplicate rank fails here under the
      // SCOPED_TRACE of the second file that holds it.
      EXPECT_TRUE(ranks.insert(f.rank).second);
      ++files;
    }
  }
  // Every root can be found here, so every file is listed.
  const std::vector<ConfigurationPath> list = KnownConfigurationPaths(env);
  // Every root resolves and $CODEX_HOME (/x) differs from every other folder, so no row is dropped
  // or merged. ASSERT stops the test before the loop reads a list of the wrong size.
  ASSERT_EQ(list.size(), files);
  for (const ConfigurationPath& row : list) {
    SCOPED_TRACE(row.path);
    // kCodexTable must hold exactly for the codex rows, both ~/.codex and $CODEX_HOME.
    EXPECT_EQ(row.form == EntryForm::kCodexTable, row.client_id == "codex");
  }
}

TEST(ConfigurationReferencesRuntimeTest, Table) {
  // Mixed case on purpose: the texts below are already lower-cased, as callers give them, and the
  // function lowers only the executable before searching.
  const std::string exe = "/Opt/Tervak/tervak";
  struct Row {
    std::string name;
    EntryForm form;
    std::string text;
    bool want;
  };
  // "tervakx" fails because a bare key followed by a letter is a longer name. 'mcp_servers' in
  // single quotes is not accepted, since only double quotes are allowed for it. In the kCodexTable
  // form "\"tervak\"" is not looked for, and in the kJSONMember form a table header is not looked
  // for.
  const std::vector<Row> rows = {
      {"executable path, any case", EntryForm::kJSONMember,
       "{\"x\": {\"command\": \"/opt/tervak/tervak\"}}", true},
      {"program name", EntryForm::kJSONMember, "command = \"tervak-mcp\"", true},
      {"entry name in double quotes, other executable", EntryForm::kJSONMember,
       "{\"mcpservers\": {\"tervak\": {\"command\": \"/usr/bin/other\"}}}", true},
      {"codex header", EntryForm::kCodexTable, "[mcp_servers.tervak]\ncommand = \"/x\"\n", true},
      {"codex header spaced and quoted", EntryForm::kCodexTable, "[ \"mcp_servers\" . 'tervak' ]\n",
       true},
      {"codex double-quoted entry", EntryForm::kCodexTable, "[mcp_servers.\"tervak\"]", true},
      {"codex env sub-table only", EntryForm::kCodexTable,
       "[mcp_servers.tervak.env]\nkey = \"v\"\n", true},
      {"codex other server", EntryForm::kCodexTable, "[mcp_servers.tervakx]\n[mcp_servers.other]\n",
       false},
      {"codex single-quoted table name", EntryForm::kCodexTable, "['mcp_servers'.tervak]", false},
      {"codex entry name in double quotes only", EntryForm::kCodexTable, "name = \"tervak\"",
       false},
      {"codex header in another client's file", EntryForm::kJSONMember, "[mcp_servers.'tervak']",
       false},
      {"nothing", EntryForm::kJSONMember, "{\"mcpservers\": {}}", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(ConfigurationReferencesRuntime(row.form, row.text, exe), row.want);
  }
  // Without the empty-executable check this would hold, because find("") returns 0 for every text.
  EXPECT_FALSE(ConfigurationReferencesRuntime(EntryForm::kJSONMember, "{}", ""));
}

}  // namespace
}  // namespace tervak::clientsetup
