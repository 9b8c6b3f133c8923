#include "base/executor.h"

#include <chrono>
#include <exception>
#include <memory>
#include <string>
#include <system_error>
#include <utility>

namespace tervak::base {
namespace {

// The executor whose worker this thread is, and whether its task holds a
// slot right now (false inside a BlockingScope).
thread_local Executor* t_executor = nullptr;
thread_local bool t_holds_slot = false;

constexpr std::chrono::microseconds kLookBeforeSleeping(50);

void* RunWorkerBody(void* arg) {
  std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(arg));
  (*body)();
  return nullptr;
}

}  // namespace

Executor::Worker::Worker(size_t stack_bytes, std::function<void()> body) {
  pthread_attr_t attr;
  if (int e = pthread_attr_init(&attr); e != 0) {
    throw std::system_error(e, std::generic_category(), "pthread_attr_init");
  }
  int e = pthread_attr_setstacksize(&attr, stack_bytes);
  auto* arg = new std::function<void()>(std::move(body));
  if (e == 0) e = pthread_create(&id_, &attr, &RunWorkerBody, arg);
  pthread_attr_destroy(&attr);
  if (e != 0) {
    delete arg;
    throw std::system_error(e, std::generic_category(), "pthread_create");
  }
  joinable_ = true;
}

Executor::Worker::Worker(Worker&& other) noexcept
    : id_(other.id_), joinable_(std::exchange(other.joinable_, false)) {}

Executor::Worker& Executor::Worker::operator=(Worker&& other) noexcept {
  if (this != &other) {
    if (joinable_) std::terminate();  // as std::thread: never drop a live thread
    id_ = other.id_;
    joinable_ = std::exchange(other.joinable_, false);
  }
  return *this;
}

Executor::Worker::~Worker() {
  if (joinable_) std::terminate();
}

void Executor::Worker::join() {
  if (!joinable_) return;
  pthread_join(id_, nullptr);
  joinable_ = false;
}

Executor::Executor(int max_running, std::chrono::milliseconds idle_lifetime)
    : max_running_(max_running < 1 ? 1 : max_running), idle_lifetime_(idle_lifetime) {}

Executor::~Executor() { Shutdown(); }

Executor* Executor::Current() { return t_executor; }

Status Executor::Submit(Task task) {
  std::unique_lock<std::mutex> lock(mu_);
  JoinExitedLocked(lock);
  if (shut_down_) return Error("executor is shut down");
  queue_.push_back(std::move(task));
  ++unfinished_;
  const int handoffs = DispatchLocked();
  if (handoffs >= 0 || running_ > 0 || blocked_ > 0) {
    lock.unlock();
    WakeIdle(handoffs);
    return Ok();
  }
  // No thread could be made and no task is left whose thread would take
  // this one later, so nothing else is queued either: take it back.
  queue_.pop_back();
  --unfinished_;
  changed_cv_.notify_all();
  return Error("start worker thread: resource temporarily unavailable");
}

int Executor::DispatchLocked() {
  int handoffs = 0;
  while (running_ < max_running_) {
    if (!returning_.empty()) {
      // Woken under the lock: it may leave as soon as it sees the grant.
      Returning* r = returning_.front();
      returning_.pop_front();
      ++running_;
      r->granted = true;
      r->cv.notify_one();
      continue;
    }
    if (queue_.empty()) break;
    if (static_cast<int>(handoff_.size()) < idle_) {
      handoff_.push_back(std::move(queue_.front()));
      handoff_ready_.store(handoff_.size(), std::memory_order_release);
      queue_.pop_front();
      ++running_;
      // A worker still looking takes it without a wake-up; waking a
      // sleeper as well would only have the two race for it.
      if (looking_ > 0) {
        --looking_;
        ++claimed_;
      } else {
        ++handoffs;
      }
      continue;
    }
    // The task is held apart so that a failed start leaves it queued.
    auto first = std::make_shared<Task>(std::move(queue_.front()));
    queue_.pop_front();
    threads_.emplace_back();
    auto self = std::prev(threads_.end());
    try {
      // The new thread waits for mu_ before it touches `self`.
      *self = Worker(kWorkerStackBytes, [this, first, self] { Work(first, self); });
    } catch (const std::system_error&) {
      threads_.erase(self);
      queue_.push_front(std::move(*first));
      return -1;
    }
    ++running_;
  }
  return handoffs;
}

