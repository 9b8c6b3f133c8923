/*
 * Tests the bridge client, which hands requests to a plugin as JSON files in a per-instance
 * requests folder and takes the answers from a responses folder. It also tests the client's
 * helpers for identifiers, error texts, request encoding and bounded JSON reading. The BridgeTest
 * fixture gives each test a fresh temporary base folder and builds clients over an ErrorEnv that
 * wraps MachineEnv, so real files are used while a test can pin the clock and make the nth file
 * operation of a kind fail. Exchanges are answered either by a fakeplugin::FakePlugin working in
 * the same folder or by a response file written before Do runs under the fixed request id "req-1".
 * LookCountingEnv counts lstat calls on response files, which lets tests tell a wait woken by a
 * folder watch from one that polls, and SweepTest runs the leftover sweep over an in-memory MemEnv
 * whose clock it advances to age files.
 */
#include "bridge/bridge.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/testing/matchers.h"
#include "fakeplugin/fakeplugin.h"
#include "json/reader.h"
#include "json/writer.h"
#include "platform/env.h"
#include "platform/env_testing.h"

namespace tervak::bridge {
namespace {

using base::testing::HasErrorText;
using base::testing::IsOk;
using platform::testing::ErrorEnv;
using FileOp = platform::testing::Op;
using platform::testing::MemEnv;
using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

namespace fs = std::filesystem;

// The instant, in Unix milliseconds, that tests pin the clock to. Presence update times and leases
// are set relative to it, so whether a listed instance counts as live does not depend on the real
// time.
constexpr int64_t kNowMs = 1700000000000;

// The conversion result is dereferenced without a check, so kNowMs must be a value FromUnixMillis
// accepts.
base::TimePoint FixedNow() { return *base::FromUnixMillis(kNowMs); }

// The open is not checked: a missing or unreadable file yields an empty string rather than an
// error, and an assertion comparing against it then fails.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Truncates first, so each table row starts from exactly the given bytes even when an earlier row
// wrote a longer file; write errors are not reported.
void WriteAll(const std::string& path, std::string_view data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

// Entries come back sorted byte-wise so expectations can use ElementsAre in a fixed order. Dot
// files such as staged temporaries are listed too. A missing folder sets the error code and leaves
// the list empty, so IsEmpty also passes when the folder was never made.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// The code of a coded error, or "" for a plain one.
std::string CodeOf(const base::Error& e) { return std::string(e.Code()); }

// This machine's files under a wall clock that a test may fix; counts how
// often the clock is read.
class MachineEnv final : public platform::testing::ForwardingEnv {
 public:
  // Forwards file operations to the default platform Env, so the tests touch real files under the
  // temporary base folder.
  MachineEnv() : ForwardingEnv(platform::Env::Default()) {}
  // Every read is counted, including reads answered from the fixed time, so a test can check how
  // many times the client consulted the clock.
  base::TimePoint Now() override {
    ++now_reads_;
    std::lock_guard<std::mutex> lock(mu_);
    // Once Fix has been called there is no way back to the real clock; every later read in the
    // fixture returns the fixed instant.
    return fixed_ ? *fixed_ : ForwardingEnv::Now();
  }
  // May be called while plugin or client threads read the clock, hence the lock.
  void Fix(base::TimePoint t) {
    std::lock_guard<std::mutex> lock(mu_);
    fixed_ = t;
  }
  // Atomic, so it is read without taking mu_.
  int now_reads() const { return now_reads_.load(); }

 private:
  // Guards fixed_ only; now_reads_ is atomic and is updated outside the lock.
  std::mutex mu_;
  std::optional<base::TimePoint> fixed_;
  std::atomic<int> now_reads_{0};
};

// An Env that counts the looks at response files (their Lstat), so a test
// can tell a watched wait from a polling one and act after the first look.
class LookCountingEnv final : public platform::testing::ForwardingEnv {
 public:
  using ForwardingEnv::ForwardingEnv;
  // Only paths containing "/responses/" are counted: looks at response files, not at the responses
  // folder itself. The look is counted before it is forwarded, so a look for a response that is
  // not there yet still counts, which is what lets a helper thread act after the client's first
  // look.
  base::Result<platform::FileInfo> Lstat(const std::string& path) override {
    if (path.find("/responses/") != std::string::npos) {
      std::lock_guard<std::mutex> lock(mu_);
      ++looks_;
      // Wakes any WaitForLooks caller so it can re-check its threshold under the same lock.
      cv_.notify_all();
    }
    return ForwardingEnv::Lstat(path);
  }
  int looks() {
    std::lock_guard<std::mutex> lock(mu_);
    return looks_;
  }
  // Waits until at least `n` looks were made; false after ten seconds.
  bool WaitForLooks(int n) {
    std::unique_lock<std::mutex> lock(mu_);
    // wait_for with a predicate returns the predicate's value when it gives up, so a false result
    // means fewer than n looks after ten seconds, not a spurious wake.
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return looks_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  // Guarded by mu_ and only ever increased; it is never reset, so each test row builds a fresh
  // LookCountingEnv.
  int looks_ = 0;
};

// Validator for the fake plugin: it hands back the document unchanged with an empty second member,
// so any project the tests send passes.
fakeplugin::Validation PassThrough(std::string_view, std::string_view doc) {
  return {std::string(doc), ""};
}

class BridgeTest : public ::testing::Test {
 protected:
  // mkdtemp replaces the X's in place with a unique name and creates the folder; the ASSERT ends
  // the test before base_ would be left empty.
  void SetUp() override {
    char tmpl[] = "/tmp/bridge-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    base_ = tmpl;
  }
  // Removes everything the test and any plugin wrote, including links and FIFOs, which remove_all
  // deletes without following.
  void TearDown() override { fs::remove_all(base_); }

  // The folder layout the client is expected to use. The id is not validated here, so an empty id
  // gives the instances folder itself, which one listing test relies on.
  std::string InstanceDir(const std::string& id) const {
    return base_ + "/TERVAK/MCP/bridge/v1/instances/" + id;
  }

  // A plugin configuration rooted at this test's base folder, with a one-section starting document
  // and a validator that accepts anything.
  fakeplugin::Config FakeConfig(std::string id, std::string product = "Cordane") const {
    fakeplugin::Config c;
    c.base_directory = base_;
    c.instance_id = std::move(id);
    c.product = std::move(product);
    c.document = R"({"sections":[{"name":"A"}]})";
    c.validator = PassThrough;
    return c;
  }

  // The instance's exchange folders hold nothing (temporary files included).
  void ExpectNoExchangeFiles(const std::string& id) const {
    // Names yields an empty list for a folder that does not exist, so this also passes when Do
    // never created the requests folder.
    EXPECT_THAT(Names(InstanceDir(id) + "/requests"), IsEmpty());
    EXPECT_THAT(Names(InstanceDir(id) + "/responses"), IsEmpty());
  }

  // Makes an instance folder with a responses folder, without a plugin.
  void MakeInstance(const std::string& id) const {
    // Deliberately creates no requests folder: Do is expected to create it, and one test checks
    // its permissions.
    fs::create_directories(InstanceDir(id) + "/responses");
  }

  // A response echoing a get_json request "req-1" to the instance.
  static std::string EchoResponse(const std::string& id, std::string_view extra = ",\"ok\":true") {
    // A response matching, field for field, the request FixedIDClient makes for get_json. `extra`
    // is pasted in before the closing brace, so it must start with a comma; the default adds an ok
    // flag set to true.
    return "{\"format\":\"tervak-mcp-response\",\"version\":1,\"requestId\":\"req-1\","
           "\"instanceId\":\"" +
           id + "\",\"operation\":\"get_json\"" + std::string(extra) + "}";
  }

  // A client on the machine's files through the fault injector.
  Client MakeClient(ClientOptions o = {}) { return Client(env_, base_, std::move(o)); }

  // Every request gets the id "req-1", so a test can write responses/req-1.json before calling Do
  // and the client finds it at its first look without any plugin running.
  Client FixedIDClient(ClientOptions o = {}) {
    o.new_id = [] { return base::Result<std::string>(std::string("req-1")); };
    return Client(env_, base_, std::move(o));
  }

  // Sets only the operation. Do fills in the envelope fields, as the round-trip test shows.
  static Request Op(std::string_view op) {
    Request r;
    r.operation = std::string(op);
    return r;
  }

  // Set in SetUp; the fixture's paths are all built from it.
  std::string base_;
  // Declared before env_ because env_ wraps it: members are built in declaration order, so
  // machine_ exists when env_ is constructed and outlives it on destruction.
  MachineEnv machine_;
  // The Env each MakeClient client uses; tests schedule failing operations and read operation
  // counts through it, and call Reset between table rows.
  ErrorEnv env_{machine_};
};

// ---------------------------------------------------------------------------
// Identifiers, operations and error texts.

TEST(ValidPathIdentifierTest, Table) {
  // The rows pin the boundaries. 128 bytes is accepted and 129 refused. "." and ".." are refused
  // but "..." is a name. Any byte outside the allowed ASCII set, including NUL and the two bytes
  // of a UTF-8 letter, is refused.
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
  for (const Row& row : rows) {
    // Labels any failure below with the row's name, since all rows share one assertion.
    SCOPED_TRACE(row.name);
    EXPECT_EQ(ValidPathIdentifier(row.input), row.want);
  }
}

// Checks the version-4 textual layout: 36 characters, hyphens at offsets 8, 13, 18 and 23, a '4'
// at 14, one of 8, 9, a or b at 19, and only lower-case hex otherwise. Two calls are expected to
// differ.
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

// Names are matched byte for byte: a different letter case, a trailing space or the empty name are
// all refused.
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
  // The expected Presence JSON shows the writer's member order and its escaping of '<' and '>'. It
  // also shows which members are left out when unset (instanceName, roleId and others) and which
  // are always written, such as activeSectionName and sectionCount.
  const std::string p_json =
      R"({"format":"tervak-mcp-instance","version":1,"instanceId":"c1","product":"Cordane",)"
      R"("pluginVersion":"2.0","displayName":"Keys \u003c1\u003e","activeSectionName":"",)"
      R"("sectionCount":0,"writable":true,"updatedAtMs":5,"leaseUntilMs":9})";
  // Text is "code", then ": message", then "; candidates=[...]" whenever candidates exist, even
  // with an empty message, which leaves "X_Y: ; candidates=". MakeError must produce the same text
  // through base::Error.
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
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.error.Text(), row.want);
    EXPECT_EQ(MakeError(row.error).text(), row.want);
  }
}

TEST(ErrorTest, StaysReachableWhenWrapped) {
  // Wrapping prefixes "c1: " to the text, yet the coded error stays findable beneath the wrap and
  // Code() reads through it; a plain error has no coded error at all.
  base::Error wrapped = base::Error::Wrap("c1", MakeError("TRANSACTION_NOT_FOUND", "gone"));
  EXPECT_EQ(wrapped.text(), "c1: TRANSACTION_NOT_FOUND: gone");
  ASSERT_NE(wrapped.FindCoded(), nullptr);
  EXPECT_EQ(wrapped.Code(), "TRANSACTION_NOT_FOUND");
  EXPECT_EQ(wrapped.FindCoded()->message(), "gone");
  EXPECT_EQ(base::Error("plain").FindCoded(), nullptr);
}

// CandidatesOf must read through wraps, must return an empty list for coded errors without
// candidates and for plain errors, and must not read an attachment of another type as candidates.
TEST(ErrorTest, CandidatesStayReachableThroughWrapsAndCopies) {
  Presence a;
  a.instance_id = "c1";
  Presence b;
  b.instance_id = "c2";
  base::Error selection = MakeError("INSTANCE_SELECTION_REQUIRED", "pick one", {a, b});
  base::Error copy = base::Error::Wrap("set", selection);
  std::vector<std::string> ids;
  for (const Presence& p : CandidatesOf(copy)) ids.push_back(p.instance_id);
  EXPECT_EQ(ids, (std::vector<std::string>{"c1", "c2"}));
  // The list is shared, not copied, by the copies of the error.
  EXPECT_EQ(&CandidatesOf(copy), &CandidatesOf(selection));

  EXPECT_TRUE(CandidatesOf(MakeError("INVALID_PATCH", "bad")).empty());
  EXPECT_TRUE(CandidatesOf(base::Error("plain")).empty());
  // Another package's attachment is never read as a candidate list.
  base::Error tagged = base::Error::Tagged("t", "x", base::Attachment::Of(std::vector<int>{1}));
  EXPECT_TRUE(CandidatesOf(base::Error::Wrap("w", tagged)).empty());
}

// Each optional member appears only because it was set. A negative revision is still written, and
// members that are not optional are written with zero values and in the fixed order shown.
TEST(PresenceTest, OptionalMembersWrittenOnlyWhenSet) {
  Presence p;
  p.instance_name = "n";
  p.role_id = "r";
  p.instrument_id = "i";
  p.read_only_reason = "why";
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

// Decoding is lenient. The key "Phase" matches phase regardless of case, an unknown key is
// skipped, currentJson keeps its bytes exactly (spaces included), null is kept as the text "null",
// and a missing string member stays empty.
TEST(TransactionStatusTest, DecodesLenientlyKeepingDocuments) {
  base::Result<TransactionStatus> s = DecodeTransactionStatus(
      R"({"Phase":"prepared","leaseUntilMs":7,"currentRevision":3,"currentJson":{ "a": 1 },)"
      R"("nextJson":null,"somethingNew":[1]})");
  ASSERT_THAT(s, IsOk());
  EXPECT_EQ(s->phase, "prepared");
  EXPECT_EQ(s->lease_until_ms, 7);
  EXPECT_EQ(s->current_revision, 3);
  EXPECT_EQ(s->current_json, R"({ "a": 1 })");
  EXPECT_EQ(s->next_json, "null");
  EXPECT_EQ(s->transaction_id, "");

  // Leniency does not extend to types: a string where a number belongs is an error naming the
  // field and the expected type.
  EXPECT_THAT(
      DecodeTransactionStatus(R"({"currentRevision":"3"})"),
      HasErrorText("json: cannot unmarshal string into field currentRevision of type int64"));
  // A second top-level value after the first is refused.
  EXPECT_THAT(DecodeTransactionStatus(R"({} {})"),
              HasErrorText(HasSubstr("after top-level value")));
}

// ---------------------------------------------------------------------------
// Request encoding.

TEST(EncodeRequestTest, KeyOrderAndOmittedMembers) {
  // Only the always-present envelope members are set, so the first expected line shows that unset
  // optional members are left out entirely.
  Request r;
  r.format = "tervak-mcp-request";
  r.version = 1;
  r.request_id = "id";
  r.instance_id = "c1";
  r.operation = "get_json";
  r.created_at_ms = 10;
  r.expires_at_ms = 20;
  // Members appear in a fixed order: format, version, requestId, instanceId, operation,
  // createdAtMs, expiresAtMs.
  EXPECT_THAT(
      EncodeRequest(r),
      base::testing::IsOkAndHolds(
          R"({"format":"tervak-mcp-request","version":1,"requestId":"id",)"
          R"("instanceId":"c1","operation":"get_json","createdAtMs":10,"expiresAtMs":20})"));

  // expected_revision set to 0 still appears in the line, so being set, not being non-zero,
  // decides whether it is written.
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
  // Each case puts raw JSON in the payload and compares what follows the payload key. Payload is
  // the last member written when no later optional member is set, hence the single closing brace
  // appended to the expectation.
  struct Case {
    std::string raw, want;
  };
  // For example, the third case keeps the euro sign's raw bytes, which merely start with the same
  // byte as the separators, but escapes the raw U+2029 and U+2028 that follow it; the fourth drops
  // the trailing newline outside the string while keeping the spaces inside it.
  const std::vector<Case> cases = {
      {R"({"k":"a\"<b" })", R"({"k":"a\"\u003cb"})"},
      {R"([ "\\" , "x\\\"" , 1 ])", R"(["\\","x\\\"",1])"},
      {"{\"e\":\"\xE2\x82\xAC \xE2\x80\xA9\xE2\x80\xA8x\"}", R"({"e":"€ \u2029\u2028x"})"},
      {"{\"s\":\" a\\tb \"}\n", R"({"s":" a\tb "})"},
      {R"("&>")", R"("\u0026\u003e")"},
      {" 12 ", "12"},
  };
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
  // Vouching (project_is_valid_json set) skips the validity check, but the encoded line must match
  // the checked encoding byte for byte, white space removal and escaping included.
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
  // Each feature is placed after a run of 0 to 139 padding bytes, which moves its white space,
  // escapes and escaped characters across every offset near a block boundary. The expected text
  // comes from parsing with member order kept and writing back with json::Write, and both the
  // vouched and unvouched paths must produce it.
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
    for (size_t pad = 0; pad < 140; ++pad) {
      const std::string raw = "{\"p\":\"" + std::string(pad, 'x') + "\"," + feature + "}";
      SCOPED_TRACE(raw);
      // Parse is dereferenced unchecked: every feature must be valid JSON for the reference
      // encoding to exist.
      json::Value tree = *json::Parse(raw);
      json::KeepMemberOrder(tree);
      const std::string want = *json::Write(tree);
      for (bool vouched : {false, true}) {
        Request r;
        r.project = raw;
        r.project_is_valid_json = vouched;
        base::Result<std::string> line = EncodeRequest(r);
        ASSERT_THAT(line, IsOk());
        // project is the last member written here, as no later optional member is set.
        const std::string_view head = R"(,"project":)";
        const size_t at = line->find(head);
        ASSERT_NE(at, std::string::npos);
        EXPECT_EQ(line->substr(at + head.size()), want + "}");
      }
    }
  }
}

