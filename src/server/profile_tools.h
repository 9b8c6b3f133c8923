// server: the Pulvo output-profile tools (list, get, validate, create,
// update, set active; delete is in server/profile_delete.h), their input
// and output records and the work behind them.
#ifndef TERVAK_SERVER_PROFILE_TOOLS_H_
#define TERVAK_SERVER_PROFILE_TOOLS_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "bridge/bridge.h"
#include "json/value.h"
#include "mcp/protocol.h"
#include "mcp/schema.h"
#include "mcp/server.h"
#include "mcp/tool.h"
#include "outputprofiles/exchange.h"
#include "outputprofiles/outputprofiles.h"
#include "server/server.h"

namespace tervak::outputprofiles {

// Input schemas of the profile records (found by argument-dependent
// lookup); every key is required, lists also accept null.
std::vector<mcp::FieldSpec<InstrumentMapping>> McpFields(const InstrumentMapping*);
std::vector<mcp::FieldSpec<Profile>> McpFields(const Profile*);

}  // namespace tervak::outputprofiles

namespace tervak::server {

// Codes of the output-profile tools.
inline constexpr std::string_view kInvalidProfileID = "INVALID_PROFILE_ID";
inline constexpr std::string_view kExpectedRevisionRequired = "EXPECTED_REVISION_REQUIRED";
inline constexpr std::string_view kOutputProfileNotFound = "OUTPUT_PROFILE_NOT_FOUND";

// The product whose instances keep output profiles.
inline constexpr std::string_view kPulvo = "Pulvo";

// ---------------------------------------------------------------------------
// Input records.

struct ListPulvoOutputProfilesInput {
  std::string pulvo_instance_id;
};
std::vector<mcp::FieldSpec<ListPulvoOutputProfilesInput>> McpFields(
    const ListPulvoOutputProfilesInput*);

struct GetPulvoOutputProfileInput {
  std::string pulvo_instance_id;
  std::string profile_id;
};
std::vector<mcp::FieldSpec<GetPulvoOutputProfileInput>> McpFields(
    const GetPulvoOutputProfileInput*);

struct ValidatePulvoOutputProfileInput {
  std::string pulvo_instance_id;
  outputprofiles::Profile profile;
};
std::vector<mcp::FieldSpec<ValidatePulvoOutputProfileInput>> McpFields(
    const ValidatePulvoOutputProfileInput*);

struct CreatePulvoOutputProfileInput {
  std::string pulvo_instance_id;
  outputprofiles::Profile profile;
  bool activate = false;
};
std::vector<mcp::FieldSpec<CreatePulvoOutputProfileInput>> McpFields(
    const CreatePulvoOutputProfileInput*);

struct UpdatePulvoOutputProfileInput {
  std::string pulvo_instance_id;
  std::string profile_id;
  std::string expected_revision;
  outputprofiles::Profile profile;
};
std::vector<mcp::FieldSpec<UpdatePulvoOutputProfileInput>> McpFields(
    const UpdatePulvoOutputProfileInput*);

struct SetPulvoActiveOutputProfileInput {
  std::string pulvo_instance_id;
  std::string profile_id;
};
std::vector<mcp::FieldSpec<SetPulvoActiveOutputProfileInput>> McpFields(
    const SetPulvoActiveOutputProfileInput*);

// ---------------------------------------------------------------------------
// Output records.

// {"instance", "activeProfileId", "profiles"}; profiles in the plugin's order.
struct PulvoOutputProfilesOutput {
  bridge::Presence instance;
  std::string active_profile_id;
  std::vector<outputprofiles::Record> profiles;
};
json::Value ToJSON(const PulvoOutputProfilesOutput& o);

// {"instance", "profile"}
struct PulvoOutputProfileOutput {
  bridge::Presence instance;
  outputprofiles::Record profile;
};
json::Value ToJSON(const PulvoOutputProfileOutput& o);

// {"instanceId", "valid", "errors"}; errors left out when empty.
struct PulvoOutputProfileValidationOutput {
  std::string instance_id;
  bool valid = false;
  std::vector<outputprofiles::ValidationError> errors;
};
json::Value ToJSON(const PulvoOutputProfileValidationOutput& o);

// {"instanceId", "activeProfileId", "profile", "contentChanged"}; profile
// left out when the plugin returned none.
struct PulvoOutputProfileMutationOutput {
  std::string instance_id;
  std::string active_profile_id;
  std::optional<outputprofiles::Record> profile;
  bool content_changed = false;
};
json::Value ToJSON(const PulvoOutputProfileMutationOutput& o);

// ---------------------------------------------------------------------------
// Shared steps.

// One output-profile request through the services' bridge (BRIDGE_UNAVAILABLE
// without one). The snapshot cache is neither read nor changed: when the
// plugin remaps the lanes' notes for a new active profile or new profile
// content, the document gets a new revision, as for any edit inside the
// plugin, so a cached copy of the old revision never answers for it.
bridge::DoResult SendOutputProfileRequest(const base::Context& ctx, const Services& services,
                                          const std::string& instance_id,
                                          std::string_view operation, const json::Value& payload);

// The profile state of every live Pulvo instance the registry knows.
base::Result<std::vector<outputprofiles::InstanceProfileState>> ListPulvoProfileStates(
    const base::Context& ctx, const Services& services);

// Where a profile is active: the writable selected instance's ID and the
// ascending IDs of the live Pulvo instances whose active profile it is.
struct ProfileActivationContext {
  std::string selected_instance_id;
  std::vector<std::string> active_instance_ids;
};
base::Result<ProfileActivationContext> PulvoProfileActivationContext(const base::Context& ctx,
                                                                     std::string_view instance_id,
                                                                     std::string_view profile_id,
                                                                     const Services& services);

// Whether activating the profile on the writable selected instance changes
// its active profile. OUTPUT_PROFILE_NOT_FOUND "output profile does not
// exist in the selected Pulvo instance" when the instance lacks it.
struct ActiveProfileChange {
  std::string selected_instance_id;
  std::string current_profile_id;
  bool changes = false;
};
base::Result<ActiveProfileChange> PulvoActiveProfileChange(const base::Context& ctx,
                                                           std::string_view instance_id,
                                                           std::string_view profile_id,
                                                           const Services& services);

// ---------------------------------------------------------------------------
// Work (the bodies the handlers run, after any confirmation).

base::Result<PulvoOutputProfilesOutput> ListPulvoOutputProfiles(const base::Context& ctx,
                                                                std::string_view instance_id,
                                                                const Services& services);
// INVALID_PROFILE_ID before anything is resolved; BRIDGE_PROTOCOL_ERROR
// "returned profileId does not match the request".
base::Result<PulvoOutputProfileOutput> GetPulvoOutputProfile(const base::Context& ctx,
                                                             std::string_view instance_id,
                                                             std::string_view profile_id,
                                                             const Services& services);
// A candidate failing the strict rules is answered locally (nothing sent);
// BRIDGE_PROTOCOL_ERROR "valid profile response contains validation
// errors", "invalid profile response omitted validation errors".
base::Result<PulvoOutputProfileValidationOutput> ValidatePulvoOutputProfile(
    const base::Context& ctx, std::string_view instance_id, outputprofiles::Profile profile,
    const Services& services);
// VALIDATION_FAILED; BRIDGE_PROTOCOL_ERROR "create response omitted the
// created profile", "create response activation state does not match the
// request".
base::Result<PulvoOutputProfileMutationOutput> CreatePulvoOutputProfile(
    const base::Context& ctx, std::string_view instance_id, outputprofiles::Profile profile,
    bool activate, const Services& services);
// INVALID_PROFILE_ID, EXPECTED_REVISION_REQUIRED, VALIDATION_FAILED;
// BRIDGE_PROTOCOL_ERROR "update response omitted the updated profile". The
// revision is sent in lower case; the plugin judges it.
base::Result<PulvoOutputProfileMutationOutput> UpdatePulvoOutputProfile(
    const base::Context& ctx, std::string_view instance_id, std::string_view profile_id,
    std::string_view expected_revision, outputprofiles::Profile profile, const Services& services);
// INVALID_PROFILE_ID; BRIDGE_PROTOCOL_ERROR "active profile response does
// not match the request".
base::Result<PulvoOutputProfileMutationOutput> SetPulvoActiveOutputProfile(
    const base::Context& ctx, std::string_view instance_id, std::string_view profile_id,
    const Services& services);

// ---------------------------------------------------------------------------
// Handlers and registrations.

mcp::ToolReturn<PulvoOutputProfilesOutput> ListPulvoOutputProfilesTool(
    const base::Context& ctx, const mcp::CallToolRequest& request, const Services& services,
    ListPulvoOutputProfilesInput input);
mcp::ToolReturn<PulvoOutputProfileOutput> GetPulvoOutputProfileTool(
    const base::Context& ctx, const mcp::CallToolRequest& request, const Services& services,
    GetPulvoOutputProfileInput input);
mcp::ToolReturn<PulvoOutputProfileValidationOutput> ValidatePulvoOutputProfileTool(
    const base::Context& ctx, const mcp::CallToolRequest& request, const Services& services,
    ValidatePulvoOutputProfileInput input);
// Asks for confirmation first when `activate` is set.
mcp::ToolReturn<PulvoOutputProfileMutationOutput> CreatePulvoOutputProfileTool(
    const base::Context& ctx, const mcp::CallToolRequest& request, const Services& services,
    CreatePulvoOutputProfileInput input);
// Asks for confirmation first when the profile is active in any live Pulvo
// instance.
mcp::ToolReturn<PulvoOutputProfileMutationOutput> UpdatePulvoOutputProfileTool(
    const base::Context& ctx, const mcp::CallToolRequest& request, const Services& services,
    UpdatePulvoOutputProfileInput input);
// Asks for confirmation first when the active profile would change.
mcp::ToolReturn<PulvoOutputProfileMutationOutput> SetPulvoActiveOutputProfileTool(
    const base::Context& ctx, const mcp::CallToolRequest& request, const Services& services,
    SetPulvoActiveOutputProfileInput input);

void RegisterListPulvoOutputProfilesTool(mcp::Server& server, const Services& services);
void RegisterGetPulvoOutputProfileTool(mcp::Server& server, const Services& services);
void RegisterValidatePulvoOutputProfileTool(mcp::Server& server, const Services& services);
void RegisterCreatePulvoOutputProfileTool(mcp::Server& server, const Services& services);
void RegisterUpdatePulvoOutputProfileTool(mcp::Server& server, const Services& services);
void RegisterSetPulvoActiveOutputProfileTool(mcp::Server& server, const Services& services);

}  // namespace tervak::server

#endif  // TERVAK_SERVER_PROFILE_TOOLS_H_
