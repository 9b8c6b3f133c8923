#include "json/writer.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__linux__)
#include <sys/mman.h>
#endif

#include "base/strings.h"
#include "json/measure.h"
#include "json/plain.h"

namespace tervak::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";



// Byte order of keys, settled on the first byte where that differs (most
// neighbouring keys) without a call to compare the rest.
inline bool KeyLess(const std::string& a, const std::string& b) {
  if (!a.empty() && !b.empty() && a[0] != b[0]) {
    return static_cast<unsigned char>(a[0]) < static_cast<unsigned char>(b[0]);
  }
  return a < b;
}

bool IsNonFinite(std::string_view text) {
  return !text.empty() &&
         (text[0] == 'N' || text[0] == '+' || text[0] == 'I' ||
          (text.size() > 1 && text[0] == '-' && text[1] == 'I'));
}

// Writes into a string through a pointer, the string kept longer than
// what was written so that a run of small writes needs no check of its
// own: Room(k) makes room for k bytes at Cursor(), Advance(p) takes the
// bytes up to p. The string is cut to what was written when the writer
// goes. Room beyond what is asked for comes in steps of up to `step`
// bytes of the string's spare capacity.
class Sink {
 public:
  Sink(std::string& out, size_t step) : out_(out), n_(out.size()), step_(step) {}
  ~Sink() { out_.resize(n_); }
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;

  char* Room(size_t k) {
    if (out_.size() - n_ < k) Grow(k);
    return out_.data() + n_;
  }
  void Advance(const char* p) { n_ = static_cast<size_t>(p - out_.data()); }
  void Put(std::string_view text) {
    char* p = Room(text.size());
    if (!text.empty()) std::memcpy(p, text.data(), text.size());
    n_ += text.size();
  }
  void Put(char c) {
    *Room(1) = c;
    ++n_;
  }

 private:
  void Grow(size_t k) {
    const size_t spare = out_.capacity() > n_ ? out_.capacity() - n_ : 0;
    out_.resize(n_ + std::max(k, std::min(spare, step_)));
  }

  std::string& out_;
  size_t n_;
  size_t step_;
};

// How many bytes of `s` are a quote or a backslash, or nullopt when it
// holds any other byte that is not copied through as it is. JSON texts
// (the text content of a tool result) are mostly of that kind: only their
// quotes and backslashes need escaping.
std::optional<size_t> CountQuotesAndBackslashes(std::string_view s) {
  size_t count = 0;
  size_t i = 0;
  const size_t n = s.size();
#if defined(__SSE2__)
  while (i + 16 <= n) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
    const __m128i qb = _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')),
                                    _mm_cmpeq_epi8(v, _mm_set1_epi8('\\')));
    __m128i other = _mm_cmplt_epi8(v, _mm_set1_epi8(0x20));
    other = _mm_or_si128(other, _mm_cmpeq_epi8(v, _mm_set1_epi8('<')));
    other = _mm_or_si128(other, _mm_cmpeq_epi8(v, _mm_set1_epi8('>')));
    other = _mm_or_si128(other, _mm_cmpeq_epi8(v, _mm_set1_epi8('&')));
    if (_mm_movemask_epi8(other) != 0) return std::nullopt;
    count += static_cast<size_t>(__builtin_popcount(static_cast<unsigned>(_mm_movemask_epi8(qb))));
    i += 16;
  }
#endif
  for (; i < n; ++i) {
    const char c = s[i];
    if (c == '"' || c == '\\') {
      ++count;
    } else if (!kPlainByte[static_cast<unsigned char>(c)]) {
      return std::nullopt;
    }
  }
  return count;
}

// The most bytes WriteQuoted writes for a text of `n` bytes: every byte
// may become a six-byte escape.
constexpr size_t QuotedBound(size_t n) { return 6 * n + 2; }

// Longer texts are measured first rather than given room for the worst.
constexpr size_t kBoundedText = 1024;

