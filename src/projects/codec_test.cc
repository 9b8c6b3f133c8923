/*
 * Tests the JSON codec for project documents: encoding an object to bounded canonical bytes,
 * decoding a plugin's reply into a tree with every number read as a double, and the tree passes
 * that sort members and normalize numbers. Most tests build the expected result by a plain route:
 * a full decode, NormalizeFloatNumbers followed by CanonicalizeTree, or a stable sort. Each then
 * requires the combined or faster routine to give the same text, member order or error text. The
 * helpers WholeDocumentText, InOrder and StableSortEveryObject are those plain reference routes.
 */
#include "projects/codec.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "base/testing/matchers.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "json/reader.h"
#include "json/writer.h"
#include "projects/arvelo_events.h"

namespace tervak::projects {
namespace {

using base::testing::HasErrorText;
using base::testing::IsOk;
using ::testing::StartsWith;

TEST(EncodeJSONObjectTest, EncodesObjectsWithSortedKeysUpToTheLimit) {
  // Keys are inserted as b then a, and z then y inside, yet the encoding lists a before b and y
  // before z, so sorting applies at every depth whatever the insertion order.
  json::Value ordered = json::Value::MakeOrderedObject();
  ordered.Append("b", 1);
  json::Value inner = json::Value::MakeOrderedObject();
  inner.Append("z", true);
  inner.Append("y", false);
  ordered.Append("a", std::move(inner));
  EXPECT_THAT(EncodeJSONObject(ordered),
              base::testing::IsOkAndHolds(std::string(R"({"a":{"y":false,"z":true},"b":1})")));

  // Null, an array and a string are each refused with the same text, so only an object passes.
  for (const json::Value& v : {json::Value(), json::Value::MakeArray(), json::Value("x")}) {
    EXPECT_THAT(EncodeJSONObject(v), HasErrorText("INVALID_JSON: json must be an object"));
  }

  // {"a":"..."} is 8 bytes besides the text.
  json::Value exact = json::Value::MakeObject();
  // kDocumentLimit - 8 letters land exactly on the limit and are accepted, while kDocumentLimit -
  // 7 letters are one byte over and refused, so the bound is inclusive.
  exact.Set("a", std::string(kDocumentLimit - 8, 'x'));
  base::Result<std::string> bytes = EncodeJSONObject(exact);
  ASSERT_THAT(bytes, IsOk());
  EXPECT_EQ(bytes->size(), kDocumentLimit);
  exact.Set("a", std::string(kDocumentLimit - 7, 'x'));
  EXPECT_THAT(EncodeJSONObject(exact),
              HasErrorText("MESSAGE_TOO_LARGE: JSON exceeds 4194304 bytes"));

  json::Value nan = json::Value::MakeObject();
  // NaN has no JSON form; only the error prefix is fixed here, and the rest of the message is left
  // to the writer.
  nan.Set("a", json::Value::Double(std::nan("")));
  EXPECT_THAT(EncodeJSONObject(nan), HasErrorText(StartsWith("INVALID_JSON: json: ")));
}

TEST(DecodeJSONObjectTest, DecodesObjectsWithDoublePrecisionNumbers) {
  // Input that is empty or longer than the limit gets the first text. Input that parses to
  // anything but an object gets the second, and so does input with a syntax error or an
  // overflowing number.
  const std::string kEmpty = "BRIDGE_PROTOCOL_ERROR: response project is empty or too large";
  const std::string kNotObject = "BRIDGE_PROTOCOL_ERROR: response project is not a JSON object";
  struct Row {
    const char* name;
    std::string input;
    std::string want;  // written back, or the error text
  };
  // Traced from the rows: 12345678901234567890 comes back as 12345678901234567000 and
  // 12345678901234567 as 12345678901234568, the nearest doubles written short. 1e-400 underflows
  // to 0, while -1e400 overflows and fails the whole decode. The number 1.50 becomes 1.5, but the
  // string "1.50" is untouched.
  const Row rows[] = {
      {"empty", "", kEmpty},
      {"over the limit", "{\"a\":\"" + std::string(kDocumentLimit, 'x') + "\"}", kEmpty},
      {"null", "null", kNotObject},
      {"array", "[1]", kNotObject},
      {"number", "3", kNotObject},
      {"syntax", "{\"a\":", kNotObject},
      {"number beyond the double range", "{\"a\":[1,{\"b\":-1e400}]}", kNotObject},
      {"numbers re-formatted",
       R"({"a":1.50,"b":1e2,"c":-0,"d":12345678901234567890,"e":1e-400,"f":0.1,"g":100,"h":-7})",
       R"({"a":1.5,"b":100,"c":-0,"d":12345678901234567000,"e":0,"f":0.1,"g":100,"h":-7})"},
      {"nested and kept", R"({"s":[{"t":"1.50"},2.5e-7,true,null]})",
       R"({"s":[{"t":"1.50"},2.5e-7,true,null]})"},
      // One number to rewrite, deep among numbers that need none.
      {"a long integer deep inside", R"({"a":[1,{"b":[2,12345678901234567]}],"c":0.5})",
       R"({"a":[1,{"b":[2,12345678901234568]}],"c":0.5})"},
      {"a fraction deep inside", R"({"a":[1,{"b":[0.50]}],"c":7})",
       R"({"a":[1,{"b":[0.5]}],"c":7})"},
      {"fifteen-digit integers kept", R"({"a":[-123456789012345,999999999999999]})",
       R"({"a":[-123456789012345,999999999999999]})"},
  };
  // Each row is checked three ways: the full decode, the canonical hand-on with and without
  // compaction, and the shallow decode at two depths.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    base::Result<json::Value> got = DecodeJSONObject(row.input);
    if (got.ok()) {
      // On success a row holds the tree written back, and on failure the exact error text, so one
      // field serves both outcomes.
      EXPECT_EQ(*json::Write(*got), row.want);
    } else {
      EXPECT_EQ(got.error().text(), row.want);
    }
    // Handed on as get_plugin_json hands it, with or without compaction
    // (these are no Arvelo documents): the same text or error.
    for (bool compact : {false, true}) {
      SCOPED_TRACE(compact);
      base::Result<json::Value> handed = CanonicalDocument(row.input, compact);
      if (got.ok()) {
        ASSERT_THAT(handed, IsOk());
        EXPECT_EQ(*json::Write(*handed), row.want);
      } else {
        EXPECT_THAT(handed, HasErrorText(row.want));
      }
    }
    // Read one level deep or all the way down: the same verdict.
    for (size_t keep : {size_t{1}, size_t{100}}) {
      SCOPED_TRACE(keep);
      // With keep 1 only the verdict and the error text are compared; with keep 100, deeper than
      // any row nests, the written text must match as well.
      base::Result<json::Value> shallow = DecodeJSONObjectShallow(row.input, keep);
      ASSERT_EQ(shallow.ok(), got.ok());
      if (!got.ok()) {
        EXPECT_EQ(shallow.error().text(), row.want);
      } else if (keep == 100) {
        EXPECT_EQ(*json::Write(*shallow), row.want);
      }
    }
  }
}

// What get_plugin_json hands on, made from a tree of the whole document.
std::string WholeDocumentText(std::string_view bytes, bool compact) {
  // Decodes the whole document, compacts events when asked and writes the result. A failed decode
  // yields its error text instead, so the caller compares a single string whatever the outcome.
  base::Result<json::Value> tree = DecodeJSONObject(bytes);
  if (!tree.ok()) return tree.error().text();
  if (compact) CompactArveloEvents(*tree);
  return *json::Write(*tree);
}

// Each row must give the whole-tree result for both compaction settings. The rows vary where the
// pitchSource key stands relative to sections, duplicate either key, and use sections that are not
// objects. Others put bad numbers or a lone surrogate inside a section, or a syntax error after
// the sections.
TEST(CanonicalDocumentTest, WritesWhatTheWholeTreeWrites) {
  // A note and a pedal event that have compact forms.
  const std::string note =
      R"({"id":"n1","startBeat":0.50,"durationBeats":0.5,"velocity":90,"chance":1,)"
      R"("octave":0,"target":{"basis":"chord","index":2,"chromaticOffset":0}})";
  const std::string pedal = R"({"id":"p1","startBeat":0,"durationBeats":4,"value":127})";
  // A section's sequence holds one object with two copies of the note and a pedal event, then 7
  // and null, so compaction must pass over array items that are not objects.
  auto section = [&](const std::string& name) {
    return R"({"name":")" + name + R"(","sequence":[{"quantization":"1/16","notes":[)" + note +
           "," + note + R"(],"pedal":[)" + pedal + R"(]},7,null]})";
  };
  struct Row {
    const char* name;
    std::string input;
  };
  const Row rows[] = {
      {"the key before the Sections", R"({"pitchSource":"chordInput","version":11,"sections":[)" +
                                          section("A") + "," + section("B") + "]}"},
      {"the key after the Sections",
       R"({"version":11,"sections":[)" + section("A") + R"(],"pitchSource":"chordInput"})"},
      {"no key: nothing compacted", R"({"version":11,"sections":[)" + section("A") + "]}"},
      {"Sections given twice, the last kept", R"({"pitchSource":"x","sections":[)" + section("A") +
                                                  R"(],"sections":[)" + section("B") + "]}"},
      {"the key given twice, before and after",
       R"({"pitchSource":1,"sections":[)" + section("A") + R"(],"pitchSource":2})"},
      {"Sections that are no objects", R"({"pitchSource":"x","sections":[[1.50,{"b":2}],"s",3]})"},
      {"other arrays at the top", R"({"z":[{"b":1.50,"a":[]}],"a":[[2.50]],"sections":{}})"},
      {"a number beyond the double range in a Section",
       R"({"pitchSource":"x","sections":[{"a":-1e400}]})"},
      {"the same number in a Section list that is dropped",
       R"({"sections":[{"a":-1e400}],"sections":[]})"},
      {"a lone surrogate escape in a Section",
       R"({"pitchSource":"x","sections":[{"name":"\ud800 x"}, )" + section("A") + "]}"},
      {"invalid after the Sections", R"({"pitchSource":"x","sections":[)" + section("A") + "],}"},
      {"already canonical", R"({"a":[{"b":1}],"pitchSource":"x"})"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    for (bool compact : {false, true}) {
      SCOPED_TRACE(compact);
      base::Result<json::Value> handed = CanonicalDocument(row.input, compact);
      // Written text and error text go into one string, so success and failure are compared alike.
      const std::string got = handed.ok() ? *json::Write(*handed) : handed.error().text();
      EXPECT_EQ(got, WholeDocumentText(row.input, compact));
    }
  }
  // The rows do hold events that compaction rewrites.
  EXPECT_NE(WholeDocumentText(rows[0].input, true), WholeDocumentText(rows[0].input, false));
  EXPECT_NE(WholeDocumentText(rows[1].input, true), WholeDocumentText(rows[1].input, false));
}

// The member order of every object, as the writer would show it had the
// objects been read in order.
std::string InOrder(const json::Value& v) {
  // Works on a clone, so the tree under test keeps its own flags and order.
  json::Value copy = v.Clone();
  json::KeepMemberOrder(copy);
  return *json::Write(copy);
}

TEST(NormalizeAndCanonicalizeTreeTest, MatchesNormalizingThenCanonicalizing) {
  // Built from i = 40 down to 1 with keys k(i % 13), so for example k1 appears for i = 40, 27, 14
  // and 1 with values 40.50, 27.50, 14.50 and 1.50. Canonical order must keep those four members
  // in that sequence.
  std::string wide = "{";
  for (int i = 40; i > 0; --i) {
    if (i < 40) wide += ',';
    wide += "\"k" + std::to_string(i % 13) + "\":{\"z\":" + std::to_string(i) + ".50,\"a\":[1.0]}";
  }
  wide += "}";
  const std::string rows[] = {
      "{}",
      R"({"b":1.50,"a":{"d":[{"y":1e2,"x":-0.0}],"c":"1.50"},"e":[[],{}]})",
      R"({"a":1,"b":{"c":2}})",
      R"({"z":{"z":{"z":{"b":0.1,"a":0.2}}},"y":[3.000,{"q":1,"p":2}]})",
      wide,  // duplicate keys past the small-object sort, kept in order
  };
  for (const std::string& text : rows) {
    SCOPED_TRACE(text);
    json::Value want = *json::Parse(text);
    ASSERT_THAT(json::NormalizeFloatNumbers(want), IsOk());
    // CanonicalizeTree returns a depth, and the combined pass must report the same one.
    const size_t want_depth = CanonicalizeTree(want);
    json::Value got = *json::Parse(text);
    // Marked ordered beforehand, so the check below shows that the combined pass itself clears the
    // flag.
    got.set_ordered(true);
    EXPECT_THAT(NormalizeAndCanonicalizeTree(got), base::testing::IsOkAndHolds(want_depth));
    EXPECT_FALSE(got.ordered());
    EXPECT_EQ(InOrder(got), InOrder(want));
    // The encoder for an already canonical tree must give the same bytes as the general encoder
    // applied to the reference tree.
    EXPECT_THAT(EncodeCanonicalTree(got), base::testing::IsOkAndHolds(*EncodeJSONObject(want)));
  }

  // Keys built twice stay in the order they were added.
  json::Value built = json::Value::MakeObject();
  // Appending b twice keeps two members, and the sort is stable, so a:2 comes first and the two b
  // members keep the values 1 then 3.
  built.Append("b", 1);
  built.Append("a", 2);
  built.Append("b", 3);
  ASSERT_THAT(NormalizeAndCanonicalizeTree(built), IsOk());
  EXPECT_EQ(InOrder(built), R"({"a":2,"b":1,"b":3})");
}

// Every object's members stably sorted by the bytes of their keys, the
// plain way.
void StableSortEveryObject(json::Value& v) {
  // Arrays are walked item by item but never reordered; only object members move.
  if (v.is_array()) {
    for (json::Value& item : v.items()) StableSortEveryObject(item);
    return;
  }
  if (!v.is_object()) return;
  // The combined pass leaves objects unordered, so the reference does the same.
  v.set_ordered(false);
  // std::string's < compares over the full length as unsigned bytes, so keys differing after a NUL
  // and the key "\xff" get a definite order, and stable_sort keeps duplicate keys in insertion
  // order.
  std::stable_sort(v.members().begin(), v.members().end(),
                   [](const json::Member& a, const json::Member& b) { return a.key < b.key; });
  for (json::Member& m : v.members()) StableSortEveryObject(m.value);
}

// Objects of a few shapes over and over, as a document's events are, with
// shapes that differ from another only in one key's length, in order, in
// a byte past a NUL, or in duplicates; more shapes than are remembered;
// and objects too large to be remembered.
TEST(NormalizeAndCanonicalizeTreeTest, SortsRepeatedShapesAsAStableSortDoes) {
  // Thirteen hand-made shapes are followed by five wide ones of 12 to 40 keys drawn from k0..k8,
  // which are full of duplicates. Then come twelve three-key shapes that differ only in their
  // digits, making 30 shapes in all.
  const std::vector<std::vector<std::string>> shapes = [] {
    std::vector<std::vector<std::string>> out = {
        {"id", "startBeat", "durationBeats", "velocity", "target"},
        {"id", "startBeat", "durationBeats", "velocity", "targets"},
        {"startBeat", "id", "durationBeats", "velocity", "target"},
        {"basis", "index", "fixedMidiNote", "chromaticOffset"},
        {"b", "a", "b", "a"},
        {"b", "a", "b"},
        {"ab", "a"},
        {"b", "ab", "a"},
        {"y", "x", "z"},
        {"z", "x", "y"},
        {std::string("a\0c", 3), std::string("a\0b", 3), std::string("a\0a", 3)},
        {std::string("a\0c", 3), std::string("a\0a", 3), std::string("a\0b", 3)},
        {std::string("a\0b", 3), std::string("a\0c", 3), "\xff", "a"},
    };
    for (int size : {12, 17, 31, 33, 40}) {
      std::vector<std::string> wide;
      for (int i = size; i > 0; --i) wide.push_back("k" + std::to_string(i % 9));
      out.push_back(std::move(wide));
    }
    for (int j = 0; j < 12; ++j) {
      out.push_back({"z" + std::to_string(j), "y", "x" + std::to_string(j)});
    }
    return out;
  }();
  json::Value items = json::Value::MakeArray();
  int serial = 0;
  // When i % 50 is below 20 the pick is shape 0, from 20 to 29 it alternates shapes 3 and 2, and
  // otherwise it is (i * 7) % 30; for example i = 31 gives 217 % 30 = 7.
  for (int i = 0; i < 400; ++i) {
    // Runs of one shape, alternations of two, and every shape now and then.
    const size_t pick = i % 50 < 20   ? 0
                        : i % 50 < 30 ? (i % 2 == 0 ? 3 : 2)
                                      : static_cast<size_t>(i * 7) % shapes.size();
    json::Value object = json::Value::MakeObject();
    // serial gives every value a distinct number, so any swap between members with equal keys
    // shows in the text.
    for (const std::string& key : shapes[pick]) object.Append(key, serial++);
    // Every third object also nests one of shape (pick + 3) % 30, so sorting has to reach inner
    // objects.
    if (i % 3 == 0) {
      json::Value inner = json::Value::MakeObject();
      for (const std::string& key : shapes[(pick + 3) % shapes.size()]) {
        inner.Append(key, serial++);
      }
      object.Append("inner", std::move(inner));
    }
    items.Push(std::move(object));
  }
  json::Value document = json::Value::MakeObject();
  document.Append("items", std::move(items));

  json::Value want = document.Clone();
  // The reference order comes from the plain stable sort of every object.
  StableSortEveryObject(want);
  for (bool prepare : {false, true}) {
    SCOPED_TRACE(prepare);
    json::Value got = document.Clone();
    if (prepare) {
      // PrepareTree and CanonicalizeTree must each give the stable-sort order on an unchanged copy
      // of the document.
      ASSERT_THAT(PrepareTree(got), IsOk());
    } else {
      CanonicalizeTree(got);
    }
    EXPECT_EQ(InOrder(got), InOrder(want));
  }
}

// Numbers of every shape (short and long fractions, trailing and leading
// zeros, tiny and huge values, exponents) through the preparing walk, and
// through the decoding that skips its walk when the reader's facts allow.
TEST(NormalizeAndCanonicalizeTreeTest, WritesEveryNumberAsNormalizingWritesIt) {
  // 9 integer parts, 10 fraction parts and 5 exponent parts give 450 numbers, every combination
  // joined into one array.
  const char* const ints[] = {"0",
                              "-0",
                              "1",
                              "-7",
                              "12",
                              "100",
                              "123456789012345",
                              "1234567890123456",
                              "900719925474099312"};
  const char* const fracs[] = {"",
                               ".0",
                               ".5",
                               ".50",
                               ".05",
                               ".000001",
                               ".0000001",
                               ".1234567890123",
                               ".12345678901234567",
                               ".000000123"};
  const char* const exps[] = {"", "e0", "e-7", "E+21", "e2"};
  std::string text = "[";
  for (const char* i : ints) {
    for (const char* f : fracs) {
      for (const char* e : exps) {
        if (text.size() > 1) text += ',';
        text += std::string(i) + f + e;
      }
    }
  }
  text += "]";
  json::Value want = *json::Parse("{\"n\":" + text + "}");
  ASSERT_THAT(json::NormalizeFloatNumbers(want), IsOk());
  json::Value got = *json::Parse("{\"n\":" + text + "}");
  ASSERT_THAT(NormalizeAndCanonicalizeTree(got), IsOk());
  EXPECT_EQ(*json::Write(got), *json::Write(want));
  // A plugin's document has every number, integers too, read as a double.
  json::Value doubles = *json::Parse("{\"n\":" + text + "}");
  // Each number is replaced by its double value, the reference for what DecodeJSONObject yields.
  for (json::Value& n : doubles.Find("n")->items()) n = json::Value::Double(*n.ToDouble());
  base::Result<json::Value> decoded = DecodeJSONObject("{\"n\":" + text + "}");
  ASSERT_THAT(decoded, IsOk());
  EXPECT_EQ(*json::Write(*decoded), *json::Write(doubles));
}

TEST(NormalizeAndCanonicalizeTreeTest, NamesTheNumberNormalizingNames) {
  // Each row holds more than one overflowing number, placed so that text order and sorted key
  // order disagree. The combined pass must fail with the very text NormalizeFloatNumbers gives,
  // whichever number that names.
  const char* const rows[] = {
      R"({"b":[1e999],"a":[2e999]})",
      R"({"b":1e999,"a":[2e999]})",
      R"({"b":{"d":3e999,"c":4e999},"a":{"f":5e999,"e":[6e999]}})",
  };
  for (const char* text : rows) {
    SCOPED_TRACE(text);
    json::Value want = *json::Parse(text);
    const base::Status st = json::NormalizeFloatNumbers(want);
    ASSERT_FALSE(st.ok());
    json::Value got = *json::Parse(text);
    EXPECT_THAT(NormalizeAndCanonicalizeTree(got), HasErrorText(st.error().text()));
  }
}

TEST(EncodeCanonicalTreeTest, RefusesWhatEncodeJSONObjectRefuses) {
  // EncodeCanonicalTree must refuse a non-object, NaN and oversize input with EncodeJSONObject's
  // own error texts.
  EXPECT_THAT(EncodeCanonicalTree(json::Value::MakeArray()),
              HasErrorText("INVALID_JSON: json must be an object"));
  json::Value nan = json::Value::MakeObject();
  nan.Append("a", std::nan(""));
  EXPECT_THAT(EncodeCanonicalTree(nan), HasErrorText("INVALID_JSON: json: unsupported value: NaN"));
  json::Value big = json::Value::MakeObject();
  // kDocumentLimit letters plus the 8 bytes around them exceed the limit.
  big.Append("a", std::string(kDocumentLimit, 'x'));
  EXPECT_THAT(EncodeCanonicalTree(big),
              HasErrorText("MESSAGE_TOO_LARGE: JSON exceeds 4194304 bytes"));
}

}  // namespace
}  // namespace tervak::projects
