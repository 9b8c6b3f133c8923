/*
 * Tests the Pulvo output-profile work functions and tool handlers against the fixture's fake
 * plugin and recording bridge. Each test registers live instances with `Pulvo`, drives one or more
 * operations, and then checks the replies, the exact bytes the bridge sent, or the plugin's state
 * afterwards. They cover local argument and candidate checks that stop before any request is sent,
 * refusal of plugin answers that contradict the request, and when the handlers ask for
 * confirmation and with which digest. One test also confirms that profile work never touches the
 * snapshot cache.
 */
#include "server/profile_tools.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/testing/matchers.h"
#include "json/reader.h"
#include "json/writer.h"
#include "server/confirmation.h"
#include "server/profile_testing.h"
#include "server/single_tools.h"

namespace tervak::server {
namespace {

using base::testing::HasErrorText;
using base::testing::IsOk;
using fakeplugin::Answer;
using fakeplugin::ReceivedRequest;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
namespace op = outputprofiles;

// Parses the text and decodes it into a profile, recording any parse or decode failure as a test
// failure; it still returns the (possibly default) profile so the calling test can go on and
// report later mismatches too.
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
  // Goes through the same JSON decoding as real tool input, so the candidate has its optional
  // `instruments` map and label lists filled the way an argument would.
  return ProfileFrom(fakeplugin::ExampleProfileJSON(name));
}

// Exact serialised text, so comparisons below also pin key order and which keys are left out.
std::string W(const json::Value& v) { return *json::Write(v); }

// The update calls below pass an upper-cased revision; the expected payloads still carry `rev`,
// because the revision is sent in lower case.
std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

class ProfileToolsTest : public profiletest::ProfileFixture {
 protected:
  // A plain background context, shared by every call in these tests.
  const base::Context ctx_ = base::Context::Background();
};

// An empty instance ID leaves the choice to the server; with one live Pulvo instance it resolves
// to "pulvo-1", which prefixes each recorded payload.
TEST_F(ProfileToolsTest, EachOperationSendsItsPayloadKeysInOrder) {
  fakeplugin::FakePlugin& p = Pulvo("pulvo-1", {.custom = {"house"}});
  const std::string rev = RevisionOf(p, "house");
  std::string upper = rev;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  op::Profile candidate = Candidate("Club");
  // Padding the name and the first SN label checks that the candidate is trimmed before it is
  // sent: `normalized` is built from an untouched candidate with the same name.
  candidate.name = "  Club ";
  (*candidate.instruments)["SN"].labels->at(0) = " SN 1\t";
  const std::string normalized = W(op::ToJSON(Candidate("Club")));  // trimmed name and label

  // All six calls run before any check, so each operation must have been sent exactly once, with
  // no extra traffic between them.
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
  // Keys must appear in this order, for example update sends profileId, then expectedRevision,
  // then profile, and create always sends an explicit `"activate":false`.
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
  // `Sent(operation)` yields the instance ID and payload of every request for that operation; a
  // vector with one element also proves there was no repeat.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.operation);
    EXPECT_EQ(bridge_->Sent(row.operation), row.payloads);
  }
  // The plugin's log holds the same bytes.
  std::vector<std::string> logged;
  // The plugin's own request log must match what the bridge recorded, in order: list first,
  // set-active last.
  for (const ReceivedRequest& r : p.Requests()) logged.push_back(r.operation + " " + r.payload);
  EXPECT_EQ(logged.front(), "pulvo_list_output_profiles {}");
  EXPECT_EQ(logged.back(), R"(pulvo_set_active_output_profile {"profileId":"house"})");
}

// With no `.active` given, the plugin's default still lists factory profiles first; here "house"
// is made active so `is_active` can be checked on the get.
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
  // The instance presence record comes first in the JSON, tagged with its format name.
  EXPECT_THAT(json, ::testing::StartsWith(R"({"instance":{"format":"tervak-mcp-instance")"));
  EXPECT_THAT(json, ::testing::HasSubstr(R"("profile":{"profileId":"house","revision":")"));
  EXPECT_TRUE(got->profile.is_active);
}

