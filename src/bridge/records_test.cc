/*
 * Tests the identifier and operation checks, the shape of generated UUIDs, coded error texts and
 * their candidate lists, presence and transaction-status JSON, and request encoding. Most tests
 * are tables whose rows are labeled with SCOPED_TRACE so a failure names its case. The encoding
 * tests compare the whole line, or the text after a member key, with exact expected strings. The
 * long-text test instead builds its expectation by parsing the raw text, keeping member order and
 * writing it back. That cross-checks compaction against the writer at many offsets.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/testing/matchers.h"
#include "bridge/bridge.h"
#include "bridge/bridge_testing.h"
#include "json/reader.h"
#include "json/writer.h"

namespace tervak::bridge::bridge_test {
namespace {

using base::testing::HasErrorText;
using base::testing::IsOk;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// ---------------------------------------------------------------------------
// Identifiers, operations and error texts.

TEST(ValidPathIdentifierTest, Table) {
  // Each row pairs an input with the expected verdict. The rows probe both length limits (128
  // passes, 129 fails), the two reserved dot names and the disallowed bytes.
  struct Row {
    std::string name;
    std::string input;
    bool want;
  } rows[] = {
      {"letters digits and marks", "Cordane-1.a_b", true},
      {"single dot", ".", false},
      {"double dot", "..", false},
      {"three dots are a name", "...", true},
      {"empty", "", false},
      {"128 bytes", std::string(128, 'a'), true},
      {"129 bytes", std::string(129, 'a'), false},
      {"space", "a b", false},
      {"slash", "a/b", false},
      {"backslash", "a\\b", false},
      {"non-ASCII letter", "caf\xC3\xA9", false},
      {"NUL", std::string("a\0b", 3), false},
  };
  // SCOPED_TRACE puts the row name in any failure message, so one failing row does not hide the
  // others.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(ValidPathIdentifier(row.input), row.want);
  }
}

// A UUID is 36 characters with hyphens at 8, 13, 18 and 23, '4' at index 14 and one of "89ab" at
// index 19. Only lowercase hex is allowed. Two calls must also differ.
TEST(NewUUIDTest, IsLowerCaseVersion4) {
  base::Result<std::string> a = NewUUID();
  base::Result<std::string> b = NewUUID();
  ASSERT_THAT(a, IsOk());
  ASSERT_THAT(b, IsOk());
  EXPECT_NE(*a, *b);
  ASSERT_EQ(a->size(), 36u);
  for (size_t i : {8u, 13u, 18u, 23u}) EXPECT_EQ((*a)[i], '-');
  EXPECT_EQ((*a)[14], '4');
  EXPECT_NE(std::string("89ab").find((*a)[19]), std::string::npos);
  for (char c : *a) EXPECT_TRUE(c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
}

// Every listed name must be accepted. Upper case, a trailing space and the empty string must be
// rejected.
TEST(OperationsTest, SeventeenNamesComparedExactly) {
  EXPECT_EQ(Operations().size(), 17u);
  for (std::string_view op : Operations()) EXPECT_TRUE(IsAllowedOperation(op)) << op;
  EXPECT_FALSE(IsAllowedOperation("GET_JSON"));
  EXPECT_FALSE(IsAllowedOperation("get_json "));
  EXPECT_FALSE(IsAllowedOperation(""));
}

TEST(ErrorTest, Text) {
  Presence p;
  p.format = "tervak-mcp-instance";
  p.version = 1;
  p.instance_id = "c1";
  p.product = "Cordane";
  p.plugin_version = "2.0";
  p.display_name = "Keys <1>";
  p.writable = true;
  p.updated_at_ms = 5;
  p.lease_until_ms = 9;
  const std::string p_json =
      R"({"format":"tervak-mcp-instance","version":1,"instanceId":"c1","product":"Cordane",)"
      R"("pluginVersion":"2.0","displayName":"Keys \u003c1\u003e","activeSectionName":"",)"
      R"("sectionCount":0,"writable":true,"updatedAtMs":5,"leaseUntilMs":9})";
  // The rows cover a code alone, a code with a message, and candidates with or without a message.
  // An empty message still yields "X_Y: " before the candidates.
  struct Row {
    std::string name;
    Error error;
    std::string want;
  } rows[] = {
      {"code alone", {"X_Y", "", {}}, "X_Y"},
      {"code and message", {"X_Y", "went wrong", {}}, "X_Y: went wrong"},
      {"message and candidates",
       {"X_Y", "pick one", {p, p}},
       "X_Y: pick one; candidates=[" + p_json + "," + p_json + "]"},
      {"candidates without message", {"X_Y", "", {p}}, "X_Y: ; candidates=[" + p_json + "]"},
  };
  // Error::Text and MakeError(...).text() must give the same string for every row.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.error.Text(), row.want);
    EXPECT_EQ(MakeError(row.error).text(), row.want);
  }
}

TEST(ErrorTest, StaysReachableWhenWrapped) {
  // Wrapping adds a "c1: " prefix, but the code and message stay reachable through FindCoded.
  base::Error wrapped = base::Error::Wrap("c1", MakeError("TRANSACTION_NOT_FOUND", "gone"));
  EXPECT_EQ(wrapped.text(), "c1: TRANSACTION_NOT_FOUND: gone");
  ASSERT_NE(wrapped.FindCoded(), nullptr);
  EXPECT_EQ(wrapped.Code(), "TRANSACTION_NOT_FOUND");
  EXPECT_EQ(wrapped.FindCoded()->message(), "gone");
  // An uncoded error has no coded part at all.
  EXPECT_EQ(base::Error("plain").FindCoded(), nullptr);
}

TEST(ErrorTest, CandidatesStayReachableThroughWrapsAndCopies) {
  Presence a;
  a.instance_id = "c1";
  Presence b;
  b.instance_id = "c2";
  base::Error selection = MakeError("INSTANCE_SELECTION_REQUIRED", "pick one", {a, b});
  // Wrap receives a copy of `selection`. The address check below shows both copies share one
  // candidate list.
  base::Error copy = base::Error::Wrap("set", selection);
  std::vector<std::string> ids;
  for (const Presence& p : CandidatesOf(copy)) ids.push_back(p.instance_id);
  EXPECT_EQ(ids, (std::vector<std::string>{"c1", "c2"}));
  // The list is shared, not copied, by the copies of the error.
  EXPECT_EQ(&CandidatesOf(copy), &CandidatesOf(selection));

  // A coded error made without candidates, and a plain error, both return the empty list.
  EXPECT_TRUE(CandidatesOf(MakeError("INVALID_PATCH", "bad")).empty());
  EXPECT_TRUE(CandidatesOf(base::Error("plain")).empty());
  // Another package's attachment is never read as a candidate list.
  base::Error tagged = base::Error::Tagged("t", "x", base::Attachment::Of(std::vector<int>{1}));
  EXPECT_TRUE(CandidatesOf(base::Error::Wrap("w", tagged)).empty());
}

// Setting every optional member shows each one is written when set, in ToJSON's fixed order.
TEST(PresenceTest, OptionalMembersWrittenOnlyWhenSet) {
  Presence p;
  p.instance_name = "n";
  p.role_id = "r";
  p.instrument_id = "i";
  p.read_only_reason = "why";
  // A negative revision is non-zero, so it must appear.
  p.revision = -3;
  p.content_revision = "cr";
  base::Result<std::string> s = json::Write(ToJSON(p));
  ASSERT_THAT(s, IsOk());
  EXPECT_EQ(*s,
            R"({"format":"","version":0,"instanceId":"","product":"","pluginVersion":"",)"
            R"("displayName":"","instanceName":"n","roleId":"r","instrumentId":"i",)"
            R"("activeSectionName":"","sectionCount":0,"writable":false,"readOnlyReason":"why",)"
            R"("revision":-3,"contentRevision":"cr","updatedAtMs":0,"leaseUntilMs":0})");
}

TEST(TransactionStatusTest, DecodesLenientlyKeepingDocuments) {
  // The input mixes a capitalized "Phase", an unknown member, a spaced currentJson and a null
  // nextJson. It checks lenient matching and that raw text is kept verbatim.
  base::Result<TransactionStatus> s = DecodeTransactionStatus(
      R"({"Phase":"prepared","leaseUntilMs":7,"currentRevision":3,"currentJson":{ "a": 1 },)"
      R"("nextJson":null,"somethingNew":[1]})");
  ASSERT_THAT(s, IsOk());
  EXPECT_EQ(s->phase, "prepared");
  EXPECT_EQ(s->lease_until_ms, 7);
  EXPECT_EQ(s->current_revision, 3);
  EXPECT_EQ(s->current_json, R"({ "a": 1 })");
  EXPECT_EQ(s->next_json, "null");
  // transactionId is absent from the input, so it stays empty.
  EXPECT_EQ(s->transaction_id, "");

  // Leniency does not extend to types: a string where an integer is expected is an error.
  EXPECT_THAT(
      DecodeTransactionStatus(R"({"currentRevision":"3"})"),
      HasErrorText("json: cannot unmarshal string into field currentRevision of type int64"));
  // Two top-level values are refused by the parser before decoding starts.
  EXPECT_THAT(DecodeTransactionStatus(R"({} {})"),
              HasErrorText(HasSubstr("after top-level value")));
}

// ---------------------------------------------------------------------------
// Request encoding.

TEST(EncodeRequestTest, KeyOrderAndOmittedMembers) {
  // With no optional members set, the line holds exactly the seven envelope members.
  Request r;
  r.format = "tervak-mcp-request";
  r.version = 1;
  r.request_id = "id";
  r.instance_id = "c1";
  r.operation = "get_json";
  r.created_at_ms = 10;
  r.expires_at_ms = 20;
  EXPECT_THAT(
      EncodeRequest(r),
      base::testing::IsOkAndHolds(
          R"({"format":"tervak-mcp-request","version":1,"requestId":"id",)"
          R"("instanceId":"c1","operation":"get_json","createdAtMs":10,"expiresAtMs":20})"));

  // Every optional member is now set. Note expected_revision is 0, which must still be written.
  r.operation = "prepare_set";
  r.expected_revision = 0;
  r.project = "{ \"b\": [1, 2.50],\n \"a\": \"<&> \\u0041 \xE2\x80\xA8\" }";
  r.payload = " {} ";
  r.transaction_id = "t";
  r.change_id = "ch";
  EXPECT_THAT(
      EncodeRequest(r),
      base::testing::IsOkAndHolds(
          R"({"format":"tervak-mcp-request","version":1,"requestId":"id","instanceId":"c1",)"
          R"("operation":"prepare_set","createdAtMs":10,"expiresAtMs":20,"expectedRevision":0,)"
          R"("project":{"b":[1,2.50],"a":"\u003c\u0026\u003e \u0041 \u2028"},"payload":{},)"
          R"("transactionId":"t","changeId":"ch"})"));
}

// Raw members are compacted in runs; these are the places where a run
// stops: escapes (a quote or backslash that does not end the string),
// white space inside and outside strings, and multi-byte characters that
// only look like the escaped line separators.
TEST(EncodeRequestTest, CompactsRawMembersAtEveryStop) {
  struct Case {
    std::string raw, want;
  };
  // Each case is a raw payload and its compacted form. Quotes and backslashes inside strings must
  // not end a run early, and white space inside strings must survive.
  const std::vector<Case> cases = {
      {R"({"k":"a\"<b" })", R"({"k":"a\"\u003cb"})"},
      {R"([ "\\" , "x\\\"" , 1 ])", R"(["\\","x\\\"",1])"},
      {"{\"e\":\"\xE2\x82\xAC \xE2\x80\xA9\xE2\x80\xA8x\"}", R"({"e":"€ \u2029\u2028x"})"},
      {"{\"s\":\" a\\tb \"}\n", R"({"s":" a\tb "})"},
      {R"("&>")", R"("\u0026\u003e")"},
      {" 12 ", "12"},
  };
  // Only the payload is set, so the expected text is whatever follows the payload key up to the
  // closing brace.
  for (const Case& c : cases) {
    Request r;
    r.payload = c.raw;
    base::Result<std::string> line = EncodeRequest(r);
    ASSERT_TRUE(line.ok()) << c.raw;
    const std::string_view tail = R"(,"payload":)";
    const size_t at = line->find(tail);
    ASSERT_NE(at, std::string::npos) << *line;
    EXPECT_EQ(line->substr(at + tail.size()), c.want + "}") << c.raw;
  }
}

// A project vouched for as valid is not checked, but goes into the line
// exactly as a checked one does.
TEST(EncodeRequestTest, AVouchedProjectIsWrittenAsACheckedOne) {
  // Each text is encoded twice, once vouched and once checked. Both must produce byte-identical
  // lines.
  for (const char* raw :
       {R"({"k":"a\"<b" })", "{\"s\":\" a\\tb \xE2\x80\xA8\"}\n", R"([ "\\" , 1 , {"x":null} ])"}) {
    SCOPED_TRACE(raw);
    Request checked;
    checked.operation = "set_json";
    checked.project = raw;
    Request vouched = checked;
    vouched.project_is_valid_json = true;
    EXPECT_EQ(*EncodeRequest(vouched), *EncodeRequest(checked));
  }
}

// Long raw texts are looked at in blocks: white space, escapes and the
// characters compaction escapes, at every offset around a block's end and
// inside and outside strings, come out as the writer writes the text read
// in member order (which these texts' escapes allow).
TEST(EncodeRequestTest, CompactsLongRawTextsAsTheWriterWrites) {
  // Each feature places white space, escapes or escaped characters at a different spot relative to
  // the padding.
  const std::vector<std::string> features = {
      R"("k":"a b")",
      R"("k" : 1)",
      "\"k\":\n[1,2]",
      "\"k\":[1,\t2]",
      "\"k\":[1,2]\r",
      R"("k":"q\"<","t":")" + std::string(70, 'y') + "\"",
      R"("k":"x<y>&z")",
      R"("k":"x&z")",
      "\"k\":\"\xE2\x80\xA8\xE2\x80\xA9\"",
      "\"k\":\"\xE2\x82\xAC\xE2\x80\x99 \"",
      R"("k":"q\"{[ \\","l":"\\")",
      R"("k":"\\\"}] ", "m":[{"n":" "}])",
      R"("k\"":{"a":[[],{}]} )",
  };
  for (const std::string& feature : features) {
    // Padding from 0 to 139 'x' bytes moves each feature across every offset near a block's end.
    for (size_t pad = 0; pad < 140; ++pad) {
      const std::string raw = "{\"p\":\"" + std::string(pad, 'x') + "\"," + feature + "}";
      SCOPED_TRACE(raw);
      // The reference output is the writer's output for the parsed tree with member order kept.
      json::Value tree = *json::Parse(raw);
      json::KeepMemberOrder(tree);
      const std::string want = *json::Write(tree);
      // Vouched and checked projects must both match the same reference.
      for (bool vouched : {false, true}) {
        Request r;
        r.project = raw;
        r.project_is_valid_json = vouched;
        base::Result<std::string> line = EncodeRequest(r);
        ASSERT_THAT(line, IsOk());
        const std::string_view head = R"(,"project":)";
        const size_t at = line->find(head);
        ASSERT_NE(at, std::string::npos);
        EXPECT_EQ(line->substr(at + head.size()), want + "}");
      }
    }
  }
}

// A truncated object fails as a project. Two top-level values fail as a payload. The project is
// cleared first so the payload's error is the one reported.
TEST(EncodeRequestTest, RefusesInvalidRawJSON) {
  Request r;
  r.project = "{\"a\":";
  EXPECT_THAT(EncodeRequest(r), HasErrorText(StartsWith("json: invalid project: ")));
  r.project.clear();
  r.payload = "{} {}";
  EXPECT_THAT(EncodeRequest(r), HasErrorText(StartsWith("json: invalid payload: ")));
}

}  // namespace
}  // namespace tervak::bridge::bridge_test
