// Documents through the tools: how the numbers of an input document are
// read, and documents nested as deep as the reader allows on every route.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/testing/matchers.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "json/reader.h"
#include "json/writer.h"
#include "mcp/scripted_client_testing.h"
#include "projects/document_fixtures.h"
#include "server/instances.h"
#include "server/live_testing.h"
#include "server/server.h"

namespace tervak::server {
namespace {

using base::testing::HasErrorText;
using base::testing::IsOk;
using livetest::FakeBridge;
using livetest::Instance;
using livetest::ServicesOn;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
namespace fs = std::filesystem;
namespace fx = projects::fixtures;

json::Value J(std::string_view text) { return *json::Parse(text); }
std::string W(const json::Value& v) { return *json::Write(v); }

std::string ArveloDocument() {
  std::ifstream in(TERVAK_PROJECTS_TESTDATA "/arvelo/valid.json", std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// `levels` nested containers holding nothing, as {"a":{"a":...{}}} or
// [[...[]]].
std::string Nested(size_t levels, bool objects) {
  std::string out;
  out.reserve(levels * 6);
  for (size_t i = 0; i < levels; ++i) out += objects ? (i + 1 < levels ? "{\"a\":" : "{") : "[";
  for (size_t i = 0; i < levels; ++i) out += objects ? '}' : ']';
  return out;
}

class DocumentsTest : public ::testing::Test {
 protected:
  DocumentsTest() {
    char tmpl[] = "/tmp/tervak-documents-XXXXXX";
    staging_ = mkdtemp(tmpl);
    bridge_->Add(Instance("c1", "Cordane"), fx::CordaneDocument(), 5);
    bridge_->Add(Instance("a1", "Arvelo"), ArveloDocument(), 2);
    services_ = ServicesOn(bridge_);
    services_.staging_directory = staging_;
    server_ = New("1.0.11", services_);
    client_ = std::make_unique<mcp::ScriptedClient>(server_.get());
    EXPECT_THAT(client_->Initialize(), IsOk());
  }
  ~DocumentsTest() override { fs::remove_all(staging_); }

  void Stage(const std::string& name, const std::string& bytes) {
    std::ofstream(staging_ + "/" + name, std::ios::binary) << bytes;
  }

  // A tools/call request line with the next id.
  std::string CallRequest(std::string_view tool, std::string_view arguments) {
    return R"({"jsonrpc":"2.0","id":)" + std::to_string(++id_) +
           R"(,"method":"tools/call","params":{"name":")" + std::string(tool) +
           R"(","arguments":)" + std::string(arguments) + "}}";
  }

  // The reply to a tools/call, as a line, or "<error>" when none came.
  std::string CallLine(std::string_view tool, std::string_view arguments) {
    const std::string line = CallRequest(tool, arguments);
    if (base::Status st = client_->SendLine(line); !st.ok()) return "<" + st.error().text() + ">";
    base::Result<std::string> reply = client_->ReadLine(std::chrono::seconds(60));
    return reply.ok() ? *reply : "<" + reply.error().text() + ">";
  }

  // What a call came to: the error text of a failed call, or for a write
  // the document the plugin received, or for a validation its verdict.
  std::string Outcome(std::string_view tool, const std::string& arguments) {
    const size_t sent = bridge_->Sent().size();
    base::Result<json::Value> reply = client_->CallTool(tool, J(arguments));
    if (!reply.ok()) return "<" + reply.error().text() + ">";
    const json::Value* result = reply->Find("result");
    if (result == nullptr) return "<" + W(*reply) + ">";
    if (const json::Value* e = result->Find("isError"); e != nullptr && e->as_bool()) {
      return std::string(result->Find("content")->items()[0].Find("text")->as_string());
    }
    if (tool == "validate_plugin_json") return W(*result->Find("structuredContent"));
    std::vector<livetest::SentRequest> all = bridge_->Sent();
    for (size_t i = sent; i < all.size(); ++i) {
      if (all[i].request.operation == "set_json") return all[i].request.project;
    }
    return "<nothing sent>";
  }

  std::string Set(std::string_view id, const std::string& json_member) {
    return Outcome("set_plugin_json", R"({"instanceId":")" + std::string(id) +
                                          R"(","expectedRevision":)" +
                                          std::to_string(bridge_->Revision(std::string(id))) + "," +
                                          json_member + "}");
  }

  std::string staging_;
  std::shared_ptr<FakeBridge> bridge_ = std::make_shared<FakeBridge>();
  Services services_;
  std::unique_ptr<mcp::Server> server_;
  std::unique_ptr<mcp::ScriptedClient> client_;
  int64_t id_ = 1000;
};

