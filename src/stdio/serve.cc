/*
 * Runs an MCP server over the process's standard streams and settles how that run ended, plus a
 * stop-request watch that cancels a context. Input is read through InputReader, framed into
 * bounded lines, and answered through a writer whose Close does nothing. A failure counts as
 * success when the context was cancelled or the input had ended.
 */
#include "stdio/serve.h"

#include "mcp/line_reader.h"
#include "stdio/stdio.h"

namespace tervak::stdio {

base::Result<std::unique_ptr<StopOnSignal>> StopOnSignal::Start(platform::Env& env,
                                                                base::Context ctx) {
  std::unique_ptr<StopOnSignal> stop(new StopOnSignal(std::move(ctx)));
  StopOnSignal* self = stop.get();
  // The callback holds a raw pointer to the object; the watch that calls it is owned by that same
  // object.
  ASSIGN_OR_RETURN(stop->watch_, env.WatchStopRequests([self] {
    self->signalled_ = true;
    self->ctx_.Cancel();
  }));
  return stop;
}

base::Status ServeStandardStreams(platform::Env& env, mcp::Server& server,
                                  const base::Context& ctx) {
  ASSIGN_OR_RETURN(std::unique_ptr<platform::StandardInput> stdin_stream, env.OpenStandardInput());
  ASSIGN_OR_RETURN(std::unique_ptr<platform::StandardOutput> stdout_stream,
                   env.OpenStandardOutput());
  InputReader stdin_reader(stdin_stream.get());
  mcp::LimitedLineReadCloser input(mcp::BufferedReader(&stdin_reader, mcp::kBufferSize),
                                   &stdin_reader, mcp::kMaximumLineBytes);
  OutputWriter stdout_writer(stdout_stream.get());
  NopWriteCloser output(&stdout_writer);
  base::Status run = server.Run(ctx, &input, &output);
  // After cancellation, any failure counts as a clean end; so does one where the input had reached
  // EOF, whether or not the error carries the EOF tag.
  if (run.ok() || ctx.Done()) return base::Ok();
  if (run.error().Is(base::kTagEOF) || input.EndedAtEOF()) return base::Ok();
  return base::Error::Wrap("serve MCP over stdio", run.error());
}

}  // namespace tervak::stdio
