// Start-up and a small call of `tervak-mcp serve`, beside a floor (the
// trivial C++ server of floor_server.cc, linked dynamically) and a server on
// the official TypeScript SDK (sdk_noop_server.mjs), in alternating rounds:
// each round spawns each of the three once, in a rotating order, so that a
// load that comes and goes on the machine falls on all three alike.
//
// Each spawn writes initialize, notifications/initialized and tools/list at
// once and measures from just before the spawn to the tools/list answer
// (start-up); it then makes `--calls` small calls one after another,
// measuring each from the request written to its answer: tervak's
// `list_plugin_instances` (no running plugin), the floor's and the SDK
// server's `noop`. The first call of a spawn is reported apart from the
// rest. Rows give the median and the 10th and 90th percentiles; the closing
// lines the ratios of the medians, and the load average at the start and
// the end (other work on the machine moves the figures). The CPU time and
// the page faults of each spawn, start-up and calls together, move less
// with the load than the times do.
//
//   startup_bench [--rounds N] [--calls K] [--tervak PATH]... [--floor PATH]
//                 [--sdk-server PATH]
//
// The defaults are the binaries of this build tree, 40 rounds and 20 calls.
// `--tervak` given more than once puts each of those builds in the rounds
// (two builds of the program compared in one run).
// The SDK side is left out, with a note, when node or the npm packages of
// tests/e2e are missing. bench/startup_floor.sh builds and runs it.
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "child_process.h"

