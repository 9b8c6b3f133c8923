/*
 * Tests LimitedLineReadCloser through both of its ways of reading, Read and ReadMessage, feeding
 * it from an in-memory source that hands out its data in small chunks and then fails with a chosen
 * error. Table tests with a limit of 8 bytes check which lines pass or fail, that errors repeat,
 * and whether the end of input was reached. Other tests check that string ids and a cancellation's
 * requestId keep their written bytes, and that a line read over several Reads never takes bytes of
 * the next. They also check that reused room for long lines, even across two threads, leaks no
 * earlier bytes, and that the full serve limit holds.
 */
#include "mcp/line_reader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "base/testing/matchers.h"
#include "json/reader.h"
#include "json/writer.h"

namespace tervak::mcp {
namespace {

using base::testing::IsOk;

// A source that hands out `data` at most `chunk` bytes at a time, then
// fails with `end` (EOF by default).
class StringSource final : public ReadCloser {
 public:
  // The default chunk is large enough that most inputs arrive in one read; a small chunk such as 3
  // splits lines across reads, so the reader must join stretches.
  StringSource(std::string data, size_t chunk = 1 << 20, base::Error end = base::EOFError())
      : data_(std::move(data)), chunk_(chunk), end_(std::move(end)) {}
  base::Result<size_t> Read(char* buffer, size_t size) override {
    // Once all data is handed out, every later call returns `end_` again, so the source repeats
    // its own error just as a real input would.
    if (offset_ == data_.size()) return end_;
    // The bytes taken are the smallest of the caller's room, the chunk and what is left: with
    // chunk 3 and "{}\n[1]\n", the reads give "{}\n", "[1]" and "\n".
    size_t n = std::min({size, chunk_, data_.size() - offset_});
    std::memcpy(buffer, data_.data() + offset_, n);
    offset_ += n;
    return n;
  }
  base::Status Close() override {
    // Counting closes lets a test check that closing the framer reaches the source exactly once.
    ++closes;
    return base::Ok();
  }
  int closes = 0;

