// bridge: the program's side of the file exchange with live plugin
// instances: folder layout, presence/request/response records, the
// operation allow-list, instance listing, one request/response exchange
// under time limits, and the coded error every live tool reports.
#ifndef TERVAK_BRIDGE_BRIDGE_H_
#define TERVAK_BRIDGE_BRIDGE_H_

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/time.h"
#include "json/record.h"
#include "json/value.h"
#include "platform/env.h"

namespace tervak::bridge {

// ---------------------------------------------------------------------------
// Limits and fixed names.

inline constexpr size_t kRequestLimit = 4194304;
inline constexpr size_t kResponseLimit = 8388608;
inline constexpr size_t kPresenceLimit = 4194304;
inline constexpr int kPresenceReadAttempts = 4;

inline constexpr std::string_view kPresenceFormat = "tervak-mcp-instance";
inline constexpr std::string_view kRequestFormat = "tervak-mcp-request";
inline constexpr std::string_view kResponseFormat = "tervak-mcp-response";
inline constexpr int kFormatVersion = 1;

inline constexpr std::chrono::nanoseconds kDefaultTimeout = std::chrono::seconds(5);
inline constexpr std::chrono::nanoseconds kDefaultPollInterval = std::chrono::milliseconds(20);
inline constexpr std::chrono::nanoseconds kDefaultPresenceRetryDelay =
    std::chrono::milliseconds(15);

// ---------------------------------------------------------------------------
// Operations: the only names a request may carry, compared exactly.

using Operation = std::string;

inline constexpr std::string_view kGetJSON = "get_json";
inline constexpr std::string_view kSetJSON = "set_json";
inline constexpr std::string_view kValidateJSON = "validate_json";
inline constexpr std::string_view kPrepareSet = "prepare_set";
inline constexpr std::string_view kCommit = "commit";
inline constexpr std::string_view kFinalize = "finalize";
inline constexpr std::string_view kRollback = "rollback";
inline constexpr std::string_view kAbortTransaction = "abort_transaction";
inline constexpr std::string_view kUndo = "undo";
inline constexpr std::string_view kGetTransactionStatus = "get_transaction_status";
inline constexpr std::string_view kPulvoListOutputProfiles = "pulvo_list_output_profiles";
inline constexpr std::string_view kPulvoGetOutputProfile = "pulvo_get_output_profile";
inline constexpr std::string_view kPulvoValidateOutputProfile = "pulvo_validate_output_profile";
inline constexpr std::string_view kPulvoCreateOutputProfile = "pulvo_create_output_profile";
inline constexpr std::string_view kPulvoUpdateOutputProfile = "pulvo_update_output_profile";
inline constexpr std::string_view kPulvoDeleteOutputProfile = "pulvo_delete_output_profile";
inline constexpr std::string_view kPulvoSetActiveOutputProfile = "pulvo_set_active_output_profile";

// The 17 operations in table order.
const std::array<std::string_view, 17>& Operations();
// Whether `op` is one of them (exact comparison).
bool IsAllowedOperation(std::string_view op);

// ---------------------------------------------------------------------------
// Records.

// One live plugin instance as its presence file describes it. Zero or empty
// optional members (instanceName, roleId, instrumentId, readOnlyReason,
// revision, contentRevision) are left out when the record is written.
struct Presence {
  std::string format;
  int64_t version = 0;
  std::string instance_id;
  std::string product;
  std::string plugin_version;
  std::string display_name;
  std::string instance_name;
  std::string role_id;
  std::string instrument_id;
  std::string active_section_name;
  int64_t section_count = 0;
  bool writable = false;
  std::string read_only_reason;
  int64_t revision = 0;
  std::string content_revision;
  int64_t updated_at_ms = 0;
  int64_t lease_until_ms = 0;

