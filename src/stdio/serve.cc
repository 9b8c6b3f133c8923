#include "stdio/serve.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "mcp/line_reader.h"
#include "platform/env.h"
#include "stdio/stdio.h"

namespace tervak::stdio {
namespace {

// The write end of the pipe the signal handler wakes the watcher through.
std::atomic<int> signal_pipe_write{-1};

extern "C" void OnStopSignal(int) {
  const int saved = errno;
  const int fd = signal_pipe_write.load();
  const char byte = 1;
  if (fd >= 0) (void)!write(fd, &byte, 1);
  errno = saved;
}

}  // namespace

struct StopOnSignal::Saved {
  struct sigaction interrupt {};
  struct sigaction terminate {};
};

base::Result<std::unique_ptr<StopOnSignal>> StopOnSignal::Start(base::Context ctx) {
  int signals[2];
  int stop[2];
  if (pipe2(signals, O_CLOEXEC | O_NONBLOCK) != 0) {
    return platform::ErrnoError("watch signals", errno);
  }
  if (pipe2(stop, O_CLOEXEC | O_NONBLOCK) != 0) {
    const int e = errno;
    close(signals[0]);
    close(signals[1]);
    return platform::ErrnoError("watch signals", e);
  }
  return std::unique_ptr<StopOnSignal>(new StopOnSignal(std::move(ctx), signals, stop));
}

StopOnSignal::StopOnSignal(base::Context ctx, const int signals[2], const int stop[2])
    : ctx_(std::move(ctx)),
      signals_{signals[0], signals[1]},
      stop_{stop[0], stop[1]},
      saved_(std::make_unique<Saved>()) {
  signal_pipe_write = signals_[1];
  struct sigaction sa {};
  sa.sa_handler = OnStopSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, &saved_->interrupt);
  sigaction(SIGTERM, &sa, &saved_->terminate);
  watcher_ = std::thread([this] { Watch(); });
}

StopOnSignal::~StopOnSignal() {
  sigaction(SIGINT, &saved_->interrupt, nullptr);
  sigaction(SIGTERM, &saved_->terminate, nullptr);
  signal_pipe_write = -1;
  const char byte = 1;
  (void)!write(stop_[1], &byte, 1);
  watcher_.join();
  for (int fd : {signals_[0], signals_[1], stop_[0], stop_[1]}) close(fd);
}

void StopOnSignal::Watch() {
  while (true) {
    pollfd fds[2] = {{signals_[0], POLLIN, 0}, {stop_[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    if (fds[0].revents != 0) {
      char buffer[16];
      while (read(signals_[0], buffer, sizeof buffer) > 0) {
      }
      signalled_ = true;
      ctx_.Cancel();
    }
  }
}

void WidenPipe(int fd) {
#if defined(F_SETPIPE_SZ) && defined(F_GETPIPE_SZ)
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) return;
  const int room = fcntl(fd, F_GETPIPE_SZ);
  if (room >= 0 && room < kPipeRoomBytes) (void)fcntl(fd, F_SETPIPE_SZ, kPipeRoomBytes);
#else
  (void)fd;
#endif
}

base::Status ServeStandardStreams(mcp::Server& server, const base::Context& ctx) {
  // A client that goes away must surface as a write error, never as a
  // signal that kills the process in the middle of a call.
  signal(SIGPIPE, SIG_IGN);
  WidenPipe(STDIN_FILENO);
  WidenPipe(STDOUT_FILENO);
  ASSIGN_OR_RETURN(std::unique_ptr<FileReader> stdin_reader,
                   FileReader::Open(STDIN_FILENO, "/dev/stdin"));
  mcp::LimitedLineReadCloser input(mcp::BufferedReader(stdin_reader.get(), mcp::kBufferSize),
                                   stdin_reader.get(), mcp::kMaximumLineBytes);
  FileWriter stdout_writer(STDOUT_FILENO, "/dev/stdout");
  NopWriteCloser output(&stdout_writer);
  base::Status run = server.Run(ctx, &input, &output);
  if (run.ok() || ctx.Done()) return base::Ok();
  if (run.error().Is(base::kTagEOF) || input.EndedAtEOF()) return base::Ok();
  return base::Error::Wrap("serve MCP over stdio", run.error());
}

}  // namespace tervak::stdio
