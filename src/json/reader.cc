#include "json/reader.h"

#include <algorithm>
#include <boost/json/basic_parser_impl.hpp>
#include <cstdint>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/strings.h"
#include "json/measure.h"
#include "json/number_text.h"
#include "json/plain.h"

namespace tervak::json {
namespace {

namespace bj = boost::json;
using bj::error_code;
using bj::string_view;

// Each invalid UTF-8 byte becomes U+FFFD, as Go's decoder does.
void SanitizeUTF8(std::string& s) {
  if (base::ValidUTF8(s)) return;
  std::string out;
  out.reserve(s.size() + 8);
  size_t i = 0;
  while (i < s.size()) {
    base::DecodedRune d = base::DecodeRune(std::string_view(s).substr(i));
    if (d.width == 1 && d.rune == 0xFFFD) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(s, i, d.width);
    }
    i += d.width;
  }
  s.swap(out);
}

// Whether `s` is valid UTF-8, answered without decoding for the common
// text that is all ASCII, looked at eight bytes at a time.
bool ValidText(std::string_view s) {
  constexpr uint64_t kHigh = 0x8080808080808080ull;
  uint64_t high = 0;
  size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    high |= w;
  }
  for (; i < s.size(); ++i) high |= static_cast<unsigned char>(s[i]);
  return (high & kHigh) == 0 || base::ValidUTF8(s);
}

// Key equality that settles most mismatches on the length or the first
// byte, without a call to compare the rest.
inline bool SameKey(const std::string& a, const std::string& b) {
  return a.size() == b.size() && (a.empty() || (a[0] == b[0] && a == b));
}

// Keeps only the last member of each exact duplicate key, where it stands.
// Keeping the last one's place matters to typed decoding, which applies
// keys in document order and matches them without regard to case: in
// {"Name":1,"name":2,"Name":3} the field must end up with 3.
void Dedupe(std::vector<Member>& members) {
  const size_t n = members.size();
  if (n < 2) return;
  if (n <= 16) {
    // The common case: no repeat at all, found without allocating.
    bool repeated = false;
    for (size_t i = 0; i + 1 < n && !repeated; ++i) {
      for (size_t j = i + 1; j < n; ++j) {
        if (SameKey(members[j].key, members[i].key)) {
          repeated = true;
          break;
        }
      }
    }
    if (!repeated) return;
  }
  std::vector<bool> drop(n, false);
  bool any = false;
  if (n <= 16) {
    for (size_t i = 0; i + 1 < n; ++i) {
      for (size_t j = i + 1; j < n; ++j) {
        if (SameKey(members[j].key, members[i].key)) {
          drop[i] = true;
          any = true;
          break;
        }
      }
    }
  } else {
    std::unordered_map<std::string_view, size_t> last;
    last.reserve(n);
    for (size_t j = 0; j < n; ++j) {
      auto [it, inserted] = last.emplace(members[j].key, j);
      if (!inserted) {
        drop[it->second] = true;
        it->second = j;
        any = true;
      }
    }
  }
  if (!any) return;
  size_t w = 0;
  for (size_t r = 0; r < n; ++r) {
    if (drop[r]) continue;
    if (w != r) members[w] = std::move(members[r]);
    ++w;
  }
  members.resize(w);
}

