/*
 * Exercises the descriptors end to end on three records: Input, with one field of each supported
 * kind, the nested Revisions, and Empty. Each record's McpFields is a free function in the same
 * namespace, so the Record concept finds it by argument-dependent lookup. The tests compare the
 * generated schema as written text and check the validation messages row by row. They also check
 * the decoded values, and that the rvalue overload hands the parser's string buffers to the record
 * instead of copying them. A last test runs on a small thread stack to show that deeply nested
 * values inside free json::Value fields are not walked.
 */
#include "mcp/schema.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <functional>
#include <optional>

#include "base/testing/matchers.h"
#include "json/reader.h"
#include "json/writer.h"

namespace tervak::mcp::schema_test {
namespace {

using base::testing::HasErrorText;
using base::testing::IsOk;

// A nested record with two required integer keys. It is used both as a direct field and as the
// element type of a list, so its object schema appears twice in the expected schema text.
struct Revisions {
  int64_t cordane = 0;
  int64_t pulvo = 0;
};
std::vector<FieldSpec<Revisions>> McpFields(const Revisions*) {
  return {
      Field("cordane", &Revisions::cordane, "latest Cordane revision", kRequired),
      Field("pulvo", &Revisions::pulvo, "latest Pulvo revision", kRequired),
  };
}

// Each member picks a different SchemaFor branch: plain text, optional text, vector, integer,
// boolean, double, a json::Value narrowed to an object, a free json::Value, a nested record, a
// vector of records and a string map.
struct Input {
  std::string instance_id;
  std::optional<std::string> note;
  std::vector<std::string> products;
  int64_t expected_revision = 0;
  bool verbose = false;
  double tempo = 0;
  json::Value document;
  json::Value value;
  Revisions revisions;
  std::vector<Revisions> history;
  std::map<std::string, int> counts;
};
// The order of these entries fixes the order of "properties" in the schema. Only the three
// kRequired entries, expectedRevision, json and revisions, end up in "required". The empty
// descriptions of note and counts produce no "description" key in the expected text.
std::vector<FieldSpec<Input>> McpFields(const Input*) {
  return {
      Field("instanceId", &Input::instance_id, "live instance ID", kOmitEmpty),
      Field("note", &Input::note, "", kOmitEmpty),
      Field("products", &Input::products, "product filter", kOmitEmpty),
      Field("expectedRevision", &Input::expected_revision, "latest revision", kRequired),
      Field("verbose", &Input::verbose, "complete output", kOmitEmpty),
      Field("tempo", &Input::tempo, "beats per minute", kOmitEmpty),
      Field("json", &Input::document, "complete document", kRequired).WithSchema(ObjectSchema()),
      Field("value", &Input::value, "any JSON value", kOmitEmpty),
      Field("revisions", &Input::revisions, "pair revisions", kRequired),
      Field("history", &Input::history, "earlier revisions", kOmitEmpty),
      Field("counts", &Input::counts, "", kOmitEmpty),
  };
}

// A record with no fields: its schema keeps only "type" and "additionalProperties", with no
// "properties" or "required" keys.
struct Empty {};
std::vector<FieldSpec<Empty>> McpFields(const Empty*) { return {}; }

// Writes a value as compact JSON, so schemas and decoded json::Value fields can be compared as
// strings.
std::string Text(const json::Value& v) { return *json::Write(v); }

// A parse failure is recorded as a test failure, and a default json::Value is returned so the test
// goes on.
json::Value Parsed(std::string_view text) {
  base::Result<json::Value> v = json::Parse(text);
  EXPECT_THAT(v, IsOk());
  return v.ok() ? std::move(*v) : json::Value();
}

// The free "value" field gets only its description, since any value is accepted. The vector fields
// carry ["null","array"], and the map becomes an object whose "additionalProperties" holds the
// element schema.
TEST(InputSchemaTest, FollowsTheRecordDeclaration) {
  EXPECT_EQ(
      Text(InputSchemaOf<Input>()),
      R"({"type":"object","properties":{)"
      R"("instanceId":{"type":"string","description":"live instance ID"},)"
      R"("note":{"type":["null","string"]},)"
      R"("products":{"type":["null","array"],"description":"product filter","items":{"type":"string"}},)"
      R"("expectedRevision":{"type":"integer","description":"latest revision"},)"
      R"("verbose":{"type":"boolean","description":"complete output"},)"
      R"("tempo":{"type":"number","description":"beats per minute"},)"
      R"("json":{"type":"object","description":"complete document"},)"
      R"("value":{"description":"any JSON value"},)"
      R"("revisions":{"type":"object","description":"pair revisions","properties":{)"
      R"("cordane":{"type":"integer","description":"latest Cordane revision"},)"
      R"("pulvo":{"type":"integer","description":"latest Pulvo revision"}},)"
      R"("required":["cordane","pulvo"],"additionalProperties":false},)"
      R"("history":{"type":["null","array"],"description":"earlier revisions","items":{"type":"object","properties":{)"
      R"("cordane":{"type":"integer","description":"latest Cordane revision"},)"
      R"("pulvo":{"type":"integer","description":"latest Pulvo revision"}},)"
      R"("required":["cordane","pulvo"],"additionalProperties":false}},)"
      R"("counts":{"type":"object","additionalProperties":{"type":"integer"}}},)"
      R"("required":["expectedRevision","json","revisions"],"additionalProperties":false})");
  EXPECT_EQ(Text(InputSchemaOf<Empty>()), R"({"type":"object","additionalProperties":false})");
}

TEST(InputSchemaTest, ValidatesArgumentsAndNamesEachField) {
  // Supplies the other two required keys, so each row differs from a valid call in one point only.
  const std::string valid_tail = R"("json":{"a":1},"revisions":{"cordane":1,"pulvo":2})";
  // The expected texts pin the order of problems. In "several problems at once", the property
  // problems come first in document order, including the nested ones under revisions. The object's
  // own missing required key comes after them. The top-level value is named "arguments", and 3e2
  // passes the schema as a whole number but fails strict int64 decoding.
  struct Row {
    std::string name;
    std::string arguments;
    std::string expected;  // empty: valid
  } rows[] = {
      {"minimal", "{\"expectedRevision\":3," + valid_tail + "}", ""},
      {"nulls where allowed",
       R"({"expectedRevision":3,"note":null,"products":null,"history":null,"value":null,)" +
           valid_tail + "}",
       ""},
      {"missing required", "{" + valid_tail + "}",
       R"(invalid arguments: missing required property "expectedRevision")"},
      {"unexpected top-level key", "{\"expectedRevision\":3,\"extra\":true," + valid_tail + "}",
       R"(invalid arguments: unexpected property "extra")"},
      {"unexpected nested key",
       R"({"expectedRevision":3,"json":{},"revisions":{"cordane":1,"pulvo":2,"x":0}})",
       R"(invalid arguments: revisions: unexpected property "x")"},
      {"wrong type", "{\"expectedRevision\":\"3\"," + valid_tail + "}",
       "invalid arguments: expectedRevision: got string, want integer"},
      {"fraction for an integer", "{\"expectedRevision\":1.5," + valid_tail + "}",
       "invalid arguments: expectedRevision: got number, want integer"},
      {"null for a plain text", "{\"instanceId\":null,\"expectedRevision\":3," + valid_tail + "}",
       "invalid arguments: instanceId: got null, want string"},
      {"list element", "{\"products\":[\"Pulvo\",7],\"expectedRevision\":3," + valid_tail + "}",
       "invalid arguments: products[1]: got number, want string"},
      {"object field given a list",
       R"({"expectedRevision":3,"json":[],"revisions":{"cordane":1,"pulvo":2}})",
       "invalid arguments: json: got array, want object"},
      {"element of a list of records",
       "{\"expectedRevision\":3,\"history\":[{\"cordane\":1,\"pulvo\":1},{\"cordane\":2}]," +
           valid_tail + "}",
       R"(invalid arguments: history[1]: missing required property "pulvo")"},
      {"map value", "{\"expectedRevision\":3,\"counts\":{\"a\":1,\"b\":true}," + valid_tail + "}",
       "invalid arguments: counts.b: got boolean, want integer"},
      {"several problems at once", R"({"verbose":"yes","json":{},"revisions":{}})",
       "invalid arguments: verbose: got string, want boolean; revisions: missing "
       "required property \"cordane\"; revisions: missing required property "
       "\"pulvo\"; missing required property \"expectedRevision\""},
      {"arguments that are not an object", "[1]",
       "invalid arguments: arguments: got array, want object"},
      {"exponent form passes the schema but not the integer decoding",
       "{\"expectedRevision\":3e2," + valid_tail + "}",
       "invalid arguments: json: cannot unmarshal number 3e2 into field "
       "expectedRevision of type int64"},
      {"integer beyond range fails decoding", "{\"expectedRevision\":1e30," + valid_tail + "}",
       "invalid arguments: json: cannot unmarshal number 1e30 into field "
       "expectedRevision of type int64"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Parsed returns a temporary, so every row goes through the moving overload of
    // DecodeArguments.
    base::Result<Input> in = DecodeArguments<Input>(Parsed(row.arguments));
    if (row.expected.empty()) {
      EXPECT_THAT(in, IsOk());
    } else {
      EXPECT_THAT(in, HasErrorText(row.expected));
    }
  }
}

// The value -9007199254740993 cannot be held exactly by a double, so the equality below shows that
// it was decoded as an integer. The number 2.50 comes back as written in the document.
TEST(InputSchemaTest, DecodesIntoTheRecord) {
  base::Result<Input> in = DecodeArguments<Input>(
      Parsed(R"({"instanceId":"c-1","note":"hi","products":["Cordane","Pulvo"],)"
             R"("expectedRevision":-9007199254740993,"verbose":true,"tempo":120.5,)"
             R"("json":{"b":[1,2.50]},"value":"text","revisions":{"cordane":4,"pulvo":5},)"
             R"("history":[{"cordane":1,"pulvo":2}],"counts":{"x":3}})"));
  ASSERT_THAT(in, IsOk());
  EXPECT_EQ(in->instance_id, "c-1");
  EXPECT_EQ(in->note, "hi");
  EXPECT_THAT(in->products, ::testing::ElementsAre("Cordane", "Pulvo"));
  EXPECT_EQ(in->expected_revision, -9007199254740993LL);
  EXPECT_TRUE(in->verbose);
  EXPECT_EQ(in->tempo, 120.5);
  EXPECT_EQ(Text(in->document), R"({"b":[1,2.50]})");
  EXPECT_EQ(Text(in->value), R"("text")");
  EXPECT_EQ(in->revisions.cordane, 4);
  EXPECT_EQ(in->revisions.pulvo, 5);
  ASSERT_EQ(in->history.size(), 1u);
  EXPECT_EQ(in->history[0].pulvo, 2);
  EXPECT_EQ(in->counts.at("x"), 3);

  // Keys left out keep the record's defaults, and an explicit null resets the optional note.
  base::Result<Input> sparse = DecodeArguments<Input>(Parsed(
      R"({"expectedRevision":0,"note":null,"json":{},"revisions":{"cordane":0,"pulvo":0}})"));
  ASSERT_THAT(sparse, IsOk());
  EXPECT_FALSE(sparse->note.has_value());
  EXPECT_TRUE(sparse->products.empty());
  EXPECT_TRUE(sparse->value.is_null());
}

TEST(InputSchemaTest, DecodingAGivenUpValueMovesItsTextsAndValues) {
  // Long enough that a copy could never share the parser's buffer.
  const std::string big(4096, 'x');
  json::Value args =
      Parsed(R"({"instanceId":")" + big + R"(","note":")" + big + R"(","products":[")" + big +
             R"("],"expectedRevision":1,"json":{"k":")" + big +
             R"("},"revisions":{"cordane":1,"pulvo":2},"counts":{"a":1}})");
  // Record the buffer addresses before decoding, to see later whether the record holds the same
  // storage.
  const char* id = args.Find("instanceId")->as_string().data();
  const char* note = args.Find("note")->as_string().data();
  const char* product = args.Find("products")->items()[0].as_string().data();
  const char* in_document = args.Find("json")->Find("k")->as_string().data();