// A project that cannot be parsed and a payload holding two values are each refused with a prefix
// naming the member. The project is cleared before the payload case so the payload error is the
// one reported.
TEST(EncodeRequestTest, RefusesInvalidRawJSON) {
  Request r;
  r.project = "{\"a\":";
  EXPECT_THAT(EncodeRequest(r), HasErrorText(StartsWith("json: invalid project: ")));
  r.project.clear();
  r.payload = "{} {}";
  EXPECT_THAT(EncodeRequest(r), HasErrorText(StartsWith("json: invalid payload: ")));
}

// ---------------------------------------------------------------------------
// Bounded JSON reading.

TEST_F(BridgeTest, ReadJSONFileWithLimit) {
  // The limit is inclusive: the 14-byte object reads at a limit of 14 and is refused at 13 with
  // "p.json exceeds 13 bytes", naming the file by its base name. Keys match regardless of case,
  // undeclared keys and wrong types are refused, and a second value is told apart from trailing
  // bytes that are not a value.
  struct Row {
    std::string name;
    std::string content;
    size_t limit;
    std::string want;  // "" for success
  } rows[] = {
      {"valid with white space", " {\"format\":\"f\",\"version\":1}\n", 100, ""},
      {"keys in other case", "{\"FORMAT\":\"f\"}", 100, ""},
      {"exactly at the limit", "{\"format\":\"f\"}", 14, ""},
      {"one byte over", "{\"format\":\"f\"}", 13, "p.json exceeds 13 bytes"},
      {"undeclared key", "{\"format\":\"f\",\"extra\":1}", 100,
       "decode p.json: json: unknown field \"extra\""},
      {"wrong type", "{\"version\":\"1\"}", 100,
       "decode p.json: json: cannot unmarshal string into field version of type int64"},
      {"second object", "{\"format\":\"f\"} {\"format\":\"g\"}", 100,
       "p.json contains trailing JSON"},
      {"second object without space", "{\"format\":\"f\"}{}", 100, "p.json contains trailing JSON"},
      {"trailing garbage", "{\"format\":\"f\"} x", 100, "decode trailing p.json data: "},
      {"trailing half object", "{\"format\":\"f\"} {", 100, "decode trailing p.json data: "},
      {"syntax error", "{\"format\":}", 100, "decode p.json: "},
      {"empty file", "", 100, "decode p.json: "},
      {"braces inside strings", "{\"format\":\"}{\\\"\"}", 100, ""},
      {"escaped backslash ends the string", "{\"format\":\"]\\\\\"}{}", 100,
       "p.json contains trailing JSON"},
  };
  std::string path = base_ + "/p.json";
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    WriteAll(path, row.content);
    Presence p;
    p.display_name = "stale";
    // The same path is rewritten for each row, and p starts with a stale display name so a
    // successful read can show that the target was reset before decoding.
    base::Status st = ReadJSONFileWithLimit(env_, path, &p, row.limit);
    if (row.want.empty()) {
      EXPECT_THAT(st, IsOk());
      EXPECT_EQ(p.display_name, "");  // the target is cleared first
    } else {
      EXPECT_THAT(st, HasErrorText(StartsWith(row.want)));
    }
  }
}

