#include "mcp/line_reader.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <utility>

#include "base/strings.h"
#include "json/lexer.h"
#include "json/reader.h"

namespace tervak::mcp {

base::Error LineTooLongError(int64_t maximum_line_bytes) {
  return base::Error::Tagged(std::string(kTagLineTooLong),
                             "MCP message exceeds the configured byte limit (" +
                                 std::to_string(maximum_line_bytes) + " bytes)");
}

base::Error InvalidLineError() {
  return base::Error::Tagged(std::string(kTagInvalidLine),
                             "MCP stdio input must contain one valid JSON message per line");
}

// ---------------------------------------------------------------------------
// BufferedReader.

BufferedReader::BufferedReader(ReadCloser* source, size_t size)
    : source_(source),
      buffer_(std::make_unique_for_overwrite<char[]>(std::max<size_t>(size, 1))),
      size_(std::max<size_t>(size, 1)) {}

BufferedReader::Stretch BufferedReader::ReadStretch() {
  size_t searched = start_;
  while (true) {
    const char* begin = buffer_.get() + start_;
    const void* nl = std::memchr(buffer_.get() + searched, '\n', end_ - searched);
    if (nl != nullptr) {
      size_t len = static_cast<const char*>(nl) - begin + 1;
      start_ += len;
      return Stretch{std::string_view(begin, len), false, std::nullopt};
    }
    if (error_) {
      Stretch s{std::string_view(begin, end_ - start_), false, error_};
      start_ = end_;
      return s;
    }
    if (end_ - start_ == size_) {
      Stretch s{std::string_view(begin, size_), true, std::nullopt};
      start_ = end_;
      return s;
    }
    // Make room at the end, then read once more.
    if (start_ > 0) {
      std::memmove(buffer_.get(), buffer_.get() + start_, end_ - start_);
      end_ -= start_;
      start_ = 0;
    }
    searched = end_;
    base::Result<size_t> n = source_->Read(buffer_.get() + end_, size_ - end_);
    if (!n.ok()) {
      error_ = n.error();
    } else {
      end_ += *n;
    }
  }
}

// ---------------------------------------------------------------------------
// LimitedLineReadCloser.

namespace {

// The most a line buffer is reserved for up front.
constexpr int64_t kMaximumReserve = int64_t{64} << 20;

// The room of the last long line, kept for the next one until
// ReleaseSpareLineStorage. Freed after each line, it would leave a hole in
// the heap of just its size, which the small blocks made meanwhile (and
// held in their thread's cache) split; the next long line's room would
// then come from the top of the heap, megabytes more touched.
class SpareLine {
 public:
  static SpareLine& Get() {
    // Never destroyed: readers may end while the process exits.
    static SpareLine* spare = new SpareLine();
    return *spare;
  }
  // The kept room when it holds at least `capacity` bytes, else an empty
  // string.
  std::string Take(size_t capacity) {
    std::lock_guard<std::mutex> lock(mu_);
    if (line_.capacity() < capacity) return std::string();
    return std::exchange(line_, std::string());
  }
  // Keeps `line`'s room, emptied, when it is a long line's and no larger
  // room is kept.
  void Give(std::string line) {
    if (line.capacity() < kBufferSize) return;
    line.clear();
    std::lock_guard<std::mutex> lock(mu_);
    if (line_.capacity() < line.capacity()) line_.swap(line);
  }
  // Frees the kept room, outside the lock.
  void Release() {
    std::string line;
    std::lock_guard<std::mutex> lock(mu_);
    line_.swap(line);
  }

