/*
 * Tests the server's transaction-status, abort and undo calls against fake plugin instances,
 * reached through a real bridge client. Each test gets its own temporary directory, which the
 * bridge and every fake plugin share. The helpers send raw bridge requests (a set or a prepare) to
 * put a plugin into a state first. The functions under test are then called with the fixture's
 * services, which bundle the bridge, the adapter registry and the snapshot cache. Checks cover the
 * returned records and their JSON, exact error texts, and how many requests of each operation each
 * plugin received. TearDown fails the test if any plugin recorded a protocol violation.
 */
#include "server/transactions.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <utility>

#include "base/testing/matchers.h"
#include "fakeplugin/fakeplugin.h"
#include "json/reader.h"
#include "json/writer.h"
#include "server/snapshot_cache.h"

namespace tervak::server {
namespace {

using base::testing::HasErrorText;
using base::testing::IsOk;
using fakeplugin::FakePlugin;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using namespace std::chrono_literals;

// Serializes a value to JSON text so results can be compared as strings.
std::string W(const json::Value& v) { return *json::Write(v); }

// Records a test failure on bad text and returns a default Value instead, so the caller keeps
// running and fails on its own checks.
json::Value Parse(std::string_view text) {
  base::Result<json::Value> v = json::Parse(text);
  EXPECT_THAT(v, IsOk());
  if (!v.ok()) return json::Value();
  return std::move(*v);
}

// Live instances on the products' example documents, and services on a
// bridge that gives up after 5 s, a limit that only a silent plugin reaches.
class TransactionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the trailing XXXXXX in place, so the template must be a writable array
    // rather than a string literal.
    char tmpl[] = "/tmp/transactions-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    base_ = tmpl;
    bridge::ClientOptions o;
    // The 5 s limit is the figure quoted in the BRIDGE_TIMEOUT message that
    // AbortReportsEveryInstance expects; the 1 ms poll keeps ordinary replies quick.
    o.timeout = 5s;
    o.poll_interval = 1ms;
    services_.bridge = std::make_shared<bridge::Client>(platform::Env::Default(), base_, o);
    services_.adapter_registry =
        std::make_shared<projects::AdapterRegistry>(projects::NewAdapterRegistry());
    // A fresh, empty cache per test, so size and Get checks see only what that test's calls
    // stored.
    services_.snapshots = std::make_shared<SnapshotCache>();
  }

  // Stops every plugin and checks its violations before the directory is removed, because the
  // plugins were configured to work inside it.
  void TearDown() override {
    for (auto& p : plugins_) {
      p->Stop();
      // Streaming the instance ID names the plugin that broke the protocol when this check fails.
      EXPECT_THAT(p->Violations(), IsEmpty()) << p->instance_id();
    }
    plugins_.clear();
    std::filesystem::remove_all(base_);
  }

  // The returned reference stays valid as more plugins are added, because the vector holds
  // unique_ptrs and growing it moves only the pointers.
  FakePlugin& Plugin(std::string id, std::string product) {
    fakeplugin::Config c;
    c.base_directory = base_;
    c.instance_id = std::move(id);
    c.product = std::move(product);
    c.poll_interval = 200us;
    plugins_.push_back(std::make_unique<FakePlugin>(c));
    EXPECT_THAT(plugins_.back()->Start(), IsOk());
    return *plugins_.back();
  }

  // Sends one request straight through the bridge, as another caller would.
  bridge::DoResult Send(const std::string& id, std::string_view op,
                        std::function<void(bridge::Request&)> fill = {}) {
    bridge::Request r;
    r.operation = std::string(op);
    if (fill) fill(r);
    // Uses the same bridge as the functions under test but bypasses them, so a test can set up
    // plugin state directly.
    return services_.bridge->Do(base::Context::Background(), id, r);
  }

  // A bridge change on the instance: its example document with the first
  // Section renamed, so the change has something to undo.
  void Change(FakePlugin& p, const std::string& name) {
    json::Value doc = Parse(p.Document().document);
    doc.Find("sections")->items()[0].Set("name", name);
    // The current revision goes out as expected_revision. The example document starts at revision
    // 1, so the first Change moves it to 2, which the undo tests rely on.
    int64_t revision = p.Document().revision;
    ASSERT_THAT(Send(p.instance_id(), bridge::kSetJSON,
                     [&](bridge::Request& r) {
                       r.expected_revision = revision;
                       r.project = W(doc);
                       // Embedding the new name gives each rename its own change ID.
                       r.change_id = "change-" + name;
                     }),
                IsOk());
  }

