/*
 * Tests the get_generation_contract tool both through a scripted MCP client and by calling
 * GetGenerationContract and BuildGenerationContract directly. The fixture starts a fresh server
 * for each test, and Call unwraps the JSON-RPC result object so each test can inspect isError,
 * content and structuredContent. The tests check the tools/list entry, the exact key order of the
 * contract, how filters and flags reshape it, and how it refuses bad arguments. They also check
 * the staging directory member and that every call, concurrent or interleaved, gets output
 * identical to a fresh build.
 */
#include "server/contract_tool.h"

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
#include "mcp/scripted_client_testing.h"
#include "server/recovery_hints.h"

namespace tervak::server {
namespace {

using base::testing::IsOk;
using json::Value;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::SizeIs;

// Compact encoding, used both to compare whole values as strings and to print a value in failure
// messages.
std::string W(const Value& v) { return *json::Write(v); }

// Keys come back in stored order, so ElementsAre checks member order and not just the member set.
std::vector<std::string> Keys(const Value* object) {
  std::vector<std::string> out;
  // A null or non-object yields a single marker entry, so the mismatch shows up in the failure
  // message rather than as a crash.
  if (object == nullptr || !object->is_object()) return {"<not an object>"};
  for (const json::Member& m : object->members()) out.push_back(m.key);
  return out;
}

Value Args(std::string_view text) {
  base::Result<Value> v = json::Parse(text);
  EXPECT_THAT(v, IsOk());
  // The parse failure is already recorded by the EXPECT, and falling back to an empty object lets
  // the test go on sending {}.
  if (!v.ok()) return Value::MakeObject();
  return std::move(*v);
}

// A served server with a scripted client already initialized.
class ContractToolTest : public ::testing::Test {
 protected:
  // Replacing server_ destroys the old server while client_ still points at it. A test that serves
  // twice resets client_ first, as the staging test does.
  void Serve(std::string staging_directory) {
    Services services;
    // SetUp passes an empty directory, and the staging test shows that an empty directory leaves
    // stagingDirectory out of the contract.
    services.staging_directory = std::move(staging_directory);
    server_ = New("1.0.11", std::move(services));
    client_ = std::make_unique<mcp::ScriptedClient>(server_.get());
    // ASSERT inside a void helper returns from Serve only. The test body keeps running with
    // whatever client_ holds.
    ASSERT_THAT(client_->Initialize(), IsOk());
  }
  void SetUp() override { Serve(""); }

  // The result object of a call to get_generation_contract.
  Value Call(std::string_view arguments) {
    base::Result<Value> reply = client_->CallTool("get_generation_contract", Args(arguments));
    EXPECT_THAT(reply, IsOk());
    // On a failed reply or a reply without a result, a default Value comes back after the EXPECT
    // has recorded the failure.
    if (!reply.ok() || reply->Find("result") == nullptr) return Value();
    return std::move(*reply->Find("result"));
  }

