/*
 * Checks the JSON reader, writer, value tree and record decoder against golden byte tables and
 * round-trip properties. Most tests read text with Parse and compare what Write, AppendQuoted,
 * WriteInPieces or AppendIndentedText produce against exact expected bytes. SCOPED_TRACE labels
 * each table row, so a failure names its case. Value tests probe the inline and boxed text forms,
 * moves, Clone and equality, and record tests decode into Note and Song through the DecodeInto
 * overloads. The global checked_numbers is state that RecordNumber fills and the shallow-read test
 * clears before each row, so those two must stay paired.
 */
#include <gtest/gtest.h>
#include <pthread.h>
#include <sanitizer/asan_interface.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

#include "base/testing/matchers.h"
#include "json/plain.h"
#include "json/reader.h"
#include "json/record.h"
#include "json/writer.h"

namespace tervak::json {
namespace {

using base::testing::HasErrorText;
using base::testing::IsOk;

// A tree can hold megabytes: it is moved, and copied only through Clone().
// Moves must not throw, so vectors of values move rather than copy.
static_assert(!std::is_copy_constructible_v<Value>);
static_assert(!std::is_copy_assignable_v<Value>);
static_assert(std::is_nothrow_move_constructible_v<Value>);

// Reads then writes, turning a failure at either step into a string that starts with "ERROR " and
// holds the error text, so a table row can expect an error the same way it expects bytes. `indent`
// fills the first field of the write options.
std::string RoundTrip(std::string_view in, bool indent = false) {
  auto v = Parse(in);
  if (!v.ok()) return "ERROR " + v.error().text();
  auto out = Write(*v, {indent});
  if (!out.ok()) return "ERROR " + out.error().text();
  return *out;
}

// Reading then writing, byte for byte.
TEST(JsonGoldenTest, ReadThenWrite) {
  // Each row's `want` is the exact output. Texts such as 0.50, -0.0 and 1e400 coming back
  // unchanged show that numbers keep their read text instead of passing through a double. The key
  // rows show the writer sorts keys by byte value ('B' 0x42, '_' 0x5F, 'a' 0x61, then the
  // multi-byte key) and that a repeated key keeps its last value.
  struct Row {
    const char* name;
    std::string in;
    std::string want;
  } rows[] = {
      {"number text kept", "[0.50,1e21,1E3,-0,-0.0,123456789.125]",
       "[0.50,1e21,1E3,-0,-0.0,123456789.125]"},
      {"2^53+1 kept", "9007199254740993", "9007199254740993"},
      {"huge number kept", "1e400", "1e400"},
      {"html escapes", "\"<&>\"", "\"\\u003c\\u0026\\u003e\""},
      {"line separators", "\"a\xe2\x80\xa8z\xe2\x80\xa9\"", "\"a\\u2028z\\u2029\""},
      {"escaped separators", "\"\\u2028\"", "\"\\u2028\""},
      // The reader turns bad input into U+FFFD, which is then a valid rune.
      {"invalid byte", "\"a\xff\"", "\"a\xef\xbf\xbd\""},
      {"truncated utf8", "\"\xe2\x82\"", "\"\xef\xbf\xbd\xef\xbf\xbd\""},
      {"invalid byte in key", "{\"\xc0\":1}", "{\"\xef\xbf\xbd\":1}"},
      {"invalid byte deep in a long string",
       "\"0123456789abcdef\xff"
       "0123\"",
       "\"0123456789abcdef\xef\xbf\xbd"
       "0123\""},
      {"character deep in a long key", "{\"0123456789abcdef\xc3\xa9\":1}",
       "{\"0123456789abcdef\xc3\xa9\":1}"},
      {"lone surrogate escape", "\"\\ud800x\"", "\"\xef\xbf\xbdx\""},
      {"lone trailing surrogate", "\"\\udc00\"", "\"\xef\xbf\xbd\""},
      {"surrogate then letter", "\"\\ud800\\u0041\"",
       "\"\xef\xbf\xbd"
       "A\""},
      {"surrogate pair", "\"\\ud83c\\udfb9\"", "\"\xf0\x9f\x8e\xb9\""},
      {"keys in byte order", "{\"a\":1,\"B\":2,\"_\":3,\"\xc3\xa9\":4}",
       "{\"B\":2,\"_\":3,\"a\":1,\"\xc3\xa9\":4}"},
      {"duplicate key keeps last", "{\"a\":1,\"b\":2,\"a\":3}", "{\"a\":3,\"b\":2}"},
      {"controls", "\"\\n\\r\\t\\b\\f\\\"\\\\\\u0001\\u001f\\u007f/\"",
       "\"\\n\\r\\t\\b\\f\\\"\\\\\\u0001\\u001f\x7f/\""},
      {"white space around", " \t\r\n{\"a\" : [ true , false , null ] } \n",
       "{\"a\":[true,false,null]}"},
      {"empty containers", "{\"a\":[],\"b\":{}}", "{\"a\":[],\"b\":{}}"},
  };
  // Rows do not depend on each other, and EXPECT_EQ goes on after a mismatch, so one bad row still
  // lets the rest report.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(RoundTrip(row.in), row.want);
  }
}

TEST(JsonGoldenTest, WriterReplacesInvalidBytes) {
  EXPECT_EQ(*Write(Value(std::string("a\xff\xe2\x82z"))), "\"a\\ufffd\\ufffd\\ufffdz\"");
  // An already valid replacement sequence is not an error, so it passes through as raw bytes and
  // is not escaped.
  EXPECT_EQ(*Write(Value(std::string("\xef\xbf\xbd"))), "\"\xef\xbf\xbd\"");
}

// Every escape at every place in strings long enough for the writer's
// sixteen-byte scan, before, across and after its blocks.
TEST(JsonGoldenTest, EscapesAnywhereInLongStrings) {
  // Each row pairs a snippet with its written form. \x7f and the two-byte letter come out
  // unchanged, which shows only bytes the writer flags are rewritten; DEL is not treated as a
  // control byte.
  const struct {
    std::string in;
    std::string out;
  } rows[] = {
      {"\"", "\\\""},           {"\\", "\\\\"},
      {"<", "\\u003c"},         {">", "\\u003e"},
      {"&", "\\u0026"},         {"\n", "\\n"},
      {"\x01", "\\u0001"},      {"\x7f", "\x7f"},
      {"\xc3\xa9", "\xc3\xa9"}, {"\xe2\x80\xa8", "\\u2028"},
      {"\xff", "\\ufffd"},
  };
  for (const auto& row : rows) {
    // `at` runs from 0 to 40 inside 40 filler bytes. This puts the snippet at the start, inside
    // either sixteen-byte block, across the block edge and in the tail.
    for (size_t at = 0; at <= 40; ++at) {
      SCOPED_TRACE(row.out + " at " + std::to_string(at));
      // 'a' before and 'b' after keep the total at 40 bytes plus the snippet, so only the
      // snippet's offset changes between iterations.
      const std::string in = std::string(at, 'a') + row.in + std::string(40 - at, 'b');
      std::string out;
      // AppendQuoted adds the opening and closing quotes itself and appends to `out` rather than
      // replacing it.
      AppendQuoted(out, in);
      EXPECT_EQ(out, "\"" + std::string(at, 'a') + row.out + std::string(40 - at, 'b') + "\"");
    }
  }
}

// Each escape at the start, middle and end of texts of the lengths where
// the writer changes its way of writing them, written alone (after other
// bytes, and into a string with room reserved), as an object's key and
// value, and as array items, compact and indented.
TEST(JsonGoldenTest, EscapesAtEveryLengthTheWriterTellsApart) {
  const struct {
    std::string in;
    std::string out;
  } rows[] = {
      {"", ""},
      {"\"", "\\\""},
      {"\\", "\\\\"},
      {"<", "\\u003c"},
      {"&", "\\u0026"},
      {"\n", "\\n"},
      {"\x01", "\\u0001"},
      {"\xc3\xa9", "\xc3\xa9"},
      {"\xe2\x80\xa9", "\\u2029"},
      {"\xff", "\\ufffd"},
      {"\xe2\x82", "\\ufffd\\ufffd"},
  };
  for (const auto& row : rows) {
    // The sizes sit on and around 16, 256 and 1024, with 0, 1 and 5000 at the ends.
    for (size_t size : {0, 1, 14, 15, 16, 17, 255, 256, 1022, 1023, 1024, 1025, 5000}) {
      // For size 0 all three offsets are 0, so the empty case runs three times the same way. For
      // size 17, `at` is 0, 8 and 17.
      for (size_t at : {size_t{0}, size / 2, size}) {
        SCOPED_TRACE(row.out + " at " + std::to_string(at) + " of " + std::to_string(size));
        const std::string in = std::string(at, 'a') + row.in + std::string(size - at, 'b');
        const std::string want =
            "\"" + std::string(at, 'a') + row.out + std::string(size - at, 'b') + "\"";
        // Starting with one byte already in `out` checks that the appended text goes after
        // existing content.
        std::string out = "x";
        AppendQuoted(out, in);
        EXPECT_EQ(out, "x" + want);
        std::string roomy;
        // Reserving 1 MiB before assigning means the write starts with plenty of spare capacity
        // instead of growing the string as it goes. The result must be the same either way.
        roomy.reserve(1 << 20);
        roomy = "y";
        AppendQuoted(roomy, in);
        EXPECT_EQ(roomy, "y" + want);

        Value object = Value::MakeObject();
        // The same text serves as key and value, so key escaping is checked in the same run as
        // value escaping.
        object.Append(in, Value(in));
        EXPECT_EQ(*Write(object), "{" + want + ":" + want + "}");
        // The indented form puts each member on its own line, indented two spaces, with a space
        // after the colon.
        EXPECT_EQ(*Write(object, {.indent = true}), "{\n  " + want + ": " + want + "\n}");
        std::vector<Value> items;
        items.emplace_back(in);
        items.emplace_back(in);
        // The items are built in a std::vector and moved into MakeArray. Two equal items check the
        // comma between them.
        EXPECT_EQ(*Write(Value::MakeArray(std::move(items))), "[" + want + "," + want + "]");
      }
    }
  }
}

// A long JSON text escapes its quotes and backslashes on the quick path;
// one other byte to escape, anywhere in it, must still come out escaped.
TEST(JsonGoldenTest, EscapesLongJSONTexts) {
  std::string text;
  std::string want;
  while (text.size() < 300) {
    text += "{\"k\":\"a\\\\b\"},";
    // `want` mirrors the text with a backslash before each quote and backslash. The repeated piece
    // is 13 bytes, so the loop stops after 24 pieces, at 312 bytes.
    want += "{\\\"k\\\":\\\"a\\\\\\\\b\\\"},";
  }
  std::string out;
  AppendQuoted(out, text);
  EXPECT_EQ(out, "\"" + want + "\"");
  const struct {
    std::string in;
    std::string out;
  } rows[] = {
      {"<", "\\u003c"},    {"&", "\\u0026"},         {"\n", "\\n"},
      {"\x01", "\\u0001"}, {"\xc3\xa9", "\xc3\xa9"}, {"\xe2\x80\xa8", "\\u2028"},
      {"\xff", "\\ufffd"},
  };
  for (const auto& row : rows) {
    // The offsets are the very start, inside the first piece, the middle, five bytes from the end,
    // and past the last byte.
    for (size_t at : {size_t{0}, size_t{7}, size_t{150}, text.size() - 5, text.size()}) {
      SCOPED_TRACE(row.out + " at " + std::to_string(at));
      std::string in = text;
      in.insert(at, row.in);
      out = "x";
      AppendQuoted(out, in);
      std::string expected = "x\"";
      // The expectation escapes `text` byte by byte and places the snippet's written form just
      // before the byte at `at`.
      for (size_t i = 0; i < text.size(); ++i) {
        if (i == at) expected += row.out;
        if (text[i] == '"' || text[i] == '\\') expected += '\\';
        expected += text[i];
      }
      // The loop never reaches i == text.size(), so a snippet placed at the end is added after it.
      if (at == text.size()) expected += row.out;
      EXPECT_EQ(out, expected + "\"");
    }
  }
}

// Written in pieces, a value gives Write's bytes whatever the piece size:
// long strings split between their escapes and UTF-8 sequences, raw texts
// handed over whole, and `end` last.
TEST(WriteInPiecesTest, GivesWritesBytesAtAnyPieceSize) {
  // The repeated piece mixes escaped quotes and backslashes, '<', a two-byte letter, a line
  // separator, an invalid byte and a newline. At 700-plus bytes, small piece sizes are bound to
  // fall inside escapes and multi-byte sequences.
  std::string text;
  while (text.size() < 700) text += "{\"k\":\"a\\\\b\"},<\xc3\xa9\xe2\x80\xa8\xff\n";
  // An ordered object keeps the order of Append calls. The expected bytes therefore list id,
  // content, structured and small as appended, while the plain object `small` is sorted.
  Value message = Value::MakeOrderedObject();
  message.Append("id", 7);
  Value content = Value::MakeArray();
  content.Push(Value(text));
  message.Append("content", std::move(content));
  message.Append("structured", Value::Raw("{\"a\":[1,2,\"" + std::string(600, 'x') + "\"]}"));
  Value small = Value::MakeObject();
  small.Set("z", "\xc3\xa9");
  // NumberText keeps "0.50" as written, so the output checks number text is not reformatted in
  // pieces either.
  small.Set("b", Value::NumberText("0.50"));
  message.Append("small", std::move(small));
  // The expected bytes are Write's output followed by the `end` string that is passed as the last
  // argument.
  const std::string want = *Write(message) + "\n";
  // Piece sizes run from one byte up to 1 MiB. The largest is bigger than the whole message.
  for (size_t piece : {size_t{1}, size_t{5}, size_t{64}, size_t{256}, size_t{1} << 20}) {
    SCOPED_TRACE(piece);
    std::string got;
    size_t pieces = 0;
    ASSERT_THAT(WriteInPieces(
                    message, piece,
                    [&](std::string_view p) {
                      got.append(p);
                      ++pieces;
                      return base::Ok();
                    },
                    "\n"),
                IsOk());
    EXPECT_EQ(got, want);
    // Only piece sizes below 256 must split the output into more than three sink calls. Larger
    // sizes have no count requirement.
    if (piece < 256) {
      EXPECT_GT(pieces, 3u);
    }
  }
}

// Write's error comes before any piece; a sink's error ends the writing.
TEST(WriteInPiecesTest, FailsBeforeWritingAndStopsAtTheSinksError) {
  Value bad = Value::MakeArray();
  bad.Push(Value(std::string(100, 'a')));
  bad.Push(Value::Double(std::nan("")));
  size_t pieces = 0;
  auto count = [&](std::string_view) {
    ++pieces;
    return base::Ok();
  };
  // The NaN comes after 100 bytes of string, yet the error arrives before any piece. The count
  // stays 0, so nothing of a failing value reaches the sink.
  EXPECT_THAT(WriteInPieces(bad, 8, count), HasErrorText("json: unsupported value: NaN"));
  EXPECT_EQ(pieces, 0u);

  Value good = Value::MakeArray();
  good.Push(Value(std::string(100, 'a')));
  // The sink fails on its first call. Exactly one piece is counted, and its status comes back
  // unchanged as WriteInPieces's result. The counter was still 0 from the first half.
  EXPECT_THAT(WriteInPieces(good, 8,
                            [&](std::string_view) {
                              ++pieces;
                              return base::Status(base::Error("write x: broken pipe"));
                            }),
              HasErrorText("write x: broken pipe"));
  EXPECT_EQ(pieces, 1u);
}

TEST(JsonGoldenTest, IndentedForm) {
  // Keys are sorted in the indented form too (a, b, d), and empty containers stay as {} and [] on
  // their line.
  EXPECT_EQ(RoundTrip("{\"b\":[1,{\"c\":null}],\"a\":{},\"d\":[]}", true),
            "{\n  \"a\": {},\n  \"b\": [\n    1,\n    {\n      \"c\": null\n    }\n  ],\n"
            "  \"d\": []\n}");
}

// AppendIndentedText takes a compact text, not a Value, and each case compares it with Write's
// indented output of the parsed tree. The keys in every text are already in byte order, so Write's
// sorting cannot explain a difference. Commas, colons, brackets, escaped quotes and backslashes
// inside strings must not be mistaken for structure.
TEST(WriterTest, IndentedTextIsTheWritersTwoSpaceForm) {
  const char* texts[] = {
      "{}",
      "[]",
      "{\"a\":{},\"b\":[],\"c\":[{}]}",
      "[1,-2.50e+3,true,false,null,\"x\"]",
      "{\"k,:{}[]\":\"v \\\"quoted\\\" ,:{}[] \\\\\",\"n\":[[1,[2]],{\"z\":{\"y\":null}}]}",
      "\"\\u003c\\u2028\"",
      "12",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    base::Result<Value> v = Parse(text);
    ASSERT_THAT(v, IsOk());
    base::Result<std::string> want = Write(*v, {.indent = true});
    ASSERT_THAT(want, IsOk());
    std::string got;
    // The last argument is the starting depth. At 0 the closing bracket sits at column 0.
    AppendIndentedText(got, text, 0);
    EXPECT_EQ(got, *want);
  }
  // Nested one level down, as the envelope's project sits.
  std::string nested;
  AppendIndentedText(nested, "{\"a\":[1]}", 1);
  // At depth 1 each inner line gets two extra spaces and the closing brace gets two. The opening
  // brace gets none, because it follows whatever was written before it.
  EXPECT_EQ(nested, "{\n    \"a\": [\n      1\n    ]\n  }");
}

// WriteCompactAndIndented fills both strings in one walk and reports failure as false, not as an
// error. Its compact output must equal Write, and its indented output must equal reindenting that
// compact text at the same depth.
TEST(WriterTest, WritesCompactAndIndentedInOneWalk) {
  const char* texts[] = {
      "{}",
      "[]",
      "12",
      "{\"a\":{},\"b\":[],\"c\":[{}]}",
      ("{\"k,:\":\"v \\\"q\\\" "
       "<\",\"n\":[[1,[2]],{\"z\":{\"y\":null}}],\"t\":[true,false,-2.50e+3]}"),
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    base::Result<Value> v = Parse(text);
    ASSERT_THAT(v, IsOk());
    std::string compact, laid_out;
    ASSERT_TRUE(WriteCompactAndIndented(*v, compact, laid_out, 1));
    EXPECT_EQ(compact, *Write(*v));
    std::string want;
    AppendIndentedText(want, compact, 1);
    EXPECT_EQ(laid_out, want);
  }
  // What Write would not write as it stands is refused.
  Value unsorted = *Parse("{\"b\":1,\"a\":2}");
  Value raw = Value::Raw("{}");
  Value not_finite = *Parse("[1]");
  // items() gives the array's own vector, so the number is replaced in place by a text that is not
  // finite.
  not_finite.items()[0] = Value::NumberText("NaN");
  for (const Value* v : {&unsorted, &raw, &not_finite}) {
    std::string compact, laid_out;
    EXPECT_FALSE(WriteCompactAndIndented(*v, compact, laid_out, 0));
  }
}

// Each refusal goes through Parse, IsValid and a shallow read of depth 1 with a check that accepts
// everything. Parse and the shallow read must give the same message. Byte offsets count from 0: in
// "[1,]" byte 3 is the closing bracket.
TEST(JsonGoldenTest, ReaderRefusals) {
  struct Row {
    const char* name;
    std::string in;
    std::string want_error;
  } rows[] = {
      {"empty", "", "unexpected end of JSON input"},
      {"blank", "  \n", "unexpected end of JSON input"},
      {"truncated", "{\"a\":", "unexpected end of JSON input"},
      {"trailing value", "{} {}", "invalid character '{' after top-level value"},
      {"trailing garbage", "1x", "invalid character 'x' after top-level value"},
      {"deep", std::string(10001, '[') + std::string(10001, ']'), "exceeded max depth"},
      {"syntax", "[1,]", "invalid JSON at byte 3: syntax error"},
      {"single quotes", "'a'", "invalid JSON at byte 0: syntax error"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_THAT(Parse(row.in), HasErrorText(row.want_error));
    EXPECT_FALSE(IsValid(row.in));
    EXPECT_THAT(ParseShallow(row.in, 1, [](std::string_view) { return true; }),
                HasErrorText(row.want_error));
  }
  // 10000 nested arrays is the deepest text accepted. The row above shows that 10001 gives
  // "exceeded max depth".
  const std::string deepest = std::string(10000, '[') + std::string(10000, ']');
  EXPECT_THAT(Parse(deepest), IsOk());
  EXPECT_TRUE(IsValid(deepest));
  // A lone surrogate escape is accepted, in line with the reader turning it into a replacement
  // character rather than refusing it.
  EXPECT_TRUE(IsValid(" {\"a\":\"\\ud800\"} "));
}

// A text the reader accepts reads back, once written, as the same tree
// with the same counts; IsValid accepts exactly what the reader accepts.
void ExpectReadsBack(std::string_view text) {
  const base::Result<Value> got = Parse(text);
  // IsValid must agree with Parse on every text, whether it is accepted or refused.
  EXPECT_EQ(IsValid(text), got.ok());
  if (!got.ok()) return;
  const base::Result<std::string> written = Write(*got);
  ASSERT_TRUE(written.ok());
  const base::Result<Value> again = Parse(*written);
  ASSERT_TRUE(again.ok());
  // Equality compares number texts ("1.0" differs from "1"), so a match after writing and reading
  // again shows nothing was reformatted.
  EXPECT_EQ(*again, *got);
  // A repeated key leaves its object without counts; its writing has none.
  std::optional<Value::ReadFacts> got_facts = got->read_facts();
  std::optional<Value::ReadFacts> again_facts = again->read_facts();
  if (got_facts) {
    ASSERT_TRUE(again_facts.has_value());
    // The compact size recorded while reading must equal the length of Write's output. The depth
    // and the longest integer must also survive the round trip.
    EXPECT_EQ(got_facts->compact_size, written->size());
    EXPECT_EQ(got_facts->compact_size, again_facts->compact_size);
    EXPECT_EQ(got_facts->depth, again_facts->depth);
    EXPECT_EQ(got_facts->longest_integer, again_facts->longest_integer);
  }
}

TEST(ParseTest, ReadsBackWhatItAcceptsAndIsValidAgrees) {
  // One level under the depth limit, so it must be accepted and read back.
  const std::string deep = std::string(9999, '[') + std::string(9999, ']');
  const std::string long_text =
      "\"" + std::string(300, 'q') + "\\n\\u00e9" + std::string(40, 'r') + "\"";
  const std::string plain_long = "\"" + std::string(70, 'p') + "<&>" + std::string(20, 'z') + "\"";
  const std::string texts[] = {
      // accepted
      R"({"a":[1,2.50,-3e2,0.250,9007199254740993],"b":{"c":null,"d":true,"e":false}})",
      R"({"a":1,"A":2,"a":3})",
      "  123  ",
      "-0.5e-7",
      "0",
      "-0",
      "1E+2",
      "1e-0",
      R"("just a string")",
      " {} \r\t",
      "[]",
      " [ { } , [ ] , \"\" , 0 ] ",
      "{\"bad\":\"\xff\xfe\",\"utf\":\"\xc3\xa9\xe2\x82\xac\"}",
      "[" + plain_long + "," + plain_long + "]",
      "[123456789012345678901234567890, -12345678901234567890.5e-10]",
      "[1e400, -1e-400, 1.5e9999, 0e0]",
      R"({"k":{"n":[0.1,1.0,1e0,-2.50e1,100]},"l":[[[[]]]]})",
      deep,
      R"({"k\"ey":"x\u00e9y \ud83d\ude00","caf\u00e9":"\t\/"})",
      "[" + long_text + "," + long_text + "]",
      R"(["\n", "\u0000", "\"\\\/\b\f\n\r\t", "\u00E9\uD83D\uDE00\u20AC", "a\u0041\u007f"])",
      "{\"\\u0061\":1,\"a\":2,\"caf\xc3\xa9 \\u00e9\xff\":\"\xfe\\n\"}",
      // lone surrogates, extreme exponents, the depth limit
      R"({"a":"\ud800"})",
      R"(["\udc00"])",
      R"(["\ud800\u0041"])",
      R"(["x\ud83d"])",
      "[1e2147483648, 1234567890123456789012345678901234567890e-2]",
      "[0.1e99999999999]",
      "[1e00001]",
      std::string(10000, '[') + std::string(10000, ']'),
      std::string(10001, '[') + std::string(10001, ']'),
      // refused
      "",
      "  ",
      "{\"a\":",
      "{} {}",
      "1x",
      "[1,]",
      "{\"a\":1,}",
      "{,}",
      "'a'",
      "[1] 2",
      "01",
      "-",
      "1.",
      ".5",
      "1e",
      "1e+",
      "+1",
      "tru",
      "nul",
      "falsey",
      "[true false]",
      "{\"a\" 1}",
      "{1:2}",
      "\"a\x01b\"",
      "\"open",
      "[\"a\"",
      "\xef\xbb\xbf{}",
      std::string("[1]\x00", 4),
      "{\"a\":1]",
      "[1}",
      "NaN",
      "[-]",
      R"(["\x"])",
      R"(["\u12"])",
      R"(["\u12G4"])",
      R"(["\)",
      R"(["\u)",
      "[\"a\\\n\"]",
  };
  // Only the first 60 bytes name the row, because some texts run to thousands of bytes.
  for (const std::string& text : texts) {
    SCOPED_TRACE(text.substr(0, 60));
    ExpectReadsBack(text);
  }
}

