// base: text helpers shared by every package: Go-compatible quoting,
// Unicode white space, UTF-8 decoding and case folding.
#ifndef TERVAK_BASE_STRINGS_H_
#define TERVAK_BASE_STRINGS_H_

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace tervak::base {

// Quote writes `s` as a double-quoted literal the way Go's %q does:
// \a \b \f \n \r \t \v \\ \" escapes; \xNN for other bytes below 0x20, for
// 0x7f and for each byte of invalid UTF-8; \uNNNN or \UNNNNNNNN for runes
// that are not printable; printable runes as they are.
std::string Quote(std::string_view s);

// IsPrint reports whether the rune is in the Unicode categories L, M, N, P,
// S, or is the ASCII space.
bool IsPrint(char32_t r);

// IsSpace reports Unicode white space: U+0009..U+000D, U+0020, U+0085,
// U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool IsSpace(char32_t r);

// TrimSpace removes Unicode white space from both ends.
std::string_view TrimSpace(std::string_view s);

// Fields splits around runs of Unicode white space; no empty fields.
std::vector<std::string_view> Fields(std::string_view s);

// DecodeRune decodes the first UTF-8 sequence of `s`. Invalid or truncated
// input yields U+FFFD with width 1; an empty input yields width 0.
struct DecodedRune {
  char32_t rune;
  int width;
};
DecodedRune DecodeRune(std::string_view s);

// AppendRune appends the UTF-8 encoding of `r` (U+FFFD for surrogates and
// values beyond U+10FFFF).
void AppendRune(std::string& out, char32_t r);

// ValidUTF8 reports whether `s` is entirely valid UTF-8.
bool ValidUTF8(std::string_view s);

// RuneCount counts runes, each invalid byte as one.
size_t RuneCount(std::string_view s);

// ASCII-only lower-casing, as product names and client ids are compared.
std::string ToLowerASCII(std::string_view s);
bool EqualFoldASCII(std::string_view a, std::string_view b);

// EqualFold reports whether a and b are equal under Unicode simple case
// folding, as Go's strings.EqualFold: "\u017f" (long s) matches "s" and
// "S", the Kelvin sign matches "k" and "K", but dotless "\u0131" matches
// neither "i" nor "I". Each invalid UTF-8 byte reads as U+FFFD.
bool EqualFold(std::string_view a, std::string_view b);

// FoldCase maps each rune to its simple case folding, the form EqualFold
// compares, so EqualFold(a, b) holds exactly when FoldCase(a) ==
// FoldCase(b), and sorting by FoldCase orders names without regard to
// letter case. Each invalid UTF-8 byte becomes U+FFFD.
std::string FoldCase(std::string_view s);

bool HasPrefix(std::string_view s, std::string_view prefix);
bool HasSuffix(std::string_view s, std::string_view suffix);

// Join concatenates the parts with `sep` between them.
std::string Join(const std::vector<std::string>& parts, std::string_view sep);

// Equality of two texts of the same length `n`, inline for the short
// texts keys are: eight bytes at a time, the last word overlapping.
inline bool SameBytes(const char* a, const char* b, size_t n) {
  if (n >= 8) {
    if (n > 16) return std::memcmp(a, b, n) == 0;
    uint64_t x, y, u, w;
    std::memcpy(&x, a, 8);
    std::memcpy(&y, b, 8);
    std::memcpy(&u, a + n - 8, 8);
    std::memcpy(&w, b + n - 8, 8);
    return ((x ^ y) | (u ^ w)) == 0;
  }
  for (size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

}  // namespace tervak::base

#endif  // TERVAK_BASE_STRINGS_H_
