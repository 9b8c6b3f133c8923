/*
 * Tests the live-instance helpers on a FakeBridge holding six instances, one of them of a product
 * the registry does not know. The cases cover instance selection by ID and product, the product
 * filter of the listing, product inference from a document, the canonical-text scan behind
 * DocumentForOutput, and the shape of a mutation's output. Expected error texts are built from the
 * bridge's own listing, so they follow whatever bridge::ToJSON writes for a presence.
 */
#include "server/instances.h"

#include "base/testing/matchers.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "json/reader.h"
#include "json/writer.h"
#include "projects/document_fixtures.h"
#include "server/live_testing.h"

namespace tervak::server {
namespace {

using base::testing::HasErrorText;
using base::testing::IsOk;
using livetest::FakeBridge;
using livetest::Instance;
using livetest::ServicesOn;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The candidates part of a coded error's text for these presences.
std::string Candidates(const std::vector<bridge::Presence>& ps) {
  // Builds the "; candidates=" suffix that coded selection errors end with: the presences written
  // as one JSON array, in the order given.
  json::Value list = json::Value::MakeArray();
  for (const bridge::Presence& p : ps) list.Push(bridge::ToJSON(p));
  return "; candidates=" + *json::Write(list);
}

// Each test gets a fresh bridge and fresh services, so requests counted in one test never show up
// in another.
class InstancesTest : public ::testing::Test {
 protected:
  // The order of Add is the listing order, and every expected candidate list follows it. a1 is
  // read-only with a reason, cf is read-only with the sync-follower code as its reason, p2 is
  // read-only with no reason, and z1's product is unknown to the registry.
  InstancesTest() {
    bridge_->Add(Instance("a1", "Arvelo", false, "locked by host"), "{}");
    bridge_->Add(Instance("c1", "Cordane"), "{}");
    bridge_->Add(Instance("cf", "Cordane", false, "INSTANCE_READ_ONLY_SYNC_FOLLOWER"), "{}");
    bridge_->Add(Instance("p1", "Pulvo"), "{}");
    bridge_->Add(Instance("p2", "Pulvo", false), "{}");
    bridge_->Add(Instance("z1", "Zedo"), "{}");
    services_ = ServicesOn(bridge_);
  }

  // Returns the presence exactly as ListInstances gives it, with the revision and format that Add
  // filled in, so it matches the candidates ResolveInstance reports. A failed listing or an
  // unknown ID gives a default presence, and the comparison that uses it then fails.
  bridge::Presence Listed(const std::string& id) {
    base::Result<std::vector<bridge::Presence>> listed =
        bridge_->ListInstances(base::Context::Background());
    if (!listed.ok()) return {};
    for (const bridge::Presence& p : listed.value()) {
      if (p.instance_id == id) return p;
    }
    return {};
  }