// Builds the tree. The shallow form (see ParseShallow) keeps containers
// only `keep` levels deep; what lies deeper is read and checked but not
// built, a container that starts too deep kept as a null.
// The full form also counts each container's Value::ReadFacts as it reads
// it, while its bytes are still at hand, so that no walk over the tree is
// needed to learn them afterwards.
template <bool kShallow>
class TreeHandlerOf {
 public:
  TreeHandlerOf() = default;
  TreeHandlerOf(size_t keep, DroppedNumberCheck check) : keep_(keep), check_(check) {}
  explicit TreeHandlerOf(const ElementHook* hook) : hook_(hook) {}

  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  Value root;

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) {
    root = std::move(values_.back());
    values_.clear();
    return true;
  }

  // Values collect on one flat stack, and each container takes its
  // children in one exactly-sized move when it closes, as Boost.JSON's own
  // parser does: no growth, no repeated moves.
  bool on_array_begin(error_code&) {
    if constexpr (kShallow) {
      ++depth_;
    } else {
      open_.emplace_back();
      open_.back().array = true;
    }
    return true;
  }
  bool on_array_end(std::size_t n, error_code&) {
    if (LeaveDropped()) return true;
    if (n == 0) {
      values_.emplace_back(Value::ArrayTag{}, std::vector<Value>());
      Close(2);
      return true;
    }
    const auto first = values_.end() - static_cast<std::ptrdiff_t>(n);
    std::vector<Value> items(std::make_move_iterator(first),
                             std::make_move_iterator(values_.end()));
    values_.erase(first, values_.end());
    values_.emplace_back(Value::ArrayTag{}, std::move(items));
    Close(n + 1);  // brackets and commas
    HandOver();
    return true;
  }
  bool on_object_begin(error_code&) {
    if constexpr (kShallow) {
      ++depth_;
    } else {
      open_.emplace_back();
    }
    return true;
  }
  bool on_object_end(std::size_t n, error_code&) {
    if (LeaveDropped()) return true;
    std::vector<Member> members;
    if (n == 0) {
      values_.emplace_back(Value::ObjectTag{}, std::move(members));
      Close(2);
      return true;
    }
    members.reserve(n);
    const size_t first = values_.size() - n;
    const size_t first_key = keys_.size() - n;
    for (size_t i = 0; i < n; ++i) {
      members.push_back(Member{std::move(keys_[first_key + i]), std::move(values_[first + i])});
    }
    values_.resize(first);
    keys_.resize(first_key);
    Dedupe(members);
    // The members a repeated key dropped were counted.
    if constexpr (!kShallow) open_.back().known &= members.size() == n;
    values_.emplace_back(Value::ObjectTag{}, std::move(members));
    Close(2 * n + 1);  // braces, colons and commas
    HandOver();
    return true;
  }

  bool on_string_part(string_view s, std::size_t, error_code&) {
    if (Dropped()) return true;
    buf_.append(s.data(), s.size());
    return true;
  }
  bool on_string(string_view s, std::size_t, error_code&) {
    if (Dropped()) return true;
    const std::string_view text(s.data(), s.size());
    if (buf_.empty() && Plain(text)) {
      // The whole string in one piece, written as it is: made at its size,
      // with no detour through the buffer.
      Count(text.size() + 2);
      values_.emplace_back(Value::StringTag{}, text);
      return true;
    }
    if (buf_.empty() && ValidText(text)) {
      CountQuoted(text);
      values_.emplace_back(Value::StringTag{}, text);
      return true;
    }
    buf_.append(s.data(), s.size());
    SanitizeUTF8(buf_);
    CountQuoted(buf_);
    Add(Value(std::move(buf_)));
    buf_.clear();
    return true;
  }
  bool on_key_part(string_view s, std::size_t, error_code&) {
    if (Dropped()) return true;
    buf_.append(s.data(), s.size());
    return true;
  }
  bool on_key(string_view s, std::size_t, error_code&) {
    if (Dropped()) return true;
    const std::string_view text(s.data(), s.size());
    if (buf_.empty() && Plain(text)) {
      Count(text.size() + 2);
      keys_.emplace_back(text);
      return true;
    }
    if (buf_.empty() && ValidText(text)) {
      CountQuoted(text);
      keys_.emplace_back(text);
      return true;
    }
    buf_.append(s.data(), s.size());
    SanitizeUTF8(buf_);
    CountQuoted(buf_);
    keys_.push_back(std::move(buf_));
    buf_.clear();
    return true;
  }
  bool on_number_part(string_view s, error_code&) {
    buf_.append(s.data(), s.size());
    return true;
  }
  bool on_int64(int64_t, string_view s, error_code& ec) { return Number(s, false, ec); }
  bool on_uint64(uint64_t, string_view s, error_code& ec) { return Number(s, false, ec); }
  // An integer beyond the 64-bit range comes here too.
  bool on_double(double, string_view s, error_code& ec) { return Number(s, true, ec); }
  bool on_bool(bool b, error_code&) {
    if (Dropped()) return true;
    Count(b ? 4 : 5);
    Add(Value(b));
    return true;
  }
  bool on_null(error_code&) {
    if (Dropped()) return true;
    Count(4);
    Add(Value());
    return true;
  }
  bool on_comment_part(string_view, error_code&) { return true; }
  bool on_comment(string_view, error_code&) { return true; }

 private:
  // Inside a container that is not built.
  bool Dropped() const {
    if constexpr (kShallow) return depth_ > keep_;
    return false;
  }
  // Closes a container; true when it is not built, and then the one that
  // starts just too deep stands as a null in its parent.
  bool LeaveDropped() {
    if constexpr (kShallow) {
      const size_t depth = depth_--;
      if (depth <= keep_) return false;
      if (depth == keep_ + 1) Add(Value());
      return true;
    }
    return false;
  }

  bool Number(string_view s, bool maybe_fraction, error_code& ec) {
    if (Dropped()) {
      bool ok;
      if (buf_.empty()) {
        ok = check_(std::string_view(s.data(), s.size()));
      } else {
        buf_.append(s.data(), s.size());
        ok = check_(buf_);
        buf_.clear();
      }
      if (!ok) ec = bj::error::input_error;
      return ok;
    }
    if (buf_.empty()) {
      const std::string_view text(s.data(), s.size());
      CountNumber(text, maybe_fraction);
      values_.emplace_back(Value::NumberTextTag{}, text);
      return true;
    }
    buf_.append(s.data(), s.size());
    CountNumber(buf_, maybe_fraction);
    Add(Value::NumberText(std::move(buf_)));
    buf_.clear();
    return true;
  }

  void Add(Value v) { values_.push_back(std::move(v)); }

  // Hands the container just read to the hook when it is an element of an
  // array that is a member of the top-level object. The hook may change
  // it, so the counts of the containers above it no longer vouch for what
  // they hold.
  void HandOver() {
    if constexpr (!kShallow) {
      if (hook_ == nullptr || open_.size() != 2 || open_[0].array || !open_[1].array) return;
      (*hook_)(std::span<const std::string>(keys_), values_.back());
      open_[1].known = false;
    }
  }

  // A container still being read: what its members and items add up to.
  struct Open {
    uint64_t size = 0;  // keys and children, in written bytes
    size_t depth = 0;   // the deepest child's
    size_t longest_integer = 0;
    bool shortest_numbers = true;
    bool known = true;  // the counts are the container's own
    bool array = false;
  };

  static bool Plain(std::string_view s) {
#if defined(__SSE2__)
    // Most keys and short strings are under sixteen bytes, too short for
    // SkipPlain's blocks: one block of their bytes, padded with a plain one.
    if (s.size() < 16) {
      alignas(16) char block[16];
      std::memset(block, 'a', sizeof block);
      if (!s.empty()) std::memcpy(block, s.data(), s.size());
      return SkipPlain(std::string_view(block, sizeof block), 0) == sizeof block;
    }
#endif
    return SkipPlain(s, 0) == s.size();
  }

  void Count(size_t bytes) {
    if constexpr (!kShallow) {
      if (!open_.empty()) open_.back().size += bytes;
    }
  }
  void CountQuoted(std::string_view s) {
    if constexpr (!kShallow) {
      if (!open_.empty()) open_.back().size += QuotedSize(s);
    }
  }
  void CountNumber(std::string_view text, bool maybe_fraction) {
    if constexpr (!kShallow) {
      if (open_.empty()) return;
      Open& o = open_.back();
      o.size += text.size();
      if (maybe_fraction && HasFractionOrExponent(text)) {
        o.shortest_numbers &= IsShortestNumberText(text);
      } else {
        o.longest_integer = std::max(o.longest_integer, text.size());
      }
    }
  }

  // Gives the container just read, the last value, whose own bytes
  // (brackets, commas and colons) are `own`, its facts, and counts it in its
  // parent.
  void Close(size_t own) {
    if constexpr (!kShallow) {
      const Open o = open_.back();
      open_.pop_back();
      const uint64_t size = o.size + own;
      const size_t depth = o.depth + 1;
      if (o.known && size <= UINT32_MAX && o.longest_integer <= UINT8_MAX) {
        values_.back().set_read_facts(
            Value::ReadFacts{static_cast<uint32_t>(size), static_cast<uint16_t>(depth),
                             static_cast<uint8_t>(o.longest_integer), o.shortest_numbers});
      }
      if (!open_.empty()) {
        Open& parent = open_.back();
        parent.size += size;
        parent.depth = std::max(parent.depth, depth);
        parent.longest_integer = std::max(parent.longest_integer, o.longest_integer);
        parent.shortest_numbers &= o.shortest_numbers;
        // Beyond what a fact can hold, the parent's counts can no longer
        // be vouched for either.
        parent.known &= o.known && size <= UINT32_MAX && o.longest_integer <= UINT8_MAX;
      }
    }
  }

  std::vector<Value> values_;
  std::vector<Open> open_;
  std::vector<std::string> keys_;
  std::string buf_;
  size_t depth_ = 0;
  size_t keep_ = 0;
  DroppedNumberCheck check_ = nullptr;
  const ElementHook* hook_ = nullptr;
};

