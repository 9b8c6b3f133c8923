#include "json/measure.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "base/testing/matchers.h"
#include "json/reader.h"
#include "json/writer.h"

namespace tervak::json {
namespace {

using base::testing::HasErrorText;
using base::testing::IsOkAndHolds;

TEST(QuotedSize, CountsWhatTheWriterWrites) {
  const std::string long_plain(300, 'a');
  std::string long_quotes;
  for (int i = 0; i < 100; ++i) long_quotes += "ab\"c\\";
  const std::string long_mixed = long_plain + "<\n" + long_plain;
  const std::string strings[] = {
      "",
      "plain",
      "\"quoted\" and \\back\\",
      "\n\r\t\b\f",
      std::string("\x01\x1f\x7f", 3),
      std::string("nul\0here", 8),
      "<script>&amp;</script>",
      "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8e\xb5",
      "\xe2\x80\xa8 and \xe2\x80\xa9",
      "bad \xff byte, cut \xe2\x82",
      "\xef\xbf\xbd is itself",
      "sixteen bytes ok<sixteen bytes ok\"",
      long_plain,
      long_quotes,
      long_mixed,
  };
  for (const std::string& s : strings) {
    SCOPED_TRACE(s);
    std::string out;
    AppendQuoted(out, s);
    EXPECT_EQ(QuotedSize(s), out.size());
  }
}

TEST(CompactSize, CountsWhatWriteWrites) {
  const char* texts[] = {
      "null",
      "true",
      "false",
      "0",
      "-1.5e-7",
      R"("x")",
      "[]",
      "{}",
      "[[]]",
      "[{}]",
      "[1,2,3]",
      R"({"b":1,"a":[true,false,null],"c":{"d":"<\u2028>","":{}}})",
      R"({"k\"ey":"v\n","\u00e9":[{"x":[]}]})",
  };
  // Reaching a container mutably drops what the reader counted of it.
  std::function<void(Value&, size_t)> forget_below = [&](Value& v, size_t levels) {
    if (levels == 0) return;
    if (v.is_array()) {
      for (Value& item : v.items()) forget_below(item, levels - 1);
    } else if (v.is_object()) {
      for (Member& m : v.members()) forget_below(m.value, levels - 1);
    }
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    // As read (counted by the reader), with the outer levels walked, and
    // walked all the way down.
    for (size_t walked : {size_t{0}, size_t{1}, size_t{2}, size_t{100}}) {
      SCOPED_TRACE(walked);
      Value v = *Parse(text);
      forget_below(v, walked);
      EXPECT_THAT(CompactSize(v), IsOkAndHolds(Write(v)->size()));
    }
  }
  // A change deep inside a tree as read is counted, not the size read.
  Value changed = *Parse(R"({"a":[{"b":"x"},{"c":1}],"d":{"e":[2]}})");
  changed.Find("a")->items()[0].Set("b", Value("a longer text"));
  changed.Find("d")->Find("e")->Push(Value::Raw(R"({"f":[]})"));
  EXPECT_THAT(CompactSize(changed), IsOkAndHolds(Write(changed)->size()));
  // Ordered objects and raw texts are written as they stand.
  Value ordered = Value::MakeOrderedObject();
  ordered.Append("z", Value::Raw(R"({"a":1})"));
  ordered.Append("a", Value::Double(0.25));
  EXPECT_THAT(CompactSize(ordered), IsOkAndHolds(Write(ordered)->size()));
}

TEST(CompactSize, RefusesWhatWriteRefusesWithTheSameNumberNamed) {
  Value v = *Parse(R"({"b":[1,2],"a":{"x":1}})");
  v.Find("b")->items()[1] = Value::Double(std::nan(""));
  v.Find("a")->Set("x", Value::Double(-INFINITY));
  const std::string expected = Write(v).error().text();
  EXPECT_THAT(CompactSize(v), HasErrorText(expected));
  EXPECT_EQ(expected, "json: unsupported value: -Inf");
}

