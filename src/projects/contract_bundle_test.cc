/*
 * Tests the generation-contract bundle against a registry of three stub adapters that serve the
 * real contract functions. Bundle round-trips each result through the writer and parser, so
 * assertions see keys and values as they are emitted. The cases cover default key order and
 * counts, the details, examples and process flags, and product-name filtering. They also cover the
 * unknown-product error, the staging directory, and concurrent calls that must share no state.
 */
#include "projects/contract_bundle.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/testing/matchers.h"
#include "json/reader.h"
#include "json/writer.h"
#include "projects/contracts.h"
#include "projects/registry.h"

namespace tervak::projects {
namespace {

using base::testing::HasErrorText;
using base::testing::IsOk;
using json::Value;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::SizeIs;

// Serves one of the product contracts under its product name; validation is
// not needed here.
class ContractAdapter : public ProductAdapter {
 public:
  // Stores a plain function pointer; GenerationContractOf calls it each time, so every call
  // returns a newly built contract.
  ContractAdapter(std::string name, GenerationContract (*contract)())
      : name_(std::move(name)), contract_(contract) {}
  GenerationContract GenerationContractOf() const override { return contract_(); }
  std::string_view ProductName() const override { return name_; }
  // Always accepts, which is enough because no document is checked here.
  std::optional<std::string> Check(InputDocument&, Wanted, const Report&) const override {
    return std::nullopt;
  }