 private:
  std::string data_;
  size_t chunk_;
  size_t offset_ = 0;
  base::Error end_;
};

// Every read of the framer, as text: a line's bytes, or "!" and the error.
std::vector<std::string> Reads(LimitedLineReadCloser& r, size_t buffer_size, int max_reads = 12) {
  std::vector<std::string> out;
  std::vector<char> buffer(buffer_size);
  // The loop is bounded by `max_reads` and ends early only after two equal errors in a row, which
  // is the proof that an error is sticky: "{}\n" then "!EOF", "!EOF" stops after three reads.
  for (int i = 0; i < max_reads; ++i) {
    base::Result<size_t> n = r.Read(buffer.data(), buffer.size());
    if (!n.ok()) {
      out.push_back("!" + n.error().text());
      // Error entries all begin with "!", so a line's bytes can never be mistaken for a repeated
      // error.
      if (out.size() >= 2 && out[out.size() - 2] == out.back()) break;
      continue;
    }
    out.emplace_back(buffer.data(), *n);
  }
  return out;
}

// Every message the framer hands the server, written compactly, or "!" and
// the error.
std::vector<std::string> Messages(LimitedLineReadCloser& r, int max_reads = 12) {
  std::vector<std::string> out;
  for (int i = 0; i < max_reads; ++i) {
    base::Result<MessageReader::Message> m = r.ReadMessage();
    if (!m.ok()) {
      out.push_back("!" + m.error().text());
      // As in Reads: two equal errors in a row end the list, so a sticky error shows exactly
      // twice.
      if (out.size() >= 2 && out[out.size() - 2] == out.back()) break;
      continue;
    }
    // Writing compactly makes the expected text independent of the white space the line carried.
    out.push_back(json::Write(m->value).value());
  }
  return out;
}

// These texts match LineTooLongError(8) and InvalidLineError, since every Framing row uses a limit
// of 8.
const std::string kTooLong = "!MCP message exceeds the configured byte limit (8 bytes)";
const std::string kInvalid = "!MCP stdio input must contain one valid JSON message per line";

TEST(LimitedLineReadCloserTest, Framing) {
  // The limit counts the line without its line feed: "\"123456\"" is 8 bytes and passes,
  // "\"1234567\"" is 9 and fails, and "\"123456\"\r" is also 9, because a carriage return is
  // counted like any other byte.
  struct Row {
    std::string name;
    std::string input;
    size_t buffer;  // the BufferedReader's size
    std::vector<std::string> reads;
    bool eof;
  } rows[] = {
      {"two lines", "{}\n[1]\n", 64, {"{}\n", "[1]\n", "!EOF", "!EOF"}, true},
      {"white space and CR kept", " {} \r\n", 64, {" {} \r\n", "!EOF", "!EOF"}, true},
      {"last line without line feed", "{}\n\"ab\"", 64, {"{}\n", "\"ab\"", "!EOF", "!EOF"}, true},
      {"exactly the limit", "\"123456\"\n", 64, {"\"123456\"\n", "!EOF", "!EOF"}, true},
      {"exactly the limit over several stretches",
       "\"123456\"\n",
       4,
       {"\"123456\"\n", "!EOF", "!EOF"},
       true},
      {"one byte over", "\"1234567\"\n", 64, {kTooLong, kTooLong}, false},
      {"one byte over, gathered stretch by stretch",
       "\"1234567\"\n",
       4,
       {kTooLong, kTooLong},
       false},
      {"carriage return counts", "\"123456\"\r\n", 64, {kTooLong, kTooLong}, false},
      {"overlong last line", "{}\n\"1234567\"", 64, {"{}\n", kTooLong, kTooLong}, false},
      {"blank line", "{}\n\n{}\n", 64, {"{}\n", kInvalid, kInvalid}, false},
      {"spaces only", "  \t\n", 64, {kInvalid, kInvalid}, false},
      {"two values on one line", "{} {}\n", 64, {kInvalid, kInvalid}, false},
      {"not JSON", "hello\n", 64, {kInvalid, kInvalid}, false},
      {"last line of spaces at end of input", "{}\n   ", 64, {"{}\n", kInvalid, kInvalid}, true},
      {"invalid last line at end of input", "{}\n{", 64, {"{}\n", kInvalid, kInvalid}, true},
      {"empty input", "", 64, {"!EOF", "!EOF"}, true},
      {"lone surrogate escape", "\"\\ud800\"\n", 64, {"\"\\ud800\"\n", "!EOF", "!EOF"}, true},
      {"syntax error", "[1,]\n{}\n", 64, {kInvalid, kInvalid}, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Chunks of 3 from the source and a buffer of 4 in the reader mean a line reaches the framer
    // in several stretches, so the length check is exercised stretch by stretch.
    StringSource source(row.input, 3);
    LimitedLineReadCloser r(BufferedReader(&source, row.buffer), &source, 8);
    EXPECT_EQ(Reads(r, 100), row.reads);
    // A framing error stops reading before the end of input is seen, so `eof` is false for those
    // rows. When an invalid last line can only be judged once the input has ended, `eof` is true.
    EXPECT_EQ(r.EndedAtEOF(), row.eof);

    // The same framing when the server takes parsed messages: each line
    // arrives as its value, and every error is the same.
    std::vector<std::string> messages;
    for (const std::string& read : row.reads) {
      // The expected messages come from the expected reads: each line is parsed and written
      // compactly, and each error string is kept as it is.
      messages.push_back(read[0] == '!' ? read : json::Write(json::Parse(read).value()).value());
    }
    // A line longer than the buffer is read as it arrives, in pieces as
    // small as two bytes: still the same values and errors.
    for (size_t buffer : {row.buffer, size_t{2}}) {
      SCOPED_TRACE(buffer);
      StringSource again(row.input, 3);
      // A fresh source is needed for each pass, because a StringSource is used up by reading.
      LimitedLineReadCloser m(BufferedReader(&again, buffer), &again, 8);
      EXPECT_EQ(Messages(m), messages);
      EXPECT_EQ(m.EndedAtEOF(), row.eof);
    }
  }
}

// A message's string id keeps the bytes it was written in, as a raw text;
// nothing else in the message does.
TEST(LimitedLineReadCloserTest, StringIDsKeepTheirBytes) {
  struct Row {
    std::string name;
    std::string line;
    // The expected text of `id` after writing; an empty string means the message has no top-level
    // id.
    std::string id;  // the message's id as written back; empty: no id
    json::Kind kind;
  } rows[] = {
      {"escapes", R"({"id":"\ud800\u00e9\/"})", R"("\ud800\u00e9\/")", json::Kind::kRaw},
      {"plain", R"({"id":"abc"})", R"("abc")", json::Kind::kRaw},
      {"number", R"({"id":1e2})", "1e2", json::Kind::kNumber},
      {"not a string or number", R"({"id":["\ud800"]})", "[\"\xEF\xBF\xBD\"]", json::Kind::kArray},
      {"invalid UTF-8", "{\"id\":\"\xFF\"}", "\"\xEF\xBF\xBD\"", json::Kind::kString},
      {"last of a repeated key", R"({"id":"\udfff","id":"\ud800"})", R"("\ud800")",
       json::Kind::kRaw},
      {"escaped key", R"({"\u0069d":"\ud800"})", R"("\ud800")", json::Kind::kRaw},
      {"deeper ids left alone", R"({"params":{"id":"\ud800"}})", "", json::Kind::kNull},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The input has two lines: the row's line alone, and a batch holding it twice around the
    // number 1. This checks the same id rule both at top level and inside a batch.
    StringSource source(row.line + "\n" + "[" + row.line + ",1," + row.line + "]\n");
    LimitedLineReadCloser r(BufferedReader(&source, kBufferSize), &source, kMaximumLineBytes);
    base::Result<MessageReader::Message> m = r.ReadMessage();
    ASSERT_THAT(m, IsOk());
    const json::Value* id = m->value.Find("id");
    EXPECT_EQ(id ? json::Write(*id).value() : "", row.id);
    EXPECT_EQ(id ? id->kind() : json::Kind::kNull, row.kind);
    // A nested params.id is always decoded to a plain string: only the top-level id keeps its
    // bytes.
    if (const json::Value* params = m->value.Find("params")) {
      EXPECT_EQ(params->Find("id")->kind(), json::Kind::kString);
    }

    // Each message of a batch, the same.
    base::Result<MessageReader::Message> batch = r.ReadMessage();
    ASSERT_THAT(batch, IsOk());
    ASSERT_EQ(batch->value.size(), 3u);
    // Items 0 and 2 are the row's message. Item 1 is the bare number, which has no id.
    for (size_t i : {size_t{0}, size_t{2}}) {
      const json::Value* in_batch = batch->value.items()[i].Find("id");
      EXPECT_EQ(in_batch ? json::Write(*in_batch).value() : "", row.id);
      EXPECT_EQ(in_batch ? in_batch->kind() : json::Kind::kNull, row.kind);
    }
  }
}

// A cancellation's string requestId keeps its bytes too, so that it names
// the call whose id was written in them; a requestId anywhere else does
// not.
TEST(LimitedLineReadCloserTest, CancellationsKeepTheBytesOfTheirRequestID) {
  struct Row {
    std::string name;
    std::string line;
    std::string request_id;  // params.requestId as written back
    json::Kind kind;
  } rows[] = {
      {"lone surrogate", R"({"method":"notifications/cancelled","params":{"requestId":"\udfff"}})",
       R"("\udfff")", json::Kind::kRaw},
      {"params first, other members around",
       R"({"params":{"reason":"\ud800","requestId":"\u0073low","x":{"requestId":1}},)"
       R"("jsonrpc":"2.0","method":"notifications/cancelled"})",
       R"("\u0073low")", json::Kind::kRaw},
      {"keys and method written with escapes",
       R"({"method":"notifications\/cancelled","\u0070arams":{"request\u0049d":"\ud800"}})",
       R"("\ud800")", json::Kind::kRaw},
      {"last of a repeated params",
       R"({"method":"notifications/cancelled","params":{"requestId":"\ud800"},)"
       R"("params":{"requestId":"\udfff"}})",
       R"("\udfff")", json::Kind::kRaw},
      {"number", R"({"method":"notifications/cancelled","params":{"requestId":1e2}})", "1e2",
       json::Kind::kNumber},
      {"invalid UTF-8",
       "{\"method\":\"notifications/cancelled\",\"params\":{\"requestId\":\"\xFF\"}}",
       "\"\xEF\xBF\xBD\"", json::Kind::kString},
      {"another method", R"({"method":"notifications/progress","params":{"requestId":"\ud800"}})",
       "\"\xEF\xBF\xBD\"", json::Kind::kString},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The batch puts the number 1 first, so the message under test is item 1 of the array.
    StringSource source(row.line + "\n" + "[1," + row.line + "]\n");
    LimitedLineReadCloser r(BufferedReader(&source, kBufferSize), &source, kMaximumLineBytes);
    base::Result<MessageReader::Message> m = r.ReadMessage();
    ASSERT_THAT(m, IsOk());
    base::Result<MessageReader::Message> batch = r.ReadMessage();
    ASSERT_THAT(batch, IsOk());
    ASSERT_EQ(batch->value.size(), 2u);
    for (const json::Value* message : {&m->value, &batch->value.items()[1]}) {
      // Every row has params, so `Find("params")` is never null here.
      const json::Value* id = message->Find("params")->Find("requestId");
      EXPECT_EQ(json::Write(*id).value(), row.request_id);
      EXPECT_EQ(id->kind(), row.kind);
    }
  }
}

// The 10-byte line "[1,2,3,4]\n" is longer than the reader's 3-byte buffer and the caller's 4-byte
// one. It comes out as "[1,2", ",3,4" and "]\n", and the third read stops at the line feed instead
// of taking bytes of "{}\n".
TEST(LimitedLineReadCloserTest, LongLineOverSeveralReadsNeverMixesLines) {
  StringSource source("[1,2,3,4]\n{}\n", 5);
  LimitedLineReadCloser r(BufferedReader(&source, 3), &source, 100);
  EXPECT_THAT(Reads(r, 4), ::testing::ElementsAre("[1,2", ",3,4", "]\n", "{}\n", "!EOF", "!EOF"));
}

// A long line's room is kept for the next long line, by any reader, until
// ReleaseSpareLineStorage: every line still holds its own bytes alone,
// whatever the lines before it held, in both ways of reading.
TEST(LimitedLineReadCloserTest, LongLinesReusingKeptRoomHoldOnlyTheirOwnBytes) {
  // Longer than the read buffer, so each is a long line with room for a
  // line of the whole limit, which is large enough to be kept.
  const int64_t limit = int64_t{1} << 20;
  // `long_a` is 305 bytes and `long_b` 18, both longer than the 8-byte reader buffer, so each
  // counts as a long line. After `long_a`, `long_b` reuses room that still holds `long_a`'s bytes
  // beyond its own length.
  const std::string long_a = "[\"" + std::string(300, 'a') + "\"]\n";
  const std::string long_b = "{\"b\":[1,2,3,4,5]}\n";
  struct Row {
    std::string name;
    std::vector<std::string> lines;
    bool release_between;  // ReleaseSpareLineStorage after each line
  } rows[] = {
      {"shorter long line after a longer one", {long_a, long_b, long_a}, false},
      {"short line between long ones", {long_a, "1\n", long_b}, false},
      {"kept room released between lines", {long_a, long_b, long_a}, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::string input;
    for (const std::string& line : row.lines) input += line;
    StringSource source(input, 5);
    LimitedLineReadCloser r(BufferedReader(&source, 8), &source, limit);
    StringSource again(input, 5);
    // Two readers of the same input, one read with Read and one with ReadMessage, are checked in
    // step for each line.
    LimitedLineReadCloser m(BufferedReader(&again, 8), &again, limit);
    std::vector<char> buffer(1024);
    for (const std::string& line : row.lines) {
      // A 1024-byte caller buffer holds any of these lines whole, so each Read should return
      // exactly one line.
      base::Result<size_t> n = r.Read(buffer.data(), buffer.size());
      ASSERT_THAT(n, IsOk());
      EXPECT_EQ(std::string(buffer.data(), *n), line);
      base::Result<MessageReader::Message> message = m.ReadMessage();
      ASSERT_THAT(message, IsOk());
      EXPECT_EQ(json::Write(message->value).value(),
                json::Write(json::Parse(line).value()).value());
      // `line_bytes` counts the whole line as read, line feed included.
      EXPECT_EQ(message->line_bytes, line.size());
      if (row.release_between) ReleaseSpareLineStorage();
    }
  }

  // Readers on two threads take and give back the one kept room at once.
  auto read_all = [&](char fill) {
    std::string input;
    std::vector<std::string> lines;
    for (int i = 0; i < 200; ++i) {
      // Lines of 20 to 26 fill bytes, quoted and ended, are 23 to 29 bytes long, which is more
      // than the 16-byte buffer. Every line is therefore a long line competing for the one kept
      // room, and the two threads use different fill bytes so any borrowed byte would show.
      lines.push_back("\"" + std::string(20 + i % 7, fill) + "\"\n");
      input += lines.back();
    }
    StringSource source(input, 64);
    LimitedLineReadCloser r(BufferedReader(&source, 16), &source, limit);
    std::vector<std::string> read;
    for (size_t i = 0; i < lines.size(); ++i) {
      base::Result<MessageReader::Message> message = r.ReadMessage();
      read.push_back(message.ok() ? json::Write(message->value).value() : "!");
      // Dropping the line feed makes the expected text equal to the compact form of the quoted
      // string value.
      lines[i].pop_back();
    }
    return read == lines;
  };
  bool other_ok = false;
  std::thread other([&] { other_ok = read_all('x'); });
  const bool this_ok = read_all('y');
  other.join();
  EXPECT_TRUE(this_ok);
  EXPECT_TRUE(other_ok);
  // The kept room is released so that it does not carry into later tests.
  ReleaseSpareLineStorage();
}

TEST(LimitedLineReadCloserTest, InputErrorIsStickyAndKept) {
  // The input fails partway through the second line. That partial line is judged as a line and
  // fails as invalid JSON, and the input error itself is never shown.
  StringSource source("{}\n{\"a\":", 64, base::Error("read stdin: input/output error"));
  LimitedLineReadCloser r(BufferedReader(&source), &source, 100);
  EXPECT_EQ(Reads(r, 64), (std::vector<std::string>{"{}\n", kInvalid, kInvalid}));
  EXPECT_FALSE(r.EndedAtEOF());

  // Here the failure follows a complete line, so the input's own error is returned and repeated,
  // and the end of input is never reached.
  StringSource failing("{}\n", 64, base::Error("read stdin: file already closed"));
  LimitedLineReadCloser r2(BufferedReader(&failing), &failing, 100);
  EXPECT_EQ(Reads(r2, 64), (std::vector<std::string>{"{}\n", "!read stdin: file already closed",
                                                     "!read stdin: file already closed"}));
  EXPECT_FALSE(r2.EndedAtEOF());
  EXPECT_THAT(r2.Close(), IsOk());
  EXPECT_EQ(failing.closes, 1);
}

TEST(LimitedLineReadCloserTest, ServeLimitAtFullSize) {
  // The two quotes make the first row's line exactly kMaximumLineBytes long without its line feed.
  // Each later row is one byte over or exactly at the limit, with a carriage return counted as a
  // byte.
  const std::string body(kMaximumLineBytes - 2, 'x');
  struct Row {
    std::string name;
    std::string line;
    bool accepted;
  } rows[] = {
      {"5,242,880 bytes", "\"" + body + "\"\n", true},
      {"5,242,881 bytes", "\"" + body + "x\"\n", false},
      {"5,242,879 bytes and a carriage return", "\"" + body.substr(1) + "\"\r\n", true},
      {"5,242,880 bytes and a carriage return", "\"" + body + "\"\r\n", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    StringSource source(row.line, 1 << 16);
    LimitedLineReadCloser r(BufferedReader(&source, kBufferSize), &source, kMaximumLineBytes);
    std::vector<char> buffer(1 << 20);
    size_t total = 0;
    // `n` starts as a success only so that the loop condition can assign to it.
    base::Result<size_t> n = static_cast<size_t>(0);
    while ((n = r.Read(buffer.data(), buffer.size())).ok()) total += *n;
    if (row.accepted) {
      EXPECT_EQ(total, row.line.size());
      EXPECT_TRUE(n.error().Is(base::kTagEOF));
    } else {
      // An overlong line yields no bytes at all: the error comes before any part of the line is
      // handed out.
      EXPECT_EQ(total, 0u);
      EXPECT_TRUE(n.error().Is(kTagLineTooLong));
      EXPECT_EQ(n.error().text(), "MCP message exceeds the configured byte limit (5242880 bytes)");
    }
  }
}

}  // namespace
}  // namespace tervak::mcp