  friend bool operator==(const Presence&, const Presence&) = default;
};

// One request, written by the program. `project` and `payload` hold raw
// JSON text and are embedded as JSON (not as strings); empty means absent.
// The caller of Do fills `operation` and the body fields; Do fills the
// envelope (format to expiresAtMs).
struct Request {
  std::string format;
  int64_t version = 0;
  std::string request_id;
  std::string instance_id;
  Operation operation;
  int64_t created_at_ms = 0;
  int64_t expires_at_ms = 0;
  std::optional<int64_t> expected_revision;  // a given 0 is written
  std::string project;
  std::string payload;
  std::string transaction_id;
  std::string change_id;
  // The caller vouches that `project` is valid JSON (a validator's
  // normalized output), so it is not parsed again to be checked, nor is
  // an answer that holds it again byte for byte; it is compacted into the
  // line all the same.
  bool project_is_valid_json = false;
  // Reads the answer's `project` in full where the bridge would check that
  // it is valid JSON, for a caller that reads it anyway; returns whether
  // it is. Called as a response is read, before the response is decoded
  // (perhaps for each look at a response file, and perhaps for a project
  // member that decoding then passes over); Response::project_read says
  // whether what it read last is the response's `project`. Never sent.
  std::function<bool(std::string_view project)> read_project;
};

// One response, written by the plugin. `project` and `payload` hold the
// JSON text of those members exactly as the plugin wrote it ("null" when
// it wrote null) and are empty when absent.
struct Response {
  std::string format;
  int64_t version = 0;
  std::string request_id;
  std::string instance_id;
  Operation operation;
  bool ok = false;
  int64_t revision = 0;
  std::string content_revision;
  bool content_changed = false;
  std::string change_id;
  std::string project;
  std::string payload;
  std::string error_code;
  std::string error_message;
  // Set by Client::Do: `project` was checked to be valid JSON as it was
  // read, so a reader of it may skip that check.
  bool project_is_valid_json = false;
  // Set by Client::Do: `project` is the text that the request's
  // read_project read last.
  bool project_read = false;
};

// The payload of a get_transaction_status answer. `current_json` and
// `next_json` hold JSON text as in Response.
struct TransactionStatus {
  std::string phase;
  std::string transaction_id;
  std::string change_id;
  int64_t lease_until_ms = 0;
  int64_t current_revision = 0;
  std::string current_content_revision;
  std::string current_json;
  int64_t next_revision = 0;
  std::string next_content_revision;
  std::string next_json;
  std::string last_recovery_transaction_id;
  std::string last_recovery_error;
};

// Typed decoding (strict options refuse undeclared keys; keys match
// without regard to case).
base::Status DecodeInto(const json::Value& v, const json::DecodeOptions& o, const std::string& path,
                        Presence* out);
base::Status DecodeInto(const json::Value& v, const json::DecodeOptions& o, const std::string& path,
                        Response* out);
base::Status DecodeInto(const json::Value& v, const json::DecodeOptions& o, const std::string& path,
                        TransactionStatus* out);

// Decodes a get_transaction_status payload leniently (unknown members are
// ignored, keys match without regard to case), keeping the documents' text
// as the plugin wrote it. Fails with the reader's or decoder's error.
base::Result<TransactionStatus> DecodeTransactionStatus(std::string_view payload);

// Presence as an ordered JSON object, optional members omitted when empty.
json::Value ToJSON(const Presence& p);
// The request as one compact JSON line (no line feed), keys in record
// order. Fails when `project` (unless vouched for) or `payload` is not
// valid JSON.
base::Result<std::string> EncodeRequest(const Request& r);

// ---------------------------------------------------------------------------
// The coded error.

// The coded error of every live tool. Its text is the code, then ": " and
// the message when there is one; with candidates, "; candidates=" and their
// compact JSON array are appended to the message first.
struct Error {
  std::string code;
  std::string message;
  std::vector<Presence> candidates;

