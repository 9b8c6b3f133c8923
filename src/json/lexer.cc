#include "json/lexer.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "base/strings.h"
#include "json/number_text.h"
#include "json/value.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tervak::json {
namespace {

// The bytes that end a run inside a string: the quote, the backslash and
// control characters, and for a plain string also every non-ASCII byte.
constexpr std::array<bool, 256> StringStops(bool plain) {
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = true;
  t['"'] = true;
  t['\\'] = true;
  if (plain) {
    for (int c = 0x80; c < 0x100; ++c) t[c] = true;
  }
  return t;
}
constexpr std::array<bool, 256> kStringStop = StringStops(false);
constexpr std::array<bool, 256> kPlainStringStop = StringStops(true);

// Where the run of string bytes from d[i] that need no look (see
// StringStops) ends, or a point before that end: 16 bytes at a time where
// the machine has the instructions for it.
size_t SkipStringRun(const unsigned char* d, size_t i, size_t n, bool plain) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i control = _mm_set1_epi8(0x1f);
  while (i + 16 <= n) {
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + i));
    __m128i stop = _mm_or_si128(_mm_cmpeq_epi8(b, quote), _mm_cmpeq_epi8(b, backslash));
    // b <= 0x1f as unsigned bytes.
    stop = _mm_or_si128(stop, _mm_cmpeq_epi8(_mm_min_epu8(b, control), b));
    int mask = _mm_movemask_epi8(stop);
    if (plain) mask |= _mm_movemask_epi8(b);  // bytes from 0x80
    if (mask != 0) return i + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
    i += 16;
  }
#else
  (void)d;
  (void)n;
  (void)plain;
#endif
  return i;
}

// The first quote or backslash from d[i] on, or n.
size_t QuoteOrBackslash(const unsigned char* d, size_t i, size_t n) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  while (i + 16 <= n) {
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + i));
    const int mask =
        _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(b, quote), _mm_cmpeq_epi8(b, backslash)));
    if (mask != 0) return i + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
    i += 16;
  }
#endif
  while (i < n && d[i] != '"' && d[i] != '\\') ++i;
  return i;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool IsHexDigit(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The classes of bytes outside strings for a count over text known to be
// valid JSON.
enum ByteClass : uint8_t { kOtherByte, kQuote, kOpen, kClose, kComma, kDigit, kExponent };
constexpr std::array<uint8_t, 256> ByteClasses() {
  std::array<uint8_t, 256> t{};
  t['"'] = kQuote;
  t['{'] = t['['] = kOpen;
  t['}'] = t[']'] = kClose;
  t[','] = kComma;
  for (int c = '0'; c <= '9'; ++c) t[c] = kDigit;
  t['e'] = t['E'] = kExponent;
  return t;
}
constexpr std::array<uint8_t, 256> kByteClass = ByteClasses();

}  // namespace

size_t StringEnd(std::string_view s, size_t i) {
  const size_t n = s.size();
  const unsigned char* const d = reinterpret_cast<const unsigned char*>(s.data());
  for (++i; i < n;) {
    i = QuoteOrBackslash(d, i, n);
    if (i >= n) break;
    if (d[i] == '"') return i + 1;
    i += 2;  // the backslash and the byte it escapes
  }
  return std::string_view::npos;
}

size_t WrittenStringEnd(std::string_view s, size_t i, std::string_view* plain) {
  const size_t n = s.size();
  const size_t start = i + 1;
  for (++i;;) {
    i = SkipPlain(s, i);
    if (i >= n) return std::string_view::npos;
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '"') break;
    if (c == '\\') {
      const size_t e = WrittenEscapeLength(s, i);
      if (e == 0 || plain != nullptr) return std::string_view::npos;
      i += e;
      continue;
    }
    if (c < 0x80) return std::string_view::npos;  // a control character or one of <, >, &
    const base::DecodedRune d = base::DecodeRune(s.substr(i));
    // Invalid bytes would be written as U+FFFD, and these two escaped.
    if (d.width == 1 || d.rune == 0x2028 || d.rune == 0x2029) return std::string_view::npos;
    i += static_cast<size_t>(d.width);
  }
  if (plain != nullptr) *plain = s.substr(start, i - start);
  return i + 1;
}

