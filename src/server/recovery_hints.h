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

// The error domain of the Project Library's coded errors.
inline constexpr std::string_view kProjectLibraryErrorDomain = "projectlibrary";

// The hint for an error: when it is or wraps a coded bridge error, the hint
// of that code; otherwise, when it is or wraps a coded error of domain
// kProjectLibraryErrorDomain, the hint of that code; otherwise, or when the
// code has no row, empty.
std::string RecoveryHintForError(const base::Error& error);

}  // namespace tervak::server

#endif  // TERVAK_SERVER_RECOVERY_HINTS_H_