namespace {

using tervak::bench::Child;
using Clock = std::chrono::steady_clock;

struct Side {
  std::string name;
  std::vector<std::string> argv;
  std::string call;  // the tools/call params
  std::vector<double> startup_ms = {}, first_call_ms = {}, call_ms = {};
  // What each spawn used up to its end: CPU time and minor page faults.
  std::vector<double> cpu_ms = {}, faults = {};
};

// Whether `line` is the answer with this id: "id":<id> not followed by a
// digit. A result that reports a tool error does not count.
bool IsResult(std::string_view line, int id) {
  const std::string key = "\"id\":" + std::to_string(id);
  size_t at = line.find(key);
  if (at == std::string_view::npos) return false;
  at += key.size();
  if (at < line.size() && line[at] >= '0' && line[at] <= '9') return false;
  return line.find("\"result\"") != std::string_view::npos &&
         line.find("\"isError\":true") == std::string_view::npos;
}

// Reads lines up to the answer with `id`; false when the server ends first
// or answers with an error.
bool AwaitAnswer(Child& child, int id, std::string* last) {
  while (true) {
    *last = child.ReadLine();
    if (last->empty()) return false;
    if (IsResult(*last, id)) return true;
    if (last->find("\"id\":" + std::to_string(id)) != std::string::npos) return false;
  }
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

std::string Request(int id, std::string_view method, std::string_view params) {
  std::string r = R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":")" +
                  std::string(method) + "\"";
  if (!params.empty()) r += ",\"params\":" + std::string(params);
  return r + "}";
}

// One spawn of `side`: start-up, then `calls` small calls.
bool Spawn(Side& side, int calls, const std::vector<std::string>& env) {
  const Clock::time_point start = Clock::now();
  std::unique_ptr<Child> child = Child::Start(side.argv, env);
  if (!child) {
    std::fprintf(stderr, "%s: cannot start %s\n", side.name.c_str(), side.argv[0].c_str());
    return false;
  }
  std::string line;
  const bool written =
      child->WriteLine(Request(1, "initialize",
                               R"({"protocolVersion":"2025-06-18","capabilities":{},)"
                               R"("clientInfo":{"name":"startup_bench","version":"1"}})")) &&
      child->WriteLine(R"({"jsonrpc":"2.0","method":"notifications/initialized"})") &&
      child->WriteLine(Request(2, "tools/list", ""));
  if (!written || !AwaitAnswer(*child, 2, &line)) {
    std::fprintf(stderr, "%s: no tools/list answer: %s\n", side.name.c_str(), line.c_str());
    return false;
  }
  side.startup_ms.push_back(Ms(Clock::now() - start));
  for (int i = 0; i < calls; ++i) {
    const int id = 3 + i;
    const Clock::time_point sent = Clock::now();
    if (!child->WriteLine(Request(id, "tools/call", side.call)) ||
        !AwaitAnswer(*child, id, &line)) {
      std::fprintf(stderr, "%s: no tools/call answer: %s\n", side.name.c_str(), line.c_str());
      return false;
    }
    (i == 0 ? side.first_call_ms : side.call_ms).push_back(Ms(Clock::now() - sent));
  }
  struct rusage usage {};
  child->Finish(&usage);
  side.cpu_ms.push_back((usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
                        (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3);
  side.faults.push_back(static_cast<double>(usage.ru_minflt));
  return true;
}

// The value below which a `q` share of the sorted `v` lies (nearest rank).
double Quantile(const std::vector<double>& v, double q) {
  const size_t rank = static_cast<size_t>(q * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(rank, v.size() - 1)];
}

struct Figure {
  double median = 0, p10 = 0, p90 = 0;
};

Figure Summarize(std::vector<double> v) {
  if (v.empty()) return {};
  std::sort(v.begin(), v.end());
  return {Quantile(v, 0.5), Quantile(v, 0.1), Quantile(v, 0.9)};
}

std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

// The values of every `name value` pair in argv, or `fallback` alone.
std::vector<std::string> Flags(int argc, char** argv, std::string_view name, std::string fallback) {
  std::vector<std::string> values;
  for (int i = 1; i + 1 < argc; ++i) {
    if (argv[i] == name) values.emplace_back(argv[++i]);
  }
  if (values.empty()) values.push_back(std::move(fallback));
  return values;
}

std::string Flag(int argc, char** argv, std::string_view name, std::string fallback) {
  return Flags(argc, argv, name, std::move(fallback)).back();
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  const int rounds = std::max(1, std::atoi(Flag(argc, argv, "--rounds", "40").c_str()));
  const int calls = std::max(1, std::atoi(Flag(argc, argv, "--calls", "20").c_str()));
  const std::vector<std::string> tervak = Flags(argc, argv, "--tervak", TERVAK_MCP_BIN);
  const std::string floor = Flag(argc, argv, "--floor", TERVAK_FLOOR_SERVER);
  const std::string sdk_server = Flag(argc, argv, "--sdk-server", TERVAK_SDK_SERVER);

  // Every side runs with a home, configuration and data folder of its own
  // for this run, never the user's.
  char tmpl[] = "/tmp/tervak-startup-bench-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::filesystem::path tmp(tmpl);
  std::filesystem::create_directories(tmp / "home");
  const std::vector<std::string> env = {"HOME=" + (tmp / "home").string(),
                                        "XDG_CONFIG_HOME=" + (tmp / "home/.config").string(),
                                        "TERVAK_MCP_APP_DATA=" + (tmp / "appdata").string()};

  std::vector<Side> sides;
  sides.push_back({"floor (C++, dynamic)", {floor}, R"({"name":"noop","arguments":{}})"});
  const std::filesystem::path sdk_package = std::filesystem::path(sdk_server).parent_path() /
                                            "../tests/e2e/node_modules/@modelcontextprotocol/sdk";
  if (std::filesystem::exists(sdk_package) && system("node --version >/dev/null 2>&1") == 0) {
    sides.push_back(
        {"TypeScript SDK (node)", {"node", sdk_server}, R"({"name":"noop","arguments":{}})"});
  } else {
    std::printf(
        "note: node or the npm packages of tests/e2e are missing (make e2e-deps): "
        "the TypeScript SDK server is left out\n");
  }
  const size_t first_tervak = sides.size();
  for (const std::string& bin : tervak) {
    sides.push_back({tervak.size() == 1 ? "tervak-mcp serve" : bin,
                     {bin, "serve"},
                     R"({"name":"list_plugin_instances","arguments":{}})"});
  }

  const std::string load_before = LoadAverage();
  bool ok = true;
  for (int round = 0; round < rounds && ok; ++round) {
    for (size_t k = 0; k < sides.size() && ok; ++k) {
      ok = Spawn(sides[(static_cast<size_t>(round) + k) % sides.size()], calls, env);
    }
  }
  const std::string load_after = LoadAverage();
  std::filesystem::remove_all(tmp);
  if (!ok) return 1;

  std::printf("%d rounds, %d calls a spawn; milliseconds: median [p10 p90]\n", rounds, calls);
  std::printf("%-32s %-26s %-26s %-26s %-20s %s\n", "", "start-up (to tools/list)", "first call",
              "later calls", "CPU ms a spawn", "page faults");
  std::vector<Figure> startup, call;
  for (const Side& s : sides) {
    startup.push_back(Summarize(s.startup_ms));
    call.push_back(Summarize(s.call_ms.empty() ? s.first_call_ms : s.call_ms));
    const Figure first = Summarize(s.first_call_ms);
    const Figure cpu = Summarize(s.cpu_ms), faults = Summarize(s.faults);
    std::printf(
        "%-32s %8.3f [%7.3f %7.3f]   %8.3f [%7.3f %7.3f]   %8.3f [%7.3f %7.3f]   %7.2f [%5.1f "
        "%5.1f]"
        "   %5.0f\n",
        s.name.c_str(), startup.back().median, startup.back().p10, startup.back().p90, first.median,
        first.p10, first.p90, call.back().median, call.back().p10, call.back().p90, cpu.median,
        cpu.p10, cpu.p90, faults.median);
  }
  const bool sdk = first_tervak > 1;
  for (size_t t = first_tervak; t < sides.size(); ++t) {
    const char* name = sides[t].name.c_str();
    std::printf("%s: start-up %.2fx the floor's", name, startup[t].median / startup[0].median);
    if (sdk) std::printf(", %.1fx faster than the SDK's", startup[1].median / startup[t].median);
    std::printf("; later calls %.2fx the floor's", call[t].median / call[0].median);
    if (sdk) std::printf(", %.1fx faster than the SDK's", call[1].median / call[t].median);
    std::printf("\n");
  }
  std::printf("load average (1 5 15 min): %s at the start, %s at the end\n", load_before.c_str(),
              load_after.c_str());
  return 0;
}