// A generic tree writes every number as its shortest 64-bit float, so an
// integer field written 0.0, 1e0 or -2.50e1 reads as 0, 1 or -25, inline
// and staged, valid or not.
TEST_F(DocumentsTest, IntegerFieldsWrittenAsFloatsReadAsTheirIntegers) {
  struct Row {
    const char* written;
    const char* integer;
  };
  const Row rows[] = {{"0.0", "0"}, {"1e0", "1"}, {"-2.50e1", "-25"}};
  // Where the number goes: the top level or a section's arrangement.
  auto documents = [](const char* n) {
    const std::string v(n);
    return std::vector<std::string>{
        fx::CordaneDocument("{}", R"({"activeSectionIndex":)" + v + "}"),
        fx::CordaneDocument(R"({"arrangement":{"bass_octave":)" + v + "}}")};
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.written);
    const std::vector<std::string> written = documents(row.written);
    const std::vector<std::string> integer = documents(row.integer);
    for (size_t i = 0; i < written.size(); ++i) {
      SCOPED_TRACE(i);
      const std::string want_verdict =
          Outcome("validate_plugin_json", R"({"product":"Cordane","json":)" + integer[i] + "}");
      EXPECT_EQ(
          Outcome("validate_plugin_json", R"({"product":"Cordane","json":)" + written[i] + "}"),
          want_verdict);
      const std::string want = Set("c1", R"("json":)" + integer[i]);
      EXPECT_EQ(Set("c1", R"("json":)" + written[i]), want);
      Stage("doc.json", written[i]);
      EXPECT_EQ(Set("c1", R"("jsonPath":"doc.json")"), want);
    }
  }
  // A number beyond the double range is refused as such.
  EXPECT_EQ(Set("c1", R"("json":)" + fx::CordaneDocument("{}", R"({"activeSectionIndex":1e999})")),
            "INVALID_JSON: json: number 1e999 is out of range");
}

TEST_F(DocumentsTest, ArveloFractionsReachThePluginShortestAndIntegersAsWritten) {
  json::Value doc = J(ArveloDocument());
  json::Value& modifiers =
      *doc.Find("sections")->items()[0].Find("sequence")->items()[0].Find("modifiers");
  modifiers.Set("spread", json::Value::NumberText("0.250"));
  const std::string sent = Set("a1", R"("json":)" + W(doc));
  EXPECT_THAT(sent, HasSubstr(R"("spread":0.25,)"));
  EXPECT_THAT(sent, Not(HasSubstr("0.250")));

  // An integer text beyond 2^53 is not rounded through a float: the
  // validator sees it as written.
  modifiers.Set("variationSeed", json::Value::NumberText("9007199254740993"));
  EXPECT_THAT(Outcome("validate_plugin_json", R"({"product":"Arvelo","json":)" + W(doc) + "}"),
              HasSubstr("9007199254740993"));
  json::Value input = doc.Clone();
  base::Result<std::string> bytes = PrepareInputDocument(input);
  ASSERT_THAT(bytes, IsOk());
  EXPECT_THAT(*bytes, HasSubstr(R"("variationSeed":9007199254740993)"));
}

