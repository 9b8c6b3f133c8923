/*
 * Stands in for a plugin instance that talks to a bridge through files. It publishes a
 * presence.json under the instance's folder, finds one-line JSON request files in its requests
 * folder, checks each one against the request record's rules, and writes a one-line JSON response
 * with the same name into responses. Operations work on an in-memory document with revisions, a
 * single open transaction, a bounded undo history and, for the Pulvo product only, output
 * profiles. Tests can queue Fault entries per operation or for "*", replace operations with
 * handlers, edit the document or expire the lease, then inspect the requests and violations that
 * were recorded. Start publishes and then runs the polling loop on its own thread; Stop wakes that
 * loop and joins it together with any per-request threads.
 */
#include "fakeplugin/fakeplugin.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>

#include "atomicfile/atomicfile.h"
#include "base/crypto.h"
#include "base/strings.h"
#include "json/reader.h"
#include "json/writer.h"
#include "platform/env.h"
#include "projects/registry.h"

namespace tervak::fakeplugin {
namespace {

// A request must carry this exact format string, and every response built by Encode starts with
// the response one.
constexpr std::string_view kRequestFormat = "tervak-mcp-request";
constexpr std::string_view kResponseFormat = "tervak-mcp-response";
// Largest number of entries kept in history_; the oldest entry is dropped when a push goes past
// it.
constexpr size_t kUndoDepth = 10;
// Length of the run of 'x' characters that an oversized fault writes into errorMessage, so such a
// response is at least this many bytes.
constexpr size_t kOversizedAnswer = 8388608 + 1024;

// Allowed request keys in the order ParseRequest demands. A key's index here is its rank in the
// order check.
const std::vector<std::string_view>& RequestKeys() {
  static const std::vector<std::string_view> keys = {
      "format",      "version",          "requestId", "instanceId", "operation",     "createdAtMs",
      "expiresAtMs", "expectedRevision", "project",   "payload",    "transactionId", "changeId"};
  return keys;
}

// Operation names a request may carry. Any other name is recorded as a violation and the request
// is refused.
const std::set<std::string, std::less<>>& KnownOperations() {
  static const std::set<std::string, std::less<>> ops = {
      "get_json",
      "set_json",
      "validate_json",
      "prepare_set",
      "commit",
      "finalize",
      "rollback",
      "abort_transaction",
      "undo",
      "get_transaction_status",
      "pulvo_list_output_profiles",
      "pulvo_get_output_profile",
      "pulvo_validate_output_profile",
      "pulvo_create_output_profile",
      "pulvo_update_output_profile",
      "pulvo_delete_output_profile",
      "pulvo_set_active_output_profile",
  };
  return ops;
}

// Takes the value by copy because KeepMemberOrder changes it. If writing fails, the literal text
// null is returned so the result is still valid JSON.
std::string Compact(json::Value v) {
  json::KeepMemberOrder(v);
  base::Result<std::string> s = json::Write(v);
  return s.ok() ? *s : std::string("null");
}

// Returns a JSON string literal, with quotes and escapes, produced by json::AppendQuoted.
std::string Quoted(std::string_view s) {
  std::string out;
  json::AppendQuoted(out, s);
  return out;
}

// Each Add helper writes a leading comma, so the caller must already have opened an object and
// written its first member, as EncodePresence does with "format".
void AddString(std::string& out, std::string_view key, std::string_view value) {
  out += ",";
  out += Quoted(key);
  out += ":";
  out += Quoted(value);
}

void AddInt(std::string& out, std::string_view key, int64_t value) {
  out += ",";
  out += Quoted(key);
  out += ":";
  out += std::to_string(value);
}

// raw is spliced in without escaping, so it must already be valid JSON text, such as a compacted
// project or payload.
void AddRaw(std::string& out, std::string_view key, std::string_view raw) {
  out += ",";
  out += Quoted(key);
  out += ":";
  out += raw;
}

// Creates any missing parent directories. A directory that already exists is not an error.
base::Status MakeDirs(const std::string& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return base::Error("create " + dir + ": " + ec.message());
  return base::Ok();
}

// sections[] count and the first section's name, for the presence file.
void SectionFacts(const std::string& document, int64_t* count, std::string* active) {
  *count = 0;
  active->clear();
  base::Result<json::Value> v = json::Parse(document);
  // A document that does not parse leaves the count at 0 and the name empty.
  if (!v.ok() || !v->is_object()) return;
  const json::Value* sections = v->Find("sections");
  if (sections == nullptr || !sections->is_array()) return;
  *count = static_cast<int64_t>(sections->items().size());
  size_t index = 0;
  // activeSectionIndex is used only when it is an integer inside the array. Otherwise the first
  // section is used; for example, with 3 sections an index of 5 or -1 falls back to 0.
  if (const json::Value* a = v->Find("activeSectionIndex"); a != nullptr && a->is_number()) {
    std::optional<int64_t> n = a->ToInt64();
    if (n && *n >= 0 && static_cast<size_t>(*n) < sections->items().size()) {
      index = static_cast<size_t>(*n);
    }
  }
  // Needed because index 0 would be out of range for an empty array; the count stays 0 and no name
  // is set.
  if (sections->items().empty()) return;
  const json::Value& s = sections->items()[index];
  if (!s.is_object()) return;
  if (const json::Value* name = s.Find("name"); name != nullptr && name->is_string()) {
    *active = name->as_string();
  }
}

// The payload keys each output-profile operation may carry.
const std::map<std::string, std::set<std::string>, std::less<>>& ProfilePayloadKeys() {
  // OutputProfileLocked refuses any payload key that is not in the set for its operation, so list
  // takes no keys at all.
  static const std::map<std::string, std::set<std::string>, std::less<>> keys = {
      {"pulvo_list_output_profiles", {}},
      {"pulvo_get_output_profile", {"profileId"}},
      {"pulvo_validate_output_profile", {"profile"}},
      {"pulvo_create_output_profile", {"profile", "activate"}},
      {"pulvo_update_output_profile", {"profileId", "expectedRevision", "profile"}},
      {"pulvo_delete_output_profile", {"profileId", "expectedRevision", "replacementProfileId"}},
      {"pulvo_set_active_output_profile",
       {"profileId", "preserveForRollback", "restoreSavedNoteLayers"}},
  };
  return keys;
}

// Gives an empty string both when the key is missing and when it is not a string, so callers
// cannot tell those cases apart.
std::string TextMember(const json::Value& v, std::string_view key) {
  const json::Value* m = v.Find(key);
  return m != nullptr && m->is_string() ? std::string(m->as_string()) : std::string();
}

// True only for a member that is present and is the JSON value true.
bool BoolMember(const json::Value& v, std::string_view key) {
  const json::Value* m = v.Find(key);
  return m != nullptr && m->is_bool() && m->as_bool();
}

}  // namespace

// Builds a profile object with six lanes. Each lane gets two consecutive notes starting at its
// base, labels "<lane> 1" and "<lane> 2", default_index 0 and channel 10. For example, "BD" gives
// notes [36,37] and labels ["BD 1","BD 2"].
std::string ExampleProfileJSON(std::string_view name) {
  static constexpr std::pair<std::string_view, int> kLanes[] = {{"BD", 36}, {"CH", 42}, {"D1", 45},
                                                                {"D2", 45}, {"OH", 46}, {"SN", 38}};
  std::string out =
      "{\"name\":" + Quoted(name) + ",\"vendor\":\"Tervak\",\"description\":\"\",\"instruments\":{";
  // Adds a comma before every lane except the first, keeping the instruments object valid.
  bool first = true;
  for (const auto& [lane, note] : kLanes) {
    if (!first) out += ",";
    first = false;
    out += Quoted(lane) + ":{\"notes\":[" + std::to_string(note) + "," + std::to_string(note + 1) +
           "],\"labels\":[" + Quoted(std::string(lane) + " 1") + "," +
           Quoted(std::string(lane) + " 2") + "],\"default_index\":0,\"channel\":10}";
  }
  out += "}}";
  return out;
}

// ---------------------------------------------------------------------------

std::string InstancesDirectory(const std::string& base) {
  // Fixed path under the base directory. Each instance has its own folder below it, holding
  // presence.json, requests and responses.
  return base + "/TERVAK/MCP/bridge/v1/instances";
}

// Built by hand to fix the member order. instanceName, roleId, instrumentId, readOnlyReason and
// contentRevision are left out when empty, and revision is left out when it is 0. The text ends in
// a line feed.
std::string EncodePresence(const PresenceFile& p) {
  std::string out = "{\"format\":" + Quoted(p.format);
  AddInt(out, "version", p.version);
  AddString(out, "instanceId", p.instance_id);
  AddString(out, "product", p.product);
  AddString(out, "pluginVersion", p.plugin_version);
  AddString(out, "displayName", p.display_name);
  if (!p.instance_name.empty()) AddString(out, "instanceName", p.instance_name);
  if (!p.role_id.empty()) AddString(out, "roleId", p.role_id);
  if (!p.instrument_id.empty()) AddString(out, "instrumentId", p.instrument_id);
  AddString(out, "activeSectionName", p.active_section_name);
  AddInt(out, "sectionCount", p.section_count);
  out += ",\"writable\":";
  out += p.writable ? "true" : "false";
  if (!p.read_only_reason.empty()) AddString(out, "readOnlyReason", p.read_only_reason);
  if (p.revision != 0) AddInt(out, "revision", p.revision);
  if (!p.content_revision.empty()) AddString(out, "contentRevision", p.content_revision);
  AddInt(out, "updatedAtMs", p.updated_at_ms);
  AddInt(out, "leaseUntilMs", p.lease_until_ms);
  out += "}\n";
  return out;
}

// Writes any bytes as the presence file, including malformed ones. The folder is created first,
// and atomicfile::Write with mode 0600 means readers see either the old file or the whole new one.
base::Status WriteRawPresenceFile(const std::string& base, const std::string& folder,
                                  std::string_view bytes) {
  std::string dir = InstancesDirectory(base) + "/" + folder;
  TRY(MakeDirs(dir));
  return atomicfile::Write(platform::Env::Default(), dir + "/presence.json", bytes, 0600);
}

base::Status WritePresenceFile(const std::string& base, const std::string& folder,
                               const PresenceFile& p) {
  return WriteRawPresenceFile(base, folder, EncodePresence(p));
}

// Builds a failed answer. Encode then always writes errorMessage for it, even when the message is
// empty.
Answer Answer::Refusal(std::string code, std::string message) {
  Answer a;
  a.ok = false;
  a.error_code = std::move(code);
  a.error_message = std::move(message);
  return a;
}

// The registry is held by shared pointer, so every copy of the returned function uses one
// registry. A product with no adapter only has to be a JSON object and comes back compacted. A
// known product comes back normalized, or gets a JSON array of {path,message} problems.
Validator RegistryValidator() {
  auto registry = std::make_shared<projects::AdapterRegistry>(projects::NewAdapterRegistry());
  return [registry](std::string_view product, std::string_view document) -> Validation {
    if (!registry->Adapter(product).ok()) {
      base::Result<json::Value> v = json::Parse(document);
      if (!v.ok() || !v->is_object()) {
        // Problems are always JSON array text; here there is one item with an empty path.
        return {std::nullopt, "[{\"path\":\"\",\"message\":\"JSON must be an object.\"}]"};
      }
      return {Compact(std::move(*v)), ""};
    }
    projects::ProjectValidation r = registry->Validate(product, projects::ReadInputText(document),
                                                       projects::Wanted::kNormalized);
    // A result that is ok but has no normalized text falls through, and an empty error list then
    // gives "[]".
    if (r.ok && r.normalized) return {*r.normalized, ""};
    json::Value list = json::Value::MakeArray();
    for (const projects::ValidationError& e : r.errors) {
      json::Value item = json::Value::MakeOrderedObject();
      item.Append("path", e.path);
      item.Append("message", e.message);
      list.Push(std::move(item));
    }
    return {std::nullopt, Compact(std::move(list))};
  };
}

// Uses the product's generation-contract example, normalized when it validates and raw when it
// does not. Returns "{}" for an unknown product, an empty or non-object example, or a failed
// write.
std::string DefaultDocument(std::string_view product) {
  projects::AdapterRegistry registry = projects::NewAdapterRegistry();
  base::Result<projects::GenerationContract> c = registry.GenerationContract(product);
  if (!c.ok() || !c->example.is_object() || c->example.size() == 0) return "{}";
  base::Result<std::string> bytes = json::Write(c->example);
  if (!bytes.ok()) return "{}";
  projects::ProjectValidation v =
      registry.Validate(product, projects::ReadInputText(*bytes), projects::Wanted::kNormalized);
  return v.ok && v.normalized ? *v.normalized : *bytes;
}

// ---------------------------------------------------------------------------

FakePlugin::FakePlugin(Config config) : config_(std::move(config)) {
  // The display name falls back to the product name.
  if (config_.display_name.empty()) config_.display_name = config_.product;
  // A validator supplied in the config takes precedence over the adapter registry.
  validator_ = config_.validator ? config_.validator : RegistryValidator();
  document_ = config_.document.empty() ? DefaultDocument(config_.product) : config_.document;
  revision_ = config_.revision;
  writable_ = config_.writable;
  read_only_reason_ = config_.read_only_reason;
  // Only a product whose name matches "Pulvo" in any letter case gets output profiles.
  if (base::EqualFold(config_.product, "Pulvo")) {
    std::vector<OutputProfile> seeds = config_.output_profiles;
    // Without configured profiles, two factory profiles are seeded, so profiles_ is never empty
    // for Pulvo.
    if (seeds.empty()) {
      seeds = {{"factory_acoustic", "", true, ExampleProfileJSON("Acoustic")},
               {"factory_electronic", "", true, ExampleProfileJSON("Electronic")}};
    }
    for (OutputProfile& p : seeds) {
      // RevisionOfLocked bumps profile_serial_, so each seeded profile gets a distinct revision
      // even if two share content. No lock is needed because no other thread exists yet.
      if (p.revision.empty()) p.revision = RevisionOfLocked(p.profile_id, p.profile);
      profiles_.push_back(std::move(p));
    }
    // Defaults to the first profile. A configured id is taken as given, without checking that it
    // exists.
    active_profile_ = config_.active_output_profile.empty() ? profiles_.front().profile_id
                                                            : config_.active_output_profile;
  }
}

FakePlugin::~FakePlugin() { Stop(); }

base::TimePoint FakePlugin::Now() const {
  // A clock in the config lets tests control time; otherwise the platform clock is used.
  return config_.now ? config_.now() : platform::Env::Default().Now();
}

int64_t FakePlugin::NowMs() const { return base::UnixMillis(Now()); }

std::string FakePlugin::InstanceDirectory() const {
  return InstancesDirectory(config_.base_directory) + "/" + config_.instance_id;
}

// "c" plus the first 16 hex digits of the document's SHA-256. Identical text always gets the same
// value whatever its revision number, which is how contentChanged is decided.
std::string FakePlugin::ContentRevisionOf(const std::string& doc) const {
  return "c" + base::SHA256Hex(doc).substr(0, 16);
}

// The caller must hold mu_. With no argument the lease runs config_.lease past now. ExpireLease
// passes now instead, so the file shows a lease that has already ended. last_publish_ms_ drives
// the renewal timer in Loop.
base::Status FakePlugin::PublishLocked(std::optional<int64_t> lease_until_ms) {
  PresenceFile p;
  p.instance_id = config_.instance_id;
  p.product = config_.product;
  p.plugin_version = config_.plugin_version;
  p.display_name = config_.display_name;
  p.instance_name = config_.instance_name;
  p.role_id = config_.role_id;
  p.instrument_id = config_.instrument_id;
  SectionFacts(document_, &p.section_count, &p.active_section_name);
  p.writable = writable_;
  p.read_only_reason = read_only_reason_;
  p.revision = revision_;
  p.content_revision = ContentRevisionOf(document_);
  int64_t now = NowMs();
  p.updated_at_ms = now;
  p.lease_until_ms = lease_until_ms ? *lease_until_ms : now + config_.lease.count();
  last_publish_ms_ = now;
  return WritePresenceFile(config_.base_directory, config_.instance_id, p);
}

base::Status FakePlugin::Publish() {
  // The responses folder is created before any request is served, because Handle writes there
  // without creating it.
  TRY(MakeDirs(InstanceDirectory() + "/responses"));
  std::lock_guard<std::mutex> lock(mu_);
  return PublishLocked();
}

base::Status FakePlugin::Start() {
  // Publishes on every call, including when the loop is already running.
  TRY(Publish());
  {
    std::lock_guard<std::mutex> lock(mu_);
    // A second Start only republishes. After Stop the thread has been joined, so a new loop can
    // begin.
    if (loop_.joinable()) return base::Ok();
    // Cleared so that a loop restarted after Stop does not exit on its first pass.
    stopping_ = false;
  }
  loop_ = std::thread([this] { Loop(); });
  return base::Ok();
}

void FakePlugin::Stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Set under mu_ before notifying, so Loop, SleepFor and AwaitRelease all see it when they
    // wake.
    stopping_ = true;
  }
  cv_.notify_all();
  if (loop_.joinable()) loop_.join();
  // Joins every request thread. Threads waiting in SleepFor or AwaitRelease return because
  // stopping_ is now set.
  ReapWorkers(true);
}