TEST_F(BridgeTest, ReadJSONFileAcceptsOnlyRegularFiles) {
  std::string target = base_ + "/target.json";
  WriteAll(target, "{}");
  ASSERT_EQ(::symlink(target.c_str(), (base_ + "/link.json").c_str()), 0);
  ASSERT_EQ(::mkfifo((base_ + "/fifo.json").c_str(), 0600), 0);
  fs::create_directory(base_ + "/dir.json");

  // A symbolic link, a FIFO and a folder are all refused as not regular files, with an error
  // IsNotRegular recognizes. The link is not followed even though its target holds valid JSON.
  for (std::string name : {"link.json", "fifo.json", "dir.json"}) {
    SCOPED_TRACE(name);
    Presence p;
    base::Status st = ReadJSONFile(env_, base_ + "/" + name, &p);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().text(), name + " is not a regular file");
    EXPECT_TRUE(platform::IsNotRegular(st.error()));
  }
  Presence p;
  // A missing file reports the open with the full path and keeps ENOENT reachable through ErrnoOf.
  base::Status missing = ReadJSONFile(env_, base_ + "/missing.json", &p);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text(), "open " + base_ + "/missing.json: no such file or directory");
  EXPECT_EQ(platform::ErrnoOf(missing.error()), ENOENT);

  // A failure after the open names the file, keeping the errno.
  env_.Fail(FileOp::kRead, 1, EIO);
  base::Status broken = ReadJSONFile(env_, target, &p);
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().text(), "read target.json: read " + target + ": input/output error");
  EXPECT_EQ(platform::ErrnoOf(broken.error()), EIO);
}

TEST(BusyFileTest, Predicate) {
  // Busy means a BusyFileError, wrapped or not, or an open that failed with EWOULDBLOCK. A
  // permission error is not transient for response reads, unlike the presence retries in listing.
  EXPECT_TRUE(IsTransientResponseReadError(BusyFileError("held")));
  EXPECT_TRUE(IsTransientResponseReadError(base::Error::Wrap("read x", BusyFileError("held"))));
  EXPECT_TRUE(IsTransientResponseReadError(platform::ErrnoError("open x", EWOULDBLOCK)));
  EXPECT_FALSE(IsTransientResponseReadError(platform::ErrnoError("open x", EACCES)));
  EXPECT_FALSE(IsTransientResponseReadError(base::Error("other")));
}

// ---------------------------------------------------------------------------
// Listing.

fakeplugin::PresenceFile LivePresence(std::string id, std::string product, std::string display,
                                      int64_t lease = kNowMs + 15000) {
  // The default lease ends 15 seconds after kNowMs, so the instance is live against the fixed
  // clock.
  fakeplugin::PresenceFile p;
  p.instance_id = std::move(id);
  p.product = std::move(product);
  p.display_name = std::move(display);
  p.updated_at_ms = kNowMs;
  p.lease_until_ms = lease;
  return p;
}

std::vector<std::string> IDs(const std::vector<Presence>& list) {
  std::vector<std::string> ids;
  for (const Presence& p : list) ids.push_back(p.instance_id);
  return ids;
}

TEST_F(BridgeTest, ListWithoutInstancesFolderIsEmpty) {
  // A base folder without the instances folder lists as an empty success rather than an error.
  Client client = MakeClient();
  EXPECT_THAT(client.ListInstances(base::Context::Background()),
              base::testing::IsOkAndHolds(IsEmpty()));
}

TEST_F(BridgeTest, ListUnreadableInstancesFolderFails) {
  // The instances path exists but is a file, so opening it as a folder fails and the listing
  // reports an error.
  fs::create_directories(base_ + "/TERVAK/MCP/bridge/v1");
  WriteAll(base_ + "/TERVAK/MCP/bridge/v1/instances", "not a folder");
  Client client = MakeClient();
  EXPECT_THAT(client.ListInstances(base::Context::Background()),
              HasErrorText(StartsWith("read bridge instances: open ")));
}

// A lease ending exactly at now is expired and one ending a millisecond later is live, so an
// instance is kept only when its lease ends after now.
TEST_F(BridgeTest, ListLeaseEdge) {
  ASSERT_THAT(
      fakeplugin::WritePresenceFile(base_, "at-now", LivePresence("at-now", "Pulvo", "a", kNowMs)),
      IsOk());
  ASSERT_THAT(fakeplugin::WritePresenceFile(base_, "one-later",
                                            LivePresence("one-later", "Pulvo", "b", kNowMs + 1)),
              IsOk());
  machine_.Fix(FixedNow());
  Client client = MakeClient();
  // Taken after the client is built, so only the listing's own clock reads are counted. Exactly
  // one read means every presence is judged against the same instant.
  const int clock_reads = machine_.now_reads();
  base::Result<std::vector<Presence>> list = client.ListInstances(base::Context::Background());
  ASSERT_THAT(list, IsOk());
  EXPECT_THAT(IDs(*list), ElementsAre("one-later"));
  EXPECT_EQ(machine_.now_reads() - clock_reads, 1);
}

