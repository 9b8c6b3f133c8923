// server: human confirmation of protected operations: the operation digest,
// the signed request state, the confirmation form and the gate handlers call.
#ifndef TERVAK_SERVER_CONFIRMATION_H_
#define TERVAK_SERVER_CONFIRMATION_H_

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "json/value.h"
#include "mcp/protocol.h"
#include "server/server.h"

namespace tervak::approval {
class Store;  // approval/approval.h
}  // namespace tervak::approval

namespace tervak::server {

// One protected operation, as its confirmation record names it.
struct ProtectedOperation {
  std::string operation;  // e.g. "update_project"
  std::vector<std::string>
      target_ids;                 // as passed; RequireConfirmation normalizes them (NormalizedIDs)
  std::string expected_revision;  // "" = left out of the record
  std::string candidate_digest;   // "" = left out
  std::vector<std::string> affected_instance_ids;  // caller sorts them; empty = left out
  std::string summary;                             // already formatted (%q through base::Quote)
};

// The key of the confirmation form among a call's input requests and
// responses.
inline constexpr std::string_view kConfirmationInputKey = "tervak-human-confirmation";

// The error of a declined or malformed form answer.
inline constexpr std::string_view kConfirmationDeclined =
    "human confirmation was declined or invalid; no change was made";
// The error of a call that the server elicited itself and ran again, when
// the second run names another operation than the one the person
// confirmed (the live document changed meanwhile, say).
inline constexpr std::string_view kConfirmationOperationChanged =
    "the protected operation changed while confirmation was pending; no change was made";

// What a client that cannot show the confirmation form is to do instead:
// the last line of the error result it gets.
inline constexpr std::string_view kOutOfBandNextStep =
    "To go on, a person approves it with that command at a terminal; then repeat the same call "
    "within five minutes.";

// nullopt: go on with the operation. A result: return it unchanged as the
// call's result (it asks the client for the confirmation form), change
// nothing. An error: return it, change nothing.
//
// In order: a request state that is valid for this operation's digest
// decides on the form answer alone (accept with `confirm` true goes on;
// anything else is kConfirmationDeclined, and no approval record is used
// up). A server-elicited second run whose state belongs to another digest
// fails with kConfirmationOperationChanged. Otherwise a matching
// out-of-band approval is used up through services.approvals ("check
// out-of-band approval: %w" on its failure); failing that, the form is
// asked for, and the question recorded through
// services.confirmations_asked (a failure to record it does not hold the
// form back). Keeps no state besides the process's state key.
base::Result<std::optional<mcp::CallToolResult>> RequireConfirmation(
    const mcp::CallToolRequest& request, const Services& services, const ProtectedOperation& op);

// Lower-case hex SHA-256 of the compact canonical JSON of `value` (ordered
// objects in their order, generic objects sorted). A handler that already
// holds the canonical bytes may pass them as a json::Value::Raw, which is
// hashed without being copied. Fails only for a NaN or infinite number.
base::Result<std::string> CandidateDigest(const json::Value& value);
// Each ID trimmed of white space, empty ones dropped, order kept.
std::vector<std::string> NormalizedIDs(const std::vector<std::string>& ids);

// The compact JSON of the confirmation record of `op`: operation,
// targetIds (normalized, [] when none), expectedRevision and
// candidateDigest (when not empty), affectedInstanceIds (when it has
// entries), summary.
base::Result<std::string> ConfirmationRecord(const ProtectedOperation& op);
// The operation digest: lower-case hex SHA-256 of ConfirmationRecord.
base::Result<std::string> ConfirmationDigest(const ProtectedOperation& op);

// Makes the process's confirmation state key (32 random bytes) unless it is
// made already; serve calls it at start-up so that a failing random source
// ends start-up. The key never leaves the process. Error: "generate
// confirmation state key: %w".
base::Status MakeConfirmationStateKey();

// The request state of `digest`: the digest, ".", and the lower-case hex
// HMAC-SHA-256 of the digest under the state key (made first when needed).
base::Result<std::string> ConfirmationState(std::string_view digest);
// Whether `state` is `digest`, ".", and hex (either case) whose bytes equal
// the HMAC of the digest under this process's key, compared in constant
// time. False while no key has been made.
bool ValidConfirmationState(std::string_view state, std::string_view digest);

// The confirmation form for `digest`: an elicitation/create in form mode
// whose message is `summary`, the digest and the out-of-band command, and
// whose schema asks for one boolean `confirm`; kOutOfBandNextStep for a
// client that cannot show it.
mcp::InputRequest ConfirmationForm(std::string_view summary, std::string_view digest);

// Points the approval hooks of `services` at `store`: approvals uses up its
// records, and confirmations_asked keeps the question, operation and
// normalized targets of each confirmation asked as its pending request.
void UseApprovalStore(Services& services, std::shared_ptr<approval::Store> store);

}  // namespace tervak::server

#endif  // TERVAK_SERVER_CONFIRMATION_H_
