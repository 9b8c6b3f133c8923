#include "projectlibrary/match.h"

#include <algorithm>
#include <array>
#include <boost/json/basic_parser_impl.hpp>
#include <cstring>
#include <string>
#include <vector>

#include "json/plain.h"
#include "json/reader.h"
#include "json/writer.h"

namespace tervak::projectlibrary {

namespace {

namespace bj = boost::json;
using bj::error_code;
using bj::string_view;

// Walks `tree` alongside the parser's events and stops at the first
// difference.
class MatchHandler {
 public:
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  void Start(const json::Value* root) { next_ = root; }

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }

  bool on_array_begin(error_code& ec) { return Open(json::Kind::kArray, ec); }
  bool on_array_end(std::size_t n, error_code& ec) { return Close(n, ec); }
  bool on_object_begin(error_code& ec) { return Open(json::Kind::kObject, ec); }
  bool on_object_end(std::size_t n, error_code& ec) { return Close(n, ec); }

  bool on_string_part(string_view s, std::size_t, error_code&) {
    buf_.append(s.data(), s.size());
    return true;
  }
  bool on_string(string_view s, std::size_t, error_code& ec) {
    const json::Value* want = Next();
    return Text(want, json::Kind::kString, s, ec);
  }
  bool on_key_part(string_view s, std::size_t, error_code&) {
    buf_.append(s.data(), s.size());
    return true;
  }
  bool on_key(string_view s, std::size_t, error_code& ec) {
    std::string_view key(s.data(), s.size());
    if (!buf_.empty()) {
      buf_.append(key);
      key = buf_;
    }
    next_ = FindMember(*frames_.back().container, key);
    buf_.clear();
    return next_ != nullptr || Fail(ec);
  }
  bool on_number_part(string_view s, error_code&) {
    buf_.append(s.data(), s.size());
    return true;
  }
  bool on_int64(int64_t, string_view s, error_code& ec) { return Number(s, ec); }
  bool on_uint64(uint64_t, string_view s, error_code& ec) { return Number(s, ec); }
  bool on_double(double, string_view s, error_code& ec) { return Number(s, ec); }
  bool on_bool(bool b, error_code& ec) {
    const json::Value* want = Next();
    return (want != nullptr && want->is_bool() && want->as_bool() == b) || Fail(ec);
  }
  bool on_null(error_code& ec) {
    const json::Value* want = Next();
    return (want != nullptr && want->is_null()) || Fail(ec);
  }
  bool on_comment_part(string_view, error_code&) { return true; }
  bool on_comment(string_view, error_code&) { return true; }

 private:
  struct Frame {
    const json::Value* container;
    size_t index;  // the next element of an array
  };

  static bool Fail(error_code& ec) {
    ec = bj::error::syntax;  // any error stops the parser
    return false;
  }

  // The member named `key`. The reader's trees (and CanonicalizeTree's)
  // hold their members in byte order of keys, so it is looked up by halves
  // first; any other order still finds it member by member.
  static const json::Value* FindMember(const json::Value& object, std::string_view key) {
    const std::vector<json::Member>& members = object.members();
    auto at = std::lower_bound(members.begin(), members.end(), key,
                               [](const json::Member& m, std::string_view k) { return m.key < k; });
    if (at != members.end() && at->key == key) return &at->value;
    return object.Find(key);
  }

  // The value the next event must match.
  const json::Value* Next() {
    if (frames_.empty() || frames_.back().container->is_object()) {
      const json::Value* v = next_;
      next_ = nullptr;
      return v;
    }
    Frame& f = frames_.back();
    const std::vector<json::Value>& items = f.container->items();
    return f.index < items.size() ? &items[f.index++] : nullptr;
  }

  bool Open(json::Kind kind, error_code& ec) {
    const json::Value* want = Next();
    if (want == nullptr || want->kind() != kind) return Fail(ec);
    // An ordered object is written in its own order, so it can differ from
    // the reader's tree of the same text once written out.
    if (kind == json::Kind::kObject && want->ordered()) return Fail(ec);
    frames_.push_back(Frame{want, 0});
    return true;
  }

  bool Close(std::size_t n, error_code& ec) {
    // Every member was found (and so distinct keys name distinct members):
    // the same count means the same set.
    const bool same = frames_.back().container->size() == n;
    frames_.pop_back();
    return same || Fail(ec);
  }

  bool Text(const json::Value* want, json::Kind kind, string_view s, error_code& ec) {
    std::string_view text(s.data(), s.size());
    if (!buf_.empty()) {
      buf_.append(text);
      text = buf_;
    }
    // The parser itself refuses invalid UTF-8 and unpaired surrogates.
    const bool same = want != nullptr && want->kind() == kind && want->as_string() == text;
    buf_.clear();
    return same || Fail(ec);
  }

  bool Number(string_view s, error_code& ec) {
    const json::Value* want = Next();
    return Text(want, json::Kind::kNumber, s, ec);
  }