TEST_F(BridgeTest, ListKeepsOnlyValidPresences) {
  auto write = [&](const std::string& folder, const fakeplugin::PresenceFile& p) {
    ASSERT_THAT(fakeplugin::WritePresenceFile(base_, folder, p), IsOk());
  };
  auto raw = [&](const std::string& folder, std::string_view bytes) {
    ASSERT_THAT(fakeplugin::WriteRawPresenceFile(base_, folder, bytes), IsOk());
  };
  // Only "good" survives. The folder name must equal the instanceId exactly, letter case included.
  // Format and version must match, the product must be non-empty, and undeclared keys, a doubled
  // object, broken JSON and a folder name that is not a valid identifier all exclude an entry.
  write("good", LivePresence("good", "Cordane", "g"));
  write("Case", LivePresence("case", "Cordane", "c"));  // folder differs in letter case
  fakeplugin::PresenceFile p = LivePresence("format", "Cordane", "f");
  p.format = "tervak-mcp-instance2";
  write("format", p);
  p = LivePresence("version", "Cordane", "v");
  p.version = 2;
  write("version", p);
  write("noproduct", LivePresence("noproduct", "", "n"));
  std::string extra = fakeplugin::EncodePresence(LivePresence("extra", "Cordane", "e"));
  // Inserted right after the opening brace, which keeps the object valid JSON with one undeclared
  // member.
  extra.insert(1, "\"extra\":1,");
  raw("extra", extra);
  std::string twice = fakeplugin::EncodePresence(LivePresence("twice", "Cordane", "t"));
  raw("twice", twice + twice);
  raw("broken", "{");
  write("bad name", LivePresence("bad name", "Cordane", "b"));
  // A link to a valid instance folder, and a plain file, are not instances.
  ASSERT_EQ(::symlink((InstanceDir("good")).c_str(), InstanceDir("link").c_str()), 0);
  WriteAll(InstanceDir("file"), "x");
  // A presence file that is a FIFO must not hang the listing.
  fs::create_directories(InstanceDir("fifo"));
  ASSERT_EQ(::mkfifo((InstanceDir("fifo") + "/presence.json").c_str(), 0600), 0);
  // A presence file that links elsewhere is not followed.
  fs::create_directories(InstanceDir("linked"));
  // The presence written under "elsewhere" names instance "linked"; it is reachable only through
  // the link created below, which the listing must not follow.
  write("elsewhere", LivePresence("linked", "Cordane", "l"));
  ASSERT_EQ(::symlink((InstanceDir("elsewhere") + "/presence.json").c_str(),
                      (InstanceDir("linked") + "/presence.json").c_str()),
            0);

  // Pinned after the files are written so every lease is judged against kNowMs.
  machine_.Fix(FixedNow());
  Client client = MakeClient();
  base::Result<std::vector<Presence>> list = client.ListInstances(base::Context::Background());
  ASSERT_THAT(list, IsOk());
  EXPECT_THAT(IDs(*list), ElementsAre("good"));
}

// Listed out of order on purpose. "c1" and "c2" share product and display name, so the id breaks
// the tie, and the byte-order comparison puts "Keys" before "keys".
TEST_F(BridgeTest, ListSortsByProductDisplayNameAndID) {
  for (const auto& p :
       {LivePresence("p2", "Pulvo", "Drums"), LivePresence("c3", "Cordane", "keys"),
        LivePresence("c2", "Cordane", "Keys"), LivePresence("c1", "Cordane", "Keys"),
        LivePresence("a1", "Arvelo", "zz")}) {
    ASSERT_THAT(fakeplugin::WritePresenceFile(base_, p.instance_id, p), IsOk());
  }
  machine_.Fix(FixedNow());
  Client client = MakeClient();
  base::Result<std::vector<Presence>> list = client.ListInstances(base::Context::Background());
  ASSERT_THAT(list, IsOk());
  // Byte order: upper case before lower case.
  EXPECT_THAT(IDs(*list), ElementsAre("a1", "c1", "c2", "c3", "p2"));
  // The listed entries carry the full presence as read, not just the sort keys.
  EXPECT_EQ((*list)[4].display_name, "Drums");
  EXPECT_EQ((*list)[4].lease_until_ms, kNowMs + 15000);
}

TEST_F(BridgeTest, ListRetriesBusyAndPermissionFailures) {
  ASSERT_THAT(fakeplugin::WritePresenceFile(base_, "c1", LivePresence("c1", "Cordane", "k")),
              IsOk());
  machine_.Fix(FixedNow());
  // The presence file's opens fail with the row's errno for the first `failures` attempts. Busy
  // and permission errors are retried up to four opens in all: three failures still list the
  // instance, four drop it. EIO gets no retry and drops it at once. The listing itself succeeds in
  // every row.
  struct Row {
    std::string name;
    int errnum;  // of each failed open of the presence file
    int failures;
    int want_calls;
    bool want_listed;
  } rows[] = {
      {"busy three times", EWOULDBLOCK, 3, 4, true},
      {"busy four times", EWOULDBLOCK, 4, 4, false},
      {"permission three times", EACCES, 3, 4, true},
      {"other failure not retried", EIO, 1, 1, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Clears scheduled failures and operation counts from the previous row.
    env_.Reset();
    for (int n = 1; n <= row.failures; ++n) env_.Fail(FileOp::kOpen, n, row.errnum);
    ClientOptions o;
    // Keeps the retry pauses short so the four-attempt rows stay fast.
    o.presence_retry_delay = std::chrono::microseconds(100);
    Client client = MakeClient(o);
    base::Result<std::vector<Presence>> list = client.ListInstances(base::Context::Background());
    ASSERT_THAT(list, IsOk());
    EXPECT_EQ(env_.Count(FileOp::kOpen), row.want_calls);
    EXPECT_EQ(list->size(), row.want_listed ? 1u : 0u);
  }
}

TEST_F(BridgeTest, ListFailsWhenTheInstancesFolderCannotBeRead) {
  // An empty id yields the instances folder path itself, so this creates the instances folder.
  fs::create_directories(InstanceDir(""));
  // Reading the directory entries fails, which must fail the whole listing with the folder's path
  // in the text.
  env_.Fail(FileOp::kReadDir, 1, EACCES);
  EXPECT_THAT(MakeClient().ListInstances(base::Context::Background()),
              HasErrorText("read bridge instances: readdirent " + base_ +
                           "/TERVAK/MCP/bridge/v1/instances: permission denied"));
}

TEST_F(BridgeTest, ListEndsWithTheContext) {
  ASSERT_THAT(fakeplugin::WritePresenceFile(base_, "c1", LivePresence("c1", "Cordane", "k")),
              IsOk());
  machine_.Fix(FixedNow());
  ClientOptions o;
  // A ten-second retry pause with an open that is always busy means only cancellation can end this
  // listing in time, which the five-second bound checks.
  o.presence_retry_delay = std::chrono::seconds(10);
  env_.Fail(FileOp::kOpen, 1, EWOULDBLOCK, /*sticky=*/true);  // always busy
  Client client = MakeClient(o);

  // Cancelled while waiting to read a busy presence again.
  base::Context ctx = base::Context::WithCancel(base::Context::Background());
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ctx.Cancel();
  });
  auto start = std::chrono::steady_clock::now();
  base::Result<std::vector<Presence>> list = client.ListInstances(ctx);
  canceller.join();
  EXPECT_THAT(list, HasErrorText("context canceled"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));

  // Already ended: no entry is read.
  env_.Reset();
  // A zero timeout gives a context that has already expired; the listing must report it before
  // opening any presence file.
  base::Context done = base::Context::WithTimeout(base::Context::Background(), {});
  EXPECT_THAT(MakeClient().ListInstances(done), HasErrorText("context deadline exceeded"));
  EXPECT_EQ(env_.Count(FileOp::kOpen), 0);
}

// ---------------------------------------------------------------------------
// Exchanges: refusals before anything is written.

TEST_F(BridgeTest, InvalidInstanceIDTouchesNothing) {
  // Each id is refused with INVALID_INSTANCE_ID before any file is touched: the base folder stays
  // empty, so not even the bridge folders get created. "../x" is refused because of its slash.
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
  EXPECT_THAT(Names(base_), IsEmpty());
}

TEST_F(BridgeTest, RefusalsBeforeTheRequestIsWritten) {
  MakeInstance("c1");
  // c2 gets a plain file where its requests folder belongs.
  fs::create_directories(InstanceDir("c2"));
  WriteAll(InstanceDir("c2") + "/requests", "file");
  ASSERT_EQ(::symlink(InstanceDir("c1").c_str(), InstanceDir("link").c_str()), 0);
  WriteAll(InstanceDir("plain"), "file");

  Request big = Op(kSetJSON);
  // The quotes add two bytes to kRequestLimit characters, so the project alone exceeds the request
  // limit.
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
  Client client = MakeClient();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    DoResult r = client.Do(base::Context::Background(), row.id, row.request);
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.error().text(), StartsWith(row.want_prefix));
    // No response was read in any row, so the response's request id stays empty.
    EXPECT_EQ(r.response().request_id, "");
  }
  // The link's target got no requests folder through the link.
  EXPECT_THAT(Names(InstanceDir("c1")), ElementsAre("requests", "responses"));
  EXPECT_THAT(Names(InstanceDir("c1") + "/requests"), IsEmpty());
}

TEST_F(BridgeTest, RequestsFolderIsCreatedPrivate) {
  MakeInstance("c1");
  // Written before Do, so the first look finds the answer without a plugin.
  WriteAll(InstanceDir("c1") + "/responses/req-1.json", EchoResponse("c1"));
  DoResult r = FixedIDClient().Do(base::Context::Background(), "c1", Op(kGetJSON));
  ASSERT_THAT(r, IsOk());
  struct stat st;
  ASSERT_EQ(::stat((InstanceDir("c1") + "/requests").c_str(), &st), 0);
  // Only permission bits are compared: the requests folder Do creates must be owner-only.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ExpectNoExchangeFiles("c1");
}

