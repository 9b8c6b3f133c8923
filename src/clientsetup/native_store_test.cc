/*
 * Checks the on-disk store behind native integrations against an in-memory environment. It covers
 * paths derived from the integration root, how ownership journals are encoded and decoded,
 * verification and deletion of generated files by hash, path containment and symlink checks, the
 * per-integration lock file, random hex, hashing and executable resolution. The fixture sets HOME,
 * so every derived path falls under /home/u. Its helpers build journals whose recorded hashes
 * match files they place in a staging folder, so a later edit, removal or link makes a file
 * disagree with what the journal claims. Remove wraps the deletion call and returns the paths it
 * kept.
 */
#include "clientsetup/native_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>

#include "base/testing/matchers.h"
#include "clientsetup/catalogue.h"
#include "json/writer.h"
#include "platform/env_testing.h"

namespace tervak::clientsetup {
namespace {

using base::testing::HasErrorText;
using base::testing::IsOk;
using base::testing::IsOkAndHolds;
using platform::testing::ErrorEnv;
using platform::testing::MemEnv;
using platform::testing::Op;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

// Default integration root while TERVAK_MCP_INTEGRATION_ROOT is unset or empty, built from
// HOME=/home/u as set in the fixture.
constexpr char kRoot[] = "/home/u/.config/Tervak/MCP/integrations";
// Exact error AcquireLock returns while a gemini-cli-native lock file exists, whether a live lock
// holds it or a crash left it behind.
constexpr char kLocked[] =
    "integration transaction is locked; inspect it with clients list and use "
    "clients recover gemini-cli-native if the previous process crashed";

class NativeStoreTest : public ::testing::Test {
 protected:
  // Every path function reads HOME, so the variable and its folder must exist before any test
  // derives a path.
  NativeStoreTest() {
    env_.SetEnv("HOME", "/home/u");
    env_.AddDir("/home/u");
  }

  // A journal of gemini-cli-native whose staging folder holds `files`,
  // each recorded with the hash of its bytes.
  OwnershipJournal Staged(const std::vector<std::pair<std::string, std::string>>& files) {
    // The same folder StagingPath gives for gemini-cli-native under the default root, so deletion
    // code that rederives it agrees with the journal.
    const std::string staging = std::string(kRoot) + "/packages/gemini-cli-native";
    env_.AddDir(staging);
    OwnershipJournal j = Journal("gemini-cli-native");
    j.staging_path = staging;
    // emplace turns the journal's null hashes into an empty map; even with no files the journal
    // then owns an empty set, not nothing, and each key below is relative to the staging folder.
    j.generated_hashes.emplace();
    for (const auto& [key, bytes] : files) {
      env_.AddFile(staging + "/" + key, bytes);
      (*j.generated_hashes)[key] = HashBytes(bytes);
    }
    return j;
  }

  // A committed journal with only identity fields set. generated_hashes stays null and
  // staging_path empty, which the tests use to mean that nothing was ever rendered.
  static OwnershipJournal Journal(const std::string& id) {
    OwnershipJournal j;
    j.format = std::string(kJournalFormat);
    j.version = 1;
    j.host = "Gemini CLI native extension";
    j.family = "gemini";
    j.adapter_id = id;
    j.package_id = "tervak";
    j.transaction_stage = "committed";
    j.committed = true;
    j.updated_at = "2026-01-02T03:04:05Z";
    return j;
  }

  // Runs RemoveUnchangedGeneratedFiles and returns the paths it preserved. Without a status
  // pointer any error fails the test; with one, the caller judges the error itself.
  std::vector<std::string> Remove(const OwnershipJournal& j, base::Status* status = nullptr) {
    std::vector<std::string> preserved;
    base::Status st = RemoveUnchangedGeneratedFiles(env_, j, &preserved);
    if (status)
      *status = st;
    else
      EXPECT_THAT(st, IsOk());
    return preserved;
  }

  // Lstat does not follow links, so a symlink counts as present even if its target is gone.
  bool Exists(const std::string& path) { return env_.Lstat(path).ok(); }

