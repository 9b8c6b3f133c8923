// The Project Library against the JSON parse of the same files, in the same
// run: List over 1,000 saved Cordane projects of 16 KiB each against reading
// and boost::json::parse of every file; Get of one 4 MiB Arvelo project
// against reading and parsing that file once. Every call of the store reads,
// checks, validates and normalizes the files it touches, with no cache; the
// target is at most three times the parse in both cases. The same two calls
// are also timed as the tools list_projects and get_project, served by the
// server serve builds over an in-process pipe: request line in, reply line
// out.
//
// Saves by several processes on one library: BM_SavesAcrossProcesses/N runs
// N processes at once for a few seconds, each updating a project of its own
// in one library of 16, so every save takes the same lock folder and none
// is refused for its revision. It reports the saves per second of all of
// them and the median and 99th percentile of one save. The target: 8
// writers save at least as fast as 1, and the p99 under 8 is at most 8
// times the median of 1. The library is made under $TMPDIR (else /tmp).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/crypto.h"
#include "mcp/scripted_client_testing.h"
#include "projectlibrary/envelope.h"
#include "projectlibrary/store.h"
#include "projects/registry.h"
#include "server/server.h"

namespace {

using tervak::projectlibrary::CanonicalEnvelope;
using tervak::projectlibrary::Envelope;

// One bar each, so any run of them is a whole number of bars.
const char* const kChords[] = {"Cmaj7", "Am7",      "Dm7/G", "G7sus4",  "F#m7b5",
                               "B7b9",  "Ebmaj7#5", "C6/9",  "Db13#11", "Em9"};

std::string CordaneSection(int i, int tokens) {
  std::string progression;
  for (int k = 0; k < tokens; ++k) {
    if (k > 0) progression += ' ';
    progression += kChords[(i + k) % 10];
  }
  return "{\"name\":\"Section " + std::to_string(i) + "\",\"progression\":\"" + progression +
         "\",\"scale\":\"F# Pent. Minor\",\"bpm\":120,\"bass_voicing\":\"Bassist\","
         "\"body_voicing\":\"First Inversion\",\"shimmer_voicing\":\"Jazz\",\"arrangement\":"
         "{\"bass_legato\":true,\"body_legato\":false,\"shimmer_legato\":true,"
         "\"bass_octave\":-2,\"body_octave\":0,\"shimmer_octave\":1,\"bass_add_octave\":true,"
         "\"bass_add_fifth\":false,\"body_add_root\":true,\"body_add_fifth\":false,"
         "\"body_with_shimmer\":true,\"shimmer_mode\":\"Halo\"}}";
}

// Sixteen song-like sections with `tokens` chords each.
std::string CordaneDocument(int tokens) {
  constexpr int sections = 16;
  std::string doc =
      "{\"activeSectionIndex\":0,\"sectionPlaybackMode\":\"loopSection\",\"sections\":[";
  for (int i = 0; i < sections; ++i) {
    if (i > 0) doc += ',';
    doc += CordaneSection(i, tokens);
  }
  return doc + "]}";
}

std::string ArveloDocument(int notes_per_performance) {
  std::string doc =
      "{\"version\":11,\"identity\":{\"name\":\"Lead Keys\"},\"midiChannel\":2,"
      "\"pitchSource\":\"chordInput\",\"scale\":{\"root\":0,\"name\":\"Major\"},"
      "\"previewChord\":\"Cmaj7\",\"sectionPlaybackMode\":\"loopSection\","
      "\"activeSectionIndex\":0,\"sections\":[";
  for (int s = 0; s < 8; ++s) {
    if (s > 0) doc += ',';
    doc += "{\"repeatCount\":1,\"name\":\"Section " + std::to_string(s) + "\",\"sequence\":[";
    for (int p = 0; p < 4; ++p) {
      if (p > 0) doc += ',';
      doc += "{\"name\":\"Arp " + std::to_string(p) +
             "\",\"category\":\"Arpeggio\",\"lengthBeats\":256,\"quantization\":\"1/16\","
             "\"notes\":[";
      for (int n = 0; n < notes_per_performance; ++n) {
        if (n > 0) doc += ',';
        doc += "{\"id\":\"n" + std::to_string(s) + "_" + std::to_string(p) + "_" +
               std::to_string(n) + "\",\"startBeat\":" + std::to_string((n % 1000) * 0.25) +
               ",\"durationBeats\":0.25,\"velocity\":" + std::to_string(60 + n % 60) +
               ",\"chance\":1,\"octave\":0,\"target\":{\"basis\":\"chord\",\"index\":" +
               std::to_string(n % 4) + ",\"fixedMidiNote\":60,\"chromaticOffset\":0}}";
      }
      doc +=
          "],\"pedal\":[],\"modifiers\":{\"registerOffset\":0,\"spread\":0.25,"
          "\"humanize\":0.1,\"variationSeed\":42,\"drift\":0.5}}";
    }
    doc += "]}";
  }
  return doc + "]}";
}

// The canonical file of `document` as `product`, or empty when the
// registry refuses it or it is over the limit.
std::string FileOf(const tervak::projects::AdapterRegistry& registry, const std::string& product,
                   const std::string& document, const std::string& id) {
  auto project = tervak::projectlibrary::ValidateProject(registry, product, document);
  if (!project.ok()) return "";
  Envelope e;
  e.format = "tervak-plugin-project";
  e.version = 2;
  e.project_id = id;
  e.plugin = product;
  e.name = "Project " + id.substr(0, 8);
  e.description = "benchmark";
  e.saved_at = "2026-03-01T10:15:30.25Z";
  e.project = std::move(project).value();
  auto file = CanonicalEnvelope(e);
  return file.ok() ? file->bytes : "";
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct Library {
  std::string base;
  std::vector<std::string> files;  // the 16 KiB Cordane projects
  std::string big_file;            // the 4 MiB Arvelo project
  std::string big_id;
  std::string error;
};

const Library& TheLibrary() {
  static const Library lib = [] {
    Library l;
    char tmpl[] = "/tmp/tervak-library-bench-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
      l.error = "mkdtemp failed";
      return l;
    }
    l.base = tmpl;
    const auto registry = tervak::projects::NewAdapterRegistry();
    const std::string cordane = l.base + "/TERVAK/Cordane/projects";
    const std::string arvelo = l.base + "/TERVAK/Arvelo/projects";
    std::filesystem::create_directories(cordane);
    std::filesystem::create_directories(arvelo);

    int tokens = 1;
    for (; tokens < 256; ++tokens) {
      const size_t size =
          FileOf(registry, "Cordane", CordaneDocument(tokens), std::string(36, '0')).size();
      if (size == 0 || size >= 16 * 1024) break;
    }
    const std::string doc = CordaneDocument(tokens);
    for (int i = 0; i < 1000; ++i) {
      const std::string id = *tervak::base::NewUUID();
      const std::string bytes = FileOf(registry, "Cordane", doc, id);
      if (bytes.empty()) {
        l.error = "the Cordane document is refused";
        return l;
      }
      const std::string path = cordane + "/" + id + ".json";
      std::ofstream(path, std::ios::binary) << bytes;
      l.files.push_back(path);
    }

    l.big_id = *tervak::base::NewUUID();
    std::string big;
    for (int notes = 640; notes > 0 && big.empty(); notes -= 8) {
      big = FileOf(registry, "Arvelo", ArveloDocument(notes), l.big_id);
    }
    if (big.size() < 4000000) {
      l.error = "no 4 MiB Arvelo project: " + std::to_string(big.size()) + " bytes";
      return l;
    }
    l.big_file = arvelo + "/" + l.big_id + ".json";
    std::ofstream(l.big_file, std::ios::binary) << big;
    return l;
  }();
  return lib;
}

void BM_ListThousandProjects(benchmark::State& state) {
  const Library& lib = TheLibrary();
  if (!lib.error.empty()) return state.SkipWithError(lib.error.c_str());
  tervak::projectlibrary::Store store(tervak::platform::Env::Default(), lib.base, nullptr);
  const auto ctx = tervak::base::Context::Background();
  for (auto _ : state) {
    auto list = store.List(ctx, {"Cordane"});
    if (!list.ok() || list->size() != lib.files.size()) state.SkipWithError("list failed");
    benchmark::DoNotOptimize(list);
  }
}

void BM_ReadAndParseThousandFiles(benchmark::State& state) {
  const Library& lib = TheLibrary();
  if (!lib.error.empty()) return state.SkipWithError(lib.error.c_str());
  for (auto _ : state) {
    for (const std::string& path : lib.files) {
      boost::json::value v = boost::json::parse(ReadAll(path));
      benchmark::DoNotOptimize(v);
    }
  }
}

void BM_GetFourMiBProject(benchmark::State& state) {
  const Library& lib = TheLibrary();
  if (!lib.error.empty()) return state.SkipWithError(lib.error.c_str());
  tervak::projectlibrary::Store store(tervak::platform::Env::Default(), lib.base, nullptr);
  const auto ctx = tervak::base::Context::Background();
  for (auto _ : state) {
    auto record = store.Get(ctx, "Arvelo", lib.big_id);
    if (!record.ok()) state.SkipWithError(record.error().text().c_str());
    benchmark::DoNotOptimize(record);
  }
  state.SetBytesProcessed(state.iterations() * std::filesystem::file_size(lib.big_file));
}

void BM_ReadAndParseFourMiBFile(benchmark::State& state) {
  const Library& lib = TheLibrary();
  if (!lib.error.empty()) return state.SkipWithError(lib.error.c_str());
  for (auto _ : state) {
    boost::json::value v = boost::json::parse(ReadAll(lib.big_file));
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(state.iterations() * std::filesystem::file_size(lib.big_file));
}

// One tools/call line at a time through the server that serve builds, on
// the store and registry serve gives it; each iteration reads the reply.
void ToolCalls(benchmark::State& state, const std::string& tool, const std::string& arguments) {
  const Library& lib = TheLibrary();
  if (!lib.error.empty()) return state.SkipWithError(lib.error.c_str());
  tervak::server::Services services;
  services.adapter_registry = std::make_shared<const tervak::projects::AdapterRegistry>(
      tervak::projects::NewAdapterRegistry());
  services.project_library = std::make_shared<const tervak::projectlibrary::Store>(
      tervak::platform::Env::Default(), lib.base, services.adapter_registry);
  std::unique_ptr<tervak::mcp::Server> server = tervak::server::New("bench", services);
  tervak::mcp::ScriptedClient client(server.get());
  if (!client.Initialize().ok()) return state.SkipWithError("initialize failed");
  int64_t id = 10;
  size_t reply_bytes = 0;
  for (auto _ : state) {
    const std::string line = R"({"jsonrpc":"2.0","id":)" + std::to_string(++id) +
                             R"(,"method":"tools/call","params":{"name":")" + tool +
                             R"(","arguments":)" + arguments + "}}";
    if (!client.SendLine(line).ok()) return state.SkipWithError("send failed");
    tervak::base::Result<std::string> reply = client.ReadLine(std::chrono::seconds(60));
    // A result, not an error, and no tool error in its last members; the
    // reply is megabytes long, and scanning it all is no part of serving.
    const std::string head = R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"result":)";
    if (!reply.ok() || reply->compare(0, head.size(), head) != 0 ||
        std::string_view(*reply)
                .substr(reply->size() - std::min<size_t>(reply->size(), 64))
                .find("\"isError\"") != std::string_view::npos) {
      return state.SkipWithError("the call failed");
    }
    reply_bytes = reply->size();
    benchmark::DoNotOptimize(reply);
  }
  state.counters["reply_bytes"] = static_cast<double>(reply_bytes);
}

