// json: the strict reader. Exactly one value with only JSON white space
// around it; nesting up to 10,000 levels; numbers keep their text; invalid
// UTF-8 and lone surrogate escapes become U+FFFD; a duplicate key keeps its
// last value.
#ifndef TERVAK_JSON_READER_H_
#define TERVAK_JSON_READER_H_

#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"
#include "json/value.h"

namespace tervak::json {

inline constexpr size_t kMaxDepth = 10000;

// Parse reads one JSON value. Errors: "unexpected end of JSON input",
// "invalid character ... after top-level value", "exceeded max depth" and
// "invalid JSON at byte N: ..." for syntax errors. Each carries a
// ParseFailure (see ParseFailureOf).
base::Result<Value> Parse(std::string_view text);

// Where a read failed, for callers that name the place.
struct ParseFailure {
  // The number of bytes read up to and including the one that made the
  // text invalid, or the text's size when it ended early or nested too
  // deep.
  size_t offset = 0;
  // Bytes other than white space follow one complete value.
  bool trailing = false;
};

// The ParseFailure of an error of Parse or ParseShallow, found through the
// error's causes; nullptr for any other error.
const ParseFailure* ParseFailureOf(const base::Error& e);

// ParseHandingOver reads `text` as Parse does, with the same errors and
// the same tree, but hands each container that is an element of an array
// member of the top-level object to `hook` as soon as it is read, with the
// keys of the top-level members read so far (the array's own key last). The
// hook may change the element, a large one typically into a raw text of
// it, so that no tree of the whole text is held at once; the containers
// above a changed element carry no ReadFacts. A text that holds a lone
// surrogate escape may be read twice, the hook called again the second
// time, on elements of the same text.
using ElementHook = std::function<void(std::span<const std::string> keys, Value& element)>;
base::Result<Value> ParseHandingOver(std::string_view text, const ElementHook& hook);

// ParseShallow reads `text` as Parse does, with the same errors, but keeps
// containers only `keep_depth` levels deep (the top-level container is
// level 1): a container that starts deeper is read and checked, then kept
// as a null, so its parent keeps its size. Every number inside such a
// container is given to `check`, and one it refuses fails the read.
using DroppedNumberCheck = bool (*)(std::string_view number_text);
base::Result<Value> ParseShallow(std::string_view text, size_t keep_depth,
                                 DroppedNumberCheck check);

// IsValid reports whether `text` is exactly one syntactically valid JSON
// value with only white space around it, without building a tree.
bool IsValid(std::string_view text);

}  // namespace tervak::json

#endif  // TERVAK_JSON_READER_H_