  MemEnv env_;
};

TEST_F(NativeStoreTest, PathsFollowTheRootAndRefuseIdsThatAreNotNative) {
  struct Row {
    std::string id, staging;
  };
  // Staging for openai-native and antigravity-native sits under HOME rather than the root, while
  // the other three nest under kRoot; journal and lock paths always join the root, a fixed folder
  // and the id.
  const std::vector<Row> rows = {
      {"openai-native", "/home/u/plugins/tervak"},
      {"claude-code-native", std::string(kRoot) + "/claude-marketplace/plugins/tervak"},
      {"antigravity-native", "/home/u/.gemini/config/plugins/tervak"},
      {"gemini-cli-native", std::string(kRoot) + "/packages/gemini-cli-native"},
      {"opencode-native", std::string(kRoot) + "/packages/opencode-native"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.id);
    EXPECT_THAT(StagingPath(env_, row.id), IsOkAndHolds(row.staging));
    EXPECT_THAT(JournalPath(env_, row.id),
                IsOkAndHolds(std::string(kRoot) + "/ownership/" + row.id + ".json"));
    EXPECT_THAT(LockPath(env_, row.id),
                IsOkAndHolds(std::string(kRoot) + "/locks/" + row.id + ".lock"));
  }
  // Ids must match the known set exactly: traversal, an unrelated id, another letter case, the
  // empty id and a slash are each rejected by all three functions with the id quoted in the
  // message.
  for (const char* id : {"../x", "codex", "Gemini-CLI-Native", "", "a/b"}) {
    SCOPED_TRACE(id);
    const std::string want = std::string("unknown native integration ") + "\"" + id + "\"";
    EXPECT_THAT(StagingPath(env_, id), HasErrorText(want));
    EXPECT_THAT(JournalPath(env_, id), HasErrorText(want));
    EXPECT_THAT(LockPath(env_, id), HasErrorText(want));
  }

  env_.SetEnv("TERVAK_MCP_INTEGRATION_ROOT", "");
  EXPECT_THAT(LockPath(env_, "opencode-native"),
              IsOkAndHolds(std::string(kRoot) + "/locks/opencode-native.lock"))
      << "an empty root counts as unset";
  // Only root-relative paths move with the variable: claude-code-native now lands under /r, while
  // the HOME-based openai-native folder stays where it was.
  env_.SetEnv("TERVAK_MCP_INTEGRATION_ROOT", "/r");
  EXPECT_THAT(StagingPath(env_, "claude-code-native"),
              IsOkAndHolds("/r/claude-marketplace/plugins/tervak"));
  EXPECT_THAT(StagingPath(env_, "openai-native"), IsOkAndHolds("/home/u/plugins/tervak"))
      << "the ChatGPT staging folder is the host's own place";
}

TEST_F(NativeStoreTest, JournalIsWrittenInItsKeyOrderAndReadBackLeniently) {
  OwnershipJournal j = Journal("openai-native");
  j.host = "ChatGPT Desktop/Codex native plugin";
  j.family = "openai";
  j.staging_path = "/home/u/plugins/tervak";
  j.registration_id = RegistrationID("openai-native");
  // Keys are given out of order; the writer emits them in byte order, so ".mcp.json" precedes
  // "z.json" and the text is stable across runs.
  j.generated_hashes = std::map<std::string, std::string>{{"z.json", "2"}, {".mcp.json", "1"}};
  j.runtime_version = "1.0.11";
  // A null args is written as JSON null and read back as an absent optional rather than an empty
  // list.
  j.legacy_snapshot = LegacySnapshot{"/usr/bin/tervak-mcp", std::nullopt};
  j.activation_nonce = "00112233445566778899aabbccddeeff";
  ASSERT_THAT(WriteJournal(env_, j), IsOk());
  const std::string path = std::string(kRoot) + "/ownership/openai-native.json";
  // The journal is created readable and writable by its owner only.
  EXPECT_EQ(env_.ModeOf(path), 0600);
  // The key order is fixed by the writer and is not alphabetical: identity fields, then staging,
  // registration, hashes, runtime, snapshot and nonce, then stage, committed flag and time, with
  // two-space indentation and a final newline.
  EXPECT_EQ(env_.Contents(path), R"({
  "format": "tervak-agent-integration-ownership",
  "version": 1,
  "host": "ChatGPT Desktop/Codex native plugin",
  "family": "openai",
  "adapterId": "openai-native",
  "packageId": "tervak",
  "stagingPath": "/home/u/plugins/tervak",
  "registrationId": "personal:tervak",
  "generatedHashes": {
    ".mcp.json": "1",
    "z.json": "2"
  },
  "runtimeVersion": "1.0.11",
  "legacySnapshot": {
    "command": "/usr/bin/tervak-mcp",
    "args": null
  },
  "activationNonce": "00112233445566778899aabbccddeeff",
  "transactionStage": "committed",
  "committed": true,
  "updatedAt": "2026-01-02T03:04:05Z"
}
)");