  std::shared_ptr<FakeBridge> bridge_ = std::make_shared<FakeBridge>();
  Services services_;
};

// A table of selections: each row either names the instance ID expected or the full error text
// expected.
TEST_F(InstancesTest, ResolveInstanceSelectsExactlyOneKnownInstance) {
  const std::string kRequired =
      "INSTANCE_SELECTION_REQUIRED: provide an instanceId because exactly one compatible "
      "live instance could not be selected";
  struct Row {
    const char* name;
    std::string id;
    std::string product;
    bool writable;
    std::string want;  // the instance ID, or the error text
  };
  // When an ID and a product are both given, both must match: "c1" with "Pulvo" is not found. With
  // neither given, all five known instances become candidates, and z1 is left out because its
  // product is unknown.
  const Row rows[] = {
      {"by ID", "c1", "", true, "c1"},
      {"by product in another case", "", "arvelo", false, "a1"},
      {"sync follower for a write", "cf", "", true,
       "INSTANCE_READ_ONLY_SYNC_FOLLOWER: Cordane Sync Follower instances cannot accept "
       "bridge changes" +
           Candidates({Listed("cf")})},
      {"read-only without reason", "p2", "", true,
       "INSTANCE_NOT_WRITABLE: plugin instance is read-only" + Candidates({Listed("p2")})},
      {"read-only with reason", "a1", "", true,
       "INSTANCE_NOT_WRITABLE: locked by host" + Candidates({Listed("a1")})},
      {"read-only is fine for a read", "a1", "", false, "a1"},
      {"unknown product never matches", "z1", "", false,
       "INSTANCE_NOT_FOUND: no compatible live instance \"z1\""},
      {"ID of another product", "c1", "Pulvo", false,
       "INSTANCE_NOT_FOUND: no compatible live instance \"c1\""},
      {"IDs compare exactly", "C1", "", false,
       "INSTANCE_NOT_FOUND: no compatible live instance \"C1\""},
      {"two of the product", "", "pulvo", false,
       kRequired + Candidates({Listed("p1"), Listed("p2")})},
      {"no ID and no product", "", "", false,
       kRequired +
           Candidates({Listed("a1"), Listed("c1"), Listed("cf"), Listed("p1"), Listed("p2")})},
  };
  // A successful row compares only the selected instance ID. A failed row compares the whole error
  // text, candidates included.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    base::Result<bridge::Presence> got =
        ResolveInstance(base::Context::Background(), row.id, row.product, row.writable, services_);
    if (got.ok()) {
      EXPECT_EQ(got->instance_id, row.want);
    } else {
      EXPECT_EQ(got.error().text(), row.want);
    }
  }
  // Sent records only calls to Do, not listings, so zero shows that selection sent no request to
  // any instance.
  EXPECT_EQ(bridge_->Sent().size(), 0u);  // selection only lists

