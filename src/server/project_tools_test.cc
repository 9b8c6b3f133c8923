/*
 * Exercises the six project tools against a real project library store in a fresh temporary
 * directory and a fake bridge holding two live instances. The fixture wires `services_` with that
 * store, a staging directory and an approvals callback that records each confirmation digest and
 * answers with `approve_`, so a test can see both the confirmation form and the exact digest it
 * was asked about. Most tests call the handlers directly, decoding JSON arguments through each
 * input record's descriptor and folding the return into an `Outcome` with `Finish`. One test goes
 * through a full server and a scripted client instead. Errors are checked by the start of their
 * text, writes by comparing file bytes before and after, and confirmations by recomputing digests
 * from `ProtectedOperation` records.
 */
#include "server/project_tools.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/strings.h"
#include "base/testing/matchers.h"
#include "json/reader.h"
#include "json/writer.h"
#include "mcp/scripted_client_testing.h"
#include "projects/arvelo_events.h"
#include "projects/arvelo_tree.h"
#include "projects/codec.h"
#include "projects/document_fixtures.h"
#include "server/confirmation.h"
#include "server/instances.h"
#include "server/live_testing.h"

namespace tervak::server {
namespace {

using base::testing::IsOk;
using livetest::FakeBridge;
using livetest::Instance;
using livetest::ServicesOn;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace fx = projects::fixtures;

// Both helpers dereference the parse or write result without checking it, so they are only for
// text and values the test knows are valid.
json::Value J(std::string_view text) { return *json::Parse(text); }
std::string W(const json::Value& v) { return *json::Write(v); }

// Binary mode keeps the stored bytes exact, which matters where a revision is compared with the
// SHA-256 of the file.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// What a handler's return came to.
struct Outcome {
  bool asks = false;  // a confirmation form, and nothing done
  bool failed = false;
  std::string text;  // the form's message, the error's text or the output JSON
  // Set only on success; it stays a null value when the handler asked or failed.
  json::Value output;
};

// The confirmation check comes before `is_error`, so a form is never counted as a failure. An
// error's text comes from `res.error` when it is set, otherwise from the first content item. A
// success is also written out as text, so whole outputs can be compared as strings.
Outcome Finish(mcp::ToolReturn<json::Value> r) {
  mcp::CallToolResult res = std::move(r).ToResult();
  Outcome o;
  if (res.NeedsInput()) {
    o.asks = true;
    o.text = mcp::InputRequestMessages(res.input_requests);
  } else if (res.is_error) {
    o.failed = true;
    o.text = res.error ? res.error->text() : res.content[0].text;
  } else {
    o.output = res.structured_content->Clone();
    o.text = W(o.output);
  }
  return o;
}

class ProjectToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // `mkdtemp` replaces the X's in place, so each test gets its own directory, which `TearDown`
    // removes.
    char tmpl[] = "/tmp/tervak-project-tools-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    base_ = tmpl;
    std::filesystem::create_directories(base_ + "/staging");
    // Two live instances: `c1` for Cordane, and `p1` for Pulvo, which the save test treats as the
    // read-only one.
    bridge_->Add(Instance("c1", "Cordane"), fx::CordaneDocument(), 5);
    bridge_->Add(Instance("p1", "Pulvo", false, "sync follower"), fx::PulvoDocument(), 3);
    services_ = ServicesOn(bridge_);
    // The store is rooted at `base_`; `PathOf` below relies on its layout under that root.
    store_ = std::make_shared<projectlibrary::Store>(platform::Env::Default(), base_,
                                                     services_.adapter_registry);
    services_.project_library = store_;
    services_.staging_directory = base_ + "/staging";
    // Every digest is recorded in call order and the answer is `approve_`, so flipping it before a
    // call chooses between getting the form back and letting the operation run.
    services_.approvals = [this](std::string_view digest) -> base::Result<bool> {
      digests_.push_back(std::string(digest));
      return approve_;
    };
  }
  void TearDown() override { std::filesystem::remove_all(base_); }

