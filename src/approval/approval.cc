/*
 * Keeps one-time approvals and pending confirmation requests as JSON files in one folder, each
 * named by a 64-character lower-case hex digest. Encode/Decode and EncodePending/DecodePending
 * convert between the structs and indented JSON, and both decoders share Times to turn the two
 * time texts into time points. Store builds a path only after WellFormedDigest accepts the digest,
 * writes through atomicfile at mode 0600, and reads through ReadRecord, which turns a missing file
 * into nullopt and any other read failure into an error. Consume accepts a record only when
 * format, version, digest and expiry all match, then removes it, and the result of that removal
 * decides which caller wins. Ask first sweeps expired pending requests from the folder and then
 * writes its own.
 */
#include "approval/approval.h"

#include <cerrno>
#include <optional>
#include <utility>

#include "atomicfile/atomicfile.h"
#include "base/strings.h"
#include "json/reader.h"
#include "json/record.h"
#include "json/writer.h"
#include "platform/env.h"
#include "platform/path.h"

namespace tervak::approval {
namespace {

using json::Value;

// This suffix both names pending files and picks them out in RemoveExpiredPending, so the two uses
// must agree. "<digest>.json" does not end with it, so the sweep never touches an approval record.
constexpr std::string_view kPendingSuffix = ".pending.json";

// Wraps a refusal as "parse <key>: <reader error>", for example "parse expiresAt: parse time
// tomorrow: not RFC 3339". `out` is written only on success, so on failure it keeps the zero time
// it started with.
base::Status ParseTime(const std::string& key, const std::string& text, base::TimePoint* out) {
  base::Result<base::TimePoint> t = base::ParseRFC3339(text);
  if (!t.ok()) return base::Error::Wrap("parse " + key, std::move(t).error());
  *out = *t;
  return base::Ok();
}

// The createdAt and expiresAt members of a decoded record.
struct Times {
  // nullopt when the key is absent or null. Any text at all, even an empty one, is handed to
  // ParseTime.
  std::optional<std::string> created, expires;

