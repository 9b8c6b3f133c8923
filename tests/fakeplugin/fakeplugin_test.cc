/*
 * Tests the fake plugin by talking to it through a real bridge client in a temporary bridge
 * folder. It covers presence publication, revision-checked writes, validation, pair transactions,
 * undo, injected faults, Pulvo output profiles, malformed requests and the standalone executable.
 * Each test gets a fresh folder and a client that polls every millisecond with a three-second
 * timeout. The client's env and every config's now callback both read skew_ms_, so raising it ages
 * leases on both sides at once. Do, Set, Tx and Status build requests and decode answers, and Code
 * reduces a result to "ok", its error code, or its full text when the code is empty.
 */
#include "fakeplugin/fakeplugin.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/testing/matchers.h"
#include "bridge/bridge.h"
#include "json/reader.h"
#include "platform/env.h"
#include "platform/env_testing.h"

namespace tervak::fakeplugin {
namespace {

using base::testing::IsOk;

// This machine's files under a wall clock that the test can move ahead.
class SkewedEnv final : public platform::testing::ForwardingEnv {
 public:
  // Keeps a reference, not a copy, so the referenced counter must outlive this env; the fixture
  // ensures this by declaring skew_ms_ before env_.
  explicit SkewedEnv(const std::atomic<int64_t>& skew_ms)
      : ForwardingEnv(platform::Env::Default()), skew_ms_(skew_ms) {}
  base::TimePoint Now() override {
    // With skew_ms_ at 5000 this reports a time five seconds later than the real clock.
    return ForwardingEnv::Now() + std::chrono::milliseconds(skew_ms_.load());
  }

 private:
  const std::atomic<int64_t>& skew_ms_;
};
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

namespace fs = std::filesystem;

// Every member is rebuilt per test, so plugins, folders and the clock skew never carry over
// between tests.
class FakePluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the XXXXXX in place, so tmpl holds the created path afterwards; a failure
    // stops the test before any client exists.
    char tmpl[] = "/tmp/fakeplugin-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    base_ = tmpl;
    bridge::ClientOptions o;
    // A 1 ms poll keeps round trips fast, and the 3 s timeout bounds a test whose plugin never
    // answers.
    o.poll_interval = std::chrono::milliseconds(1);
    o.timeout = std::chrono::seconds(3);
    // The client is given env_, so its lease checks use the same skewed time as plugins built from
    // MakeConfig.
    client_ = std::make_unique<bridge::Client>(env_, base_, o);
  }
  // Deletes everything the plugins and client wrote below the folder, including presence, request
  // and response files.
  void TearDown() override { fs::remove_all(base_); }

  base::TimePoint Now() const {
    // Computes the same value as SkewedEnv::Now, so tests can state expected lease times in the
    // plugin's own clock.
    return platform::Env::Default().Now() + std::chrono::milliseconds(skew_ms_.load());
  }

  Config MakeConfig(std::string id, std::string product = "Cordane") {
    Config c;
    c.base_directory = base_;
    c.instance_id = std::move(id);
    c.product = std::move(product);
    // Captures this, so a Config made here must not be used after the fixture is destroyed.
    c.now = [this] { return Now(); };
    return c;
  }

  // Documents that any validator accepts, for tests about the protocol
  // rather than the document model.
  Config LooseConfig(std::string id) {
    Config c = MakeConfig(std::move(id), "Testing");
    c.document = R"({"sections":[{"name":"Intro"},{"name":"Verse"}],"n":0})";
    return c;
  }

  bridge::DoResult Do(const std::string& id, std::string_view op,
                      std::function<void(bridge::Request&)> fill = {}) {
    bridge::Request r;
    r.operation = std::string(op);
    // An empty fill leaves a request that carries only the operation.
    if (fill) fill(r);
    return client_->Do(base::Context::Background(), id, r);
  }

