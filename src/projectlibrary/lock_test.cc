#include "projectlibrary/lock.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/strings.h"
#include "base/testing/matchers.h"
#include "platform/env_testing.h"
#include "projectlibrary/store.h"
#include "projects/document_fixtures.h"

namespace tervak::projectlibrary {
namespace {

using base::testing::HasErrorText;
using base::testing::IsOk;
using base::testing::IsOkAndHolds;
using platform::testing::ErrorEnv;
using platform::testing::MemEnv;
using platform::testing::Op;
using namespace std::chrono_literals;

constexpr char kLibrary[] = "/data/TERVAK/Cordane/projects";
const std::string kLock = std::string(kLibrary) + "/.tervak-mcp-lock";
constexpr char kLost[] =
    "PROJECT_IO_ERROR: project library lock was lost while the save waited; no change was made";

// Removes the lock folder with what is inside, as a writer that judged it
// stale does.
void BreakByHand(platform::Env& env, const std::string& lock) {
  base::Result<std::vector<platform::DirEntry>> entries = env.ReadDir(lock);
  ASSERT_THAT(entries, IsOk());
  for (const platform::DirEntry& e : *entries) {
    ASSERT_THAT(env.RemoveFile(lock + "/" + e.name), IsOk());
  }
  ASSERT_THAT(env.RemoveDir(lock), IsOk());
}

// Forwards everything; calls `on_watch` with the watched path once a
// waiter has made a watch.
class WatchSignalEnv : public platform::testing::ForwardingEnv {
 public:
  using ForwardingEnv::ForwardingEnv;
  std::function<void(const std::string&)> on_watch;
  base::Result<std::unique_ptr<platform::EntryWatch>> WatchRemoval(
      const std::string& path) override {
    base::Result<std::unique_ptr<platform::EntryWatch>> w = ForwardingEnv::WatchRemoval(path);
    if (on_watch) on_watch(path);
    return w;
  }
};

// Options under which only a watch wakes a waiter: its looks, and its
// renewals in line, are an hour apart.
LockOptions WatchOnly() {
  LockOptions options;
  options.poll = 1h;
  options.watched_poll = 1h;
  options.ticket_renew = 1h;
  return options;
}

// A waiter whose looks are an hour apart takes the lock at once when its
// holder releases it (only the watch can wake it), and returns at once
// when its request is cancelled.
void ExpectWaitersWakeAtRemovalAndCancellation(platform::Env& target, const std::string& library) {
  const LockOptions options = WatchOnly();
  WatchSignalEnv env(target);
  base::Result<std::unique_ptr<LibraryLock>> holder =
      LibraryLock::Acquire(base::Context::Background(), env, library, options);
  ASSERT_THAT(holder, IsOk());
  std::promise<void> watching;
  env.on_watch = [&watching](const std::string&) { watching.set_value(); };
  base::Result<std::unique_ptr<LibraryLock>> taken = base::Error("not yet");
  std::thread waiter(
      [&] { taken = LibraryLock::Acquire(base::Context::Background(), env, library, options); });
  watching.get_future().wait();
  holder->reset();
  waiter.join();
  ASSERT_THAT(taken, IsOk());

  // A waiter cancelled in line leaves it: neither its ticket nor the
  // ticket folder stays.
  std::promise<void> in_line;
  std::once_flag once;
  env.on_watch = [&](const std::string&) { std::call_once(once, [&] { in_line.set_value(); }); };
  base::Context ctx = base::Context::WithCancel(base::Context::Background());
  base::Result<std::unique_ptr<LibraryLock>> cancelled = base::Error("not yet");
  std::thread second([&] { cancelled = LibraryLock::Acquire(ctx, env, library, options); });
  in_line.get_future().wait();
  ctx.Cancel();
  second.join();
  env.on_watch = nullptr;
  EXPECT_THAT(cancelled, HasErrorText("context canceled"));
  EXPECT_FALSE(env.Lstat(library + "/.tervak-mcp-lock.queue").ok());
}

// The outcome of a call without its value.
template <class T>
base::Status St(const base::Result<T>& r) {
  return r.ok() ? base::Ok() : base::Status(r.error());
}

class LockTest : public ::testing::Test {
 protected:
  LockTest() { env_.AddDir(kLibrary, 0700); }

