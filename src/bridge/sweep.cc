#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "atomicfile/atomicfile.h"
#include "bridge/bridge.h"
#include "bridge/internal.h"
#include "platform/env.h"
#include "platform/path.h"

namespace tervak::bridge {

// ---------------------------------------------------------------------------
// The start-up sweep.

namespace {

using internal::ReadJSONFileImpl;

// The request ID of an exchange file name, "<id>.json"; empty otherwise.
std::string ExchangeStem(std::string_view name) {
  constexpr std::string_view kSuffix = ".json";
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
  std::optional<int64_t> expires_at_ms;  // requests only
};

// Reads an exchange file leniently (members it does not need are
// ignored). Any failure means "not ours to judge".
std::optional<ExchangeRecord> ReadExchangeRecord(platform::Env& env, const std::string& path,
                                                 size_t limit) {
  ExchangeRecord r;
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
    if (!self.ok() || self->type != platform::FileType::kDirectory) return out;
    base::Result<std::vector<platform::DirEntry>> list = env_.ReadDir(folder);
    if (!list.ok()) {
      if (platform::ErrnoOf(list.error()) != ENOENT) problem(std::move(list).error());
      return out;
    }
    for (const platform::DirEntry& e : *list) {
      base::Result<platform::FileInfo> info = env_.Lstat(platform::JoinPath(folder, e.name));
      if (info.ok() && info->type == platform::FileType::kRegular) {
        out.emplace_back(e.name, *info);
      }
    }
    return out;
  };
  auto old = [&](const platform::FileInfo& info) { return now - info.modified > kLeftoverAge; };
  auto ours = [&](const ExchangeRecord& r, std::string_view format, const std::string& stem) {
    return r.format == format && r.version == kFormatVersion && r.request_id == stem &&
           r.instance_id == instance_id;
  };
  // Whether requests/<stem>.json is ours and long expired.
  auto stale_request = [&](const std::string& stem, const platform::FileInfo& info) {
    if (!old(info)) return false;
    std::optional<ExchangeRecord> r =
        ReadExchangeRecord(env_, platform::JoinPath(requests_dir, stem + ".json"), kRequestLimit);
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
    if (stem.empty() || !old(info)) continue;
    std::optional<ExchangeRecord> r = ReadExchangeRecord(env_, path, kResponseLimit);
    if (!r || !ours(*r, kResponseFormat, stem)) continue;
    const std::string request_path = platform::JoinPath(requests_dir, name);
    base::Result<platform::FileInfo> request = env_.Lstat(request_path);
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