TEST_F(ProfileToolsTest, AnInvalidProfileIDFailsBeforeAnyInstanceIsResolved) {
  // No instance is live: the identifier is refused first.
  for (const std::string& id : {std::string("."), std::string(129, 'a'), std::string("a b")}) {
    SCOPED_TRACE(id);
    // "." has a character outside letters, digits, underscore and hyphen, the run of 'a' is one
    // longer than the 128-character limit, and "a b" has a space; each must fail on the ID even
    // though no instance is live.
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
    // A well-formed record, but for a different profile than the "house" that was asked for, so
    // only the ID comparison can reject it.
    a.payload = R"({"profileId":"factory_acoustic","revision":")" +
                RevisionOf(p, "factory_acoustic") +
                R"(","isFactory":true,"isActive":true,"profile":)" +
                fakeplugin::ExampleProfileJSON("Acoustic") + "}";
    return a;
  });
  EXPECT_THAT(GetPulvoOutputProfile(ctx_, "", "house", services_),
              HasErrorText("BRIDGE_PROTOCOL_ERROR: returned profileId does not "
                           "match the request"));
}

TEST_F(ProfileToolsTest, ValidateAnswersLocallyOrPassesOnThePluginsVerdict) {
  // Dropping the OH mapping breaks a strict local rule, so the verdict can be given without asking
  // the plugin.
  op::Profile missing_lane = Candidate("Club");
  missing_lane.instruments->erase("OH");
  // Nothing is live: even a local verdict needs a Pulvo instance.
  EXPECT_THAT(ValidatePulvoOutputProfile(ctx_, "", missing_lane, services_),
              HasErrorText(::testing::StartsWith("INSTANCE_SELECTION_REQUIRED: ")));

  // Only once an instance is live does the local verdict come back, as a successful result with
  // `valid:false` rather than an error.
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
  // Builds a plugin record reusing the "house" revision, so only the profile ID and active flag
  // differ between rows.
  auto record = [&](std::string_view id, bool active) {
    return R"({"profileId":")" + std::string(id) + R"(","revision":")" + rev +
           R"(","isFactory":false,"isActive":)" + (active ? "true" : "false") + R"(,"profile":)" +
           fakeplugin::ExampleProfileJSON("X") + "}";
  };
  struct Row {
    std::string name;
    std::string operation;
    std::string payload;
    std::function<base::Status()> call;
    std::string error;
  };
  // Folds results of different types into one status, so rows for validate, create, update and
  // set-active share a column.
  auto status = [](auto result) -> base::Status {
    if (!result.ok()) return std::move(result).error();
    return base::Ok();
  };
  // "create activated unasked" sends activate=false but gets back a record with isActive true;
  // "set-active elsewhere" reports factory_acoustic as active after "house" was requested.
  const std::vector<Row> rows = {
      {"valid with errors", "pulvo_validate_output_profile",
       R"({"valid":true,"errors":[{"path":"$.name","message":"m"}]})",
       [&] { return status(ValidatePulvoOutputProfile(ctx_, "", Candidate("A"), services_)); },
       "BRIDGE_PROTOCOL_ERROR: valid profile response contains validation "
       "errors"},
      {"invalid without errors", "pulvo_validate_output_profile", R"({"valid":false})",
       [&] { return status(ValidatePulvoOutputProfile(ctx_, "", Candidate("A"), services_)); },
       "BRIDGE_PROTOCOL_ERROR: invalid profile response omitted validation "
       "errors"},
      {"create without record", "pulvo_create_output_profile",
       R"({"activeProfileId":"factory_acoustic","contentChanged":false})",
       [&] { return status(CreatePulvoOutputProfile(ctx_, "", Candidate("A"), false, services_)); },
       "BRIDGE_PROTOCOL_ERROR: create response omitted the created profile"},
      {"create activated unasked", "pulvo_create_output_profile",
       R"({"activeProfileId":"new_kit","profile":)" + record("new_kit", true) + "}",
       [&] { return status(CreatePulvoOutputProfile(ctx_, "", Candidate("A"), false, services_)); },
       "BRIDGE_PROTOCOL_ERROR: create response activation state does not match "
       "the request"},
      {"update without record", "pulvo_update_output_profile",
       R"({"activeProfileId":"factory_acoustic"})",
       [&] {
         return status(UpdatePulvoOutputProfile(ctx_, "", "house", rev, Candidate("A"), services_));
       },
       "BRIDGE_PROTOCOL_ERROR: update response omitted the updated profile"},
      {"update of another record", "pulvo_update_output_profile",
       R"({"activeProfileId":"factory_acoustic","profile":)" + record("other", false) + "}",
       [&] {
         // Update reuses the get check: a returned record for "other" fails with the same
         // profileId mismatch text.
         return status(UpdatePulvoOutputProfile(ctx_, "", "house", rev, Candidate("A"), services_));
       },
       "BRIDGE_PROTOCOL_ERROR: returned profileId does not match the request"},
      {"set-active elsewhere", "pulvo_set_active_output_profile",
       R"({"activeProfileId":"factory_acoustic"})",
       [&] { return status(SetPulvoActiveOutputProfile(ctx_, "", "house", services_)); },
       "BRIDGE_PROTOCOL_ERROR: active profile response does not match the "
       "request"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    p.SetHandler(row.operation, [&](const ReceivedRequest&) {
      Answer a;
      a.payload = row.payload;
      return a;
    });
    // The whole error text must match, code and message.
    EXPECT_THAT(row.call(), HasErrorText(row.error));
    p.SetHandler(row.operation, nullptr);
  }
}