// The numbers a shallow read handed to its check.
std::vector<std::string> checked_numbers;
// This is passed to ParseShallow as its number check. It accepts every number and records each
// text in the order it is given.
bool RecordNumber(std::string_view n) {
  checked_numbers.emplace_back(n);
  return true;
}

// A shallow read keeps the outer levels as a full read gives them, with a
// null for each container that starts too deep; numbers inside those go to
// the check, which can refuse the text.
TEST(JsonGoldenTest, ShallowReadKeepsTheOuterLevels) {
  // "d" holds "e" twice, so wherever that level is kept, the later {"g":5} replaces {"f":[4]}.
  const std::string text =
      R"({"a":[1,{"b":[2,"x"],"c":3.50}],"d":{"e":{"f":[4]},"e":{"g":5}},"h":"\u00e9"})";
  struct Row {
    size_t keep;
    std::string want;
  } rows[] = {
      {0, "null"},
      {1, R"({"a":null,"d":null,"h":"é"})"},
      {2, R"({"a":[1,null],"d":{"e":null},"h":"é"})"},
      {3, R"({"a":[1,{"b":null,"c":3.50}],"d":{"e":{"g":5}},"h":"é"})"},
      {4, *Write(*Parse(text))},
  };
  // `keep` counts the levels that are built. At 0 the whole text becomes null; at 1 the root's
  // scalars stay and its containers become null; at 4 every container is reached, so the result
  // equals a full read.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.keep);
    checked_numbers.clear();
    base::Result<Value> got = ParseShallow(text, row.keep, &RecordNumber);
    ASSERT_THAT(got, IsOk());
    EXPECT_EQ(*Write(*got), row.want);
    if (row.keep == 2) {
      // At keep 2 the check sees 2 and 3.50 from the nulled object in "a", then 4 and 5 from the
      // two nulled "e" objects, in text order. The kept 1 is never checked, and the string "x" is
      // not a number.
      EXPECT_EQ(checked_numbers, (std::vector<std::string>{"2", "3.50", "4", "5"}));
    }
    if (row.keep == 4) {
      // With every level kept nothing is nulled, so the check is never called.
      EXPECT_TRUE(checked_numbers.empty());
    }
  }
  // A check that refuses a number fails the whole read, reported as an input error at a byte
  // offset.
  EXPECT_THAT(ParseShallow(text, 2, [](std::string_view n) { return n != "4"; }),
              HasErrorText("invalid JSON at byte 48: input error"));
  // At keep 3, 3.50 lies in a kept level, so the check never sees it and refusing it changes
  // nothing.
  EXPECT_THAT(ParseShallow(text, 3, [](std::string_view n) { return n != "3.50"; }), IsOk());
}

