/*
 * Builds the JSON request bodies of the output-profile bridge operations, and decodes and checks
 * the plugin's answers. Request structs become json::Value through the field tables below.
 * EncodeOutputProfilePayload turns a value into compact text with a size cap, and
 * DoOutputProfileRequest sends it through bridge::Service::Do. Answers pass through DecodePayload,
 * which strictly decodes one JSON value, and then through the record and active-identifier checks,
 * which turn each mismatch into a BRIDGE_PROTOCOL_ERROR. ListLivePulvoOutputProfileStates runs
 * listing, request, decode and check for each matching live instance in turn.
 */
#include "outputprofiles/exchange.h"

#include <algorithm>
#include <utility>

#include "base/strings.h"
#include "json/fields.h"
#include "json/lexer.h"
#include "json/reader.h"
#include "json/writer.h"

// The payloads' fields in their JSON order; the set-active flags and a delete's replacement are
// written only when set.
namespace tervak::json::fields {

// When both flags are true they come out in this table's order:
// {"profileId":...,"preserveForRollback":true,"restoreSavedNoteLayers":true}.
template <>
struct TableOf<outputprofiles::SetActivePayload> {
  using P = outputprofiles::SetActivePayload;
  using type =
      Table<Field<"profileId", &P::profile_id>,
            Field<"preserveForRollback", &P::preserve_for_rollback, Emit::kWhenPresent>,
            Field<"restoreSavedNoteLayers", &P::restore_saved_note_layers, Emit::kWhenPresent>>;
};

template <>
struct TableOf<outputprofiles::ValidatePayload> {
  using type = Table<Field<"profile", &outputprofiles::ValidatePayload::profile>>;
};

template <>
struct TableOf<outputprofiles::CreatePayload> {
  using P = outputprofiles::CreatePayload;
  using type = Table<Field<"profile", &P::profile>, Field<"activate", &P::activate>>;
};

template <>
struct TableOf<outputprofiles::UpdatePayload> {
  using P = outputprofiles::UpdatePayload;
  using type =
      Table<Field<"profileId", &P::profile_id>, Field<"expectedRevision", &P::expected_revision>,
            Field<"profile", &P::profile>>;
};

template <>
struct TableOf<outputprofiles::DeletePayload> {
  using P = outputprofiles::DeletePayload;
  using type =
      Table<Field<"profileId", &P::profile_id>, Field<"expectedRevision", &P::expected_revision>,
            Field<"replacementProfileId", &P::replacement_profile_id, Emit::kWhenPresent>>;
};

template <>
struct TableOf<outputprofiles::ListPayload> {
  using P = outputprofiles::ListPayload;
  using type =
      Table<Field<"activeProfileId", &P::active_profile_id>, Field<"profiles", &P::profiles>>;
};

template <>
struct TableOf<outputprofiles::ValidationPayload> {
  using P = outputprofiles::ValidationPayload;
  using type = Table<Field<"valid", &P::valid>, Field<"errors", &P::errors>>;
};

template <>
struct TableOf<outputprofiles::MutationPayload> {
  using P = outputprofiles::MutationPayload;
  using type = Table<Field<"activeProfileId", &P::active_profile_id>, Field<"profile", &P::profile>,
                     Field<"contentChanged", &P::content_changed>>;
};

template <>
struct TableOf<outputprofiles::DeleteResult> {
  using R = outputprofiles::DeleteResult;
  using type =
      Table<Field<"activeProfileId", &R::active_profile_id>, Field<"profileId", &R::profile_id>,
            Field<"deleted", &R::deleted>, Field<"contentChanged", &R::content_changed>>;
};

}  // namespace tervak::json::fields