void Executor::WakeIdle(int handoffs) {
  for (int i = 0; i < handoffs; ++i) idle_cv_.notify_one();
}

void Executor::Work(std::shared_ptr<Task> first, Threads::iterator self) {
  t_executor = this;
  std::unique_lock<std::mutex> lock(mu_);
  Task task = std::move(*first);
  first.reset();
  while (task) {
    t_holds_slot = true;
    lock.unlock();
    task();
    task = Task();  // its captures are released without the lock
    lock.lock();
    t_holds_slot = false;
    --unfinished_;
    if (unfinished_ == 0) changed_cv_.notify_all();
    // Keep the slot for the next queued task unless a returning one waits.
    if (returning_.empty() && !queue_.empty()) {
      task = std::move(queue_.front());
      queue_.pop_front();
      continue;
    }
    --running_;
    const int handoffs = DispatchLocked();
    if (handoffs > 0) {
      lock.unlock();
      WakeIdle(handoffs);
      lock.lock();
    }
    if (shut_down_ || idle_ >= max_running_) break;
    ++idle_;
    // Requests often come one after another: a worker that looks for the
    // next handoff for a moment takes it without a sleep and a wake-up.
    ++looking_;
    lock.unlock();
    const auto until = std::chrono::steady_clock::now() + kLookBeforeSleeping;
    while (handoff_ready_.load(std::memory_order_acquire) == 0 &&
           std::chrono::steady_clock::now() < until) {
    }
    lock.lock();
    // Lookers are alike: whichever comes back first stands for a claimed
    // one. A claimed handoff is still there unless an idle worker took it
    // meanwhile, and then it needs nobody.
    if (claimed_ > 0) {
      --claimed_;
    } else {
      --looking_;
    }
    idle_cv_.wait_for(lock, idle_lifetime_, [&] { return !handoff_.empty() || shut_down_; });
    --idle_;
    // A waiting handoff comes before shutting down; without one, the wait
    // ended by shutdown or by the idle lifetime.
    if (handoff_.empty()) break;
    task = std::move(handoff_.front());
    handoff_.pop_front();
    handoff_ready_.store(handoff_.size(), std::memory_order_release);
  }
  exited_.splice(exited_.end(), threads_, self);
  changed_cv_.notify_all();
}

void Executor::Shutdown() {
  std::unique_lock<std::mutex> lock(mu_);
  shut_down_ = true;
  idle_cv_.notify_all();
  changed_cv_.wait(lock, [&] { return unfinished_ == 0; });
  idle_cv_.notify_all();
  changed_cv_.wait(lock, [&] { return threads_.empty(); });
  JoinExitedLocked(lock);
}

void Executor::JoinExitedLocked(std::unique_lock<std::mutex>& lock) {
  if (exited_.empty()) return;
  Threads done;
  done.swap(exited_);
  lock.unlock();
  // Each has left its loop already; join only waits for it to return.
  for (Worker& t : done) t.join();
  lock.lock();
}

Executor::BlockingScope::BlockingScope() {
  if (t_executor == nullptr || !t_holds_slot) return;
  released_ = t_executor;
  t_holds_slot = false;
  std::unique_lock<std::mutex> lock(released_->mu_);
  --released_->running_;
  ++released_->blocked_;
  const int handoffs = released_->DispatchLocked();
  lock.unlock();
  released_->WakeIdle(handoffs);
}

Executor::BlockingScope::~BlockingScope() {
  if (released_ == nullptr) return;
  Executor& e = *released_;
  std::unique_lock<std::mutex> lock(e.mu_);
  if (e.running_ < e.max_running_ && e.returning_.empty()) {
    ++e.running_;
  } else {
    Returning me;
    e.returning_.push_back(&me);
    me.cv.wait(lock, [&] { return me.granted; });
  }
  --e.blocked_;
  t_holds_slot = true;
}

}  // namespace tervak::base