TEST_F(ProfileToolsTest, WritesCheckTheirArgumentsAndPassThePluginsRefusals) {
  // Channel 17 is set on BD below, which is outside the 1 to 16 range named in the expected error,
  // so the local rules refuse it.
  fakeplugin::FakePlugin& p = Pulvo("pulvo-1", {.custom = {"house"}});
  const std::string rev = RevisionOf(p, "house");
  op::Profile bad = Candidate("A");
  (*bad.instruments)["BD"].channel = 17;

  // Dropping one character leaves a string that is not a whole SHA-256 revision, so it fails
  // before anything is sent.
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
  // Create and update both report the failed checks as a JSON array after VALIDATION_FAILED,
  // giving a path and a message.
  EXPECT_THAT(CreatePulvoOutputProfile(ctx_, "", bad, false, services_), HasErrorText(invalid));
  EXPECT_THAT(UpdatePulvoOutputProfile(ctx_, "", "house", rev, bad, services_),
              HasErrorText(invalid));
  // Every refusal so far was decided locally. The all-'f' revision in the next call has the right
  // shape, though, so it reaches the plugin, which refuses it as stale.
  EXPECT_THAT(bridge_->Sent(), IsEmpty());

  // The plugin judges revisions and factory profiles.
  EXPECT_THAT(
      UpdatePulvoOutputProfile(ctx_, "", "house", std::string(64, 'f'), Candidate("A"), services_),
      HasErrorText("REVISION_CONFLICT: output profile changed after it was read"));
  // A factory profile with its own correct revision still reaches the plugin, which refuses the
  // change.
  EXPECT_THAT(
      UpdatePulvoOutputProfile(ctx_, "", "factory_acoustic", RevisionOf(p, "factory_acoustic"),
                               Candidate("A"), services_),
      HasErrorText("FACTORY_PROFILE_READ_ONLY: factory output profiles "
                   "cannot be changed"));

  // Writes need a writable instance; reads do not.
  p.SetWritable(false, "follows another instance");
  // The writability reason given to the fake appears in the error, and a list on the same instance
  // still succeeds.
  EXPECT_THAT(
      SetPulvoActiveOutputProfile(ctx_, "", "house", services_),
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
  EXPECT_THAT(
      W(ToJSON(*same)),
      ::testing::StartsWith(R"({"instanceId":"pulvo-1","activeProfileId":"custom_club_kit",)"
                            R"("profile":{"profileId":"custom_club_kit")"));

  base::Result<PulvoOutputProfileMutationOutput> other =
      SetPulvoActiveOutputProfile(ctx_, "", "factory_electronic", services_);
  ASSERT_THAT(other, IsOk());
  EXPECT_TRUE(other->content_changed);
  EXPECT_EQ(p.ActiveOutputProfile(), "factory_electronic");
}

TEST_F(ProfileToolsTest, ActivationContextAndChangeLookAtTheRightInstances) {
  // pulvo-b keeps the default active profile (factory_acoustic), pulvo-c is not writable, and the
  // Cordane instance is not a Pulvo instance.
  Pulvo("pulvo-a", {.custom = {"house"}, .active = "house"});
  Pulvo("pulvo-b", {.custom = {"house"}});
  Pulvo("pulvo-c", {.writable = false, .custom = {"house"}, .active = "house"});
  Cordane("cordane-1");

  base::Result<ProfileActivationContext> where =
      PulvoProfileActivationContext(ctx_, "pulvo-b", "house", services_);
  // The active list is every live Pulvo instance using "house", ascending, even the read-only
  // pulvo-c; it leaves out the selected pulvo-b, where "house" is not active.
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
  // An ID that breaks the identifier rules yields OUTPUT_PROFILE_NOT_FOUND here rather than
  // INVALID_PROFILE_ID.
  EXPECT_THAT(PulvoActiveProfileChange(ctx_, "pulvo-b", "no.such", services_),
              HasErrorText(::testing::StartsWith("OUTPUT_PROFILE_NOT_FOUND")));
}

// The profile tools leave the snapshot cache alone, and what the plugin
// does to the document meanwhile is never served stale: a profile change
// that remaps the lanes' notes gives the document a new revision, which the
// cached one cannot answer for, and a write from the cached revision is
// refused by the plugin.
TEST_F(ProfileToolsTest, ProfileWritesLeaveTheSnapshotCacheAlone) {
  fakeplugin::FakePlugin& p = Pulvo("pulvo-1", {.custom = {"house"}});
  bridge::Response r;
  r.ok = true;
  r.revision = p.Document().revision;
  r.content_revision = p.Document().content_revision;
  r.project = p.Document().document;
  // Seeds the cache with the document as it stands before any profile call, at revision `before`.
  services_.snapshots->Remember("pulvo-1", r);
  const int64_t before = r.revision;

  ASSERT_THAT(ListPulvoOutputProfiles(ctx_, "", services_), IsOk());
  ASSERT_THAT(GetPulvoOutputProfile(ctx_, "", "house", services_), IsOk());
  ASSERT_THAT(SetPulvoActiveOutputProfile(ctx_, "", "house", services_), IsOk());
  // A failing set-active is included, to show an error path leaves the cache alone too.
  EXPECT_THAT(SetPulvoActiveOutputProfile(ctx_, "", "missing", services_),
              HasErrorText(::testing::StartsWith("OUTPUT_PROFILE_NOT_FOUND")));
  // Still one entry, still keyed at the old revision, even though the plugin's document moved on.
  EXPECT_EQ(services_.snapshots->size(), 1u);
  EXPECT_TRUE(services_.snapshots->Get("pulvo-1", before).has_value());
  const int64_t after = p.Document().revision;
  ASSERT_GT(after, before);  // the plugin remapped the notes

  // A read at the plugin's revision is fresh.
  base::Result<PluginJSONOutput> read = ReadPluginJSON(ctx_, "pulvo-1", after, services_);
  // Reading at the plugin's current revision gets that revision back, not the cached copy.
  ASSERT_THAT(read, IsOk());
  EXPECT_EQ(read->revision, after);

  // A patch from the cached revision never writes over the remapped notes.
  base::Result<json::Value> document = json::Parse(p.Document().document);
  ASSERT_THAT(document, IsOk());
  ASSERT_GT(document->size(), 0u);
  const json::Member& first = document->members().front();
  std::vector<JSONReplacement> patch;
  // Replaces the document's first top-level member with a copy of its own value, so only the
  // revision check can decide the outcome.
  patch.push_back({"/" + first.key, first.value.Clone()});
  EXPECT_THAT(PatchPluginJSON(ctx_, "pulvo-1", before, std::move(patch), services_),
              HasErrorText(::testing::StartsWith("REVISION_CONFLICT")));
  // The refused patch left the plugin's revision where the remapping put it.
  EXPECT_EQ(p.Document().revision, after);
}

// The digest the handler must ask for, from the record fields.
std::string DigestOf(ProtectedOperation op) {
  // A failed digest yields an empty string, which then matches no asked approval and fails the
  // row.
  base::Result<std::string> d = ConfirmationDigest(op);
  EXPECT_THAT(d, IsOk());
  return d.ok() ? *d : "";
}

// The candidate part of the digest comes from the profile JSON as given, before any trimming.
std::string ProfileDigestOf(const op::Profile& p) { return *CandidateDigest(op::ToJSON(p)); }

TEST_F(ProfileToolsTest, ProtectedWritesAskForConfirmationOnlyWhenTheyMatter) {
  fakeplugin::FakePlugin& a = Pulvo("pulvo-a", {.custom = {"house", "spare"}});
  Pulvo("pulvo-b", {.custom = {"house"}, .active = "house"});
  const std::string rev = RevisionOf(a, "house");
  op::Profile untrimmed = Candidate("Club");
  untrimmed.name = " Club ";
  op::Profile invalid = Candidate("Bad");
  (*invalid.instruments)["SN"].default_index = 5;
  const mcp::CallToolRequest req;

  struct Row {
    std::string name;
    std::function<mcp::CallToolResult()> call;
    std::string digest;  // empty: nothing asked
    std::string error;   // empty: succeeds
  };
  // Rows run in order against the same plugin: row two makes "custom_club" active on pulvo-a,
  // which row seven names as the current profile, and row seven makes "spare" active, so row eight
  // asks nothing.
  const std::vector<Row> rows = {
      {"create without activation",
       [&] {
         return CreatePulvoOutputProfileTool(ctx_, req, services_,
                                             {"pulvo-a", Candidate("Plain"), false})
             .ToResult();
       },
       "", ""},
      {"create with activation, digest of the untrimmed input",
       [&] {
         // The digest is taken from the untrimmed " Club " input, not the trimmed name the plugin
         // stores.
         return CreatePulvoOutputProfileTool(ctx_, req, services_, {"pulvo-a", untrimmed, true})
             .ToResult();
       },
       DigestOf({"create_pulvo_output_profile",
                 {"pulvo-a"},
                 "",
                 ProfileDigestOf(untrimmed),
                 {},
                 "Create and immediately activate this Pulvo MIDI output profile?"}),
       ""},
      {"create with activation of an invalid candidate",
       [&] {
         // Confirmation is asked before validation, so this row both asks and then fails, without
         // creating anything.
         return CreatePulvoOutputProfileTool(ctx_, req, services_, {"pulvo-a", invalid, true})
             .ToResult();
       },
       DigestOf({"create_pulvo_output_profile",
                 {"pulvo-a"},
                 "",
                 ProfileDigestOf(invalid),
                 {},
                 "Create and immediately activate this Pulvo MIDI output profile?"}),
       R"(VALIDATION_FAILED: [{"path":"$.instruments.SN.default_index","message":"default_index must select an available MIDI note."}])"},
      {"update of a profile active only in another instance",
       [&] {
         // "house" is active only in pulvo-b, so the confirmation lists that one instance and
         // keeps the revision as the caller wrote it.
         return UpdatePulvoOutputProfileTool(ctx_, req, services_,
                                             {"pulvo-a", "house", Upper(rev), Candidate("H2")})
             .ToResult();
       },
       DigestOf({"update_pulvo_output_profile",
                 {"pulvo-a", "house"},
                 Upper(rev),
                 ProfileDigestOf(Candidate("H2")),
                 {"pulvo-b"},
                 "Update active Pulvo output profile \"house\" on 1 live "
                 "instance(s)?"}),
       ""},
      {"update with a short revision asks first",
       [&] {
         // The revision's shape is checked only after approval: "abc" is still asked about and
         // then refused.
         return UpdatePulvoOutputProfileTool(ctx_, req, services_,
                                             {"pulvo-a", "house", "abc", Candidate("H3")})
             .ToResult();
       },
       DigestOf({"update_pulvo_output_profile",
                 {"pulvo-a", "house"},
                 "abc",
                 ProfileDigestOf(Candidate("H3")),
                 {"pulvo-b"},
                 "Update active Pulvo output profile \"house\" on 1 live "
                 "instance(s)?"}),
       "EXPECTED_REVISION_REQUIRED: expectedRevision must be a SHA-256 "
       "revision"},
      {"update of a profile active nowhere",
       [&] {
         // "spare" is active in no live instance, so the update goes through without asking.
         return UpdatePulvoOutputProfileTool(
                    ctx_, req, services_,
                    {"pulvo-a", "spare", RevisionOf(a, "spare"), Candidate("Spare 2")})
             .ToResult();
       },
       "", ""},
      {"set-active to another profile",
       [&] {
         return SetPulvoActiveOutputProfileTool(ctx_, req, services_, {"pulvo-a", "spare"})
             .ToResult();
       },
       DigestOf({"set_pulvo_active_output_profile",
                 {"pulvo-a", "spare"},
                 "",
                 "",
                 {},
                 "Change the active Pulvo output profile from \"custom_club\" to "
                 "\"spare\"?"}),
       ""},
      {"set-active to the active profile",
       [&] {
         return SetPulvoActiveOutputProfileTool(ctx_, req, services_, {"pulvo-a", "spare"})
             .ToResult();
       },
       "", ""},
  };
  // Approvals are cleared per row, so each row sees only its own request.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    approvals_asked_.clear();
    mcp::CallToolResult result = row.call();
    // An empty digest means no approval may be asked; otherwise exactly the one digest given.
    if (row.digest.empty()) {
      EXPECT_THAT(ApprovalsAsked(), IsEmpty());
    } else {
      EXPECT_THAT(ApprovalsAsked(), ElementsAre(row.digest));
    }
    if (row.error.empty()) {
      // Success means neither an error nor a pending request for input.
      EXPECT_FALSE(result.is_error) << (result.error ? result.error->text() : "");
      EXPECT_FALSE(result.NeedsInput());
    } else {
      ASSERT_TRUE(result.error.has_value());
      EXPECT_EQ(result.error->text(), row.error);
    }
  }
}

