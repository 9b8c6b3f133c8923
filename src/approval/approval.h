// approval: one-time, five-minute approval records of protected operations,
// written by `tervak-mcp approve` and used up by the first matching call.
#ifndef TERVAK_APPROVAL_APPROVAL_H_
#define TERVAK_APPROVAL_APPROVAL_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/time.h"
#include "json/value.h"
#include "platform/env.h"

namespace tervak::approval {

inline constexpr std::string_view kFormat = "tervak-mcp-approval";
inline constexpr int64_t kVersion = 1;
// How long an approval may wait for its operation.
inline constexpr std::chrono::seconds kLifetime{300};
// A record is a few hundred bytes; anything much larger is not one, and is
// never read whole.
inline constexpr size_t kMaxRecordBytes = 64 << 10;

// The format of a pending-request record.
inline constexpr std::string_view kPendingFormat = "tervak-mcp-pending-request";

// The refusal of a digest that is not 64 lower-case hex characters.
inline constexpr std::string_view kMalformedDigest =
    "approval digest must be 64 lowercase hexadecimal characters";

// <base>/approvals: where the records live under the application-data
// base folder.
std::string ApprovalsDirectory(std::string_view base);

// Whether `digest` is exactly 64 lower-case hexadecimal characters.
bool WellFormedDigest(std::string_view digest);

// <directory>/<digest>.json, two-space-indented JSON with a final line
// feed, keys in this order.
struct Record {
  std::string format;
  int64_t version = 0;
  std::string digest;
  std::string summary;
  base::TimePoint created_at;
  base::TimePoint expires_at;
};

// The record as written: two-space indentation, one final line feed,
// times in UTC RFC 3339 with trailing fractional zeros dropped.
std::string Encode(const Record& record);
// Reads a record; keys it does not declare are ignored, key case is not. A
// time that is absent or null is the zero time (so such a record has
// expired); any text must be a time ParseRFC3339 reads. Errors are those of
// the JSON reader and of typed decoding, and "parse <key>: %w" for a time
// text it refuses (the empty text, 2026-02-30T00:00:00Z, a year after 2261).
base::Result<Record> Decode(std::string_view text);

// A confirmation that `serve` asked a person for, kept beside the approval
// records at <directory>/<digest>.pending.json until its approval is used
// or it expires, so that `approve` can show what a digest stands for. Keys
// in this order; written and read as Record is.
struct PendingRequest {
  std::string format;  // kPendingFormat
  int64_t version = 0;
  std::string digest;
  // The question of the confirmation form.
  std::string question;
  // The protected operation ("delete_project", ...) and the targets it
  // names.
  std::string operation;
  std::vector<std::string> target_ids;
  base::TimePoint created_at;
  base::TimePoint expires_at;
};
std::string EncodePending(const PendingRequest& request);
base::Result<PendingRequest> DecodePending(std::string_view text);

// The approval records of one folder. Safe for concurrent use, also by
// several processes: a record is replaced atomically, and of several
// consumers of one record exactly one removes it and goes on.
class Store {
 public:
  // Records live in `directory` (<base>/approvals); the clock is env's
  // wall clock. `env` outlives the store.
  Store(platform::Env& env, std::string directory);

  const std::string& directory() const { return directory_; }
  // <directory>/<digest>.json.
  std::string Path(std::string_view digest) const;

  // Writes the record of `digest` with this summary, made now and expiring
  // kLifetime later, permission 0600, replacing an earlier one for the same
  // digest; the folder is made when missing. Errors: kMalformedDigest, and
  // those of atomicfile::Write unwrapped.
  base::Status Grant(std::string_view digest, std::string_view summary);

  // Uses up the record of `digest`: true when it was well formed, of this
  // format and version, for exactly this digest and not yet expired, and
  // this call removed it. A malformed digest, a missing record, a foreign
  // or expired one give false and leave the file in place. The record is
  // read bounded (kMaxRecordBytes), regular files only, without following
  // a link, so nothing put in its place can block or exhaust the reader.
  // Errors: the read's own (a link, FIFO or device "... is not a regular
  // file", "... exceeds 65536 bytes", "open ...: not a directory" when the
  // folder is a file, ...), "decode approval: %w", "consume approval: %w"
  // when the removal fails (another consumer won). A used record takes its
  // pending request (PendingPath) with it.
  base::Result<bool> Consume(std::string_view digest);

  // <directory>/<digest>.pending.json.
  std::string PendingPath(std::string_view digest) const;

  // Records that a person is asked to confirm `digest`: the question, the
  // operation and its targets, made now and expiring kLifetime later,
  // written like a record (atomically, 0600, replacing an earlier one for
  // the same digest). Expired pending requests of the folder are removed
  // first. Errors: kMalformedDigest, and those of atomicfile::Write
  // unwrapped.
  base::Status Ask(std::string_view digest, std::string_view question, std::string_view operation,
                   std::vector<std::string> target_ids);

  // The pending request of `digest`: one of kPendingFormat, version
  // kVersion, exactly this digest and not yet expired; nullopt for a
  // malformed digest, none, a foreign or an expired one. Read as Consume
  // reads a record. Errors: the read's own, and "decode pending request:
  // %w".
  base::Result<std::optional<PendingRequest>> Pending(std::string_view digest);

 private:
  // The text of the file at `path`, read bounded (kMaxRecordBytes), regular
  // files only and without following a link; nullopt when it is missing.
  base::Result<std::optional<std::string>> ReadRecord(const std::string& path);
  // The decoded pending request at `path` (nullopt when missing), whatever
  // its digest, format or age.
  base::Result<std::optional<PendingRequest>> ReadPending(const std::string& path);
  // Whether a record expiring at `expires_at` is still good now.
  bool Unexpired(base::TimePoint expires_at);
  // Removes the expired pending requests of the folder; one that cannot be
  // read or removed is left to a later pass.
  void RemoveExpiredPending();

  platform::Env& env_;
  std::string directory_;
};

}  // namespace tervak::approval

#endif  // TERVAK_APPROVAL_APPROVAL_H_
