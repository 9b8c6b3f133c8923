#include "projectlibrary/lock.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/matchers.h"
#include "platform/env_testing.h"
#include "projectlibrary/store.h"
#include "projects/document_fixtures.h"

namespace tervak::projectlibrary {
namespace {

using base::testing::HasErrorText;
using base::testing::IsOk;
using platform::testing::MemEnv;
using namespace std::chrono_literals;

constexpr char kLibrary[] = "/data/TERVAK/Cordane/projects";
const std::string kLock = std::string(kLibrary) + "/.tervak-mcp-lock";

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
  ASSERT_THAT(env_.RemoveDir(kLock), IsOk());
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
  base::Result<std::unique_ptr<LibraryLock>> taker = LibraryLock::Acquire(later, env, dir_, options);
  EXPECT_THAT(taker, IsOk());
  // The idle holder's release leaves the taker's lock alone.
  idle->reset();
  struct stat st;
  EXPECT_EQ(lstat((dir_ + "/.tervak-mcp-lock").c_str(), &st), 0);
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