  // Doc(3) yields {"sections":[{"name":"Intro"}],"n":3}; different n values give different content
  // with the same single section.
  static std::string Doc(int n) {
    return R"({"sections":[{"name":"Intro"}],"n":)" + std::to_string(n) + "}";
  }

  bridge::DoResult Set(const std::string& id, int64_t expected, const std::string& doc,
                       std::string change = "change") {
    // The lambda captures by reference, which works because Do runs fill before it returns.
    return Do(id, bridge::kSetJSON, [&](bridge::Request& r) {
      r.expected_revision = expected;
      r.project = doc;
      r.change_id = change;
    });
  }

  bridge::DoResult Tx(const std::string& id, std::string_view op, const std::string& tx,
                      std::function<void(bridge::Request&)> more = {}) {
    return Do(id, op, [&](bridge::Request& r) {
      r.transaction_id = tx;
      // Every transactional request carries the same change id, which PairTransactionStages
      // expects to be echoed in status and finalize answers.
      r.change_id = "pair-change";
      if (more) more(r);
    });
  }

  bridge::TransactionStatus Status(const std::string& id) {
    bridge::DoResult r = Do(id, bridge::kGetTransactionStatus);
    EXPECT_THAT(r, IsOk());
    base::Result<bridge::TransactionStatus> s = bridge::DecodeTransactionStatus(r->payload);
    EXPECT_THAT(s, IsOk());
    // Failures are recorded as nonfatal, and a default status is returned so the calling test
    // keeps running to its own checks.
    return s.ok() ? *s : bridge::TransactionStatus{};
  }

  std::string Code(const bridge::DoResult& r) {
    if (r.ok()) return "ok";
    std::string_view code = r.error().Code();
    // Some errors carry no code; their whole text is returned so tests can compare it directly.
    return code.empty() ? r.error().text() : std::string(code);
  }

  // Declaration order matters: env_ binds to skew_ms_, and client_ is built from env_ in SetUp;
  // destruction runs in reverse, so client_ goes first.
  std::string base_;
  std::atomic<int64_t> skew_ms_{0};
  SkewedEnv env_{skew_ms_};
  std::unique_ptr<bridge::Client> client_;
};

TEST_F(FakePluginTest, PublishesPresenceTheClientLists) {
  Config c = LooseConfig("c1");
  c.display_name = "Keys";
  c.instance_name = "Lead";
  c.writable = false;
  c.read_only_reason = "INSTANCE_READ_ONLY_SYNC_FOLLOWER";
  c.revision = 7;
  FakePlugin plugin(c);
  ASSERT_THAT(plugin.Start(), IsOk());

  auto list = client_->ListInstances(base::Context::Background());
  ASSERT_THAT(list, IsOk());
  ASSERT_EQ(list->size(), 1u);
  const bridge::Presence& p = (*list)[0];
  EXPECT_EQ(p.instance_id, "c1");
  EXPECT_EQ(p.product, "Testing");
  EXPECT_EQ(p.display_name, "Keys");
  EXPECT_EQ(p.instance_name, "Lead");
  EXPECT_FALSE(p.writable);
  EXPECT_EQ(p.read_only_reason, "INSTANCE_READ_ONLY_SYNC_FOLLOWER");
  EXPECT_EQ(p.revision, 7);
  // The published content revision must match the plugin's own document state.
  EXPECT_EQ(p.content_revision, plugin.Document().content_revision);
  // LooseConfig's document has two sections, and the first one, "Intro", is reported as active.
  EXPECT_EQ(p.section_count, 2);
  EXPECT_EQ(p.active_section_name, "Intro");
  // A fresh lease must reach more than ten seconds past the current skewed time.
  EXPECT_GT(p.lease_until_ms, base::UnixMillis(Now()) + 10000);
  // Published by rename: no temporary file remains beside it.
  for (const auto& e : fs::directory_iterator(plugin.InstanceDirectory())) {
    // Only presence.json and the responses folder may exist, so any other file would be a leftover
    // temporary.
    EXPECT_THAT(e.path().filename().string(), testing::AnyOf("presence.json", "responses"));
  }

  // After the lease is expired, the client no longer lists the instance.
  ASSERT_THAT(plugin.ExpireLease(), IsOk());
  EXPECT_THAT(client_->ListInstances(base::Context::Background()),
              base::testing::IsOkAndHolds(IsEmpty()));
  plugin.SetWritable(true);  // a change republishes with a fresh lease
  EXPECT_THAT(client_->ListInstances(base::Context::Background()),
              base::testing::IsOkAndHolds(testing::SizeIs(1)));
  plugin.RemovePresence();
  EXPECT_THAT(client_->ListInstances(base::Context::Background()),
              base::testing::IsOkAndHolds(IsEmpty()));
}