  // A saved project made directly in the store.
  projectlibrary::Record Saved(std::string name, std::string product = "Cordane",
                               std::string document = "") {
    // With no document given, Pulvo gets its fixture and every other product gets Cordane's, so an
    // Arvelo project must always pass its own document.
    if (document.empty()) {
      document = product == "Pulvo" ? fx::PulvoDocument() : fx::CordaneDocument();
    }
    // This goes straight to the store, so no approval is asked for and `digests_` is left alone.
    base::Result<projectlibrary::Record> r = store_->Create(ctx_, product, name, "", document);
    EXPECT_THAT(r, IsOk());
    // On failure the `EXPECT` has already failed the test; the empty record only lets it go on.
    return r.ok() ? std::move(r).value() : projectlibrary::Record{};
  }

  std::string PathOf(const projectlibrary::Record& r, std::string product = "Cordane") const {
    // Mirrors the store's file layout so tests can read the saved bytes; a change to that layout
    // breaks these paths.
    return base_ + "/TERVAK/" + product + "/projects/" + r.envelope.project_id + ".json";
  }

  template <class In>
  static In Decode(std::string_view args) {
    In in{};
    // The input record's descriptor maps JSON keys such as `projectId` and `jsonPath` to fields,
    // the same decoding a tool call's arguments get.
    EXPECT_THAT(mcp::RecordDescriptor<In>::Get().Decode(J(args), "", &in), IsOk());
    return in;
  }

  Outcome Update(std::string_view args) {
    return Finish(UpdateProjectTool(ctx_, request_, services_, Decode<UpdateProjectInput>(args)));
  }
  Outcome Save(std::string_view args) {
    return Finish(
        SavePluginToProjectTool(ctx_, request_, services_, Decode<SavePluginToProjectInput>(args)));
  }
  Outcome Delete(std::string_view args) {
    return Finish(DeleteProjectTool(ctx_, request_, services_, Decode<DeleteProjectInput>(args)));
  }
  Outcome Create(std::string_view args) {
    return Finish(CreateProjectTool(ctx_, request_, services_, Decode<CreateProjectInput>(args)));
  }

  std::string base_;
  std::shared_ptr<FakeBridge> bridge_ = std::make_shared<FakeBridge>();
  Services services_;
  std::shared_ptr<projectlibrary::Store> store_;
  base::Context ctx_ = base::Context::Background();
  mcp::CallToolRequest request_;
  // Approval is granted by default; tests set it to false to see the confirmation form.
  bool approve_ = true;
  std::vector<std::string> digests_;
};

