#include "json/writer.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/strings.h"
#include "json/lexer.h"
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

// Appends `s` escaped as in a string literal, without the quotes.
void AppendQuotedBody(std::string& out, std::string_view s);

// Encoder writes a tree depth first with a stack of open containers, so
// its depth costs heap, not thread stack.
class Encoder {
 public:
  Encoder(std::string& out, bool indent) : out_(out), indent_(indent) {}
  // An encoder that hands `out` to `put` whenever it holds `piece` bytes
  // or more, and once more at the end.
  Encoder(std::string& out, size_t piece, const PieceSink& put, std::string_view end)
      : out_(out), indent_(false), piece_(piece), put_(&put), end_(end) {}
  // An encoder that only finds the error the writing would meet: it walks
  // the value in the same order and writes none of its texts.
  struct CheckOnly {};
  Encoder(std::string& scratch, CheckOnly) : out_(scratch), indent_(false), check_only_(true) {}

  base::Status Encode(const Value& root) {
    TRY(EncodeTree(root));
    if (put_ == nullptr) return base::Ok();
    out_ += end_;
    return Flush();
  }

 private:
  base::Status EncodeTree(const Value& root) {
    TRY(Put(root));
    while (!stack_.empty()) {
      if (put_ != nullptr && out_.size() >= piece_) TRY(Flush());
      Frame& f = stack_.back();
      const size_t depth = stack_.size();
      if (f.next == f.n) {
        if (indent_) Newline(depth - 1);
        out_ += f.items != nullptr ? ']' : '}';
        if (f.order != kInOrder) order_.resize(f.order);
        stack_.pop_back();
        continue;
      }
      const size_t i = f.next++;
      if (i > 0) out_ += ',';
      if (indent_) Newline(depth);
      if (f.items != nullptr) {
        TRY(Put(f.items[i]));  // may grow the stack: `f` is stale after
        continue;
      }
      const Member& m = f.order == kInOrder ? f.members[i] : *order_[f.order + i];
      if (!check_only_) AppendQuoted(out_, m.key);
      out_ += indent_ ? ": " : ":";
      TRY(Put(m.value));
    }
    return base::Ok();
  }

  base::Status Flush() {
    if (out_.empty()) return base::Ok();
    base::Status st = (*put_)(out_);
    out_.clear();
    return st;
  }

  // A string longer than a piece, escaped a piece at a time. Each piece
  // ends before an ASCII byte, which no escape or UTF-8 sequence spans.
  base::Status PutLongString(std::string_view s) {
    out_ += '"';
    while (!s.empty()) {
      size_t cut = std::min(piece_, s.size());
      while (cut < s.size() && static_cast<unsigned char>(s[cut]) >= 0x80) ++cut;
      AppendQuotedBody(out_, s.substr(0, cut));
      s.remove_prefix(cut);
      TRY(Flush());
    }
    out_ += '"';
    return base::Ok();
  }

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
      case Kind::kNull:
        out_ += "null";
        return base::Ok();
      case Kind::kBool:
        out_ += v.as_bool() ? "true" : "false";
        return base::Ok();
      case Kind::kNumber: {
        const std::string_view text = v.number_text();
        if (IsUnwritableNumber(text)) {
          return base::Error("json: unsupported value: " + std::string(text));
        }
        if (!check_only_) out_ += text;
        return base::Ok();
      }
      case Kind::kString:
        if (check_only_) return base::Ok();
        if (put_ != nullptr && v.as_string().size() > piece_) {
          return PutLongString(v.as_string());
        }
        AppendQuoted(out_, v.as_string());
        return base::Ok();
      case Kind::kRaw:
        if (v.raw_span()) return base::Error("json: unsupported value: raw span");
        if (check_only_) return base::Ok();
        if (put_ != nullptr && v.raw_text().size() > piece_) {
          // Handed over as it stands, without a copy.
          TRY(Flush());
          return (*put_)(v.raw_text());
        }
        out_ += v.raw_text();
        return base::Ok();
      case Kind::kArray:
        if (v.size() == 0) {
          out_ += "[]";
          return base::Ok();
        }
        out_ += '[';
        stack_.push_back({v.items().data(), nullptr, v.size(), 0, kInOrder});
        return base::Ok();
      case Kind::kObject:
        if (v.size() == 0) {
          out_ += "{}";
          return base::Ok();
        }
        out_ += '{';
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
    out_ += '\n';
    out_.append(depth * 2, ' ');
  }

  std::string& out_;
  bool indent_;
  size_t piece_ = 0;
  const PieceSink* put_ = nullptr;
  std::string_view end_;
  bool check_only_ = false;
  std::vector<Frame> stack_;
  std::vector<const Member*> order_;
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
    const __m128i qb =
        _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\')));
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