  // Opens a prepared transaction on the instance with a renamed Section.
  void Prepare(FakePlugin& p, const std::string& transaction_id) {
    json::Value doc = Parse(p.Document().document);
    doc.Find("sections")->items()[0].Set("name", "Next");
    // A prepare does not move the document: the status test sees current revision 1, with the
    // renamed copy held as next revision 2.
    int64_t revision = p.Document().revision;
    ASSERT_THAT(Send(p.instance_id(), bridge::kPrepareSet,
                     [&](bridge::Request& r) {
                       r.expected_revision = revision;
                       r.project = W(doc);
                       r.transaction_id = transaction_id;
                       // Every prepared transaction carries this change ID, which the status test
                       // checks.
                       r.change_id = "tx-change";
                     }),
                IsOk());
  }

  // Temporary directory made in SetUp and removed in TearDown.
  std::string base_;
  // Owns every started plugin; TearDown stops them in the order they were started.
  std::vector<std::unique_ptr<FakePlugin>> plugins_;
  // Passed to every call under test; SetUp fills in its bridge, adapter registry and snapshot
  // cache.
  Services services_;
};

// A background context with no cancellation, shared by every call below.
const base::Context kBackground = base::Context::Background();

TEST_F(TransactionsTest, ExplicitInstanceLists) {
  struct Row {
    std::string name;
    std::vector<std::string> ids;
    std::string error;  // empty: accepted
  };
  // A whitespace-only entry counts as blank. In "the first problem wins", the duplicate c1 at the
  // second entry is reported rather than the blank third entry. The last row shows comparison is
  // exact: "C1" and " c1" differ from "c1".
  std::vector<Row> rows = {
      {"empty",
       {},
       "INSTANCE_SELECTION_REQUIRED: instanceIds must contain at least one live "
       "plugin instance"},
      {"blank", {"c1", " \t"}, "INVALID_INSTANCE_ID: instanceIds must not contain blank values"},
      {"repeat",
       {"c1", "p1", "c1"},
       "DUPLICATE_INSTANCE_ID: instance \"c1\" was selected more than once"},
      {"the first problem wins",
       {"c1", "c1", ""},
       "DUPLICATE_INSTANCE_ID: instance \"c1\" was selected more than once"},
      {"repeats are exact", {"c1", "C1", " c1"}, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // An empty expected error means the list must be accepted.
    if (row.error.empty()) {
      EXPECT_THAT(ValidateExplicitInstanceIDs(row.ids), IsOk());
    } else {
      EXPECT_THAT(ValidateExplicitInstanceIDs(row.ids), HasErrorText(row.error));
    }
  }
}

TEST_F(TransactionsTest, StatusShowsTheOpenTransactionAndSummaries) {
  FakePlugin& c1 = Plugin("c1", "Cordane");
  FakePlugin& p1 = Plugin("p1", "Pulvo");
  Prepare(c1, "tx-1");

  base::Result<std::vector<PluginTransactionStatus>> status =
      GetTransactionStatus(kBackground, {"c1", "p1"}, services_);
  ASSERT_THAT(status, IsOk());
  ASSERT_EQ(status->size(), 2u);
  const PluginTransactionStatus& c = (*status)[0];
  EXPECT_EQ(c.instance_id, "c1");
  EXPECT_EQ(c.product, "Cordane");
  EXPECT_EQ(c.phase, "prepared");
  EXPECT_EQ(c.transaction_id, "tx-1");
  EXPECT_EQ(c.change_id, "tx-change");
  // The lease end is a clock value, so only its being set is checked.
  EXPECT_GT(c.lease_until_ms, 0);
  EXPECT_EQ(c.current_revision, 1);
  EXPECT_EQ(c.next_revision, 2);
  ASSERT_TRUE(c.next_json.has_value());
  EXPECT_EQ(c.next_json->Find("sections")->items()[0].Find("name")->as_string(), "Next");
  // Pulvo is idle: its next document is null, so there is none.
  const PluginTransactionStatus& p = (*status)[1];
  EXPECT_EQ(p.phase, "idle");
  EXPECT_TRUE(p.current_json.has_value());
  EXPECT_FALSE(p.next_json.has_value());
  // No key containing "next" appears in the idle record's JSON, so absent next fields are left out
  // rather than written as null.
  EXPECT_EQ(W(ToJSON(p)).find("next"), std::string::npos);

  // Summarizing takes the documents, so it works on the record itself.
  const int64_t lease_until_ms = c.lease_until_ms;
  PluginTransactionStatus shaped = std::move((*status)[0]);
  // Called with false, it leaves neither full document in the record and fills both summaries from
  // them.
  SummarizeTransactionStatus(&shaped, false);
  EXPECT_FALSE(shaped.current_json || shaped.next_json);
  ASSERT_TRUE(shaped.next_summary.has_value());
  EXPECT_EQ(shaped.next_summary->sections[0].name, "Next");
  // The current document keeps the example's first Section name, since a prepare does not change
  // it.
  EXPECT_EQ(shaped.current_summary->sections[0].name, "A - Main");

  // Reading the status renews nothing.
  EXPECT_EQ(c1.Transaction()->lease_until_ms, lease_until_ms);
  // One status call sends exactly one request to each listed instance.
  EXPECT_EQ(p1.CountRequests("get_transaction_status"), 1u);
}

TEST_F(TransactionsTest, StatusFailsAsAWhole) {
  FakePlugin& c1 = Plugin("c1", "Cordane");
  FakePlugin& p1 = Plugin("p1", "Pulvo");
  p1.SetHandler("get_transaction_status", [](const fakeplugin::ReceivedRequest&) {
    fakeplugin::Answer a;
    a.revision = 1;
    // p1 answers idle with a revision but no project body, which the bridge rejects as an empty
    // project.
    a.payload = R"({"phase":"idle","currentRevision":1,"nextJson":null})";
    return a;
  });
  FakePlugin& p2 = Plugin("p2", "Pulvo");
  p2.SetHandler("get_transaction_status", [](const fakeplugin::ReceivedRequest&) {
    fakeplugin::Answer a;
    // A numeric phase cannot decode; only the error's prefix is matched, since the decoder's own
    // text follows it.
    a.payload = R"({"phase":5})";
    return a;
  });
  struct Row {
    std::string name;
    std::vector<std::string> ids;
    std::string error;
  };
  std::vector<Row> rows = {
      {"the second instance is not live",
       {"c1", "gone"},
       "INSTANCE_NOT_FOUND: no compatible live instance \"gone\""},
      {"a status without its current document",
       {"c1", "p1"},
       "BRIDGE_PROTOCOL_ERROR: response project is empty or too large"},
      {"a status that does not decode",
       {"c1", "p2"},
       "BRIDGE_PROTOCOL_ERROR: decode transaction status for p2: "},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row pairs the good instance c1 with a bad one; any single failure fails the whole call
    // with no partial result.
    EXPECT_THAT(GetTransactionStatus(kBackground, row.ids, services_),
                HasErrorText(::testing::StartsWith(row.error)));
  }
  // c1 comes first in every list and was asked in all three rows.
  EXPECT_EQ(c1.CountRequests("get_transaction_status"), 3u);

  // A blank value is refused before any request.
  EXPECT_THAT(GetTransactionStatus(kBackground, {"c1", ""}, services_),
              HasErrorText("INVALID_INSTANCE_ID: instanceIds must not contain blank values"));
  // Still three: the blank entry is refused before c1 is asked.
  EXPECT_EQ(c1.CountRequests("get_transaction_status"), 3u);
}

TEST_F(TransactionsTest, AbortReportsEveryInstance) {
  // Three instances end three ways: c1 aborts its prepared transaction, p1 is no longer found, and
  // c2 never answers. The call still succeeds and reports each one in request order.
  FakePlugin& c1 = Plugin("c1", "Cordane");
  FakePlugin& p1 = Plugin("p1", "Pulvo");
  FakePlugin& c2 = Plugin("c2", "Cordane");
  Prepare(c1, "tx-1");
  // Made silent, c2 ignores the abort, so the bridge waits out its full 5 s timeout; this test
  // takes at least that long.
  c2.AddFault("abort_transaction", [] {
    fakeplugin::Fault f;
    f.silent = true;
    return f;
  }());
  // Without its presence, p1 is no longer found as a live instance, though the plugin stays
  // started.
  p1.RemovePresence();
  // Reading c1 first puts a snapshot in the cache, so the empty cache afterwards shows that a
  // successful abort drops it.
  ASSERT_TRUE(ReadPluginSnapshot(kBackground, "c1", std::nullopt, services_).ok());

  base::Result<AbortTransactionOutput> out =
      AbortTransaction(kBackground, "tx-1", {"c1", "p1", "c2"}, services_);
  ASSERT_THAT(out, IsOk());
  // Failed instances carry errorCode and errorMessage taken from the bridge error's "CODE:
  // message" text; a success carries only aborted true.
  EXPECT_EQ(W(ToJSON(*out)),
            R"({"transactionId":"tx-1","instances":[)"
            R"({"instanceId":"c1","aborted":true},)"
            R"({"instanceId":"p1","aborted":false,"errorCode":"INSTANCE_NOT_FOUND",)"
            R"("errorMessage":"no compatible live instance \"p1\""},)"
            R"({"instanceId":"c2","aborted":false,"errorCode":"BRIDGE_TIMEOUT",)"
            R"("errorMessage":"plugin did not respond within 5s"}]})");
  EXPECT_FALSE(c1.Transaction().has_value());
  EXPECT_EQ(services_.snapshots->size(), 0u);
  // The abort carries the transaction and no change ID.
  std::vector<fakeplugin::ReceivedRequest> reqs = c1.Requests();
  EXPECT_EQ(reqs.back().operation, "abort_transaction");
  EXPECT_EQ(reqs.back().transaction_id, "tx-1");
  EXPECT_EQ(reqs.back().change_id, "");

  // No such transaction is that instance's error, not a success.
  out = AbortTransaction(kBackground, "tx-1", {"c1"}, services_);
  ASSERT_THAT(out, IsOk());
  EXPECT_FALSE(out->instances[0].aborted);
  EXPECT_EQ(out->instances[0].error_code, "TRANSACTION_NOT_FOUND");

  // An empty transaction ID and a blank instance ID are refused as errors of the whole call.
  EXPECT_THAT(AbortTransaction(kBackground, "", {"c1"}, services_),
              HasErrorText("TRANSACTION_ID_REQUIRED: transactionId is required"));
  EXPECT_THAT(AbortTransaction(kBackground, "tx-1", {"c1", " "}, services_),
              HasErrorText("INVALID_INSTANCE_ID: instanceIds must not contain blank values"));
}