// Joins the request threads that have finished (all of them when `all`),
// so a long run with concurrent answers does not pile them up.
void FakePlugin::ReapWorkers(bool all) {
  std::vector<Worker> finished;
  {
    std::lock_guard<std::mutex> lock(workers_mu_);
    // The predicate keeps threads that are still running at the front. With all set it is false
    // for every worker, so every worker is moved to finished.
    auto keep = std::partition(workers_.begin(), workers_.end(),
                               [&](const Worker& w) { return !all && !w.done->load(); });
    std::move(keep, workers_.end(), std::back_inserter(finished));
    workers_.erase(keep, workers_.end());
  }
  // Joined after the lock is released, so Loop can keep adding workers while this waits.
  for (Worker& w : finished) w.thread.join();
}

// The unlink result is ignored, so a missing file is not an error.
void FakePlugin::RemovePresence() { ::unlink((InstanceDirectory() + "/presence.json").c_str()); }

base::Status FakePlugin::ExpireLease() {
  std::lock_guard<std::mutex> lock(mu_);
  int64_t now = NowMs();
  // Publishes leaseUntilMs equal to now, so readers immediately see the lease as over.
  TRY(PublishLocked(now));
  // No renewal until the document changes, like a plugin whose host froze.
  last_publish_ms_ = std::numeric_limits<int64_t>::max() / 2;
  return base::Ok();
}