TEST_F(BridgeTest, IdentifierAndPublishFailures) {
  MakeInstance("c1");
  ClientOptions o;
  // An id generator that fails must end the exchange as BRIDGE_IO_ERROR carrying the generator's
  // own text.
  o.new_id = [] {
    return base::Result<std::string>(base::Error("generate identifier: no entropy"));
  };
  DoResult r = MakeClient(o).Do(base::Context::Background(), "c1", Op(kGetJSON));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "BRIDGE_IO_ERROR: generate identifier: no entropy");

  // A folder where the request file should go cannot be replaced by a file.
  fs::create_directories(InstanceDir("c1") + "/requests/req-1.json/inner");
  r = FixedIDClient().Do(base::Context::Background(), "c1", Op(kGetJSON));
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().text(),
              StartsWith("BRIDGE_IO_ERROR: publish request: replace destination file: "));
  EXPECT_THAT(Names(InstanceDir("c1") + "/requests"), ElementsAre("req-1.json"));
}

// ---------------------------------------------------------------------------
// Exchanges with a plugin.

TEST_F(BridgeTest, RoundTripWithEnvelopeFilledIn) {
  fakeplugin::FakePlugin plugin(FakeConfig("c1"));
  ASSERT_THAT(plugin.Start(), IsOk());
  // Pinned after Start so the request's created and expiry times come from kNowMs.
  machine_.Fix(FixedNow());
  ClientOptions o;
  o.timeout = std::chrono::seconds(3);
  Client client = MakeClient(o);

  Request req = Op(kSetJSON);
  // The caller's instance id and request id are both overwritten by Do: the argument supplies the
  // instance and a fresh id replaces the request's.
  req.instance_id = "someone-else";  // replaced by the argument
  req.request_id = "caller-made";    // replaced by a new identifier
  req.expected_revision = 1;
  req.project = R"({"sections": [{"name": "B"}]})";
  req.change_id = "change-1";
  DoResult r = client.Do(base::Context::Background(), "c1", req);
  ASSERT_THAT(r, IsOk());
  // The plugin applied the set on top of revision 1, so the answer carries revision 2 and the
  // project the plugin wrote back.
  EXPECT_EQ(r->revision, 2);
  EXPECT_TRUE(r->content_changed);
  EXPECT_EQ(r->change_id, "change-1");
  EXPECT_EQ(r->project, R"({"sections":[{"name":"B"}]})");
  EXPECT_EQ(r->content_revision, plugin.Document().content_revision);

  std::vector<fakeplugin::ReceivedRequest> seen = plugin.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].instance_id, "c1");
  EXPECT_NE(seen[0].request_id, "caller-made");
  EXPECT_EQ(seen[0].request_id, r->request_id);
  EXPECT_EQ(seen[0].created_at_ms, kNowMs);
  // The expiry is the creation time plus the client's three-second timeout: kNowMs + 3000.
  EXPECT_EQ(seen[0].expires_at_ms, kNowMs + 3000);
  EXPECT_EQ(seen[0].expected_revision, 1);
  EXPECT_THAT(plugin.Violations(), IsEmpty());
  ExpectNoExchangeFiles("c1");
}

TEST_F(BridgeTest, PluginRefusalKeepsTheResponse) {
  fakeplugin::FakePlugin plugin(FakeConfig("c1"));
  ASSERT_THAT(plugin.Start(), IsOk());
  // Two one-time faults for get_json, expected to apply in the order added: the first refusal
  // carries a code, the second does not.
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
  // A refusal with a code becomes an error of that code and message, and the response is still
  // handed back.
  EXPECT_EQ(first.error().text(), "REVISION_CONFLICT: stale");
  EXPECT_EQ(first.response().error_code, "REVISION_CONFLICT");
  EXPECT_FALSE(first.response().ok);

  DoResult second = client.Do(base::Context::Background(), "c1", Op(kGetJSON));
  ASSERT_FALSE(second.ok());
  // A refusal without a code falls back to PLUGIN_REQUEST_FAILED with the plugin's message.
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
  // Makes the plugin answer with the named envelope field altered; each of the five fields must
  // yield the same metadata-mismatch error.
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
  // The limit is raised only so that writing the oversized answer cannot time out first.
  o.timeout = std::chrono::seconds(60);
  Client client = MakeClient(o);
  for (Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each fault applies to one exchange only, so the next row starts from a plugin that answers
    // normally.
    row.fault.times = 1;
    plugin.AddFault(kGetJSON, row.fault);
    DoResult r = client.Do(base::Context::Background(), "c1", Op(kGetJSON));
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.error().text(), StartsWith(row.want_prefix));
    if (row.name == "oversized") {
      // The response limit is 8388608 bytes; the error names the response file by its .json name.
      EXPECT_THAT(r.error().text(), HasSubstr(".json exceeds 8388608 bytes"));
    }
    // On a protocol error no response is handed back, so its request id stays empty.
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
  // Every shape is refused as BRIDGE_PROTOCOL_ERROR with the exact text shown, and the response
  // file is removed either way, so the next row starts from an empty responses folder.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    row.make();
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
  const std::string head = EchoResponse("c1", ",\"ok\":true");
  // The response without its closing brace, so rows can append members or leave the object
  // unclosed.
  const std::string envelope = head.substr(0, head.size() - 1);
  // For example, nested(2) is "[[]]".
  auto nested = [](size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  struct Row {
    std::string name;
    std::string text;
    std::string project;  // the exact text Do must keep, when it succeeds
    // A container project is read by the request's reader, not judged by
    // the whole text's reading as one at the reader's limit is.
    bool read = true;
  };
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
      // Written again because Do removes the response file after every exchange.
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
      if (whole.ok()) {
        ASSERT_THAT(r, IsOk());
        EXPECT_EQ(r->project, row.project);
        const bool container =
            !row.project.empty() && (row.project[0] == '{' || row.project[0] == '[');
        // The reader runs only when one is set, the project is an object or array, and the nesting
        // is within the reader's limit.
        EXPECT_EQ(r->project_read, reading && container && row.read);
        if (r->project_read) {
          EXPECT_EQ(seen, r->project);
        }
      } else {
        ASSERT_FALSE(r.ok());
        // On failure Do's error is the whole reading's error with the protocol code in front.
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
  // 200 notes whose strings hold brackets, braces and an escaped quote, so any matching of the
  // sent project against the answer must track strings and escapes over a long text.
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
  // Each answer either repeats the sent project exactly or departs from it at a different point: a
  // different value, an extra member, trailing bytes, a cut-off text, or white space sent but not
  // answered. It also covers depths around the nesting limit.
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
    // The reference: the same answer read by a request that sends no project.
    DoResult plain = FixedIDClient().Do(base::Context::Background(), "c1", Op(kGetJSON));
    for (bool vouched : {false, true}) {
      SCOPED_TRACE(vouched);
      // Rewritten because the exchange above removed the response file.
      WriteAll(path, envelope + ",\"project\":" + row.answer);
      Request sent = Op(kGetJSON);
      sent.project = row.request;
      sent.project_is_valid_json = vouched;
      DoResult r = FixedIDClient().Do(base::Context::Background(), "c1", sent);
      // Sending the project, vouched or not, must not change the verdict, the kept project text,
      // the revision or the error text.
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
  // A file where the responses folder belongs makes the lstat of the response path fail.
  WriteAll(InstanceDir("c1") + "/responses", "not a folder");
  DoResult r = FixedIDClient().Do(base::Context::Background(), "c1", Op(kGetJSON));
  ASSERT_FALSE(r.ok());
  // The failure is reported as an I/O error, and the request already published is still removed.
  EXPECT_THAT(r.error().text(), StartsWith("BRIDGE_IO_ERROR: inspect response: lstat "));
  EXPECT_THAT(Names(InstanceDir("c1") + "/requests"), IsEmpty());
}

TEST_F(BridgeTest, RawMembersKeepTheirJSON) {
  MakeInstance("c1");
  // The upper-case "OK" key is matched as the ok flag, since keys are matched regardless of case.
  WriteAll(InstanceDir("c1") + "/responses/req-1.json",
           EchoResponse("c1",
                        ",\"OK\":true,\"project\":{ \"z\": 1.50, \"a\": [true] },"
                        "\"payload\":null,\"revision\":-9"));
  DoResult r = FixedIDClient().Do(base::Context::Background(), "c1", Op(kGetJSON));
  ASSERT_THAT(r, IsOk());
  // The project keeps its spaces and the trailing zero of 1.50.
  EXPECT_EQ(r->project, R"({ "z": 1.50, "a": [true] })");  // exactly as the plugin wrote it
  EXPECT_TRUE(r->project_is_valid_json);                   // checked as it was read
  // A JSON null member is kept as the text "null".
  EXPECT_EQ(r->payload, "null");
  EXPECT_EQ(r->revision, -9);
}

// Both container members keep their exact text, whichever is larger, when
// one is given twice, and with white space around them.
TEST_F(BridgeTest, ContainerMembersKeepTheirExactText) {
  MakeInstance("c1");
  // A 5000-space array, so one member is far longer than the other in both orders.
  const std::string big = "[" + std::string(5000, ' ') + "1]";
  struct Row {
    std::string name;
    std::string members;
    std::string project, payload;
  };
  // Each member keeps its exact bytes whichever one is larger. A missing project stays empty, a
  // repeated project keeps its last value, and a revision the answer leaves out reads as 0.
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
    // Reset first so the numbering starts from this row's exchange.
    for (int n = row.first; n < row.first + 3; ++n) env_.Fail(row.op, n, row.errnum);
    ClientOptions o;
    // Keeps the three re-reads short.
    o.poll_interval = std::chrono::milliseconds(1);
    DoResult r = FixedIDClient(o).Do(base::Context::Background(), "c1", Op(kGetJSON));
    ASSERT_THAT(r, IsOk());
    EXPECT_EQ(env_.Count(row.op), row.first + 3);
    ExpectNoExchangeFiles("c1");
  }
}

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
  silent.silent = true;
  // "*" makes the plugin see every request but answer none.
  plugin.AddFault("*", silent);

  // The client's own limit. The limits leave the plugin's poller time to see each request
  // on a loaded machine (a sanitizer run), since the count below asserts that it did.
  ClientOptions o;
  o.timeout = std::chrono::milliseconds(300);
  auto start = std::chrono::steady_clock::now();
  DoResult r = MakeClient(o).Do(base::Context::Background(), "c1", Op(kGetJSON));
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.ok());
  // The limit is printed as the plugin's wait: 300ms for a 300-millisecond timeout. The call lasts
  // at least that long and well under two seconds.
  EXPECT_EQ(r.error().text(), "BRIDGE_TIMEOUT: plugin did not respond within 300ms");
  EXPECT_GE(took, std::chrono::milliseconds(300));
  EXPECT_LT(took, std::chrono::seconds(2));
  ExpectNoExchangeFiles("c1");

  // The caller's earlier deadline; the message names the client's limit.
  base::Context ctx =
      base::Context::WithTimeout(base::Context::Background(), std::chrono::milliseconds(300));
  start = std::chrono::steady_clock::now();
  // The caller's 300-millisecond deadline ends the wait first, yet the text still names the
  // client's default limit of 5s.
  r = MakeClient().Do(ctx, "c1", Op(kGetJSON));
  took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "BRIDGE_TIMEOUT: plugin did not respond within 5s");
  EXPECT_LT(took, std::chrono::seconds(2));
  ExpectNoExchangeFiles("c1");
  // The plugin must have seen both requests, which is why the limits leave its poller time.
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
    // Cancels only once the plugin has seen the request, so the cancellation lands during the wait
    // for the answer.
    plugin.WaitForRequests(1, std::chrono::seconds(5));
    ctx.Cancel();
  });
  DoResult r = MakeClient().Do(ctx, "c1", Op(kGetJSON));
  canceller.join();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "context canceled");
  // Cancellation keeps the context's plain text and carries no code, unlike the BRIDGE_TIMEOUT of
  // a deadline.
  EXPECT_EQ(CodeOf(r.error()), "");
  ExpectNoExchangeFiles("c1");

  // Cancelled before the call: the request is still written and looked for
  // once, then the cancellation ends it.
  r = MakeClient().Do(ctx, "c1", Op(kGetJSON));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "context canceled");
  ExpectNoExchangeFiles("c1");
}

