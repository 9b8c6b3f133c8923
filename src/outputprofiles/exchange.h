// outputprofiles: the bridge exchange of the output-profile operations:
// request payloads in their key order, strict decoding and checking of the
// plugin's answers, and the profile state of every live Pulvo instance.
#ifndef TERVAK_OUTPUTPROFILES_EXCHANGE_H_
#define TERVAK_OUTPUTPROFILES_EXCHANGE_H_

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "bridge/bridge.h"
#include "json/record.h"
#include "json/value.h"
#include "outputprofiles/outputprofiles.h"

namespace tervak::outputprofiles {

// Largest payload sent or accepted, in bytes.
inline constexpr size_t kMaxPayloadBytes = 4194304;

// Codes this exchange raises besides the bridge's.
inline constexpr std::string_view kInvalidOutputProfilePayload = "INVALID_OUTPUT_PROFILE_PAYLOAD";

// ---------------------------------------------------------------------------
// Request payloads. Their JSON keys come in field order.

// get and set-active: {"profileId"}, each flag written only when true.
struct SetActivePayload {
  std::string profile_id;
  bool preserve_for_rollback = false;
  bool restore_saved_note_layers = false;
};
json::Value ToJSON(const SetActivePayload& p);

// {"profile"}
struct ValidatePayload {
  Profile profile;
};
json::Value ToJSON(const ValidatePayload& p);

// {"profile", "activate"}, both always written.
struct CreatePayload {
  Profile profile;
  bool activate = false;
};
json::Value ToJSON(const CreatePayload& p);

// {"profileId", "expectedRevision", "profile"}, all always written; the
// revision as given (callers pass it in lower case).
struct UpdatePayload {
  std::string profile_id;
  std::string expected_revision;
  Profile profile;
};
json::Value ToJSON(const UpdatePayload& p);

// {"profileId", "expectedRevision", "replacementProfileId"}, the last left
// out when empty.
struct DeletePayload {
  std::string profile_id;
  std::string expected_revision;
  std::string replacement_profile_id;
};
json::Value ToJSON(const DeletePayload& p);

// ---------------------------------------------------------------------------
// Response payloads. Every key may be missing and then reads as empty.

struct ListPayload {
  std::string active_profile_id;
  std::vector<Record> profiles;
};
struct ValidationPayload {
  bool valid = false;
  std::vector<ValidationError> errors;
};
struct MutationPayload {
  std::string active_profile_id;
  std::optional<Record> profile;  // absent or null: nullopt
  bool content_changed = false;
};
struct DeleteResult {
  std::string active_profile_id;
  std::string profile_id;
  bool deleted = false;
  bool content_changed = false;
};

base::Status DecodeInto(const json::Value& v, const json::DecodeOptions& o, const std::string& path,
                        ListPayload* out);
base::Status DecodeInto(const json::Value& v, const json::DecodeOptions& o, const std::string& path,
                        ValidationPayload* out);
base::Status DecodeInto(const json::Value& v, const json::DecodeOptions& o, const std::string& path,
                        MutationPayload* out);
base::Status DecodeInto(const json::Value& v, const json::DecodeOptions& o, const std::string& path,
                        DeleteResult* out);

// ---------------------------------------------------------------------------
// Sending.

// The compact JSON of a request payload. INVALID_OUTPUT_PROFILE_PAYLOAD with
// the writer's text when it cannot be written; MESSAGE_TOO_LARGE "output
// profile payload exceeds 4194304 bytes" when it is larger than that.
base::Result<std::string> EncodeOutputProfilePayload(const json::Value& payload);

// One request with only `operation` and `payload` set (Do fills the
// envelope) to the instance. Encoding errors as above; Do's errors,
// the plugin's refusals among them, pass unchanged.
bridge::DoResult DoOutputProfileRequest(const base::Context& ctx, const bridge::Service& bridge,
                                        const std::string& instance_id, std::string_view operation,
                                        const json::Value& payload);

// ---------------------------------------------------------------------------
// Decoding and checks; every failure is BRIDGE_PROTOCOL_ERROR.

// Decodes the payload text of a response into `target` (cleared first),
// refusing keys the record does not declare: "response payload is empty or
// too large", "decode response payload: %v", "response payload contains
// trailing JSON".
base::Status DecodeResponsePayload(std::string_view payload, ListPayload* target);
base::Status DecodeResponsePayload(std::string_view payload, ValidationPayload* target);
base::Status DecodeResponsePayload(std::string_view payload, MutationPayload* target);
base::Status DecodeResponsePayload(std::string_view payload, DeleteResult* target);
base::Status DecodeResponsePayload(std::string_view payload, Record* target);

// "activeProfileId is invalid" unless the identifier passes
// ValidateProfileID.
base::Status ValidateActiveProfileID(std::string_view id);

// Checks a record the plugin returned: its identifier's and revision's
// rule messages, then "profile record is invalid: " and the compact JSON
// array of the lenient problems. Trims the record's labels in place;
// names and descriptions stay as the plugin sent them.
base::Status ValidateOutputProfileRecord(Record* record);

// A decoded list answer: the records in the plugin's order and, by
// identifier, their index in that list.
struct ProfileList {
  std::string active_profile_id;
  std::vector<Record> profiles;
  std::map<std::string, size_t> index;

  const Record* Find(const std::string& profile_id) const;
};
// Decodes and checks a pulvo_list_output_profiles answer: the active
// identifier, each record, "profile list contains a duplicate profileId",
// "active profile metadata is inconsistent", and "profile list must
// contain exactly one active profile".
base::Result<ProfileList> DecodeOutputProfileList(const bridge::Response& response);

// A decoded create, update or set-active answer.
struct ProfileMutation {
  std::string instance_id;
  std::string active_profile_id;
  std::optional<Record> profile;
  // The payload's flag or the response envelope's.
  bool content_changed = false;
};
// Decodes and checks a mutation answer: the active identifier, the record
// when there is one, "returned profileId does not match the request" when
// `expected_profile_id` is not empty and differs, and "profile active
// state is inconsistent" when the record's isActive disagrees with
// activeProfileId.
base::Result<ProfileMutation> DecodeOutputProfileMutation(std::string instance_id,
                                                          std::string_view expected_profile_id,
                                                          const bridge::Response& response);

// ---------------------------------------------------------------------------
// Every live Pulvo instance.

// One live Pulvo instance's profiles, as listed during one call.
struct InstanceProfileState {
  bridge::Presence instance;
  std::string active_profile_id;
  std::map<std::string, Record> profiles_by_id;
};

// Whether the product registry knows a product.
using KnownProductFunc = std::function<bool(std::string_view product)>;

// Lists the live instances and asks each Pulvo one (product compared
// without regard to case, and known to `known`), one after the other in
// listing order, for its profile list, whether it is writable or not.
// The listing's error, and the first instance's request or decoding error,
// end the whole call unchanged.
base::Result<std::vector<InstanceProfileState>> ListLivePulvoOutputProfileStates(
    const base::Context& ctx, const bridge::Service& bridge, const KnownProductFunc& known);

}  // namespace tervak::outputprofiles

#endif  // TERVAK_OUTPUTPROFILES_EXCHANGE_H_
