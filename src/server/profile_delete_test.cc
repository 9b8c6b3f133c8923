/*
 * Exercises the coordinated deletion of a Pulvo output profile across live fake Pulvo instances:
 * the preflight as a table of cases, the body's argument checks, the handler's confirmation, the
 * switching of every affected instance, and each way a switch back can end. Each test builds
 * instances through the fixture's Pulvo(), reads revisions with RevisionOf, calls the preflight,
 * the body or the whole tool, then checks the requests recorded by bridge_ and the fake instances'
 * active profiles and note layers. Tests that build instances inside a loop call StopAll at the
 * end of each row, so the next row starts with no live instances.
 */
#include "server/profile_delete.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "base/strings.h"
#include "base/testing/matchers.h"
#include "json/writer.h"
#include "server/confirmation.h"
#include "server/instances.h"
#include "server/profile_testing.h"
#include "server/profile_tools.h"

namespace tervak::server {
namespace {

using base::testing::HasErrorText;
using base::testing::IsOk;
using fakeplugin::Answer;
using fakeplugin::FakePlugin;
using fakeplugin::Fault;
using fakeplugin::ReceivedRequest;
using profiletest::PulvoSpec;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Upper-cases a revision so a test can pass one in a different case from the one read. The byte
// goes through unsigned char because std::toupper is undefined for negative char values other than
// EOF.
std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Writes a JSON value to text so structured output can be compared as one exact string, key order
// included.
std::string W(const json::Value& v) { return *json::Write(v); }

// Keeps the instance IDs in their given order, so a test checks the order of the affected list or
// of an error's candidates, not just which instances are in it.
std::vector<std::string> IDs(const std::vector<bridge::Presence>& ps) {
  std::vector<std::string> ids;
  for (const bridge::Presence& p : ps) ids.push_back(p.instance_id);
  return ids;
}

// Holds the fake instances built by ThreeInUse and the note layers they had before any call, so
// rollback tests can check that a switch back restored them.
class ProfileDeleteTest : public profiletest::ProfileFixture {
 protected:
  // The expected revision is read from the selected instance for the profile before `profile` is
  // moved into the input; reversing those two lines would read the revision of an empty profile
  // ID. An empty replacement means none is given.
  DeletePulvoOutputProfileInput Input(const FakePlugin& selected, std::string profile,
                                      std::string replacement = "") {
    DeletePulvoOutputProfileInput in;
    in.pulvo_instance_id = selected.instance_id();
    in.expected_revision = RevisionOf(selected, profile);
    in.profile_id = std::move(profile);
    in.replacement_profile_id = std::move(replacement);
    return in;
  }

  // Goes through the handler rather than the body, so the handler's preflight and confirmation
  // run; the request itself is empty because the input is passed separately.
  mcp::ToolReturn<DeletePulvoOutputProfileOutput> CallTool(DeletePulvoOutputProfileInput in) {
    return DeletePulvoOutputProfileTool(ctx_, mcp::CallToolRequest{}, services_, std::move(in));
  }

  // Three instances using "doomed", all holding the replacement "keep".
  void ThreeInUse() {
    // All three hold both profiles and use "doomed", so a deletion with replacement "keep" affects
    // all three, switched in ID order a, b, c.
    a_ = &Pulvo("pulvo-a", {.custom = {"doomed", "keep"}, .active = "doomed"});
    b_ = &Pulvo("pulvo-b", {.custom = {"doomed", "keep"}, .active = "doomed"});
    c_ = &Pulvo("pulvo-c", {.custom = {"doomed", "keep"}, .active = "doomed"});
    // Captured before any call; index 0, 1, 2 matches a_, b_, c_.
    layers_ = {a_->NoteLayers(), b_->NoteLayers(), c_->NoteLayers()};
  }