TEST_F(FakePluginTest, SetChecksRevisionAndWritability) {
  FakePlugin plugin(LooseConfig("c1"));
  ASSERT_THAT(plugin.Start(), IsOk());

  // The document starts at revision 1, so an expected revision of 5 is refused and leaves the
  // revision unchanged.
  bridge::DoResult stale = Set("c1", 5, Doc(1));
  EXPECT_EQ(Code(stale), "REVISION_CONFLICT");
  EXPECT_EQ(plugin.Document().revision, 1);

  // A matching revision moves the revision from 1 to 2 and echoes the caller's change id.
  bridge::DoResult ok = Set("c1", 1, Doc(1), "ch-1");
  ASSERT_THAT(ok, IsOk());
  EXPECT_EQ(ok->revision, 2);
  EXPECT_TRUE(ok->content_changed);
  EXPECT_EQ(ok->change_id, "ch-1");
  EXPECT_EQ(plugin.Document().document, Doc(1));

  // Writing identical content still succeeds, but content_changed is reported as false.
  bridge::DoResult same = Set("c1", 2, Doc(1));
  ASSERT_THAT(same, IsOk());
  EXPECT_FALSE(same->content_changed);

  plugin.SetWritable(false, "locked by the host");
  bridge::DoResult refused = Set("c1", 3, Doc(2));
  // The refusal text joins the code and the reason given to SetWritable with ": ".
  EXPECT_EQ(refused.error().text(), "INSTANCE_NOT_WRITABLE: locked by the host");
  // Expected refusals are not counted as protocol violations.
  EXPECT_THAT(plugin.Violations(), IsEmpty());
}

TEST_F(FakePluginTest, ValidatesWithTheProductRegistry) {
  FakePlugin plugin(MakeConfig("c1", "Cordane"));
  ASSERT_THAT(plugin.Start(), IsOk());
  DocumentState start = plugin.Document();
  // The default document is the product's example, valid and normalized.
  bridge::DoResult valid = Do("c1", bridge::kValidateJSON, [&](bridge::Request& r) {
    r.expected_revision = 1;
    r.project = start.document;
  });
  EXPECT_THAT(valid, IsOk());
  // Guards against an empty default document passing validation trivially.
  EXPECT_NE(start.document, "{}");

  // An empty section list plus an unknown field must be rejected by the Cordane validator.
  bridge::DoResult invalid = Set("c1", 1, R"({"sections":[],"unknown":1})");
  ASSERT_FALSE(invalid.ok());
  EXPECT_EQ(Code(invalid), "VALIDATION_FAILED");
  // error_message starts as a JSON array of entries whose path begins with the product name.
  EXPECT_THAT(invalid.response().error_message, StartsWith("[{\"path\":\"cordane"));
  EXPECT_THAT(invalid.response().error_message, HasSubstr("unknown field"));
  // A rejected write leaves the revision at 1.
  EXPECT_EQ(plugin.Document().revision, 1);
}