  OwnershipJournal back;
  ASSERT_THAT(ReadJournal(env_, "openai-native", &back), IsOk());
  EXPECT_EQ(back.generated_hashes, j.generated_hashes);
  EXPECT_EQ(back.activation_nonce, j.activation_nonce);
  ASSERT_TRUE(back.legacy_snapshot.has_value());
  EXPECT_FALSE(back.legacy_snapshot->args.has_value());

  // A fresh journal has null hashes, and says so.
  OwnershipJournal fresh = Journal("opencode-native");
  ASSERT_THAT(WriteJournal(env_, fresh), IsOk());
  // Null hashes are written as an explicit null key, not left out, so a reader can tell "never
  // rendered" apart from an empty package.
  EXPECT_THAT(*env_.Contents(std::string(kRoot) + "/ownership/opencode-native.json"),
              ::testing::HasSubstr("\"generatedHashes\": null,"));
}

TEST_F(NativeStoreTest, ReadJournalChecksFormatVersionAndExactIdButKeepsWhatItRead) {
  const std::string path = std::string(kRoot) + "/ownership/gemini-cli-native.json";
  struct Row {
    std::string name, text, error;
  };
  // Each row decodes into j before validation runs, so staging_path reads "/s" even when the
  // format, version or exact-case id check rejects the file; unknown keys are skipped.
  const std::vector<Row> rows = {
      {"unknown keys are ignored",
       R"({"format":"tervak-agent-integration-ownership","version":1,)"
       R"("adapterId":"gemini-cli-native","stagingPath":"/s","extra":[1]})",
       ""},
      {"id in another letter case",
       R"({"format":"tervak-agent-integration-ownership","version":1,)"
       R"("adapterId":"Gemini-CLI-Native","stagingPath":"/s"})",
       "unsupported ownership journal"},
      {"version 2",
       R"({"format":"tervak-agent-integration-ownership","version":2,)"
       R"("adapterId":"gemini-cli-native","stagingPath":"/s"})",
       "unsupported ownership journal"},
      {"other format",
       R"({"format":"x","version":1,"adapterId":"gemini-cli-native","stagingPath":"/s"})",
       "unsupported ownership journal"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // AddFile replaces the same journal path on every iteration.
    env_.AddFile(path, row.text);
    OwnershipJournal j;
    base::Status st = ReadJournal(env_, "gemini-cli-native", &j);
    if (row.error.empty()) {
      EXPECT_THAT(st, IsOk());
    } else {
      EXPECT_THAT(st, HasErrorText(row.error));
    }
    EXPECT_EQ(j.staging_path, "/s") << "the caller still gets what was decoded";
  }

  // Truncated JSON fails while parsing, with an error distinct from the validation message.
  env_.AddFile(path, "{");
  OwnershipJournal j;
  base::Status st = ReadJournal(env_, "gemini-cli-native", &j);
  EXPECT_FALSE(st.ok());
  EXPECT_THAT(st, ::testing::Not(HasErrorText("unsupported ownership journal")));

  // No journal exists for claude-code-native; ErrnoOf recovers ENOENT from the status so callers
  // can treat absence differently from corruption.
  st = ReadJournal(env_, "claude-code-native", &j);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(platform::ErrnoOf(st.error()), ENOENT) << "a missing journal is told apart";
}

TEST_F(NativeStoreTest, VerifyReportsTheFirstChangedKeyInByteOrder) {
  // The keys sort as a/x.json, b.json, c; VerifyOwnedFiles returns the first key in that order
  // whose file no longer matches, or an empty string when all match.
  OwnershipJournal j = Staged({{"b.json", "b"}, {"a/x.json", "x"}, {"c", "c"}});
  EXPECT_EQ(VerifyOwnedFiles(env_, j), "");
  // Both c and b.json are edited, but b.json sorts first, so it is the one reported.
  env_.AddFile(j.staging_path + "/c", "edited");
  env_.AddFile(j.staging_path + "/b.json", "edited");
  EXPECT_EQ(VerifyOwnedFiles(env_, j), "b.json");
  // Deleting a/x.json puts a mismatch ahead of b.json, so that key is now reported.
  ASSERT_THAT(env_.RemoveFile(j.staging_path + "/a/x.json"), IsOk());
  EXPECT_EQ(VerifyOwnedFiles(env_, j), "a/x.json") << "a vanished file counts";

  // With null hashes there is nothing to check and nothing to delete.
  OwnershipJournal never = Journal("gemini-cli-native");
  EXPECT_EQ(VerifyOwnedFiles(env_, never), "");
  EXPECT_THAT(Remove(never), IsEmpty()) << "null hashes delete nothing";
}

TEST_F(NativeStoreTest, SafeDeletionKeepsEditedFilesAndRemovesEmptiedFoldersDeepestFirst) {
  OwnershipJournal j = Staged({{".mcp.json", "m"},
                               {"skills/tervak/SKILL.md", "skill"},
                               {"assets/tervak.svg", "svg"},
                               {"assets/edited.svg", "svg2"}});
  // Overwrite edited.svg so its bytes no longer match the recorded hash.
  env_.AddFile(j.staging_path + "/assets/edited.svg", "changed by a person");

  // Matching files are deleted; the one mismatch is kept and returned as a full path.
  EXPECT_THAT(Remove(j), ElementsAre(j.staging_path + "/assets/edited.svg"));
  EXPECT_TRUE(Exists(j.staging_path + "/assets/edited.svg"));
  EXPECT_FALSE(Exists(j.staging_path + "/assets/tervak.svg"));
  EXPECT_FALSE(Exists(j.staging_path + "/.mcp.json"));
  // skills/tervak is emptied and removed, and then skills, which held nothing else, goes too,
  // deepest first.
  EXPECT_FALSE(Exists(j.staging_path + "/skills")) << "emptied folders go";
  EXPECT_TRUE(Exists(j.staging_path + "/assets")) << "a folder still holding a file stays";
  EXPECT_TRUE(Exists(j.staging_path));

  // Once the edit is recorded as ours, nothing is left and the staging
  // folder goes too.
  (*j.generated_hashes)["assets/edited.svg"] = HashBytes("changed by a person");
  EXPECT_THAT(Remove(j), IsEmpty());
  EXPECT_FALSE(Exists(j.staging_path));
  // Removal climbs no higher than the staging folder; its parent, packages, stays.
  EXPECT_TRUE(Exists(std::string(kRoot) + "/packages"));
}

TEST_F(NativeStoreTest, SafeDeletionRefusesKeysOutsideTheOwnedPlacesBeforeRemovingFolders) {
  struct Row {
    std::string name, key, error;
  };
  const std::vector<Row> rows = {
      {"dot-dot first", "../x", "owned file escapes staging directory: ../x"},
      {"dot-dot inside", "a/../../x", "owned file escapes staging directory: a/../../x"},
      {"the folder itself", ".", "owned file escapes staging directory: ."},
      {"skill elsewhere", "skill:/home/u/.codex/skills/tervak/SKILL.md",
       "unrecognized owned skill path"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // "+pre/..." sorts before every bad key, so one file is deleted first.
    OwnershipJournal j = Staged({{"+pre/first.json", "f"}});
    (*j.generated_hashes)[row.key] = HashBytes("x");
    // Decoys whose bytes hash to the recorded value: kRoot/packages/x is where "../x" would lead,
    // and the codex skill file is what the skill: key names. Only the path check keeps them alive.
    env_.AddFile(std::string(kRoot) + "/packages/x", "x");
    env_.AddFile("/home/u/.codex/skills/tervak/SKILL.md", "x");
    base::Status st;
    (void)Remove(j, &st);
    EXPECT_THAT(st, HasErrorText(row.error));
    EXPECT_FALSE(Exists(j.staging_path + "/+pre/first.json")) << "deleted stays deleted";
    EXPECT_TRUE(Exists(j.staging_path + "/+pre")) << "no folder is removed after an error";
    EXPECT_TRUE(Exists(std::string(kRoot) + "/packages/x"));
    EXPECT_TRUE(Exists("/home/u/.codex/skills/tervak/SKILL.md"));
  }

  // The OpenCode skill file is the one outside file a journal may own.
  OwnershipJournal oc = Journal("opencode-native");
  env_.AddDir(std::string(kRoot) + "/packages/opencode-native");
  const std::string skill = "/home/u/.config/opencode/skills/tervak/SKILL.md";
  env_.AddFile(skill, "guide");
  // A "skill:" key carries an absolute path; for opencode-native this exact skill path under HOME
  // is accepted and deleted when its hash matches.
  oc.generated_hashes = std::map<std::string, std::string>{{"skill:" + skill, HashBytes("guide")}};
  EXPECT_THAT(Remove(oc), IsEmpty());
  EXPECT_FALSE(Exists(skill));
  // The emptied tervak skill folder goes, but its parent skills stays.
  EXPECT_FALSE(Exists("/home/u/.config/opencode/skills/tervak"));
  EXPECT_TRUE(Exists("/home/u/.config/opencode/skills"));
}

TEST_F(NativeStoreTest, SafeDeletionPreservesLinksAndFilesBehindLinkedFolders) {
  // A link to identical bytes: the hash would match, but the link is not
  // what we wrote.
  OwnershipJournal j = Staged({{"linked.json", "same"}, {"plain.json", "p"}});
  env_.AddFile("/home/u/elsewhere.json", "same");
  ASSERT_THAT(env_.RemoveFile(j.staging_path + "/linked.json"), IsOk());
  // Replace the staged file with a symlink to a file of identical bytes.
  env_.AddSymlink(j.staging_path + "/linked.json", "/home/u/elsewhere.json");
  // The link is preserved and reported, and its target is left in place.
  EXPECT_THAT(Remove(j), ElementsAre(j.staging_path + "/linked.json"));
  EXPECT_TRUE(Exists("/home/u/elsewhere.json"));
  EXPECT_TRUE(Exists(j.staging_path + "/linked.json"));

  // The whole staging folder replaced by a link to a copy of the package.
  OwnershipJournal moved = Journal("claude-code-native");
  const std::string staging = std::string(kRoot) + "/claude-marketplace/plugins/tervak";
  env_.AddFile("/home/u/copy/.mcp.json", "m");
  env_.AddDir(std::string(kRoot) + "/claude-marketplace/plugins");
  // The staging path itself is a symlink, so every key is reached through a linked folder.
  env_.AddSymlink(staging, "/home/u/copy");
  // gone.json is recorded but never exists, so it is not reported; only the file that is present
  // behind the link is preserved.
  moved.generated_hashes = std::map<std::string, std::string>{{".mcp.json", HashBytes("m")},
                                                              {"gone.json", HashBytes("g")}};
  EXPECT_THAT(Remove(moved), ElementsAre(staging + "/.mcp.json"));
  EXPECT_TRUE(Exists("/home/u/copy/.mcp.json"));
}

TEST(PathWithinTest, OnlyStrictlyInside) {
  struct Row {
    std::string path, base;
    bool within;
  };
  // Containment is strict and works on cleaned paths. Equal paths are not within. /a/b/../c cleans
  // to /a/c. The shared prefix /a/bc is not inside /a/b. Trailing slashes and "." are ignored. A
  // relative path is never within an absolute base. Letter case counts.
  const std::vector<Row> rows = {
      {"/a/b/c", "/a/b", true}, {"/a/b", "/a/b", false},      {"/a/b/../c", "/a/b", false},
      {"/a/bc", "/a/b", false}, {"/a/b/./c/", "/a/b/", true}, {"/x", "/", true},
      {"a/b", "/a", false},     {"/a/B/c", "/a/b", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path + " in " + row.base);
    EXPECT_EQ(PathWithin(row.path, row.base), row.within);
  }
}

TEST_F(NativeStoreTest, RegularPathWithoutSymlinksChecksEveryFolderUpToHome) {
  env_.AddFile("/home/u/a/b/f", "x");
  env_.AddDir("/home/u/real");
  env_.AddFile("/home/u/real/f", "x");
  env_.AddSymlink("/home/u/link", "/home/u/real");
  env_.AddSymlink("/home/u/a/lf", "/home/u/a/b/f");
  // A regular file reached through real folders under the base passes.
  EXPECT_TRUE(RegularPathWithoutSymlinks(env_, "/home/u/a/b/f", "/home/u"));
  // In turn: a linked folder under the base, a link as the last component, a folder, and a missing
  // file all fail.
  EXPECT_FALSE(RegularPathWithoutSymlinks(env_, "/home/u/link/f", "/home/u"));
  EXPECT_FALSE(RegularPathWithoutSymlinks(env_, "/home/u/a/lf", "/home/u"));
  EXPECT_FALSE(RegularPathWithoutSymlinks(env_, "/home/u/a/b", "/home/u"));
  EXPECT_FALSE(RegularPathWithoutSymlinks(env_, "/home/u/a/missing", "/home/u"));
  // Above the home folder nothing is checked: a linked home still works.
  env_.AddSymlink("/h", "/home");
  EXPECT_TRUE(RegularPathWithoutSymlinks(env_, "/h/u/a/b/f", "/h/u"));
  // A path that is not under the given base fails even when every part is real.
  EXPECT_FALSE(RegularPathWithoutSymlinks(env_, "/h/u/a/b/f", "/elsewhere"));
}

TEST_F(NativeStoreTest, LockIsExclusiveUntilReleased) {
  base::Result<IntegrationLock> first = AcquireLock(env_, "gemini-cli-native");
  ASSERT_THAT(first, IsOk());
  const std::string path = std::string(kRoot) + "/locks/gemini-cli-native.lock";
  // The lock file is owner-only, like the journal.
  EXPECT_EQ(env_.ModeOf(path), 0600);
  // The contents are a decimal number, a space, the time from the environment's clock, and a
  // newline.
  EXPECT_THAT(*env_.Contents(path), MatchesRegex("[0-9]+ 2024-01-02T03:04:05Z\n"));
  EXPECT_THAT(AcquireLock(env_, "gemini-cli-native"), HasErrorText(kLocked));
  // Locks are keyed by id, so holding one does not block another integration.
  EXPECT_THAT(AcquireLock(env_, "claude-code-native"), IsOk()) << "one lock per integration";
  // Release deletes the file, which frees the id for the next acquirer.
  first->Release();
  EXPECT_FALSE(Exists(path));
  {
    base::Result<IntegrationLock> again = AcquireLock(env_, "gemini-cli-native");
    ASSERT_THAT(again, IsOk());
    // Moving the lock out of the result does not delete the file; it is deleted once, when the
    // objects leave this scope.
    IntegrationLock moved = std::move(*again);
    EXPECT_TRUE(Exists(path)) << "moving keeps the lock";
  }
  EXPECT_FALSE(Exists(path)) << "destruction releases";

  // A lock left by a crash stays until recovery clears it.
  env_.AddFile(path, "123 2020-01-01T00:00:00Z\n");
  EXPECT_THAT(AcquireLock(env_, "gemini-cli-native"), HasErrorText(kLocked));
  // ClearRecoveryLock deletes the file whatever it contains, and after that a normal acquire
  // succeeds.
  EXPECT_THAT(ClearRecoveryLock(env_, "gemini-cli-native"), IsOk());
  EXPECT_THAT(ClearRecoveryLock(env_, "gemini-cli-native"), IsOk()) << "a missing lock is success";
  EXPECT_THAT(AcquireLock(env_, "gemini-cli-native"), IsOk());
}

TEST_F(NativeStoreTest, LockThatCannotBeWrittenIsRemovedAgain) {
  ErrorEnv faulty(env_);
  // The first write fails with ENOSPC and the first close with EIO.
  faulty.Fail(Op::kWrite, 1, ENOSPC);
  faulty.Fail(Op::kClose, 1, EIO);
  base::Result<IntegrationLock> lock = AcquireLock(faulty, "gemini-cli-native");
  ASSERT_FALSE(lock.ok());
  // Both failures are reported in order, write then close, joined by a newline.
  EXPECT_THAT(lock.error().text(), MatchesRegex("write .*: no space left on device\n"
                                                "close .*: input/output error"));
  // The partial lock file is deleted, so a failed acquire does not leave the id locked.
  EXPECT_FALSE(Exists(std::string(kRoot) + "/locks/gemini-cli-native.lock"));
}

TEST_F(NativeStoreTest, RandomHexAndResolve) {
  // RandomHex(16) yields 32 lowercase hex digits, and two draws differ.
  base::Result<std::string> nonce = RandomHex(16);
  ASSERT_THAT(nonce, IsOk());
  EXPECT_THAT(*nonce, MatchesRegex("[0-9a-f]{32}"));
  EXPECT_NE(*nonce, *RandomHex(16));
  // HashBytes output is lowercase hex; the empty input pins it to a fixed 64-digit value.
  EXPECT_EQ(HashBytes(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

  // ResolveNative searches PATH for the adapter's program. It fails while /usr/bin/gemini is
  // absent and returns the full path once an executable file is there.
  env_.SetEnv("PATH", "/usr/bin");
  ClientAdapter gemini = *FindAdapterByID(env_, "gemini-cli-native");
  OSRunner runner(env_);
  EXPECT_THAT(ResolveNative(runner, gemini), HasErrorText("file does not exist"));
  env_.AddFile("/usr/bin/gemini", "#!/bin/sh\n", 0755);
  EXPECT_THAT(ResolveNative(runner, gemini), IsOkAndHolds("/usr/bin/gemini"));
}

}  // namespace
}  // namespace tervak::clientsetup
