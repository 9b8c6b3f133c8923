#include "server/server.h"

namespace tervak::server {

// The catalogue, in the order tools/list shows it. Each tool's own file
// holds its records and handler; its registration goes here, in its place.
void RegisterTools(mcp::Server& server, const Services& services) {
  (void)server;
  (void)services;
}

}  // namespace tervak::server
