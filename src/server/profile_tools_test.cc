#include "server/profile_tools.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/testing/matchers.h"
#include "json/reader.h"
#include "json/writer.h"
#include "server/profile_testing.h"

namespace tervak::server {
namespace {

using base::testing::HasErrorText;
using base::testing::IsOk;
using fakeplugin::Answer;
using fakeplugin::ReceivedRequest;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
namespace op = outputprofiles;

op::Profile ProfileFrom(std::string_view text) {
  op::Profile p;
  base::Result<json::Value> v = json::Parse(text);
  EXPECT_THAT(v, IsOk());
  if (v.ok()) {
    EXPECT_THAT(json::Decode(*v, &p), IsOk());
  }
  return p;
}

// A valid candidate named `name` (the plugin gives it the ID
// "custom_<name in lower case>").
op::Profile Candidate(std::string_view name) {
  return ProfileFrom(fakeplugin::ExampleProfileJSON(name));
}

std::string W(const json::Value& v) { return *json::Write(v); }

class ProfileToolsTest : public profiletest::ProfileFixture {
 protected:
  const base::Context ctx_ = base::Context::Background();
};

TEST_F(ProfileToolsTest, EachOperationSendsItsPayloadKeysInOrder) {
  fakeplugin::FakePlugin& p = Pulvo("pulvo-1", {.custom = {"house"}});
  const std::string rev = RevisionOf(p, "house");
  std::string upper = rev;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  op::Profile candidate = Candidate("Club");
  candidate.name = "  Club ";
  (*candidate.instruments)["SN"].labels->at(0) = " SN 1\t";
  const std::string normalized =
      W(op::ProfileJSON(Candidate("Club")));  // trimmed name and label

  ASSERT_THAT(ListPulvoOutputProfiles(ctx_, "", services_), IsOk());
  ASSERT_THAT(GetPulvoOutputProfile(ctx_, "", "house", services_), IsOk());
  ASSERT_THAT(ValidatePulvoOutputProfile(ctx_, "", candidate, services_), IsOk());
  ASSERT_THAT(CreatePulvoOutputProfile(ctx_, "", candidate, false, services_), IsOk());
  ASSERT_THAT(UpdatePulvoOutputProfile(ctx_, "", "house", upper, candidate, services_), IsOk());
  ASSERT_THAT(SetPulvoActiveOutputProfile(ctx_, "", "house", services_), IsOk());

  struct Row {
    std::string_view operation;
    std::vector<std::string> payloads;
  };
  const std::vector<Row> rows = {
      {"pulvo_list_output_profiles", {"pulvo-1 {}"}},
      {"pulvo_get_output_profile", {R"(pulvo-1 {"profileId":"house"})"}},
      {"pulvo_validate_output_profile", {"pulvo-1 {\"profile\":" + normalized + "}"}},
      {"pulvo_create_output_profile",
       {"pulvo-1 {\"profile\":" + normalized + ",\"activate\":false}"}},
      {"pulvo_update_output_profile",
       {"pulvo-1 {\"profileId\":\"house\",\"expectedRevision\":\"" + rev +
        "\",\"profile\":" + normalized + "}"}},
      {"pulvo_set_active_output_profile", {R"(pulvo-1 {"profileId":"house"})"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.operation);
    EXPECT_EQ(bridge_->Sent(row.operation), row.payloads);
  }
  // The plugin's log holds the same bytes.
  std::vector<std::string> logged;
  for (const ReceivedRequest& r : p.Requests()) logged.push_back(r.operation + " " + r.payload);
  EXPECT_EQ(logged.front(), "pulvo_list_output_profiles {}");
  EXPECT_EQ(logged.back(), R"(pulvo_set_active_output_profile {"profileId":"house"})");
}

TEST_F(ProfileToolsTest, ListAndGetReturnThePluginRecords) {
  Pulvo("pulvo-1", {.custom = {"house"}, .active = "house"});
  base::Result<PulvoOutputProfilesOutput> list = ListPulvoOutputProfiles(ctx_, "", services_);
  ASSERT_THAT(list, IsOk());
  EXPECT_EQ(list->instance.instance_id, "pulvo-1");
  EXPECT_EQ(list->active_profile_id, "house");
  std::vector<std::string> ids;
  for (const op::Record& r : list->profiles) ids.push_back(r.profile_id);
  EXPECT_THAT(ids, ElementsAre("factory_acoustic", "factory_electronic", "house"));

  base::Result<PulvoOutputProfileOutput> got =
      GetPulvoOutputProfile(ctx_, "pulvo-1", "house", services_);
  ASSERT_THAT(got, IsOk());
  const std::string json = W(ToJSON(*got));
  EXPECT_THAT(json, ::testing::StartsWith(R"({"instance":{"format":"tervak-mcp-instance")"));
  EXPECT_THAT(json, ::testing::HasSubstr(R"("profile":{"profileId":"house","revision":")"));
  EXPECT_TRUE(got->profile.is_active);
}

TEST_F(ProfileToolsTest, AnInvalidProfileIDFailsBeforeAnyInstanceIsResolved) {
  // No instance is live: the identifier is refused first.
  for (std::string id : {std::string("."), std::string(129, 'a'), std::string("a b")}) {
    SCOPED_TRACE(id);
    base::Result<PulvoOutputProfileOutput> got = GetPulvoOutputProfile(ctx_, "", id, services_);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Code(), kInvalidProfileID);
  }
  EXPECT_THAT(bridge_->Sent(), IsEmpty());
}

TEST_F(ProfileToolsTest, GetRefusesAnAnswerForAnotherProfile) {
  fakeplugin::FakePlugin& p = Pulvo("pulvo-1", {.custom = {"house"}});
  p.SetHandler("pulvo_get_output_profile", [&](const ReceivedRequest&) {
    Answer a;
    a.payload = R"({"profileId":"factory_acoustic","revision":")" +
                RevisionOf(p, "factory_acoustic") +
                R"(","isFactory":true,"isActive":true,"profile":)" +
                fakeplugin::ExampleProfileJSON("Acoustic") + "}";
    return a;
  });
  EXPECT_THAT(GetPulvoOutputProfile(ctx_, "", "house", services_),
              HasErrorText("BRIDGE_PROTOCOL_ERROR: returned profileId does not match the request"));
}

TEST_F(ProfileToolsTest, ValidateAnswersLocallyOrPassesOnThePluginsVerdict) {
  op::Profile missing_lane = Candidate("Club");
  missing_lane.instruments->erase("OH");
  // Nothing is live: even a local verdict needs a Pulvo instance.
  EXPECT_THAT(ValidatePulvoOutputProfile(ctx_, "", missing_lane, services_),
              HasErrorText(::testing::StartsWith("INSTANCE_SELECTION_REQUIRED: ")));

  Pulvo("pulvo-1");
  base::Result<PulvoOutputProfileValidationOutput> local =
      ValidatePulvoOutputProfile(ctx_, "", missing_lane, services_);
  ASSERT_THAT(local, IsOk());
  EXPECT_EQ(W(ToJSON(*local)),
            R"({"instanceId":"pulvo-1","valid":false,"errors":[{"path":"$.instruments.OH",)"
            R"("message":"Mapping is required."}]})");
  EXPECT_THAT(bridge_->Sent("pulvo_validate_output_profile"), IsEmpty());

  // The plugin's own rule: a name already in use.
  base::Result<PulvoOutputProfileValidationOutput> remote =
      ValidatePulvoOutputProfile(ctx_, "", Candidate("Acoustic"), services_);
  ASSERT_THAT(remote, IsOk());
  EXPECT_EQ(W(ToJSON(*remote)),
            R"({"instanceId":"pulvo-1","valid":false,"errors":[{"path":"$.name",)"
            R"("message":"Name is already used by another profile."}]})");

  base::Result<PulvoOutputProfileValidationOutput> ok =
      ValidatePulvoOutputProfile(ctx_, "", Candidate("Club"), services_);
  ASSERT_THAT(ok, IsOk());
  EXPECT_EQ(W(ToJSON(*ok)), R"({"instanceId":"pulvo-1","valid":true})");
}

// The checks on answers that only a misbehaving plugin gives.
TEST_F(ProfileToolsTest, AnswersThatContradictTheRequestAreRefused) {
  fakeplugin::FakePlugin& p = Pulvo("pulvo-1", {.custom = {"house"}});
  const std::string rev = RevisionOf(p, "house");
  auto record = [&](std::string_view id, bool active) {
    return R"({"profileId":")" + std::string(id) + R"(","revision":")" + rev +
           R"(","isFactory":false,"isActive":)" + (active ? "true" : "false") +
           R"(,"profile":)" + fakeplugin::ExampleProfileJSON("X") + "}";
  };
  struct Row {
    std::string name;
    std::string operation;
    std::string payload;
    std::function<base::Status()> call;
    std::string error;
  };
  auto status = [](auto result) -> base::Status {
    if (!result.ok()) return std::move(result).error();
    return base::Ok();
  };
  const std::vector<Row> rows = {
      {"valid with errors", "pulvo_validate_output_profile",
       R"({"valid":true,"errors":[{"path":"$.name","message":"m"}]})",
       [&] { return status(ValidatePulvoOutputProfile(ctx_, "", Candidate("A"), services_)); },
       "BRIDGE_PROTOCOL_ERROR: valid profile response contains validation errors"},
      {"invalid without errors", "pulvo_validate_output_profile", R"({"valid":false})",
       [&] { return status(ValidatePulvoOutputProfile(ctx_, "", Candidate("A"), services_)); },
       "BRIDGE_PROTOCOL_ERROR: invalid profile response omitted validation errors"},
      {"create without record", "pulvo_create_output_profile",
       R"({"activeProfileId":"factory_acoustic","contentChanged":false})",
       [&] { return status(CreatePulvoOutputProfile(ctx_, "", Candidate("A"), false, services_)); },
       "BRIDGE_PROTOCOL_ERROR: create response omitted the created profile"},
      {"create activated unasked", "pulvo_create_output_profile",
       R"({"activeProfileId":"new_kit","profile":)" + record("new_kit", true) + "}",
       [&] { return status(CreatePulvoOutputProfile(ctx_, "", Candidate("A"), false, services_)); },
       "BRIDGE_PROTOCOL_ERROR: create response activation state does not match the request"},
      {"update without record", "pulvo_update_output_profile",
       R"({"activeProfileId":"factory_acoustic"})",
       [&] {
         return status(UpdatePulvoOutputProfile(ctx_, "", "house", rev, Candidate("A"), services_));
       },
       "BRIDGE_PROTOCOL_ERROR: update response omitted the updated profile"},
      {"update of another record", "pulvo_update_output_profile",
       R"({"activeProfileId":"factory_acoustic","profile":)" + record("other", false) + "}",
       [&] {
         return status(UpdatePulvoOutputProfile(ctx_, "", "house", rev, Candidate("A"), services_));
       },
       "BRIDGE_PROTOCOL_ERROR: returned profileId does not match the request"},
      {"set-active elsewhere", "pulvo_set_active_output_profile",
       R"({"activeProfileId":"factory_acoustic"})",
       [&] { return status(SetPulvoActiveOutputProfile(ctx_, "", "house", services_)); },
       "BRIDGE_PROTOCOL_ERROR: active profile response does not match the request"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    p.SetHandler(row.operation, [&](const ReceivedRequest&) {
      Answer a;
      a.payload = row.payload;
      return a;
    });
    EXPECT_THAT(row.call(), HasErrorText(row.error));
    p.SetHandler(row.operation, nullptr);
  }
}

