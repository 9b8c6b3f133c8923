/*
 * Tests the output-profile exchange: the key order and size limit of request payloads, strict
 * decoding and the consistency checks of list and mutation answers, and the per-instance listing
 * over a fake bridge. ProfileText and RecordText build answer JSON by splicing strings, and Answer
 * wraps that JSON in a successful bridge::Response. ListingBridge stands in for the bridge service
 * and records every Do call, so tests can check which instances were asked and in what order.
 */
#include "outputprofiles/exchange.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "base/testing/matchers.h"
#include "json/writer.h"

namespace tervak::outputprofiles {
namespace {

using base::testing::HasErrorText;
using base::testing::IsOk;
using ::testing::ElementsAre;

// Both have 64 characters; the valid rows show that the record check accepts the upper-case one
// too, while the record revision row shows that 63 characters fail.
const std::string kRevA(64, 'a');
const std::string kRevB(64, 'B');

// A valid profile's JSON whose BD lane carries `label`.
std::string ProfileText(std::string_view name = "Kit", std::string_view label = "Kick") {
  // Every lane in kLanes gets note 36, default index 0 and channel 10. Name and label are spliced
  // in raw, so callers pass JSON text that is already escaped, as the quotes-in-texts row does.
  std::string lanes;
  for (std::string_view lane : kLanes) {
    if (!lanes.empty()) lanes += ",";
    lanes += "\"" + std::string(lane) + "\":{\"notes\":[36],\"labels\":[\"" +
             std::string(lane == "BD" ? label : "Pad") + "\"],\"default_index\":0,\"channel\":10}";
  }
  return "{\"name\":\"" + std::string(name) +
         "\",\"vendor\":\"\",\"description\":\"\",\"instruments\":{" + lanes + "}}";
}

// isFactory is always false. Revision and profile default to kRevA and ProfileText(), so most
// callers vary only the identifier and the active flag.
std::string RecordText(std::string_view id, bool active, std::string_view revision = kRevA,
                       std::string profile = ProfileText()) {
  return "{\"profileId\":\"" + std::string(id) + "\",\"revision\":\"" + std::string(revision) +
         "\",\"isFactory\":false,\"isActive\":" + (active ? "true" : "false") +
         ",\"profile\":" + profile + "}";
}

// envelope_changed sets the response's own content_changed, which DecodeOutputProfileMutation ORs
// with the payload's flag.
bridge::Response Answer(std::string payload, bool envelope_changed = false) {
  bridge::Response r;
  r.ok = true;
  r.payload = std::move(payload);
  r.content_changed = envelope_changed;
  return r;
}

TEST(ExchangeTest, PayloadsWriteTheirKeysInOrderAndLeaveOutEmptyOptionalOnes) {
  Profile p;
  p.name = "Kit";
  // SN is inserted before BD, yet the expected text lists BD first, so lanes are written in key
  // order rather than insertion order.
  p.instruments.emplace();
  (*p.instruments)["SN"] = {std::vector<int64_t>{38}, std::vector<std::string>{"Snare"}, 0, 10};
  (*p.instruments)["BD"] = {std::vector<int64_t>{36}, std::vector<std::string>{"Kick"}, 0, 10};
  // vendor and description are written even when empty, unlike the set-active flags and the
  // replacement.
  const std::string profile =
      "{\"name\":\"Kit\",\"vendor\":\"\",\"description\":\"\",\"instruments\":{"
      "\"BD\":{\"notes\":[36],\"labels\":[\"Kick\"],\"default_index\":0,"
      "\"channel\":10},"
      "\"SN\":{\"notes\":[38],\"labels\":[\"Snare\"],\"default_index\":0,"
      "\"channel\":10}}}";
  struct Row {
    std::string name;
    json::Value payload;
    std::string want;
  };
  std::vector<Row> rows;
  // Both flags default to false, so {"p1"} writes only profileId.
  rows.push_back({"set-active, no flags", ToJSON(SetActivePayload{"p1"}), R"({"profileId":"p1"})"});
  rows.push_back({"set-active, preserve", ToJSON(SetActivePayload{"p1", true, false}),
                  R"({"profileId":"p1","preserveForRollback":true})"});
  rows.push_back({"set-active, restore", ToJSON(SetActivePayload{"p1", false, true}),
                  R"({"profileId":"p1","restoreSavedNoteLayers":true})"});
  rows.push_back({"validate", ToJSON(ValidatePayload{p}), "{\"profile\":" + profile + "}"});
  rows.push_back({"create", ToJSON(CreatePayload{p, false}),
                  "{\"profile\":" + profile + ",\"activate\":false}"});
  rows.push_back({"update", ToJSON(UpdatePayload{"p1", kRevA, p}),
                  "{\"profileId\":\"p1\",\"expectedRevision\":\"" + kRevA +
                      "\",\"profile\":" + profile + "}"});
  // An empty replacement is left out entirely, not written as "".
  rows.push_back({"delete without replacement", ToJSON(DeletePayload{"p1", kRevA, ""}),
                  "{\"profileId\":\"p1\",\"expectedRevision\":\"" + kRevA + "\"}"});
  rows.push_back({"delete with replacement", ToJSON(DeletePayload{"p1", kRevA, "p2"}),
                  "{\"profileId\":\"p1\",\"expectedRevision\":\"" + kRevA +
                      "\",\"replacementProfileId\":\"p2\"}"});
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_THAT(EncodeOutputProfilePayload(row.payload), base::testing::IsOkAndHolds(row.want));
  }
}

TEST(ExchangeTest, APayloadOverTheLimitIsRefusedBeforeSending) {
  ValidatePayload big;
  // The description alone is exactly the limit. The keys and quotes around it push the written
  // text past the limit, so the payload is refused before any bridge call.
  big.profile.description = std::string(kMaxPayloadBytes, 'x');
  EXPECT_THAT(EncodeOutputProfilePayload(ToJSON(big)),
              HasErrorText("MESSAGE_TOO_LARGE: output profile payload exceeds 4194304 bytes"));
}

TEST(ExchangeTest, ListAnswersAreDecodedStrictlyAndChecked) {
  struct Row {
    std::string name;
    std::string payload;
    std::string error;  // empty: decodes
  };
  // Keys match in any case. "null" decodes to an empty payload and then fails on activeProfileId.
  // An unknown key is reported before trailing JSON, while trailing whitespace alone is accepted.
  // An empty list fails the active count, and two active records sharing an identifier fail as
  // duplicates.
  const std::vector<Row> rows = {
      {"one active record",
       R"({"activeProfileId":"a","profiles":[)" + RecordText("a", true) + "," +
           RecordText("b", false, kRevB) + "]}",
       ""},
      {"keys in any case", R"({"ACTIVEPROFILEID":"a","Profiles":[)" + RecordText("a", true) + "]}",
       ""},
      {"empty payload", "", "BRIDGE_PROTOCOL_ERROR: response payload is empty or too large"},
      {"null payload", "null", "BRIDGE_PROTOCOL_ERROR: activeProfileId is invalid"},
      {"unknown key", R"({"activeProfileId":"a","profiles":[],"extra":1})",
       "BRIDGE_PROTOCOL_ERROR: decode response payload: json: unknown field "
       "\"extra\""},
      {"unknown key in a record",
       R"({"activeProfileId":"a","profiles":[{"profileId":"a","color":"red"}]})",
       "BRIDGE_PROTOCOL_ERROR: decode response payload: json: unknown field "
       "\"color\" in "
       "profiles[0]"},
      {"not JSON", "{\"activeProfileId\":",
       "BRIDGE_PROTOCOL_ERROR: decode response payload: "
       "unexpected end of JSON input"},
      {"trailing JSON", R"({"activeProfileId":"a","profiles":[)" + RecordText("a", true) + "]} {}",
       "BRIDGE_PROTOCOL_ERROR: response payload contains trailing JSON"},
      {"trailing garbage", R"({"activeProfileId":"a","profiles":[)" + RecordText("a", true) + "]}]",
       "BRIDGE_PROTOCOL_ERROR: response payload contains trailing JSON"},
      {"an undeclared key is found before trailing JSON", R"({"activeProfileId":"a","extra":1}{})",
       "BRIDGE_PROTOCOL_ERROR: decode response payload: json: unknown field "
       "\"extra\""},
      {"brackets and quotes inside texts",
       R"({"activeProfileId":"a","profiles":[)" +
           RecordText("a", true, kRevA, ProfileText("K{[\\\"", "}]\\\"")) + "]}",
       ""},
      {"trailing space only",
       R"({"activeProfileId":"a","profiles":[)" + RecordText("a", true) + "]}\n  ", ""},
      {"no records", R"({"activeProfileId":"a","profiles":[]})",
       "BRIDGE_PROTOCOL_ERROR: profile list must contain exactly one active "
       "profile"},
      {"no active record", R"({"activeProfileId":"a","profiles":[)" + RecordText("a", false) + "]}",
       "BRIDGE_PROTOCOL_ERROR: profile list must contain exactly one active "
       "profile"},
      {"the active record is another",
       R"({"activeProfileId":"a","profiles":[)" + RecordText("a", false) + "," +
           RecordText("b", true) + "]}",
       "BRIDGE_PROTOCOL_ERROR: active profile metadata is inconsistent"},
      {"two active records",
       R"({"activeProfileId":"a","profiles":[)" + RecordText("a", true) + "," +
           RecordText("a", true) + "]}",
       "BRIDGE_PROTOCOL_ERROR: profile list contains a duplicate profileId"},
      {"duplicate inactive records",
       R"({"activeProfileId":"a","profiles":[)" + RecordText("a", true) + "," +
           RecordText("b", false) + "," + RecordText("b", false) + "]}",
       "BRIDGE_PROTOCOL_ERROR: profile list contains a duplicate profileId"},
      {"invalid active identifier", R"({"activeProfileId":"a.b","profiles":[]})",
       "BRIDGE_PROTOCOL_ERROR: activeProfileId is invalid"},
      {"record identifier", R"({"activeProfileId":"a","profiles":[)" + RecordText("", true) + "]}",
       "BRIDGE_PROTOCOL_ERROR: profileId must contain 1 to 128 characters"},
      {"record revision",
       R"({"activeProfileId":"a","profiles":[)" + RecordText("a", true, std::string(63, 'a')) +
           "]}",
       "BRIDGE_PROTOCOL_ERROR: expectedRevision must be a SHA-256 revision"},
      {"record profile",
       R"({"activeProfileId":"a","profiles":[)" +
           RecordText("a", true, kRevA, ProfileText("Kit", "  ")) + "]}",
       "BRIDGE_PROTOCOL_ERROR: profile record is invalid: "
       "[{\"path\":\"$.instruments.BD.labels[0]\",\"message\":\"Value is "
       "required.\"}]"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each payload goes through the whole list decode, so this one table covers the decode, record
    // and consistency stages. In the record profile row, a label of two spaces is trimmed to
    // nothing and fails as required.
    base::Result<ProfileList> list = DecodeOutputProfileList(Answer(row.payload));
    // Every succeeding row uses "a" as the active identifier, so one set of checks fits them all.
    if (row.error.empty()) {
      ASSERT_THAT(list, IsOk());
      EXPECT_EQ(list->active_profile_id, "a");
      ASSERT_NE(list->Find("a"), nullptr);
      EXPECT_TRUE(list->Find("a")->is_active);
    } else {
      EXPECT_THAT(list, HasErrorText(row.error));
    }
  }
}

TEST(ExchangeTest, ListKeepsThePluginOrderAndTrimsLabelsOnly) {
  // The name keeps its spaces while the BD label comes back trimmed, and the records keep the
  // plugin's order z then b instead of being sorted.
  base::Result<ProfileList> list = DecodeOutputProfileList(
      Answer(R"({"activeProfileId":"z","profiles":[)" +
             RecordText("z", true, kRevA, ProfileText("  Spaced Kit ", "  Kick ")) + "," +
             RecordText("b", false, kRevB) + "]}"));
  ASSERT_THAT(list, IsOk());
  ASSERT_EQ(list->profiles.size(), 2u);
  EXPECT_EQ(list->profiles[0].profile_id, "z");
  EXPECT_EQ(list->profiles[1].profile_id, "b");
  // index maps b to its list position 1, not to a position in sorted order.
  EXPECT_EQ(list->index.at("b"), 1u);
  const Profile& p = list->profiles[0].profile;
  EXPECT_EQ(p.name, "  Spaced Kit ");
  EXPECT_THAT(*p.instruments->at("BD").labels, ElementsAre("Kick"));
}

TEST(ExchangeTest, MutationAnswersAreChecked) {
  struct Row {
    std::string name;
    std::string expected_id;
    std::string payload;
    bool envelope_changed = false;
    std::string error;
    bool changed = false;
    bool has_profile = false;
  };
  // Error rows leave changed and has_profile at their defaults because only the error text is
  // compared. The envelope row shows that the envelope flag alone sets content_changed, and the
  // two inconsistency rows check both directions of isActive against activeProfileId.
  const std::vector<Row> rows = {
      {"record active", "a",
       R"({"activeProfileId":"a","profile":)" + RecordText("a", true) +
           R"(,"contentChanged":true})",
       false, "", true, true},
      {"changed only in the envelope", "",
       R"({"activeProfileId":"a","profile":)" + RecordText("b", false) +
           R"(,"contentChanged":false})",
       true, "", true, true},
      {"nothing changed", "", R"({"activeProfileId":"a"})", false, "", false, false},
      {"null record", "", R"({"activeProfileId":"a","profile":null})", false, "", false, false},
      {"another record than asked", "a",
       R"({"activeProfileId":"a","profile":)" + RecordText("b", false) + "}", false,
       "BRIDGE_PROTOCOL_ERROR: returned profileId does not match the request"},
      {"record claims to be active", "",
       R"({"activeProfileId":"a","profile":)" + RecordText("b", true) + "}", false,
       "BRIDGE_PROTOCOL_ERROR: profile active state is inconsistent"},
      {"active record says inactive", "",
       R"({"activeProfileId":"a","profile":)" + RecordText("a", false) + "}", false,
       "BRIDGE_PROTOCOL_ERROR: profile active state is inconsistent"},
      {"missing active identifier", "", R"({"contentChanged":true})", false,
       "BRIDGE_PROTOCOL_ERROR: activeProfileId is invalid"},
      {"unknown key", "", R"({"activeProfileId":"a","deleted":true})", false,
       "BRIDGE_PROTOCOL_ERROR: decode response payload: json: unknown field "
       "\"deleted\""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // All rows use one instance identifier, which the result must carry unchanged.
    base::Result<ProfileMutation> m = DecodeOutputProfileMutation(
        "pulvo-1", row.expected_id, Answer(row.payload, row.envelope_changed));
    if (!row.error.empty()) {
      EXPECT_THAT(m, HasErrorText(row.error));
      continue;
    }
    ASSERT_THAT(m, IsOk());
    EXPECT_EQ(m->instance_id, "pulvo-1");
    EXPECT_EQ(m->active_profile_id, "a");
    EXPECT_EQ(m->content_changed, row.changed);
    EXPECT_EQ(m->profile.has_value(), row.has_profile);
  }
}

// A bridge whose instances answer the list request with a fixed payload,
// or fail with an error.
class ListingBridge final : public bridge::Service {
 public:
  // Add records a presence and the payload its list request answers with; Fail replaces that
  // answer with an error for one identifier.
  void Add(std::string id, std::string product, std::string payload, bool writable = true) {
    bridge::Presence p;
    p.instance_id = id;
    p.product = std::move(product);
    p.writable = writable;
    instances_.push_back(p);
    payloads_[id] = std::move(payload);
  }
  void Fail(const std::string& id, base::Error e) { failures_.emplace(id, std::move(e)); }

  bridge::DoResult Do(const base::Context&, const std::string& id,
                      const bridge::Request& request) const override {
    // The call is logged before any failure is returned, so a failing instance still appears in
    // asked_.
    asked_.push_back(id + " " + request.operation + " " + request.payload);
    if (auto it = failures_.find(id); it != failures_.end()) return it->second;
    return Answer(payloads_.at(id));
  }
  base::Result<std::vector<bridge::Presence>> ListInstances(const base::Context&) const override {
    // Setting list_error_ makes the listing fail before any Do call.
    if (list_error_) return *list_error_;
    return instances_;
  }
  std::string Root() const override { return "/nonexistent"; }

  std::optional<base::Error> list_error_;
  // mutable because Do is const yet must record each call.
  mutable std::vector<std::string> asked_;

 private:
  std::vector<bridge::Presence> instances_;
  std::map<std::string, std::string> payloads_;
  std::map<std::string, base::Error> failures_;
};

// A valid list answer whose active record is `active`, plus an inactive record "other".
std::string ListOf(std::string_view active) {
  return R"({"activeProfileId":")" + std::string(active) + R"(","profiles":[)" +
         RecordText(active, true) + "," + RecordText("other", false, kRevB) + "]}";
}

// Every product counts as known except "pulvo-next".
bool KnownProduct(std::string_view product) { return product != "pulvo-next"; }

TEST(ExchangeTest, StatesCoverEveryKnownPulvoInstanceInListingOrder) {
  // c1 is skipped by product, and x1 "pulvo-next" does not match "Pulvo". p1 is asked despite its
  // lower-case product and writable=false. The results follow listing order p2, then p1.
  ListingBridge b;
  b.Add("p2", "Pulvo", ListOf("kit2"));
  b.Add("c1", "Cordane", "");
  b.Add("p1", "pulvo", ListOf("kit1"), /*writable=*/false);
  b.Add("x1", "pulvo-next", "");
  base::Result<std::vector<InstanceProfileState>> states =
      ListLivePulvoOutputProfileStates(base::Context::Background(), b, &KnownProduct);
  ASSERT_THAT(states, IsOk());
  ASSERT_EQ(states->size(), 2u);
  EXPECT_EQ((*states)[0].instance.instance_id, "p2");
  EXPECT_EQ((*states)[0].active_profile_id, "kit2");
  EXPECT_EQ((*states)[1].instance.instance_id, "p1");
  EXPECT_EQ((*states)[1].profiles_by_id.size(), 2u);
  EXPECT_TRUE((*states)[1].profiles_by_id.at("kit1").is_active);
  // Each list request goes out with its operation name and the payload "{}".
  EXPECT_THAT(b.asked_,
              ElementsAre("p2 pulvo_list_output_profiles {}", "p1 pulvo_list_output_profiles {}"));
}

TEST(ExchangeTest, StatesFailWithTheFirstFailingInstanceOrTheListing) {
  {
    ListingBridge b;
    b.Add("p1", "Pulvo", ListOf("kit1"));
    b.Add("p2", "Pulvo", "", /*writable=*/false);
    b.Add("p3", "Pulvo", ListOf("kit3"));
    // p2 fails after p1 has succeeded; p2's error comes back unchanged and p1's state is dropped.
    b.Fail("p2", bridge::MakeError("BRIDGE_TIMEOUT", "plugin did not respond within 5s"));
    EXPECT_THAT(ListLivePulvoOutputProfileStates(base::Context::Background(), b, &KnownProduct),
                HasErrorText("BRIDGE_TIMEOUT: plugin did not respond within 5s"));
    // The count is p1 plus the failing p2, whose call is logged before its error is returned.
    EXPECT_EQ(b.asked_.size(), 2u);  // p3 is never asked
  }
  {
    ListingBridge b;
    // An empty profile list fails the active count, and that protocol error ends the call just as
    // a bridge error does.
    b.Add("p1", "Pulvo", R"({"activeProfileId":"kit1","profiles":[]})");
    EXPECT_THAT(ListLivePulvoOutputProfileStates(base::Context::Background(), b, &KnownProduct),
                HasErrorText("BRIDGE_PROTOCOL_ERROR: profile list must contain exactly one "
                             "active profile"));
  }
  {
    ListingBridge b;
    // The listing error is returned verbatim, with no code prefix added.
    b.list_error_ = base::Error("read bridge instances: permission denied");
    EXPECT_THAT(ListLivePulvoOutputProfileStates(base::Context::Background(), b, &KnownProduct),
                HasErrorText("read bridge instances: permission denied"));
  }
}

}  // namespace
}  // namespace tervak::outputprofiles
