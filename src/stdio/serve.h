// stdio: serving an MCP server over the process's standard input and
// output, and stopping it on SIGINT or SIGTERM.
#ifndef TERVAK_STDIO_SERVE_H_
#define TERVAK_STDIO_SERVE_H_

#include <atomic>
#include <memory>
#include <thread>

#include "base/context.h"
#include "base/result.h"
#include "mcp/server.h"

namespace tervak::stdio {

// Cancels a context on SIGINT or SIGTERM for as long as it lives (a
// self-pipe wakes a watcher thread, since a signal handler may not take
// locks); the earlier dispositions come back when it is destroyed. Only one
// may live at a time.
class StopOnSignal {
 public:
  static base::Result<std::unique_ptr<StopOnSignal>> Start(base::Context ctx);
  ~StopOnSignal();
  StopOnSignal(const StopOnSignal&) = delete;
  StopOnSignal& operator=(const StopOnSignal&) = delete;

  // Whether a signal arrived.
  bool Signalled() const { return signalled_.load(); }

 private:
  StopOnSignal(base::Context ctx, const int signals[2], const int stop[2]);
  void Watch();

  base::Context ctx_;
  int signals_[2];
  int stop_[2];
  struct Saved;
  std::unique_ptr<Saved> saved_;
  std::atomic<bool> signalled_{false};
  std::thread watcher_;
};

// The room WidenPipe asks for.
inline constexpr int kPipeRoomBytes = 1 << 20;

// When `fd` is a pipe with less room than kPipeRoomBytes, asks for that
// much: a message of megabytes then goes through in one write instead of
// 64 KiB at a time, with the other side woken for each piece. The pipe
// holds memory only for what waits in it. A refusal (the system's limits)
// leaves the pipe as it was.
void WidenPipe(int fd);

// Serves `server` over standard input (framed by LimitedLineReadCloser,
// 65,536-byte buffer, 5,242,880-byte lines) and standard output (never
// closed), both widened when they are pipes (WidenPipe), until the input
// ends or fails or `ctx` is cancelled; calls
// still running are waited for. Succeeds when the run ends cleanly, when
// `ctx` was cancelled (a signal), or when the input had ended; otherwise
// fails with "serve MCP over stdio: %w". SIGPIPE is ignored from here on.
base::Status ServeStandardStreams(mcp::Server& server, const base::Context& ctx);

}  // namespace tervak::stdio

#endif  // TERVAK_STDIO_SERVE_H_
