// server: the recovery hints that follow the text of a failed tool result
// for the error codes an agent can recover from by itself.
#ifndef TERVAK_SERVER_RECOVERY_HINTS_H_
#define TERVAK_SERVER_RECOVERY_HINTS_H_

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tervak::server {

struct RecoveryHint {
  std::string_view code;
  std::string_view hint;
};

// The hint table in its fixed order (the generation contract shows it too).
const std::vector<RecoveryHint>& RecoveryHints();

// The hint for an error: the row of the first code in its chain, whichever
// package raised it; empty for an error without a code or a code without a
// row.
std::string RecoveryHintForError(const base::Error& error);

}  // namespace tervak::server

#endif  // TERVAK_SERVER_RECOVERY_HINTS_H_