  // A bridge with no instances gives the selection error with no candidates suffix at all, rather
  // than an empty array.
  auto empty = std::make_shared<FakeBridge>();
  EXPECT_THAT(ResolveInstance(base::Context::Background(), "", "", false, ServicesOn(empty)),
              HasErrorText(kRequired));  // no candidates part at all
  // A copy of the services with no bridge checks that BRIDGE_UNAVAILABLE comes before any listing
  // or matching.
  Services none = services_;
  none.bridge = nullptr;
  EXPECT_THAT(ResolveInstance(base::Context::Background(), "c1", "", false, none),
              HasErrorText("BRIDGE_UNAVAILABLE: bridge service is not configured"));
}

TEST_F(InstancesTest, ListPluginInstancesFiltersByKnownProducts) {
  // Folds an error into the list as "<text>", so that one ElementsAre matcher checks both
  // successes and failures.
  auto ids = [&](std::vector<std::string> filter) -> std::vector<std::string> {
    base::Result<std::vector<bridge::Presence>> got =
        ListPluginInstances(base::Context::Background(), filter, services_);
    if (!got.ok()) return {"<" + got.error().text() + ">"};
    std::vector<std::string> out;
    for (const bridge::Presence& p : *got) out.push_back(p.instance_id);
    return out;
  };
  // An empty filter keeps every known product; z1 is still dropped.
  EXPECT_THAT(ids({}), ElementsAre("a1", "c1", "cf", "p1", "p2"));
  EXPECT_THAT(ids({"ARVELO"}), ElementsAre("a1"));
  // The filter names are compared ignoring case and surrounding spaces. The result keeps listing
  // order, not filter order: c1 and cf come before p1 and p2 even though Pulvo is named first.
  EXPECT_THAT(ids({" pulvo ", "Cordane"}), ElementsAre("c1", "cf", "p1", "p2"));
  // A filter name the registry does not know fails the whole listing with the registry's own
  // lookup error text.
  EXPECT_THAT(ids({"Zedo"}),
              ElementsAre("<" + services_.adapter_registry->Adapter("Zedo").error().text() + ">"));
}

// The product inferred for a document text, prepared as a tool's input is.
base::Result<std::string> InferProductOf(const projects::AdapterRegistry& registry,
                                         std::string_view text) {
  // Parses the text, reads it as a tool's input tree, and then infers its product. Parse's result
  // is dereferenced, so the text must be valid JSON.
  ASSIGN_OR_RETURN(projects::InputDocument document, projects::ReadInputTree(*json::Parse(text)));
  ASSIGN_OR_RETURN(InferredProduct inferred, InferProduct(registry, std::move(document)));
  // The validation that decided it comes along.
  EXPECT_TRUE(inferred.validation.ok);
  EXPECT_TRUE(inferred.validation.normalized.has_value());
  return inferred.product;
}

TEST(InferProductTest, FindsTheOneAcceptingProductOrReportsEveryProblem) {
  const projects::AdapterRegistry registry = projects::NewAdapterRegistry();
  // Each fixture document is accepted by exactly one validator, which gives the canonical product
  // name.
  EXPECT_THAT(InferProductOf(registry, projects::fixtures::CordaneDocument()),
              base::testing::IsOkAndHolds(std::string("Cordane")));
  EXPECT_THAT(InferProductOf(registry, projects::fixtures::PulvoDocument()),
              base::testing::IsOkAndHolds(std::string("Pulvo")));

  // An empty object is accepted by no validator, so the error carries every product's problems.
  base::Result<std::string> none = InferProductOf(registry, "{}");
  ASSERT_FALSE(none.ok());
  const std::string text = none.error().text();
  ASSERT_THAT(text, StartsWith("VALIDATION_FAILED: ["));
  // The problems array starts at the first '[' after the code, which is "VALIDATION_FAILED: " as
  // checked just above.
  base::Result<json::Value> problems = json::Parse(text.substr(text.find('[')));
  ASSERT_THAT(problems, IsOk());
  // Every product's problems, in registry order.
  std::string order;
  // Collapses each run of problems into the first character of its path. For example, paths
  // starting c, c, p, a, a give "cpa"; a product whose problems came back split into two runs
  // would add a letter.
  for (const json::Value& p : problems->items()) {
    const std::string path(p.Find("path")->as_string());
    char product = path.empty() ? '?' : path[0];
    if (order.empty() || order.back() != product) order += product;
    EXPECT_FALSE(p.Find("message")->as_string().empty());
  }
  EXPECT_EQ(order, "cpa");
}

// A text counts as canonical only when it is byte for byte what the writer would produce: sorted
// unique keys, no whitespace, shortest numbers and the writer's escape forms.
TEST(ScanCanonicalDocumentTest, AcceptsExactlyTheWritersOwnText) {
  struct Row {
    const char* name;
    std::string text;
    bool canonical;
  };
  const Row rows[] = {
      {"flat", R"({"a":1,"b":"x","c":true,"d":null,"e":[],"f":{}})", true},
      {"nested", R"({"a":[{"b":[1,2.5,-0,1e-7,1e+21,0.1]}],"z":"\u003c\u0026\u2028\n\u0001"})",
       true},
      {"unicode", "{\"a\":\"h\xc3\xa9llo \xef\xbf\xbd\"}", true},
      {"empty key", R"({"":1,"a":2})", true},
      {"not an object", "[1]", false},
      {"space", R"({"a": 1})", false},
      {"trailing space", R"({"a":1} )", false},
      {"keys out of order", R"({"b":1,"a":2})", false},
      {"duplicate keys", R"({"a":1,"a":2})", false},
      {"escaped key", R"({"\u0061":1})", false},
      {"escaped slash", R"({"a":"\/"})", false},
      {"other escape", R"({"a":"\u0041"})", false},
      {"upper-case hex", R"({"a":"\u001F"})", false},
      {"short escape written long", R"({"a":"\u000a"})", false},
      {"raw less-than", R"({"a":"<"})", false},
      {"raw control", "{\"a\":\"\x01\"}", false},
      {"raw line separator", "{\"a\":\"\xe2\x80\xa8\"}", false},
      {"invalid UTF-8", "{\"a\":\"\xff\"}", false},
      {"replacement escape", R"({"a":"\ufffd"})", false},
      {"fraction zero", R"({"a":1.0})", false},
      {"exponent", R"({"a":1e2})", false},
      {"leading zero", R"({"a":01})", false},
      {"plus", R"({"a":+1})", false},
      {"long integer", R"({"a":12345678901234567890})", false},
      {"exponent padded", R"({"a":1e-07})", false},
      {"truncated", R"({"a":1)", false},
      {"bad literal", R"({"a":tru})", false},
      {"empty", "", false},
  };
  // Each row is scanned with an empty key name. Canonical rows must also survive a decode and
  // encode unchanged, and write unchanged through CanonicalDocumentValue.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(projects::ScanCanonicalDocument(row.text, "").canonical, row.canonical);
    if (row.canonical) {
      // What the decoder and encoder would give: the same bytes.
      base::Result<json::Value> v = projects::DecodeJSONObject(row.text);
      ASSERT_THAT(v, IsOk());
      EXPECT_THAT(projects::EncodeJSONObject(*v), base::testing::IsOkAndHolds(row.text));
      // And the value standing for the text writes it unchanged.
      json::Value out = json::Value::MakeOrderedObject();
      out.Append("json", CanonicalDocumentValue(row.text));
      EXPECT_EQ(*json::Write(out), "{\"json\":" + row.text + "}");
    }
  }
  // The key name asks whether the top-level object holds that key. A nested occurrence leaves
  // has_key false, and it does not affect whether the text is canonical.
  EXPECT_TRUE(
      projects::ScanCanonicalDocument(R"({"a":{"pitchSource":1}})", "pitchSource").canonical);
  EXPECT_FALSE(
      projects::ScanCanonicalDocument(R"({"a":{"pitchSource":1}})", "pitchSource").has_key);
  EXPECT_TRUE(projects::ScanCanonicalDocument(R"({"a":1,"pitchSource":2})", "pitchSource").has_key);
  // Very deep documents take the slow way.
  std::string deep = "{\"a\":" + std::string(600, '[') + std::string(600, ']') + "}";
  EXPECT_FALSE(projects::ScanCanonicalDocument(deep, "").canonical);
  // A non-canonical text takes the decode path instead: keys get sorted and 1.50 is shortened,
  // giving {"a":2,"b":1.5}.
  EXPECT_THAT(DocumentForOutput(R"({"b":1.50,"a":2})"), IsOk());
  EXPECT_EQ(*json::Write(*DocumentForOutput(R"({"b":1.50,"a":2})")), R"({"a":2,"b":1.5})");
}

