#include "projects/codec.h"

#include <cmath>
#include <string>

#include "base/testing/matchers.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "json/reader.h"
#include "json/writer.h"

namespace tervak::projects {
namespace {

using base::testing::HasErrorText;
using base::testing::IsOk;
using ::testing::StartsWith;

TEST(EncodeJSONObjectTest, EncodesObjectsWithSortedKeysUpToTheLimit) {
  json::Value ordered = json::Value::MakeOrderedObject();
  ordered.Append("b", 1);
  json::Value inner = json::Value::MakeOrderedObject();
  inner.Append("z", true);
  inner.Append("y", false);
  ordered.Append("a", std::move(inner));
  EXPECT_THAT(EncodeJSONObject(ordered),
              base::testing::IsOkAndHolds(std::string(R"({"a":{"y":false,"z":true},"b":1})")));

  for (const json::Value& v : {json::Value(), json::Value::MakeArray(), json::Value("x")}) {
    EXPECT_THAT(EncodeJSONObject(v), HasErrorText("INVALID_JSON: json must be an object"));
  }

  // {"a":"..."} is 8 bytes besides the text.
  json::Value exact = json::Value::MakeObject();
  exact.Set("a", std::string(kDocumentLimit - 8, 'x'));
  base::Result<std::string> bytes = EncodeJSONObject(exact);
  ASSERT_THAT(bytes, IsOk());
  EXPECT_EQ(bytes->size(), kDocumentLimit);
  exact.Set("a", std::string(kDocumentLimit - 7, 'x'));
  EXPECT_THAT(EncodeJSONObject(exact),
              HasErrorText("MESSAGE_TOO_LARGE: JSON exceeds 4194304 bytes"));

  json::Value nan = json::Value::MakeObject();
  nan.Set("a", json::Value::Double(std::nan("")));
  EXPECT_THAT(EncodeJSONObject(nan), HasErrorText(StartsWith("INVALID_JSON: json: ")));
}

TEST(DecodeJSONObjectTest, DecodesObjectsWithDoublePrecisionNumbers) {
  const std::string kEmpty = "BRIDGE_PROTOCOL_ERROR: response project is empty or too large";
  const std::string kNotObject = "BRIDGE_PROTOCOL_ERROR: response project is not a JSON object";
  struct Row {
    const char* name;
    std::string input;
    std::string want;  // written back, or the error text
  };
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
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    base::Result<json::Value> got = DecodeJSONObject(row.input);
    if (got.ok()) {
      EXPECT_EQ(*json::Write(*got), row.want);
    } else {
      EXPECT_EQ(got.error().text(), row.want);
    }
  }
}

}  // namespace
}  // namespace tervak::projects
