// json: the length of the compact canonical encoding of a value, counted
// without writing it, for a caller that needs only the size.
#ifndef TERVAK_JSON_MEASURE_H_
#define TERVAK_JSON_MEASURE_H_

#include <cstddef>
#include <string_view>

#include "base/result.h"
#include "json/value.h"

namespace tervak::json {

// The number of bytes AppendQuoted(out, s) appends: the quotes, and each
// byte or sequence of `s` as the writer escapes it.
inline size_t QuotedSize(std::string_view s);

// QuotedSize for any text; QuotedSize itself counts short plain texts
// (most keys) inline.
size_t QuotedSizeOfAnyText(std::string_view s);

// The number of bytes Write(v) gives (compact), or Write's error for the
// same number (the first non-finite number in the order the writer writes
// them). Member order does not change the count. A container the reader
// made and nothing has reached mutably since counts as its read facts say.
base::Result<size_t> CompactSize(const Value& v);

// Whether the writer refuses the number text (NaN or an infinity).
inline bool IsUnwritableNumber(std::string_view text) {
  return !text.empty() && (text[0] == 'N' || text[0] == '+' || text[0] == 'I' ||
                           (text.size() > 1 && text[0] == '-' && text[1] == 'I'));
}

inline size_t QuotedSize(std::string_view s) {
  if (s.size() > 16) return QuotedSizeOfAnyText(s);
  // Printable ASCII other than the five the writer escapes is written as
  // it is; anything else takes the long way.
  for (const char c : s) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b >= 0x80 || b == '"' || b == '\\' || b == '<' || b == '>' || b == '&') {
      return QuotedSizeOfAnyText(s);
    }
  }
  return s.size() + 2;
}

}  // namespace tervak::json

#endif  // TERVAK_JSON_MEASURE_H_
