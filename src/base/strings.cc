/*
 * Handles UTF-8 text: decoding and encoding runes, checking and counting, quoting with escapes,
 * trimming and splitting on white space, comparing and folding case, and testing prefixes,
 * suffixes and joins. DecodeRune is the core: every function that walks non-ASCII bytes calls it
 * and treats the pair {U+FFFD, width 1} as one invalid byte. IsPrint and SimpleFold binary-search
 * the two tables included below. No state is shared between calls.
 */
#include "base/strings.h"

#include <algorithm>
#include <iterator>

namespace tervak::base {
namespace {

struct RuneRange {
  char32_t lo;
  char32_t hi;
};

// Must be sorted by lo with no overlaps: IsPrint checks only the last range starting at or below
// the rune.
constexpr RuneRange kPrintable[] = {
#include "base/printable_table.inc"
};

struct RuneFold {
  char32_t from;
  char32_t to;
};

// Must be sorted by from with each from at most once, for the lower_bound in SimpleFold.
constexpr RuneFold kCaseFold[] = {
#include "base/casefold_table.inc"
};

// The simple case folding of `r`, or `r` itself when it has none.
char32_t SimpleFold(char32_t r) {
  // Only A-Z change in ASCII, e.g. 'Q' (0x51) becomes 0x71 'q', with no table lookup.
  if (r < 0x80) return r >= 'A' && r <= 'Z' ? r + ('a' - 'A') : r;
  const RuneFold* end = std::end(kCaseFold);
  const RuneFold* it = std::lower_bound(std::begin(kCaseFold), end, r,
                                        [](const RuneFold& f, char32_t x) { return f.from < x; });
  // lower_bound finds the first entry with from >= r; only an exact match maps the rune.
  return it != end && it->from == r ? it->to : r;
}

constexpr char kHex[] = "0123456789abcdef";

// Writes exactly `digits` hex digits, most significant first and zero-padded, e.g. v 0x7F with 2
// digits gives "\x7f"; bits above those digits are dropped.
void AppendHexEscape(std::string& out, char kind, uint32_t v, int digits) {
  out += '\\';
  out += kind;
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
    out += kHex[(v >> shift) & 0xF];
  }
}

}  // namespace

bool IsPrint(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  // upper_bound finds the first range whose lo exceeds r, so the range before it is the only one
  // that can hold r.
  auto it = std::upper_bound(std::begin(kPrintable), std::end(kPrintable), r,
                             [](char32_t v, const RuneRange& range) { return v < range.lo; });
  if (it == std::begin(kPrintable)) return false;
  --it;
  return r >= it->lo && r <= it->hi;
}

DecodedRune DecodeRune(std::string_view s) {
  // Width 0 marks empty input, which callers tell apart from an invalid byte (width 1).
  if (s.empty()) return {0xFFFD, 0};
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  int need;
  char32_t r;
  char32_t min;
  // C0 and C1 are skipped because they could only start overlong ASCII, and F5 and up would pass
  // U+10FFFF; a lone continuation byte also falls to the else.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    r = b0 & 0x1F;
    min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    r = b0 & 0x0F;
    min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    r = b0 & 0x07;
    min = 0x10000;
  } else {
    return {0xFFFD, 1};
  }
  // A truncated sequence consumes only its lead byte, so the next decode restarts at the byte
  // after it.
  if (s.size() < static_cast<size_t>(need) + 1) return {0xFFFD, 1};
  for (int i = 1; i <= need; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return {0xFFFD, 1};
    r = (r << 6) | (b & 0x3F);
  }
  // Rejects overlong forms (E0 80 80 gives 0, below 0x800), values past U+10FFFF (F4 90 80 80
  // gives 0x110000) and surrogates (ED A0 80 gives 0xD800). E2 82 AC goes 0x2, 0x82, 0x20AC, width
  // 3.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) {
    return {0xFFFD, 1};
  }
  return {r, need + 1};
}

void AppendRune(std::string& out, char32_t r) {
  // Code points that cannot be encoded are written as U+FFFD.
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = 0xFFFD;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    // For r 0xE9: 0xC0|0x03 gives 0xC3, then 0x80|0x29 gives 0xA9.
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

bool ValidUTF8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    DecodedRune d = DecodeRune(s.substr(i));
    // A real U+FFFD in the input (EF BF BD) has width 3, so only width 1 means an invalid byte.
    if (d.rune == 0xFFFD && d.width == 1) return false;
    i += d.width;
  }
  return true;
}

size_t RuneCount(std::string_view s) {
  size_t n = 0;
  // Width is at least 1 for non-empty input, so the loop ends; each invalid byte counts as one
  // rune.
  for (size_t i = 0; i < s.size(); ++n) {
    i += DecodeRune(s.substr(i)).width;
  }
  return n;
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    DecodedRune d = DecodeRune(s.substr(i));
    // Each invalid byte is escaped as itself, e.g. a lone 0xFF becomes \xff.
    if (d.width == 1 && d.rune == 0xFFFD) {
      AppendHexEscape(out, 'x', static_cast<unsigned char>(s[i]), 2);
      i += 1;
      continue;
    }
    const char32_t r = d.rune;
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (IsPrint(r)) {
      // Printable runes are copied as their original bytes, not re-encoded.
      out.append(s.substr(i, d.width));
    } else {
      switch (r) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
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
        case '\v':
          out += "\\v";
          break;
        default:
          if (r < 0x20 || r == 0x7F) {
            AppendHexEscape(out, 'x', r, 2);
          } else if (r < 0x10000) {
            AppendHexEscape(out, 'u', r, 4);
          } else {
            AppendHexEscape(out, 'U', r, 8);
          }
      }
    }
    i += d.width;
  }
  out += '"';
  return out;
}

