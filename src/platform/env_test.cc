/*
 * Checks the platform Env interface: file operations, removal and arrival watches, file locks,
 * running and waiting for processes, terminal reads, standard streams, stop-signal watches and a
 * few runtime facts. The parameterized EnvFilesTest runs each file case twice, once against
 * Env::Default() in a fresh mkdtemp folder and once against testing::MemEnv rooted at a fixed
 * path, so the in-memory double must give the same results, error texts and errnos as the machine.
 * The fixture helpers File, Symlink and Fifo build trees through whichever backend Real() selects.
 * The process, lock, terminal and stream tests use the real Env only; they fork or spawn children
 * and swap standard descriptors, putting them back before they return.
 */
#include "platform/env.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "base/testing/matchers.h"
#include "platform/env_testing.h"
#include "platform/runtime.h"
#include "platform/stream_linux.h"

// Passed to posix_spawn in WaitsForAProcessToEnd so the spawned sleep inherits this process's
// environment.
extern char** environ;

namespace tervak::platform {
namespace {

namespace fs = std::filesystem;
using base::testing::HasErrorText;
using base::testing::IsOk;
using base::testing::IsOkAndHolds;
using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::ElementsAre;

// The file operations, run against the machine and against MemEnv: the
// double must fail as the machine does, with the same texts and errnos.
class EnvFilesTest : public ::testing::TestWithParam<bool> {
 protected:
  // umask(022) fixes the creation mask, so the modes asserted later (0640, 0700, 0755) come out on
  // disk exactly as requested. The real run gets a unique folder from mkdtemp. The memory run uses
  // a fixed path, added to the MemEnv as a 0700 folder.
  void SetUp() override {
    umask(022);
    if (Real()) {
      // The template must be a writable array because mkdtemp replaces the X's in place.
      char tmpl[] = "/tmp/env-test-XXXXXX";
      ASSERT_NE(mkdtemp(tmpl), nullptr);
      root_ = tmpl;
      env_ = &Env::Default();
    } else {
      root_ = "/tmp/env-test";
      mem_.AddDir(root_, 0700);
      env_ = &mem_;
    }
  }
  // Only the real run leaves anything on disk; the MemEnv is discarded along with the fixture.
  void TearDown() override {
    if (Real()) fs::remove_all(root_);
  }

  // The test parameter: true selects the machine, false selects the MemEnv.
  bool Real() const { return GetParam(); }
  // Joins without normalizing, so P("a/../c") reaches the Env as root_ + "/a/../c" and the Env
  // must resolve the "..".
  std::string P(const std::string& name) const { return root_ + "/" + name; }
  // Creates the parent folders at 0755 first, then writes the data atomically with the given mode.
  // An ASSERT here only returns from this helper, not from the calling test.
  void File(const std::string& name, const std::string& data, mode_t mode = 0644) {
    ASSERT_THAT(env_->MakeDirs(fs::path(P(name)).parent_path().string(), 0755), IsOk());
    ASSERT_THAT(env_->WriteFileAtomic(P(name), data, {.mode = mode}), IsOk());
  }
  // The target is stored exactly as given, so a relative target such as "b.txt" resolves from the
  // link's own folder.
  void Symlink(const std::string& name, const std::string& target) {
    if (Real()) {
      ASSERT_EQ(::symlink(target.c_str(), P(name).c_str()), 0);
    } else {
      mem_.AddSymlink(P(name), target);
    }
  }
  // The real FIFO is made with mode 0644; the memory FIFO only needs to report as one.
  void Fifo(const std::string& name) {
    if (Real()) {
      ASSERT_EQ(::mkfifo(P(name).c_str(), 0644), 0);
    } else {
      mem_.AddFifo(P(name));
    }
  }

