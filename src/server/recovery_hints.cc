/*
 * Maps the error codes an agent can recover from on its own to a sentence of advice.
 * RecoveryHintForError takes the code chosen by Error::Code and scans the table for it. It returns
 * the matching hint as a new string, or an empty string. The table is a function-local static
 * built on first use, and its string_views point at literals, so they stay valid for the life of
 * the program.
 */
#include "server/recovery_hints.h"

namespace tervak::server {
namespace {

// A linear scan over seven rows. The codes are distinct, so at most one row can match; an
// unmatched code falls through to an empty result.
std::string HintOf(std::string_view code) {
  for (const RecoveryHint& row : RecoveryHints()) {
    if (row.code == code) return std::string(row.hint);
  }
  return std::string();
}

}  // namespace

const std::vector<RecoveryHint>& RecoveryHints() {
  // Row order is observable: callers and tests pick hints by index, such as [1] for
  // REVISION_CONFLICT and [4] for BRIDGE_TIMEOUT. Inserting a row in the middle shifts those
  // indexes.
  static const std::vector<RecoveryHint> table = {
      {"INVALID_PATCH",
       "Read the current document, choose existing JSON Pointer paths, and retry "
       "with current revisions; use a set tool for complete replacement."},
      {"REVISION_CONFLICT",
       "Read the current resource again with its matching get tool, reapply the "
       "user's intent, and retry with the new revision. Live set and patch tools "
       "revalidate before application; use a separate validator for other "
       "resources when required."},
      {"INSTANCE_SELECTION_REQUIRED",
       "Call list_plugin_instances and retry with an explicit compatible instance "
       "ID from the returned candidates."},
      {"VALIDATION_FAILED",
       "Fix the reported paths. Live set and patch tools validate before applying "
       "and may be retried with the corrected candidate and current revisions; use "
       "a validation tool for a dry run."},
      {"BRIDGE_TIMEOUT",
       "If a write timed out, treat its outcome as uncertain and read current "
       "state or transaction status before another write; if a read timed out, "
       "confirm the instance is live and retry."},
      {"PAIR_PARTIAL_APPLY",
       "Inspect both instances with get_transaction_status and "
       "get_plugin_pair_json before attempting recovery."},
      {"OUTPUT_PROFILE_REPLACEMENT_REQUIRED",
       "Choose an existing profile from list_pulvo_output_profiles and retry "
       "deletion with replacementProfileId."},
  };
  return table;
}

// Error::Code decides which code in a wrapped or joined chain counts. The tests show that the
// outermost code wins even when that code has no row.
std::string RecoveryHintForError(const base::Error& error) { return HintOf(error.Code()); }

}  // namespace tervak::server