size_t WrittenEscapeLength(std::string_view s, size_t pos) {
  if (pos + 1 >= s.size()) return 0;
  const char e = s[pos + 1];
  if (e == '"' || e == '\\' || e == 'n' || e == 'r' || e == 't' || e == 'b' || e == 'f') return 2;
  if (e != 'u' || pos + 6 > s.size()) return 0;
  const std::string_view hex = s.substr(pos + 2, 4);
  if (hex == "003c" || hex == "003e" || hex == "0026" || hex == "2028" || hex == "2029") return 6;
  if (hex.substr(0, 2) != "00" || (hex[2] != '0' && hex[2] != '1')) return 0;
  // A control character without a short escape, in lower-case hex.
  const char d = hex[3];
  if (!((d >= '0' && d <= '9') || (d >= 'a' && d <= 'f'))) return 0;
  const int v = (hex[2] - '0') * 16 + (d <= '9' ? d - '0' : d - 'a' + 10);
  return v != '\b' && v != '\t' && v != '\n' && v != '\f' && v != '\r' ? 6 : 0;
}

size_t ValueEnd(std::string_view s, size_t i, size_t* depth) {
  // Runs of bytes that cannot end a string or change the depth are
  // skipped without looking further at them: most of a document.
  static constexpr std::array<bool, 256> kContainerStop = ByteTable("\"{}[]");
  static constexpr std::array<bool, 256> kScalarStop = ByteTable(" \t\n\r,:[]{}\"");
  const size_t n = s.size();
  const unsigned char* const d = reinterpret_cast<const unsigned char*>(s.data());
  if (depth != nullptr) *depth = 0;
  const unsigned char c = d[i];
  if (c == '"') return StringEnd(s, i);
  if (c == '{' || c == '[') {
    size_t open = 0;
    size_t deepest = 0;
    for (size_t j = i; j < n;) {
      while (j < n && !kContainerStop[d[j]]) ++j;
      if (j >= n) break;
      const unsigned char e = d[j];
      if (e == '"') {
        j = StringEnd(s, j);
        continue;
      }
      if (e == '{' || e == '[') {
        deepest = std::max(deepest, ++open);
      } else if (--open == 0) {
        if (depth != nullptr) *depth = deepest;
        return j + 1;
      }
      ++j;
    }
    if (depth != nullptr) *depth = deepest;
    return std::string_view::npos;
  }
  size_t j = i;
  while (j < n && !kScalarStop[d[j]]) ++j;
  return j;
}

size_t CutEnd(std::string_view s, size_t i, size_t* depth) {
  const size_t end = ValueEnd(s, i, depth);
  if (end == std::string_view::npos) return s.size();
  return end == i ? i + 1 : end;
}

BlockMasks MasksOf(const char* b) {
#if defined(__SSE2__)
  BlockMasks m;
  for (int k = 0; k < 4; ++k) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + 16 * k));
    auto bits = [&](__m128i eq) {
      return static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(eq))) << (16 * k);
    };
    auto is = [&](char c) { return _mm_cmpeq_epi8(v, _mm_set1_epi8(c)); };
    m.quote |= bits(is('"'));
    m.backslash |= bits(is('\\'));
    m.space |=
        bits(_mm_or_si128(_mm_or_si128(is(' '), is('\t')), _mm_or_si128(is('\n'), is('\r'))));
    m.open |= bits(_mm_or_si128(is('{'), is('[')));
    m.close |= bits(_mm_or_si128(is('}'), is(']')));
    m.comma |= bits(is(','));
    // Signed compares: bytes from 0x80 up are below '0'.
    m.digit |= bits(_mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8('0' - 1)),
                                  _mm_cmplt_epi8(v, _mm_set1_epi8('9' + 1))));
    m.exponent |= bits(_mm_or_si128(is('e'), is('E')));
    m.escaped |= bits(_mm_or_si128(_mm_or_si128(is('<'), is('>')), is('&')));
    m.e2 |= bits(is('\xE2'));
  }
  return m;