using TreeHandler = TreeHandlerOf<false>;
using ShallowTreeHandler = TreeHandlerOf<true>;

class NullHandler {
 public:
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);
  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }
  bool on_array_begin(error_code&) { return true; }
  bool on_array_end(std::size_t, error_code&) { return true; }
  bool on_object_begin(error_code&) { return true; }
  bool on_object_end(std::size_t, error_code&) { return true; }
  bool on_string_part(string_view, std::size_t, error_code&) { return true; }
  bool on_string(string_view, std::size_t, error_code&) { return true; }
  bool on_key_part(string_view, std::size_t, error_code&) { return true; }
  bool on_key(string_view, std::size_t, error_code&) { return true; }
  bool on_number_part(string_view, error_code&) { return true; }
  bool on_int64(int64_t, string_view, error_code&) { return true; }
  bool on_uint64(uint64_t, string_view, error_code&) { return true; }
  bool on_double(double, string_view, error_code&) { return true; }
  bool on_bool(bool, error_code&) { return true; }
  bool on_null(error_code&) { return true; }
  bool on_comment_part(string_view, error_code&) { return true; }
  bool on_comment(string_view, error_code&) { return true; }
};

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

int HexValue(std::string_view s) {
  int v = 0;
  for (char c : s) {
    v <<= 4;
    if (c >= '0' && c <= '9')
      v |= c - '0';
    else if (c >= 'a' && c <= 'f')
      v |= c - 'a' + 10;
    else
      v |= c - 'A' + 10;
  }
  return v;
}

