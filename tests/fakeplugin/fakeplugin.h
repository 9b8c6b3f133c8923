// fakeplugin: a test double of one live plugin instance on the far side of
// the bridge folder. It publishes its presence file, picks up request files,
// keeps a document with revisions, one paired transaction with its lease,
// an undo history of the last 10 bridge changes and, as Pulvo, its output
// profiles with the note layers a switch saves, and answers strictly
// in the response format, unless a fault injected for the operation says
// otherwise. It shares no code with the bridge client, so it checks the
// client's requests independently.
#ifndef TERVAK_TESTS_FAKEPLUGIN_FAKEPLUGIN_H_
#define TERVAK_TESTS_FAKEPLUGIN_FAKEPLUGIN_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/result.h"
#include "base/time.h"

namespace tervak::fakeplugin {

// <base>/TERVAK/MCP/bridge/v1/instances
std::string InstancesDirectory(const std::string& base);

// The members of a presence file, written in the file's key order; empty
// optional members are left out.
struct PresenceFile {
  std::string format = "tervak-mcp-instance";
  int64_t version = 1;
  std::string instance_id;
  std::string product;
  std::string plugin_version = "1.0.0";
  std::string display_name;
  std::string instance_name;
  std::string role_id;
  std::string instrument_id;
  std::string active_section_name;
  int64_t section_count = 0;
  bool writable = true;
  std::string read_only_reason;
  int64_t revision = 0;
  std::string content_revision;
  int64_t updated_at_ms = 0;
  int64_t lease_until_ms = 0;
};

// The JSON text of a presence file (one line, with a final line feed).
std::string EncodePresence(const PresenceFile& p);
// Writes <instances>/<folder>/presence.json atomically (by rename),
// creating the folders. `folder` is normally the instance ID; tests pass
// another to check the client's folder-name rule.
base::Status WritePresenceFile(const std::string& base, const std::string& folder,
                               const PresenceFile& p);
// Writes arbitrary bytes as a presence file, for malformed cases.
base::Status WriteRawPresenceFile(const std::string& base, const std::string& folder,
                                  std::string_view bytes);

// How a fault changes the answer to a request. A fault with only a delay
// or a hold answers normally after it; any other member replaces the answer.
struct Fault {
  // Wait this long before doing anything (Stop cuts the wait short).
  std::chrono::milliseconds delay{0};
  // Wait until Release before doing anything (Stop cuts the wait short):
  // the test, not a delay, decides when the answer comes.
  bool hold = false;
  // Never answer.
  bool silent = false;
  // Answer ok:false, with `code` as errorCode when it is not empty.
  bool refuse = false;
  std::string code{};
  std::string message = "injected failure";
  // Echo this member wrongly: "format", "version", "requestId",
  // "instanceId" or "operation".
  std::string mismatch{};
  // An answer larger than the client's response limit.
  bool oversized = false;
  // An answer that is not JSON.
  bool malformed = false;
  // Exactly these bytes as the answer.
  std::optional<std::string> raw{};
  // Carry the operation out before giving the faulty answer (an answer
  // lost after the work was done).
  bool perform = false;
  // Apply to this many matching requests, then drop the fault; 0 applies
  // to every matching request.
  int times = 0;
  // Let this many matching requests through untouched first, so a later
  // step of a sequence (the second switch of one instance) can fail.
  int skip = 0;
};

// One request as the fake received it.
struct ReceivedRequest {
  std::string file_name;
  std::string raw;
  std::string format;
  int64_t version = 0;
  std::string request_id;
  std::string instance_id;
  std::string operation;
  int64_t created_at_ms = 0;
  int64_t expires_at_ms = 0;
  std::optional<int64_t> expected_revision;
  std::string project;  // raw JSON, empty when absent
  std::string payload;  // raw JSON, empty when absent
  std::string transaction_id;
  std::string change_id;
};

// The answer to one request, before it is written.
struct Answer {
  bool ok = true;
  std::optional<int64_t> revision;
  std::string content_revision;
  std::optional<bool> content_changed;
  std::string change_id;
  std::string project;  // raw JSON
  std::string payload;  // raw JSON
  std::string error_code;
  std::string error_message;

