/*
 * Tests the handling of raw MCP registrations: reading each client's listing output into a
 * ServerConfiguration, building the arguments that add an entry back, and the inspect, remove and
 * restore steps of LegacyEntries. The command-line clients are HostModel fakes installed under
 * /usr/bin of an in-memory environment. Each test drives a removal through its checks with a
 * fake's entries map, call counter and failure switches. The file-based row is a JSON file that
 * the tests write and then compare byte for byte. Removal compares the current entry with a
 * snapshot and keeps any entry that changed; restore writes the snapshotted entry back.
 */
#include "clientsetup/legacy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>

#include "base/testing/matchers.h"
#include "clientsetup/hosts_testing.h"
#include "platform/env_testing.h"

namespace tervak::clientsetup {
namespace {

using base::testing::IsOk;
using platform::testing::MemEnv;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::HostKind;
using testing::HostModel;

// The executable LegacyEntries is built with; an entry whose command is this path with "serve"
// counts as matching.
constexpr char kExe[] = "/opt/tervak/tervak-mcp";
// The JSON file the file-based row reads; it lies under the HOME that the fixture sets.
constexpr char kAgy[] = "/home/u/.gemini/config/mcp_config.json";

// The matching configuration, used both as a host entry and as the snapshot handed to removal and
// restore.
const ServerConfiguration kOurs{kExe, {"serve"}};
// Gemini CLI's list shows no argument but "serve" apart from the command.
const ServerConfiguration kOther{"/usr/local/bin/other-mcp", {"serve"}};

// The plain row `id` of the catalogue.
ClientAdapter PlainRow(const std::string& id) {
  // A fresh environment is enough here, since only the catalogue is searched.
  MemEnv env;
  base::Result<ClientAdapter> row = FindAdapterByID(env, id);
  EXPECT_THAT(row, IsOk());
  // The empty adapter lets the caller go on after EXPECT_THAT has already recorded the failure.
  return row.ok() ? *row : ClientAdapter{};
}

TEST(ActualConfigurationTest, ReadsEachClientsOutput) {
  struct Row {
    std::string id, output;
    std::optional<ServerConfiguration> want;
  };
  // Each row is the expected reading of one client's output. For "gemini-cli", a quoted path with
  // a space stays whole, the name matches whatever its case, and after "command:" the whole rest
  // of the line is the command. For "claude-code", keys match whatever their case, args are split
  // on spaces with no regard to quotes, and a later command/args pair replaces an earlier one.
  // Another server's name, or args with no command, read as no entry.
  const std::vector<Row> rows = {
      {"gemini-cli",
       "Configured MCP servers:\n\n\u2713 Tervak: \"/opt/my dir/tervak-mcp\" "
       "serve (stdio) - Connected (3 tools)\n",
       ServerConfiguration{"/opt/my dir/tervak-mcp", {"serve"}}},
      {"gemini-cli", "x tervak: command: /bin/t --flag\n",
       ServerConfiguration{"/bin/t --flag", {}}},
      {"gemini-cli", "other: /bin/x serve (stdio)\n", std::nullopt},
      {"claude-code", "tervak:\n  Command: \"/opt/t\"\n  ARGS: serve --root \"a b\"\n",
       ServerConfiguration{"/opt/t", {"serve", "--root", "\"a", "b\""}}},
      {"claude-code", "command: /a\nargs: x\ncommand: /b\nargs:\n", ServerConfiguration{"/b", {}}},
      {"claude-code", "Args: serve\n", std::nullopt},
      {"codex", R"({"name":"tervak","transport":{"command":"/opt/t","args":["serve"]}})",
       ServerConfiguration{"/opt/t", {"serve"}}},
      {"codex", R"({"name":"tervak"})", std::nullopt},
      {"cursor", "tervak: /opt/t serve\n", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.id + ": " + row.output);
    // ActualConfiguration reports an absent entry as an ok nullopt, not as an error.
    auto got = ActualConfiguration(PlainRow(row.id), row.output);
    ASSERT_THAT(got, IsOk());
    EXPECT_EQ(*got, row.want);
  }
  // Output that cannot be parsed as JSON is an error, unlike JSON that lacks the entry.
  EXPECT_FALSE(ActualConfiguration(PlainRow("codex"), "not json").ok());
}

TEST(RawAddArgumentsTest, PutsTheEntryBackInEachClientsForm) {
  const ServerConfiguration e{"/x/t", {"serve", "-q"}};
  // Codex puts "--" before the command, gemini-cli passes user scope and no separator, and
  // claude-code passes both the transport and the scope before the separator.
  EXPECT_THAT(RawAddArguments(PlainRow("codex"), e),
              ElementsAre("mcp", "add", "tervak", "--", "/x/t", "serve", "-q"));
  EXPECT_THAT(RawAddArguments(PlainRow("gemini-cli"), e),
              ElementsAre("mcp", "add", "--scope", "user", "tervak", "/x/t", "serve", "-q"));
  EXPECT_THAT(RawAddArguments(PlainRow("claude-code"), e),
              ElementsAre("mcp", "add", "--transport", "stdio", "--scope", "user", "tervak", "--",
                          "/x/t", "serve", "-q"));
  // The file-based row has no add command, so it yields no arguments.
  EXPECT_TRUE(RawAddArguments(PlainRow("antigravity"), e).empty());
}

// A machine with a home, PATH=/usr/bin and the host programs a test puts
// there.
class LegacyTest : public ::testing::Test {
 protected:
  LegacyTest() {
    // HOME roots the file-based row's path, and PATH lets the fake programs installed in /usr/bin
    // be found.
    env_.SetEnv("HOME", "/home/u");
    env_.SetEnv("PATH", "/usr/bin");
    env_.AddDir("/home/u");
  }

