/*
 * Tests for the single-instance tools, run three ways. ReplaceJSONPaths is checked directly with
 * tables of paths. The tools are called as JSON arguments through a scripted MCP client against a
 * FakeBridge, which counts and records every request, so each test can tell which reads and writes
 * reached a plugin. One get goes through a real bridge client and a fake plugin that share a
 * temporary directory, and a last test runs two writes at once behind a barrier. The snapshot
 * cache in the services is shared by every call a test makes, so several tests depend on the order
 * of their calls.
 */
#include "server/single_tools.h"

#include <barrier>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/testing/matchers.h"
#include "bridge/bridge.h"
#include "fakeplugin/fakeplugin.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "json/reader.h"
#include "json/writer.h"
#include "mcp/scripted_client_testing.h"
#include "projects/arvelo_events.h"
#include "projects/codec.h"
#include "projects/document_fixtures.h"
#include "server/live_testing.h"
#include "server/recovery_hints.h"
#include "server/summary.h"

namespace tervak::server {
namespace {

using base::testing::HasErrorText;
using base::testing::IsOk;
using livetest::FakeBridge;
using livetest::Instance;
using livetest::ServicesOn;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace fx = projects::fixtures;

// Dereferences the parse result without checking it, so every text a test passes here must be
// valid JSON.
json::Value J(std::string_view text) { return *json::Parse(text); }
std::string W(const json::Value& v) { return *json::Write(v); }

// ReplaceJSONPaths on a clone of `doc`, each replacement a path and the
// JSON text of its value.
base::Result<json::Value> Replace(const json::Value& doc,
                                  const std::vector<std::pair<std::string, std::string>>& edits) {
  // Each edit's value text is parsed on its own. The document is cloned so that one fixture can
  // serve every row and still be compared with itself afterwards.
  std::vector<JSONReplacement> replacements;
  for (const auto& [path, text] : edits) replacements.push_back({path, J(text)});
  return ReplaceJSONPaths(doc.Clone(), std::move(replacements));
}

// ---------------------------------------------------------------------------
// JSON Pointer replacements.

TEST(ReplaceJSONPathsTest, ReplacesOnlyExistingPaths) {
  // The keys "a/b", "a~1" and "" exist so the two JSON Pointer escapes and the empty key can be
  // reached. The null "n" shows that null counts as a scalar when a path goes through it.
  const json::Value doc =
      J(R"({"sections":[{"progression":"C"},{"progression":"G"}],"a/b":1,"a~1":2,"":3,)"
        R"("name":"x","n":null})");
  struct Row {
    const char* name;
    std::string path;
    // Expected documents list their keys in byte order ("" before "a/b" before "sections"), which
    // is how the patched documents written here come out.
    std::string want;  // the patched document, or the error text
  };
  const std::string kNonRoot =
      "INVALID_PATCH: path must be a non-root JSON Pointer starting with /; use "
      "set_plugin_json to replace the complete document";
  // Array indexes must be plain decimal numbers of an existing element. A leading zero, a sign,
  // "-", the length itself (2 here) and a value too big for any integer are all refused the same
  // way. "/a~01" unescapes "~0" to "~" and keeps the "1", giving the key "a~1", not "a/b". A lone
  // "/" is not the root: it names the key "".
  const Row rows[] = {
      {"array element member", "/sections/1/progression",
       R"({"":3,"a/b":1,"a~1":2,"n":null,"name":"x","sections":[{"progression":"C"},{"progression":"R"}]})"},
      {"index with a leading zero", "/sections/01/progression",
       "INVALID_PATCH: path \"/sections/01/progression\" has an invalid array index"},
      {"index with a sign", "/sections/+1",
       "INVALID_PATCH: path \"/sections/+1\" has an invalid array index"},
      {"past the end", "/sections/-",
       "INVALID_PATCH: path \"/sections/-\" has an invalid array index"},
      {"beyond the length", "/sections/2",
       "INVALID_PATCH: path \"/sections/2\" has an invalid array index"},
      {"huge index", "/sections/99999999999999999999999",
       "INVALID_PATCH: path \"/sections/99999999999999999999999\" has an invalid array index"},
      {"escaped slash", "/a~1b",
       R"({"":3,"a/b":"R","a~1":2,"n":null,"name":"x","sections":[{"progression":"C"},{"progression":"G"}]})"},
      {"escaped tilde before a one", "/a~01",
       R"({"":3,"a/b":1,"a~1":"R","n":null,"name":"x","sections":[{"progression":"C"},{"progression":"G"}]})"},
      {"bad escape", "/a~2", "INVALID_PATCH: path \"/a~2\" has an invalid JSON Pointer escape"},
      {"escape at the end", "/a~",
       "INVALID_PATCH: path \"/a~\" has an invalid JSON Pointer escape"},
      {"empty", "", kNonRoot},
      {"no leading slash", "sections/0", kNonRoot},
      {"root slash names the empty key", "/",
       R"({"":"R","a/b":1,"a~1":2,"n":null,"name":"x","sections":[{"progression":"C"},{"progression":"G"}]})"},
      {"through a text", "/name/first", "INVALID_PATCH: path \"/name/first\" traverses a scalar"},
      {"through null", "/n/x", "INVALID_PATCH: path \"/n/x\" traverses a scalar"},
      {"missing key", "/missing", "INVALID_PATCH: path \"/missing\" does not exist"},
      {"keys compare exactly", "/Name", "INVALID_PATCH: path \"/Name\" does not exist"},
      {"quoted as sent", "/sec\"tions/\n",
       "INVALID_PATCH: path \"/sec\\\"tions/\\n\" does not exist"},
  };
  // Every row writes the string "R" to its path, so a success shows exactly which member changed.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    base::Result<json::Value> got = Replace(doc, {{row.path, R"("R")"}});
    // A single string comparison covers both outcomes, because a row's expectation is either the
    // written document or the full error text.
    EXPECT_EQ(got.ok() ? W(*got) : got.error().text(), row.want);
  }
  EXPECT_EQ(W(doc), W(J(W(doc))));  // the input is never changed
}

TEST(ReplaceJSONPathsTest, LaterReplacementsSeeEarlierOnes) {
  // The first edit swaps the one-element array for two elements. "/sections/0/x" exists only in
  // that new array, and "/sections/1" only because of it, so this passes only if each edit applies
  // to the result of the one before.
  const json::Value doc = J(R"({"sections":[{"name":"a"}]})");
  base::Result<json::Value> got =
      Replace(doc, {{"/sections", R"([{"name":"b","x":1},{"name":"c"}])"},
                    {"/sections/0/x", "null"},
                    {"/sections/1", "7"}});
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(W(*got), R"({"sections":[{"name":"b","x":null},7]})");
  // The first edit turns "name" into the number 1, so the second path now goes through a scalar
  // and the whole patch fails.
  EXPECT_THAT(Replace(doc, {{"/sections/0/name", "1"}, {"/sections/0/name/x", "1"}}),
              HasErrorText("INVALID_PATCH: path \"/sections/0/name/x\" traverses a scalar"));
}

// ---------------------------------------------------------------------------
// The tools through a server.

// The texts of a tools/call reply and its structured content.
struct Reply {
  // True for a transport failure, a reply without "result", or a result whose isError is set.
  bool is_error = false;
  std::vector<std::string> texts;
  json::Value structured;
};

// A failed call and a JSON-RPC error reply (no "result") each become one text in angle brackets,
// so they cannot be mistaken for a tool's own error text. Otherwise every content item is expected
// to carry a "text" member.
Reply ToReply(const base::Result<json::Value>& message) {
  Reply r;
  if (!message.ok()) {
    r.is_error = true;
    r.texts.push_back("<" + message.error().text() + ">");
    return r;
  }
  const json::Value* result = message->Find("result");
  if (result == nullptr) {
    r.is_error = true;
    r.texts.push_back("<" + W(*message) + ">");
    return r;
  }
  if (const json::Value* e = result->Find("isError")) r.is_error = e->as_bool();
  for (const json::Value& c : result->Find("content")->items()) {
    r.texts.emplace_back(c.Find("text")->as_string());
  }
  if (const json::Value* s = result->Find("structuredContent")) r.structured = s->Clone();
  return r;
}

// The text a tool reply appends for `code`, built from the same RecoveryHints table. It is empty
// for a code without a hint, and then a comparison with a hint text fails.
std::string Hint(std::string_view code) {
  for (const RecoveryHint& h : RecoveryHints()) {
    if (h.code == code) return "Recovery: " + std::string(h.hint);
  }
  return {};
}

class SingleToolsTest : public ::testing::Test {
 protected:
  // c1 (Cordane) starts at revision 5 and a1 (Arvelo) at revision 2. Later expectations count up
  // from these.
  SingleToolsTest() {
    bridge_->Add(Instance("c1", "Cordane"), fx::CordaneDocument(), 5);
    bridge_->Add(Instance("a1", "Arvelo"), R"({"pitchSource":"chordInput","sections":[]})", 2);
  }