// A document nested 9,999 levels gives a clear outcome on every route:
// inline (one level of the request is the arguments', so the reader
// refuses the request line as a whole, which ends serving), the deepest
// inline document the reader takes, staged, and in a plugin's answer.
TEST_F(DocumentsTest, DeeplyNestedDocumentsOnEveryRoute) {
  for (bool objects : {true, false}) {
    SCOPED_TRACE(objects ? "objects" : "arrays");
    const std::string deep = Nested(9999, objects);
    const std::string in_sections = "{\"sections\":" + Nested(9998, objects) + "}";
    const std::string fits = "{\"sections\":" + Nested(9995, objects) + "}";

    for (const char* tool : {"validate_plugin_json", "set_plugin_json"}) {
      SCOPED_TRACE(tool);
      const std::string head = std::string(tool) == "validate_plugin_json"
                                   ? R"({"product":"Cordane","json":)"
                                   : R"({"expectedRevision":5,"json":)";
      {
        // Deeper than the reader takes, the request is not one JSON value
        // the framing accepts: it ends serving, on a session of its own.
        mcp::ScriptedClient other(server_.get());
        ASSERT_THAT(other.Initialize(), IsOk());
        ASSERT_THAT(other.SendLine(CallRequest(tool, head + in_sections + "}")), IsOk());
        EXPECT_THAT(other.Finish(),
                    HasErrorText("MCP stdio input must contain one valid JSON message per line"));
      }
      const std::string reply = CallLine(tool, head + fits + "}");
      EXPECT_THAT(reply, HasSubstr(R"("result":)"));
      EXPECT_THAT(reply, HasSubstr("JSON does not match the supported schema"));
    }

    Stage("deep.json", deep);
    EXPECT_THAT(CallLine("set_plugin_json", R"({"expectedRevision":5,"jsonPath":"deep.json"})"),
                HasSubstr(objects ? "VALIDATION_FAILED" : "INVALID_JSON"));
    Stage("deep.json", in_sections);
    EXPECT_THAT(CallLine("set_plugin_json", R"({"expectedRevision":5,"jsonPath":"deep.json"})"),
                HasSubstr("VALIDATION_FAILED"));
    EXPECT_EQ(bridge_->Count("set_json"), 0u);

    // The plugin answers with the deep document: it is handed back whole,
    // and an edit of it is validated like any other.
    bridge_->SetRawProject("a1", in_sections);
    for (const char* format : {"compact", "canonical"}) {
      const std::string reply = CallLine(
          "get_plugin_json", R"({"instanceId":"a1","format":")" + std::string(format) + "\"}");
      EXPECT_THAT(reply, StartsWith(R"({"jsonrpc":"2.0","id":)"));
      EXPECT_THAT(reply, HasSubstr(R"("json":{"sections":)"));
    }
    const std::string patched = CallLine(
        "patch_plugin_json",
        R"({"instanceId":"a1","expectedRevision":2,"replacements":[{"path":"/sections","value":[]}]})");
    EXPECT_THAT(patched, HasSubstr("VALIDATION_FAILED"));
    bridge_->SetRawProject("a1", ArveloDocument());
  }
}

}  // namespace
}  // namespace tervak::server

namespace tervak::server {
namespace {

// validate_plugin_json judges an Arvelo or Cordane document without
// writing its canonical text: the tool's own refusals stay what writing
// it gave, for every product.
TEST_F(DocumentsTest, ValidationRefusesWhatTheCanonicalTextWouldRefuse) {
  const std::string arvelo = ArveloDocument();
  const std::string big_name = std::string(4194304, 'x');
  auto with = [](std::string doc, std::string_view from, const std::string& to) {
    doc.replace(doc.find(from), from.size(), to);
    return doc;
  };
  struct Row {
    const char* product;
    std::string json;
    std::string want;
  };
  const Row rows[] = {
      {"Arvelo", with(arvelo, R"("midiChannel": 2)", R"("midiChannel": 1e999)"),
       "INVALID_JSON: json: number 1e999 is out of range"},
      {"Arvelo", with(arvelo, R"("name": "Lead Keys")", "\"name\": \"" + big_name + "\""),
       "MESSAGE_TOO_LARGE: JSON exceeds 4194304 bytes"},
      // Escaped as the writer escapes it, the name no longer fits.
      {"Arvelo",
       with(arvelo, R"("name": "Lead Keys")",
            "\"name\": \"" + std::string(4194304 / 6, '<') + "\""),
       "MESSAGE_TOO_LARGE: JSON exceeds 4194304 bytes"},
      {"Cordane", fx::CordaneDocument("{}", R"({"activeSectionIndex":1e999})"),
       "INVALID_JSON: json: number 1e999 is out of range"},
      {"Pulvo", R"({"sections":[],"activeSectionIndex":1e999})",
       "INVALID_JSON: json: number 1e999 is out of range"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.product) + " " + row.want);
    EXPECT_EQ(Outcome("validate_plugin_json", std::string(R"({"product":")") + row.product +
                                                  R"(","json":)" + row.json + "}"),
              row.want);
  }
  // Within the limit, the same document is judged.
  EXPECT_THAT(Outcome("validate_plugin_json", R"({"product":"Arvelo","json":)" + arvelo + "}"),
              HasSubstr(R"("valid":true)"));
}

}  // namespace
}  // namespace tervak::server
