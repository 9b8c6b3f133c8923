/*
 * Tests for the plugins.json registry helpers, the effectiveness check and the full native add,
 * report and remove cycle, all run against in-memory MemEnv environments. The fixture sets HOME to
 * /home/u so the registry resolves to kPlugins and a staging of kStaging registers its parent,
 * kFolder. AntigravityEffectivenessTest registers the plugin in its constructor, so each of its
 * cases starts from an installed, registered plugin and a fully configured report.
 * AntigravityNativeTest builds a fresh NativeManager over the same MemEnv for each operation, so
 * the only state carried between add, report and remove is the files in env_.
 */
#include "clientsetup/antigravity_host.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/testing/matchers.h"
#include "clientsetup/native.h"
#include "clientsetup/runner.h"
#include "json/reader.h"
#include "json/writer.h"
#include "platform/env_testing.h"

namespace tervak::clientsetup {
namespace {

using base::testing::HasErrorText;
using base::testing::IsOk;
using platform::testing::MemEnv;
using ::testing::ElementsAre;

// The three paths all follow from HOME=/home/u. kFolder is the parent of kStaging and is the
// "path" a registration records, and kOurs is the exact entry AddAntigravityRegistration writes
// for kStaging.
constexpr char kPlugins[] = "/home/u/.gemini/config/plugins.json";
constexpr char kFolder[] = "/home/u/.gemini/config/plugins";
constexpr char kStaging[] = "/home/u/.gemini/config/plugins/tervak";
constexpr char kOurs[] =
    R"({"path": "/home/u/.gemini/config/plugins", "include_only": ["^antigravity-native$"]})";

// EXPECT_THAT fails the current test and prints the text on a parse error, but it does not stop
// the test, so a default Value is returned to let the caller go on.
json::Value Parse(std::string_view text) {
  base::Result<json::Value> v = json::Parse(text);
  EXPECT_THAT(v, IsOk()) << text;
  return v.ok() ? std::move(*v) : json::Value();
}

// Writes with default options, without indentation; value() requires that the write succeeds.
std::string Compact(const json::Value& v) { return json::Write(v).value(); }

class AntigravityTest : public ::testing::Test {
 protected:
  // /work/proj exists but holds no .agents, .agent, _agents or _agent folder, so no workspace
  // plugin shadows the global one unless a test adds it.
  AntigravityTest() {
    env_.SetEnv("HOME", "/home/u");
    env_.SetWorkingDir("/work/proj");
    env_.AddDir("/work/proj");
  }
  // A missing file reads as "", so comparisons against expected text fail cleanly instead of
  // dereferencing an empty optional.
  std::string Plugins() const { return env_.Contents(kPlugins).value_or(""); }