TEST_F(FakePluginTest, PairTransactionStages) {
  FakePlugin plugin(LooseConfig("c1"));
  ASSERT_THAT(plugin.Start(), IsOk());
  std::string before = plugin.Document().document;

  // A commit with no prepared transaction is reported as not found.
  EXPECT_EQ(Code(Tx("c1", bridge::kCommit, "t1")), "TRANSACTION_NOT_FOUND");
  ASSERT_THAT(Tx("c1", bridge::kPrepareSet, "t1",
                 [&](bridge::Request& r) {
                   r.expected_revision = 1;
                   r.project = Doc(5);
                 }),
              IsOk());
  // While prepared, current_json is still the old document, and next_json/next_revision describe
  // the pending write, here Doc(5) at revision 2.
  bridge::TransactionStatus s = Status("c1");
  EXPECT_EQ(s.phase, "prepared");
  EXPECT_EQ(s.transaction_id, "t1");
  EXPECT_EQ(s.change_id, "pair-change");
  EXPECT_GT(s.lease_until_ms, 0);
  EXPECT_EQ(s.current_revision, 1);
  EXPECT_EQ(s.current_json, before);
  EXPECT_EQ(s.next_json, Doc(5));
  EXPECT_EQ(s.next_revision, 2);

  // One open transaction: writes and a second prepare wait for it.
  EXPECT_EQ(Code(Set("c1", 1, Doc(9))), "TRANSACTION_IN_PROGRESS");
  EXPECT_EQ(
      Code(Tx("c1", bridge::kPrepareSet, "t2", [&](bridge::Request& r) { r.project = Doc(9); })),
      "TRANSACTION_IN_PROGRESS");
  // Finalize is only accepted after commit, so finalizing a prepared transaction is a state error.
  EXPECT_EQ(Code(Tx("c1", bridge::kFinalize, "t1")), "TRANSACTION_STATE_INVALID");

  bridge::DoResult commit = Tx("c1", bridge::kCommit, "t1");
  ASSERT_THAT(commit, IsOk());
  EXPECT_EQ(commit->revision, 2);
  EXPECT_EQ(commit->project, Doc(5));
  EXPECT_TRUE(commit->content_changed);
  EXPECT_EQ(Status("c1").phase, "committed");
  // Once committed there is no pending document, so next_json is the JSON literal null.
  EXPECT_EQ(Status("c1").next_json, "null");

  bridge::DoResult fin = Tx("c1", bridge::kFinalize, "t1");
  ASSERT_THAT(fin, IsOk());
  EXPECT_EQ(fin->change_id, "pair-change");
  EXPECT_EQ(Status("c1").phase, "idle");
  // The committed change leaves exactly one undo entry after finalize.
  EXPECT_EQ(plugin.UndoDepth(), 1u);

  // The finalized transaction can still be aborted while nothing changed.
  ASSERT_THAT(Tx("c1", bridge::kAbortTransaction, "t1"), IsOk());
  // Aborting restores the old content, but the revision moves forward from 2 to 3 instead of back
  // to 1.
  EXPECT_EQ(plugin.Document().document, before);
  EXPECT_EQ(plugin.Document().revision, 3);
  EXPECT_EQ(plugin.UndoDepth(), 0u);
  // The abort removed the transaction, so a second abort finds nothing.
  EXPECT_EQ(Code(Tx("c1", bridge::kAbortTransaction, "t1")), "TRANSACTION_NOT_FOUND");
}

