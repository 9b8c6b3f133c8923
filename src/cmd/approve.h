// cmd: the `approve` command: a person at a terminal approves one protected
// operation by its digest, once and for five minutes.
#ifndef TERVAK_CMD_APPROVE_H_
#define TERVAK_CMD_APPROVE_H_

#include <cstddef>
#include <string_view>

#include "base/result.h"
#include "cmd/invocation.h"

namespace tervak::cmd {

// The longest answer line read, line feed included; a longer one (or an
// endless device as standard input) is refused rather than read on.
inline constexpr size_t kMaxApprovalLineBytes = 4096;

// What `approve` says when serve asked no confirmation of the digest.
inline constexpr std::string_view kNoPendingRequest =
    "no pending request for this digest was found; approve only a digest you asked for yourself";

// `tervak-mcp approve <operation-digest>`: refuses a malformed digest and a
// standard input that is not a character device before printing anything,
// shows the pending request that serve recorded for the digest (its
// question, operation and targets) or kNoPendingRequest, prompts on
// inv.out, reads one line typed at the terminal (Env::ReadTerminal, never
// past its line feed), and on the trimmed answer "approve" writes the
// approval record under <base>/approvals. A pending request that cannot be
// read is reported on inv.err and counts as none. Errors: "usage:
// tervak-mcp approve <operation-digest>", approval::kMalformedDigest,
// "out-of-band approval requires a human-operated interactive terminal",
// the base folder's error, "read approval: %w" (EOF before a line feed, an
// overlong line, the terminal's read error), "approval cancelled; no
// operation was authorized", and
// the store's.
base::Result<int> RunApprove(Invocation& inv);

}  // namespace tervak::cmd

#endif  // TERVAK_CMD_APPROVE_H_
