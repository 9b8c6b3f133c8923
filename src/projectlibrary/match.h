// projectlibrary: whether a JSON text reads as a given tree, checked while
// the text is parsed, without building a second tree.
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

}  // namespace tervak::projectlibrary

#endif  // TERVAK_PROJECTLIBRARY_MATCH_H_
