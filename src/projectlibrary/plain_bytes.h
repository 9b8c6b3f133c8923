// projectlibrary: the bytes the JSON writer copies into a string as they
// are, found eight at a time.
#ifndef TERVAK_PROJECTLIBRARY_PLAIN_BYTES_H_
#define TERVAK_PROJECTLIBRARY_PLAIN_BYTES_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace tervak::projectlibrary {

// Printable ASCII other than the quote, the backslash and the three the
// writer escapes (<, >, &).
inline constexpr auto kPlainByte = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) {
    t[static_cast<size_t>(c)] = c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
  }
  return t;
}();

namespace plain_internal {

inline constexpr uint64_t kOnes = 0x0101010101010101u;
inline constexpr uint64_t kHighs = 0x8080808080808080u;

// Whether any byte of `x` is below `n` (n at most 0x80), or equal to `c`.
inline bool AnyBelow(uint64_t x, unsigned n) { return ((x - kOnes * n) & ~x & kHighs) != 0; }
inline bool AnyEqual(uint64_t x, unsigned char c) { return AnyBelow(x ^ (kOnes * c), 1); }

inline bool AllPlain(uint64_t x) {
  return (x & kHighs) == 0 && !AnyBelow(x, 0x20) && !AnyEqual(x, '"') && !AnyEqual(x, '\\') &&
         !AnyEqual(x, '<') && !AnyEqual(x, '>') && !AnyEqual(x, '&');
}

}  // namespace plain_internal

// The first index from `i` on of a byte of `p[0, n)` that is not plain, or
// `n`.
inline size_t SkipPlain(const char* p, size_t i, size_t n) {
  for (; i + 8 <= n; i += 8) {
    uint64_t x;
    std::memcpy(&x, p + i, 8);
    if (!plain_internal::AllPlain(x)) break;
  }
  while (i < n && kPlainByte[static_cast<unsigned char>(p[i])]) ++i;
  return i;
}

}  // namespace tervak::projectlibrary

#endif  // TERVAK_PROJECTLIBRARY_PLAIN_BYTES_H_
