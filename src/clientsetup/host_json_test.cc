/*
 * Tests that host-file edits survive another program saving the same file mid-edit. EditorEnv
 * forwards to a MemEnv, but when the atomic write creates its staging file beside the host file it
 * first runs `save` to change that file. This happens after the edit and before the pre-rename
 * check. The tests count how often the edit callback ran and read the final bytes. They also check
 * through Staged that no staging file or backup is left behind.
 */
#include "clientsetup/host_json.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "base/testing/matchers.h"
#include "clientsetup/antigravity_host.h"
#include "platform/env_testing.h"

namespace tervak::clientsetup {
namespace {

using base::testing::HasErrorText;
using base::testing::IsOk;
using platform::testing::MemEnv;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr char kFile[] = "/home/u/.config/host/settings.json";

// An editor that saves the host file while our edit is under way: each time
// a write of ours stages its temporary file beside the host file, `save`
// runs first (as long as `saves` lasts), changing the file under our feet.
class EditorEnv final : public platform::testing::ForwardingEnv {
 public:
  explicit EditorEnv(MemEnv& mem) : ForwardingEnv(mem), mem_(mem) {}

  base::Result<std::unique_ptr<platform::WritableFile>> CreateExclusive(const std::string& path,
                                                                        mode_t mode) override {
    // The backup's name starts with the host file's own name, not this prefix, so only the staging
    // file triggers a save.
    if (saves > 0 && path.starts_with("/home/u/.config/host/.tervak-mcp-")) {
      --saves;
      save(mem_);
    }
    return ForwardingEnv::CreateExclusive(path, mode);
  }

  int saves = 0;
  std::function<void(MemEnv&)> save;

 private:
  MemEnv& mem_;
};

class HostJSONTest : public ::testing::Test {
 protected:
  HostJSONTest() { mem_.SetEnv("HOME", "/home/u"); }

  // Adds member `key` to the file's object, the edit a merge makes.
  base::Status AddMember(platform::Env& env, const std::string& key) {
    // The callback bumps edits_ on each attempt, which is how the tests see how many times the
    // file was read and edited again.
    return EditHostJSONObject(env, kFile, "settings",
                              [&](HostJSONFile& file) -> base::Result<bool> {
                                ++edits_;
                                file.object.Set(key, true);
                                return true;
                              });
  }
  // Matches staging and backup names anywhere in the MemEnv; after a finished edit there must be
  // none.
  std::vector<std::string> Staged() const {
    std::vector<std::string> out;
    for (const std::string& p : mem_.Paths())
      if (p.find(".tervak-mcp-write-") != std::string::npos ||
          p.find(".backup-") != std::string::npos)
        out.push_back(p);
    return out;
  }

