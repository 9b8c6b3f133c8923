#include "server/contract_tool.h"

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "json/writer.h"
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

base::Result<json::Value> BuildGenerationContract(const Services& services,
                                                  const GetGenerationContractInput& input) {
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
      projects::GetGenerationContractWithAdapters(in, *services.adapter_registry, hints);
  if (!out.ok()) return std::move(out).error();
  out->staging_directory = services.staging_directory;
  return projects::GetGenerationContractOutputJSON(*out);
}

namespace {

// A contract depends only on the arguments, the registry and the staging
// folder, none of which change while serve runs, so each is built and
// encoded once; a call gets the text, whose tree is read again only if
// something looks inside. An entry holds its registry, so a registry at
// the address of a freed one is never taken for it.
class ContractCache {
 public:
  struct Entry {
    std::shared_ptr<const projects::AdapterRegistry> registry;
    std::string staging_directory;
    std::vector<std::string> products;
    bool include_examples;
    bool include_details;
    bool omit_composition_process;
    std::string text;
  };

  // The result of a cached entry, or nullopt when there is none.
  std::optional<mcp::CallToolResult> Find(const Services& services,
                                          const GetGenerationContractInput& input) {
    std::lock_guard<std::mutex> lock(mu_);
    for (const Entry& e : entries_) {
      if (Matches(e, services, input)) return Result(e.text);
    }
    return std::nullopt;
  }

  void Add(const Services& services, const GetGenerationContractInput& input,
           const std::string& text) {
    std::lock_guard<std::mutex> lock(mu_);
    for (const Entry& e : entries_) {
      if (Matches(e, services, input)) return;
    }
    // Serve asks for a handful of argument sets; anything else (tests
    // making registries by the dozen) starts the cache over.
    if (entries_.size() >= kMaxEntries) entries_.clear();
    entries_.push_back(Entry{services.adapter_registry, services.staging_directory, input.products,
                             input.include_examples, input.include_details,
                             input.omit_composition_process, text});
  }

  static mcp::CallToolResult Result(std::string text) {
    mcp::CallToolResult r;
    r.content.push_back(mcp::Content{text});
    r.structured_content = mcp::StructuredContent::EncodedText(std::move(text));
    return r;
  }

 private:
  static constexpr size_t kMaxEntries = 16;

  static bool Matches(const Entry& e, const Services& services,
                      const GetGenerationContractInput& input) {
    return e.registry == services.adapter_registry &&
           e.staging_directory == services.staging_directory && e.products == input.products &&
           e.include_examples == input.include_examples &&
           e.include_details == input.include_details &&
           e.omit_composition_process == input.omit_composition_process;
  }

  std::mutex mu_;
  std::vector<Entry> entries_;
};

ContractCache& Cache() {
  static ContractCache* cache = new ContractCache();
  return *cache;
}

}  // namespace

mcp::ToolReturn<json::Value> GetGenerationContract(const base::Context& /*ctx*/,
                                                   const mcp::CallToolRequest& /*request*/,
                                                   const Services& services,
                                                   GetGenerationContractInput input) {
  if (std::optional<mcp::CallToolResult> hit = Cache().Find(services, input)) {
    return std::move(*hit);
  }
  base::Result<json::Value> contract = BuildGenerationContract(services, input);
  if (!contract.ok()) return std::move(contract).error();
  base::Result<std::string> text = json::Write(*contract);
  // The writer refuses only a number that is not finite, which a contract
  // never holds; should one, the result says so as any output would.
  if (!text.ok() || !contract->is_object()) return std::move(*contract);
  Cache().Add(services, input, *text);
  return ContractCache::Result(std::move(*text));
}

void RegisterGetGenerationContractTool(mcp::Server& server, const Services& services) {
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
       ReadOnlyToolAnnotations(),
       // Built from the registry alone, and cached; but an activated serve
       // records each call in a file, which is no work for the reading
       // thread.
       /*quick=*/!services.activation},
      &GetGenerationContract);
}

}  // namespace tervak::server
