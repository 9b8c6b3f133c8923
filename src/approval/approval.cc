#include "approval/approval.h"

#include <cerrno>
#include <utility>

#include "atomicfile/atomicfile.h"
#include "json/reader.h"
#include "json/record.h"
#include "json/writer.h"
#include "platform/env.h"

namespace tervak::approval {
namespace {

using json::Value;

base::Status ParseTime(const std::string& key, const std::string& text, base::TimePoint* out) {
  base::Result<base::TimePoint> t = base::ParseRFC3339(text);
  if (!t.ok()) return base::Error::Wrap("parse " + key, std::move(t).error());
  *out = *t;
  return base::Ok();
}

}  // namespace

std::string ApprovalsDirectory(std::string_view base) {
  std::string out(base);
  if (out.empty() || out.back() != '/') out += '/';
  out += "approvals";
  return out;
}

bool WellFormedDigest(std::string_view digest) {
  if (digest.size() != 64) return false;
  for (char c : digest) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string Encode(const Record& record) {
  Value v = Value::MakeOrderedObject();
  v.Append("format", record.format);
  v.Append("version", record.version);
  v.Append("digest", record.digest);
  v.Append("summary", record.summary);
  v.Append("createdAt", base::FormatRFC3339(record.created_at));
  v.Append("expiresAt", base::FormatRFC3339(record.expires_at));
  // Only texts and an integer: the writer cannot fail on them.
  std::string out = *json::Write(v, json::WriteOptions{.indent = true});
  out += '\n';
  return out;
}

base::Result<Record> Decode(std::string_view text) {
  ASSIGN_OR_RETURN(Value v, json::Parse(text));
  Record record;
  std::string created, expires;
  bool has_created = false, has_expires = false;
  TRY(json::DecodeObject(v, json::DecodeOptions{.strict = false}, "",
                         {{"format", &record.format},
                          {"version", &record.version},
                          {"digest", &record.digest},
                          {"summary", &record.summary},
                          {"createdAt", &created, &has_created},
                          {"expiresAt", &expires, &has_expires}}));
  // An absent time stays the zero time, so a record without its expiry
  // counts as expired.
  if (has_created && !created.empty()) TRY(ParseTime("createdAt", created, &record.created_at));
  if (has_expires && !expires.empty()) TRY(ParseTime("expiresAt", expires, &record.expires_at));
  return record;
}

Store::Store(platform::Env& env, std::string directory)
    : env_(env), directory_(std::move(directory)) {}

std::string Store::Path(std::string_view digest) const {
  std::string path = directory_;
  if (path.empty() || path.back() != '/') path += '/';
  path += digest;
  path += ".json";
  return path;
}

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

base::Result<bool> Store::Consume(std::string_view digest) {
  if (!WellFormedDigest(digest)) return false;
  const std::string path = Path(digest);
  base::Result<std::string> text = env_.ReadFileBounded(path, kMaxRecordBytes);
  if (!text.ok()) {
    // Only a missing record is "none"; a folder that is a file, a link or a
    // device in the record's place are faults a person must see.
    if (text.error().Errno() == ENOENT) return false;
    return std::move(text).error();
  }
  base::Result<Record> record = Decode(*text);
  if (!record.ok()) return base::Error::Wrap("decode approval", std::move(record).error());
  if (record->format != kFormat || record->version != kVersion || record->digest != digest) {
    return false;
  }
  if (!(env_.Now() < record->expires_at)) return false;
  // The removal decides: of several consumers only one unlinks the file.
  if (base::Status removed = env_.RemoveFile(path); !removed.ok()) {
    return base::Error::Wrap("consume approval", std::move(removed).error());
  }
  return true;
}

}  // namespace tervak::approval