  std::string Text() const;
};

// A base::Error with this code and message (text as Error::Text()); the
// candidates stay reachable through CandidatesOf. The code alone identifies
// the error (base::Error::Code()), whichever package raised it.
base::Error MakeError(std::string code, std::string message, std::vector<Presence> candidates = {});
base::Error MakeError(Error e);
// The candidates of the first coded error in the chain of `e`; empty when
// there is none or it lists none.
const std::vector<Presence>& CandidatesOf(const base::Error& e);

// Codes this package raises.
inline constexpr std::string_view kInvalidInstanceID = "INVALID_INSTANCE_ID";
inline constexpr std::string_view kInvalidOperation = "INVALID_OPERATION";
inline constexpr std::string_view kInstanceNotFound = "INSTANCE_NOT_FOUND";
inline constexpr std::string_view kBridgeIOError = "BRIDGE_IO_ERROR";
inline constexpr std::string_view kBridgeProtocolError = "BRIDGE_PROTOCOL_ERROR";
inline constexpr std::string_view kMessageTooLarge = "MESSAGE_TOO_LARGE";
inline constexpr std::string_view kBridgeTimeout = "BRIDGE_TIMEOUT";
inline constexpr std::string_view kPluginRequestFailed = "PLUGIN_REQUEST_FAILED";

// ---------------------------------------------------------------------------
// Identifiers.

// 1 to 128 bytes of ASCII letters, digits, ".", "_" and "-", and neither
// "." nor "..".
bool ValidPathIdentifier(std::string_view s);

// A random version-4 UUID in lower-case text ("generate identifier: %w").
base::Result<std::string> NewUUID();

// ---------------------------------------------------------------------------
// Folders.

// <base>/TERVAK/MCP/bridge/v1
std::string RootDirectory(const std::string& base);

// ---------------------------------------------------------------------------
// Files.

// A busy file: someone holds it open in a way that makes reading it now
// fail, and reading it again later may succeed. Errors built here carry
// the tag; errno EAGAIN/EWOULDBLOCK (a lease or a mandatory lock held on
// the file) counts as busy too.
inline constexpr std::string_view kTagBusyFile = "bridge.busy_file";
base::Error BusyFileError(std::string what);
bool IsTransientResponseReadError(const base::Error& e);

// Reads one JSON value of at most `limit` bytes from the file with the
// Env's bounded read (no link followed, no blocking on a FIFO, regular
// files only) and hands it to `decode`, then refuses trailing data.
// Errors: an open failure unwrapped ("open <path>: ..."), any other read
// failure "read <name>: %w", "<name> is not a regular file" (tagged
// platform::kTagNotRegular), "<name> exceeds <limit> bytes", "decode
// <name>: %w" (syntax, or the decoder's error), "<name> contains trailing
// JSON", "decode trailing <name> data: %w"; <name> is the base name.
using DecodeFunc = std::function<base::Status(const json::Value&)>;
base::Status ReadJSONFileDecoded(platform::Env& env, const std::string& path, size_t limit,
                                 const DecodeFunc& decode);
// The same into a record, strictly: keys the record does not declare are
// refused. The target is cleared first.
template <class T>
base::Status ReadJSONFileWithLimit(platform::Env& env, const std::string& path, T* target,
                                   size_t limit) {
  *target = T{};
  return ReadJSONFileDecoded(env, path, limit, [target](const json::Value& v) {
    return json::Decode(v, target, json::DecodeOptions{.strict = true});
  });
}
// Same with the presence limit.
template <class T>
base::Status ReadJSONFile(platform::Env& env, const std::string& path, T* target) {
  return ReadJSONFileWithLimit(env, path, target, kPresenceLimit);
}

// ---------------------------------------------------------------------------
// The exchange outcome.

// What one Do returns: the response on success; on a plugin refusal (ok
// false) both the response and the coded error; on any other failure only
// the error. It works with TRY and ASSIGN_OR_RETURN like a Result.
class [[nodiscard]] DoResult {
 public:
  DoResult(Response response) : response_(std::move(response)) {}  // NOLINT
  DoResult(base::Error error) : error_(std::move(error)) {}        // NOLINT
  DoResult(Response response, base::Error error)
      : response_(std::move(response)), error_(std::move(error)) {}

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }

  // The response; empty after a failure that was not a plugin refusal.
  const Response& response() const& { return response_; }
  Response&& response() && { return std::move(response_); }
  const Response& value() const& { return response_; }
  Response& value() & { return response_; }
  Response&& value() && { return std::move(response_); }
  const Response& operator*() const& { return response_; }
  const Response* operator->() const { return &response_; }

  const base::Error& error() const& { return *error_; }
  base::Error&& error() && { return std::move(*error_); }

 private:
  Response response_;
  std::optional<base::Error> error_;
};

// ---------------------------------------------------------------------------
// The service the MCP server holds; Client implements it, tests may
// replace it. Implementations must be safe to call from many threads.

class Service {
 public:
  virtual ~Service() = default;
  // One exchange with the instance. Fails with the coded errors listed at
  // Client::Do, or with the context's cancellation error (uncoded).
  virtual DoResult Do(const base::Context& ctx, const std::string& instance_id,
                      const Request& request) const = 0;
  // The live instances, sorted by product, display name, instance ID.
  virtual base::Result<std::vector<Presence>> ListInstances(const base::Context& ctx) const = 0;
  // The bridge root folder.
  virtual std::string Root() const = 0;
};

// ---------------------------------------------------------------------------
// The client.

// Settings of a Client; zero or empty members take their defaults.
struct ClientOptions {
  // Per-exchange time limit; 5 s when zero or negative.
  std::chrono::nanoseconds timeout{0};
  // Response poll interval; 20 ms when zero or negative.
  std::chrono::nanoseconds poll_interval{0};
  // Delay between presence read attempts; 15 ms when zero or negative.
  std::chrono::nanoseconds presence_retry_delay{0};
  // Request identifiers; NewUUID when empty. The Env has no random
  // source, so this stays the one hook, for tests that need fixed IDs.
  std::function<base::Result<std::string>()> new_id;
};

// How old a leftover must be before the start-up sweep removes it, by its
// modification time and, for an exchange, by its request's expiry: far
// beyond any exchange's time limit, so no running exchange loses a file.
inline constexpr std::chrono::nanoseconds kLeftoverAge = std::chrono::minutes(10);