#else
  return MasksOfByBytes(b);
#endif
}

BlockMasks MasksOfByBytes(const char* b) {
  BlockMasks m;
  for (int k = 0; k < 64; ++k) {
    const char c = b[k];
    const uint64_t bit = uint64_t{1} << k;
    if (c == '"') m.quote |= bit;
    if (c == '\\') m.backslash |= bit;
    if (IsSpace(c)) m.space |= bit;
    if (c == '{' || c == '[') m.open |= bit;
    if (c == '}' || c == ']') m.close |= bit;
    if (c == ',') m.comma |= bit;
    if (IsDigit(c)) m.digit |= bit;
    if (c == 'e' || c == 'E') m.exponent |= bit;
    if (c == '<' || c == '>' || c == '&') m.escaped |= bit;
    if (c == '\xE2') m.e2 |= bit;
  }
  return m;
}

// ---------------------------------------------------------------------------
// Lexer.

bool Lexer::AtNumber() const { return At('-') || (i_ < s_.size() && IsDigit(s_[i_])); }

bool Lexer::String(bool plain, std::string_view* contents) {
  if (!Eat('"')) return false;
  const size_t start = i_;
  const std::array<bool, 256>& stop = plain ? kPlainStringStop : kStringStop;
  const unsigned char* const d = reinterpret_cast<const unsigned char*>(s_.data());
  const size_t n = s_.size();
  size_t i = i_;
  for (;;) {
    // Runs of bytes that need no look are most of a document.
    i = SkipStringRun(d, i, n, plain);
    while (i < n && !stop[d[i]]) ++i;
    if (i >= n) return false;
    const unsigned char c = d[i];
    if (c == '"') {
      if (contents != nullptr) *contents = s_.substr(start, i - start);
      i_ = i + 1;
      return true;
    }
    if (c != '\\' || plain || i + 1 >= n) return false;
    const char e = static_cast<char>(d[i + 1]);
    if (e == 'u') {
      if (i + 6 > n) return false;
      for (size_t k = i + 2; k < i + 6; ++k) {
        if (!IsHexDigit(static_cast<char>(d[k]))) return false;
      }
      i += 6;
    } else if (std::string_view("\"\\/bfnrt").find(e) != std::string_view::npos) {
      i += 2;
    } else {
      return false;
    }
  }
}

bool Lexer::Number(std::string_view* text) {
  const size_t start = i_;
  auto digits = [this] {
    const size_t from = i_;
    while (i_ < s_.size() && IsDigit(s_[i_])) ++i_;
    return i_ - from;
  };
  Eat('-');
  if (Eat('0')) {
    if (i_ < s_.size() && IsDigit(s_[i_])) return false;
  } else if (digits() == 0) {
    return false;
  }
  if (Eat('.') && digits() == 0) return false;
  if (At('e') || At('E') || i_ - start > limits_.max_number_text) return false;
  if (text != nullptr) *text = s_.substr(start, i_ - start);
  return true;
}

bool Lexer::Literal() {
  for (std::string_view word : {"true", "false", "null"}) {
    if (s_.substr(i_, word.size()) == word) {
      i_ += word.size();
      return true;
    }
  }
  return false;
}

bool Lexer::Scalar() {
  if (At('"')) return String(false);
  if (AtNumber()) return Number();
  return Literal();
}

bool Lexer::Key(std::string_view* key, bool plain) {
  if (!String(plain, key)) return false;
  Space();
  if (!Eat(':')) return false;
  Space();
  return true;
}

