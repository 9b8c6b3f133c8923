#include "server/contract_tool.h"

#include <map>
#include <utility>

#include "projects/contract_bundle.h"
#include "server/recovery_hints.h"

namespace tervak::server {

std::vector<mcp::FieldSpec<GetGenerationContractInput>> McpFields(
    const GetGenerationContractInput*) {
  using In = GetGenerationContractInput;
  using mcp::Field;
  return {
      Field("products", &In::products,
            "optional product filter; supported values are Cordane, Pulvo, "
            "and Arvelo",
            mcp::kOmitEmpty),
      Field("includeExamples", &In::include_examples,
            "include complete validator-accepted product examples; leave "
            "false unless a template is useful to reduce response size",
            mcp::kOmitEmpty),
      Field("includeDetails", &In::include_details,
            "include legacy, adaptive and playback-engine rules plus the "
            "recovery hint table; needed only when a product rule says so "
            "(errors already carry their recovery hint)",
            mcp::kOmitEmpty),
      Field("omitCompositionProcess", &In::omit_composition_process,
            "omit the shared compositionProcess when the caller already "
            "follows the same process, such as the Tervak skill",
            mcp::kOmitEmpty),
  };
}

mcp::ToolReturn<json::Value> GetGenerationContract(
    const base::Context& /*ctx*/, const mcp::CallToolRequest& /*request*/,
    const Services& services, GetGenerationContractInput input) {
  projects::GetGenerationContractInput in;
  in.products = input.products;
  in.include_examples = input.include_examples;
  in.include_details = input.include_details;
  in.omit_composition_process = input.omit_composition_process;

  std::map<std::string, std::string> hints;
  if (input.include_details) {
    for (const RecoveryHint& row : RecoveryHints()) {
      hints.emplace(std::string(row.code), std::string(row.hint));
    }
  }
  base::Result<projects::GetGenerationContractOutput> out =
      projects::GetGenerationContractWithAdapters(
          in, *services.adapter_registry, hints);
  if (!out.ok()) return std::move(out).error();
  out->staging_directory = services.staging_directory;
  return projects::GetGenerationContractOutputJSON(*out);
}

void RegisterGetGenerationContractTool(mcp::Server& server,
                                       const Services& services) {
  RegisterTool<GetGenerationContractInput>(
      server, services,
      {"get_generation_contract", "Get Tervak generation contract",
       "Return the shared composition process, agent workflows, supported "
       "JSON schemas, allowed values, pairing rules, and safety limits. Pass "
       "only the products needed to reduce context; set includeExamples only "
       "when a complete validator-accepted template is useful, "
       "includeDetails only when a rule asks for legacy or playback-engine "
       "details, and omitCompositionProcess when the caller already follows "
       "it.",
       ReadOnlyToolAnnotations()},
      &GetGenerationContract);
}

}  // namespace tervak::server