  // Built for every run but used only when Real() is false; env_ points at either it or the
  // default Env.
  testing::MemEnv mem_;
  Env* env_ = nullptr;
  std::string root_;
};

// The name generator makes each case appear twice in the results, suffixed /Real and /Memory.
INSTANTIATE_TEST_SUITE_P(RealAndMemory, EnvFilesTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Real" : "Memory"; });

// The limit is an inclusive upper bound: a 10-byte file reads at limit 10 and fails at 9. Only a
// regular file as the final component is accepted, while links among the folders on the path are
// followed.
TEST_P(EnvFilesTest, BoundedReadTakesOnlyRegularFilesWithinTheLimit) {
  File("ten", "0123456789");
  File("sub/inner.json", "{}");
  Symlink("link", P("ten"));
  Symlink("sublink", P("sub"));
  Fifo("fifo");
  struct Row {
    std::string name;
    std::string path;
    size_t limit;
    std::string want;  // the bytes, or the error text
    bool ok;
  };
  const std::vector<Row> rows = {
      {"within", P("ten"), 100, "0123456789", true},
      {"exactly at the limit", P("ten"), 10, "0123456789", true},
      {"over the limit", P("ten"), 9, P("ten") + " exceeds 9 bytes", false},
      {"a link", P("link"), 100, P("link") + " is not a regular file", false},
      {"a FIFO, without waiting for a writer", P("fifo"), 100, P("fifo") + " is not a regular file",
       false},
      {"a folder", P("sub"), 100, P("sub") + " is not a regular file", false},
      {"missing", P("gone"), 100, "open " + P("gone") + ": no such file or directory", false},
      {"under a file", P("ten/x"), 100, "open " + P("ten/x") + ": not a directory", false},
      {"a link in the folders is followed", P("sublink/inner.json"), 100, "{}", true},
  };
  // SCOPED_TRACE labels each failure with its row's name, so a failing row can be told apart
  // inside the loop.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    base::Result<std::string> got = env_->ReadFileBounded(row.path, row.limit);
    if (row.ok) {
      EXPECT_THAT(got, IsOkAndHolds(row.want));
    } else {
      EXPECT_THAT(got, HasErrorText(row.want));
    }
  }
  // The error kinds are distinct: a too-large file is IsTooLarge but not IsNotRegular, and a
  // missing file carries ENOENT through ErrnoOf.
  EXPECT_TRUE(IsTooLarge(env_->ReadFileBounded(P("ten"), 9).error()));
  EXPECT_FALSE(IsNotRegular(env_->ReadFileBounded(P("ten"), 9).error()));
  EXPECT_TRUE(IsNotRegular(env_->ReadFileBounded(P("link"), 100).error()));
  EXPECT_TRUE(IsNotRegular(env_->ReadFileBounded(P("fifo"), 100).error()));
  EXPECT_EQ(ErrnoOf(env_->ReadFileBounded(P("gone"), 100).error()), ENOENT);

  // Where the file opened really is, links in its folders resolved.
  std::string opened;
  // The optional third argument receives the path actually opened, with "sublink" resolved to
  // "sub", so it must equal RealPath of the target-side path.
  ASSERT_THAT(env_->ReadFileBounded(P("sublink/inner.json"), 100, &opened), IsOk());
  ASSERT_THAT(env_->RealPath(P("sub/inner.json")), IsOkAndHolds(opened));
}

TEST_P(EnvFilesTest, FactsAndListings) {
  File("b.txt", "abc", 0640);
  File("a/x", "");
  // A relative target, resolved against root_ to b.txt.
  Symlink("c", "b.txt");
  Fifo("d");
  base::Result<FileInfo> info = env_->Lstat(P("b.txt"));
  ASSERT_THAT(info, IsOk());
  EXPECT_EQ(info->type, FileType::kRegular);
  EXPECT_EQ(info->size, 3u);
  EXPECT_EQ(info->mode, 0640u);
  // Lstat reports the link itself, while Stat follows it and reports the target's type and its
  // 0640 mode.
  EXPECT_EQ(env_->Lstat(P("c"))->type, FileType::kSymlink);
  EXPECT_EQ(env_->Stat(P("c"))->type, FileType::kRegular);
  EXPECT_EQ(env_->Stat(P("c"))->mode, 0640u);
  // A FIFO is neither a regular file, a folder nor a link, so it maps to kOther.
  EXPECT_EQ(env_->Lstat(P("d"))->type, FileType::kOther);
  EXPECT_THAT(env_->Lstat(P("none")),
              HasErrorText("lstat " + P("none") + ": no such file or directory"));
  // "a/../c" needs "a" to exist as a folder. RealPath then resolves both the ".." and the link c,
  // which lands on the same path as b.txt.
  EXPECT_THAT(env_->RealPath(P("a/../c")), IsOkAndHolds(*env_->RealPath(P("b.txt"))));
  EXPECT_THAT(env_->RealPath(P("none")),
              HasErrorText("realpath " + P("none") + ": no such file or directory"));

  // The listing is expected without "." and "..": exactly the four names created.
  base::Result<std::vector<DirEntry>> entries = env_->ReadDir(root_);
  ASSERT_THAT(entries, IsOk());
  std::vector<std::string> names;
  for (const DirEntry& e : *entries) {
    names.push_back(e.name);
    // A listing may leave the type unknown, never get it wrong.
    if (e.type != FileType::kUnknown) {
      EXPECT_EQ(e.type, env_->Lstat(P(e.name))->type) << e.name;
    }
  }
  // Created in the order b.txt, a, c, d but expected in name order, so ReadDir must sort its
  // entries.
  EXPECT_THAT(names, ElementsAre("a", "b.txt", "c", "d"));
  // ReadDir errors are worded as failures of "open", whether the path is a file or is missing.
  EXPECT_THAT(env_->ReadDir(P("b.txt")), HasErrorText("open " + P("b.txt") + ": not a directory"));
  EXPECT_THAT(env_->ReadDir(P("none")),
              HasErrorText("open " + P("none") + ": no such file or directory"));
}

TEST_P(EnvFilesTest, FoldersAreMadeAndRemoved) {
  ASSERT_THAT(env_->MakeDirs(P("a/b/c"), 0700), IsOk());
  EXPECT_EQ(env_->Stat(P("a/b/c"))->type, FileType::kDirectory);
  // Intermediate folders get the requested mode too: a/b is 0700, not some default.
  EXPECT_EQ(env_->Stat(P("a/b"))->mode, 0700u);
  // MakeDirs on a folder that already exists succeeds, as mkdir -p does.
  ASSERT_THAT(env_->MakeDirs(P("a/b/c"), 0700), IsOk());  // there already
  Symlink("alias", P("a"));
  // A link among the path components is followed, so the new folder d appears under a/b.
  ASSERT_THAT(env_->MakeDirs(P("alias/b/d"), 0755), IsOk());
  EXPECT_EQ(env_->Stat(P("a/b/d"))->type, FileType::kDirectory);
  File("file", "x");
  // The error names the first component that is not a folder ("file"), not the full requested
  // path. The same text appears when the final path is itself a file.
  EXPECT_THAT(env_->MakeDirs(P("file/sub"), 0755),
              HasErrorText("mkdir " + P("file") + ": not a directory"));
  EXPECT_THAT(env_->MakeDirs(P("file"), 0755),
              HasErrorText("mkdir " + P("file") + ": not a directory"));
  // The single-level MakeDir does report an existing folder as "file exists".
  EXPECT_THAT(env_->MakeDir(P("a"), 0755), HasErrorText("mkdir " + P("a") + ": file exists"));

  EXPECT_THAT(env_->RemoveDir(P("a/b")),
              HasErrorText("rmdir " + P("a/b") + ": directory not empty"));
  EXPECT_THAT(env_->RemoveDir(P("file")), HasErrorText("rmdir " + P("file") + ": not a directory"));
  // RemoveFile refuses a folder with "is a directory", and RemoveDir refuses a file with "not a
  // directory".
  EXPECT_THAT(env_->RemoveFile(P("a")), HasErrorText("unlink " + P("a") + ": is a directory"));
  EXPECT_THAT(env_->RemoveDir(P("a/b/c")), IsOk());
  EXPECT_THAT(env_->RemoveFile(P("file")), IsOk());
  // A second removal of the same name fails with ENOENT text.
  EXPECT_THAT(env_->RemoveFile(P("file")),
              HasErrorText("unlink " + P("file") + ": no such file or directory"));
}

TEST_P(EnvFilesTest, AFolderTimeIsSetAsGivenAndOnlyOnTheExpectedFolder) {
  ASSERT_THAT(env_->MakeDir(P("lock"), 0700), IsOk());
  File("file", "x");
  Symlink("link", P("lock"));
  // A time with every nanosecond digit in use, well in the past.
  const base::TimePoint when =
      base::TimePoint(seconds(1704164645) + std::chrono::nanoseconds(123456789));
  // A null expectation means no identity check. The call returns the folder facts read back after
  // setting the time.
  base::Result<FileInfo> set = env_->SetDirTime(P("lock"), when, nullptr);
  ASSERT_THAT(set, IsOk());
  base::Result<FileInfo> seen = env_->Lstat(P("lock"));
  ASSERT_THAT(seen, IsOk());
  // What the call read back is what others see: its folder, its time.
  EXPECT_EQ(set->modified, seen->modified);
  EXPECT_EQ(set->inode, seen->inode);
  EXPECT_EQ(set->device, seen->device);
  EXPECT_EQ(set->type, FileType::kDirectory);
  // Every Linux file system dates at least to the second.
  EXPECT_LE(set->modified, when);
  EXPECT_GT(set->modified, when - seconds(2));

  struct Row {
    std::string name;
    std::string path;
    bool expect;                           // pass the folder's facts as expected
    std::function<void(FileInfo&)> alter;  // of those facts, when set
    std::string want;                      // the error text; empty: set
  };
  // Any mismatch of the expected time, inode or device is reported as a stale handle under the
  // futimens prefix, and the folder is left untouched.
  const std::string stale = "futimens " + P("lock") + ": stale file handle";
  const std::vector<Row> rows = {
      {"the expected folder", P("lock"), true, nullptr, ""},
      {"another time", P("lock"), true,
       [](FileInfo& i) { i.modified += std::chrono::nanoseconds(1); }, stale},
      {"another inode", P("lock"), true, [](FileInfo& i) { i.inode += 1; }, stale},
      {"another device", P("lock"), true, [](FileInfo& i) { i.device += 1; }, stale},
      {"missing", P("gone"), false, nullptr, "open " + P("gone") + ": no such file or directory"},
      {"a file", P("file"), false, nullptr, "open " + P("file") + ": not a directory"},
      {"a link to the folder", P("link"), false, nullptr,
       "open " + P("link") + ": not a directory"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row starts from the folder's current facts. The first row succeeds, so every later row
    // starts from the time that row set.
    const FileInfo before = *env_->Lstat(P("lock"));
    FileInfo expected = before;
    if (row.alter) row.alter(expected);
    // Five seconds ahead, so a successful set is visible as a change from before.
    const base::TimePoint to = before.modified + seconds(5);
    // The rows without an expectation check only the path. A link to the folder fails as "not a
    // directory", so the final link is refused rather than followed.
    base::Result<FileInfo> got = env_->SetDirTime(row.path, to, row.expect ? &expected : nullptr);
    const FileInfo after = *env_->Lstat(P("lock"));
    if (row.want.empty()) {
      ASSERT_THAT(got, IsOk());
      EXPECT_EQ(after.modified, got->modified);
      EXPECT_NE(after.modified, before.modified);
    } else {
      EXPECT_THAT(got, HasErrorText(row.want));
      // Every failing row must leave the watched folder's time exactly as it was.
      EXPECT_EQ(after.modified, before.modified) << "the folder changed";
    }
  }
}

TEST_P(EnvFilesTest, ARemovalWatchSeesItsEntryGoAndNothingElse) {
  ASSERT_THAT(env_->MakeDir(P("lock"), 0700), IsOk());
  File("other", "x");
  base::Result<std::unique_ptr<EntryWatch>> w = env_->WatchRemoval(P("lock"));
  ASSERT_THAT(w, IsOk());
  // Another entry's removal is not the watched one's.
  ASSERT_THAT(env_->RemoveFile(P("other")), IsOk());
  // A zero timeout polls. False means no removal of this entry has been seen.
  EXPECT_FALSE((*w)->Wait(milliseconds(0)));
  // A removal before the wait is reported by it, once.
  ASSERT_THAT(env_->RemoveDir(P("lock")), IsOk());
  // The removal is already queued, so this returns at once; 60 seconds is only an upper bound.
  EXPECT_TRUE((*w)->Wait(seconds(60)));
  ASSERT_THAT(env_->MakeDir(P("lock"), 0700), IsOk());
  // The removal was reported once. Recreating the folder is not a removal, so nothing new is
  // pending.
  EXPECT_FALSE((*w)->Wait(milliseconds(0)));
  // A rename away is a removal.
  ASSERT_THAT(env_->Rename(P("lock"), P("gone")), IsOk());
  EXPECT_TRUE((*w)->Wait(seconds(60)));
  // A wake made before the wait ends it at once.
  (*w)->Wake();
  EXPECT_FALSE((*w)->Wait(std::chrono::hours(1)));
  // The watch is placed on the folder holding the entry, so the error names "none", not
  // "none/lock".
  EXPECT_THAT(env_->WatchRemoval(P("none/lock")),
              HasErrorText("inotify_add_watch " + P("none") + ": no such file or directory"));
}

TEST_P(EnvFilesTest, AnArrivalWatchSeesItsEntryArriveAndNothingElse) {
  ASSERT_THAT(env_->MakeDir(P("in"), 0700), IsOk());
  base::Result<std::unique_ptr<ArrivalWatcher>> watcher = env_->WatchArrivals();
  ASSERT_THAT(watcher, IsOk());
  // One ArrivalWatcher hands out a separate EntryWatch for each path; the folder "in" must already
  // exist.
  base::Result<std::unique_ptr<EntryWatch>> w = (*watcher)->Watch(P("in/answer"));
  ASSERT_THAT(w, IsOk());
  // Another entry's arrival is not the watched one's, nor is the close of
  // the staged file that an atomic write renames into place.
  File("in/other", "x");
  EXPECT_FALSE((*w)->Wait(milliseconds(0)));
  // A rename into place before the wait is reported by it, once.
  File("in/answer", "{}");
  EXPECT_TRUE((*w)->Wait(seconds(60)));
  EXPECT_FALSE((*w)->Wait(milliseconds(0)));
  // A file written in place arrives when it is closed, not when it is made.
  ASSERT_THAT(env_->RemoveFile(P("in/answer")), IsOk());
  // A file created in place must count as arrived only once it is closed. Before Close, the poll
  // still returns false even after data has been appended.
  base::Result<std::unique_ptr<WritableFile>> f = env_->CreateExclusive(P("in/answer"), 0600);
  ASSERT_THAT(f, IsOk());
  ASSERT_THAT((*f)->Append("{}"), IsOk());
  EXPECT_FALSE((*w)->Wait(milliseconds(0)));
  ASSERT_THAT((*f)->Close(), IsOk());
  EXPECT_TRUE((*w)->Wait(seconds(60)));
  // A wake made before the wait ends it at once.
  (*w)->Wake();
  EXPECT_FALSE((*w)->Wait(std::chrono::hours(1)));
  // The folder moving away is what the watch cannot tell from an arrival.
  ASSERT_THAT(env_->Rename(P("in"), P("moved")), IsOk());
  EXPECT_TRUE((*w)->Wait(seconds(60)));
  EXPECT_THAT((*watcher)->Watch(P("none/answer")),
              HasErrorText("inotify_add_watch " + P("none") + ": no such file or directory"));
  File("plain", "x");
  // A parent that is a plain file fails the system watch with "not a directory".
  EXPECT_THAT((*watcher)->Watch(P("plain/answer")),
              HasErrorText("inotify_add_watch " + P("plain") + ": not a directory"));
}

// Waiters on several threads share one watcher: each is woken by its own
// entry or its own Wake, whichever of them is reading the system's watch.
TEST_P(EnvFilesTest, AnArrivalWatcherWakesEachWaiterForItsOwnEntry) {
  ASSERT_THAT(env_->MakeDir(P("in"), 0700), IsOk());
  ASSERT_THAT(env_->MakeDir(P("other"), 0700), IsOk());
  base::Result<std::unique_ptr<ArrivalWatcher>> watcher = env_->WatchArrivals();
  ASSERT_THAT(watcher, IsOk());
  // Three entries get real files, spread over two folders; "in/d" is the one ended by Wake
  // instead.
  const std::vector<std::string> entries = {"in/a", "other/b", "in/c", "in/d"};
  std::vector<std::unique_ptr<EntryWatch>> watches;
  for (const std::string& e : entries) {
    base::Result<std::unique_ptr<EntryWatch>> w = (*watcher)->Watch(P(e));
    ASSERT_THAT(w, IsOk());
    watches.push_back(std::move(w).value());
  }
  // Declared after watches, so these futures are destroyed first. The destructor of a std::async
  // future blocks until its thread ends, so no waiter outlives the EntryWatch it refers to.
  std::vector<std::future<bool>> waits;
  for (const std::unique_ptr<EntryWatch>& w : watches) {
    // Each waiter blocks on its own thread, and all of them share the one watcher underneath.
    waits.push_back(std::async(std::launch::async, [&w] { return w->Wait(seconds(60)); }));
  }
  // The entries arrive last to first; the last waiter is woken instead.
  watches[3]->Wake();
  // Written as i-- > 0, the loop visits 3, 2, 1, 0 without the unsigned index wrapping below zero.
  for (size_t i = entries.size(); i-- > 0;) {
    SCOPED_TRACE(entries[i]);
    // Index 3 was woken already, so it gets no file; each of the others gets its own file now.
    if (i < 3) File(entries[i], "x");
    ASSERT_EQ(waits[i].wait_for(seconds(30)), std::future_status::ready);
    // True for an arrival and false for the woken waiter.
    EXPECT_EQ(waits[i].get(), i < 3);
    // All earlier waiters must still be blocked, which shows an event for one entry wakes no other
    // waiter.
    for (size_t j = 0; j < i; ++j) {
      EXPECT_EQ(waits[j].wait_for(milliseconds(0)), std::future_status::timeout) << entries[j];
    }
  }
}

TEST_P(EnvFilesTest, AFileLockHasOneHolderUntilItIsDropped) {
  // With true the file is created: it exists afterwards, and a second create fails with "file
  // exists". With false an existing file is locked, and a held lock fails at once with EWOULDBLOCK
  // text rather than blocking.
  base::Result<std::unique_ptr<FileLock>> held = env_->LockFile(P("ticket"), true);
  ASSERT_THAT(held, IsOk());
  EXPECT_EQ(env_->Lstat(P("ticket"))->type, FileType::kRegular);
  EXPECT_THAT(env_->LockFile(P("ticket"), false),
              HasErrorText("flock " + P("ticket") + ": resource temporarily unavailable"));
  EXPECT_THAT(env_->LockFile(P("ticket"), true),
              HasErrorText("open " + P("ticket") + ": file exists"));
  // Touch renews the file's time.
  const base::TimePoint before = env_->Lstat(P("ticket"))->modified;
  // On the MemEnv, time moves through its clock. On the machine, the file is dated back to one
  // second past the epoch so that Touch's renewal shows.
  if (!Real()) mem_.clock().Advance(seconds(5));
  if (Real()) {
    struct timespec old[2] = {{1, 0}, {1, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, P("ticket").c_str(), old, 0), 0);
  }
  ASSERT_THAT((*held)->Touch(), IsOk());
  if (Real()) {
    EXPECT_GE(env_->Lstat(P("ticket"))->modified, before);
  } else {
    // The memory clock moved exactly five seconds, so the renewed time is before plus five
    // seconds.
    EXPECT_EQ(env_->Lstat(P("ticket"))->modified, before + seconds(5));
  }
  // Resetting the unique_ptr inside the Result drops the lock, so the next non-creating LockFile
  // succeeds.
  held->reset();
  base::Result<std::unique_ptr<FileLock>> again = env_->LockFile(P("ticket"), false);
  EXPECT_THAT(again, IsOk());

  EXPECT_THAT(env_->LockFile(P("none"), false),
              HasErrorText("open " + P("none") + ": no such file or directory"));
  ASSERT_THAT(env_->MakeDir(P("folder"), 0700), IsOk());
  // Folders and links are both refused as not regular files, so a link as the final component is
  // not followed.
  EXPECT_THAT(env_->LockFile(P("folder"), false),
              HasErrorText(P("folder") + " is not a regular file"));
  Symlink("link", P("ticket"));
  EXPECT_THAT(env_->LockFile(P("link"), false), HasErrorText(P("link") + " is not a regular file"));
}

// The lock of a process that is killed goes with it; one that is stopped
// keeps it.
TEST(EnvLockTest, AKilledHolderDropsItsLock) {
  char tmpl[] = "/tmp/env-lock-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string path = std::string(tmpl) + "/ticket";
  // The child reports over the pipe whether it took the lock, so the parent checks only once the
  // lock is known to be held.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    base::Result<std::unique_ptr<FileLock>> held = Env::Default().LockFile(path, true);
    (void)!write(ready[1], held.ok() ? "1" : "0", 1);
    // The child holds the lock until it is killed; pause only sleeps until a signal arrives.
    for (;;) pause();
  }
  ASSERT_GT(pid, 0);
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, '1');
  // The child is stopped, and waitpid with WUNTRACED confirms the stop, before the check that a
  // stopped holder still keeps its lock.
  ASSERT_EQ(kill(pid, SIGSTOP), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, WUNTRACED), pid);
  EXPECT_THAT(Env::Default().LockFile(path, false),
              HasErrorText("flock " + path + ": resource temporarily unavailable"));
  // Killing and reaping the child closes its descriptors, which releases its flock, so the next
  // LockFile succeeds.
  ASSERT_EQ(kill(pid, SIGKILL), 0);
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_THAT(Env::Default().LockFile(path, false), IsOk());
  close(ready[0]);
  close(ready[1]);
  fs::remove_all(tmpl);
}