void FakePlugin::AddFault(std::string_view operation, Fault fault) {
  std::lock_guard<std::mutex> lock(mu_);
  // Faults are matched by operation name, or by "*" for any operation, in TakeFault.
  faults_.emplace(std::string(operation), std::move(fault));
}

void FakePlugin::ClearFaults() {
  std::lock_guard<std::mutex> lock(mu_);
  faults_.clear();
}

void FakePlugin::Release() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // released_ is never cleared, so every later hold fault also passes straight through.
    released_ = true;
  }
  cv_.notify_all();
}

void FakePlugin::SetHandler(std::string_view operation, Handler handler) {
  std::lock_guard<std::mutex> lock(mu_);
  // Replaces any handler already set for the operation. Perform then returns the handler's answer
  // in place of the built-in behaviour.
  handlers_[std::string(operation)] = std::move(handler);
}

// Acts like an edit made in the host: the revision goes up but nothing is added to history_. An
// undo afterwards therefore meets UNDO_CONFLICT, because the last entry's after_revision no longer
// matches.
void FakePlugin::EditDocument(std::string document) {
  std::lock_guard<std::mutex> lock(mu_);
  document_ = std::move(document);
  ++revision_;
  (void)PublishLocked();
}

// Publishes straight away so readers see the new writable flag and reason. Write operations are
// refused while writable_ is false.
void FakePlugin::SetWritable(bool writable, std::string reason) {
  std::lock_guard<std::mutex> lock(mu_);
  writable_ = writable;
  read_only_reason_ = std::move(reason);
  (void)PublishLocked();
}

// Returns one consistent snapshot of the text, the revision and the content revision, all taken
// under the lock.
DocumentState FakePlugin::Document() const {
  std::lock_guard<std::mutex> lock(mu_);
  return {document_, revision_, ContentRevisionOf(document_)};
}

std::optional<TransactionState> FakePlugin::Transaction() const {
  std::lock_guard<std::mutex> lock(mu_);
  if (!transaction_) return std::nullopt;
  return transaction_->state;
}

size_t FakePlugin::UndoDepth() const {
  std::lock_guard<std::mutex> lock(mu_);
  return history_.size();
}

// Does not check for a duplicate id; FindProfileLocked returns the first profile that matches.
OutputProfile FakePlugin::AddOutputProfile(std::string profile_id, std::string profile_json,
                                           bool is_factory) {
  std::lock_guard<std::mutex> lock(mu_);
  OutputProfile p{std::move(profile_id), "", is_factory, std::move(profile_json)};
  p.revision = RevisionOfLocked(p.profile_id, p.profile);
  profiles_.push_back(p);
  return p;
}

// Does not check that the id exists. It regenerates the note layers and raises the document
// revision.
void FakePlugin::ActivateOutputProfile(const std::string& profile_id) {
  std::lock_guard<std::mutex> lock(mu_);
  SwitchProfileLocked(profile_id, false, false);
}

std::vector<OutputProfile> FakePlugin::OutputProfiles() const {
  std::lock_guard<std::mutex> lock(mu_);
  return profiles_;
}

std::string FakePlugin::ActiveOutputProfile() const {
  std::lock_guard<std::mutex> lock(mu_);
  return active_profile_;
}

std::string FakePlugin::NoteLayers() const {
  std::lock_guard<std::mutex> lock(mu_);
  return note_layers_;
}

std::string FakePlugin::SavedNoteLayers() const {
  std::lock_guard<std::mutex> lock(mu_);
  return saved_note_layers_;
}