bool IsSpace(char32_t r) {
  switch (r) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      // Besides the listed code points, U+2000 through U+200A are white space.
      return r >= 0x2000 && r <= 0x200A;
  }
}

namespace {

// Width of a white space rune at the start of `s`, or 0.
int SpaceAt(std::string_view s) {
  DecodedRune d = DecodeRune(s);
  // Empty input and invalid bytes count as not space.
  if (d.width == 0 || (d.rune == 0xFFFD && d.width == 1)) return 0;
  return IsSpace(d.rune) ? d.width : 0;
}

// Width of a white space rune ending at `end` of `s`, or 0.
int SpaceBefore(std::string_view s, size_t end) {
  // Tries tails of 1, 2 and 3 bytes; the first that decodes as a whole rune of that width decides.
  // Three is enough since every space rune in IsSpace encodes in at most 3 bytes.
  for (int w = 1; w <= 3 && static_cast<size_t>(w) <= end; ++w) {
    std::string_view tail = s.substr(end - w, w);
    DecodedRune d = DecodeRune(tail);
    if (d.width == w && !(d.rune == 0xFFFD && w == 1)) {
      return IsSpace(d.rune) ? w : 0;
    }
  }
  return 0;
}

}  // namespace

std::string_view TrimSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    int w = SpaceAt(s.substr(start));
    if (w == 0) break;
    start += w;
  }
  size_t end = s.size();
  // Stopping at start keeps the back trim from crossing what the front trim kept.
  while (end > start) {
    int w = SpaceBefore(s, end);
    if (w == 0) break;
    end -= w;
  }
  return s.substr(start, end - start);
}

std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  size_t field_start = std::string_view::npos;
  while (i < s.size()) {
    // ASCII bytes, the common case, are classified without decoding.
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      // ASCII white space is tab through carriage return (0x09 to 0x0D) plus space; U+0085 and
      // U+00A0 are multibyte and go through SpaceAt.
      const bool space = c == ' ' || (c >= '\t' && c <= '\r');
      if (space && field_start != std::string_view::npos) {
        out.push_back(s.substr(field_start, i - field_start));
        field_start = std::string_view::npos;
      } else if (!space && field_start == std::string_view::npos) {
        field_start = i;
      }
      ++i;
      continue;
    }
    int w = SpaceAt(s.substr(i));
    if (w > 0) {
      if (field_start != std::string_view::npos) {
        out.push_back(s.substr(field_start, i - field_start));
        field_start = std::string_view::npos;
      }
      i += w;
    } else {
      if (field_start == std::string_view::npos) field_start = i;
      // Invalid bytes join the current field one at a time.
      i += std::max(1, DecodeRune(s.substr(i)).width);
    }
  }
  if (field_start != std::string_view::npos) out.push_back(s.substr(field_start));
  return out;
}

std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  // Lengths are compared in bytes first; non-ASCII bytes must then match exactly.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool EqualFold(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    const auto x = static_cast<unsigned char>(a[i]);
    const auto y = static_cast<unsigned char>(b[j]);
    if (x < 0x80 && y < 0x80) {
      // Equal bytes skip the fold.
      if (x != y && SimpleFold(x) != SimpleFold(y)) return false;
      ++i;
      ++j;
      continue;
    }
    // Two runes are equal without regard to case when they fold to the
    // same rune: "\u017f" and "S" both fold to "s". Invalid bytes decode
    // as U+FFFD, as Go's decoder reads them.
    DecodedRune ra = DecodeRune(a.substr(i));
    DecodedRune rb = DecodeRune(b.substr(j));
    i += ra.width;
    j += rb.width;
    if (ra.rune != rb.rune && SimpleFold(ra.rune) != SimpleFold(rb.rune)) {
      return false;
    }
  }
  // Both strings must be used up; when one runs out first the other has runes left, so they
  // differ.
  return i == a.size() && j == b.size();
}

std::string FoldCase(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out += static_cast<char>(SimpleFold(c));
      ++i;
      continue;
    }
    DecodedRune r = DecodeRune(s.substr(i));
    i += r.width;
    // Invalid bytes come out as U+FFFD (three bytes), so the result can be longer than the input.
    AppendRune(out, SimpleFold(r.rune));
  }
  return out;
}

bool HasPrefix(std::string_view s, std::string_view prefix) {
  // substr stops at the end of s, so a prefix longer than s compares unequal.
  return s.substr(0, prefix.size()) == prefix;
}

bool HasSuffix(std::string_view s, std::string_view suffix) {
  // The size check comes first because substr throws when its start is past the end.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    // The separator goes only between parts; no parts give an empty string.
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

}  // namespace tervak::base
