// bridge/bridge_testing: the vocabulary the package's tests share: a fixed
// clock, file helpers, and a fixture with a temporary base folder, fake
// plugins and a client on the machine's files through a fault injector.
#ifndef TERVAK_BRIDGE_BRIDGE_TESTING_H_
#define TERVAK_BRIDGE_BRIDGE_TESTING_H_

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/bridge.h"
#include "fakeplugin/fakeplugin.h"
#include "platform/env.h"
#include "platform/env_testing.h"

namespace tervak::bridge::bridge_test {

inline constexpr int64_t kNowMs = 1700000000000;

inline base::TimePoint FixedNow() { return *base::FromUnixMillis(kNowMs); }

inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void WriteAll(const std::string& path, std::string_view data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

inline std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec))
    names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// The code of a coded error, or "" for a plain one.
inline std::string CodeOf(const base::Error& e) { return std::string(e.Code()); }

// This machine's files under a wall clock that a test may fix; counts how
// often the clock is read.
class MachineEnv final : public platform::testing::ForwardingEnv {
 public:
  MachineEnv() : ForwardingEnv(platform::Env::Default()) {}
  base::TimePoint Now() override {
    ++now_reads_;
    std::lock_guard<std::mutex> lock(mu_);
    return fixed_ ? *fixed_ : ForwardingEnv::Now();
  }
  void Fix(base::TimePoint t) {
    std::lock_guard<std::mutex> lock(mu_);
    fixed_ = t;
  }
  int now_reads() const { return now_reads_.load(); }

 private:
  std::mutex mu_;
  std::optional<base::TimePoint> fixed_;
  std::atomic<int> now_reads_{0};
};

inline fakeplugin::Validation PassThrough(std::string_view, std::string_view doc) {
  return {std::string(doc), ""};
}

class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/bridge-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    base_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(base_); }

  std::string InstanceDir(const std::string& id) const {
    return base_ + "/TERVAK/MCP/bridge/v1/instances/" + id;
  }

  fakeplugin::Config FakeConfig(std::string id, std::string product = "Cordane") const {
    fakeplugin::Config c;
    c.base_directory = base_;
    c.instance_id = std::move(id);
    c.product = std::move(product);
    c.document = R"({"sections":[{"name":"A"}]})";
    c.validator = PassThrough;
    return c;
  }

  // The instance's exchange folders hold nothing (temporary files included).
  void ExpectNoExchangeFiles(const std::string& id) const {
    EXPECT_THAT(Names(InstanceDir(id) + "/requests"), ::testing::IsEmpty());
    EXPECT_THAT(Names(InstanceDir(id) + "/responses"), ::testing::IsEmpty());
  }

  // Makes an instance folder with a responses folder, without a plugin.
  void MakeInstance(const std::string& id) const {
    std::filesystem::create_directories(InstanceDir(id) + "/responses");
  }

  // A response echoing a get_json request "req-1" to the instance.
  static std::string EchoResponse(const std::string& id, std::string_view extra = ",\"ok\":true") {
    return "{\"format\":\"tervak-mcp-response\",\"version\":1,\"requestId\":\"req-1\","
           "\"instanceId\":\"" +
           id + "\",\"operation\":\"get_json\"" + std::string(extra) + "}";
  }

  // A client on the machine's files through the fault injector.
  Client MakeClient(ClientOptions o = {}) { return Client(env_, base_, std::move(o)); }

  Client FixedIDClient(ClientOptions o = {}) {
    o.new_id = [] { return base::Result<std::string>(std::string("req-1")); };
    return Client(env_, base_, std::move(o));
  }

  static Request Op(std::string_view op) {
    Request r;
    r.operation = std::string(op);
    return r;
  }

  std::string base_;
  MachineEnv machine_;
  platform::testing::ErrorEnv env_{machine_};
};

}  // namespace tervak::bridge::bridge_test

#endif  // TERVAK_BRIDGE_BRIDGE_TESTING_H_