  // The lvalue overload copies: the record gets its own buffer, and args still holds the full
  // text.
  base::Result<Input> copied = DecodeArguments<Input>(args);
  ASSERT_THAT(copied, IsOk());
  EXPECT_NE(copied->instance_id.data(), id);
  EXPECT_EQ(args.Find("instanceId")->as_string(), big) << "an lvalue is left whole";

  // The rvalue overload passes the buffers through every kind of field: the plain text, the
  // optional, a vector element and a text nested inside a free json::Value.
  base::Result<Input> moved = DecodeArguments<Input>(std::move(args));
  ASSERT_THAT(moved, IsOk());
  EXPECT_EQ(moved->instance_id.data(), id);
  EXPECT_EQ(moved->note->data(), note);
  EXPECT_EQ(moved->products[0].data(), product);
  EXPECT_EQ(moved->document.Find("k")->as_string().data(), in_document);
  // Both ways decode the same record.
  EXPECT_EQ(moved->instance_id, copied->instance_id);
  EXPECT_EQ(moved->note, copied->note);
  EXPECT_EQ(moved->products, copied->products);
  EXPECT_EQ(Text(moved->document), Text(copied->document));
  EXPECT_EQ(moved->revisions.pulvo, copied->revisions.pulvo);
  EXPECT_EQ(moved->counts, copied->counts);
}