// ---------------------------------------------------------------------------
// Waiting for the response: woken by its arrival, else polling.

// A poll interval far beyond what any of these exchanges should take, so
// that a response seen in time was seen through the watch.
constexpr std::chrono::seconds kLongPoll(2);
// Half a second short of kLongPoll: an exchange that ends before this did not wait for a poll
// tick.
constexpr std::chrono::milliseconds kWellBeforeTheTick(1500);

// The plugin's side of one exchange: once the client has looked for the
// response once, and a little later (a polling client would look again
// several times meanwhile), the response is renamed into place.
std::thread AnswerAfterTheFirstLook(LookCountingEnv& env, platform::Env& files,
                                    std::string response, std::string text) {
  // env and files are captured by reference and must outlive the thread; the caller joins it
  // before either goes away. If no look comes within ten seconds the thread gives up without
  // answering.
  return std::thread([&env, &files, response = std::move(response), text = std::move(text)] {
    if (!env.WaitForLooks(1)) return;
    // The pause gives a polling client time to look several times, so a count of exactly two looks
    // shows the wait was woken by the arrival.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    // Written atomically so the client never sees a partial response.
    EXPECT_THAT(files.WriteFileAtomic(response, text), IsOk());
  });
}

TEST_F(BridgeTest, AResponseIsSeenAsSoonAsItArrives) {
  MakeInstance("c1");
  MemEnv mem;
  // The same layout as on disk, rooted at "/data" in the in-memory Env.
  const std::string mem_instance = "/data/TERVAK/MCP/bridge/v1/instances/c1";
  mem.AddDir(mem_instance + "/responses");
  struct Row {
    std::string name;
    platform::Env* files;
    std::string base;
    std::string instance;
  } rows[] = {
      {"machine", &env_, base_, InstanceDir("c1")},
      {"memory", &mem, "/data", mem_instance},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh counter wraps each row's Env, so the look counts start at zero.
    LookCountingEnv env(*row.files);
    ClientOptions o;
    o.poll_interval = kLongPoll;
    o.new_id = [] { return base::Result<std::string>(std::string("req-1")); };
    Client client(env, row.base, o);
    std::thread plugin = AnswerAfterTheFirstLook(
        env, *row.files, row.instance + "/responses/req-1.json", EchoResponse("c1"));
    const auto start = std::chrono::steady_clock::now();
    DoResult r = client.Do(base::Context::Background(), "c1", Op(kGetJSON));
    const auto took = std::chrono::steady_clock::now() - start;
    plugin.join();
    ASSERT_THAT(r, IsOk());
    EXPECT_EQ(r->request_id, "req-1");
    // Finishing before kWellBeforeTheTick despite the two-second poll interval shows the arrival
    // woke the wait.
    ASSERT_LT(took, kWellBeforeTheTick);
    // The look at once, and the one its arrival woke.
    EXPECT_EQ(env.looks(), 2);
  }
  ExpectNoExchangeFiles("c1");
  EXPECT_THAT(mem.FilesUnder(mem_instance), IsEmpty());
}

TEST_F(BridgeTest, WithoutAWatchTheResponseIsPolledFor) {
  struct Row {
    std::string name;
    // kArrival failure 1 is the watcher itself and 2 is the watch on the responses folder, both
    // failing with EMFILE. The third row has no responses folder to watch until the plugin thread
    // creates it.
    int arrival_fault;  // the kArrival operation that fails, 0 for none
    bool responses_folder;
  } rows[] = {
      {"no watcher", 1, true},
      {"no watch of the folder", 2, true},
      {"no responses folder until the plugin makes it", 0, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row starts from a fresh instance folder.
    fs::remove_all(InstanceDir("c1"));
    fs::create_directories(InstanceDir("c1"));
    if (row.responses_folder) fs::create_directories(InstanceDir("c1") + "/responses");
    env_.Reset();
    if (row.arrival_fault != 0) env_.Fail(FileOp::kArrival, row.arrival_fault, EMFILE);
    LookCountingEnv env(env_);
    ClientOptions o;
    o.new_id = [] { return base::Result<std::string>(std::string("req-1")); };
    Client client(env, base_, o);
    std::thread plugin([&] {
      if (!env.WaitForLooks(1)) return;
      fs::create_directories(InstanceDir("c1") + "/responses");
      // Written through machine_, not env_, so the plugin's own file operations are neither
      // counted nor made to fail.
      EXPECT_THAT(
          machine_.WriteFileAtomic(InstanceDir("c1") + "/responses/req-1.json", EchoResponse("c1")),
          IsOk());
    });
    DoResult r = client.Do(base::Context::Background(), "c1", Op(kGetJSON));
    plugin.join();
    ASSERT_THAT(r, IsOk());
    EXPECT_EQ(r->request_id, "req-1");
    // At least two looks: the first, and one or more polls after it.
    EXPECT_GE(env.looks(), 2);
    ExpectNoExchangeFiles("c1");
  }
}

// A watch that can no longer see the folder (here it was moved away and
// made anew) tells of an arrival that the look does not find; the wait
// then polls, and finds the response well before the next poll tick.
TEST_F(BridgeTest, AWatchThatLosesItsFolderFallsBackToPolling) {
  MakeInstance("c1");
  const std::string responses = InstanceDir("c1") + "/responses";
  LookCountingEnv env(env_);
  ClientOptions o;
  o.poll_interval = kLongPoll;
  o.new_id = [] { return base::Result<std::string>(std::string("req-1")); };
  Client client(env, base_, o);
  std::thread plugin([&] {
    if (!env.WaitForLooks(1)) return;
    // Moves the watched folder away after the first look and makes a new, empty one in its place;
    // the watch still refers to the old folder.
    fs::rename(responses, InstanceDir("c1") + "/old-responses");
    fs::create_directories(responses);
    // Answers only after the look that the lost watch caused found nothing.
    if (!env.WaitForLooks(2)) return;
    EXPECT_THAT(machine_.WriteFileAtomic(responses + "/req-1.json", EchoResponse("c1")), IsOk());
  });
  const auto start = std::chrono::steady_clock::now();
  DoResult r = client.Do(base::Context::Background(), "c1", Op(kGetJSON));
  const auto took = std::chrono::steady_clock::now() - start;
  plugin.join();
  ASSERT_THAT(r, IsOk());
  EXPECT_LT(took, kWellBeforeTheTick);
  // Only the watcher and the one original watch; the wait does not watch the new folder.
  EXPECT_EQ(env_.Count(FileOp::kArrival), 2);  // the watcher and one watch
  ExpectNoExchangeFiles("c1");
}

TEST_F(BridgeTest, AWatchedWaitEndsWithTheContext) {
  MakeInstance("c1");
  struct Row {
    std::string name;
    std::chrono::nanoseconds client_timeout;
    // A zero caller timeout picks a cancellable context instead of a deadline.
    std::chrono::nanoseconds caller_timeout;  // zero: cancelled after the first look
    std::string want;
  } rows[] = {
      {"cancelled", std::chrono::seconds(30), {}, "context canceled"},
      {"caller's deadline", std::chrono::seconds(30), std::chrono::milliseconds(200),
       "BRIDGE_TIMEOUT: plugin did not respond within 30s"},
      {"client's time limit",
       std::chrono::milliseconds(200),
       {},
       "BRIDGE_TIMEOUT: plugin did not respond within 200ms"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    env_.Reset();
    LookCountingEnv env(env_);
    ClientOptions o;
    o.timeout = row.client_timeout;
    o.poll_interval = kLongPoll;
    Client client(env, base_, o);
    base::Context ctx =
        row.caller_timeout > std::chrono::nanoseconds::zero()
            ? base::Context::WithTimeout(base::Context::Background(), row.caller_timeout)
            : base::Context::WithCancel(base::Context::Background());
    const bool cancel = row.want == "context canceled";
    std::thread canceller([&] {
      // Only the "context canceled" row cancels, and only after the first look; the other rows let
      // the thread exit at once.
      if (cancel && env.WaitForLooks(1)) ctx.Cancel();
    });
    const auto start = std::chrono::steady_clock::now();
    DoResult r = client.Do(ctx, "c1", Op(kGetJSON));
    const auto took = std::chrono::steady_clock::now() - start;
    canceller.join();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), row.want);
    EXPECT_LT(took, kWellBeforeTheTick);
    // Two arrival operations show the wait was watched, and a single look shows it ended without
    // waking to look again.
    EXPECT_EQ(env_.Count(FileOp::kArrival), 2);  // the wait was a watched one
    EXPECT_EQ(env.looks(), 1);
    ExpectNoExchangeFiles("c1");
  }
}