bool Lexer::Skip(size_t* elements, std::vector<std::string_view>* keys) {
  open_.clear();
  size_t count = 0;
  auto key = [&](size_t depth) {
    std::string_view k;
    if (!Key(&k, depth == 1 && keys != nullptr)) return false;
    if (depth == 1 && keys != nullptr) keys->push_back(k);
    return true;
  };
  for (;;) {
    // A value.
    if (At('{') || At('[')) {
      if (open_.size() == limits_.max_depth) return false;
      const bool object = s_[i_] == '{';
      open_.push_back(object);
      ++i_;
      Space();
      if (Eat(object ? '}' : ']')) {
        open_.pop_back();
      } else {
        if (open_.size() == 1) ++count;
        if (object && !key(open_.size())) return false;
        continue;
      }
    } else if (!Scalar()) {
      return false;
    }
    // What follows a value: a comma and the next element, or the end of
    // containers.
    for (;;) {
      if (open_.empty()) {
        if (elements != nullptr) *elements = count;
        return true;
      }
      Space();
      const bool object = open_.back();
      if (Eat(',')) {
        Space();
        if (open_.size() == 1) ++count;
        if (object && !key(open_.size())) return false;
        break;
      }
      if (!Eat(object ? '}' : ']')) return false;
      open_.pop_back();
    }
  }
}

struct Lexer::BlockCount {
  size_t taken = 0;      // bytes counted, 0 when the block is left to the byte loop
  bool closed = false;   // the container ended within them
  bool give_up = false;  // they hold what CountValid gives up on
};

// CountValid's byte loop over the 64 bytes at `b`, which start outside
// strings, when they hold no backslash: it stops after the container's
// end, after a comma that a key follows, or before a string that runs
// past the block. Updates the loop's state as the loop would.
Lexer::BlockCount Lexer::CountBlock(const char* b, bool object, size_t& depth, size_t& commas,
                                    size_t& digits, bool& key_next) const {
  BlockCount out;
  const BlockMasks masks = MasksOf(b);
  if (masks.backslash != 0) return out;
  const uint64_t quotes = masks.quote;
  const uint64_t inside = PrefixXor64(quotes);
  size_t stop = 64;
  if ((inside >> 63) != 0) {
    // The last quote opens a string that goes on past the block.
    stop = static_cast<size_t>(63 - __builtin_clzll(quotes));
    if (stop == 0) return out;
  }
  const uint64_t taken = stop == 64 ? ~uint64_t{0} : (uint64_t{1} << stop) - 1;
  const uint64_t outside = ~inside & ~quotes & taken;
  const uint64_t open = masks.open & outside;
  const uint64_t close = masks.close & outside;
  const uint64_t comma = masks.comma & outside;
  for (uint64_t m = open | close | comma; m != 0; m &= m - 1) {
    const int k = __builtin_ctzll(m);
    const uint64_t bit = uint64_t{1} << k;
    if ((open & bit) != 0) {
      ++depth;
    } else if ((close & bit) != 0) {
      if (--depth == 0) {
        stop = static_cast<size_t>(k) + 1;
        out.closed = true;
        break;
      }
    } else if (depth == 1) {
      ++commas;
      if (object) {
        key_next = true;
        stop = static_cast<size_t>(k) + 1;
        break;
      }
    }
  }
  // The numbers in the bytes counted: no exponent, no digit run longer
  // than the limit (one carried over from the bytes before).
  const size_t longest = limits_.max_number_text;
  const uint64_t range = stop == 64 ? ~uint64_t{0} : (uint64_t{1} << stop) - 1;
  const uint64_t digit = masks.digit & outside & range;
  const uint64_t after_digit = (digit << 1) | (digits > 0 ? 1 : 0);
  if ((masks.exponent & outside & range & after_digit) != 0) {
    out.give_up = true;
    return out;
  }
  const uint64_t other = ~digit & range;
  if (other == 0) {
    digits += stop;
  } else {
    if (digits + static_cast<size_t>(__builtin_ctzll(other)) > longest) {
      out.give_up = true;
      return out;
    }
    // The run that reaches the last byte counted, if any.
    const uint64_t top = ~other & range;
    const int last_other = 63 - __builtin_clzll(other);
    digits =
        last_other == 63 ? 0 : static_cast<size_t>(__builtin_popcountll(top >> (last_other + 1)));
  }
  if (digits > longest) {
    out.give_up = true;
    return out;
  }
  out.taken = stop;
  return out;
}

