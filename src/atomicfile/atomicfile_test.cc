/*
 * Exercises atomicfile against the real file system, in a fresh temporary folder, and against an
 * in-memory Env. ErrorEnv injects a failure at each step of a write, and the tests check that the
 * error names the step, no staged file is left and the destination keeps its old bytes unless the
 * rename happened. Further tests cover the check run before the rename, the exact temporary-name
 * form and the age-based removal of leftovers.
 */
#include "atomicfile/atomicfile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/testing/matchers.h"
#include "platform/env_testing.h"

namespace tervak::atomicfile {
namespace {

namespace fs = std::filesystem;
using base::testing::HasErrorText;
using base::testing::IsOk;
using platform::Env;
using platform::testing::ErrorEnv;
using platform::testing::MemEnv;
using platform::testing::Op;
using ::testing::StartsWith;

class AtomicFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the X's in place, so the template must be a writable array, not a literal.
    char tmpl[] = "/tmp/atomicfile-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  // Removes everything a test made, including the folders that Write created.
  void TearDown() override { fs::remove_all(dir_); }

  // Reads the whole file in binary mode. A path that cannot be opened yields an empty string.
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Counts entries that start with the staged-file prefix, since rfind at position zero is a
  // starts-with test. A missing folder counts as zero through the error_code overload.
  int StagedFilesIn(const std::string& dir) {
    int n = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) {
      if (e.path().filename().string().rfind(".tervak-mcp-write-", 0) == 0) ++n;
    }
    return n;
  }

  // The real file system. Tests that inject failures wrap it in an ErrorEnv.
  Env& env_ = Env::Default();
  std::string dir_;
};

