// cmd: the memory policy of `serve`: the heap's options, freed heap
// given back to the system once calls pause, and where a quick
// call's discarded values are freed, through the MCP server's call hook.
#ifndef TERVAK_CMD_MEMORY_POLICY_H_
#define TERVAK_CMD_MEMORY_POLICY_H_

#include "mcp/server.h"

namespace tervak::cmd {

// Sets the heap's options for serving (platform::SetHeapOptions, glibc's
// mallopt on Linux). Called once, first thing, before the threads of
// serving start.
void SetServeHeapOptions();

// Installs, as `server`'s call hook, the giving back of freed heap once
// calls pause (a quick call with a short request does not count), or at once when the process holds
// too much, and the freeing of what a quick call discards (json::DiscardLater) on the thread that
// ran it, once its reply is out. Called once, right before the server runs: the process's resident
// size then is what later growth is measured from.
void InstallFreedMemoryRelease(mcp::Server& server);

}  // namespace tervak::cmd

#endif  // TERVAK_CMD_MEMORY_POLICY_H_
