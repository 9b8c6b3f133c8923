/*
 * Tests the confirmation layer: the canonical record and SHA-256 digest of a protected operation,
 * the digest of candidate JSON, ID normalization, the keyed request state, and the
 * RequireConfirmation gate. A first call with no state consults the approval store through
 * Services::approvals once; an unused approval yields a result carrying one elicitation form plus
 * a state bound to the operation's digest. A retry carrying a valid state for the same digest is
 * decided by the form answer alone. A state for another digest is ignored for modern peers but is
 * an error for legacy ones. State checks assume the process-wide key stays fixed while the tests
 * run.
 */
#include "server/confirmation.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "approval/approval.h"
#include "base/crypto.h"
#include "base/strings.h"
#include "base/testing/matchers.h"
#include "json/reader.h"
#include "json/writer.h"
#include "platform/env_testing.h"

namespace tervak::server {
namespace {

using base::testing::HasErrorText;
using base::testing::IsOk;
using base::testing::IsOkAndHolds;
using json::Value;

// Writes a value as compact JSON text so it can be compared with a literal; the write result is
// dereferenced as though it always succeeds.
std::string W(const Value& v) { return *json::Write(v); }

// The expected digests were computed apart from this code, as
// printf '%s' '<record>' | sha256sum.
TEST(ConfirmationDigestTest, GoldenRecordOfEachProtectedOperation) {
  // One golden case: the operation, the exact record bytes ConfirmationRecord must produce, and
  // the hex SHA-256 of those bytes.
  struct Row {
    std::string name;
    ProtectedOperation op;
    std::string record;
    std::string digest;
  };
  // base::Quote escapes the quote and tab as \" and \t, so in the record's JSON those backslashes
  // are escaped again: a"b<tab>c becomes \"a\\\"b\\tc\" inside the summary.
  const std::string quoted_odd = base::Quote("a\"b\tc");
  const std::vector<Row> rows = {
      {"update_project: targets trimmed, <>& escaped",
       {"update_project",
        {" Cordane ", "R&B <1>"},
        "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08",
        "2c26b46b68ffc68ff99b453c1d30413413422d706483bfa0f98a5e886266e7ae",
        {},
        "Replace saved Cordane project " + base::Quote("R&B <1>") + "?"},
       R"({"operation":"update_project","targetIds":["Cordane","R\u0026B \u003c1\u003e"],)"
       R"("expectedRevision":"9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08",)"
       R"("candidateDigest":"2c26b46b68ffc68ff99b453c1d30413413422d706483bfa0f98a5e886266e7ae",)"
       R"("summary":"Replace saved Cordane project \"R\u0026B \u003c1\u003e\"?"})",
       "b7897fa7ecbeaabe93a0f5bf86a29914cfe9b94ab7a1d823e4a28caa28cc093b"},
      {"update_project from the live instance: an odd ID through %q",
       {"update_project",
        {"Pulvo", "a\"b\tc"},
        "ABC",
        "fcde2b2edba56bf408601fb721fe9b5c338d10ee429ea04fae5511b68fbf8fb9",
        {},
        "Replace saved Pulvo project " + quoted_odd + " with the live instance?"},
       R"({"operation":"update_project","targetIds":["Pulvo","a\"b\tc"],"expectedRevision":"ABC",)"
       R"("candidateDigest":"fcde2b2edba56bf408601fb721fe9b5c338d10ee429ea04fae5511b68fbf8fb9",)"
       R"("summary":"Replace saved Pulvo project \"a\\\"b\\tc\" with the live instance?"})",
       "2ea62a1637be5814581a8d29a0142b3046895ab35f27b331fd8cebc036b16071"},
      {"delete_project: blank targets give [], no revision",
       {"delete_project",
        {"  ", "\u3000", ""},
        "",
        "",
        {},
        "Permanently delete saved Arvelo project " + base::Quote("  ") + "?"},
       R"({"operation":"delete_project","targetIds":[],)"
       R"("summary":"Permanently delete saved Arvelo project \"  \"?"})",
       "6feaffaa65984cc21f524c22a0156fff4725f9ddba08acdfb33b0780e39e0e7d"},
      {"create_pulvo_output_profile",
       {"create_pulvo_output_profile",
        {"pulvo-1"},
        "",
        "b5bb9d8014a0f9b1d61e21e796d78dccdf1352f23cd32812f4850b878ae4944c",
        {},
        "Create and immediately activate this Pulvo MIDI output profile?"},
       R"({"operation":"create_pulvo_output_profile","targetIds":["pulvo-1"],)"
       R"("candidateDigest":"b5bb9d8014a0f9b1d61e21e796d78dccdf1352f23cd32812f4850b878ae4944c",)"
       R"("summary":"Create and immediately activate this Pulvo MIDI output profile?"})",
       "760791b81297b6c75f7a82866fc0cc406f3d4ed2bd5ba8ee10223f308da4bd63"},
      {"update_pulvo_output_profile: affected instances",
       {"update_pulvo_output_profile",
        {"pulvo-1", "kit-a"},
        "r2",
        "7d865e959b2466918c9863afca942d0fb89d7c9ac0c99bafc3749504ded97730",
        {"pulvo-1", "pulvo-2"},
        "Update active Pulvo output profile " + base::Quote("kit-a") + " on 2 live instance(s)?"},
       R"({"operation":"update_pulvo_output_profile","targetIds":["pulvo-1","kit-a"],)"
       R"("expectedRevision":"r2",)"
       R"("candidateDigest":"7d865e959b2466918c9863afca942d0fb89d7c9ac0c99bafc3749504ded97730",)"
       R"("affectedInstanceIds":["pulvo-1","pulvo-2"],)"
       R"("summary":"Update active Pulvo output profile \"kit-a\" on 2 live instance(s)?"})",
       "ae4dd2bafc7c4341764d85934c7189adcbfaa683d60533817cd01b6ecb471fac"},
      {"delete_pulvo_output_profile: no candidate",
       {"delete_pulvo_output_profile",
        {"pulvo-1", "kit-a", "factory-gm"},
        "r3",
        "",
        {"pulvo-2"},
        "Delete Pulvo output profile " + base::Quote("kit-a") + ", replace it with " +
            base::Quote("factory-gm") + " where active, and affect 1 live instance(s)?"},
       R"({"operation":"delete_pulvo_output_profile","targetIds":["pulvo-1","kit-a","factory-gm"],)"
       R"("expectedRevision":"r3","affectedInstanceIds":["pulvo-2"],)"
       R"("summary":"Delete Pulvo output profile \"kit-a\", replace it with \"factory-gm\" where )"
       R"(active, and affect 1 live instance(s)?"})",
       "f57022affc33913ca9f7db6536dcc8e94f542c0791b671fc20f24eb206f30b0b"},
      {"set_pulvo_active_output_profile: targets and summary only",
       {"set_pulvo_active_output_profile",
        {"pulvo-1", "kit-b"},
        "",
        "",
        {},
        "Change the active Pulvo output profile from " + base::Quote("kit-a") + " to " +
            base::Quote("kit-b") + "?"},
       R"({"operation":"set_pulvo_active_output_profile","targetIds":["pulvo-1","kit-b"],)"
       R"("summary":"Change the active Pulvo output profile from \"kit-a\" to \"kit-b\"?"})",
       "2da2bc23cf4cc391a538d459c1d3165e491d4c8634360c33cafa98a3800fe2b5"},
  };
  // SCOPED_TRACE puts the row name on any failure, so one broken operation is named rather than
  // just a loop index.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // IsOkAndHolds checks both that the call succeeded and that the bytes match exactly; a key
    // reordered or an escape changed fails here before the digest check.
    EXPECT_THAT(ConfirmationRecord(row.op), IsOkAndHolds(row.record));
    EXPECT_THAT(ConfirmationDigest(row.op), IsOkAndHolds(row.digest));
  }
}

