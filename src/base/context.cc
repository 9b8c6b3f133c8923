#include "base/context.h"

#include <algorithm>
#include <map>
#include <string>
#include <system_error>
#include <utility>

#include "base/executor.h"

namespace tervak::base {

struct Context::State {
  // The AfterDone callbacks of contexts whose deadline passes run on the
  // one task of the timer's own executor, which starts with the first such
  // registration and then waits for the next deadline for as long as the
  // process runs. Contexts that are cancelled or destroyed first take their
  // entry back, so a long timeout leaves nothing behind.
  class Timer {
   public:
    static Timer& Get() {
      // Never destroyed: its task may outlive static destructors.
      static Timer* timer = new Timer();
      return *timer;
    }

    // Throws std::system_error when the task has no thread to run on.
    uint64_t Add(SteadyTime when, std::weak_ptr<State> state) {
      std::lock_guard<std::mutex> lock(mu_);
      if (!started_) {
        if (Status started = executor_.Submit([this] { Loop(); }); !started.ok()) {
          throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                                  "start the deadline timer: " + started.error().text());
        }
        started_ = true;
      }
      const uint64_t key = ++next_;
      auto [it, inserted] = due_.emplace(std::make_pair(when, key), std::move(state));
      if (it == due_.begin()) cv_.notify_one();
      return key;
    }

    void Remove(SteadyTime when, uint64_t key) {
      std::lock_guard<std::mutex> lock(mu_);
      due_.erase(std::make_pair(when, key));
    }

   private:
    void Loop() {
      std::unique_lock<std::mutex> lock(mu_);
      while (true) {
        if (due_.empty()) {
          cv_.wait(lock);
          continue;
        }
        const SteadyTime first = due_.begin()->first.first;
        if (std::chrono::steady_clock::now() < first) {
          cv_.wait_until(lock, first);
          continue;
        }
        std::vector<std::weak_ptr<State>> expired;
        while (!due_.empty() && due_.begin()->first.first <= std::chrono::steady_clock::now()) {
          expired.push_back(std::move(due_.begin()->second));
          due_.erase(due_.begin());
        }
        lock.unlock();
        for (std::weak_ptr<State>& weak : expired) {
          std::shared_ptr<State> s = weak.lock();
          if (!s) continue;
          {
            std::lock_guard<std::mutex> slock(s->mu);
            s->on_timer = false;
          }
          s->RunCallbacks();
        }
        expired.clear();  // any last reference goes before the lock is taken
        lock.lock();
      }
    }

    Executor executor_{1};
    std::mutex mu_;
    std::condition_variable cv_;
    bool started_ = false;
    uint64_t next_ = 0;
    std::map<std::pair<SteadyTime, uint64_t>, std::weak_ptr<State>> due_;
  };

  std::mutex mu;
  std::condition_variable cv;
  bool canceled = false;
  std::optional<SteadyTime> deadline;
  std::shared_ptr<State> parent;
  const void* value_key = nullptr;
  std::shared_ptr<void> value;
  std::vector<std::weak_ptr<State>> children;

  // AfterDone callbacks by registration id, run once when the context is
  // done. `running` is the id of the one running now, on thread `runner`.
  uint64_t next_callback = 0;
  std::map<uint64_t, std::function<void()>> callbacks;
  bool fired = false;
  uint64_t running = 0;
  std::thread::id runner;
  std::condition_variable callback_done;
  // This context's entry with the deadline timer, while it has one.
  bool on_timer = false;
  uint64_t timer_key = 0;

  ~State() {
    if (on_timer) Timer::Get().Remove(*deadline, timer_key);
  }

  void CancelTree() {
    std::vector<std::weak_ptr<State>> kids;
    bool drop_timer;
    {
      std::lock_guard<std::mutex> lock(mu);
      if (canceled) return;
      canceled = true;
      kids.swap(children);
      drop_timer = std::exchange(on_timer, false);
    }
    cv.notify_all();
    if (drop_timer) Timer::Get().Remove(*deadline, timer_key);
    RunCallbacks();
    for (auto& weak : kids) {
      if (auto child = weak.lock()) child->CancelTree();
    }
  }

  // Runs the registered callbacks one at a time, without the lock, so that
  // a callback may take its own locks and a Stop may wait for it.
  void RunCallbacks() {
    std::unique_lock<std::mutex> lock(mu);
    if (fired) return;
    fired = true;
    runner = std::this_thread::get_id();
    while (!callbacks.empty()) {
      auto it = callbacks.begin();
      running = it->first;
      std::function<void()> fn = std::move(it->second);
      callbacks.erase(it);
      lock.unlock();
      fn();
      fn = nullptr;  // its captures are released without the lock
      lock.lock();
      running = 0;
      callback_done.notify_all();
    }
  }
};

