// `tervak-mcp clients list --json` on a home where every client that can be
// detected here is (stand-in programs for codex, claude, gemini and copilot
// on PATH that answer at once, the guided clients' programs, and the
// desktop apps' marks under $LOCALAPPDATA and $PROGRAMFILES; cline,
// roo-code, rovo-dev, github-copilot-ide and the two Xcode rows have
// nothing to detect them by).
//   - BM_ClientsListJSON runs the command in process on the machine's Env,
//     timing every child process it starts: per run, the wall time, the
//     children's time (spawn to reaped) and the rest, the program's own
//     work (target: rest < 20 ms);
//   - BM_ClientsListJSONProcess runs the built program as a process, for the
//     wall time a user sees, start-up included.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "client_machine.h"
#include "cmd/invocation.h"
#include "cmd/run.h"
#include "platform/env.h"
#include "platform/env_testing.h"
#include "timing_env.h"

namespace {

namespace fs = std::filesystem;
namespace platform = tervak::platform;
using std::chrono::steady_clock;

using tervak::bench::TimingEnv;

// A temporary machine: HOME, XDG_CONFIG_HOME, PATH, LOCALAPPDATA and
// PROGRAMFILES point into it for the whole benchmark process.
class Machine {
 public:
  Machine() {
    char tmpl[] = "/tmp/clients-bench-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    tervak::bench::AddDetectableClients(root_);
    exe_ = fs::canonical("/proc/self/exe").string();
    tervak::bench::UseMachine(root_, root_ + "/config/integrations");
    tervak::bench::SetEntryProgram(exe_);
  }
  ~Machine() { fs::remove_all(root_); }

  void SetEntryProgram(const std::string& path) { tervak::bench::SetEntryProgram(path); }
  const std::string& exe() const { return exe_; }

 private:
  std::string root_;
  std::string exe_;
};

Machine& TheMachine() {
  static Machine* m = new Machine;
  return *m;
}

void BM_ClientsListJSON(benchmark::State& state) {
  Machine& machine = TheMachine();
  machine.SetEntryProgram(machine.exe());
  TimingEnv env;
  std::chrono::nanoseconds wall{0};
  int configured = 0;
  for (auto _ : state) {
    std::istringstream in;
    std::ostringstream out, err;
    tervak::cmd::Invocation inv =
        tervak::cmd::Invocation::On(env, {"clients", "list", "--json"}, in, out, err);
    const steady_clock::time_point start = steady_clock::now();
    const int status = tervak::cmd::Main(inv);
    wall += steady_clock::now() - start;
    if (status != 0) {
      state.SkipWithError(err.str().c_str());
      break;
    }
    const std::string text = out.str();
    configured = 0;
    for (size_t at = text.find("\"status\": \"configured\""); at != std::string::npos;
         at = text.find("\"status\": \"configured\"", at + 1)) {
      ++configured;
    }
    benchmark::DoNotOptimize(text);
  }
  const double n = static_cast<double>(state.iterations());
  const double wall_ms = std::chrono::duration<double, std::milli>(wall).count() / n;
  const double children_ms = std::chrono::duration<double, std::milli>(env.children_).count() / n;
  state.counters["wall_ms"] = wall_ms;
  state.counters["children_ms"] = children_ms;
  state.counters["rest_ms"] = wall_ms - children_ms;
  state.counters["children"] = env.runs_ / n;
  state.counters["configured"] = configured;
}
BENCHMARK(BM_ClientsListJSON)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void BM_ClientsListJSONProcess(benchmark::State& state) {
  Machine& machine = TheMachine();
  machine.SetEntryProgram(fs::canonical(TERVAK_MCP_BIN).string());
  platform::Command command{.program = TERVAK_MCP_BIN,
                            .args = {"clients", "list", "--json"},
                            .timeout = std::chrono::seconds(60)};
  for (auto _ : state) {
    tervak::base::Result<platform::CommandResult> r = platform::Env::Default().Run(command);
    if (!r.ok() || r->exit_code != 0) {
      state.SkipWithError("clients list --json failed");
      break;
    }
    benchmark::DoNotOptimize(r->out);
  }
}
BENCHMARK(BM_ClientsListJSONProcess)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