namespace tervak::outputprofiles {

namespace {

// Shorthand for T's field table; it compiles only for types with a TableOf specialization above.
template <class T>
using FieldsOf = typename json::fields::TableOf<T>::type;

// Prefixes the message with the bridge's protocol-error code, so callers see
// "BRIDGE_PROTOCOL_ERROR: <message>", as the tests expect.
base::Error Protocol(std::string message) {
  return bridge::MakeError(std::string(bridge::kBridgeProtocolError), std::move(message));
}

// Decodes exactly one JSON value strictly into target. Errors rank as follows: size, then the
// first value's syntax, then undeclared or mistyped keys, and trailing content last. A payload
// that is both wrongly keyed and followed by more JSON therefore reports the key.
template <class T>
base::Status DecodePayload(std::string_view payload, T* target) {
  *target = T{};
  // The limit is inclusive: a payload of exactly kMaxPayloadBytes bytes is parsed, and one byte
  // more is refused without parsing.
  if (payload.empty() || payload.size() > kMaxPayloadBytes) {
    return Protocol("response payload is empty or too large");
  }
  base::Result<json::Value> value = json::Parse(payload);
  bool trailing = false;
  if (!value.ok()) {
    // The reader refuses anything after the value. When something does
    // follow it (as far as the lexer sees), the first value is still
    // decoded on its own first, so a bad value is reported as such.
    const size_t start = json::SkipSpace(payload, 0);
    // For "{} x" the value starts at 0 and ends at 2. SkipSpace from 2 stops at the x at 3, not at
    // the size 4, so trailing is set and only "{}" is parsed again. For a payload of only spaces,
    // start equals the size and end stays there, so nothing trails and the first parse error
    // stands; the min keeps end within the payload.
    const size_t end =
        start == payload.size() ? start : std::min(json::ValueEnd(payload, start), payload.size());
    trailing = json::SkipSpace(payload, end) != payload.size();
    if (trailing) value = json::Parse(payload.substr(0, end));
    // A truncated value such as {"activeProfileId": has nothing after it, so it keeps the reader's
    // "unexpected end of JSON input".
    if (!value.ok()) {
      return Protocol("decode response payload: " + value.error().text());
    }
  }
  // strict makes any key the target does not declare an error ("json: unknown field ..."). This
  // runs before the trailing check, which is why a wrongly keyed first value outranks trailing
  // JSON.
  if (base::Status st = json::Decode(*value, target, json::DecodeOptions{.strict = true});
      !st.ok()) {
    return Protocol("decode response payload: " + st.error().text());
  }
  // Reached only when the first value decoded cleanly, so target holds that value's fields even
  // though the call fails.
  if (trailing) return Protocol("response payload contains trailing JSON");
  return base::Ok();
}

}  // namespace

// ---------------------------------------------------------------------------
// Request payloads.

json::Value ToJSON(const SetActivePayload& p) { return FieldsOf<SetActivePayload>::ToValue(p); }
json::Value ToJSON(const ValidatePayload& p) { return FieldsOf<ValidatePayload>::ToValue(p); }
json::Value ToJSON(const CreatePayload& p) { return FieldsOf<CreatePayload>::ToValue(p); }
json::Value ToJSON(const UpdatePayload& p) { return FieldsOf<UpdatePayload>::ToValue(p); }
json::Value ToJSON(const DeletePayload& p) { return FieldsOf<DeletePayload>::ToValue(p); }

// ---------------------------------------------------------------------------
// Response payloads.

base::Status DecodeInto(const json::Value& v, const json::DecodeOptions& o, const std::string& path,
                        ListPayload* out) {
  // Each DecodeInto hands its struct to the field table and passes the options and path prefix
  // through, so strictness and locations such as "in profiles[0]" reach nested records.
  return FieldsOf<ListPayload>::Decode(v, o, path, out);
}
base::Status DecodeInto(const json::Value& v, const json::DecodeOptions& o, const std::string& path,
                        ValidationPayload* out) {
  return FieldsOf<ValidationPayload>::Decode(v, o, path, out);
}
base::Status DecodeInto(const json::Value& v, const json::DecodeOptions& o, const std::string& path,
                        MutationPayload* out) {
  return FieldsOf<MutationPayload>::Decode(v, o, path, out);
}
base::Status DecodeInto(const json::Value& v, const json::DecodeOptions& o, const std::string& path,
                        DeleteResult* out) {
  return FieldsOf<DeleteResult>::Decode(v, o, path, out);
}

// ---------------------------------------------------------------------------
// Sending.

base::Result<std::string> EncodeOutputProfilePayload(const json::Value& payload) {
  // The size is checked on the written compact text, so the limit counts the exact bytes that
  // would go to the bridge.
  base::Result<std::string> bytes = json::Write(payload);
  if (!bytes.ok()) {
    return bridge::MakeError(std::string(kInvalidOutputProfilePayload), bytes.error().text());
  }
  if (bytes->size() > kMaxPayloadBytes) {
    return bridge::MakeError(
        std::string(bridge::kMessageTooLarge),
        "output profile payload exceeds " + std::to_string(kMaxPayloadBytes) + " bytes");
  }
  return bytes;
}

bridge::DoResult DoOutputProfileRequest(const base::Context& ctx, const bridge::Service& bridge,
                                        const std::string& instance_id, std::string_view operation,
                                        const json::Value& payload) {
  // Encoding comes before the request is built, so a payload that is too large or cannot be
  // written returns here without calling Do.
  base::Result<std::string> bytes = EncodeOutputProfilePayload(payload);
  if (!bytes.ok()) return std::move(bytes).error();
  bridge::Request request;
  request.operation = std::string(operation);
  request.payload = std::move(bytes).value();
  return bridge.Do(ctx, instance_id, request);
}

// ---------------------------------------------------------------------------
// Decoding and checks.

base::Status DecodeResponsePayload(std::string_view payload, ListPayload* target) {
  return DecodePayload(payload, target);
}
base::Status DecodeResponsePayload(std::string_view payload, ValidationPayload* target) {
  return DecodePayload(payload, target);
}
base::Status DecodeResponsePayload(std::string_view payload, MutationPayload* target) {
  return DecodePayload(payload, target);
}
base::Status DecodeResponsePayload(std::string_view payload, DeleteResult* target) {
  return DecodePayload(payload, target);
}
base::Status DecodeResponsePayload(std::string_view payload, Record* target) {
  return DecodePayload(payload, target);
}

// The rule's own message is replaced by this fixed text, unlike record identifiers below, whose
// rule messages are passed on.
base::Status ValidateActiveProfileID(std::string_view id) {
  if (!ValidateProfileID(id).ok()) return Protocol("activeProfileId is invalid");
  return base::Ok();
}

// Checks run in the order identifier, revision, profile and stop at the first failure. A record
// with both a bad identifier and a bad profile therefore reports only the identifier.
base::Status ValidateOutputProfileRecord(Record* record) {
  if (base::Status st = ValidateProfileID(record->profile_id); !st.ok()) {
    // message() rather than text() is wrapped, giving e.g. "BRIDGE_PROTOCOL_ERROR: profileId must
    // contain 1 to 128 characters".
    return Protocol(st.error().message());
  }
  if (base::Status st = ValidateRevision(record->revision); !st.ok()) {
    return Protocol(st.error().message());
  }
  // The lenient check rewrites the lanes with trimmed labels; only those
  // are taken over, the texts stay as the plugin sent them.
  ValidationResult checked = ValidateRecord(&record->profile);
  if (!checked.valid) {
    base::Result<std::string> errors = json::Write(json::fields::ToValue(checked.errors));
    // If the error list itself cannot be written, the message ends right after the colon.
    return Protocol("profile record is invalid: " + (errors.ok() ? *errors : std::string()));
  }
  return base::Ok();
}

// index holds positions into profiles, so it is only right while profiles keeps the order it had
// when index was built. An unknown identifier gives nullptr.
const Record* ProfileList::Find(const std::string& profile_id) const {
  auto it = index.find(profile_id);
  return it == index.end() ? nullptr : &profiles[it->second];
}

base::Result<ProfileList> DecodeOutputProfileList(const bridge::Response& response) {
  ListPayload payload;
  // The steps run decode, active identifier, then each record in list order, so the first bad
  // record ends the decode before later ones are looked at.
  TRY(DecodeResponsePayload(response.payload, &payload));
  TRY(ValidateActiveProfileID(payload.active_profile_id));
  ProfileList out;
  out.active_profile_id = std::move(payload.active_profile_id);
  size_t active = 0;
  for (size_t i = 0; i < payload.profiles.size(); ++i) {
    Record& r = payload.profiles[i];
    TRY(ValidateOutputProfileRecord(&r));
    // This check comes before the active check, so two records that are both named after the
    // active identifier and both marked active fail as duplicates.
    if (out.index.contains(r.profile_id)) {
      return Protocol("profile list contains a duplicate profileId");
    }
    // A record may be active only if activeProfileId names it. The count below then ensures that
    // the named record exists and is marked active.
    if (r.is_active && r.profile_id != out.active_profile_id) {
      return Protocol("active profile metadata is inconsistent");
    }
    // Positions are taken in payload.profiles, which is moved whole into out.profiles after the
    // loop, so they stay correct.
    out.index.emplace(r.profile_id, i);
    if (r.is_active) ++active;
  }
  // Any second active record has already failed as a duplicate, so this rejects lists with no
  // active record, the empty list among them.
  if (active != 1) return Protocol("profile list must contain exactly one active profile");
  out.profiles = std::move(payload.profiles);
  return out;
}

base::Result<ProfileMutation> DecodeOutputProfileMutation(std::string instance_id,
                                                          std::string_view expected_profile_id,
                                                          const bridge::Response& response) {
  MutationPayload payload;
  TRY(DecodeResponsePayload(response.payload, &payload));
  TRY(ValidateActiveProfileID(payload.active_profile_id));
  // An absent or null profile skips every record check, leaving only activeProfileId validated.
  if (payload.profile) {
    Record& r = *payload.profile;
    TRY(ValidateOutputProfileRecord(&r));
    // An empty expected_profile_id turns the identifier match off.
    if (!expected_profile_id.empty() && r.profile_id != expected_profile_id) {
      return Protocol("returned profileId does not match the request");
    }
    // Both directions are checked: with activeProfileId "a", a record "b" marked active fails, and
    // so does a record "a" marked inactive.
    if (r.is_active != (r.profile_id == payload.active_profile_id)) {
      return Protocol("profile active state is inconsistent");
    }
  }
  ProfileMutation out;
  out.instance_id = std::move(instance_id);
  out.active_profile_id = std::move(payload.active_profile_id);
  out.profile = std::move(payload.profile);
  // Either flag is enough: a payload false with an envelope true gives true.
  out.content_changed = payload.content_changed || response.content_changed;
  return out;
}

// ---------------------------------------------------------------------------
// Every live Pulvo instance.

base::Result<std::vector<InstanceProfileState>> ListLivePulvoOutputProfileStates(
    const base::Context& ctx, const bridge::Service& bridge, const KnownProductFunc& known) {
  // A listing error returns unchanged, before any instance is asked.
  ASSIGN_OR_RETURN(std::vector<bridge::Presence> instances, bridge.ListInstances(ctx));
  std::vector<InstanceProfileState> out;
  for (bridge::Presence& p : instances) {
    // The product match ignores case, so "Pulvo" and "pulvo" both pass; known receives the
    // instance's own spelling. Writability is not looked at.
    if (!base::EqualFold(p.product, "Pulvo") || !known(p.product)) continue;
    // The list request carries an empty object, sent as "{}".
    bridge::DoResult r =
        DoOutputProfileRequest(ctx, bridge, p.instance_id, bridge::kPulvoListOutputProfiles,
                               json::Value::MakeOrderedObject());
    // The first instance error ends the call: states already gathered are dropped and later
    // instances are not asked.
    if (!r.ok()) return std::move(r).error();
    ASSIGN_OR_RETURN(ProfileList list, DecodeOutputProfileList(r.response()));
    InstanceProfileState state;
    state.instance = std::move(p);
    state.active_profile_id = std::move(list.active_profile_id);
    for (Record& rec : list.profiles) {
      // The map key is a separate copy, so both the key and the record's own profile_id stay
      // filled after rec is moved in.
      std::string id = rec.profile_id;
      state.profiles_by_id.emplace(std::move(id), std::move(rec));
    }
    out.push_back(std::move(state));
  }
  return out;
}

}  // namespace tervak::outputprofiles
