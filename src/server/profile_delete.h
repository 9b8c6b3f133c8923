// server: delete_pulvo_output_profile, the deletion coordinated over every
// live Pulvo instance: the preflight, switching the instances that use the
// profile to a replacement, the deletion, and switching back on failure.
#ifndef TERVAK_SERVER_PROFILE_DELETE_H_
#define TERVAK_SERVER_PROFILE_DELETE_H_

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "bridge/bridge.h"
#include "json/value.h"
#include "mcp/protocol.h"
#include "mcp/schema.h"
#include "mcp/server.h"
#include "mcp/tool.h"
#include "server/server.h"

namespace tervak::server {

inline constexpr std::string_view kFactoryProfileReadOnly = "FACTORY_PROFILE_READ_ONLY";
inline constexpr std::string_view kInvalidReplacementProfileID = "INVALID_REPLACEMENT_PROFILE_ID";
inline constexpr std::string_view kOutputProfileReplacementRequired =
    "OUTPUT_PROFILE_REPLACEMENT_REQUIRED";
inline constexpr std::string_view kOutputProfilePartialApply = "OUTPUT_PROFILE_PARTIAL_APPLY";

// The time the switching back has, on a context of its own: it runs even
// after the call's context has ended.
inline constexpr std::chrono::seconds kProfileRollbackTimeout{5};

struct DeletePulvoOutputProfileInput {
  std::string pulvo_instance_id;
  std::string profile_id;
  std::string expected_revision;
  std::string replacement_profile_id;
};
std::vector<mcp::FieldSpec<DeletePulvoOutputProfileInput>> McpFields(
    const DeletePulvoOutputProfileInput*);

// {"instanceId", "activeProfileId", "profileId", "deleted", "contentChanged",
//  "affectedInstanceIds"}; the last left out when empty.
struct DeletePulvoOutputProfileOutput {
  std::string instance_id;
  std::string active_profile_id;
  std::string profile_id;
  bool deleted = false;
  bool content_changed = false;
  std::vector<std::string> affected_instance_ids;
};
json::Value ToJSON(const DeletePulvoOutputProfileOutput& o);

// Reads every live Pulvo instance's profiles and returns the instances
// whose active profile is `profile_id`, ascending by ID. Errors, the first
// failing check of the walk in listing order winning:
//   OUTPUT_PROFILE_NOT_FOUND "output profile does not exist in the selected
//     Pulvo instance"; FACTORY_PROFILE_READ_ONLY "factory output profiles
//     cannot be deleted"; REVISION_CONFLICT "output profile changed after
//     it was read" (revisions compared without regard to case);
//     OUTPUT_PROFILE_NOT_FOUND "replacement output profile does not exist
//     in the selected Pulvo instance";
//   for an instance using the profile: OUTPUT_PROFILE_NOT_FOUND
//     "replacement output profile %q is unavailable in live Pulvo instance
//     %q" and INSTANCE_NOT_WRITABLE "live Pulvo instance %q cannot activate
//     the replacement output profile", that instance as candidate;
//   after the walk: INSTANCE_NOT_FOUND "live Pulvo instance %q disappeared
//     during output-profile preflight"; OUTPUT_PROFILE_REPLACEMENT_REQUIRED
//     without a replacement while the profile is in use, the instances
//     using it as candidates in listing order.
// The state listing's errors pass unchanged.
base::Result<std::vector<bridge::Presence>> PreflightPulvoOutputProfileDeletion(
    const base::Context& ctx, const std::string& selected_instance_id, std::string_view profile_id,
    std::string_view expected_revision, std::string_view replacement_profile_id,
    const Services& services);

// Makes `profile_id` the instance's active profile with the two flags the
// deletion uses. BRIDGE_PROTOCOL_ERROR "active profile response does not
// match the coordinated deletion request" when the answer names another
// active profile; request and decoding errors unchanged.
base::Status ActivatePulvoOutputProfileOnInstance(
    const base::Context& ctx, const Services& services, const std::string& instance_id,
    std::string_view profile_id, bool preserve_for_rollback, bool restore_saved_note_layers);

// Switches the instances in `switched` back to `profile_id`, the last one
// first, restoring their saved note layers, under a fresh 5-second limit
// (not derived from any call's context). Returns `failure` unchanged when
// every switch back succeeds (or none was needed); otherwise
// OUTPUT_PROFILE_PARTIAL_APPLY "output-profile deletion failed (%v) and
// replacement activation rollback failed (%v)" with one line per instance
// that is not back, in the order tried, joined by line feeds:
//   "<instance>: <error>" for a refusal or a wrong answer;
//   "<instance>: uncertain, the switch may have applied: <error>" when no
//     answer came (a time-out), so the instance may be back after all;
//   "<instance>: not attempted, the 5s rollback time limit was spent" for
//     the instances left when the limit ran out, to which nothing is sent;
// and `switched` as candidates.
base::Error PulvoOutputProfileDeleteFailure(const Services& services,
                                            const std::vector<bridge::Presence>& switched,
                                            std::string_view profile_id, base::Error failure);

// The body, after confirmation: checks the arguments (INVALID_PROFILE_ID,
// EXPECTED_REVISION_REQUIRED, INVALID_REPLACEMENT_PROFILE_ID), resolves
// the writable instance and runs the preflight again, switches every
// affected instance to the replacement, deletes, and switches back when a
// switch or the deletion request fails. A failed switch is named with its
// instance, "<instance>: <error>", or "<instance>: uncertain, the switch
// may have applied: <error>" when it timed out (that instance may be on the
// replacement; it is not switched back), its code kept; the instances
// switched before it are switched back. A deletion answer that fails its
// checks (BRIDGE_PROTOCOL_ERROR "delete response does not confirm the
// requested profile", "activeProfileId is invalid", decoding) switches
// nothing back.
base::Result<DeletePulvoOutputProfileOutput> DeletePulvoOutputProfile(
    const base::Context& ctx, const DeletePulvoOutputProfileInput& input, const Services& services);

// The handler: resolves the writable instance, runs the preflight, always
// asks for confirmation, then runs the body.
mcp::ToolReturn<DeletePulvoOutputProfileOutput> DeletePulvoOutputProfileTool(
    const base::Context& ctx, const mcp::CallToolRequest& request, const Services& services,
    DeletePulvoOutputProfileInput input);

void RegisterDeletePulvoOutputProfileTool(mcp::Server& server, const Services& services);

}  // namespace tervak::server

#endif  // TERVAK_SERVER_PROFILE_DELETE_H_
