#include "server/server.h"

#include "server/contract_tool.h"

namespace tervak::server {

// The catalogue, in the order tools/list shows it. Each tool's own file
// holds its records and handler; its registration goes here, in its place.
void RegisterTools(mcp::Server& server, const Services& services) {
  RegisterGetGenerationContractTool(server, services);
}

}  // namespace tervak::server