// The facts as a walk over the tree finds them.
struct Expected {
  size_t size = 0, depth = 0, longest_integer = 0;
  bool shortest_numbers = true;
};
void Walk(const Value& v, size_t level, Expected& e) {
  if (v.is_number()) {
    const std::string_view t = v.number_text();
    if (t.find_first_of(".eE") != std::string_view::npos) {
      e.shortest_numbers &= Value::Double(*v.ToDouble()).number_text() == t;
    } else {
      e.longest_integer = std::max(e.longest_integer, t.size());
    }
  }
  if (v.is_array() || v.is_object()) e.depth = std::max(e.depth, level + 1);
  for (const Value& item : v.items()) Walk(item, level + 1, e);
  for (const Member& m : v.members()) Walk(m.value, level + 1, e);
}

TEST(ReadFacts, AreWhatAWalkOverTheTreeFinds) {
  const std::string deep = std::string(3000, '[') + "1.50" + std::string(3000, ']');
  const char* texts[] = {
      "[1]",
      R"({"a":1,"b":[true,false,null],"c":{"d":"<\u2028>","":{}}})",
      R"({"k\"ey":"v\n","\u00e9":[{"x":[]}],"long":"a string longer than sixteen bytes"})",
      R"([0.5,0.85,-12.25,1e3,0.250,1E-7,100,-7,123456789012345678901234567890])",
      R"({"bad":"\ud800 and \u0001","\udc00":"caf\u00e9 \u20ac"})",
      "[\"bad \xff byte, cut \xe2\x82\"]",
      R"({"a":{"b":{"c":[[[[{"d":0.1}]]]]}},"e":[]})",
      deep.c_str(),
  };
  for (const char* text : texts) {
    SCOPED_TRACE(std::string(text).substr(0, 80));
    Value v = *Parse(text);
    Expected e;
    Walk(v, 0, e);
    e.size = Write(v)->size();
    std::optional<Value::ReadFacts> facts = v.read_facts();
    ASSERT_TRUE(facts.has_value());
    EXPECT_EQ(facts->compact_size, e.size);
    EXPECT_EQ(facts->depth, e.depth);
    EXPECT_EQ(facts->longest_integer, e.longest_integer);
    EXPECT_EQ(facts->shortest_numbers, e.shortest_numbers);
  }
}

TEST(ReadFacts, GoWithWhatTheyCannotVouchFor) {
  // A repeated key's dropped member was counted: neither the object nor
  // any container around it has facts, while one beside it keeps its own.
  Value dup = *Parse(R"({"x":[{"a":1,"a":22}],"y":[1,2]})");
  EXPECT_FALSE(dup.read_facts().has_value());
  EXPECT_FALSE(dup.Find("x")->read_facts().has_value());
  EXPECT_TRUE(std::as_const(dup).Find("y")->read_facts().has_value());
  // An integer text longer than a fact holds.
  EXPECT_FALSE(Parse("[" + std::string(300, '7') + "]")->read_facts().has_value());
  // Every mutable way in drops them, where it is taken; a child reached so
  // keeps its own until it is reached mutably in turn.
  const std::function<void(Value&)> ways[] = {
      [](Value& v) { (void)v.members(); },    [](Value& v) { (void)v.Find("a"); },
      [](Value& v) { v.Set("a", Value(2)); }, [](Value& v) { v.Append("z", Value(2)); },
      [](Value& v) { v.Erase("a"); },
  };
  for (const auto& way : ways) {
    Value v = *Parse(R"({"a":[1],"b":{"c":1}})");
    way(v);
    EXPECT_FALSE(v.read_facts().has_value());
    EXPECT_TRUE(std::as_const(v).Find("b")->read_facts().has_value());
  }
  Value arr = *Parse("[[1],[2]]");
  arr.items()[0].Push(Value(3));
  EXPECT_FALSE(arr.read_facts().has_value());
  EXPECT_FALSE(std::as_const(arr).items()[0].read_facts().has_value());
  EXPECT_TRUE(std::as_const(arr).items()[1].read_facts().has_value());
  // Moves keep them; a copy has none of its own.
  Value moved = std::move(arr.items()[1]);
  EXPECT_EQ(moved.read_facts()->compact_size, 3u);
  EXPECT_FALSE(Parse("[1]")->Clone().read_facts().has_value());
  // Made by code, not read.
  Value made = Value::MakeArray();
  made.Push(Value(1));
  EXPECT_FALSE(made.read_facts().has_value());
}

}  // namespace
}  // namespace tervak::json