// Writes the escape of the byte or sequence at s[i] (not plain) to `p`;
// returns its end and moves `i` past what it took.
char* WriteEscape(char* p, std::string_view s, size_t& i) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    *p++ = '\\';
    switch (c) {
      case '"': *p++ = '"'; break;
      case '\\': *p++ = '\\'; break;
      case '\n': *p++ = 'n'; break;
      case '\r': *p++ = 'r'; break;
      case '\t': *p++ = 't'; break;
      case '\b': *p++ = 'b'; break;
      case '\f': *p++ = 'f'; break;
      default:
        *p++ = 'u';
        *p++ = '0';
        *p++ = '0';
        *p++ = kHex[c >> 4];
        *p++ = kHex[c & 0xF];
    }
    ++i;
    return p;
  }
  base::DecodedRune d = base::DecodeRune(s.substr(i));
  if (d.width == 1 && d.rune == 0xFFFD) {
    std::memcpy(p, "\\ufffd", 6);
    p += 6;
  } else if (d.rune == 0x2028 || d.rune == 0x2029) {
    std::memcpy(p, d.rune == 0x2028 ? "\\u2028" : "\\u2029", 6);
    p += 6;
  } else {
    std::memcpy(p, s.data() + i, static_cast<size_t>(d.width));
    p += d.width;
  }
  i += static_cast<size_t>(d.width);
  return p;
}

// Writes the string literal for `s` to `p`, which has room for what it
// writes (QuotedBound, or the exact size); returns its end. Runs of plain
// bytes go over in one copy.
char* WriteQuoted(char* p, std::string_view s) {
  *p++ = '"';
  const size_t n = s.size();
  size_t i = 0;
  size_t run = 0;  // start of the pending run of plain bytes
  // Short texts (most keys) are looked at byte by byte.
  if (n < 16) {
    while (i < n && kPlainByte[static_cast<unsigned char>(s[i])]) ++i;
  }
  while (true) {
    i = SkipPlain(s, i);
    if (i > run) {
      std::memcpy(p, s.data() + run, i - run);
      p += i - run;
    }
    if (i >= n) break;
    p = WriteEscape(p, s, i);
    run = i;
  }
  *p++ = '"';
  return p;
}

// Writes `s`, whose only bytes to escape are its `count` quotes and
// backslashes, to `p`, which has room for its s.size() + count + 2 bytes;
// returns the end. Blocks of sixteen bytes without either are copied
// whole; in the others every byte is written after a backslash that only
// counts when it is due, without a branch.
char* WriteEscapingQuotes(char* p, std::string_view s) {
  *p++ = '"';
  const char* from = s.data();
  const char* const end = s.data() + s.size();
  // Output left is never less than input left, so a whole block fits.
#if defined(__SSE2__)
  while (end - from >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
    const int mask = _mm_movemask_epi8(_mm_or_si128(
        _mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))));
    if (mask == 0) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
      p += 16;
      from += 16;
      continue;
    }
    for (int k = 0; k < 16; ++k) {
      *p = '\\';
      p += (mask >> k) & 1;
      *p++ = from[k];
    }
    from += 16;
  }
#endif
  for (; from < end; ++from) {
    const char c = *from;
    *p = '\\';
    p += c == '"' || c == '\\';
    *p++ = c;
  }
  *p++ = '"';
  return p;
}

// Appends the string literal for `s` through `sink`.
void PutQuoted(Sink& sink, std::string_view s) {
  if (s.size() < kBoundedText) {
    sink.Advance(WriteQuoted(sink.Room(QuotedBound(s.size())), s));
    return;
  }
  if (std::optional<size_t> count = CountQuotesAndBackslashes(s)) {
    sink.Advance(WriteEscapingQuotes(sink.Room(s.size() + *count + 2), s));
    return;
  }
  sink.Advance(WriteQuoted(sink.Room(QuotedSizeOfAnyText(s)), s));
}

// Encoder writes a tree depth first with a stack of open containers, so
// its depth costs heap, not thread stack.
class Encoder {
 public:
  // Room is taken from the string's spare capacity up to this much at a
  // time: a caller that reserved for a large document is written at full
  // speed, one that did not grows as it would.
  static constexpr size_t kStep = 1 << 16;

  Encoder(std::string& out, bool indent) : out_(out, kStep), indent_(indent) {}

  base::Status Encode(const Value& root) {
    TRY(Put(root));
    while (!stack_.empty()) {
      Frame& f = stack_.back();
      const size_t depth = stack_.size();
      if (f.next == f.n) {
        if (indent_) Newline(depth - 1);
        out_.Put(f.items != nullptr ? ']' : '}');
        if (f.order != kInOrder) order_.resize(f.order);
        stack_.pop_back();
        continue;
      }
      const size_t i = f.next++;
      if (f.items != nullptr) {
        if (i > 0) out_.Put(',');
        if (indent_) Newline(depth);
        TRY(Put(f.items[i]));  // may grow the stack: `f` is stale after
        continue;
      }
      const Member& m = f.order == kInOrder ? f.members[i] : *order_[f.order + i];
      const std::string_view key = m.key;
      if (indent_ || key.size() >= kBoundedText) {
        if (i > 0) out_.Put(',');
        if (indent_) Newline(depth);
        PutQuoted(out_, key);
        out_.Put(indent_ ? std::string_view(": ") : std::string_view(":"));
      } else {
        // The comma, the key and the colon with one look for room.
        char* p = out_.Room(QuotedBound(key.size()) + 2);
        *p = ',';
        p += i > 0;
        p = WriteQuoted(p, key);
        *p++ = ':';
        out_.Advance(p);
      }
      TRY(Put(m.value));
    }
    return base::Ok();
  }