  HostModel& Host(HostKind kind) {
    static const std::map<HostKind, std::string> names = {
        {HostKind::kCodex, "codex"}, {HostKind::kClaude, "claude"}, {HostKind::kGemini, "gemini"}};
    // Each model lives on the heap, so the reference returned stays valid when later calls grow
    // the vector.
    hosts_.push_back(std::make_unique<HostModel>(kind));
    hosts_.back()->Install(env_, "/usr/bin/" + names.at(kind));
    return *hosts_.back();
  }

  // The members are initialised in declaration order, and runner_ and legacy_ take env_ by
  // reference, so env_ must come first.
  MemEnv env_;
  OSRunner runner_{env_};
  LegacyEntries legacy_{env_, runner_, kExe};
  std::vector<std::unique_ptr<HostModel>> hosts_;
};

struct HostCase {
  HostKind kind;
  std::string raw_id, native_id, name;
};
// raw_id is what InspectRaw takes, native_id is what removal and restore take, and name appears in
// their error texts.
const std::vector<HostCase> kHosts = {
    {HostKind::kCodex, "codex", "openai-native", "Codex CLI"},
    {HostKind::kClaude, "claude-code", "claude-code-native", "Claude Code"},
    {HostKind::kGemini, "gemini-cli", "gemini-cli-native", "Gemini CLI"},
};

TEST_F(LegacyTest, InspectRawTellsAbsentMatchingAndConflictingEntries) {
  for (const HostCase& h : kHosts) {
    SCOPED_TRACE(h.raw_id);
    // Drops the previous iteration's model before a new one is installed at the same path.
    hosts_.clear();
    HostModel& host = Host(h.kind);

    base::Result<RawEntry> got = legacy_.InspectRaw(h.raw_id);
    ASSERT_THAT(got, IsOk());
    EXPECT_FALSE(got->found);

    host.entries["tervak"] = kOurs;
    got = legacy_.InspectRaw(h.raw_id);
    ASSERT_THAT(got, IsOk());
    EXPECT_TRUE(got->found);
    EXPECT_TRUE(got->matches);
    EXPECT_EQ(got->entry, kOurs);

    host.entries["tervak"] = {"/usr/local/bin/other-mcp", {"serve"}};
    got = legacy_.InspectRaw(h.raw_id);
    ASSERT_THAT(got, IsOk());
    EXPECT_TRUE(got->found);
    EXPECT_FALSE(got->matches);

    // Setting fail_call one past the current count makes the very next host call fail; the error
    // comes back wrapped with the client's name.
    host.fail_call = host.calls + 1;
    got = legacy_.InspectRaw(h.raw_id);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().text(),
              "inspect legacy " + h.name + ": internal error: configuration store is locked");
  }
}

TEST_F(LegacyTest, AMissingProgramOrUnknownRowMeansNoEntryOrAnError) {
  // With no program installed the lookup finds nothing rather than failing, while an id that is
  // not in the catalogue is an error.
  base::Result<RawEntry> got = legacy_.InspectRaw("codex");
  ASSERT_THAT(got, IsOk());
  EXPECT_FALSE(got->found);
  EXPECT_FALSE(legacy_.InspectRaw("no-such-client").ok());

  // Gone by the time of removal: the search's own failure.
  LegacyRemoval r = legacy_.RemoveLegacyRaw("openai-native", MakeSnapshot(kOurs));
  EXPECT_FALSE(r.removed);
  EXPECT_THAT(r.status.error().text(), HasSubstr("file does not exist"));
  base::Status restored = legacy_.RestoreLegacyRaw("openai-native", MakeSnapshot(kOurs));
  EXPECT_THAT(restored.error().text(), HasSubstr("file does not exist"));
}

TEST_F(LegacyTest, RemovalTakesTheSnapshottedEntryAwayAndRestoreBringsItBack) {
  for (const HostCase& h : kHosts) {
    SCOPED_TRACE(h.raw_id);
    hosts_.clear();
    HostModel& host = Host(h.kind);
    host.entries["tervak"] = kOther;
    // "keep" holds the matching configuration under another name; removal touches only the
    // "tervak" name.
    host.entries["keep"] = kOurs;

    LegacyRemoval r = legacy_.RemoveLegacyRaw(h.native_id, MakeSnapshot(kOther));
    EXPECT_THAT(r.status, IsOk());
    EXPECT_TRUE(r.removed);
    EXPECT_FALSE(host.entries.contains("tervak"));
    EXPECT_TRUE(host.entries.contains("keep"));

    // Already gone: nothing more to do.
    r = legacy_.RemoveLegacyRaw(h.native_id, MakeSnapshot(kOther));
    EXPECT_THAT(r.status, IsOk());
    EXPECT_FALSE(r.removed);

    EXPECT_THAT(legacy_.RestoreLegacyRaw(h.native_id, MakeSnapshot(kOther)), IsOk());
    EXPECT_EQ(host.entries.at("tervak"), kOther);
  }
}

TEST_F(LegacyTest, RemovalRefusesAnEntryChangedSinceTheSnapshot) {
  HostModel& host = Host(HostKind::kClaude);
  host.entries["tervak"] = kOther;
  // The snapshot is kOurs while the host holds kOther, so the removal stops after the inspection
  // and makes no remove call.
  LegacyRemoval r = legacy_.RemoveLegacyRaw("claude-code-native", MakeSnapshot(kOurs));
  EXPECT_FALSE(r.removed);
  EXPECT_EQ(r.status.error().text(),
            "legacy Claude Code configuration changed since staging; "
            "preserved the current entry");
  EXPECT_EQ(host.entries.at("tervak"), kOther);
  EXPECT_EQ(host.calls, 1);  // the inspection alone
}

TEST_F(LegacyTest, RemovalFailuresAndUnverifiedRemovals) {
  {
    HostModel& host = Host(HostKind::kCodex);
    host.entries["tervak"] = kOurs;
    host.fail_call = 2;  // the remove command
    LegacyRemoval r = legacy_.RemoveLegacyRaw("openai-native", MakeSnapshot(kOurs));
    EXPECT_FALSE(r.removed);
    EXPECT_EQ(r.status.error().text(),
              "remove legacy Codex CLI registration: internal error: "
              "configuration store is locked");
    EXPECT_TRUE(host.entries.contains("tervak"));
  }
  hosts_.clear();
  {
    // The client says it removed the entry but still lists it.
    HostModel& host = Host(HostKind::kGemini);
    host.entries["tervak"] = kOurs;
    // The host reports success on removal but keeps listing the entry. The expected four calls
    // take in the inspection, the removal, the listing that still shows the entry and the restore.
    host.remove_keeps_entry = true;
    LegacyRemoval r = legacy_.RemoveLegacyRaw("gemini-cli-native", MakeSnapshot(kOurs));
    EXPECT_FALSE(r.removed);
    EXPECT_EQ(r.status.error().text(),
              "legacy removal could not be verified; restored the "
              "snapshotted entry");
    EXPECT_EQ(host.entries.at("tervak"), kOurs);
    EXPECT_EQ(host.calls, 4);
  }
  hosts_.clear();
  {
    // ... and then cannot add it back: the caller learns it is gone.
    HostModel& host = Host(HostKind::kCodex);
    host.entries["tervak"] = kOurs;
    host.remove_keeps_entry = true;
    // The fourth call, the restore, fails. The result then reports the entry as removed and
    // carries both failures in one text.
    host.fail_call = 4;
    LegacyRemoval r = legacy_.RemoveLegacyRaw("openai-native", MakeSnapshot(kOurs));
    EXPECT_TRUE(r.removed);
    EXPECT_EQ(r.status.error().text(),
              "legacy removal verification failed and restoration failed: "
              "exit status 1");
  }
}

TEST_F(LegacyTest, NothingToDoWithoutSnapshotOrCounterpart) {
  HostModel& host = Host(HostKind::kCodex);
  host.entries["tervak"] = kOurs;
  // With no snapshot, or a native id that has no raw counterpart, nothing is done. The zero call
  // count shows that no host program ran.
  EXPECT_THAT(legacy_.RemoveLegacyRaw("openai-native", std::nullopt).status, IsOk());
  EXPECT_THAT(legacy_.RemoveLegacyRaw("opencode-native", MakeSnapshot(kOurs)).status, IsOk());
  EXPECT_THAT(legacy_.RestoreLegacyRaw("openai-native", std::nullopt), IsOk());
  EXPECT_EQ(host.calls, 0);
}

TEST_F(LegacyTest, RestoreFailureIsReportedOnOneLine) {
  HostModel& host = Host(HostKind::kClaude);
  // The restore's only host call fails, and its wrapped error stays a single line.
  host.fail_call = 1;
  EXPECT_EQ(legacy_.RestoreLegacyRaw("claude-code-native", MakeSnapshot(kOurs)).error().text(),
            "restore legacy registration: internal error: configuration "
            "store is locked");
}

TEST_F(LegacyTest, AntigravityFileStatesBeforeAnyEntry) {
  struct Row {
    std::string name;
    std::optional<std::string> file;
  };
  // Every row here holds no "tervak" entry. The file must then come out untouched, or stay
  // missing.
  const std::vector<Row> rows = {
      {"missing", std::nullopt},
      {"blank", " \n\t\n"},
      {"no servers", R"({"theme":"dark"})"},
      {"servers not an object", R"({"mcpServers":[1]})"},
      {"other servers only", R"({"mcpServers":{"x":{"command":"/x"}}})"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    (void)env_.RemoveFile(kAgy);
    if (row.file) env_.AddFile(kAgy, *row.file, 0600);
    base::Result<RawEntry> got = legacy_.InspectRaw("antigravity");
    ASSERT_THAT(got, IsOk());
    EXPECT_FALSE(got->found);
    LegacyRemoval r = legacy_.RemoveLegacyRaw("antigravity-native", MakeSnapshot(kOurs));
    EXPECT_THAT(r.status, IsOk());
    EXPECT_FALSE(r.removed);
    // Comparing optionals also checks that a file that was missing is not created.
    EXPECT_EQ(env_.Contents(kAgy), row.file);
  }
}

TEST_F(LegacyTest, AntigravityRemovalAndRestoreKeepEverythingElse) {
  // Besides the entry, the file holds other top-level keys and other servers, a number written as
  // 1.50, and an extra "note" field in the entry.
  const std::string before =
      "{\n"
      "  \"theme\": \"dark\",\n"
      "  \"mcpServers\": {\n"
      "    \"zeta\": {\"command\": \"/z\", \"timeout\": 1.50},\n"
      "    \"tervak\": {\"command\": \"" +
      std::string(kExe) +
      "\", \"args\": [\"serve\"], \"note\": 1},\n"
      "    \"alpha\": {\"command\": \"/a\"}\n"
      "  }\n"
      "}\n";
  env_.AddFile(kAgy, before, 0644);

  base::Result<RawEntry> got = legacy_.InspectRaw("antigravity");
  ASSERT_THAT(got, IsOk());
  EXPECT_TRUE(got->found);
  EXPECT_TRUE(got->matches);

  LegacyRemoval r = legacy_.RemoveLegacyRaw("antigravity-native", MakeSnapshot(kOurs));
  ASSERT_THAT(r.status, IsOk());
  EXPECT_TRUE(r.removed);
  // The rewrite re-indents the file but keeps key order, the other servers and the number's text
  // "1.50".
  EXPECT_EQ(env_.Contents(kAgy),
            "{\n"
            "  \"theme\": \"dark\",\n"
            "  \"mcpServers\": {\n"
            "    \"zeta\": {\n"
            "      \"command\": \"/z\",\n"
            "      \"timeout\": 1.50\n"
            "    },\n"
            "    \"alpha\": {\n"
            "      \"command\": \"/a\"\n"
            "    }\n"
            "  }\n"
            "}\n");
  // The person's own mode survives the rewrite.
  EXPECT_EQ(env_.ModeOf(kAgy), 0644);

  ASSERT_THAT(legacy_.RestoreLegacyRaw("antigravity-native", MakeSnapshot(kOurs)), IsOk());
  std::optional<std::string> after = env_.Contents(kAgy);
  ASSERT_TRUE(after);
  // The restored entry goes after the last server and holds only command and args; the "note"
  // field of the removed entry does not come back.
  EXPECT_THAT(*after, HasSubstr("\"alpha\": {\n      \"command\": \"/a\"\n"
                                "    },\n    \"tervak\": {\n      \"command\": "
                                "\"/opt/tervak/tervak-mcp\",\n      \"args\": "
                                "[\n        \"serve\"\n      ]\n    }\n"));
  // Restoring over the same entry changes nothing.
  ASSERT_THAT(legacy_.RestoreLegacyRaw("antigravity-native", MakeSnapshot(kOurs)), IsOk());
  EXPECT_EQ(env_.Contents(kAgy), after);
}

TEST_F(LegacyTest, AntigravityRefusesOtherEntriesAndBrokenFiles) {
  // A "tervak" entry with another command blocks removal as modified and blocks restore as a
  // conflict.
  env_.AddFile(kAgy, R"({"mcpServers":{"tervak":{"command":"/other"}}})");
  EXPECT_EQ(
      legacy_.RemoveLegacyRaw("antigravity-native", MakeSnapshot(kOurs)).status.error().text(),
      "refusing to remove modified Antigravity mcp.tervak entry");
  EXPECT_EQ(legacy_.RestoreLegacyRaw("antigravity-native", MakeSnapshot(kOurs)).error().text(),
            "cannot restore Antigravity raw entry over a conflicting "
            "mcp.tervak entry");

  // A command that is not a string is an error, not a missing entry.
  env_.AddFile(kAgy, R"({"mcpServers":{"tervak":{"command":7}}})");
  EXPECT_FALSE(legacy_.InspectRaw("antigravity").ok());

  // A truncated file fails with a parse error and is left byte for byte as it was.
  env_.AddFile(kAgy, "{\"mcpServers\": ");
  base::Result<RawEntry> got = legacy_.InspectRaw("antigravity");
  ASSERT_FALSE(got.ok());
  EXPECT_THAT(got.error().text(), HasSubstr("parse Antigravity MCP configuration: "));
  EXPECT_EQ(env_.Contents(kAgy), "{\"mcpServers\": ");
}

TEST_F(LegacyTest, AntigravityRestoreIntoABlankFileWritesOnlyTheEntry) {
  env_.AddFile(kAgy, "\n\n");
  // A blank file is treated as empty, and a snapshot with no args writes "args": null.
  ASSERT_THAT(legacy_.RestoreLegacyRaw("antigravity-native", LegacySnapshot{"/x/t", std::nullopt}),
              IsOk());
  EXPECT_EQ(env_.Contents(kAgy),
            "{\n  \"mcpServers\": {\n    \"tervak\": {\n      \"command\": "
            "\"/x/t\",\n      \"args\": null\n    }\n  }\n}\n");
}

TEST_F(LegacyTest, AntigravityFileBehindALinkIsWrittenAtItsTarget) {
  // The link's target holds the entry. The write lands there with the target's mode 0640 kept, and
  // it leaves an empty mcpServers object.
  env_.AddFile("/home/u/dots/mcp.json", R"({"mcpServers":{"tervak":{"command":"/x"}}})", 0640);
  env_.AddSymlink(kAgy, "/home/u/dots/mcp.json");
  LegacyRemoval r =
      legacy_.RemoveLegacyRaw("antigravity-native", LegacySnapshot{"/x", std::nullopt});
  ASSERT_THAT(r.status, IsOk());
  EXPECT_TRUE(r.removed);
  EXPECT_EQ(env_.Contents("/home/u/dots/mcp.json"), "{\n  \"mcpServers\": {}\n}\n");
  EXPECT_EQ(env_.ModeOf("/home/u/dots/mcp.json"), 0640);
}

}  // namespace
}  // namespace tervak::clientsetup
