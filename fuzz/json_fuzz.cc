// Reads arbitrary bytes, writes them canonically, reads that again and
// checks the second write is identical: the canonical form is a fixed point.
// The lexer's second readings agree with the reader: its checking skip
// accepts only what the reader accepts and counts what the tree holds, its
// count over valid text agrees with the skip, its lexical end of a valid
// value is the value's end, the fast block masks are their byte-by-byte
// reference, an object read with its members as text holds what the tree
// holds, and a compacted text reads as the same tree. The scans of written
// text agree with the writer: what they take is exactly what it writes,
// and the indented scan takes back every indented text it writes. The
// number readings' inline forms agree with their general roads, and the
// tests of the shortest form with FormatDouble, for every number of the
// tree and every run of number bytes in the input.
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "json/json_testing.h"
#include "json/lexer.h"
#include "json/number_text.h"
#include "json/raw_text.h"
#include "json/reader.h"
#include "json/value.h"
#include "json/writer.h"

namespace {

using namespace tervak::json;
using json_testing::IndentedAt;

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

// Whether the indented scan takes the tree's text: no key written with an
// escape, and no number beyond the exponents it takes.
bool Scannable(const Value& root) {
  std::vector<const Value*> todo{&root};
  std::string quoted;
  while (!todo.empty()) {
    const Value& v = *todo.back();
    todo.pop_back();
    if (v.is_number() && !IsReadNumberText(v.number_text())) return false;
    if (v.is_array()) {
      for (const Value& item : v.items()) todo.push_back(&item);
    }
    if (!v.is_object()) continue;
    for (const Member& m : v.members()) {
      quoted.clear();
      AppendQuoted(quoted, m.key);
      if (quoted.size() != m.key.size() + 2) return false;
      todo.push_back(&m.value);
    }
  }
  return true;
}

// The scans of written text against Parse and Write: a compact scan that
// succeeds has read Write's text of the tree, its numbers made doubles; an
// indented one, Write's indented text and its compact text; and the tree
// Parse reads from any bytes, laid out by Write, is scanned back.
void CheckWrittenScans(std::string_view in, const tervak::base::Result<Value>& tree) {
  const WrittenTextScan compact = ScanWrittenText(in, "a");
  if (compact.written) {
    auto normalized = Parse(in);
    if (!normalized.ok() || !NormalizeFloatNumbers(*normalized).ok()) std::abort();
    if (*Write(*normalized) != in || compact.has_key != (normalized->Find("a") != nullptr)) {
      std::abort();
    }
  }
  for (size_t level : {0, 1}) {
    const IndentedWrittenTextScan scan = ScanIndentedWrittenText(in, 0, level);
    if (!scan.written) continue;
    const std::string_view value = in.substr(0, scan.end);
    auto read = Parse(value);
    if (!read.ok()) {
      if (scan.depth <= kMaxDepth) std::abort();
      continue;
    }
    size_t depth = 0;
    ValueEnd(value, 0, &depth);
    if (*Write(*read) != scan.compact || IndentedAt(*read, level) != value || depth != scan.depth) {
      std::abort();
    }
  }
  if (!tree.ok()) return;
  // Laid out one level deep after other bytes, as a project file holds its
  // project.
  const std::string file = "x" + IndentedAt(*tree, 1) + "\n}";
  const IndentedWrittenTextScan scan = ScanIndentedWrittenText(file, 1, 1);
  if (scan.written != Scannable(*tree)) std::abort();
  if (scan.written && (scan.end != file.size() - 2 || scan.compact != *Write(*tree))) {
    std::abort();
  }
  // The writer's text-to-text layout and its one-walk form give Write's
  // indented layout too.
  std::string laid_out;
  AppendIndentedText(laid_out, *Write(*tree), 1);
  if (laid_out != IndentedAt(*tree, 1)) std::abort();
  std::string both_compact, both_laid_out;
  if (WriteCompactAndIndented(*tree, both_compact, both_laid_out, 1) &&
      (both_compact != *Write(*tree) || both_laid_out != laid_out)) {
    std::abort();
  }
}

// One number text: the integer reading against from_chars, the decimal
// reading against its general road, the text tests against writing the
// double it reads as, and for a text the reader reads, the shortest form
// and the tests of a number value against that double.
void CheckNumberText(std::string_view t) {
  int64_t n = 0;
  int64_t want_n = 0;
  const auto res = std::from_chars(t.data(), t.data() + t.size(), want_n);
  const bool integer = res.ec == std::errc() && res.ptr == t.data() + t.size();
  if (ReadInt64(t, &n) != integer || (integer && n != want_n)) std::abort();
  double d = 0;
  double want_d = 0;
  const bool decimal = number_text_internal::ReadGeneralDouble(t, &want_d);
  if (ReadDouble(t, &d) != decimal || (decimal && std::memcmp(&d, &want_d, sizeof d) != 0)) {
    std::abort();
  }
  const bool formatted = decimal && FormatDouble(d) == t;
  if (IsFormattedNumberText(t) != formatted) std::abort();
  if (IsShortestNumberText(t) && !formatted) std::abort();
  if (IsSmallIntegerText(t) && !(formatted && integer)) std::abort();
  if (!IsReadNumberText(t)) return;
  for (IntegerText integers : {IntegerText::kAsWritten, IntegerText::kAsDouble}) {
    // An integer kept as written is kept whatever its range.
    const bool as_written = integers == IntegerText::kAsWritten && !HasFractionOrExponent(t);
    Value v = Value::NumberTextOf(t);
    if (ToShortestNumber(v, integers) != (as_written || decimal)) std::abort();
    const std::string want = as_written || !decimal ? std::string(t) : FormatDouble(d);
    if (v.number_text() != want) std::abort();
  }
  const Value v = Value::NumberTextOf(t);
  if (IsFiniteNumber(&v) != decimal || IsWholeNumber(&v) != (decimal && IsWhole(d)) ||
      IsZeroNumber(&v) != (decimal && d == 0)) {
    std::abort();
  }
}

void CheckNumbers(std::string_view in, const tervak::base::Result<Value>& tree) {
  auto number_byte = [](char c) {
    return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
  };
  size_t runs = 0;
  for (size_t i = 0; i < in.size() && runs < 256;) {
    if (!number_byte(in[i])) {
      ++i;
      continue;
    }
    size_t end = i;
    while (end < in.size() && number_byte(in[end])) ++end;
    CheckNumberText(in.substr(i, std::min<size_t>(end - i, 400)));
    ++runs;
    i = end;
  }
  if (!tree.ok()) return;
  std::vector<const Value*> todo{&*tree};
  while (!todo.empty()) {
    const Value& v = *todo.back();
    todo.pop_back();
    if (v.is_number()) CheckNumberText(v.number_text());
    for (const Value& item : v.items()) todo.push_back(&item);
    for (const Member& m : v.members()) todo.push_back(&m.value);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1 << 20)) return 0;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto first = Parse(in);
  if (IsValid(in) != first.ok()) std::abort();
  CheckLexer(in, first);
  CheckWrittenScans(in, first);
  CheckNumbers(in, first);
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