  MemEnv env_;
};

// Each row gets its own MemEnv so that a file from one row is never seen by the next; only the
// final malformed case uses the fixture's env_.
TEST_F(AntigravityTest, ReadGivesAnEntriesList) {
  struct Row {
    std::string name;
    std::optional<std::string> file;
    std::string want;  // compact, keys sorted
  };
  const std::vector<Row> rows = {
      {"missing", std::nullopt, R"({"entries":[]})"},
      {"blank", " \n", R"({"entries":[]})"},
      {"no entries", R"({"x": 1})", R"({"entries":[],"x":1})"},
      {"entries that are no list", R"({"entries": {"a": 1}})", R"({"entries":[]})"},
      {"a list", R"({"entries": [1]})", R"({"entries":[1]})"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    MemEnv env;
    env.SetEnv("HOME", "/home/u");
    if (row.file) env.AddFile(kPlugins, *row.file);
    base::Result<json::Value> got = ReadAntigravityPluginsConfiguration(env);
    ASSERT_THAT(got, IsOk());
    // The row's want is written with sorted keys, so the result is written and parsed again before
    // comparing; e.g. {"x": 1} gains "entries" and compares as {"entries":[],"x":1}.
    json::Value sorted = json::Parse(json::Write(*got).value()).value();
    EXPECT_EQ(Compact(sorted), row.want);
  }
  // A truncated "{" must come back wrapped in the "parse Antigravity plugins.json: " prefix rather
  // than reading as an empty registry.
  env_.AddFile(kPlugins, "{");
  EXPECT_THAT(ReadAntigravityPluginsConfiguration(env_),
              HasErrorText(::testing::StartsWith("parse Antigravity plugins.json: ")));
}

// Claiming is wider than matching: "another folder" and "a wider pattern list" claim the package
// without matching, which is the case that makes AddAntigravityRegistration refuse. "a path that
// is no text" still claims because claiming looks only at include_only, and "path cleaned" shows
// that "//", "./", a trailing slash and extra members do not stop a match.
TEST(AntigravityRegistrationTest, MatchesOnlyTheExactEntry) {
  struct Row {
    std::string name, entry;
    bool matches, claims;
  };
  const std::vector<Row> rows = {
      {"ours", kOurs, true, true},
      {"path cleaned",
       R"({"path": "/home/u/.gemini//config/./plugins/", "include_only": ["^antigravity-native$"], "x": 1})",
       true, true},
      {"another folder", R"({"path": "/opt/plugins", "include_only": ["^antigravity-native$"]})",
       false, true},
      {"a wider pattern list",
       R"({"path": "/home/u/.gemini/config/plugins", "include_only": ["^antigravity-native$", "^x$"]})",
       false, true},
      {"another pattern",
       R"({"path": "/home/u/.gemini/config/plugins", "include_only": ["antigravity-native.*"]})",
       false, true},
      {"no pattern list", R"({"path": "/home/u/.gemini/config/plugins"})", false, false},
      {"another package",
       R"({"path": "/home/u/.gemini/config/plugins", "include_only": ["^other$"]})", false, false},
      {"a path that is no text", R"({"path": 5, "include_only": ["^antigravity-native$"]})", false,
       true},
      {"no object", R"("^antigravity-native$")", false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    json::Value entry = Parse(row.entry);
    EXPECT_EQ(AntigravityRegistrationMatches(entry, kFolder), row.matches);
    EXPECT_EQ(AntigravityRegistrationClaimsPackage(entry), row.claims);
  }
}

// The layout is indented, with "version" before "entries" and "a" after. After the add the new
// entry is the last item and the other members keep their places; after the remove the bytes equal
// `before` exactly, "2.0" and the final line feed included.
TEST_F(AntigravityTest, AddThenRemoveLeavesOtherEntriesAsTheyWere) {
  const std::string before =
      "{\n  \"version\": 2.0,\n  \"entries\": [\n    {\n      \"path\": "
      "\"/opt/b\"\n    },\n    {\n      \"path\": \"/opt/a\"\n    }\n  ],\n"
      "  \"a\": true\n}\n";
  env_.AddFile(kPlugins, before);
  ASSERT_THAT(AddAntigravityRegistration(env_, kStaging), IsOk());
  EXPECT_EQ(Plugins(),
            "{\n  \"version\": 2.0,\n  \"entries\": [\n    {\n      \"path\": "
            "\"/opt/b\"\n    },\n    {\n      \"path\": \"/opt/a\"\n    },\n"
            "    {\n      \"path\": \"/home/u/.gemini/config/plugins\",\n"
            "      \"include_only\": [\n        \"^antigravity-native$\"\n"
            "      ]\n    }\n  ],\n  \"a\": true\n}\n");
  // Snapshot after the first add, to show that a second add with a matching entry present writes
  // nothing.
  const std::string installed = Plugins();
  // A second add finds the entry and writes nothing.
  ASSERT_THAT(AddAntigravityRegistration(env_, kStaging), IsOk());
  EXPECT_EQ(Plugins(), installed);

  // The first removal restores the original text; a second one finds no match and no claiming
  // entry and fails because missing_ok is false.
  ASSERT_THAT(RemoveAntigravityRegistration(env_, kStaging), IsOk());
  EXPECT_EQ(Plugins(), before);
  EXPECT_THAT(RemoveAntigravityRegistration(env_, kStaging),
              HasErrorText("refusing to remove a modified or missing "
                           "Antigravity plugin registration"));
  EXPECT_EQ(Plugins(), before);
  // A removal that knows the entry may be gone already accepts that.
  ASSERT_THAT(RemoveAntigravityRegistration(env_, kStaging, true), IsOk());
  EXPECT_EQ(Plugins(), before);
}

// With no plugins.json the add creates it with mode 0600 and a single entry.
TEST_F(AntigravityTest, AddIntoAMissingFileThroughALink) {
  ASSERT_THAT(AddAntigravityRegistration(env_, kStaging), IsOk());
  json::Value v = Parse(Plugins());
  ASSERT_EQ(v.Find("entries")->size(), 1u);
  EXPECT_TRUE(AntigravityRegistrationMatches(v.Find("entries")->items()[0], kFolder));
  EXPECT_EQ(env_.ModeOf(kPlugins), 0600u);

  // Through a symlink the write lands at the target and keeps the target's 0644 mode; the removal
  // then leaves an empty "entries" list written with indentation.
  MemEnv linked;
  linked.SetEnv("HOME", "/home/u");
  linked.AddFile("/dots/plugins.json", R"({"entries": []})", 0644);
  linked.AddSymlink(kPlugins, "/dots/plugins.json");
  ASSERT_THAT(AddAntigravityRegistration(linked, kStaging), IsOk());
  EXPECT_EQ(linked.Contents(kPlugins), std::nullopt);  // still the link
  EXPECT_EQ(linked.ModeOf("/dots/plugins.json"), 0644u);
  ASSERT_THAT(RemoveAntigravityRegistration(linked, kStaging), IsOk());
  EXPECT_EQ(linked.Contents("/dots/plugins.json"), "{\n  \"entries\": []\n}\n");
}

// The path was changed, so the entry claims the package without matching. The add refuses, and
// both removals refuse, even with missing_ok, because a claiming entry is there; the file is never
// rewritten.
TEST_F(AntigravityTest, ARegistrationOfOursThatWasEditedIsLeftAlone) {
  const std::string edited =
      R"({"entries": [{"path": "/opt/elsewhere", "include_only": ["^antigravity-native$"]}]})";
  env_.AddFile(kPlugins, edited);
  EXPECT_THAT(AddAntigravityRegistration(env_, kStaging),
              HasErrorText("refusing to register the Antigravity plugin over "
                           "another plugins.json entry that claims "
                           "antigravity-native"));
  EXPECT_THAT(RemoveAntigravityRegistration(env_, kStaging),
              HasErrorText("refusing to remove a modified or missing "
                           "Antigravity plugin registration"));
  // An entry that claims the package is never taken for a missing one.
  EXPECT_THAT(RemoveAntigravityRegistration(env_, kStaging, true),
              HasErrorText("refusing to remove a modified or missing "
                           "Antigravity plugin registration"));
  EXPECT_EQ(Plugins(), edited);
}

// Two copies of kOurs with a foreign entry between them: the removal drops both copies and keeps
// the foreign one.
TEST_F(AntigravityTest, RemoveDropsEveryCopyOfOurEntry) {
  env_.AddFile(kPlugins, std::string(R"({"entries": [)") + kOurs + R"(, {"path": "/opt/a"}, )" +
                             kOurs + "]}");
  ASSERT_THAT(RemoveAntigravityRegistration(env_, kStaging), IsOk());
  EXPECT_EQ(Compact(Parse(Plugins())), R"({"entries":[{"path":"/opt/a"}]})");
}

// An "entries" that is an object forces a replacement, so the original text must appear, byte for
// byte, in a backup file beside plugins.json, and the new file must hold only our entry.
TEST_F(AntigravityTest, AddOverEntriesThatAreNoListKeepsABackup) {
  const std::string text = R"({"entries": {"old": true}})";
  env_.AddFile(kPlugins, text);
  ASSERT_THAT(AddAntigravityRegistration(env_, kStaging), IsOk());
  EXPECT_EQ(env_.Contents(std::string(kPlugins) + ".backup-20240102T030405Z"), text);
  EXPECT_EQ(Parse(Plugins()).Find("entries")->size(), 1u);
}

class AntigravityEffectivenessTest : public AntigravityTest {
 protected:
  // The report starts fully configured, so each case sees only what ApplyAntigravityEffectiveness
  // changes.
  AntigravityEffectivenessTest() {
    adapter_.id = "antigravity-native";
    journal_.staging_path = kStaging;
    report_.id = "antigravity-native";
    report_.status = "configured";
    report_.package_state = "installed";
    report_.skill_state = "installed";
    report_.mcp_state = "installed";
    report_.migration_state = "migrated";
    // What an installation leaves: our entry in the plugin registry.
    EXPECT_THAT(AddAntigravityRegistration(env_, kStaging), IsOk());
  }
  ClientAdapter adapter_;
  OwnershipJournal journal_;
  Report report_;
};

TEST_F(AntigravityEffectivenessTest, AnInstalledPluginInPlaceChangesNothing) {
  // A staging path with "./" and a trailing slash still counts as the approved folder, so the
  // comparison cleans paths, and the report is left exactly equal to its copy.
  journal_.staging_path = "/home/u/.gemini/config/plugins/./tervak/";
  const Report before = report_;
  ApplyAntigravityEffectiveness(env_, report_, adapter_, journal_);
  EXPECT_EQ(report_, before);
}

// Each row replaces the fixture's registered plugins.json. An edited entry counts as not
// registered; an unreadable file gives "error" for status and package but leaves skill and MCP
// "installed" and adds no user action.
TEST_F(AntigravityEffectivenessTest, AMissingRegistrationIsNeverEffective) {
  struct Row {
    std::string name, plugins;  // the registry's text
    std::string status, package, state, message;
    bool repair;
  };
  const std::vector<Row> rows = {
      {"no entries", R"({"entries": []})", "manual_setup", "staged", "installed",
       "Antigravity plugin is staged but not registered in plugins.json", true},
      {"our entry edited",
       R"({"entries": [{"path": "/home/u/.gemini/config/plugins",)"
       R"( "include_only": ["^antigravity-native$", "x"]}]})",
       "manual_setup", "staged", "installed",
       "Antigravity plugin is staged but not registered in plugins.json", true},
      {"unreadable", "{", "error", "error", "installed", "parse Antigravity plugins.json: ", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    env_.AddFile(kPlugins, row.plugins);
    // A copy of the report for each row, so no row inherits another row's changes.
    Report report = report_;
    ApplyAntigravityEffectiveness(env_, report, adapter_, journal_);
    EXPECT_EQ(report.status, row.status);
    EXPECT_EQ(report.package_state, row.package);
    EXPECT_EQ(report.skill_state, row.state);
    EXPECT_EQ(report.mcp_state, row.state);
    EXPECT_THAT(report.message, ::testing::StartsWith(row.message));
    std::vector<UserAction> actions;
    // The repair action points at the approved staging folder kStaging and suggests re-running the
    // native add.
    if (row.repair) {
      actions.push_back({.code = "repair_antigravity_plugin",
                         .message = "Restore the owned Antigravity plugin package.",
                         .host = "antigravity-native",
                         .target = kStaging,
                         .command = "tervak-mcp clients add antigravity-native",
                         .ui = ""});
    }
    EXPECT_EQ(report.user_actions, actions);
  }
}

// A journal whose staging folder is outside the approved one turns every state into "conflict",
// migration included. The repair action targets kStaging, not the journal's path.
TEST_F(AntigravityEffectivenessTest, APluginElsewhereIsAConflict) {
  journal_.staging_path = "/home/u/.config/tervak-mcp/packages/antigravity";
  ApplyAntigravityEffectiveness(env_, report_, adapter_, journal_);
  EXPECT_EQ(report_.status, "conflict");
  EXPECT_EQ(report_.package_state, "conflict");
  EXPECT_EQ(report_.skill_state, "conflict");
  EXPECT_EQ(report_.mcp_state, "conflict");
  EXPECT_EQ(report_.migration_state, "conflict");
  EXPECT_EQ(report_.message,
            "Antigravity plugin is not installed in the approved global "
            "discovery directory");
  EXPECT_THAT(report_.user_actions,
              ElementsAre(UserAction{.code = "repair_antigravity_plugin",
                                     .message = "Restore the owned Antigravity plugin package.",
                                     .host = "antigravity-native",
                                     .target = kStaging,
                                     .command = "tervak-mcp clients add antigravity-native",
                                     .ui = ""}));
}

TEST_F(AntigravityEffectivenessTest, AWorkspacePluginShadowsTheGlobalOne) {
  struct Row {
    std::string name;
    std::vector<std::string> folders;  // under the working folder
    std::string shadow;
  };
  const std::vector<Row> rows = {
      {".agent when .agents has none", {".agent", ".agents-x"}, ".agent"},
      {".agents first", {"_agent", ".agent", ".agents"}, ".agents"},
      {"_agents before _agent", {"_agent", "_agents"}, "_agents"},
      {"_agent last", {"_agent"}, "_agent"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    MemEnv env;
    env.SetEnv("HOME", "/home/u");
    env.SetWorkingDir("/work/proj");
    ASSERT_THAT(AddAntigravityRegistration(env, kStaging), IsOk());
    env.AddDir("/work/proj/.agents/plugins");  // a folder without our plugin
    for (const std::string& f : row.folders)
      env.AddFile("/work/proj/" + f + "/plugins/tervak/plugin.json", "{}");
    Report report = report_;
    ApplyAntigravityEffectiveness(env, report, adapter_, journal_);
    const std::string path = "/work/proj/" + row.shadow + "/plugins/tervak/plugin.json";
    EXPECT_EQ(report.status, "manual_setup");
    EXPECT_EQ(report.package_state, "installed");
    EXPECT_EQ(report.skill_state, "shadowed");
    EXPECT_EQ(report.mcp_state, "shadowed");
    EXPECT_EQ(report.message, "global Antigravity plugin is installed but shadowed by " + path);
    EXPECT_TRUE(report.requires_user_action);
    EXPECT_THAT(report.user_actions,
                ElementsAre(UserAction{.code = "resolve_antigravity_shadow",
                                       .message = "Remove or align the higher-precedence "
                                                  "Antigravity Tervak plugin.",
                                       .host = "antigravity-native",
                                       .target = path,
                                       .command = "",
                                       .ui = ""}));
  }
}

// The whole life through the native manager, on a machine with Antigravity
// and the user's own plugins.json and mcp_config.json.
class AntigravityNativeTest : public AntigravityTest {
 protected:
  // kExe is the program that the manager registers; kMCP is the user's MCP configuration, whose
  // other servers must survive install and removal.
  static constexpr char kExe[] = "/opt/tervak/tervak-mcp";
  static constexpr char kMCP[] = "/home/u/.gemini/config/mcp_config.json";

  // /usr/bin/agy on PATH makes the host's executable, "agy" in its adapter row, found; adapter_ is
  // the antigravity-native row taken from NativeAdapters.
  AntigravityNativeTest() {
    env_.SetEnv("PATH", "/usr/bin");
    env_.SetEnv("TERVAK_MCP_INTEGRATION_ROOT", "/root");
    env_.AddFile(kExe, "program", 0755);
    env_.AddFile("/usr/bin/agy", "#!/bin/sh\n", 0755);
    for (const ClientAdapter& a : NativeAdapters())
      if (a.id == "antigravity-native") adapter_ = a;
  }

  // A new manager for every call, so each step reads the journal and files from env_ and holds no
  // state across steps.
  NativeManager Manager() { return NativeManager(env_, runner_, kExe, "1.0.11", {}); }
  // The user's files under the home folder and their bytes.
  std::map<std::string, std::string> HomeFiles() const { return env_.FilesUnder("/home/u/"); }

  ClientAdapter adapter_;
  OSRunner runner_{env_};
};

// The registry already holds the user's entry and the MCP file the user's own server. After Add
// ours is the second entry and Report says configured; a second Add reports "unchanged" without
// changing a byte, and Remove restores every file under the home folder exactly.
TEST_F(AntigravityNativeTest, InstallThenRemovalLeavesTheHostFilesAsTheyWere) {
  env_.AddFile(kPlugins,
               "{\n  \"entries\": [\n    {\n      \"path\": \"/opt/b\",\n"
               "      \"include_only\": [\n        \"^b$\"\n      ]\n    }\n"
               "  ],\n  \"version\": 1.0\n}\n");
  env_.AddFile(kMCP, R"({"mcpServers": {"other": {"command": "/bin/o"}}})");
  const auto before = HomeFiles();

  OperationOutcome added = Manager().Add(adapter_);
  ASSERT_THAT(added.status, IsOk());
  EXPECT_EQ(added.result.action, "configured");
  json::Value v = Parse(Plugins());
  ASSERT_EQ(v.Find("entries")->size(), 2u);
  EXPECT_TRUE(AntigravityRegistrationMatches(v.Find("entries")->items()[1], kFolder));
  EXPECT_EQ(Manager().Report(adapter_).status, "configured");
  // Installed again: found committed, nothing written.
  const auto installed = HomeFiles();
  EXPECT_EQ(Manager().Add(adapter_).result.action, "unchanged");
  EXPECT_EQ(HomeFiles(), installed);

  OperationOutcome removed = Manager().Remove(adapter_);
  ASSERT_THAT(removed.status, IsOk());
  EXPECT_EQ(HomeFiles(), before);
}

// A foreign entry that claims the package makes Add fail, and neither plugins.json nor the MCP
// file is touched, so a failing step leaves nothing half written.
TEST_F(AntigravityNativeTest, AFailingStepLeavesTheHostFilesUnchanged) {
  const std::string foreign =
      R"({"entries": [{"path": "/opt/x", "include_only": ["^antigravity-native$"]}]})";
  env_.AddFile(kPlugins, foreign);
  env_.AddFile(kMCP, R"({"mcpServers": {}})");
  OperationOutcome added = Manager().Add(adapter_);
  EXPECT_THAT(added.status, HasErrorText(::testing::HasSubstr("claims antigravity-native")));
  EXPECT_EQ(Plugins(), foreign);
  EXPECT_EQ(env_.Contents(kMCP), R"({"mcpServers": {}})");
  EXPECT_NE(Manager().Report(adapter_).status, "configured");

  // Installed, then the user edits our registration: the removal refuses
  // and deletes nothing.
  env_.AddFile(kPlugins, "{}");
  ASSERT_THAT(Manager().Add(adapter_).status, IsOk());
  const std::string edited =
      R"({"entries": [{"path": "/home/u/.gemini/config/plugins", "include_only": ["^antigravity-native$", "^x$"]}]})";
  env_.AddFile(kPlugins, edited);
  const auto installed = HomeFiles();
  EXPECT_THAT(Manager().Remove(adapter_).status,
              HasErrorText("refusing to remove a modified or missing "
                           "Antigravity plugin registration"));
  EXPECT_EQ(HomeFiles(), installed);
}

// A workspace plugin added after a successful install turns the manager's report to manual_setup
// with the MCP state "shadowed".
TEST_F(AntigravityNativeTest, TheReportShowsAWorkspacePluginThatShadowsIt) {
  ASSERT_THAT(Manager().Add(adapter_).status, IsOk());
  env_.AddFile("/work/proj/.agent/plugins/tervak/plugin.json", "{}");
  Report report = Manager().Report(adapter_);
  EXPECT_EQ(report.status, "manual_setup");
  EXPECT_EQ(report.mcp_state, "shadowed");
  EXPECT_EQ(report.message,
            "global Antigravity plugin is installed but shadowed by "
            "/work/proj/.agent/plugins/tervak/plugin.json");
}

}  // namespace
}  // namespace tervak::clientsetup
