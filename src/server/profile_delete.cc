/*
 * Deletes one custom Pulvo output profile across every live Pulvo instance. The arguments are
 * checked, the selected instance resolved, and a preflight over all instances' profile states
 * decides which instances have the profile active. Each of those is switched to the replacement in
 * instance-ID order, and only then is the delete sent to the selected instance. If a switch or the
 * delete request fails, the switches made so far are undone in reverse order under their own time
 * limit. The tool entry asks for confirmation first, then repeats resolution and preflight through
 * DeletePulvoOutputProfile.
 */
#include "server/profile_delete.h"

#include <algorithm>
#include <utility>

#include "base/context.h"
#include "base/strings.h"
#include "base/time.h"
#include "json/fields.h"
#include "outputprofiles/exchange.h"
#include "outputprofiles/outputprofiles.h"
#include "server/confirmation.h"
#include "server/instances.h"
#include "server/profile_tools.h"

// The output's fields in their JSON order, the affected instances left out when none is.
template <>
struct tervak::json::fields::TableOf<tervak::server::DeletePulvoOutputProfileOutput> {
  using O = server::DeletePulvoOutputProfileOutput;
  using type =
      Table<Field<"instanceId", &O::instance_id>, Field<"activeProfileId", &O::active_profile_id>,
            Field<"profileId", &O::profile_id>, Field<"deleted", &O::deleted>,
            Field<"contentChanged", &O::content_changed>,
            Field<"affectedInstanceIds", &O::affected_instance_ids, Emit::kWhenPresent>>;
};