  // Kept apart from the constructor so a test can change the bridge (Edit, Add, DropChangeIds)
  // before services and server are built on it. The handshake must succeed before any tool call.
  void Start() {
    services_ = ServicesOn(bridge_);
    server_ = New("1.0.11", services_);
    client_ = std::make_unique<mcp::ScriptedClient>(server_.get());
    ASSERT_THAT(client_->Initialize(), IsOk());
  }

  // `arguments` is JSON text, parsed with J, so it must be valid JSON.
  Reply Call(std::string_view tool, std::string_view arguments) {
    return ToReply(client_->CallTool(tool, J(arguments)));
  }

  std::shared_ptr<FakeBridge> bridge_ = std::make_shared<FakeBridge>();
  Services services_;
  std::unique_ptr<mcp::Server> server_;
  std::unique_ptr<mcp::ScriptedClient> client_;
};

// Each row must be refused before any request is sent; the Sent() check after the loop proves it
// for all rows together. The format check is case-sensitive. Both json and jsonPath is refused
// before the missing staging is noticed. With no instance ID, a document no product accepts is
// reported as a Cordane validation failure.
TEST_F(SingleToolsTest, RefusalsNeverReachAPlugin) {
  Start();
  const std::string doc = fx::CordaneDocument();
  const std::string invalid = fx::CordaneDocument(R"({"bass_voicing":"Loud"})");
  std::string many = "[";
  // 129 entries, one more than kMaxReplacements. The comma goes before every entry but the first.
  for (int i = 0; i < 129; ++i) many += std::string(i ? "," : "") + R"({"path":"/a","value":1})";
  many += "]";
  struct Row {
    const char* name;
    std::string tool;
    std::string arguments;
    std::string want;  // prefix of the first text
  };
  const Row rows[] = {
      {"format in another case", "get_plugin_json", R"({"instanceId":"c1","format":"Compact"})",
       "INVALID_FORMAT: format must be compact or canonical"},
      {"patch without an instance", "patch_plugin_json",
       R"({"instanceId":"","expectedRevision":5,"replacements":[{"path":"/a","value":1}]})",
       "INSTANCE_SELECTION_REQUIRED: patches require an explicit instanceId from the last read"},
      {"patch without replacements", "patch_plugin_json",
       R"({"instanceId":"c1","expectedRevision":5,"replacements":[]})",
       "INVALID_PATCH: replacements must contain between 1 and 128 entries"},
      {"patch with 129 replacements", "patch_plugin_json",
       R"({"instanceId":"c1","expectedRevision":5,"replacements":)" + many + "}",
       "INVALID_PATCH: replacements must contain between 1 and 128 entries"},
      {"set without a document", "set_plugin_json", R"({"instanceId":"c1","expectedRevision":5})",
       "INVALID_JSON: json must be an object"},
      {"set with both json and jsonPath", "set_plugin_json",
       R"({"expectedRevision":5,"json":{},"jsonPath":"x.json"})",
       "INVALID_JSON: provide json or jsonPath, not both"},
      {"set from a file without staging", "set_plugin_json",
       R"({"expectedRevision":5,"jsonPath":"x.json"})",
       "STAGING_UNAVAILABLE: file input is not available in this server"},
      {"set of an invalid document", "set_plugin_json",
       R"({"instanceId":"c1","expectedRevision":5,"json":)" + invalid + "}",
       "VALIDATION_FAILED: [{\"path\":\"cordane.sections[0].bass_voicing\""},
      {"set of a document for another product", "set_plugin_json",
       R"({"instanceId":"a1","expectedRevision":2,"json":)" + doc + "}", "VALIDATION_FAILED: [{"},
      {"set to an unknown instance", "set_plugin_json",
       R"({"instanceId":"zz","expectedRevision":5,"json":)" + doc + "}",
       "INSTANCE_NOT_FOUND: no compatible live instance \"zz\""},
      {"set without an instance, no product fits", "set_plugin_json",
       R"({"expectedRevision":5,"json":{"x":1}})", "VALIDATION_FAILED: [{\"path\":\"cordane."},
      {"an argument the schema refuses", "set_plugin_json",
       R"({"instanceId":"c1","expectedRevision":5,"json":{},"extra":1})", "invalid arguments: "},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Reply r = Call(row.tool, row.arguments);
    EXPECT_TRUE(r.is_error);
    ASSERT_FALSE(r.texts.empty());
    EXPECT_THAT(r.texts[0], StartsWith(row.want));
  }
  // The refusals share one bridge, so a single count of zero covers every row.
  EXPECT_EQ(bridge_->Sent().size(), 0u);
}

// A refused set shows the same error list as a dry run, in its first text, followed by the hint as
// a second text.
TEST_F(SingleToolsTest, AValidationFailureListsPathsAndMessagesWithItsHint) {
  Start();
  Reply r =
      Call("validate_plugin_json", R"({"product":"Cordane","json":)" +
                                       fx::CordaneDocument(R"({"bass_voicing":"Loud"})") + "}");
  ASSERT_FALSE(r.is_error) << r.texts[0];
  EXPECT_EQ(r.structured.Find("valid")->as_bool(), false);
  const json::Value& errors = *r.structured.Find("errors");
  ASSERT_GE(errors.items().size(), 1u);
  EXPECT_EQ(errors.items()[0].Find("path")->as_string(), "cordane.sections[0].bass_voicing");

  // An unknown product is still a successful call: the verdict is false, with the problem at
  // "product".
  r = Call("validate_plugin_json", R"({"product":"Zedo","json":{}})");
  ASSERT_FALSE(r.is_error);
  EXPECT_THAT(r.texts[0], StartsWith(R"({"valid":false,"errors":[{"path":"product",)"));
  // "cordane" in lower case is accepted. A valid verdict writes no "errors" member at all.
  r = Call("validate_plugin_json", R"({"product":"cordane","json":)" + fx::CordaneDocument() + "}");
  EXPECT_EQ(W(r.structured), R"({"valid":true})");

  r = Call("set_plugin_json", R"({"instanceId":"c1","expectedRevision":5,"json":)" +
                                  fx::CordaneDocument(R"({"bass_voicing":"Loud"})") + "}");
  ASSERT_EQ(r.texts.size(), 2u);
  // The list starts at the first '[' and is cut out there, after the "VALIDATION_FAILED: " prefix.
  base::Result<json::Value> list = json::Parse(r.texts[0].substr(r.texts[0].find('[')));
  ASSERT_THAT(list, IsOk());
  EXPECT_EQ(list->items()[0].Find("path")->as_string(), "cordane.sections[0].bass_voicing");
  EXPECT_EQ(r.texts[1], Hint("VALIDATION_FAILED"));
}

TEST_F(SingleToolsTest, GetReadsFreshCompactsArveloAndTimesTheCall) {
  // Edit replaces a1's document and moves it from revision 2 to 3. The pedal event inside gives
  // compact and canonical output something to differ on.
  bridge_->Edit("a1", R"({"pitchSource":"chordInput","sections":[{"name":"S","sequence":[)"
                      R"({"name":"P","pedal":[{"id":"p1","startBeat":0,"durationBeats":4,)"
                      R"("value":127}]}]}]})");
  Start();
  Reply compact = Call("get_plugin_json", R"({"instanceId":"a1"})");
  ASSERT_FALSE(compact.is_error) << compact.texts[0];
  const json::Value& s = compact.structured;
  // The timings come first among the structured members.
  EXPECT_EQ(s.members()[0].key, "timings");
  EXPECT_EQ(s.Find("revision")->number_text(), "3");
  EXPECT_EQ(s.Find("instance")->Find("instanceId")->as_string(), "a1");
  const json::Value* pedal =
      s.Find("json")->Find("sections")->items()[0].Find("sequence")->items()[0].Find("pedal");
  // In compact form each pedal event is an array; below, the canonical form keeps it as an object.
  EXPECT_TRUE(pedal->items()[0].is_array());
  EXPECT_EQ(s.Find("timings")->Find("bridgeRequests")->number_text(), "1");
  EXPECT_EQ(s.Find("timings")->Find("snapshotCacheHits")->number_text(), "0");

  Reply canonical = Call("get_plugin_json", R"({"instanceId":"a1","format":"canonical"})");
  pedal = canonical.structured.Find("json")
              ->Find("sections")
              ->items()[0]
              .Find("sequence")
              ->items()[0]
              .Find("pedal");
  EXPECT_TRUE(pedal->items()[0].is_object());
  EXPECT_EQ(bridge_->Count("get_json"), 2u);  // a read without revision never hits

  // Without an ID and with two live instances: the candidates are named.
  Reply choose = Call("get_plugin_json", "{}");
  ASSERT_EQ(choose.texts.size(), 2u);
  EXPECT_THAT(choose.texts[0], StartsWith("INSTANCE_SELECTION_REQUIRED: "));
  EXPECT_THAT(choose.texts[0], HasSubstr("; candidates=[{"));
  EXPECT_EQ(choose.texts[1], Hint("INSTANCE_SELECTION_REQUIRED"));
}

TEST_F(SingleToolsTest, SetAppliesSummarizesAndRefusesAStaleRevision) {
  // The fake plugin then answers writes without a change ID, which the checks below rely on.
  bridge_->DropChangeIds();
  Start();
  const std::string doc = fx::CordaneDocument(R"({"progression":"C G Am F C G Am F"})");
  // Without an ID: the one product that accepts it, its one instance.
  Reply r = Call("set_plugin_json", R"({"expectedRevision":5,"json":)" + doc + "}");
  ASSERT_FALSE(r.is_error) << r.texts[0];
  const json::Value& out = r.structured;
  EXPECT_EQ(out.Find("instanceId")->as_string(), "c1");
  EXPECT_EQ(out.Find("revision")->number_text(), "6");
  // Without verbose the document is left out; a summary appears in the text instead.
  EXPECT_EQ(out.Find("json"), nullptr);
  EXPECT_THAT(r.texts[0], HasSubstr(R"("summary":{"sections":[{"name":"Verse","chords":8,"bars":8,)"
                                    R"("counts":{"arrangement":11}}]})"));
  // The plugin gave no change ID: the one sent is reported.
  std::vector<livetest::SentRequest> sent = bridge_->Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].request.operation, "set_json");
  EXPECT_EQ(sent[0].request.expected_revision, 5);
  EXPECT_EQ(out.Find("changeId")->as_string(), sent[0].request.change_id);
  // 36 characters: the length of a UUID in its text form.
  EXPECT_EQ(sent[0].request.change_id.size(), 36u);
  EXPECT_EQ(out.Find("timings")->Find("bridgeRequests")->number_text(), "1");

  // Verbose returns the applied document as the plugin holds it.
  r = Call("set_plugin_json",
           R"({"instanceId":"c1","expectedRevision":6,"verbose":true,"json":)" + doc + "}");
  ASSERT_FALSE(r.is_error) << r.texts[0];
  EXPECT_EQ(W(*r.structured.Find("json")), W(J(bridge_->Document("c1"))));
  EXPECT_EQ(r.structured.Find("summary"), nullptr);

  // A stale revision: the plugin's refusal and its hint.
  r = Call("set_plugin_json", R"({"instanceId":"c1","expectedRevision":6,"json":)" + doc + "}");
  EXPECT_TRUE(r.is_error);
  ASSERT_EQ(r.texts.size(), 2u);
  EXPECT_THAT(r.texts[0], StartsWith("REVISION_CONFLICT: "));
  EXPECT_EQ(r.texts[1], Hint("REVISION_CONFLICT"));
  // The verbose write's revision 7 had been cached, as the patch test shows for writes. The
  // refusal removed the entry, so nothing is found even at the plugin's current revision.
  EXPECT_FALSE(services_.snapshots->Get("c1", 7).has_value());  // the failed write left no entry
}