// A double is written as the shortest text that reads back to it. The form is plain from 1e-6 up
// to below 1e21 and uses an exponent outside that range, with a plus sign on positive exponents
// only. 9007199254740993.0 is already 9007199254740992 as a double, so that is what is written.
TEST(JsonGoldenTest, ComputedNumbers) {
  struct Row {
    double v;
    const char* want;
  } rows[] = {
      {0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {0.1, "0.1"},
      {1e21, "1e+21"},
      {1e20, "100000000000000000000"},
      {1e-7, "1e-7"},
      {1.5e-10, "1.5e-10"},
      {1e-6, "0.000001"},
      {123456789.125, "123456789.125"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {-2.5, "-2.5"},
      {100, "100"},
      {9.999999999999999e20, "999999999999999900000"},
      {-1.2345678901234567e19, "-12345678901234567000"},
      {9007199254740993.0, "9007199254740992"},
      {9007199254740994.0, "9007199254740994"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.want);
    EXPECT_EQ(*Write(Value::Double(row.v)), row.want);
  }
  // NaN and infinity have no JSON form, and Write fails with a message naming the value.
  EXPECT_THAT(Write(Value::Double(std::nan(""))), HasErrorText("json: unsupported value: NaN"));
  Value infinite = Value::MakeArray();
  infinite.Push(Value::Double(INFINITY));
  EXPECT_THAT(Write(infinite), HasErrorText("json: unsupported value: +Inf"));
  // The int64 minimum is written in full, with no overflow from negating it.
  EXPECT_EQ(*Write(Value::Int(std::numeric_limits<int64_t>::min())), "-9223372036854775808");
}

// Append on an ordered object keeps insertion order, while the nested plain object filled with Set
// is still sorted. KeepMemberOrder keeps a read tree in read order at every level, including the
// object inside the array.
TEST(JsonGoldenTest, OrderedObjectsKeepFieldOrder) {
  Value rec = Value::MakeOrderedObject();
  rec.Append("zeta", Value("<z>"));
  rec.Append("alpha", Value::Int(1));
  Value generic = Value::MakeObject();
  generic.Set("zeta", 1);
  generic.Set("alpha", 2);
  rec.Append("nested", std::move(generic));
  Value read = *Parse("{\"b\":[{\"y\":1,\"x\":2}],\"a\":0}");
  KeepMemberOrder(read);
  EXPECT_EQ(*Write(read), "{\"b\":[{\"y\":1,\"x\":2}],\"a\":0}");
  EXPECT_EQ(*Write(rec),
            "{\"zeta\":\"\\u003cz\\u003e\",\"alpha\":1,\"nested\":{\"alpha\":2,\"zeta\":1}}");
}

// The decode target for one element of Song::notes. It mixes an int64, an optional double and a
// string, the field types the error messages name.
struct Note {
  int64_t pitch = 0;
  std::optional<double> velocity;
  std::string name;
};

// DecodeObject takes a braced list of key and field-pointer entries. The notes[i] paths in later
// error messages come from decoding each element of Song::notes into a Note.
base::Status DecodeInto(const Value& v, const DecodeOptions& o, const std::string& path,
                        Note* out) {
  return DecodeObject(v, o, path,
                      {{"pitch", &out->pitch}, {"velocity", &out->velocity}, {"name", &out->name}});
}

// Pads an object past the size where duplicate keys are found by hashing.
std::string MoreKeys() {
  std::string out;
  for (int i = 0; i < 20; ++i) out += ",\"k" + std::to_string(i) + "\":" + std::to_string(i);
  return out + "}";
}

struct Song {
  std::string title;
  std::vector<Note> notes;
  bool looped = false;
  // Set through the third element of the title entry when a title key is present in the input.
  bool title_seen = false;
};

base::Status DecodeInto(const Value& v, const DecodeOptions& o, const std::string& path,
                        Song* out) {
  return DecodeObject(
      v, o, path,
      {{"title", &out->title, &out->title_seen}, {"notes", &out->notes}, {"looped", &out->looped}});
}

// TITLE and Title both match title, and the later one wins. Null leaves the optional empty and the
// bool false. The pitch decodes exactly into int64, which a detour through double could not give.
// "Name" matches name.
TEST(RecordTest, DecodesCaseInsensitivelyWithLastDuplicateWinning) {
  auto v = Parse(
      "{\"TITLE\":\"x\",\"Title\":\"y\",\"notes\":[{\"pitch\":9007199254740993,"
      "\"velocity\":null,\"Name\":\"n\"}],\"looped\":null}");
  ASSERT_THAT(v, IsOk());
  Song s;
  ASSERT_THAT(Decode(*v, &s), IsOk());
  EXPECT_EQ(s.title, "y");
  EXPECT_TRUE(s.title_seen);
  ASSERT_EQ(s.notes.size(), 1u);
  EXPECT_EQ(s.notes[0].pitch, 9007199254740993LL);
  EXPECT_FALSE(s.notes[0].velocity.has_value());
  EXPECT_EQ(s.notes[0].name, "n");
  EXPECT_FALSE(s.looped);
}

TEST(RecordTest, LastDuplicateWinsAcrossCaseVariants) {
  struct Row {
    const char* name;
    std::string in;
    std::string want;
  } rows[] = {
      {"exact repeat around a variant", "{\"title\":\"a\",\"TITLE\":\"b\",\"title\":\"c\"}", "c"},
      {"variant last", "{\"title\":\"a\",\"title\":\"b\",\"Title\":\"c\"}", "c"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each document is tried as written and padded past 20 keys, so both ways of finding
    // duplicates must pick the same winner. Strict mode is off because the padding keys are not
    // Song fields.
    for (const std::string& doc : {row.in, row.in.substr(0, row.in.size() - 1) + MoreKeys()}) {
      Song s;
      ASSERT_THAT(Decode(*Parse(doc), &s, DecodeOptions{.strict = false}), IsOk());
      EXPECT_EQ(s.title, row.want);
    }
  }
}

TEST(RecordTest, ExactMatchWinsOverFoldedMatch) {
  struct Two {
    int a = 0;
    int big_a = 0;
  } two;
  auto v = Parse("{\"A\":1,\"a\":2}");
  ASSERT_THAT(v, IsOk());
  // "A" comes first and would also match a when folded, but each key goes to its exact field:
  // big_a gets 1 and a gets 2.
  base::Status st = DecodeObject(*v, {}, "", {{"a", &two.a}, {"A", &two.big_a}});
  ASSERT_THAT(st, IsOk());
  EXPECT_EQ(two.a, 2);
  EXPECT_EQ(two.big_a, 1);
}

TEST(RecordTest, KeysMatchUnderUnicodeSimpleFolding) {
  struct Keys {
    std::string song;
    int64_t kick = 0;
  };
  struct Case {
    const char* name;
    std::string in;
    std::string want_error;  // empty: decodes
    std::string song;
    int64_t kick;
  } cases[] = {
      {"long s matches s", "{\"\xc5\xbfong\":\"a\"}", "", "a", 0},
      {"long s matches S", "{\"\xc5\xbfONG\":\"a\"}", "", "a", 0},
      {"kelvin sign matches k", "{\"\xe2\x84\xaaick\":2}", "", "", 2},
      {"kelvin sign in the middle", "{\"KIC\xe2\x84\xaa\":3}", "", "", 3},
      {"exact match after a folded one", "{\"kick\":4,\"\xe2\x84\xaaick\":5}", "", "", 5},
      {"dotless i is another letter",
       "{\"k\xc4\xb1"
       "ck\":1}",
       "json: unknown field \"k\xc4\xb1"
       "ck\"",
       "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Keys k;
    // Default options are strict, so a key that matches neither field is an "unknown field" error,
    // as the last case expects.
    base::Status st = DecodeObject(*Parse(c.in), {}, "", {{"song", &k.song}, {"kick", &k.kick}});
    if (c.want_error.empty()) {
      ASSERT_THAT(st, IsOk());
      EXPECT_EQ(k.song, c.song);
      EXPECT_EQ(k.kick, c.kick);
    } else {
      EXPECT_THAT(st, HasErrorText(c.want_error));
    }
  }
  // An exact match wins over a folded one, whatever their order.
  struct Two {
    int s = 0;
    int long_s = 0;
  } two;
  // Both fields are declared, and each key goes to its own exact field even though one folds to
  // the other.
  ASSERT_THAT(DecodeObject(*Parse("{\"s\":1,\"\xc5\xbf\":2}"), {}, "",
                           {{"s", &two.s}, {"\xc5\xbf", &two.long_s}}),
              IsOk());
  EXPECT_EQ(two.s, 1);
  EXPECT_EQ(two.long_s, 2);
}

// Paths join field names with dots and put array indexes in brackets. An unknown key below the
// root adds "in <path>"; at the root the message has no path.
TEST(RecordTest, ErrorsNameTheFieldPath) {
  struct Row {
    const char* name;
    std::string in;
    std::string want;
  } rows[] = {
      {"unknown root key", "{\"title\":\"a\",\"extra\":1}", "json: unknown field \"extra\""},
      {"unknown nested key", "{\"notes\":[{},{\"pitch\":1,\"x\":2}]}",
       "json: unknown field \"x\" in notes[1]"},
      {"wrong type", "{\"notes\":[{\"name\":5}]}",
       "json: cannot unmarshal number 5 into field notes[0].name of type string"},
      {"fraction into integer", "{\"notes\":[{\"pitch\":1.0}]}",
       "json: cannot unmarshal number 1.0 into field notes[0].pitch of type int64"},
      {"exponent into integer", "{\"notes\":[{\"pitch\":1e2}]}",
       "json: cannot unmarshal number 1e2 into field notes[0].pitch of type int64"},
      {"integer out of range", "{\"notes\":[{\"pitch\":9223372036854775808}]}",
       "json: cannot unmarshal number 9223372036854775808 into field notes[0].pitch of type int64"},
      {"double out of range", "{\"notes\":[{\"velocity\":1e400}]}",
       "json: cannot unmarshal number 1e400 into field notes[0].velocity of type float64"},
      // Each element's path is written over the one before it.
      {"element after longer ones",
       "{\"notes\":[{\"name\":\"n\"},{},{},{},{},{},{},{},{},{},{},{\"pitch\":\"p\"}]}",
       "json: cannot unmarshal string into field notes[11].pitch of type int64"},
      {"array for record", "[]", "json: cannot unmarshal array into value of type object"},
      {"object for list", "{\"notes\":{}}",
       "json: cannot unmarshal object into field notes of type array"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto v = Parse(row.in);
    ASSERT_THAT(v, IsOk());
    Song s;
    // The messages quote number texts as they were read, such as 1.0 and 1e2. That shows the int64
    // check refuses any fraction or exponent, not just values that are not whole.
    EXPECT_THAT(Decode(*v, &s), HasErrorText(row.want));
  }
  // Lenient mode skips undeclared keys.
  Song s;
  // Lenient mode skips an undeclared key even when its value is a nested object.
  EXPECT_THAT(Decode(*Parse("{\"extra\":{\"deep\":1},\"title\":\"t\"}"), &s,
                     DecodeOptions{.strict = false}),
              IsOk());
  EXPECT_EQ(s.title, "t");
}

TEST(ValueTest, EqualityAndNumbers) {
  // Object equality ignores member order, but number equality compares text, so 1.0 differs from
  // 1.
  EXPECT_EQ(*Parse("{\"a\":[1,\"x\"],\"b\":null}"), *Parse("{\"b\":null,\"a\":[1,\"x\"]}"));
  EXPECT_FALSE(*Parse("1.0") == *Parse("1"));
  EXPECT_EQ(Parse("-12")->ToInt64(), -12);
  EXPECT_FALSE(Parse("1.5")->ToInt64().has_value());
  EXPECT_EQ(Parse("1.5")->ToDouble(), 1.5);
  EXPECT_FALSE(Parse("1e400")->ToDouble().has_value());
  EXPECT_EQ(Parse("1e-400")->ToDouble(), 0.0);
  EXPECT_TRUE(std::signbit(*Parse("-1e-400")->ToDouble()));
  // 400 zeros after the point underflow to 0, while 1 followed by 400 zeros overflows and gives no
  // value.
  EXPECT_EQ(Parse("0." + std::string(400, '0') + "1")->ToDouble(), 0.0);
  EXPECT_FALSE(Parse("1" + std::string(400, '0'))->ToDouble().has_value());
}

TEST(ValueTest, TextsMadeFromViewsEqualTextsMadeFromStrings) {
  // The rows sit on either side of 15 and 16 bytes and include an embedded NUL and a 300-byte
  // text, so both text forms are made from a view.
  const std::string rows[] = {"",
                              "a",
                              "fifteen bytes..",
                              "sixteen bytes...",
                              std::string("nul\0inside", 10),
                              std::string(300, 'x')};
  for (const std::string& text : rows) {
    SCOPED_TRACE(text);
    const Value s = Value::StringOf(text);
    EXPECT_EQ(s, Value(text));
    EXPECT_TRUE(s.is_string());
    EXPECT_EQ(s.as_string(), text);
    const Value n = Value::NumberTextOf(text);
    EXPECT_EQ(n, Value::NumberText(text));
    EXPECT_TRUE(n.is_number());
    EXPECT_EQ(n.number_text(), text);
  }
}

// A text of up to 14 bytes lives in the value itself, a longer one in a
// box of its own. Every operation must give the same answers on both sides
// of that boundary and when a value of one form takes the place of the
// other.
TEST(ValueTest, ShortAndLongTextsBehaveAlike) {
  const std::string texts[] = {"",
                               "7",
                               "-0.25",
                               std::string(13, '1'),
                               std::string(14, '2'),
                               std::string(15, '3'),
                               "1234567890.123",
                               "1234567890.1234",
                               std::string("a\0b", 3),
                               std::string("13\0bytes\0text", 13),
                               std::string("14\0bytes\0texts", 14),
                               std::string(300, '9')};
  // At 40 bytes this text always lands in a box, so assigning it swaps a value between forms.
  const std::string boxed(40, '8');
  struct Maker {
    const char* name;
    std::function<Value(const std::string&)> make;
  } makers[] = {
      {"NumberText", [](const std::string& t) { return Value::NumberText(t); }},
      {"NumberTextOf", [](const std::string& t) { return Value::NumberTextOf(t); }},
      {"Value(string)", [](const std::string& t) { return Value(t); }},
      {"StringOf", [](const std::string& t) { return Value::StringOf(t); }},
  };
  // Reads a value's text whether it is a number or a string.
  auto text_of = [](const Value& v) {
    return std::string(v.is_number() ? v.number_text() : std::string_view(v.as_string()));
  };
  for (const Maker& m : makers) {
    for (const std::string& t : texts) {
      SCOPED_TRACE(std::string(m.name) + " of " + std::to_string(t.size()) + " bytes");
      Value v = m.make(t);
      EXPECT_EQ(text_of(v), t);
      // A scalar has size 0, whatever the length of its text.
      EXPECT_EQ(v.size(), 0u);
      EXPECT_EQ(v, m.make(t));
      EXPECT_FALSE(v == m.make(t + "4"));
      // Comparing in both directions checks equality between an inline text and a boxed one.
      EXPECT_FALSE(v == m.make(boxed));
      EXPECT_FALSE(m.make(boxed) == v);
      // A number and a string of the same text differ.
      EXPECT_FALSE(Value::NumberText(t) == Value::StringOf(t));

      // Overwriting v with the boxed text must leave the clone's text untouched. v is then
      // restored from a fresh clone for the move checks.
      Value copy = v.Clone();
      EXPECT_EQ(copy, v);
      v = m.make(boxed);
      EXPECT_EQ(text_of(copy), t);
      v = copy.Clone();

      // Moves in and out of both forms.
      Value moved = std::move(v);
      EXPECT_EQ(text_of(moved), t);
      // A moved-from text keeps its kind and has empty text.
      EXPECT_EQ(v.kind(), moved.kind());  // NOLINT(bugprone-use-after-move)
      EXPECT_EQ(text_of(v), "");
      Value over_boxed = m.make(boxed);
      over_boxed = std::move(moved);
      EXPECT_EQ(text_of(over_boxed), t);
      Value over_short = m.make("5");
      over_short = std::move(over_boxed);
      EXPECT_EQ(text_of(over_short), t);
      over_short = m.make(boxed);
      EXPECT_EQ(text_of(over_short), boxed);

      // In containers: a member replaced by the other form and back, items
      // moved as their array grows, a value taken out of its own tree.
      Value obj;
      // A default Value becomes an object on Set. Replacing the member with the other form and
      // back checks that the old form is freed and the new one is stored.
      obj.Set("k", m.make(t));
      obj.Set("k", m.make(boxed));
      EXPECT_EQ(text_of(*obj.Find("k")), boxed);
      obj.Set("k", m.make(t));
      EXPECT_EQ(text_of(*obj.Find("k")), t);
      Value arr;
      // 40 pushes alternate inline and boxed texts, so the array grows while holding both forms.
      for (int i = 0; i < 40; ++i) arr.Push(m.make(i % 2 == 0 ? t : boxed));
      for (int i = 0; i < 40; ++i) EXPECT_EQ(text_of(arr.items()[i]), i % 2 == 0 ? t : boxed);
      Value arr_copy = arr.Clone();
      EXPECT_EQ(arr_copy, arr);
      arr.items()[0] = m.make(t + "4");
      EXPECT_FALSE(arr_copy == arr);
      // The element assigned to arr belongs to arr's own array, so it has to be taken out before
      // the old array is freed.
      arr = std::move(arr.items()[2]);
      EXPECT_EQ(text_of(arr), t);
      obj = std::move(*obj.Find("k"));
      EXPECT_EQ(text_of(obj), t);
    }
  }
  // The writer gives both forms byte for byte.
  for (const std::string& t : {std::string(13, '1'), std::string(14, '2'), std::string(15, '3')}) {
    EXPECT_EQ(*Write(Value::NumberText(t)), t);
    EXPECT_EQ(*Write(Value::StringOf(t)), "\"" + t + "\"");
  }
  EXPECT_EQ(*Write(Value::StringOf(std::string("a\0<b", 4))), "\"a\\u0000\\u003cb\"");
  // 14- and 15-digit texts sit on either side of the inline limit, and ToInt64 must read both the
  // same way.
  EXPECT_EQ(Value::NumberText("12345678901234").ToInt64(), 12345678901234);
  EXPECT_EQ(Value::NumberText("-1234567890123").ToInt64(), -1234567890123);
  EXPECT_EQ(Value::NumberText("123456789012345").ToInt64(), 123456789012345);
  EXPECT_EQ(Value::NumberText("1e-400").ToDouble(), 0.0);
  // An empty view may point at no bytes at all.
  EXPECT_EQ(Value(std::string_view()), Value(""));
  EXPECT_EQ(Value::StringOf(std::string_view()), Value(""));
  EXPECT_EQ(Value::NumberTextOf(std::string_view()).number_text(), "");
}

TEST(ValueTest, TakeStringMovesTheTextOut) {
  const std::string long_text(100, 'x');
  // The lengths 14 and 15 straddle the inline limit, and 100 bytes is boxed.
  for (const std::string& t : {std::string(), std::string("a\0b", 3), std::string(14, '1'),
                               std::string(15, '1'), long_text}) {
    SCOPED_TRACE(t.size());
    Value made[] = {Value::StringOf(t), Value::NumberTextOf(t), Value::Raw(t)};
    for (Value& v : made) {
      const Kind kind = v.kind();
      Value in_tree = Value::MakeArray();
      in_tree.Push(std::move(v));
      // TakeString returns the text and leaves a value of the same kind with empty text, even
      // inside an array, so a second call returns "".
      EXPECT_EQ(in_tree.items()[0].TakeString(), t);
      EXPECT_EQ(in_tree.items()[0].kind(), kind);
      EXPECT_EQ(in_tree.items()[0].as_string(), "");
      EXPECT_EQ(in_tree.items()[0].TakeString(), "");
    }
  }
  // A long text moves out with its bytes where they were.
  Value v = Value::StringOf(long_text);
  const char* bytes = v.as_string().data();
  // For a boxed text, the returned string's data pointer equals the value's, so the bytes are
  // handed over, not copied.
  EXPECT_EQ(v.TakeString().data(), bytes);
  // Any other kind gives nothing and stays as it is.
  Value arr = *Parse("[1]");
  // An array or a bool gives an empty string and keeps its contents.
  EXPECT_EQ(arr.TakeString(), "");
  EXPECT_EQ(*Write(arr), "[1]");
  Value yes(true);
  EXPECT_EQ(yes.TakeString(), "");
  EXPECT_TRUE(yes.as_bool());
}

TEST(ValueTest, StaysSmall) {
  // Value must fit in 16 bytes and Member, a key plus a value, in 48.
  EXPECT_LE(sizeof(Value), 16u);
  EXPECT_LE(sizeof(Member), 48u);
}

TEST(ValueTest, CloneIsDeepAndIndependent) {
  Value original = *Parse("{\"a\":[1,{\"b\":\"x\"}],\"c\":{}}");
  // set_ordered marks the nested object, and the check on the copy shows Clone carries that flag
  // along.
  original.Find("c")->set_ordered(true);
  Value copy = original.Clone();
  EXPECT_EQ(copy, original);
  EXPECT_TRUE(copy.Find("c")->ordered());
  // Changing and extending the copy's nested array must leave the original's output as it was.
  copy.Find("a")->items()[1].Set("b", "y");
  copy.Find("a")->Push(2);
  EXPECT_EQ(*Write(original), "{\"a\":[1,{\"b\":\"x\"}],\"c\":{}}");
  EXPECT_EQ(*Write(copy), "{\"a\":[1,{\"b\":\"y\"},2],\"c\":{}}");
}

TEST(ValueTest, MovesLeaveAnEmptyValueOfTheSameKind) {
  Value arr = *Parse("[1,[2,[3]]]");
  Value taken = std::move(arr);
  // A moved-from container keeps its kind and is empty.
  EXPECT_TRUE(arr.is_array());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(arr.size(), 0u);
  EXPECT_EQ(*Write(taken), "[1,[2,[3]]]");
  Value s("text");
  Value t = std::move(s);
  EXPECT_TRUE(s.is_string());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(s.as_string(), "");
  EXPECT_EQ(t.as_string(), "text");
  // Taking a value out of its own tree keeps the part taken.
  Value doc = *Parse("{\"keep\":{\"x\":[1,2]},\"drop\":[3]}");
  // The member assigned to doc is part of doc, so it must stay alive while the rest of the old
  // tree is freed.
  doc = std::move(*doc.Find("keep"));
  EXPECT_EQ(*Write(doc), "{\"x\":[1,2]}");
  Value list = *Parse("[[4,[5]],6]");
  list = std::move(list.items()[0]);
  EXPECT_EQ(*Write(list), "[4,[5]]");
}

// Values are made on one thread and freed on another, also after the
// thread that made them has ended.
TEST(ValueTest, ValuesOutliveTheThreadThatMadeThem) {
  std::vector<Value> made;
  std::thread maker([&] {
    for (int i = 0; i < 1000; ++i)
      made.push_back(*Parse("[\"s" + std::to_string(i) + "\",{\"k\":1.5}]"));
  });
  maker.join();
  Value shared = *Parse("{\"a\":[1,2,3],\"b\":\"text\"}");
  // The vector is moved into the capture, so the values made on the maker thread are freed on the
  // freer thread after the maker has ended.
  std::thread freer([&, taken = std::move(made)]() mutable {
    EXPECT_EQ(*Write(taken[999]), "[\"s999\",{\"k\":1.5}]");
    taken.clear();
    Value mine = shared.Clone();
    // shared was made on the main thread and is cloned and reset on the freer thread. The main
    // thread then sees it null.
    shared = Value();
    EXPECT_EQ(*Write(mine), "{\"a\":[1,2,3],\"b\":\"text\"}");
  });
  freer.join();
  EXPECT_TRUE(shared.is_null());
}

#if defined(__SANITIZE_ADDRESS__)
// GCC sets __SANITIZE_ADDRESS__ and Clang answers __has_feature, so either compiler enables the
// poisoning test only under AddressSanitizer.
#define TERVAK_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TERVAK_TEST_ASAN 1
#endif
#endif
#if defined(TERVAK_TEST_ASAN)
// Boxes come from slabs, not one by one from the heap: under
// AddressSanitizer a box is poisoned once freed, so that a use after free
// in slab memory is reported, whether the box goes alone, with the tree it
// is in, or on another thread. (A container's box is the vector its items()
// or members() give.)
TEST(ValueTest, FreedBoxesArePoisoned) {
  struct Row {
    const char* name;
    const char* text;
    bool other_thread;
  };
  const Row rows[] = {
      {"alone", "[1]", false},
      {"with its tree", "{\"a\":[[1,2],{\"b\":\"a text longer than fits inline\"}]}", false},
      {"on another thread", "{\"a\":[[1,2],{\"b\":true}]}", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Value v = *Parse(row.text);
    // For the object rows, the array sits in the root's only member, "a". For "[1]" the root is
    // the array.
    const Value& inner = v.is_array() ? v : std::as_const(v).members()[0].value;
    // The address of the items vector is the box whose poisoning is checked after the tree is
    // freed.
    const void* box = &std::as_const(inner).items();
    ASSERT_FALSE(__asan_address_is_poisoned(box));
    if (row.other_thread) {
      // The tree is freed on a thread that exists only for that, and the box must still be
      // poisoned afterwards.
      std::thread([&] { v = Value(); }).join();
    } else {
      v = Value();
    }
    EXPECT_TRUE(__asan_address_is_poisoned(box));
  }
}
#endif

TEST(ValueTest, AccessorsOnTheWrongKind) {
  const Value number = Value::Int(7);
  // Accessors of the wrong kind give empty containers, null, false or an empty string instead of
  // failing.
  EXPECT_TRUE(number.items().empty());
  EXPECT_TRUE(number.members().empty());
  EXPECT_EQ(number.Find("a"), nullptr);
  EXPECT_FALSE(number.as_bool());
  EXPECT_EQ(Value(true).as_string(), "");
  // Strings, numbers and raw texts share their text.
  EXPECT_EQ(number.as_string(), "7");
  EXPECT_EQ(Value("s").number_text(), "s");
  // Writing through a mutable accessor of the wrong kind changes nothing.
  Value n = Value::Int(7);
  // items() and members() on a number give a vector that is not part of the value. Pushes into it
  // do not change the number's output, and the next call is empty again.
  n.items().push_back(Value(1));
  n.members().push_back(Member{"k", Value(1)});
  EXPECT_EQ(*Write(n), "7");
  EXPECT_TRUE(n.items().empty());
  // Building helpers turn any other kind into their container.
  Value v("was a string");
  // Push turns the string into an array, and Set then turns that array into an object, dropping
  // the earlier item.
  v.Push(1);
  EXPECT_EQ(*Write(v), "[1]");
  v.Set("k", 2);
  EXPECT_EQ(*Write(v), "{\"k\":2}");
  Value ordered;
  // set_ordered on a default Value makes Append keep insertion order, so z is written before a.
  ordered.set_ordered(true);
  ordered.Append("z", 1);
  ordered.Append("a", 2);
  EXPECT_EQ(*Write(ordered), "{\"z\":1,\"a\":2}");
}

TEST(ValueTest, EqualityLooksAtEveryLevel) {
  struct Row {
    const char* a;
    const char* b;
    bool equal;
  } rows[] = {
      {"[[1,[2]],{}]", "[[1,[2]],{}]", true},
      {"[[1,[2]],{}]", "[[1,[3]],{}]", false},
      {"[[1,[2]]]", "[[1,[2,3]]]", false},
      {"{\"a\":{\"b\":[true]}}", "{\"a\":{\"b\":[false]}}", false},
      {"{\"a\":{\"b\":1,\"c\":2}}", "{\"a\":{\"c\":2,\"b\":1}}", true},
      {"{\"a\":{\"b\":1}}", "{\"a\":{\"c\":1}}", false},
      {"[{}]", "[[]]", false},
      {"[\"1\"]", "[1]", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.a) + " vs " + row.b);
    // Each pair is compared both ways, so an equality that only checks one side's members would be
    // caught.
    EXPECT_EQ(*Parse(row.a) == *Parse(row.b), row.equal);
    EXPECT_EQ(*Parse(row.b) == *Parse(row.a), row.equal);
  }
  EXPECT_EQ(Value::Raw("[1]"), Value::Raw("[1]"));
  // A raw text and a number with the same text are different kinds, so they are not equal.
  EXPECT_FALSE(Value::Raw("1") == Value::NumberText("1"));
}

// A raw text is written byte for byte: its keys stay in their given order and its '<' is not
// escaped. The indented form leaves a raw container compact on one line, and raw scalars in an
// array are laid out as items.
TEST(RawTest, WrittenAsItIs) {
  EXPECT_EQ(KindName(Kind::kRaw), "raw");
  Value raw = Value::Raw("{\"z\":[1,2],\"a\":\"<\"}");
  EXPECT_TRUE(raw.is_raw());
  EXPECT_EQ(raw.raw_text(), "{\"z\":[1,2],\"a\":\"<\"}");
  EXPECT_EQ(*Write(raw), "{\"z\":[1,2],\"a\":\"<\"}");
  Value doc = Value::MakeObject();
  doc.Set("b", Value::Raw("[1,{\"c\":2}]"));
  Value raws = Value::MakeArray();
  raws.Push(Value::Raw("true"));
  raws.Push(Value::Raw("0.50"));
  doc.Set("a", std::move(raws));
  EXPECT_EQ(*Write(doc), "{\"a\":[true,0.50],\"b\":[1,{\"c\":2}]}");
  EXPECT_EQ(*Write(doc, {.indent = true}),
            "{\n  \"a\": [\n    true,\n    0.50\n  ],\n  \"b\": [1,{\"c\":2}]\n}");
  EXPECT_EQ(doc.Clone(), doc);
}

// NormalizeFloatNumbers rewrites a number text that has a fraction or an exponent into the
// shortest double form and leaves plain integers, even ones too long for a double, as they are.
// 9007199254740993.0 becomes 9007199254740992, as the double does. Strings such as "1.0" are left
// alone.
TEST(NormalizeFloatNumbersTest, ShortestFormForFractionsAndExponents) {
  struct Row {
    const char* in;
    const char* want;
  } rows[] = {
      {"0.0", "0"},
      {"1e0", "1"},
      {"-2.50e1", "-25"},
      {"0.250", "0.25"},
      {"1e21", "1e+21"},
      {"-0.0", "-0"},
      {"1E-7", "1e-7"},
      {"1.5E+3", "1500"},
      {"1e-400", "0"},
      {"-1e-400", "-0"},
      {"100", "100"},
      {"-0", "-0"},
      {"9007199254740993", "9007199254740993"},
      {"9007199254740993.0", "9007199254740992"},
      {"123456789012345678901234567890", "123456789012345678901234567890"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.in);
    Value v = Value::NumberText(row.in);
    ASSERT_THAT(NormalizeFloatNumbers(v), IsOk());
    EXPECT_EQ(v.number_text(), row.want);
  }
  Value doc = *Parse("{\"a\":[1.0,{\"b\":2.50}],\"s\":\"1.0\",\"c\":{\"d\":[[3e2]]}}");
  ASSERT_THAT(NormalizeFloatNumbers(doc), IsOk());
  EXPECT_EQ(*Write(doc), "{\"a\":[1,{\"b\":2.5}],\"c\":{\"d\":[[300]]},\"s\":\"1.0\"}");
  Value huge = *Parse("[1,{\"x\":[-1e400]}]");
  // An overflowing number anywhere in the tree fails the whole call, and the message quotes its
  // text.
  EXPECT_THAT(NormalizeFloatNumbers(huge), HasErrorText("json: number -1e400 is out of range"));
}

// Runs `body` on a thread with a 256 KiB stack, where recursing once per
// level of a 9,999-deep tree overflows.
void OnSmallStack(std::function<void()> body) {
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  // 256 * 1024 is 262144 bytes.
  ASSERT_EQ(pthread_attr_setstacksize(&attr, 256 * 1024), 0);
  pthread_t thread;
  // A lambda with no captures converts to the plain function pointer pthread_create needs. `body`
  // reaches it as void*.
  auto run = [](void* arg) -> void* {
    (*static_cast<std::function<void()>*>(arg))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, run, &body), 0);
  // Joining before return keeps `body`, which the thread uses through a pointer, alive until the
  // thread is done.
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

// Indented output without its line breaks and indentation, for trees
// whose strings hold no spaces.
std::string Squeezed(const std::string& indented) {
  // Drops every newline and space, so for trees whose strings hold no spaces the indented output
  // must squeeze back to the compact one.
  std::string out;
  for (char c : indented) {
    if (c != '\n' && c != ' ') out += c;
  }
  return out;
}

TEST(DeepTreeTest, EveryWalkCopesWithTheDeepestTreeOnASmallStack) {
  constexpr int kLevels = 9999;
  struct Row {
    const char* name;
    std::string in;
    std::string sorted;    // as the writer sorts its keys
    // For objects, the writer puts "a" first, so each level closes with ,"b":0 after its child. In
    // document order "b":0 stays first, and 2.0 and 1.50 are shortened to 2 and 1.5.
    std::string in_order;  // document order, numbers normalized
  } rows[2];
  rows[0].name = "arrays";
  rows[0].in = std::string(kLevels, '[') + "1.50" + std::string(kLevels, ']');
  rows[0].sorted = rows[0].in;
  rows[0].in_order = std::string(kLevels, '[') + "1.5" + std::string(kLevels, ']');
  rows[1].name = "objects";
  for (int i = 0; i < kLevels; ++i) {
    rows[1].in += "{\"b\":0,\"a\":";
    rows[1].sorted += "{\"a\":";
    rows[1].in_order += "{\"b\":0,\"a\":";
  }
  rows[1].in += "2.0";
  rows[1].sorted += "2.0";
  rows[1].in_order += "2";
  for (int i = 0; i < kLevels; ++i) {
    rows[1].in += "}";
    rows[1].sorted += ",\"b\":0}";
    rows[1].in_order += "}";
  }
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The reader runs on the test's own stack; our walks are what is tested.
    Value tree = *Parse(row.in);
    OnSmallStack([&] {
      Value copy = tree.Clone();
      // Clone, equality and both Write forms all walk the 9,999 levels on the small stack.
      EXPECT_TRUE(copy == tree);
      EXPECT_EQ(*Write(copy), row.sorted);
      EXPECT_EQ(Squeezed(*Write(copy, {.indent = true})), row.sorted);
      KeepMemberOrder(copy);
      ASSERT_THAT(NormalizeFloatNumbers(copy), IsOk());
      EXPECT_EQ(*Write(copy), row.in_order);
      // After normalizing, 1.5 and 2 differ from the tree's 1.50 and 2.0, so equality must now
      // fail.
      EXPECT_FALSE(copy == tree);
      Value moved = std::move(copy);
      moved = Value();  // the whole tree is freed here, on the small stack
      Value record;
      // Decoding into a Value is another full walk, and it must give a tree equal to the source.
      ASSERT_THAT(DecodeInto(tree, {}, "", &record), IsOk());
      EXPECT_TRUE(record == tree);
    });
  }
}

// SkipPlain returns the index of the first byte at or after the start that the kPlainByte table
// does not mark, or the size if there is none. 35 bytes make two sixteen-byte blocks and a
// three-byte tail.
TEST(SkipPlainTest, FindsTheFirstByteTheWriterEscapesAtAnyPlace) {
  // Every byte value at every place of a run that spans two sixteen-byte
  // blocks and a tail, against a byte-by-byte look at the table.
  for (int c = 0; c < 256; ++c) {
    for (size_t at = 0; at < 35; ++at) {
      std::string s(35, 'a');
      s[at] = static_cast<char>(c);
      const size_t want = kPlainByte[static_cast<unsigned char>(c)] ? s.size() : at;
      ASSERT_EQ(SkipPlain(s, 0), want) << "byte " << c << " at " << at;
      // Starting at 17 tests a scan that begins inside a block. Offsets up to 17 start at 0, so
      // the planted byte is never skipped over.
      ASSERT_EQ(SkipPlain(s, at > 17 ? 17 : 0), want) << "byte " << c;
    }
  }
  // An empty text gives 0.
  EXPECT_EQ(SkipPlain("", 0), 0u);
}

}  // namespace
}  // namespace tervak::json