  MemEnv env_;
  base::Context ctx_ = base::Context::Background();
};

TEST_F(LockTest, AStaleLockIsBrokenAndAFreshOneWaitedOnUntilCancelled) {
  Store store(env_, "/data", nullptr);
  const std::string doc = projects::fixtures::CordaneDocument();

  // 29 s old: a live writer's. The wait ends only with the request.
  env_.AddDir(kLock, 0700);
  env_.clock().Advance(29s);
  base::Context ctx = base::Context::WithCancel(ctx_);
  const std::vector<std::string> before = env_.Paths();
  // Taken before the canceller starts, whose 100 ms run from its own start.
  const auto start = std::chrono::steady_clock::now();
  std::thread canceller([ctx] {
    std::this_thread::sleep_for(100ms);
    ctx.Cancel();
  });
  EXPECT_THAT(store.Create(ctx, "Cordane", "Song", "", doc), HasErrorText("context canceled"));
  canceller.join();
  EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
  EXPECT_EQ(env_.Paths(), before);

  // 31 s old: left by a writer that died; the next writer takes it over.
  env_.clock().Advance(2s);
  base::Result<Record> made = store.Create(ctx_, "Cordane", "Song", "", doc);
  ASSERT_THAT(made, IsOk());
  EXPECT_FALSE(env_.Lstat(kLock).ok());
  EXPECT_FALSE(env_.Lstat(kLock + ".break").ok());
}

TEST_F(LockTest, SomethingElseInTheLocksPlaceIsRefused) {
  const char* want = "PROJECT_IO_ERROR: project library lock is not a real directory";
  {
    MemEnv env;
    env.AddFile(kLock, "");
    EXPECT_THAT(LibraryLock::Acquire(ctx_, env, kLibrary), HasErrorText(want));
  }
  {
    MemEnv env;
    env.AddDir("/elsewhere");
    env.AddSymlink(kLock, "/elsewhere");
    env.clock().Advance(1h);  // however old
    EXPECT_THAT(LibraryLock::Acquire(ctx_, env, kLibrary), HasErrorText(want));
    EXPECT_TRUE(env.Lstat("/elsewhere").ok());
  }
}

TEST_F(LockTest, ReleaseRemovesOnlyTheLockItMade) {
  base::Result<std::unique_ptr<LibraryLock>> lock = LibraryLock::Acquire(ctx_, env_, kLibrary);
  ASSERT_THAT(lock, IsOk());
  ASSERT_TRUE(env_.Lstat(kLock).ok());
  // Another writer judged it stale, broke it and holds its own now.
  env_.clock().Advance(31s);
  BreakByHand(env_, kLock);
  ASSERT_THAT(env_.MakeDir(kLock, 0700), IsOk());
  (*lock)->Release();
  EXPECT_TRUE(env_.Lstat(kLock).ok());

  ASSERT_THAT(env_.RemoveDir(kLock), IsOk());
  base::Result<std::unique_ptr<LibraryLock>> own = LibraryLock::Acquire(ctx_, env_, kLibrary);
  ASSERT_THAT(own, IsOk());
  own->reset();
  EXPECT_FALSE(env_.Lstat(kLock).ok());
}

TEST_F(LockTest, WaitersOfOneStaleLockHoldItOneAtATime) {
  env_.AddDir(kLock, 0700);
  env_.clock().Advance(40s);
  LockOptions options;
  options.poll = 1ms;
  std::atomic<int> inside{0}, most{0}, done{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 8; ++i) {
    waiters.emplace_back([&] {
      base::Result<std::unique_ptr<LibraryLock>> lock =
          LibraryLock::Acquire(ctx_, env_, kLibrary, options);
      ASSERT_THAT(lock, IsOk());
      const int now = ++inside;
      int seen = most.load();
      while (now > seen && !most.compare_exchange_weak(seen, now)) {
      }
      std::this_thread::sleep_for(5ms);
      --inside;
      ++done;
    });
  }
  for (std::thread& t : waiters) t.join();
  EXPECT_EQ(done.load(), 8);
  EXPECT_EQ(most.load(), 1);
  EXPECT_FALSE(env_.Lstat(kLock).ok());
}

TEST_F(LockTest, AFreshBreakerGuardLeavesTheStaleLockToItsBreaker) {
  env_.AddDir(kLock, 0700);
  env_.clock().Advance(40s);
  env_.AddDir(kLock + ".break", 0700);  // another waiter is breaking it right now
  base::Context ctx = base::Context::WithTimeout(ctx_, 50ms);
  EXPECT_THAT(LibraryLock::Acquire(ctx, env_, kLibrary), HasErrorText("context deadline exceeded"));
  EXPECT_TRUE(env_.Lstat(kLock).ok());
  // A guard left by a breaker that died is itself broken after a while.
  env_.clock().Advance(31s);
  EXPECT_THAT(LibraryLock::Acquire(ctx_, env_, kLibrary), IsOk());
}

TEST_F(LockTest, ALockFarInTheFutureOrHoldingFilesIsJudgedByItsTime) {
  struct Row {
    std::string name;
    std::chrono::seconds age;  // negative: dated in the future
    bool holds_files;
    bool broken;
  };
  const std::vector<Row> rows = {
      {"29 s in the future", -29s, false, false},
      {"31 s in the future", -31s, false, true},
      {"29 s old, holding files", 29s, true, false},
      {"31 s old, holding files", 31s, true, true},
      {"31 s in the future, holding files", -31s, true, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    MemEnv env;
    env.AddDir(kLibrary, 0700);
    env.AddDir(kLock, 0700);
    if (row.holds_files) {
      // A dead holder's token and whatever else a writer left inside.
      env.AddFile(kLock + "/.tervak-mcp-owner-0123456789abcdef0123456789abcdef", "");
      env.AddFile(kLock + "/notes", "x");
      env.AddDir(kLock + "/empty");
    }
    env.clock().SetNow(env.Now() + row.age);
    base::Context ctx = base::Context::WithTimeout(ctx_, row.broken ? 10s : 50ms);
    base::Result<std::unique_ptr<LibraryLock>> lock = LibraryLock::Acquire(ctx, env, kLibrary);
    if (row.broken) {
      ASSERT_THAT(lock, IsOk());
      // The folder is this writer's own now: nothing of the old one is
      // left, and nothing of its own is inside.
      base::Result<std::vector<platform::DirEntry>> inside = env.ReadDir(kLock);
      ASSERT_THAT(inside, IsOk());
      EXPECT_THAT(*inside, ::testing::IsEmpty());
      EXPECT_THAT((*lock)->CheckLease(), IsOk());
    } else {
      EXPECT_THAT(lock, HasErrorText("context deadline exceeded"));
    }
  }
}

TEST_F(LockTest, TheLeaseEndsBeforeAnyWaiterCanJudgeTheLockStale) {
  LockOptions options;
  options.refresh = 0ns;
  base::Result<std::unique_ptr<LibraryLock>> lock =
      LibraryLock::Acquire(ctx_, env_, kLibrary, options);
  ASSERT_THAT(lock, IsOk());
  EXPECT_THAT((*lock)->CheckLease(), IsOk());
  env_.clock().Advance(19s);
  EXPECT_THAT((*lock)->CheckLease(), IsOk());
  env_.clock().Advance(1s);
  EXPECT_THAT((*lock)->CheckLease(), HasErrorText(kLost));
  lock->reset();
  EXPECT_FALSE(env_.Lstat(kLock).ok());

  // A suspended machine: the wall clock moved 40 s, the monotonic one did
  // not. Another writer breaks the lock, which its token tells.
  lock = LibraryLock::Acquire(ctx_, env_, kLibrary, options);
  ASSERT_THAT(lock, IsOk());
  env_.clock().SetNow(env_.Now() + 40s);
  base::Result<std::unique_ptr<LibraryLock>> other =
      LibraryLock::Acquire(ctx_, env_, kLibrary, options);
  ASSERT_THAT(other, IsOk());
  EXPECT_THAT((*lock)->CheckLease(), HasErrorText(kLost));
  EXPECT_THAT((*other)->CheckLease(), IsOk());
  lock->reset();
  EXPECT_THAT((*other)->CheckLease(), IsOk());
  other->reset();
  EXPECT_FALSE(env_.Lstat(kLock).ok());
}

// A file system that hands every lock folder the same inode number, as a
// real one may hand out a removed folder's inode at once: only the time
// tells one folder from another. Its SetDirTime checks the expected folder
// by its time alone.
class OneInodeEnv : public platform::testing::ForwardingEnv {
 public:
  using ForwardingEnv::ForwardingEnv;
  base::Result<platform::FileInfo> Lstat(const std::string& path) override {
    base::Result<platform::FileInfo> info = ForwardingEnv::Lstat(path);
    if (info.ok() && path == kLock) info->inode = 1;
    return info;
  }
  base::Result<platform::FileInfo> SetDirTime(const std::string& path, base::TimePoint modified,
                                              const platform::FileInfo* expected) override {
    std::optional<platform::FileInfo> real;
    if (expected != nullptr) {
      base::Result<platform::FileInfo> now = ForwardingEnv::Lstat(path);
      if (!now.ok()) return now.error();
      if (now->modified != expected->modified) {
        return platform::ErrnoError("futimens " + path, ESTALE);
      }
      real = *now;
    }
    base::Result<platform::FileInfo> set =
        ForwardingEnv::SetDirTime(path, modified, real ? &*real : nullptr);
    if (set.ok() && path == kLock) set->inode = 1;
    return set;
  }
};

TEST_F(LockTest, ALockBrokenAndMadeAgainWithinOneTickIsAnothersEvenOnTheSameInode) {
  struct Row {
    std::string name;
    // Makes the folder again once the holder's was removed; the clocks do
    // not move.
    std::function<void(platform::Env&)> make;
  };
  std::unique_ptr<LibraryLock> theirs;
  const std::vector<Row> rows = {
      {"by a writer of the shared form: a plain mkdir",
       [](platform::Env& env) { ASSERT_THAT(env.MakeDir(kLock, 0700), IsOk()); }},
      {"by one of ours",
       [&](platform::Env& env) {
         LockOptions options;
         options.refresh = 0ns;
         base::Result<std::unique_ptr<LibraryLock>> l =
             LibraryLock::Acquire(ctx_, env, kLibrary, options);
         ASSERT_THAT(l, IsOk());
         theirs = std::move(l).value();
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    MemEnv mem;
    mem.AddDir(kLibrary, 0700);
    OneInodeEnv env(mem);
    LockOptions options;
    options.refresh = 0ns;
    base::Result<std::unique_ptr<LibraryLock>> mine =
        LibraryLock::Acquire(ctx_, env, kLibrary, options);
    ASSERT_THAT(mine, IsOk());
    ASSERT_THAT((*mine)->CheckLease(), IsOk());
    const platform::FileInfo held = *env.Lstat(kLock);
    BreakByHand(env, kLock);
    row.make(env);
    const platform::FileInfo other = *env.Lstat(kLock);
    ASSERT_EQ(other.inode, held.inode);
    EXPECT_NE(other.modified, held.modified);
    EXPECT_THAT((*mine)->CheckLease(), HasErrorText(kLost));
    mine->reset();
    // The other writer's lock is left as it was.
    base::Result<platform::FileInfo> after = env.Lstat(kLock);
    ASSERT_THAT(after, IsOk());
    EXPECT_EQ(after->modified, other.modified);
    if (theirs != nullptr) {
      EXPECT_THAT(theirs->CheckLease(), IsOk());
      theirs.reset();
      EXPECT_FALSE(env.Lstat(kLock).ok());
    }
  }
}

TEST_F(LockTest, AHolderRenewsOnlyItsOwnFolder) {
  struct Row {
    std::string name;
    // What befalls the lock after its taking.
    std::function<void(MemEnv&, ErrorEnv&)> meanwhile;
    bool kept;
    bool own;  // the folder is still the holder's, so its release removes it
  };
  const std::vector<Row> rows = {
      {"renewed", [](MemEnv&, ErrorEnv&) {}, true, true},
      {"its renewals fail",
       [](MemEnv&, ErrorEnv& env) { env.Fail(Op::kDirTime, 1, EIO, /*sticky=*/true); }, false,
       true},
      {"broken and made again by a writer of the shared form",
       [](MemEnv& mem, ErrorEnv&) {
         BreakByHand(mem, kLock);
         ASSERT_THAT(mem.MakeDir(kLock, 0700), IsOk());
       },
       false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    MemEnv mem;
    mem.AddDir(kLibrary, 0700);
    ErrorEnv env(mem);
    LockOptions options;
    options.refresh = 1ms;  // in real time; the lease is on the fake clock
    base::Result<std::unique_ptr<LibraryLock>> lock =
        LibraryLock::Acquire(ctx_, env, kLibrary, options);
    ASSERT_THAT(lock, IsOk());
    env.Reset();
    row.meanwhile(mem, env);
    const base::TimePoint made = mem.Lstat(kLock)->modified;
    // Past the lease of the taking; then two more renewals are tried, the
    // second begun after the clock moved.
    mem.clock().Advance(25s);
    const int tried = env.Count(Op::kDirTime);
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (env.Count(Op::kDirTime) < tried + 2 && std::chrono::steady_clock::now() < end) {
      std::this_thread::yield();
    }
    ASSERT_GE(env.Count(Op::kDirTime), tried + 2) << "the holder renews nothing";
    if (row.kept) {
      EXPECT_THAT((*lock)->CheckLease(), IsOk());
      EXPECT_NE(mem.Lstat(kLock)->modified, made);
    } else {
      EXPECT_THAT((*lock)->CheckLease(), HasErrorText(kLost));
      EXPECT_EQ(mem.Lstat(kLock)->modified, made) << "another's folder was renewed";
    }
    env.Reset();
    lock->reset();
    EXPECT_EQ(mem.Lstat(kLock).ok(), !row.own);
  }
}

// Forwards everything; runs `pause` once, at the first step of a commit:
// the staging of a new or replacing file, or the inspection before a
// delete. There the holder is "stopped" while the test moves the clocks and
// lets another writer in.
class PausingEnv : public platform::testing::ForwardingEnv {
 public:
  using ForwardingEnv::ForwardingEnv;
  std::function<void()> pause;

  base::Result<std::unique_ptr<platform::WritableFile>> CreateExclusive(const std::string& path,
                                                                        mode_t mode) override {
    if (path.find("/.tervak-mcp-write-") != std::string::npos ||
        path.find("/.tervak-mcp-project-") != std::string::npos) {
      Pause();
    }
    return ForwardingEnv::CreateExclusive(path, mode);
  }
  base::Result<platform::FileInfo> Lstat(const std::string& path) override {
    if (base::HasSuffix(path, ".json")) Pause();
    return ForwardingEnv::Lstat(path);
  }

 private:
  void Pause() {
    if (!pause) return;
    std::function<void()> p = std::move(pause);
    pause = nullptr;
    p();
  }
};

TEST_F(LockTest, AHolderPausedPastItsLeaseWritesNothing) {
  const std::string doc = projects::fixtures::CordaneDocument();
  StoreOptions options;
  options.lock.refresh = 0ns;  // a stopped process renews nothing
  Store other(env_, "/data", nullptr, options);
  PausingEnv pausing(env_);
  Store paused(pausing, "/data", nullptr, options);
  base::Result<Record> made = other.Create(ctx_, "Cordane", "Song", "first", doc);
  ASSERT_THAT(made, IsOk());
  const std::string id = made->envelope.project_id;
  auto revision = [&] { return other.Get(ctx_, "Cordane", id)->revision; };
  auto description = [&] { return other.Get(ctx_, "Cordane", id)->envelope.description; };
  auto names = [&] {
    std::vector<std::string> out;
    base::Result<std::vector<Summary>> list = other.List(ctx_, {"Cordane"});
    for (const Summary& s : *list) out.push_back(s.name);
    return out;
  };

  struct Row {
    std::string name;
    std::function<void()> pause;
    std::function<base::Status()> call;  // the paused writer's
    bool refused;
    std::function<void()> check;
  };
  std::vector<Row> rows;
  rows.push_back(
      {"stopped 40 s while another writer broke the lock and saved",
       [&] {
         env_.clock().Advance(40s);
         ASSERT_THAT(other.Update(ctx_, "Cordane", id, revision(), {}, "theirs", doc), IsOk());
       },
       [&] { return St(paused.Update(ctx_, "Cordane", id, revision(), {}, "mine", doc)); }, true,
       [&] { EXPECT_EQ(description(), "theirs"); }});
  rows.push_back(
      {"stopped 25 s, the lock still there", [&] { env_.clock().Advance(25s); },
       [&] { return St(paused.Update(ctx_, "Cordane", id, revision(), {}, "mine", doc)); }, true,
       [&] { EXPECT_EQ(description(), "theirs"); }});
  rows.push_back(
      {"suspended: the wall clock moved 40 s, another writer saved",
       [&] {
         env_.clock().SetNow(env_.Now() + 40s);
         ASSERT_THAT(other.Update(ctx_, "Cordane", id, revision(), {}, "later", doc), IsOk());
       },
       [&] { return St(paused.Update(ctx_, "Cordane", id, revision(), {}, "mine", doc)); }, true,
       [&] { EXPECT_EQ(description(), "later"); }});
  rows.push_back({"stopped 40 s while another writer made the same name",
                  [&] {
                    env_.clock().Advance(40s);
                    ASSERT_THAT(other.Create(ctx_, "Cordane", "TWIN", "", doc), IsOk());
                  },
                  [&] { return St(paused.Create(ctx_, "Cordane", "twin", "", doc)); }, true,
                  [&] { EXPECT_THAT(names(), ::testing::ElementsAre("Song", "TWIN")); }});
  rows.push_back({"stopped 40 s before a delete while another writer saved",
                  [&] {
                    env_.clock().Advance(40s);
                    ASSERT_THAT(other.Update(ctx_, "Cordane", id, revision(), {}, "kept", doc),
                                IsOk());
                  },
                  [&] { return paused.Delete(ctx_, "Cordane", id, revision()); }, true,
                  [&] { EXPECT_EQ(description(), "kept"); }});
  rows.push_back(
      {"stopped 15 s: well inside the lease", [&] { env_.clock().Advance(15s); },
       [&] { return St(paused.Update(ctx_, "Cordane", id, revision(), {}, "mine", doc)); }, false,
       [&] { EXPECT_EQ(description(), "mine"); }});

  for (Row& row : rows) {
    SCOPED_TRACE(row.name);
    pausing.pause = row.pause;
    base::Status st = row.call();
    EXPECT_EQ(pausing.pause, nullptr) << "the call never reached its commit";
    if (row.refused) {
      EXPECT_THAT(st, HasErrorText(kLost));
    } else {
      EXPECT_THAT(st, IsOk());
    }
    row.check();
    // Neither writer left a staged file or a lock behind.
    base::Result<std::vector<platform::DirEntry>> entries = env_.ReadDir(kLibrary);
    ASSERT_THAT(entries, IsOk());
    for (const platform::DirEntry& e : *entries) {
      EXPECT_TRUE(base::HasSuffix(e.name, ".json")) << e.name;
    }
  }
}

// The real file system: the holder renews its folder's time, so a holder
// slower than the stale age keeps its lock.
class RealLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tervak-lock-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string dir_;
  base::Context ctx_ = base::Context::Background();
};

TEST_F(RealLockTest, ASlowHolderKeepsItsLock) {
  platform::Env& env = platform::Env::Default();
  LockOptions options;
  options.stale_after = 200ms;
  options.refresh = 20ms;
  options.poll = 5ms;
  base::Result<std::unique_ptr<LibraryLock>> holder =
      LibraryLock::Acquire(ctx_, env, dir_, options);
  ASSERT_THAT(holder, IsOk());
  // The waiter gives up after three stale ages: the lock was never taken.
  base::Context ctx = base::Context::WithTimeout(ctx_, 600ms);
  EXPECT_THAT(LibraryLock::Acquire(ctx, env, dir_, options),
              HasErrorText("context deadline exceeded"));
  holder->reset();
  EXPECT_THAT(LibraryLock::Acquire(ctx_, env, dir_, options), IsOk());

  // Without renewal the same holder would have lost it: the test sees that.
  options.refresh = 0ns;
  base::Result<std::unique_ptr<LibraryLock>> idle = LibraryLock::Acquire(ctx_, env, dir_, options);
  ASSERT_THAT(idle, IsOk());
  base::Context later = base::Context::WithTimeout(ctx_, 2s);
  base::Result<std::unique_ptr<LibraryLock>> taker =
      LibraryLock::Acquire(later, env, dir_, options);
  EXPECT_THAT(taker, IsOk());
  // The idle holder's release leaves the taker's lock alone.
  idle->reset();
  struct stat st;
  EXPECT_EQ(lstat((dir_ + "/.tervak-mcp-lock").c_str(), &st), 0);
}

// One try of a writer of the shared form, written with plain Env calls: a
// lock folder more than 30 s old is removed once with rmdir, its error
// ignored, and then the folder is made. Whether it was made.
bool SharedFormTake(platform::Env& env, const std::string& lock) {
  if (base::Result<platform::FileInfo> info = env.Lstat(lock);
      info.ok() && env.Now() - info->modified > 30s) {
    (void)env.RemoveDir(lock);
  }
  return env.MakeDir(lock, 0700).ok();
}

// The machine; a process that renames a file onto a project's name is
// killed right after (SIGKILL), still holding the lock.
class KilledAfterRenameEnv : public platform::testing::ForwardingEnv {
 public:
  KilledAfterRenameEnv() : ForwardingEnv(platform::Env::Default()) {}
  base::Status Rename(const std::string& from, const std::string& to) override {
    base::Status st = ForwardingEnv::Rename(from, to);
    if (st.ok() && base::HasSuffix(to, ".json")) raise(SIGKILL);
    return st;
  }
};

TEST_F(RealLockTest, ALockLeftByAKilledWriterIsBrokenByAWriterOfTheSharedForm) {
  platform::Env& env = platform::Env::Default();
  Store store(env, dir_, nullptr);
  const std::string doc = projects::fixtures::CordaneDocument();
  base::Result<Record> made = store.Create(ctx_, "Cordane", "Song", "first", doc);
  ASSERT_THAT(made, IsOk());
  const std::string id = made->envelope.project_id;
  const pid_t pid = fork();
  if (pid == 0) {
    KilledAfterRenameEnv killed;
    Store mine(killed, dir_, nullptr);
    (void)mine.Update(ctx_, "Cordane", id, made->revision, {}, "killed", doc);
    _exit(1);
  }
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the writer was not killed";
  base::Result<Record> saved = store.Get(ctx_, "Cordane", id);
  ASSERT_THAT(saved, IsOk());
  EXPECT_EQ(saved->envelope.description, "killed");

  // The lock it left is an empty folder, fresh for 30 s.
  const std::string lock = dir_ + "/TERVAK/Cordane/projects/.tervak-mcp-lock";
  EXPECT_THAT(env.ReadDir(lock), IsOkAndHolds(::testing::IsEmpty()));
  EXPECT_FALSE(SharedFormTake(env, lock));
  struct timespec times[2];
  ASSERT_EQ(clock_gettime(CLOCK_REALTIME, &times[0]), 0);
  times[0].tv_sec -= 31;
  times[1] = times[0];
  ASSERT_EQ(utimensat(AT_FDCWD, lock.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  EXPECT_TRUE(SharedFormTake(env, lock));

  // The other writer holds the lock now: ours waits for it, then saves.
  base::Context bounded = base::Context::WithTimeout(ctx_, 200ms);
  EXPECT_THAT(store.Update(bounded, "Cordane", id, saved->revision, {}, "ours", doc),
              HasErrorText("context deadline exceeded"));
  ASSERT_THAT(env.RemoveDir(lock), IsOk());
  EXPECT_THAT(store.Update(ctx_, "Cordane", id, saved->revision, {}, "ours", doc), IsOk());
  EXPECT_FALSE(env.Lstat(lock).ok());
}

// Forwards everything; its wall clock is `offset` away from the machine's.
class ShiftedClockEnv : public platform::testing::ForwardingEnv {
 public:
  using ForwardingEnv::ForwardingEnv;
  std::atomic<int64_t> offset_ns{0};
  base::TimePoint Now() override {
    return ForwardingEnv::Now() + std::chrono::nanoseconds(offset_ns.load());
  }
};

TEST_F(RealLockTest, ARenewedLockIsFreshToAWriterOfTheSharedForm) {
  platform::Env& env = platform::Env::Default();
  // The holder dates its folder as if it had taken it 31 s ago and never
  // renewed it since: stale to any other writer.
  ShiftedClockEnv holder_env(env);
  holder_env.offset_ns = std::chrono::nanoseconds(-31s).count();
  LockOptions options;
  options.refresh = 10ms;
  base::Result<std::unique_ptr<LibraryLock>> holder =
      LibraryLock::Acquire(ctx_, holder_env, dir_, options);
  ASSERT_THAT(holder, IsOk());
  const std::string lock = dir_ + "/.tervak-mcp-lock";
  EXPECT_GT(env.Now() - env.Lstat(lock)->modified, 30s);
  EXPECT_THAT(env.ReadDir(lock), IsOkAndHolds(::testing::IsEmpty()));

  // Its next renewal dates the folder now.
  holder_env.offset_ns = 0;
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (env.Now() - env.Lstat(lock)->modified > 30s && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(1ms);
  }
  const platform::FileInfo renewed = *env.Lstat(lock);
  ASSERT_LE(env.Now() - renewed.modified, 30s) << "the holder never renewed its folder";
  EXPECT_FALSE(SharedFormTake(env, lock));
  EXPECT_EQ(env.Lstat(lock)->inode, renewed.inode);
  EXPECT_THAT((*holder)->CheckLease(), IsOk());
  holder->reset();
  EXPECT_TRUE(SharedFormTake(env, lock));
}

TEST_F(RealLockTest, WaitersWakeWhenTheLockGoes) {
  ExpectWaitersWakeAtRemovalAndCancellation(platform::Env::Default(), dir_);
}

TEST_F(LockTest, WaitersWakeWhenTheLockGoes) {
  ExpectWaitersWakeAtRemovalAndCancellation(env_, kLibrary);
}

TEST_F(LockTest, AWaiterThatCannotWatchOrTakeATicketStillGetsTheLock) {
  struct Row {
    std::string name;
    Op op;
    int errnum;
  };
  // Without a watch it looks again each poll; without a ticket it tries
  // at each look, as a writer that takes no ticket does.
  const std::vector<Row> rows = {
      {"no watch", Op::kWatch, EMFILE},
      {"no advisory locks", Op::kLock, ENOLCK},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    MemEnv mem;
    mem.AddDir(kLibrary, 0700);
    ErrorEnv env(mem);
    env.Fail(row.op, 1, row.errnum, /*sticky=*/true);
    LockOptions options = WatchOnly();
    options.poll = 1ms;
    base::Result<std::unique_ptr<LibraryLock>> holder =
        LibraryLock::Acquire(ctx_, env, kLibrary, options);
    ASSERT_THAT(holder, IsOk());
    base::Result<std::unique_ptr<LibraryLock>> taken = base::Error("not yet");
    std::thread waiter([&] { taken = LibraryLock::Acquire(ctx_, env, kLibrary, options); });
    while (env.Count(row.op) == 0) std::this_thread::yield();
    holder->reset();
    waiter.join();
    EXPECT_THAT(taken, IsOk());
    EXPECT_FALSE(mem.Lstat(kLock + ".queue").ok());
  }
}

TEST_F(LockTest, WaitersTakeTheLockInTheOrderTheyCame) {
  WatchSignalEnv env(env_);
  std::mutex mu;
  std::condition_variable changed;
  int watches = 0;
  std::vector<int> order;
  env.on_watch = [&](const std::string&) {
    std::lock_guard<std::mutex> hold(mu);
    ++watches;
    changed.notify_all();
  };
  auto wait_until = [&](const std::function<bool()>& done) {
    std::unique_lock<std::mutex> hold(mu);
    changed.wait(hold, done);
  };
  const LockOptions options = WatchOnly();
  base::Result<std::unique_ptr<LibraryLock>> holder =
      LibraryLock::Acquire(ctx_, env, kLibrary, options);
  ASSERT_THAT(holder, IsOk());
  constexpr int kWaiters = 4;
  std::vector<std::promise<void>> release(kWaiters);
  std::vector<std::thread> waiters;
  for (int i = 0; i < kWaiters; ++i) {
    waiters.emplace_back([&, i] {
      base::Result<std::unique_ptr<LibraryLock>> lock =
          LibraryLock::Acquire(ctx_, env, kLibrary, options);
      {
        std::lock_guard<std::mutex> hold(mu);
        order.push_back(lock.ok() ? i : -1);
        changed.notify_all();
      }
      release[i].get_future().wait();
    });
    // In line (waiting on the lock folder or the ticket ahead) before the
    // next one comes.
    wait_until([&] { return watches >= i + 1; });
  }
  holder->reset();
  for (int i = 0; i < kWaiters; ++i) {
    wait_until([&] { return order.size() >= static_cast<size_t>(i + 1); });
    // The one that has it lets it go, whoever it is.
    const int holding = order[i];
    if (holding < 0) {
      ADD_FAILURE() << "a waiter failed";
      break;
    }
    release[holding].set_value();
  }
  for (std::thread& t : waiters) t.join();
  env.on_watch = nullptr;
  EXPECT_THAT(order, ::testing::ElementsAre(0, 1, 2, 3));
  EXPECT_FALSE(env_.Lstat(kLock).ok());
  EXPECT_FALSE(env_.Lstat(kLock + ".queue").ok());
}

TEST_F(LockTest, ATicketAheadWhoseWaiterDiedOrStoppedStrandsNoOne) {
  struct Row {
    std::string name;
    bool held;  // its waiter's process still holds its lock
    std::chrono::seconds age;
    bool stays;
  };
  const std::vector<Row> rows = {
      // Killed in line: the system dropped its lock; its ticket is removed.
      {"killed", false, 0s, false},
      // Stopped in line: it holds its lock but renews nothing; passed over.
      {"stopped 6 s ago", true, 6s, true},
  };
  const std::string queue = kLock + ".queue";
  const std::string ahead = queue + "/00000000000000000000-0123456789abcdef";
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    MemEnv mem;
    mem.AddDir(queue, 0700);
    mem.AddDir(kLibrary, 0700);
    WatchSignalEnv env(mem);
    base::Result<std::unique_ptr<LibraryLock>> holder =
        LibraryLock::Acquire(ctx_, env, kLibrary, WatchOnly());
    ASSERT_THAT(holder, IsOk());
    std::unique_ptr<platform::FileLock> stopped;
    if (row.held) {
      base::Result<std::unique_ptr<platform::FileLock>> l = mem.LockFile(ahead, true);
      ASSERT_THAT(l, IsOk());
      stopped = std::move(l).value();
    } else {
      mem.AddFile(ahead, "", 0600);
    }
    mem.clock().Advance(row.age);
    std::promise<void> at_head;
    std::once_flag once;
    env.on_watch = [&](const std::string& path) {
      if (path == kLock) std::call_once(once, [&] { at_head.set_value(); });
    };
    // Bounded only so that a stranded waiter fails the test instead of
    // hanging it.
    base::Context bounded = base::Context::WithTimeout(ctx_, 10s);
    base::Result<std::unique_ptr<LibraryLock>> taken = base::Error("not yet");
    std::thread waiter([&] { taken = LibraryLock::Acquire(bounded, env, kLibrary, WatchOnly()); });
    const bool reached = at_head.get_future().wait_for(10s) == std::future_status::ready;
    EXPECT_TRUE(reached) << "the waiter never reached the head of the line";
    holder->reset();
    waiter.join();
    env.on_watch = nullptr;
    EXPECT_THAT(taken, IsOk());
    EXPECT_EQ(mem.Lstat(ahead).ok(), row.stays);
  }
}

TEST_F(RealLockTest, ALeftoverLockIsBrokenOnceItsTimeIsOld) {
  platform::Env& env = platform::Env::Default();
  const std::string lock = dir_ + "/.tervak-mcp-lock";
  ASSERT_EQ(mkdir(lock.c_str(), 0700), 0);
  // 31 s in the past.
  struct timespec times[2];
  ASSERT_EQ(clock_gettime(CLOCK_REALTIME, &times[0]), 0);
  times[0].tv_sec -= 31;
  times[1] = times[0];
  ASSERT_EQ(utimensat(AT_FDCWD, lock.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  base::Context ctx = base::Context::WithTimeout(ctx_, 5s);
  EXPECT_THAT(LibraryLock::Acquire(ctx, env, dir_), IsOk());
}

}  // namespace
}  // namespace tervak::projectlibrary
