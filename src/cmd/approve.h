// cmd: the `approve` command: a person at a terminal approves one protected
// operation by its digest, once and for five minutes.
#ifndef TERVAK_CMD_APPROVE_H_
#define TERVAK_CMD_APPROVE_H_

#include <cstddef>

#include "base/result.h"
#include "cmd/invocation.h"

namespace tervak::cmd {

// The longest answer line read, line feed included; a longer one (or an
// endless device as standard input) is refused rather than read on.
inline constexpr size_t kMaxApprovalLineBytes = 4096;

// `tervak-mcp approve <operation-digest>`: refuses a standard input that is
// not a character device before printing anything, prompts on inv.out,
// reads one line, and on the trimmed answer "approve" writes the approval
// record under <base>/approvals (the digest's form is checked only then).
// Errors: "usage: tervak-mcp approve <operation-digest>", "out-of-band
// approval requires a human-operated interactive terminal", "read
// approval: %w" (EOF before a line feed, an overlong line), "approval
// cancelled; no operation was authorized", the base folder's error, and
// the store's.
base::Result<int> RunApprove(Invocation& inv);

}  // namespace tervak::cmd

#endif  // TERVAK_CMD_APPROVE_H_