TEST_F(ProfileToolsTest, WritesCheckTheirArgumentsAndPassThePluginsRefusals) {
  fakeplugin::FakePlugin& p = Pulvo("pulvo-1", {.custom = {"house"}});
  const std::string rev = RevisionOf(p, "house");
  op::Profile bad = Candidate("A");
  (*bad.instruments)["BD"].channel = 17;

  EXPECT_THAT(UpdatePulvoOutputProfile(ctx_, "", "house", rev.substr(1), Candidate("A"), services_),
              HasErrorText("EXPECTED_REVISION_REQUIRED: expectedRevision must be a SHA-256 "
                           "revision"));
  EXPECT_THAT(UpdatePulvoOutputProfile(ctx_, "", "a/b", rev, Candidate("A"), services_),
              HasErrorText("INVALID_PROFILE_ID: profileId may contain only letters, numbers, "
                           "underscore, and hyphen"));
  EXPECT_THAT(SetPulvoActiveOutputProfile(ctx_, "", "", services_),
              HasErrorText("INVALID_PROFILE_ID: profileId must contain 1 to 128 characters"));
  const std::string invalid =
      R"(VALIDATION_FAILED: [{"path":"$.instruments.BD.channel","message":"MIDI channel must be between 1 and 16."}])";
  EXPECT_THAT(CreatePulvoOutputProfile(ctx_, "", bad, false, services_), HasErrorText(invalid));
  EXPECT_THAT(UpdatePulvoOutputProfile(ctx_, "", "house", rev, bad, services_),
              HasErrorText(invalid));
  EXPECT_THAT(bridge_->Sent(), IsEmpty());

  // The plugin judges revisions and factory profiles.
  EXPECT_THAT(UpdatePulvoOutputProfile(ctx_, "", "house", std::string(64, 'f'), Candidate("A"),
                                       services_),
              HasErrorText("REVISION_CONFLICT: output profile changed after it was read"));
  EXPECT_THAT(UpdatePulvoOutputProfile(ctx_, "", "factory_acoustic",
                                       RevisionOf(p, "factory_acoustic"), Candidate("A"),
                                       services_),
              HasErrorText("FACTORY_PROFILE_READ_ONLY: factory output profiles cannot be changed"));

  // Writes need a writable instance; reads do not.
  p.SetWritable(false, "follows another instance");
  EXPECT_THAT(SetPulvoActiveOutputProfile(ctx_, "", "house", services_),
              HasErrorText(::testing::StartsWith("INSTANCE_NOT_WRITABLE: follows another instance")));
  EXPECT_THAT(ListPulvoOutputProfiles(ctx_, "", services_), IsOk());
}