 private:
  std::string name_;
  GenerationContract (*contract_)();
};

const AdapterRegistry& Registry() {
  // A function-local static is initialized once even when threads race, and is only read
  // afterwards, which the concurrency test relies on. The unknown-product message expected below
  // lists names in this registration order.
  static const AdapterRegistry registry = [] {
    AdapterRegistry r;
    r.Register(std::make_shared<ContractAdapter>("Cordane", &CordaneGenerationContract));
    r.Register(std::make_shared<ContractAdapter>("Pulvo", &PulvoGenerationContract));
    r.Register(std::make_shared<ContractAdapter>("Arvelo", &ArveloGenerationContract));
    return r;
  }();
  return registry;
}

// Two hints whose keys come back in sorted order when details are requested.
const std::map<std::string, std::string> kHints = {
    {"INVALID_PATCH", "hint one"},
    {"VALIDATION_FAILED", "hint two"},
};

// The bundle for `input` as the tool writes it.
Value Bundle(const GetGenerationContractInput& input) {
  base::Result<GetGenerationContractOutput> out =
      GetGenerationContractWithAdapters(input, Registry(), kHints);
  EXPECT_THAT(out, IsOk());
  // On failure a null Value is returned after the failure is recorded, so the test fails at its
  // own checks.
  if (!out.ok()) return Value();
  // Through the encoder and back, so the test sees exactly the bytes.
  base::Result<std::string> bytes = json::Write(GetGenerationContractOutputJSON(*out));
  EXPECT_THAT(bytes, IsOk());
  base::Result<Value> parsed = json::Parse(*bytes);
  EXPECT_THAT(parsed, IsOk());
  if (!parsed.ok()) return Value();
  return std::move(*parsed);
}

// Keys in stored order, so tests can check key order and not only presence.
std::vector<std::string> Keys(const Value& object) {
  std::vector<std::string> out;
  for (const json::Member& m : object.members()) out.push_back(m.key);
  return out;
}

TEST(ContractBundleTest, NoArguments) {
  // With empty input, recoveryHints (no details) and stagingDirectory (unset) are absent, while
  // compositionProcess is present.
  const Value out = Bundle({});
  EXPECT_THAT(Keys(out), ElementsAre("recommendedWorkflows", "pairingRules", "compositionProcess",
                                     "products", "limits"));
  EXPECT_THAT(Keys(*out.Find("products")), ElementsAre("Arvelo", "Cordane", "Pulvo"));
  for (const json::Member& m : out.Find("products")->members()) {
    SCOPED_TRACE(m.key);
    EXPECT_THAT(Keys(m.value), ElementsAre("model", "schema", "rules", "allowedValues"));
  }
  EXPECT_THAT(Keys(*out.Find("recommendedWorkflows")),
              ElementsAre("liveCordanePulvoPairEdit", "liveCordanePulvoPairPatch",
                          "liveSaveToProject", "liveSinglePluginEdit", "liveSinglePluginPatch",
                          "pulvoOutputProfileCreate", "savedProjectCreate", "savedProjectEdit"));
  EXPECT_EQ(out.Find("pairingRules")->size(), 4u);
  EXPECT_EQ(out.Find("limits")->size(), 17u);
  const Value& process = *out.Find("compositionProcess");
  EXPECT_THAT(Keys(process), ElementsAre("steps", "reviewCriteria", "reporting"));
  EXPECT_EQ(process.Find("steps")->size(), 6u);
  EXPECT_EQ(process.Find("reviewCriteria")->size(), 6u);
  EXPECT_EQ(process.Find("reporting")->size(), 3u);
}

TEST(ContractBundleTest, FixedParts) {
  EXPECT_THAT(RecommendedWorkflows().at("pulvoOutputProfileCreate"),
              ElementsAre("list_plugin_instances", "list_pulvo_output_profiles",
                          "validate_pulvo_output_profile", "create_pulvo_output_profile"));
  EXPECT_THAT(RecommendedWorkflows().at("savedProjectEdit"),
              ElementsAre("get_project", "validate_plugin_json", "update_project"));
  const std::map<std::string, int64_t> limits = PublishedLimits();
  EXPECT_EQ(limits.at("maximumPatchReplacements"), 128);
  EXPECT_EQ(limits.at("maximumBridgeMessageBytes"), 4194304);
  EXPECT_EQ(limits.at("maximumBridgeResponseBytes"), 8388608);
  EXPECT_EQ(limits.at("maximumProjectFileBytes"), 4194304);
  EXPECT_EQ(limits.at("maximumArveloActiveNotes"), 32);
  // Each review criterion opens with its name.
  const CompositionProcess process = SharedCompositionProcess();
  std::vector<std::string> names;
  for (const std::string& c : process.review_criteria) {
    // find returns npos when there is no colon, and npos + 1 wraps to 0, giving an empty name that
    // fails the match.
    names.push_back(c.substr(0, c.find(':') + 1));
  }
  EXPECT_THAT(names, ElementsAre("Coherence:", "Function and contrast:", "Transitions:",
                                 "Arrangement clarity:", "Restraint:", "Technical feasibility:"));
}

TEST(ContractBundleTest, DetailsExamplesAndProcessOnRequest) {
  GetGenerationContractInput details;
  details.include_details = true;
  Value out = Bundle(details);
  EXPECT_EQ(out.Find("products")->Find("Cordane")->Find("details")->size(), 1u);
  EXPECT_EQ(out.Find("products")->Find("Pulvo")->Find("details")->size(), 1u);
  EXPECT_EQ(out.Find("products")->Find("Arvelo")->Find("details")->size(), 11u);
  // The example is absent because include_examples was left false.
  EXPECT_EQ(out.Find("products")->Find("Arvelo")->Find("example"), nullptr);
  ASSERT_NE(out.Find("recoveryHints"), nullptr);
  EXPECT_THAT(Keys(*out.Find("recoveryHints")), ElementsAre("INVALID_PATCH", "VALIDATION_FAILED"));
  EXPECT_EQ(out.Find("recoveryHints")->Find("INVALID_PATCH")->as_string(), "hint one");

  GetGenerationContractInput examples;
  examples.include_examples = true;
  out = Bundle(examples);
  for (const json::Member& m : out.Find("products")->members()) {
    SCOPED_TRACE(m.key);
    EXPECT_THAT(Keys(m.value), ElementsAre("model", "schema", "rules", "allowedValues", "example"));
  }
  // include_examples alone brings no recovery hints.
  EXPECT_EQ(out.Find("recoveryHints"), nullptr);

  GetGenerationContractInput omit;
  omit.omit_composition_process = true;
  out = Bundle(omit);
  EXPECT_EQ(out.Find("compositionProcess"), nullptr);
  EXPECT_NE(out.Find("limits"), nullptr);
}

TEST(ContractBundleTest, ProductFilter) {
  struct Row {
    const char* name;
    std::vector<std::string> products;
    std::vector<std::string> keys;
  };
  // Names are trimmed and compared without regard to case. A name given twice yields one contract,
  // and an empty list yields all three in sorted order.
  const std::vector<Row> rows = {
      {"lower case", {"pulvo"}, {"Pulvo"}},
      {"upper case and white space", {" \tPULVO \n"}, {"Pulvo"}},
      {"one product twice", {"Pulvo", "pulvo "}, {"Pulvo"}},
      {"two products", {"arvelo", "Cordane"}, {"Arvelo", "Cordane"}},
      {"empty list", {}, {"Arvelo", "Cordane", "Pulvo"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    GetGenerationContractInput input;
    input.products = row.products;
    EXPECT_EQ(Keys(*Bundle(input).Find("products")), row.keys);
  }
}

TEST(ContractBundleTest, UnknownProductFailsTheCall) {
  GetGenerationContractInput input;
  // The first name is valid, so the error comes from the second, quoted with its leading space as
  // given.
  input.products = {"Pulvo", " Cord"};
  EXPECT_THAT(GetGenerationContractWithAdapters(input, Registry(), kHints),
              HasErrorText("unsupported product \" Cord\"; supported products "
                           "are Cordane and Pulvo and Arvelo"));
}

TEST(ContractBundleTest, StagingDirectoryOnlyWhenSet) {
  base::Result<GetGenerationContractOutput> out =
      GetGenerationContractWithAdapters({}, Registry(), kHints);
  ASSERT_THAT(out, IsOk());
  // Unset means the key is missing; once set, it is the last key.
  EXPECT_EQ(GetGenerationContractOutputJSON(*out).Find("stagingDirectory"), nullptr);
  out->staging_directory = "/data/TERVAK/MCP/staging";
  const Value json = GetGenerationContractOutputJSON(*out);
  EXPECT_EQ(Keys(json).back(), "stagingDirectory");
  EXPECT_EQ(json.Find("stagingDirectory")->as_string(), "/data/TERVAK/MCP/staging");
}

// Concurrent calls build everything anew: each thread changes what it got
// and still sees the same bytes on its next call as every other thread.
TEST(ContractBundleTest, ConcurrentCallsShareNothing) {
  GetGenerationContractInput input;
  // Details and examples are on so that each output holds as much data as could possibly be
  // shared.
  input.include_details = true;
  input.include_examples = true;
  base::Result<GetGenerationContractOutput> first =
      GetGenerationContractWithAdapters(input, Registry(), kHints);
  ASSERT_THAT(first, IsOk());
  const std::string reference = *json::Write(GetGenerationContractOutputJSON(*first));

  std::vector<std::string> seen(4);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < seen.size(); ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        base::Result<GetGenerationContractOutput> out =
            GetGenerationContractWithAdapters(input, Registry(), kHints);
        // A failed call or a mismatch ends the thread early, leaving seen[t] empty or different,
        // which the check after the joins reports.
        if (!out.ok()) return;
        seen[t] = *json::Write(GetGenerationContractOutputJSON(*out));
        if (seen[t] != reference) return;
        // Mutates its own output in several places; if any part were shared, a later call in this
        // or another thread would write different bytes.
        GenerationContract& c = out->products.at("Cordane");
        c.rules.clear();
        c.allowed_values.Set("scales", Value::MakeArray());
        // The example is present because include_examples is set.
        c.example.Find("sections")->items().clear();
        out->limits.clear();
        out->composition_process->steps.push_back("changed");
      }
    });
  }
  // Each thread writes only its own slot of seen, and the slots are read only after every join.
  for (std::thread& t : threads) t.join();
  for (const std::string& s : seen) EXPECT_EQ(s, reference);
}

}  // namespace
}  // namespace tervak::projects