TEST_F(ProfileToolsTest, WithoutConfirmationNothingIsSent) {
  fakeplugin::FakePlugin& a = Pulvo("pulvo-a", {.custom = {"house"}, .active = "house"});
  // With approval withheld, each protected call should stop and wait for input instead of failing.
  approve_ = false;
  const mcp::CallToolRequest req;
  std::vector<mcp::CallToolResult> results;
  results.push_back(
      CreatePulvoOutputProfileTool(ctx_, req, services_, {"", Candidate("Club"), true}).ToResult());
  results.push_back(UpdatePulvoOutputProfileTool(
                        ctx_, req, services_, {"", "house", RevisionOf(a, "house"), Candidate("H")})
                        .ToResult());
  results.push_back(
      SetPulvoActiveOutputProfileTool(ctx_, req, services_, {"", "factory_electronic"}).ToResult());
  for (const mcp::CallToolResult& r : results) {
    EXPECT_TRUE(r.NeedsInput());
    EXPECT_FALSE(r.is_error);
  }
  EXPECT_EQ(ApprovalsAsked().size(), 3u);
  // The only traffic allowed is profile listing used to decide whether to ask; no write operation
  // may reach the plugin.
  for (const std::string& sent : bridge_->Sent()) {
    EXPECT_THAT(sent, ::testing::HasSubstr(" pulvo_list_output_profiles "));
  }
  // The plugin's active profile is still the one set up, so nothing was applied.
  EXPECT_EQ(a.ActiveOutputProfile(), "house");
}

}  // namespace
}  // namespace tervak::server
