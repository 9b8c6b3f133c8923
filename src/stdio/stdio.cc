/*
 * Implements a file reader whose blocking Read can be woken by Close from another thread, and a
 * writer that pushes out whole buffers. Read polls the file together with a private pipe; Close
 * writes one byte to that pipe and sets a flag, and either ends the wait with a "file already
 * closed" error. Write loops over short writes, interrupted calls and non-blocking descriptors
 * until every byte is written.
 */
#include "stdio/stdio.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "platform/env.h"

namespace tervak::stdio {

// ---------------------------------------------------------------------------
// FileReader.

base::Result<std::unique_ptr<FileReader>> FileReader::Open(int fd, std::string name) {
  int wake[2];
  // Non-blocking ends keep Close's one-byte write from ever blocking; close-on-exec keeps them out
  // of child processes.
  if (pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    return platform::ErrnoError("make wake-up pipe for " + name, errno);
  }
  return std::unique_ptr<FileReader>(new FileReader(fd, std::move(name), wake[0], wake[1]));
}

FileReader::FileReader(int fd, std::string name, int wake_read, int wake_write)
    : fd_(fd), name_(std::move(name)), wake_read_(wake_read), wake_write_(wake_write) {}

// Only the wake pipe is closed here; fd_ is left open.
FileReader::~FileReader() {
  close(wake_read_);
  close(wake_write_);
}

base::Result<size_t> FileReader::Read(char* buffer, size_t size) {
  while (true) {
    if (closed_) return base::Error("read " + name_ + ": file already closed");
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_read_, POLLIN, 0}};
    // Waits with no timeout for data on the file or the wake byte; a signal interrupting poll
    // restarts the wait.
    int n = poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return platform::ErrnoError("read " + name_, errno);
    }
    // Close wins even when data is also ready, so no more input is consumed after it.
    if (fds[1].revents != 0 || closed_) {
      return base::Error("read " + name_ + ": file already closed");
    }
    if (fds[0].revents == 0) continue;
    ssize_t r = read(fd_, buffer, size);
    if (r > 0) return static_cast<size_t>(r);
    // A zero-byte read is end of file.
    if (r == 0) return base::EOFError();
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
    return platform::ErrnoError("read " + name_, errno);
  }
}

base::Status FileReader::Close() {
  // exchange lets only the first Close write the wake byte.
  if (!closed_.exchange(true)) {
    const char byte = 1;
    // The pipe only wakes the reader; a full pipe is already awake.
    (void)!write(wake_write_, &byte, 1);
  }
  return base::Ok();
}

// ---------------------------------------------------------------------------
// FileWriter.

base::Status FileWriter::Write(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        // A non-blocking descriptor handed to us: wait until it drains.
        pollfd p{fd_, POLLOUT, 0};
        (void)poll(&p, 1, -1);
        continue;
      }
      return platform::ErrnoError("write " + name_, errno);
    }
    // A short write drops just the bytes written and loops for the rest.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return base::Ok();
}

}  // namespace tervak::stdio