TEST_F(ProjectToolsTest, CreateListGetThroughTheServer) {
  // This test goes through the protocol, so replies are JSON-RPC messages whose `result` holds
  // `structuredContent` or error `content`.
  std::unique_ptr<mcp::Server> server = New("1.0.0", services_);
  mcp::ScriptedClient client(server.get());
  ASSERT_THAT(client.Initialize(), IsOk());
  auto call = [&](std::string_view tool, std::string_view args) {
    base::Result<json::Value> reply = client.CallTool(tool, J(args));
    EXPECT_THAT(reply, IsOk());
    // A failed call yields a null value, so later lookups fail the test instead of crashing.
    return reply.ok() ? reply->Find("result")->Clone() : json::Value();
  };

  // The product is given in lower case and the name with spaces. The output shows the canonical
  // product "Cordane" and the trimmed name "Song".
  json::Value created = call("create_project", R"({"product":"cordane","name":" Song ",)"
                                               R"("description":"first","json":)" +
                                                   fx::CordaneDocument() + "}");
  const json::Value& made = *created.Find("structuredContent");
  const std::string id(made.Find("projectId")->as_string());
  EXPECT_EQ(made.Find("plugin")->as_string(), "Cordane");
  EXPECT_EQ(made.Find("name")->as_string(), "Song");
  EXPECT_EQ(made.Find("json"), nullptr) << "a summary unless verbose";
  EXPECT_EQ(W(*made.Find("summary")),
            R"({"sections":[{"bars":4,"chords":4,"counts":{"arrangement":11},"name":"Verse"}]})");
  const std::string rev(made.Find("revision")->as_string());
  std::vector<std::string> keys;
  for (const json::Member& m : made.members()) keys.push_back(m.key);
  // Output keys follow the field order of `ProjectOutput`, with `json` left out and `summary` last
  // when not verbose.
  EXPECT_THAT(keys, ElementsAre("format", "version", "projectId", "plugin", "name", "description",
                                "savedAt", "revision", "summary"));

  Saved("Beat", "Pulvo");
  // The Arvelo project exists only so that the filtered list below can show it being left out.
  Saved("Keys", "Arvelo", ReadAll(std::string(TERVAK_PROJECTS_TESTDATA) + "/arvelo/valid.json"));
  // The filter accepts a lower-case name and a padded one; the results come back Cordane first,
  // then Pulvo.
  json::Value list = call("list_projects", R"({"products":["cordane"," Pulvo "]})");
  std::vector<std::string> names;
  for (const json::Value& p : list.Find("structuredContent")->Find("projects")->items()) {
    names.push_back(std::string(p.Find("plugin")->as_string()) + "/" +
                    std::string(p.Find("name")->as_string()));
  }
  EXPECT_THAT(names, ElementsAre("Cordane/Song", "Pulvo/Beat"));
  // One unknown product refuses the whole call, and the registry's error comes back as content
  // text.
  json::Value refused = call("list_projects", R"({"products":["Cordane","Synth"]})");
  EXPECT_THAT(refused.Find("content")->items()[0].Find("text")->as_string(),
              StartsWith("unsupported product \"Synth\""));
  // An empty filter means every product, so all three saved projects appear.
  EXPECT_EQ(call("list_projects", "{}").Find("structuredContent")->Find("projects")->size(), 3u);

  // The ID is sent in lower case and still finds the project; the revision matches the one
  // `create_project` returned.
  json::Value got = call(
      "get_project", R"({"product":"Cordane","projectId":")" + base::ToLowerASCII(id) + R"("})");
  const json::Value& project = *got.Find("structuredContent");
  EXPECT_EQ(project.Find("revision")->as_string(), rev);
  // `get_project` returns the full document as decoded, with no summary.
  EXPECT_EQ(W(*project.Find("json")), W(*projects::DecodeJSONObject(fx::CordaneDocument())));
  EXPECT_EQ(project.Find("summary"), nullptr);

  // Format names are matched exactly, so "Compact" with a capital is refused.
  json::Value bad_format = call(
      "get_project", R"({"product":"Cordane","projectId":")" + id + R"(","format":"Compact"})");
  EXPECT_EQ(bad_format.Find("content")->items()[0].Find("text")->as_string(),
            "INVALID_FORMAT: format must be compact or canonical");
}

TEST_F(ProjectToolsTest, GetCompactsArveloEventsUnlessCanonical) {
  const std::string doc = ReadAll(std::string(TERVAK_PROJECTS_TESTDATA) + "/arvelo/valid.json");
  const projectlibrary::Record keys = Saved("Keys", "Arvelo", doc);
  const std::string id = keys.envelope.project_id;
  auto get = [&](std::string format) {
    return Finish(GetProjectTool(ctx_, request_, services_,
                                 GetProjectInput{"arvelo", id, std::move(format)}));
  };
  // The expected values are built from the text the store saved, decoded, and compacted on a copy.
  json::Value canonical = *projects::DecodeJSONObject(keys.envelope.project);
  json::Value compact = canonical.Clone();
  projects::CompactArveloEvents(compact);
  // Guards the test itself: if the fixture had no compactable events, the checks below could not
  // tell the formats apart.
  ASSERT_NE(W(canonical), W(compact));
  EXPECT_EQ(W(*get("canonical").output.Find("json")), W(canonical));
  // An empty format behaves as "compact".
  EXPECT_EQ(W(*get("").output.Find("json")), W(compact));
  EXPECT_EQ(W(*get("compact").output.Find("json")), W(compact));
}

