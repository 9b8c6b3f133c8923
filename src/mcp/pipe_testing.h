// mcp (test-only): an in-process pipe, for serving a connection inside one
// program (tests, benchmarks, fuzzers): what is written to its writing end
// is read from its reading end.
#ifndef TERVAK_MCP_PIPE_TESTING_H_
#define TERVAK_MCP_PIPE_TESTING_H_

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include "base/context.h"
#include "mcp/server.h"
#include "mcp/transport.h"

namespace tervak::mcp {

// Pipe is thread-safe. Closing the writing end makes reads return
// base::EOFError() once the data is drained; closing the reading end makes
// a blocked read fail and every later write fail, as a broken pipe does.
class Pipe {
 public:
  Pipe();
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;

  ReadCloser* reader() { return &reader_; }
  WriteCloser* writer() { return &writer_; }

  // Reads up to and including the next line feed; EOF when the writing end
  // is closed and nothing is left; "timed out" when nothing came in time.
  base::Result<std::string> ReadLine(
      std::chrono::milliseconds timeout = std::chrono::milliseconds(10000));

 private:
  class Reader final : public ReadCloser {
   public:
    explicit Reader(Pipe* p) : p_(p) {}
    base::Result<size_t> Read(char* buffer, size_t size) override;
    base::Status Close() override;

   private:
    Pipe* p_;
  };
  class Writer final : public WriteCloser {
   public:
    explicit Writer(Pipe* p) : p_(p) {}
    base::Status Write(std::string_view data) override;
    base::Status Close() override;

   private:
    Pipe* p_;
  };

  std::mutex mu_;
  std::condition_variable cv_;
  std::string data_;
  bool write_closed_ = false;
  bool read_closed_ = false;
  Reader reader_;
  Writer writer_;
};

// Serves `server` on one connection that reads `in` framed as `serve` frames
// standard input (LimitedLineReadCloser, kBufferSize, kMaximumLineBytes)
// and writes `out`; returns what Server::Run returns.
base::Status ServePipe(Server& server, const base::Context& ctx, Pipe& in, WriteCloser* out);

}  // namespace tervak::mcp

#endif  // TERVAK_MCP_PIPE_TESTING_H_