TEST_F(TransactionsTest, BridgeErrorDetails) {
  bridge::Presence candidate;
  candidate.instance_id = "c1";
  // Candidate presences are dropped, and a wrapped error is unwrapped to the coded one inside. An
  // error without a code, such as cancellation, becomes BRIDGE_ERROR with its own text.
  EXPECT_EQ(BridgeErrorDetails(bridge::MakeError("NO_UNDO", "nothing", {candidate})),
            (std::pair<std::string, std::string>{"NO_UNDO", "nothing"}));
  EXPECT_EQ(BridgeErrorDetails(base::Error::Wrap("abort", bridge::MakeError("X", "y"))),
            (std::pair<std::string, std::string>{"X", "y"}));
  EXPECT_EQ(BridgeErrorDetails(base::CanceledError()),
            (std::pair<std::string, std::string>{"BRIDGE_ERROR", "context canceled"}));
}

TEST_F(TransactionsTest, UndoStepsBackEachInstanceInTurn) {
  FakePlugin& c1 = Plugin("c1", "Cordane");
  FakePlugin& p1 = Plugin("p1", "Pulvo");
  Change(c1, "First");
  Change(p1, "First");
  // The plugin's answer may lack the change ID; the one sent stands in.
  p1.SetHandler("undo", [](const fakeplugin::ReceivedRequest&) {
    fakeplugin::Answer a;
    a.revision = 3;
    a.content_revision = "restored";
    a.content_changed = true;
    // The default document puts back the first Section name "A - Main" that the loop checks, and
    // carries no change ID.
    a.project = fakeplugin::DefaultDocument("Pulvo");
    return a;
  });

  base::Result<std::vector<MutationOutput>> out =
      UndoLastChange(kBackground, {"c1", "p1"}, {{"c1", 2}, {"p1", 2}, {"other", 9}}, services_);
  ASSERT_THAT(out, IsOk());
  ASSERT_EQ(out->size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    FakePlugin& p = i == 0 ? c1 : p1;
    SCOPED_TRACE(p.instance_id());
    const MutationOutput& m = (*out)[i];
    EXPECT_EQ(m.instance_id, p.instance_id());
    EXPECT_EQ(m.revision, 3);
    EXPECT_TRUE(m.content_changed);
    // Each plugin's last request is the undo, sent with that instance's expected revision from the
    // map.
    const fakeplugin::ReceivedRequest undo = p.Requests().back();
    EXPECT_EQ(undo.operation, "undo");
    EXPECT_EQ(undo.expected_revision, 2);
    EXPECT_EQ(m.change_id, undo.change_id);
    EXPECT_EQ(m.json->Find("sections")->items()[0].Find("name")->as_string(), "A - Main");
    // Each undo's resulting document is cached under its new revision 3.
    EXPECT_TRUE(services_.snapshots->Get(p.instance_id(), 3));
  }
}