// A file dated past what 64-bit nanoseconds hold reads as dated in the
// future, never wrapped into the past, and its age stays computable.
TEST(EnvStatTest, AFarFutureFileTimeIsHeldInRange) {
  char tmpl[] = "/tmp/env-time-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string path = std::string(tmpl) + "/far";
  // The temporary ofstream writes "x" and closes the file at the end of the statement.
  std::ofstream(path) << "x";
  // 3000-01-01; a file system with a narrower range keeps its own latest
  // time, which is past 2262 on every Linux file system that dates so far.
  const struct timespec times[2] = {{32503680000, 0}, {32503680000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  base::Result<FileInfo> info = Env::Default().Stat(path);
  ASSERT_THAT(info, IsOk());
  const base::TimePoint now = std::chrono::system_clock::now();
  // Signed 64-bit nanoseconds reach about 9223372036 seconds past the epoch. The check runs only
  // if the file system kept a time beyond that; the read-back time must then lie more than 200
  // years ahead and not be wrapped into the past.
  if (st.st_mtim.tv_sec > 9223372036) {
    EXPECT_GT(info->modified, now);
    EXPECT_GT(info->modified - now, std::chrono::hours(24 * 365 * 200));
  } else {
    GTEST_LOG_(INFO) << "this file system dates files no later than " << st.st_mtim.tv_sec;
  }
  fs::remove_all(tmpl);
}

TEST_P(EnvFilesTest, ExclusiveCreateLinkAndRename) {
  File("old", "1");
  EXPECT_THAT(env_->CreateExclusive(P("old"), 0600),
              HasErrorText("open " + P("old") + ": file exists"));
  Symlink("dangling", P("nowhere"));
  // A dangling link counts as an existing name for an exclusive create (EEXIST). Its target is not
  // created, which the next check confirms.
  EXPECT_EQ(ErrnoOf(env_->CreateExclusive(P("dangling"), 0600).error()), EEXIST);
  EXPECT_THAT(env_->ReadFileBounded(P("nowhere"), 10),
              HasErrorText(::testing::HasSubstr("no such file")));

  base::Result<std::unique_ptr<WritableFile>> f = env_->CreateExclusive(P("new"), 0600);
  ASSERT_THAT(f, IsOk());
  ASSERT_THAT((*f)->Append("hello"), IsOk());
  ASSERT_THAT((*f)->Sync(), IsOk());
  ASSERT_THAT((*f)->Close(), IsOk());
  // A second Close reports EBADF instead of succeeding silently.
  EXPECT_EQ(ErrnoOf((*f)->Close().error()), EBADF);
  EXPECT_THAT(env_->ReadFileBounded(P("new"), 10), IsOkAndHolds("hello"));

  // Link refuses an existing destination, while Rename replaces one. Renaming "hard" onto "old"
  // therefore gives "old" the new content and removes the name "hard".
  ASSERT_THAT(env_->Link(P("new"), P("hard")), IsOk());
  EXPECT_THAT(env_->Link(P("new"), P("old")),
              HasErrorText("link " + P("new") + " " + P("old") + ": file exists"));
  ASSERT_THAT(env_->Rename(P("hard"), P("old")), IsOk());
  EXPECT_THAT(env_->ReadFileBounded(P("old"), 10), IsOkAndHolds("hello"));
  EXPECT_EQ(env_->Lstat(P("hard")).ok(), false);

  ASSERT_THAT(env_->MakeDirs(P("d1/x"), 0755), IsOk());
  ASSERT_THAT(env_->MakeDirs(P("d2/y"), 0755), IsOk());
  // Renaming a folder onto a non-empty folder fails with ENOTEMPTY, and renaming a file onto a
  // folder fails with EISDIR; a fresh name succeeds and keeps the contents.
  EXPECT_EQ(ErrnoOf(env_->Rename(P("d1"), P("d2")).error()), ENOTEMPTY);
  EXPECT_EQ(ErrnoOf(env_->Rename(P("old"), P("d2")).error()), EISDIR);
  ASSERT_THAT(env_->Rename(P("d1"), P("d3")), IsOk());
  EXPECT_EQ(env_->Stat(P("d3/x"))->type, FileType::kDirectory);
  // SyncDir opens the folder, so a missing one fails under the "open" prefix.
  EXPECT_THAT(env_->SyncDir(root_), IsOk());
  EXPECT_THAT(env_->SyncDir(P("gone")),
              HasErrorText("open " + P("gone") + ": no such file or directory"));
}

TEST_P(EnvFilesTest, AtomicWriteThroughALinkKeepsTheTargetsMode) {
  ASSERT_THAT(env_->MakeDir(P("real"), 0755), IsOk());
  File("real/config.json", "old", 0640);
  Symlink("config.json", P("real/config.json"));

  // With through_link, the write lands on the resolved target and keeps its 0640 mode rather than
  // the 0600 given; the link stays a link.
  ASSERT_THAT(env_->WriteFileAtomic(P("config.json"), "new", {.mode = 0600, .through_link = true}),
              IsOk());
  EXPECT_EQ(env_->Lstat(P("config.json"))->type, FileType::kSymlink);
  EXPECT_THAT(env_->ReadFileBounded(P("real/config.json"), 10), IsOkAndHolds("new"));
  EXPECT_EQ(env_->Stat(P("real/config.json"))->mode, 0640u);
  // The staged file was renamed into place, so only config.json remains in "real".
  EXPECT_EQ(env_->ReadDir(P("real"))->size(), 1u);  // nothing staged left

  // Without the option the link itself is replaced.
  ASSERT_THAT(env_->WriteFileAtomic(P("config.json"), "mine", {.mode = 0600}), IsOk());
  EXPECT_EQ(env_->Lstat(P("config.json"))->type, FileType::kRegular);
  EXPECT_EQ(env_->Lstat(P("config.json"))->mode, 0600u);
  EXPECT_THAT(env_->ReadFileBounded(P("real/config.json"), 10), IsOkAndHolds("new"));

  // Through a link to nowhere there is nothing to keep the mode of.
  Symlink("broken.json", P("real/missing.json"));
  // The realpath failure is wrapped under "resolve link target:".
  EXPECT_THAT(env_->WriteFileAtomic(P("broken.json"), "x", {.through_link = true}),
              HasErrorText("resolve link target: realpath " + P("broken.json") +
                           ": no such file or directory"));
}

// ---------------------------------------------------------------------------
// The real process runner and process waits.

Command Sh(std::string script, std::chrono::nanoseconds timeout = seconds(20)) {
  // Builds a /bin/sh -c command with a default 20-second limit.
  Command c;
  c.program = "/bin/sh";
  // "sh" fills $0, so any arguments a caller appends become "$@".
  c.args = {"-c", std::move(script), "sh"};
  c.timeout = timeout;
  return c;
}

TEST(EnvRunTest, ExitStatusAndBothStreams) {
  base::Result<CommandResult> r =
      Env::Default().Run(Sh("echo out; echo err >&2; echo more; exit 3"));
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(r->exit_code, 3);
  EXPECT_EQ(r->signal, 0);
  EXPECT_TRUE(r->exited());
  EXPECT_FALSE(r->timed_out);
  EXPECT_EQ(r->out, "out\nmore\n");
  EXPECT_EQ(r->err, "err\n");

  // Standard input is /dev/null: a reader ends at once.
  r = Env::Default().Run({.program = "/bin/cat", .args = {}, .timeout = seconds(20)});
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(r->exit_code, 0);
  EXPECT_EQ(r->out, "");

  // Killed by a signal, even though serve ignores SIGPIPE and the like.
  r = Env::Default().Run(Sh("kill -TERM $$"));
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(r->signal, SIGTERM);
  EXPECT_EQ(r->exit_code, -1);
  EXPECT_FALSE(r->exited());
}

TEST(EnvRunTest, ArgumentsReachTheProgramUninterpreted) {
  // The printf script prints each argument after $0 inside brackets, so every argument can be
  // compared exactly.
  Command c = Sh("printf '[%s]\\n' \"$@\"");
  c.args.insert(c.args.end(), {"$HOME", "a b", "; echo injected", "*", "", "'q'"});
  base::Result<CommandResult> r = Env::Default().Run(c);
  ASSERT_THAT(r, IsOk());
  // Dollar signs, spaces, semicolons, globs, empty strings and quotes all arrive as given; nothing
  // is expanded or split.
  EXPECT_EQ(r->out, "[$HOME]\n[a b]\n[; echo injected]\n[*]\n[]\n['q']\n");

  // The program string is taken whole as a path, never run through a shell, so "$(id)" is part of
  // a file name that does not exist.
  EXPECT_THAT(Env::Default().Run({.program = "/bin/echo $(id)", .args = {}}),
              HasErrorText("start /bin/echo $(id): no such file or directory"));
  EXPECT_THAT(Env::Default().Run({.program = "/nonexistent/tool", .args = {"x"}}),
              HasErrorText("start /nonexistent/tool: no such file or directory"));
}

TEST(EnvRunTest, TheChildGetsOurEnvironmentWithTheCommandsVariables) {
  const char* home = std::getenv("HOME");
  Command c = Sh("printf '[%s][%s][%s]' \"$TERVAK_ONE\" \"$TERVAK_TWO\" \"$HOME\"");
  // For a repeated key the later value wins ("last"), and values with shell syntax arrive
  // unchanged.
  c.env = {{"TERVAK_ONE", "a b; $(id)"}, {"TERVAK_TWO", "first"}, {"TERVAK_TWO", "last"}};
  base::Result<CommandResult> r = Env::Default().Run(c);
  ASSERT_THAT(r, IsOk());
  // Variables the command does not name, such as HOME, are inherited. getenv may return null, in
  // which case the shell prints an empty value.
  EXPECT_EQ(r->out, std::string("[a b; $(id)][last][") + (home != nullptr ? home : "") + "]");

  // A command variable overrides an inherited one of the same name. The earlier TERVAK variables
  // are gone because c.env was replaced.
  c.env = {{"HOME", "/elsewhere"}};
  r = Env::Default().Run(c);
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(r->out, "[][][/elsewhere]");

  // An empty name, a name containing '=', and a NUL byte in either the name or the value are all
  // rejected with "invalid argument" under the start prefix.
  for (const auto& bad : std::vector<std::pair<std::string, std::string>>{
           {"", "x"}, {"A=B", "x"}, {std::string("A\0B", 3), "x"}, {"A", std::string("x\0y", 3)}}) {
    c.env = {bad};
    EXPECT_THAT(Env::Default().Run(c), HasErrorText("start /bin/sh: invalid argument"));
  }
}

TEST(EnvDetachTest, ADetachedChildRunsOnItsOwnInTheFolderGiven) {
  char tmpl[] = "/tmp/env-detach-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  // The script writes its folder, its $0, the target of its standard input and field 6 of its stat
  // line (the session id) to out.tmp, then renames it. A reader therefore never sees a partial
  // file. "an argument" becomes $0.
  base::Result<std::unique_ptr<DetachedProcess>> p = Env::Default().StartDetached(
      "/bin/sh",
      {"-c",
       "{ pwd; echo \"$0\"; readlink /proc/self/fd/0; "
       "read -r stat < /proc/$$/stat; set -- $stat; echo \"$6\"; } > out.tmp && mv out.tmp out",
       "an argument"},
      dir);
  ASSERT_THAT(p, IsOk());
  // Release is called before waiting; the pid stays readable afterwards and is waited on by
  // number.
  EXPECT_THAT((*p)->Release(), IsOk());
  EXPECT_GT((*p)->pid(), 0);
  EXPECT_THAT(Env::Default().WaitForProcessExit((*p)->pid(), seconds(30)), IsOkAndHolds(true));
  std::ifstream out(dir + "/out");
  std::string text((std::istreambuf_iterator<char>(out)), std::istreambuf_iterator<char>());
  const std::string head = dir + "\nan argument\n/dev/null\n";
  // The child ran in the given folder, got "an argument" as $0, and had /dev/null as standard
  // input.
  ASSERT_EQ(text.substr(0, head.size()), head);
  // Its session is a new one, not ours.
  const std::string session = text.substr(head.size());
  // A different session id, greater than 1, shows the child was started in a session of its own.
  EXPECT_NE(session, std::to_string(getsid(0)) + "\n");
  EXPECT_GT(std::atoi(session.c_str()), 1);

  EXPECT_THAT(Env::Default().StartDetached("/nonexistent/tool", {}, dir),
              HasErrorText("start /nonexistent/tool: no such file or directory"));
  // A missing working folder is reported under the program's name, not the folder's.
  EXPECT_THAT(Env::Default().StartDetached("/bin/sh", {}, dir + "/missing"),
              HasErrorText("start /bin/sh: no such file or directory"));
  EXPECT_THAT(Env::Default().StartDetached("/bin/sh", {std::string("a\0b", 3)}, dir),
              HasErrorText("start /bin/sh: invalid argument"));
  // RemoveAtRestart is unsupported here and says so with "operation not supported".
  EXPECT_THAT(Env::Default().RemoveAtRestart(dir + "/out"),
              HasErrorText("remove at restart " + dir + "/out: operation not supported"));
  fs::remove_all(dir);
}

// 300000 bytes are written against a limit of 1000. The child still exits 0 and its stderr
// arrives, so output past the limit is read and thrown away without stalling the child.
TEST(EnvRunTest, OutputBeyondTheLimitIsDropped) {
  Command c = Sh("head -c 300000 /dev/zero; echo done >&2");
  c.output_limit = 1000;
  base::Result<CommandResult> r = Env::Default().Run(c);
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(r->exit_code, 0);
  EXPECT_EQ(r->out.size(), 1000u);
  EXPECT_EQ(r->err, "done\n");
}

// Our standard input, output and error swapped for files while it lives,
// so a child that uses them can be watched.
class SwappedStdio {
 public:
  // For each of descriptors 0, 1 and 2: save a copy with dup, open the file (read-only for input,
  // truncated write for the others) and dup2 it into place. The extra descriptor is then closed.
  SwappedStdio(const std::string& in, const std::string& out, const std::string& err) {
    const std::string paths[3] = {in, out, err};
    for (int fd = 0; fd < 3; ++fd) {
      saved_[fd] = ::dup(fd);
      const int file =
          ::open(paths[fd].c_str(), fd == 0 ? O_RDONLY : O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(file, fd);
      ::close(file);
    }
  }
  // Puts the saved descriptors back and closes the copies.
  ~SwappedStdio() {
    for (int fd = 0; fd < 3; ++fd) {
      ::dup2(saved_[fd], fd);
      ::close(saved_[fd]);
    }
  }
  // A copy would restore and close the same saved descriptors twice.
  SwappedStdio(const SwappedStdio&) = delete;
  SwappedStdio& operator=(const SwappedStdio&) = delete;

 private:
  // Indexed by descriptor number, 0 to 2.
  int saved_[3];
};

// Reads the whole file as bytes; a file that cannot be opened reads as empty.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A child at the terminal reads our standard input, writes both its streams
// to our standard error (our standard output keeps only our own result),
// stays in our process group (the terminal's foreground group) and is not
// cut off by the time limit.
TEST(EnvRunTest, AnAttachedChildUsesOurTerminal) {
  char tmpl[] = "/tmp/env-attached-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  std::ofstream(dir + "/in") << "y\n";
  // The script reads a line, writes to both streams and prints field 5 of its stat line, its
  // process group. The 1 ms limit would cut it off if the limit applied to attached children.
  Command c =
      Sh("read answer; echo \"asked, got $answer\"; echo note >&2; "
         "cut -d' ' -f5 /proc/$$/stat; exit 4",
         milliseconds(1));
  c.attach_terminal = true;
  // Starts as an error so that only a completed Run inside the block can make it OK.
  base::Result<CommandResult> r = base::Error("not run");
  {
    // Scoped so our streams are restored before the assertions write anything.
    SwappedStdio stdio(dir + "/in", dir + "/out", dir + "/err");
    r = Env::Default().Run(c);
  }
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(r->exit_code, 4);
  EXPECT_FALSE(r->timed_out);
  EXPECT_EQ(r->out, "");
  EXPECT_EQ(r->err, "");
  EXPECT_EQ(Slurp(dir + "/out"), "");
  // Both of the child's streams went to our standard error, its process group equals ours, and
  // nothing was captured.
  EXPECT_EQ(Slurp(dir + "/err"), "asked, got y\nnote\n" + std::to_string(::getpgrp()) + "\n");
  fs::remove_all(dir);
}

// A missing stat file means the process is gone. The state letter sits two characters past the
// last ')', because the command name in parentheses may itself contain ')' or spaces; 'Z' marks a
// zombie.
bool GoneOrZombie(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  size_t paren = line.rfind(')');
  return paren != std::string::npos && line.size() > paren + 2 && line[paren + 2] == 'Z';
}

TEST(EnvRunTest, TheDeadlineKillsTheWholeGroup) {
  char tmpl[] = "/tmp/env-run-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string pidfile = std::string(tmpl) + "/pid";
  struct Row {
    std::string name;
    std::string script;
    int exit_code;
    int signal;
  };
  // A grandchild holds the output pipe: once while the child waits for it,
  // once after the child has already exited (an npm shim's way). The limit
  // leaves a loaded machine time to run the script up to its exit.
  const std::vector<Row> rows = {
      {"child waiting", "sleep 30 & echo $! > " + pidfile + "; echo started; wait", -1, SIGKILL},
      {"child gone", "sleep 30 & echo $! > " + pidfile + "; echo started; exit 4", 4, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto start = std::chrono::steady_clock::now();
    // A two-second limit against a thirty-second grandchild.
    base::Result<CommandResult> r = Env::Default().Run(Sh(row.script, seconds(2)));
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_THAT(r, IsOk());
    EXPECT_TRUE(r->timed_out);
    EXPECT_EQ(r->exit_code, row.exit_code);
    EXPECT_EQ(r->signal, row.signal);
    EXPECT_EQ(r->out, "started\n");
    // Finishing well under ten seconds shows Run did not wait for the grandchild's sleep.
    EXPECT_LT(took, seconds(10));
    pid_t grandchild = 0;
    std::ifstream(pidfile) >> grandchild;
    ASSERT_GT(grandchild, 0);
    bool gone = false;
    // Polls up to 200 times at 10 ms, about two seconds. A zombie counts as dead, since a
    // reparented grandchild may not have been reaped yet.
    for (int i = 0; i < 200 && !(gone = GoneOrZombie(grandchild)); ++i) {
      std::this_thread::sleep_for(milliseconds(10));
    }
    EXPECT_TRUE(gone) << "grandchild " << grandchild << " outlived the deadline";
  }
  fs::remove_all(tmpl);
}

TEST(EnvWaitTest, WaitsForAProcessToEnd) {
  pid_t pid = 0;
  char arg0[] = "sleep";
  char arg1[] = "0.3";
  char* argv[] = {arg0, arg1, nullptr};
  ASSERT_EQ(posix_spawn(&pid, "/bin/sleep", nullptr, nullptr, argv, environ), 0);
  // A zero timeout only polls, and the sleep is still running.
  EXPECT_THAT(Env::Default().WaitForProcessExit(pid, std::chrono::nanoseconds(0)),
              IsOkAndHolds(false));
  const auto start = std::chrono::steady_clock::now();
  // The child has not been reaped yet, so an exited but unreaped child must count as ended.
  EXPECT_THAT(Env::Default().WaitForProcessExit(pid, seconds(20)), IsOkAndHolds(true));
  EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(10));
  int status = 0;
  // Reaps the child so the next wait sees a pid that no longer exists.
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // Reaped, so gone: ESRCH counts as ended.
  EXPECT_THAT(Env::Default().WaitForProcessExit(pid, seconds(1)), IsOkAndHolds(true));
}

// Executable search on both Envs, each along its own $PATH.
TEST_P(EnvFilesTest, LookPathFindsExecutableRegularFilesInPathOrder) {
  File("a/tool", "#!/bin/sh\n", 0755);
  File("b/tool", "#!/bin/sh\n", 0755);
  File("a/plain", "data", 0644);
  File("b/plain", "#!/bin/sh\n", 0700);
  File("a/sub/x", "", 0644);
  File("b/linked-target", "#!/bin/sh\n", 0755);
  Symlink("b/linked", P("b/linked-target"));
  Symlink("a/dangling", P("nowhere"));
  // The search path holds, in order, a folder that does not exist, an empty entry, then a and b.
  const std::string path = P("missing") + "::" + P("a") + ":" + P("b");
  // The real run changes this process's PATH, so the old value is kept for restoring at the end.
  std::optional<std::string> saved;
  if (Real()) {
    if (const char* old = std::getenv("PATH")) saved = old;
    ::setenv("PATH", path.c_str(), 1);
  } else {
    mem_.SetEnv("PATH", path);
  }
  struct Row {
    std::string name;
    std::string file;
    std::string want;  // the path, or the error text
  };
  // a/plain has mode 0644 and is skipped in favour of b/plain at 0700. A name containing a slash
  // is checked directly, not searched. Folders, dangling links, missing names and an empty name
  // all fail the same way.
  const std::vector<Row> rows = {
      {"first entry wins", "tool", P("a/tool")},
      {"not executable is skipped", "plain", P("b/plain")},
      {"a link to an executable", "linked", P("b/linked")},
      {"a folder is no hit", "sub", "file does not exist"},
      {"a dangling link is no hit", "dangling", "file does not exist"},
      {"absent", "nothing-here", "file does not exist"},
      {"empty name", "", "file does not exist"},
      {"a path is checked itself", P("b/tool"), P("b/tool")},
      {"a path that is not executable", P("a/plain"), "file does not exist"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    base::Result<std::string> got = env_->LookPath(row.file);
    // Compares either the found path or the error text against the single expected string.
    EXPECT_EQ(got.ok() ? *got : got.error().text(), row.want);
    if (!got.ok()) {
      // Every failed lookup carries ENOENT.
      EXPECT_EQ(ErrnoOf(got.error()), ENOENT);
    }
  }
  // The empty entry is the current folder; a hit there is refused.
  if (Real()) {
    const fs::path cwd = fs::current_path();
    fs::current_path(P("a"));
    base::Result<std::string> got = env_->LookPath("nothing-but-here");
    EXPECT_THAT(got, HasErrorText("file does not exist"));
    File("a/here", "#!/bin/sh\n", 0755);
    EXPECT_THAT(env_->LookPath("here"), HasErrorText("exec: \"here\": cannot run executable found "
                                                     "relative to current directory"));
    // The working folder and PATH are put back so later tests see the process as it was.
    fs::current_path(cwd);
    if (saved) {
      ::setenv("PATH", saved->c_str(), 1);
    } else {
      ::unsetenv("PATH");
    }
  } else {
    // On the MemEnv, a relative PATH entry that holds a hit is refused with the same message.
    mem_.SetEnv("PATH", "rel/bin");
    mem_.AddFile("/rel/bin/tool", "", 0755);
    EXPECT_THAT(env_->LookPath("tool"), HasErrorText("exec: \"tool\": cannot run executable found "
                                                     "relative to current directory"));
  }
}

// Runs `body` with descriptor `fd` replaced by `with`, then puts it back.
template <typename Body>
void WithDescriptor(int fd, int with, Body body) {
  // Saves fd, puts `with` in its place, runs body, then restores fd. An ASSERT failure returns
  // from this helper before the restore.
  const int saved = ::dup(fd);
  ASSERT_GE(saved, 0);
  ASSERT_EQ(::dup2(with, fd), fd);
  body();
  ASSERT_EQ(::dup2(saved, fd), fd);
  ::close(saved);
}

TEST(EnvTerminalTest, TypedInputIsReadAsItComes) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  // The writer is closed after two bytes, so reads after "ab" reach end of input.
  ASSERT_EQ(::write(p[1], "ab", 2), 2);
  ::close(p[1]);
  WithDescriptor(STDIN_FILENO, p[0], [] {
    Env& env = Env::Default();
    // A pipe is not interactive.
    EXPECT_FALSE(env.StdinIsInteractive());
    char buf[8];
    // A read returns at most the requested count and only what is available: 1, then 1, then 0 at
    // the end.
    EXPECT_THAT(env.ReadTerminal(buf, 1), IsOkAndHolds(1u));
    EXPECT_EQ(buf[0], 'a');
    EXPECT_THAT(env.ReadTerminal(buf, sizeof buf), IsOkAndHolds(1u));
    EXPECT_EQ(buf[0], 'b');
    EXPECT_THAT(env.ReadTerminal(buf, sizeof buf), IsOkAndHolds(0u));
  });
  ::close(p[0]);
  const int out = ::open("/dev/null", O_WRONLY);
  ASSERT_GE(out, 0);
  // /dev/null opened write-only cannot be read, so ReadTerminal reports EBADF under "read standard
  // input".
  WithDescriptor(STDIN_FILENO, out, [] {
    char buf[1];
    EXPECT_THAT(Env::Default().ReadTerminal(buf, 1),
                HasErrorText("read standard input: bad file descriptor"));
  });
  ::close(out);
}

TEST(EnvTerminalTest, StyledOutputOnATerminalOnly) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  WithDescriptor(STDOUT_FILENO, p[1], [] {
    EXPECT_FALSE(Env::Default().StdoutIsTerminal());
    // With standard output on a pipe there is no terminal, and no styled output is started.
    EXPECT_EQ(Env::Default().StartStyledOutput(), nullptr);
  });
  ::close(p[0]);
  ::close(p[1]);
  // Opens a pseudo-terminal pair: the master from posix_openpt, unlocked, then the slave by name.
  // O_NOCTTY keeps it from becoming our controlling terminal.
  const int tty = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(tty, 0);
  ASSERT_EQ(::grantpt(tty), 0);
  ASSERT_EQ(::unlockpt(tty), 0);
  const int terminal = ::open(::ptsname(tty), O_RDWR | O_NOCTTY);
  ASSERT_GE(terminal, 0);
  WithDescriptor(STDOUT_FILENO, terminal, [] {
    EXPECT_TRUE(Env::Default().StdoutIsTerminal());
    EXPECT_NE(Env::Default().StartStyledOutput(), nullptr);
  });
  ::close(terminal);
  ::close(tty);
}

TEST(EnvTest, ErrnoTextsAreLowerCase) {
  // The text is the prefix, ": ", and the system message in lower case.
  EXPECT_EQ(ErrnoError("open x", ENOENT).text(), "open x: no such file or directory");
  EXPECT_EQ(ErrnoError("write y", EPIPE).text(), "write y: broken pipe");
  // Wrap adds an outer prefix, and ErrnoOf still finds the errno underneath.
  base::Error wrapped = base::Error::Wrap("read presence", ErrnoError("open x", EACCES));
  EXPECT_EQ(wrapped.text(), "read presence: open x: permission denied");
  EXPECT_EQ(ErrnoOf(wrapped), EACCES);
}

TEST(EnvTest, UserFolders) {
  testing::MemEnv env;
  struct Row {
    std::string name;
    std::optional<std::string> xdg, home;
    std::string want;
  };
  // XDG_CONFIG_HOME is used only when it is absolute; otherwise HOME + "/.config" is used. An
  // empty HOME counts as undefined.
  const std::vector<Row> rows = {
      {"xdg absolute", "/xdg/config", "/home/m", "/xdg/config"},
      {"xdg relative is ignored", "rel/config", "/home/m", "/home/m/.config"},
      {"xdg empty", "", "/home/m", "/home/m/.config"},
      {"neither", std::nullopt, std::nullopt, "neither $XDG_CONFIG_HOME nor $HOME are defined"},
      {"home empty", std::nullopt, "", "neither $XDG_CONFIG_HOME nor $HOME are defined"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Both variables are cleared before each row, so no row sees values left by the one before.
    env.UnsetEnv("XDG_CONFIG_HOME");
    env.UnsetEnv("HOME");
    if (row.xdg) env.SetEnv("XDG_CONFIG_HOME", *row.xdg);
    if (row.home) env.SetEnv("HOME", *row.home);
    base::Result<std::string> got = env.UserConfigDir();
    EXPECT_EQ(got.ok() ? *got : got.error().text(), row.want);
  }
  base::Result<std::string> exe = Env::Default().ExecutablePath();
  ASSERT_THAT(exe, IsOk());
  // The reported path must name the same file as /proc/self/exe.
  EXPECT_TRUE(fs::equivalent(*exe, "/proc/self/exe"));
}

TEST(StandardStreamsTest, ReadsAndCloseWakesABlockedRead) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // The name "stdin" is what appears in this reader's error texts.
  base::Result<std::unique_ptr<StandardInput>> reader = OpenDescriptorInput(fds[0], "stdin");
  ASSERT_THAT(reader, IsOk());
  ASSERT_EQ(write(fds[1], "ab", 2), 2);
  char buffer[8];
  EXPECT_THAT((*reader)->Read(buffer, sizeof buffer), IsOkAndHolds(2u));

  // After a short sleep, another thread closes the reader while the main thread is blocked reading
  // an empty pipe. The blocked Read must end with "file already closed".
  std::thread closer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_THAT((*reader)->Close(), IsOk());
  });
  EXPECT_THAT((*reader)->Read(buffer, sizeof buffer),
              HasErrorText("read stdin: file already closed"));
  closer.join();
  // Closing again also succeeds.
  EXPECT_THAT((*reader)->Close(), IsOk());

  // With the write end closed, a new reader over fds[0] reports end of input as an error tagged
  // kTagEOF, not as a zero count.
  close(fds[1]);
  base::Result<std::unique_ptr<StandardInput>> at_end = OpenDescriptorInput(fds[0], "stdin");
  ASSERT_THAT(at_end, IsOk());
  base::Result<size_t> eof = (*at_end)->Read(buffer, sizeof buffer);
  ASSERT_FALSE(eof.ok());
  EXPECT_TRUE(eof.error().Is(base::kTagEOF));
  close(fds[0]);
}