  static Answer Refusal(std::string code, std::string message);
};

// The result of validating a document: the normalized document, or the
// problems as a compact JSON array of {path, message}.
struct Validation {
  std::optional<std::string> normalized;
  std::string problems;  // empty when valid
};
using Validator = std::function<Validation(std::string_view product, std::string_view document)>;

// A validator backed by the product registry: products it knows are
// validated and normalized; others are accepted as they are when they are
// JSON objects.
Validator RegistryValidator();
// The product's example document from its generation contract, or "{}".
std::string DefaultDocument(std::string_view product);

// One output profile as a Pulvo instance keeps it; `profile` is the
// profile's JSON text as the plugin writes it back.
struct OutputProfile {
  std::string profile_id;
  std::string revision;  // 64 lower-case hex digits
  bool is_factory = false;
  std::string profile;
};

// A valid six-lane profile's JSON text named `name`, for seeding.
std::string ExampleProfileJSON(std::string_view name);

struct Config {
  std::string base_directory;
  std::string instance_id;
  std::string product = "Cordane";
  std::string plugin_version = "1.0.0";
  std::string display_name;  // defaults to the product name
  std::string instance_name;
  std::string role_id;
  std::string instrument_id;
  bool writable = true;
  std::string read_only_reason;
  // The document; empty takes DefaultDocument(product).
  std::string document;
  int64_t revision = 1;
  // The presence lease and how often it is renewed while serving.
  std::chrono::milliseconds lease{15000};
  std::chrono::milliseconds renew_every{5000};
  // Lease of an open transaction from prepare_set; commit renews it.
  std::chrono::milliseconds transaction_lease{30000};
  // How often the requests folder is looked at.
  std::chrono::microseconds poll_interval{1000};
  // Handle each request on its own thread, so delayed requests let later
  // ones pass them.
  bool concurrent = false;
  // Write an answer even when its request file is already gone.
  bool answer_late = false;
  // Empty: RegistryValidator().
  Validator validator;
  // The wall clock for leases and presence times.
  std::function<base::TimePoint()> now;
  // A Pulvo instance's output profiles (ignored by other products): empty
  // seeds the two factory profiles "factory_acoustic" and
  // "factory_electronic". The revision of a seed is computed when empty.
  std::vector<OutputProfile> output_profiles;
  // The active one; empty takes the first profile.
  std::string active_output_profile;
};

struct DocumentState {
  std::string document;
  int64_t revision = 0;
  std::string content_revision;
};

struct TransactionState {
  std::string transaction_id;
  std::string change_id;
  std::string phase;  // "prepared" or "committed"
  int64_t lease_until_ms = 0;
};

class FakePlugin {
 public:
  using Handler = std::function<Answer(const ReceivedRequest&)>;

  explicit FakePlugin(Config config);
  ~FakePlugin();
  FakePlugin(const FakePlugin&) = delete;
  FakePlugin& operator=(const FakePlugin&) = delete;

  // Creates the instance folder and its responses folder and publishes the
  // presence file, without serving.
  base::Status Publish();
  // Publish, then serve requests on a background thread until Stop.
  base::Status Start();
  // Stops serving; delayed answers still waiting are dropped. Idempotent.
  void Stop();
  // Handles every request waiting now on the calling thread (for tests
  // that do not Start). Returns how many were handled.
  size_t ServePending();
  // Removes the presence file (the instance goes away).
  void RemovePresence();
  // Republishes the presence with a lease that ended at the clock's now.
  base::Status ExpireLease();

  void AddFault(std::string_view operation, Fault fault);  // "*": every operation
  void ClearFaults();
  // Lets every request held by a `hold` fault go on, now and later.
  void Release();
  // A handler that answers the operation in place of the built-in one.
  void SetHandler(std::string_view operation, Handler handler);

  // Changes the document as an edit inside the plugin would: a new
  // revision, no undo entry.
  void EditDocument(std::string document);
  void SetWritable(bool writable, std::string reason = {});

