// server: an in-memory bridge for the tests of the live tools: listed
// instances with documents and revisions, a revision check on writes, and
// a record of every request that reached it.
#ifndef TERVAK_SERVER_LIVE_TESTING_H_
#define TERVAK_SERVER_LIVE_TESTING_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/strings.h"
#include "bridge/bridge.h"
#include "projects/registry.h"
#include "server/server.h"
#include "server/snapshot_cache.h"

namespace tervak::server::livetest {

struct SentRequest {
  std::string instance_id;
  bridge::Request request;
};

class FakeBridge final : public bridge::Service {
 public:
  // Adds a live instance with its document (JSON text) at `revision`.
  void Add(bridge::Presence p, std::string document, int64_t revision = 1) {
    std::lock_guard<std::mutex> lock(mu_);
    p.revision = revision;
    p.format = "tervak-mcp-instance";
    p.version = 1;
    docs_[p.instance_id] = Doc{std::move(document), revision};
    instances_.push_back(std::move(p));
  }

  // Changes a document as the plugin would on its own: a new revision.
  void Edit(const std::string& id, std::string document) {
    std::lock_guard<std::mutex> lock(mu_);
    Doc& d = docs_[id];
    d.project = std::move(document);
    ++d.revision;
  }

  // Runs before every Do (outside the lock), for delays and checks.
  void SetHook(
      std::function<void(const base::Context&, const std::string& id, const bridge::Request&)>
          hook) {
    std::lock_guard<std::mutex> lock(mu_);
    hook_ = std::move(hook);
  }
  // Answers of set_json carry no change ID.
  void DropChangeIds() { drop_change_ids_ = true; }
  // set_json applies this project text instead of the one sent, as a
  // plugin that changes what it is given would.
  void SetAppliedProject(const std::string& id, std::string applied) {
    std::lock_guard<std::mutex> lock(mu_);
    applied_[id] = std::move(applied);
  }
  // get_json answers carry this project text instead of the document.
  void SetRawProject(const std::string& id, std::string raw) {
    std::lock_guard<std::mutex> lock(mu_);
    raw_[id] = std::move(raw);
  }

  bridge::DoResult Do(const base::Context& ctx, const std::string& instance_id,
                      const bridge::Request& request) const override {
    std::function<void(const base::Context&, const std::string&, const bridge::Request&)> hook;
    {
      std::lock_guard<std::mutex> lock(mu_);
      sent_.push_back({instance_id, request});
      hook = hook_;
    }
    if (hook) hook(ctx, instance_id, request);
    if (auto err = ctx.Err()) return *err;
    std::lock_guard<std::mutex> lock(mu_);
    auto it = docs_.find(instance_id);
    if (it == docs_.end()) {
      return bridge::MakeError(std::string(bridge::kInstanceNotFound), "gone");
    }
    Doc& d = it->second;
    bridge::Response r;
    r.instance_id = instance_id;
    r.operation = request.operation;
    if (request.operation == bridge::kGetJSON) {
      r.ok = true;
      r.revision = d.revision;
      r.content_revision = "c" + std::to_string(d.revision);
      auto raw = raw_.find(instance_id);
      r.project = raw != raw_.end() ? raw->second : d.project;
      // A reader of the project reads a container project as the bridge's
      // reading of an answer gives it over.
      if (request.read_project && !r.project.empty() &&
          (r.project[0] == '{' || r.project[0] == '[')) {
        r.project_read = request.read_project(r.project);
      }
      return r;
    }
    if (request.operation == bridge::kSetJSON) {
      if (!request.expected_revision || *request.expected_revision != d.revision) {
        r.ok = false;
        r.error_code = "REVISION_CONFLICT";
        r.error_message = "expected revision " +
                          std::to_string(request.expected_revision.value_or(-1)) +
                          " but current revision is " + std::to_string(d.revision);
        return bridge::DoResult(r, bridge::MakeError(r.error_code, r.error_message));
      }
      auto applied = applied_.find(instance_id);
      const std::string& project = applied != applied_.end() ? applied->second : request.project;
      r.content_changed = d.project != project;
      d.project = project;
      ++d.revision;
      r.ok = true;
      r.revision = d.revision;
      r.content_revision = "c" + std::to_string(d.revision);
      r.project = d.project;
      if (!drop_change_ids_) r.change_id = request.change_id;
      return r;
    }
    return bridge::MakeError("UNSUPPORTED_OPERATION", request.operation);
  }

  base::Result<std::vector<bridge::Presence>> ListInstances(
      const base::Context& ctx) const override {
    if (auto err = ctx.Err()) return *err;
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<bridge::Presence> out = instances_;
    for (bridge::Presence& p : out) p.revision = docs_.at(p.instance_id).revision;
    return out;
  }

  std::string Root() const override { return "/nonexistent/bridge"; }

  // Forgets the requests recorded so far, for callers that make many.
  void ClearSent() {
    std::lock_guard<std::mutex> lock(mu_);
    sent_.clear();
  }
  std::vector<SentRequest> Sent() const {
    std::lock_guard<std::mutex> lock(mu_);
    return sent_;
  }
  size_t Count(std::string_view op) const {
    std::lock_guard<std::mutex> lock(mu_);
    size_t n = 0;
    for (const SentRequest& s : sent_) n += s.request.operation == op;
    return n;
  }
  std::string Document(const std::string& id) const {
    std::lock_guard<std::mutex> lock(mu_);
    return docs_.at(id).project;
  }
  int64_t Revision(const std::string& id) const {
    std::lock_guard<std::mutex> lock(mu_);
    return docs_.at(id).revision;
  }

 private:
  struct Doc {
    std::string project;
    int64_t revision = 0;
  };
  mutable std::mutex mu_;
  std::vector<bridge::Presence> instances_;
  mutable std::map<std::string, Doc> docs_;
  std::map<std::string, std::string> raw_;
  std::map<std::string, std::string> applied_;
  std::function<void(const base::Context&, const std::string&, const bridge::Request&)> hook_;
  bool drop_change_ids_ = false;
  mutable std::vector<SentRequest> sent_;
};

inline bridge::Presence Instance(std::string id, std::string product, bool writable = true,
                                 std::string reason = {}) {
  bridge::Presence p;
  p.instance_id = std::move(id);
  p.product = std::move(product);
  p.display_name = p.product;
  p.plugin_version = "1.0.0";
  p.writable = writable;
  p.read_only_reason = std::move(reason);
  p.content_revision = "c1";
  return p;
}

// Services on the fake bridge with a fresh cache and the real registry.
inline Services ServicesOn(std::shared_ptr<FakeBridge> bridge) {
  Services s;
  s.bridge = std::move(bridge);
  s.snapshots = std::make_shared<SnapshotCache>();
  s.adapter_registry =
      std::make_shared<const projects::AdapterRegistry>(projects::NewAdapterRegistry());
  return s;
}

}  // namespace tervak::server::livetest

#endif  // TERVAK_SERVER_LIVE_TESTING_H_