std::vector<ReceivedRequest> FakePlugin::Requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

size_t FakePlugin::CountRequests(std::string_view operation) const {
  std::lock_guard<std::mutex> lock(mu_);
  return static_cast<size_t>(
      std::count_if(requests_.begin(), requests_.end(),
                    [&](const ReceivedRequest& r) { return r.operation == operation; }));
}

// Handle notifies cv_ after recording each request. Returns false if the timeout passes first.
bool FakePlugin::WaitForRequests(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

std::vector<std::string> FakePlugin::Violations() const {
  std::lock_guard<std::mutex> lock(mu_);
  return violations_;
}

// Returns true when the whole delay passed, and false when Stop was called during the wait.
bool FakePlugin::SleepFor(std::chrono::milliseconds d) {
  std::unique_lock<std::mutex> lock(mu_);
  return !cv_.wait_for(lock, d, [&] { return stopping_; });
}

// Returns false whenever stopping_ is set, even if Release was also called.
bool FakePlugin::AwaitRelease() {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [&] { return released_ || stopping_; });
  return !stopping_;
}

// ---------------------------------------------------------------------------
// Serving.

void FakePlugin::Loop() {
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(mu_);
      if (stopping_) return;
      int64_t now = NowMs();
      // A lapsed transaction is rolled back before renewal, so the republished file reflects the
      // restored document.
      ExpireTransactionLocked();
      // Renews once renew_every has passed since the last publish, whatever caused that publish.
      if (now - last_publish_ms_ >= config_.renew_every.count()) (void)PublishLocked();
    }
    ReapWorkers(false);
    for (const std::string& name : PendingRequests()) {
      // In concurrent mode each request gets its own thread plus a done flag for ReapWorkers.
      // Otherwise it is handled inline, so a delay or hold fault stalls polling.
      if (config_.concurrent) {
        auto done = std::make_shared<std::atomic<bool>>(false);
        // Holding workers_mu_ while the thread starts is fine because the worker never takes that
        // lock.
        std::lock_guard<std::mutex> lock(workers_mu_);
        workers_.push_back({std::thread([this, name, done] {
                              Handle(name);
                              done->store(true);
                            }),
                            done});
      } else {
        Handle(name);
      }
    }
    std::unique_lock<std::mutex> lock(mu_);
    // wait_for returns true only when woken by stopping_, which ends the loop. A timeout starts
    // the next pass.
    if (cv_.wait_for(lock, config_.poll_interval, [&] { return stopping_; })) return;
  }
}

// Lets a test serve requests on its own thread without Start. Returns how many new requests were
// handled.
size_t FakePlugin::ServePending() {
  std::vector<std::string> names = PendingRequests();
  for (const std::string& name : names) Handle(name);
  return names.size();
}

// New request files, marked as taken, oldest first. Names of requests
// whose files are gone are forgotten.
std::vector<std::string> FakePlugin::PendingRequests() {
  std::string dir = InstanceDirectory() + "/requests";
  std::vector<std::pair<struct timespec, std::string>> found;
  std::set<std::string> present;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (struct dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      // Skips hidden names and names that do not end in ".json" with at least one character before
      // it.
      if (name.size() <= 5 || name.compare(name.size() - 5, 5, ".json") != 0 || name[0] == '.') {
        continue;
      }
      present.insert(name);
      struct stat st;
      // A file whose stat fails is not returned and is not marked as handled, so a later pass
      // tries it again.
      if (::fstatat(::dirfd(d), name.c_str(), &st, 0) != 0) continue;
      found.push_back({st.st_mtim, name});
    }
    ::closedir(d);
  }
  // Orders by modification time, seconds then nanoseconds, and falls back to the name so that ties
  // come out the same every time.
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
    if (a.first.tv_sec != b.first.tv_sec) return a.first.tv_sec < b.first.tv_sec;
    if (a.first.tv_nsec != b.first.tv_nsec) return a.first.tv_nsec < b.first.tv_nsec;
    return a.second < b.second;
  });
  std::vector<std::string> fresh;
  std::lock_guard<std::mutex> lock(mu_);
  // Forgets names whose files are gone, so a request written again later under the same name is
  // served again.
  for (auto it = handled_.begin(); it != handled_.end();) {
    it = present.count(*it) ? std::next(it) : handled_.erase(it);
  }
  for (auto& [when, name] : found) {
    // insert fails for a name that was already handled, so each file is served once for as long as
    // it exists.
    if (handled_.insert(name).second) fresh.push_back(name);
  }
  return fresh;
}

// Returns false only when the text is not JSON or not an object. Every other problem still returns
// true with *problem set, and later checks overwrite earlier ones, so the last problem found is
// the one reported.
bool FakePlugin::ParseRequest(const std::string& file_name, const std::string& raw,
                              ReceivedRequest* out, std::string* problem) {
  out->file_name = file_name;
  out->raw = raw;
  // PendingRequests guarantees the ".json" suffix. The request id is first set from the file name,
  // so a refusal still names the request when requestId is missing.
  std::string stem = file_name.substr(0, file_name.size() - 5);
  out->request_id = stem;
  // The file must hold exactly one line feed, and it must be the last byte.
  if (raw.empty() || raw.back() != '\n' || raw.find('\n') != raw.size() - 1) {
    *problem = "request is not one line ending in a line feed";
  }
  base::Result<json::Value> v = json::Parse(raw);
  if (!v.ok()) {
    *problem = "request is not JSON: " + v.error().text();
    return false;
  }
  if (!v->is_object()) {
    *problem = "request is not an object";
    return false;
  }
  // Keys must be known and come in the record's order.
  size_t next_key = 0;
  const auto& keys = RequestKeys();
  // Each known key must rank after the one before it. For example, format, operation, version
  // fails at version, whose rank 1 is below next_key 5. Unknown keys do not move next_key.
  for (const json::Member& m : v->members()) {
    auto it = std::find(keys.begin(), keys.end(), m.key);
    if (it == keys.end()) {
      *problem = "request has an unknown key " + base::Quote(m.key);
      continue;
    }
    size_t pos = static_cast<size_t>(it - keys.begin());
    if (pos < next_key) *problem = "request key " + base::Quote(m.key) + " is out of order";
    next_key = pos + 1;
  }
  // Optional text fields may be left out, but if they are present they must not be empty.
  auto text = [&](std::string_view key, std::string* dst, bool required) {
    const json::Value* f = v->Find(key);
    if (f == nullptr) {
      if (required) *problem = "request lacks " + std::string(key);
      return;
    }
    if (!f->is_string()) {
      *problem = "request " + std::string(key) + " is not a string";
      return;
    }
    *dst = f->as_string();
    if (!required && dst->empty()) *problem = "request " + std::string(key) + " is written empty";
  };
  // Returns whether an integer was stored. A number that does not convert to int64 is flagged.
  auto number = [&](std::string_view key, int64_t* dst, bool required) -> bool {
    const json::Value* f = v->Find(key);
    if (f == nullptr) {
      if (required) *problem = "request lacks " + std::string(key);
      return false;
    }
    std::optional<int64_t> n = f->is_number() ? f->ToInt64() : std::nullopt;
    if (!n) {
      *problem = "request " + std::string(key) + " is not an integer";
      return false;
    }
    *dst = *n;
    return true;
  };
  text("format", &out->format, true);
  number("version", &out->version, true);
  text("requestId", &out->request_id, true);
  text("instanceId", &out->instance_id, true);
  text("operation", &out->operation, true);
  number("createdAtMs", &out->created_at_ms, true);
  number("expiresAtMs", &out->expires_at_ms, true);
  int64_t expected = 0;
  // expected_revision is set only when the key is present and holds an integer.
  if (number("expectedRevision", &expected, false)) out->expected_revision = expected;
  if (const json::Value* p = v->Find("project")) {
    // A project that is not an object is flagged but still kept, in compact form.
    if (!p->is_object()) *problem = "request project is not an object";
    out->project = Compact(p->Clone());
  }
  if (const json::Value* p = v->Find("payload")) {
    out->payload = Compact(p->Clone());
  }
  text("transactionId", &out->transaction_id, false);
  text("changeId", &out->change_id, false);

  // The record-level checks run after every field is read, so an unknown operation outranks the
  // earlier messages.
  if (out->format != kRequestFormat) *problem = "request format is " + base::Quote(out->format);
  if (out->version != 1) *problem = "request version is " + std::to_string(out->version);
  if (out->request_id != stem) *problem = "requestId differs from the file name";
  if (out->instance_id != config_.instance_id) *problem = "request names another instance";
  if (out->expires_at_ms < out->created_at_ms) *problem = "request expires before it was made";
  if (!KnownOperations().count(out->operation)) {
    *problem = "unknown operation " + base::Quote(out->operation);
  }
  return true;
}