  // Output profiles (Pulvo). Each switch of the active profile remaps the
  // lanes' note layers (a new document revision); a switch with
  // preserveForRollback keeps the layers it replaced, and one with
  // restoreSavedNoteLayers puts them back.
  // Adds a profile as an edit inside the plugin would; returns it with
  // its revision.
  OutputProfile AddOutputProfile(std::string profile_id, std::string profile_json,
                                 bool is_factory = false);
  // Switches the active profile as the user would (layers remapped, none
  // kept for rollback).
  void ActivateOutputProfile(const std::string& profile_id);
  std::vector<OutputProfile> OutputProfiles() const;
  std::string ActiveOutputProfile() const;
  // A text naming the note layers in use ("seed" at the start, then
  // "mapped <profile> #<n>" after each remap).
  std::string NoteLayers() const;
  // The layers kept by the last preserving switch; empty when none.
  std::string SavedNoteLayers() const;

  DocumentState Document() const;
  std::optional<TransactionState> Transaction() const;
  size_t UndoDepth() const;
  std::vector<ReceivedRequest> Requests() const;
  size_t CountRequests(std::string_view operation) const;
  // Waits until `count` requests have arrived; false on time-out.
  bool WaitForRequests(size_t count, std::chrono::milliseconds timeout) const;
  // Problems found in the requests received (format, envelope, encoding).
  std::vector<std::string> Violations() const;

  const std::string& instance_id() const { return config_.instance_id; }
  std::string InstanceDirectory() const;

 private:
  struct HistoryEntry {
    std::string change_id;
    std::string before;
    int64_t before_revision = 0;
    int64_t after_revision = 0;
    std::string transaction_id;
  };
  struct OpenTransaction {
    TransactionState state;
    std::string next_document;
    std::string before;  // the document before commit
    int64_t before_revision = 0;
    bool content_changed = false;
  };

  base::TimePoint Now() const;
  int64_t NowMs() const;
  base::Status PublishLocked(std::optional<int64_t> lease_until_ms = std::nullopt);
  void Loop();
  void ReapWorkers(bool all);
  std::vector<std::string> PendingRequests();
  void Handle(const std::string& file_name);
  bool ParseRequest(const std::string& file_name, const std::string& raw, ReceivedRequest* out,
                    std::string* problem);
  std::optional<Fault> TakeFault(const std::string& operation);
  Answer Perform(const ReceivedRequest& r);
  std::string Encode(const ReceivedRequest& r, const Answer& a, const Fault* fault) const;
  bool SleepFor(std::chrono::milliseconds d);  // false when stopped
  bool AwaitRelease();                         // false when stopped

  // Under mu_.
  void ExpireTransactionLocked();
  std::string ContentRevisionOf(const std::string& doc) const;
  Answer DocumentAnswerLocked(bool with_project) const;
  void CommitChangeLocked(std::string document);
  void RestoreLocked(const std::string& document, int64_t revision_then);
  Answer ValidateLocked(const ReceivedRequest& r, std::string* normalized) const;
  Answer CheckRevisionLocked(const ReceivedRequest& r) const;
  Answer WriteRefusalLocked() const;
  Answer TransactionStatusLocked() const;
  Answer OutputProfileLocked(const ReceivedRequest& r);
  std::string ProfileRecordLocked(const OutputProfile& p) const;
  std::string RevisionOfLocked(const std::string& id, const std::string& profile);
  void SwitchProfileLocked(const std::string& profile_id, bool preserve, bool restore);
  OutputProfile* FindProfileLocked(const std::string& profile_id);

  Config config_;
  Validator validator_;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::string document_;
  int64_t revision_ = 0;
  bool writable_ = true;
  std::string read_only_reason_;
  std::optional<OpenTransaction> transaction_;
  std::optional<HistoryEntry> last_finalized_;
  std::deque<HistoryEntry> history_;
  std::string last_recovery_transaction_id_;
  std::string last_recovery_error_;
  std::vector<OutputProfile> profiles_;
  std::string active_profile_;
  std::string note_layers_ = "seed";
  std::string saved_note_layers_;
  int64_t profile_serial_ = 0;
  std::vector<ReceivedRequest> requests_;
  std::vector<std::string> violations_;
  std::multimap<std::string, Fault> faults_;
  std::map<std::string, Handler> handlers_;
  std::set<std::string> handled_;
  bool stopping_ = false;
  bool released_ = false;
  int64_t last_publish_ms_ = 0;

  std::thread loop_;
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<Worker> workers_;
  std::mutex workers_mu_;
};

}  // namespace tervak::fakeplugin

#endif  // TERVAK_TESTS_FAKEPLUGIN_FAKEPLUGIN_H_