// Writes `s`, whose only bytes to escape are its `count` quotes and
// backslashes, at its exact size with one resize, between quotes when
// `quoted`. Blocks of sixteen bytes without either are copied whole; in
// the others every byte is written after a backslash that only counts when
// it is due, without a branch.
void AppendEscapingQuotes(std::string& out, std::string_view s, size_t count, bool quoted) {
  const size_t start = out.size();
  const size_t size = s.size() + count + (quoted ? 2 : 0);
  if (out.capacity() < start + size) {
    out.reserve(std::max(start + size, out.capacity() * 2));
  }
  out.resize(start + size);
  char* p = out.data() + start;
  if (quoted) *p++ = '"';
  const char* from = s.data();
  const char* const end = s.data() + s.size();
  // Output left is never less than input left, so a whole block fits.
#if defined(__SSE2__)
  while (end - from >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
    const int mask = _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')),
                                                    _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))));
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
  if (quoted) *p = '"';
}

// The escaping of AppendQuoted for a text that is not one whose only bytes
// to escape are quotes and backslashes.
void AppendEscapedBody(std::string& out, std::string_view s) {
  size_t i = 0;
  size_t run = 0;  // start of the pending run of safe bytes
  const size_t n = s.size();
  while (true) {
    i = SkipPlain(s, i);
    if (i >= n) break;
    const auto c = static_cast<unsigned char>(s[i]);
    out.append(s.data() + run, i - run);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        default:
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
      }
      ++i;
    } else {
      base::DecodedRune d = base::DecodeRune(s.substr(i));
      if (d.width == 1 && d.rune == 0xFFFD) {
        out += "\\ufffd";
      } else if (d.rune == 0x2028 || d.rune == 0x2029) {
        out += d.rune == 0x2028 ? "\\u2028" : "\\u2029";
      } else {
        out.append(s.data() + i, d.width);
      }
      i += d.width;
    }
    run = i;
  }
  out.append(s.data() + run, n - run);
}

void AppendQuotedBody(std::string& out, std::string_view s) {
  if (s.size() >= 256) {
    if (std::optional<size_t> count = CountQuotesAndBackslashes(s)) {
      AppendEscapingQuotes(out, s, *count, /*quoted=*/false);
      return;
    }
  }
  AppendEscapedBody(out, s);
}

}  // namespace

