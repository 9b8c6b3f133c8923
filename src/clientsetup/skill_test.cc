/*
 * Exercises the skill functions against an in-memory environment with HOME set to /home/u, and a
 * registry built around a fixed executable path. Fixture helpers seed markers with a chosen
 * recorded hash and run report, install and removal for a client id. Most tests are tables whose
 * rows clear the skill, marker and related files before their setup lambda runs, so rows do not
 * leak state into each other. Marker JSON, backup names and file modes are compared exactly.
 * Timestamps come from the environment's clock, which a test can advance.
 */
#include "clientsetup/skill.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "assets/assets.h"
#include "base/testing/matchers.h"
#include "clientsetup/native_store.h"
#include "platform/env_testing.h"

namespace tervak::clientsetup {
namespace {

using base::testing::HasErrorText;
using base::testing::IsOk;
using base::testing::IsOkAndHolds;
using platform::testing::MemEnv;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;

// The registry is built with this executable, so a configuration naming it counts as still
// starting the runtime.
constexpr char kExe[] = "/opt/tervak/tervak-mcp";
constexpr char kCodexSkill[] = "/home/u/.codex/skills/tervak/SKILL.md";
constexpr char kCodexMarker[] = "/home/u/.codex/skills/tervak/.tervak-owned.json";
constexpr char kOpenCodeSkill[] = "/home/u/.config/opencode/skills/tervak/SKILL.md";
// Integration root under the home folder; selections and backups are found under it.
constexpr char kRoot[] = "/home/u/.config/Tervak/MCP/integrations";

// The embedded skill bytes against which every "ours" comparison is made.
std::string Embedded() { return std::string(*assets::Find(assets::kSkillPath)); }

class SkillTest : public ::testing::Test {
 protected:
  // HOME and its folder are set up first, since an unknown home would make every skill path empty.
  SkillTest() {
    env_.SetEnv("HOME", "/home/u");
    env_.AddDir("/home/u");
  }

  // Find's result is dereferenced twice to reach the adapter, so only ids present in the registry
  // may be passed.
  const ClientAdapter& Client(const std::string& id) { return **registry_.Find(id); }

  // The marker's generated_hash is the hash of recorded_bytes, not of the file on disk. Equal
  // bytes make an unedited owned copy, different bytes make an edited one. `format` can be
  // overridden to make a marker that ReadUniversalSkillMarker rejects.
  void Marker(const std::string& skill, const std::string& family,
              const std::string& recorded_bytes,
              const std::string& format = std::string(kSkillMarkerFormat)) {
    UniversalSkillMarker m{.format = format,
                           .version = 1,
                           .family = family,
                           .generated_hash = HashBytes(recorded_bytes),
                           .runtime_version = "1.0.10",
                           .updated_at = "2025-01-01T00:00:00Z",
                           .backups = {}};
    ASSERT_THAT(WriteUniversalSkillMarker(env_, skill, m), IsOk());
  }

  Report ReportFor(const std::string& id) {
    Report r;
    ApplyUniversalSkillReport(env_, Client(id), r);
    return r;
  }
  // reset_owned_files_ is read at each call, so a test sets it before installing.
  base::Result<std::string> Install(const std::string& id) {
    return InstallUniversalSkill(registry_, Client(id), reset_owned_files_);
  }
  base::Result<std::vector<std::string>> RemoveSkill(const std::string& id) {
    return RemoveUnusedUniversalSkill(registry_, Client(id));
  }
  bool Exists(const std::string& path) { return env_.Lstat(path).ok(); }