TEST_F(ProfileToolsTest, CreateAndSetActiveReportThePluginsResult) {
  fakeplugin::FakePlugin& p = Pulvo("pulvo-1");
  base::Result<PulvoOutputProfileMutationOutput> created =
      CreatePulvoOutputProfile(ctx_, "", Candidate("Club Kit"), true, services_);
  ASSERT_THAT(created, IsOk());
  EXPECT_EQ(created->active_profile_id, "custom_club_kit");
  ASSERT_TRUE(created->profile.has_value());
  EXPECT_TRUE(created->profile->is_active);
  EXPECT_TRUE(created->content_changed);
  EXPECT_EQ(p.ActiveOutputProfile(), "custom_club_kit");

  // Already active: still sent, nothing changes.
  base::Result<PulvoOutputProfileMutationOutput> same =
      SetPulvoActiveOutputProfile(ctx_, "", "custom_club_kit", services_);
  ASSERT_THAT(same, IsOk());
  EXPECT_FALSE(same->content_changed);
  EXPECT_THAT(W(ToJSON(*same)),
              ::testing::StartsWith(R"({"instanceId":"pulvo-1","activeProfileId":"custom_club_kit",)"
                                    R"("profile":{"profileId":"custom_club_kit")"));

  base::Result<PulvoOutputProfileMutationOutput> other =
      SetPulvoActiveOutputProfile(ctx_, "", "factory_electronic", services_);
  ASSERT_THAT(other, IsOk());
  EXPECT_TRUE(other->content_changed);
  EXPECT_EQ(p.ActiveOutputProfile(), "factory_electronic");
}

