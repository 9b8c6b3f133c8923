/*
 * Tests Client::Do, which exchanges one request with a plugin instance through files. It publishes
 * the request into the instance's requests folder by writing a staged file and renaming it, then
 * waits for a response of the same name in responses, decodes it, and leaves neither file behind.
 * The tests check refusals made before anything is written, round trips against a running
 * FakePlugin with injected faults, the file shapes and JSON texts a response may take, retries of
 * busy reads, publish failures, and time and cancellation limits. Many tests write
 * responses/req-1.json before calling FixedIDClient, whose request that file answers, so the
 * response is found on its first look.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/matchers.h"
#include "bridge/bridge.h"
#include "bridge/bridge_testing.h"
#include "fakeplugin/fakeplugin.h"
#include "json/reader.h"
#include "json/value.h"
#include "platform/env_testing.h"

namespace tervak::bridge::bridge_test {
namespace {

using base::testing::IsOk;
using FileOp = platform::testing::Op;
using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------
// Exchanges: refusals before anything is written.

TEST_F(BridgeTest, InvalidInstanceIDTouchesNothing) {
  // Each id is refused: dot-dot, empty, 129 bytes long, containing a space, non-ASCII, and one
  // with a path separator.
  Client client = MakeClient();
  for (const std::string& id :
       {std::string(".."), std::string(), std::string(129, 'a'), std::string("a b"),
        std::string("caf\xC3\xA9"), std::string("../x")}) {
    SCOPED_TRACE(id);
    DoResult r = client.Do(base::Context::Background(), id, Op(kGetJSON));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(),
              "INVALID_INSTANCE_ID: instanceId is not a safe bridge path identifier");
  }
  // An empty base folder shows the refusal came before any folder was made.
  EXPECT_THAT(Names(base_), IsEmpty());
}

TEST_F(BridgeTest, RefusalsBeforeTheRequestIsWritten) {
  // Sets up a real instance c1, c2 whose requests entry is a file, link as a symlink to c1, and
  // plain as a file.
  MakeInstance("c1");
  fs::create_directories(InstanceDir("c2"));
  WriteAll(InstanceDir("c2") + "/requests", "file");
  ASSERT_EQ(::symlink(InstanceDir("c1").c_str(), InstanceDir("link").c_str()), 0);
  WriteAll(InstanceDir("plain"), "file");

  Request big = Op(kSetJSON);
  // A quoted string of kRequestLimit bytes pushes the encoded request past the limit, reported as
  // 4194304 bytes.
  big.project = "\"" + std::string(kRequestLimit, 'x') + "\"";
  Request bad_json = Op(kSetJSON);
  bad_json.project = "{\"a\":}";

  struct Row {
    std::string name;
    std::string id;
    Request request;
    std::string want_prefix;
  } rows[] = {
      {"operation in capitals", "c1", Op("GET_JSON"),
       "INVALID_OPERATION: unsupported bridge operation \"GET_JSON\""},
      {"operation quoted with escapes", "c1", Op("a\"b\n"),
       "INVALID_OPERATION: unsupported bridge operation \"a\\\"b\\n\""},
      {"missing instance", "gone", Op(kGetJSON), "INSTANCE_NOT_FOUND: lstat "},
      {"instance is a link", "link", Op(kGetJSON),
       "INSTANCE_NOT_FOUND: link is not a real directory"},
      {"instance is a file", "plain", Op(kGetJSON),
       "INSTANCE_NOT_FOUND: plain is not a real directory"},
      {"requests is a file", "c2", Op(kGetJSON),
       "BRIDGE_IO_ERROR: requests is not a real directory"},
      {"request too large", "c1", big, "MESSAGE_TOO_LARGE: request exceeds 4194304 bytes"},
      {"project not JSON", "c1", bad_json,
       "BRIDGE_PROTOCOL_ERROR: encode request: json: invalid project"},
  };
  // Operation names are case-sensitive, and an unsupported one is quoted with escapes in the
  // message.
  Client client = MakeClient();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    DoResult r = client.Do(base::Context::Background(), row.id, row.request);
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.error().text(), StartsWith(row.want_prefix));
    // Refusals come before a request id exists, so the response carries none.
    EXPECT_EQ(r.response().request_id, "");
  }
  // The link's target got no requests folder through the link.
  EXPECT_THAT(Names(InstanceDir("c1")), ElementsAre("requests", "responses"));
  // Nothing was left in c1's own requests folder either.
  EXPECT_THAT(Names(InstanceDir("c1") + "/requests"), IsEmpty());
}

TEST_F(BridgeTest, RequestsFolderIsCreatedPrivate) {
  MakeInstance("c1");
  // The response is written ahead, so the exchange succeeds on its first look.
  WriteAll(InstanceDir("c1") + "/responses/req-1.json", EchoResponse("c1"));
  DoResult r = FixedIDClient().Do(base::Context::Background(), "c1", Op(kGetJSON));
  ASSERT_THAT(r, IsOk());
  struct stat st;
  ASSERT_EQ(::stat((InstanceDir("c1") + "/requests").c_str(), &st), 0);
  // Only the permission bits are compared: the folder Do created is readable only by its owner.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ExpectNoExchangeFiles("c1");
}

TEST_F(BridgeTest, IdentifierAndPublishFailures) {
  MakeInstance("c1");
  ClientOptions o;
  o.new_id = [] {
    return base::Result<std::string>(base::Error("generate identifier: no entropy"));
  };
  DoResult r = MakeClient(o).Do(base::Context::Background(), "c1", Op(kGetJSON));
  ASSERT_FALSE(r.ok());
  // A failing id generator surfaces as BRIDGE_IO_ERROR carrying its own text.
  EXPECT_EQ(r.error().text(), "BRIDGE_IO_ERROR: generate identifier: no entropy");

  // A folder where the request file should go cannot be replaced by a file.
  fs::create_directories(InstanceDir("c1") + "/requests/req-1.json/inner");
  r = FixedIDClient().Do(base::Context::Background(), "c1", Op(kGetJSON));
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().text(),
              StartsWith("BRIDGE_IO_ERROR: publish request: replace destination file: "));
  // The blocking folder stays in place, since a folder cannot be replaced by a file.
  EXPECT_THAT(Names(InstanceDir("c1") + "/requests"), ElementsAre("req-1.json"));
}

// ---------------------------------------------------------------------------
// Exchanges with a plugin.

TEST_F(BridgeTest, RoundTripWithEnvelopeFilledIn) {
  fakeplugin::FakePlugin plugin(FakeConfig("c1"));
  ASSERT_THAT(plugin.Start(), IsOk());
  machine_.Fix(FixedNow());
  ClientOptions o;
  // The three-second limit also sets the request's expiry, checked below as kNowMs + 3000.
  o.timeout = std::chrono::seconds(3);
  Client client = MakeClient(o);

  Request req = Op(kSetJSON);
  req.instance_id = "someone-else";  // replaced by the argument
  req.request_id = "caller-made";    // replaced by a new identifier
  req.expected_revision = 1;
  req.project = R"({"sections": [{"name": "B"}]})";
  req.change_id = "change-1";
  DoResult r = client.Do(base::Context::Background(), "c1", req);
  ASSERT_THAT(r, IsOk());
  // The plugin applied the change, moving the revision from the expected 1 to 2.
  EXPECT_EQ(r->revision, 2);
  EXPECT_TRUE(r->content_changed);
  EXPECT_EQ(r->change_id, "change-1");
  // The project comes back as the plugin wrote it, without the spaces of the one sent.
  EXPECT_EQ(r->project, R"({"sections":[{"name":"B"}]})");
  EXPECT_EQ(r->content_revision, plugin.Document().content_revision);

  std::vector<fakeplugin::ReceivedRequest> seen = plugin.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].instance_id, "c1");
  EXPECT_NE(seen[0].request_id, "caller-made");
  EXPECT_EQ(seen[0].request_id, r->request_id);
  // The envelope is stamped with the fixed clock: created at now, expiring after the client's
  // timeout.
  EXPECT_EQ(seen[0].created_at_ms, kNowMs);
  EXPECT_EQ(seen[0].expires_at_ms, kNowMs + 3000);
  EXPECT_EQ(seen[0].expected_revision, 1);
  EXPECT_THAT(plugin.Violations(), IsEmpty());
  ExpectNoExchangeFiles("c1");
}

TEST_F(BridgeTest, PluginRefusalKeepsTheResponse) {
  fakeplugin::FakePlugin plugin(FakeConfig("c1"));
  ASSERT_THAT(plugin.Start(), IsOk());
  // Faults are used in the order added, once each: first a refusal with a code, then one without.
  fakeplugin::Fault with_code;
  with_code.refuse = true;
  with_code.code = "REVISION_CONFLICT";
  with_code.message = "stale";
  with_code.times = 1;
  plugin.AddFault(kGetJSON, with_code);
  fakeplugin::Fault without_code;
  without_code.refuse = true;
  without_code.message = "no reason given";
  without_code.times = 1;
  plugin.AddFault(kGetJSON, without_code);

  Client client = MakeClient();
  DoResult first = client.Do(base::Context::Background(), "c1", Op(kGetJSON));
  ASSERT_FALSE(first.ok());
  // A refusal with a code becomes an error reading "code: message", and the response is kept
  // alongside it.
  EXPECT_EQ(first.error().text(), "REVISION_CONFLICT: stale");
  EXPECT_EQ(first.response().error_code, "REVISION_CONFLICT");
  EXPECT_FALSE(first.response().ok);

  DoResult second = client.Do(base::Context::Background(), "c1", Op(kGetJSON));
  ASSERT_FALSE(second.ok());
  // A refusal without a code falls back to PLUGIN_REQUEST_FAILED.
  EXPECT_EQ(second.error().text(), "PLUGIN_REQUEST_FAILED: no reason given");
  EXPECT_EQ(second.error().Code(), kPluginRequestFailed);
  EXPECT_EQ(second.response().error_message, "no reason given");
  EXPECT_EQ(second.response().request_id, plugin.Requests()[1].request_id);
  ExpectNoExchangeFiles("c1");
}

TEST_F(BridgeTest, ProtocolErrorsFromThePlugin) {
  fakeplugin::FakePlugin plugin(FakeConfig("c1"));
  ASSERT_THAT(plugin.Start(), IsOk());
  struct Row {
    std::string name;
    fakeplugin::Fault fault;
    std::string want_prefix;
  };
  // Builds a fault whose answer gets a different value for the named envelope field.
  auto mismatch = [](std::string field) {
    fakeplugin::Fault f;
    f.mismatch = std::move(field);
    return f;
  };
  fakeplugin::Fault oversized;
  oversized.oversized = true;
  fakeplugin::Fault malformed;
  malformed.malformed = true;
  std::vector<Row> rows = {
      {"other format", mismatch("format"),
       "BRIDGE_PROTOCOL_ERROR: response metadata does not match the request"},
      {"other version", mismatch("version"),
       "BRIDGE_PROTOCOL_ERROR: response metadata does not match the request"},
      {"other request", mismatch("requestId"),
       "BRIDGE_PROTOCOL_ERROR: response metadata does not match the request"},
      {"other instance", mismatch("instanceId"),
       "BRIDGE_PROTOCOL_ERROR: response metadata does not match the request"},
      {"other operation", mismatch("operation"),
       "BRIDGE_PROTOCOL_ERROR: response metadata does not match the request"},
      {"oversized", oversized, "BRIDGE_PROTOCOL_ERROR: "},
      {"malformed", malformed, "BRIDGE_PROTOCOL_ERROR: decode "},
  };
  // The oversized answer is over 8 MiB written and synced: on a busy disk
  // that can outlast the default limit, which is not what this test is about.
  ClientOptions o;
  o.timeout = std::chrono::seconds(60);
  Client client = MakeClient(o);
  for (Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each fault fires once, so it affects only its own row's request.
    row.fault.times = 1;
    plugin.AddFault(kGetJSON, row.fault);
    DoResult r = client.Do(base::Context::Background(), "c1", Op(kGetJSON));
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.error().text(), StartsWith(row.want_prefix));
    if (row.name == "oversized") {
      // The response limit is 8388608 bytes, twice the request limit.
      EXPECT_THAT(r.error().text(), HasSubstr(".json exceeds 8388608 bytes"));
    }
    // On a protocol error the response is discarded, so no request id comes back.
    EXPECT_EQ(r.response().request_id, "");
    ExpectNoExchangeFiles("c1");
  }
}

TEST_F(BridgeTest, ResponseFileShapes) {
  MakeInstance("c1");
  std::string response = InstanceDir("c1") + "/responses/req-1.json";
  std::string elsewhere = base_ + "/elsewhere.json";
  WriteAll(elsewhere, EchoResponse("c1"));
  struct Row {
    std::string name;
    std::function<void()> make;
    std::string want;
  } rows[] = {
      {"symbolic link", [&] { ASSERT_EQ(::symlink(elsewhere.c_str(), response.c_str()), 0); },
       "BRIDGE_PROTOCOL_ERROR: response is not a regular file"},
      {"FIFO", [&] { ASSERT_EQ(::mkfifo(response.c_str(), 0600), 0); },
       "BRIDGE_PROTOCOL_ERROR: response is not a regular file"},
      {"undeclared key", [&] { WriteAll(response, EchoResponse("c1", ",\"ok\":true,\"more\":1")); },
       "BRIDGE_PROTOCOL_ERROR: decode req-1.json: json: unknown field \"more\""},
      {"trailing object", [&] { WriteAll(response, EchoResponse("c1") + "{}"); },
       "BRIDGE_PROTOCOL_ERROR: req-1.json contains trailing JSON"},
      {"array for a flag", [&] { WriteAll(response, EchoResponse("c1", ",\"ok\":[true]")); },
       "BRIDGE_PROTOCOL_ERROR: decode req-1.json: json: cannot unmarshal array into field ok "
       "of type bool"},
      {"object for a text",
       [&] { WriteAll(response, EchoResponse("c1", ",\"ok\":true,\"changeId\":{}")); },
       "BRIDGE_PROTOCOL_ERROR: decode req-1.json: json: cannot unmarshal object into field "
       "changeId of type string"},
      {"not an object", [&] { WriteAll(response, "[1]"); },
       "BRIDGE_PROTOCOL_ERROR: decode req-1.json: json: cannot unmarshal array into value of type "
       "object"},
  };
  // Each row depends on the previous Do having removed the response file, as ExpectNoExchangeFiles
  // checks.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    row.make();
    // Symlinks and FIFOs are refused before being read, so the FIFO cannot block the read.
    DoResult r = FixedIDClient().Do(base::Context::Background(), "c1", Op(kGetJSON));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), row.want);
    ExpectNoExchangeFiles("c1");
  }
  // The link was removed, not what it pointed to.
  EXPECT_EQ(ReadAll(elsewhere), EchoResponse("c1"));
}

// A response is read member by member when it is a plain object, else as a
// whole: either way the verdict and every error text are those of reading
// the whole text, and a container member keeps its exact text.
TEST_F(BridgeTest, ResponseTextsReadAsTheWholeTextReads) {
  MakeInstance("c1");
  const std::string path = InstanceDir("c1") + "/responses/req-1.json";
  // head is a complete echoed response with ok true; envelope drops its last character, the
  // closing brace, so rows append members and close the object themselves.
  const std::string head = EchoResponse("c1", ",\"ok\":true");
  const std::string envelope = head.substr(0, head.size() - 1);
  // nested(n) gives n opening brackets and then n closing ones, a project nested n levels deep.
  auto nested = [](size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  struct Row {
    std::string name;
    std::string text;
    std::string project;  // the exact text Do must keep, when it succeeds
    // A container project is read by the request's reader, not judged by
    // the whole text's reading as one at the reader's limit is.
    bool read = true;
  };
  // The nesting rows straddle the reader's depth limit: at 9999 levels Do succeeds but
  // read_project is not called, and at 10000 the whole text fails. When project is given twice,
  // the last one wins, and a null can replace a container.
  const Row rows[] = {
      {"white space everywhere",
       " {\t\"format\" : \"tervak-mcp-response\" ,\n\"version\":1,\"requestId\":\"req-1\","
       "\"instanceId\":\"c1\",\"operation\":\"get_json\",\"ok\":true,\r\"project\" : "
       "{ \"a\" : [ 1 , \"]}\\\"\" ] } } \n",
       R"({ "a" : [ 1 , "]}\"" ] })"},
      {"escaped key", envelope + R"(,"pro\u006aect":[1,{}]})", "[1,{}]"},
      {"empty project object", envelope + R"(,"project":{}})", "{}"},
      {"nested far", envelope + ",\"project\":" + nested(9997) + "}", nested(9997)},
      {"nested near the limit", envelope + ",\"project\":" + nested(9998) + "}", nested(9998)},
      {"nested at the limit", envelope + ",\"project\":" + nested(9999) + "}", nested(9999), false},
      {"nested beyond the limit", envelope + ",\"project\":" + nested(10000) + "}", ""},
      {"invalid inside the project", envelope + R"(,"project":{"a":tru}})", ""},
      {"unterminated project", envelope + R"(,"project":{"a":[1})", ""},
      {"bracket inside a string of an unterminated project", envelope + R"(,"project":{"a":"]}"})",
       ""},
      {"invalid number", envelope + R"(,"revision":01})", ""},
      {"invalid literal", envelope + R"(,"contentChanged":ture})", ""},
      {"missing comma", envelope + R"( "revision":1})", ""},
      {"trailing comma", envelope + ",}", ""},
      {"missing colon", envelope + R"(,"revision" 1})", ""},
      {"key not a string", envelope + ",revision:1}", ""},
      {"control character in a key", envelope + ",\"a\tb\":1}", ""},
      {"unclosed envelope", envelope, ""},
      {"trailing garbage", head + " x", ""},
      {"project given twice", envelope + R"(,"project":[1],"project":{"b":2}})", R"({"b":2})"},
      {"project given twice, the first invalid", envelope + R"(,"project":[tru],"project":{}})",
       ""},
      {"project given twice, the last invalid", envelope + R"(,"project":{},"project":[tru]})", ""},
      {"project after its other case", envelope + R"(,"Project":[2],"project":[1]})", "[1]"},
      {"project null after a container", envelope + R"(,"project":[1],"project":null})", "null"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    WriteAll(path, row.text);
    // The whole text read as a tree, for the verdict and its error.
    base::Status whole = ReadJSONFileDecoded(env_, path, kResponseLimit,
                                             [](const json::Value&) { return base::Ok(); });
    // With a reader of the project, the same verdict, error and text; the
    // reader saw the project Do returns, when that is a container.
    for (bool reading : {false, true}) {
      SCOPED_TRACE(reading);
      // The file is written again for each pass because Do removes it.
      WriteAll(path, row.text);
      Request request = Op(kGetJSON);
      std::string seen;
      if (reading) {
        // The reader records the text it was given and returns whether that text is valid JSON.
        request.read_project = [&seen](std::string_view text) {
          seen = text;
          return json::IsValid(text);
        };
      }
      DoResult r = FixedIDClient().Do(base::Context::Background(), "c1", request);
      // The verdict must match the whole-text reading: on success the project keeps its exact
      // text, and on failure Do's error is that reading's error behind BRIDGE_PROTOCOL_ERROR.
      if (whole.ok()) {
        ASSERT_THAT(r, IsOk());
        EXPECT_EQ(r->project, row.project);
        // A project counts as a container when its text starts with a brace or a bracket.
        const bool container =
            !row.project.empty() && (row.project[0] == '{' || row.project[0] == '[');
        // project_read is set only with a reader, a container project, and a row below the depth
        // limit.
        EXPECT_EQ(r->project_read, reading && container && row.read);
        if (r->project_read) {
          EXPECT_EQ(seen, r->project);
        }
      } else {
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().text(), "BRIDGE_PROTOCOL_ERROR: " + whole.error().text());
      }
    }
  }
}

// An answer that holds the request's project again is read as one that
// does not: the same verdict, error text and project text, wherever the
// bytes that match end.
TEST_F(BridgeTest, AnAnswerEchoingTheProjectReadsAsAnyOther) {
  MakeInstance("c1");
  const std::string path = InstanceDir("c1") + "/responses/req-1.json";
  const std::string head = EchoResponse("c1", ",\"ok\":true");
  const std::string envelope = head.substr(0, head.size() - 1);
  auto nested = [](size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  // Builds a 200-entry project whose strings hold brackets, braces and an escaped quote, so a long
  // echo has structure characters inside strings throughout.
  std::string notes = R"({"notes":[)";
  for (int i = 0; i < 200; ++i) {
    notes += (i > 0 ? "," : "") + std::string(R"({"id":"n)") + std::to_string(i) +
             R"(","t":"]}\"{[","v":[1,[2]]})";
  }
  notes += "]}";
  struct Row {
    std::string name;
    std::string request;  // the project sent
    std::string answer;   // what follows "project": in the answer
  };
  // Each answer starts like the sent project and then matches it fully, stops matching partway,
  // differs in white space, or ends early.
  const Row rows[] = {
      {"echoed", R"({"a":[1,{"b":"]}\""}],"c":"x"})", R"({"a":[1,{"b":"]}\""}],"c":"x"}})"},
      {"echoed at length", notes, notes + "}"},
      {"echoed array", R"([1,{"a":"["}])", R"([1,{"a":"["}],"revision":3})"},
      {"echoed with white space", R"({ "a" : [ 1 ] })", R"({ "a" : [ 1 ] } })"},
      {"another project", R"({"a":1})", R"({"a":2}})"},
      {"another project of the same start", R"({"a":1})", R"({"a":{},"b":2}})"},
      {"the echo goes on", R"({"a":1})", R"({"a":1,"b":2}})"},
      {"long echo goes on", notes, notes.substr(0, notes.size() - 1) + R"(,"b":2}})"},
      {"bytes after the echo", R"({"a":1})", R"({"a":1}x})"},
      {"cut short", R"({"a":[1,2]})", R"({"a":[1,)"},
      {"sent with white space after it", "{\"a\":1} ", "{\"a\":1} ,\"revision\":2}"},
      {"sent with white space before it", " {\"a\":1}", " {\"a\":1}}"},
      {"nested far", nested(9997), nested(9997) + "}"},
      {"nested near the limit", nested(9998), nested(9998) + "}"},
      {"nested at the limit", nested(9999), nested(9999) + "}"},
      {"nested to the limit alone", nested(10000), nested(10000) + "}"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    WriteAll(path, envelope + ",\"project\":" + row.answer);
    // plain is the baseline: the same answer read for a request that sent no project.
    DoResult plain = FixedIDClient().Do(base::Context::Background(), "c1", Op(kGetJSON));
    for (bool vouched : {false, true}) {
      SCOPED_TRACE(vouched);
      // The file is written again because the baseline Do removed it.
      WriteAll(path, envelope + ",\"project\":" + row.answer);
      Request sent = Op(kGetJSON);
      sent.project = row.request;
      // Vouching marks the sent project as already valid JSON; the answer must read the same
      // either way.
      sent.project_is_valid_json = vouched;
      DoResult r = FixedIDClient().Do(base::Context::Background(), "c1", sent);
      ASSERT_EQ(r.ok(), plain.ok());
      if (plain.ok()) {
        EXPECT_EQ(r->project, plain->project);
        EXPECT_EQ(r->revision, plain->revision);
      } else {
        EXPECT_EQ(r.error().text(), plain.error().text());
      }
    }
  }
}

TEST_F(BridgeTest, ResponseCannotBeInspected) {
  fs::create_directories(InstanceDir("c1"));
  WriteAll(InstanceDir("c1") + "/responses", "not a folder");
  // A plain file where responses belongs makes the response check fail with an lstat error.
  DoResult r = FixedIDClient().Do(base::Context::Background(), "c1", Op(kGetJSON));
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().text(), StartsWith("BRIDGE_IO_ERROR: inspect response: lstat "));
  // The requests folder is left empty after the failure.
  EXPECT_THAT(Names(InstanceDir("c1") + "/requests"), IsEmpty());
}

TEST_F(BridgeTest, RawMembersKeepTheirJSON) {
  MakeInstance("c1");
  WriteAll(InstanceDir("c1") + "/responses/req-1.json",
           EchoResponse("c1",
                        ",\"OK\":true,\"project\":{ \"z\": 1.50, \"a\": [true] },"
                        "\"payload\":null,\"revision\":-9"));
  DoResult r = FixedIDClient().Do(base::Context::Background(), "c1", Op(kGetJSON));
  ASSERT_THAT(r, IsOk());
  // Numbers such as 1.50 and inner spacing survive because the member's raw text is kept.
  EXPECT_EQ(r->project, R"({ "z": 1.50, "a": [true] })");  // exactly as the plugin wrote it
  EXPECT_TRUE(r->project_is_valid_json);                   // checked as it was read
  // A null payload is kept as the text "null", not as an empty string.
  EXPECT_EQ(r->payload, "null");
  EXPECT_EQ(r->revision, -9);
}

// Both container members keep their exact text, whichever is larger, when
// one is given twice, and with white space around them.
TEST_F(BridgeTest, ContainerMembersKeepTheirExactText) {
  MakeInstance("c1");
  // A bracket padded with 5000 spaces makes one member much longer than the other.
  const std::string big = "[" + std::string(5000, ' ') + "1]";
  struct Row {
    std::string name;
    std::string members;
    std::string project, payload;
  };
  const Row rows[] = {
      {"both", R"("project":{ "z": 1.50 },"payload":[1, 2])", R"({ "z": 1.50 })", "[1, 2]"},
      {"payload larger", R"("project":[],"payload":)" + big, "[]", big},
      {"project larger", R"("payload":{},"project":)" + big, big, "{}"},
      {"same size", R"("project":[1],"payload":[2])", "[1]", "[2]"},
      {"payload alone", R"("payload" : { "a" : [] } )", "", R"({ "a" : [] })"},
      {"project twice", R"("project":{"a":1},"project":[2],"payload":null)", "[2]", "null"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    WriteAll(InstanceDir("c1") + "/responses/req-1.json",
             EchoResponse("c1", ",\"ok\":true," + row.members));
    DoResult r = FixedIDClient().Do(base::Context::Background(), "c1", Op(kGetJSON));
    ASSERT_THAT(r, IsOk());
    EXPECT_EQ(r->project, row.project);
    EXPECT_EQ(r->payload, row.payload);
    // A missing revision reads as 0.
    EXPECT_EQ(r->revision, 0);
  }
}

TEST_F(BridgeTest, BusyResponseIsReadAgainLater) {
  struct Row {
    std::string name;
    FileOp op;
    int first;  // the first failing operation of that kind
    int errnum;
  } rows[] = {
      // Open 1 creates the staged request file.
      {"busy when opened", FileOp::kOpen, 2, EWOULDBLOCK},
      {"busy while read", FileOp::kRead, 1, EAGAIN},
  };
  MakeInstance("c1");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    WriteAll(InstanceDir("c1") + "/responses/req-1.json", EchoResponse("c1"));
    env_.Reset();
    // Three consecutive failures start at the row's first failing operation; the fourth try
    // succeeds.
    for (int n = row.first; n < row.first + 3; ++n) env_.Fail(row.op, n, row.errnum);
    ClientOptions o;
    // A one-millisecond poll interval keeps the retries fast.
    o.poll_interval = std::chrono::milliseconds(1);
    DoResult r = FixedIDClient(o).Do(base::Context::Background(), "c1", Op(kGetJSON));
    ASSERT_THAT(r, IsOk());
    // For opens, opens 2 to 4 fail and the fifth succeeds, giving 2 + 3; for reads, reads 1 to 3
    // fail, giving 1 + 3.
    EXPECT_EQ(env_.Count(row.op), row.first + 3);
    ExpectNoExchangeFiles("c1");
  }
}

// Only busy failures are retried: a refused open of the response (open 2, after staging) or an EIO
// read ends the exchange with a protocol error naming the file.
TEST_F(BridgeTest, ResponseReadFailuresOtherThanBusyEndTheExchange) {
  MakeInstance("c1");
  const std::string response = InstanceDir("c1") + "/responses/req-1.json";
  struct Row {
    std::string name;
    FileOp op;
    int nth;
    int errnum;
    std::string want;
  } rows[] = {
      {"refused open", FileOp::kOpen, 2, EACCES,
       "BRIDGE_PROTOCOL_ERROR: open " + response + ": permission denied"},
      {"failed read", FileOp::kRead, 1, EIO,
       "BRIDGE_PROTOCOL_ERROR: read req-1.json: read " + response + ": input/output error"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    WriteAll(response, EchoResponse("c1"));
    env_.Reset();
    env_.Fail(row.op, row.nth, row.errnum);
    DoResult r = FixedIDClient().Do(base::Context::Background(), "c1", Op(kGetJSON));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), row.want);
    ExpectNoExchangeFiles("c1");
  }
}

TEST_F(BridgeTest, PublishFailuresLeaveNoFiles) {
  MakeInstance("c1");
  const std::string requests = InstanceDir("c1") + "/requests";
  // The staged file name has a suffix after this prefix, so its errors are matched by start and
  // end.
  const std::string staged = requests + "/.tervak-mcp-write-";
  const std::string request = requests + "/req-1.json";
  struct Row {
    std::string name;
    FileOp op;
    int nth;
    int errnum;
    ::testing::Matcher<std::string> want;
  } rows[] = {
      {"staging", FileOp::kOpen, 1, ENOSPC,
       AllOf(StartsWith("BRIDGE_IO_ERROR: publish request: create staged file: open " + staged),
             EndsWith(": no space left on device"))},
      {"flush", FileOp::kSync, 1, EIO,
       AllOf(StartsWith("BRIDGE_IO_ERROR: publish request: sync staged file: sync " + staged),
             EndsWith(": input/output error"))},
      {"rename", FileOp::kRename, 1, EACCES,
       AllOf(StartsWith("BRIDGE_IO_ERROR: publish request: replace destination file: rename " +
                        staged),
             EndsWith(" " + request + ": permission denied"))},
      {"folder flush", FileOp::kSync, 2, EIO,
       ::testing::Eq("BRIDGE_IO_ERROR: publish request: replace destination file: sync " +
                     requests + ": input/output error")},
  };
  // The failures hit, in order, creating the staged file, syncing it, renaming it over req-1.json,
  // and syncing the requests folder (the second sync). Each one yields BRIDGE_IO_ERROR and leaves
  // no file behind.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    env_.Reset();
    env_.Fail(row.op, row.nth, row.errnum);
    DoResult r = FixedIDClient().Do(base::Context::Background(), "c1", Op(kGetJSON));
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.error().text(), row.want);
    EXPECT_EQ(CodeOf(r.error()), "BRIDGE_IO_ERROR");
    ExpectNoExchangeFiles("c1");
  }
}

TEST_F(BridgeTest, TimeLimits) {
  fakeplugin::FakePlugin plugin(FakeConfig("c1"));
  ASSERT_THAT(plugin.Start(), IsOk());
  fakeplugin::Fault silent;
  // A silent fault on every operation ("*") means the plugin never answers.
  silent.silent = true;
  plugin.AddFault("*", silent);

  // The client's own limit. The limits leave the plugin's poller time to see each request
  // on a loaded machine (a sanitizer run), since the count below asserts that it did.
  ClientOptions o;
  o.timeout = std::chrono::milliseconds(300);
  auto start = std::chrono::steady_clock::now();
  DoResult r = MakeClient(o).Do(base::Context::Background(), "c1", Op(kGetJSON));
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "BRIDGE_TIMEOUT: plugin did not respond within 300ms");
  // The client waits out its whole limit before reporting the timeout.
  EXPECT_GE(took, std::chrono::milliseconds(300));
  EXPECT_LT(took, std::chrono::seconds(2));
  ExpectNoExchangeFiles("c1");

  // The caller's earlier deadline; the message names the client's limit.
  base::Context ctx =
      base::Context::WithTimeout(base::Context::Background(), std::chrono::milliseconds(300));
  start = std::chrono::steady_clock::now();
  // The caller's deadline ends the wait after 300 ms, but the message names the default client
  // limit of 5s.
  r = MakeClient().Do(ctx, "c1", Op(kGetJSON));
  took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "BRIDGE_TIMEOUT: plugin did not respond within 5s");
  EXPECT_LT(took, std::chrono::seconds(2));
  ExpectNoExchangeFiles("c1");
  // Both requests reached the plugin before the waits ended.
  EXPECT_EQ(plugin.CountRequests(kGetJSON), 2u);
}

TEST_F(BridgeTest, CancellationIsUncoded) {
  fakeplugin::FakePlugin plugin(FakeConfig("c1"));
  ASSERT_THAT(plugin.Start(), IsOk());
  fakeplugin::Fault silent;
  silent.silent = true;
  plugin.AddFault("*", silent);

  base::Context ctx = base::Context::WithCancel(base::Context::Background());
  std::thread canceller([&] {
    // Cancelling only after the plugin has seen the request means the wait for the response is
    // what gets cancelled.
    plugin.WaitForRequests(1, std::chrono::seconds(5));
    ctx.Cancel();
  });
  DoResult r = MakeClient().Do(ctx, "c1", Op(kGetJSON));
  canceller.join();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "context canceled");
  // A cancellation carries no error code, unlike the coded bridge errors.
  EXPECT_EQ(CodeOf(r.error()), "");
  ExpectNoExchangeFiles("c1");

  // Cancelled before the call: the request is still written and looked for
  // once, then the cancellation ends it.
  r = MakeClient().Do(ctx, "c1", Op(kGetJSON));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "context canceled");
  ExpectNoExchangeFiles("c1");
}

}  // namespace
}  // namespace tervak::bridge::bridge_test