TEST_F(FakePluginTest, AbortAndLeaseRecovery) {
  Config c = LooseConfig("c1");
  // A 1000 ms lease, which the 5000 ms skew below overruns.
  c.transaction_lease = std::chrono::milliseconds(1000);
  FakePlugin plugin(c);
  ASSERT_THAT(plugin.Start(), IsOk());
  std::string before = plugin.Document().document;

  // Abort after commit puts the document back.
  ASSERT_THAT(Tx("c1", bridge::kPrepareSet, "t1", [&](bridge::Request& r) { r.project = Doc(1); }),
              IsOk());
  ASSERT_THAT(Tx("c1", bridge::kCommit, "t1"), IsOk());
  // An abort must name the open transaction; another id is not found and leaves t1 committed.
  EXPECT_EQ(Code(Tx("c1", bridge::kAbortTransaction, "other")), "TRANSACTION_NOT_FOUND");
  ASSERT_THAT(Tx("c1", bridge::kAbortTransaction, "t1"), IsOk());
  EXPECT_EQ(plugin.Document().document, before);
  EXPECT_FALSE(plugin.Transaction().has_value());

  // A lapsed lease is recovered and reported by the status.
  ASSERT_THAT(Tx("c1", bridge::kPrepareSet, "t2", [&](bridge::Request& r) { r.project = Doc(2); }),
              IsOk());
  ASSERT_THAT(Tx("c1", bridge::kCommit, "t2"), IsOk());
  // The skew pushes both clocks 5 s ahead, past the 1000 ms transaction lease, before the next
  // status request.
  skew_ms_ = 5000;
  bridge::TransactionStatus s = Status("c1");
  EXPECT_EQ(s.phase, "idle");
  EXPECT_EQ(s.last_recovery_transaction_id, "t2");
  EXPECT_EQ(s.last_recovery_error, "transaction lease expired");
  EXPECT_EQ(s.current_json, before);
  // The recovered transaction is gone, so it cannot be finalized.
  EXPECT_EQ(Code(Tx("c1", bridge::kFinalize, "t2")), "TRANSACTION_NOT_FOUND");
}

TEST_F(FakePluginTest, UndoOverTheLastTenChanges) {
  FakePlugin plugin(LooseConfig("c1"));
  ASSERT_THAT(plugin.Start(), IsOk());
  // Each set expects revision i: starting at 1, every content change adds one, so twelve sets end
  // at revision 13.
  for (int i = 1; i <= 12; ++i) ASSERT_THAT(Set("c1", i, Doc(i)), IsOk());
  // Twelve changes were made, but only the last ten are kept.
  EXPECT_EQ(plugin.UndoDepth(), 10u);

  int64_t revision = 13;
  // Ten undos, for i from 12 down to 3, each restore Doc(i-1); the revision comes from each answer
  // because undo also moves it forward.
  for (int i = 12; i >= 3; --i) {
    SCOPED_TRACE(i);
    bridge::DoResult r = Do("c1", bridge::kUndo, [&](bridge::Request& req) {
      req.expected_revision = revision;
      req.change_id = "undo-" + std::to_string(i);
    });
    ASSERT_THAT(r, IsOk());
    EXPECT_EQ(r->project, Doc(i - 1));
    EXPECT_EQ(r->change_id, "undo-" + std::to_string(i));
    revision = r->revision;
  }
  bridge::DoResult none =
      Do("c1", bridge::kUndo, [&](bridge::Request& r) { r.expected_revision = revision; });
  // All ten entries are used, so a further undo is refused.
  EXPECT_EQ(Code(none), "NO_UNDO");

  ASSERT_THAT(Set("c1", revision, Doc(100)), IsOk());
  plugin.EditDocument(Doc(101));  // edited in the plugin after the bridge change
  bridge::DoResult conflict = Do("c1", bridge::kUndo, [&](bridge::Request& r) {
    r.expected_revision = plugin.Document().revision;
  });
  // The document no longer matches what the bridge change left, so undoing it is refused.
  EXPECT_EQ(Code(conflict), "UNDO_CONFLICT");
  // A stale expected revision is reported as a revision conflict rather than an undo conflict.
  EXPECT_EQ(Code(Do("c1", bridge::kUndo, [&](bridge::Request& r) { r.expected_revision = 1; })),
            "REVISION_CONFLICT");
}

