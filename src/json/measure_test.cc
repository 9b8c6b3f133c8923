#include "json/measure.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <string>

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
      "null", "true", "false", "0", "-1.5e-7", R"("x")", "[]", "{}", "[[]]", "[{}]",
      "[1,2,3]",
      R"({"b":1,"a":[true,false,null],"c":{"d":"<\u2028>","":{}}})",
      R"({"k\"ey":"v\n","\u00e9":[{"x":[]}]})",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    Value v = *Parse(text);
    EXPECT_THAT(CompactSize(v), IsOkAndHolds(Write(v)->size()));
  }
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

}  // namespace
}  // namespace tervak::json
