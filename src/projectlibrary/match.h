// projectlibrary: whether a JSON text reads as a given tree, checked while
// the text is parsed or the tree walked, without building a second tree.
#ifndef TERVAK_PROJECTLIBRARY_MATCH_H_
#define TERVAK_PROJECTLIBRARY_MATCH_H_

#include <string_view>

#include "json/value.h"

namespace tervak::projectlibrary {

// True when `text` is one JSON value that the reader would turn into a tree
// equal to `tree` (json::Value's ==: numbers by their text, objects as sets
// of members), `tree` holding no repeated keys and no ordered objects
// (which a writer would keep in their own order). False also for any text
// the reader would read differently or refuse (invalid UTF-8, a repeated
// key, more than json::kMaxDepth levels, trailing bytes): callers then take
// the slow way.
bool ReadsAs(std::string_view text, const json::Value& tree);

// True when `text` is exactly the compact text json::Write gives for
// `tree`, and the reader gives `tree` back for it: every object generic
// (not ordered) with its keys in strictly increasing byte order, no raw
// texts. Then ReadsAs(text, tree) holds too; this one walks the tree
// against the text instead of parsing the text, which is cheaper where
// the text is expected to be canonical. False for any other pair.
bool WritesAs(const json::Value& tree, std::string_view text);

// WritesAs for a tree that is to change once it is known to be the text's:
// `on_number` is called on each number of `tree` right after its text
// matched, and may rewrite it; when it returns false, so does this. On
// false the tree may be partly rewritten. One walk instead of two.
using NumberFix = bool (*)(json::Value& number);
bool WritesAsThen(json::Value& tree, std::string_view text, NumberFix on_number);

}  // namespace tervak::projectlibrary

#endif  // TERVAK_PROJECTLIBRARY_MATCH_H_