  base::Status Parse(base::TimePoint* created_at, base::TimePoint* expires_at) const {
    // A time that is absent or null stays the zero time, so a record
    // without its expiry counts as expired; any text, the empty one
    // included, must be a time.
    if (created) TRY(ParseTime("createdAt", *created, created_at));
    if (expires) TRY(ParseTime("expiresAt", *expires, expires_at));
    return base::Ok();
  }
};

// Both encoders use this, so approval and pending files share the indentation and the final line
// feed that the tests compare byte for byte.
std::string WriteIndented(const Value& v) {
  // Only texts and integers: the writer cannot fail on them.
  std::string out = *json::Write(v, json::WriteOptions{.indent = true});
  out += '\n';
  return out;
}

std::string InFolder(const std::string& directory, std::string_view name) {
  return platform::JoinPath(directory, name);
}

}  // namespace

std::string ApprovalsDirectory(std::string_view base) {
  return platform::JoinPath(base, "approvals");
}

// The length is checked first, then each byte against 0-9 and a-f only. Upper-case hex, '.', '/'
// and a line feed all fail, so a digest accepted here names a file directly inside the folder when
// it is joined to it.
bool WellFormedDigest(std::string_view digest) {
  if (digest.size() != 64) return false;
  for (char c : digest) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Members go into an ordered object one by one, which fixes the key order of the file. Both times
// are written as RFC 3339 text, so Decode can read them back.
std::string Encode(const Record& record) {
  Value v = Value::MakeOrderedObject();
  v.Append("format", record.format);
  v.Append("version", record.version);
  v.Append("digest", record.digest);
  v.Append("summary", record.summary);
  v.Append("createdAt", base::FormatRFC3339(record.created_at));
  v.Append("expiresAt", base::FormatRFC3339(record.expires_at));
  return WriteIndented(v);
}

// Decode checks nothing about meaning: format, version and digest are compared by the callers.
// Members whose keys are absent keep their defaults (empty texts, version 0), and these then fail
// the callers' comparisons.
base::Result<Record> Decode(std::string_view text) {
  ASSIGN_OR_RETURN(Value v, json::Parse(text));
  Record record;
  Times times;
  TRY(json::DecodeObject(v, json::DecodeOptions{.strict = false}, "",
                         {{"format", &record.format},
                          {"version", &record.version},
                          {"digest", &record.digest},
                          {"summary", &record.summary},
                          {"createdAt", &times.created},
                          {"expiresAt", &times.expires}}));
  // Times are parsed only after the whole object has decoded, so a type error in any member is
  // reported before a bad time text.
  TRY(times.Parse(&record.created_at, &record.expires_at));
  return record;
}

// The target list becomes a JSON array in its given order. An empty list is written as an empty
// array.
std::string EncodePending(const PendingRequest& request) {
  Value targets = Value::MakeArray();
  for (const std::string& id : request.target_ids) targets.Push(id);
  Value v = Value::MakeOrderedObject();
  v.Append("format", request.format);
  v.Append("version", request.version);
  v.Append("digest", request.digest);
  v.Append("question", request.question);
  v.Append("operation", request.operation);
  v.Append("targetIds", std::move(targets));
  v.Append("createdAt", base::FormatRFC3339(request.created_at));
  v.Append("expiresAt", base::FormatRFC3339(request.expires_at));
  return WriteIndented(v);
}

// Decoding mirrors Decode, except that targetIds must be a JSON array; a string there is a
// typed-decoding error.
base::Result<PendingRequest> DecodePending(std::string_view text) {
  ASSIGN_OR_RETURN(Value v, json::Parse(text));
  PendingRequest request;
  Times times;
  TRY(json::DecodeObject(v, json::DecodeOptions{.strict = false}, "",
                         {{"format", &request.format},
                          {"version", &request.version},
                          {"digest", &request.digest},
                          {"question", &request.question},
                          {"operation", &request.operation},
                          {"targetIds", &request.target_ids},
                          {"createdAt", &times.created},
                          {"expiresAt", &times.expires}}));
  TRY(times.Parse(&request.created_at, &request.expires_at));
  return request;
}

Store::Store(platform::Env& env, std::string directory)
    : env_(env), directory_(std::move(directory)) {}

// Path joins whatever digest it is given. Every Store method that calls it or PendingPath checks
// WellFormedDigest first.
std::string Store::Path(std::string_view digest) const {
  return InFolder(directory_, std::string(digest) + ".json");
}

std::string Store::PendingPath(std::string_view digest) const {
  return InFolder(directory_, std::string(digest) + std::string(kPendingSuffix));
}

// A missing approvals folder also gives ENOENT. So before the first Grant, every lookup is simply
// "none" rather than an error.
base::Result<std::optional<std::string>> Store::ReadRecord(const std::string& path) {
  base::Result<std::string> text = env_.ReadFileBounded(path, kMaxRecordBytes);
  if (!text.ok()) {
    // Only a missing record is "none"; a folder that is a file, a link or a
    // device in the record's place are faults a person must see.
    if (text.error().Errno() == ENOENT) return std::optional<std::string>();
    return std::move(text).error();
  }
  return std::optional<std::string>(std::move(text).value());
}

// The comparison is strict: a record expiring exactly now is already expired. With kLifetime at
// 300 s, a record granted at t is good until t + 300 s minus one nanosecond.
bool Store::Unexpired(base::TimePoint expires_at) { return env_.Now() < expires_at; }

// The digest is checked before any filesystem call, so a refusal writes nothing and makes no
// folder. For example, created at 03:04:05.12, the record expires at 03:09:05.12.
base::Status Store::Grant(std::string_view digest, std::string_view summary) {
  if (!WellFormedDigest(digest)) return base::Error(std::string(kMalformedDigest));
  Record record;
  record.format = std::string(kFormat);
  record.version = kVersion;
  record.digest = std::string(digest);
  record.summary = std::string(summary);
  record.created_at = env_.Now();
  record.expires_at = record.created_at + kLifetime;
  return atomicfile::Write(env_, Path(digest), Encode(record), 0600);
}

// Every refusal returns false before any removal, so a foreign or expired file stays where it is.
base::Result<bool> Store::Consume(std::string_view digest) {
  if (!WellFormedDigest(digest)) return false;
  const std::string path = Path(digest);
  ASSIGN_OR_RETURN(std::optional<std::string> text, ReadRecord(path));
  if (!text) return false;
  base::Result<Record> record = Decode(*text);
  if (!record.ok()) return base::Error::Wrap("decode approval", std::move(record).error());
  // Comparing the stored digest with the requested one stops a record copied under another file
  // name from approving that name.
  if (record->format != kFormat || record->version != kVersion || record->digest != digest) {
    return false;
  }
  if (!Unexpired(record->expires_at)) return false;
  // The removal decides: of several consumers only one unlinks the file.
  if (base::Status removed = env_.RemoveFile(path); !removed.ok()) {
    return base::Error::Wrap("consume approval", std::move(removed).error());
  }
  // The question is answered. Should its removal fail, it expires all the
  // same and goes with a later Ask.
  (void)env_.RemoveFile(PendingPath(digest));
  return true;
}

base::Result<std::optional<PendingRequest>> Store::ReadPending(const std::string& path) {
  ASSIGN_OR_RETURN(std::optional<std::string> text, ReadRecord(path));
  if (!text) return std::optional<PendingRequest>();
  base::Result<PendingRequest> request = DecodePending(*text);
  if (!request.ok()) {
    return base::Error::Wrap("decode pending request", std::move(request).error());
  }
  return std::optional<PendingRequest>(std::move(request).value());
}

// The sweep is best effort: it never reports an error, and any failure only leaves files for a
// later pass.
void Store::RemoveExpiredPending() {
  base::Result<std::vector<platform::DirEntry>> entries = env_.ReadDir(directory_);
  if (!entries.ok()) return;  // no folder yet; a real fault shows in the write
  for (const platform::DirEntry& entry : *entries) {
    if (!base::HasSuffix(entry.name, kPendingSuffix)) continue;
    const std::string path = InFolder(directory_, entry.name);
    base::Result<std::optional<PendingRequest>> request = ReadPending(path);
    // Files that cannot be read, do not decode, have vanished since the listing, or carry another
    // format are skipped. Neither digest nor version is compared here, so a file of this format
    // with the suffix is judged by its expiry alone.
    if (!request.ok() || !*request || (*request)->format != kPendingFormat) continue;
    if (!Unexpired((*request)->expires_at)) (void)env_.RemoveFile(path);
  }
}

// The sweep runs only after the digest is accepted and before the new request is written, so the
// request being asked for is never swept in the same call.
base::Status Store::Ask(std::string_view digest, std::string_view question,
                        std::string_view operation, std::vector<std::string> target_ids) {
  if (!WellFormedDigest(digest)) return base::Error(std::string(kMalformedDigest));
  RemoveExpiredPending();
  PendingRequest request;
  request.format = std::string(kPendingFormat);
  request.version = kVersion;
  request.digest = std::string(digest);
  request.question = std::string(question);
  request.operation = std::string(operation);
  request.target_ids = std::move(target_ids);
  request.created_at = env_.Now();
  request.expires_at = request.created_at + kLifetime;
  return atomicfile::Write(env_, PendingPath(digest), EncodePending(request), 0600);
}

// Every mismatch gives nullopt rather than an error. Only failures to read or decode the file are
// errors.
base::Result<std::optional<PendingRequest>> Store::Pending(std::string_view digest) {
  if (!WellFormedDigest(digest)) return std::optional<PendingRequest>();
  ASSIGN_OR_RETURN(std::optional<PendingRequest> request, ReadPending(PendingPath(digest)));
  if (!request || request->format != kPendingFormat || request->version != kVersion ||
      request->digest != digest || !Unexpired(request->expires_at)) {
    return std::optional<PendingRequest>();
  }
  return request;
}

}  // namespace tervak::approval
