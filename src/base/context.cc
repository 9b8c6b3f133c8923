#include "base/context.h"

#include <algorithm>

namespace tervak::base {

struct Context::State {
  std::mutex mu;
  std::condition_variable cv;
  bool canceled = false;
  std::optional<SteadyTime> deadline;
  std::shared_ptr<State> parent;
  const void* value_key = nullptr;
  std::shared_ptr<void> value;
  std::vector<std::weak_ptr<State>> children;

  void CancelTree() {
    std::vector<std::weak_ptr<State>> kids;
    {
      std::lock_guard<std::mutex> lock(mu);
      if (canceled) return;
      canceled = true;
      kids.swap(children);
    }
    cv.notify_all();
    for (auto& weak : kids) {
      if (auto child = weak.lock()) child->CancelTree();
    }
  }
};

Error CanceledError() {
  return Error::Tagged(std::string(kTagCanceled), "context canceled");
}

Error DeadlineExceededError() {
  return Error::Tagged(std::string(kTagDeadline), "context deadline exceeded");
}

Context Context::Background() { return Context(nullptr); }

Context Context::Derive(const Context& parent,
                        std::optional<SteadyTime> deadline) {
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
                                  [](const std::weak_ptr<State>& w) {
                                    return w.expired();
                                  }),
                   kids.end());
        kids.push_back(s);
      }
    }
    if (parent_canceled) s->canceled = true;
  }
  return Context(std::move(s));
}

Context Context::WithCancel(const Context& parent) {
  return Derive(parent, std::nullopt);
}

Context Context::WithDeadline(const Context& parent, SteadyTime deadline) {
  return Derive(parent, deadline);
}

Context Context::WithTimeout(const Context& parent,
                             std::chrono::nanoseconds timeout) {
  return Derive(parent, std::chrono::steady_clock::now() +
                            std::chrono::duration_cast<SteadyTime::duration>(timeout));
}

Context Context::WithValue(const Context& parent, const void* key,
                           std::shared_ptr<void> value) {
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