  // A background context that no test cancels; tests that need cancellation build their own.
  base::Context ctx_ = base::Context::Background();
  FakePlugin* a_ = nullptr;
  FakePlugin* b_ = nullptr;
  FakePlugin* c_ = nullptr;
  std::vector<std::string> layers_;
  // Filled only by the test that deletes through pulvo-b, so its revision can appear in the
  // expected confirmation digest.
  std::string revision_b_;
};

// Runs the preflight alone over a table of instance sets. For rows that pass, `ids` is the
// affected list; for rows that fail, it is the error's candidates.
TEST_F(ProfileDeleteTest, PreflightChecksEveryLivePulvoInstance) {
  struct Instance {
    std::string id;
    PulvoSpec spec;
  };
  struct Row {
    std::string name;
    std::vector<Instance> instances;  // the first is the selected one
    std::string profile;
    std::string replacement;
    // "stale" replaces the revision with 64 zero characters, which does not match the one read.
    std::string revision = "exact";  // "exact", "upper" or "stale"
    std::string error;               // empty: passes
    std::vector<std::string> ids;    // the affected list, or the error's candidates
  };
  // Walk order follows display names: "Alpha" (pulvo-b) before "Zulu"
  // (pulvo-a).
  const std::vector<Row> rows = {
      {"unused profile", {{"pulvo-a", {.custom = {"old"}}}}, "old", "", "exact", "", {}},
      {"revision in another case", {{"pulvo-a", {.custom = {"old"}}}}, "old", "", "upper", "", {}},
      {"stale revision",
       {{"pulvo-a", {.custom = {"old"}}}},
       "old",
       "",
       "stale",
       "REVISION_CONFLICT: output profile changed after it was read",
       {}},
      {"factory profile",
       {{"pulvo-a", {}}},
       "factory_electronic",
       "",
       "exact",
       "FACTORY_PROFILE_READ_ONLY: factory output profiles cannot be deleted",
       {}},
      {"unknown profile",
       {{"pulvo-a", {}}},
       "gone",
       "",
       "stale",
       "OUTPUT_PROFILE_NOT_FOUND: output profile does not exist in the "
       "selected Pulvo instance",
       {}},
      {"replacement unknown to the selected instance",
       {{"pulvo-a", {.custom = {"old"}}}},
       "old",
       "keep",
       "exact",
       "OUTPUT_PROFILE_NOT_FOUND: replacement output profile does not exist in "
       "the selected "
       "Pulvo instance",
       {}},
      {"replacement unknown to another instance using the profile",
       {{"pulvo-a", {.custom = {"old", "keep"}}},
        {"pulvo-b", {.custom = {"old"}, .active = "old"}}},
       "old",
       "keep",
       "exact",
       "OUTPUT_PROFILE_NOT_FOUND: replacement output profile \"keep\" is "
       "unavailable in live "
       "Pulvo instance \"pulvo-b\"",
       {"pulvo-b"}},
      {"read-only instance using the profile",
       {{"pulvo-a", {.custom = {"old", "keep"}}},
        {"pulvo-b", {.writable = false, .custom = {"old", "keep"}, .active = "old"}}},
       "old",
       "keep",
       "exact",
       "INSTANCE_NOT_WRITABLE: live Pulvo instance \"pulvo-b\" cannot activate "
       "the "
       "replacement output profile",
       {"pulvo-b"}},
      {"a read-only instance not using it is no obstacle",
       {{"pulvo-a", {.custom = {"old", "keep"}, .active = "old"}},
        {"pulvo-b", {.writable = false, .custom = {"old"}}}},
       "old",
       "keep",
       "exact",
       "",
       {"pulvo-a"}},
      {"in use without a replacement",
       {{"pulvo-a", {.display_name = "Zulu", .custom = {"old"}, .active = "old"}},
        {"pulvo-b", {.display_name = "Alpha", .custom = {"old"}, .active = "old"}},
        {"pulvo-c", {.display_name = "Mid", .custom = {"old"}}}},
       "old",
       "",
       "exact",
       "OUTPUT_PROFILE_REPLACEMENT_REQUIRED: the output profile is active in "
       "one or more live "
       "Pulvo instances; provide replacementProfileId before deleting it",
       {"pulvo-b", "pulvo-a"}},
      {"in use with a replacement: affected in ID order",
       {{"pulvo-a", {.display_name = "Zulu", .custom = {"old", "keep"}, .active = "old"}},
        {"pulvo-b", {.display_name = "Alpha", .custom = {"old", "keep"}, .active = "old"}}},
       "old",
       "keep",
       "exact",
       "",
       {"pulvo-a", "pulvo-b"}},
  };
  // Instances are built fresh per row and stopped at its end, so each row sees only its own
  // instances.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<FakePlugin*> live;
    for (const Instance& i : row.instances) live.push_back(&Pulvo(i.id, i.spec));
    // The selected instance is always the first in the row. For a profile it does not hold (the
    // "unknown profile" row), the revision is whatever RevisionOf yields; that row expects
    // OUTPUT_PROFILE_NOT_FOUND, so the existence check comes before the revision check.
    std::string revision = RevisionOf(*live[0], row.profile);
    if (row.revision == "upper") revision = Upper(revision);
    if (row.revision == "stale") revision = std::string(64, '0');
    // The "in use without a replacement" row expects candidates pulvo-b then pulvo-a because the
    // walk follows display names (Alpha before Zulu), while the passing row with a replacement
    // returns the affected instances sorted by ID instead; pulvo-c, which does not use the
    // profile, appears in neither.
    base::Result<std::vector<bridge::Presence>> affected = PreflightPulvoOutputProfileDeletion(
        ctx_, live[0]->instance_id(), row.profile, base::ToLowerASCII(revision), row.replacement,
        services_);
    if (row.error.empty()) {
      ASSERT_THAT(affected, IsOk());
      EXPECT_EQ(IDs(*affected), row.ids);
    } else {
      // Compared by prefix because an error carrying candidates has more text after the message,
      // as the "; candidates=[" tail in the partial-apply tests shows.
      EXPECT_THAT(affected, HasErrorText(StartsWith(row.error)));
      if (!affected.ok()) {
        // Rows whose error has no candidates expect an empty list here.
        EXPECT_EQ(IDs(bridge::CandidatesOf(affected.error())), row.ids);
      }
    }
    // Only lists were sent.
    EXPECT_THAT(bridge_->Sent("pulvo_set_active_output_profile"), IsEmpty());
    StopAll();
  }
}

// The selected ID is not among the live instances, so no instance fails a check during the walk
// and the INSTANCE_NOT_FOUND check after the walk is the one that fires; the revision only needs
// to be well formed.
TEST_F(ProfileDeleteTest, PreflightNoticesTheSelectedInstanceDisappearing) {
  Pulvo("pulvo-a", {.custom = {"old"}});
  EXPECT_THAT(PreflightPulvoOutputProfileDeletion(ctx_, "pulvo-gone", "old", std::string(64, 'a'),
                                                  "", services_),
              HasErrorText("INSTANCE_NOT_FOUND: live Pulvo instance \"pulvo-gone\" disappeared "
                           "during output-profile preflight"));
}

// The handler's preflight refuses before asking for approval, so nothing is switched or deleted
// and no approval is requested.
TEST_F(ProfileDeleteTest, AReadOnlyInstanceUsingTheProfileStopsTheHandlerBeforeAnyChange) {
  FakePlugin& a = Pulvo("pulvo-a", {.custom = {"old", "keep"}, .active = "old"});
  Pulvo("pulvo-b", {.writable = false, .custom = {"old", "keep"}, .active = "old"});
  mcp::CallToolResult result = CallTool(Input(a, "old", "keep")).ToResult();
  ASSERT_TRUE(result.is_error);
  ASSERT_TRUE(result.error.has_value());
  EXPECT_EQ(result.error->Code(), kInstanceNotWritable);
  EXPECT_THAT(IDs(bridge::CandidatesOf(*result.error)), ElementsAre("pulvo-b"));
  EXPECT_THAT(bridge_->Sent("pulvo_set_active_output_profile"), IsEmpty());
  EXPECT_THAT(bridge_->Sent("pulvo_delete_output_profile"), IsEmpty());
  EXPECT_EQ(a.ActiveOutputProfile(), "old");
  EXPECT_THAT(ApprovalsAsked(), IsEmpty());

  // So does a factory profile.
  result = CallTool(Input(a, "factory_electronic")).ToResult();
  ASSERT_TRUE(result.error.has_value());
  EXPECT_EQ(result.error->text(),
            "FACTORY_PROFILE_READ_ONLY: factory output profiles cannot be deleted");
  EXPECT_THAT(ApprovalsAsked(), IsEmpty());
}

// Each row breaks one argument of an otherwise valid input. Appending "0" makes the revision one
// character too long to be a SHA-256 revision.
TEST_F(ProfileDeleteTest, TheBodyChecksItsArgumentsBeforeSendingAnything) {
  FakePlugin& a = Pulvo("pulvo-a", {.custom = {"old", "keep"}});
  struct Row {
    std::string name;
    std::function<void(DeletePulvoOutputProfileInput&)> change;
    std::string error;
  };
  const std::vector<Row> rows = {
      {"profile ID", [](auto& in) { in.profile_id = ".."; },
       "INVALID_PROFILE_ID: profileId must contain 1 to 128 characters"},
      {"revision", [](auto& in) { in.expected_revision += "0"; },
       "EXPECTED_REVISION_REQUIRED: expectedRevision must be a SHA-256 "
       "revision"},
      {"replacement ID", [](auto& in) { in.replacement_profile_id = "k eep"; },
       "INVALID_REPLACEMENT_PROFILE_ID: profileId may contain only letters, "
       "numbers, "
       "underscore, and hyphen"},
      {"replacement is the profile", [](auto& in) { in.replacement_profile_id = "old"; },
       "INVALID_REPLACEMENT_PROFILE_ID: replacementProfileId must differ from "
       "profileId"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    DeletePulvoOutputProfileInput in = Input(a, "old", "keep");
    row.change(in);
    EXPECT_THAT(DeletePulvoOutputProfile(ctx_, in, services_), HasErrorText(row.error));
  }
  // Nothing is sent at all, not even a profile listing, so every argument check runs before the
  // body resolves the instance or repeats the preflight.
  EXPECT_THAT(bridge_->Sent(), IsEmpty());

  // The handler's preflight lets a replacement equal to the profile pass;
  // the body then refuses it.
  DeletePulvoOutputProfileInput same = Input(a, "old", "old");
  // Exactly one listing is sent: the handler's preflight accepts a replacement equal to the
  // profile, and the body refuses it before it lists profiles a second time.
  mcp::CallToolResult result = CallTool(same).ToResult();
  ASSERT_TRUE(result.error.has_value());
  EXPECT_EQ(result.error->text(),
            "INVALID_REPLACEMENT_PROFILE_ID: replacementProfileId must differ "
            "from profileId");
  EXPECT_THAT(bridge_->Sent("pulvo_list_output_profiles"), ElementsAre("pulvo-a {}"));
}

// Instances are matched by profile ID alone: pulvo-b's own "old" counts as use of the profile, so
// a deletion without a replacement is refused.
TEST_F(ProfileDeleteTest, AnUnusedProfileIsDeletedWithoutSwitching) {
  FakePlugin& a = Pulvo("pulvo-a", {.custom = {"old"}});
  Pulvo("pulvo-b", {.custom = {"old"}, .active = "old"});  // another instance's own copy
  DeletePulvoOutputProfileInput in = Input(a, "old");
  in.expected_revision = Upper(in.expected_revision);
  base::Result<DeletePulvoOutputProfileOutput> out = DeletePulvoOutputProfile(ctx_, in, services_);
  // pulvo-b uses a profile of that ID, so without a replacement it is refused.
  EXPECT_THAT(out, HasErrorText(StartsWith("OUTPUT_PROFILE_REPLACEMENT_REQUIRED: ")));
  StopAll();

  // Second part: with pulvo-b stopped, only pulvo-a is live and nothing uses "old".
  FakePlugin& only = Pulvo("pulvo-a", {.custom = {"old"}});
  in = Input(only, "old");
  const std::string rev = in.expected_revision;
  in.expected_revision = Upper(rev);
  // An empty instance ID resolves to the single live instance.
  in.pulvo_instance_id = "";  // the one live instance
  mcp::CallToolResult result = CallTool(in).ToResult();
  ASSERT_FALSE(result.is_error) << (result.error ? result.error->text() : "");
  // activeProfileId is the factory profile the instance had active; affectedInstanceIds is left
  // out because the list is empty.
  EXPECT_EQ(W(*result.structured_content),
            R"({"instanceId":"pulvo-a","activeProfileId":"factory_acoustic","profileId":"old",)"
            R"("deleted":true,"contentChanged":false})");
  // Deleting always asks, even when no instance is affected.
  EXPECT_THAT(ApprovalsAsked(),
              ElementsAre(*ConfirmationDigest({"delete_pulvo_output_profile",
                                               {"pulvo-a", "old"},
                                               Upper(rev),
                                               "",
                                               {},
                                               "Delete Pulvo output profile \"old\", "
                                               "replace it with \"\" where active, "
                                               "and affect 0 live instance(s)?"})));
  EXPECT_THAT(bridge_->Sent("pulvo_set_active_output_profile"), IsEmpty());
  // The deletion request carries the revision in the case it was read, not the upper case given,
  // and has no replacementProfileId key when the replacement is empty.
  EXPECT_THAT(bridge_->Sent("pulvo_delete_output_profile"),
              ElementsAre(R"(pulvo-a {"profileId":"old","expectedRevision":")" + rev + R"("})"));
  EXPECT_TRUE(RevisionOf(only, "old").empty());
}

// Deletes through pulvo-b while all three instances use the profile.
TEST_F(ProfileDeleteTest, EveryInstanceUsingTheProfileIsSwitchedBeforeTheDeletion) {
  ThreeInUse();
  revision_b_ = RevisionOf(*b_, "doomed");
  mcp::ToolReturn<DeletePulvoOutputProfileOutput> r = CallTool(Input(*b_, "doomed", "keep"));
  mcp::CallToolResult result = std::move(r).ToResult();
  ASSERT_FALSE(result.is_error) << (result.error ? result.error->text() : "");
  EXPECT_THAT(
      ApprovalsAsked(),
      ElementsAre(*ConfirmationDigest({"delete_pulvo_output_profile",
                                       {"pulvo-b", "doomed", "keep"},
                                       revision_b_,
                                       "",
                                       {"pulvo-a", "pulvo-b", "pulvo-c"},
                                       "Delete Pulvo output profile \"doomed\", replace it with "
                                       "\"keep\" where "
                                       "active, and affect 3 live instance(s)?"})));
  // Each affected instance, the selected one included, is switched in ID order with
  // preserveForRollback before any deletion is sent.
  EXPECT_THAT(bridge_->Sent("pulvo_set_active_output_profile"),
              ElementsAre(R"(pulvo-a {"profileId":"keep","preserveForRollback":true})",
                          R"(pulvo-b {"profileId":"keep","preserveForRollback":true})",
                          R"(pulvo-c {"profileId":"keep","preserveForRollback":true})"));
  // Only one deletion is sent, to the selected instance; the other instances keep their own
  // copies, as pulvo-a's surviving revision shows.
  const std::vector<std::string> deletes = bridge_->Sent("pulvo_delete_output_profile");
  ASSERT_EQ(deletes.size(), 1u);
  EXPECT_THAT(deletes[0], StartsWith(R"(pulvo-b {"profileId":"doomed","expectedRevision":")"));
  EXPECT_THAT(deletes[0], ::testing::EndsWith(R"(","replacementProfileId":"keep"})"));
  // The deletion is the last request.
  EXPECT_THAT(bridge_->Sent().back(), StartsWith("pulvo-b pulvo_delete_output_profile "));
  for (FakePlugin* p : {a_, b_, c_}) EXPECT_EQ(p->ActiveOutputProfile(), "keep");
  EXPECT_TRUE(RevisionOf(*b_, "doomed").empty());
  EXPECT_FALSE(RevisionOf(*a_, "doomed").empty());
}

// pulvo-c refuses its switch. Only pulvo-a and pulvo-b were switched, so only they go back, last
// switched first, and the deletion is never sent.
TEST_F(ProfileDeleteTest, AFailedSwitchPutsTheEarlierInstancesBackInReverseOrder) {
  ThreeInUse();
  c_->AddFault("pulvo_set_active_output_profile",
               Fault{.refuse = true, .code = "PLUGIN_BUSY", .message = "c is busy"});
  base::Result<DeletePulvoOutputProfileOutput> out =
      DeletePulvoOutputProfile(ctx_, Input(*a_, "doomed", "keep"), services_);
  // The error names the failing instance but keeps that instance's own code rather than a code of
  // the deletion.
  EXPECT_THAT(out, HasErrorText("pulvo-c: PLUGIN_BUSY: c is busy"));
  EXPECT_EQ(out.error().Code(), "PLUGIN_BUSY");
  EXPECT_THAT(bridge_->Sent("pulvo_set_active_output_profile"),
              ElementsAre(R"(pulvo-a {"profileId":"keep","preserveForRollback":true})",
                          R"(pulvo-b {"profileId":"keep","preserveForRollback":true})",
                          R"(pulvo-c {"profileId":"keep","preserveForRollback":true})",
                          R"(pulvo-b {"profileId":"doomed","restoreSavedNoteLayers":true})",
                          R"(pulvo-a {"profileId":"doomed","restoreSavedNoteLayers":true})"));
  EXPECT_THAT(bridge_->Sent("pulvo_delete_output_profile"), IsEmpty());
  EXPECT_EQ(a_->ActiveOutputProfile(), "doomed");
  EXPECT_EQ(b_->ActiveOutputProfile(), "doomed");
  // Their note layers are the ones from before the switch.
  EXPECT_EQ(a_->NoteLayers(), layers_[0]);
  EXPECT_EQ(b_->NoteLayers(), layers_[1]);
}

// skip = 1 lets pulvo-b's first switch through and refuses the next one, which is its switch back.
TEST_F(ProfileDeleteTest, AFailedSwitchBackIsAPartialApplyNamingTheSwitchedInstances) {
  ThreeInUse();
  c_->AddFault("pulvo_set_active_output_profile",
               Fault{.refuse = true, .code = "PLUGIN_BUSY", .message = "c is busy"});
  // B accepts the replacement, then refuses to go back.
  b_->AddFault("pulvo_set_active_output_profile",
               Fault{.refuse = true, .code = "PLUGIN_BUSY", .message = "b is busy", .skip = 1});
  base::Result<DeletePulvoOutputProfileOutput> out =
      DeletePulvoOutputProfile(ctx_, Input(*a_, "doomed", "keep"), services_);
  ASSERT_FALSE(out.ok());
  // The partial-apply text holds the switch failure first and then the switch back that failed;
  // pulvo-a's successful switch back is not listed.
  EXPECT_EQ(out.error().Code(), kOutputProfilePartialApply);
  EXPECT_THAT(
      out.error().text(),
      StartsWith("OUTPUT_PROFILE_PARTIAL_APPLY: output-profile deletion failed "
                 "(pulvo-c: PLUGIN_BUSY: c is busy) and replacement activation rollback failed "
                 "(pulvo-b: PLUGIN_BUSY: b is busy); candidates=["));
  // The candidates are the instances that were switched, in switching order, not only those left
  // on the replacement.
  EXPECT_THAT(IDs(bridge::CandidatesOf(out.error())), ElementsAre("pulvo-a", "pulvo-b"));
  // A was still switched back after B failed.
  EXPECT_EQ(a_->ActiveOutputProfile(), "doomed");
  EXPECT_EQ(a_->NoteLayers(), layers_[0]);
  EXPECT_EQ(b_->ActiveOutputProfile(), "keep");
}

// A switch that got no answer may have been made: C took the replacement
// and went silent. The call's error names C as uncertain with its own
// time-out, keeping its code; A and B go back, and C, which may be on the
// replacement, is not switched back.
TEST_F(ProfileDeleteTest, ASwitchWithoutAnAnswerIsNamedAsUncertain) {
  ThreeInUse();
  // perform with silent makes pulvo-c apply the switch but never answer, so the call waits until
  // the bridge times out.
  c_->AddFault("pulvo_set_active_output_profile", Fault{.silent = true, .perform = true});
  base::Result<DeletePulvoOutputProfileOutput> out =
      DeletePulvoOutputProfile(ctx_, Input(*a_, "doomed", "keep"), services_);
  EXPECT_THAT(out, HasErrorText("pulvo-c: uncertain, the switch may have applied: "
                                "BRIDGE_TIMEOUT: plugin did not respond within 5s"));
  ASSERT_FALSE(out.ok());
  // The time-out's own code is kept even though the text marks the switch as uncertain.
  EXPECT_EQ(out.error().Code(), bridge::kBridgeTimeout);
  EXPECT_THAT(bridge_->Sent("pulvo_set_active_output_profile"),
              ElementsAre(R"(pulvo-a {"profileId":"keep","preserveForRollback":true})",
                          R"(pulvo-b {"profileId":"keep","preserveForRollback":true})",
                          R"(pulvo-c {"profileId":"keep","preserveForRollback":true})",
                          R"(pulvo-b {"profileId":"doomed","restoreSavedNoteLayers":true})",
                          R"(pulvo-a {"profileId":"doomed","restoreSavedNoteLayers":true})"));
  // pulvo-c stays on the replacement because no switch back is sent to an instance whose switch is
  // uncertain.
  EXPECT_EQ(c_->ActiveOutputProfile(), "keep");
  EXPECT_EQ(a_->ActiveOutputProfile(), "doomed");
  EXPECT_EQ(b_->ActiveOutputProfile(), "doomed");
  EXPECT_EQ(b_->NoteLayers(), layers_[1]);
}

// When the rollback's own time limit runs out, the switch back that was
// waiting is uncertain, the instances still to go are named as not
// attempted, and no request reaches them.
TEST_F(ProfileDeleteTest, SwitchesBackAfterTheRollbackLimitAreNotAttempted) {
  ThreeInUse();
  // pulvo-a's silent deletion makes the deletion time out, which starts the rollback of all three;
  // pulvo-c answers its first switch and stays silent on the switch back.
  a_->AddFault("pulvo_delete_output_profile", Fault{.silent = true});
  c_->AddFault("pulvo_set_active_output_profile", Fault{.silent = true, .skip = 1});
  // The limit ends while C's switch back waits (as a cancellation of the
  // rollback's context, so the test need not wait five seconds).
  bridge_->SetHook([](const base::Context& ctx, const std::string& id, const bridge::Request& r) {
    if (id == "pulvo-c" && r.operation == bridge::kPulvoSetActiveOutputProfile &&
        r.payload.find("restoreSavedNoteLayers") != std::string::npos) {
      ctx.Cancel();
    }
  });
  base::Result<DeletePulvoOutputProfileOutput> out =
      DeletePulvoOutputProfile(ctx_, Input(*a_, "doomed", "keep"), services_);
  // Cleared before any later request so the hook cannot reach other calls.
  bridge_->SetHook(nullptr);
  ASSERT_FALSE(out.ok());
  // pulvo-c's switch back is uncertain with the cancellation as its cause; pulvo-b and pulvo-a
  // come after it in reverse order and are marked not attempted.
  EXPECT_THAT(out.error().text(),
              StartsWith("OUTPUT_PROFILE_PARTIAL_APPLY: output-profile deletion failed "
                         "(BRIDGE_TIMEOUT: plugin did not respond within 5s) and "
                         "replacement activation rollback failed ("
                         "pulvo-c: uncertain, the switch may have applied: context canceled\n"
                         "pulvo-b: not attempted, the 5s rollback time limit was spent\n"
                         "pulvo-a: not attempted, the 5s rollback time limit was spent); "
                         "candidates=["));
  // All three switched instances are candidates, in switching order.
  EXPECT_THAT(IDs(bridge::CandidatesOf(out.error())), ElementsAre("pulvo-a", "pulvo-b", "pulvo-c"));
  // The last switch request sent is pulvo-c's switch back, so nothing reached pulvo-b or pulvo-a
  // after the limit ran out.
  EXPECT_EQ(bridge_->Sent("pulvo_set_active_output_profile").back(),
            R"(pulvo-c {"profileId":"doomed","restoreSavedNoteLayers":true})");
  EXPECT_EQ(a_->ActiveOutputProfile(), "keep");
  EXPECT_EQ(b_->ActiveOutputProfile(), "keep");
}

// With approval refused, the result asks for input instead of reporting an error, and no instance
// changes.
TEST_F(ProfileDeleteTest, WithoutConfirmationNothingIsSwitchedOrDeleted) {
  ThreeInUse();
  approve_ = false;
  mcp::CallToolResult result = CallTool(Input(*a_, "doomed", "keep")).ToResult();
  EXPECT_TRUE(result.NeedsInput());
  EXPECT_FALSE(result.is_error);
  EXPECT_EQ(ApprovalsAsked().size(), 1u);
  EXPECT_THAT(bridge_->Sent("pulvo_set_active_output_profile"), IsEmpty());
  EXPECT_THAT(bridge_->Sent("pulvo_delete_output_profile"), IsEmpty());
  for (FakePlugin* p : {a_, b_, c_}) {
    EXPECT_EQ(p->ActiveOutputProfile(), "doomed");
  }
}

// A deletion request that gets no answer, or whose call is cancelled, switches all three instances
// back.
TEST_F(ProfileDeleteTest, AFailedDeletionRequestPutsEveryInstanceBack) {
  struct Row {
    std::string name;
    bool cancel;  // cancel the call while the deletion is on its way
    std::string error;
  };
  const std::vector<Row> rows = {
      {"time-out", false, "BRIDGE_TIMEOUT: plugin did not respond within 5s"},
      {"cancelled call", true, "context canceled"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ThreeInUse();
    a_->AddFault("pulvo_delete_output_profile", Fault{.silent = true});
    // A cancellable context of its own, so the cancelling row can end this call without touching
    // ctx_.
    base::Context call = base::Context::WithCancel(base::Context::Background());
    if (row.cancel) {
      // Cancels the call's context as the deletion request goes out. The rollback still runs in
      // that row because it uses a context of its own.
      bridge_->SetHook([call](const base::Context&, const std::string&, const bridge::Request& r) {
        if (r.operation == bridge::kPulvoDeleteOutputProfile) call.Cancel();
      });
    }
    base::Result<DeletePulvoOutputProfileOutput> out =
        DeletePulvoOutputProfile(call, Input(*a_, "doomed", "keep"), services_);
    bridge_->SetHook(nullptr);
    EXPECT_THAT(out, HasErrorText(row.error));
    EXPECT_THAT(bridge_->Sent("pulvo_set_active_output_profile"),
                ElementsAre(R"(pulvo-a {"profileId":"keep","preserveForRollback":true})",
                            R"(pulvo-b {"profileId":"keep","preserveForRollback":true})",
                            R"(pulvo-c {"profileId":"keep","preserveForRollback":true})",
                            R"(pulvo-c {"profileId":"doomed","restoreSavedNoteLayers":true})",
                            R"(pulvo-b {"profileId":"doomed","restoreSavedNoteLayers":true})",
                            R"(pulvo-a {"profileId":"doomed","restoreSavedNoteLayers":true})"));
    // Counts through layers_ in the same a, b, c order in which ThreeInUse recorded them.
    int i = 0;
    for (FakePlugin* p : {a_, b_, c_}) {
      EXPECT_EQ(p->ActiveOutputProfile(), "doomed") << p->instance_id();
      EXPECT_EQ(p->NoteLayers(), layers_[i++]) << p->instance_id();
    }
    StopAll();
  }
}

// Answers that arrive but fail the checks on a deletion response. Both instances stay on the
// replacement, and only the two forward switches are sent.
TEST_F(ProfileDeleteTest, ADeletionAnswerFailingItsChecksSwitchesNothingBack) {
  struct Row {
    std::string name;
    std::string payload;
    std::string error;
  };
  const std::vector<Row> rows = {
      {"not deleted", R"({"activeProfileId":"keep","profileId":"doomed","deleted":false})",
       "BRIDGE_PROTOCOL_ERROR: delete response does not confirm the requested "
       "profile"},
      {"another profile", R"({"activeProfileId":"keep","profileId":"keep","deleted":true})",
       "BRIDGE_PROTOCOL_ERROR: delete response does not confirm the requested "
       "profile"},
      {"invalid active profile", R"({"activeProfileId":"","profileId":"doomed","deleted":true})",
       "BRIDGE_PROTOCOL_ERROR: activeProfileId is invalid"},
      {"unknown key", R"({"profileId":"doomed","deleted":true,"note":1})",
       "BRIDGE_PROTOCOL_ERROR: decode response payload: json: unknown field "
       "\"note\""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Two fresh instances per row, stopped at the row's end.
    a_ = &Pulvo("pulvo-a", {.custom = {"doomed", "keep"}, .active = "doomed"});
    b_ = &Pulvo("pulvo-b", {.custom = {"doomed", "keep"}, .active = "doomed"});
    // The handler captures `row` by reference; it is only called during this row's deletion.
    a_->SetHandler("pulvo_delete_output_profile", [&](const ReceivedRequest&) {
      Answer ans;
      ans.payload = row.payload;
      return ans;
    });
    EXPECT_THAT(DeletePulvoOutputProfile(ctx_, Input(*a_, "doomed", "keep"), services_),
                HasErrorText(row.error));
    EXPECT_EQ(bridge_->Sent("pulvo_set_active_output_profile").size(), 2u);
    EXPECT_EQ(a_->ActiveOutputProfile(), "keep");
    EXPECT_EQ(b_->ActiveOutputProfile(), "keep");
    StopAll();
  }
}

// pulvo-b answers its switch with the old profile still active, which counts as a failed switch
// named with its instance.
TEST_F(ProfileDeleteTest, ASwitchAnsweredWithAnotherActiveProfileCountsAsFailed) {
  ThreeInUse();
  b_->SetHandler("pulvo_set_active_output_profile", [](const ReceivedRequest&) {
    Answer ans;
    ans.payload = R"({"activeProfileId":"doomed"})";
    return ans;
  });
  EXPECT_THAT(
      DeletePulvoOutputProfile(ctx_, Input(*a_, "doomed", "keep"), services_),
      HasErrorText("pulvo-b: BRIDGE_PROTOCOL_ERROR: active profile response does not match the "
                   "coordinated deletion request"));
  // pulvo-a, switched before pulvo-b, goes back with its note layers; pulvo-c is never switched
  // because the switching stops at pulvo-b.
  EXPECT_EQ(a_->ActiveOutputProfile(), "doomed");
  EXPECT_EQ(a_->NoteLayers(), layers_[0]);
  EXPECT_EQ(c_->ActiveOutputProfile(), "doomed");
  EXPECT_THAT(bridge_->Sent("pulvo_set_active_output_profile").back(),
              R"(pulvo-a {"profileId":"doomed","restoreSavedNoteLayers":true})");
}

}  // namespace
}  // namespace tervak::server