// What Client::SweepLeftovers did.
struct SweepResult {
  // Files removed.
  int removed = 0;
  // What could not be listed or removed, each "sweep bridge leftovers:
  // %w"; for the caller to print as warnings. The sweep goes on past them.
  std::vector<base::Error> problems;
};

class Client final : public Service {
 public:
  // A client on the base folder. Every file, folder and wall-clock access
  // goes through `env`, which must outlive the client.
  Client(platform::Env& env, std::string base_directory, ClientOptions options = {});

  // Do runs one exchange, in this order, failing at the first problem:
  //   INVALID_INSTANCE_ID "instanceId is not a safe bridge path identifier"
  //   INVALID_OPERATION "unsupported bridge operation %q"
  //   INSTANCE_NOT_FOUND (the instance folder is missing or not a real folder)
  //   BRIDGE_IO_ERROR (the requests folder; no request identifier)
  //   BRIDGE_PROTOCOL_ERROR "encode request: %v"
  //   MESSAGE_TOO_LARGE "request exceeds 4194304 bytes"
  //   BRIDGE_IO_ERROR "publish request: %v" (the atomic write's error;
  //     no staged file is left)
  // then looks for the response at once, again as soon as it arrives in
  // the responses folder (when the Env can watch that folder; see
  // platform::ArrivalWatcher), and at least every poll interval:
  //   BRIDGE_IO_ERROR "inspect response: %v"
  //   BRIDGE_PROTOCOL_ERROR "response is not a regular file", the read or
  //     decode failure, "response metadata does not match the request"
  //     (a busy read, see IsTransientResponseReadError, is tried again at
  //     the next look)
  //   the plugin's errorCode (or PLUGIN_REQUEST_FAILED) and errorMessage,
  //     with the response
  //   BRIDGE_TIMEOUT "plugin did not respond within <time limit>" when the
  //     time limit or the caller's earlier deadline passes
  //   the context's cancellation error, uncoded.
  // The request and response files are gone when Do returns.
  DoResult Do(const base::Context& ctx, const std::string& instance_id,
              const Request& request) const override;

  // Lists the instances whose presence is valid and whose lease ends
  // strictly after the wall clock (read once). A missing instances folder
  // is an empty list; another listing failure is "read bridge instances:
  // %w". Unreadable or invalid presence files are skipped (a busy or
  // refused read is tried kPresenceReadAttempts times). Fails with the
  // context's error once it has ended.
  base::Result<std::vector<Presence>> ListInstances(const base::Context& ctx) const override;

  // Removes, in every instance's requests/ and responses/ folders, what
  // earlier exchanges left behind:
  //   - files of the atomic writer's own temporary-name pattern whose
  //     modification time is more than kLeftoverAge ago;
  //   - request files that are ours (format, version, requestId matching
  //     the file name, instanceId matching the folder) whose expiresAtMs
  //     and modification time are both more than kLeftoverAge ago;
  //   - response files that are ours, more than kLeftoverAge old, whose
  //     request is such a stale request or is gone (then the response must
  //     be older by one more time limit, which bounds how long after it
  //     was answered its request could still have run).
  // Anything else stays: fresh or unexpired exchanges, presence files,
  // unreadable or foreign files, links (never followed) and folders. Meant
  // to run once when `serve` starts; it never fails, see SweepResult.
  SweepResult SweepLeftovers() const;

  std::string Root() const override;
  std::string InstancesDirectory() const;

  const std::string& base_directory() const { return base_; }
  std::chrono::nanoseconds timeout() const { return timeout_; }
  std::chrono::nanoseconds poll_interval() const { return poll_interval_; }

 private:
  base::Status ReadPresenceFile(const base::Context& ctx, const std::string& path,
                                Presence* target) const;
  void SweepInstance(const std::string& instance_id, base::TimePoint now,
                     SweepResult* result) const;

  // The watcher of responses folders that the client's exchanges share,
  // made at the first exchange and kept for the client's life.
  class Arrivals;
  // A watch of the response at `response_path`, or null when none can be
  // made (the exchange then only polls).
  std::unique_ptr<platform::EntryWatch> WatchResponse(const std::string& response_path) const;

  platform::Env& env_;
  std::string base_;
  std::chrono::nanoseconds timeout_;
  std::chrono::nanoseconds poll_interval_;
  std::chrono::nanoseconds presence_retry_delay_;
  ClientOptions options_;
  std::shared_ptr<Arrivals> arrivals_;
};

}  // namespace tervak::bridge

#endif  // TERVAK_BRIDGE_BRIDGE_H_
