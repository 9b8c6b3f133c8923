// mcp: our Model Context Protocol server library: JSON-RPC 2.0 over a
// message reader and a writer, both protocol eras, tools with schemas and typed inputs,
// error results, middleware, elicitation and input-required results.
#ifndef TERVAK_MCP_TRANSPORT_H_
#define TERVAK_MCP_TRANSPORT_H_

#include <cstddef>
#include <string_view>

#include "base/result.h"
#include "json/value.h"

namespace tervak::mcp {

// ReadCloser is a byte stream, such as standard input, that a
// LimitedLineReadCloser (mcp/line_reader.h) frames into messages. Read
// returns a count of at least one byte, or an error; the end of input is
// base::EOFError() (tagged base::kTagEOF). Read is only ever called from one
// thread. Close may be called from another thread while a Read is blocked
// and must make that Read return an error soon.
class ReadCloser {
 public:
  virtual ~ReadCloser() = default;
  virtual base::Result<size_t> Read(char* buffer, size_t size) = 0;
  virtual base::Status Close() = 0;
};

// MessageReader is what the server reads a connection from: whole parsed
// messages, one per line, so that a large message is parsed once and never
// copied as text. ReadMessage is only ever called from one thread. Close
// may be called from another thread while a ReadMessage is blocked and must
// make it return an error soon.
class MessageReader {
 public:
  struct Message {
    // A string id of the message, or of each message of a batch, is a raw
    // text of the bytes the client wrote it in (json::Value::Raw), so that
    // a reply carries exactly the id of its request; so is the string
    // params.requestId of a notifications/cancelled, so that it names
    // exactly the call the client means.
    json::Value value;
    size_t line_bytes = 0;  // the length of the line it came from
  };
  virtual ~MessageReader() = default;
  // The next message, or the error that ends the input (the end of input
  // is base::EOFError()); once it fails it keeps failing.
  virtual base::Result<Message> ReadMessage() = 0;
  virtual base::Status Close() = 0;
};

// WriteCloser is where the server writes its messages. The server calls
// Write with one whole line (message and line feed) at a time, never from
// two threads at once, and Close once when it stops serving.
class WriteCloser {
 public:
  virtual ~WriteCloser() = default;
  virtual base::Status Write(std::string_view data) = 0;
  virtual base::Status Close() = 0;
};

}  // namespace tervak::mcp

#endif  // TERVAK_MCP_TRANSPORT_H_