TEST(StandardStreamsTest, BrokenPipeIsAnErrorNotASignal) {
  // SIGPIPE is ignored, so writing to a pipe with no reader yields EPIPE instead of ending the
  // process.
  IgnoreBrokenPipes();
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::unique_ptr<StandardOutput> writer = DescriptorOutput(fds[1], "stdout");
  EXPECT_THAT(writer->Write("{}\n"), IsOk());
  char buffer[8];
  EXPECT_EQ(read(fds[0], buffer, sizeof buffer), 3);
  close(fds[0]);
  EXPECT_THAT(writer->Write("{}\n"), HasErrorText("write stdout: broken pipe"));
  close(fds[1]);
}

// A pipe is widened when the system allows it, never narrowed; anything
// else is left alone.
TEST(StandardStreamsTest, WidensPipesOnly) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  long most = 0;
  // The system's largest allowed pipe size; it stays 0 if the file cannot be read.
  std::ifstream("/proc/sys/fs/pipe-max-size") >> most;
  const int before = fcntl(p[0], F_GETPIPE_SZ);
  // Widened through the write end; both ends share one buffer, so the read end shows the new size.
  WidenPipe(p[1]);
  // If the system allows kPipeRoomBytes, the pipe is exactly that size; otherwise it is at least
  // as big as before.
  if (most >= kPipeRoomBytes) {
    EXPECT_EQ(fcntl(p[0], F_GETPIPE_SZ), kPipeRoomBytes);
  } else {
    EXPECT_GE(fcntl(p[0], F_GETPIPE_SZ), before);
  }
  // Wider already (where the system lets this process make it so).
  if (fcntl(p[0], F_SETPIPE_SZ, 2 * kPipeRoomBytes) >= 0) {
    const int wide = fcntl(p[0], F_GETPIPE_SZ);
    WidenPipe(p[0]);
    EXPECT_EQ(fcntl(p[0], F_GETPIPE_SZ), wide);
  }
  close(p[0]);
  close(p[1]);

  FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  WidenPipe(fileno(file));  // not a pipe: nothing to do, nothing fails
  // F_GETPIPE_SZ fails on a regular file, showing it is not a pipe.
  EXPECT_LT(fcntl(fileno(file), F_GETPIPE_SZ), 0);
  std::fclose(file);
}

