/*
 * Tests the paired Cordane/Pulvo write, patch and read paths against two fake plugin instances
 * that share a temporary bridge directory. The PairTest fixture starts both fakes and builds
 * Services with a bridge client, an adapter registry and a snapshot cache. Its helpers turn the
 * example documents into write inputs, inject faults per operation and inspect the requests each
 * fake recorded, in the order it received them. Writes go through an executor task, as a tool call
 * makes them. Table tests call Restart before each row so that faults and cached snapshots do not
 * carry over, and TearDown fails the test if either fake reported violations.
 */
#include "server/pair_tools.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "base/executor.h"
#include "base/testing/matchers.h"
#include "fakeplugin/fakeplugin.h"
#include "json/reader.h"
#include "json/writer.h"

namespace tervak::server {
namespace {

using base::testing::HasErrorText;
using base::testing::IsOk;
using fakeplugin::FakePlugin;
using fakeplugin::Fault;
using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// A parse failure is recorded as a test failure and yields a default value instead of aborting, so
// the calling test runs on and fails at its later comparisons.
json::Value Parse(std::string_view text) {
  base::Result<json::Value> v = json::Parse(text);
  EXPECT_THAT(v, IsOk());
  if (!v.ok()) return json::Value();
  return std::move(*v);
}

// Serializes a value so tests can compare exact text; the write result is dereferenced without a
// check.
std::string W(const json::Value& v) { return *json::Write(v); }

// Deep copies through Clone, so a test can keep the input it sends and compare it with what comes
// back after the original has been moved into Set.
JSONPairValue Cloned(const JSONPairValue& pair) {
  return {pair.cordane.Clone(), pair.pulvo.Clone()};
}
// Copies the instance IDs and expected revisions as well as cloning both documents.
PairWriteInput Cloned(const PairWriteInput& in) {
  return {in.cordane_instance_id, in.pulvo_instance_id, in.expected_revisions, Cloned(in.pair)};
}

// `n` replacements of `path` by `value`.
std::vector<JSONReplacement> Replacements(size_t n, const std::string& path,
                                          const json::Value& value) {
  std::vector<JSONReplacement> out;
  // Each entry gets its own clone of `value`; an `n` of 0 gives an empty list for that side.
  for (size_t i = 0; i < n; ++i) out.push_back({path, value.Clone()});
  return out;
}

// The operations an instance received, in order.
std::vector<std::string> Operations(const FakePlugin& p) {
  std::vector<std::string> out;
  for (const fakeplugin::ReceivedRequest& r : p.Requests()) out.push_back(r.operation);
  return out;
}

// Copies the request list into `keep` and returns a pointer into that copy, so the pointer is
// valid only while `keep` lives unchanged; callers use a separate vector for each lookup. Returns
// the first request with the operation, or nullptr.
const fakeplugin::ReceivedRequest* Find(const FakePlugin& p, std::string_view op,
                                        std::vector<fakeplugin::ReceivedRequest>& keep) {
  keep = p.Requests();
  for (const fakeplugin::ReceivedRequest& r : keep) {
    if (r.operation == op) return &r;
  }
  return nullptr;
}

// The tests expect the refused operation to surface as the text "code: message"; `delay` holds the
// answer back, which lets a test prove the call waits for both sides.
Fault Refuse(std::string code, std::string message, std::chrono::milliseconds delay = 0ms) {
  Fault f;
  f.refuse = true;
  f.code = std::move(code);
  f.message = std::move(message);
  f.delay = delay;
  return f;
}

// A fault with no answer at all, so only the bridge timeout (5 s here) ends the exchange, giving
// the BRIDGE_TIMEOUT texts in RollbackOutcomes.
Fault Silent() {
  Fault f;
  f.silent = true;
  return f;
}

// A live Cordane instance "c1" and a live Pulvo instance "p1", both on the
// products' example documents (a valid pair) at revision 1, and services
// on a bridge whose exchanges give up after 5 s, a limit that only a silent
// plugin reaches.
class PairTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must be a writable array because mkdtemp replaces the X's in place with the name of the
    // directory it creates.
    char tmpl[] = "/tmp/pair-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    base_ = tmpl;
    cordane_ = Plugin("c1", "Cordane");
    pulvo_ = Plugin("p1", "Pulvo");
    UseBridgeTimeout(5s);
    services_.adapter_registry =
        std::make_shared<projects::AdapterRegistry>(projects::NewAdapterRegistry());
    services_.snapshots = std::make_shared<SnapshotCache>();
    // These revision-1 documents are the baseline that ChangedPair edits and ExpectUnchanged
    // compares against.
    cordane_doc_ = Parse(cordane_->Document().document);
    pulvo_doc_ = Parse(pulvo_->Document().document);
  }

