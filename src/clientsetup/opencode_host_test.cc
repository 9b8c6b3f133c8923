/*
 * Tests the OpenCode native integration at three levels. First come the pure text helpers
 * StripJSONC and InsertOpenCodeEntry, driven by row tables. Next come the file-level merge,
 * removal, install and report functions, run against an in-memory MemEnv. Last comes the whole
 * add, report and remove cycle through NativeManager. The fixtures give a home of /home/u and a
 * working folder of /work/proj, so every derived path falls under those roots. Written JSONC is
 * mostly checked by parsing it after StripJSONC, while OpenCodeFiles and HomeFiles confirm that no
 * stray file appeared.
 */
#include "clientsetup/opencode_host.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "assets/assets.h"
#include "base/testing/matchers.h"
#include "clientsetup/native.h"
#include "clientsetup/runner.h"
#include "json/reader.h"
#include "platform/env_testing.h"

namespace tervak::clientsetup {
namespace {

using base::testing::HasErrorText;
using base::testing::IsOk;
using platform::testing::MemEnv;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// The executable that every merge writes into the entry; kEntry below spells the same path, so the
// two constants must change together.
constexpr char kExe[] = "/opt/tervak/tervak-mcp";
constexpr char kConfig[] = "/home/u/.config/opencode/opencode.json";
// The .jsonc sibling: OpenCodeConfigurationPath prefers it when it exists, and RemoveOpenCode
// searches it as well.
constexpr char kConfigC[] = "/home/u/.config/opencode/opencode.jsonc";
constexpr char kSkill[] = "/home/u/.config/opencode/skills/tervak/SKILL.md";
// The staging folder for the package; the owner marker .tervak-owned.json is written directly
// inside it.
constexpr char kStaging[] = "/home/u/.config/tervak-mcp/packages/opencode-native";
// The fake clock's start, 2024-01-02T03:04:05Z.
constexpr char kStamp[] = ".backup-20240102T030405Z";
// The exact member text InsertOpenCodeEntry emits for kExe. Several tests compare raw text against
// it, so any change to the spacing or key order of the emitted entry breaks them.
constexpr char kEntry[] =
    R"("tervak": {"type": "local", "command": ["/opt/tervak/tervak-mcp", "serve"]})";

// Assumes the skill asset is present, because the result of Find is dereferenced without a check.
std::string Embedded() { return std::string(*assets::Find(assets::kSkillPath)); }

// Strips the comments first so that JSONC output can be inspected as plain JSON. On a parse
// failure it records the failure together with the offending text, then returns a default Value
// rather than dereferencing a failed Result.
json::Value ParseStripped(const std::string& text) {
  base::Result<json::Value> v = json::Parse(StripJSONC(text));
  EXPECT_THAT(v, IsOk()) << text;
  return v.ok() ? std::move(*v) : json::Value();
}

class OpenCodeTest : public ::testing::Test {
 protected:
  // The working folder is both set and created because ApplyOpenCodeEffectiveness looks for
  // .opencode files under it.
  OpenCodeTest() {
    env_.SetEnv("HOME", "/home/u");
    env_.SetWorkingDir("/work/proj");
    env_.AddDir("/work/proj");
  }

  // A missing file reads as the empty string, so this helper cannot tell a missing file from an
  // empty one.
  std::string Config() const { return env_.Contents(kConfig).value_or(""); }
  // Every path under the OpenCode folder, to see that nothing else appeared.
  std::vector<std::string> OpenCodeFiles() const {
    std::vector<std::string> out;
    // A path whose Contents is nullopt is left out; the link in the link test is one such path.
    for (const std::string& p : env_.Paths())
      if (p.starts_with("/home/u/.config/opencode/") && env_.Contents(p)) out.push_back(p);
    return out;
  }

