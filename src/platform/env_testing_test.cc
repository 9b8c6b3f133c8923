/*
 * Tests for the in-memory test doubles: FakeRunner's scripted command answers, MemEnv's hand-moved
 * clocks and its link resolution, and ErrorEnv's injected failures on a wrapped MemEnv. Each test
 * drives the doubles only through the Env calls that code under test would make, and then checks
 * what they recorded or changed.
 */
#include "platform/env_testing.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "base/testing/matchers.h"

namespace tervak::platform::testing {
namespace {

using base::testing::HasErrorText;
using base::testing::IsOk;
using base::testing::IsOkAndHolds;
using std::chrono::seconds;
using ::testing::ElementsAre;

TEST(FakeRunnerTest, AnswersInOrderThenRepeatsTheLast) {
  MemEnv env;
  FakeRunner& runner = env.runner();
  // Answers for the same program and arguments are used one per call, in the order they were
  // given.
  runner.Answer("/bin/tool", {"status"}, Exited(1, "", "not yet"));
  runner.Answer("/bin/tool", {"status"}, Exited(0, "ready\n"));
  runner.Answer("/bin/tool", {"fail"}, ErrnoError("start /bin/tool", EACCES));
  int installs = 0;
  // The handler serves any call to this program whose arguments have no Answer, such as "install
  // x" below.
  runner.Handle("/bin/tool", [&installs](const Command& c) -> base::Result<CommandResult> {
    ++installs;
    return Exited(0, c.args.empty() ? "" : c.args[0]);
  });

  EXPECT_EQ(env.Run({.program = "/bin/tool", .args = {"status"}})->exit_code, 1);
  EXPECT_EQ(env.Run({.program = "/bin/tool", .args = {"status"}})->out, "ready\n");
  EXPECT_EQ(env.Run({.program = "/bin/tool", .args = {"status"}})->out, "ready\n");
  EXPECT_THAT(env.Run({.program = "/bin/tool", .args = {"fail"}}),
              HasErrorText("start /bin/tool: permission denied"));
  EXPECT_EQ(env.Run({.program = "/bin/tool", .args = {"install", "x"}})->out, "install");
  EXPECT_EQ(installs, 1);
  // A program with neither an Answer nor a handler fails as a missing executable would.
  EXPECT_THAT(env.Run({.program = "/bin/other", .args = {}}),
              HasErrorText("start /bin/other: no such file or directory"));
  // Every call is logged as the program and its arguments joined by spaces, including calls that
  // failed.
  EXPECT_THAT(runner.CallLines(),
              ElementsAre("/bin/tool status", "/bin/tool status", "/bin/tool status",
                          "/bin/tool fail", "/bin/tool install x", "/bin/other"));
}

TEST(MemEnvTest, ClocksMoveOnlyWhenTold) {
  MemEnv env;
  const base::TimePoint wall = env.Now();
  const auto mono = env.MonotonicNow();
  // Sleeping advances the wall clock and the monotonic clock together, and nothing else moves
  // them.
  env.SleepFor(seconds(5));
  EXPECT_EQ(env.Now() - wall, seconds(5));
  EXPECT_EQ(env.MonotonicNow() - mono, seconds(5));
  env.clock().SetNow(base::TimePoint(seconds(0)));
  EXPECT_EQ(env.Now(), base::TimePoint(seconds(0)));
  EXPECT_EQ(env.MonotonicNow() - mono,
            seconds(5));  // wall jumps, monotonic does not

  // A running process is waited for by the clock, a gone one at once.
  env.SetProcessRunning(42, true);
  // A live process uses up the whole timeout on the monotonic clock: 5 s + 3 s = 8 s, and the
  // result is false.
  EXPECT_THAT(env.WaitForProcessExit(42, seconds(3)), IsOkAndHolds(false));
  EXPECT_EQ(env.MonotonicNow() - mono, seconds(8));
  env.SetProcessRunning(42, false);
  EXPECT_THAT(env.WaitForProcessExit(42, seconds(3)), IsOkAndHolds(true));
  EXPECT_EQ(env.MonotonicNow() - mono, seconds(8));
}

TEST(MemEnvTest, LinksResolveAsTheKernelDoes) {
  MemEnv env;
  env.AddFile("/data/real/song.json", "{}");
  env.AddSymlink("/data/rel", "real");           // relative to its folder
  // From /data this becomes /data/../data/rel/.., which is /data/rel. That resolves to /data/real,
  // so ".." gives /data and not what a plain text edit would give.
  env.AddSymlink("/data/up", "../data/rel/..");  // ".." after a link
  env.AddSymlink("/loop/a", "b");
  env.AddSymlink("/loop/b", "a");
  EXPECT_THAT(env.RealPath("/data/rel/song.json"), IsOkAndHolds("/data/real/song.json"));
  EXPECT_THAT(env.RealPath("/data/up"), IsOkAndHolds("/data"));
  EXPECT_THAT(env.RealPath("/data//./rel/"), IsOkAndHolds("/data/real"));
  // Stat follows a → b → a without end and fails, while Lstat stops at the link itself.
  EXPECT_THAT(env.Stat("/loop/a"), HasErrorText("stat /loop/a: too many levels of symbolic links"));
  EXPECT_THAT(env.Lstat("/loop/a"), IsOk());
  // A renamed folder takes its whole tree along.
  ASSERT_THAT(env.Rename("/data/real", "/data/moved"), IsOk());
  EXPECT_EQ(env.Contents("/data/moved/song.json"), "{}");
  EXPECT_EQ(env.Contents("/data/real/song.json"), std::nullopt);
  // A folder cannot be moved into its own subtree.
  EXPECT_THAT(env.Rename("/data", "/data/moved/inside"),
              HasErrorText("rename /data /data/moved/inside: invalid argument"));
}

TEST(ErrorEnvTest, FailsTheChosenOperationOnly) {
  MemEnv mem;
  mem.AddFile("/f", "x");
  ErrorEnv env(mem);
  // The second kStat call fails. Lstat and Stat share one counter, so the Lstat calls before and
  // after it still succeed.
  env.Fail(Op::kStat, 2, EIO);
  // Sticky: each mkdir from the first one on fails. This includes the first step of MakeDirs,
  // which is /b.
  env.Fail(Op::kMkdir, 1, ENOSPC, /*sticky=*/true);
  env.Fail(Op::kRead, 1, EAGAIN);
  EXPECT_THAT(env.Lstat("/f"), IsOk());
  EXPECT_THAT(env.Stat("/f"), HasErrorText("stat /f: input/output error"));
  EXPECT_THAT(env.Lstat("/f"), IsOk());
  EXPECT_EQ(env.Count(Op::kStat), 3);
  EXPECT_THAT(env.MakeDir("/a", 0755), HasErrorText("mkdir /a: no space left on device"));
  EXPECT_THAT(env.MakeDirs("/b/c", 0755), HasErrorText("mkdir /b: no space left on device"));
  EXPECT_FALSE(mem.ModeOf("/a").has_value());  // the wrapped Env was not called
  base::Result<std::string> busy = env.ReadFileBounded("/f", 10);
  EXPECT_THAT(busy, HasErrorText("read /f: resource temporarily unavailable"));
  EXPECT_EQ(ErrnoOf(busy.error()), EAGAIN);
  // A failure that is not sticky fires once, and the next call goes through.
  EXPECT_THAT(env.ReadFileBounded("/f", 10), IsOkAndHolds("x"));
  mem.AddDir("/d");
  const base::TimePoint made = mem.Lstat("/d")->modified;
  env.Fail(Op::kDirTime, 1, EPERM);
  EXPECT_THAT(env.SetDirTime("/d", base::TimePoint(), nullptr),
              HasErrorText("futimens /d: operation not permitted"));
  EXPECT_EQ(mem.Lstat("/d")->modified, made);
  // Reset clears both the planned failures and the counts, so the next mkdir is counted as 1.
  env.Reset();
  EXPECT_THAT(env.MakeDir("/a", 0755), IsOk());
  EXPECT_EQ(env.Count(Op::kMkdir), 1);
}

TEST(ErrorEnvTest, FailsTheArrivalWatcherAndEachOfItsWatches) {
  MemEnv mem;
  mem.AddDir("/in");
  ErrorEnv env(mem);
  // Making the watcher and each Watch share one counter. Call 1 is the watcher that fails, call 2
  // the watcher that works, call 3 /in/a, and call 4 /in/b, which fails under its folder's name.
  env.Fail(Op::kArrival, 1, EMFILE);
  env.Fail(Op::kArrival, 4, ENOSPC);
  EXPECT_THAT(env.WatchArrivals(), HasErrorText("inotify_init1: too many open files"));
  base::Result<std::unique_ptr<ArrivalWatcher>> watcher = env.WatchArrivals();
  ASSERT_THAT(watcher, IsOk());
  EXPECT_THAT((*watcher)->Watch("/in/a"), IsOk());
  EXPECT_THAT((*watcher)->Watch("/in/b"),
              HasErrorText("inotify_add_watch /in: no space left on device"));
  EXPECT_EQ(env.Count(Op::kArrival), 4);
}

}  // namespace
}  // namespace tervak::platform::testing
