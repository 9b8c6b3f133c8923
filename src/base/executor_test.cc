#include "base/executor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "base/testing/matchers.h"

namespace tervak::base {
namespace {

using testing::HasErrorText;
using testing::IsOk;

// A latch tasks wait on until the test opens it.
class Latch {
 public:
  void Open() {
    std::lock_guard<std::mutex> l(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock<std::mutex> l(mu_);
    ++waiting_;
    cv_.notify_all();
    cv_.wait(l, [&] { return open_; });
  }
  // Waits until `n` tasks are inside Wait.
  bool AwaitWaiting(int n) {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, std::chrono::seconds(10), [&] { return waiting_ >= n; });
  }
  int waiting() {
    std::lock_guard<std::mutex> l(mu_);
    return waiting_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  int waiting_ = 0;
};

// Counts tasks running at once and remembers the most.
struct Peak {
  std::atomic<int> now{0};
  std::atomic<int> most{0};
  void Enter() {
    int n = ++now;
    for (int m = most; n > m && !most.compare_exchange_weak(m, n);) {
    }
  }
  void Leave() { --now; }
};

TEST(ExecutorTest, RunsAtMostTheLimitAtOnce) {
  Executor e(4);
  Peak peak;
  std::atomic<int> done{0};
  // Every task waits inside until four are in at once.
  Latch full;
  for (int i = 0; i < 40; ++i) {
    ASSERT_THAT(e.Submit([&] {
      peak.Enter();
      full.Wait();
      peak.Leave();
      ++done;
    }),
                IsOk());
  }
  ASSERT_TRUE(full.AwaitWaiting(4));
  EXPECT_EQ(full.waiting(), 4) << "more than the limit started";
  full.Open();
  e.Shutdown();
  EXPECT_EQ(done, 40);
  EXPECT_EQ(peak.most, 4);
}

TEST(ExecutorTest, QueuedTasksStartInOrder) {
  Executor e(1);
  Latch first;
  std::mutex mu;
  std::vector<int> order;
  ASSERT_THAT(e.Submit([&] { first.Wait(); }), IsOk());
  ASSERT_TRUE(first.AwaitWaiting(1));
  for (int i = 0; i < 20; ++i) {
    ASSERT_THAT(e.Submit([&, i] {
      std::lock_guard<std::mutex> l(mu);
      order.push_back(i);
    }),
                IsOk());
  }
  first.Open();
  e.Shutdown();
  std::vector<int> want;
  for (int i = 0; i < 20; ++i) want.push_back(i);
  EXPECT_EQ(order, want);
}

TEST(ExecutorTest, BlockingScopeGivesTheSlotToTheNextTask) {
  Executor e(1);
  Latch answer;  // what the first task waits for, given by the second
  std::atomic<bool> first_done{false}, second_ran_while_first_waited{false};
  Peak peak;
  ASSERT_THAT(e.Submit([&] {
    EXPECT_EQ(Executor::Current(), &e);
    peak.Enter();
    peak.Leave();
    {
      Executor::BlockingScope waiting;
      Executor::BlockingScope nested;  // changes nothing
      answer.Wait();
    }
    peak.Enter();
    first_done = true;
    peak.Leave();
  }),
              IsOk());
  ASSERT_TRUE(answer.AwaitWaiting(1));
  ASSERT_THAT(e.Submit([&] {
    peak.Enter();
    second_ran_while_first_waited = !first_done;
    answer.Open();
    // The first must not go on while this one holds the slot.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    peak.Leave();
  }),
              IsOk());
  e.Shutdown();
  EXPECT_TRUE(first_done);
  EXPECT_TRUE(second_ran_while_first_waited);
  EXPECT_EQ(peak.most, 1) << "the first took its slot back before going on";
}

TEST(ExecutorTest, OutsideATaskThereIsNoExecutorAndScopesDoNothing) {
  EXPECT_EQ(Executor::Current(), nullptr);
  Executor::BlockingScope harmless;
}

TEST(ExecutorTest, ShutdownWaitsForQueuedTasksThenRefusesNewOnes) {
  std::atomic<int> done{0};
  Executor e(2);
  for (int i = 0; i < 10; ++i) {
    ASSERT_THAT(e.Submit([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      ++done;
    }),
                IsOk());
  }
  e.Shutdown();
  EXPECT_EQ(done, 10);
  EXPECT_THAT(e.Submit([] {}), HasErrorText("executor is shut down"));
  e.Shutdown();  // a second time changes nothing
}

TEST(ExecutorTest, TasksRunOnTheWorkerStackWhateverTheDefault) {
  Executor executor(1);
  std::atomic<size_t> stack_size{0};
  std::atomic<bool> done{false};
  ASSERT_THAT(executor.Submit([&] {
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      size_t size = 0;
      pthread_attr_getstacksize(&attr, &size);
      stack_size = size;
      pthread_attr_destroy(&attr);
    }
    done = true;
  }),
              IsOk());
  executor.Shutdown();
  ASSERT_TRUE(done);
  EXPECT_GE(stack_size.load(), Executor::kWorkerStackBytes);
}

TEST(ExecutorTest, IdleThreadsAreReused) {
  Executor e(4);
  std::mutex mu;
  std::set<std::thread::id> threads;
  for (int i = 0; i < 50; ++i) {
    std::atomic<bool> ran{false};
    ASSERT_THAT(e.Submit([&] {
      std::lock_guard<std::mutex> l(mu);
      threads.insert(std::this_thread::get_id());
      ran = true;
    }),
                IsOk());
    while (!ran) std::this_thread::yield();
  }
  e.Shutdown();
  EXPECT_LE(threads.size(), 4u);
}

// Each first task of a pair waits for its second, submitted after it, so a
// handoff that no worker takes stalls the pair. The pauses between pairs
// run from none to past the time a worker looks for work before it
// sleeps, so handoffs meet workers still looking and workers asleep; with
// a long idle lifetime only a wake-up can start a sleeper, with a short
// one workers also end between pairs.
TEST(ExecutorTest, EveryHandoffRunsWhetherWorkersLookOrSleep) {
  for (const std::chrono::milliseconds lifetime :
       {std::chrono::milliseconds(60000), std::chrono::milliseconds(1)}) {
    SCOPED_TRACE(lifetime.count());
    Executor e(4, lifetime);
    std::atomic<int> stalled{0};
    for (int i = 0; i < 300 && stalled == 0; ++i) {
      auto second_ran = std::make_shared<Latch>();
      auto first_done = std::make_shared<Latch>();
      ASSERT_THAT(e.Submit([second_ran, first_done, &stalled] {
        if (!second_ran->AwaitWaiting(1)) ++stalled;
        first_done->Open();
      }),
                  IsOk());
      ASSERT_THAT(e.Submit([second_ran] { second_ran->Wait(); }), IsOk());
      first_done->Wait();
      second_ran->Open();
      const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(i % 8 * 25);
      while (std::chrono::steady_clock::now() < until) {
      }
    }
    e.Shutdown();
    EXPECT_EQ(stalled.load(), 0);
  }
}

// Set when the thread that made it ends.
struct ThreadEndFlag {
  std::atomic<bool>* ended = nullptr;
  ~ThreadEndFlag() {
    if (ended != nullptr) *ended = true;
  }
};

TEST(ExecutorTest, IdleThreadsEndAfterTheirLifetime) {
  Executor e(4, std::chrono::milliseconds(10));
  std::atomic<bool> ended{false};
  ASSERT_THAT(e.Submit([&] {
    thread_local ThreadEndFlag flag;
    flag.ended = &ended;
  }),
              IsOk());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!ended && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(ended);
  // A new worker takes the next task.
  std::atomic<bool> ran{false};
  ASSERT_THAT(e.Submit([&] { ran = true; }), IsOk());
  e.Shutdown();
  EXPECT_TRUE(ran);
}

// Ahead: the task's value when it ran; nothing when it could not start
// (the caller makes the value), and then it never runs; destroying it waits
// for a running task.
TEST(AheadTest, TheTasksValueOrTheCallersOwn) {
  Executor e(1);
  {
    std::atomic<bool> started{false};
    Ahead<int> ahead(&e, [&] {
      started = true;
      return 7;
    });
    while (!started) std::this_thread::yield();
    EXPECT_EQ(ahead.Take(), std::optional<int>(7));  // waits for it to end
  }
  {
    Ahead<int> none(nullptr, [] { return 7; });
    EXPECT_EQ(none.Take(), std::nullopt);
  }
  Latch busy;
  ASSERT_THAT(e.Submit([&] { busy.Wait(); }), IsOk());
  std::atomic<int> ran{0};
  {
    Ahead<int> queued(&e, [&] { return ++ran; });
    EXPECT_EQ(queued.Take(), std::nullopt);
    Ahead<int> dropped(&e, [&] { return ++ran; });
  }
  busy.Open();
  Latch running;
  std::atomic<bool> finished{false};
  {
    Ahead<int> slow(&e, [&] {
      running.Wait();
      finished = true;
      return 1;
    });
    ASSERT_TRUE(running.AwaitWaiting(1));
    std::thread opener([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      running.Open();
    });
    opener.detach();
  }
  EXPECT_TRUE(finished);  // the destructor waited for it
  e.Shutdown();
  EXPECT_EQ(ran, 0);
}

}  // namespace
}  // namespace tervak::base