  // The null check covers a SetUp that stopped at the mkdtemp assertion before any plugin was
  // made. Each fake is stopped before its violations are read, and the directory is removed last.
  void TearDown() override {
    for (FakePlugin* p : {cordane_.get(), pulvo_.get()}) {
      if (p != nullptr) {
        p->Stop();
        EXPECT_THAT(p->Violations(), IsEmpty()) << p->instance_id();
      }
    }
    std::filesystem::remove_all(base_);
  }

  std::unique_ptr<FakePlugin> Plugin(std::string id, std::string product,
                                     std::string document = "") {
    fakeplugin::Config c;
    c.base_directory = base_;
    c.instance_id = std::move(id);
    c.product = std::move(product);
    c.document = std::move(document);
    // A short poll interval lets the fake pick up request files quickly.
    c.poll_interval = 200us;
    auto p = std::make_unique<FakePlugin>(c);
    // A failed Start is a test failure, but the fake is still returned so the fixture holds it.
    EXPECT_THAT(p->Start(), IsOk());
    return p;
  }

  // Replaces the shared bridge client; its timeout is the limit quoted in the BRIDGE_TIMEOUT
  // errors, and it polls every millisecond.
  void UseBridgeTimeout(std::chrono::milliseconds timeout) {
    bridge::ClientOptions o;
    o.timeout = timeout;
    o.poll_interval = 1ms;
    services_.bridge = std::make_shared<bridge::Client>(platform::Env::Default(), base_, o);
  }

  // Fresh plugins and cache, for one row of a table.
  void Restart() {
    // The old fakes are dropped before the directory is cleared, so the new ones start at revision
    // 1 with no leftover files. A new snapshot cache keeps documents cached by an earlier row out
    // of the next one, while the bridge client is kept because base_ is unchanged.
    cordane_.reset();
    pulvo_.reset();
    std::filesystem::remove_all(base_);
    std::filesystem::create_directories(base_);
    cordane_ = Plugin("c1", "Cordane");
    pulvo_ = Plugin("p1", "Pulvo");
    services_.snapshots = std::make_shared<SnapshotCache>();
  }

  PairWriteInput Write(json::Value cordane, json::Value pulvo, PairRevisions expected = {1, 1}) {
    // The default {1, 1} matches the revision of freshly started fakes.
    return {"c1", "p1", expected, {std::move(cordane), std::move(pulvo)}};
  }

  // The example pair with one more bar of D in the Cordane progression and
  // the Pulvo pattern played once more, so both sides change and stay
  // paired.
  PairWriteInput ChangedPair() {
    json::Value c = cordane_doc_.Clone();
    json::Value p = pulvo_doc_.Clone();
    // Edits the first Cordane section's progression.
    json::Value* section = &c.Find("sections")->items()[0];
    section->Set("progression", "Dm7:0.5 Bbmaj7:0.25 Dm7:0.25 Bbmaj7:1 Gm7:1 A7:1 Dm7:1");
    // Edits the second entry of the first Pulvo section's sequence.
    json::Value* pattern = &p.Find("sections")->items()[0].Find("sequence")->items()[1];
    pattern->Set("repeatCount", 2);
    return Write(std::move(c), std::move(p));
  }

  // The write as a tool call makes it: on a task of an executor, where
  // both sides of each stage run at once.
  base::Result<PairMutationOutput> Set(PairWriteInput in,
                                       const base::Context& ctx = base::Context::Background()) {
    // The promise hands the task's result back to the test thread, which blocks on the future. The
    // lambda captures by reference, which holds because Set does not return before the task has
    // run. If Submit fails, the task never runs, so the error is returned instead of waiting on a
    // future that would never be set.
    std::promise<base::Result<PairMutationOutput>> done;
    base::Status queued = executor_.Submit([&] {
      done.set_value(SetPluginPairJSONWithBaseline(ctx, std::nullopt, services_, std::move(in)));
    });
    if (!queued.ok()) return queued.error();
    return done.get_future().get();
  }