// The elements of a container are its commas at its own level, plus one
// unless it is empty; the keys of an object are the strings that follow
// its brace and those commas.
bool Lexer::CountValid(size_t* elements, std::vector<std::string_view>* keys) {
  const unsigned char* const d = reinterpret_cast<const unsigned char*>(s_.data());
  const size_t n = s_.size();
  const bool object = s_[i_] == '{';
  ++i_;
  Space();
  if (Eat(object ? '}' : ']')) {
    *elements = 0;
    return true;
  }
  size_t depth = 1;
  size_t commas = 0;
  size_t digits = 0;
  bool key_next = object;
  while (i_ < n) {
    // Most of a large container goes 64 bytes at a time: a block without
    // a backslash, whose quotes all open and close strings. A string, a
    // key's colon or a comma that a key may follow are taken here first:
    // a block would stop at them at once when the string is long.
    const unsigned char next = d[i_];
    if (!(key_next && depth == 1) && n - i_ >= 64 && next != '"' && next != ':' && next != ',') {
      const BlockCount b = CountBlock(s_.data() + i_, object, depth, commas, digits, key_next);
      if (b.give_up) return false;
      if (b.taken > 0) {
        i_ += b.taken;
        if (b.closed) {
          *elements = commas + 1;
          return true;
        }
        continue;
      }
    }
    const unsigned char c = d[i_];
    const uint8_t cls = kByteClass[c];
    if (cls != kDigit) digits = 0;
    switch (cls) {
      case kQuote:
        if (key_next && depth == 1) {
          std::string_view key;
          if (!String(true, &key)) return false;
          keys->push_back(key);
          key_next = false;
          continue;
        }
        // Escapes are skipped over; the text is known to be valid.
        i_ = StringEnd(s_, i_);
        if (i_ == std::string_view::npos) return false;
        continue;
      case kOpen:
        ++depth;
        break;
      case kClose:
        if (--depth == 0) {
          ++i_;
          *elements = commas + 1;
          return true;
        }
        break;
      case kComma:
        if (depth == 1) {
          ++commas;
          key_next = object;
        }
        break;
      case kDigit:
        if (++digits > limits_.max_number_text) return false;
        break;
      case kExponent:
        // After a digit it begins an exponent; else it is in a literal.
        if (i_ > 0 && kByteClass[d[i_ - 1]] == kDigit) return false;
        break;
      default:
        break;
    }
    ++i_;
  }
  return false;
}

