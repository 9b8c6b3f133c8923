// base: Executor, a bounded pool that runs submitted tasks at most N at a
// time, in the order they came, on reused threads; and Ahead, a value one
// of its tasks makes while the caller goes on.
#ifndef TERVAK_BASE_EXECUTOR_H_
#define TERVAK_BASE_EXECUTOR_H_

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

#include "base/result.h"

namespace tervak::base {

// At most `max_running` tasks run at once; the rest wait in a queue and
// start in submission order as slots free up. A running task that is about
// to wait on something slow that is not work (a person's answer, a lock
// held by another process) wraps the wait in a BlockingScope: its slot goes
// to the next task meanwhile, and it takes a slot back before it goes on.
//
// Threads: one per running task plus one per task inside a BlockingScope;
// a thread whose task ends takes the next queued task itself, and idle
// threads beyond `max_running`, or idle for longer than `idle_lifetime`,
// end. All methods are thread-safe.
class Executor {
 public:
  static constexpr int kDefaultMaxRunning = 64;
  // Each worker's stack: room for the deepest document the reader accepts,
  // also under the sanitizers, whose frames are several times larger. Only
  // the pages a task touches are ever backed by memory.
  static constexpr size_t kWorkerStackBytes = size_t{32} << 20;
  // The small blocks a thread frees are kept for that thread alone until it
  // ends, scattered over pages the heap cannot give back, so a worker does
  // not outlive a pause in the work for long.
  static constexpr std::chrono::milliseconds kDefaultIdleLifetime{100};

  // `max_running` below 1 counts as 1.
  explicit Executor(int max_running = kDefaultMaxRunning,
                    std::chrono::milliseconds idle_lifetime = kDefaultIdleLifetime);
  // Shutdown(), then the threads are joined.
  ~Executor();
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  // A task: any callable taking no arguments, movable (captures need not
  // be copyable).
  class Task {
   public:
    Task() = default;
    template <class F>
    requires(std::is_invocable_v<F&> && !std::is_same_v<std::remove_cvref_t<F>, Task>)
        Task(F f)  // NOLINT
        : impl_(std::make_unique<Impl<F>>(std::move(f))) {}
    void operator()() { impl_->Run(); }
    explicit operator bool() const { return impl_ != nullptr; }

   private:
    struct Base {
      virtual ~Base() = default;
      virtual void Run() = 0;
    };
    template <class F>
    struct Impl final : Base {
      explicit Impl(F fn) : f(std::move(fn)) {}
      void Run() override { f(); }
      F f;
    };
    std::unique_ptr<Base> impl_;
  };

  // Queues `task` to run once a slot is free. Fails with "executor is shut
  // down" after Shutdown began, or "start worker thread: <cause>" when no
  // thread can be made and none is left to run it later. An exception
  // that escapes `task` ends the process, as on any thread: tasks catch
  // their own.
  [[nodiscard]] Status Submit(Task task);

  // Refuses new tasks and waits until every submitted task has finished,
  // queued ones included. Idempotent. Must not be called from a task.
  void Shutdown();

  int max_running() const { return max_running_; }

  // The executor whose task runs on the calling thread, or nullptr.
  static Executor* Current();

  // Gives the calling task's slot back for the scope's lifetime. On
  // leaving, the task waits for a slot; tasks coming back from such a wait
  // get slots before queued tasks start (they already hold what they
  // waited for), in the order they came back. Outside a task, or nested in
  // another BlockingScope, it does nothing.
  class BlockingScope {
   public:
    BlockingScope();
    ~BlockingScope();
    BlockingScope(const BlockingScope&) = delete;
    BlockingScope& operator=(const BlockingScope&) = delete;

   private:
    Executor* released_ = nullptr;
  };

 private:
  // A worker thread with a stack of its own size: tasks parse and walk
  // documents nested as deep as the reader allows, and a thread's default
  // stack is whatever the environment's limit happens to be (2 MiB when it
  // is unlimited). Throws std::system_error when no thread can be made.
  class Worker {
   public:
    Worker() = default;
    Worker(size_t stack_bytes, std::function<void()> body);
    Worker(Worker&& other) noexcept;
    Worker& operator=(Worker&& other) noexcept;
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;
    ~Worker();
    void join();

   private:
    pthread_t id_{};
    bool joinable_ = false;
  };
  using Threads = std::list<Worker>;
  // A task back from a BlockingScope, waiting for a slot.
  struct Returning {
    std::condition_variable cv;
    bool granted = false;
  };