// SIGINT and SIGTERM run the callback while the watch lives, and have
// their earlier handling back once it is gone.
TEST(StopRequestTest, SignalsCallBackUntilTheWatchEnds) {
  // Both signals are set to ignored first. A raise while no watch exists then cannot end the test,
  // and the restore can be checked against a known disposition.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction old_int {
  }, old_term{};
  ASSERT_EQ(sigaction(SIGINT, &ignore, &old_int), 0);
  ASSERT_EQ(sigaction(SIGTERM, &ignore, &old_term), 0);
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    std::promise<std::thread::id> called;
    {
      base::Result<std::unique_ptr<StopRequestWatch>> watch =
          Env::Default().WatchStopRequests([&, once = std::make_shared<std::once_flag>()] {
            std::call_once(*once, [&] { called.set_value(std::this_thread::get_id()); });
          });
      ASSERT_THAT(watch, IsOk());
      ASSERT_EQ(raise(sig), 0);
      // The callback runs on a thread other than the one that raised the signal.
      EXPECT_NE(called.get_future().get(), std::this_thread::get_id());
    }
    // Once the watch is destroyed, the signal is back to being ignored.
    struct sigaction now {};
    ASSERT_EQ(sigaction(sig, nullptr, &now), 0);
    EXPECT_EQ(now.sa_handler, SIG_IGN);
  }
  // Puts back the dispositions the process had before the test.
  ASSERT_EQ(sigaction(SIGINT, &old_int, nullptr), 0);
  ASSERT_EQ(sigaction(SIGTERM, &old_term, nullptr), 0);
}

TEST(RuntimeTest, SignalsAreDescribedAsTheCLibraryDoes) {
  // Known signals get the C library's wording, and an unknown number reads as "signal N". The
  // resident size is positive, and ProcessId matches getpid.
  EXPECT_EQ(SignalDescription(SIGKILL), "Killed");
  EXPECT_EQ(SignalDescription(SIGSEGV), "Segmentation fault");
  EXPECT_EQ(SignalDescription(1000), "signal 1000");
  EXPECT_GT(ResidentBytes(), 0u);
  EXPECT_EQ(Env::Default().ProcessId(), getpid());
}

}  // namespace
}  // namespace tervak::platform
