// base: Context, the cancellation and deadline signal that one request
// carries through every layer (MCP call -> server -> bridge).
#ifndef TERVAK_BASE_CONTEXT_H_
#define TERVAK_BASE_CONTEXT_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/error.h"

namespace tervak::base {

using SteadyTime = std::chrono::steady_clock::time_point;

// Context is a cheap, copyable handle onto shared cancellation state. A
// derived context is cancelled when its parent is, and its deadline is the
// earlier of its own and its parent's. All methods are thread-safe.
class Context {
  struct State;

 public:
  // The registration AfterDone returns. Destroying it (or Stop()) takes the
  // callback back: once Stop returns, the callback will not start, and if
  // it had started on another thread, Stop has waited for it to finish. So
  // Stop must not be called while holding a lock the callback takes.
  class AfterDoneHandle {
   public:
    AfterDoneHandle() = default;
    AfterDoneHandle(AfterDoneHandle&& other) noexcept;
    AfterDoneHandle& operator=(AfterDoneHandle&& other) noexcept;
    AfterDoneHandle(const AfterDoneHandle&) = delete;
    AfterDoneHandle& operator=(const AfterDoneHandle&) = delete;
    ~AfterDoneHandle() { Stop(); }

    // True when the callback was taken back before it started.
    bool Stop();

   private:
    friend class Context;
    AfterDoneHandle(std::shared_ptr<State> s, uint64_t id) : state_(std::move(s)), id_(id) {}
    std::shared_ptr<State> state_;
    uint64_t id_ = 0;
  };

  // A context that is never cancelled and has no deadline.
  static Context Background();

  // A child that can be cancelled by calling Cancel() on it (or on a copy).
  static Context WithCancel(const Context& parent);
  // A child with a deadline (and its own Cancel()).
  static Context WithDeadline(const Context& parent, SteadyTime deadline);
  static Context WithTimeout(const Context& parent, std::chrono::nanoseconds timeout);
  // A child that carries `value` under `key`, a key compared by address
  // (the address of a private variable or type tag), besides everything its
  // ancestors carry. It is cancelled with its parent.
  static Context WithValue(const Context& parent, const void* key, std::shared_ptr<void> value);

  // Cancels this context and its descendants. Idempotent; no-op on
  // Background.
  void Cancel() const;

  // nullopt while live; "context canceled" or "context deadline exceeded"
  // (tagged kTagCanceled / kTagDeadline) once done.
  std::optional<Error> Err() const;
  bool Done() const { return Err().has_value(); }

  std::optional<SteadyTime> Deadline() const;

  // Blocks until the context is done or `until` passes; returns Done().
  bool WaitUntil(SteadyTime until) const;
  bool WaitFor(std::chrono::nanoseconds d) const {
    return WaitUntil(std::chrono::steady_clock::now() + d);
  }
  // The value under `key` set nearest to this context, or nullptr.
  std::shared_ptr<void> Value(const void* key) const;

  // Runs `fn` once when this context is done: cancelled (itself or through
  // an ancestor) or past its deadline. A context that is done already runs
  // `fn` at once on the calling thread; Background never runs it. Otherwise
  // `fn` runs on the thread that cancels, or on a shared timer thread for a
  // deadline, so it must be quick and must not block: typically it takes a
  // waiter's lock and wakes its condition variable. Keep the handle for as
  // long as `fn` may run.
  [[nodiscard]] AfterDoneHandle AfterDone(std::function<void()> fn) const;

 private:
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  static Context Derive(const Context& parent, std::optional<SteadyTime> deadline);

  std::shared_ptr<State> state_;
};

Error CanceledError();
Error DeadlineExceededError();

}  // namespace tervak::base

#endif  // TERVAK_BASE_CONTEXT_H_