 private:
  std::mutex mu_;
  std::string line_;
};

void ReserveLongLine(std::string* line, int64_t maximum_line_bytes) {
  // A line longer than the read buffer is room for the longest line at
  // once: only the pages the line reaches are touched, while growing by
  // doubling would copy the line again and again and touch about twice its
  // size.
  if (maximum_line_bytes > 0 && maximum_line_bytes <= kMaximumReserve) {
    const size_t room = static_cast<size_t>(maximum_line_bytes) + 1;
    *line = SpareLine::Get().Take(room);
    line->reserve(room);
  }
}

// Hands a line's room to SpareLine once the line is done with.
void KeepLineRoom(std::string line) { SpareLine::Get().Give(std::move(line)); }

// The exact text of the value of the member `name` of the object at
// text[i], in a text known to be valid JSON; of the last one when the key
// repeats, as the reader keeps the last value. nullopt when there is none.
std::optional<std::string_view> MemberText(std::string_view text, size_t i, std::string_view name) {
  std::optional<std::string_view> found;
  const size_t n = text.size();
  i = json::SkipSpace(text, i + 1);
  while (i < n && text[i] == '"') {
    const size_t key_end = json::CutEnd(text, i);
    const std::string_view key = text.substr(i, key_end - i);
    // Only escapes spell the name in other bytes.
    bool is_name = key.size() == name.size() + 2 && key.substr(1, name.size()) == name;
    if (!is_name && key.find('\\') != std::string_view::npos) {
      base::Result<json::Value> decoded = json::Parse(key);
      is_name = decoded.ok() && decoded->is_string() && decoded->as_string() == name;
    }
    i = json::SkipSpace(text, json::SkipSpace(text, key_end) + 1);  // past ':'
    if (i >= n) break;
    const size_t value_end = json::CutEnd(text, i);
    if (is_name) found = text.substr(i, value_end - i);
    i = json::SkipSpace(text, value_end);
    if (i < n && text[i] == ',') i = json::SkipSpace(text, i + 1);
  }
  return found;
}

// Whether `text` is one JSON string that a reply may carry as it stands:
// closed at its end, valid UTF-8, and without a control byte, so that it
// can neither end the reply's line nor spill into the rest of it.
bool IsEchoableString(std::string_view text) {
  if (text.size() < 2 || text[0] != '"' || json::StringEnd(text, 0) != text.size()) return false;
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20) return false;
  }
  return base::ValidUTF8(text);
}

// Gives the string member `name` of `object`, read from the object at
// text[at], a raw text of the member's own bytes. The reader decodes a
// string, and some strings decode alike (every lone surrogate escape
// becomes U+FFFD), while a reply must carry exactly the id its request
// did, and a cancellation must reach exactly the call it names. A string
// that is not fit to be carried as it stands keeps its decoded value.
void KeepStringText(std::string_view text, size_t at, std::string_view name, json::Value& object) {
  const json::Value& read = object;
  const json::Value* value = read.Find(name);
  if (value == nullptr || !value->is_string()) return;
  const std::optional<std::string_view> found = MemberText(text, at, name);
  if (!found || !IsEchoableString(*found)) return;
  // The bytes must stand for the value the reader kept.
  base::Result<json::Value> again = json::Parse(*found);
  if (!again.ok() || !(*again == *value)) return;
  *object.Find(name) = json::Value::Raw(std::string(*found));
}

// The params of `message` when it is a cancellation whose requestId is a
// string, else nullptr.
const json::Value* CancelledParams(const json::Value& message) {
  const json::Value* method = message.Find("method");
  if (method == nullptr || !method->is_string() ||
      method->as_string() != "notifications/cancelled") {
    return nullptr;
  }
  const json::Value* params = message.Find("params");
  if (params == nullptr || !params->is_object()) return nullptr;
  const json::Value* id = params->Find("requestId");
  return id != nullptr && id->is_string() ? params : nullptr;
}

// Whether KeepIDText has a string to keep the text of in `message`.
bool HasStringID(const json::Value& message) {
  const json::Value* id = message.Find("id");
  return (id != nullptr && id->is_string()) || CancelledParams(message) != nullptr;
}

// Gives the message read from the object at line[at] its string id, and a
// cancellation its string params.requestId, as raw texts of their own
// bytes (KeepStringText).
void KeepIDText(std::string_view line, size_t at, json::Value& message) {
  KeepStringText(line, at, "id", message);
  if (CancelledParams(message) == nullptr) return;
  const std::optional<std::string_view> params = MemberText(line, at, "params");
  if (!params || params->empty() || params->front() != '{') return;
  KeepStringText(*params, 0, "requestId", *message.Find("params"));
}

