// cmd: the `serve` command: start-up, the MCP server over standard input
// and output, and its integration-identity options.
#ifndef TERVAK_CMD_SERVE_H_
#define TERVAK_CMD_SERVE_H_

#include <string>
#include <vector>

#include "base/result.h"
#include "cmd/invocation.h"

namespace tervak::cmd {

// The integration identity of a native AI-client integration: all three
// set, or all three empty.
struct IntegrationIdentity {
  std::string integration_id;
  std::string activation_nonce;
  std::string package_hash;
};

// Reads `serve` options as name-value pairs (--integration-id,
// --activation-nonce, --package-hash; a later pair wins, a value is taken
// verbatim). Errors: the `serve` usage line when a name lacks its value,
// "unknown serve option %q", and "integration ID, activation nonce, and
// package hash must be supplied together" when only some are non-empty.
base::Result<IntegrationIdentity> ParseIntegrationIdentity(const std::vector<std::string>& args);

// `tervak-mcp serve [options]`: relaunches outside an app package when
// needed (and then returns the child's exit status), builds the services
// on the application-data base folder and serves MCP over the process's
// standard input and output until the input ends, a line fails the
// framing, or SIGINT/SIGTERM arrives. Tool calls still running then are
// waited for. Only MCP messages go to standard output; its diagnostics go
// to inv.err. The environment, the executable's path and the folders it
// makes go through inv.env; MCP itself is spoken on file descriptors 0 and
// 1, not on inv.in and inv.out. Returns 0 when serving ended normally.
base::Result<int> RunServer(Invocation& inv);

}  // namespace tervak::cmd

#endif  // TERVAK_CMD_SERVE_H_