  MemEnv env_;
};

// Each row pins the exact output bytes. This covers what is kept (the line feed after a line
// comment, the spaces before a comment, everything inside a string) as well as what is dropped.
TEST(StripJSONCTest, DropsCommentsAndTrailingCommasOnly) {
  struct Row {
    std::string name, in, want;
  };
  // Worked row "comma then a comment": in "[1, // one\n]" the comment goes but its line feed
  // stays. Only white space and a comment stand between the comma and "]", so the comma goes too,
  // which leaves "[1 \n]".
  const std::vector<Row> rows = {
      {"line comment keeps its line feed", "{\"a\": 1 // x\n}", "{\"a\": 1 \n}"},
      {"block comment", "{/* a\nb */\"a\": 1}", "{\"a\": 1}"},
      {"line comment at the end", "{}// x", "{}"},
      {"unterminated block comment", "{} /* x", "{} "},
      {"comment markers inside a string", R"({"u": "http://x/*y*/"})", R"({"u": "http://x/*y*/"})"},
      {"escaped quote inside a string",
       R"({"q": "a\"//b", "c": 1 // d)"
       "\n}",
       "{\"q\": \"a\\\"//b\", \"c\": 1 \n}"},
      {"escaped backslash ends before the quote",
       R"({"p": "C:\\"// x)"
       "\n}",
       "{\"p\": \"C:\\\\\"\n}"},
      {"comma before a bracket", "[1, 2,]", "[1, 2]"},
      {"comma before a brace", "{\"a\": 1,}", "{\"a\": 1}"},
      {"comma then line feed", "{\"a\": [1,\n],\n}", "{\"a\": [1\n]\n}"},
      {"comma then indentation", "{\n  \"a\": 1,\n  }", "{\n  \"a\": 1\n  }"},
      {"comma then a comment", "[1, // one\n]", "[1 \n]"},
      {"string holding ,} and ,]", R"({"s": ",}", "t": "x,]"})", R"({"s": ",}", "t": "x,]"})"},
      {"comma between members stays", "[1, 2]", "[1, 2]"},
  };
  for (const Row& row : rows) {
    // Names the row so that a failure points at the case rather than at the loop.
    SCOPED_TRACE(row.name);
    EXPECT_EQ(StripJSONC(row.in), row.want);
  }
}

// The rows pin where the entry lands and how commas and indentation are added. They also cover
// which inputs are refused with nullopt: an mcp that is not an object, a top level that is not an
// object, trailing text, and a missing comma.
TEST(InsertOpenCodeEntryTest, PlacesTheEntryInTheTopLevelObject) {
  struct Row {
    std::string name, in;
    std::optional<std::string> want;
  };
  // Held as std::string so the rows can join it to literals with +.
  const std::string e = kEntry;
  // Worked row "the comma goes before a line comment": the comma lands right after the 1, in front
  // of "// one". The "}" inside the trailing "// end }" comment is not taken as the closing brace,
  // so the new mcp member goes before the real one.
  const std::vector<Row> rows = {
      {"empty object", "{}\n", "{\n  \"mcp\": {\n    " + e + "\n  }\n}\n"},
      {"after the last member", "{\n  \"a\": 1\n}\n",
       "{\n  \"a\": 1,\n  \"mcp\": {\n    " + e + "\n  }\n}\n"},
      {"after a trailing comma", "{\n  \"a\": 1,\n}\n",
       "{\n  \"a\": 1,\n  \"mcp\": {\n    " + e + "\n  }\n}\n"},
      {"the comma goes before a line comment", "{\n  \"a\": 1 // one\n}\n// end }\n",
       "{\n  \"a\": 1, // one\n  \"mcp\": {\n    " + e + "\n  }\n}\n// end }\n"},
      {"into an existing mcp", "{\n  \"mcp\": {\n    \"x\": {}\n  }\n}",
       "{\n  \"mcp\": {\n    " + e + ",\n    \"x\": {}\n  }\n}"},
      {"into an empty mcp", "{\"mcp\": { /* none */ }}",
       "{\"mcp\": {\n    " + e + " /* none */ }}"},
      {"a comment naming \"mcp\" is not the key", "{\n  // \"mcp\": {\n  \"mcp\": {}\n}",
       "{\n  // \"mcp\": {\n  \"mcp\": {\n    " + e + "}\n}"},
      {"a nested mcp is not the key", "{\"o\": {\"mcp\": {}}}",
       "{\"o\": {\"mcp\": {}},\n  \"mcp\": {\n    " + e + "\n  }\n}"},
      {"mcp that is no object", "{\"mcp\": null}", std::nullopt},
      {"no object", "[1]", std::nullopt},
      {"text after the object", "{} {}", std::nullopt},
      {"missing comma", "{\"a\": 1 \"b\": 2}", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(InsertOpenCodeEntry(row.in, kExe), row.want);
  }
}

// A quote inside the path must come out escaped. The test checks this by parsing the result rather
// than comparing text, so it does not depend on how the escape is spelled.
TEST(InsertOpenCodeEntryTest, QuotesTheExecutable) {
  std::optional<std::string> got = InsertOpenCodeEntry("{}", "/opt/a \"b\"/t");
  ASSERT_TRUE(got);
  json::Value v = ParseStripped(*got);
  // Only command is null-checked; the chain assumes that mcp and tervak were both created.
  const json::Value* command = v.Find("mcp")->Find("tervak")->Find("command");
  ASSERT_NE(command, nullptr);
  EXPECT_EQ(command->items()[0].as_string(), "/opt/a \"b\"/t");
}

// While no file exists the .json path is returned, even though that file is missing; adding the
// .jsonc switches the choice.
TEST_F(OpenCodeTest, ConfigurationPathPrefersTheJSONCFile) {
  EXPECT_THAT(OpenCodeConfigurationPath(env_), base::testing::IsOkAndHolds(std::string(kConfig)));
  env_.AddFile(kConfigC, "{}");
  EXPECT_THAT(OpenCodeConfigurationPath(env_), base::testing::IsOkAndHolds(std::string(kConfigC)));
}

// The missing file is treated as an empty object. The new file gets mode 0600, and no backup
// appears because nothing was there to keep.
TEST_F(OpenCodeTest, MergeIntoAMissingFileWritesOnlyTheEntry) {
  ASSERT_THAT(MergeOpenCodeConfiguration(env_, kConfig, kExe, false), IsOk());
  EXPECT_EQ(Config(), "{\n  \"mcp\": {\n    " + std::string(kEntry) + "\n  }\n}\n");
  EXPECT_EQ(env_.ModeOf(kConfig), 0600u);
  EXPECT_THAT(OpenCodeFiles(), ElementsAre(kConfig));
}

// A user's file as people write them: comments everywhere, one holding
// "mcp" and one after the last brace, a trailing comma, numbers in their
// own spelling.
constexpr char kCommented[] = R"(// OpenCode settings
{
  "$schema": "https://opencode.ai/config.json", // schema
  /* the "mcp" servers live below */
  "theme": "dark",
  "ratio": 1.50,
  "mcp": {
    // a server of mine
    "other": {"type": "remote", "url": "http://x/*y*/"},
  },
}
// end
)";

