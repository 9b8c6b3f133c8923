#include "json/fields.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/testing/matchers.h"
#include "json/reader.h"
#include "json/writer.h"

namespace tervak::json {
namespace {

using base::testing::HasErrorText;
using base::testing::IsOk;

// A record nested in others, written through its ToJSON and read through its DecodeInto.
struct Inner {
  std::string label;
  int64_t count = 0;
  friend bool operator==(const Inner&, const Inner&) = default;
};

// A record of every kind of member a table writes as a tree.
struct Outer {
  std::string name;
  int64_t version = 0;
  bool flag = false;
  double ratio = 0;
  std::optional<std::string> note;
  std::string extra;
  std::vector<std::string> tags;
  std::vector<Inner> items;
  std::optional<Inner> inner;
  std::map<std::string, int64_t> counts;
  Value doc;
  std::optional<base::TimePoint> at;
  int small = 0;
};

// A record the table writes as compact text, as the document writers do.
struct Line {
  std::optional<int64_t> bpm;
  std::string name;
  std::vector<int64_t> chances;
  std::vector<std::string_view> words;
  bool on = false;
  std::optional<Inner> inner;
};

// A record with a field read and one written in a way of its own.
struct Custom {
  int64_t seed = 0;
  std::vector<Inner> items;
};

base::Status ReadSeed(const Value& v, const DecodeOptions&, const std::string& path, int64_t* out) {
  if (!v.is_string()) return TypeMismatch(v, path, "seed text");
  *out = static_cast<int64_t>(v.as_string().size());
  return base::Ok();
}

Value Labelled(const Inner& i) { return Value(i.label); }

}  // namespace

namespace fields {

template <>
struct TableOf<Inner> {
  using type = Table<Field<"label", &Inner::label>, Field<"count", &Inner::count>>;
};

template <>
struct TableOf<Outer> {
  using O = Outer;
  using type =
      Table<Field<"name", &O::name>, Field<"version", &O::version>, Field<"flag", &O::flag>,
            Field<"ratio", &O::ratio, Emit::kWhenPresent>,
            Field<"note", &O::note, Emit::kWhenPresent>,
            Field<"extra", &O::extra, Emit::kWhenPresent>, Field<"tags", &O::tags>,
            Field<"items", &O::items, Emit::kWhenPresent>, Field<"inner", &O::inner>,
            Field<"counts", &O::counts, Emit::kWhenPresent>, Field<"doc", &O::doc>,
            Field<"at", &O::at, Emit::kWhenPresent>, Field<"small", &O::small, Emit::kWhenPresent>>;
};

template <>
struct TableOf<Line> {
  using type = Table<Field<"bpm", &Line::bpm, Emit::kWhenPresent>, Field<"name", &Line::name>,
                     Field<"chances", &Line::chances>, Field<"words", &Line::words>,
                     Field<"on", &Line::on, Emit::kWhenPresent>, Field<"inner", &Line::inner>>;
};

template <>
struct TableOf<Custom> {
  using type =
      Table<Field<"seed", &Custom::seed, Emit::kAlways, ReadSeed>,
            Field<"items", &Custom::items, Emit::kAlways, nullptr, ListOf<Inner, Labelled>>>;
};

}  // namespace fields

namespace {

using InnerFields = fields::TableOf<Inner>::type;
using OuterFields = fields::TableOf<Outer>::type;
using LineFields = fields::TableOf<Line>::type;
using CustomFields = fields::TableOf<Custom>::type;

base::Status DecodeInto(const Value& v, const DecodeOptions& o, const std::string& path,
                        Inner* out) {
  return InnerFields::Decode(v, o, path, out);
}
Value ToJSON(const Inner& i) { return InnerFields::ToValue(i); }

base::Status DecodeInto(const Value& v, const DecodeOptions& o, const std::string& path,
                        Outer* out) {
  return OuterFields::Decode(v, o, path, out);
}

std::string Written(const Value& v) {
  base::Result<std::string> text = Write(v);
  return text.ok() ? *text : "ERROR " + text.error().text();
}

Value Parsed(std::string_view text) {
  base::Result<Value> v = Parse(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? std::move(v).value() : Value();
}

Outer Full() {
  Outer o;
  o.name = "a<b";
  o.version = -2;
  o.flag = true;
  o.ratio = 0.1 + 0.2;
  o.note = "";
  o.extra = "x";
  o.tags = {"t1", "t2"};
  o.items = {{"i", 1}, {"j", 100}};
  o.inner = Inner{"in", 7};
  o.counts = {{"b", 2}, {"a", 1}, {"\xc3\xa9", 3}};
  o.doc = Parsed(R"({"z":1,"a":[0.50,{"k":null}]})");
  o.at = base::TimePoint(std::chrono::milliseconds(1700000000123));
  o.small = 3;
  return o;
}

// The tree of a record, written, byte for byte: members in the table's order, those left out
// when empty left out, every other one written however empty.
TEST(FieldTableTest, WritesTheTreeInTableOrder) {
  struct Row {
    const char* name;
    Outer record;
    std::string want;
  } rows[] = {
      {"empty record", Outer{},
       R"({"name":"","version":0,"flag":false,"tags":[],"inner":null,"doc":null})"},
      {"every member", Full(),
       (R"({"name":"a\u003cb","version":-2,"flag":true,"ratio":0.30000000000000004,"note":"",)"
        R"("extra":"x","tags":["t1","t2"],"items":[{"label":"i","count":1},)"
        R"({"label":"j","count":100}],"inner":{"label":"in","count":7},)"
        R"("counts":{"a":1,"b":2,")"
        "\xc3\xa9"
        R"(":3},"doc":{"a":[0.50,{"k":null}],"z":1},)"
        R"("at":"2023-11-14T22:13:20.123Z","small":3})")},
  };
  for (Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(Written(OuterFields::ToValue(row.record)), row.want);
    EXPECT_EQ(Written(OuterFields::ToValue(std::move(row.record))), row.want);
  }
}