namespace {

// What the scans of written text share: a scalar as the writer writes it,
// and the keys of an object.

// How a scan takes a number's text: as FormatDouble writes the double it
// stands for, or as the reader reads it (and Write then copies it).
enum class NumberForm { kFormatted, kAsRead };

bool IsNumberByte(char c) {
  return IsDigit(c) || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

// The end of the number at s[i] in `form`, or npos. The number runs to the
// first byte that no number holds, as each byte that may follow one in
// JSON is.
template <NumberForm form>
size_t WrittenNumberEnd(std::string_view s, size_t i) {
  if constexpr (form == NumberForm::kAsRead) {
    const size_t end = ReadNumberEnd(s, i);
    if (end == std::string_view::npos || (end < s.size() && IsNumberByte(s[end]))) {
      return std::string_view::npos;
    }
    return end;
  }
  size_t end = i;
  while (end < s.size() && IsNumberByte(s[end])) ++end;
  const std::string_view text = s.substr(i, end - i);
  // ReadDouble reads a few forms JSON does not allow ("1.", ".5"), but
  // FormatDouble never writes them, so the test refuses them.
  return !text.empty() && IsFormattedNumberText(text) ? end : std::string_view::npos;
}

// The end of the scalar at s[i] (i < s.size()) as the writer writes it, or
// npos: a string as WrittenStringEnd takes it, true, false, null, or a
// number in `form`.
template <NumberForm form>
size_t WrittenScalarEnd(std::string_view s, size_t i) {
  std::string_view word;
  switch (s[i]) {
    case '"':
      return WrittenStringEnd(s, i);
    case 't':
      word = "true";
      break;
    case 'f':
      word = "false";
      break;
    case 'n':
      word = "null";
      break;
    default:
      return WrittenNumberEnd<form>(s, i);
  }
  return s.compare(i, word.size(), word) == 0 ? i + word.size() : std::string_view::npos;
}

// Moves `pos` to `end`, unless `end` is npos: whether it moved.
bool MoveTo(size_t& pos, size_t end) {
  if (end == std::string_view::npos) return false;
  pos = end;
  return true;
}

// The keys of one object as the writer writes them, where their bytes tell
// their order: without escapes, so that their bytes are their text, and in
// strictly increasing byte order (sorted, none repeated).
class WrittenKeys {
 public:
  // The end of the key at s[i], or npos; `key`, when given, receives its
  // text.
  size_t Next(std::string_view s, size_t i, std::string_view* key = nullptr) {
    if (i >= s.size() || s[i] != '"') return std::string_view::npos;
    std::string_view text;
    const size_t end = WrittenStringEnd(s, i, &text);
    if (end == std::string_view::npos || (any_ && !(last_ < text))) return std::string_view::npos;
    last_ = text;
    any_ = true;
    if (key != nullptr) *key = text;
    return end;
  }

 private:
  std::string_view last_;
  bool any_ = false;
};

// A recursive-descent check that the text is the writer's own output. Any
// doubt answers "not written": the caller then reads the text fully.
class WrittenTextScanner {
 public:
  WrittenTextScanner(std::string_view s, std::string_view key) : s_(s), key_(key) {}

  WrittenTextScan Run() {
    WrittenTextScan out;
    if (s_.empty() || s_[0] != '{') return out;
    if (!Value(0) || pos_ != s_.size()) return out;
    out.written = true;
    out.has_key = has_key_;
    return out;
  }

 private:
  // Deeper documents go the slow way, which knows the reader's limit.
  static constexpr int kMaxDepth = 512;

  bool Value(int depth) {
    if (pos_ >= s_.size()) return false;
    if (s_[pos_] == '{') return Container<true>(depth + 1);
    if (s_[pos_] == '[') return Container<false>(depth + 1);
    return MoveTo(pos_, WrittenScalarEnd<NumberForm::kFormatted>(s_, pos_));
  }

  // An object (`object`) or an array at pos_.
  template <bool object>
  bool Container(int depth) {
    constexpr char close = object ? '}' : ']';
    if (depth > kMaxDepth) return false;
    ++pos_;  // { or [
    if (pos_ < s_.size() && s_[pos_] == close) {
      ++pos_;
      return true;
    }
    WrittenKeys keys;
    for (;;) {
      if constexpr (object) {
        std::string_view key;
        if (!MoveTo(pos_, keys.Next(s_, pos_, &key))) return false;
        if (depth == 1 && key == key_) has_key_ = true;
        if (pos_ >= s_.size() || s_[pos_] != ':') return false;
        ++pos_;
      }
      if (!Value(depth)) return false;
      if (pos_ >= s_.size()) return false;
      if (s_[pos_] == close) {
        ++pos_;
        return true;
      }
      if (s_[pos_] != ',') return false;
      ++pos_;
    }
  }

  std::string_view s_;
  std::string_view key_;
  size_t pos_ = 0;
  bool has_key_ = false;
};

// ScanIndentedWrittenText's walk, over a stack of open containers so that
// depth costs heap, not thread stack. The compact text is gathered in runs
// between the layout bytes, which are left out.
class IndentedScanner {
 public:
  IndentedScanner(std::string_view text, std::string& compact) : s_(text), out_(compact) {}

  // Reads one value from `at`, laid out `level` levels deep. Flattened:
  // left to itself the compiler calls out for the appends and the string
  // ends of this one hot loop, a fifth of the scan's time.
  __attribute__((flatten)) bool Run(size_t at, size_t level) {
    pos_ = run_ = at;
    level_ = level;
    enum class Next { kValue, kKey, kAfter };
    Next next = Next::kValue;
    for (;;) {
      if (next == Next::kAfter && stack_.empty()) {
        out_.append(s_.data() + run_, pos_ - run_);
        return true;
      }
      if (pos_ >= s_.size()) return false;
      if (next == Next::kKey) {
        if (!MoveTo(pos_, stack_.back().keys.Next(s_, pos_))) return false;
        if (s_.compare(pos_, 2, ": ") != 0) return false;
        Skip(pos_ + 1, 1);  // the space after the colon
        next = Next::kValue;
        continue;
      }
      if (next == Next::kAfter) {
        const bool object = stack_.back().object;
        if (s_[pos_] == ',') {
          if (!Newline(pos_ + 1, level_)) return false;
          next = object ? Next::kKey : Next::kValue;
          continue;
        }
        if (!Newline(pos_, level_ - 1)) return false;
        if (pos_ >= s_.size() || s_[pos_] != (object ? '}' : ']')) return false;
        ++pos_;
        stack_.pop_back();
        --level_;
        continue;
      }
      next = Next::kAfter;
      const char c = s_[pos_];
      if (c != '{' && c != '[') {
        if (!MoveTo(pos_, WrittenScalarEnd<NumberForm::kAsRead>(s_, pos_))) return false;
        continue;
      }
      depth_ = std::max(depth_, stack_.size() + 1);
      const char close = c == '{' ? '}' : ']';
      if (pos_ + 1 < s_.size() && s_[pos_ + 1] == close) {
        pos_ += 2;
        continue;
      }
      stack_.push_back(Frame{c == '{', {}});
      if (!Newline(pos_ + 1, ++level_)) return false;
      next = c == '{' ? Next::kKey : Next::kValue;
    }
  }

  size_t end() const { return pos_; }
  size_t depth() const { return depth_; }

 private:
  struct Frame {
    bool object;
    WrittenKeys keys;
  };

  // Leaves `n` layout bytes at `at` out of the compact text.
  void Skip(size_t at, size_t n) {
    out_.append(s_.data() + run_, at - run_);
    pos_ = run_ = at + n;
  }

  // A line feed at `at` and the indentation of `level`, left out.
  bool Newline(size_t at, size_t level) {
    size_t width = 2 * level;
    if (at >= s_.size() || s_[at] != '\n' || s_.size() - at - 1 < width) return false;
    Skip(at, width + 1);
    const char* p = s_.data() + at + 1;
    for (; width >= 8; width -= 8, p += 8) {
      uint64_t word;
      std::memcpy(&word, p, 8);
      if (word != 0x2020202020202020u) return false;
    }
    for (; width > 0; --width, ++p) {
      if (*p != ' ') return false;
    }
    return true;
  }

  std::string_view s_;
  std::string& out_;
  size_t pos_ = 0;
  size_t run_ = 0;  // start of the compact bytes not yet gathered
  size_t level_ = 0;
  size_t depth_ = 0;
  std::vector<Frame> stack_;
};

}  // namespace

WrittenTextScan ScanWrittenText(std::string_view text, std::string_view key) {
  return WrittenTextScanner(text, key).Run();
}

IndentedWrittenTextScan ScanIndentedWrittenText(std::string_view text, size_t at, size_t level) {
  IndentedWrittenTextScan out;
  if (at >= text.size()) return out;
  out.compact.reserve(text.size() - at);
  IndentedScanner scan(text, out.compact);
  out.written = scan.Run(at, level);
  out.end = scan.end();
  out.depth = scan.depth();
  return out;
}

}  // namespace tervak::json