  MemEnv mem_;
  int edits_ = 0;
};

TEST_F(HostJSONTest, AnEditorsSaveDuringTheEditIsMergedNotLost) {
  struct Row {
    std::string name;
    std::optional<std::string> before;  // nullopt: no file yet
    std::function<void(MemEnv&)> save;
    int saves;
    std::string after;  // the file at the end
    int edits;
  };
  const auto theirs = [](std::string text) {
    return [text](MemEnv& m) { m.AddFile(kFile, text, 0640); };
  };
  // With saves at 0 the edit runs once; otherwise each save forces one more read and edit. Four
  // saves still fit, because the fifth attempt, the last allowed, finds the file stable and keeps
  // their "c".
  const std::vector<Row> rows = {
      {"untouched", R"({"a": 1})", theirs(""), 0, "{\n  \"a\": 1,\n  \"ours\": true\n}\n", 1},
      {"saved once", R"({"a": 1})", theirs(R"({"a": 1, "b": 2})"), 1,
       "{\n  \"a\": 1,\n  \"b\": 2,\n  \"ours\": true\n}\n", 2},
      {"created meanwhile", std::nullopt, theirs(R"({"b": 2})"), 1,
       "{\n  \"b\": 2,\n  \"ours\": true\n}\n", 2},
      // The same bytes in a new file: another program replaced it, and
      // what it wrote is read again.
      {"replaced by the same bytes", R"({"a": 1})",
       [](MemEnv& m) {
         // Renaming a new file over kFile gives it a new identity, so the check fails despite the
         // identical bytes, and the edit runs twice.
         m.AddFile("/home/u/.config/host/new", R"({"a": 1})");
         (void)m.Rename("/home/u/.config/host/new", kFile);
       },
       1, "{\n  \"a\": 1,\n  \"ours\": true\n}\n", 2},
      {"saved four times", R"({"a": 1})", theirs(R"({"c": 3})"), 4,
       "{\n  \"c\": 3,\n  \"ours\": true\n}\n", 5},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    mem_.AddDir("/home/u/.config/host");
    (void)mem_.RemoveFile(kFile);
    if (row.before) mem_.AddFile(kFile, *row.before, 0640);
    edits_ = 0;
    EditorEnv editor(mem_);
    editor.save = row.save;
    editor.saves = row.saves;
    ASSERT_THAT(AddMember(editor, "ours"), IsOk());
    EXPECT_EQ(mem_.Contents(kFile), row.after);
    EXPECT_EQ(edits_, row.edits);
    EXPECT_THAT(Staged(), ::testing::IsEmpty());
  }
}

TEST_F(HostJSONTest, AFileThatKeepsChangingIsLeftToItsEditor) {
  mem_.AddFile(kFile, R"({"a": 1})");
  EditorEnv editor(mem_);
  int n = 0;
  editor.save = [&](MemEnv& m) { m.AddFile(kFile, "{\"a\": " + std::to_string(++n) + "}"); };
  // More saves than attempts makes every check fail. The fifth save leaves {"a": 5}, which stays
  // as it is, since nothing of ours is written.
  editor.saves = 100;
  EXPECT_THAT(AddMember(editor, "ours"),
              HasErrorText(std::string(kFile) + " changed while it was edited, 5 times over; "
                                                "nothing was written"));
  EXPECT_EQ(edits_, kHostEditAttempts);
  EXPECT_EQ(mem_.Contents(kFile), "{\"a\": 5}");
  EXPECT_THAT(Staged(), ::testing::IsEmpty());
}

TEST_F(HostJSONTest, ABackupIsMadeOnlyOfTheBytesThatAreReplaced) {
  mem_.AddFile(kFile, R"({"entries": 1})");
  EditorEnv editor(mem_);
  // One save during the first attempt discards that read. The backup is written on the second
  // attempt, so it holds the saved bytes, not the original ones, and only one backup is recorded.
  editor.save = [](MemEnv& m) { m.AddFile(kFile, R"({"entries": 2})"); };
  editor.saves = 1;
  std::vector<std::string> backups;
  ASSERT_THAT(EditHostJSONObject(
                  editor, kFile, "settings",
                  [](HostJSONFile& file) -> base::Result<bool> {
                    file.object.Set("entries", "list");
                    file.backup = true;
                    return true;
                  },
                  &backups),
              IsOk());
  const std::string backup = std::string(kFile) + ".backup-20240102T030405Z";
  EXPECT_THAT(backups, ElementsAre(backup));
  EXPECT_EQ(mem_.Contents(backup), R"({"entries": 2})");
  EXPECT_EQ(mem_.Contents(kFile), "{\n  \"entries\": \"list\"\n}\n");
}

TEST_F(HostJSONTest, AnAntigravityRegistrationKeepsAnEntryAddedMeanwhile) {
  const std::string plugins = "/home/u/.gemini/config/plugins.json";
  mem_.AddFile(plugins, R"({"entries": [{"path": "/opt/a"}]})");
  // The same editor, at the Antigravity folder.
  class Editor final : public platform::testing::ForwardingEnv {
   public:
    using ForwardingEnv::ForwardingEnv;
    base::Result<std::unique_ptr<platform::WritableFile>> CreateExclusive(const std::string& path,
                                                                          mode_t mode) override {
      // Saves once only, writing a second entry through the wrapped env just before the staging
      // file is created.
      if (!saved && path.starts_with("/home/u/.gemini/config/.tervak-mcp-")) {
        saved = true;
        (void)target().WriteFileAtomic("/home/u/.gemini/config/plugins.json",
                                       R"({"entries": [{"path": "/opt/a"}, {"path": "/opt/b"}]})");
      }
      return ForwardingEnv::CreateExclusive(path, mode);
    }
    bool saved = false;
  } editor(mem_);
  // The registration's edit runs again on the file that holds both entries, so "/opt/b" survives
  // next to the entry it adds. The `saved` flag proves the save really happened.
  ASSERT_THAT(AddAntigravityRegistration(editor, "/home/u/.gemini/config/plugins/tervak"), IsOk());
  EXPECT_TRUE(editor.saved);
  const std::string text = *mem_.Contents(plugins);
  EXPECT_THAT(text, HasSubstr("/opt/b"));
  EXPECT_THAT(text, HasSubstr("^antigravity-native$"));
}

}  // namespace
}  // namespace tervak::clientsetup
