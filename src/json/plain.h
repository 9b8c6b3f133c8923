// json: the bytes the writer copies into a string as they are, found
// sixteen at a time, and the strings of a block of text told from its
// quotes.
#ifndef TERVAK_JSON_PLAIN_H_
#define TERVAK_JSON_PLAIN_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tervak::json {

// Printable ASCII other than the quote, the backslash and the three the
// writer escapes (<, >, &).
inline constexpr std::array<bool, 256> kPlainByte = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) {
    t[static_cast<size_t>(c)] = c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
  }
  return t;
}();

// The first index from `i` on of a byte of `s` that is not plain, or
// s.size(). Long strings are mostly plain, so they are looked at sixteen
// bytes at a time.
inline size_t SkipPlain(std::string_view s, size_t i) {
  const size_t n = s.size();
#if defined(__SSE2__)
  while (i + 16 <= n) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
    // Signed compare: bytes from 0x80 up are negative, so this also finds
    // every byte outside ASCII.
    __m128i bad = _mm_cmplt_epi8(v, _mm_set1_epi8(0x20));
    bad = _mm_or_si128(bad, _mm_cmpeq_epi8(v, _mm_set1_epi8('"')));
    bad = _mm_or_si128(bad, _mm_cmpeq_epi8(v, _mm_set1_epi8('\\')));
    bad = _mm_or_si128(bad, _mm_cmpeq_epi8(v, _mm_set1_epi8('<')));
    bad = _mm_or_si128(bad, _mm_cmpeq_epi8(v, _mm_set1_epi8('>')));
    bad = _mm_or_si128(bad, _mm_cmpeq_epi8(v, _mm_set1_epi8('&')));
    const int mask = _mm_movemask_epi8(bad);
    if (mask != 0) return i + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
    i += 16;
  }
#endif
  while (i < n && kPlainByte[static_cast<unsigned char>(s[i])]) ++i;
  return i;
}

// Bit k set where an odd number of bits 0..k of `x` are: over the quotes
// of a block without escapes, the bytes from an opening quote up to (not
// with) its closing one.
inline uint64_t PrefixXor64(uint64_t x) {
  x ^= x << 1;
  x ^= x << 2;
  x ^= x << 4;
  x ^= x << 8;
  x ^= x << 16;
  x ^= x << 32;
  return x;
}

}  // namespace tervak::json

#endif  // TERVAK_JSON_PLAIN_H_