// A full round trip. The merge must keep every comment and the spelling 1.50, a second merge must
// change nothing, and removal must give back the original bytes exactly, so for this layout
// text-level insertion and removal undo each other.
TEST_F(OpenCodeTest, InsertionAndRemovalKeepEveryComment) {
  env_.AddFile(kConfig, kCommented);
  ASSERT_THAT(MergeOpenCodeConfiguration(env_, kConfig, kExe, false), IsOk());
  const std::string installed = Config();
  for (std::string_view comment :
       {"// OpenCode settings", "// schema", "/* the \"mcp\" servers live below */",
        "// a server of mine", "// end", "\"ratio\": 1.50"}) {
    EXPECT_THAT(installed, HasSubstr(comment));
  }
  json::Value v = ParseStripped(installed);
  // Two members: the user's "other" and our entry.
  EXPECT_EQ(v.Find("mcp")->size(), 2u);
  EXPECT_NE(v.Find("mcp")->Find("other"), nullptr);
  EXPECT_EQ(v.Find("theme")->as_string(), "dark");
  // A second merge finds our entry and writes nothing.
  ASSERT_THAT(MergeOpenCodeConfiguration(env_, kConfig, kExe, false), IsOk());
  EXPECT_EQ(Config(), installed);

  // An empty journal is enough because RemoveOpenCode does not consult it.
  ASSERT_THAT(RemoveOpenCode(env_, {}, kExe), IsOk());
  EXPECT_EQ(Config(), kCommented);
  EXPECT_THAT(OpenCodeFiles(), ElementsAre(kConfig));
}