  std::vector<Frame> frames_;
  const json::Value* next_ = nullptr;
  std::string buf_;
};

}  // namespace

bool ReadsAs(std::string_view text, const json::Value& tree) {
  bj::parse_options options;
  options.max_depth = json::kMaxDepth;
  bj::basic_parser<MatchHandler> parser(options);
  parser.handler().Start(&tree);
  error_code ec;
  const size_t n = parser.write_some(false, text.data(), text.size(), ec);
  if (ec) return false;
  for (size_t i = n; i < text.size(); ++i) {
    const char c = text[i];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return false;
  }
  return true;
}

namespace {

// Whether `n` bytes at `a` and `b` are the same; short runs (most keys and
// values) without a call.
inline bool SameBytes(const char* a, const char* b, size_t n) {
  if (n > 16) return std::memcmp(a, b, n) == 0;
  for (size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

// Compares what the writer writes against a text, from the front.
class TextCursor {
 public:
  explicit TextCursor(std::string_view text) : text_(text) {}

  bool Char(char c) {
    if (pos_ == text_.size() || text_[pos_] != c) return false;
    ++pos_;
    return true;
  }

  bool Literal(std::string_view word) {
    if (text_.size() - pos_ < word.size() ||
        !SameBytes(text_.data() + pos_, word.data(), word.size())) {
      return false;
    }
    pos_ += word.size();
    return true;
  }

  // The string as json::AppendQuoted writes it.
  bool Quoted(std::string_view s) {
    // Most strings are written as they are, between quotes.
    const size_t n = s.size();
    if (text_.size() - pos_ >= n + 2 && text_[pos_] == '"' && text_[pos_ + 1 + n] == '"' &&
        SameBytes(text_.data() + pos_ + 1, s.data(), n) && Verbatim(s)) {
      pos_ += n + 2;
      return true;
    }
    scratch_.clear();
    json::AppendQuoted(scratch_, s);
    return Literal(scratch_);
  }

  bool AtEnd() const { return pos_ == text_.size(); }

 private:
  static bool Verbatim(std::string_view s) { return json::SkipPlain(s, 0) == s.size(); }

  std::string_view text_;
  size_t pos_ = 0;
  std::string scratch_;
};

// Byte order of keys, settled on the first byte where that differs (most
// neighbouring keys) without a call to compare the rest.
bool KeyLess(std::string_view a, std::string_view b) {
  if (!a.empty() && !b.empty() && a[0] != b[0]) {
    return static_cast<unsigned char>(a[0]) < static_cast<unsigned char>(b[0]);
  }
  return a < b;
}

}  // namespace

namespace {

// The walk of WritesAs, calling `on_number` (when given) on each number
// once its text matched.
bool Walk(json::Value& tree, std::string_view text, NumberFix on_number) {
  struct Frame {
    json::Value* container;
    size_t next;
  };
  std::vector<Frame> stack;
  TextCursor at(text);
  // Compares a scalar, or opens a non-empty container on the stack.
  auto put = [&](json::Value& v) {
    switch (v.kind()) {
      case json::Kind::kNull:
        return at.Literal("null");
      case json::Kind::kBool:
        return at.Literal(v.as_bool() ? "true" : "false");
      case json::Kind::kNumber:
        return at.Literal(v.number_text()) && (on_number == nullptr || on_number(v));
      case json::Kind::kString:
        return at.Quoted(v.as_string());
      case json::Kind::kRaw:
        return false;
      case json::Kind::kArray:
        if (v.size() == 0) return at.Literal("[]");
        stack.push_back({&v, 0});
        return at.Char('[');
      case json::Kind::kObject:
        if (v.ordered()) return false;
        if (v.size() == 0) return at.Literal("{}");
        stack.push_back({&v, 0});
        return at.Char('{');
    }
    return false;
  };
  if (!put(tree)) return false;
  while (!stack.empty()) {
    Frame& f = stack.back();
    json::Value& c = *f.container;
    if (f.next == c.size()) {
      const bool object = c.is_object();
      stack.pop_back();
      if (!at.Char(object ? '}' : ']')) return false;
      continue;
    }
    const size_t i = f.next++;
    if (i > 0 && !at.Char(',')) return false;
    if (c.is_array()) {
      if (!put(c.items()[i])) return false;  // may grow the stack: `f` is stale after
      continue;
    }
    std::vector<json::Member>& members = c.members();
    json::Member& m = members[i];
    if (i > 0 && !KeyLess(members[i - 1].key, m.key)) return false;
    if (!at.Quoted(m.key) || !at.Char(':')) return false;
    if (!put(m.value)) return false;
  }
  return at.AtEnd();
}

}  // namespace

bool WritesAs(const json::Value& tree, std::string_view text) {
  // Without a number hook the walk changes nothing.
  return Walk(const_cast<json::Value&>(tree), text, nullptr);
}

bool WritesAsThen(json::Value& tree, std::string_view text, NumberFix on_number) {
  return Walk(tree, text, on_number);
}

}  // namespace tervak::projectlibrary
