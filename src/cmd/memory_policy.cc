#include "cmd/memory_policy.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "base/executor.h"
#include "json/discard.h"
#include "json/value.h"
#include "mcp/line_reader.h"
#include "platform/runtime.h"

namespace tervak::cmd {
namespace {

// A request line this long leaves a burst of freed heap behind once its
// call is answered.
constexpr size_t kLargeLine = size_t{256} << 10;

// How long calls that may grow the heap pause before freed heap goes back
// to the system.
constexpr std::chrono::milliseconds kTrimPause{200};
// Idle call threads end well within that pause, so that the small blocks
// each kept for itself are back in the heap when it is trimmed.
static_assert(base::Executor::kDefaultIdleLifetime <= kTrimPause / 2);

// Gives freed heap back to the system, so an idle server stays small after
// large documents, once calls have paused for a moment: a trim right
// after each call would make the next one fault in all of its pages again
// (for a 4 MiB document a fifth of the call). One thread for the whole
// process waits for the pause; it trims without locks held, since the trim
// walks the whole heap.
class FreedMemoryReleaser {
 public:
  static FreedMemoryReleaser& Get() {
    // Never destroyed: its thread waits for the process to end.
    static FreedMemoryReleaser* releaser = new FreedMemoryReleaser();
    return *releaser;
  }

  // A call starts that may grow the heap: no trim after a pause while it
  // runs. Returns the number of trims so far, for End: a call that saw one
  // run meanwhile (a trim at once, at another call's end) was counted in
  // what that trim left behind, and what it frees at its end is growth.
  uint64_t Begin() {
    std::lock_guard<std::mutex> lock(mu_);
    ++running_;
    return trims_.load(std::memory_order_relaxed);
  }

  // A call ended: trim once no call has run for kTrimPause, or at once
  // when the process holds more than kKeepBytes, so that the freed heap
  // kept for the next call stays bounded; that trim keeps kReserveBytes at
  // the top of the heap, where a large call's blocks end up once freed, so
  // that the next large call finds them still in memory. A short request
  // can still leave much freed heap behind (a large document read from a
  // plugin or a staged file), so any call after which the process holds
  // kGrowth more than after the last trim, or that was running while a
  // trim ran (`trims_at_start` is Trims() as it started), is followed by
  // the same trim.
  void End(bool large, uint64_t trims_at_start) {
    const size_t resident = ResidentBytes();
    const bool grown = large || trims_.load(std::memory_order_relaxed) != trims_at_start ||
                       resident >= resident_after_trim_.load(std::memory_order_relaxed) + kGrowth;
    const bool now = grown && resident > kKeepBytes;
    {
      std::lock_guard<std::mutex> lock(mu_);
      --running_;
      // The reserve a trim at once keeps goes back with the trim after
      // the pause.
      if (grown) due_ = std::chrono::steady_clock::now() + kTrimPause;
    }
    if (now) Trim(kReserveBytes);
    if (grown) wake_.notify_one();
  }

 private:
  static constexpr size_t kKeepBytes = size_t{40} << 20;
  static constexpr size_t kReserveBytes = size_t{16} << 20;
  static constexpr size_t kGrowth = size_t{2} << 20;

  // Gives freed heap back, all but `reserve` bytes at its top.
  void Trim(size_t reserve) {
    json::ReleaseSpareStorage();
    mcp::ReleaseSpareLineStorage();
    platform::TrimHeap(reserve);
    resident_after_trim_.store(ResidentBytes(), std::memory_order_relaxed);
    trims_.fetch_add(1, std::memory_order_relaxed);
  }

  // The process's resident set, or 0 when it cannot be read. Read after
  // every call, while the next request may already wait for this thread,
  // so it costs one read (platform::ResidentBytes).
  static size_t ResidentBytes() { return platform::ResidentBytes(); }

  // Its thread starts before serving, so that the threads a session uses
  // do not change with what its calls leave behind.
  FreedMemoryReleaser() : resident_after_trim_(ResidentBytes()) {
    thread_ = std::thread([this] { Run(); });
  }

  void Run() {
    std::unique_lock<std::mutex> lock(mu_);
    while (true) {
      wake_.wait(lock, [this] { return due_.has_value(); });
      const auto due = *due_;
      if (wake_.wait_until(lock, due, [&] { return due_ != due; })) continue;
      if (running_ > 0) {
        due_.reset();  // the running call's End() sets a new time
        continue;
      }
      due_.reset();
      lock.unlock();
      Trim(0);
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable wake_;
  int running_ = 0;
  std::optional<std::chrono::steady_clock::time_point> due_;
  std::thread thread_;
  std::atomic<size_t> resident_after_trim_;
  std::atomic<uint64_t> trims_{0};
};

}  // namespace

void SetServeHeapOptions() {
  // A document's large blocks (member arrays, encoded texts, the plugin's
  // answer) come from the heap, so the next call reuses pages already
  // faulted in: taking each from a fresh mapping and unmapping it when
  // freed cost half of a Pulvo set and a third of an Arvelo one. Blocks
  // past this size are mappings of their own. Fixing the threshold also
  // stops glibc from moving it, and the freed heap goes back to the system
  // once large calls pause (FreedMemoryReleaser), so an idle serve stays
  // small.
  platform::HeapOptions options;
  options.mmap_threshold = 32 * 1024 * 1024;
  // Setting that threshold also fixes the trim threshold at 128 KiB, so
  // freeing a large call's blocks at the top of the heap gave them back at
  // once and the next call faulted them in again; a small call even did so
  // each time. The freed top is kept instead, and goes back with the trim
  // once large calls pause, or at once when the process holds too much.
  options.trim_threshold = 64 * 1024 * 1024;
  // One heap for every thread: a request's tree is built on the reader
  // thread and the plugin's document on a call thread, and with a heap per
  // thread neither reuses what the other freed, so a large call held both.
  // Each thread's own cache still serves small blocks without the lock.
  options.arena_max = 1;
  platform::SetHeapOptions(options);
}

void InstallFreedMemoryRelease(mcp::Server& server) {
  // The heap as serving starts is what later growth is measured from.
  FreedMemoryReleaser& releaser = FreedMemoryReleaser::Get();
  server.SetCallHook([&releaser](const mcp::CallInfo& call) -> std::function<void()> {
    const bool large = call.request_bytes > kLargeLine;
    // The room its line was read into goes back as the call starts, so
    // that the call's own large blocks (the validator's records, a
    // plugin's request and answer) reuse those pages: kept through a
    // call that builds a large tree beside it, it left ten megabytes more
    // of the heap touched for a 5 MiB line.
    if (large) mcp::ReleaseSpareLineStorage();
    // A quick call runs on the reading thread, right after this: what it
    // discards is freed there once its reply is out, since that thread
    // builds the next request's tree, from memory still in its cache.
    std::shared_ptr<std::optional<json::FreeDiscardsHere>> here;
    if (call.quick) {
      here = std::make_shared<std::optional<json::FreeDiscardsHere>>(std::in_place);
    }
    // A short quick call answers from memory already held and leaves
    // nothing behind to measure. Any other call may grow the heap (a short
    // request can read a large document), and a trim while it runs would
    // give back what it is about to use.
    const bool counted = large || here == nullptr;
    if (!counted) {
      return [here] { here->reset(); };
    }
    const uint64_t trims = releaser.Begin();
    return [&releaser, large, here, trims] {
      if (here) here->reset();
      releaser.End(large, trims);
    };
  });
}

}  // namespace tervak::cmd
