// json: the strict reader. Exactly one value with only JSON white space
// around it; nesting up to 10,000 levels; numbers keep their text; invalid
// UTF-8 and lone surrogate escapes become U+FFFD; a duplicate key keeps its
// last value.
#ifndef TERVAK_JSON_READER_H_
#define TERVAK_JSON_READER_H_

#include <string_view>

#include "base/result.h"
#include "json/value.h"

namespace tervak::json {

inline constexpr size_t kMaxDepth = 10000;

// Parse reads one JSON value. Errors: "unexpected end of JSON input",
// "invalid character ... after top-level value", "exceeded max depth" and
// "invalid JSON at byte N: ..." for syntax errors.
base::Result<Value> Parse(std::string_view text);

// IsValid reports whether `text` is exactly one syntactically valid JSON
// value with only white space around it, without building a tree.
bool IsValid(std::string_view text);

}  // namespace tervak::json

#endif  // TERVAK_JSON_READER_H_