// A record given up has its texts and trees moved into the tree, not copied.
TEST(FieldTableTest, ARecordGivenUpIsMovedIntoTheTree) {
  Outer o = Full();
  o.extra = std::string(1000, 'x');
  const char* extra = o.extra.data();
  Value v = OuterFields::ToValue(std::move(o));
  EXPECT_TRUE(o.doc.is_object());  // NOLINT(bugprone-use-after-move): moves leave it empty
  EXPECT_EQ(o.doc.size(), 0u);
  const Value* written = v.Find("extra");
  ASSERT_NE(written, nullptr);
  EXPECT_EQ(written->as_string().data(), extra);
}

// Decoding by the table: keys without regard to case, an exact match first, the last
// duplicate winning, null leaving a member as it is, undeclared keys refused when strict.
TEST(FieldTableTest, DecodesByTheTable) {
  struct Row {
    const char* name;
    std::string in;
    bool strict;
    std::string want;  // the record written back, or the error's text
  } rows[] = {
      {"case folded", R"({"NAME":"n","Version":3})", true,
       R"({"name":"n","version":3,"flag":false,"tags":[],"inner":null,"doc":null})"},
      {"last duplicate wins", R"({"name":"a","Name":"b","name":"c"})", true,
       R"({"name":"c","version":0,"flag":false,"tags":[],"inner":null,"doc":null})"},
      {"null leaves a member", R"({"name":null,"inner":null,"items":null})", true,
       R"({"name":"","version":0,"flag":false,"tags":[],"inner":null,"doc":null})"},
      {"nested records",
       R"({"items":[{"LABEL":"x","count":2}],"inner":{"label":"y"},"at":"2024-02-29T12:00:00Z"})",
       true,
       (R"({"name":"","version":0,"flag":false,"tags":[],"items":[{"label":"x","count":2}],)"
        R"("inner":{"label":"y","count":0},"doc":null,"at":"2024-02-29T12:00:00Z"})")},
      {"undeclared key, strict", R"({"name":"n","other":1})", true,
       "json: unknown field \"other\""},
      {"undeclared key, lenient", R"({"name":"n","other":1})", false,
       R"({"name":"n","version":0,"flag":false,"tags":[],"inner":null,"doc":null})"},
      {"undeclared nested key", R"({"items":[{"label":"x","size":1}]})", true,
       "json: unknown field \"size\" in items[0]"},
      {"mismatch names its path", R"({"inner":{"count":"2"}})", true,
       "json: cannot unmarshal string into field inner.count of type int64"},
      {"a time that is none", R"({"at":"2026-02-29T00:00:00Z"})", true,
       "json: field at: parse time 2026-02-29T00:00:00Z: day out of range"},
      {"not an object", R"([1])", true, "json: cannot unmarshal array into value of type object"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Outer out;
    base::Status st = Decode(Parsed(row.in), &out, DecodeOptions{.strict = row.strict});
    if (!st.ok()) {
      EXPECT_EQ(st.error().text(), row.want);
      continue;
    }
    EXPECT_EQ(Written(OuterFields::ToValue(out)), row.want);
  }
}

// What the table writes, it reads back as the same record, and writes again byte for byte.
TEST(FieldTableTest, ReadsBackWhatItWrites) {
  const std::string text = Written(OuterFields::ToValue(Full()));
  Outer back;
  ASSERT_THAT(Decode(Parsed(text), &back), IsOk());
  EXPECT_EQ(Written(OuterFields::ToValue(back)), text);
  const Outer full = Full();
  EXPECT_EQ(back.items, full.items);
  EXPECT_EQ(back.at, full.at);
  EXPECT_EQ(back.counts, full.counts);
}

Line WithBpm(int64_t bpm) {
  Line line;
  line.bpm = bpm;
  return line;
}

Line Busy() {
  Line line;
  line.bpm = -9223372036854775807 - 1;
  line.name = "say \"hi\" & <go>\n";
  line.chances = {0, 9, 10, 99, 100, -1, 1234567890123};
  line.words = {"plain", "caf\xc3\xa9", "bad\xff"};
  line.on = true;
  line.inner = Inner{"i", 5};
  return line;
}

// The compact text the table writes is the text Write gives for the same record's tree.
TEST(FieldTableTest, CompactTextIsTheTreesText) {
  struct Row {
    const char* name;
    Line line;
    std::string want;
  } rows[] = {
      {"empty", Line{}, R"({"name":"","chances":[],"words":[],"inner":null})"},
      {"first member written", WithBpm(120),
       R"({"bpm":120,"name":"","chances":[],"words":[],"inner":null})"},
      {"escapes and numbers", Busy(),
       (R"({"bpm":-9223372036854775808,"name":"say \"hi\" \u0026 \u003cgo\u003e\n",)"
        R"("chances":[0,9,10,99,100,-1,1234567890123],"words":["plain","café","bad\ufffd"],)"
        R"("on":true,"inner":{"label":"i","count":5}})")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::string text;
    LineFields::Append(text, row.line);
    EXPECT_EQ(text, row.want);
    Value tree = LineFields::ToValue(row.line);
    EXPECT_EQ(Written(tree), row.want);
  }
  // A list longer than the block it is made in.
  Line many;
  std::string want = R"({"name":"","chances":[)";
  for (int64_t i = 0; i < 300; ++i) {
    many.chances.push_back(i * 1000003);
    if (i > 0) want += ',';
    want += std::to_string(i * 1000003);
  }
  want += R"(],"words":[],"inner":null})";
  std::string text;
  LineFields::Append(text, many);
  EXPECT_EQ(text, want);
}

// The heads leave the last member's value to the caller, compact or laid out as the writer's
// indented layout puts a record `level` levels deep.
TEST(FieldTableTest, HeadsEndAtTheLastKey) {
  Inner inner{"a\"b", 3};
  std::string compact;
  InnerFields::AppendHead(compact, inner);
  EXPECT_EQ(compact, R"({"label":"a\"b","count":)");

  Value tree = Value::MakeOrderedObject();
  tree.Append("label", "a\"b");
  tree.Append("count", Value::Int(3));
  for (int level : {0, 2}) {
    SCOPED_TRACE(level);
    std::string laid_out;
    InnerFields::AppendIndentedHead(laid_out, inner, level);
    laid_out += "3";
    laid_out += '\n';
    laid_out.append(2 * static_cast<size_t>(level), ' ');
    laid_out += '}';
    std::string want;
    AppendIndentedText(want, Written(tree), level);
    EXPECT_EQ(laid_out, want);
  }
}

// A field's own reading and writing replace its type's.
TEST(FieldTableTest, AFieldsOwnReadingAndWriting) {
  Custom c;
  ASSERT_THAT(CustomFields::Decode(Parsed(R"({"Seed":"abcd","items":[{"label":"x"}]})"),
                                   DecodeOptions{}, "", &c),
              IsOk());
  EXPECT_EQ(c.seed, 4);
  EXPECT_EQ(Written(CustomFields::ToValue(c)), R"({"seed":4,"items":["x"]})");
  EXPECT_THAT(CustomFields::Decode(Parsed(R"({"seed":4})"), DecodeOptions{}, "c", &c),
              HasErrorText("json: cannot unmarshal number 4 into field c.seed of type seed text"));
}

TEST(FieldTableTest, FindsFieldsByName) {
  EXPECT_EQ(OuterFields::Index("flag"), 2u);
  EXPECT_EQ(OuterFields::Index("nothing"), OuterFields::kSize);
  EXPECT_EQ(OuterFields::Find("doc"), 10);
  EXPECT_EQ(OuterFields::Find("DOC"), -1);
}

}  // namespace
}  // namespace tervak::json