// Each field that reaches the record must change the digest, while changes the record normalizes
// away must not.
TEST(ConfirmationDigestTest, AnyChangeThatReachesTheRecordChangesIt) {
  const ProtectedOperation base_op{"update_project",
                                   {"Cordane", "demo"},
                                   "abc",
                                   "",
                                   {},
                                   "Replace saved Cordane project \"demo\"?"};
  // The Result is dereferenced unchecked; the base operation is assumed to be recordable.
  const std::string base_digest = *ConfirmationDigest(base_op);
  // Two calls on the same operation must agree, so the digest depends on nothing but the
  // operation.
  EXPECT_EQ(*ConfirmationDigest(base_op), base_digest) << "same call, same digest";

  // Each row edits one field of a fresh copy; the function pointer takes only captureless lambdas.
  struct Row {
    std::string name;
    void (*change)(ProtectedOperation&);
  } rows[] = {
      {"revision letter case", [](ProtectedOperation& o) { o.expected_revision = "ABC"; }},
      {"space in the summary's ID",
       [](ProtectedOperation& o) { o.summary = "Replace saved Cordane project \"demo \"?"; }},
      {"operation", [](ProtectedOperation& o) { o.operation = "delete_project"; }},
      {"target order", [](ProtectedOperation& o) { std::swap(o.target_ids[0], o.target_ids[1]); }},
      {"candidate", [](ProtectedOperation& o) { o.candidate_digest = "00"; }},
      {"affected instances", [](ProtectedOperation& o) { o.affected_instance_ids = {"x"}; }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A copy per row, so the edits never accumulate and each row differs from the base in one
    // field only.
    ProtectedOperation op = base_op;
    row.change(op);
    // Revision case, one space in the summary, and target order all count: nothing is case-folded,
    // summaries are not trimmed, and targets are not sorted.
    EXPECT_NE(*ConfirmationDigest(op), base_digest);
  }
  // Blank targets are dropped, not kept, so padding them in is no change.
  ProtectedOperation padded = base_op;
  // Trimming turns " Cordane" and "demo\n" into the base IDs, and the empty entry is dropped, so
  // the normalized list is the same ["Cordane","demo"].
  padded.target_ids = {" Cordane", "", "demo\n"};
  EXPECT_EQ(*ConfirmationDigest(padded), base_digest);
}

// CandidateDigest hashes compact JSON. An ordered object keeps its Append order, while a parsed
// free object has its keys sorted. An absent key and a key holding "" give different bytes and so
// different digests.
TEST(CandidateDigestTest, CompactCanonicalBytes) {
  struct Row {
    std::string name;
    Value value;
    std::string digest;  // of the bytes in the comment
  };
  // MakeOrderedObject keeps keys in Append order; the expected bytes in the comments depend on
  // that order.
  Value absent = Value::MakeOrderedObject();
  absent.Append("product", "Pulvo");
  absent.Append("projectId", "p");
  Value empty = Value::MakeOrderedObject();
  empty.Append("product", "Pulvo");
  empty.Append("projectId", "p");
  empty.Append("name", "");
  std::vector<Row> rows;
  // {"product":"Pulvo","projectId":"p"}
  rows.push_back({"record, name absent", std::move(absent),
                  "70436ac9f1ccf7f527990a8d0fe94e24447325becea0eb6a8d68c9611568d8be"});
  // {"product":"Pulvo","projectId":"p","name":""}
  rows.push_back({"record, name empty", std::move(empty),
                  "13d1994815f6aeb38644743958a3a67693c4f20c95427ae8c8bd7727544a782e"});
  // {"a":1,"b":[true,null],"z":"\u003c"}: a free object's keys sorted
  rows.push_back({"free object", *json::Parse(R"({ "z": "<", "b": [true, null], "a": 1 })"),
                  "64247a40c33200f5eeb8c388323246e6349b97c89b51075055bb171d45212a92"});
  // Each value is checked twice: as a tree, and as text wrapped by Value::Raw.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_THAT(CandidateDigest(row.value), IsOkAndHolds(row.digest));
    // The same content as canonical text the caller already holds.
    EXPECT_THAT(CandidateDigest(Value::Raw(*json::Write(row.value))), IsOkAndHolds(row.digest));
  }
  // NaN cannot be written as JSON; the writer's error comes back unchanged instead of a digest.
  EXPECT_THAT(CandidateDigest(Value::Double(std::nan(""))),
              HasErrorText("json: unsupported value: NaN"));
}