namespace tervak::server {

namespace op = outputprofiles;

namespace {

// Builds a bridge error with the given code; candidates name the instances the error concerns.
base::Error Coded(std::string_view code, std::string message,
                  std::vector<bridge::Presence> candidates = {}) {
  return bridge::MakeError(std::string(code), std::move(message), std::move(candidates));
}

// Used when a plugin answer does not confirm what was requested.
base::Error Protocol(std::string message) {
  return Coded(bridge::kBridgeProtocolError, std::move(message));
}

// Checks run in a fixed order, so the first failing field sets the code; an empty replacement is
// accepted here, and whether one is needed is decided only by the preflight.
base::Status CheckArguments(const DeletePulvoOutputProfileInput& input) {
  if (base::Status st = op::ValidateProfileID(input.profile_id); !st.ok()) {
    return Coded(kInvalidProfileID, st.error().message());
  }
  if (base::Status st = op::ValidateRevision(input.expected_revision); !st.ok()) {
    return Coded(kExpectedRevisionRequired, st.error().message());
  }
  if (!input.replacement_profile_id.empty()) {
    if (base::Status st = op::ValidateProfileID(input.replacement_profile_id); !st.ok()) {
      return Coded(kInvalidReplacementProfileID, st.error().message());
    }
    // A replacement equal to the deleted profile would be activated and then deleted with it.
    if (input.replacement_profile_id == input.profile_id) {
      return Coded(kInvalidReplacementProfileID, "replacementProfileId must differ from profileId");
    }
  }
  return base::Ok();
}

// Whether a failed switch may still have happened: its request went out
// and no answer came (a time-out, or the call or the rollback's limit
// ended the wait), so the plugin may have made or may yet make it.
bool MayHaveApplied(const base::Error& e) {
  return e.Code() == bridge::kBridgeTimeout || e.Is(base::kTagDeadline) || e.Is(base::kTagCanceled);
}

// One instance's failed switch (to the replacement or back), named with its
// instance: "<id>: <error>", or "<id>: uncertain, the switch may have
// applied: <error>". The code of `e` stays the error's code.
base::Error SwitchFailure(const std::string& instance_id, base::Error e) {
  if (MayHaveApplied(e)) {
    return base::Error::Wrap(instance_id + ": uncertain, the switch may have applied",
                             std::move(e));
  }
  return base::Error::Wrap(instance_id, std::move(e));
}

// Keeps the order of `instances`, so the IDs of the sorted affected list come out sorted.
std::vector<std::string> IDsOf(const std::vector<bridge::Presence>& instances) {
  std::vector<std::string> ids;
  ids.reserve(instances.size());
  for (const bridge::Presence& p : instances) ids.push_back(p.instance_id);
  return ids;
}

}  // namespace

// The tool's input schema: the instance ID and replacement may be left out when empty, while the
// profile ID and revision are required.
std::vector<mcp::FieldSpec<DeletePulvoOutputProfileInput>> McpFields(
    const DeletePulvoOutputProfileInput*) {
  using In = DeletePulvoOutputProfileInput;
  return {
      mcp::Field("pulvoInstanceId", &In::pulvo_instance_id,
                 "writable live Pulvo instance ID; may be omitted only when "
                 "exactly one Pulvo "
                 "instance is live",
                 mcp::kOmitEmpty),
      mcp::Field("profileId", &In::profile_id, "custom profile ID to delete", mcp::kRequired),
      mcp::Field("expectedRevision", &In::expected_revision,
                 "latest SHA-256 profile revision returned by "
                 "list_pulvo_output_profiles or "
                 "get_pulvo_output_profile",
                 mcp::kRequired),
      mcp::Field("replacementProfileId", &In::replacement_profile_id,
                 "existing profile to activate everywhere before deletion; "
                 "required when the "
                 "deleted profile is active in any live Pulvo instance",
                 mcp::kOmitEmpty),
  };
}

// Emits the fields in the order of the TableOf specialization above.
json::Value ToJSON(const DeletePulvoOutputProfileOutput& o) {
  return json::fields::TableOf<DeletePulvoOutputProfileOutput>::type::ToValue(o);
}

// Reads every live Pulvo instance's profile state and returns those whose active profile is
// `profile_id`, sorted by instance ID. Only the selected instance is checked for the profile's
// existence, factory flag and revision and for the replacement's existence; every affected
// instance must also hold the replacement and be writable. Example: with p2 and p1 active on the
// profile and no replacement, the call fails with both as candidates; with a replacement it
// returns p1, p2.
base::Result<std::vector<bridge::Presence>> PreflightPulvoOutputProfileDeletion(
    const base::Context& ctx, const std::string& selected_instance_id, std::string_view profile_id,
    std::string_view expected_revision, std::string_view replacement_profile_id,
    const Services& services) {
  ASSIGN_OR_RETURN(std::vector<op::InstanceProfileState> states,
                   ListPulvoProfileStates(ctx, services));
  const std::string profile(profile_id);
  const std::string replacement(replacement_profile_id);
  std::vector<bridge::Presence> affected;
  bool seen = false;
  for (op::InstanceProfileState& s : states) {
    const std::string& id = s.instance.instance_id;
    if (id == selected_instance_id) {
      seen = true;
      auto it = s.profiles_by_id.find(profile);
      if (it == s.profiles_by_id.end()) {
        return Coded(kOutputProfileNotFound,
                     "output profile does not exist in the selected Pulvo instance");
      }
      if (it->second.is_factory) {
        return Coded(kFactoryProfileReadOnly, "factory output profiles cannot be deleted");
      }
      // The revision is compared case-insensitively, so an upper-case hex digest still matches.
      if (!base::EqualFoldASCII(it->second.revision, expected_revision)) {
        return Coded(kRevisionConflict, "output profile changed after it was read");
      }
      if (!replacement.empty() && !s.profiles_by_id.contains(replacement)) {
        return Coded(kOutputProfileNotFound,
                     "replacement output profile does not exist in the "
                     "selected Pulvo instance");
      }
    }
    // Instances on another profile, the selected one included, are neither checked further nor
    // affected.
    if (s.active_profile_id != profile) continue;
    if (!replacement.empty()) {
      if (!s.profiles_by_id.contains(replacement)) {
        return Coded(kOutputProfileNotFound,
                     "replacement output profile " + base::Quote(replacement) +
                         " is unavailable in live Pulvo instance " + base::Quote(id),
                     {s.instance});
      }
      // A read-only instance cannot be switched, so the deletion is refused before anything is
      // switched.
      if (!s.instance.writable) {
        return Coded(kInstanceNotWritable,
                     "live Pulvo instance " + base::Quote(id) +
                         " cannot activate the replacement output profile",
                     {s.instance});
      }
    }
    // The states are not used after the loop, so the presence is moved out.
    affected.push_back(std::move(s.instance));
  }
  // The selected instance was resolved earlier but is missing from this listing.
  if (!seen) {
    return Coded(bridge::kInstanceNotFound, "live Pulvo instance " +
                                                base::Quote(selected_instance_id) +
                                                " disappeared during output-profile preflight");
  }
  // Any affected instance without a replacement blocks the deletion; the error lists them all as
  // candidates.
  if (!affected.empty() && replacement.empty()) {
    return Coded(kOutputProfileReplacementRequired,
                 "the output profile is active in one or more live Pulvo "
                 "instances; provide "
                 "replacementProfileId before deleting it",
                 std::move(affected));
  }
  // The switches and their rollback follow this order, so it does not depend on the listing's
  // order.
  std::sort(affected.begin(), affected.end(),
            [](const bridge::Presence& a, const bridge::Presence& b) {
              return a.instance_id < b.instance_id;
            });
  return affected;
}

// Makes `profile_id` active on one instance and requires the plugin's answer to report it as the
// active profile. The forward switch passes preserve_for_rollback true and
// restore_saved_note_layers false; the rollback passes the reverse.
base::Status ActivatePulvoOutputProfileOnInstance(
    const base::Context& ctx, const Services& services, const std::string& instance_id,
    std::string_view profile_id, bool preserve_for_rollback, bool restore_saved_note_layers) {
  op::SetActivePayload payload{std::string(profile_id), preserve_for_rollback,
                               restore_saved_note_layers};
  bridge::DoResult r = SendOutputProfileRequest(
      ctx, services, instance_id, bridge::kPulvoSetActiveOutputProfile, ToJSON(payload));
  if (!r.ok()) return std::move(r).error();
  ASSIGN_OR_RETURN(op::ProfileMutation m,
                   op::DecodeOutputProfileMutation(instance_id, "", r.response()));
  if (m.active_profile_id != profile_id) {
    return Protocol(
        "active profile response does not match the coordinated deletion "
        "request");
  }
  return base::Ok();
}

// Undoes the switches of a failed deletion by activating `profile_id` again on each switched
// instance, last switched first. Returns `failure` unchanged when nothing was switched or every
// rollback succeeded; otherwise it returns a partial-apply error holding the failure and each
// instance's rollback error, with all switched instances as candidates. Example: switching p3
// fails after p1 and p2, so p2 and then p1 are switched back.
base::Error PulvoOutputProfileDeleteFailure(const Services& services,
                                            const std::vector<bridge::Presence>& switched,
                                            std::string_view profile_id, base::Error failure) {
  if (switched.empty()) return failure;
  // A cancelled or timed-out call must still put the instances back, so
  // the rollback never inherits the call's context.
  const base::Context ctx =
      base::Context::WithTimeout(base::Context::Background(), kProfileRollbackTimeout);
  std::vector<std::string> failures;
  for (auto it = switched.rbegin(); it != switched.rend(); ++it) {
    // Once the limit is spent no request is sent: one would only be left
    // for the plugin to find after the call has reported.
    if (ctx.Err()) {
      failures.push_back(it->instance_id + ": not attempted, the " +
                         base::FormatDuration(kProfileRollbackTimeout) +
                         " rollback time limit was spent");
      continue;
    }
    base::Status st =
        ActivatePulvoOutputProfileOnInstance(ctx, services, it->instance_id, profile_id,
                                             /*preserve_for_rollback=*/false,
                                             /*restore_saved_note_layers=*/true);
    // Rollback errors are collected, not returned, so one failing instance does not stop the
    // others from being restored.
    if (!st.ok()) failures.push_back(SwitchFailure(it->instance_id, std::move(st).error()).text());
  }
  // Ends the rollback context once every instance has been tried.
  ctx.Cancel();
  if (failures.empty()) return failure;
  return Coded(kOutputProfilePartialApply,
               "output-profile deletion failed (" + failure.text() +
                   ") and replacement activation rollback failed (" + base::Join(failures, "\n") +
                   ")",
               switched);
}

// Runs the deletion without confirmation, in this order: arguments, instance, preflight, switches,
// delete, answer checks.
base::Result<DeletePulvoOutputProfileOutput> DeletePulvoOutputProfile(
    const base::Context& ctx, const DeletePulvoOutputProfileInput& input,
    const Services& services) {
  TRY(CheckArguments(input));
  ASSIGN_OR_RETURN(bridge::Presence selected,
                   ResolveInstance(ctx, input.pulvo_instance_id, kPulvo, true, services));
  // The lowercased revision is what the preflight compares and what the delete payload carries.
  const std::string expected = base::ToLowerASCII(input.expected_revision);
  ASSIGN_OR_RETURN(
      std::vector<bridge::Presence> affected,
      PreflightPulvoOutputProfileDeletion(ctx, selected.instance_id, input.profile_id, expected,
                                          input.replacement_profile_id, services));

  // Holds only instances whose switch succeeded, in order, so a later failure rolls back exactly
  // these.
  std::vector<bridge::Presence> switched;
  for (const bridge::Presence& p : affected) {
    base::Status st = ActivatePulvoOutputProfileOnInstance(
        ctx, services, p.instance_id, input.replacement_profile_id,
        /*preserve_for_rollback=*/true, /*restore_saved_note_layers=*/false);
    // The failing instance is not added to `switched`; its error is named with its ID and marked
    // uncertain when the switch may have applied.
    if (!st.ok()) {
      return PulvoOutputProfileDeleteFailure(services, switched, input.profile_id,
                                             SwitchFailure(p.instance_id, std::move(st).error()));
    }
    switched.push_back(p);
  }

  // The replacement ID goes with the delete, and is empty when no instance had the profile active.
  op::DeletePayload payload{input.profile_id, expected, input.replacement_profile_id};
  bridge::DoResult r = SendOutputProfileRequest(ctx, services, selected.instance_id,
                                                bridge::kPulvoDeleteOutputProfile, ToJSON(payload));
  // A failed delete request also rolls back every switch.
  if (!r.ok()) {
    return PulvoOutputProfileDeleteFailure(services, switched, input.profile_id,
                                           std::move(r).error());
  }
  // From here the plugin may have deleted the profile; nothing is undone.
  op::DeleteResult result;
  TRY(op::DecodeResponsePayload(r.response().payload, &result));
  if (result.profile_id != input.profile_id || !result.deleted) {
    return Protocol("delete response does not confirm the requested profile");
  }
  TRY(op::ValidateActiveProfileID(result.active_profile_id));

  DeletePulvoOutputProfileOutput out;
  out.instance_id = std::move(selected.instance_id);
  out.active_profile_id = std::move(result.active_profile_id);
  out.profile_id = std::move(result.profile_id);
  out.deleted = result.deleted;
  // Either the result payload or the response envelope may report a content change.
  out.content_changed = result.content_changed || r.response().content_changed;
  out.affected_instance_ids = IDsOf(affected);
  return out;
}

// Resolves and preflights before asking, so the confirmation summary can count the affected
// instances and a doomed deletion fails early; after confirmation DeletePulvoOutputProfile does
// both again against the state at that time.
mcp::ToolReturn<DeletePulvoOutputProfileOutput> DeletePulvoOutputProfileTool(
    const base::Context& ctx, const mcp::CallToolRequest& request, const Services& services,
    DeletePulvoOutputProfileInput input) {
  ASSIGN_OR_RETURN(bridge::Presence selected,
                   ResolveInstance(ctx, input.pulvo_instance_id, kPulvo, true, services));
  ASSIGN_OR_RETURN(std::vector<bridge::Presence> affected,
                   PreflightPulvoOutputProfileDeletion(ctx, selected.instance_id, input.profile_id,
                                                       base::ToLowerASCII(input.expected_revision),
                                                       input.replacement_profile_id, services));
  // The target IDs include the replacement even when it is empty; the revision is recorded as
  // given, not lowercased.
  ProtectedOperation protected_op{
      .operation = "delete_pulvo_output_profile",
      .target_ids =
          NormalizedIDs({selected.instance_id, input.profile_id, input.replacement_profile_id}),
      .expected_revision = input.expected_revision,
      .candidate_digest = "",
      .affected_instance_ids = IDsOf(affected),
      .summary = "Delete Pulvo output profile " + base::Quote(input.profile_id) +
                 ", replace it with " + base::Quote(input.replacement_profile_id) +
                 " where active, and affect " + std::to_string(affected.size()) +
                 " live instance(s)?"};
  // An error stops the call; a returned value is answered in place of the deletion; only an empty
  // result goes on to delete.
  auto asked = RequireConfirmation(request, services, protected_op);
  if (!asked.ok()) return std::move(asked).error();
  if (asked.value().has_value()) return *std::move(asked).value();
  return DeletePulvoOutputProfile(ctx, input, services);
}

// Registers the tool with destructive annotations.
void RegisterDeletePulvoOutputProfileTool(mcp::Server& server, const Services& services) {
  RegisterTool<DeletePulvoOutputProfileInput>(
      server, services,
      {"delete_pulvo_output_profile", "Delete a Pulvo output profile",
       "Delete one custom Pulvo output profile using its revision. If any live "
       "Pulvo instance "
       "uses it, an explicit replacement profile ID is required and activated "
       "in every "
       "affected instance before deletion.",
       DestructiveToolAnnotations()},
      &DeletePulvoOutputProfileTool);
}

}  // namespace tervak::server
