/*
 * Implements an in-memory pipe as one byte buffer, data_, guarded by mu_, with cv_ woken after
 * every write and every close. Reader and Writer act on that shared state through their Pipe
 * pointer. ReadLine reads the same buffer directly, so a test can take out whole lines of what a
 * server wrote.
 */
#include "mcp/pipe_testing.h"

#include <algorithm>
#include <cstring>

#include "mcp/line_reader.h"

namespace tervak::mcp {

Pipe::Pipe() : reader_(this), writer_(this) {}

base::Result<size_t> Pipe::Reader::Read(char* buffer, size_t size) {
  std::unique_lock<std::mutex> lock(p_->mu_);
  // Wakes on data or on either end closing. A closed reading end fails the read even when bytes
  // remain.
  p_->cv_.wait(lock, [&] { return !p_->data_.empty() || p_->write_closed_ || p_->read_closed_; });
  if (p_->read_closed_) return base::Error("read from a closed pipe");
  // No bytes left and the writing end closed means end of input.
  if (p_->data_.empty()) return base::EOFError();
  size_t n = std::min(size, p_->data_.size());
  std::memcpy(buffer, p_->data_.data(), n);
  // Consumed bytes leave the front of the buffer, so no read ever returns them twice.
  p_->data_.erase(0, n);
  return n;
}

base::Status Pipe::Reader::Close() {
  {
    std::lock_guard<std::mutex> lock(p_->mu_);
    p_->read_closed_ = true;
  }
  p_->cv_.notify_all();
  return base::Ok();
}

base::Status Pipe::Writer::Write(std::string_view data) {
  {
    std::lock_guard<std::mutex> lock(p_->mu_);
    // The reading end is checked first, so a broken pipe reports that error even after the writer
    // has also closed.
    if (p_->read_closed_) return base::Error("write to a pipe whose reader is closed");
    if (p_->write_closed_) return base::Error("write to a closed pipe");
    p_->data_.append(data);
  }
  p_->cv_.notify_all();
  return base::Ok();
}

base::Status Pipe::Writer::Close() {
  {
    std::lock_guard<std::mutex> lock(p_->mu_);
    p_->write_closed_ = true;
  }
  p_->cv_.notify_all();
  return base::Ok();
}

base::Result<std::string> Pipe::ReadLine(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  // wait_for with a predicate returns false only when the time ran out with no line and neither
  // end closed.
  bool ready = cv_.wait_for(lock, timeout, [&] {
    return data_.find('\n') != std::string::npos || write_closed_ || read_closed_;
  });
  if (!ready) return base::Error("timed out");
  size_t nl = data_.find('\n');
  // Once either end has closed, the bytes left without a line feed come back as a final partial
  // line, or as end of input when there are none.
  if (nl == std::string::npos) {
    if (data_.empty()) return base::EOFError();
    std::string rest = std::move(data_);
    data_.clear();
    return rest;
  }
  // The returned line keeps its line feed.
  std::string line = data_.substr(0, nl + 1);
  data_.erase(0, nl + 1);
  return line;
}

base::Status ServePipe(Server& server, const base::Context& ctx, Pipe& in, WriteCloser* out) {
  LimitedLineReadCloser framed(BufferedReader(in.reader(), kBufferSize), in.reader(),
                               kMaximumLineBytes);
  return server.Run(ctx, &framed, out);
}

}  // namespace tervak::mcp