// Whitespace is trimmed at both ends, including tab, newline and a non-breaking space; entries
// left empty are dropped and the survivors keep their order.
TEST(NormalizedIDsTest, TrimsDropsBlanksKeepsOrder) {
  EXPECT_EQ(NormalizedIDs({" b ", "", "a", "\t\n", "\u00a0c"}),
            (std::vector<std::string>{"b", "a", "c"}));
  EXPECT_EQ(NormalizedIDs({}), std::vector<std::string>{});
}

// ---------------------------------------------------------------------------
// Request state.

const std::string kDigestA(64, 'a');
// Two distinct 64-character hex strings, the length of a SHA-256 hex digest, so states issued for
// them differ only through the digest.
const std::string kDigestB(64, 'b');

// Casting to unsigned char keeps std::toupper defined for bytes above 127; only ASCII letters
// change.
std::string Upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
  return s;
}

TEST(ConfirmationStateTest, ValidOnlyForItsDigestUnderThisKey) {
  // ASSERT stops the test if no key could be made, since every state below depends on it.
  ASSERT_THAT(MakeConfirmationStateKey(), IsOk());
  const std::string state = *ConfirmationState(kDigestA);
  // 129 characters: the 64-character digest, a dot, then a 64-digit hex HMAC-SHA256 of the digest.
  ASSERT_EQ(state.size(), 64u + 1 + 64);
  ASSERT_EQ(state.substr(0, 65), kDigestA + ".");
  const std::string mac = state.substr(65);
  // States are issued in lower-case hex only, though validation below also accepts upper case.
  EXPECT_EQ(mac.find_first_not_of("0123456789abcdef"), std::string::npos);
  // Issuing twice gives the same state, so the key is fixed for the life of the process.
  EXPECT_EQ(*ConfirmationState(kDigestA), state) << "one key per process";

  // Each row is a state and the digest it is checked against. Upper-case hex is accepted. A MAC
  // under another key, a state for another digest, a MAC cut by two or one digits or given one
  // extra, a non-hex digit, a dash instead of the dot, a bare digest, an empty string and one
  // changed last digit are all rejected.
  struct Row {
    std::string name;
    std::string state;
    std::string digest;
    bool valid;
  } rows[] = {
      {"as issued", state, kDigestA, true},
      {"upper-case hex", kDigestA + "." + Upper(mac), kDigestA, true},
      {"another key", kDigestA + "." + base::HMACSHA256Hex(std::string(32, 'k'), kDigestA),
       kDigestA, false},
      {"another digest", state, kDigestB, false},
      {"another digest's state", *ConfirmationState(kDigestB), kDigestA, false},
      {"truncated", state.substr(0, state.size() - 2), kDigestA, false},
      {"odd length", state.substr(0, state.size() - 1), kDigestA, false},
      {"one extra digit", state + "0", kDigestA, false},
      {"not hex", kDigestA + "." + std::string(63, '0') + "g", kDigestA, false},
      {"no dot", kDigestA + "-" + mac, kDigestA, false},
      {"digest alone", kDigestA, kDigestA, false},
      {"empty", "", kDigestA, false},
      {"one flipped bit", kDigestA + "." + mac.substr(0, 63) + (mac[63] == '0' ? "1" : "0"),
       kDigestA, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // ValidConfirmationState returns a plain bool; no case tells why a state was refused.
    EXPECT_EQ(ValidConfirmationState(row.state, row.digest), row.valid);
  }
}

// ---------------------------------------------------------------------------
// The gate.

const ProtectedOperation kDelete{"delete_project",
                                 {"Cordane", "demo"},
                                 "",
                                 "",
                                 {},
                                 "Permanently delete saved Cordane project \"demo\"?"};

// Services whose approval store answers `used` (or fails) and counts calls.
struct FakeApprovals {
  // How many times the approval store was consulted; tests use it to prove whether the gate looked
  // at the store at all.
  int calls = 0;
  // The answer every lookup returns: true means an approval was used, false means none, and an
  // error stands for a failing store.
  base::Result<bool> answer = false;
  // The digest passed on the last lookup, to check the gate asks about the operation's own digest.
  std::string last_digest;

  // Only approvals is set in the returned Services. The lambda captures this, so this object must
  // outlive every call made through those Services.
  Services Make() {
    Services s;
    s.approvals = [this](std::string_view digest) -> base::Result<bool> {
      ++calls;
      last_digest = std::string(digest);
      return answer;
    };
    return s;
  }
};

// A delete_project call with no state and no responses; modern selects the modern era and its
// protocol version, otherwise the legacy era.
mcp::CallToolRequest Request(bool modern = true) {
  mcp::CallToolRequest r;
  r.name = "delete_project";
  r.peer.era = modern ? mcp::Era::kModern : mcp::Era::kLegacy;
  r.peer.protocol_version = modern ? "2026-07-28" : "2025-11-25";
  return r;
}

// An empty answer means no response under kConfirmationInputKey at all, which differs from an
// answer that parses to something unusable; a non-empty answer must be valid JSON, since the parse
// is dereferenced.
mcp::CallToolRequest Answered(std::string_view answer, std::string state, bool modern = true) {
  mcp::CallToolRequest r = Request(modern);
  if (!answer.empty()) {
    r.input_responses.Set(kConfirmationInputKey, *json::Parse(answer));
  }
  r.request_state = std::move(state);
  return r;
}

// With no state and no approval, the gate returns a result instead of going on: no content, no
// error, one form, and a state the client must send back.
TEST(RequireConfirmationTest, FirstCallAsksForTheExactForm) {
  FakeApprovals approvals;
  auto asked = RequireConfirmation(Request(), approvals.Make(), kDelete);
  ASSERT_THAT(asked, IsOk());
  ASSERT_TRUE(asked->has_value());
  const mcp::CallToolResult& result = **asked;
  const std::string digest = *ConfirmationDigest(kDelete);
  EXPECT_TRUE(result.content.empty());
  EXPECT_FALSE(result.is_error);
  // The returned state is ConfirmationState of the operation's digest, so a retry is tied to this
  // exact operation.
  EXPECT_EQ(result.request_state, *ConfirmationState(digest));
  ASSERT_EQ(result.input_requests.size(), 1u);
  EXPECT_EQ(result.input_requests[0].first, "tervak-human-confirmation");
  EXPECT_EQ(result.input_requests[0].second.method, "elicitation/create");
  // The raw literal's \n and the escaped "\\n" both stand for the two characters backslash and n,
  // which is how the writer escapes a newline inside a JSON string.
  EXPECT_EQ(W(result.input_requests[0].second.params),
            R"({"mode":"form","message":"Permanently delete saved Cordane project \"demo\"?\n)"
            "Approval digest: " +
                digest +
                "\\nIf this client cannot elicit confirmation, approve out of band with: "
                "tervak-mcp approve " +
                digest +
                R"(","requestedSchema":{"type":"object","properties":{"confirm":)"
                R"({"type":"boolean","description":"Confirm this exact Tervak operation"}},)"
                R"("required":["confirm"]}})");
  EXPECT_EQ(result.input_requests[0].second.next_step,
            "To go on, a person approves it with that command at a terminal; then repeat the "
            "same call within five minutes.");
  // The store was consulted exactly once, with this operation's digest, before the form was asked.
  EXPECT_EQ(approvals.calls, 1);
  EXPECT_EQ(approvals.last_digest, digest);
}

// The question is kept exactly when the form is asked, for `approve` to
// show, in the approval store's folder.
TEST(RequireConfirmationTest, TheAskedQuestionIsKeptBesideTheApprovals) {
  // Padded targets show that the kept question records the normalized IDs, not the raw ones.
  ProtectedOperation op = kDelete;
  op.target_ids = {" Cordane", "", "demo "};
  const std::string digest = *ConfirmationDigest(op);
  const std::string accept = R"({"action":"accept","content":{"confirm":true}})";
  platform::testing::MemEnv env;
  // The store works on an in-memory file system; UseApprovalStore wires it into the services, so
  // asking and approving both go through files under /data/approvals.
  auto store = std::make_shared<approval::Store>(env, "/data/approvals");
  Services services;
  UseApprovalStore(services, store);

  auto asked = RequireConfirmation(Request(), services, op);
  ASSERT_THAT(asked, IsOk());
  ASSERT_TRUE(asked->has_value());
  // Pending(digest) reads back what was kept when the form was asked: the summary, the operation
  // name and the normalized targets.
  base::Result<std::optional<approval::PendingRequest>> pending = store->Pending(digest);
  ASSERT_TRUE(pending.ok() && pending->has_value());
  EXPECT_EQ((*pending)->question, "Permanently delete saved Cordane project \"demo\"?");
  EXPECT_EQ((*pending)->operation, "delete_project");
  EXPECT_EQ((*pending)->target_ids, (std::vector<std::string>{"Cordane", "demo"}));
  // No approval file exists after asking; only an explicit Grant creates one.
  EXPECT_FALSE(env.Contents(store->Path(digest)).has_value()) << "asking approves nothing";

  // An answered form and a used approval ask nothing, so they record nothing.
  ASSERT_THAT(env.RemoveFile(store->PendingPath(digest)), IsOk());
  ASSERT_THAT(RequireConfirmation(Answered(accept, *ConfirmationState(digest)), services, op),
              IsOk());
  // The granted approval is used by the next plain call, which goes on without a form; the empty
  // folder afterwards shows that using it also removed its file.
  ASSERT_THAT(store->Grant(digest, "explicit CLI approval"), IsOk());
  auto approved = RequireConfirmation(Request(), services, op);
  ASSERT_THAT(approved, IsOk());
  EXPECT_FALSE(approved->has_value());
  EXPECT_THAT(env.FilesUnder("/data"), ::testing::IsEmpty());

  // A question that cannot be kept does not hold the form back.
  services.confirmations_asked = [](std::string_view, const ProtectedOperation&) {
    return base::Status(base::Error("disk full"));
  };
  auto still = RequireConfirmation(Request(), services, op);
  ASSERT_THAT(still, IsOk());
  EXPECT_TRUE(still->has_value());
}

// Default Services have no approvals callback; the gate then skips the out-of-band check and asks
// the form.
TEST(RequireConfirmationTest, NoApprovalStoreStillAsks) {
  auto asked = RequireConfirmation(Request(), Services{}, kDelete);
  ASSERT_THAT(asked, IsOk());
  EXPECT_TRUE(asked->has_value());
}

// With a valid state, only action exactly "accept" with content.confirm the JSON boolean true lets
// the call go on. Every other answer, including no response at all, is refused, in both eras, and
// the approval store is not consulted as a fallback.
TEST(RequireConfirmationTest, AnswerToThisDigestDecidesAlone) {
  const std::string state = *ConfirmationState(*ConfirmationDigest(kDelete));
  struct Row {
    std::string name;
    std::string answer;  // empty: no response under the key
    bool go_on;
  } rows[] = {
      {"accept, true", R"({"action":"accept","content":{"confirm":true}})", true},
      {"accept, false", R"({"action":"accept","content":{"confirm":false}})", false},
      {"accept, \"true\"", R"({"action":"accept","content":{"confirm":"true"}})", false},
      {"accept, no confirm", R"({"action":"accept","content":{}})", false},
      {"accept, no content", R"({"action":"accept"})", false},
      {"Accept", R"({"action":"Accept","content":{"confirm":true}})", false},
      {"decline", R"({"action":"decline"})", false},
      {"cancel", R"({"action":"cancel"})", false},
      {"not an elicitation result", R"(["accept"])", false},
      {"none", "", false},
  };
  for (const Row& row : rows) {
    for (bool modern : {true, false}) {
      SCOPED_TRACE(row.name + (modern ? " (modern)" : " (legacy)"));
      // A valid approval waits in the store: it is neither consulted nor
      // used up once the person has answered the form.
      platform::testing::MemEnv env;
      // A fresh file system per row and era, so an approval used in one case cannot hide a lookup
      // in the next.
      approval::Store store(env, "/data/approvals");
      ASSERT_THAT(store.Grant(*ConfirmationDigest(kDelete), "explicit CLI approval"), IsOk());
      Services services;
      // Wiring lookups to Consume means any consultation would delete the granted file, which the
      // check below would catch.
      services.approvals = [&store](std::string_view d) { return store.Consume(d); };
      auto r = RequireConfirmation(Answered(row.answer, state, modern), services, kDelete);
      if (row.go_on) {
        ASSERT_THAT(r, IsOk());
        EXPECT_FALSE(r->has_value());
      } else {
        EXPECT_THAT(r,
                    HasErrorText("human confirmation was declined or invalid; no change was made"));
      }
      // The approval file is still present, proving an answered form never consulted the store.
      EXPECT_TRUE(env.Contents(store.Path(*ConfirmationDigest(kDelete))).has_value());
    }
  }
}

// Without a state, the store decides: a used approval goes on, none asks a form, and a store
// failure is returned with the prefix "check out-of-band approval: ".
TEST(RequireConfirmationTest, OutOfBandApproval) {
  struct Row {
    std::string name;
    base::Result<bool> answer;
    bool go_on;
    std::string error;  // when not empty
  } rows[] = {
      {"used", true, true, ""},
      {"none", false, false, ""},
      {"store fails", base::Error("decode approval: unexpected end of JSON input"), false,
       "check out-of-band approval: decode approval: unexpected end of JSON input"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FakeApprovals approvals;
    approvals.answer = row.answer;
    auto r = RequireConfirmation(Request(), approvals.Make(), kDelete);
    EXPECT_EQ(approvals.calls, 1);
    if (!row.error.empty()) {
      EXPECT_THAT(r, HasErrorText(row.error));
      continue;
    }
    ASSERT_THAT(r, IsOk());
    // Going on is shown by an empty optional; a present result means a form was asked.
    EXPECT_EQ(r->has_value(), !row.go_on) << "a form is asked exactly when nothing was approved";
  }
}

TEST(RequireConfirmationTest, StateOfAnotherOperationCountsAsNone) {
  ProtectedOperation changed = kDelete;
  // A changed expected revision changes the digest, so a state issued for kDelete no longer
  // matches.
  changed.expected_revision = "r9";
  const std::string old_state = *ConfirmationState(*ConfirmationDigest(kDelete));
  const std::string accept = R"({"action":"accept","content":{"confirm":true}})";
  {
    SCOPED_TRACE("a retried call whose arguments changed: approvals, then a new form");
    FakeApprovals approvals;
    auto r = RequireConfirmation(Answered(accept, old_state), approvals.Make(), changed);
    ASSERT_THAT(r, IsOk());
    ASSERT_TRUE(r->has_value());
    EXPECT_EQ((*r)->request_state, *ConfirmationState(*ConfirmationDigest(changed)));
    EXPECT_EQ(approvals.calls, 1);
  }
  {
    SCOPED_TRACE("a state from another process");
    FakeApprovals approvals;
    approvals.answer = true;
    // The right digest with a MAC under another key, as another process would issue; validation
    // rejects it, so the answer is ignored and the stored approval applies.
    const std::string foreign =
        *ConfirmationDigest(kDelete) + "." +
        base::HMACSHA256Hex(std::string(32, 'x'), *ConfirmationDigest(kDelete));
    auto r = RequireConfirmation(Answered(accept, foreign), approvals.Make(), kDelete);
    ASSERT_THAT(r, IsOk());
    EXPECT_FALSE(r->has_value()) << "the approval record applies";
    EXPECT_EQ(approvals.calls, 1);
  }
  {
    SCOPED_TRACE("the server's own second run for an earlier client");
    FakeApprovals approvals;
    approvals.answer = true;
    // For a legacy peer, a valid state for a different operation is an error, and the store is
    // never consulted (calls stays 0), even though it holds an approval.
    auto r = RequireConfirmation(Answered(accept, old_state, /*modern=*/false), approvals.Make(),
                                 changed);
    EXPECT_THAT(r, HasErrorText("the protected operation changed while confirmation was "
                                "pending; no change was made"));
    EXPECT_EQ(approvals.calls, 0);
  }
}

}  // namespace
}  // namespace tervak::server
