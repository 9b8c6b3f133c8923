/*
 * Collects every tool's registration into the one RegisterTools call, each given the same server
 * and Services. Each tool's definition and handler live in the headers included here, and this
 * file only decides their order.
 */
#include "server/contract_tool.h"
#include "server/pair_tools.h"
#include "server/profile_delete.h"
#include "server/profile_tools.h"
#include "server/project_tools.h"
#include "server/server.h"
#include "server/single_tools.h"
#include "server/transactions.h"

namespace tervak::server {

// The catalogue, in the order tools/list shows it. Each tool's own file
// holds its records and handler; its registration goes here, in its place.
void RegisterTools(mcp::Server& server, const Services& services) {
  // The generation contract tool is registered first, so it heads the catalogue.
  RegisterGetGenerationContractTool(server, services);
  RegisterListPluginInstancesTool(server, services);
  RegisterGetPluginJSONTool(server, services);
  RegisterValidatePluginJSONTool(server, services);
  RegisterSetPluginJSONTool(server, services);
  RegisterGetPluginPairJSONTool(server, services);
  RegisterValidateJSONPairTool(server, services);
  RegisterSetPluginPairJSONTool(server, services);
  RegisterGetTransactionStatusTool(server, services);
  RegisterAbortTransactionTool(server, services);
  RegisterUndoLastChangeTool(server, services);
  RegisterListProjectsTool(server, services);
  RegisterGetProjectTool(server, services);
  RegisterCreateProjectTool(server, services);
  RegisterUpdateProjectTool(server, services);
  RegisterSavePluginToProjectTool(server, services);
  RegisterDeleteProjectTool(server, services);
  RegisterListPulvoOutputProfilesTool(server, services);
  RegisterGetPulvoOutputProfileTool(server, services);
  RegisterValidatePulvoOutputProfileTool(server, services);
  RegisterCreatePulvoOutputProfileTool(server, services);
  RegisterUpdatePulvoOutputProfileTool(server, services);
  RegisterDeletePulvoOutputProfileTool(server, services);
  RegisterSetPulvoActiveOutputProfileTool(server, services);

  // The two patch tools come after all the profile tools, so tools/list shows them last.
  RegisterPatchPluginJSONTool(server, services);
  RegisterPatchPluginPairJSONTool(server, services);
}

}  // namespace tervak::server
