// `tervak-mcp clients uninstall --check --json` on a home where every
// client is configured: stand-ins for codex, claude, gemini and copilot on
// PATH that print the program's entry at once, the guided clients'
// programs and desktop marks, a selection record for each of the 23
// clients, the five native integrations added with their journals, and an
// entry of the program in every known configuration file, so the preflight
// inspects every client, reads every file and blocks on each.
//   - BM_UninstallCheckJSON runs the command in process on the machine's
//     Env, timing every child process it starts: per run, the wall time,
//     the children's time (spawn to reaped) and the rest, the program's own
//     work;
//   - BM_UninstallCheckJSONProcess runs the built program as a process, for
//     the wall time an installer sees, start-up included.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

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

constexpr const char* kClients[] = {"codex",
                                    "codex-desktop",
                                    "claude-code",
                                    "gemini-cli",
                                    "github-copilot-cli",
                                    "claude-desktop",
                                    "cursor",
                                    "opencode",
                                    "windsurf",
                                    "zed",
                                    "cline",
                                    "roo-code",
                                    "antigravity",
                                    "rovo-dev",
                                    "github-copilot-ide",
                                    "xcode-codex",
                                    "xcode-claude",
                                    "generic",
                                    "openai-native",
                                    "claude-code-native",
                                    "gemini-cli-native",
                                    "antigravity-native",
                                    "opencode-native"};

// A temporary machine: HOME, XDG_CONFIG_HOME, PATH, LOCALAPPDATA,
// PROGRAMFILES and the integration root point into it for the whole
// benchmark process.
class Machine {
 public:
  Machine() {
    char tmpl[] = "/tmp/uninstall-bench-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    tervak::bench::AddDetectableClients(root_);
    fs::create_directories(root_ + "/integrations/selections");
    for (const char* id : kClients) {
      std::ofstream(root_ + "/integrations/selections/" + id + ".json")
          << "{\n  \"format\": \"tervak-client-selection-v1\",\n  \"id\": \"" << id
          << "\",\n  \"removed\": false,\n  \"executable\": \"/x\",\n  "
             "\"updatedAt\": \"2026-01-01T00:00:00Z\"\n}\n";
    }
    tervak::bench::UseMachine(root_, root_ + "/integrations");
    SetEntryProgram(fs::canonical("/proc/self/exe").string());
    // The five native integrations, with their journals.
    for (const char* id : {"openai-native", "claude-code-native", "gemini-cli-native",
                           "antigravity-native", "opencode-native"}) {
      std::istringstream in;
      std::ostringstream out, err;
      tervak::cmd::Invocation inv = tervak::cmd::Invocation::On(
          platform::Env::Default(), {"clients", "add", id, "--non-interactive"}, in, out, err);
      if (tervak::cmd::Main(inv) != 0)
        std::fprintf(stderr, "staging %s failed: %s", id, err.str().c_str());
    }
    // Written last, where no native add wrote one: a raw entry would stop
    // a native add as a conflict.
    const std::string entry =
        "{\"mcpServers\": {\"other\": {\"command\": \"other\"}, \"tervak\": "
        "{\"command\": \"tervak-mcp\", \"args\": [\"serve\"]}}}\n";
    for (const char* rel :
         {"home/.claude.json", "home/.cursor/mcp.json", "home/.codeium/windsurf/mcp_config.json",
          "home/.gemini/settings.json", "home/.gemini/config/mcp_config.json",
          "home/.config/opencode/opencode.json", "home/.config/zed/settings.json",
          "home/.rovodev/mcp.json", "home/.copilot/mcp-config.json", "config/Code/User/mcp.json",
          "config/Claude/claude_desktop_config.json"}) {
      if (!fs::exists(root_ + "/" + rel)) Write(rel, entry);
    }
    Write("home/.codex/config.toml",
          "[mcp_servers.tervak]\ncommand = \"tervak-mcp\"\nargs = "
          "[\"serve\"]\n");
  }
  ~Machine() { fs::remove_all(root_); }

  void SetEntryProgram(const std::string& path) { tervak::bench::SetEntryProgram(path); }

 private:
  void Write(const std::string& rel, const std::string& data) {
    fs::create_directories(fs::path(root_ + "/" + rel).parent_path());
    std::ofstream(root_ + "/" + rel) << data;
  }

  std::string root_;
};

Machine& TheMachine() {
  static Machine* m = new Machine;
  return *m;
}

// The preflight refuses (status 1) and lists its blockers.
bool Refused(int status, const std::string& out) {
  return status == 1 && out.rfind("{\"canRemoveRuntime\":false,", 0) == 0;
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
    ++n;
  }
  return n;
}

void BM_UninstallCheckJSON(benchmark::State& state) {
  Machine& machine = TheMachine();
  machine.SetEntryProgram(fs::canonical("/proc/self/exe").string());
  TimingEnv env;
  std::chrono::nanoseconds wall{0};
  size_t blockers = 0;
  for (auto _ : state) {
    std::istringstream in;
    std::ostringstream out, err;
    tervak::cmd::Invocation inv = tervak::cmd::Invocation::On(
        env, {"clients", "uninstall", "--check", "--json"}, in, out, err);
    const steady_clock::time_point start = steady_clock::now();
    const int status = tervak::cmd::Main(inv);
    wall += steady_clock::now() - start;
    const std::string text = out.str();
    if (!Refused(status, text)) {
      state.SkipWithError(("unexpected result: " + text + err.str()).c_str());
      break;
    }
    blockers = Count(text, "{\"id\":");
    benchmark::DoNotOptimize(text);
  }
  const double n = static_cast<double>(state.iterations());
  const double wall_ms = std::chrono::duration<double, std::milli>(wall).count() / n;
  const double children_ms = std::chrono::duration<double, std::milli>(env.children_).count() / n;
  state.counters["wall_ms"] = wall_ms;
  state.counters["children_ms"] = children_ms;
  state.counters["rest_ms"] = wall_ms - children_ms;
  state.counters["children"] = env.runs_ / n;
  state.counters["blockers"] = static_cast<double>(blockers);
}
BENCHMARK(BM_UninstallCheckJSON)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void BM_UninstallCheckJSONProcess(benchmark::State& state) {
  Machine& machine = TheMachine();
  machine.SetEntryProgram(fs::canonical(TERVAK_MCP_BIN).string());
  platform::Command command{.program = TERVAK_MCP_BIN,
                            .args = {"clients", "uninstall", "--check", "--json"},
                            .timeout = std::chrono::seconds(60)};
  for (auto _ : state) {
    tervak::base::Result<platform::CommandResult> r = platform::Env::Default().Run(command);
    if (!r.ok() || !Refused(r->exit_code, r->out)) {
      state.SkipWithError("clients uninstall --check --json failed");
      break;
    }
    benchmark::DoNotOptimize(r->out);
  }
}
BENCHMARK(BM_UninstallCheckJSONProcess)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