TEST_F(TransactionsTest, UndoRefusesABadListBeforeAnyChange) {
  FakePlugin& a = Plugin("c1", "Cordane");
  FakePlugin& b = Plugin("p1", "Pulvo");
  Change(a, "First");
  Change(b, "First");
  struct Row {
    std::string name;
    std::vector<std::string> ids;
    std::string error;
  };
  std::vector<Row> rows = {
      {"A, B, A",
       {"c1", "p1", "c1"},
       "DUPLICATE_INSTANCE_ID: instance \"c1\" was selected more than once"},
      {"a blank value",
       {"c1", ""},
       "INVALID_INSTANCE_ID: instanceIds must not contain blank values"},
      {"none",
       {},
       "INSTANCE_SELECTION_REQUIRED: instanceIds must contain at least one live "
       "plugin instance"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_THAT(UndoLastChange(kBackground, row.ids, {{"c1", 2}, {"p1", 2}}, services_),
                HasErrorText(row.error));
  }
  // No undo requests and unchanged revisions show the list is checked before any instance is
  // touched.
  EXPECT_EQ(a.CountRequests("undo"), 0u);
  EXPECT_EQ(b.CountRequests("undo"), 0u);
  EXPECT_EQ(a.Document().revision, 2);
  EXPECT_EQ(b.Document().revision, 2);
}

TEST_F(TransactionsTest, UndoStopsAtTheFirstFailure) {
  FakePlugin& a = Plugin("c1", "Cordane");
  FakePlugin& b = Plugin("p1", "Pulvo");
  Change(a, "First");
  struct Row {
    std::string name;
    std::map<std::string, int64_t> expected;
    std::string error;
  };
  // Each row undoes c1 first (so it is changed again between rows), then
  // fails on p1.
  std::vector<Row> rows = {
      {"no expected revision for the second",
       {{"c1", 2}},
       "EXPECTED_REVISION_REQUIRED: expectedRevisions is missing \"p1\""},
      {"the plugin has nothing to undo",
       {{"c1", 4}, {"p1", 1}},
       "NO_UNDO: no bridge change left to undo"},
  };
  // Undo works through the list in order and never rolls back earlier instances. c1 revisions: 2
  // after the first Change, 3 after row one's undo, 4 after Change "Again", hence 4 in row two. p1
  // was never changed, so at revision 1 it has nothing to undo.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    int64_t before = a.Document().revision;
    EXPECT_THAT(UndoLastChange(kBackground, {"c1", "p1"}, row.expected, services_),
                HasErrorText(row.error));
    // An undo adds a revision rather than returning to the earlier number.
    EXPECT_EQ(a.Document().revision, before + 1);  // c1 stays undone
    Change(a, "Again");
  }
  // Only row two reached p1: in row one, p1's missing expected revision fails the call before p1
  // is asked.
  EXPECT_EQ(b.CountRequests("undo"), 1u);
}

}  // namespace
}  // namespace tervak::server