// The exact operation is tried before "*". A fault with skip greater than 0 lets that many
// requests pass, counting down. times 0 never expires; otherwise the fault is removed after that
// many uses, so times 1 fires once. The returned copy is taken before the count goes down.
std::optional<Fault> FakePlugin::TakeFault(const std::string& operation) {
  std::lock_guard<std::mutex> lock(mu_);
  for (const std::string& key : {operation, std::string("*")}) {
    auto it = faults_.lower_bound(key);
    if (it == faults_.end() || it->first != key) continue;
    if (it->second.skip > 0) {
      --it->second.skip;
      continue;
    }
    Fault f = it->second;
    if (it->second.times > 0 && --it->second.times == 0) faults_.erase(it);
    return f;
  }
  return std::nullopt;
}

void FakePlugin::Handle(const std::string& file_name) {
  std::string path = InstanceDirectory() + "/requests/" + file_name;
  std::string raw;
  {
    std::ifstream in(path, std::ios::binary);
    // A file that disappears before it can be read is dropped without being recorded or answered.
    if (!in) return;
    std::ostringstream ss;
    ss << in.rdbuf();
    raw = ss.str();
  }
  ReceivedRequest r;
  std::string problem;
  bool parsed = ParseRequest(file_name, raw, &r, &problem);
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!problem.empty()) violations_.push_back(file_name + ": " + problem);
    // Every readable request is recorded, including invalid ones.
    requests_.push_back(r);
  }
  cv_.notify_all();

  // A fault is taken by the request's operation even when the request is invalid.
  std::optional<Fault> fault = TakeFault(r.operation);
  // A delay or a hold that ends because of Stop leaves the request unanswered.
  if (fault && fault->delay.count() > 0 && !SleepFor(fault->delay)) return;
  if (fault && fault->hold && !AwaitRelease()) return;
  // Only these faults change the answer or the bytes written. A delay or a hold on its own still
  // lets the normal answer through.
  bool replaces = fault && (fault->silent || fault->refuse || !fault->mismatch.empty() ||
                            fault->oversized || fault->malformed || fault->raw);
  Answer answer;
  // An invalid request is always refused as INVALID_REQUEST, even when a fault asks for the
  // operation to be performed.
  if (!parsed || !problem.empty()) {
    answer = Answer::Refusal("INVALID_REQUEST", problem);
  } else if (!replaces || fault->perform) {
    answer = Perform(r);
  }
  // A silent fault writes nothing, even when the operation was performed.
  if (fault && fault->silent) return;
  if (fault && fault->refuse) answer = Answer::Refusal(fault->code, fault->message);

  std::string bytes = Encode(r, answer, replaces ? &*fault : nullptr);
  // Unless answer_late is set, no response is written once the request file has been removed.
  if (!config_.answer_late && ::access(path.c_str(), F_OK) != 0) return;
  (void)atomicfile::Write(platform::Env::Default(), InstanceDirectory() + "/responses/" + file_name,
                          bytes, 0600);
}

std::string FakePlugin::Encode(const ReceivedRequest& r, const Answer& a,
                               const Fault* fault) const {
  // A raw fault is written exactly as given, and a malformed fault writes JSON cut off partway
  // through.
  if (fault && fault->raw) return *fault->raw;
  if (fault && fault->malformed) return "{\"format\":\"tervak-mcp-response\",\"ok\":tru";
  // A mismatch fault adds "-other" to the one field it names. For version it writes 2 instead.
  auto field = [&](std::string_view name, std::string value) {
    if (fault && fault->mismatch == name) value += "-other";
    return value;
  };
  std::string out = "{\"format\":" + Quoted(field("format", std::string(kResponseFormat)));
  out += ",\"version\":";
  out += fault && fault->mismatch == "version" ? "2" : "1";
  AddString(out, "requestId", field("requestId", r.request_id));
  AddString(out, "instanceId", field("instanceId", config_.instance_id));
  AddString(out, "operation", field("operation", r.operation));
  out += ",\"ok\":";
  out += a.ok ? "true" : "false";
  if (a.revision) AddInt(out, "revision", *a.revision);
  if (!a.content_revision.empty()) AddString(out, "contentRevision", a.content_revision);
  if (a.content_changed) {
    out += ",\"contentChanged\":";
    out += *a.content_changed ? "true" : "false";
  }
  if (!a.change_id.empty()) AddString(out, "changeId", a.change_id);
  // The oversized filler is its own errorMessage member, placed before any real errorMessage.
  if (fault && fault->oversized) {
    AddString(out, "errorMessage", std::string(kOversizedAnswer, 'x'));
  }
  if (!a.project.empty()) AddRaw(out, "project", a.project);
  if (!a.payload.empty()) AddRaw(out, "payload", a.payload);
  if (!a.error_code.empty()) AddString(out, "errorCode", a.error_code);
  // Every refusal carries errorMessage, even an empty one. A successful answer carries it only
  // when it has text.
  if (!a.ok || !a.error_message.empty()) AddString(out, "errorMessage", a.error_message);
  out += "}\n";
  return out;
}

// ---------------------------------------------------------------------------
// Operations.

void FakePlugin::ExpireTransactionLocked() {
  // Acts once the lease time is reached, because now equal to lease_until_ms also counts.
  if (!transaction_ || NowMs() < transaction_->state.lease_until_ms) return;
  // A lapsed lease is recovered the way an abort would be.
  if (transaction_->state.phase == "committed") {
    // A committed transaction is undone. A prepared one never touched the document, so it is just
    // dropped.
    RestoreLocked(transaction_->before, transaction_->before_revision);
  }
  // Recorded so that get_transaction_status can report what was recovered.
  last_recovery_transaction_id_ = transaction_->state.transaction_id;
  last_recovery_error_ = "transaction lease expired";
  transaction_.reset();
  (void)PublishLocked();
}

// Every answer carries the current revision and content revision. The document text is added only
// when asked for.
Answer FakePlugin::DocumentAnswerLocked(bool with_project) const {
  Answer a;
  a.revision = revision_;
  a.content_revision = ContentRevisionOf(document_);
  if (with_project) a.project = document_;
  return a;
}

