#include "projects/jsontext.h"

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "json/writer.h"

namespace tervak::projects {
namespace {

constexpr uint64_t kOnes = 0x0101010101010101ull;
constexpr uint64_t kHigh = 0x8080808080808080ull;

// Whether any byte of the word is zero.
constexpr uint64_t HasZero(uint64_t w) { return (w - kOnes) & ~w & kHigh; }

// Whether the word holds a byte the writer would not copy as it is: a
// control character, a byte outside ASCII (U+2028, U+2029 and invalid
// sequences are escaped), or one of " \ < > &.
bool NeedsEscape(uint64_t w) {
  const uint64_t control = (w - kOnes * 0x20) & ~w & kHigh;
  const uint64_t special =
      HasZero(w ^ (kOnes * '"')) | HasZero(w ^ (kOnes * '\\')) |
      HasZero(w ^ (kOnes * '<')) | HasZero(w ^ (kOnes * '>')) |
      HasZero(w ^ (kOnes * '&'));
  return (control | (w & kHigh) | special) != 0;
}

bool Plain(unsigned char c) {
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' &&
         c != '>' && c != '&';
}

// Whether any of the 16 bytes at p needs escaping (see NeedsEscape).
#if defined(__SSE2__)
bool NeedsEscape16(const char* p) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  // Signed compare: bytes from 0x80 up are negative, so this also catches
  // every byte outside ASCII.
  __m128i bad = _mm_cmplt_epi8(v, _mm_set1_epi8(0x20));
  bad = _mm_or_si128(bad, _mm_cmpeq_epi8(v, _mm_set1_epi8('"')));
  bad = _mm_or_si128(bad, _mm_cmpeq_epi8(v, _mm_set1_epi8('\\')));
  bad = _mm_or_si128(bad, _mm_cmpeq_epi8(v, _mm_set1_epi8('<')));
  bad = _mm_or_si128(bad, _mm_cmpeq_epi8(v, _mm_set1_epi8('>')));
  bad = _mm_or_si128(bad, _mm_cmpeq_epi8(v, _mm_set1_epi8('&')));
  return _mm_movemask_epi8(bad) != 0;
}
#endif

}  // namespace

void AppendJSONText(std::string& out, std::string_view s) {
  size_t i = 0;
#if defined(__SSE2__)
  for (; i + 16 <= s.size(); i += 16) {
    if (NeedsEscape16(s.data() + i)) {
      json::AppendQuoted(out, s);
      return;
    }
  }
#endif
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    if (NeedsEscape(w)) {
      json::AppendQuoted(out, s);
      return;
    }
  }
  for (; i < s.size(); ++i) {
    if (!Plain(static_cast<unsigned char>(s[i]))) {
      json::AppendQuoted(out, s);
      return;
    }
  }
  out += '"';
  out.append(s);
  out += '"';
}

}  // namespace tervak::projects