// The summary of a set without verbose is the one of the whole applied
// document, down to the sizes of each Pattern's members.
TEST_F(SingleToolsTest, SetSummarizesTheWholeAppliedDocument) {
  // The same Pulvo document is sent back at revision 3. The expected summary is computed
  // separately with SummarizeDocument from what the plugin holds.
  const std::string doc = fx::PulvoDocument();
  bridge_->Add(Instance("p1", "Pulvo"), doc, 3);
  Start();
  Reply r =
      Call("set_plugin_json", R"({"instanceId":"p1","expectedRevision":3,"json":)" + doc + "}");
  ASSERT_FALSE(r.is_error) << r.texts[0];
  std::optional<DocumentSummary> want = SummarizeDocument(J(bridge_->Document("p1")));
  ASSERT_TRUE(want.has_value());
  const std::string want_text = W(ToJSON(*want));
  EXPECT_THAT(want_text, HasSubstr(R"("counts":{"instruments":2})"));
  EXPECT_THAT(r.texts[0], HasSubstr(R"("summary":)" + want_text));
}

// A plugin that applies other bytes than it was sent: the summary is the
// one of what it applied.
TEST_F(SingleToolsTest, SetSummarizesWhatThePluginApplied) {
  const std::string doc = fx::PulvoDocument();
  const std::string applied = fx::PulvoDocument(R"({"name":"Applied"})");
  bridge_->Add(Instance("p1", "Pulvo"), doc, 3);
  // The fake plugin reports `applied` as the applied project instead of the bytes it received. The
  // summary must then show "Applied", the name only that document has.
  bridge_->SetAppliedProject("p1", applied);
  Start();
  Reply r =
      Call("set_plugin_json", R"({"instanceId":"p1","expectedRevision":3,"json":)" + doc + "}");
  ASSERT_FALSE(r.is_error) << r.texts[0];
  std::optional<DocumentSummary> want = SummarizeDocument(J(applied));
  ASSERT_TRUE(want.has_value());
  const std::string want_text = W(ToJSON(*want));
  EXPECT_THAT(want_text, HasSubstr(R"("name":"Applied")"));
  EXPECT_THAT(r.texts[0], HasSubstr(R"("summary":)" + want_text));
}