// The output is what decoding the saved text and compacting its events
// gives, whichever way the handler gets there: events to compact, none to
// compact, and numbers saved in a longer form than the decoder's.
TEST_F(ProjectToolsTest, GetArveloOutputsAsDecodingTheSavedText) {
  // Starts from the valid Arvelo document, then strips it of compactable events.
  json::Value plain = J(ReadAll(std::string(TERVAK_PROJECTS_TESTDATA) + "/arvelo/valid.json"));
  // The same document without any event that has a compact form.
  projects::arvelo_tree::ForEachSectionPattern(plain, [](json::Value& pattern, const std::string&) {
    const std::optional<double> grid = projects::ArveloGrid(pattern);
    for (const char* list : {"notes", "progression", "pedal"}) {
      json::Value* events = pattern.Find(list);
      if (events == nullptr) continue;
      json::Value kept = json::Value::MakeArray();
      for (json::Value& e : events->items()) {
        const bool compacts = std::string_view(list) == "pedal"
                                  ? projects::ArveloCompactPedal(e).has_value()
                                  : projects::ArveloCompactNote(e, grid).has_value();
        if (!compacts) kept.Push(std::move(e));
      }
      *events = std::move(kept);
    }
    return true;
  });
  const std::string valid = ReadAll(std::string(TERVAK_PROJECTS_TESTDATA) + "/arvelo/valid.json");
  std::string long_numbers = W(plain);
  // Widens each "0.25" to "0.250000" in the written text. Stepping four characters past the start
  // of a replacement cannot match inside the zeros it just wrote.
  for (size_t at = 0; (at = long_numbers.find("0.25", at)) != std::string::npos; at += 4) {
    long_numbers.replace(at, 4, "0.250000");
  }
  // Guards the row: at least one number must actually have been widened.
  ASSERT_NE(long_numbers, W(plain));
  // An exponent, which the decoder rewrites.
  auto replaced = [](std::string text, std::string_view from, std::string_view to) {
    const size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
  };
  const std::string exponent = replaced(valid, "\"durationBeats\": 0.5", "\"durationBeats\": 5e-1");
  // Fractions with zeros after their last digit, which the decoder drops,
  // and a whole one, which it writes as an integer.
  std::string trailing_zeros = replaced(valid, "\"startBeat\": 1.5", "\"startBeat\": 1.500");
  trailing_zeros = replaced(trailing_zeros, "\"humanize\": 0.1", "\"humanize\": 0.10");
  trailing_zeros = replaced(trailing_zeros, "\"drift\": 0.5", "\"drift\": 0.0000010");
  // Replacing 0.3 with 2.000 gives a whole number, which the decoder writes as the integer 2.
  trailing_zeros = replaced(trailing_zeros, "\"startBeat\": 0.3", "\"startBeat\": 2.000");
  // `compacts` states whether compacting changes the decoded document. It is checked against the
  // saved text first, so each row really takes the path it claims to.
  const struct {
    const char* name;
    std::string doc;
    bool compacts;
  } rows[] = {
      {"events to compact", valid, true},
      {"no event to compact", W(plain), false},
      {"numbers in a longer form", long_numbers, false},
      {"an exponent", exponent, true},
      {"trailing zeros", trailing_zeros, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const projectlibrary::Record saved = Saved(row.name, "Arvelo", row.doc);
    // The expected values come from the saved envelope's text, not from `row.doc`, so they reflect
    // how the store decoded and kept the numbers.
    json::Value canonical = *projects::DecodeJSONObject(saved.envelope.project);
    json::Value compact = canonical.Clone();
    projects::CompactArveloEvents(compact);
    EXPECT_EQ(W(canonical) != W(compact), row.compacts);
    for (const char* format : {"", "compact", "canonical"}) {
      SCOPED_TRACE(format);
      Outcome got = Finish(GetProjectTool(
          ctx_, request_, services_, GetProjectInput{"Arvelo", saved.envelope.project_id, format}));
      ASSERT_FALSE(got.failed) << got.text;
      EXPECT_EQ(W(*got.output.Find("json")),
                W(std::string_view(format) == "canonical" ? canonical : compact));
    }
  }
}

TEST_F(ProjectToolsTest, CreateInputs) {
  // The upper-case `.JSON` extension is accepted; the "staged" row below creates from this file.
  std::ofstream(base_ + "/staging/song.JSON") << fx::CordaneDocument();
  std::ofstream(base_ + "/staging/null.json") << " null\n";
  const std::string doc = fx::CordaneDocument();
  struct Row {
    const char* name;
    std::string args;
    std::string want;  // the start of the error text; empty: created
  };
  // The rows run in order against one store. Only "staged" creates a project, and "taken name"
  // depends on it: "STAGED" conflicts with "Staged", so name matching ignores case.
  const Row rows[] = {
      {"both", R"({"product":"Cordane","name":"A","json":{},"jsonPath":"song.JSON"})",
       "INVALID_JSON: provide json or jsonPath, not both"},
      {"neither", R"({"product":"Cordane","name":"A"})", "INVALID_JSON: provide json or jsonPath"},
      {"empty object goes on to validation", R"({"product":"Cordane","name":"A","json":{}})",
       "VALIDATION_FAILED: [{\"path\":"},
      {"unknown product", R"({"product":"Synth","name":"A","json":)" + doc + "}",
       "unsupported product \"Synth\""},
      {"staged outside", R"({"product":"Cordane","name":"A","jsonPath":"../x.json"})",
       "INVALID_STAGED_FILE: staged file"},
      // A staged null is no document: the product is checked before it.
      {"staged null", R"({"product":"Cordane","name":"A","jsonPath":"null.json"})",
       "INVALID_JSON: json must be an object"},
      {"staged null, unknown product", R"({"product":"Synth","name":"A","jsonPath":"null.json"})",
       "unsupported product \"Synth\""},
      {"staged", R"({"product":"Cordane","name":"Staged","jsonPath":"song.JSON"})", ""},
      {"taken name", R"({"product":"Cordane","name":"STAGED","json":)" + doc + "}",
       "PROJECT_NAME_CONFLICT: Cordane already has a project named \"STAGED\""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Outcome o = Create(row.args);
    if (row.want.empty()) {
      EXPECT_FALSE(o.failed) << o.text;
    } else {
      EXPECT_TRUE(o.failed);
      EXPECT_THAT(o.text, StartsWith(row.want));
    }
  }
  // An empty product list lists all products. Exactly one project means no failing row wrote
  // anything.
  base::Result<std::vector<projectlibrary::Summary>> list = store_->List(ctx_, {});
  ASSERT_THAT(list, IsOk());
  ASSERT_EQ(list->size(), 1u);

  // Verbose keeps the saved document.
  Outcome verbose = Create(R"({"product":"Cordane","name":"B","verbose":true,"json":)" + doc + "}");
  EXPECT_EQ(W(*verbose.output.Find("json")), W(*projects::DecodeJSONObject(doc)));
  EXPECT_EQ(verbose.output.Find("summary"), nullptr);

  // Without a library, the unavailable error comes before the document is read, even for the
  // staged null, and `list_projects` fails the same way.
  services_.project_library = nullptr;
  EXPECT_EQ(Create(R"({"product":"Cordane","name":"C","json":)" + doc + "}").text,
            "PROJECT_LIBRARY_UNAVAILABLE: project library service is not configured");
  EXPECT_EQ(Create(R"({"product":"Cordane","name":"C","jsonPath":"null.json"})").text,
            "PROJECT_LIBRARY_UNAVAILABLE: project library service is not configured");
  EXPECT_EQ(Finish(ListProjectsTool(ctx_, request_, services_, {})).text,
            "PROJECT_LIBRARY_UNAVAILABLE: project library service is not configured");
}

TEST_F(ProjectToolsTest, UpdateAsksFirstThenChecksAndReplaces) {
  const projectlibrary::Record song = Saved("Song");
  const std::string id = song.envelope.project_id;
  const std::string path = PathOf(song);
  const std::string before = ReadAll(path);
  // The product is sent in lower case, and the confirmation message echoes it exactly as given.
  const std::string args_head = R"({"product":"cordane","projectId":")" + id +
                                R"(","expectedRevision":")" + song.revision + "\"";

  // Without an approval the form is asked for, and nothing is checked yet:
  // not even the invalid document.
  approve_ = false;
  // The invalid document is not inspected before approval; only the form comes back.
  Outcome asked = Update(args_head + R"(,"json":{"sections":"no"}})");
  EXPECT_TRUE(asked.asks);
  EXPECT_THAT(asked.text, StartsWith("Replace saved cordane project \"" + id + "\"?\n"));
  EXPECT_EQ(ReadAll(path), before);
  // But a missing document is refused before the form.
  Outcome missing = Update(args_head + "}");
  EXPECT_EQ(missing.text, "INVALID_JSON: provide json or jsonPath");
  EXPECT_FALSE(missing.asks);
  // A staged null is a document given, though none: the form comes first.
  std::ofstream(base_ + "/staging/null.json") << "null";
  const std::string staged_null = args_head + R"(,"jsonPath":"null.json"})";
  EXPECT_TRUE(Update(staged_null).asks);

  approve_ = true;
  // Once approved, the staged null is refused because it is not an object, and the file is
  // untouched.
  EXPECT_EQ(Update(staged_null).text, "INVALID_JSON: json must be an object");
  EXPECT_EQ(ReadAll(path), before);
  // Validation also runs only after approval, and a failure leaves the stored bytes as they were.
  Outcome invalid = Update(args_head + R"(,"json":{"sections":"no"}})");
  EXPECT_THAT(invalid.text, StartsWith("VALIDATION_FAILED: [{"));
  EXPECT_EQ(ReadAll(path), before);
  // An explicit empty name is a given value, unlike an absent one, and the store refuses it.
  EXPECT_EQ(Update(args_head + R"(,"name":"","json":)" + fx::CordaneDocument() + "}").text,
            "PROJECT_NAME_REQUIRED: name must not be empty");
  EXPECT_EQ(ReadAll(path), before);

  // The name is absent so "Song" is kept; the description " new " is stored trimmed; the summary
  // reflects the new section name.
  Outcome updated = Update(args_head + R"(,"description":" new ","json":)" +
                           fx::CordaneDocument(R"({"name":"Chorus"})") + "}");
  ASSERT_FALSE(updated.failed) << updated.text;
  EXPECT_EQ(updated.output.Find("name")->as_string(), "Song");
  EXPECT_EQ(updated.output.Find("description")->as_string(), "new");
  EXPECT_EQ(W(*updated.output.Find("summary")->Find("sections")->items()[0].Find("name")),
            "\"Chorus\"");
  // The revision is the SHA-256 hex of the file's bytes.
  EXPECT_EQ(base::SHA256Hex(ReadAll(path)), updated.output.Find("revision")->as_string());
  // The old revision is now stale, so reusing it conflicts.
  EXPECT_EQ(Update(args_head + R"(,"json":)" + fx::CordaneDocument() + "}").text,
            "REVISION_CONFLICT: project changed after it was read");
}

TEST_F(ProjectToolsTest, TheConfirmationNamesTheExactUpdate) {
  const projectlibrary::Record song = Saved("Song");
  const std::string id = song.envelope.project_id;
  // Numbers are read as 64-bit floats (0.50 is 0.5) and keys sorted before
  // the candidate is hashed; the name is kept even when empty, jsonPath is
  // gone once resolved, verbose is written only when true.
  std::ofstream(base_ + "/staging/doc.json") << R"({"b":0.50,"a":[1e0]})";
  (void)Update(R"({"product":"Cordane","projectId":")" + id +
               R"(","expectedRevision":"AB","name":"","jsonPath":"doc.json","verbose":true})");
  // In the candidate, `jsonPath` is replaced by the resolved `json`, the empty name is kept and
  // `verbose` is written because it is true.
  const std::string candidate =
      R"({"product":"Cordane","projectId":")" + id +
      R"(","expectedRevision":"AB","name":"","json":{"a":[1],"b":0.5},"verbose":true})";
  // The message here has no trailing newline and details, unlike the form text checked earlier,
  // which starts with this message and a newline.
  ProtectedOperation op{"update_project",
                        {"Cordane", id},
                        "AB",
                        base::SHA256Hex(candidate),
                        {},
                        "Replace saved Cordane project \"" + id + "\"?"};
  ASSERT_EQ(digests_.size(), 1u);
  // The callback receives `ConfirmationDigest` of the whole operation, not the bare candidate
  // hash.
  EXPECT_EQ(digests_[0], *ConfirmationDigest(op));

  // An empty object is left out of the candidate, as an absent description.
  (void)Update(R"({"product":"Cordane","projectId":" x ","expectedRevision":"r","json":{}})");
  op = {"update_project",
        {"Cordane", " x "},
        "r",
        base::SHA256Hex(R"({"product":"Cordane","projectId":" x ","expectedRevision":"r"})"),
        {},
        "Replace saved Cordane project \" x \"?"};
  ASSERT_EQ(digests_.size(), 2u);
  EXPECT_EQ(digests_[1], *ConfirmationDigest(op));
}