  std::unique_ptr<mcp::Server> server_;
  std::unique_ptr<mcp::ScriptedClient> client_;
};

// get_generation_contract must be the first entry of tools/list, not merely present.
TEST_F(ContractToolTest, ListedFirstWithItsSchema) {
  base::Result<Value> reply = client_->Call("tools/list");
  ASSERT_THAT(reply, IsOk());
  const Value& tool = reply->Find("result")->Find("tools")->items().at(0);
  EXPECT_EQ(tool.Find("name")->as_string(), "get_generation_contract");
  EXPECT_EQ(tool.Find("title")->as_string(), "Get Tervak generation contract");
  EXPECT_THAT(tool.Find("description")->as_string(),
              ::testing::StartsWith("Return the shared composition process, "
                                    "agent workflows, supported JSON schemas"));
  // Comparing the compact text means any extra member in outputSchema fails the test.
  EXPECT_EQ(W(*tool.Find("outputSchema")), R"({"type":"object"})");
  EXPECT_TRUE(*tool.Find("annotations") == mcp::ToJSON(ReadOnlyToolAnnotations()))
      << W(*tool.Find("annotations"));
  const Value& input = *tool.Find("inputSchema");
  EXPECT_THAT(
      Keys(input.Find("properties")),
      ElementsAre("products", "includeExamples", "includeDetails", "omitCompositionProcess"));
  // No required member, so every argument, and an empty object, is accepted.
  EXPECT_EQ(input.Find("required"), nullptr);
  EXPECT_EQ(input.Find("properties")->Find("products")->Find("description")->as_string(),
            "optional product filter; supported values are Cordane, Pulvo, "
            "and Arvelo");
}

TEST_F(ContractToolTest, NoArguments) {
  const Value result = Call("{}");
  ASSERT_EQ(result.Find("isError"), nullptr) << W(result);
  const Value& out = *result.Find("structuredContent");
  EXPECT_THAT(Keys(&out), ElementsAre("recommendedWorkflows", "pairingRules", "compositionProcess",
                                      "products", "limits"));
  // Product keys come out in the order Arvelo, Cordane, Pulvo, which differs from the order used
  // in the schema description and in error texts.
  EXPECT_THAT(Keys(out.Find("products")), ElementsAre("Arvelo", "Cordane", "Pulvo"));
  for (const json::Member& m : out.Find("products")->members()) {
    SCOPED_TRACE(m.key);
    EXPECT_THAT(Keys(&m.value), ElementsAre("model", "schema", "rules", "allowedValues"));
  }
  // These counts are fixed, so adding or removing a workflow, pairing rule or limit means updating
  // this test.
  EXPECT_EQ(out.Find("recommendedWorkflows")->size(), 8u);
  EXPECT_EQ(out.Find("pairingRules")->size(), 4u);
  EXPECT_EQ(out.Find("limits")->size(), 17u);
  // The one text holds the same JSON.
  ASSERT_THAT(result.Find("content")->items(), SizeIs(1));
  // The text is reparsed and compared as a value, so whitespace doesn't matter but every member
  // and value must agree with structuredContent.
  EXPECT_TRUE(Args(result.Find("content")->items()[0].Find("text")->as_string()) == out);
}

TEST_F(ContractToolTest, DetailsCarryTheRecoveryHintTable) {
  const Value result = Call(R"({"includeDetails":true})");
  const Value& out = *result.Find("structuredContent");
  const Value& hints = *out.Find("recoveryHints");
  // This count and the lookup of every RecoveryHints row together tie the hint object to the table
  // both ways, provided the table's codes are distinct.
  ASSERT_EQ(hints.size(), 7u);
  for (const RecoveryHint& row : RecoveryHints()) {
    SCOPED_TRACE(std::string(row.code));
    ASSERT_NE(hints.Find(row.code), nullptr);
    EXPECT_EQ(hints.Find(row.code)->as_string(), row.hint);
  }
  const Value& products = *out.Find("products");
  ASSERT_THAT(Keys(&products), ElementsAre("Arvelo", "Cordane", "Pulvo"));
  EXPECT_EQ(products.Find("Cordane")->Find("details")->size(), 1u);
  EXPECT_EQ(products.Find("Pulvo")->Find("details")->size(), 1u);
  EXPECT_EQ(products.Find("Arvelo")->Find("details")->size(), 11u);
  // Details alone add no example; the includeExamples case in ArgumentsShapeTheBundle checks the
  // opposite.
  EXPECT_EQ(products.Find("Arvelo")->Find("example"), nullptr);
}

TEST_F(ContractToolTest, ArgumentsShapeTheBundle) {
  struct Row {
    const char* name;
    const char* arguments;
    std::vector<std::string> top_keys;
    std::vector<std::string> products;
  };
  // Product filters match case-insensitively after trimming white space, and two spellings of one
  // product collapse into a single entry. A null filter behaves like no filter.
  // omitCompositionProcess removes only that key and keeps the other keys in their order.
  const std::vector<Row> rows = {
      {"lower-case filter",
       R"({"products":["pulvo"]})",
       {"recommendedWorkflows", "pairingRules", "compositionProcess", "products", "limits"},
       {"Pulvo"}},
      {"white space and capitals",
       R"({"products":["  CORDANE\t","Cordane"]})",
       {"recommendedWorkflows", "pairingRules", "compositionProcess", "products", "limits"},
       {"Cordane"}},
      {"null filter",
       R"({"products":null})",
       {"recommendedWorkflows", "pairingRules", "compositionProcess", "products", "limits"},
       {"Arvelo", "Cordane", "Pulvo"}},
      {"without the process",
       R"({"omitCompositionProcess":true})",
       {"recommendedWorkflows", "pairingRules", "products", "limits"},
       {"Arvelo", "Cordane", "Pulvo"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Value result = Call(row.arguments);
    const Value* out = result.Find("structuredContent");
    ASSERT_NE(out, nullptr) << W(result);
    EXPECT_EQ(Keys(out), row.top_keys);
    EXPECT_EQ(Keys(out->Find("products")), row.products);
  }
  // Examples are asked for together with a one-product filter, so only Arvelo needs to carry one.
  const Value examples = Call(R"({"products":["Arvelo"],"includeExamples":true})");
  // The guard turns a missing structuredContent into the ASSERT below, which prints the whole
  // reply.
  const Value* arvelo = examples.Find("structuredContent")
                            ? examples.Find("structuredContent")->Find("products")->Find("Arvelo")
                            : nullptr;
  ASSERT_NE(arvelo, nullptr) << W(examples);
  EXPECT_NE(arvelo->Find("example"), nullptr);
}

TEST_F(ContractToolTest, Failures) {
  struct Row {
    const char* name;
    const char* arguments;
    std::string text;
  };
  // One unsupported name fails the whole call even when it sits next to a supported one. Here the
  // error text lists the products as Cordane, Pulvo, Arvelo.
  const std::vector<Row> rows = {
      {"unsupported product next to a supported one", R"({"products":["Pulvo","Drums"]})",
       "unsupported product \"Drums\"; supported products are Cordane and "
       "Pulvo and Arvelo"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Value result = Call(row.arguments);
    ASSERT_NE(result.Find("isError"), nullptr) << W(result);
    EXPECT_TRUE(result.Find("isError")->as_bool());
    // A plain error: its text only, no recovery hint.
    ASSERT_THAT(result.Find("content")->items(), SizeIs(1));
    EXPECT_EQ(result.Find("content")->items()[0].Find("text")->as_string(), row.text);
  }
  // Keys the input record does not declare never reach the handler.
  const Value extra = Call(R"({"product":"Pulvo"})");
  ASSERT_NE(extra.Find("isError"), nullptr) << W(extra);
  EXPECT_THAT(extra.Find("content")->items()[0].Find("text")->as_string(),
              HasSubstr("invalid arguments"));
}

TEST_F(ContractToolTest, StagingDirectoryWhenFileInputIsEnabled) {
  // The fixture serves with an empty directory, so the key is absent.
  EXPECT_EQ(Call("{}").Find("structuredContent")->Find("stagingDirectory"), nullptr);
  // Reset first, so the old client is gone before Serve replaces the server it points to.
  client_.reset();
  Serve("/data/TERVAK/MCP/staging");
  const Value out = std::move(*Call("{}").Find("structuredContent"));
  // When present, stagingDirectory is the last member of the contract.
  EXPECT_EQ(Keys(&out).back(), "stagingDirectory");
  EXPECT_EQ(out.Find("stagingDirectory")->as_string(), "/data/TERVAK/MCP/staging");
}

// Handlers may run for several calls at once; each call's output is its
// own.
TEST(ContractToolConcurrencyTest, ConcurrentCallsShareNothing) {
  Services services;
  services.adapter_registry =
      std::make_shared<const projects::AdapterRegistry>(projects::NewAdapterRegistry());
  services.staging_directory = "/staging";
  GetGenerationContractInput input;
  input.include_details = true;
  input.include_examples = true;
  // This bypasses the MCP session, calling the handler with a background context and an empty
  // request, just as concurrent calls would reach it.
  auto call = [&] {
    return GetGenerationContract(base::Context::Background(), mcp::CallToolRequest{}, services,
                                 input)
        .ToResult();
  };
  // The reference output is built once on the main thread, before any worker starts.
  const mcp::CallToolResult reference = call();
  ASSERT_FALSE(reference.is_error);
  ASSERT_TRUE(reference.structured_content.has_value());
  const std::string expected = W(*reference.structured_content);

  // Each thread writes only its own slot, so no lock is needed. A thread that stops early leaves
  // its last value, or an empty string, for the final check to report.
  std::vector<std::string> seen(4);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < seen.size(); ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        mcp::CallToolResult r = call();
        if (!r.structured_content) return;
        seen[t] = W(*r.structured_content);
        if (seen[t] != expected) return;
        // Clearing the products of a returned result must not affect later calls. If calls shared
        // one value, the next iteration would encode empty products and stop on the mismatch.
        r.structured_content->Find("products")->members().clear();
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (const std::string& s : seen) EXPECT_EQ(s, expected);
}

// Every set of arguments keeps its own contract however the calls
// interleave, each the same as one built anew, with text content that is
// exactly its encoding.
TEST(ContractToolCacheTest, EachArgumentSetGetsItsOwnContract) {
  Services services;
  services.adapter_registry =
      std::make_shared<const projects::AdapterRegistry>(projects::NewAdapterRegistry());
  services.staging_directory = "/staging";
  // Input 0 holds the defaults and each other input changes one argument. The check that each
  // build differs from the defaults catches any argument the output ignores.
  std::vector<GetGenerationContractInput> inputs(6);
  inputs[1].products = {"Pulvo"};
  inputs[2].products = {"Arvelo", "Cordane"};
  inputs[3].include_examples = true;
  inputs[4].include_details = true;
  inputs[5].omit_composition_process = true;
  std::vector<std::string> built;
  for (const GetGenerationContractInput& in : inputs) {
    base::Result<Value> v = BuildGenerationContract(services, in);
    ASSERT_THAT(v, IsOk());
    built.push_back(W(*v));
  }
  for (size_t i = 1; i < built.size(); ++i) EXPECT_NE(built[i], built[0]) << i;
  // The first round runs forward and the second in reverse, so each input is requested both before
  // and after every other. An answer keyed on fewer arguments than the output depends on would
  // hand back another input's bytes.
  for (int round = 0; round < 2; ++round) {
    for (size_t k = 0; k < inputs.size(); ++k) {
      const size_t i = round == 0 ? k : inputs.size() - 1 - k;
      SCOPED_TRACE(i);
      mcp::CallToolResult r = GetGenerationContract(base::Context::Background(),
                                                    mcp::CallToolRequest{}, services, inputs[i])
                                  .ToResult();
      ASSERT_FALSE(r.is_error);
      ASSERT_TRUE(r.structured_content.has_value());
      EXPECT_EQ(W(*r.structured_content), built[i]);
      ASSERT_THAT(r.content, SizeIs(1));
      // The text content must equal the encoding byte for byte, not just parse to the same value.
      EXPECT_EQ(r.content[0].text, built[i]);
    }
  }
  // Same arguments, different services: the output must follow the staging directory of the
  // services it was called with.
  Services other = services;
  other.staging_directory = "/elsewhere";
  mcp::CallToolResult moved =
      GetGenerationContract(base::Context::Background(), mcp::CallToolRequest{}, other, inputs[0])
          .ToResult();
  ASSERT_TRUE(moved.structured_content.has_value());
  EXPECT_EQ(moved.structured_content->Find("stagingDirectory")->as_string(), "/elsewhere");
}

}  // namespace
}  // namespace tervak::server