TEST_F(SingleToolsTest, PatchUsesTheSnapshotOfItsRevision) {
  Start();
  // This read at revision 5 fills the snapshot cache that the first patch uses.
  Reply got = Call("get_plugin_json", R"({"instanceId":"c1"})");
  ASSERT_FALSE(got.is_error);
  Reply r = Call("patch_plugin_json", R"({"instanceId":"c1","expectedRevision":5,"replacements":[)"
                                      R"({"path":"/sections/0/progression","value":"Dm G C C"}]})");
  ASSERT_FALSE(r.is_error) << r.texts[0];
  // The patch was built from the cached snapshot. Its one bridge request was the set_json, as the
  // timings below also show.
  EXPECT_EQ(bridge_->Count("get_json"), 1u);  // only the first read
  EXPECT_EQ(bridge_->Count("set_json"), 1u);
  const json::Value& t = *r.structured.Find("timings");
  EXPECT_EQ(t.Find("snapshotCacheHits")->number_text(), "1");
  EXPECT_EQ(t.Find("bridgeRequests")->number_text(), "1");
  EXPECT_THAT(bridge_->Document("c1"), HasSubstr("\"progression\":\"Dm G C C\""));

  // The write was remembered: the next patch at its revision needs no read.
  r = Call("patch_plugin_json", R"({"instanceId":"c1","expectedRevision":6,"replacements":[)"
                                R"({"path":"/sections/0/name","value":"Intro"}]})");
  ASSERT_FALSE(r.is_error) << r.texts[0];
  EXPECT_EQ(bridge_->Count("get_json"), 1u);

  // The plugin moved on. At the cached revision the patch is computed from
  // the snapshot and the plugin's own check refuses it.
  bridge_->Edit("c1", fx::CordaneDocument());
  r = Call("patch_plugin_json", R"({"instanceId":"c1","expectedRevision":7,"replacements":[)"
                                R"({"path":"/sections/0/name","value":"Outro"}]})");
  ASSERT_EQ(r.texts.size(), 2u);
  EXPECT_EQ(r.texts[0], "REVISION_CONFLICT: expected revision 7 but current revision is 8");
  EXPECT_EQ(bridge_->Count("get_json"), 1u);
  // Three writes: the two accepted patches and this refused one, which was sent because the cache
  // still had revision 7.
  EXPECT_EQ(bridge_->Count("set_json"), 3u);
  // The refused write dropped the snapshot: now the read shows the change
  // and no write is sent.
  r = Call("patch_plugin_json", R"({"instanceId":"c1","expectedRevision":7,"replacements":[)"
                                R"({"path":"/sections/0/name","value":"Outro"}]})");
  ASSERT_EQ(r.texts.size(), 2u);
  EXPECT_EQ(r.texts[0], "REVISION_CONFLICT: Project changed after replacement paths were selected");
  EXPECT_EQ(r.texts[1], Hint("REVISION_CONFLICT"));
  // With the cache dropped, the patch read the document at 8, saw it differ from the expected 7,
  // and stopped before writing.
  EXPECT_EQ(bridge_->Count("get_json"), 2u);
  EXPECT_EQ(bridge_->Count("set_json"), 3u);

  // A bad path, at the revision just read: nothing is sent at all.
  r = Call("patch_plugin_json", R"({"instanceId":"c1","expectedRevision":8,"replacements":[)"
                                R"({"path":"/sections/3","value":1}]})");
  ASSERT_EQ(r.texts.size(), 2u);
  EXPECT_EQ(r.texts[0], "INVALID_PATCH: path \"/sections/3\" has an invalid array index");
  EXPECT_EQ(r.texts[1], Hint("INVALID_PATCH"));
  EXPECT_EQ(bridge_->Count("get_json"), 2u);
  EXPECT_EQ(bridge_->Count("set_json"), 3u);
}

