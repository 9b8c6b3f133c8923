// stdio: serving an MCP server over the process's standard input and
// output, and stopping it when the process is asked to stop (SIGINT or
// SIGTERM; Ctrl+C, Ctrl+Break or the console's closing on Windows).
#ifndef TERVAK_STDIO_SERVE_H_
#define TERVAK_STDIO_SERVE_H_

#include <atomic>
#include <memory>

#include "base/context.h"
#include "base/result.h"
#include "mcp/server.h"
#include "platform/env.h"

namespace tervak::stdio {

// Cancels a context when the process is asked to stop, for as long as it
// lives (Env::WatchStopRequests); the requests' earlier handling comes
// back when it is destroyed. Only one may live at a time.
class StopOnSignal {
 public:
  // Error: "watch signals: ...".
  static base::Result<std::unique_ptr<StopOnSignal>> Start(platform::Env& env, base::Context ctx);
  StopOnSignal(const StopOnSignal&) = delete;
  StopOnSignal& operator=(const StopOnSignal&) = delete;

  // Whether a request to stop arrived.
  bool Signalled() const { return signalled_.load(); }

 private:
  explicit StopOnSignal(base::Context ctx) : ctx_(std::move(ctx)) {}

  base::Context ctx_;
  std::atomic<bool> signalled_{false};
  // Last, so that it ends first: no callback runs once it is gone.
  std::unique_ptr<platform::StopRequestWatch> watch_;
};

// Serves `server` over `env`'s standard input (framed by
// LimitedLineReadCloser, 65,536-byte buffer, 5,242,880-byte lines) and
// standard output (never closed), until the input ends or fails or `ctx`
// is cancelled; calls still running are waited for. Succeeds when the run
// ends cleanly, when `ctx` was cancelled (a signal), or when the input had
// ended; otherwise fails with "serve MCP over stdio: %w". A write to a
// client that went away is an error from here on, never a signal.
base::Status ServeStandardStreams(platform::Env& env, mcp::Server& server,
                                  const base::Context& ctx);

}  // namespace tervak::stdio

#endif  // TERVAK_STDIO_SERVE_H_