// Reads a \uXXXX escape at `i` (pointing at the backslash), or -1.
int EscapeAt(std::string_view s, size_t i) {
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  for (size_t k = i + 2; k < i + 6; ++k) {
    if (!IsHex(s[k])) return -1;
  }
  return HexValue(s.substr(i + 2, 4));
}

// Rewrites every unpaired surrogate escape inside strings to \ufffd. Both
// are six bytes, so byte offsets of later errors stay true. Returns false
// when nothing changed.
bool ReplaceLoneSurrogates(std::string_view in, std::string& out) {
  out.assign(in);
  bool changed = false;
  bool in_string = false;
  for (size_t i = 0; i < out.size(); ++i) {
    const char c = out[i];
    if (!in_string) {
      if (c == '"') in_string = true;
      continue;
    }
    if (c == '"') {
      in_string = false;
      continue;
    }
    if (c != '\\') continue;
    const int u = EscapeAt(out, i);
    if (u < 0) {
      ++i;  // skip the escaped character
      continue;
    }
    if (u >= 0xD800 && u <= 0xDBFF) {
      const int next = EscapeAt(out, i + 6);
      if (next >= 0xDC00 && next <= 0xDFFF) {
        i += 11;
        continue;
      }
    } else if (!(u >= 0xDC00 && u <= 0xDFFF)) {
      i += 5;
      continue;
    }
    out.replace(i, 6, "\\ufffd");
    changed = true;
    i += 5;
  }
  return changed;
}