TEST_F(OpenCodeTest, RemovalAtTextLevelTakesItsCommaAndLine) {
  const std::string e = kEntry;
  struct Row {
    std::string name, in, want;
  };
  // Worked row "last of two": removing the entry also removes the comma before it, so "x": 1, // x
  // becomes "x": 1 // x and the comment stays on its line.
  const std::vector<Row> rows = {
      {"only member", "{\n  \"mcp\": {\n    " + e + "\n  }\n}\n", "{\n  \"mcp\": {\n  }\n}\n"},
      {"first of two", "{\"mcp\": {\n    " + e + ",\n    \"x\": 1\n}}",
       "{\"mcp\": {\n    \"x\": 1\n}}"},
      {"last of two", "{\"mcp\": {\n  \"x\": 1, // x\n  " + e + "\n}}",
       "{\"mcp\": {\n  \"x\": 1 // x\n}}"},
      {"a comment before its comma", "{\"mcp\": {" + e + " /* c */, \"x\": 1}}",
       "{\"mcp\": { /* c */ \"x\": 1}}"},
      {"on one line with others", "{\"mcp\": {\"x\": 1, " + e + "}, \"y\": 2}",
       "{\"mcp\": {\"x\": 1 }, \"y\": 2}"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // AddFile overwrites the same path, so each row starts from its own text.
    env_.AddFile(kConfig, row.in);
    ASSERT_THAT(RemoveOpenCode(env_, {}, kExe), IsOk());
    EXPECT_EQ(Config(), row.want);
  }
  // Text-level removal never needs a backup, so only the configuration file exists afterwards.
  EXPECT_THAT(OpenCodeFiles(), ElementsAre(kConfig));
}

// Neither an extra member such as enabled nor a different executable counts as exactly our entry.
// Merge and removal both refuse, and the file keeps its bytes.
TEST_F(OpenCodeTest, AnEntryThatIsNotExactlyOursIsAConflict) {
  const std::string enabled =
      R"({"mcp": {"tervak": {"type": "local", "enabled": true, "command": ["/opt/tervak/tervak-mcp", "serve"]}}})";
  const std::string other_exe =
      R"({"mcp": {"tervak": {"type": "local", "command": ["/usr/bin/tervak-mcp", "serve"]}}})";
  for (const std::string& text : {enabled, other_exe}) {
    SCOPED_TRACE(text);
    env_.AddFile(kConfig, text);
    EXPECT_THAT(MergeOpenCodeConfiguration(env_, kConfig, kExe, false),
                HasErrorText("OpenCode mcp.tervak conflicts with the installed "
                             "executable; use --replace after reviewing it"));
    EXPECT_THAT(RemoveOpenCode(env_, {}, kExe),
                HasErrorText("refusing to remove modified OpenCode mcp.tervak "
                             "entry"));
    EXPECT_EQ(Config(), text);
    EXPECT_THAT(OpenCodeFiles(), ElementsAre(kConfig));
  }
  // Member order and spacing inside our entry do not matter.
  env_.AddFile(
      kConfig,
      R"({"mcp": {"tervak": {"command": ["/opt/tervak/tervak-mcp","serve"], "type":"local"}}})");
  // Keys are compared sorted and white space is ignored, so this entry equals ours and the merge
  // reports success.
  EXPECT_THAT(MergeOpenCodeConfiguration(env_, kConfig, kExe, false), IsOk());
}

// With replace, the differing entry is overwritten and the whole file rewritten. The comment and
// the trailing comma vanish, the members keep the order z, mcp, a, and 1.50 keeps its spelling.
// The original bytes go to a backup with mode 0600, whatever mode the file had.
TEST_F(OpenCodeTest, ReplaceRewritesTheWholeFileAfterABackup) {
  const std::string text =
      "{\n  // mine\n  \"z\": 1.50,\n  \"mcp\": {\"tervak\": {\"type\": "
      "\"local\", \"enabled\": true, \"command\": [\"/x\"]}},\n  \"a\": "
      "2,\n}\n";
  env_.AddFile(kConfig, text, 0644);
  ASSERT_THAT(MergeOpenCodeConfiguration(env_, kConfig, kExe, true), IsOk());
  EXPECT_EQ(Config(),
            "{\n  \"z\": 1.50,\n  \"mcp\": {\n    \"tervak\": {\n      "
            "\"type\": \"local\",\n      \"command\": [\n        "
            "\"/opt/tervak/tervak-mcp\",\n        \"serve\"\n      ]\n    }\n  "
            "},\n  \"a\": 2\n}\n");
  EXPECT_EQ(env_.Contents(std::string(kConfig) + kStamp), text);
  EXPECT_EQ(env_.ModeOf(std::string(kConfig) + kStamp), 0600u);
}

// An mcp of null makes InsertOpenCodeEntry return nullopt, so even without replace the merge falls
// back to a backup and a whole rewrite, which drops the comment. The number a still reads as
// written.
TEST_F(OpenCodeTest, TextThatCannotBeEditedInPlaceIsRewrittenAfterABackup) {
  const std::string text = "{\"mcp\": null, // none yet\n\"a\": 1}";
  env_.AddFile(kConfig, text);
  ASSERT_THAT(MergeOpenCodeConfiguration(env_, kConfig, kExe, false), IsOk());
  EXPECT_EQ(env_.Contents(std::string(kConfig) + kStamp), text);
  json::Value v = ParseStripped(Config());
  EXPECT_NE(v.Find("mcp")->Find("tervak"), nullptr);
  EXPECT_EQ(v.Find("a")->number_text(), "1");
}

// Merge, removal and replace all run through the link. Afterwards the target keeps its 0640 mode,
// and kConfig is still a link, whose Contents reads as nullopt.
TEST_F(OpenCodeTest, ALinkedConfigurationIsEditedAtItsTarget) {
  env_.AddFile("/dots/opencode.json", "{\"a\": 1}\n", 0640);
  env_.AddSymlink(kConfig, "/dots/opencode.json");
  ASSERT_THAT(MergeOpenCodeConfiguration(env_, kConfig, kExe, false), IsOk());
  ASSERT_THAT(RemoveOpenCode(env_, {}, kExe), IsOk());
  ASSERT_THAT(MergeOpenCodeConfiguration(env_, kConfig, kExe, true), IsOk());
  EXPECT_EQ(env_.ModeOf("/dots/opencode.json"), 0640u);
  EXPECT_EQ(env_.Contents(kConfig), std::nullopt);  // still the link
  json::Value v = ParseStripped(*env_.Contents("/dots/opencode.json"));
  EXPECT_NE(v.Find("mcp")->Find("tervak"), nullptr);
}

// Text that does not parse fails both operations with the parse prefix and leaves the file byte
// for byte as it was.
TEST_F(OpenCodeTest, MergeAndRemoveErrors) {
  env_.AddFile(kConfig, "{\"a\": }");
  EXPECT_THAT(MergeOpenCodeConfiguration(env_, kConfig, kExe, false),
              HasErrorText(::testing::StartsWith("parse OpenCode JSON/JSONC: ")));
  EXPECT_THAT(RemoveOpenCode(env_, {}, kExe),
              HasErrorText(::testing::StartsWith("parse OpenCode JSON/JSONC: ")));
  EXPECT_EQ(Config(), "{\"a\": }");
}

// The first call runs with no file at all and the second with an mcp that lacks our entry. Neither
// creates or rewrites a file, and the kept leading comment shows that nothing was rewritten whole.
TEST_F(OpenCodeTest, RemovalWithNothingToRemoveWritesNothing) {
  EXPECT_THAT(RemoveOpenCode(env_, {}, kExe), IsOk());
  EXPECT_THAT(OpenCodeFiles(), IsEmpty());
  env_.AddFile(kConfig, "// mine\n{\"mcp\": {\"x\": 1}}");
  EXPECT_THAT(RemoveOpenCode(env_, {}, kExe), IsOk());
  EXPECT_EQ(Config(), "// mine\n{\"mcp\": {\"x\": 1}}");
}

// The .jsonc created after the merge becomes the preferred path. Removal still finds our entry in
// the .json and drops it, and it leaves the .jsonc bytes alone.
TEST_F(OpenCodeTest, RemovalFindsTheEntryInAnOpenCodeJSONHiddenByALaterJSONC) {
  const std::string json_path = kConfig;
  const std::string jsonc_path = kConfigC;
  ASSERT_THAT(MergeOpenCodeConfiguration(env_, json_path, kExe, false), IsOk());
  env_.AddFile(jsonc_path, "// made later\n{\"theme\": \"x\"}\n");
  ASSERT_THAT(RemoveOpenCode(env_, {}, kExe), IsOk());
  std::optional<std::string> left = env_.Contents(json_path);
  ASSERT_TRUE(left);
  EXPECT_EQ(left->find("tervak"), std::string::npos) << *left;
  EXPECT_EQ(env_.Contents(jsonc_path), "// made later\n{\"theme\": \"x\"}\n");

  // A foreign entry in either file stops the removal before any write.
  ASSERT_THAT(MergeOpenCodeConfiguration(env_, json_path, kExe, false), IsOk());
  // Its command names another path and lacks "serve", so the entry counts as modified.
  const std::string foreign =
      "{\"mcp\": {\"tervak\": {\"type\": \"local\", \"command\": [\"/x\"]}}}\n";
  env_.AddFile(jsonc_path, foreign);
  // Captured to show that our own entry in the .json survives. Both files are checked before
  // either is written.
  const std::optional<std::string> before = env_.Contents(json_path);
  EXPECT_THAT(RemoveOpenCode(env_, {}, kExe),
              HasErrorText("refusing to remove modified OpenCode mcp.tervak "
                           "entry"));
  EXPECT_EQ(env_.Contents(json_path), before);
  EXPECT_EQ(env_.Contents(jsonc_path), foreign);
}

// A fresh install with an empty journal. The result keys the marker by its name inside staging and
// the skill by "skill:" plus its path, each with the hash of the bytes written, and nothing needs
// a backup.
TEST_F(OpenCodeTest, InstallWritesSkillEntryAndMarker) {
  std::vector<std::string> backups;
  base::Result<FileDigests> got = InstallOpenCode(env_, kStaging, kExe, false, {}, &backups);
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(*got, (FileDigests{{".tervak-owned.json", HashBytes("tervak-native\n")},
                               {std::string("skill:") + kSkill, HashBytes(Embedded())}}));
  EXPECT_EQ(env_.Contents(std::string(kStaging) + "/.tervak-owned.json"), "tervak-native\n");
  EXPECT_EQ(env_.Contents(kSkill), Embedded());
  EXPECT_THAT(Config(), HasSubstr(kEntry));
  EXPECT_THAT(backups, IsEmpty());
}

// The journal's "skill:" hash proves the earlier copy ours. Only a copy that matches neither that
// hash nor the embedded skill is backed up, and in every row the skill ends up as the embedded
// text.
TEST_F(OpenCodeTest, InstallBacksUpASkillThatIsNotProvablyOurs) {
  const std::string old_ours = "an earlier Tervak skill\n";
  OwnershipJournal journal;
  journal.generated_hashes =
      std::map<std::string, std::string>{{std::string("skill:") + kSkill, HashBytes(old_ours)}};
  struct Row {
    std::string name, current;
    bool backed_up;
  };
  const std::vector<Row> rows = {
      {"the journal's unchanged copy", old_ours, false},
      {"the embedded skill", Embedded(), false},
      {"an edited copy", old_ours + "my notes\n", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh MemEnv for each row, so one row's backup cannot show up in the next.
    MemEnv env;
    env.SetEnv("HOME", "/home/u");
    env.AddFile(kSkill, row.current);
    // Seeded with "earlier" to show that backups are appended after what the caller passed.
    std::vector<std::string> backups = {"earlier"};
    ASSERT_THAT(InstallOpenCode(env, kStaging, kExe, false, journal, &backups), IsOk());
    EXPECT_EQ(env.Contents(kSkill), Embedded());
    const std::string backup = std::string(kSkill) + kStamp;
    if (row.backed_up) {
      EXPECT_THAT(backups, ElementsAre("earlier", backup));
      EXPECT_EQ(env.Contents(backup), row.current);
    } else {
      EXPECT_THAT(backups, ElementsAre("earlier"));
      EXPECT_EQ(env.Contents(backup), std::nullopt);
    }
  }
}

// The stamped name and its "-2" are both taken, so the backup goes to "-3" and the two earlier
// files keep their bytes.
TEST_F(OpenCodeTest, ABackupNeverReplacesAnEarlierOne) {
  const std::string backup = std::string(kSkill) + kStamp;
  env_.AddFile(backup, "first");
  env_.AddFile(backup + "-2", "second");
  env_.AddFile(kSkill, "foreign");
  std::vector<std::string> backups;
  ASSERT_THAT(InstallOpenCode(env_, kStaging, kExe, false, {}, &backups), IsOk());
  EXPECT_THAT(backups, ElementsAre(backup + "-3"));
  EXPECT_EQ(env_.Contents(backup), "first");
  EXPECT_EQ(env_.Contents(backup + "-2"), "second");
  EXPECT_EQ(env_.Contents(backup + "-3"), "foreign");
}

// The configuration is read and checked before the skill is touched. The conflict therefore leaves
// the foreign skill in place, writes no marker and adds no file.
TEST_F(OpenCodeTest, InstallWithAConflictWritesNothing) {
  const std::string text = R"({"mcp": {"tervak": {"type": "local", "command": ["/x", "serve"]}}})";
  env_.AddFile(kConfig, text);
  env_.AddFile(kSkill, "foreign");
  std::vector<std::string> backups;
  EXPECT_THAT(InstallOpenCode(env_, kStaging, kExe, false, {}, &backups),
              HasErrorText(HasSubstr("use --replace")));
  EXPECT_THAT(OpenCodeFiles(), ElementsAre(kConfig, kSkill));
  EXPECT_EQ(env_.Contents(kSkill), "foreign");
  EXPECT_EQ(env_.Contents(std::string(kStaging) + "/.tervak-owned.json"), std::nullopt);
  // With --replace the entry is rewritten and both old texts are kept.
  ASSERT_THAT(InstallOpenCode(env_, kStaging, kExe, true, {}, &backups), IsOk());
  // The skill backup comes first because the skill is written before the configuration is merged.
  EXPECT_THAT(backups, ElementsAre(std::string(kSkill) + kStamp, std::string(kConfig) + kStamp));
  EXPECT_EQ(env_.Contents(std::string(kConfig) + kStamp), text);
}

TEST_F(OpenCodeTest, ACommittedReportWithoutTheEntryIsNotEffective) {
  struct Row {
    std::string name;
    std::optional<std::string> config;  // opencode.json; nullopt: missing
    std::string status, mcp, message;
    bool update;  // an update_native_package step
  };
  const std::string missing = std::string("OpenCode mcp.tervak is missing from ") + kConfig;
  // A blank file counts as an empty object and so lacks the entry. A file holding only "{" fails
  // to parse, which gives error in both fields and no reinstall step.
  const std::vector<Row> rows = {
      {"our entry", std::string("{\"mcp\": {") + kEntry + "}}", "configured", "effective",
       "native integration is installed and effective", false},
      {"no file", std::nullopt, "not_configured", "absent", missing, true},
      {"a blank file", " \n", "not_configured", "absent", missing, true},
      {"no mcp", R"({"theme": "x"})", "not_configured", "absent", missing, true},
      {"mcp without tervak", R"({"mcp": {"other": {}}})", "not_configured", "absent", missing,
       true},
      {"unreadable", "{", "error", "error", "parse OpenCode JSON/JSONC: ", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // No .jsonc is added, so OpenCodeConfigurationPath resolves to kConfig.
    MemEnv env;
    env.SetEnv("HOME", "/home/u");
    if (row.config) env.AddFile(kConfig, *row.config);
    Report report;
    report.id = "opencode-native";
    report.status = "configured";
    report.skill_state = "effective";
    report.mcp_state = "effective";
    report.message = "native integration is installed and effective";
    ApplyOpenCodeEntryState(env, report, kStaging);
    EXPECT_EQ(report.status, row.status);
    EXPECT_EQ(report.skill_state, "effective");
    EXPECT_EQ(report.mcp_state, row.mcp);
    // StartsWith, because the error row's message continues with the parser's own text.
    EXPECT_THAT(report.message, ::testing::StartsWith(row.message));
    std::vector<UserAction> actions;
    if (row.update) {
      actions.push_back({.code = "update_native_package",
                         .message = "Regenerate and reinstall the Tervak native package.",
                         .host = "opencode-native",
                         .target = kStaging,
                         .command = "tervak-mcp clients add opencode-native",
                         .ui = ""});
    }
    EXPECT_EQ(report.user_actions, actions);
  }
}

// OPENCODE_CONFIG is checked first when it is not empty, then .opencode/opencode.json, then
// .jsonc. The first file whose text outside comments holds "tervak" in quotes wins, whether as a
// key or a value. The last row shows that a comment and "tervak-mcp" do not count.
TEST_F(OpenCodeTest, ProjectConfigurationsThatNameTervakShadowTheIntegration) {
  struct Row {
    std::string name;
    std::optional<std::string> opencode_config;
    std::vector<std::pair<std::string, std::string>> files;
    std::string shadow;  // empty: not shadowed
  };
  const std::vector<Row> rows = {
      {"OPENCODE_CONFIG naming tervak as a key",
       "/etc/oc.json",
       {{"/etc/oc.json", R"({"mcp": {"tervak": {}}})"},
        {"/work/proj/.opencode/opencode.json", R"({"tervak": 1})"}},
       "/etc/oc.json"},
      {"an empty OPENCODE_CONFIG is skipped",
       "",
       {{"/work/proj/.opencode/opencode.jsonc", R"({"x": "tervak"})"}},
       "/work/proj/.opencode/opencode.jsonc"},
      {"json before jsonc",
       std::nullopt,
       {{"/work/proj/.opencode/opencode.json", R"({"agent": ["tervak"]})"},
        {"/work/proj/.opencode/opencode.jsonc", R"({"tervak": 1})"}},
       "/work/proj/.opencode/opencode.json"},
      {"a file without it is passed over",
       "/etc/oc.json",
       {{"/etc/oc.json", R"({"mcp": {}})"},
        {"/work/proj/.opencode/opencode.jsonc", R"({"tervak": 1})"}},
       "/work/proj/.opencode/opencode.jsonc"},
      {"a comment or a bare word is not a mention",
       std::nullopt,
       {{"/work/proj/.opencode/opencode.json",
         "{\n  // \"tervak\" was here\n  \"note\": \"tervak-mcp\"\n}"}},
       ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    MemEnv env;
    env.SetWorkingDir("/work/proj");
    if (row.opencode_config) env.SetEnv("OPENCODE_CONFIG", *row.opencode_config);
    for (const auto& [path, text] : row.files) env.AddFile(path, text);
    Report report;
    report.id = "opencode-native";
    report.status = "not_configured";
    report.skill_state = "installed";
    report.mcp_state = "installed";
    // Kept to show that a configuration that is not shadowed leaves every field unchanged.
    const Report before = report;
    ApplyOpenCodeEffectiveness(env, report);
    if (row.shadow.empty()) {
      EXPECT_EQ(report, before);
      continue;
    }
    // The status comes from the input; only the states, the message and the actions change.
    EXPECT_EQ(report.status, "not_configured");
    EXPECT_EQ(report.skill_state, "shadowed");
    EXPECT_EQ(report.mcp_state, "shadowed");
    EXPECT_EQ(report.message,
              "global OpenCode integration is installed but shadowed by " + row.shadow);
    EXPECT_TRUE(report.requires_user_action);
    EXPECT_THAT(
        report.user_actions,
        ElementsAre(UserAction{.code = "resolve_opencode_shadow",
                               .message = "Remove or align the higher-precedence OpenCode Tervak "
                                          "configuration.",
                               .host = "opencode-native",
                               .target = row.shadow,
                               .command = "",
                               .ui = ""}));
  }
}

// The whole life through the native manager, on a machine with OpenCode.
class OpenCodeNativeTest : public OpenCodeTest {
 protected:
  // An opencode executable on PATH stands for an installed OpenCode, and the integration root is
  // set to /root.
  OpenCodeNativeTest() {
    env_.SetEnv("PATH", "/usr/bin");
    env_.SetEnv("TERVAK_MCP_INTEGRATION_ROOT", "/root");
    env_.AddFile(kExe, "program", 0755);
    env_.AddFile("/usr/bin/opencode", "#!/bin/sh\n", 0755);
    // Picks the opencode-native adapter out of the native list.
    for (const ClientAdapter& a : NativeAdapters())
      if (a.id == "opencode-native") adapter_ = a;
  }

  // Each call builds a new manager, so anything one operation passes to the next must go through
  // the files in env_.
  NativeManager Manager(ChangeOptions flags = {}) {
    return NativeManager(env_, runner_, kExe, "1.0.11", flags);
  }
  // The user's files under the home folder and their bytes.
  std::map<std::string, std::string> HomeFiles() const { return env_.FilesUnder("/home/u/"); }

  ClientAdapter adapter_;
  OSRunner runner_{env_};
};

// Run against the commented .jsonc. Add keeps the comments, a second add reports "unchanged" and
// changes no file, and remove brings every file under /home/u back to its earlier bytes.
TEST_F(OpenCodeNativeTest, InstallThenRemovalLeavesTheHostFilesAsTheyWere) {
  env_.AddFile(kConfigC, kCommented);
  const auto before = HomeFiles();

  OperationOutcome added = Manager().Add(adapter_);
  ASSERT_THAT(added.status, IsOk());
  EXPECT_EQ(added.result.action, "configured");
  EXPECT_EQ(env_.Contents(kSkill), Embedded());
  EXPECT_THAT(*env_.Contents(kConfigC), HasSubstr(kEntry));
  EXPECT_THAT(*env_.Contents(kConfigC), HasSubstr("// a server of mine"));
  EXPECT_EQ(Manager().Report(adapter_).status, "configured");
  const auto installed = HomeFiles();
  EXPECT_EQ(Manager().Add(adapter_).result.action, "unchanged");
  EXPECT_EQ(HomeFiles(), installed);

  OperationOutcome removed = Manager().Remove(adapter_);
  ASSERT_THAT(removed.status, IsOk());
  EXPECT_EQ(HomeFiles(), before);
}

// The extra enabled member makes the entry a conflict, so add fails and no file under /home/u
// changes.
TEST_F(OpenCodeNativeTest, AFailingStepLeavesTheHostFilesUnchanged) {
  env_.AddFile(
      kConfig,
      R"({"mcp": {"tervak": {"type": "local", "enabled": true, "command": ["/opt/tervak/tervak-mcp", "serve"]}}})");
  env_.AddFile(kSkill, "my own skill\n");
  const auto before = HomeFiles();
  OperationOutcome added = Manager().Add(adapter_);
  EXPECT_THAT(added.status, HasErrorText(HasSubstr("use --replace")));
  EXPECT_EQ(HomeFiles(), before);

  // With --replace both are kept in backups that the journal lists, and
  // the removal deletes neither.
  ASSERT_THAT(Manager({.replace = true}).Add(adapter_).status, IsOk());
  OwnershipJournal journal;
  ASSERT_THAT(ReadJournal(env_, "opencode-native", &journal), IsOk());
  EXPECT_THAT(journal.backups,
              ElementsAre(std::string(kSkill) + kStamp, std::string(kConfig) + kStamp));
  ASSERT_THAT(Manager().Remove(adapter_).status, IsOk());
  EXPECT_EQ(env_.Contents(std::string(kSkill) + kStamp), "my own skill\n");
  EXPECT_EQ(env_.Contents(std::string(kConfig) + kStamp), before.at(kConfig));
  // Removal deletes the installed skill but keeps its backup.
  EXPECT_EQ(env_.Contents(kSkill), std::nullopt);
}

// The report runs shadow detection on top of the entry check: the project .jsonc naming tervak
// shadows the install, while the status stays "configured".
TEST_F(OpenCodeNativeTest, TheReportShowsAProjectConfigurationThatShadowsIt) {
  ASSERT_THAT(Manager().Add(adapter_).status, IsOk());
  env_.AddFile("/work/proj/.opencode/opencode.jsonc",
               "{\"mcp\": {\"tervak\": {\"type\": \"remote\"}}}");
  Report report = Manager().Report(adapter_);
  EXPECT_EQ(report.status, "configured");
  EXPECT_EQ(report.mcp_state, "shadowed");
  EXPECT_EQ(report.message,
            "global OpenCode integration is installed but shadowed by "
            "/work/proj/.opencode/opencode.jsonc");
}

}  // namespace
}  // namespace tervak::clientsetup
