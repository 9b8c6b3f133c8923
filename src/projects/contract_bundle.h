// projects: the bundle that get_generation_contract answers with: the
// requested products' contracts plus the guidance every product shares.
#ifndef TERVAK_PROJECTS_CONTRACT_BUNDLE_H_
#define TERVAK_PROJECTS_CONTRACT_BUNDLE_H_

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "json/value.h"
#include "projects/adapter.h"

namespace tervak::projects {

class AdapterRegistry;

// What the caller asks for; every field may be left out.
struct GetGenerationContractInput {
  // Product filter; empty means every product. Names in any case, with
  // white space around them allowed.
  std::vector<std::string> products;
  // Keep each contract's example document.
  bool include_examples = false;
  // Keep each contract's details and add the recovery-hint table.
  bool include_details = false;
  // Leave the composition process out.
  bool omit_composition_process = false;
};

// How to compose before writing any product JSON.
struct CompositionProcess {
  std::vector<std::string> steps;            // 6
  std::vector<std::string> review_criteria;  // 6
  std::vector<std::string> reporting;        // 3
};

struct GetGenerationContractOutput {
  // Workflow name -> tool names in calling order (8 workflows).
  std::map<std::string, std::vector<std::string>> recommended_workflows;
  // Error code -> recovery hint; only with include_details.
  std::map<std::string, std::string> recovery_hints;
  std::vector<std::string> pairing_rules;  // 4
  std::optional<CompositionProcess> composition_process;
  // Canonical product name -> contract.
  std::map<std::string, GenerationContract> products;
  std::map<std::string, int64_t> limits;  // 17
  // Set by the tool handler; empty when staged input is disabled.
  std::string staging_directory;
};

// The fixed shared parts, each built anew on every call.
CompositionProcess SharedCompositionProcess();
std::map<std::string, std::vector<std::string>> RecommendedWorkflows();
std::vector<std::string> PairingRules();
std::map<std::string, int64_t> PublishedLimits();

// Builds the bundle for `input` from the registry's contracts. Drops each
// contract's example unless include_examples and its details unless
// include_details; with include_details copies `recovery_hints` (error code
// -> hint). Fails only with the registry's lookup error ("unsupported
// product %q; supported products are %s") for the first unknown product
// name, and then builds nothing. Safe to call concurrently: nothing is
// shared between calls.
base::Result<GetGenerationContractOutput> GetGenerationContractWithAdapters(
    const GetGenerationContractInput& input, const AdapterRegistry& registry,
    const std::map<std::string, std::string>& recovery_hints);

// The output as JSON, keys in this order: recommendedWorkflows,
// recoveryHints, pairingRules, compositionProcess, products, limits,
// stagingDirectory. recoveryHints, compositionProcess and stagingDirectory
// are left out when empty; maps are written with sorted keys.
json::Value GetGenerationContractOutputJSON(const GetGenerationContractOutput& output);

}  // namespace tervak::projects

#endif  // TERVAK_PROJECTS_CONTRACT_BUNDLE_H_