bool IsJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

constexpr std::string_view kTagParseFailure = "json.parse";

base::Error Failure(std::string message, ParseFailure where) {
  return base::Error::Tagged(std::string(kTagParseFailure), std::move(message),
                             base::Attachment::Of(where));
}

template <class Handler>
base::Status RunParser(std::string_view text, Handler** handler_out,
                       bj::basic_parser<Handler>& parser) {
  error_code ec;
  const size_t n = parser.write_some(false, text.data(), text.size(), ec);
  *handler_out = &parser.handler();
  size_t pos = n;
  while (pos < text.size() && IsJSONSpace(text[pos])) ++pos;
  // The trailing byte, counted.
  const ParseFailure trailing{std::min(pos + 1, text.size()), true};
  if (ec) {
    if (ec == bj::error::incomplete) {
      return Failure("unexpected end of JSON input", {text.size(), false});
    }
    if (ec == bj::error::too_deep) return Failure("exceeded max depth", {text.size(), false});
    if (ec == bj::error::extra_data) {
      return Failure("invalid character after top-level value", trailing);
    }
    return Failure("invalid JSON at byte " + std::to_string(n) + ": " + ec.message(),
                   {std::min(n + 1, text.size()), false});
  }
  if (pos != text.size()) {
    std::string shown = base::Quote(text.substr(pos, 1));
    shown = "'" + shown.substr(1, shown.size() - 2) + "'";
    return Failure("invalid character " + shown + " after top-level value", trailing);
  }
  return base::Ok();
}

bj::parse_options Options() {
  bj::parse_options opt;
  opt.max_depth = kMaxDepth;
  opt.allow_invalid_utf8 = true;
  return opt;
}

bool MayHoldSurrogateEscape(std::string_view text) {
  for (size_t i = text.find("\\u"); i != std::string_view::npos; i = text.find("\\u", i + 2)) {
    if (i + 3 < text.size() && (text[i + 2] == 'd' || text[i + 2] == 'D')) {
      return true;
    }
  }
  return false;
}

template <class Handler, class... Args>
base::Status ParseWith(std::string_view text, Handler** out,
                       std::unique_ptr<bj::basic_parser<Handler>>& parser, const Args&... args) {
  parser = std::make_unique<bj::basic_parser<Handler>>(Options(), args...);
  base::Status st = RunParser(text, out, *parser);
  if (st.ok() || !MayHoldSurrogateEscape(text)) return st;
  std::string rewritten;
  if (!ReplaceLoneSurrogates(text, rewritten)) return st;
  parser = std::make_unique<bj::basic_parser<Handler>>(Options(), args...);
  return RunParser(rewritten, out, *parser);
}

}  // namespace

base::Result<Value> Parse(std::string_view text) {
  std::unique_ptr<bj::basic_parser<TreeHandler>> parser;
  TreeHandler* handler = nullptr;
  TRY(ParseWith(text, &handler, parser));
  return std::move(handler->root);
}

base::Result<Value> ParseHandingOver(std::string_view text, const ElementHook& hook) {
  std::unique_ptr<bj::basic_parser<TreeHandler>> parser;
  TreeHandler* handler = nullptr;
  TRY(ParseWith(text, &handler, parser, &hook));
  return std::move(handler->root);
}

base::Result<Value> ParseShallow(std::string_view text, size_t keep_depth,
                                 DroppedNumberCheck check) {
  std::unique_ptr<bj::basic_parser<ShallowTreeHandler>> parser;
  ShallowTreeHandler* handler = nullptr;
  TRY(ParseWith(text, &handler, parser, keep_depth, check));
  return std::move(handler->root);
}

const ParseFailure* ParseFailureOf(const base::Error& e) {
  const base::Error* tagged = e.Find(kTagParseFailure);
  return tagged == nullptr ? nullptr : tagged->attachment().As<ParseFailure>();
}

bool IsValid(std::string_view text) {
  std::unique_ptr<bj::basic_parser<NullHandler>> parser;
  NullHandler* handler = nullptr;
  return ParseWith(text, &handler, parser).ok();
}

}  // namespace tervak::json