TEST_F(FakePluginTest, FaultsPerOperation) {
  FakePlugin plugin(LooseConfig("c1"));
  ASSERT_THAT(plugin.Start(), IsOk());

  // An answer lost after the work was done.
  Fault lost;
  lost.silent = true;
  // silent with perform: the commit takes effect but no answer is written, and times = 1 limits
  // this to one commit.
  lost.perform = true;
  lost.times = 1;
  plugin.AddFault(bridge::kCommit, lost);
  ASSERT_THAT(Tx("c1", bridge::kPrepareSet, "t1", [&](bridge::Request& r) { r.project = Doc(1); }),
              IsOk());
  // A separate client with a 100 ms timeout, so the lost answer fails quickly instead of after the
  // fixture's 3 s.
  bridge::ClientOptions quick;
  quick.timeout = std::chrono::milliseconds(100);
  quick.poll_interval = std::chrono::milliseconds(1);
  bridge::Request commit;
  commit.operation = std::string(bridge::kCommit);
  commit.transaction_id = "t1";
  bridge::DoResult r =
      bridge::Client(env_, base_, quick).Do(base::Context::Background(), "c1", commit);
  EXPECT_EQ(Code(r), "BRIDGE_TIMEOUT");
  // The client timed out, yet the transaction did move to committed.
  EXPECT_EQ(plugin.Transaction()->phase, "committed");

  // A refusal without doing the work, for the next request only.
  Fault refuse;
  refuse.refuse = true;
  refuse.code = "COMMIT_FAILED";
  refuse.times = 1;
  plugin.AddFault(bridge::kFinalize, refuse);
  // Without a message, the refusal text is the code followed by "injected failure".
  EXPECT_EQ(Tx("c1", bridge::kFinalize, "t1").error().text(), "COMMIT_FAILED: injected failure");
  EXPECT_EQ(plugin.Transaction()->phase, "committed");
  // times = 1 used up the fault, so the retry succeeds.
  ASSERT_THAT(Tx("c1", bridge::kFinalize, "t1"), IsOk());

  // "*" matches every operation; a specific fault is taken first.
  Fault any;
  any.refuse = true;
  // A catch-all refusal with no code or count; the checks below show it keeps refusing with
  // PLUGIN_REQUEST_FAILED.
  plugin.AddFault("*", any);
  Fault slow;
  slow.delay = std::chrono::milliseconds(30);
  slow.times = 1;
  plugin.AddFault(bridge::kGetJSON, slow);
  // The specific slow fault is taken before "*"; its 30 ms delay is well inside the client
  // timeout, so the call succeeds.
  EXPECT_THAT(Do("c1", bridge::kGetJSON), IsOk());
  // With the slow fault used up, get_json falls through to the "*" refusal.
  EXPECT_EQ(Do("c1", bridge::kGetJSON).error().text(), "PLUGIN_REQUEST_FAILED: injected failure");
  // "*" also covers operations that have no fault of their own.
  EXPECT_EQ(Code(Do("c1", bridge::kGetTransactionStatus)), "PLUGIN_REQUEST_FAILED");
  plugin.ClearFaults();
  EXPECT_THAT(Do("c1", bridge::kGetJSON), IsOk());
  // Injected failures are not counted as violations.
  EXPECT_THAT(plugin.Violations(), IsEmpty());
}