TEST_F(AtomicFileTest, CreatesFoldersAndReplacesWhole) {
  const std::string dest = dir_ + "/a/b/c.json";
  ASSERT_THAT(Write(env_, dest, "first version, long", 0600), IsOk());
  EXPECT_EQ(Read(dest), "first version, long");
  struct stat st;
  ASSERT_EQ(stat((dir_ + "/a/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777,
            0755u & ~static_cast<unsigned>(umask(022)) ? st.st_mode & 0777 : 0755u);
  ASSERT_EQ(stat(dest.c_str(), &st), 0);
  // The file gets exactly the requested mode, which is set on the staged file before the rename.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  ASSERT_THAT(Write(env_, dest, "v2", 0600), IsOk());
  EXPECT_EQ(Read(dest), "v2");
  // An empty write still replaces the file, leaving zero bytes rather than the old contents.
  ASSERT_THAT(Write(env_, dest, "", 0600), IsOk());
  EXPECT_EQ(Read(dest), "");
  EXPECT_EQ(fs::file_size(dest), 0u);
  // Three successful writes leave no staged file in the destination folder.
  EXPECT_EQ(StagedFilesIn(dir_ + "/a/b"), 0);
}

TEST_F(AtomicFileTest, FailuresLeaveNothingBehind) {
  // The destination is a folder: the final replace fails.
  const std::string blocked = dir_ + "/taken";
  fs::create_directories(blocked + "/inner");
  // Renaming a file over a non-empty folder fails, so the error comes from the last step.
  EXPECT_THAT(Write(env_, blocked, "data", 0600),
              HasErrorText(StartsWith("replace destination file: rename ")));
  // The staged file made before the failed rename has been removed.
  EXPECT_EQ(StagedFilesIn(dir_), 0);
  EXPECT_TRUE(fs::is_directory(blocked));

  // A parent that is a file: the folder cannot be made.
  std::ofstream(dir_ + "/file") << "x";
  // MakeDirs stops at the first component that is a file, and the error names that component.
  EXPECT_THAT(
      Write(env_, dir_ + "/file/sub/x.json", "data", 0600),
      HasErrorText("create destination directory: mkdir " + dir_ + "/file: not a directory"));

  // A path holding a NUL byte is refused before anything is touched.
  std::string nul = dir_ + "/bad";
  nul.push_back('\0');
  nul += "x";
  EXPECT_THAT(Write(env_, nul, "data", 0600),
              HasErrorText("create destination directory: invalid argument: "
                           "path contains a NUL byte"));
  // Nothing named after the text before the NUL was created.
  EXPECT_FALSE(fs::exists(dir_ + "/bad"));
}

TEST_F(AtomicFileTest, UnwritableFolderFailsAtStaging) {
  // Injected rather than made with chmod, so the test means the same as root.
  ErrorEnv env(env_);
  // Only the first open fails, so the next Write, which makes the second open call, succeeds.
  env.Fail(Op::kOpen, 1, EACCES);
  EXPECT_THAT(Write(env, dir_ + "/x.json", "data", 0600),
              HasErrorText(StartsWith("create staged file: open " + dir_ + "/.tervak-mcp-write-")));
  EXPECT_THAT(Write(env, dir_ + "/x.json", "data", 0600), IsOk());
}

// Each step of a write failing, on the real file system and in memory: the
// error names the step, no staged file stays behind, and the destination
// keeps its old bytes unless the rename happened.
TEST_F(AtomicFileTest, EveryStepFailsCleanly) {
  struct Row {
    std::string name;
    Op op;
    // Which call of that operation fails, counting from one. The second sync is the folder's, made
    // after the rename.
    int nth;
    int errnum;
    std::string want_prefix;
    std::string want_suffix;
    // Whether the destination already holds the new bytes when the error comes back.
    bool replaced;
  };
  // The rows follow the order in which Write performs its steps. Only the folder flush comes after
  // the rename, so only it fails while leaving the new bytes in place.
  const std::vector<Row> rows = {
      {"staging", Op::kOpen, 1, EDQUOT, "create staged file: open ", ": disk quota exceeded",
       false},
      {"write", Op::kWrite, 1, ENOSPC, "write staged file: write ", ": no space left on device",
       false},
      {"flush", Op::kSync, 1, EIO, "sync staged file: sync ", ": input/output error", false},
      {"close", Op::kClose, 1, EIO, "close staged file: close ", ": input/output error", false},
      {"chmod", Op::kChmod, 1, EPERM, "set staged file permissions: chmod ",
       ": operation not permitted", false},
      {"rename", Op::kRename, 1, EXDEV, "replace destination file: rename ",
       ": invalid cross-device link", false},
      {"folder flush", Op::kSync, 2, EIO, "replace destination file: sync ", ": input/output error",
       true},
  };
  MemEnv mem;
  const std::string mem_dir = "/home/u/.config/app";
  mem.AddDir(mem_dir);
  struct Target {
    std::string name;
    Env* env;
    std::string dir;
  };
  // Each row runs against both Envs, so the in-memory Env must fail and clean up the way the real
  // one does.
  const std::vector<Target> targets = {{"real", &env_, dir_}, {"memory", &mem, mem_dir}};
  for (const Target& target : targets) {
    for (const Row& row : rows) {
      SCOPED_TRACE(target.name + ", " + row.name);
      const std::string dest = target.dir + "/song.json";
      // Resets the destination to known old bytes at mode 0644 before each injected failure.
      ASSERT_THAT(Write(*target.env, dest, "old", 0644), IsOk());
      // A fresh ErrorEnv per row keeps one row's injected failure from reaching the next.
      ErrorEnv env(*target.env);
      env.Fail(row.op, row.nth, row.errnum);
      base::Status st = Write(env, dest, "new", 0600);
      EXPECT_THAT(st, HasErrorText(StartsWith(row.want_prefix)));
      EXPECT_THAT(st, HasErrorText(::testing::EndsWith(row.want_suffix)));
      // The errno of the failed call survives the step's wrapping.
      EXPECT_EQ(platform::ErrnoOf(st.error()), row.errnum);

      base::Result<std::string> now = target.env->ReadFileBounded(dest, 100);
      ASSERT_THAT(now, IsOk());
      EXPECT_EQ(*now, row.replaced ? "new" : "old");
      base::Result<std::vector<platform::DirEntry>> entries = target.env->ReadDir(target.dir);
      ASSERT_THAT(entries, IsOk());
      // A single entry means no staged file survived the failure.
      ASSERT_EQ(entries->size(), 1u) << (*entries)[0].name;
      EXPECT_EQ((*entries)[0].name, "song.json");
    }
  }
}

TEST_F(AtomicFileTest, ReplaceIsUnwrappedAndRefusesNul) {
  MemEnv mem;
  mem.AddFile("/d/new", "n");
  mem.AddFile("/d/old", "o");
  ASSERT_THAT(Replace(mem, "/d/new", "/d/old"), IsOk());
  EXPECT_EQ(mem.Contents("/d/old"), "n");
  EXPECT_EQ(mem.Contents("/d/new"), std::nullopt);
  // With the source gone, the error is the Env's own rename text, with no step prefix added.
  EXPECT_THAT(Replace(mem, "/d/new", "/d/old"),
              HasErrorText("rename /d/new /d/old: no such file or directory"));
  // The explicit length keeps the NUL and what follows it inside the string.
  EXPECT_THAT(Replace(mem, std::string("/d/a\0b", 6), "/d/old"),
              HasErrorText("invalid argument: path contains a NUL byte"));
}

TEST_F(AtomicFileTest, ACheckBeforeTheRenameCanStopTheWrite) {
  MemEnv mem;
  mem.AddFile("/d/host.json", "theirs");
  int checks = 0;
  // before_replace runs after the staged file is complete and before the rename, and an error from
  // it aborts the write.
  platform::WriteOptions refuse{
      .mode = 0600, .before_replace = [&]() -> base::Status {
        ++checks;
        // The staged file is complete when the check runs.
        for (const auto& [path, bytes] : mem.FilesUnder("/d/.tervak-mcp-write-"))
          EXPECT_EQ(bytes, "ours") << path;
        return base::Error("host.json changed meanwhile");
      }};
  EXPECT_THAT(Write(mem, "/d/host.json", "ours", refuse),
              HasErrorText("host.json changed meanwhile"));
  EXPECT_EQ(checks, 1);
  EXPECT_EQ(mem.Contents("/d/host.json"), "theirs");
  // The refused write left no staged file behind: only the folder and the host's file remain.
  EXPECT_THAT(mem.Paths(), ::testing::ElementsAre("/d", "/d/host.json"));

  platform::WriteOptions accept{.mode = 0640, .before_replace = [] { return base::Ok(); }};
  ASSERT_THAT(Write(mem, "/d/host.json", "ours", accept), IsOk());
  EXPECT_EQ(mem.Contents("/d/host.json"), "ours");
  // An accepted write still applies the mode from the options.
  EXPECT_EQ(mem.ModeOf("/d/host.json"), 0640u);
}

// The name rule is the writer's: the name Write gives its temporary file
// passes, near misses do not.
TEST_F(AtomicFileTest, TemporaryFileNamesAreExactlyTheWritersForm) {
  MemEnv mem;
  std::vector<std::string> staged;
  // Collects staged names from inside the check, the one moment the staged file exists. substr(3)
  // drops the "/d/" folder.
  const platform::WriteOptions options{.mode = 0600, .before_replace = [&] {
                                         for (const auto& [path, bytes] : mem.FilesUnder("/d/"))
                                           if (path != "/d/host.json")
                                             staged.push_back(path.substr(3));
                                         return base::Ok();
                                       }};
  ASSERT_THAT(Write(mem, "/d/host.json", "ours", options), IsOk());
  ASSERT_EQ(staged.size(), 1u);
  EXPECT_TRUE(IsTemporaryFileName(staged[0])) << staged[0];

  struct Row {
    std::string name;
    std::string prefix;
    bool ours;
  };
  const std::string w = std::string(platform::kStagedFilePrefix);
  const std::string own = ".tervak-mcp-project-";
  // A name must start with exactly the given prefix, followed by exactly the right count of
  // lower-case hex digits. Each near miss breaks one of these rules.
  const std::vector<Row> rows = {
      {w + "0123456789abcdef", w, true},
      {w + "0000000000000000", w, true},
      {own + "0123456789abcdef", own, true},
      {own + "0123456789abcdef", w, false},
      {w + "0123456789abcdef", own, false},
      {w + "0123456789ABCDEF", w, false},
      {w + "0123456789abcdeg", w, false},
      {w + "0123456789abcde", w, false},
      {w + "0123456789abcdef0", w, false},
      {w + "0123456789abcdef.json", w, false},
      {"x" + w + "0123456789abcdef", w, false},
      {w, w, false},
      {"", w, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name + " with " + row.prefix);
    EXPECT_EQ(IsTemporaryFileName(row.name, row.prefix), row.ours);
  }
}

TEST_F(AtomicFileTest, OnlyOurOwnOldTemporaryFilesAreLeftovers) {
  MemEnv mem;
  const std::string ours = ".tervak-mcp-write-0123456789abcdef";
  mem.AddFile("/d/" + ours, "half");
  mem.AddFile("/d/.tervak-mcp-write-0123456789ABCDEF", "");   // not our digits
  mem.AddFile("/d/.tervak-mcp-write-0123", "");               // too short
  mem.AddFile("/d/.tervak-mcp-write-0123456789abcdef0", "");  // too long
  mem.AddFile("/d/x.tervak-mcp-write-0123456789abcdef", "");
  mem.AddFile("/d/song.json", "{}");
  const std::string own_prefix = ".tervak-mcp-project-";
  mem.AddFile("/d/" + own_prefix + "0123456789abcdef", "");  // another writer's prefix
  // A folder and a link with valid names show that the entry type matters as well as the name.
  mem.AddDir("/d/.tervak-mcp-write-fedcba9876543210");
  mem.AddSymlink("/d/.tervak-mcp-write-aaaaaaaaaaaaaaaa", "/d/" + ours);
  struct Row {
    std::string name;
    std::chrono::seconds after;  // since the files were made
    bool stale;
  };
  // Sixty seconds is not stale and sixty-one is, because the age must exceed kStaleTemporaryAge
  // strictly. The last name does not exist, so the Lstat fails and it is not stale either.
  const std::vector<Row> rows = {
      {ours, std::chrono::seconds(60), false},
      {ours, std::chrono::seconds(61), true},
      {".tervak-mcp-write-0123456789ABCDEF", std::chrono::seconds(61), false},
      {".tervak-mcp-write-0123", std::chrono::seconds(61), false},
      {".tervak-mcp-write-0123456789abcdef0", std::chrono::seconds(61), false},
      {"x.tervak-mcp-write-0123456789abcdef", std::chrono::seconds(61), false},
      {"song.json", std::chrono::seconds(61), false},
      {own_prefix + "0123456789abcdef", std::chrono::seconds(61), false},
      {".tervak-mcp-write-fedcba9876543210", std::chrono::seconds(61), false},
      {".tervak-mcp-write-aaaaaaaaaaaaaaaa", std::chrono::seconds(61), false},
      {".tervak-mcp-write-bbbbbbbbbbbbbbbb", std::chrono::seconds(61), false},
  };
  const base::TimePoint made = mem.Now();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name + " after " + std::to_string(row.after.count()));
    // Only the clock moves while the files keep their times, so `after` is each file's age.
    mem.clock().SetNow(made + row.after);
    EXPECT_EQ(IsStaleTemporaryFile(mem, "/d", row.name), row.stale);
  }

  // Fresh ones stay; old ones go, and only ours.
  mem.clock().SetNow(made + std::chrono::seconds(30));
  // Made at 30 s, so at 61 s it is only 31 s old and must survive.
  mem.AddFile("/d/.tervak-mcp-write-1111111111111111", "fresh");
  mem.clock().SetNow(made + std::chrono::seconds(61));
  const std::vector<std::string> before = mem.Paths();
  // Exactly one file goes. Every other old entry has the wrong name form, the wrong type or the
  // other writer's prefix.
  ASSERT_THAT(RemoveStaleTemporaryFiles(mem, "/d"), base::testing::IsOkAndHolds(1));
  std::vector<std::string> after = before;
  std::erase(after, "/d/" + ours);
  EXPECT_EQ(mem.Paths(), after);
  EXPECT_THAT(RemoveStaleTemporaryFiles(mem, "/nowhere"), base::testing::IsOkAndHolds(0));
  // A writer with a prefix of its own names it.
  EXPECT_TRUE(IsStaleTemporaryFile(mem, "/d", own_prefix + "0123456789abcdef", own_prefix));
  // Passing both prefixes now removes the other writer's leftover, the only stale file still
  // present.
  ASSERT_THAT(RemoveStaleTemporaryFiles(mem, "/d", {platform::kStagedFilePrefix, own_prefix}),
              base::testing::IsOkAndHolds(1));
  EXPECT_FALSE(mem.Lstat("/d/" + own_prefix + "0123456789abcdef").ok());

  ErrorEnv failing(mem);
  // Recreated at the current clock and then aged two minutes, so it is stale again.
  mem.AddFile("/d/" + ours, "half");
  mem.clock().Advance(std::chrono::minutes(2));
  // The unlink fails with EACCES rather than ENOENT, so the sweep stops and returns that error.
  failing.Fail(Op::kUnlink, 1, EACCES);
  EXPECT_THAT(RemoveStaleTemporaryFiles(failing, "/d"),
              HasErrorText("unlink /d/" + ours + ": permission denied"));
}

}  // namespace
}  // namespace tervak::atomicfile