 private:
  static constexpr size_t kInOrder = static_cast<size_t>(-1);

  struct Frame {
    const Value* items;     // an array's, or null for an object
    const Member* members;  // an object's
    size_t n;
    size_t next;
    // Where this object's sorted member order starts in order_, or
    // kInOrder when its members are written as they stand.
    size_t order;
  };

  // Writes a scalar, or opens a non-empty container on the stack.
  base::Status Put(const Value& v) {
    switch (v.kind()) {
      case Kind::kNull: out_.Put("null"); return base::Ok();
      case Kind::kBool: out_.Put(v.as_bool() ? "true" : "false"); return base::Ok();
      case Kind::kNumber: {
        const std::string_view text = v.number_text();
        if (IsNonFinite(text)) {
          return base::Error("json: unsupported value: " + std::string(text));
        }
        out_.Put(text);
        return base::Ok();
      }
      case Kind::kString: PutQuoted(out_, v.as_string()); return base::Ok();
      case Kind::kRaw: out_.Put(v.raw_text()); return base::Ok();
      case Kind::kArray:
        if (v.size() == 0) {
          out_.Put("[]");
          return base::Ok();
        }
        out_.Put('[');
        stack_.push_back({v.items().data(), nullptr, v.size(), 0, kInOrder});
        return base::Ok();
      case Kind::kObject:
        if (v.size() == 0) {
          out_.Put("{}");
          return base::Ok();
        }
        out_.Put('{');
        stack_.push_back({nullptr, v.members().data(), v.size(), 0, Order(v)});
        return base::Ok();
    }
    return base::Ok();
  }

  // Generic objects are written with their keys sorted by bytes. The
  // sorted orders of all open objects share one buffer, released as each
  // object closes.
  size_t Order(const Value& v) {
    const auto& members = v.members();
    auto less = [](const Member& a, const Member& b) { return KeyLess(a.key, b.key); };
    if (v.ordered() || std::is_sorted(members.begin(), members.end(), less)) {
      return kInOrder;
    }
    const size_t first = order_.size();
    for (const Member& m : members) order_.push_back(&m);
    std::sort(order_.begin() + static_cast<std::ptrdiff_t>(first), order_.end(),
              [](const Member* a, const Member* b) { return KeyLess(a->key, b->key); });
    return first;
  }

  void Newline(size_t depth) {
    char* p = out_.Room(1 + depth * 2);
    *p++ = '\n';
    std::memset(p, ' ', depth * 2);
    out_.Advance(p + depth * 2);
  }

  Sink out_;
  bool indent_;
  std::vector<Frame> stack_;
  std::vector<const Member*> order_;
};

}  // namespace

void AppendQuoted(std::string& out, std::string_view s) {
  // Room for just what is asked for: the string may have spare capacity
  // reserved for more than this.
  Sink sink(out, 0);
  PutQuoted(sink, s);
}

void ReserveLargeText(std::string& out, size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  constexpr size_t kLargePage = size_t{2} << 20;
  if (bytes < 2 * kLargePage) {
    out.reserve(bytes);
    return;
  }
  // A large page past the text's last one keeps every page the text
  // reaches within the room given.
  out.reserve(bytes + kLargePage);
  const auto start = reinterpret_cast<uintptr_t>(out.data());
  const uintptr_t begin = (start + kLargePage - 1) & ~(kLargePage - 1);
  const uintptr_t end = (start + out.capacity()) & ~(kLargePage - 1);
  // Advice only: without it the pages are the usual ones.
  if (end > begin) (void)madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
  out.reserve(bytes);
#endif
}

base::Status AppendJSON(std::string& out, const Value& v, WriteOptions options) {
  Encoder enc(out, options.indent);
  return enc.Encode(v);
}

base::Result<std::string> Write(const Value& v, WriteOptions options) {
  std::string out;
  TRY(AppendJSON(out, v, options));
  return out;
}

}  // namespace tervak::json
