// stdio: the MCP server's ends of standard input and output: a reader that
// a close from another thread wakes, and writers for standard output, one
// of them never closed. The line framing is mcp/line_reader.h.
#ifndef TERVAK_STDIO_STDIO_H_
#define TERVAK_STDIO_STDIO_H_

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "mcp/transport.h"

namespace tervak::stdio {

// FileReader reads a file descriptor it does not own. Close, from any
// thread, makes a blocked Read return "read <name>: file already closed"
// at once (it waits in poll(2) beside a wake-up pipe); the descriptor
// itself stays open.
class FileReader final : public mcp::ReadCloser {
 public:
  // Fails only when the wake-up pipe cannot be made.
  static base::Result<std::unique_ptr<FileReader>> Open(int fd, std::string name);
  ~FileReader() override;
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;

  base::Result<size_t> Read(char* buffer, size_t size) override;
  base::Status Close() override;

 private:
  FileReader(int fd, std::string name, int wake_read, int wake_write);

  int fd_;
  std::string name_;
  int wake_read_;
  int wake_write_;
  std::atomic<bool> closed_{false};
};

// FileWriter writes whole buffers to a file descriptor it does not own,
// retrying interrupted and partial writes. A reader that went away gives
// "write <name>: broken pipe" (SIGPIPE must be ignored by the process).
// Close does nothing.
class FileWriter final : public mcp::WriteCloser {
 public:
  FileWriter(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  base::Status Write(std::string_view data) override;
  base::Status Close() override { return base::Ok(); }

 private:
  int fd_;
  std::string name_;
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