void BM_ListProjectsTool(benchmark::State& state) {
  ToolCalls(state, "list_projects", R"({"products":["Cordane"]})");
}

void BM_GetProjectTool(benchmark::State& state) {
  ToolCalls(state, "get_project",
            R"({"product":"Arvelo","projectId":")" + TheLibrary().big_id + R"("})");
}

// A fresh library of 16 Cordane projects; their IDs.
std::vector<std::string> SaveLibrary(const std::string& base, const std::string& doc) {
  tervak::projectlibrary::Store store(tervak::platform::Env::Default(), base, nullptr);
  const auto ctx = tervak::base::Context::Background();
  std::vector<std::string> ids;
  for (int i = 0; i < 16; ++i) {
    auto made = store.Create(ctx, "Cordane", "Song " + std::to_string(i), "saved", doc);
    if (!made.ok()) return {};
    ids.push_back(made->envelope.project_id);
  }
  return ids;
}

void BM_SavesAcrossProcesses(benchmark::State& state) {
  const int writers = static_cast<int>(state.range(0));
  const auto duration = std::chrono::seconds(4);
  // $TMPDIR or /tmp: on a tmpfs (TMPDIR=/dev/shm) the figures leave out
  // the disk's flushes.
  std::string tmpl = std::filesystem::temp_directory_path().string() + "/tervak-saves-bench-XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) return state.SkipWithError("mkdtemp failed");
  const std::string base = tmpl;
  const std::string doc = CordaneDocument(8);
  const std::vector<std::string> ids = SaveLibrary(base, doc);
  if (ids.empty()) return state.SkipWithError("the library cannot be made");
  std::vector<double> times_ms;
  double seconds = 0;
  for (auto _ : state) {
    int gate[2];
    if (pipe(gate) != 0) return state.SkipWithError("pipe failed");
    std::vector<pid_t> pids;
    for (int w = 0; w < writers; ++w) {
      const pid_t pid = fork();
      if (pid == 0) {
        close(gate[1]);
        char c;
        (void)!read(gate[0], &c, 1);  // all start at the parent's close
        tervak::projectlibrary::Store store(tervak::platform::Env::Default(), base, nullptr);
        const auto ctx = tervak::base::Context::Background();
        std::ofstream out(base + "/times-" + std::to_string(w));
        const auto end = std::chrono::steady_clock::now() + duration;
        for (int n = 0; std::chrono::steady_clock::now() < end; ++n) {
          auto current = store.Get(ctx, "Cordane", ids[w]);
          if (!current.ok()) _exit(2);
          const auto start = std::chrono::steady_clock::now();
          auto saved = store.Update(ctx, "Cordane", ids[w], current->revision, {},
                                    "save " + std::to_string(n), doc);
          const auto stop = std::chrono::steady_clock::now();
          if (!saved.ok()) _exit(3);
          out << std::chrono::duration<double, std::milli>(stop - start).count() << "\n";
        }
        out.close();
        _exit(0);
      }
      pids.push_back(pid);
    }
    const auto start = std::chrono::steady_clock::now();
    close(gate[0]);
    close(gate[1]);
    bool failed = false;
    for (pid_t pid : pids) {
      int status = 0;
      waitpid(pid, &status, 0);
      failed = failed || !WIFEXITED(status) || WEXITSTATUS(status) != 0;
    }
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (failed) {
      std::filesystem::remove_all(base);
      return state.SkipWithError("a writer failed");
    }
    for (int w = 0; w < writers; ++w) {
      std::ifstream in(base + "/times-" + std::to_string(w));
      for (double ms; in >> ms;) times_ms.push_back(ms);
    }
  }
  std::filesystem::remove_all(base);
  if (times_ms.empty()) return state.SkipWithError("no saves");
  std::sort(times_ms.begin(), times_ms.end());
  auto at = [&](double q) {
    return times_ms[std::min(times_ms.size() - 1, static_cast<size_t>(q * times_ms.size()))];
  };
  state.counters["saves_per_s"] = static_cast<double>(times_ms.size()) / seconds;
  state.counters["p50_ms"] = at(0.50);
  state.counters["p99_ms"] = at(0.99);
  state.counters["saves"] = static_cast<double>(times_ms.size());
}

BENCHMARK(BM_ListThousandProjects)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListProjectsTool)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReadAndParseThousandFiles)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GetFourMiBProject)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GetProjectTool)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReadAndParseFourMiBFile)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SavesAcrossProcesses)
    ->Arg(1)
    ->Arg(8)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (!TheLibrary().base.empty()) std::filesystem::remove_all(TheLibrary().base);
  return 0;
}
