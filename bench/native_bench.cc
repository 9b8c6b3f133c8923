// The program's own share of installing and removing a native integration:
// NativeManager::Add, then Remove, of claude-code-native (render, the local
// marketplace, the host install and list, the plain entry's inspection) and
// of openai-native (render with a nonce, the personal marketplace), with the
// host programs answered at once by in-process models. Each operation is
// timed alone; the other one runs with the clock paused. Files are real,
// under a fresh home on a memory file system (tmpfs) and on the disk, where
// the atomic writes' flushes dominate.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>

#include "clientsetup/hosts_testing.h"
#include "clientsetup/native.h"
#include "platform/env_testing.h"

namespace {

using namespace tervak;
using clientsetup::testing::HostKind;

constexpr char kExe[] = "/opt/tervak/tervak-mcp";
const std::string kMemory = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";

// This machine's files, with HOME and the integration root in a fresh
// folder under `base`, removed at the end.
class HomeEnv final : public platform::testing::ForwardingEnv {
 public:
  explicit HomeEnv(const std::string& base) : ForwardingEnv(platform::Env::Default()) {
    std::string tmpl = base + "/tervak-native-bench-XXXXXX";
    if (mkdtemp(tmpl.data()) != nullptr) dir_ = tmpl;
    std::filesystem::create_directories(dir_ + "/home");
  }
  ~HomeEnv() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::optional<std::string> Getenv(std::string_view name) override {
    if (name == "HOME") return dir_ + "/home";
    if (name == "TERVAK_MCP_INTEGRATION_ROOT") return dir_ + "/root";
    return std::nullopt;
  }
  base::Result<std::string> HomeDir() override { return dir_ + "/home"; }
  bool ok() const { return !dir_.empty(); }

 private:
  std::string dir_;
};

clientsetup::ClientAdapter Adapter(const std::string& id) {
  for (clientsetup::ClientAdapter& a : clientsetup::NativeAdapters())
    if (a.id == id) return a;
  return {};
}

void Cycle(benchmark::State& state, const std::string& id, bool time_add, const std::string& base) {
  HomeEnv env(base);
  if (!env.ok()) {
    state.SkipWithError("no temporary folder");
    return;
  }
  clientsetup::testing::ModelRunner runner;
  const bool openai = id == "openai-native";
  clientsetup::testing::HostModel& host =
      openai ? runner.Add("codex", HostKind::kCodex) : runner.Add("claude", HostKind::kClaude);
  const clientsetup::ClientAdapter adapter = Adapter(id);
  clientsetup::NativeManager manager(env, runner, kExe, "1.0.11", {});
  for (auto _ : state) {
    if (!time_add) state.PauseTiming();
    clientsetup::OperationOutcome added = manager.Add(adapter);
    if (!time_add) state.ResumeTiming();
    if (!added.status.ok()) {
      state.SkipWithError(added.status.error().text().c_str());
      return;
    }
    // ChatGPT's plugin is installed in the app, which codex then removes.
    if (openai) host.plugins["tervak@personal"] = true;
    if (time_add) state.PauseTiming();
    clientsetup::OperationOutcome removed = manager.Remove(adapter);
    if (time_add) state.ResumeTiming();
    if (!removed.status.ok()) {
      state.SkipWithError(removed.status.error().text().c_str());
      return;
    }
  }
}

}  // namespace

BENCHMARK_CAPTURE(Cycle, add / claude / tmpfs, "claude-code-native", true, kMemory)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(Cycle, remove / claude / tmpfs, "claude-code-native", false, kMemory)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(Cycle, add / openai / tmpfs, "openai-native", true, kMemory)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(Cycle, remove / openai / tmpfs, "openai-native", false, kMemory)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(Cycle, add / claude / disk, "claude-code-native", true, std::string("/tmp"))
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(Cycle, remove / claude / disk, "claude-code-native", false, std::string("/tmp"))
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(Cycle, add / openai / disk, "openai-native", true, std::string("/tmp"))
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(Cycle, remove / openai / disk, "openai-native", false, std::string("/tmp"))
    ->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
