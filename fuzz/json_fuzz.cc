// Reads arbitrary bytes, writes them canonically, reads that again and
// checks the second write is identical: the canonical form is a fixed point.
// The lexer's second readings agree with the reader: its checking skip
// accepts only what the reader accepts and counts what the tree holds, its
// count over valid text agrees with the skip, its lexical end of a valid
// value is the value's end, the fast block masks are their byte-by-byte
// reference, an object read with its members as text holds what the tree
// holds, and a compacted text reads as the same tree.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "json/lexer.h"
#include "json/raw_text.h"
#include "json/reader.h"
#include "json/writer.h"

namespace {

using namespace tervak::json;

void CheckLexer(std::string_view in, const tervak::base::Result<Value>& tree) {
  for (size_t at = 0; at + 64 <= in.size(); at += 61) {
    if (!(MasksOf(in.data() + at) == MasksOfByBytes(in.data() + at))) std::abort();
  }
  const Lexer::Limits limits{.max_depth = 64, .max_number_text = 40};
  Lexer skip(in, limits);
  skip.Space();
  const bool object = skip.At('{');
  const bool container = object || skip.At('[');
  size_t elements = 0;
  std::vector<std::string_view> keys;
  bool skipped = skip.Skip(&elements, object ? &keys : nullptr);
  skip.Space();
  skipped = skipped && skip.AtEnd();
  if (skipped && !tree.ok()) std::abort();
  if (!tree.ok()) return;
  if (skipped && container) {
    if (elements != tree->size()) {
      // An object's repeated keys are one member of the tree.
      if (!object || elements < tree->size()) std::abort();
    }
    if (object && keys.size() != elements) std::abort();
    Lexer count(in, limits);
    count.Space();
    size_t counted = 0;
    std::vector<std::string_view> counted_keys;
    if (!count.CountValid(&counted, &counted_keys)) std::abort();
    if (counted != elements || counted_keys != keys) std::abort();
  }
  const size_t start = SkipSpace(in, 0);
  if (SkipSpace(in, CutEnd(in, start)) != in.size()) std::abort();
  std::string compacted;
  AppendCompacted(compacted, in);
  auto again = Parse(compacted);
  if (!again.ok() || !(*again == *tree)) std::abort();
  if (ShapeOf(in).compact != (compacted == in)) std::abort();
  if (object) {
    auto read = ReadObjectMembersAsText(in, start);
    if (!read) return;  // beyond its doubts; ParseMembersAsText then reads it
    if (SkipSpace(in, read->second) != in.size()) std::abort();
    // The last member of each key is the tree's.
    std::map<std::string_view, const Value*> last;
    for (const Member& m : read->first.members()) last[m.key] = &m.value;
    if (last.size() != tree->size()) std::abort();
    for (const auto& [key, value] : last) {
      const Value* want = tree->Find(key);
      if (want == nullptr) std::abort();
      if (!value->is_raw()) {
        if (!(*value == *want)) std::abort();
        continue;
      }
      auto member = Parse(value->raw_text());
      if (!member.ok() || !(*member == *want)) std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1 << 20)) return 0;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto first = Parse(in);
  if (IsValid(in) != first.ok()) std::abort();
  CheckLexer(in, first);
  if (!first.ok()) return 0;
  for (bool indent : {false, true}) {
    auto a = Write(*first, {indent});
    if (!a.ok()) std::abort();  // parsed numbers are always finite text
    auto second = Parse(*a);
    if (!second.ok()) std::abort();
    auto b = Write(*second, {indent});
    if (!b.ok() || *a != *b) std::abort();
  }
  return 0;
}
