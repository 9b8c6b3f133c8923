// server: the fixture of the output-profile tool tests: fake Pulvo
// instances behind a real bridge client, and one log of every exchange
// across all instances, in the order they were sent.
#ifndef TERVAK_SERVER_PROFILE_TESTING_H_
#define TERVAK_SERVER_PROFILE_TESTING_H_

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/testing/matchers.h"
#include "bridge/bridge.h"
#include "fakeplugin/fakeplugin.h"
#include "projects/registry.h"
#include "server/server.h"
#include "server/snapshot_cache.h"

namespace tervak::server::profiletest {

// One exchange as the program sent it: "<instance> <operation> <payload>".
class RecordingBridge final : public bridge::Service {
 public:
  using Hook =
      std::function<void(const base::Context&, const std::string& id, const bridge::Request&)>;

  explicit RecordingBridge(std::shared_ptr<const bridge::Service> inner)
      : inner_(std::move(inner)) {}

  bridge::DoResult Do(const base::Context& ctx, const std::string& id,
                      const bridge::Request& request) const override {
    Hook hook;
    {
      std::lock_guard<std::mutex> lock(mu_);
      sent_.push_back(id + " " + request.operation + " " + request.payload);
      hook = hook_;
    }
    if (hook) hook(ctx, id, request);
    return inner_->Do(ctx, id, request);
  }
  base::Result<std::vector<bridge::Presence>> ListInstances(
      const base::Context& ctx) const override {
    return inner_->ListInstances(ctx);
  }
  std::string Root() const override { return inner_->Root(); }

  // Runs before each exchange is passed on.
  void SetHook(Hook hook) {
    std::lock_guard<std::mutex> lock(mu_);
    hook_ = std::move(hook);
  }
  std::vector<std::string> Sent() const {
    std::lock_guard<std::mutex> lock(mu_);
    return sent_;
  }
  // The exchanges of one operation, without the operation name.
  std::vector<std::string> Sent(std::string_view operation) const {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<std::string> out;
    for (const std::string& s : sent_) {
      size_t a = s.find(' ');
      size_t b = s.find(' ', a + 1);
      if (s.compare(a + 1, b - a - 1, operation) == 0) {
        out.push_back(s.substr(0, a) + s.substr(b));
      }
    }
    return out;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mu_);
    sent_.clear();
  }

 private:
  std::shared_ptr<const bridge::Service> inner_;
  mutable std::mutex mu_;
  mutable std::vector<std::string> sent_;
  Hook hook_;
};

// What a fake Pulvo instance starts with besides the two factory profiles
// "factory_acoustic" and "factory_electronic".
// Every member has an initializer, so designated initializers may leave
// any of them out.
struct PulvoSpec {
  std::string display_name{};
  bool writable = true;
  std::vector<std::string> custom{};  // custom profile IDs
  std::string active{};               // empty: factory_acoustic
};

class ProfileFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/profile-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    base_ = tmpl;
    bridge::ClientOptions o;
    // A limit that only a silent plugin reaches.
    o.timeout = std::chrono::seconds(5);
    o.poll_interval = std::chrono::milliseconds(1);
    bridge_ = std::make_shared<RecordingBridge>(
        std::make_shared<bridge::Client>(platform::Env::Default(), base_, o));
    services_.bridge = bridge_;
    services_.adapter_registry =
        std::make_shared<projects::AdapterRegistry>(projects::NewAdapterRegistry());
    services_.snapshots = std::make_shared<SnapshotCache>();
    // Out-of-band approvals stand in for the person: each digest asked
    // for is kept, and the answer is `approve_`.
    services_.approvals = [this](std::string_view digest) -> base::Result<bool> {
      std::lock_guard<std::mutex> lock(approvals_mu_);
      approvals_asked_.emplace_back(digest);
      return approve_;
    };
  }

  std::vector<std::string> ApprovalsAsked() {
    std::lock_guard<std::mutex> lock(approvals_mu_);
    return approvals_asked_;
  }

  void TearDown() override {
    StopAll();
    std::filesystem::remove_all(base_);
  }

  // Stops every instance and takes it off the bridge, for a test that
  // walks through several set-ups.
  void StopAll() {
    for (auto& p : plugins_) {
      p->Stop();
      p->RemovePresence();
      EXPECT_THAT(p->Violations(), ::testing::IsEmpty()) << p->instance_id();
    }
    plugins_.clear();
    bridge_->Clear();
    std::lock_guard<std::mutex> lock(approvals_mu_);
    approvals_asked_.clear();
  }

  fakeplugin::FakePlugin& Pulvo(std::string id, PulvoSpec spec = {}) {
    fakeplugin::Config c;
    c.base_directory = base_;
    c.instance_id = std::move(id);
    c.product = "Pulvo";
    c.display_name = spec.display_name;
    c.writable = spec.writable;
    c.read_only_reason = spec.writable ? "" : "follows another instance";
    c.poll_interval = std::chrono::microseconds(200);
    c.output_profiles = {
        {"factory_acoustic", "", true, fakeplugin::ExampleProfileJSON("Acoustic")},
        {"factory_electronic", "", true, fakeplugin::ExampleProfileJSON("Electronic")}};
    for (const std::string& custom : spec.custom) {
      c.output_profiles.push_back({custom, "", false, fakeplugin::ExampleProfileJSON(custom)});
    }
    c.active_output_profile = spec.active;
    plugins_.push_back(std::make_unique<fakeplugin::FakePlugin>(c));
    EXPECT_THAT(plugins_.back()->Start(), base::testing::IsOk());
    return *plugins_.back();
  }

  fakeplugin::FakePlugin& Cordane(std::string id) {
    fakeplugin::Config c;
    c.base_directory = base_;
    c.instance_id = std::move(id);
    c.product = "Cordane";
    c.poll_interval = std::chrono::microseconds(200);
    plugins_.push_back(std::make_unique<fakeplugin::FakePlugin>(c));
    EXPECT_THAT(plugins_.back()->Start(), base::testing::IsOk());
    return *plugins_.back();
  }

  // The revision the instance holds for a profile.
  static std::string RevisionOf(const fakeplugin::FakePlugin& p, const std::string& id) {
    for (const fakeplugin::OutputProfile& op : p.OutputProfiles()) {
      if (op.profile_id == id) return op.revision;
    }
    return "";
  }

  std::string base_;
  std::mutex approvals_mu_;
  std::vector<std::string> approvals_asked_;
  bool approve_ = true;
  std::shared_ptr<RecordingBridge> bridge_;
  Services services_;
  std::vector<std::unique_ptr<fakeplugin::FakePlugin>> plugins_;
};

}  // namespace tervak::server::profiletest

#endif  // TERVAK_SERVER_PROFILE_TESTING_H_
