/*
 * Tests AfterDone. Every way a context becomes done runs the callback exactly once. A context that
 * is done already runs it at once, and Background never runs it. Stop, or dropping the handle,
 * takes a callback back, and Stop blocks while the callback runs on another thread. A callback may
 * stop its own handle. Callbacks report through Flag, so tests wait on a condition variable with a
 * timeout instead of polling.
 */
#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace tervak::base {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// A flag a callback raises and a test waits on, without polling.
struct Flag {
  std::mutex mu;
  std::condition_variable cv;
  // A count rather than a bool, so a second run of the same callback shows up as 2.
  int raised = 0;
  void Raise() {
    std::lock_guard<std::mutex> l(mu);
    ++raised;
    cv.notify_all();
  }
  bool AwaitFor(std::chrono::milliseconds d) {
    std::unique_lock<std::mutex> l(mu);
    // False only if `d` passes unraised; the predicate also covers a Raise that happened before
    // the wait began.
    return cv.wait_for(l, d, [&] { return raised > 0; });
  }
  int count() {
    std::lock_guard<std::mutex> l(mu);
    return raised;
  }
};

TEST(ContextAfterDoneTest, RunsOnceWhenDone) {
  // The second row puts a WithValue child under a WithCancel child, so the cancel reaches the
  // watched context through two ancestors. The third row's end does nothing and leaves it to the
  // 20 ms timer.
  struct Row {
    const char* name;
    // Makes the context to watch from a cancellable root; returns it.
    Context (*make)(const Context& root);
    // Ends it.
    void (*end)(const Context& root, const Context& watched);
  } rows[] = {
      {"cancelled itself", [](const Context& r) { return Context::WithCancel(r); },
       [](const Context&, const Context& w) { w.Cancel(); }},
      {"cancelled through its parent",
       [](const Context& r) { return Context::WithValue(Context::WithCancel(r), &r, nullptr); },
       [](const Context& r, const Context&) { r.Cancel(); }},
      {"deadline passes",
       [](const Context& r) { return Context::WithTimeout(r, milliseconds(20)); },
       [](const Context&, const Context&) {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Context root = Context::WithCancel(Context::Background());
    Context watched = row.make(root);
    Flag flag;
    Context::AfterDoneHandle h = watched.AfterDone([&] { flag.Raise(); });
    EXPECT_EQ(flag.count(), 0);
    row.end(root, watched);
    EXPECT_TRUE(flag.AwaitFor(seconds(5)));
    // Nothing runs it a second time: not a later cancel, not the deadline.
    root.Cancel();
    watched.Cancel();
    // Leaves time for a late timer firing or second cancel to run the callback again before the
    // count is checked.
    std::this_thread::sleep_for(milliseconds(30));
    EXPECT_EQ(flag.count(), 1);
    // RunCallbacks erased the entry before calling it, and running is back to 0, so Stop neither
    // finds nor waits for anything.
    EXPECT_FALSE(h.Stop()) << "it ran already";
  }
}

TEST(ContextAfterDoneTest, DoneAlreadyRunsAtOnceAndBackgroundNever) {
  Context root = Context::WithCancel(Context::Background());
  root.Cancel();
  bool ran = false;
  Context::AfterDoneHandle h = Context::WithCancel(root).AfterDone([&] { ran = true; });
  EXPECT_TRUE(ran) << "a child of a cancelled context";
  ran = false;
  // A -1 ms timeout puts the deadline in the past, so AfterDone runs fn immediately without
  // registering with the timer.
  h = Context::WithTimeout(Context::Background(), milliseconds(-1)).AfterDone([&] { ran = true; });
  EXPECT_TRUE(ran) << "a deadline in the past";
  ran = false;
  h = Context::Background().AfterDone([&] { ran = true; });
  EXPECT_FALSE(ran);
  EXPECT_FALSE(h.Stop());
}

TEST(ContextAfterDoneTest, StopTakesTheCallbackBack) {
  // Cancelled only once every handle below has been dealt with.
  Context ctx = Context::WithCancel(Context::Background());
  std::atomic<int> ran{0};
  {
    Context::AfterDoneHandle h = ctx.AfterDone([&] { ++ran; });
    Context::AfterDoneHandle moved = std::move(h);
    // NOLINTNEXTLINE(bugprone-use-after-move): what a moved-from handle does is the point.
    EXPECT_FALSE(h.Stop()) << "a moved-from handle holds nothing";
    // True because the callback is still in the map; ran stays 0.
    EXPECT_TRUE(moved.Stop());
  }
  Flag other;
  Context::AfterDoneHandle kept = ctx.AfterDone([&] { other.Raise(); });
  {
    // The destructor calls Stop at the end of this scope, removing the entry before Cancel.
    Context::AfterDoneHandle dropped = ctx.AfterDone([&] { ++ran; });
  }
  ctx.Cancel();
  EXPECT_TRUE(other.AwaitFor(seconds(5)));
  EXPECT_EQ(ran, 0);
}

TEST(ContextAfterDoneTest, StopWaitsForARunningCallback) {
  Context ctx = Context::WithCancel(Context::Background());
  std::mutex mu;
  std::condition_variable cv;
  bool started = false, release = false, finished = false;
  Context::AfterDoneHandle h = ctx.AfterDone([&] {
    std::unique_lock<std::mutex> l(mu);
    started = true;
    cv.notify_all();
    cv.wait(l, [&] { return release; });
    finished = true;
  });
  // The canceller blocks inside the callback until release, so the stopper finds `running` equal
  // to its id and waits on callback_done.
  std::thread canceller([&] { ctx.Cancel(); });
  {
    std::unique_lock<std::mutex> l(mu);
    cv.wait(l, [&] { return started; });
  }
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    (void)h.Stop();
    stopped = true;
  });
  // Gives the stopper time to reach its wait; a Stop that returned early would have set `stopped`.
  std::this_thread::sleep_for(milliseconds(30));
  EXPECT_FALSE(stopped) << "Stop returned while the callback ran";
  {
    std::lock_guard<std::mutex> l(mu);
    release = true;
    cv.notify_all();
  }
  stopper.join();
  canceller.join();
  std::lock_guard<std::mutex> l(mu);
  EXPECT_TRUE(finished);
}

TEST(ContextAfterDoneTest, CallbackMayStopItself) {
  Context ctx = Context::WithCancel(Context::Background());
  Context::AfterDoneHandle h;
  bool ran = false;
  h = ctx.AfterDone([&] {
    ran = true;
    // Runs on the runner thread, so Stop skips the wait that would deadlock.
    EXPECT_FALSE(h.Stop());  // must not wait for itself
  });
  ctx.Cancel();
  // The callback ran synchronously on the thread that called Cancel.
  EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace tervak::base
