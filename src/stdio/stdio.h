// stdio: the MCP server's ends of standard input and output: the
// platform's standard streams as the MCP library's reader and writer, and
// a writer that is never closed. The line framing is mcp/line_reader.h.
#ifndef TERVAK_STDIO_STDIO_H_
#define TERVAK_STDIO_STDIO_H_

#include <string_view>

#include "base/result.h"
#include "mcp/transport.h"
#include "platform/env.h"

namespace tervak::stdio {

// InputReader reads a platform::StandardInput it does not own. Close, from
// any thread, makes a blocked Read return "read <name>: file already
// closed" at once; standard input itself stays open.
class InputReader final : public mcp::ReadCloser {
 public:
  explicit InputReader(platform::StandardInput* input) : input_(input) {}
  base::Result<size_t> Read(char* buffer, size_t size) override {
    return input_->Read(buffer, size);
  }
  base::Status Close() override { return input_->Close(); }

 private:
  platform::StandardInput* input_;
};

// OutputWriter writes whole buffers to a platform::StandardOutput it does
// not own. A reader that went away gives "write <name>: broken pipe".
// Close does nothing.
class OutputWriter final : public mcp::WriteCloser {
 public:
  explicit OutputWriter(platform::StandardOutput* output) : output_(output) {}
  base::Status Write(std::string_view data) override { return output_->Write(data); }
  base::Status Close() override { return base::Ok(); }

 private:
  platform::StandardOutput* output_;
};

// NopWriteCloser forwards writes and ignores Close, so the MCP library
// closing its connection never closes standard output.
class NopWriteCloser final : public mcp::WriteCloser {
 public:
  explicit NopWriteCloser(mcp::WriteCloser* writer) : writer_(writer) {}
  base::Status Write(std::string_view data) override { return writer_->Write(data); }
  base::Status Close() override { return base::Ok(); }

 private:
  mcp::WriteCloser* writer_;
};

}  // namespace tervak::stdio

#endif  // TERVAK_STDIO_STDIO_H_
