// server: get_generation_contract, the tool an agent calls before it writes
// any product JSON.
#ifndef TERVAK_SERVER_CONTRACT_TOOL_H_
#define TERVAK_SERVER_CONTRACT_TOOL_H_

#include <string>
#include <vector>

#include "base/context.h"
#include "json/value.h"
#include "mcp/protocol.h"
#include "mcp/schema.h"
#include "mcp/server.h"
#include "mcp/tool.h"
#include "server/server.h"

namespace tervak::server {

// The tool's arguments; every key may be left out. Each field is part of
// the key under which a built contract is kept (contract_tool.cc,
// ContractCache::Matches): a new field must join that key.
struct GetGenerationContractInput {
  std::vector<std::string> products;
  bool include_examples = false;
  bool include_details = false;
  bool omit_composition_process = false;
};
std::vector<mcp::FieldSpec<GetGenerationContractInput>> McpFields(
    const GetGenerationContractInput*);

// The contract bundle for the requested products, with the recovery-hint
// table when details are asked for, and the staging folder when staged
// input is enabled. Fails only with the registry's lookup error for an
// unsupported product name. Each distinct set of arguments is built and
// encoded once per registry and staging folder; later calls get a copy of
// that tree with its text.
mcp::ToolReturn<json::Value> GetGenerationContract(const base::Context& ctx,
                                                   const mcp::CallToolRequest& request,
                                                   const Services& services,
                                                   GetGenerationContractInput input);

// The contract tree GetGenerationContract gives, built anew (no cache).
base::Result<json::Value> BuildGenerationContract(const Services& services,
                                                  const GetGenerationContractInput& input);

// Registers get_generation_contract (read-only) on `server`.
void RegisterGetGenerationContractTool(mcp::Server& server, const Services& services);

}  // namespace tervak::server

#endif  // TERVAK_SERVER_CONTRACT_TOOL_H_