TEST_F(BridgeTest, ConcurrentExchangesAnsweredOutOfOrder) {
  fakeplugin::Config c = FakeConfig("c1");
  c.concurrent = true;
  fakeplugin::FakePlugin plugin(c);
  ASSERT_THAT(plugin.Start(), IsOk());
  // The first request is answered only once the second has been.
  fakeplugin::Fault held;
  // The plugin holds the validate_json answer until Release is called.
  held.hold = true;
  held.times = 1;
  plugin.AddFault(kValidateJSON, held);

  ClientOptions o;
  o.poll_interval = std::chrono::milliseconds(2);
  Client client = MakeClient(o);
  auto run = [&](std::string_view op) {
    Request req = Op(op);
    req.project = "{}";
    return client.Do(base::Context::Background(), "c1", req);
  };
  auto first = std::async(std::launch::async, run, kValidateJSON);
  // The second exchange starts only after the plugin has the first request, so the answers arrive
  // in the reverse order of the requests.
  ASSERT_TRUE(plugin.WaitForRequests(1, std::chrono::seconds(5)));
  auto second = std::async(std::launch::async, run, kGetJSON);
  // The later request gets its answer while the first still waits for its own.
  const bool second_answered =
      second.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  EXPECT_TRUE(second_answered);
  // A zero wait only checks that the held exchange is still pending.
  EXPECT_EQ(first.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  // Released and collected before the assertion below, so an early return cannot leave the held
  // exchange waiting for its answer.
  plugin.Release();
  DoResult slow_result = first.get();
  ASSERT_TRUE(second_answered);
  DoResult fast_result = second.get();
  ASSERT_THAT(slow_result, IsOk());
  ASSERT_THAT(fast_result, IsOk());
  EXPECT_EQ(slow_result->operation, "validate_json");
  EXPECT_EQ(fast_result->operation, "get_json");
  EXPECT_NE(slow_result->request_id, fast_result->request_id);
  EXPECT_THAT(plugin.Violations(), IsEmpty());
  ExpectNoExchangeFiles("c1");
}

TEST_F(BridgeTest, ManyConcurrentExchangesEachSeeTheirOwnAnswer) {
  fakeplugin::Config c = FakeConfig("c1");
  c.concurrent = true;
  fakeplugin::FakePlugin plugin(c);
  ASSERT_THAT(plugin.Start(), IsOk());
  ClientOptions o;
  o.poll_interval = std::chrono::milliseconds(1);
  Client client = MakeClient(o);
  std::vector<std::future<DoResult>> calls;
  // Sixteen concurrent sets, each with its own change id and project, answered by a plugin that
  // runs exchanges in parallel.
  for (int i = 0; i < 16; ++i) {
    calls.push_back(std::async(std::launch::async, [&, i] {
      Request req = Op(kSetJSON);
      req.project = "{\"n\":" + std::to_string(i) + "}";
      req.change_id = "change-" + std::to_string(i);
      return client.Do(base::Context::Background(), "c1", req);
    }));
  }
  for (int i = 0; i < 16; ++i) {
    DoResult r = calls[i].get();
    ASSERT_THAT(r, IsOk());
    // Each call must get back its own answer, not a neighbour's, though all share one client and
    // one responses folder.
    EXPECT_EQ(r->change_id, "change-" + std::to_string(i));
    EXPECT_EQ(r->project, "{\"n\":" + std::to_string(i) + "}");
  }
  // The 16 accepted sets raise the revision by one each from the starting revision, ending at 17.
  EXPECT_EQ(plugin.Document().revision, 17);
  ExpectNoExchangeFiles("c1");
}

// ---------------------------------------------------------------------------
// The start-up sweep.

class SweepTest : public ::testing::Test {
 protected:
  // The in-memory root under which the bridge folders are made.
  static constexpr std::string_view kBase = "/data";

  static std::string Dir(const std::string& id) {
    return std::string(kBase) + "/TERVAK/MCP/bridge/v1/instances/" + id;
  }
  // The creation time is five seconds before the given expiry, and the text ends in a newline.
  static std::string RequestText(const std::string& id, const std::string& instance,
                                 int64_t expires_at_ms) {
    return "{\"format\":\"tervak-mcp-request\",\"version\":1,\"requestId\":\"" + id +
           "\",\"instanceId\":\"" + instance +
           "\",\"operation\":\"get_json\",\"createdAtMs\":" + std::to_string(expires_at_ms - 5000) +
           ",\"expiresAtMs\":" + std::to_string(expires_at_ms) + "}\n";
  }
  static std::string ResponseText(const std::string& id, const std::string& instance) {
    return "{\"format\":\"tervak-mcp-response\",\"version\":1,\"requestId\":\"" + id +
           "\",\"instanceId\":\"" + instance + "\",\"operation\":\"get_json\",\"ok\":true}";
  }
  // A request made at the clock's time with the default time limit, as
  // Do would write it, and optionally its response.
  void Exchange(const std::string& instance, const std::string& id, bool answered) {
    // Its expiry is the clock's time plus the default timeout, the value Do writes by default;
    // files are stamped with the clock's time when added, which is how the tests age them.
    const int64_t expires = base::UnixMillis(env_.Now() + kDefaultTimeout);
    env_.AddFile(Dir(instance) + "/requests/" + id + ".json", RequestText(id, instance, expires));
    if (answered) {
      env_.AddFile(Dir(instance) + "/responses/" + id + ".json", ResponseText(id, instance));
    }
  }
  int64_t NowMs() { return base::UnixMillis(env_.Now()); }

  // Builds a new client with default options for each sweep, as a fresh start-up would.
  SweepResult Sweep() { return Client(env_, std::string(kBase)).SweepLeftovers(); }

  MemEnv env_;
};

TEST_F(SweepTest, RemovesOnlyLeftovers) {
  const std::string c1 = Dir("c1");
  // An hour ago: exchanges that ended badly, and a long one still running.
  env_.AddFile(c1 + "/presence.json", "{}");
  env_.AddFile(c1 + "/requests/.tervak-mcp-write-0123456789abcdef", "{\"form");
  env_.AddFile(c1 + "/responses/.tervak-mcp-write-fedcba9876543210", "");
  Exchange("c1", "old-pair", /*answered=*/true);
  Exchange("c1", "old-unanswered", /*answered=*/false);
  env_.AddFile(c1 + "/responses/answered-late.json", ResponseText("answered-late", "c1"));
  // These requests expire two hours from now, so they remain live after the one-hour advance.
  env_.AddFile(c1 + "/requests/live.json", RequestText("live", "c1", NowMs() + 7200000));
  env_.AddFile(c1 + "/requests/live-answered.json",
               RequestText("live-answered", "c1", NowMs() + 7200000));
  env_.AddFile(c1 + "/responses/live-answered.json", ResponseText("live-answered", "c1"));
  // Not ours, or not plain files: whatever their age, they stay.
  const std::vector<std::string> foreign = {
      c1 + "/requests/.tervak-mcp-write-0123",  // not the writer's pattern
      c1 + "/requests/.tervak-mcp-write-0123456789ABCDEF",
      c1 + "/requests/.plugin-tmp-1",
      c1 + "/requests/notes.txt",
      c1 + "/requests/empty.json",
      c1 + "/requests/other-format.json",
      c1 + "/requests/other-instance.json",
      c1 + "/requests/renamed.json",  // its requestId is another
      c1 + "/requests/no-expiry.json",
      c1 + "/responses/unanswerable.json",  // its request is not ours
  };
  env_.AddFile(foreign[0], "");
  env_.AddFile(foreign[1], "");
  env_.AddFile(foreign[2], "");
  env_.AddFile(foreign[3], "");
  env_.AddFile(foreign[4], "");
  env_.AddFile(foreign[5],
               "{\"format\":\"someone-else\",\"version\":1,\"requestId\":\"other-format\","
               "\"instanceId\":\"c1\",\"expiresAtMs\":1}");
  env_.AddFile(foreign[6], RequestText("other-instance", "c2", NowMs()));
  env_.AddFile(foreign[7], RequestText("renamed-before", "c1", NowMs()));
  env_.AddFile(foreign[8],
               "{\"format\":\"tervak-mcp-request\",\"version\":1,"
               "\"requestId\":\"no-expiry\",\"instanceId\":\"c1\"}");
  env_.AddFile(c1 + "/requests/unanswerable.json", "{");
  env_.AddFile(foreign[9], ResponseText("unanswerable", "c1"));
  env_.AddFile(std::string(kBase) + "/elsewhere/requests/gone.json",
               RequestText("gone", "c2", NowMs()));
  // A link and a folder in the requests folder are not plain files, so the sweep leaves them
  // alone.
  env_.AddSymlink(c1 + "/requests/link.json", std::string(kBase) + "/elsewhere/requests/gone.json");
  env_.AddDir(c1 + "/requests/folder.json");
  env_.AddFile(c1 + "/requests/folder.json/inner.json", RequestText("inner", "c1", NowMs()));
  // An instance folder that is a link is not swept through.
  env_.AddSymlink(Dir("c2"), std::string(kBase) + "/elsewhere");

  // Everything added so far is now an hour old.
  env_.clock().Advance(std::chrono::hours(1));
  // Just now: exchanges in flight, and an old exchange's file touched again.
  env_.AddFile(c1 + "/requests/.tervak-mcp-write-aaaaaaaaaaaaaaaa", "");
  Exchange("c1", "fresh-pair", /*answered=*/true);
  Exchange("c1", "fresh-unanswered", /*answered=*/false);
  env_.AddFile(c1 + "/responses/fresh-late.json", ResponseText("fresh-late", "c1"));
  // Its expiry lies an hour in the past, but the file was just written, so its recent age keeps
  // it.
  env_.AddFile(c1 + "/requests/touched.json", RequestText("touched", "c1", NowMs() - 3600000));

  const std::vector<std::string> before = env_.Paths();
  SweepResult result = Sweep();
  EXPECT_THAT(result.problems, IsEmpty());

  // Removed: old staged files with the full lower-case hex suffix, the old answered pair, the old
  // request left unanswered past its expiry, and the old lone response.
  const std::vector<std::string> gone = {
      c1 + "/requests/.tervak-mcp-write-0123456789abcdef",
      c1 + "/requests/old-pair.json",
      c1 + "/requests/old-unanswered.json",
      c1 + "/responses/.tervak-mcp-write-fedcba9876543210",
      c1 + "/responses/answered-late.json",
      c1 + "/responses/old-pair.json",
  };
  std::vector<std::string> want;
  for (const std::string& p : before) {
    if (std::find(gone.begin(), gone.end(), p) == gone.end()) want.push_back(p);
  }
  EXPECT_EQ(env_.Paths(), want);
  EXPECT_EQ(result.removed, static_cast<int>(gone.size()));
  // Every path the list names existed before the sweep, so the removed count matches real
  // deletions.
  EXPECT_EQ(before.size() - want.size(), gone.size());  // every leftover named was there

  // A second sweep finds nothing more.
  result = Sweep();
  EXPECT_EQ(result.removed, 0);
  EXPECT_EQ(env_.Paths(), want);
}

TEST_F(SweepTest, ALoneResponseWaitsOutOneMoreTimeLimit) {
  // A response with no request is kept until it is older than kLeftoverAge plus kDefaultTimeout.
  env_.AddFile(Dir("c1") + "/responses/late.json", ResponseText("late", "c1"));
  env_.clock().Advance(kLeftoverAge + kDefaultTimeout);
  // At exactly that age it stays; one millisecond later it goes, so the age must exceed the sum.
  EXPECT_EQ(Sweep().removed, 0);
  env_.clock().Advance(std::chrono::milliseconds(1));
  EXPECT_EQ(Sweep().removed, 1);
}

TEST_F(SweepTest, ProblemsAreReportedAndTheSweepGoesOn) {
  Exchange("c1", "a", /*answered=*/true);
  Exchange("c2", "b", /*answered=*/false);
  env_.clock().Advance(std::chrono::hours(1));
  ErrorEnv faults(env_);
  // The first unlink fails. The error is recorded and the sweep goes on, removing the other two
  // leftovers and leaving a.json in place.
  faults.Fail(FileOp::kUnlink, 1, EACCES);
  SweepResult result = Client(faults, std::string(kBase)).SweepLeftovers();
  ASSERT_EQ(result.problems.size(), 1u);
  EXPECT_EQ(result.problems[0].text(),
            "sweep bridge leftovers: unlink " + Dir("c1") + "/responses/a.json: permission denied");
  EXPECT_EQ(result.removed, 2);
  EXPECT_EQ(env_.Contents(Dir("c1") + "/responses/a.json"), ResponseText("a", "c1"));

  faults.Reset();
  // A failure to read the instances folder is reported as one problem, and nothing is removed.
  faults.Fail(FileOp::kReadDir, 1, EIO);
  result = Client(faults, std::string(kBase)).SweepLeftovers();
  ASSERT_EQ(result.problems.size(), 1u);
  EXPECT_EQ(result.problems[0].text(),
            "sweep bridge leftovers: read bridge instances: readdirent " + std::string(kBase) +
                "/TERVAK/MCP/bridge/v1/instances: input/output error");
  EXPECT_EQ(result.removed, 0);

  // No bridge folder at all is nothing to do.
  MemEnv empty;
  result = Client(empty, std::string(kBase)).SweepLeftovers();
  EXPECT_EQ(result.removed, 0);
  EXPECT_THAT(result.problems, IsEmpty());
}

// The sweep on this machine's files leaves a live exchange alone.
TEST_F(BridgeTest, SweepLeavesARunningExchangeAlone) {
  // A plugin that never answers keeps the exchange running while the sweep happens.
  fakeplugin::FakePlugin plugin(FakeConfig("c1"));
  ASSERT_THAT(plugin.Start(), IsOk());
  fakeplugin::Fault silent;
  silent.silent = true;
  plugin.AddFault("*", silent);
  ClientOptions o;
  o.timeout = std::chrono::seconds(1);
  Client client = MakeClient(o);
  auto call = std::async(std::launch::async, [&] {
    return client.Do(base::Context::Background(), "c1", Op(kGetJSON));
  });
  // The request file is in place before the sweep starts.
  ASSERT_TRUE(plugin.WaitForRequests(1, std::chrono::seconds(5)));
  // Staged request files left by a process that died long ago.
  const std::string leftover = InstanceDir("c1") + "/requests/.tervak-mcp-write-00000000000000ff";
  WriteAll(leftover, "{");
  // Backdates both times to one second after the epoch so the staged file counts as old.
  const struct timespec old_times[2] = {{1, 0}, {1, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, leftover.c_str(), old_times, 0), 0);

  SweepResult result = client.SweepLeftovers();
  EXPECT_THAT(result.problems, IsEmpty());
  // Only the backdated staged file is removed; the running exchange's request, the presence file
  // and both folders stay.
  EXPECT_EQ(result.removed, 1);
  EXPECT_THAT(Names(InstanceDir("c1") + "/requests"),
              ElementsAre(plugin.Requests()[0].request_id + ".json"));
  EXPECT_THAT(Names(InstanceDir("c1")), ElementsAre("presence.json", "requests", "responses"));
  // With the plugin stopped, the exchange ends by its one-second timeout.
  plugin.Stop();
  DoResult r = call.get();
  EXPECT_EQ(CodeOf(r.error()), "BRIDGE_TIMEOUT");
}

}  // namespace
}  // namespace tervak::bridge
