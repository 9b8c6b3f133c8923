#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "atomicfile/atomicfile.h"
#include "base/strings.h"
#include "bridge/bridge.h"
#include "bridge/internal.h"
#include "json/raw_text.h"
#include "json/record.h"
#include "platform/env.h"
#include "platform/path.h"

namespace tervak::bridge {
namespace {

using internal::EncodeRequestWith;
using internal::EnsureRealDirectory;
using internal::Envelope;
using internal::ReadJSONFileImpl;
using internal::RequireRealDirectory;
using internal::ResponseFields;
using internal::StoreRaw;

base::Error Coded(std::string_view code, std::string message) {
  return MakeError(std::string(code), std::move(message));
}

bool IsPermissionError(const base::Error& e) {
  std::optional<int> n = platform::ErrnoOf(e);
  return n && (*n == EACCES || *n == EPERM);
}

// Removes the exchange's files when Do returns, whatever the outcome.
class ExchangeFiles {
 public:
  ExchangeFiles(platform::Env& env, std::string request, std::string response)
      : env_(env), request_(std::move(request)), response_(std::move(response)) {}
  ~ExchangeFiles() {
    (void)env_.RemoveFile(request_);
    (void)env_.RemoveFile(response_);
  }
  ExchangeFiles(const ExchangeFiles&) = delete;
  ExchangeFiles& operator=(const ExchangeFiles&) = delete;