// A handler that prepared the document's bytes gets the digest that
// encoding the record whole gives, whichever optional keys it holds.
TEST(UpdateCandidateDigestTest, PreparedBytesHashAsTheWholeRecord) {
  struct Row {
    const char* name;
    std::optional<std::string> project_name;
    std::optional<std::string> description;
    std::string json_path;
    bool verbose;
  };
  const std::vector<Row> rows = {
      {"only the required keys", std::nullopt, std::nullopt, "", false},
      {"an empty name and a description", "", "d <&> \u2028", "", false},
      {"keys after json", "Song", std::nullopt, "doc.json", true},
      {"verbose alone after json", std::nullopt, "", "", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    UpdateProjectInput input;
    input.product = "Cordane";
    input.project_id = " id ";
    input.expected_revision = "AB";
    input.name = row.project_name;
    input.description = row.description;
    input.json_path = row.json_path;
    input.verbose = row.verbose;
    // The "<" here and the "<&>" and U+2028 in a description check that both paths escape text the
    // same way.
    input.json = *json::Parse(R"({"b":0.50,"a":[1e0,"<"]})");
    // This call normalizes `input.json` in place, which is why the prepared path below parses a
    // fresh copy of the document.
    base::Result<std::string> whole = UpdateCandidateDigest(input);
    ASSERT_THAT(whole, IsOk());
    json::Value document = *json::Parse(R"({"b":0.50,"a":[1e0,"<"]})");
    base::Result<std::string> bytes = PrepareInputDocument(document);
    ASSERT_THAT(bytes, IsOk());
    input.json = std::move(document);
    // Rows put name and description before `json` and `jsonPath` and `verbose` after it, so the
    // spliced prepared bytes must land in the right place.
    EXPECT_EQ(UpdateCandidateDigest(input, *bytes).value(), *whole);
  }
}

TEST_F(ProjectToolsTest, SaveALiveInstance) {
  struct Row {
    const char* name;
    std::string args;
    std::string want;  // the start of the error text; empty: saved
    bool asked = false;
  };
  // Rows run in order and share the store. Only the two successful rows create projects, and
  // creating a project never asks for approval.
  const Row rows[] = {
      {"blank instance", R"({"instanceId":"  ","name":"x"})",
       "INVALID_REQUEST: instanceId is required"},
      {"unknown instance", R"({"instanceId":"zz","name":"x"})", "INSTANCE_NOT_FOUND"},
      {"blank name", R"({"instanceId":"c1","name":" "})",
       "INVALID_REQUEST: name is required to create a project"},
      {"new, a revision ignored", R"({"instanceId":"c1","name":"Live","expectedRevision":"x"})",
       ""},
      {"read-only instance", R"({"instanceId":"p1","name":"Live","description":"d"})", ""},
      {"replace without a revision", R"({"instanceId":"c1","projectId":" "})",
       "EXPECTED_REVISION_REQUIRED: expectedRevision is required with projectId"},
      {"replace a blank id", R"({"instanceId":"c1","projectId":" ","expectedRevision":"r"})",
       "INVALID_PROJECT_ID: projectId must be a UUID", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    digests_.clear();
    Outcome o = Save(row.args);
    // Only the blank-ID replace row reaches the approvals callback.
    EXPECT_EQ(digests_.size(), row.asked ? 1u : 0u);
    if (row.want.empty()) {
      EXPECT_FALSE(o.failed) << o.text;
      EXPECT_NE(o.output.Find("summary"), nullptr);
    } else {
      EXPECT_THAT(o.text, StartsWith(row.want));
    }
  }
  base::Result<std::vector<projectlibrary::Summary>> list = store_->List(ctx_, {});
  ASSERT_THAT(list, IsOk());
  ASSERT_EQ(list->size(), 2u);
  // The Pulvo project is the second entry and the Cordane "Live" project the first; the read-only
  // instance was saved with its description.
  EXPECT_EQ((*list)[1].plugin, "Pulvo");
  EXPECT_EQ((*list)[1].description, "d");

  // Replacing: the live document, confirmed as an update of the live
  // instance's product.
  const projectlibrary::Summary& saved = (*list)[0];
  // Changing the live document makes the replacement differ from what was saved.
  bridge_->Edit("c1", fx::CordaneDocument(R"({"name":"Bridge"})"));
  digests_.clear();
  approve_ = false;
  Outcome asked = Save(R"({"instanceId":"c1","projectId":")" + saved.project_id +
                       R"(","expectedRevision":")" + saved.revision + R"(","verbose":true})");
  EXPECT_TRUE(asked.asks);
  EXPECT_THAT(asked.text, StartsWith("Replace saved Cordane project \"" + saved.project_id +
                                     "\" with the live instance?\n"));
  const std::string live = W(*projects::DecodeJSONObject(bridge_->Document("c1")));
  // The candidate takes its product from the live instance and its `json` from the live document.
  // It has neither `name` nor `verbose`.
  ProtectedOperation op{
      "update_project",
      {"Cordane", saved.project_id},
      saved.revision,
      base::SHA256Hex(R"({"product":"Cordane","projectId":")" + saved.project_id +
                      R"(","expectedRevision":")" + saved.revision + R"(","json":)" + live + "}"),
      {},
      "Replace saved Cordane project \"" + saved.project_id + "\" with the live instance?"};
  ASSERT_EQ(digests_.size(), 1u);
  EXPECT_EQ(digests_[0], *ConfirmationDigest(op)) << "verbose stays out of the candidate";

  approve_ = true;
  // Setting `name` renames the project while its document is replaced by the live one.
  Outcome replaced =
      Save(R"({"instanceId":"c1","projectId":")" + saved.project_id + R"(","expectedRevision":")" +
           saved.revision + R"(","name":"Renamed","verbose":true})");
  ASSERT_FALSE(replaced.failed) << replaced.text;
  EXPECT_EQ(replaced.output.Find("name")->as_string(), "Renamed");
  EXPECT_EQ(W(*replaced.output.Find("json")), live);
  // The live instance is read and never written back.
  EXPECT_EQ(bridge_->Count(bridge::kSetJSON), 0u) << "the live instance is only read";
}