// Runs `fn` on a thread whose stack is far too small for a walk of
// thousands of levels.
void RunOnSmallStack(const std::function<void()>& fn) {
  // Starts a thread with a fixed 256 KiB stack, runs fn on it and waits for it.
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, 256 * 1024), 0);
  pthread_t thread;
  auto run = [](void* f) -> void* {
    (*static_cast<const std::function<void()>*>(f))();
    return nullptr;
  };
  // pthread_create takes a void*, so the constness is cast away; the thread only calls fn through
  // a const pointer.
  ASSERT_EQ(pthread_create(&thread, &attr, run, const_cast<std::function<void()>*>(&fn)), 0);
  // Joining before returning keeps fn and everything it captures alive while the thread uses them.
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

// Free json::Value fields are checked only at their top level, whatever lies inside them.
TEST(InputSchemaTest, DeepValuesOfFreeFieldsAreNotWalked) {
  auto deep = [] {
    json::Value v = json::Value::MakeArray();
    // Wraps the starting empty array 9999 times, so each result is 10000 arrays deep.
    for (int i = 0; i < 9999; ++i) {
      json::Value outer = json::Value::MakeArray();
      outer.Push(std::move(v));
      v = std::move(outer);
    }
    return v;
  };
  json::Value document = json::Value::MakeObject();
  document.Set("k", deep());
  json::Value args = Parsed(R"({"expectedRevision":1,"revisions":{"cordane":1,"pulvo":2}})");
  args.Set("value", deep());
  args.Set("json", std::move(document));
  // The json field gets a deep array where its schema wants an object, so only its outer type can
  // be wrong.
  json::Value wrong = Parsed(R"({"expectedRevision":1,"revisions":{"cordane":1,"pulvo":2}})");
  wrong.Set("json", deep());  // an array where an object belongs

  // problems starts non-empty, so the IsEmpty check below fails if the lambda never ran.
  std::vector<std::string> problems{"not run"}, wrong_problems;
  std::optional<base::Result<Input>> decoded;
  // The values are made and destroyed here; only the check and the
  // decoding run on the small stack.
  RunOnSmallStack([&] {
    problems = ValidateSchema(InputSchemaOf<Input>(), args);
    wrong_problems = ValidateSchema(InputSchemaOf<Input>(), wrong);
    decoded.emplace(DecodeArguments<Input>(std::move(args)));
  });
  EXPECT_THAT(problems, ::testing::IsEmpty());
  // Exactly one problem comes back, for the outer type; the levels below it are not visited.
  EXPECT_THAT(wrong_problems, ::testing::ElementsAre("json: got array, want object"));
  ASSERT_TRUE(decoded.has_value());
  ASSERT_THAT(*decoded, IsOk());
  // The outermost array still has its single child, so the deep value was moved into the record
  // whole.
  EXPECT_EQ((*decoded)->value.items().size(), 1u);
  const json::Value* k = (*decoded)->document.Find("k");
  ASSERT_NE(k, nullptr);
  EXPECT_EQ(k->items().size(), 1u);
}

// A second AllowNull adds no second "null". A schema without "type" already accepts null, so it
// comes back unchanged.
TEST(AllowNullTest, AddsNullOnce) {
  EXPECT_EQ(Text(AllowNull(TypeSchema("string"))), R"({"type":["null","string"]})");
  EXPECT_EQ(Text(AllowNull(AllowNull(TypeSchema("string")))), R"({"type":["null","string"]})");
  EXPECT_EQ(Text(AllowNull(json::Value::MakeOrderedObject())), "{}");
}

}  // namespace
}  // namespace tervak::mcp::schema_test
