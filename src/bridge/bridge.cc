/*
 * Client of a file-based bridge to plugin instances under RootDirectory(base)/instances/<id>. Do
 * checks the id and operation, encodes one request line with EncodeRequestWith, writes it
 * atomically into requests/, then waits for responses/<request id>.json by an arrival watch or a
 * doubling poll, reading it with ReadResponse until it is ready and matches, or the context ends.
 * ExchangeFiles removes both files when Do returns. ListInstances keeps the instances whose
 * presence.json holds a live lease, and SweepLeftovers removes old exchange files it can prove
 * belong to this bridge. Coded errors may carry a list of Presence candidates as an attachment.
 */
#include "bridge/bridge.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <tuple>

#include "atomicfile/atomicfile.h"
#include "base/crypto.h"
#include "base/strings.h"
#include "json/lexer.h"
#include "json/raw_text.h"
#include "json/reader.h"
#include "json/record.h"
#include "json/writer.h"
#include "platform/env.h"
#include "platform/path.h"

namespace tervak::bridge {
namespace {

// IsAllowedOperation accepts only these names, and Do refuses any other one before it touches the
// disk.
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

// Goes through the MakeError overload that takes a code and a message, so the error carries no
// candidates.
base::Error Coded(std::string_view code, std::string message) {
  return MakeError(std::string(code), std::move(message));
}

// A member the record keeps as raw JSON text, stored: empty when absent,
// else its text, or the bytes of `read` it spans.
void StoreRaw(json::RawMember&& m, std::string_view read, std::string* out) {
  // With a span, `read` must be the very bytes the span was measured in. Without one, the member's
  // own text is moved in, so an absent member leaves *out empty.
  if (m.span) {
    out->assign(read.substr(m.span->offset, m.span->size));
  } else {
    *out = std::move(m.text);
  }
}

// Appends the member `key` with the raw JSON text `raw`, compacted; a
// text not `known_valid` is checked first. `shape`, when given, receives
// what json::ShapeOf finds in the text.
base::Status AppendRaw(std::string& out, std::string_view key, std::string_view raw,
                       bool known_valid = false, json::RawShape* shape = nullptr) {
  // Invalid text is parsed again only to get a specific cause. If that parse succeeds anyway, the
  // cause is a plain "invalid JSON".
  if (!known_valid && !json::IsValid(raw)) {
    base::Result<json::Value> parsed = json::Parse(raw);
    base::Error cause = parsed.ok() ? base::Error("invalid JSON") : std::move(parsed).error();
    return base::Error::Wrap("json: invalid " + std::string(key), std::move(cause));
  }
  // The leading comma assumes a member already opened the object; EncodeRequestWith always writes
  // "format" first.
  out += ",\"";
  out += key;
  out += "\":";
  // ShapeOf runs even for text that is known valid, so the caller still learns its depth and
  // whether it is one container.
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
  out += std::to_string(value);
}

// ReadPresenceFile retries on these errno values, as it does on transient ones.
bool IsPermissionError(const base::Error& e) {
  std::optional<int> n = platform::ErrnoOf(e);
  return n && (*n == EACCES || *n == EPERM);
}

// Accepts an existing folder that is not a symbolic link. Errors unwrapped.
base::Status RequireRealDirectory(platform::Env& env, const std::string& path) {
  // Lstat does not follow links, so a symbolic link to a folder fails the type check.
  ASSIGN_OR_RETURN(platform::FileInfo info, env.Lstat(path));
  if (info.type != platform::FileType::kDirectory) {
    return base::Error(platform::PathBase(path) + " is not a real directory");
  }
  return base::Ok();
}

// RequireRealDirectory, creating the folder (0700) when it is missing.
base::Status EnsureRealDirectory(platform::Env& env, const std::string& path) {
  base::Result<platform::FileInfo> info = env.Lstat(path);
  if (info.ok()) {
    if (info->type != platform::FileType::kDirectory) {
      return base::Error(platform::PathBase(path) + " is not a real directory");
    }
    return base::Ok();
  }
  // Only a missing path is created; any other inspection error is returned unchanged.
  if (platform::ErrnoOf(info.error()) != ENOENT) return std::move(info).error();
  const std::string parent = platform::PathDir(path);
  // When PathDir returns the path itself, as at a root, the recursion stops.
  if (parent != path) {
    // A parent that does not report as a folder, or cannot be inspected, is itself ensured first,
    // recursing up to the first existing ancestor.
    base::Result<platform::FileInfo> up = env.Stat(parent);
    if (!up.ok() || up->type != platform::FileType::kDirectory) {
      TRY(EnsureRealDirectory(env, parent));
    }
  }
  // EEXIST is tolerated in case the folder appeared between Lstat and MakeDir; the
  // RequireRealDirectory at the end still checks what is there.
  if (base::Status st = env.MakeDir(path, 0700);
      !st.ok() && platform::ErrnoOf(st.error()) != EEXIST) {
    return st;
  }
  // Chmod sets 0700 even on a folder that already existed or was made under a narrower umask.
  TRY(env.Chmod(path, 0700));
  return RequireRealDirectory(env, path);
}

// Removes the exchange's files when Do returns, whatever the outcome.
class ExchangeFiles {
 public:
  // Holds both paths; the destructor removes each and ignores failures, so a response that never
  // came costs nothing.
  ExchangeFiles(platform::Env& env, std::string request, std::string response)
      : env_(env), request_(std::move(request)), response_(std::move(response)) {}
  ~ExchangeFiles() {
    (void)env_.RemoveFile(request_);
    (void)env_.RemoveFile(response_);
  }
  // Not copyable, so only one object removes the files.
  ExchangeFiles(const ExchangeFiles&) = delete;
  ExchangeFiles& operator=(const ExchangeFiles&) = delete;