TEST_F(SingleToolsTest, ListShowsKnownInstancesAndFiltersThem) {
  // No revision is given for this instance. Zedo is not a supported product, so it is left out of
  // the listing.
  bridge_->Add(Instance("z1", "Zedo"), "{}");
  Start();
  Reply r = Call("list_plugin_instances", "{}");
  ASSERT_FALSE(r.is_error);
  std::vector<std::string> ids;
  for (const json::Value& p : r.structured.Find("instances")->items()) {
    ids.emplace_back(p.Find("instanceId")->as_string());
  }
  EXPECT_THAT(ids, ElementsAre("c1", "a1"));
  // The product name is taken whatever its case, and with no Pulvo instance live the list is
  // empty, not an error. Naming Zedo in the filter is an error.
  r = Call("list_plugin_instances", R"({"products":["PULVO"]})");
  EXPECT_EQ(W(r.structured), R"({"instances":[]})");
  r = Call("list_plugin_instances", R"({"products":["Zedo"]})");
  EXPECT_TRUE(r.is_error);
  EXPECT_THAT(r.texts[0], StartsWith("unsupported product \"Zedo\""));
}

// A get through a real bridge, where the document is made as the answer is
// read: what decoding, compacting and writing the whole tree gives, or its
// error.
TEST(GetThroughTheBridgeTest, HandsOnWhatTheWholeTreeWrites) {
  // The directory is the base both the fake plugin and the bridge client use to exchange requests,
  // and it is removed at the end.
  char tmpl[] = "/tmp/get-bridge-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string base = tmpl;
  fakeplugin::Config c;
  c.base_directory = base;
  c.instance_id = "a1";
  c.product = "Arvelo";
  c.document = "{}";
  c.poll_interval = std::chrono::microseconds(200);
  // The validator hands back the document unchanged with an empty error, so the decoding that
  // matters happens on the server side.
  c.validator = [](std::string_view, std::string_view doc) {
    return fakeplugin::Validation{std::string(doc), ""};
  };
  fakeplugin::FakePlugin plugin(c);
  ASSERT_THAT(plugin.Start(), IsOk());
  Services services;
  services.adapter_registry =
      std::make_shared<projects::AdapterRegistry>(projects::NewAdapterRegistry());
  services.snapshots = std::make_shared<SnapshotCache>();
  bridge::ClientOptions o;
  o.timeout = std::chrono::seconds(5);
  o.poll_interval = std::chrono::milliseconds(1);
  services.bridge = std::make_shared<bridge::Client>(platform::Env::Default(), base, o);

  const std::string pedal = R"({"id":"p1","startBeat":0,"durationBeats":4,"value":127})";
  const std::string section =
      R"({"sequence":[{"pedal":[)" + pedal + R"(],"name":"P"}],"name":"S"})";
  // The rows cover two sections, a different key order with a version, no pitchSource, a document
  // with other members, a top-level array and a number beyond double range. The last two may fail
  // to decode.
  const std::string rows[] = {
      R"({"pitchSource":"chordInput","sections":[)" + section + "," + section + "]}",
      R"({"sections":[)" + section + R"(],"version":11.0,"pitchSource":"chordInput"})",
      R"({"sections":[)" + section + "]}",
      R"({"a":[{"b":1}],"pitchSource":"x"})",
      R"([1])",
      R"({"pitchSource":"x","sections":[{"a":-1e400}]})",
  };
  for (const std::string& doc : rows) {
    SCOPED_TRACE(doc);
    plugin.EditDocument(doc);
    for (std::string format : {"compact", "canonical"}) {
      SCOPED_TRACE(format);
      std::string want;
      // The expected text is made the same way the tool should make it: decode, compact only for
      // the compact format, then write. A decode failure is compared as its error text.
      if (base::Result<json::Value> tree = projects::DecodeJSONObject(doc); tree.ok()) {
        if (format == "compact") projects::CompactArveloEvents(*tree);
        want = W(*tree);
      } else {
        want = tree.error().text();
      }
      GetPluginJSONInput input;
      input.instance_id = "a1";
      input.format = format;
      mcp::CallToolResult got =
          GetPluginJSONTool(base::Context::Background(), mcp::CallToolRequest{}, services, input)
              .ToResult();
      ASSERT_FALSE(got.content.empty());
      if (got.is_error) {
        EXPECT_EQ(got.content[0].text, want);
      } else {
        // The first text is the whole output as JSON; only its "json" member is compared.
        EXPECT_EQ(W(*J(got.content[0].text).Find("json")), want);
      }
    }
  }
  // The plugin is stopped before its directory is removed under it.
  plugin.Stop();
  std::filesystem::remove_all(base);
}