 private:
  platform::Env& env_;
  std::string request_;
  std::string response_;
};

enum class Readiness { kNotReady, kReady };

base::Result<Readiness> ReadResponse(platform::Env& env, const std::string& path,
                                     std::string_view request_id, std::string_view instance_id,
                                     std::string_view operation, const json::KnownText* known,
                                     const Request& request, Response* out) {
  base::Result<platform::FileInfo> info = env.Lstat(path);
  if (!info.ok()) {
    std::optional<int> err = platform::ErrnoOf(info.error());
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
  if (request.read_project) reader.emplace(json::MemberReader{"project", request.read_project, {}});
  base::Status rs = ReadJSONFileImpl(
      env, path, kResponseLimit,
      [&fields](const json::Value& v) {
        return json::Decode(v, &fields, json::DecodeOptions{.strict = true});
      },
      /*shallow=*/true, known, &bytes, reader ? &*reader : nullptr);
  if (!rs.ok()) {
    const base::Error& e = rs.error();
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
  out->project_read = reader && reader->read_at && project && project->offset == *reader->read_at;
  const bool project_takes = project && (!payload || project->size >= payload->size);
  const bool payload_takes = !project_takes && payload;
  if (!project_takes) StoreRaw(std::move(fields.project), bytes, &out->project);
  if (!payload_takes) StoreRaw(std::move(fields.payload), bytes, &out->payload);
  if (project_takes || payload_takes) {
    const json::Value::Span span = project_takes ? *project : *payload;
    bytes.erase(0, span.offset);
    bytes.resize(span.size);
    (project_takes ? out->project : out->payload) = std::move(bytes);
  }
  // The read checked every container member's text (see
  // json::ReadObjectMembersAsText), and
  // a scalar one is written anew.
  out->project_is_valid_json = true;
  if (out->format != kResponseFormat || out->version != kFormatVersion ||
      out->request_id != request_id || out->instance_id != instance_id ||
      out->operation != operation) {
    return Coded(kBridgeProtocolError, "response metadata does not match the request");
  }
  return Readiness::kReady;
}

}  // namespace

// ---------------------------------------------------------------------------
// Client.

class Client::Arrivals {
 public:
  // The watcher, made now when there is none yet; null when it cannot be
  // made, and then tried again at the next call.
  platform::ArrivalWatcher* Get(platform::Env& env) {
    std::lock_guard<std::mutex> lock(mu_);
    if (watcher_ == nullptr) {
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
  return w.ok() ? std::move(w).value() : nullptr;
}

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
  if (!ValidPathIdentifier(instance_id)) {
    return Coded(kInvalidInstanceID, "instanceId is not a safe bridge path identifier");
  }
  if (!IsAllowedOperation(request.operation)) {
    return Coded(kInvalidOperation,
                 "unsupported bridge operation " + base::Quote(request.operation));
  }
  std::string instance_dir = platform::JoinPath(InstancesDirectory(), instance_id);
  if (base::Status st = RequireRealDirectory(env_, instance_dir); !st.ok()) {
    return Coded(kInstanceNotFound, st.error().text());
  }
  std::string requests_dir = platform::JoinPath(instance_dir, "requests");
  if (base::Status st = EnsureRealDirectory(env_, requests_dir); !st.ok()) {
    return Coded(kBridgeIOError, st.error().text());
  }
  base::Result<std::string> id = options_.new_id ? options_.new_id() : NewUUID();
  if (!id.ok()) return Coded(kBridgeIOError, id.error().text());

  const std::string& request_id = *id;
  base::TimePoint now = env_.Now();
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
  if (encoded->size() > kRequestLimit) {
    return Coded(kMessageTooLarge, "request exceeds " + std::to_string(kRequestLimit) + " bytes");
  }

  std::string request_path = platform::JoinPath(requests_dir, request_id + ".json");
  std::string response_path = platform::JoinPath(instance_dir, "responses/" + request_id + ".json");
  ExchangeFiles cleanup(env_, request_path, response_path);
  // Made before the request is in place, so no answer to it goes unseen.
  // Declared before `wake`, which points into it.
  std::unique_ptr<platform::EntryWatch> arrival = WatchResponse(response_path);
  base::Context::AfterDoneHandle wake;

  encoded->push_back('\n');
  if (base::Status st = atomicfile::Write(env_, request_path, *encoded, 0600); !st.ok()) {
    return Coded(kBridgeIOError, "publish request: " + st.error().text());
  }
  // The line is on disk; the response is read without it alongside.
  std::string().swap(*encoded);

  // The project went out valid (checked, or vouched for): an answer that
  // holds it again is not scanned for it.
  const json::KnownText known_project{request.project, project_shape.depth};
  const json::KnownText* known =
      !request.project.empty() && project_shape.one_container ? &known_project : nullptr;

  base::Context wait = base::Context::WithTimeout(ctx, timeout_);
  auto ended = [&] {
    std::optional<base::Error> err = wait.Err();
    if (err && err->Is(base::kTagDeadline)) {
      return Coded(kBridgeTimeout,
                   "plugin did not respond within " + base::FormatDuration(timeout_));
    }
    return err ? *err : base::CanceledError();
  };
  if (arrival != nullptr) wake = wait.AfterDone([w = arrival.get()] { w->Wake(); });
  bool arrived = false;
  // Without a watch, a plugin that answers at once is seen within a
  // millisecond or two: the looks after the first come 1, 2, 4, ... ms
  // apart until they are a poll interval apart, so a response is still
  // noticed at most one poll interval after it is there, and a slow one
  // costs a few more looks only.
  std::chrono::nanoseconds step =
      std::min<std::chrono::nanoseconds>(std::chrono::milliseconds(1), poll_interval_);
  auto next_tick = std::chrono::steady_clock::now() + step;
  for (;;) {
    Response response;
    base::Result<Readiness> ready = ReadResponse(env_, response_path, request_id, instance_id,
                                                 request.operation, known, request, &response);
    if (!ready.ok()) return std::move(ready).error();
    if (*ready == Readiness::kReady) {
      if (response.ok) return DoResult(std::move(response));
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
    if (wait.WaitUntil(next_tick)) return ended();
    // A slow read skips the ticks it overran, as a ticker drops them.
    step = std::min(step * 2, poll_interval_);
    auto now_steady = std::chrono::steady_clock::now();
    while (next_tick <= now_steady) next_tick += step;
  }
}

base::Status Client::ReadPresenceFile(const base::Context& ctx, const std::string& path,
                                      Presence* target) const {
  for (int attempt = 1;; ++attempt) {
    base::Status st = ReadJSONFile(env_, path, target);
    if (st.ok()) return st;
    bool retry = IsTransientResponseReadError(st.error()) || IsPermissionError(st.error());
    if (!retry || attempt >= kPresenceReadAttempts) return st;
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
    if (platform::ErrnoOf(entries.error()) == ENOENT) return std::vector<Presence>{};
    return base::Error::Wrap("read bridge instances", std::move(entries).error());
  }

  int64_t now_ms = base::UnixMillis(env_.Now());
  std::vector<Presence> live;
  for (const platform::DirEntry& entry : *entries) {
    if (std::optional<base::Error> err = ctx.Err()) return *err;
    if (!ValidPathIdentifier(entry.name)) continue;
    const std::string instance_dir = platform::JoinPath(dir, entry.name);
    platform::FileType type = entry.type;
    if (type == platform::FileType::kUnknown) {
      base::Result<platform::FileInfo> info = env_.Lstat(instance_dir);
      if (info.ok()) type = info->type;
    }
    if (type != platform::FileType::kDirectory) continue;
    Presence p;
    if (!ReadPresenceFile(ctx, platform::JoinPath(instance_dir, "presence.json"), &p).ok()) {
      if (std::optional<base::Error> err = ctx.Err()) return *err;
      continue;
    }
    if (p.format != kPresenceFormat || p.version != kFormatVersion || p.instance_id != entry.name ||
        p.product.empty() || !(now_ms < p.lease_until_ms)) {
      continue;
    }
    live.push_back(std::move(p));
  }
  std::sort(live.begin(), live.end(), [](const Presence& a, const Presence& b) {
    return std::tie(a.product, a.display_name, a.instance_id) <
           std::tie(b.product, b.display_name, b.instance_id);
  });
  return live;
}

}  // namespace tervak::bridge
