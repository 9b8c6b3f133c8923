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
size_t QuotedSize(std::string_view s);

// The number of bytes Write(v) gives (compact), or Write's error for the
// same number (the first non-finite number in the order the writer writes
// them). Member order does not change the count.
base::Result<size_t> CompactSize(const Value& v);

// Whether the writer refuses the number text (NaN or an infinity).
bool IsUnwritableNumber(std::string_view text);

}  // namespace tervak::json

#endif  // TERVAK_JSON_MEASURE_H_