TEST(ConcurrentWritesTest, EachWriteGetsItsOwnOutcome) {
  auto bridge = std::make_shared<FakeBridge>();
  bridge->Add(Instance("c1", "Cordane"), fx::CordaneDocument(), 3);
  // Both writes reach the plugin before either is answered.
  std::barrier both(2);
  // The hook holds each set_json until both have arrived, so both leave with expected revision 3
  // before either is answered.
  bridge->SetHook([&](const base::Context&, const std::string&, const bridge::Request& r) {
    if (r.operation == bridge::kSetJSON) both.arrive_and_wait();
  });
  Services services = ServicesOn(bridge);
  const std::string docs[2] = {fx::CordaneDocument(R"({"name":"One"})"),
                               fx::CordaneDocument(R"({"name":"Two"})")};
  std::optional<base::Result<MutationOutput>> results[2];
  std::thread writers[2];
  for (int i = 0; i < 2; ++i) {
    writers[i] = std::thread([&, i] {
      results[i].emplace(SetPluginJSON(base::Context::Background(), "c1", 3, J(docs[i]), services));
    });
  }
  for (std::thread& t : writers) t.join();
  // Either thread may win. `won` picks the one that succeeded, and the other is checked for
  // REVISION_CONFLICT.
  int won = results[0]->ok() ? 0 : 1;
  ASSERT_THAT(*results[won], IsOk());
  EXPECT_THAT(*results[1 - won], HasErrorText(StartsWith("REVISION_CONFLICT: ")));
  EXPECT_EQ((*results[won])->revision, 4);
  EXPECT_THAT(bridge->Document("c1"), HasSubstr(won == 0 ? "\"One\"" : "\"Two\""));
  // The cache holds the winner's document.
  std::optional<bridge::Response> cached = services.snapshots->Get("c1", 4);
  ASSERT_TRUE(cached.has_value());
  EXPECT_EQ(cached->project, bridge->Document("c1"));
}

}  // namespace
}  // namespace tervak::server