  // Members are built in declaration order, and the runner, the integrations and the registry each
  // take members declared above them, so this order has to stay.
  MemEnv env_;
  OSRunner runner_{env_};
  StoreIntegrations integrations_{env_, runner_, "1.0.11"};
  Registry registry_{env_, kExe, runner_, integrations_, "1.0.11"};
  bool reset_owned_files_ = false;
};

// Each row checks both the path under /home/u and the owner. An empty path marks a client without
// a skill file, and the ids that share a path also share an owner here.
TEST_F(SkillTest, PathsAndOwnersFollowTheClientTable) {
  struct Row {
    std::string id, path, owner;
  };
  const std::vector<Row> rows = {
      {"codex", kCodexSkill, "openai"},
      {"codex-desktop", kCodexSkill, "openai"},
      {"xcode-codex", kCodexSkill, "openai"},
      {"claude-code", "/home/u/.claude/skills/tervak/SKILL.md", "claude"},
      {"xcode-claude", "/home/u/.claude/skills/tervak/SKILL.md", "claude"},
      {"antigravity", "/home/u/.gemini/config/skills/tervak/SKILL.md", "antigravity"},
      {"github-copilot-ide", "/home/u/.copilot/skills/tervak/SKILL.md", "github-copilot"},
      {"opencode", kOpenCodeSkill, "opencode"},
      {"zed", "/home/u/.agents/skills/tervak/SKILL.md", "zed"},
      {"roo-code", "/home/u/.roo/skills/tervak/SKILL.md", "roo-code"},
      {"claude-desktop", "", "claude-desktop"},
      {"generic", "", "generic"},
      {"opencode-native", "", "opencode"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.id);
    EXPECT_EQ(UniversalSkillPath(env_, Client(row.id)), row.path);
    EXPECT_EQ(UniversalSkillOwner(Client(row.id)), row.owner);
  }
}

TEST_F(SkillTest, ReportStates) {
  struct Row {
    std::string name;
    std::function<void()> setup;
    std::string state;
    std::vector<std::string> action;  // code, command; empty: none
  };
  const std::vector<Row> rows = {
      {"absent", [] {}, "absent", {"install_tervak_skill", "tervak-mcp clients add codex"}},
      {"effective without a marker",
       [&] { env_.AddFile(kCodexSkill, Embedded()); },
       "effective",
       {}},
      {"unowned",
       [&] { env_.AddFile(kCodexSkill, "someone's guide"); },
       "conflict",
       {"resolve_unowned_skill", ""}},
      {"installed by an older runtime",
       [&] {
         env_.AddFile(kCodexSkill, "old guide");
         // The marker records the same bytes as the file: an unedited copy from an earlier
         // runtime.
         Marker(kCodexSkill, "openai", "old guide");
       },
       "installed",
       {"update_tervak_skill", "tervak-mcp clients add codex"}},
      {"modified",
       [&] {
         env_.AddFile(kCodexSkill, "old guide, edited");
         // The recorded bytes differ from the file, so the copy counts as edited.
         Marker(kCodexSkill, "openai", "old guide");
       },
       "modified",
       {"reset_owned_skill", "tervak-mcp clients add codex --reset-owned-files"}},
      {"another family",
       [&] {
         env_.AddFile(kCodexSkill, "old guide");
         // The marker belongs to another family, so the state stays "conflict" and no step is
         // suggested.
         Marker(kCodexSkill, "claude", "old guide");
       },
       "conflict",
       {}},
      {"bad marker format",
       [&] {
         env_.AddFile(kCodexSkill, "old guide");
         // A foreign format fails to read with a non-ENOENT error, so no review step is offered.
         Marker(kCodexSkill, "openai", "old guide", "tervak-skill");
       },
       "conflict",
       {}},
      {"marker not JSON",
       [&] {
         env_.AddFile(kCodexSkill, "old guide");
         // An unparsable marker ends the same way as a foreign one.
         env_.AddFile(kCodexMarker, "{");
       },
       "conflict",
       {}},
      {"skill path is a folder", [&] { env_.AddDir(kCodexSkill); }, "error", {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    (void)env_.RemoveFile(kCodexSkill);
    (void)env_.RemoveDir(kCodexSkill);
    (void)env_.RemoveFile(kCodexMarker);
    // The removals above clear the skill as a file, the skill as a folder, and the marker,
    // ignoring their results since most targets are absent.
    row.setup();
    Report r = ReportFor("codex");
    EXPECT_EQ(r.skill_state, row.state);
    // requires_user_action is expected exactly when one action was added.
    EXPECT_EQ(r.requires_user_action, !row.action.empty());
    if (row.action.empty()) {
      EXPECT_THAT(r.user_actions, IsEmpty());
    } else {
      ASSERT_EQ(r.user_actions.size(), 1u);
      EXPECT_EQ(r.user_actions[0].code, row.action[0]);
      EXPECT_EQ(r.user_actions[0].command, row.action[1]);
      EXPECT_EQ(r.user_actions[0].host, "codex");
      EXPECT_EQ(r.user_actions[0].target, kCodexSkill);
    }
  }

  // A client with no skill path must leave the report exactly as it was given.
  Report untouched;
  untouched.skill_state = "as before";
  ApplyUniversalSkillReport(env_, Client("claude-desktop"), untouched);
  EXPECT_EQ(untouched.skill_state, "as before");
}

TEST_F(SkillTest, InstallWritesTheSkillAndItsMarkerOnceAndThenUpdates) {
  EXPECT_THAT(Install("codex"), IsOkAndHolds("Tervak skill installed"));
  EXPECT_EQ(env_.Contents(kCodexSkill), Embedded());
  EXPECT_EQ(env_.ModeOf(kCodexSkill), 0600);
  EXPECT_EQ(env_.ModeOf(kCodexMarker), 0600);
  // Exact bytes: key order, two-space indent, no backups key, a final line feed, and updatedAt
  // taken from the test clock.
  EXPECT_EQ(env_.Contents(kCodexMarker),
            "{\n"
            "  \"format\": \"tervak-universal-skill-ownership\",\n"
            "  \"version\": 1,\n"
            "  \"family\": \"openai\",\n"
            "  \"generatedHash\": \"" +
                HashBytes(Embedded()) +
                "\",\n"
                "  \"runtimeVersion\": \"1.0.11\",\n"
                "  \"updatedAt\": \"2024-01-02T03:04:05Z\"\n"
                "}\n");
  EXPECT_EQ(ReportFor("codex").skill_state, "effective");
  EXPECT_THAT(Install("xcode-codex"), IsOkAndHolds("")) << "same file, nothing to do";

  // An owned copy of another runtime's skill is overwritten without backup.
  env_.AddFile(kCodexSkill, "old guide");
  Marker(kCodexSkill, "openai", "old guide");
  EXPECT_THAT(Install("codex-desktop"), IsOkAndHolds("Tervak skill updated"));
  EXPECT_EQ(env_.Contents(kCodexSkill), Embedded());
  // No backup folder at all: an unedited owned copy that no journal claims is overwritten
  // directly.
  EXPECT_FALSE(Exists(std::string(kRoot) + "/backups"));

  // The claude-code marker is xcode-claude's too.
  const std::string claude = "/home/u/.claude/skills/tervak/SKILL.md";
  env_.AddFile(claude, "old guide");
  Marker(claude, "claude", "old guide");
  EXPECT_EQ(ReportFor("xcode-claude").skill_state, "installed");
  EXPECT_THAT(Install("xcode-claude"), IsOkAndHolds("Tervak skill updated"));

  // A skill equal to ours without a marker is left as it is.
  env_.AddFile("/home/u/.cursor/skills/tervak/SKILL.md", Embedded());
  // Equal bytes return before ownership is considered, so no marker is created.
  EXPECT_THAT(Install("cursor"), IsOkAndHolds(""));
  EXPECT_FALSE(Exists("/home/u/.cursor/skills/tervak/.tervak-owned.json"));

  // A client without a skill path gets an empty result and nothing is written.
  EXPECT_THAT(Install("claude-desktop"), IsOkAndHolds(""));
}

TEST_F(SkillTest, InstallRefusesWhatIsNotOurs) {
  // The " at <path>" suffix that most of the expected errors share.
  const std::string at = std::string(" at ") + kCodexSkill;
  struct Row {
    std::string name;
    std::function<void()> setup;
    std::string error;
  };
  const std::vector<Row> rows = {
      {"unowned differing file", [&] { env_.AddFile(kCodexSkill, "someone's guide"); },
       "a different unowned Tervak skill exists" + at},
      {"marker of another family",
       [&] {
         env_.AddFile(kCodexSkill, "old guide");
         Marker(kCodexSkill, "claude", "old guide");
       },
       "Tervak skill ownership conflict" + at},
      {"marker of another format",
       [&] {
         env_.AddFile(kCodexSkill, "old guide");
         Marker(kCodexSkill, "openai", "old guide", "x");
       },
       "Tervak skill ownership conflict" + at},
      {"no file, marker of another family", [&] { Marker(kCodexSkill, "claude", "x"); },
       "Tervak skill ownership conflict" + at},
      {"no file, marker unreadable", [&] { env_.AddFile(kCodexMarker, "[1"); },
       "read Tervak skill ownership" + at + ": "},
      {"edited owned copy",
       [&] {
         env_.AddFile(kCodexSkill, "old guide, edited");
         // reset_owned_files_ is false in this test, so the edited copy is refused.
         Marker(kCodexSkill, "openai", "old guide");
       },
       "owned Tervak skill was modified; rerun with --reset-owned-files to "
       "back "
       "it up and restore it"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    (void)env_.RemoveFile(kCodexSkill);
    (void)env_.RemoveFile(kCodexMarker);
    row.setup();
    // Snapshot taken before install, nullopt when there is no file, so the check below also proves
    // that no file was created.
    const std::optional<std::string> before = env_.Contents(kCodexSkill);
    base::Result<std::string> installed = Install("codex");
    ASSERT_FALSE(installed.ok());
    // Only the prefix is compared, since wrapped errors append the cause after ": ".
    EXPECT_THAT(installed.error().text(), ::testing::StartsWith(row.error));
    EXPECT_EQ(env_.Contents(kCodexSkill), before) << "nothing is written";
  }
}

TEST_F(SkillTest, ResetBacksUpTheEditedCopyAndKeepsEveryBackup) {
  reset_owned_files_ = true;
  env_.AddFile(kCodexSkill, "first edit");
  // The recorded bytes differ from the file, so the first install treats the copy as modified and
  // backs it up.
  Marker(kCodexSkill, "openai", "old guide");
  EXPECT_THAT(Install("codex"), IsOkAndHolds("Tervak skill updated"));
  // The second backup is taken 1.5 s later, so its name ends in one second more and the fraction
  // .500000000.
  env_.clock().Advance(std::chrono::milliseconds(1500));
  // A fresh edit after the update no longer matches the new marker's hash, so it is modified
  // again.
  env_.AddFile(kCodexSkill, "second edit");
  EXPECT_THAT(Install("codex"), IsOkAndHolds("Tervak skill updated"));

  base::Result<UniversalSkillMarker> marker = ReadUniversalSkillMarker(env_, kCodexSkill);
  ASSERT_THAT(marker, IsOk());
  const std::string backups = std::string(kRoot) + "/backups/";
  // Both backups stay listed, oldest first: the second install copied the first marker's list and
  // appended to it.
  EXPECT_THAT(marker->backups,
              ElementsAre(backups + "openai-skill-20240102T030405.000000000Z/SKILL.md",
                          backups + "openai-skill-20240102T030406.500000000Z/SKILL.md"));
  EXPECT_EQ(env_.Contents(marker->backups[0]), "first edit");
  EXPECT_EQ(env_.Contents(marker->backups[1]), "second edit");
  EXPECT_EQ(env_.ModeOf(marker->backups[0]), 0600);
  EXPECT_EQ(env_.Contents(kCodexSkill), Embedded());
}

class SkillRemovalTest : public SkillTest {
 protected:
  // Installs the skill, then records the selection as active; passing true instead marks it
  // removed.
  void Installed(const std::string& id) {
    ASSERT_THAT(Install(id), IsOk());
    ASSERT_THAT(registry_.RecordSelection(id, false), IsOk());
  }
  void Removed(const std::string& id) { ASSERT_THAT(registry_.RecordSelection(id, true), IsOk()); }
};

TEST_F(SkillRemovalTest, TheLastClientTakesTheSkillWithIt) {
  Installed("codex");
  Installed("codex-desktop");
  Removed("codex");
  // codex and codex-desktop share one configuration: the one left does not
  // keep the skill.
  EXPECT_THAT(RemoveSkill("codex"), IsOkAndHolds(IsEmpty()));
  EXPECT_FALSE(Exists(kCodexSkill));
  EXPECT_FALSE(Exists(kCodexMarker));
  // The emptied skill folder goes, while its parent stays.
  EXPECT_FALSE(Exists("/home/u/.codex/skills/tervak"));
  EXPECT_TRUE(Exists("/home/u/.codex/skills"));
  // A client without a skill path returns empty and touches nothing.
  EXPECT_THAT(RemoveSkill("claude-desktop"), IsOkAndHolds(IsEmpty()));
}

TEST_F(SkillRemovalTest, KeepsTheSkillWhileSomethingStillNeedsIt) {
  struct Row {
    std::string name;
    std::function<void()> setup;
    bool reported;  // the path comes back as preserved
  };
  const std::vector<Row> rows = {
      {"a second client still selected", [&] { Installed("xcode-codex"); }, true},
      {"an unreadable selection",
       [&] { env_.AddFile(std::string(kRoot) + "/selections/xcode-codex.json", "{"); }, true},
      {"a configuration file still starting the runtime",
       [&] {
         // A configuration at the client's known path that names the executable keeps the skill.
         env_.AddFile("/home/u/.codex/config.toml",
                      "[mcp_servers.tervak]\ncommand = \"/opt/tervak/tervak-mcp\"\n");
       },
       true},
      {"an edited skill", [&] { env_.AddFile(kCodexSkill, "edited"); }, true},
      {"a marker of another family", [&] { Marker(kCodexSkill, "claude", Embedded()); }, true},
      // Only a file that exists is reported as kept.
      {"a marker without its skill", [&] { (void)env_.RemoveFile(kCodexSkill); }, false},
      {"a configuration file still starting the runtime, no skill",
       [&] {
         (void)env_.RemoveFile(kCodexSkill);
         env_.AddFile("/home/u/.codex/config.toml",
                      "[mcp_servers.tervak]\ncommand = \"/opt/tervak/tervak-mcp\"\n");
       },
       false},
      {"a linked skill",
       [&] {
         env_.AddFile("/home/u/real.md", Embedded());
         (void)env_.RemoveFile(kCodexSkill);
         // The skill path becomes a symlink to a file holding the embedded bytes, and the link is
         // kept even though its bytes match.
         env_.AddSymlink(kCodexSkill, "/home/u/real.md");
       },
       true},
      {"a skill without a marker", [&] { (void)env_.RemoveFile(kCodexMarker); }, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row starts from codex's own installed skill.
    (void)env_.RemoveFile(kCodexSkill);
    (void)env_.RemoveFile(kCodexMarker);
    (void)env_.RemoveFile("/home/u/.codex/config.toml");
    (void)env_.RemoveFile(std::string(kRoot) + "/selections/xcode-codex.json");
    // Every row starts from an owned, unedited skill whose client is recorded as removed, so each
    // setup changes exactly one thing.
    Installed("codex");
    Removed("codex");
    row.setup();
    const std::optional<std::string> before = env_.Contents(kCodexSkill);
    base::Result<std::vector<std::string>> kept = RemoveSkill("codex");
    ASSERT_THAT(kept, IsOk());
    if (row.reported) {
      EXPECT_THAT(*kept, ElementsAre(kCodexSkill));
    } else {
      EXPECT_THAT(*kept, IsEmpty());
    }
    EXPECT_EQ(env_.Contents(kCodexSkill), before) << "the skill file stays";
  }
}

// The OpenCode native integration writes the same file under its own
// journal: the guided client neither deletes it nor overwrites it without
// a backup.
TEST_F(SkillRemovalTest, AFileANativeJournalOwnsIsBackedUpAndNeverDeleted) {
  // The guided client installs first, then a native journal claims the same file under a "skill:"
  // key.
  Installed("opencode");
  // The native integration takes the file over as it is.
  OwnershipJournal journal;
  journal.format = std::string(kJournalFormat);
  journal.version = 1;
  journal.adapter_id = "opencode-native";
  journal.generated_hashes = std::map<std::string, std::string>{
      {"skill:" + std::string(kOpenCodeSkill), HashBytes(Embedded())}};
  ASSERT_THAT(WriteJournal(env_, journal), IsOk());

  // An older copy, ours by the marker, is replaced only after a backup.
  env_.AddFile(kOpenCodeSkill, "old guide");
  // An owned, unedited old copy: without the journal it would be overwritten with no backup, but
  // the journal's claim forces one.
  Marker(kOpenCodeSkill, "opencode", "old guide");
  EXPECT_THAT(Install("opencode"), IsOkAndHolds("Tervak skill updated"));
  base::Result<UniversalSkillMarker> marker = ReadUniversalSkillMarker(env_, kOpenCodeSkill);
  ASSERT_THAT(marker, IsOk());
  ASSERT_EQ(marker->backups.size(), 1u);
  EXPECT_EQ(env_.Contents(marker->backups[0]), "old guide");

  Removed("opencode");
  // The journal's claim keeps and reports the file even though no other client is selected.
  EXPECT_THAT(RemoveSkill("opencode"), IsOkAndHolds(ElementsAre(kOpenCodeSkill)));
  EXPECT_EQ(env_.Contents(kOpenCodeSkill), Embedded());

  // Once the journal is gone the file goes with the last client.
  ASSERT_THAT(env_.RemoveFile(*JournalPath(env_, "opencode-native")), IsOk());
  EXPECT_THAT(RemoveSkill("opencode"), IsOkAndHolds(IsEmpty()));
  EXPECT_FALSE(Exists(kOpenCodeSkill));
}

}  // namespace
}  // namespace tervak::clientsetup