// An absent expectedRevision always passes. A returned Answer{} means the check passed, and
// callers go on only when a.ok is set.
Answer FakePlugin::CheckRevisionLocked(const ReceivedRequest& r) const {
  if (r.expected_revision && *r.expected_revision != revision_) {
    return Answer::Refusal("REVISION_CONFLICT",
                           "expected revision " + std::to_string(*r.expected_revision) +
                               " but the document is at revision " + std::to_string(revision_));
  }
  return Answer{};
}

// Returns Answer{} when writable, so callers go on only when ok is set.
Answer FakePlugin::WriteRefusalLocked() const {
  if (writable_) return Answer{};
  return Answer::Refusal("INSTANCE_NOT_WRITABLE", read_only_reason_.empty()
                                                      ? "plugin instance is read-only"
                                                      : read_only_reason_);
}

// Fills *normalized only on success. On failure the message is the validator's problems array, or
// "[]" if it gave none.
Answer FakePlugin::ValidateLocked(const ReceivedRequest& r, std::string* normalized) const {
  if (r.project.empty()) return Answer::Refusal("INVALID_JSON", "project is required");
  Validation v = validator_(config_.product, r.project);
  if (!v.problems.empty() || !v.normalized) {
    return Answer::Refusal("VALIDATION_FAILED", v.problems.empty() ? "[]" : v.problems);
  }
  *normalized = *v.normalized;
  return Answer{};
}

// Every change gets a new revision, even when the text is the same. Callers find out whether the
// content really changed by comparing content revisions.
void FakePlugin::CommitChangeLocked(std::string document) {
  document_ = std::move(document);
  ++revision_;
  (void)PublishLocked();
}

// Puts back the document as it was at `revision_then`, under a new
// revision. A bridge change that had left the document exactly there stays
// undoable.
void FakePlugin::RestoreLocked(const std::string& document, int64_t revision_then) {
  CommitChangeLocked(document);
  // For example, the last entry ends at revision 7, and a commit then an abort restore its text as
  // revision 9. The entry's after_revision becomes 9, so the next undo still applies.
  if (!history_.empty() && history_.back().after_revision == revision_then) {
    history_.back().after_revision = revision_;
  }
}

// The payload holds the phase and ids, the current revision, content revision and parsed JSON, and
// the next state only while prepared. currentJson is null if the document does not parse. The
// lastRecovery fields are set only by a lease expiry.
Answer FakePlugin::TransactionStatusLocked() const {
  json::Value p = json::Value::MakeOrderedObject();
  auto raw = [](const std::string& doc) {
    base::Result<json::Value> v = json::Parse(doc);
    return v.ok() ? std::move(*v) : json::Value();
  };
  if (transaction_) {
    const OpenTransaction& t = *transaction_;
    p.Append("phase", t.state.phase);
    p.Append("transactionId", t.state.transaction_id);
    p.Append("changeId", t.state.change_id);
    p.Append("leaseUntilMs", t.state.lease_until_ms);
  } else {
    p.Append("phase", "idle");
  }
  p.Append("currentRevision", revision_);
  p.Append("currentContentRevision", ContentRevisionOf(document_));
  p.Append("currentJson", raw(document_));
  if (transaction_ && transaction_->state.phase == "prepared") {
    p.Append("nextRevision", revision_ + 1);
    p.Append("nextContentRevision", ContentRevisionOf(transaction_->next_document));
    p.Append("nextJson", raw(transaction_->next_document));
  } else {
    p.Append("nextJson", json::Value());
  }
  if (!last_recovery_transaction_id_.empty()) {
    p.Append("lastRecoveryTransactionId", last_recovery_transaction_id_);
    p.Append("lastRecoveryError", last_recovery_error_);
  }
  Answer a = DocumentAnswerLocked(false);
  a.payload = Compact(std::move(p));
  return a;
}