 private:
  platform::Env& env_;
  std::string request_;
  std::string response_;
};

// The Env's bounded read with this package's error texts: files named by
// their base name, and every failure but the open wrapped as a read.
base::Result<std::string> ReadBounded(platform::Env& env, const std::string& path, size_t limit) {
  base::Result<std::string> bytes = env.ReadFileBounded(path, limit);
  if (bytes.ok()) return bytes;
  const base::Error& e = bytes.error();
  const std::string name = platform::PathBase(path);
  // The tag is kept so callers such as ReadResponse can still tell a file that is not regular with
  // IsNotRegular.
  if (platform::IsNotRegular(e)) {
    return base::Error::Tagged(std::string(platform::kTagNotRegular),
                               name + " is not a regular file");
  }
  if (platform::IsTooLarge(e)) {
    return base::Error(name + " exceeds " + std::to_string(limit) + " bytes");
  }
  // rfind(..., 0) == 0 is a prefix test: errors from opening pass through as they are, and every
  // other failure is wrapped as "read <name>".
  if (e.message().rfind("open ", 0) == 0) return bytes;
  return base::Error::Wrap("read " + name, std::move(bytes).error());
}

// With `spans`, a member read as a whole object leaves its containers as
// raw spans (see json::ReadObjectMembersAsText), and `bytes_out` receives
// the bytes read, from which they are taken.
base::Status ReadJSONFileImpl(platform::Env& env, const std::string& path, size_t limit,
                              const DecodeFunc& decode, bool shallow,
                              const json::KnownText* known = nullptr,
                              std::string* bytes_out = nullptr,
                              json::MemberReader* reader = nullptr) {
  // Reads the whole file within `limit`, skips leading white space, parses the first JSON value
  // and decodes it. Only white space may follow: a second JSON value fails with "contains trailing
  // JSON", and any other bytes fail with their parse error.
  std::string name = platform::PathBase(path);
  ASSIGN_OR_RETURN(std::string bytes, ReadBounded(env, path, limit));
  std::string_view s = bytes;
  size_t start = json::SkipSpace(s, 0);
  std::optional<std::pair<json::Value, size_t>> object;
  // The raw-span reader is used only when reading shallowly and the first non-space byte opens an
  // object.
  if (shallow && start < s.size() && s[start] == '{') {
    object = json::ReadObjectMembersAsText(s, start, known, bytes_out != nullptr, reader);
  }
  // The first value ends where the object reader stopped, or where CutEnd finds it; an empty or
  // all-space file gives s.size(), and parsing then fails.
  size_t end = object ? object->second : start < s.size() ? json::CutEnd(s, start) : s.size();
  // Shallow reads that do not start with an object go through ParseMembersAsText; deep reads parse
  // everything.
  base::Result<json::Value> value = object    ? base::Result<json::Value>(std::move(object->first))
                                    : shallow ? json::ParseMembersAsText(s.substr(0, end))
                                              : json::Parse(s.substr(0, end));
  if (!value.ok()) return base::Error::Wrap("decode " + name, std::move(value).error());
  if (base::Status st = decode(*value); !st.ok()) {
    return base::Error::Wrap("decode " + name, std::move(st).error());
  }
  size_t rest = json::SkipSpace(s, end);
  if (rest == s.size()) {
    // The bytes are handed out only on success and only when asked for, since spans in the decoded
    // raw members index into them.
    if (bytes_out != nullptr) *bytes_out = std::move(bytes);
    return base::Ok();
  }
  size_t rest_end = json::CutEnd(s, rest);
  // The trailing part is parsed only to tell a second JSON value from plain garbage in the error
  // text.
  base::Result<json::Value> trailing = json::Parse(s.substr(rest, rest_end - rest));
  if (trailing.ok()) return base::Error(name + " contains trailing JSON");
  return base::Error::Wrap("decode trailing " + name + " data", std::move(trailing).error());
}

// A Response as decoded, its raw members not yet stored.
struct ResponseFields {
  // Scalar members decode straight into *out; project and payload wait here as raw members until
  // they are stored.
  Response* out;
  json::RawMember project, payload;
};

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

// kNotReady makes Do keep waiting, while an error ends Do at once.
enum class Readiness { kNotReady, kReady };

base::Result<Readiness> ReadResponse(platform::Env& env, const std::string& path,
                                     std::string_view request_id, std::string_view instance_id,
                                     std::string_view operation, const json::KnownText* known,
                                     const Request& request, Response* out) {
  base::Result<platform::FileInfo> info = env.Lstat(path);
  if (!info.ok()) {
    std::optional<int> err = platform::ErrnoOf(info.error());
    // A missing file or a would-block error means the answer is not there yet, not a failure.
    if (err == ENOENT || err == EAGAIN || err == EWOULDBLOCK) return Readiness::kNotReady;
    return Coded(kBridgeIOError, "inspect response: " + info.error().text());
  }
  if (info->type != platform::FileType::kRegular) {
    return Coded(kBridgeProtocolError, "response is not a regular file");
  }
  *out = Response{};
  ResponseFields fields{out, {}, {}};
  std::string bytes;
  std::optional<json::MemberReader> reader;
  // With request.read_project set, the project member is offered to that reader, and read_at
  // records the offset where it was read.
  if (request.read_project) reader.emplace(json::MemberReader{"project", request.read_project, {}});
  base::Status rs = ReadJSONFileImpl(
      env, path, kResponseLimit,
      [&fields](const json::Value& v) {
        // Decoded with strict options, unlike the lenient DecodeTransactionStatus and
        // ReadExchangeRecord.
        return json::Decode(v, &fields, json::DecodeOptions{.strict = true});
      },
      /*shallow=*/true, known, &bytes, reader ? &*reader : nullptr);
  if (!rs.ok()) {
    const base::Error& e = rs.error();
    // A busy file or EAGAIN means the response is still being written, so the next look tries
    // again.
    if (IsTransientResponseReadError(e)) return Readiness::kNotReady;
    if (platform::IsNotRegular(e)) {
      return Coded(kBridgeProtocolError, "response is not a regular file");
    }
    return Coded(kBridgeProtocolError, e.text());
  }
  // Members that span the bytes read take them: the larger takes the bytes
  // themselves, moved down in place, the other a copy.
  const std::optional<json::Value::Span> project = fields.project.span;
  const std::optional<json::Value::Span> payload = fields.payload.span;
  // True only when the reader consumed the project at the very offset of the project member's
  // span.
  out->project_read = reader && reader->read_at && project && project->offset == *reader->read_at;
  // Ties go to the project: with equal sizes the project takes the buffer and the payload gets a
  // copy.
  const bool project_takes = project && (!payload || project->size >= payload->size);
  const bool payload_takes = !project_takes && payload;
  // Order matters: the member that does not take the buffer copies from `bytes` here, before
  // `bytes` is cut down below.
  if (!project_takes) StoreRaw(std::move(fields.project), bytes, &out->project);
  if (!payload_takes) StoreRaw(std::move(fields.payload), bytes, &out->payload);
  if (project_takes || payload_takes) {
    const json::Value::Span span = project_takes ? *project : *payload;
    // Erasing the prefix and then resizing leaves exactly the span's text in the same buffer: a
    // span at offset 40 of size 1000 drops 40 bytes and keeps the next 1000.
    bytes.erase(0, span.offset);
    bytes.resize(span.size);
    (project_takes ? out->project : out->payload) = std::move(bytes);
  }
  // The read checked every container member's text (see
  // json::ReadObjectMembersAsText), and
  // a scalar one is written anew.
  out->project_is_valid_json = true;
  // *out is already filled when this check fails, but Do returns the error and drops it, so an
  // answer meant for another request or instance is never used.
  if (out->format != kResponseFormat || out->version != kFormatVersion ||
      out->request_id != request_id || out->instance_id != instance_id ||
      out->operation != operation) {
    return Coded(kBridgeProtocolError, "response metadata does not match the request");
  }
  return Readiness::kReady;
}

}  // namespace

// ---------------------------------------------------------------------------

const std::array<std::string_view, 17>& Operations() { return kOperations; }

// Linear search over the 17 names.
bool IsAllowedOperation(std::string_view op) {
  return std::find(kOperations.begin(), kOperations.end(), op) != kOperations.end();
}

bool ValidPathIdentifier(std::string_view s) {
  // 1 to 128 bytes of letters, digits, '.', '_' and '-', and never "." or "..", so joined to a
  // folder it names a single entry inside it; "..." and "a.json" still pass.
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
  // A failure reads "generate identifier: <cause>".
  if (!id.ok()) return base::Error::Wrap("generate identifier", std::move(id).error());
  return id;
}

std::string RootDirectory(const std::string& base) {
  // CleanPath normalizes the joined path, so a base with a trailing slash or "." parts yields the
  // same root.
  return platform::CleanPath(platform::JoinPath(base, "TERVAK/MCP/bridge/v1"));
}

// ---------------------------------------------------------------------------
// Coded errors.

std::string Error::Text() const { return MakeError(*this).text(); }

base::Error MakeError(Error e) {
  base::Candidates candidates;
  // Candidates become a JSON array of ToJSON(Presence), in order, for the error text; if writing
  // fails, the text is "[]". The list itself is attached for CandidatesOf.
  if (!e.candidates.empty()) {
    json::Value list = json::Value::MakeArray();
    for (const Presence& p : e.candidates) list.Push(ToJSON(p));
    base::Result<std::string> encoded = json::Write(list);
    candidates.text = encoded.ok() ? *encoded : std::string("[]");
    // The candidates are moved only after the text has been built from them.
    candidates.list = base::Attachment::Of(std::move(e.candidates));
  }
  return base::Error::Coded(std::move(e.code), std::move(e.message), std::move(candidates));
}

base::Error MakeError(std::string code, std::string message, std::vector<Presence> candidates) {
  return MakeError(Error{std::move(code), std::move(message), std::move(candidates)});
}

// Returns a static empty vector when the chain holds no coded error or its attachment is not a
// Presence list, so the reference never dangles.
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
  // Maps each JSON member name to its Presence field.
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
  // Without the read bytes, `read` is empty, so each raw member is stored from its own text.
  ResponseFields fields{out, {}, {}};
  TRY(DecodeInto(v, o, path, &fields));
  StoreRaw(std::move(fields.project), {}, &out->project);
  StoreRaw(std::move(fields.payload), {}, &out->payload);
  return base::Ok();
}

