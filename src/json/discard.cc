#include "json/discard.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace tervak::json {
namespace {

// One thread for the process, started when first needed, freeing in the
// order things were handed over.
class Discarder {
 public:
  static Discarder& Get() {
    // Never destroyed: its thread may still be freeing as the process exits.
    static Discarder* discarder = new Discarder();
    return *discarder;
  }

  void Add(std::function<void()> job) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      jobs_.push_back(std::move(job));
      ++added_;
      if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
    }
    wake_.notify_one();
  }

  void Wait() {
    std::unique_lock<std::mutex> lock(mu_);
    const uint64_t target = added_;
    done_cv_.wait(lock, [&] { return finished_ >= target; });
  }

 private:
  Discarder() = default;

  void Run() {
    std::unique_lock<std::mutex> lock(mu_);
    while (true) {
      wake_.wait(lock, [this] { return !jobs_.empty(); });
      std::function<void()> job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      job = nullptr;  // whatever it holds is freed here, off the lock
      lock.lock();
      ++finished_;
      done_cv_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable wake_;
  std::condition_variable done_cv_;
  std::deque<std::function<void()>> jobs_;
  uint64_t added_ = 0;
  uint64_t finished_ = 0;
  std::thread thread_;
};

// What this thread's open FreeDiscardsHere scopes keep.
struct KeptHere {
  int depth = 0;
  std::vector<std::function<void()>> jobs;
};
thread_local KeptHere kept_here;

}  // namespace

void DiscardLater(Value v) {
  if (!v.is_array() && !v.is_object() && !v.is_string() && !v.is_number() && !v.is_raw()) {
    return;  // null and bool hold no storage
  }
  // std::function needs a copyable callable: the value rides in a shared
  // holder.
  auto held = std::make_shared<Value>(std::move(v));
  DiscardLater(std::function<void()>([held = std::move(held)]() mutable { held.reset(); }));
}

void DiscardLater(std::function<void()> done) {
  if (!done) return;
  if (kept_here.depth > 0) {
    kept_here.jobs.push_back(std::move(done));
    return;
  }
  Discarder::Get().Add(std::move(done));
}

FreeDiscardsHere::FreeDiscardsHere() { ++kept_here.depth; }

FreeDiscardsHere::~FreeDiscardsHere() {
  if (--kept_here.depth > 0) return;
  // Taken out first (which leaves the list empty): a job may itself
  // discard, which then goes to the discarding thread.
  std::vector<std::function<void()>> jobs = std::move(kept_here.jobs);
  for (std::function<void()>& job : jobs) {
    job();
    job = nullptr;
  }
}

void WaitForDiscards() { Discarder::Get().Wait(); }

}  // namespace tervak::json