// A handler runs without mu_, so it may call the public methods that lock. The built-in operations
// run entirely under mu_.
Answer FakePlugin::Perform(const ReceivedRequest& r) {
  Handler handler;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = handlers_.find(r.operation);
    if (it != handlers_.end()) handler = it->second;
  }
  if (handler) return handler(r);

  std::lock_guard<std::mutex> lock(mu_);
  // A lapsed transaction is cleared first, so it no longer blocks the operation as busy.
  ExpireTransactionLocked();
  const std::string& op = r.operation;
  auto no_transaction = [&]() {
    return Answer::Refusal("TRANSACTION_NOT_FOUND",
                           "no open transaction " + base::Quote(r.transaction_id));
  };
  auto busy = [&]() {
    return Answer::Refusal(
        "TRANSACTION_IN_PROGRESS",
        "transaction " + base::Quote(transaction_->state.transaction_id) + " is open");
  };

  // get_json needs no checks and returns the document text.
  if (op == "get_json") return DocumentAnswerLocked(true);

  // Checks only the revision and the validator. It changes nothing and is allowed even when
  // read-only.
  if (op == "validate_json") {
    if (Answer a = CheckRevisionLocked(r); !a.ok) return a;
    std::string normalized;
    if (Answer a = ValidateLocked(r, &normalized); !a.ok) return a;
    return DocumentAnswerLocked(false);
  }

  // The checks run in a fixed order: writable, open transaction, revision, validation. The first
  // to fail decides the error.
  if (op == "set_json") {
    if (Answer a = WriteRefusalLocked(); !a.ok) return a;
    if (transaction_) return busy();
    if (Answer a = CheckRevisionLocked(r); !a.ok) return a;
    std::string normalized;
    if (Answer a = ValidateLocked(r, &normalized); !a.ok) return a;
    std::string before = document_;
    int64_t before_revision = revision_;
    std::string before_cr = ContentRevisionOf(before);
    CommitChangeLocked(std::move(normalized));
    // A direct set is undoable and has no transaction id.
    history_.push_back({r.change_id, before, before_revision, revision_, ""});
    if (history_.size() > kUndoDepth) history_.pop_front();
    // A direct set ends the window in which a finalized transaction could still be rolled back.
    last_finalized_.reset();
    Answer a = DocumentAnswerLocked(true);
    // false when the normalized text equals the current document, even though the revision still
    // went up.
    a.content_changed = a.content_revision != before_cr;
    a.change_id = r.change_id;
    return a;
  }

  // Prepare stores the normalized next document and starts a lease. The document and revision stay
  // as they are until commit.
  if (op == "prepare_set") {
    if (Answer a = WriteRefusalLocked(); !a.ok) return a;
    if (r.transaction_id.empty())
      return Answer::Refusal("INVALID_REQUEST", "transactionId is required");
    if (transaction_) return busy();
    if (Answer a = CheckRevisionLocked(r); !a.ok) return a;
    std::string normalized;
    if (Answer a = ValidateLocked(r, &normalized); !a.ok) return a;
    OpenTransaction t;
    t.state = {r.transaction_id, r.change_id, "prepared",
               NowMs() + config_.transaction_lease.count()};
    t.next_document = std::move(normalized);
    transaction_ = std::move(t);
    return DocumentAnswerLocked(false);
  }

  if (op == "commit") {
    // Only the open transaction's own id can commit it.
    if (!transaction_ || transaction_->state.transaction_id != r.transaction_id) {
      return no_transaction();
    }
    OpenTransaction& t = *transaction_;
    if (t.state.phase != "prepared") {
      return Answer::Refusal("TRANSACTION_STATE_INVALID",
                             "transaction is " + t.state.phase + ", not prepared");
    }
    std::string before_cr = ContentRevisionOf(document_);
    // Keeps the prior text and revision for abort, rollback or lease expiry.
    t.before = document_;
    t.before_revision = revision_;
    CommitChangeLocked(t.next_document);
    t.state.phase = "committed";
    // The lease starts again at commit, giving finalize a full lease.
    t.state.lease_until_ms = NowMs() + config_.transaction_lease.count();
    t.content_changed = ContentRevisionOf(document_) != before_cr;
    Answer a = DocumentAnswerLocked(true);
    a.content_changed = t.content_changed;
    a.change_id = t.state.change_id;
    return a;
  }

  if (op == "finalize") {
    if (!transaction_ || transaction_->state.transaction_id != r.transaction_id) {
      return no_transaction();
    }
    // Copied, because transaction_ is reset before the answer is built.
    OpenTransaction t = *transaction_;
    if (t.state.phase != "committed") {
      return Answer::Refusal("TRANSACTION_STATE_INVALID",
                             "transaction is " + t.state.phase + ", not committed");
    }
    // after_revision is the revision the commit produced. Undo and finalized rollback need it to
    // still equal revision_.
    HistoryEntry entry{t.state.change_id, t.before, t.before_revision, revision_,
                       t.state.transaction_id};
    history_.push_back(entry);
    if (history_.size() > kUndoDepth) history_.pop_front();
    last_finalized_ = entry;
    transaction_.reset();
    Answer a = DocumentAnswerLocked(true);
    a.content_changed = t.content_changed;
    a.change_id = t.state.change_id;
    return a;
  }

  if (op == "abort_transaction" || op == "rollback") {
    // Aborting a prepared transaction restores nothing and reports contentChanged false.
    if (transaction_ && transaction_->state.transaction_id == r.transaction_id) {
      bool restored = transaction_->state.phase == "committed";
      if (restored) RestoreLocked(transaction_->before, transaction_->before_revision);
      transaction_.reset();
      Answer a = DocumentAnswerLocked(false);
      a.content_changed = restored;
      return a;
    }
    // A finalized transaction can still be taken back while nothing has
    // changed since, so a pair whose other side failed returns to where it
    // started.
    if (last_finalized_ && last_finalized_->transaction_id == r.transaction_id &&
        last_finalized_->after_revision == revision_) {
      // Drops the history entry only if it is this transaction's own entry.
      if (!history_.empty() && history_.back().transaction_id == r.transaction_id) {
        history_.pop_back();
      }
      RestoreLocked(last_finalized_->before, last_finalized_->before_revision);
      last_finalized_.reset();
      Answer a = DocumentAnswerLocked(false);
      // Reported true here whether or not the restored text differs.
      a.content_changed = true;
      return a;
    }
    return no_transaction();
  }

  if (op == "get_transaction_status") return TransactionStatusLocked();

  // Undo needs a writable instance, no open transaction, a matching expected revision and an
  // untouched last change.
  if (op == "undo") {
    if (Answer a = WriteRefusalLocked(); !a.ok) return a;
    if (transaction_) return busy();
    if (Answer a = CheckRevisionLocked(r); !a.ok) return a;
    if (history_.empty()) return Answer::Refusal("NO_UNDO", "no bridge change left to undo");
    HistoryEntry entry = history_.back();
    if (entry.after_revision != revision_) {
      return Answer::Refusal("UNDO_CONFLICT",
                             "the document was edited after the last bridge change");
    }
    history_.pop_back();
    last_finalized_.reset();
    std::string before_cr = ContentRevisionOf(document_);
    // For example, with entries A (after 3) and B (before 3, after 4), undoing B pops B and
    // restores revision 3's text as revision 5. A's after_revision becomes 5, so A can be undone
    // next.
    RestoreLocked(entry.before, entry.before_revision);
    Answer a = DocumentAnswerLocked(true);
    a.content_changed = a.content_revision != before_cr;
    a.change_id = r.change_id;
    return a;
  }

  // Profile operations are served only by a Pulvo instance; other products get
  // UNSUPPORTED_OPERATION.
  if (base::HasPrefix(op, "pulvo_") && base::EqualFold(config_.product, "Pulvo")) {
    return OutputProfileLocked(r);
  }

  return Answer::Refusal("UNSUPPORTED_OPERATION",
                         "operation " + base::Quote(op) + " is not supported by this instance");
}

}  // namespace tervak::fakeplugin