Error CanceledError() { return Error::Tagged(std::string(kTagCanceled), "context canceled"); }

Error DeadlineExceededError() {
  return Error::Tagged(std::string(kTagDeadline), "context deadline exceeded");
}

Context Context::Background() { return Context(nullptr); }

Context Context::Derive(const Context& parent, std::optional<SteadyTime> deadline) {
  auto s = std::make_shared<State>();
  std::optional<SteadyTime> inherited = parent.Deadline();
  if (inherited && (!deadline || *inherited < *deadline)) deadline = inherited;
  s->deadline = deadline;
  s->parent = parent.state_;
  if (parent.state_) {
    bool parent_canceled;
    {
      std::lock_guard<std::mutex> lock(parent.state_->mu);
      parent_canceled = parent.state_->canceled;
      if (!parent_canceled) {
        auto& kids = parent.state_->children;
        // Drop children that are gone so a long-lived parent stays small.
        kids.erase(std::remove_if(kids.begin(), kids.end(),
                                  [](const std::weak_ptr<State>& w) { return w.expired(); }),
                   kids.end());
        kids.push_back(s);
      }
    }
    if (parent_canceled) s->canceled = true;
  }
  return Context(std::move(s));
}

Context Context::WithCancel(const Context& parent) { return Derive(parent, std::nullopt); }

Context Context::WithDeadline(const Context& parent, SteadyTime deadline) {
  return Derive(parent, deadline);
}

Context Context::WithTimeout(const Context& parent, std::chrono::nanoseconds timeout) {
  return Derive(parent, std::chrono::steady_clock::now() +
                            std::chrono::duration_cast<SteadyTime::duration>(timeout));
}

Context Context::WithValue(const Context& parent, const void* key, std::shared_ptr<void> value) {
  Context c = Derive(parent, std::nullopt);
  // Set before the context is shared; never changed afterwards.
  c.state_->value_key = key;
  c.state_->value = std::move(value);
  return c;
}

std::shared_ptr<void> Context::Value(const void* key) const {
  for (const State* s = state_.get(); s != nullptr; s = s->parent.get()) {
    if (s->value_key == key && key != nullptr) return s->value;
  }
  return nullptr;
}

void Context::Cancel() const {
  if (state_) state_->CancelTree();
}

std::optional<Error> Context::Err() const {
  if (!state_) return std::nullopt;
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    if (state_->canceled) return CanceledError();
  }
  if (state_->deadline && std::chrono::steady_clock::now() >= *state_->deadline) {
    return DeadlineExceededError();
  }
  return std::nullopt;
}

Context::AfterDoneHandle Context::AfterDone(std::function<void()> fn) const {
  if (!state_) return AfterDoneHandle();
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    const bool expired = state_->deadline && std::chrono::steady_clock::now() >= *state_->deadline;
    if (!state_->canceled && !state_->fired && !expired) {
      const uint64_t id = ++state_->next_callback;
      state_->callbacks.emplace(id, std::move(fn));
      if (state_->deadline && !state_->on_timer) {
        state_->timer_key = State::Timer::Get().Add(*state_->deadline, state_);
        state_->on_timer = true;
      }
      return AfterDoneHandle(state_, id);
    }
  }
  fn();
  return AfterDoneHandle();
}

Context::AfterDoneHandle::AfterDoneHandle(AfterDoneHandle&& other) noexcept
    : state_(std::move(other.state_)), id_(other.id_) {}

Context::AfterDoneHandle& Context::AfterDoneHandle::operator=(AfterDoneHandle&& other) noexcept {
  if (this != &other) {
    Stop();
    state_ = std::move(other.state_);
    id_ = other.id_;
  }
  return *this;
}

bool Context::AfterDoneHandle::Stop() {
  std::shared_ptr<State> s = std::move(state_);
  if (!s) return false;
  std::unique_lock<std::mutex> lock(s->mu);
  if (s->callbacks.erase(id_) > 0) return true;
  // Started already: wait for it, unless this is the callback stopping
  // itself.
  if (s->running == id_ && s->runner != std::this_thread::get_id()) {
    s->callback_done.wait(lock, [&] { return s->running != id_; });
  }
  return false;
}

std::optional<SteadyTime> Context::Deadline() const {
  if (!state_) return std::nullopt;
  return state_->deadline;
}

bool Context::WaitUntil(SteadyTime until) const {
  if (!state_) {
    std::this_thread::sleep_until(until);
    return false;
  }
  SteadyTime limit = until;
  if (state_->deadline && *state_->deadline < limit) limit = *state_->deadline;
  {
    std::unique_lock<std::mutex> lock(state_->mu);
    state_->cv.wait_until(lock, limit, [&] { return state_->canceled; });
  }
  return Done();
}

}  // namespace tervak::base
