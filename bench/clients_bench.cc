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
    for (const char* d : {"home", "config", "bin", "local/Packages", "pf"}) {
      fs::create_directories(root_ + "/" + d);
    }
    exe_ = fs::canonical("/proc/self/exe").string();
    const std::string entry_json =
        "printf "
        "'{\"name\":\"tervak\",\"transport\":{\"type\":\"stdio\",\"command\":"
        "\"%s\","
        "\"args\":[\"serve\"]}}\\n' \"$TERVAK_BIN\"\n";
    Script("codex", entry_json);
    Script("copilot", entry_json);
    Script(
        "claude",
        "printf 'tervak:\\n  Type: stdio\\n  Command: %s\\n  Args: serve\\n' "
        "\"$TERVAK_BIN\"\n");
    Script("gemini",
           "printf 'Configured MCP servers:\\n\\n✓ tervak: %s serve (stdio) - "
           "Connected\\n' \"$TERVAK_BIN\"\n");
    for (const char* name :
         {"cursor", "opencode", "windsurf", "zed", "agy", "antigravity"}) {
      Script(name, "exit 0\n");
    }
    fs::create_directories(root_ +
                           "/local/Packages/OpenAI.Codex_2p2nqsd0c76g0");
    fs::create_directories(root_ + "/local/Packages/Claude_pzs8sxrjxfjjc");
    std::ofstream(root_ + "/pf/Windsurf.exe") << "";
    ::setenv("HOME", (root_ + "/home").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root_ + "/config").c_str(), 1);
    ::setenv("PATH", (root_ + "/bin").c_str(), 1);
    ::setenv("LOCALAPPDATA", (root_ + "/local").c_str(), 1);
    ::setenv("PROGRAMFILES", (root_ + "/pf").c_str(), 1);
    ::setenv("TERVAK_BIN", exe_.c_str(), 1);
    ::setenv("TERVAK_MCP_INTEGRATION_ROOT",
             (root_ + "/config/integrations").c_str(), 1);
  }
  ~Machine() { fs::remove_all(root_); }

  // The stand-ins print the entry of the program they are asked about: the
  // benchmark itself in process, the built program when run as a process.
  void SetEntryProgram(const std::string& path) {
    ::setenv("TERVAK_BIN", path.c_str(), 1);
  }
  const std::string& exe() const { return exe_; }

 private:
  void Script(const std::string& name, const std::string& body) {
    const std::string path = root_ + "/bin/" + name;
    std::ofstream(path) << "#!/bin/sh\n" << body;
    fs::permissions(path, fs::perms::owner_all);
  }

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
    tervak::cmd::Invocation inv = tervak::cmd::Invocation::On(
        env, {"clients", "list", "--json"}, in, out, err);
    const steady_clock::time_point start = steady_clock::now();
    const int status = tervak::cmd::Main(inv);
    wall += steady_clock::now() - start;
    if (status != 0) {
      state.SkipWithError(err.str().c_str());
      break;
    }
    const std::string text = out.str();
    configured = 0;
    for (size_t at = text.find("\"status\": \"configured\"");
         at != std::string::npos;
         at = text.find("\"status\": \"configured\"", at + 1)) {
      ++configured;
    }
    benchmark::DoNotOptimize(text);
  }
  const double n = static_cast<double>(state.iterations());
  const double wall_ms =
      std::chrono::duration<double, std::milli>(wall).count() / n;
  const double children_ms =
      std::chrono::duration<double, std::milli>(env.children_).count() / n;
  state.counters["wall_ms"] = wall_ms;
  state.counters["children_ms"] = children_ms;
  state.counters["rest_ms"] = wall_ms - children_ms;
  state.counters["children"] = env.runs_ / n;
  state.counters["configured"] = configured;
}
BENCHMARK(BM_ClientsListJSON)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2.0);

void BM_ClientsListJSONProcess(benchmark::State& state) {
  Machine& machine = TheMachine();
  machine.SetEntryProgram(fs::canonical(TERVAK_MCP_BIN).string());
  platform::Command command{.program = TERVAK_MCP_BIN,
                            .args = {"clients", "list", "--json"},
                            .timeout = std::chrono::seconds(60)};
  for (auto _ : state) {
    tervak::base::Result<platform::CommandResult> r =
        platform::Env::Default().Run(command);
    if (!r.ok() || r->exit_code != 0) {
      state.SkipWithError("clients list --json failed");
      break;
    }
    benchmark::DoNotOptimize(r->out);
  }
}
BENCHMARK(BM_ClientsListJSONProcess)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