TEST_F(FakePluginTest, OutputProfilesKeepNoteLayersForRollback) {
  FakePlugin plugin(MakeConfig("p1", "Pulvo"));
  ASSERT_THAT(plugin.Start(), IsOk());
  auto send = [&](std::string_view op, std::string payload) {
    return Do("p1", op, [&](bridge::Request& r) { r.payload = std::move(payload); });
  };
  bridge::DoResult list = send(bridge::kPulvoListOutputProfiles, "{}");
  ASSERT_THAT(list, IsOk());
  // The default active profile is factory_acoustic, listed first with a revision field.
  EXPECT_THAT(list->payload, StartsWith(R"({"activeProfileId":"factory_acoustic","profiles":[)"
                                        R"({"profileId":"factory_acoustic","revision":")"));

  bridge::DoResult created =
      send(bridge::kPulvoCreateOutputProfile,
           R"({"profile":)" + ExampleProfileJSON("Club Kit") + R"(,"activate":false})");
  ASSERT_THAT(created, IsOk());
  // The profile id is derived from the name, so "Club Kit" becomes custom_club_kit.
  EXPECT_THAT(created->payload, HasSubstr(R"("profile":{"profileId":"custom_club_kit",)"));
  // seed is the layer state before any switch, used to check the rollback below.
  const std::string seed = plugin.NoteLayers();
  const int64_t revision = plugin.Document().revision;

  // Switching away with preserveForRollback keeps the layers; switching
  // back with restoreSavedNoteLayers puts them back. Each switch remaps
  // the document.
  ASSERT_THAT(send(bridge::kPulvoSetActiveOutputProfile,
                   R"({"profileId":"custom_club_kit","preserveForRollback":true})"),
              IsOk());
  EXPECT_NE(plugin.NoteLayers(), seed);
  EXPECT_EQ(plugin.SavedNoteLayers(), seed);
  EXPECT_GT(plugin.Document().revision, revision);
  ASSERT_THAT(send(bridge::kPulvoSetActiveOutputProfile,
                   R"({"profileId":"factory_acoustic","restoreSavedNoteLayers":true})"),
              IsOk());
  EXPECT_EQ(plugin.ActiveOutputProfile(), "factory_acoustic");
  EXPECT_EQ(plugin.NoteLayers(), seed);
  // Restoring consumes the saved layers and leaves none behind.
  EXPECT_EQ(plugin.SavedNoteLayers(), "");

  // Refusals the tools pass on, and a key the operation does not take.
  EXPECT_EQ(Code(send(bridge::kPulvoDeleteOutputProfile,
                      R"({"profileId":"factory_acoustic","expectedRevision":"x"})")),
            "FACTORY_PROFILE_READ_ONLY");
  EXPECT_EQ(Code(send(bridge::kPulvoGetOutputProfile, R"({"profileId":"nope"})")),
            "OUTPUT_PROFILE_NOT_FOUND");
  EXPECT_THAT(plugin.Violations(), IsEmpty());
  EXPECT_EQ(Code(send(bridge::kPulvoGetOutputProfile, R"({"profileId":"a","extra":1})")),
            "INVALID_REQUEST");
  // Only the unexpected payload key is recorded as a violation, and it also fails the request with
  // INVALID_REQUEST.
  EXPECT_THAT(plugin.Violations(), ElementsAre(HasSubstr("unexpected payload key \"extra\"")));
}

TEST_F(FakePluginTest, AFaultCanSkipTheFirstMatchingRequests) {
  FakePlugin plugin(MakeConfig("p1", "Pulvo"));
  ASSERT_THAT(plugin.Start(), IsOk());
  Fault second;
  second.refuse = true;
  second.code = "BUSY";
  // skip = 1 lets the first matching request through, and times = 1 refuses only the next one.
  second.skip = 1;
  second.times = 1;
  plugin.AddFault(bridge::kPulvoListOutputProfiles, second);
  auto list = [&] {
    return Code(
        Do("p1", bridge::kPulvoListOutputProfiles, [](bridge::Request& r) { r.payload = "{}"; }));
  };
  EXPECT_EQ(list(), "ok");
  EXPECT_EQ(list(), "BUSY");
  EXPECT_EQ(list(), "ok");
}

TEST_F(FakePluginTest, HandlerReplacesAnOperation) {
  FakePlugin plugin(LooseConfig("p1"));
  ASSERT_THAT(plugin.Start(), IsOk());
  // The "Testing" product has no Pulvo operations until a handler is installed.
  EXPECT_EQ(Code(Do("p1", bridge::kPulvoListOutputProfiles)), "UNSUPPORTED_OPERATION");
  plugin.SetHandler(bridge::kPulvoListOutputProfiles, [](const ReceivedRequest& r) {
    Answer a;
    // The handler echoes the raw request payload into its answer.
    a.payload = R"({"activeProfileId":"gm","profiles":[],"echo":)" + r.payload + "}";
    return a;
  });
  bridge::DoResult r =
      Do("p1", bridge::kPulvoListOutputProfiles, [](bridge::Request& req) { req.payload = "{}"; });
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(r->payload, R"({"activeProfileId":"gm","profiles":[],"echo":{}})");
}

TEST_F(FakePluginTest, ReportsMalformedRequests) {
  FakePlugin plugin(LooseConfig("c1"));
  // Only Publish is called, and requests are served by explicit ServePending calls, so the number
  // of handled files can be checked.
  ASSERT_THAT(plugin.Publish(), IsOk());
  fs::create_directories(plugin.InstanceDirectory() + "/requests");
  // A well-formed request except that changeId is written as an empty string, which must be
  // reported.
  std::ofstream(plugin.InstanceDirectory() + "/requests/r1.json")
      << R"({"format":"tervak-mcp-request","version":1,"requestId":"r1","instanceId":"c1",)"
         R"("operation":"get_json","createdAtMs":1,"expiresAtMs":2,"changeId":""})"
         "\n";
  // The one request file is handled, even though it is malformed.
  EXPECT_EQ(plugin.ServePending(), 1u);
  EXPECT_THAT(plugin.Violations(), ElementsAre("r1.json: request changeId is written empty"));
  std::ifstream in(plugin.InstanceDirectory() + "/responses/r1.json");
  std::stringstream ss;
  ss << in.rdbuf();
  // The violation is also answered to the client as an INVALID_REQUEST error.
  EXPECT_THAT(ss.str(), HasSubstr(R"("ok":false,"errorCode":"INVALID_REQUEST")"));
  EXPECT_EQ(plugin.ServePending(), 0u);  // each request is answered once
}

// The executable, as it runs beside `serve`.
TEST_F(FakePluginTest, ExecutableServesUntilTerminated) {
  // The pipe carries the child's standard output back to the test.
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child sends stdout into the pipe, points TERVAK_MCP_APP_DATA at the test folder so it
  // shares client_'s bridge folder, and runs the executable; _exit(127) runs only if execl fails.
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    ::setenv("TERVAK_MCP_APP_DATA", base_.c_str(), 1);
    ::execl(TERVAK_FAKEPLUGIN_BIN, TERVAK_FAKEPLUGIN_BIN, "--instance", "Pulvo:p1",
            "--display-name", "Drums", "--fault", "set_json:code=BUSY,message=try later", nullptr);
    ::_exit(127);
  }
  ::close(out[1]);
  // The read blocks until the executable prints ready, which it does only after starting its
  // instances, so the listing below does not race.
  char buf[64] = {};
  ssize_t n = ::read(out[0], buf, sizeof buf - 1);
  ::close(out[0]);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), "ready\n");

  auto list = client_->ListInstances(base::Context::Background());
  ASSERT_THAT(list, IsOk());
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].display_name, "Drums");
  EXPECT_EQ((*list)[0].product, "Pulvo");
  bridge::DoResult got = Do("p1", bridge::kGetJSON);
  ASSERT_THAT(got, IsOk());
  EXPECT_THAT(got->project, StartsWith("{"));
  // The command-line fault turns set_json into a refusal whose text is the code and message:
  // "BUSY: try later".
  EXPECT_EQ(Set("p1", 1, got->project).error().text(), "BUSY: try later");

  ::kill(pid, SIGTERM);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // SIGTERM must end the process with status 0, and its presence must be gone afterwards.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_THAT(client_->ListInstances(base::Context::Background()),
              base::testing::IsOkAndHolds(IsEmpty()));
}

}  // namespace
}  // namespace tervak::fakeplugin
