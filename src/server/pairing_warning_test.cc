/*
 * Tests the partner read and pairing warning of single writes against a fake bridge: each write
 * goes through MeasureLiveOperation and SetPluginJSON as the tool does. The tests check the
 * warning, the write's result, and the timings and get_json counts that show which reads reached
 * the bridge. Cases cover an out-of-step pair in each direction, several writable partners,
 * partners that give no warning, a partner slower than kPairedReadLimit, a read run as an executor
 * task or by its waiter, and a failed write.
 */
#include "server/pairing_warning.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/executor.h"
#include "base/testing/matchers.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "json/reader.h"
#include "json/writer.h"
#include "projects/document_fixtures.h"
#include "server/live_testing.h"
#include "server/single_tools.h"

namespace tervak::server {
namespace {

using base::testing::HasErrorText;
using base::testing::IsOk;
using livetest::FakeBridge;
using livetest::Instance;
using livetest::ServicesOn;
using ::testing::ElementsAre;
using ::testing::StartsWith;
namespace fx = projects::fixtures;

// Turns fixture JSON text into a value; the text is expected to parse.
json::Value J(std::string_view text) { return *json::Parse(text); }

// Holds one fake bridge and the services built on it, so the writes of a test share one snapshot
// cache and their request counts add up on one bridge.
class PairingWarningTest : public ::testing::Test {
 protected:
  // A measured write, as the tool makes it.
  std::pair<base::Result<MutationOutput>, OperationTimings> Write(const std::string& id,
                                                                  int64_t revision,
                                                                  const std::string& document) {
    // Rebuilds the services when a test has swapped bridge_ for a fresh one, as the table test
    // does per row, so a write never goes to a previous bridge.
    if (services_.bridge != bridge_) services_ = ServicesOn(bridge_);
    // Returns the write's result with its timings; the tests read bridge_requests,
    // snapshot_cache_hits and validation_ms from them.
    return MeasureLiveOperation<MutationOutput>(
        base::Context::Background(), services_, [&](const base::Context& c, const Services& s) {
          return SetPluginJSON(c, id, revision, J(document), s);
        });
  }

  std::shared_ptr<FakeBridge> bridge_ = std::make_shared<FakeBridge>();
  Services services_;  // one cache for the writes of a test
};

TEST_F(PairingWarningTest, APartnerOutOfStepGetsAWarningAndTheWriteStands) {
  // c1 is at revision 3 and p1 at 9, so the first write names revision 3 and the second 4; each
  // applied write raises the revision by one, which the expected 5 confirms.
  bridge_->Add(Instance("c1", "Cordane"), fx::CordaneDocument(), 3);
  bridge_->Add(Instance("p1", "Pulvo"), fx::PulvoDocument(), 9);

  // One chord per bar gives four bars, matching the partner's four, so the pair stays in step and
  // no warning comes.
  auto [in_step, t1] = Write("c1", 3, fx::CordaneDocument(R"({"progression":"F G C Am"})"));
  ASSERT_THAT(in_step, IsOk());
  EXPECT_FALSE(in_step->pairing_warning.has_value());
  EXPECT_EQ(t1.bridge_requests, 2);  // the write and the partner's read

  // Eight bars against the partner's four.
  auto [out, t2] = Write("c1", 4, fx::CordaneDocument(R"({"progression":"C G Am F C G Am F"})"));
  ASSERT_THAT(out, IsOk());
  EXPECT_EQ(out->revision, 5);
  ASSERT_TRUE(out->pairing_warning.has_value());
  const PairingWarning& w = *out->pairing_warning;
  EXPECT_EQ(w.status, "outOfStep");
  EXPECT_EQ(w.paired_product, "Pulvo");
  EXPECT_EQ(w.paired_instance_id, "p1");
  EXPECT_EQ(w.paired_revision, 9);
  EXPECT_EQ(w.message,
            "The write was applied, but Pulvo instance p1 is now out of step with it. Pair "
            "tools accept only changes that leave both documents in step: fix the listed "
            "Sections with patch_plugin_pair_json or set_plugin_pair_json, or adjust Pulvo "
            "alone with patch_plugin_json.");
  ASSERT_EQ(w.sections.size(), 1u);
  EXPECT_EQ(w.sections[0].cordane_bars, 8);
  EXPECT_EQ(w.sections[0].pulvo_bars, 4);
  EXPECT_FALSE(w.issues.empty());
  // The partner's snapshot was cached at its presence revision by the first
  // write, so the second read cost no request.
  EXPECT_EQ(t2.bridge_requests, 1);
  EXPECT_EQ(t2.snapshot_cache_hits, 1);
  EXPECT_GT(t2.validation_ms, 0);
}

// A Pulvo write is compared the other way round: its partner is the Cordane instance, and a
// section renamed to Chorus against Cordane's Verse puts the pair out of step.
TEST_F(PairingWarningTest, APulvoWriteComparesWithTheCordanePartnerFirst) {
  bridge_->Add(Instance("c1", "Cordane"), fx::CordaneDocument(), 3);
  bridge_->Add(Instance("p1", "Pulvo"), fx::PulvoDocument(), 9);
  auto [out, t] = Write("p1", 9, fx::PulvoDocument(R"({"name":"Chorus"})"));
  ASSERT_THAT(out, IsOk());
  ASSERT_TRUE(out->pairing_warning.has_value());
  EXPECT_EQ(out->pairing_warning->paired_product, "Cordane");
  EXPECT_EQ(out->pairing_warning->paired_instance_id, "c1");
  ASSERT_EQ(out->pairing_warning->sections.size(), 1u);
  EXPECT_EQ(out->pairing_warning->sections[0].cordane_name, "Verse");
  EXPECT_EQ(out->pairing_warning->sections[0].pulvo_name, "Chorus");
}

// c2's lower-case product still counts as Cordane, while the read-only c3 is no candidate, so the
// candidates are c1 and c2 and the warning is ready without any document read.
TEST_F(PairingWarningTest, SeveralWritablePartnersAreNamedAndNotRead) {
  bridge_->Add(Instance("c1", "Cordane"), fx::CordaneDocument(), 3);
  bridge_->Add(Instance("c2", "cordane"), fx::CordaneDocument(), 3);
  bridge_->Add(Instance("c3", "Cordane", false), fx::CordaneDocument(), 3);
  bridge_->Add(Instance("p1", "Pulvo"), fx::PulvoDocument(), 9);
  auto [out, t] = Write("p1", 9, fx::PulvoDocument());
  ASSERT_THAT(out, IsOk());
  ASSERT_TRUE(out->pairing_warning.has_value());
  // The JSON holds only status, message, pairedProduct and the candidates; the empty outOfStep
  // members and the zero revision are left out.
  EXPECT_EQ(*json::Write(ToJSON(*out->pairing_warning)),
            R"({"status":"ambiguous","message":"Several writable Cordane instances are live, )"
            R"(so pairing was not checked. Use get_plugin_pair_json or validate_json_pair with )"
            R"(the intended instances to confirm the pair is still in step.",)"
            R"("pairedProduct":"Cordane","candidateInstanceIds":["c1","c2"]})");
  EXPECT_EQ(bridge_->Count("get_json"), 0u);
}

