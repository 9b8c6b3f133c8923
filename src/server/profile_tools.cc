/*
 * Implements the Pulvo output-profile tools. It covers their JSON output tables, their input field
 * specs, and the work done over the bridge for each tool. A handler decides whether a change needs
 * confirmation, then calls a work function. That function resolves the Pulvo instance, checks and
 * normalizes input locally, sends one bridge request through SendOutputProfileRequest, decodes the
 * reply and rejects replies that contradict the request. Every step reads its bridge, adapter
 * registry and confirmation state from the shared Services. Registration binds each handler to a
 * tool name, description and annotation kind.
 */
#include "server/profile_tools.h"

#include <algorithm>
#include <utility>

#include "base/strings.h"
#include "json/fields.h"
#include "json/writer.h"
#include "server/confirmation.h"
#include "server/instances.h"

// The outputs' fields in their JSON order: empty errors and an absent profile left out.
namespace tervak::json::fields {

// Field order here is the key order of the list tool's JSON object; ToJSON below serializes
// through this table, so reordering the entries reorders the output.
template <>
struct TableOf<server::PulvoOutputProfilesOutput> {
  using O = server::PulvoOutputProfilesOutput;
  using type =
      Table<Field<"instance", &O::instance>, Field<"activeProfileId", &O::active_profile_id>,
            Field<"profiles", &O::profiles>>;
};

template <>
struct TableOf<server::PulvoOutputProfileOutput> {
  using O = server::PulvoOutputProfileOutput;
  using type = Table<Field<"instance", &O::instance>, Field<"profile", &O::profile>>;
};

// ValidatePulvoOutputProfile fills errors only on an invalid verdict, and it rejects a valid
// plugin reply that carries errors, so a valid result serializes as just instanceId and valid.
template <>
struct TableOf<server::PulvoOutputProfileValidationOutput> {
  using O = server::PulvoOutputProfileValidationOutput;
  using type = Table<Field<"instanceId", &O::instance_id>, Field<"valid", &O::valid>,
                     Field<"errors", &O::errors, Emit::kWhenPresent>>;
};

// profile is optional because set-active does not require it in the reply; contentChanged has no
// emit rule and so is written on every mutation output.
template <>
struct TableOf<server::PulvoOutputProfileMutationOutput> {
  using O = server::PulvoOutputProfileMutationOutput;
  using type =
      Table<Field<"instanceId", &O::instance_id>, Field<"activeProfileId", &O::active_profile_id>,
            Field<"profile", &O::profile, Emit::kWhenPresent>,
            Field<"contentChanged", &O::content_changed>>;
};

}  // namespace tervak::json::fields

namespace tervak::outputprofiles {

// All four mapping fields are required, so an MCP candidate that leaves any lane field out is
// rejected before validation runs.
std::vector<mcp::FieldSpec<InstrumentMapping>> McpFields(const InstrumentMapping*) {
  using In = InstrumentMapping;
  return {
      mcp::Field("notes", &In::notes, kNotesDescription, mcp::kRequired),
      mcp::Field("labels", &In::labels, kLabelsDescription, mcp::kRequired),
      mcp::Field("default_index", &In::default_index, kDefaultIndexDescription, mcp::kRequired),
      mcp::Field("channel", &In::channel, kChannelDescription, mcp::kRequired),
  };
}

// The profile fields carry empty descriptions; each one is still required.
std::vector<mcp::FieldSpec<Profile>> McpFields(const Profile*) {
  using In = Profile;
  return {
      mcp::Field("name", &In::name, "", mcp::kRequired),
      mcp::Field("vendor", &In::vendor, "", mcp::kRequired),
      mcp::Field("description", &In::description, "", mcp::kRequired),
      mcp::Field("instruments", &In::instruments, "", mcp::kRequired),
  };
}

}  // namespace tervak::outputprofiles