namespace tervak::fakeplugin {

// ---------------------------------------------------------------------------
// Output profiles.

std::string FakePlugin::RevisionOfLocked(const std::string& id, const std::string& profile) {
  // The serial makes every call return a fresh 64-hex-digit revision, even for unchanged content.
  return base::SHA256Hex(id + "\n" + profile + "\n" + std::to_string(++profile_serial_));
}

// Returns the first profile with the id, or null. The pointer is valid only until profiles_ next
// changes.
OutputProfile* FakePlugin::FindProfileLocked(const std::string& profile_id) {
  for (OutputProfile& p : profiles_) {
    if (p.profile_id == profile_id) return &p;
  }
  return nullptr;
}

// isActive is worked out from active_profile_ at call time, and the stored profile JSON is spliced
// in as it is.
std::string FakePlugin::ProfileRecordLocked(const OutputProfile& p) const {
  std::string out = "{\"profileId\":" + Quoted(p.profile_id);
  AddString(out, "revision", p.revision);
  out += std::string(",\"isFactory\":") + (p.is_factory ? "true" : "false");
  out += std::string(",\"isActive\":") + (p.profile_id == active_profile_ ? "true" : "false");
  AddRaw(out, "profile", p.profile);
  out += "}";
  return out;
}

// preserve saves the current layers before switching. restore takes the saved layers only when
// there are some, and uses them up. Otherwise a new "mapped <id> #<serial>" marker is made. Either
// way the document revision goes up and the file is republished.
void FakePlugin::SwitchProfileLocked(const std::string& profile_id, bool preserve, bool restore) {
  if (preserve) saved_note_layers_ = note_layers_;
  if (restore && !saved_note_layers_.empty()) {
    note_layers_ = std::move(saved_note_layers_);
    saved_note_layers_.clear();
  } else {
    note_layers_ = "mapped " + profile_id + " #" + std::to_string(++profile_serial_);
  }
  active_profile_ = profile_id;
  // The lanes' notes are remapped inside the document.
  ++revision_;
  (void)PublishLocked();
}

// Runs under mu_ held by Perform, which is why it can push violations_ directly.
Answer FakePlugin::OutputProfileLocked(const ReceivedRequest& r) {
  const std::string& op = r.operation;
  auto keys = ProfilePayloadKeys().find(op);
  if (keys == ProfilePayloadKeys().end()) {
    return Answer::Refusal("UNSUPPORTED_OPERATION",
                           "operation " + base::Quote(op) + " is not supported by this instance");
  }
  // A missing payload is read as null and so refused as not being an object.
  base::Result<json::Value> parsed = json::Parse(r.payload.empty() ? "null" : r.payload);
  if (!parsed.ok() || !parsed->is_object()) {
    violations_.push_back(op + ": payload is not a JSON object");
    return Answer::Refusal("INVALID_REQUEST", "payload must be a JSON object");
  }
  const json::Value& in = *parsed;
  // A key outside the operation's allowed set is both recorded as a violation and refused.
  for (const json::Member& m : in.members()) {
    if (!keys->second.contains(m.key)) {
      violations_.push_back(op + ": unexpected payload key " + base::Quote(m.key));
      return Answer::Refusal("INVALID_REQUEST", "unexpected payload key " + base::Quote(m.key));
    }
  }
  auto not_found = [&](const std::string& id) {
    return Answer::Refusal("OUTPUT_PROFILE_NOT_FOUND",
                           "output profile " + base::Quote(id) + " does not exist");
  };
  // Gives nullopt unless profile is present and is an object, so every caller can refuse "profile
  // is required".
  auto profile_text = [&]() -> std::optional<std::string> {
    const json::Value* p = in.Find("profile");
    if (p == nullptr || !p->is_object()) return std::nullopt;
    return Compact(p->Clone());
  };
  // Payload for a change: the active id, the record of the given profile if any, and whether note
  // layers were switched.
  auto mutation = [&](const OutputProfile* p, bool changed) {
    Answer a = DocumentAnswerLocked(false);
    std::string out = "{\"activeProfileId\":" + Quoted(active_profile_);
    if (p != nullptr) AddRaw(out, "profile", ProfileRecordLocked(*p));
    out += std::string(",\"contentChanged\":") + (changed ? "true" : "false") + "}";
    a.payload = std::move(out);
    return a;
  };
  // Empty when profileId is absent, which then fails the lookups as not found.
  const std::string id = TextMember(in, "profileId");

  if (op == "pulvo_list_output_profiles") {
    Answer a = DocumentAnswerLocked(false);
    std::string out = "{\"activeProfileId\":" + Quoted(active_profile_) + ",\"profiles\":[";
    for (size_t i = 0; i < profiles_.size(); ++i) {
      if (i > 0) out += ",";
      out += ProfileRecordLocked(profiles_[i]);
    }
    out += "]}";
    a.payload = std::move(out);
    return a;
  }

  if (op == "pulvo_get_output_profile") {
    const OutputProfile* p = FindProfileLocked(id);
    if (p == nullptr) return not_found(id);
    Answer a = DocumentAnswerLocked(false);
    a.payload = ProfileRecordLocked(*p);
    return a;
  }

  // The only rule checked is that the name is unique. A missing name reads as empty and matches
  // any stored profile that has no name.
  if (op == "pulvo_validate_output_profile") {
    std::optional<std::string> text = profile_text();
    if (!text) return Answer::Refusal("INVALID_REQUEST", "profile is required");
    // The plugin's own rule: profile names are unique within an instance.
    const std::string name = TextMember(*in.Find("profile"), "name");
    Answer a = DocumentAnswerLocked(false);
    a.payload = "{\"valid\":true,\"errors\":[]}";
    for (const OutputProfile& p : profiles_) {
      base::Result<json::Value> existing = json::Parse(p.profile);
      if (existing.ok() && TextMember(*existing, "name") == name) {
        a.payload =
            "{\"valid\":false,\"errors\":[{\"path\":\"$.name\",\"message\":"
            "\"Name is already used by another profile.\"}]}";
      }
    }
    return a;
  }

  // List, get and validate are allowed on a read-only instance; every operation below this point
  // is refused.
  if (Answer a = WriteRefusalLocked(); !a.ok) return a;

  if (op == "pulvo_create_output_profile") {
    std::optional<std::string> text = profile_text();
    if (!text) return Answer::Refusal("INVALID_REQUEST", "profile is required");
    // Identifiers come from the name, so two instances given the same
    // profile name the same identifier.
    std::string new_id = "custom_";
    for (char c : TextMember(*in.Find("profile"), "name")) {
      // Lowercase letters and digits are kept and uppercase letters are lowered. Every run of
      // other characters becomes one '_'. For example, "My Kit 2!" gives custom_my_kit_2_.
      const bool alnum = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
      if (alnum || (c >= 'A' && c <= 'Z')) {
        new_id += static_cast<char>(alnum ? c : c - 'A' + 'a');
      } else if (new_id.back() != '_') {
        new_id += '_';
      }
    }
    new_id = new_id.substr(0, 100);
    // Retries with a numeric suffix until no profile uses the id.
    for (int n = 2; FindProfileLocked(new_id) != nullptr; ++n) {
      new_id = new_id.substr(0, 100) + "_" + std::to_string(n);
    }
    OutputProfile p{new_id, RevisionOfLocked(new_id, *text), false, std::move(*text)};
    profiles_.push_back(p);
    const bool activate = BoolMember(in, "activate");
    if (activate) SwitchProfileLocked(new_id, false, false);
    // The profile is looked up again instead of using p. contentChanged is true only when the new
    // profile was activated.
    return mutation(FindProfileLocked(new_id), activate);
  }

  if (op == "pulvo_update_output_profile") {
    OutputProfile* p = FindProfileLocked(id);
    if (p == nullptr) return not_found(id);
    if (p->is_factory) {
      return Answer::Refusal("FACTORY_PROFILE_READ_ONLY",
                             "factory output profiles cannot be changed");
    }
    // Compared as text, so a missing expectedRevision reads as empty and is a conflict.
    if (TextMember(in, "expectedRevision") != p->revision) {
      return Answer::Refusal("REVISION_CONFLICT", "output profile changed after it was read");
    }
    std::optional<std::string> text = profile_text();
    if (!text) return Answer::Refusal("INVALID_REQUEST", "profile is required");
    p->profile = std::move(*text);
    p->revision = RevisionOfLocked(p->profile_id, p->profile);
    const bool active = id == active_profile_;
    // Changing the active profile remaps the note layers and raises the document revision.
    if (active) SwitchProfileLocked(id, false, false);
    return mutation(FindProfileLocked(id), active);
  }

  if (op == "pulvo_set_active_output_profile") {
    if (FindProfileLocked(id) == nullptr) return not_found(id);
    const bool preserve = BoolMember(in, "preserveForRollback");
    const bool restore = BoolMember(in, "restoreSavedNoteLayers");
    // Picking the already active profile without restore changes nothing and leaves the revision
    // alone.
    const bool changed = id != active_profile_ || restore;
    if (changed) SwitchProfileLocked(id, preserve, restore);
    return mutation(FindProfileLocked(id), changed);
  }

  // pulvo_delete_output_profile
  OutputProfile* p = FindProfileLocked(id);
  if (p == nullptr) return not_found(id);
  if (p->is_factory) {
    return Answer::Refusal("FACTORY_PROFILE_READ_ONLY",
                           "factory output profiles cannot be deleted");
  }
  if (TextMember(in, "expectedRevision") != p->revision) {
    return Answer::Refusal("REVISION_CONFLICT", "output profile changed after it was read");
  }
  const std::string replacement = TextMember(in, "replacementProfileId");
  bool changed = false;
  if (id == active_profile_) {
    // The active profile can be deleted only when an existing replacement is named. The switch
    // happens before the removal.
    if (replacement.empty() || FindProfileLocked(replacement) == nullptr) {
      return Answer::Refusal("OUTPUT_PROFILE_ACTIVE", "the output profile is active");
    }
    SwitchProfileLocked(replacement, false, false);
    changed = true;
  }
  // Removes every profile with this id, not just the first.
  std::erase_if(profiles_, [&](const OutputProfile& q) { return q.profile_id == id; });
  Answer a = DocumentAnswerLocked(false);
  std::string out = "{\"activeProfileId\":" + Quoted(active_profile_);
  AddString(out, "profileId", id);
  out += std::string(",\"deleted\":true,\"contentChanged\":") + (changed ? "true" : "false") + "}";
  a.payload = std::move(out);
  return a;
}

}  // namespace tervak::fakeplugin