  // Both plugins still hold what they started with and no transaction.
  void ExpectUnchanged() {
    // Compares content and open transactions only, not revisions: a rolled-back side can sit at a
    // later revision with its original document.
    for (FakePlugin* p : {cordane_.get(), pulvo_.get()}) {
      SCOPED_TRACE(p->instance_id());
      EXPECT_EQ(Parse(p->Document().document), p == cordane_.get() ? cordane_doc_ : pulvo_doc_);
      EXPECT_FALSE(p->Transaction().has_value());
    }
  }

  // Caches both current documents, as a pair read does.
  void WarmCache() {
    // Reads with no expected revisions, then proves both current documents were cached; tests call
    // it first so they can show that a failed write evicts these snapshots.
    ASSERT_THAT(
        ReadPluginPairJSON(base::Context::Background(), "c1", "p1", std::nullopt, services_),
        IsOk());
    ASSERT_TRUE(services_.snapshots->Get("c1", cordane_->Document().revision));
    ASSERT_TRUE(services_.snapshots->Get("p1", pulvo_->Document().revision));
  }

  std::string base_;
  std::unique_ptr<FakePlugin> cordane_;
  std::unique_ptr<FakePlugin> pulvo_;
  Services services_;
  base::Executor executor_;
  json::Value cordane_doc_;
  json::Value pulvo_doc_;
};

// A successful pair write sends five stages to each side, in order. Both sides share the one
// transaction ID of the output, each side keeps a single non-empty change ID of its own across
// prepare, commit and finalize, and both end at revision 2 with that revision cached.
TEST_F(PairTest, WriteRunsEveryStageOnBothSidesAndCachesTheResults) {
  PairWriteInput in = ChangedPair();
  base::Result<PairMutationOutput> out = Set(Cloned(in));
  ASSERT_THAT(out, IsOk());

  for (FakePlugin* p : {cordane_.get(), pulvo_.get()}) {
    SCOPED_TRACE(p->instance_id());
    EXPECT_THAT(Operations(*p),
                ElementsAre("get_json", "validate_json", "prepare_set", "commit", "finalize"));
    std::vector<fakeplugin::ReceivedRequest> reqs = p->Requests();
    EXPECT_EQ(reqs[1].expected_revision, 1);
    EXPECT_EQ(reqs[2].expected_revision, 1);
    // Indices 2 to 4 are prepare_set, commit and finalize, following the order checked above.
    for (size_t i = 2; i < 5; ++i) {
      EXPECT_EQ(reqs[i].transaction_id, out->transaction_id);
      EXPECT_EQ(reqs[i].change_id, reqs[2].change_id);
    }
    EXPECT_FALSE(reqs[2].change_id.empty());
    EXPECT_FALSE(p->Transaction().has_value());
    EXPECT_EQ(p->Document().revision, 2);
    EXPECT_TRUE(services_.snapshots->Get(p->instance_id(), 2));
  }
  EXPECT_NE(cordane_->Requests()[2].change_id, pulvo_->Requests()[2].change_id);
  // The written documents come back as sent, which is why the write was given a clone of `in`.
  EXPECT_EQ(W(*out->cordane.json), W(in.pair.cordane));
  EXPECT_EQ(W(*out->pulvo.json), W(in.pair.pulvo));
  EXPECT_EQ(out->cordane.instance_id, "c1");
  EXPECT_EQ(out->cordane.revision, 2);
  EXPECT_TRUE(out->cordane.content_changed);
  EXPECT_EQ(out->cordane.change_id, cordane_->Requests()[2].change_id);
  EXPECT_EQ(out->pulvo.content_revision, pulvo_->Document().content_revision);
}

// The cache is warmed first so the test can show that a failed write drops the revision-1
// snapshots of both sides. Both sides got a prepare, as the stages run at once, and each abort
// carries the transaction and change ID of that side's prepare. Pulvo's error is returned
// verbatim.
TEST_F(PairTest, PrepareFailingOnPulvoAbortsBothAndReturnsPulvosError) {
  WarmCache();
  pulvo_->AddFault("prepare_set", Refuse("PLUGIN_BUSY", "the host is saving"));
  base::Result<PairMutationOutput> out = Set(ChangedPair());
  EXPECT_THAT(out, HasErrorText("PLUGIN_BUSY: the host is saving"));

  for (FakePlugin* p : {cordane_.get(), pulvo_.get()}) {
    SCOPED_TRACE(p->instance_id());
    std::vector<fakeplugin::ReceivedRequest> keep;
    const fakeplugin::ReceivedRequest* prepare = Find(*p, "prepare_set", keep);
    ASSERT_NE(prepare, nullptr);
    std::vector<fakeplugin::ReceivedRequest> keep2;
    const fakeplugin::ReceivedRequest* abort = Find(*p, "abort_transaction", keep2);
    ASSERT_NE(abort, nullptr);
    EXPECT_EQ(abort->transaction_id, prepare->transaction_id);
    EXPECT_EQ(abort->change_id, prepare->change_id);
    EXPECT_FALSE(services_.snapshots->Get(p->instance_id(), 1));
  }
  ExpectUnchanged();
}

