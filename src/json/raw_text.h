// json: JSON texts kept as text: an object read with its large members left
// as their exact text, and a raw text compacted for embedding in another.
#ifndef TERVAK_JSON_RAW_TEXT_H_
#define TERVAK_JSON_RAW_TEXT_H_

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"
#include "json/value.h"

namespace tervak::json {

// Reads `text` as Parse does, with Parse's errors; when the value is an
// object, each member that is an object or an array is kept as a raw text
// of its exact bytes (Value::Raw), neither built nor written again.
base::Result<Value> ParseMembersAsText(std::string_view text);

// A text known to be one valid JSON object or array, and its depth as
// ValueEnd counts it.
struct KnownText {
  std::string_view text;
  size_t depth = 0;
};

// A reader of one member's value, called with the value's text in place of
// the check that it is valid JSON, for a caller that reads that text in
// full anyway; `read` returns whether the text is one valid JSON value.
struct MemberReader {
  std::string_view key;
  std::function<bool(std::string_view value)> read;
  // Set to the offset of the value that `read` was called with.
  std::optional<size_t> read_at;
};

// ParseMembersAsText of the object at text[i] ('{'), which other bytes may
// follow, with one look at each member: the object and the index just
// after it. nullopt for anything but a valid object well within the
// reader's depth, which ParseMembersAsText then judges as ever. A container
// member that starts with the bytes of `known` is that value: its end and
// depth are known, and it is valid. With `spans`, container members become
// raw spans of `text` (Value::RawSpan) instead of raw texts. With `reader`,
// the last container member whose key is exactly reader->key, when it is
// not `known`, is checked by reader->read once every other member has been
// read and checked.
std::optional<std::pair<Value, size_t>> ReadObjectMembersAsText(std::string_view text, size_t i,
                                                                const KnownText* known = nullptr,
                                                                bool spans = false,
                                                                MemberReader* reader = nullptr);

// What one look at a raw text that is known to be valid JSON found.
struct RawShape {
  // AppendCompacted would copy the text as it is: no white space outside
  // strings, and nothing inside them that it escapes.
  bool compact = false;
  // The text is one object or array, from its first byte to its last, so
  // that ValueEnd ends at its end wherever it is met, and this is the
  // deepest nesting ValueEnd reports for it.
  bool one_container = false;
  size_t depth = 0;
};
RawShape ShapeOf(std::string_view valid);

// Appends the valid JSON text `valid` compacted as Go compacts an embedded
// raw message: white space outside strings removed, and "<", ">", "&",
// U+2028 and U+2029 inside strings escaped.
void AppendCompacted(std::string& out, std::string_view valid);

}  // namespace tervak::json

#endif  // TERVAK_JSON_RAW_TEXT_H_