void AppendQuoted(std::string& out, std::string_view s) {
  if (s.size() >= 256) {
    if (std::optional<size_t> count = CountQuotesAndBackslashes(s)) {
      AppendEscapingQuotes(out, s, *count, /*quoted=*/true);
      return;
    }
  }
  out += '"';
  AppendEscapedBody(out, s);
  out += '"';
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

base::Status WriteInPieces(const Value& v, size_t piece, const PieceSink& put,
                           std::string_view end) {
  std::string out;
  TRY(Encoder(out, Encoder::CheckOnly{}).Encode(v));
  out.clear();
  Encoder enc(out, piece, put, end);
  return enc.Encode(v);
}

void AppendIndentedText(std::string& out, std::string_view compact, int level) {
  // The text between two layout points is copied in one piece; strings are
  // skipped over, as nothing inside them is layout.
  const char* const p = compact.data();
  const size_t n = compact.size();
  size_t run = 0;  // start of the bytes not yet copied
  auto newline = [&out](int depth) {
    out.push_back('\n');
    out.append(static_cast<size_t>(2 * depth), ' ');
  };
  // The bytes that matter to the layout; everything else is skipped fast.
  static constexpr auto kLayout = [] {
    std::array<bool, 256> t{};
    for (unsigned char c : std::string_view("\"{}[],:")) t[c] = true;
    return t;
  }();
  for (size_t i = 0; i < n; ++i) {
    while (i < n && !kLayout[static_cast<unsigned char>(p[i])]) ++i;
    if (i == n) break;
    switch (p[i]) {
      case '"': {
        // To the closing quote: nothing inside a string is layout.
        const size_t end = StringEnd(compact, i);
        i = end == std::string_view::npos ? n : end - 1;
        break;
      }
      case '{':
      case '[':
        if (i + 1 < n && (p[i + 1] == '}' || p[i + 1] == ']')) {
          ++i;  // {} and [] stay as they are
          break;
        }
        out.append(p + run, i + 1 - run);
        run = i + 1;
        newline(++level);
        break;
      case '}':
      case ']':
        out.append(p + run, i - run);
        run = i;
        newline(--level);
        break;
      case ',':
        out.append(p + run, i + 1 - run);
        run = i + 1;
        newline(level);
        break;
      case ':':
        out.append(p + run, i + 1 - run);
        out.push_back(' ');
        run = i + 1;
        break;
      default:
        break;
    }
  }
  out.append(p + run, n - run);
}

bool WriteCompactAndIndented(const Value& root, std::string& compact, std::string& laid_out,
                             int level) {
  struct Frame {
    const Value* items;     // an array's, or null for an object
    const Member* members;  // an object's
    size_t n;
    size_t next;
  };
  std::vector<Frame> stack;
  auto both = [&](std::string_view text) {
    compact.append(text);
    laid_out.append(text);
  };
  auto newline = [&laid_out](int depth) {
    laid_out.push_back('\n');
    laid_out.append(static_cast<size_t>(2 * depth), ' ');
  };
  // Writes a scalar, or opens a non-empty container on the stack.
  auto put = [&](const Value& v) {
    switch (v.kind()) {
      case Kind::kNull:
        both("null");
        return true;
      case Kind::kBool:
        both(v.as_bool() ? "true" : "false");
        return true;
      case Kind::kNumber:
        if (IsUnwritableNumber(v.number_text())) return false;
        both(v.number_text());
        return true;
      case Kind::kString: {
        const size_t at = compact.size();
        AppendQuoted(compact, v.as_string());
        laid_out.append(compact, at);
        return true;
      }
      case Kind::kRaw:
        return false;
      case Kind::kArray:
        if (v.size() == 0) {
          both("[]");
          return true;
        }
        both("[");
        newline(++level);
        stack.push_back({v.items().data(), nullptr, v.size(), 0});
        return true;
      case Kind::kObject: {
        if (v.size() == 0) {
          both("{}");
          return true;
        }
        const std::vector<Member>& members = v.members();
        if (!v.ordered() &&
            !std::is_sorted(members.begin(), members.end(),
                            [](const Member& a, const Member& b) { return a.key < b.key; })) {
          return false;
        }
        both("{");
        newline(++level);
        stack.push_back({nullptr, members.data(), v.size(), 0});
        return true;
      }
    }
    return false;
  };
  if (!put(root)) return false;
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.next == f.n) {
      newline(--level);
      both(f.items != nullptr ? "]" : "}");
      stack.pop_back();
      continue;
    }
    const size_t i = f.next++;
    if (i > 0) {
      both(",");
      newline(level);
    }
    if (f.items != nullptr) {
      if (!put(f.items[i])) return false;  // may grow the stack: `f` is stale after
      continue;
    }
    const Member& m = f.members[i];
    const size_t at = compact.size();
    AppendQuoted(compact, m.key);
    compact.push_back(':');
    laid_out.append(compact, at);
    laid_out.push_back(' ');
    if (!put(m.value)) return false;
  }
  return true;
}

}  // namespace tervak::json