TEST_F(PairingWarningTest, NoWarningWithoutAComparablePartner) {
  struct Row {
    const char* name;
    std::function<void(FakeBridge&)> setup;
    std::string id;
    std::string document;
    size_t partner_reads;
  };
  // Only the invalid partner is read, with one get_json; a missing or read-only partner leaves
  // nothing to read, and the Arvelo row reads nothing either.
  const Row rows[] = {
      {"no partner live", [](FakeBridge&) {}, "c1", fx::CordaneDocument("{}", "{}"), 0},
      {"the only partner is read-only",
       [](FakeBridge& b) { b.Add(Instance("p1", "Pulvo", false), fx::PulvoDocument(), 2); }, "c1",
       fx::CordaneDocument(), 0},
      {"the partner's document is invalid",
       [](FakeBridge& b) { b.Add(Instance("p1", "Pulvo"), R"({"sections":7})", 2); }, "c1",
       fx::CordaneDocument(R"({"progression":"C G Am F C"})"), 1},
      {"an Arvelo write has no partner",
       [](FakeBridge& b) {
         b.Add(Instance("a1", "Arvelo"), R"({"pitchSource":"chordInput"})", 1);
         b.Add(Instance("p1", "Pulvo"), fx::PulvoDocument(), 2);
       },
       "", "", 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh bridge per row keeps each row's get_json count apart; Write rebuilds the services on
    // it.
    bridge_ = std::make_shared<FakeBridge>();
    bridge_->Add(Instance("c1", "Cordane"), fx::CordaneDocument(), 3);
    row.setup(*bridge_);
    if (row.id.empty()) {
      // Straight to the warning: an Arvelo target starts no read.
      PairedRead read = StartPairedRead(base::Context::Background(), ServicesOn(bridge_),
                                        Instance("a1", "Arvelo"));
      PairedSnapshot snap = read.Wait();
      EXPECT_FALSE(snap.ok);
      EXPECT_FALSE(snap.ready.has_value());
    } else {
      // Revision 3 is c1's current revision, so the write itself succeeds in every row.
      auto [out, t] = Write(row.id, 3, row.document);
      ASSERT_THAT(out, IsOk());
      EXPECT_FALSE(out->pairing_warning.has_value());
    }
    EXPECT_EQ(bridge_->Count("get_json"), row.partner_reads);
  }
}

TEST_F(PairingWarningTest, ASlowPartnerDelaysTheWriteByAtMostTheLimit) {
  bridge_->Add(Instance("c1", "Cordane"), fx::CordaneDocument(), 3);
  bridge_->Add(Instance("p1", "Pulvo"), fx::PulvoDocument(), 9);
  // The partner answers only when the read's limit ends its wait.
  std::string partner_end;
  // The hook blocks only requests to p1, for up to a minute, and records why its context ended;
  // the write to c1 passes straight through.
  bridge_->SetHook([&](const base::Context& ctx, const std::string& id, const bridge::Request&) {
    if (id != "p1") return;
    ctx.WaitFor(std::chrono::seconds(60));
    partner_end = ctx.Err() ? ctx.Err()->text() : "not ended";
  });
  const auto start = std::chrono::steady_clock::now();
  auto [out, t] = Write("c1", 3, fx::CordaneDocument(R"({"progression":"C G Am F C"})"));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_THAT(out, IsOk());
  EXPECT_FALSE(out->pairing_warning.has_value());
  // 900 ms leaves a margin under the one-second kPairedReadLimit; the next line checks that the
  // deadline, not the 60-second wait, ended the read.
  EXPECT_GE(took, std::chrono::milliseconds(900));
  EXPECT_EQ(partner_end, "context deadline exceeded");
}

// On an executor the read is a task: Wait gives what it read, or reads
// itself when the task could not start; a read nobody waits for is
// cancelled and waited for, running or not.
TEST_F(PairingWarningTest, OnAnExecutorTheReadIsATaskOrTheWaitersOwn) {
  bridge_->Add(Instance("c1", "Cordane"), fx::CordaneDocument(), 3);
  bridge_->Add(Instance("p1", "Pulvo"), fx::PulvoDocument(), 9);
  Services services = ServicesOn(bridge_);
  services.snapshots.reset();  // every read goes to the bridge
  // One worker, so a single blocking task can keep every later read from starting.
  base::Executor executor(1);
  services.executor = &executor;
  const bridge::Presence written = Instance("c1", "Cordane");

  // With the worker free, the read runs as a task and Wait returns the partner p1 with its
  // document.
  PairedSnapshot snap = StartPairedRead(base::Context::Background(), services, written).Wait();
  ASSERT_TRUE(snap.ok);
  EXPECT_EQ(snap.presence.instance_id, "p1");
  EXPECT_EQ(snap.response.project, fx::PulvoDocument());

  // The one slot is taken until `open`.
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  // Occupies the only worker until `open` is set, so the reads below stay queued.
  ASSERT_THAT(executor.Submit([&] {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return open; });
  }),
              IsOk());
  // The task cannot start, so Wait reads on the calling thread and still finds p1.
  snap = StartPairedRead(base::Context::Background(), services, written).Wait();
  ASSERT_TRUE(snap.ok);
  EXPECT_EQ(snap.presence.instance_id, "p1");
  { PairedRead queued = StartPairedRead(base::Context::Background(), services, written); }
  {
    std::lock_guard<std::mutex> lock(mu);
    open = true;
  }
  // Frees the worker; the cancelled tasks above must still not read, as the final count shows.
  cv.notify_all();

  // A slow partner: the destructor ends the running read's wait.
  std::atomic<bool> reading{false};
  std::string partner_end;
  bridge_->SetHook([&](const base::Context& ctx, const std::string& id, const bridge::Request&) {
    if (id != "p1") return;
    // Tells the test thread the read has reached the bridge before the read is abandoned.
    reading = true;
    ctx.WaitFor(std::chrono::seconds(60));
    partner_end = ctx.Err() ? ctx.Err()->text() : "not ended";
  });
  {
    // Leaving this scope while the hook waits makes the destructor cancel the running read and
    // wait for it, well before the one-second limit.
    PairedRead running = StartPairedRead(base::Context::Background(), services, written);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!reading && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    ASSERT_TRUE(reading);
  }
  // Ended by the destructor, not by the read's one-second limit.
  EXPECT_EQ(partner_end, "context canceled");
  bridge_->SetHook(nullptr);
  executor.Shutdown();
  // Three reads reached the bridge: the task at the start, the waiter's own read, and the
  // cancelled running read.
  EXPECT_EQ(bridge_->Count("get_json"), 3u);  // the queued read never ran
}

TEST_F(PairingWarningTest, AFailedWriteComputesNoWarning) {
  bridge_->Add(Instance("c1", "Cordane"), fx::CordaneDocument(), 3);
  bridge_->Add(Instance("p1", "Pulvo"), fx::PulvoDocument(), 9);
  // Revision 2 is behind c1's 3, so the write fails with REVISION_CONFLICT and that error is
  // returned instead of any warning.
  auto [out, t] = Write("c1", 2, fx::CordaneDocument(R"({"progression":"C G Am F C"})"));
  EXPECT_THAT(out, HasErrorText(StartsWith("REVISION_CONFLICT: ")));
}

}  // namespace
}  // namespace tervak::server