TEST(MutationOutputTest, CopiesTheResponseAndWritesKeysInOrder) {
  bridge::Response r;
  r.ok = true;
  r.revision = 9;
  r.content_revision = "cr9";
  r.content_changed = true;
  r.change_id = "ch";
  // The project is deliberately not canonical (keys out of order, 2.0), so the expected "json"
  // member {"a":2,"b":1} shows that it was decoded and written again.
  r.project = R"({"b":1,"a":2.0})";
  base::Result<MutationOutput> out = MakeMutationOutput("c1", r);
  ASSERT_THAT(out, IsOk());
  // The optional members are filled by hand so that every key appears and their order can be
  // checked.
  out->timings = OperationTimings{};
  out->summary = DocumentSummary{};
  PairingWarning w;
  w.status = "ambiguous";
  w.message = "m";
  w.paired_product = "Pulvo";
  out->pairing_warning = w;
  EXPECT_EQ(*json::Write(ToJSON(*out)),
            R"({"timings":{"totalMs":0,"validationMs":0,"bridgeRoundTripMs":0,)"
            R"("bridgeRoundTripSumMs":0,"bridgeRequests":0,"snapshotCacheHits":0},)"
            R"("instanceId":"c1","revision":9,"contentRevision":"cr9","contentChanged":true,)"
            R"("changeId":"ch","json":{"a":2,"b":1},"summary":{"sections":[]},)"
            R"("pairingWarning":{"status":"ambiguous","message":"m","pairedProduct":"Pulvo"}})");

  // With no project and an empty change ID, both "json" and "changeId" are left out of the JSON.
  r.project.clear();
  r.change_id.clear();
  out = MakeMutationOutput("c1", r);
  ASSERT_THAT(out, IsOk());
  EXPECT_EQ(*json::Write(ToJSON(*out)),
            R"({"instanceId":"c1","revision":9,"contentRevision":"cr9","contentChanged":true})");

  // "null" is valid JSON but not an object, so MakeMutationOutput fails with the bridge's protocol
  // error instead of producing output.
  r.project = "null";
  EXPECT_THAT(MakeMutationOutput("c1", r),
              HasErrorText("BRIDGE_PROTOCOL_ERROR: response project is not a JSON object"));
}

}  // namespace
}  // namespace tervak::server
