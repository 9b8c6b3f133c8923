/*
 * Encodes bridge requests into a single compact JSON line, decodes responses, presence records and
 * transaction status from parsed JSON values, and builds coded errors that carry candidate
 * presences. Requests are written by hand in a fixed member order, and AppendRaw splices in the
 * raw project and payload texts after checking and compacting them. Decoding maps member names to
 * fields through json::DecodeObject. Raw members are first caught in json::RawMember holders and
 * then moved into string fields by StoreRaw. MakeError keeps the candidates twice: as JSON text
 * for the error message and as an attachment that CandidatesOf hands back.
 */
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/crypto.h"
#include "bridge/bridge.h"
#include "bridge/internal.h"
#include "json/raw_text.h"
#include "json/reader.h"
#include "json/record.h"
#include "json/writer.h"

namespace tervak::bridge {
namespace {

// The allow-list that IsAllowedOperation searches. Comparison is exact, so case and stray spaces
// matter. The count of 17 is also part of the array type returned by Operations().
constexpr std::array<std::string_view, 17> kOperations = {
    kGetJSON,
    kSetJSON,
    kValidateJSON,
    kPrepareSet,
    kCommit,
    kFinalize,
    kRollback,
    kAbortTransaction,
    kUndo,
    kGetTransactionStatus,
    kPulvoListOutputProfiles,
    kPulvoGetOutputProfile,
    kPulvoValidateOutputProfile,
    kPulvoCreateOutputProfile,
    kPulvoUpdateOutputProfile,
    kPulvoDeleteOutputProfile,
    kPulvoSetActiveOutputProfile,
};

// Appends the member `key` with the raw JSON text `raw`, compacted; a
// text not `known_valid` is checked first. `shape`, when given, receives
// what json::ShapeOf finds in the text.
base::Status AppendRaw(std::string& out, std::string_view key, std::string_view raw,
                       bool known_valid = false, json::RawShape* shape = nullptr) {
  // json::IsValid only answers yes or no, so a failing text is parsed again to get a cause with
  // detail. If that parse succeeds anyway, a generic cause keeps the call failing. The result
  // always reads "json: invalid <key>: ...".
  if (!known_valid && !json::IsValid(raw)) {
    base::Result<json::Value> parsed = json::Parse(raw);
    base::Error cause = parsed.ok() ? base::Error("invalid JSON") : std::move(parsed).error();
    return base::Error::Wrap("json: invalid " + std::string(key), std::move(cause));
  }
  // The key starts with a comma, so the caller must already have written the opening brace and a
  // first member. EncodeRequestWith does this by writing "format" first.
  out += ",\"";
  out += key;
  out += "\":";
  // The shape is computed even for vouched text, so a caller passing `shape` gets it either way.
  const json::RawShape found = json::ShapeOf(raw);
  if (shape != nullptr) *shape = found;
  // A text the writer made, as a validator's normalized document is, is
  // already compact: it goes over in one copy.
  if (found.compact) {
    out += raw;
  } else {
    json::AppendCompacted(out, raw);
  }
  return base::Ok();
}

// The key is not escaped. Every key passed in this file is a plain literal.
void AppendKey(std::string& out, std::string_view key) {
  out += ",\"";
  out += key;
  out += "\":";
}

void AppendStringMember(std::string& out, std::string_view key, std::string_view value) {
  AppendKey(out, key);
  json::AppendQuoted(out, value);
}

void AppendIntMember(std::string& out, std::string_view key, int64_t value) {
  AppendKey(out, key);
  // std::to_string writes plain decimal, with a leading minus sign for negatives.
  out += std::to_string(value);
}

}  // namespace

namespace internal {

// A span's offset and size index into `read`, so a member with a span must come from that same
// text. Without a span, the member's own text is moved out.
void StoreRaw(json::RawMember&& m, std::string_view read, std::string* out) {
  if (m.span) {
    out->assign(read.substr(m.span->offset, m.span->size));
  } else {
    *out = std::move(m.text);
  }
}

// Scalar members go straight into the Response. "project" and "payload" go into the RawMember
// holders of ResponseFields, and the Response overload of DecodeInto later turns them into
// strings.
base::Status DecodeInto(const json::Value& v, const json::DecodeOptions& o, const std::string& path,
                        ResponseFields* f) {
  Response* out = f->out;
  return json::DecodeObject(v, o, path,
                            {
                                {"format", &out->format},
                                {"version", &out->version},
                                {"requestId", &out->request_id},
                                {"instanceId", &out->instance_id},
                                {"operation", &out->operation},
                                {"ok", &out->ok},
                                {"revision", &out->revision},
                                {"contentRevision", &out->content_revision},
                                {"contentChanged", &out->content_changed},
                                {"changeId", &out->change_id},
                                {"project", &f->project},
                                {"payload", &f->payload},
                                {"errorCode", &out->error_code},
                                {"errorMessage", &out->error_message},
                            });
}

// Members come out in a fixed order: format, version, requestId, instanceId, operation,
// createdAtMs, expiresAtMs, then any optional ones. The reserve is only a size hint, since
// compaction can shrink raw texts and quoting can grow strings.
base::Result<std::string> EncodeRequestWith(const Envelope& e, const Request& r,
                                            json::RawShape* project_shape) {
  std::string out;
  out.reserve(512 + e.request_id.size() + e.instance_id.size() + r.operation.size() +
              r.project.size() + r.payload.size() + r.transaction_id.size() + r.change_id.size());
  // "format" is the only member written without a leading comma. Every later member relies on it
  // already being there.
  out += "{\"format\":";
  json::AppendQuoted(out, e.format);
  AppendIntMember(out, "version", e.version);
  AppendStringMember(out, "requestId", e.request_id);
  AppendStringMember(out, "instanceId", e.instance_id);
  AppendStringMember(out, "operation", r.operation);
  AppendIntMember(out, "createdAtMs", e.created_at_ms);
  AppendIntMember(out, "expiresAtMs", e.expires_at_ms);
  // An engaged optional is written even when it holds 0. The tests expect "expectedRevision":0.
  if (r.expected_revision) AppendIntMember(out, "expectedRevision", *r.expected_revision);
  if (!r.project.empty()) {
    // Only the project can skip validation and report its shape. The payload below is always
    // checked.
    TRY(AppendRaw(out, "project", r.project, r.project_is_valid_json, project_shape));
  }
  // An empty text means the member is absent. A payload of "{}" is not empty and is written.
  if (!r.payload.empty()) TRY(AppendRaw(out, "payload", r.payload));
  if (!r.transaction_id.empty()) AppendStringMember(out, "transactionId", r.transaction_id);
  if (!r.change_id.empty()) AppendStringMember(out, "changeId", r.change_id);
  out += '}';
  return out;
}

}  // namespace internal

using internal::EncodeRequestWith;
using internal::Envelope;
using internal::ResponseFields;
using internal::StoreRaw;

// ---------------------------------------------------------------------------
// Operations and identifiers.

const std::array<std::string_view, 17>& Operations() { return kOperations; }

// A linear search over the 17 names using exact std::string_view equality.
bool IsAllowedOperation(std::string_view op) {
  return std::find(kOperations.begin(), kOperations.end(), op) != kOperations.end();
}

// Accepts 1 to 128 bytes of ASCII letters, digits, '.', '_' or '-', excluding exactly "." and
// "..". So "..." passes, while slashes, spaces, NUL and non-ASCII bytes fail.
bool ValidPathIdentifier(std::string_view s) {
  if (s.empty() || s.size() > 128 || s == "." || s == "..") return false;
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

base::Result<std::string> NewUUID() {
  base::Result<std::string> id = base::NewUUID();
  // The failure is wrapped with context. The success value is passed through unchanged.
  if (!id.ok()) return base::Error::Wrap("generate identifier", std::move(id).error());
  return id;
}

// ---------------------------------------------------------------------------
// Coded errors.

std::string Error::Text() const { return MakeError(*this).text(); }

// Candidates are turned into an ordered JSON array through ToJSON. If writing fails, the text
// falls back to "[]". The vector is moved into an attachment, so CandidatesOf can return the same
// objects later.
base::Error MakeError(Error e) {
  base::Candidates candidates;
  if (!e.candidates.empty()) {
    json::Value list = json::Value::MakeArray();
    for (const Presence& p : e.candidates) list.Push(ToJSON(p));
    base::Result<std::string> encoded = json::Write(list);
    candidates.text = encoded.ok() ? *encoded : std::string("[]");
    candidates.list = base::Attachment::Of(std::move(e.candidates));
  }
  return base::Error::Coded(std::move(e.code), std::move(e.message), std::move(candidates));
}

base::Error MakeError(std::string code, std::string message, std::vector<Presence> candidates) {
  return MakeError(Error{std::move(code), std::move(message), std::move(candidates)});
}

// FindCoded reaches the coded error through wraps. When there is no coded error, or its attachment
// is not a std::vector<Presence>, a static empty vector is returned. So callers always get a valid
// reference.
const std::vector<Presence>& CandidatesOf(const base::Error& e) {
  static const std::vector<Presence> none;
  const base::Error* coded = e.FindCoded();
  if (coded == nullptr) return none;
  const auto* list = coded->attachment().As<std::vector<Presence>>();
  return list != nullptr ? *list : none;
}

// ---------------------------------------------------------------------------
// Records.

base::Status DecodeInto(const json::Value& v, const json::DecodeOptions& o, const std::string& path,
                        Presence* out) {
  // Presence members are decoded by name. Which names are required or optional depends on the
  // options `o` passed in.
  return json::DecodeObject(v, o, path,
                            {
                                {"format", &out->format},
                                {"version", &out->version},
                                {"instanceId", &out->instance_id},
                                {"product", &out->product},
                                {"pluginVersion", &out->plugin_version},
                                {"displayName", &out->display_name},
                                {"instanceName", &out->instance_name},
                                {"roleId", &out->role_id},
                                {"instrumentId", &out->instrument_id},
                                {"activeSectionName", &out->active_section_name},
                                {"sectionCount", &out->section_count},
                                {"writable", &out->writable},
                                {"readOnlyReason", &out->read_only_reason},
                                {"revision", &out->revision},
                                {"contentRevision", &out->content_revision},
                                {"updatedAtMs", &out->updated_at_ms},
                                {"leaseUntilMs", &out->lease_until_ms},
                            });
}

base::Status DecodeInto(const json::Value& v, const json::DecodeOptions& o, const std::string& path,
                        Response* out) {
  // The project and payload holders start empty and are filled only if the members are present.
  ResponseFields fields{out, {}, {}};
  TRY(DecodeInto(v, o, path, &fields));
  StoreRaw(std::move(fields.project), {}, &out->project);
  StoreRaw(std::move(fields.payload), {}, &out->payload);
  return base::Ok();
}

base::Status DecodeInto(const json::Value& v, const json::DecodeOptions& o, const std::string& path,
                        TransactionStatus* out) {
  // currentJson and nextJson are caught as raw members, so their text keeps its original spacing.
  // A JSON null becomes the text "null".
  json::RawMember current, next;
  TRY(json::DecodeObject(v, o, path,
                         {
                             {"phase", &out->phase},
                             {"transactionId", &out->transaction_id},
                             {"changeId", &out->change_id},
                             {"leaseUntilMs", &out->lease_until_ms},
                             {"currentRevision", &out->current_revision},
                             {"currentContentRevision", &out->current_content_revision},
                             {"currentJson", &current},
                             {"nextRevision", &out->next_revision},
                             {"nextContentRevision", &out->next_content_revision},
                             {"nextJson", &next},
                             {"lastRecoveryTransactionId", &out->last_recovery_transaction_id},
                             {"lastRecoveryError", &out->last_recovery_error},
                         }));
  StoreRaw(std::move(current), {}, &out->current_json);
  StoreRaw(std::move(next), {}, &out->next_json);
  return base::Ok();
}

base::Result<TransactionStatus> DecodeTransactionStatus(std::string_view payload) {
  // ParseMembersAsText rejects trailing values after the top-level one. Non-strict decoding
  // ignores unknown members and, per the tests, matches "Phase" to phase, but a type mismatch
  // still fails.
  ASSIGN_OR_RETURN(json::Value v, json::ParseMembersAsText(payload));
  TransactionStatus status;
  TRY(json::Decode(v, &status, json::DecodeOptions{.strict = false}));
  return status;
}

json::Value ToJSON(const Presence& p) {
  // An ordered object keeps insertion order. That order is the member order of the written text.
  json::Value v = json::Value::MakeOrderedObject();
  // Empty optional texts are left out. The other members are always written, even when empty or
  // zero, as the tests show for activeSectionName and sectionCount.
  auto optional_text = [&](std::string_view key, const std::string& s) {
    if (!s.empty()) v.Append(key, s);
  };
  v.Append("format", p.format);
  v.Append("version", p.version);
  v.Append("instanceId", p.instance_id);
  v.Append("product", p.product);
  v.Append("pluginVersion", p.plugin_version);
  v.Append("displayName", p.display_name);
  optional_text("instanceName", p.instance_name);
  optional_text("roleId", p.role_id);
  optional_text("instrumentId", p.instrument_id);
  v.Append("activeSectionName", p.active_section_name);
  v.Append("sectionCount", p.section_count);
  v.Append("writable", p.writable);
  optional_text("readOnlyReason", p.read_only_reason);
  // Revision is omitted only at 0. Negative values such as -3 are written.
  if (p.revision != 0) v.Append("revision", p.revision);
  optional_text("contentRevision", p.content_revision);
  v.Append("updatedAtMs", p.updated_at_ms);
  v.Append("leaseUntilMs", p.lease_until_ms);
  return v;
}

base::Result<std::string> EncodeRequest(const Request& r) {
  // The envelope fields are copied from the Request itself. EncodeRequestWith is called with no
  // project shape wanted.
  return EncodeRequestWith(Envelope{.format = r.format,
                                    .version = r.version,
                                    .request_id = r.request_id,
                                    .instance_id = r.instance_id,
                                    .created_at_ms = r.created_at_ms,
                                    .expires_at_ms = r.expires_at_ms},
                           r);
}

}  // namespace tervak::bridge