TEST_F(ProjectToolsTest, DeleteAsksBeforeAnyCheck) {
  const projectlibrary::Record song = Saved("Song");
  // The stored ID is lower case; the call writes it in upper case.
  std::string upper = song.envelope.project_id;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  approve_ = false;
  // An unknown product and a bogus ID still get the form: approval comes before any check, and the
  // message echoes the product as given.
  Outcome asked = Delete(R"({"product":"Nope","projectId":"x","expectedRevision":""})");
  EXPECT_TRUE(asked.asks);
  EXPECT_THAT(asked.text, StartsWith("Permanently delete saved Nope project \"x\"?\n"));

  approve_ = true;
  EXPECT_EQ(Delete(R"({"product":"Cordane","projectId":"0f8fad5b-d9cb-469f-a165-70867728950e",)"
                   R"("expectedRevision":")" +
                   song.revision + "\"}")
                .text,
            "PROJECT_NOT_FOUND: project does not exist");
  // Both calls reached the approvals callback, the second one for the approved delete of a missing
  // project.
  ASSERT_EQ(digests_.size(), 2u);
  // A delete's operation carries an empty candidate digest, since there is no document to hash.
  ProtectedOperation op{"delete_project",
                        {"Cordane", "0f8fad5b-d9cb-469f-a165-70867728950e"},
                        song.revision,
                        "",
                        {},
                        "Permanently delete saved Cordane project "
                        "\"0f8fad5b-d9cb-469f-a165-70867728950e\"?"};
  EXPECT_EQ(digests_[1], *ConfirmationDigest(op));

  // A padded lower-case product and an upper-case ID still delete the project, and the output
  // echoes the ID exactly as sent.
  Outcome deleted = Delete(R"({"product":" cordane","projectId":")" + upper +
                           R"(","expectedRevision":")" + song.revision + "\"}");
  EXPECT_EQ(deleted.text, R"({"projectId":")" + upper + R"(","deleted":true})");
  EXPECT_FALSE(std::filesystem::exists(PathOf(song)));
}

}  // namespace
}  // namespace tervak::server