namespace tervak::server {

namespace op = outputprofiles;

namespace {

// Used by the read-only tools (list, get), whose ResolveInstance calls do not demand a writable
// instance.
constexpr std::string_view kPulvoInstanceDescription =
    "live Pulvo instance ID; may be omitted only when exactly one Pulvo "
    "instance is live";
// Used by create, update and set-active, whose work functions resolve the instance with the
// writable flag set.
constexpr std::string_view kWritablePulvoInstanceDescription =
    "writable live Pulvo instance ID; may be omitted only when exactly one "
    "Pulvo instance is "
    "live";

// Tool errors are built with the bridge's error constructor, so a caller sees local and plugin
// errors in the same coded shape.
base::Error Coded(std::string_view code, std::string message) {
  return bridge::MakeError(std::string(code), std::move(message));
}

// For replies that decode but contradict the request or themselves, such as a mismatched ID or an
// inconsistent verdict.
base::Error Protocol(std::string message) {
  return Coded(bridge::kBridgeProtocolError, std::move(message));
}

// Keeps the validator's message but swaps in kInvalidProfileID as the code; callers run it before
// ResolveInstance, so a malformed ID fails without any bridge traffic.
base::Status CheckProfileID(std::string_view id) {
  if (base::Status st = op::ValidateProfileID(id); !st.ok()) {
    return Coded(kInvalidProfileID, st.error().message());
  }
  return base::Ok();
}

// Same pattern as CheckProfileID, coded kExpectedRevisionRequired; update runs it before resolving
// the instance.
base::Status CheckExpectedRevision(std::string_view revision) {
  if (base::Status st = op::ValidateRevision(revision); !st.ok()) {
    return Coded(kExpectedRevisionRequired, st.error().message());
  }
  return base::Ok();
}

// VALIDATION_FAILED with the problems as a compact JSON array.
base::Error ProfileValidationFailed(const std::vector<op::ValidationError>& errors) {
  // If the error list cannot be written, the message falls back to an empty JSON array so the
  // VALIDATION_FAILED code still reaches the caller.
  base::Result<std::string> text = json::Write(json::fields::ToValue(errors));
  return Coded(kValidationFailed, text.ok() ? std::move(text).value() : std::string("[]"));
}

// The strict check; the normalized profile, or VALIDATION_FAILED.
base::Result<op::Profile> NormalizedCandidate(op::Profile profile) {
  // ValidateAndNormalize works on the local copy; the normalized form comes back in
  // checked.profile, and that is what gets returned and later sent.
  op::ValidationResult checked = op::ValidateAndNormalize(&profile);
  if (!checked.valid) return ProfileValidationFailed(checked.errors);
  return std::move(checked.profile);
}

// Lists on one already-resolved instance with an empty ordered-object payload, then decodes the
// reply into a ProfileList.
base::Result<op::ProfileList> ListOn(const base::Context& ctx, const Services& services,
                                     const std::string& instance_id) {
  bridge::DoResult r =
      SendOutputProfileRequest(ctx, services, instance_id, bridge::kPulvoListOutputProfiles,
                               json::Value::MakeOrderedObject());
  // A bridge failure is passed through unchanged with its own code.
  if (!r.ok()) return std::move(r).error();
  return op::DecodeOutputProfileList(r.response());
}

// Moves every field of the decoded mutation into the tool output, including the optional profile.
PulvoOutputProfileMutationOutput MutationOutputOf(op::ProfileMutation m) {
  PulvoOutputProfileMutationOutput out;
  out.instance_id = std::move(m.instance_id);
  out.active_profile_id = std::move(m.active_profile_id);
  out.profile = std::move(m.profile);
  out.content_changed = m.content_changed;
  return out;
}

// The digest of a profile exactly as the tool input holds it.
base::Result<std::string> ProfileDigest(const op::Profile& profile) {
  // Digests the profile as given, before normalization, so the handler's confirmation digest
  // depends only on the tool input.
  return CandidateDigest(op::ToJSON(profile));
}

}  // namespace

// ---------------------------------------------------------------------------
// Input records.

std::vector<mcp::FieldSpec<ListPulvoOutputProfilesInput>> McpFields(
    const ListPulvoOutputProfilesInput*) {
  using In = ListPulvoOutputProfilesInput;
  // An empty pulvoInstanceId is omitted, which lets instance resolution pick the single live
  // Pulvo.
  return {
      mcp::Field("pulvoInstanceId", &In::pulvo_instance_id, kPulvoInstanceDescription,
                 mcp::kOmitEmpty),
  };
}

std::vector<mcp::FieldSpec<GetPulvoOutputProfileInput>> McpFields(
    const GetPulvoOutputProfileInput*) {
  using In = GetPulvoOutputProfileInput;
  // profileId is required; its format is checked later by CheckProfileID, not here.
  return {
      mcp::Field("pulvoInstanceId", &In::pulvo_instance_id, kPulvoInstanceDescription,
                 mcp::kOmitEmpty),
      mcp::Field("profileId", &In::profile_id,
                 "factory or custom profile ID returned by list_pulvo_output_profiles",
                 mcp::kRequired),
  };
}

std::vector<mcp::FieldSpec<ValidatePulvoOutputProfileInput>> McpFields(
    const ValidatePulvoOutputProfileInput*) {
  using In = ValidatePulvoOutputProfileInput;
  // The candidate arrives as a full profile record; the local strict check happens in
  // ValidatePulvoOutputProfile.
  return {
      mcp::Field("pulvoInstanceId", &In::pulvo_instance_id,
                 "compatible live Pulvo instance ID; may be omitted only when "
                 "exactly one "
                 "Pulvo instance is live",
                 mcp::kOmitEmpty),
      mcp::Field("profile", &In::profile, "complete six-lane Pulvo output profile candidate",
                 mcp::kRequired),
  };
}

std::vector<mcp::FieldSpec<CreatePulvoOutputProfileInput>> McpFields(
    const CreatePulvoOutputProfileInput*) {
  using In = CreatePulvoOutputProfileInput;
  // activate is omit-empty, so a false value leaves the key out; only true triggers the
  // confirmation step in the handler.
  return {
      mcp::Field("pulvoInstanceId", &In::pulvo_instance_id, kWritablePulvoInstanceDescription,
                 mcp::kOmitEmpty),
      mcp::Field("profile", &In::profile,
                 "complete custom profile that has passed "
                 "validate_pulvo_output_profile",
                 mcp::kRequired),
      mcp::Field("activate", &In::activate,
                 "activate the new profile in the selected Pulvo instance", mcp::kOmitEmpty),
  };
}

std::vector<mcp::FieldSpec<UpdatePulvoOutputProfileInput>> McpFields(
    const UpdatePulvoOutputProfileInput*) {
  using In = UpdatePulvoOutputProfileInput;
  // expectedRevision is required; UpdatePulvoOutputProfile checks its format and lower-cases it
  // before sending.
  return {
      mcp::Field("pulvoInstanceId", &In::pulvo_instance_id, kWritablePulvoInstanceDescription,
                 mcp::kOmitEmpty),
      mcp::Field("profileId", &In::profile_id,
                 "custom profile ID returned by list_pulvo_output_profiles or "
                 "get_pulvo_output_profile",
                 mcp::kRequired),
      mcp::Field("expectedRevision", &In::expected_revision,
                 "latest SHA-256 profile revision returned by "
                 "list_pulvo_output_profiles or "
                 "get_pulvo_output_profile",
                 mcp::kRequired),
      mcp::Field("profile", &In::profile,
                 "complete replacement profile that has passed "
                 "validate_pulvo_output_profile",
                 mcp::kRequired),
  };
}

std::vector<mcp::FieldSpec<SetPulvoActiveOutputProfileInput>> McpFields(
    const SetPulvoActiveOutputProfileInput*) {
  using In = SetPulvoActiveOutputProfileInput;
  // The only input besides the instance is the target profile ID.
  return {
      mcp::Field("pulvoInstanceId", &In::pulvo_instance_id, kWritablePulvoInstanceDescription,
                 mcp::kOmitEmpty),
      mcp::Field("profileId", &In::profile_id,
                 "existing factory or custom profile ID returned by "
                 "list_pulvo_output_profiles",
                 mcp::kRequired),
  };
}

// ---------------------------------------------------------------------------
// Output records.

json::Value ToJSON(const PulvoOutputProfilesOutput& o) {
  // Serializes through the field table above, which sets key order and which keys may be left out.
  return json::fields::TableOf<PulvoOutputProfilesOutput>::type::ToValue(o);
}

json::Value ToJSON(const PulvoOutputProfileOutput& o) {
  return json::fields::TableOf<PulvoOutputProfileOutput>::type::ToValue(o);
}

json::Value ToJSON(const PulvoOutputProfileValidationOutput& o) {
  return json::fields::TableOf<PulvoOutputProfileValidationOutput>::type::ToValue(o);
}

json::Value ToJSON(const PulvoOutputProfileMutationOutput& o) {
  return json::fields::TableOf<PulvoOutputProfileMutationOutput>::type::ToValue(o);
}

// ---------------------------------------------------------------------------
// Shared steps.

bridge::DoResult SendOutputProfileRequest(const base::Context& ctx, const Services& services,
                                          const std::string& instance_id,
                                          std::string_view operation, const json::Value& payload) {
  // Without a bridge no request is attempted; every tool that reaches this step reports
  // bridge-unavailable instead.
  if (!services.bridge) return BridgeUnavailableError();
  return op::DoOutputProfileRequest(ctx, *services.bridge, instance_id, operation, payload);
}

base::Result<std::vector<op::InstanceProfileState>> ListPulvoProfileStates(
    const base::Context& ctx, const Services& services) {
  if (!services.bridge) return BridgeUnavailableError();
  // The registry pointer is captured by value in the filter below, so the lambda does not hold the
  // shared_ptr itself.
  const projects::AdapterRegistry* registry = services.adapter_registry.get();
  return op::ListLivePulvoOutputProfileStates(
      ctx, *services.bridge, [registry](std::string_view product) {
        return registry != nullptr && registry->Adapter(product).ok();
      });
}

base::Result<ProfileActivationContext> PulvoProfileActivationContext(const base::Context& ctx,
                                                                     std::string_view instance_id,
                                                                     std::string_view profile_id,
                                                                     const Services& services) {
  // Resolved as writable, as update requires, so a read-only instance fails here before any
  // listing.
  ASSIGN_OR_RETURN(bridge::Presence selected,
                   ResolveInstance(ctx, instance_id, kPulvo, true, services));
  // States of all live Pulvo instances, not only the selected one.
  ASSIGN_OR_RETURN(std::vector<op::InstanceProfileState> states,
                   ListPulvoProfileStates(ctx, services));
  ProfileActivationContext out;
  out.selected_instance_id = std::move(selected.instance_id);
  // Collects every live instance, the selected one included, whose active profile is the target.
  // Example: states a:x, b:y, c:x with profile x gives [a, c].
  for (const op::InstanceProfileState& s : states) {
    if (s.active_profile_id == profile_id)
      out.active_instance_ids.push_back(s.instance.instance_id);
  }
  // Sorting gives the same list for the same set whatever order the listing returned, which keeps
  // the confirmation's affected IDs stable.
  std::sort(out.active_instance_ids.begin(), out.active_instance_ids.end());
  return out;
}

base::Result<ActiveProfileChange> PulvoActiveProfileChange(const base::Context& ctx,
                                                           std::string_view instance_id,
                                                           std::string_view profile_id,
                                                           const Services& services) {
  ASSIGN_OR_RETURN(bridge::Presence selected,
                   ResolveInstance(ctx, instance_id, kPulvo, true, services));
  // Reads the selected instance's list so existence and the current active profile come from one
  // reply.
  ASSIGN_OR_RETURN(op::ProfileList list, ListOn(ctx, services, selected.instance_id));
  // An unknown ID fails here with kOutputProfileNotFound before any confirmation is asked.
  if (list.Find(std::string(profile_id)) == nullptr) {
    return Coded(kOutputProfileNotFound,
                 "output profile does not exist in the selected Pulvo instance");
  }
  ActiveProfileChange out;
  out.selected_instance_id = std::move(selected.instance_id);
  // Example: active "factory_acoustic" and requested "factory_acoustic" gives changes false, so
  // the handler skips confirmation.
  out.changes = profile_id != list.active_profile_id;
  // Moved only after the comparison above; moving first would compare against a moved-from string.
  out.current_profile_id = std::move(list.active_profile_id);
  return out;
}

// ---------------------------------------------------------------------------
// Work.

base::Result<PulvoOutputProfilesOutput> ListPulvoOutputProfiles(const base::Context& ctx,
                                                                std::string_view instance_id,
                                                                const Services& services) {
  // The false flag means a read-only instance may be listed.
  ASSIGN_OR_RETURN(bridge::Presence selected,
                   ResolveInstance(ctx, instance_id, kPulvo, false, services));
  ASSIGN_OR_RETURN(op::ProfileList list, ListOn(ctx, services, selected.instance_id));
  PulvoOutputProfilesOutput out;
  out.instance = std::move(selected);
  out.active_profile_id = std::move(list.active_profile_id);
  out.profiles = std::move(list.profiles);
  return out;
}

base::Result<PulvoOutputProfileOutput> GetPulvoOutputProfile(const base::Context& ctx,
                                                             std::string_view instance_id,
                                                             std::string_view profile_id,
                                                             const Services& services) {
  // ID format is checked before resolving, so bad input costs no bridge call.
  TRY(CheckProfileID(profile_id));
  ASSIGN_OR_RETURN(bridge::Presence selected,
                   ResolveInstance(ctx, instance_id, kPulvo, false, services));
  bridge::DoResult r =
      SendOutputProfileRequest(ctx, services, selected.instance_id, bridge::kPulvoGetOutputProfile,
                               ToJSON(op::SetActivePayload{.profile_id = std::string(profile_id)}));
  if (!r.ok()) return std::move(r).error();
  PulvoOutputProfileOutput out;
  // The reply is decoded, then checked as a full record before use.
  TRY(op::DecodeResponsePayload(r.response().payload, &out.profile));
  TRY(op::ValidateOutputProfileRecord(&out.profile));
  // Guards against a plugin answering with a different profile than the one asked for.
  if (out.profile.profile_id != profile_id) {
    return Protocol("returned profileId does not match the request");
  }
  out.instance = std::move(selected);
  return out;
}

base::Result<PulvoOutputProfileValidationOutput> ValidatePulvoOutputProfile(
    const base::Context& ctx, std::string_view instance_id, op::Profile profile,
    const Services& services) {
  ASSIGN_OR_RETURN(bridge::Presence selected,
                   ResolveInstance(ctx, instance_id, kPulvo, false, services));
  PulvoOutputProfileValidationOutput out;
  out.instance_id = selected.instance_id;
  // Local strict check first; a profile failing it is reported with local errors and the plugin is
  // never contacted.
  op::ValidationResult checked = op::ValidateAndNormalize(&profile);
  if (!checked.valid) {
    out.errors = std::move(checked.errors);
    return out;
  }
  // Only the normalized profile is sent for the plugin's own verdict.
  bridge::DoResult r = SendOutputProfileRequest(
      ctx, services, selected.instance_id, bridge::kPulvoValidateOutputProfile,
      ToJSON(op::ValidatePayload{std::move(checked.profile)}));
  if (!r.ok()) return std::move(r).error();
  op::ValidationPayload verdict;
  TRY(op::DecodeResponsePayload(r.response().payload, &verdict));
  // A plugin verdict must be consistent: valid with errors, or invalid with none, is treated as a
  // protocol error rather than passed on.
  if (verdict.valid && !verdict.errors.empty()) {
    return Protocol("valid profile response contains validation errors");
  }
  if (!verdict.valid && verdict.errors.empty()) {
    return Protocol("invalid profile response omitted validation errors");
  }
  out.valid = verdict.valid;
  out.errors = std::move(verdict.errors);
  return out;
}

base::Result<PulvoOutputProfileMutationOutput> CreatePulvoOutputProfile(
    const base::Context& ctx, std::string_view instance_id, op::Profile profile, bool activate,
    const Services& services) {
  ASSIGN_OR_RETURN(bridge::Presence selected,
                   ResolveInstance(ctx, instance_id, kPulvo, true, services));
  // Local normalization runs after instance resolution; a failure returns VALIDATION_FAILED with
  // nothing sent.
  ASSIGN_OR_RETURN(op::Profile normalized, NormalizedCandidate(std::move(profile)));
  bridge::DoResult r = SendOutputProfileRequest(
      ctx, services, selected.instance_id, bridge::kPulvoCreateOutputProfile,
      ToJSON(op::CreatePayload{std::move(normalized), activate}));
  if (!r.ok()) return std::move(r).error();
  // An empty ID is passed where update passes the requested one, since the request gave no profile
  // ID to compare.
  ASSIGN_OR_RETURN(op::ProfileMutation m,
                   op::DecodeOutputProfileMutation(selected.instance_id, "", r.response()));
  // Create requires the new profile in the reply and its active flag to equal the activate
  // request.
  if (!m.profile) return Protocol("create response omitted the created profile");
  if (m.profile->is_active != activate) {
    return Protocol("create response activation state does not match the request");
  }
  return MutationOutputOf(std::move(m));
}

base::Result<PulvoOutputProfileMutationOutput> UpdatePulvoOutputProfile(
    const base::Context& ctx, std::string_view instance_id, std::string_view profile_id,
    std::string_view expected_revision, op::Profile profile, const Services& services) {
  TRY(CheckProfileID(profile_id));
  TRY(CheckExpectedRevision(expected_revision));
  ASSIGN_OR_RETURN(bridge::Presence selected,
                   ResolveInstance(ctx, instance_id, kPulvo, true, services));
  ASSIGN_OR_RETURN(op::Profile normalized, NormalizedCandidate(std::move(profile)));
  bridge::DoResult r = SendOutputProfileRequest(
      ctx, services, selected.instance_id, bridge::kPulvoUpdateOutputProfile,
      ToJSON(op::UpdatePayload{std::string(profile_id), base::ToLowerASCII(expected_revision),
                               std::move(normalized)}));
  if (!r.ok()) return std::move(r).error();
  ASSIGN_OR_RETURN(op::ProfileMutation m,
                   op::DecodeOutputProfileMutation(selected.instance_id, profile_id, r.response()));
  // Update needs the replaced profile in the reply; unlike create, no activation check applies.
  if (!m.profile) return Protocol("update response omitted the updated profile");
  return MutationOutputOf(std::move(m));
}

base::Result<PulvoOutputProfileMutationOutput> SetPulvoActiveOutputProfile(
    const base::Context& ctx, std::string_view instance_id, std::string_view profile_id,
    const Services& services) {
  TRY(CheckProfileID(profile_id));
  ASSIGN_OR_RETURN(bridge::Presence selected,
                   ResolveInstance(ctx, instance_id, kPulvo, true, services));
  bridge::DoResult r = SendOutputProfileRequest(
      ctx, services, selected.instance_id, bridge::kPulvoSetActiveOutputProfile,
      ToJSON(op::SetActivePayload{.profile_id = std::string(profile_id)}));
  if (!r.ok()) return std::move(r).error();
  ASSIGN_OR_RETURN(op::ProfileMutation m,
                   op::DecodeOutputProfileMutation(selected.instance_id, "", r.response()));
  // The reply's active profile must equal the requested one, otherwise the change is reported as a
  // protocol error.
  if (m.active_profile_id != profile_id) {
    return Protocol("active profile response does not match the request");
  }
  return MutationOutputOf(std::move(m));
}

// ---------------------------------------------------------------------------
// Handlers.

mcp::ToolReturn<PulvoOutputProfilesOutput> ListPulvoOutputProfilesTool(
    const base::Context& ctx, const mcp::CallToolRequest& /*request*/, const Services& services,
    ListPulvoOutputProfilesInput input) {
  // Read-only tools need no confirmation and call the work function directly.
  return ListPulvoOutputProfiles(ctx, input.pulvo_instance_id, services);
}

mcp::ToolReturn<PulvoOutputProfileOutput> GetPulvoOutputProfileTool(
    const base::Context& ctx, const mcp::CallToolRequest& /*request*/, const Services& services,
    GetPulvoOutputProfileInput input) {
  return GetPulvoOutputProfile(ctx, input.pulvo_instance_id, input.profile_id, services);
}

mcp::ToolReturn<PulvoOutputProfileValidationOutput> ValidatePulvoOutputProfileTool(
    const base::Context& ctx, const mcp::CallToolRequest& /*request*/, const Services& services,
    ValidatePulvoOutputProfileInput input) {
  return ValidatePulvoOutputProfile(ctx, input.pulvo_instance_id, std::move(input.profile),
                                    services);
}

mcp::ToolReturn<PulvoOutputProfileMutationOutput> CreatePulvoOutputProfileTool(
    const base::Context& ctx, const mcp::CallToolRequest& request, const Services& services,
    CreatePulvoOutputProfileInput input) {
  // Only create-and-activate is confirmed; a plain create goes straight to the work function.
  if (input.activate) {
    // Resolved here so an omitted instance ID becomes a concrete one in the target IDs; the work
    // function resolves again when it runs.
    ASSIGN_OR_RETURN(bridge::Presence selected,
                     ResolveInstance(ctx, input.pulvo_instance_id, kPulvo, true, services));
    // The digest ties the confirmation to this exact profile; a different candidate gives a
    // different digest.
    ASSIGN_OR_RETURN(std::string digest, ProfileDigest(input.profile));
    ProtectedOperation protected_op{
        .operation = "create_pulvo_output_profile",
        .target_ids = NormalizedIDs({selected.instance_id}),
        .expected_revision = "",
        .candidate_digest = std::move(digest),
        .affected_instance_ids = {},
        .summary = "Create and immediately activate this Pulvo MIDI output profile?"};
    // An error is returned as is, and a present value is returned in place of the work, for
    // example a request for approval. Only an empty result lets the create run.
    auto asked = RequireConfirmation(request, services, protected_op);
    if (!asked.ok()) return std::move(asked).error();
    if (asked.value().has_value()) return *std::move(asked).value();
  }
  return CreatePulvoOutputProfile(ctx, input.pulvo_instance_id, std::move(input.profile),
                                  input.activate, services);
}

mcp::ToolReturn<PulvoOutputProfileMutationOutput> UpdatePulvoOutputProfileTool(
    const base::Context& ctx, const mcp::CallToolRequest& request, const Services& services,
    UpdatePulvoOutputProfileInput input) {
  // Update is confirmed only when the target profile is active somewhere, since only then does
  // replacing it change live output.
  ASSIGN_OR_RETURN(
      ProfileActivationContext where,
      PulvoProfileActivationContext(ctx, input.pulvo_instance_id, input.profile_id, services));
  if (!where.active_instance_ids.empty()) {
    ASSIGN_OR_RETURN(std::string digest, ProfileDigest(input.profile));
    // Captured before the ID list is moved into the operation, because the summary needs the count
    // afterwards. Example: two instances give "on 2 live instance(s)?".
    const size_t count = where.active_instance_ids.size();
    ProtectedOperation protected_op{
        .operation = "update_pulvo_output_profile",
        .target_ids = NormalizedIDs({where.selected_instance_id, input.profile_id}),
        .expected_revision = input.expected_revision,
        .candidate_digest = std::move(digest),
        .affected_instance_ids = std::move(where.active_instance_ids),
        .summary = "Update active Pulvo output profile " + base::Quote(input.profile_id) + " on " +
                   std::to_string(count) + " live instance(s)?"};
    // Same three outcomes as in create: error, answer returned in place of the work, or proceed.
    auto asked = RequireConfirmation(request, services, protected_op);
    if (!asked.ok()) return std::move(asked).error();
    if (asked.value().has_value()) return *std::move(asked).value();
  }
  return UpdatePulvoOutputProfile(ctx, input.pulvo_instance_id, input.profile_id,
                                  input.expected_revision, std::move(input.profile), services);
}

mcp::ToolReturn<PulvoOutputProfileMutationOutput> SetPulvoActiveOutputProfileTool(
    const base::Context& ctx, const mcp::CallToolRequest& request, const Services& services,
    SetPulvoActiveOutputProfileInput input) {
  // Existence and the current active profile are read first, so an unknown ID fails before any
  // confirmation.
  ASSIGN_OR_RETURN(
      ActiveProfileChange change,
      PulvoActiveProfileChange(ctx, input.pulvo_instance_id, input.profile_id, services));
  // Re-selecting the profile that is already active skips confirmation and still sends the
  // set-active request.
  if (change.changes) {
    ProtectedOperation protected_op{
        .operation = "set_pulvo_active_output_profile",
        .target_ids = NormalizedIDs({change.selected_instance_id, input.profile_id}),
        .expected_revision = "",
        .candidate_digest = "",
        .affected_instance_ids = {},
        .summary = "Change the active Pulvo output profile from " +
                   base::Quote(change.current_profile_id) + " to " + base::Quote(input.profile_id) +
                   "?"};
    auto asked = RequireConfirmation(request, services, protected_op);
    if (!asked.ok()) return std::move(asked).error();
    if (asked.value().has_value()) return *std::move(asked).value();
  }
  // The work function resolves the instance again and checks that the reply's active ID matches.
  return SetPulvoActiveOutputProfile(ctx, input.pulvo_instance_id, input.profile_id, services);
}

// ---------------------------------------------------------------------------
// Registrations.

void RegisterListPulvoOutputProfilesTool(mcp::Server& server, const Services& services) {
  // Read-only annotations go on list, get and validate; create is additive; update and set-active
  // are marked destructive.
  RegisterTool<ListPulvoOutputProfilesInput>(
      server, services,
      {"list_pulvo_output_profiles", "List Pulvo output profiles",
       "List factory and custom MIDI output profiles from one live Pulvo "
       "instance, including "
       "active, read-only, and revision state. For a new Bitwig Drum Machine "
       "kit, read one of "
       "the three bases: Bitwig - Acoustic (bitwig_drum_machine_acoustic), "
       "Bitwig - Legendary "
       "(bitwig_drum_machine_legendary), or Bitwig - Electronic "
       "(bitwig_drum_machine); older "
       "Pulvo versions may offer fewer. Preserve existing personal and exact "
       "preset kits; the "
       "eight older Ludwig/Legend definitions keep their IDs and mappings. The "
       "bases are "
       "provisional conventions: Legendary starts Drum 1 on tom 44 and Drum 2 "
       "on cymbal 43, "
       "but Legend 808 Normal has a kick at 44 and toms at 52-55, and Legend "
       "606 Normal/Multi "
       "has no pads at 40-42 or 46-47. Let the user audition and adjust sounds "
       "in the kit "
       "editor, then save a custom copy; some pads may be empty or serve a "
       "different role.",
       ReadOnlyToolAnnotations()},
      &ListPulvoOutputProfilesTool);
}

void RegisterGetPulvoOutputProfileTool(mcp::Server& server, const Services& services) {
  // Registered with read-only annotations and bound to GetPulvoOutputProfileTool.
  RegisterTool<GetPulvoOutputProfileInput>(
      server, services,
      {"get_pulvo_output_profile", "Get one Pulvo output profile",
       "Read one complete Pulvo MIDI output profile and its revision from a "
       "live Pulvo "
       "instance.",
       ReadOnlyToolAnnotations()},
      &GetPulvoOutputProfileTool);
}

void RegisterValidatePulvoOutputProfileTool(mcp::Server& server, const Services& services) {
  // Read-only even though it contacts a live instance, since it only asks for a verdict.
  RegisterTool<ValidatePulvoOutputProfileInput>(
      server, services,
      {"validate_pulvo_output_profile", "Validate a Pulvo output profile",
       "Validate a complete six-lane Pulvo MIDI output profile locally and "
       "with one "
       "compatible live Pulvo instance.",
       ReadOnlyToolAnnotations()},
      &ValidatePulvoOutputProfileTool);
}

void RegisterCreatePulvoOutputProfileTool(mcp::Server& server, const Services& services) {
  // Additive annotations; the create handler asks for confirmation only when activate is true.
  RegisterTool<CreatePulvoOutputProfileInput>(
      server, services,
      {"create_pulvo_output_profile", "Create a Pulvo output profile",
       "Create a validated custom Pulvo MIDI output profile and optionally "
       "activate it in the "
       "selected instance. When adapting a base or kit from a photo, read it "
       "first, change "
       "only assignments supported by visible or established evidence, and "
       "report retained "
       "defaults as unverified. For a complete kit from a photo, screenshot, "
       "or preset, build "
       "an evidence table of absolute MIDI notes, visible names, roles, "
       "channels and sources; "
       "never guess notes from pad position or an unverified octave "
       "convention, and ask only "
       "for missing evidence. Give D1/D2 the same ordered notes and labels "
       "with independent "
       "defaults and channels, one channel per lane. Read existing profiles "
       "and active state, "
       "validate the complete candidate, create with activate:false, then "
       "verify the "
       "returned profile, revision, and unchanged active profile. This maps an "
       "existing "
       "instrument, not its audio or native DAW preset.",
       AdditiveToolAnnotations()},
      &CreatePulvoOutputProfileTool);
}

void RegisterUpdatePulvoOutputProfileTool(mcp::Server& server, const Services& services) {
  // Destructive annotations; the update handler asks for confirmation only when the profile is
  // active on a live instance.
  RegisterTool<UpdatePulvoOutputProfileInput>(
      server, services,
      {"update_pulvo_output_profile", "Update a Pulvo output profile",
       "Replace one complete custom Pulvo output profile using its required "
       "revision; "
       "factory profiles remain read-only.",
       DestructiveToolAnnotations()},
      &UpdatePulvoOutputProfileTool);
}

void RegisterSetPulvoActiveOutputProfileTool(mcp::Server& server, const Services& services) {
  // Destructive annotations; the handler asks for confirmation only when the active profile would
  // change.
  RegisterTool<SetPulvoActiveOutputProfileInput>(
      server, services,
      {"set_pulvo_active_output_profile", "Set the active Pulvo output profile",
       "Select an existing factory or custom output profile for one live Pulvo "
       "instance.",
       DestructiveToolAnnotations()},
      &SetPulvoActiveOutputProfileTool);
}

}  // namespace tervak::server