// Cordane refuses at once and Pulvo after 250 ms. A duration of at least 250 ms shows the call
// waits for both answers before picking an error, and Cordane's error wins when both sides fail.
// Each side is aborted exactly once.
TEST_F(PairTest, CommitFailingOnBothReturnsCordanesErrorAfterBothAnswered) {
  cordane_->AddFault("commit", Refuse("COMMIT_FAILED", "cordane"));
  pulvo_->AddFault("commit", Refuse("COMMIT_FAILED", "pulvo", 250ms));
  auto start = std::chrono::steady_clock::now();
  base::Result<PairMutationOutput> out = Set(ChangedPair());
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_THAT(out, HasErrorText("COMMIT_FAILED: cordane"));
  EXPECT_GE(took, 250ms);
  for (FakePlugin* p : {cordane_.get(), pulvo_.get()}) {
    EXPECT_EQ(p->CountRequests("abort_transaction"), 1u) << p->instance_id();
  }
  ExpectUnchanged();
}

// Which rollback outcomes count as rolled back, and the text of one that
// does not.
TEST_F(PairTest, RollbackOutcomes) {
  // `error` is the exact expected text; `unchanged` marks rows where rollback succeeded, so both
  // documents must be back as they were.
  struct Row {
    std::string name;
    // (side: 0 Cordane, 1 Pulvo; operation; fault)
    std::vector<std::tuple<int, std::string, Fault>> faults;
    std::string error;
    bool unchanged;
  };
  // PAIR_PARTIAL_APPLY wraps the operation error and lists each failed rollback as "instance:
  // error", one per line. An abort answered with TRANSACTION_NOT_FOUND counts as rolled back, so
  // the operation error passes through alone. The second row shows that a side which already
  // finalized is still restored.
  std::vector<Row> rows = {
      {"finalize fails and both aborts time out",
       {{0, "finalize", Refuse("FINALIZE_FAILED", "disk full")},
        {0, "abort_transaction", Silent()},
        {1, "abort_transaction", Silent()}},
       "PAIR_PARTIAL_APPLY: pair operation failed (FINALIZE_FAILED: disk full) and rollback "
       "failed (c1: BRIDGE_TIMEOUT: plugin did not respond within 5s\n"
       "p1: BRIDGE_TIMEOUT: plugin did not respond within 5s)",
       false},
      {"finalize fails on Pulvo after Cordane finalized; both aborts succeed",
       {{1, "finalize", Refuse("FINALIZE_FAILED", "disk full")}},
       "FINALIZE_FAILED: disk full",
       true},
      {"one abort refused",
       {{1, "commit", Refuse("COMMIT_FAILED", "pulvo")},
        {1, "abort_transaction", Refuse("ABORT_FAILED", "stuck")}},
       "PAIR_PARTIAL_APPLY: pair operation failed (COMMIT_FAILED: pulvo) and rollback failed "
       "(p1: ABORT_FAILED: stuck)",
       false},
      {"an abort that finds no transaction counts as rolled back",
       {{1, "prepare_set", Refuse("PLUGIN_BUSY", "busy")},
        {1, "abort_transaction", Refuse("TRANSACTION_NOT_FOUND", "gone")}},
       "PLUGIN_BUSY: busy",
       true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Restart();
    WarmCache();
    FakePlugin* sides[2] = {cordane_.get(), pulvo_.get()};
    // `side` indexes `sides`, so 0 puts the fault on Cordane and 1 on Pulvo.
    for (const auto& [side, op, fault] : row.faults) sides[side]->AddFault(op, fault);
    EXPECT_THAT(Set(ChangedPair()), HasErrorText(row.error));
    // Every row sends exactly one abort to each side, wherever the failure happened, including a
    // side that never got past prepare.
    for (FakePlugin* p : sides) {
      EXPECT_EQ(p->CountRequests("abort_transaction"), 1u) << p->instance_id();
    }
    // Whatever the answers, no side keeps a cached copy.
    EXPECT_EQ(services_.snapshots->size(), 0u);
    if (row.unchanged) ExpectUnchanged();
  }
}

// The hold fault keeps Pulvo's commit unanswered until Release. The canceller waits until each
// side has received four requests, cancels, then waits up to about 5 s (5000 × 1 ms) for the held
// commit's request file to vanish before releasing it.
TEST_F(PairTest, CancelledCallStillRollsBack) {
  // Pulvo answers its commit late: the call is cancelled while it waits,
  // after Cordane has committed, and Pulvo goes on only once the call has
  // given that commit up (its request file is gone).
  pulvo_->AddFault("commit", [] {
    Fault f;
    f.hold = true;
    return f;
  }());
  // Cancelling this context reaches the write, because Set passes it to the call.
  base::Context ctx = base::Context::WithCancel(base::Context::Background());
  std::thread canceller([&] {
    cordane_->WaitForRequests(4, 5s);  // get_json, validate_json, prepare_set, commit
    pulvo_->WaitForRequests(4, 5s);
    ctx.Cancel();
    for (const fakeplugin::ReceivedRequest& r : pulvo_->Requests()) {
      if (r.operation != "commit") continue;
      const std::string request = pulvo_->InstanceDirectory() + "/requests/" + r.file_name;
      for (int i = 0; i < 5000 && std::filesystem::exists(request); ++i) {
        std::this_thread::sleep_for(1ms);
      }
    }
    pulvo_->Release();
  });
  base::Result<PairMutationOutput> out = Set(ChangedPair(), ctx);
  // Joined before the checks so that Release has happened and every request has been recorded.
  canceller.join();
  EXPECT_THAT(out, HasErrorText("context canceled"));
  EXPECT_EQ(cordane_->CountRequests("abort_transaction"), 1u);
  EXPECT_EQ(pulvo_->CountRequests("abort_transaction"), 1u);
  // Cordane committed and was restored; Pulvo's late commit was taken back
  // by the abort that followed it.
  ExpectUnchanged();
  // A revision above 1 shows Cordane really committed and that restoring it made a new revision
  // rather than undoing the old one.
  EXPECT_GT(cordane_->Document().revision, 1);
}

// Every row fails before any prepare_set is sent, so baselines are checked ahead of the prepare
// stage. Errors are matched by prefix because the invalid-document text ends with validator
// detail.
TEST_F(PairTest, BaselinesMustBeCurrentAndValid) {
  struct Row {
    std::string name;
    std::function<void()> arrange;
    PairRevisions expected;
    std::string error;
  };
  // Row 1: editing Pulvo with its own text moves its revision past the expected 1. Row 2:
  // expecting {1, 2} gets past the revision check so the invalid current document is what fails.
  // Row 3: the plugin's validation refusal is wrapped with the instance named. Row 4: a plugin
  // REVISION_CONFLICT is returned without wrapping.
  std::vector<Row> rows = {
      {"Pulvo moved on after the read",
       [this] { pulvo_->EditDocument(pulvo_->Document().document); },
       {1, 1},
       "REVISION_CONFLICT: Pulvo project revision changed after it was read"},
      {"Pulvo's current document is not a valid document",
       [this] { pulvo_->EditDocument(R"({"sections":"none"})"); },
       {1, 2},
       "PAIR_ROLLBACK_BASELINE_INVALID: Pulvo instance \"p1\" cannot start a paired update "
       "because its current project is not a valid rollback baseline: "},
      {"Cordane refuses its current document",
       [this] { cordane_->AddFault("validate_json", Refuse("VALIDATION_FAILED", "[]")); },
       {1, 1},
       "PAIR_ROLLBACK_BASELINE_INVALID: Cordane instance \"c1\" rejected its current "
       "project as rollback material: VALIDATION_FAILED: []"},
      {"the plugin's own revision conflict passes unchanged",
       [this] { cordane_->AddFault("validate_json", Refuse("REVISION_CONFLICT", "moved")); },
       {1, 1},
       "REVISION_CONFLICT: moved"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Restart();
    row.arrange();
    PairWriteInput in = ChangedPair();
    in.expected_revisions = row.expected;
    base::Result<PairMutationOutput> out = Set(std::move(in));
    EXPECT_THAT(out, HasErrorText(::testing::StartsWith(row.error)));
    for (FakePlugin* p : {cordane_.get(), pulvo_.get()}) {
      EXPECT_EQ(p->CountRequests("prepare_set"), 0u) << p->instance_id();
    }
  }
  // A side whose plugin refused its baseline has lost its cached copy.
  Restart();
  // After the rows, only the side whose plugin refused its baseline loses its snapshot: Cordane's
  // revision-1 copy is gone and Pulvo's stays.
  WarmCache();
  cordane_->AddFault("validate_json", Refuse("VALIDATION_FAILED", "[]"));
  EXPECT_THAT(Set(ChangedPair()), HasErrorText(HasSubstr("rollback material")));
  EXPECT_FALSE(services_.snapshots->Get("c1", 1));
  EXPECT_TRUE(services_.snapshots->Get("p1", 1));
}

TEST_F(PairTest, LocalChecksSendNothing) {
  // Each padded document is about 3,000,000 bytes, under 4194304 alone but over it together, so
  // this row shows that the size limit applies to the pair as a whole.
  json::Value big = cordane_doc_.Clone();
  big.Set("padding", std::string(3000000, 'x'));
  json::Value big_pulvo = pulvo_doc_.Clone();
  big_pulvo.Set("padding", std::string(3000000, 'x'));
  json::Value renamed = cordane_doc_.Clone();
  renamed.Find("sections")->items()[0].Set("name", "B - Other");
  json::Value bad_pulvo = pulvo_doc_.Clone();
  bad_pulvo.Find("sections")->items()[0].Set("speed", 99);
  struct Row {
    std::string name;
    PairWriteInput input;
    ::testing::Matcher<std::string> error;
  };
  // Plain strings become equality matchers, so most rows match the whole error text.
  Row rows[] = {
      {"missing Cordane document", Write(json::Value(), pulvo_doc_.Clone()),
       "INVALID_JSON: json must be an object"},
      {"too large together", Write(std::move(big), std::move(big_pulvo)),
       "MESSAGE_TOO_LARGE: pair JSON exceeds 4194304 bytes"},
      {"invalid Pulvo document", Write(cordane_doc_.Clone(), std::move(bad_pulvo)),
       AllOf(StartsWith("VALIDATION_FAILED: [{\"path\":\"pulvo.sections[0].speed\""),
             Not(HasSubstr("cordane.")))},
      {"pairing rule broken", Write(std::move(renamed), pulvo_doc_.Clone()),
       StartsWith("VALIDATION_FAILED: [{\"path\":\"sections[0].name\"")},
      {"a Cordane ID naming the Pulvo instance",
       PairWriteInput{"p1", "p1", {1, 1}, {cordane_doc_.Clone(), pulvo_doc_.Clone()}},
       "INSTANCE_NOT_FOUND: no compatible live instance \"p1\""},
  };
  // Not const, because each row's input is moved into the call.
  for (Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_THAT(Set(std::move(row.input)), HasErrorText(row.error));
  }
  // No row reaches either plugin, not even with a get_json, so every check here runs before the
  // bridge is used.
  EXPECT_THAT(cordane_->Requests(), IsEmpty());
  EXPECT_THAT(pulvo_->Requests(), IsEmpty());
}

TEST_F(PairTest, SetToolTakesAStagedPairAndShapesTheResult) {
  // The staged file is read from staging_directory by a path relative to it, and its extra "note"
  // member must not make the call fail.
  std::string staging = base_ + "/staging";
  std::filesystem::create_directories(staging);
  PairWriteInput changed = ChangedPair();
  json::Value file = json::Value::MakeObject();
  file.Set("cordane", std::move(changed.pair.cordane));
  file.Set("pulvo", std::move(changed.pair.pulvo));
  file.Set("note", "members the pair does not declare are ignored");
  {
    std::ofstream out(staging + "/pair.json");
    out << W(file);
  }
  services_.staging_directory = staging;

  // Each call takes its own copy, so `in` can be changed between calls.
  auto call = [&](const SetPluginPairJSONInput& in) {
    // The input holds JSON values that can only be copied through Clone.
    SetPluginPairJSONInput copy{in.cordane_instance_id, in.pulvo_instance_id, in.expected_revisions,
                                Cloned(in.pair),        in.pair_path,         in.verbose};
    return SetPluginPairJSONTool(base::Context::Background(), mcp::CallToolRequest{}, services_,
                                 std::move(copy))
        .ToResult();
  };
  SetPluginPairJSONInput in;
  in.cordane_instance_id = "c1";
  in.pulvo_instance_id = "p1";
  in.expected_revisions = {1, 1};
  in.pair_path = "pair.json";
  mcp::CallToolResult summarized = call(in);
  ASSERT_FALSE(summarized.is_error) << summarized.content[0].text;
  const json::Value& out = *summarized.structured_content;
  // 10 is five stages on each of two sides, as in the first write test.
  EXPECT_EQ(W(*out.Find("timings")->Find("bridgeRequests")), "10");
  for (const char* side : {"cordane", "pulvo"}) {
    SCOPED_TRACE(side);
    // Without verbose, each side carries a summary instead of its full JSON.
    EXPECT_EQ(out.Find(side)->Find("json"), nullptr);
    EXPECT_EQ(
        out.Find(side)->Find("summary")->Find("sections")->items()[0].Find("name")->as_string(),
        "A - Main");
    EXPECT_EQ(W(*out.Find(side)->Find("revision")), "2");
  }

  // The second call writes the original documents back at the revisions left by the first call,
  // given inline, and with verbose it returns the full JSON and no summary.
  in.expected_revisions = {2, 2};
  in.pair_path.clear();
  in.pair = {cordane_doc_.Clone(), pulvo_doc_.Clone()};
  in.verbose = true;
  mcp::CallToolResult verbose = call(in);
  ASSERT_FALSE(verbose.is_error) << verbose.content[0].text;
  EXPECT_EQ(*verbose.structured_content->Find("cordane")->Find("json"), cordane_doc_);
  EXPECT_EQ(verbose.structured_content->Find("cordane")->Find("summary"), nullptr);

  // Counted now so the two rejected calls below can be shown to send no requests.
  size_t requests = cordane_->Requests().size();
  in.pair_path = "pair.json";
  EXPECT_EQ(call(in).content[0].text, "INVALID_JSON: provide pair or pairPath, not both");
  // Clearing the pair leaves only pairPath, so the next call fails only because staging is
  // unavailable.
  in.pair = {};
  services_.staging_directory.clear();
  EXPECT_EQ(call(in).content[0].text,
            "STAGING_UNAVAILABLE: file input is not available in this server");
  EXPECT_EQ(cordane_->Requests().size(), requests);
}

// For each field, the finalize answer takes precedence only where it carries a value. The change
// ID falls back from finalize to commit to the participant's own, the revision from finalize (6)
// to commit (5). The content revision stays the commit's even when finalize carries one, and a
// project that is not an object is a protocol error.
TEST(MergedMutationOutputTest, FinalizeAnswerTakesPrecedenceWherePresent) {
  PairParticipant p;
  p.instance.instance_id = "c1";
  p.change_id = "own";
  p.commit_response.revision = 5;
  p.commit_response.content_revision = "commit-cr";
  p.commit_response.project = R"({"from":"commit"})";
  p.final_response.content_revision = "final-cr";

  base::Result<MutationOutput> m = MergedMutationOutput(p);
  ASSERT_THAT(m, IsOk());
  EXPECT_EQ(m->revision, 5);
  EXPECT_EQ(m->change_id, "own");
  EXPECT_EQ(m->content_revision, "commit-cr");
  EXPECT_FALSE(m->content_changed);
  EXPECT_EQ(W(*m->json), R"({"from":"commit"})");

  p.commit_response.change_id = "commit-change";
  p.final_response.revision = 6;
  p.final_response.content_changed = true;
  p.final_response.change_id = "final-change";
  p.final_response.project = R"({"from":"final"})";
  m = MergedMutationOutput(p);
  ASSERT_THAT(m, IsOk());
  EXPECT_EQ(m->revision, 6);
  EXPECT_EQ(m->change_id, "final-change");
  EXPECT_EQ(m->content_revision, "commit-cr");
  EXPECT_TRUE(m->content_changed);
  EXPECT_EQ(W(*m->json), R"({"from":"final"})");

  p.final_response.change_id.clear();
  EXPECT_EQ(MergedMutationOutput(p)->change_id, "commit-change");
  p.final_response.project = "[1]";
  EXPECT_THAT(MergedMutationOutput(p),
              HasErrorText("BRIDGE_PROTOCOL_ERROR: response project is not a JSON object"));
}

// Empty IDs pick the one live instance of each product. The second read, expecting the revisions
// just read, is served from the snapshot cache, so each side still shows a single get_json. An ID
// naming a Pulvo instance where a Cordane one is required is not found.
TEST_F(PairTest, ReadReturnsBothSidesAndUsesSnapshotsOnlyAtExpectedRevisions) {
  base::Result<PluginPairJSONOutput> read =
      ReadPluginPairJSON(base::Context::Background(), "", "", std::nullopt, services_);
  ASSERT_THAT(read, IsOk());
  EXPECT_EQ(W(ToJSON(read->instance_ids)), R"({"cordane":"c1","pulvo":"p1"})");
  EXPECT_EQ(W(ToJSON(read->revisions)), R"({"cordane":1,"pulvo":1})");
  EXPECT_EQ(read->content_revisions.pulvo, pulvo_->Document().content_revision);
  EXPECT_EQ(read->pair.cordane, cordane_doc_);
  EXPECT_EQ(read->pair.pulvo, pulvo_doc_);

  ASSERT_THAT(
      ReadPluginPairJSON(base::Context::Background(), "c1", "p1", PairRevisions{1, 1}, services_),
      IsOk());
  EXPECT_EQ(cordane_->CountRequests("get_json"), 1u);
  EXPECT_EQ(pulvo_->CountRequests("get_json"), 1u);

  EXPECT_THAT(ReadPluginPairJSON(base::Context::Background(), "p1", "", std::nullopt, services_),
              HasErrorText("INSTANCE_NOT_FOUND: no compatible live instance \"p1\""));
}

// Every row is rejected before any prepare_set. The 1 to 128 limit counts replacements across both
// sides, so 100 + 29 fails. Pulvo's actual revision is 1, so expecting 7 conflicts, and a path
// absent from the document is refused.
TEST_F(PairTest, PatchChecksItsInputsFirst) {
  auto r = [](size_t n) { return Replacements(n, "/sections/0/name", "X"); };
  struct Row {
    std::string name;
    PairPatchInput input;
    std::string error;
  };
  Row rows[] = {
      {"no Pulvo ID",
       {"c1", "", {1, 1}, {r(1), {}}},
       "INSTANCE_SELECTION_REQUIRED: pair patches require both explicit instance IDs from the "
       "last read"},
      {"no replacements",
       {"c1", "p1", {1, 1}, {}},
       "INVALID_PATCH: replacements must contain between 1 and 128 entries"},
      {"129 across the pair",
       {"c1", "p1", {1, 1}, {r(100), r(29)}},
       "INVALID_PATCH: replacements must contain between 1 and 128 entries"},
      {"stale revisions",
       {"c1", "p1", {1, 7}, {{}, r(1)}},
       "REVISION_CONFLICT: Pair changed after replacement paths were selected"},
      {"a missing path",
       {"c1", "p1", {1, 1}, {Replacements(1, "/nope", 1), {}}},
       "INVALID_PATCH: path \"/nope\" does not exist"},
  };
  for (Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_THAT(PatchPluginPairJSON(base::Context::Background(), std::move(row.input), services_),
                HasErrorText(row.error));
  }
  EXPECT_EQ(cordane_->CountRequests("prepare_set"), 0u);
}

TEST_F(PairTest, PatchAtCachedRevisionsSendsNoReadButStillChecksBaselines) {
  WarmCache();
  size_t cordane_before = cordane_->Requests().size();
  size_t pulvo_before = pulvo_->Requests().size();
  // After the pop_back there are 1 + 127 = 128 replacements, the most allowed; the repeated Pulvo
  // path is accepted and ends at 3.
  PairPatchInput in{"c1",
                    "p1",
                    {1, 1},
                    {Replacements(1, "/sections/0/bass_voicing", "Jazz"),
                     Replacements(128, "/sections/0/speed", 3)}};
  in.replacements.pulvo.pop_back();  // 1 + 127 = 128 in all
  base::Result<PairMutationOutput> out =
      PatchPluginPairJSON(base::Context::Background(), std::move(in), services_);
  ASSERT_THAT(out, IsOk());
  // Only the requests after WarmCache are compared: no get_json because both revisions are cached,
  // but validate_json is still sent to check each baseline.
  for (auto [p, before] :
       {std::pair{cordane_.get(), cordane_before}, {pulvo_.get(), pulvo_before}}) {
    std::vector<std::string> ops = Operations(*p);
    ops.erase(ops.begin(), ops.begin() + static_cast<long>(before));
    EXPECT_THAT(ops, ElementsAre("validate_json", "prepare_set", "commit", "finalize"))
        << p->instance_id();
  }
  EXPECT_EQ(out->cordane.json->Find("sections")->items()[0].Find("bass_voicing")->as_string(),
            "Jazz");
  EXPECT_EQ(W(*out->pulvo.json->Find("sections")->items()[0].Find("speed")), "3");
}

}  // namespace
}  // namespace tervak::server