  void Work(std::shared_ptr<Task> first, Threads::iterator self);
  // Gives free slots to returning tasks first, then to queued tasks (handed
  // to idle workers, or to new threads). Returns how many handoffs to wake
  // sleeping workers for once the lock is released (none for those a
  // looking worker will take), or -1 when a queued task could not get a
  // thread (it stays first in the queue).
  int DispatchLocked();
  // Wakes one idle worker per handoff; called without the lock, so that the
  // worker does not wake only to wait for it.
  void WakeIdle(int handoffs);
  void JoinExitedLocked(std::unique_lock<std::mutex>& lock);

  const int max_running_;
  const std::chrono::milliseconds idle_lifetime_;
  std::mutex mu_;
  std::condition_variable changed_cv_;  // a task ended or a worker exited
  std::condition_variable idle_cv_;     // a handoff is ready, or shutdown
  std::deque<Task> queue_;
  std::deque<Returning*> returning_;
  // Tasks given a slot, each for one of the idle workers to take; never
  // more than there are idle workers.
  std::deque<Task> handoff_;
  int idle_ = 0;  // workers waiting on idle_cv_ (or about to)
  // Idle workers looking for a handoff before they sleep: those no handoff
  // counts on yet, and those that handoffs made without a wake-up count on
  // (each such handoff counts on one). Every looker takes a waiting handoff
  // once it stops looking, so handoffs up to their number need no wake-up.
  int looking_ = 0;
  int claimed_ = 0;
  // handoff_.size(), readable without the lock by a worker that looks for
  // a handoff for a moment before it sleeps.
  std::atomic<size_t> handoff_ready_{0};
  int running_ = 0;        // slots held
  int blocked_ = 0;        // tasks inside a BlockingScope
  size_t unfinished_ = 0;  // submitted tasks that have not ended
  bool shut_down_ = false;
  Threads threads_;  // live workers
  Threads exited_;   // ended workers, joined by the next caller
};

// A value made by a task of an executor while the caller goes on, for a
// caller that needs it later. Take gives the task's result, or nullopt
// when the task had not started by then (the executor busy, or refusing
// it, or none given): it never will, and the caller makes the value itself.
// Destroying an Ahead drops a task that has not started and waits for a
// running one. `make` runs at most once, on the executor's thread.
template <class T>
class Ahead {
 public:
  Ahead(Executor* executor, std::function<T()> make) : state_(std::make_shared<State>()) {
    state_->make = std::move(make);
    if (executor == nullptr) return;
    (void)executor->Submit([state = state_] {
      std::function<T()> make;
      {
        std::lock_guard<std::mutex> lock(state->mu);
        if (state->step != kWaiting) return;
        state->step = kRunning;
        make = std::move(state->make);
      }
      std::optional<T> value(make());
      make = nullptr;  // what it holds is freed here, before the caller goes on
      std::lock_guard<std::mutex> lock(state->mu);
      state->value = std::move(value);
      state->step = kDone;
      state->done.notify_all();
    });
  }
  ~Ahead() {
    if (state_ == nullptr) return;
    std::function<T()> dropped;  // freed after the lock is released
    std::unique_lock<std::mutex> lock(state_->mu);
    if (state_->step == kWaiting) {
      state_->step = kTakenBack;
      dropped = std::move(state_->make);
      return;
    }
    state_->done.wait(lock, [&] { return state_->step != kRunning; });
  }
  Ahead(Ahead&&) noexcept = default;
  Ahead& operator=(Ahead&&) = delete;
  Ahead(const Ahead&) = delete;
  Ahead& operator=(const Ahead&) = delete;

  // Call at most once.
  std::optional<T> Take() {
    std::function<T()> dropped;
    std::unique_lock<std::mutex> lock(state_->mu);
    if (state_->step == kWaiting) {
      state_->step = kTakenBack;
      dropped = std::move(state_->make);
      return std::nullopt;
    }
    state_->done.wait(lock, [&] { return state_->step == kDone; });
    return std::move(state_->value);
  }

 private:
  // The task works only when it moves kWaiting to kRunning; the caller
  // takes the work back by moving kWaiting to kTakenBack first.
  enum Step { kWaiting, kRunning, kDone, kTakenBack };
  struct State {
    std::mutex mu;
    std::condition_variable done;
    Step step = kWaiting;
    std::function<T()> make;
    std::optional<T> value;
  };
  std::shared_ptr<State> state_;
};

}  // namespace tervak::base

#endif  // TERVAK_BASE_EXECUTOR_H_
