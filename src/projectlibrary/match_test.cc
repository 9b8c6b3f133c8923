/*
 * Tests ReadsAs, WritesAs and WritesAsThen against the project's own json::Parse and json::Write.
 * The table tests parse each tree text with the reader, so trees hold what a reader would build,
 * and then check the matcher's answer. Wherever a row expects a match, they also confirm it with
 * the slow path. The other tests build ordered objects, raw values and repeated keys by hand,
 * because parsing alone does not produce them. The number hook test shares the global numbers_seen
 * counter, so it resets the counter before each use.
 */
#include "projectlibrary/match.h"

#include <gtest/gtest.h>

#include <string>

#include "json/reader.h"
#include "json/writer.h"

namespace tervak::projectlibrary {
namespace {

TEST(ReadsAsTest, AgreesWithTheReader) {
  struct Row {
    const char* name;
    std::string text;
    std::string tree;
    bool same;
  };
  const Row rows[] = {
      {"keys in another order", R"({"b":[1,{"d":null,"c":true}],"a":"x"})",
       R"({"a":"x","b":[1,{"c":true,"d":null}]})", true},
      {"white space around", " {\"a\" : [ ] , \"b\" : { } }\n", R"({"a":[],"b":{}})", true},
      {"escapes read as the same text", R"(["\u003c\u00e9\n"])", "[\"<\xC3\xA9\\n\"]", true},
      {"a scalar", "12.50", "12.50", true},
      {"number texts differ", R"({"a":1.0})", R"({"a":1})", false},
      {"text against number", R"({"a":"1"})", R"({"a":1})", false},
      {"a member more", R"({"a":1,"b":2})", R"({"a":1})", false},
      {"a member less", R"({"a":1})", R"({"a":1,"b":2})", false},
      {"a key differs", R"({"a":1,"c":2})", R"({"a":1,"b":2})", false},
      {"a repeated key", R"({"a":1,"a":1})", R"({"a":1})", false},
      {"an element more", "[1,2,3]", "[1,2]", false},
      {"an element less", "[1]", "[1,2]", false},
      {"elements in another order", "[2,1]", "[1,2]", false},
      {"bool", "[true]", "[false]", false},
      {"null against object", "null", "{}", false},
      {"array against object", "[]", "{}", false},
      {"trailing bytes", "{} x", "{}", false},
      {"two values", "{} {}", "{}", false},
      {"not JSON", "{", "{}", false},
      {"invalid UTF-8, which the reader replaces", "[\"\xff\"]", "[\"\xEF\xBF\xBD\"]", false},
      {"an unpaired surrogate, which the reader replaces", R"(["\ud800"])", "[\"\xEF\xBF\xBD\"]",
       false},
      {"a tree whose members are not in key order", R"({"a":1,"c":3,"b":2})",
       R"({"c":3,"b":2,"a":1})", true},
      {"long texts in parts",
       "[\"" + std::string(20000, 'x') + "\"," + std::string(5000, '7') + "]",
       "[\"" + std::string(20000, 'x') + "\"," + std::string(5000, '7') + "]", true},
  };
  // A false answer only sends callers the slow way, but a true one must never disagree with the
  // reader, so only true rows are checked again with json::Parse and ==.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    base::Result<json::Value> tree = json::Parse(row.tree);
    ASSERT_TRUE(tree.ok());
    EXPECT_EQ(ReadsAs(row.text, *tree), row.same);
    // Wherever it says the same, the reader agrees.
    if (row.same) {
      base::Result<json::Value> read = json::Parse(row.text);
      ASSERT_TRUE(read.ok());
      EXPECT_TRUE(*read == *tree);
    }
  }
}

// Open refuses any ordered object whatever the text holds, even nested, and even when the text
// lists the keys in the object's own order, as in the second case.
TEST(ReadsAsTest, AnOrderedObjectNeverMatches) {
  // Written out it keeps its own order, which the reader's tree does not.
  json::Value ordered = json::Value::MakeOrderedObject();
  ordered.Append("b", json::Value::Int(2));
  ordered.Append("a", json::Value::Int(1));
  EXPECT_FALSE(ReadsAs(R"({"a":1,"b":2})", ordered));
  json::Value nested = json::Value::MakeArray();
  nested.Push(std::move(ordered));
  EXPECT_FALSE(ReadsAs(R"([{"b":2,"a":1}])", nested));
}

// Texts are compared byte for byte with the writer's output. For example, tree [12] against text
// [1] fails because Literal("12") meets "1]" at the second byte.
TEST(WritesAsTest, HoldsOnlyForTheWritersOwnText) {
  struct Row {
    const char* name;
    std::string tree;  // as the reader gives it
    std::string text;
    bool same;
  };
  const Row rows[] = {
      {"canonical", R"({"a":[1,{"c":true,"d":null}],"b":"x","e":{},"f":[]})",
       R"({"a":[1,{"c":true,"d":null}],"b":"x","e":{},"f":[]})", true},
      {"escapes as the writer writes them", "[\"<\xC3\xA9\\n\\\"\\\\ \xE2\x80\xA8\"]",
       R"(["\u003cé\n\"\\ \u2028"])", true},
      {"an escape the writer does not write", R"(["A"])", R"(["\u0041"])", false},
      {"a character the writer escapes, raw", R"(["\u003c"])", R"(["<"])", false},
      {"a backslash read as an escape", R"(["a\\nb"])", R"(["a\nb"])", false},
      {"white space", R"({"a":1})", R"({"a": 1})", false},
      {"keys in another order", R"({"a":1,"b":2})", R"({"b":2,"a":1})", false},
      {"a tree whose members are not in key order", R"({"c":3,"b":2})", R"({"b":2,"c":3})", false},
      {"number texts differ", R"({"a":1.0})", R"({"a":1})", false},
      {"a number cut short", "[12]", "[1]", false},
      {"a member more in the text", R"({"a":1})", R"({"a":1,"b":2})", false},
      {"an element less in the text", "[1,2]", "[1]", false},
      {"trailing bytes", "{}", "{} ", false},
      {"text cut short", R"({"a":"xyz"})", R"({"a":"xy)", false},
      {"empty text", "{}", "", false},
      {"a scalar", "12.50", "12.50", true},
      {"long texts", "[\"" + std::string(20000, 'x') + "\"]",
       "[\"" + std::string(20000, 'x') + "\"]", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    base::Result<json::Value> tree = json::Parse(row.tree);
    ASSERT_TRUE(tree.ok());
    // Strings the writer would escape fail Quoted's verbatim fast path and are compared against
    // json::AppendQuoted's output instead, which is how the escapes row still matches.
    EXPECT_EQ(WritesAs(*tree, row.text), row.same);
    // Wherever it says the same, the writer and the reader agree.
    if (row.same) {
      EXPECT_EQ(*json::Write(*tree), row.text);
      EXPECT_TRUE(ReadsAs(row.text, *tree));
    }
  }
}

// A raw value makes put return false. The repeated key fails because KeyLess demands each key be
// strictly above the one before, and "a" is not above "a".
TEST(WritesAsTest, NeitherAnOrderedObjectNorARawTextMatches) {
  json::Value ordered = json::Value::MakeOrderedObject();
  ordered.Append("a", json::Value::Int(1));
  EXPECT_FALSE(WritesAs(ordered, R"({"a":1})"));
  json::Value raw = json::Value::MakeArray();
  raw.Push(json::Value::Raw("1"));
  EXPECT_FALSE(WritesAs(raw, "[1]"));
  // Repeated keys, which no reader's tree holds, are no canonical text.
  json::Value repeated = json::Value::MakeObject();
  repeated.Append("a", json::Value::Int(1));
  repeated.Append("a", json::Value::Int(1));
  EXPECT_FALSE(WritesAs(repeated, R"({"a":1,"a":1})"));
}

// Counts the numbers it sees, rewrites 2 as 20 and refuses 3.
int numbers_seen = 0;
// Rewrites the value in place, so the tree a walk matched ends up holding 20 where it held 2.
bool RewriteTwos(json::Value& v) {
  ++numbers_seen;
  if (v.number_text() == "3") return false;
  if (v.number_text() == "2") v = json::Value::NumberTextOf("20");
  return true;
}

TEST(WritesAsTest, ThenChangesTheNumbersOfAMatchingTree) {
  json::Value tree = *json::Parse(R"({"a":[1,2],"b":{"c":2}})");
  numbers_seen = 0;
  // The hook runs on the three numbers 1, 2 and 2, and both 2s come out as 20.
  EXPECT_TRUE(WritesAsThen(tree, R"({"a":[1,2],"b":{"c":2}})", &RewriteTwos));
  EXPECT_EQ(numbers_seen, 3);
  EXPECT_EQ(*json::Write(tree), R"({"a":[1,20],"b":{"c":20}})");
  // The text is compared with the numbers as they were, not as rewritten.
  json::Value other = *json::Parse(R"({"a":[1,2],"b":{"c":2}})");
  // The hook runs only after the old text matched: "2" matches the front of "20" and is rewritten,
  // then the walk wants ']' and finds '0'. On false, the tree may already be partly rewritten.
  EXPECT_FALSE(WritesAsThen(other, R"({"a":[1,20],"b":{"c":2}})", &RewriteTwos));
  // A number the hook refuses fails the walk.
  json::Value three = *json::Parse("[1,3]");
  // "1" matches and passes the hook, then the hook refuses "3", so the walk fails even though the
  // text matches.
  EXPECT_FALSE(WritesAsThen(three, "[1,3]", &RewriteTwos));
}

}  // namespace
}  // namespace tervak::projectlibrary
