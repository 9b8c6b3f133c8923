/*
 * Tests the lexer by holding it to the reader and the writer. The fast block masks are checked
 * against the byte-by-byte form. ValueEnd, StringEnd and CutEnd are checked on shared rows. The
 * written-text scans must agree with what Parse, Write and IndentedAt do with the same bytes, and
 * the checking cursor may accept only what IsValid accepts. The last tests cover parse failure
 * offsets, members kept as raw text, and compaction of raw text.
 */
#include "json/lexer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "base/testing/matchers.h"
#include "json/json_testing.h"
#include "json/raw_text.h"
#include "json/reader.h"
#include "json/record.h"
#include "json/writer.h"

namespace tervak::json {
namespace {

using base::testing::HasErrorText;
using base::testing::IsOk;
using json_testing::IndentedAt;

// The expected end for a string or container that never closes.
constexpr size_t npos = std::string_view::npos;

// The first pass builds 256 × 64 blocks. Each block differs from all-'a' in one byte, and 'a' sets
// no mask bit, so each mask bit can come from that one byte only.
TEST(BlockMasksTest, TheFastFormIsTheByteByByteReference) {
  // Every byte value at every place of a block of plain bytes.
  for (int b = 0; b < 256; ++b) {
    for (size_t at = 0; at < 64; ++at) {
      std::string block(64, 'a');
      block[at] = static_cast<char>(b);
      ASSERT_EQ(MasksOf(block.data()), MasksOfByBytes(block.data()))
          << "byte " << b << " at " << at;
    }
  }
  // Blocks of the bytes JSON is made of, and of any bytes.
  const std::string alphabet = "\"\\ \t\n\r{}[],:0123456789eE<>&\xE2\x80\xA8-.tfnaxz\x7f\x80\xff";
  // A fixed seed makes any failing round, named by its number, happen again on the next run.
  std::mt19937 rng(34);
  for (int round = 0; round < 4000; ++round) {
    char block[64];
    for (char& c : block) {
      // Even rounds draw from the alphabet, so quotes, backslashes and brackets sit densely and
      // side by side. Odd rounds cover every byte value, including 0xE2 and the high bytes.
      c = round % 2 == 0 ? alphabet[rng() % alphabet.size()] : static_cast<char>(rng() % 256);
    }
    ASSERT_EQ(MasksOf(block), MasksOfByBytes(block)) << "round " << round;
  }
}

// The same rows hold all three ends. In "string", the quote at index 4 is escaped, so the close is
// at 6 and the end is 7. In "long string", 1 + 100 + 2 + 40 + 1 gives 144. In "object", the "}"
// inside the string at 13..15 is not counted, and {, [ and { give depth 3.
TEST(LexerEndsTest, FollowStringsAndNestingOnly) {
  struct Row {
    std::string name;
    std::string text;
    size_t at;
    size_t end;
    size_t depth;
  } rows[] = {
      {"string", R"("ab\"c" x)", 0, 7, 0},
      {"escaped backslash", R"("a\\" x)", 0, 5, 0},
      {"unclosed string", R"("abc\")", 0, npos, 0},
      {"long string", "\"" + std::string(100, 'q') + "\\\"" + std::string(40, 'r') + "\"!", 0, 144,
       0},
      {"object", R"({"a":[1,{"b":"}"}]} tail)", 0, 19, 3},
      {"brackets of either kind", "[1}", 0, 3, 1},
      {"unclosed container", R"({"a":[1,2)", 0, npos, 2},
      {"number", "12.5e3, 4", 0, 6, 0},
      {"literal before a bracket", "true]", 0, 4, 0},
      {"delimiter", ",1", 0, 0, 0},
      {"from inside", R"([1, "x", 2])", 4, 7, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The depth starts at 99, so scalars, delimiters and unclosed containers show that ValueEnd
    // always writes it. The "unclosed container" row expects 2, the deepest level reached before
    // the text ran out.
    size_t depth = 99;
    EXPECT_EQ(ValueEnd(row.text, row.at, &depth), row.end);
    EXPECT_EQ(depth, row.depth);
    // StringEnd starts only at an opening quote, so the rows for numbers, literals and delimiters
    // are left out here.
    if (row.text[row.at] == '"') {
      EXPECT_EQ(StringEnd(row.text, row.at), row.end);
    }
    // CutEnd's expected end comes from ValueEnd's. An unclosed value runs to the text's size, and
    // an empty value takes one byte: ",1" at 0 gives ValueEnd 0 but CutEnd 1.
    const size_t cut = row.end == npos ? row.text.size() : row.end == row.at ? row.at + 1 : row.end;
    EXPECT_EQ(CutEnd(row.text, row.at), cut);
  }
}

// Skips `text` whole with a fresh cursor: whether it was one value (with
// white space around it), and its element count and top-level keys.
struct Skipped {
  // The text was one value, with white space allowed around it and nothing else.
  bool ok = false;
  size_t elements = 0;
  std::vector<std::string_view> keys;
};
// The default limits sit exactly at the edges the rows test: depth 500 passes and 501 fails, and a
// 300-byte number passes while 301 fails.
Skipped SkipWhole(std::string_view text, bool known_valid, Lexer::Limits limits = {500, 300}) {
  Lexer lex(text, limits);
  Skipped out;
  lex.Space();
  const bool container = lex.At('{') || lex.At('[');
  if (known_valid && container) {
    out.ok = lex.CountValid(&out.elements, &out.keys);
  } else {
    // Keys are asked for only at an object, since Skip requires the keys it collects to be plain.
    out.ok = lex.Skip(&out.elements, lex.At('{') ? &out.keys : nullptr);
  }
  lex.Space();
  // Reaching the end after the trailing white space is what makes a second value or a stray byte
  // fail.
  out.ok = out.ok && lex.AtEnd();
  return out;
}

// A row marked escaped passes only when plain is not asked for. In "short escapes", a quote, 'a',
// seven two-byte escapes and the closing quote give 1 + 1 + 14 + 1 = 17.
TEST(LexerEndsTest, WrittenStringsAreExactlyTheWritersOwn) {
  struct Row {
    std::string name;
    std::string text;
    size_t end;
    bool escaped;
  } rows[] = {
      {"plain", R"("abc" x)", 5, false},
      {"empty", R"("")", 2, false},
      {"short escapes", R"("a\"\\\n\t\r\b\f")", 17, true},
      {"the writer's escapes of < > & and U+2028", R"("\u003c\u003e\u0026\u2028")", 26, true},
      {"a control character without a short escape", R"("\u0007\u001f")", 14, true},
      {"not ASCII, whole", "\"caf\xC3\xA9\" ", 7, false},
      {"upper-case hex", R"("\u003C")", npos, false},
      {"a control character that has a short escape", R"("\u000a")", npos, false},
      {"an escape the writer does not write", R"("a\/b")", npos, false},
      {"an escaped letter", R"("\u0041")", npos, false},
      {"a raw <", R"("a<b")", npos, false},
      {"a raw control character",
       "\"a\x01"
       "b\"",
       npos, false},
      {"a raw U+2028", "\"\xE2\x80\xA8\"", npos, false},
      {"invalid UTF-8", "\"\xC3(\"", npos, false},
      {"unclosed", R"("abc)", npos, false},
      {"an escape cut short", R"("\u00)", npos, false},
      {"long plain run, then an escape", "\"" + std::string(40, 'q') + "\\n\"", 44, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(WrittenStringEnd(row.text, 0), row.end);
    std::string_view plain = "unset";
    // Any row with an escape must refuse plain. Otherwise plain gets the bytes between the quotes:
    // for "plain", the end is 5 and substr(1, 3) is "abc".
    if (row.end == npos || row.escaped) {
      EXPECT_EQ(WrittenStringEnd(row.text, 0, &plain), npos);
    } else {
      EXPECT_EQ(WrittenStringEnd(row.text, 0, &plain), row.end);
      EXPECT_EQ(plain, std::string_view(row.text).substr(1, row.end - 2));
    }
  }
}

// In nested, index 6 is the inner '{', laid out one level deep. It ends two bytes before the
// text's end, leaving the outer "\n}" unread.
TEST(LexerEndsTest, IndentedWrittenTextIsExactlyTheWritersLayout) {
  const std::string nested = "{\"p\": {\n    \"a\": [\n      1\n    ]\n  }\n}";
  struct Row {
    std::string name;
    std::string text;
    size_t at;
    size_t level;
    size_t end;  // 0 for the text's size
    size_t depth;
    std::string compact;
  } rows[] = {
      {"scalar", "12", 0, 0, 0, 0, "12"},
      {"object with an array", "{\n  \"a\": 1,\n  \"b\": [\n    true,\n    null\n  ]\n}", 0, 0, 0,
       2, R"({"a":1,"b":[true,null]})"},
      {"one level down, the rest of the text left", nested, 6, 1, nested.size() - 2, 2,
       R"({"a":[1]})"},
      {"deeper than eight spaces", "{\n          \"a\": 1\n        }", 0, 4, 0, 1, R"({"a":1})"},
      {"empty containers stay closed", "[\n  {},\n  []\n]", 0, 0, 0, 2, "[{},[]]"},
      {"nesting", "[\n  [\n    [\n      []\n    ]\n  ]\n]", 0, 0, 0, 4, "[[[[]]]]"},
      {"the writer's escapes and UTF-8", "[\n  \"\\u003c\\n\\\"\xC3\xA9\\u0001\"\n]", 0, 0, 0, 1,
       "[\"\\u003c\\n\\\"\xC3\xA9\\u0001\"]"},
      {"numbers as read", "[\n  -0,\n  1.50,\n  2E+3,\n  1e-000000000123456789\n]", 0, 0, 0, 1,
       "[-0,1.50,2E+3,1e-000000000123456789]"},
      {"keys by bytes", "{\n  \"B\": 1,\n  \"a\": 2,\n  \"\xC3\xA9\": 3\n}", 0, 0, 0, 1,
       "{\"B\":1,\"a\":2,\"\xC3\xA9\":3}"},
      {"bytes after the value", "[\n  1\n] x", 0, 0, 7, 1, "[1]"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Every row here must be accepted, so `end`, `depth` and `compact` carry meaning.
    const IndentedWrittenTextScan scan = ScanIndentedWrittenText(row.text, row.at, row.level);
    ASSERT_TRUE(scan.written);
    EXPECT_EQ(scan.end, row.end == 0 ? row.text.size() : row.end);
    EXPECT_EQ(scan.depth, row.depth);
    EXPECT_EQ(scan.compact, row.compact);
    // The writer's own texts of the tree.
    const std::string_view value = std::string_view(row.text).substr(row.at, scan.end - row.at);
    base::Result<Value> tree = Parse(value);
    ASSERT_THAT(tree, IsOk());
    EXPECT_EQ(*Write(*tree), scan.compact);
    EXPECT_EQ(IndentedAt(*tree, row.level), value);
  }
  // Each refused row breaks the writer's layout in one detail. The nested value at index 6 taken
  // at level 0 shows that the indent must match the level. The nine-digit exponent above passes
  // after its leading zeros, but the ten-digit one here is refused.
  struct Refused {
    std::string name;
    std::string text;
    size_t at;
    size_t level;
  } refused[] = {
      {"a level too shallow", nested, 6, 0},
      {"one space too many", "{\n   \"a\": 1\n}", 0, 0},
      {"one space too few before the close", "{\n  \"a\": 1\n }", 0, 0},
      {"a tab", "{\n\t\"a\": 1\n}", 0, 0},
      {"a tab for a space", "{\n \t\"a\": 1\n}", 0, 0},
      {"a tab among eight spaces", "{\n   \t      \"a\": 1\n        }", 0, 4},
      {"compact", R"({"a":1})", 0, 0},
      {"no line feed before the close", "[\n  1]", 0, 0},
      {"CR LF", "[\r\n  1\r\n]", 0, 0},
      {"no space after a colon", "{\n  \"a\":12\n}", 0, 0},
      {"a space before a colon", "{\n  \"a\" : 1\n}", 0, 0},
      {"a space at the end of a line", "[\n  1 \n]", 0, 0},
      {"a trailing comma", "[\n  1,\n]", 0, 0},
      {"keys out of order", "{\n  \"b\": 1,\n  \"a\": 2\n}", 0, 0},
      {"a repeated key", "{\n  \"a\": 1,\n  \"a\": 2\n}", 0, 0},
      {"a key with an escape", "{\n  \"\\u003c\": 1\n}", 0, 0},
      {"an escaped slash", "[\n  \"\\/\"\n]", 0, 0},
      {"an escape in upper-case hex", "[\n  \"\\u003C\"\n]", 0, 0},
      {"a raw <", "[\n  \"<\"\n]", 0, 0},
      {"an empty object laid open", "{\n}", 0, 0},
      {"an empty array laid open", "[\n]", 0, 0},
      {"an empty object with a space", "{ }", 0, 0},
      {"a leading zero", "[\n  01\n]", 0, 0},
      {"a number that runs on", "01", 0, 0},
      {"a fraction without digits", "[\n  1.\n]", 0, 0},
      {"a plus sign", "[\n  +1\n]", 0, 0},
      {"a minus alone", "[\n  -\n]", 0, 0},
      {"two fraction points", "[\n  1.5.3\n]", 0, 0},
      {"an exponent without digits", "[\n  1e+\n]", 0, 0},
      {"an exponent of ten digits", "[\n  1e1234567890\n]", 0, 0},
      {"a literal cut short", "[\n  tru\n]", 0, 0},
      {"cut short", "[\n  1,\n  2", 0, 0},
      {"nothing", "", 0, 0},
  };
  for (const Refused& row : refused) {
    SCOPED_TRACE(row.name);
    // Only `written` is checked, since the other fields mean nothing on a refusal.
    EXPECT_FALSE(ScanIndentedWrittenText(row.text, row.at, row.level).written);
  }
}

// long_strings puts 70- and 90-byte strings and a 20-digit number in one array, so values cross
// 64-byte block boundaries. Its four elements are a string, an object, an array and a number. Skip
// keeps repeated keys in the order read, as the "object" row's a, b, a shows.
TEST(LexerTest, SkipChecksWithinItsLimitsAndCounts) {
  const std::string long_strings = "[\"" + std::string(70, 's') + "\",{\"k\":\"" +
                                   std::string(90, 't') + "\\n\"},[1,2,[3]]," +
                                   std::string(20, '7') + "]";
  struct Row {
    std::string name;
    std::string text;
    bool ok;
    size_t elements;
    std::vector<std::string_view> keys;
  } rows[] = {
      {"object", R"({"a":1,"b":[true,false,null],"a":{"c":"\u00e9"}})", true, 3, {"a", "b", "a"}},
      {"array", " [1, -0.5, \"x\", {}, []] ", true, 5, {}},
      {"long strings across blocks", long_strings, true, 4, {}},
      {"scalar", "\"a\\tb\"", true, 0, {}},
      {"empty object", "{ }", true, 0, {}},
      {"exponent", "[1e5]", false, 0, {}},
      {"number too long", "[" + std::string(301, '1') + "]", false, 0, {}},
      {"too deep", std::string(501, '[') + std::string(501, ']'), false, 0, {}},
      {"deepest", std::string(500, '[') + std::string(500, ']'), true, 1, {}},
      {"escaped key", R"({"\u0061":1})", false, 0, {}},
      {"non-ASCII key", "{\"caf\xc3\xa9\":1}", false, 0, {}},
      {"leading zero", "[01]", false, 0, {}},
      {"trailing comma", "[1,]", false, 0, {}},
      {"bad escape", R"(["\x"])", false, 0, {}},
      {"control character", "[\"a\x01\"]", false, 0, {}},
      {"missing colon", R"({"a" 1})", false, 0, {}},
      {"unclosed", R"({"a":[1)", false, 0, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Skipped got = SkipWhole(row.text, false);
    EXPECT_EQ(got.ok, row.ok);
    // The cursor accepts only what the reader accepts.
    if (got.ok) {
      // The cursor may refuse valid text, such as an exponent or an over-long number, but anything
      // it accepts must be valid.
      EXPECT_TRUE(IsValid(row.text));
    }
    // Counts and keys are compared only for accepted rows.
    if (!row.ok) continue;
    EXPECT_EQ(got.elements, row.elements);
    EXPECT_EQ(got.keys, row.keys);
    // Over text known to be valid, the count agrees.
    const Skipped counted = SkipWhole(row.text, true);
    EXPECT_TRUE(counted.ok);
    EXPECT_EQ(counted.elements, row.elements);
    EXPECT_EQ(counted.keys, row.keys);
  }
}

TEST(LexerTest, CountOfValidTextGivesUpWhereSkipDoes) {
  // Numbers over the limit or with an exponent, also where a block holds
  // them, and keys with escapes.
  const std::string pad(70, ' ');
  // The 70-space pad puts the refused number beyond the first 64 bytes. The last text crosses a
  // block boundary with an 80-byte string before reaching its exponent. Both CountValid and Skip
  // must refuse each text.
  for (const std::string& text :
       {"[" + pad + "1e5]", "[" + pad + std::string(301, '2') + "]", "[" + pad + "1.5E-3]",
        std::string(R"({"\u0061":1})"), "[" + pad + "\"" + std::string(80, 'x') + "\",2e1]"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(SkipWhole(text, true).ok);
    EXPECT_FALSE(SkipWhole(text, false).ok);
  }
}

TEST(ParseFailureTest, NamesWhereTheReadFailed) {
  struct Row {
    std::string name;
    std::string text;
    size_t offset;
    bool trailing;
  } rows[] = {
      {"syntax error", "[1,]", 4, false},    {"bad first byte", "x", 1, false},
      {"ended early", R"({"a":)", 5, false}, {"too deep", std::string(10001, '['), 10001, false},
      {"trailing value", "{} {}", 4, true},  {"trailing byte", "1 \n x", 5, true},
  };
  // The offset and trailing flag each row expects are checked exactly. `trailing` is set only
  // where a complete first value is followed by more bytes.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    base::Result<Value> v = Parse(row.text);
    ASSERT_FALSE(v.ok());
    // Found through a wrapping error too.
    const base::Error wrapped = base::Error::Wrap("decode x", v.error());
    // ParseFailureOf must still find the failure under a wrapping error.
    const ParseFailure* failure = ParseFailureOf(wrapped);
    ASSERT_NE(failure, nullptr);
    EXPECT_EQ(failure->offset, row.offset);
    EXPECT_EQ(failure->trailing, row.trailing);
  }
  // An error that did not come from a parse has no failure to find.
  EXPECT_EQ(ParseFailureOf(base::Error("other")), nullptr);
}

// A record with two members kept as text.
struct Envelope {
  std::string name;
  RawMember body;
  RawMember extra;
};
base::Status DecodeInto(const Value& v, const DecodeOptions& o, const std::string& path,
                        Envelope* out) {
  // Each object key is bound to the Envelope field that receives it.
  return DecodeObject(v, o, path,
                      {{"name", &out->name}, {"body", &out->body}, {"extra", &out->extra}});
}

TEST(RawMembersTest, ContainersStayTextOrSpansOfTheBytesRead) {
  const std::string text = R"( {"name":"n", "body":{ "b":[1, 2.50] },"extra":null} tail)";
  const size_t at = text.find('{');
  // The object is read twice. The first pass copies member text, and the second records spans into
  // `text`. Either way, the body keeps its inner spaces, and the returned index stops just before
  // " tail".
  for (bool spans : {false, true}) {
    SCOPED_TRACE(spans ? "spans" : "texts");
    std::optional<std::pair<Value, size_t>> read =
        ReadObjectMembersAsText(text, at, nullptr, spans);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(text.substr(read->second), " tail");
    Envelope e;
    ASSERT_THAT(Decode(read->first, &e), IsOk());
    EXPECT_EQ(e.name, "n");
    ASSERT_TRUE(e.body.present);
    const std::string body =
        e.body.span ? text.substr(e.body.span->offset, e.body.span->size) : e.body.text;
    EXPECT_EQ(body, R"({ "b":[1, 2.50] })");
    EXPECT_TRUE(e.extra.present);
    EXPECT_EQ(e.extra.text, "null");
  }
  // A container where the record wants a string is named by its own type.
  Envelope e;
  // Every member stays raw text, so a type mismatch is reported with the kind of the raw value,
  // here array.
  base::Result<Value> v = ParseMembersAsText(R"({"name":[1],"body":{}})");
  ASSERT_THAT(v, IsOk());
  EXPECT_TRUE(v->Find("name")->is_raw());
  EXPECT_THAT(Decode(*v, &e),
              HasErrorText("json: cannot unmarshal array into field name of type string"));
  std::optional<std::pair<Value, size_t>> spans =
      ReadObjectMembersAsText(R"({"name":{}})", 0, nullptr, true);
  ASSERT_TRUE(spans.has_value());
  EXPECT_THAT(Decode(spans->first, &e),
              HasErrorText("json: cannot unmarshal object into field name of type string"));
  // A decoded member that is no raw text is written compactly, in the
  // order read.
  base::Result<Value> tree = Parse(R"({"body":{"z":1, "a":[ ]}})");
  ASSERT_THAT(tree, IsOk());
  ASSERT_THAT(Decode(*tree, &e), IsOk());
  EXPECT_EQ(e.body.text, R"({"z":1,"a":[]})");
  // A span has no text to write.
  EXPECT_FALSE(Write(Value::RawSpan({0, 2, Kind::kObject})).ok());
}

TEST(RawTextTest, CompactsAsAnEmbeddedRawMessage) {
  struct Row {
    std::string name;
    std::string text;
    std::string compacted;
    bool one_container;
    size_t depth;
  } rows[] = {
      {"compact", R"({"a":[1,{"b":2}]})", R"({"a":[1,{"b":2}]})", true, 3},
      {"spaces", "{ \"a b\" : [ 1 ,\n2 ] }", R"({"a b":[1,2]})", true, 2},
      {"escapes", "[\"<&>\xE2\x80\xA8\\\"\"]", R"(["\u003c\u0026\u003e\u2028\""])", true, 1},
      {"two values", "[1] [2]", "[1][2]", false, 1},
      {"scalar", "12", "12", false, 0},
      {"long", "[\"" + std::string(100, 'x') + " \"," + std::string(70, '1') + "]",
       "[\"" + std::string(100, 'x') + " \"," + std::string(70, '1') + "]", true, 1},
  };
  // AppendCompacted drops white space outside strings and escapes < & > and U+2028 as the writer
  // does. A space inside a string is kept, as the "long" row shows. ShapeOf's compact flag must be
  // true exactly when compaction leaves the text unchanged. Two values or a scalar are not one
  // container, and depth counts as ValueEnd does: 3 for object, array, object.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::string out;
    AppendCompacted(out, row.text);
    EXPECT_EQ(out, row.compacted);
    const RawShape shape = ShapeOf(row.text);
    EXPECT_EQ(shape.compact, out == row.text);
    EXPECT_EQ(shape.one_container, row.one_container);
    EXPECT_EQ(shape.depth, row.depth);
  }
}

}  // namespace
}  // namespace tervak::json