// KeepIDText for the message of `line`, or for each message of a batch.
void KeepIDTexts(std::string_view line, json::Value& value) {
  const size_t start = json::SkipSpace(line, 0);
  if (value.is_object()) {
    KeepIDText(line, start, value);
    return;
  }
  if (!value.is_array()) return;
  const json::Value& batch = value;
  if (std::none_of(batch.items().begin(), batch.items().end(), HasStringID)) return;
  std::vector<json::Value>& items = value.items();
  const size_t n = line.size();
  size_t i = json::SkipSpace(line, start + 1);
  for (json::Value& item : items) {
    if (i >= n) break;
    if (item.is_object() && line[i] == '{') KeepIDText(line, i, item);
    i = json::SkipSpace(line, json::CutEnd(line, i));
    if (i < n && line[i] == ',') i = json::SkipSpace(line, i + 1);
  }
}

}  // namespace

void ReleaseSpareLineStorage() { SpareLine::Get().Release(); }

LimitedLineReadCloser::LimitedLineReadCloser(BufferedReader reader, ReadCloser* closer,
                                             int64_t maximum_line_bytes)
    : reader_(std::move(reader)), closer_(closer), maximum_line_bytes_(maximum_line_bytes) {}

base::Status LimitedLineReadCloser::Close() { return closer_->Close(); }

base::Result<size_t> LimitedLineReadCloser::Read(char* buffer, size_t size) {
  if (size == 0) return static_cast<size_t>(0);
  while (true) {
    if (pending_offset_ < pending_.size()) {
      size_t n = std::min(size, pending_.size() - pending_offset_);
      std::memcpy(buffer, pending_.data() + pending_offset_, n);
      pending_offset_ += n;
      if (pending_offset_ == pending_.size()) {
        // Handed over, not cleared: a large line's room is kept only until
        // ReleaseSpareLineStorage.
        KeepLineRoom(std::exchange(pending_, std::string()));
        pending_offset_ = 0;
      }
      return n;
    }
    std::string line;
    TRY(NextLine(&line));
    if (!json::IsValid(line)) {
      pending_error_ = InvalidLineError();
      return *pending_error_;
    }
    pending_ = std::move(line);
    pending_offset_ = 0;
  }
}

base::Result<MessageReader::Message> LimitedLineReadCloser::ReadMessage() {
  std::string line;
  TRY(NextLine(&line));
  const size_t length = line.size();
  // The parse is the validity check: the line is read as JSON once.
  base::Result<json::Value> value = json::Parse(line);
  if (value.ok()) KeepIDTexts(line, *value);
  KeepLineRoom(std::move(line));
  if (!value.ok()) {
    pending_error_ = InvalidLineError();
    return *pending_error_;
  }
  return Message{std::move(value).value(), length};
}

base::Status LimitedLineReadCloser::NextLine(std::string* line) {
  if (pending_error_) return *pending_error_;
  while (true) {
    BufferedReader::Stretch s = reader_.ReadStretch();
    const bool ends_line = !s.data.empty() && s.data.back() == '\n';
    const int64_t length = static_cast<int64_t>(line->size() + s.data.size()) - (ends_line ? 1 : 0);
    if (length > maximum_line_bytes_) {
      pending_error_ = LineTooLongError(maximum_line_bytes_);
      return *pending_error_;
    }
    if (s.full && line->empty()) ReserveLongLine(line, maximum_line_bytes_);
    line->append(s.data);
    if (s.error) {
      pending_error_ = s.error;
      if (s.error->Is(base::kTagEOF)) reached_eof_ = true;
      break;
    }
    if (!s.full) break;
  }
  // Nothing read before the input ended or failed: that is the outcome
  // itself, not a malformed line.
  if (line->empty() && pending_error_) return *pending_error_;
  return base::Ok();
}

}  // namespace tervak::mcp
