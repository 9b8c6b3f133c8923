// mcp: the line framing every connection of the server reads through: one
// valid JSON value per line, each line at most a given length, read through
// one fixed buffer. `serve` frames standard input with it; tests frame an
// in-process pipe with it.
#ifndef TERVAK_MCP_LINE_READER_H_
#define TERVAK_MCP_LINE_READER_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "mcp/transport.h"

namespace tervak::mcp {

// The longest line `serve` accepts, not counting its line feed.
inline constexpr int64_t kMaximumLineBytes = 5242880;
// The size of the buffer standard input is read through.
inline constexpr size_t kBufferSize = 65536;

// Frees the room kept from the last long line that a LimitedLineReadCloser
// read (at most one line's, kept so the next long line reuses it), so
// that an idle process can give it back to the system. Safe to call at any
// time from any thread.
void ReleaseSpareLineStorage();

// Tags of the two framing errors.
inline constexpr std::string_view kTagLineTooLong = "mcp.line_too_long";
inline constexpr std::string_view kTagInvalidLine = "mcp.invalid_line";

// "MCP message exceeds the configured byte limit (<max> bytes)".
base::Error LineTooLongError(int64_t maximum_line_bytes);
// "MCP stdio input must contain one valid JSON message per line".
base::Error InvalidLineError();

// BufferedReader reads its source through one fixed buffer and hands out
// stretches of it, as a line reader needs them.
class BufferedReader {
 public:
  BufferedReader(ReadCloser* source, size_t size = kBufferSize);

  struct Stretch {
    std::string_view data;             // valid until the next call
    bool full = false;                 // ended only because the buffer was full
    std::optional<base::Error> error;  // ended because the input failed
  };
  // The next stretch up to and including a line feed; it also ends when
  // the buffer is full or the source fails (then `error` is set, and
  // `data` holds what came before the failure).
  Stretch ReadStretch();

 private:
  ReadCloser* source_;
  // Left uninitialised: only the bytes read are ever looked at, so a
  // buffer far larger than the messages costs no pages until lines fill it.
  std::unique_ptr<char[]> buffer_;
  size_t size_;
  size_t start_ = 0;
  size_t end_ = 0;
  std::optional<base::Error> error_;
};

// LimitedLineReadCloser hands standard input to the MCP library one
// validated line at a time:
//   - a line (not counting its line feed) longer than the maximum fails
//     with LineTooLongError, checked before each stretch is added, so an
//     overlong line never occupies more than the maximum plus one buffer;
//   - a line that is not exactly one valid JSON value with only JSON white
//     space around it (a blank line, two values on one line) fails with
//     InvalidLineError;
//   - otherwise the whole line as read, white space and line feed included,
//     is returned over as many reads as the caller's buffer needs; one read
//     never returns bytes of two lines.
// A valid last line without a line feed is delivered before the end of
// input. Both framing errors, and an input error, are sticky: every later
// read returns the same error. Read is for one thread; EndedAtEOF may be
// read from any.
class LimitedLineReadCloser final : public ReadCloser, public MessageReader {
 public:
  LimitedLineReadCloser(BufferedReader reader, ReadCloser* closer, int64_t maximum_line_bytes);

  base::Result<size_t> Read(char* buffer, size_t size) override;
  // The same framing, one parsed line at a time: the MCP server takes
  // these, so a line is parsed once and its text is never handed on. A
  // string id, and a cancellation's string params.requestId, keep their
  // own bytes (MessageReader::Message); one that is not valid UTF-8 keeps
  // its decoded value instead. Not to be mixed with Read on one reader.
  base::Result<Message> ReadMessage() override;
  // Closes `closer`.
  base::Status Close() override;
  // Whether the underlying input reported its end.
  bool EndedAtEOF() const { return reached_eof_.load(); }

 private:
  // The next whole line (line feed and white space kept) under the length
  // limit, or the sticky error.
  base::Status NextLine(std::string* line);

  BufferedReader reader_;
  ReadCloser* closer_;
  int64_t maximum_line_bytes_;
  std::string pending_;
  size_t pending_offset_ = 0;
  std::optional<base::Error> pending_error_;
  std::atomic<bool> reached_eof_{false};
};

}  // namespace tervak::mcp

#endif  // TERVAK_MCP_LINE_READER_H_