base::Status DecodeInto(const json::Value& v, const json::DecodeOptions& o, const std::string& path,
                        TransactionStatus* out) {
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

// Lenient decode over a shallow parse, with nested values kept as text.
base::Result<TransactionStatus> DecodeTransactionStatus(std::string_view payload) {
  ASSIGN_OR_RETURN(json::Value v, json::ParseMembersAsText(payload));
  TransactionStatus status;
  TRY(json::Decode(v, &status, json::DecodeOptions{.strict = false}));
  return status;
}

json::Value ToJSON(const Presence& p) {
  json::Value v = json::Value::MakeOrderedObject();
  // Empty text members are left out, and so is a zero revision; the rest are always written, in
  // this order.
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
  if (p.revision != 0) v.Append("revision", p.revision);
  optional_text("contentRevision", p.content_revision);
  v.Append("updatedAtMs", p.updated_at_ms);
  v.Append("leaseUntilMs", p.lease_until_ms);
  return v;
}

namespace {

// The members Do sets on a request, kept apart so that it encodes the
// caller's body (a document, often) without copying it first.
struct Envelope {
  // Views only: an Envelope must not outlive the strings it points into.
  std::string_view format;
  int64_t version = 0;
  std::string_view request_id;
  std::string_view instance_id;
  int64_t created_at_ms = 0;
  int64_t expires_at_ms = 0;
};

// The request line with room for one more byte (the line feed).
// `project_shape`, when given, receives what json::ShapeOf found in the
// project (left as it is without one).
base::Result<std::string> EncodeRequestWith(const Envelope& e, const Request& r,
                                            json::RawShape* project_shape = nullptr) {
  std::string out;
  // The 512 bytes cover the keys, the numbers and the closing bytes, so appending a large project
  // or payload does not reallocate, and Do's line feed still fits.
  out.reserve(512 + e.request_id.size() + e.instance_id.size() + r.operation.size() +
              r.project.size() + r.payload.size() + r.transaction_id.size() + r.change_id.size());
  out += "{\"format\":";
  json::AppendQuoted(out, e.format);
  AppendIntMember(out, "version", e.version);
  AppendStringMember(out, "requestId", e.request_id);
  AppendStringMember(out, "instanceId", e.instance_id);
  AppendStringMember(out, "operation", r.operation);
  AppendIntMember(out, "createdAtMs", e.created_at_ms);
  AppendIntMember(out, "expiresAtMs", e.expires_at_ms);
  // Written only when set, so an expected revision of 0 still goes out.
  if (r.expected_revision) AppendIntMember(out, "expectedRevision", *r.expected_revision);
  if (!r.project.empty()) {
    // The project is checked unless the request vouches for it with project_is_valid_json; the
    // payload is always checked.
    TRY(AppendRaw(out, "project", r.project, r.project_is_valid_json, project_shape));
  }
  if (!r.payload.empty()) TRY(AppendRaw(out, "payload", r.payload));
  if (!r.transaction_id.empty()) AppendStringMember(out, "transactionId", r.transaction_id);
  if (!r.change_id.empty()) AppendStringMember(out, "changeId", r.change_id);
  out += '}';
  // No line feed here; Do appends it after the size check.
  return out;
}

}  // namespace

base::Result<std::string> EncodeRequest(const Request& r) {
  // Uses the envelope fields held in the Request; Do builds its own envelope instead and ignores
  // them.
  return EncodeRequestWith(Envelope{.format = r.format,
                                    .version = r.version,
                                    .request_id = r.request_id,
                                    .instance_id = r.instance_id,
                                    .created_at_ms = r.created_at_ms,
                                    .expires_at_ms = r.expires_at_ms},
                           r);
}

// ---------------------------------------------------------------------------
// Files.

base::Error BusyFileError(std::string what) {
  // IsTransientResponseReadError looks for this tag.
  return base::Error::Tagged(std::string(kTagBusyFile), std::move(what));
}

bool IsTransientResponseReadError(const base::Error& e) {
  if (e.Is(kTagBusyFile)) return true;
  std::optional<int> n = platform::ErrnoOf(e);
  return n && (*n == EAGAIN || *n == EWOULDBLOCK);
}

base::Status ReadJSONFileDecoded(platform::Env& env, const std::string& path, size_t limit,
                                 const DecodeFunc& decode) {
  // A deep parse with no known text and no span reader.
  return ReadJSONFileImpl(env, path, limit, decode, false);
}

// ---------------------------------------------------------------------------
// Client.

class Client::Arrivals {
 public:
  // The watcher, made now when there is none yet; null when it cannot be
  // made, and then tried again at the next call.
  platform::ArrivalWatcher* Get(platform::Env& env) {
    // The lock makes concurrent Do calls on one const Client share a single watcher.
    std::lock_guard<std::mutex> lock(mu_);
    if (watcher_ == nullptr) {
      // On failure watcher_ stays null, so the next Get tries again.
      base::Result<std::unique_ptr<platform::ArrivalWatcher>> w = env.WatchArrivals();
      if (w.ok()) watcher_ = std::move(w).value();
    }
    return watcher_.get();
  }

 private:
  std::mutex mu_;
  std::unique_ptr<platform::ArrivalWatcher> watcher_;
};

std::unique_ptr<platform::EntryWatch> Client::WatchResponse(
    const std::string& response_path) const {
  platform::ArrivalWatcher* watcher = arrivals_->Get(env_);
  if (watcher == nullptr) return nullptr;
  // A responses folder the plugin has not made yet cannot be watched.
  base::Result<std::unique_ptr<platform::EntryWatch>> w = watcher->Watch(response_path);
  // A watch that cannot be made yields null, and Do then polls instead.
  return w.ok() ? std::move(w).value() : nullptr;
}

// A zero or negative option falls back to its default.
Client::Client(platform::Env& env, std::string base_directory, ClientOptions options)
    : env_(env),
      base_(std::move(base_directory)),
      timeout_(options.timeout > std::chrono::nanoseconds::zero() ? options.timeout
                                                                  : kDefaultTimeout),
      poll_interval_(options.poll_interval > std::chrono::nanoseconds::zero()
                         ? options.poll_interval
                         : kDefaultPollInterval),
      presence_retry_delay_(options.presence_retry_delay > std::chrono::nanoseconds::zero()
                                ? options.presence_retry_delay
                                : kDefaultPresenceRetryDelay),
      options_(std::move(options)),
      arrivals_(std::make_shared<Arrivals>()) {}

std::string Client::Root() const { return RootDirectory(base_); }

std::string Client::InstancesDirectory() const { return platform::JoinPath(Root(), "instances"); }

DoResult Client::Do(const base::Context& ctx, const std::string& instance_id,
                    const Request& request) const {
  // Checked before any path is built from the id, so no id can reach outside the instances folder.
  if (!ValidPathIdentifier(instance_id)) {
    return Coded(kInvalidInstanceID, "instanceId is not a safe bridge path identifier");
  }
  if (!IsAllowedOperation(request.operation)) {
    return Coded(kInvalidOperation,
                 "unsupported bridge operation " + base::Quote(request.operation));
  }
  std::string instance_dir = platform::JoinPath(InstancesDirectory(), instance_id);
  // The instance folder must exist and not be a link; only the requests folder is ever created.
  if (base::Status st = RequireRealDirectory(env_, instance_dir); !st.ok()) {
    return Coded(kInstanceNotFound, st.error().text());
  }
  std::string requests_dir = platform::JoinPath(instance_dir, "requests");
  if (base::Status st = EnsureRealDirectory(env_, requests_dir); !st.ok()) {
    return Coded(kBridgeIOError, st.error().text());
  }
  // options_.new_id, when set, supplies the request id in place of a fresh UUID.
  base::Result<std::string> id = options_.new_id ? options_.new_id() : NewUUID();
  if (!id.ok()) return Coded(kBridgeIOError, id.error().text());

  const std::string& request_id = *id;
  base::TimePoint now = env_.Now();
  // The request expires timeout_ after it is created, the same span Do waits before reporting
  // kBridgeTimeout.
  const Envelope envelope{.format = kRequestFormat,
                          .version = kFormatVersion,
                          .request_id = request_id,
                          .instance_id = instance_id,
                          .created_at_ms = base::UnixMillis(now),
                          .expires_at_ms = base::UnixMillis(now + timeout_)};

  json::RawShape project_shape;
  base::Result<std::string> encoded = EncodeRequestWith(envelope, request, &project_shape);
  if (!encoded.ok())
    return Coded(kBridgeProtocolError, "encode request: " + encoded.error().text());
  // The limit counts the line without its line feed.
  if (encoded->size() > kRequestLimit) {
    return Coded(kMessageTooLarge, "request exceeds " + std::to_string(kRequestLimit) + " bytes");
  }

  std::string request_path = platform::JoinPath(requests_dir, request_id + ".json");
  std::string response_path = platform::JoinPath(instance_dir, "responses/" + request_id + ".json");
  // Declared before the request is written, so every return from here on removes the request and
  // any response.
  ExchangeFiles cleanup(env_, request_path, response_path);
  // Made before the request is in place, so no answer to it goes unseen.
  // Declared before `wake`, which points into it.
  std::unique_ptr<platform::EntryWatch> arrival = WatchResponse(response_path);
  base::Context::AfterDoneHandle wake;

  // Appended after the size check, so a request of exactly kRequestLimit bytes still goes out.
  encoded->push_back('\n');
  if (base::Status st = atomicfile::Write(env_, request_path, *encoded, 0600); !st.ok()) {
    return Coded(kBridgeIOError, "publish request: " + st.error().text());
  }
  // The line is on disk; the response is read without it alongside.
  std::string().swap(*encoded);

  // The project went out valid (checked, or vouched for): an answer that
  // holds it again is not scanned for it.
  const json::KnownText known_project{request.project, project_shape.depth};
  // Used only for a non-empty project that is one container: an answer echoing those exact bytes
  // is not scanned again.
  const json::KnownText* known =
      !request.project.empty() && project_shape.one_container ? &known_project : nullptr;

  base::Context wait = base::Context::WithTimeout(ctx, timeout_);
  // A deadline becomes kBridgeTimeout, another end of the context passes on its own error, and no
  // error at all becomes CanceledError.
  auto ended = [&] {
    std::optional<base::Error> err = wait.Err();
    if (err && err->Is(base::kTagDeadline)) {
      return Coded(kBridgeTimeout,
                   "plugin did not respond within " + base::FormatDuration(timeout_));
    }
    return err ? *err : base::CanceledError();
  };
  // When the wait ends, Wake makes a blocked Wait return early.
  if (arrival != nullptr) wake = wait.AfterDone([w = arrival.get()] { w->Wake(); });
  bool arrived = false;
  // Without a watch, a plugin that answers at once is seen within a
  // millisecond or two: the looks after the first come 1, 2, 4, ... ms
  // apart until they are a poll interval apart, so a response is still
  // noticed at most one poll interval after it is there, and a slow one
  // costs a few more looks only.
  std::chrono::nanoseconds step =
      std::min<std::chrono::nanoseconds>(std::chrono::milliseconds(1), poll_interval_);
  // The first step is 1 ms, or the poll interval when that is shorter.
  auto next_tick = std::chrono::steady_clock::now() + step;
  for (;;) {
    Response response;
    base::Result<Readiness> ready = ReadResponse(env_, response_path, request_id, instance_id,
                                                 request.operation, known, request, &response);
    // I/O errors, protocol errors and mismatched metadata end Do at once, without another look.
    if (!ready.ok()) return std::move(ready).error();
    if (*ready == Readiness::kReady) {
      if (response.ok) return DoResult(std::move(response));
      // A refusal without errorCode gets kPluginRequestFailed; the DoResult holds both the
      // response and the error.
      std::string code =
          response.error_code.empty() ? std::string(kPluginRequestFailed) : response.error_code;
      base::Error refusal = MakeError(std::move(code), response.error_message);
      return DoResult(std::move(response), std::move(refusal));
    }
    if (arrived) {
      // Told of an arrival that the look does not find ready (events lost,
      // the folder gone, a busy file): the rest of the wait polls.
      wake.Stop();
      arrival.reset();
      arrived = false;
      next_tick = std::chrono::steady_clock::now() + step;
    }
    if (arrival != nullptr) {
      // Woken by the response's arrival, the context's end (through
      // `wake`), or else one poll interval on, to look all the same.
      arrived = arrival->Wait(poll_interval_);
      if (wait.Done()) return ended();
      continue;
    }
    // WaitUntil returns true once the context is done.
    if (wait.WaitUntil(next_tick)) return ended();
    // A slow read skips the ticks it overran, as a ticker drops them.
    step = std::min(step * 2, poll_interval_);
    // A look that took 25 ms with a 10 ms step moves next_tick past now, to the next tick that is
    // still in the future.
    auto now_steady = std::chrono::steady_clock::now();
    while (next_tick <= now_steady) next_tick += step;
  }
}

base::Status Client::ReadPresenceFile(const base::Context& ctx, const std::string& path,
                                      Presence* target) const {
  // Attempts are counted from 1, so at most kPresenceReadAttempts reads are made.
  for (int attempt = 1;; ++attempt) {
    base::Status st = ReadJSONFile(env_, path, target);
    if (st.ok()) return st;
    // Busy, would-block and permission errors are retried; any other error returns at once.
    bool retry = IsTransientResponseReadError(st.error()) || IsPermissionError(st.error());
    if (!retry || attempt >= kPresenceReadAttempts) return st;
    // WaitFor returns true when the context ends first, and its error is then returned in place of
    // the read error.
    if (ctx.WaitFor(presence_retry_delay_)) {
      std::optional<base::Error> err = ctx.Err();
      return err ? *err : base::CanceledError();
    }
  }
}

base::Result<std::vector<Presence>> Client::ListInstances(const base::Context& ctx) const {
  std::string dir = InstancesDirectory();
  base::Result<std::vector<platform::DirEntry>> entries = env_.ReadDir(dir);
  if (!entries.ok()) {
    // A missing instances folder means no instances, not an error.
    if (platform::ErrnoOf(entries.error()) == ENOENT) return std::vector<Presence>{};
    return base::Error::Wrap("read bridge instances", std::move(entries).error());
  }

  int64_t now_ms = base::UnixMillis(env_.Now());
  std::vector<Presence> live;
  for (const platform::DirEntry& entry : *entries) {
    // Cancellation is checked before each entry.
    if (std::optional<base::Error> err = ctx.Err()) return *err;
    if (!ValidPathIdentifier(entry.name)) continue;
    const std::string instance_dir = platform::JoinPath(dir, entry.name);
    platform::FileType type = entry.type;
    // An entry of unknown type is resolved with Lstat. If that fails, it stays unknown and the
    // entry is skipped.
    if (type == platform::FileType::kUnknown) {
      base::Result<platform::FileInfo> info = env_.Lstat(instance_dir);
      if (info.ok()) type = info->type;
    }
    if (type != platform::FileType::kDirectory) continue;
    Presence p;
    if (!ReadPresenceFile(ctx, platform::JoinPath(instance_dir, "presence.json"), &p).ok()) {
      // A presence file that cannot be read skips its instance, unless the read ended because the
      // context did.
      if (std::optional<base::Error> err = ctx.Err()) return *err;
      continue;
    }
    // The lease must still be running: now_ms equal to leaseUntilMs already counts as expired.
    if (p.format != kPresenceFormat || p.version != kFormatVersion || p.instance_id != entry.name ||
        p.product.empty() || !(now_ms < p.lease_until_ms)) {
      continue;
    }
    live.push_back(std::move(p));
  }
  // Sorted by product, then display name, then id, so the order is the same from call to call.
  std::sort(live.begin(), live.end(), [](const Presence& a, const Presence& b) {
    return std::tie(a.product, a.display_name, a.instance_id) <
           std::tie(b.product, b.display_name, b.instance_id);
  });
  return live;
}

// ---------------------------------------------------------------------------
// The start-up sweep.

namespace {

// The request ID of an exchange file name, "<id>.json"; empty otherwise.
std::string ExchangeStem(std::string_view name) {
  constexpr std::string_view kSuffix = ".json";
  // "x.json" gives "x", while ".json" alone, another suffix or a stem that is not a valid
  // identifier gives an empty string.
  if (name.size() <= kSuffix.size() || name.substr(name.size() - kSuffix.size()) != kSuffix) {
    return {};
  }
  std::string_view stem = name.substr(0, name.size() - kSuffix.size());
  return ValidPathIdentifier(stem) ? std::string(stem) : std::string();
}

// The facts the sweep needs from a request or response record.
struct ExchangeRecord {
  std::string format;
  int64_t version = 0;
  std::string request_id;
  std::string instance_id;
  // Stays nullopt when the member is absent or not a number, and stale_request then keeps the
  // file.
  std::optional<int64_t> expires_at_ms;  // requests only
};

// Reads an exchange file leniently (members it does not need are
// ignored). Any failure means "not ours to judge".
std::optional<ExchangeRecord> ReadExchangeRecord(platform::Env& env, const std::string& path,
                                                 size_t limit) {
  ExchangeRecord r;
  // A shallow read, so nested members stay text and are never parsed in depth.
  base::Status st = ReadJSONFileImpl(
      env, path, limit,
      [&r](const json::Value& v) -> base::Status {
        if (!v.is_object()) return base::Error("not an object");
        auto text = [&v](std::string_view key, std::string* out) {
          if (const json::Value* f = v.Find(key); f != nullptr && f->is_string()) {
            *out = f->as_string();
          }
        };
        auto number = [&v](std::string_view key) -> std::optional<int64_t> {
          const json::Value* f = v.Find(key);
          return f != nullptr && f->is_number() ? f->ToInt64() : std::nullopt;
        };
        text("format", &r.format);
        r.version = number("version").value_or(0);
        text("requestId", &r.request_id);
        text("instanceId", &r.instance_id);
        r.expires_at_ms = number("expiresAtMs");
        return base::Ok();
      },
      /*shallow=*/true);
  if (!st.ok()) return std::nullopt;
  return r;
}

}  // namespace

SweepResult Client::SweepLeftovers() const {
  SweepResult result;
  const std::string dir = InstancesDirectory();
  base::Result<std::vector<platform::DirEntry>> entries = env_.ReadDir(dir);
  if (!entries.ok()) {
    // No instances folder (or a base that is no folder) leaves nothing to
    // sweep; every live call reports that itself.
    const std::optional<int> err = platform::ErrnoOf(entries.error());
    // ENOENT and ENOTDIR leave nothing to sweep; any other error is reported as a problem.
    if (err != ENOENT && err != ENOTDIR) {
      result.problems.push_back(base::Error::Wrap(
          "sweep bridge leftovers",
          base::Error::Wrap("read bridge instances", std::move(entries).error())));
    }
    return result;
  }
  const base::TimePoint now = env_.Now();
  for (const platform::DirEntry& entry : *entries) {
    if (!ValidPathIdentifier(entry.name)) continue;
    // A link is never followed, even to a real instance folder.
    base::Result<platform::FileInfo> info = env_.Lstat(platform::JoinPath(dir, entry.name));
    if (!info.ok() || info->type != platform::FileType::kDirectory) continue;
    SweepInstance(entry.name, now, &result);
  }
  return result;
}

void Client::SweepInstance(const std::string& instance_id, base::TimePoint now,
                           SweepResult* result) const {
  const std::string instance_dir = platform::JoinPath(InstancesDirectory(), instance_id);
  const std::string requests_dir = platform::JoinPath(instance_dir, "requests");
  const std::string responses_dir = platform::JoinPath(instance_dir, "responses");
  const int64_t now_ms = base::UnixMillis(now);
  // kLeftoverAge in milliseconds, to compare with expiresAtMs.
  const int64_t age_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(kLeftoverAge).count();

  auto problem = [result](base::Error e) {
    result->problems.push_back(base::Error::Wrap("sweep bridge leftovers", std::move(e)));
  };
  auto remove = [&](const std::string& path) {
    base::Status st = env_.RemoveFile(path);
    if (st.ok()) {
      ++result->removed;
    } else if (platform::ErrnoOf(st.error()) != ENOENT) {  // gone meanwhile is fine
      problem(std::move(st).error());
    }
  };
  // The regular files of one exchange folder with their facts; a folder
  // that is missing or a link yields nothing.
  auto files = [&](const std::string& folder) {
    std::vector<std::pair<std::string, platform::FileInfo>> out;
    base::Result<platform::FileInfo> self = env_.Lstat(folder);
    // A folder that is missing or is not a real folder, a link included, is skipped quietly.
    if (!self.ok() || self->type != platform::FileType::kDirectory) return out;
    base::Result<std::vector<platform::DirEntry>> list = env_.ReadDir(folder);
    if (!list.ok()) {
      if (platform::ErrnoOf(list.error()) != ENOENT) problem(std::move(list).error());
      return out;
    }
    for (const platform::DirEntry& e : *list) {
      base::Result<platform::FileInfo> info = env_.Lstat(platform::JoinPath(folder, e.name));
      // Only regular files are listed, so links and subfolders are never removed.
      if (info.ok() && info->type == platform::FileType::kRegular) {
        out.emplace_back(e.name, *info);
      }
    }
    return out;
  };
  // Judged by modification time, and strictly older than kLeftoverAge.
  auto old = [&](const platform::FileInfo& info) { return now - info.modified > kLeftoverAge; };
  // Ours means the expected format and version, a requestId equal to the file's stem and an
  // instanceId equal to this folder's name.
  auto ours = [&](const ExchangeRecord& r, std::string_view format, const std::string& stem) {
    return r.format == format && r.version == kFormatVersion && r.request_id == stem &&
           r.instance_id == instance_id;
  };
  // Whether requests/<stem>.json is ours and long expired.
  auto stale_request = [&](const std::string& stem, const platform::FileInfo& info) {
    if (!old(info)) return false;
    std::optional<ExchangeRecord> r =
        ReadExchangeRecord(env_, platform::JoinPath(requests_dir, stem + ".json"), kRequestLimit);
    // Both conditions must hold: the file was modified long ago, and the expiry it records is more
    // than kLeftoverAge past. A request without expiresAtMs is kept.
    return r && ours(*r, kRequestFormat, stem) && r->expires_at_ms &&
           now_ms - *r->expires_at_ms > age_ms;
  };

  // Responses first: each is judged by its request, which must still be
  // there to be read. The atomic writer's own temporary files go once old;
  // other names that look temporary are someone else's.
  for (const auto& [name, info] : files(responses_dir)) {
    const std::string path = platform::JoinPath(responses_dir, name);
    if (atomicfile::IsTemporaryFileName(name)) {
      if (old(info)) remove(path);
      continue;
    }
    const std::string stem = ExchangeStem(name);
    // Only old files whose names give a valid stem are read at all.
    if (stem.empty() || !old(info)) continue;
    std::optional<ExchangeRecord> r = ReadExchangeRecord(env_, path, kResponseLimit);
    if (!r || !ours(*r, kResponseFormat, stem)) continue;
    // The request has the same file name in requests/.
    const std::string request_path = platform::JoinPath(requests_dir, name);
    base::Result<platform::FileInfo> request = env_.Lstat(request_path);
    // With its request present, a response goes only if that request is a regular, stale request,
    // which the second loop then removes. With the request gone, the response goes once it is
    // older than kLeftoverAge plus timeout_.
    if (request.ok()) {
      if (request->type == platform::FileType::kRegular && stale_request(stem, *request)) {
        remove(path);
      }
    } else if (platform::ErrnoOf(request.error()) == ENOENT &&
               now - info.modified > kLeftoverAge + timeout_) {
      // Answered after its client gave up and removed the request.
      remove(path);
    }
  }
  // Requests come second, after every response has been judged by its request.
  for (const auto& [name, info] : files(requests_dir)) {
    const std::string path = platform::JoinPath(requests_dir, name);
    if (atomicfile::IsTemporaryFileName(name)) {
      if (old(info)) remove(path);
      continue;
    }
    const std::string stem = ExchangeStem(name);
    if (!stem.empty() && stale_request(stem, info)) remove(path);
  }
}

}  // namespace tervak::bridge