TEST_F(ProfileToolsTest, ActivationContextAndChangeLookAtTheRightInstances) {
  Pulvo("pulvo-a", {.custom = {"house"}, .active = "house"});
  Pulvo("pulvo-b", {.custom = {"house"}});
  Pulvo("pulvo-c", {.writable = false, .custom = {"house"}, .active = "house"});
  Cordane("cordane-1");

  base::Result<ProfileActivationContext> where =
      PulvoProfileActivationContext(ctx_, "pulvo-b", "house", services_);
  ASSERT_THAT(where, IsOk());
  EXPECT_EQ(where->selected_instance_id, "pulvo-b");
  EXPECT_THAT(where->active_instance_ids, ElementsAre("pulvo-a", "pulvo-c"));

  base::Result<ActiveProfileChange> change =
      PulvoActiveProfileChange(ctx_, "pulvo-b", "house", services_);
  ASSERT_THAT(change, IsOk());
  EXPECT_EQ(change->current_profile_id, "factory_acoustic");
  EXPECT_TRUE(change->changes);
  EXPECT_THAT(PulvoActiveProfileChange(ctx_, "pulvo-b", "nowhere", services_),
              HasErrorText("OUTPUT_PROFILE_NOT_FOUND: output profile does not exist in the "
                           "selected Pulvo instance"));
  EXPECT_THAT(PulvoActiveProfileChange(ctx_, "pulvo-b", "no.such", services_),
              HasErrorText(::testing::StartsWith("OUTPUT_PROFILE_NOT_FOUND")));
}

TEST_F(ProfileToolsTest, ProfileWritesDropTheInstancesCachedDocument) {
  fakeplugin::FakePlugin& p = Pulvo("pulvo-1", {.custom = {"house"}});
  auto remember = [&] {
    bridge::Response r;
    r.ok = true;
    r.revision = p.Document().revision;
    r.content_revision = p.Document().content_revision;
    r.project = p.Document().document;
    services_.snapshots->Remember("pulvo-1", r);
    return r.revision;
  };
  const int64_t before = remember();
  ASSERT_THAT(ListPulvoOutputProfiles(ctx_, "", services_), IsOk());
  ASSERT_THAT(GetPulvoOutputProfile(ctx_, "", "house", services_), IsOk());
  EXPECT_TRUE(services_.snapshots->Get("pulvo-1", before).has_value());

  ASSERT_THAT(SetPulvoActiveOutputProfile(ctx_, "", "house", services_), IsOk());
  EXPECT_FALSE(services_.snapshots->Get("pulvo-1", before).has_value());
  EXPECT_GT(p.Document().revision, before);  // the plugin remapped the notes

  // A refused write may have done part of its work too.
  remember();
  EXPECT_THAT(SetPulvoActiveOutputProfile(ctx_, "", "missing", services_),
              HasErrorText(::testing::StartsWith("OUTPUT_PROFILE_NOT_FOUND")));
  EXPECT_EQ(services_.snapshots->size(), 0u);
}

}  // namespace
}  // namespace tervak::server
