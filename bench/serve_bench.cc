// The built `tervak-mcp serve`, run as a child over pipes with its
// application data in a temporary folder and in-process fake plugins that
// answer at once, against reading the same bytes with Boost.JSON alone in
// the same run:
//   - validate_plugin_json of a valid ~4 MiB Arvelo and Pulvo document
//     (inline), per call, as a multiple of one parse (target <= 3x);
//   - set_plugin_json of the same documents, per call less the bridge time
//     its timings report, since serve polls for the plugin's answer (a
//     few quick looks, then every 20 ms) and cannot be told otherwise
//     (target <= 4x);
//   - a call's time runs from sending its line to the last byte of the
//     reply: this client's reading of the reply is not serve's work;
//   - get_plugin_json of the same documents, per call, as a multiple of
//     one parse (target <= 3x), whole and less the bridge time its timings
//     report;
//   - the serve process's peak RSS during each such call (VmHWM, reset
//     before the call; target <= 64 MiB, and for a get <= 2.5 times the
//     document's size plus 16 MiB) and its RSS idle a second after the
//     validates, the sets and the gets (target <= 16 MiB);
//   - the peak RSS for one 5 MiB line of empty objects, as a multiple of
//     the line's length (target <= 32x);
//   - get_generation_contract {} through serve (until its reply has
//     arrived) against building and encoding it in process (target <=
//     1.5x);
//   - serve's own CPU time per call, all its threads, read from /proc
//     before and after the call, as a multiple of one parse: the fake
//     plugins run in this process and waiting costs no CPU, so the
//     plugin's time and the waits are left out without subtracting
//     anything (get and validate of the ~4 MiB Arvelo document <= 2.5x,
//     set <= 4x);
//   - create_project of a ~1.3 MiB Arvelo document into an empty library
//     (the file is removed after each call): serve's CPU per call as a
//     multiple of one parse (target <= 6x), and its peak RSS (target <=
//     2.5 times the document plus 16 MiB).
// Prints one table; each figure is the median of its calls. The first
// argument, when given, names the tervak-mcp to run instead of the one
// built beside this bench, so that two builds can be compared with the
// same bench; the second picks cases.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fakeplugin/fakeplugin.h"
#include "json/reader.h"
#include "json/value.h"
#include "json/writer.h"
#include "mcp/protocol.h"
#include "projects/registry.h"
#include "projects/strict.h"
#include "server/contract_tool.h"
#include "server/server.h"

extern char** environ;

namespace {

using namespace tervak;
using Clock = std::chrono::steady_clock;

constexpr int kCalls = 20;
constexpr int kContractCalls = 30;
constexpr double kMiB = 1024.0 * 1024.0;

double MsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "serve_bench: %s\n", what.c_str());
  std::exit(1);
}

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/serve-bench-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) Fail("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The tervak-mcp that is run.
std::string binary = TERVAK_MCP_BIN;

// `tervak-mcp serve` over pipes, initialized.
class Serve {
 public:
  explicit Serve(const std::string& app_data) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) Fail("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<std::string> env = {"TERVAK_MCP_APP_DATA=" + app_data};
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::string_view(*e).starts_with("TERVAK_MCP_APP_DATA=")) continue;
      env.emplace_back(*e);
    }
    std::vector<char*> cenv;
    for (std::string& e : env) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    std::string bin = binary;
    char serve[] = "serve";
    char* argv[] = {bin.data(), serve, nullptr};
    const int rc = posix_spawn(&pid_, bin.c_str(), &actions, nullptr, argv, cenv.data());
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    to_ = in[1];
    from_ = out[0];
    if (rc != 0) Fail("cannot start " + std::string(bin));
    Write(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":)"
          R"("2025-11-25","capabilities":{},"clientInfo":{"name":"bench","version":"1"}}})");
    if (ReadLine().empty()) Fail("serve did not answer initialize");
    Write(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  }
  ~Serve() {
    close(to_);
    int status;
    for (int i = 0; i < 2000 && waitpid(pid_, &status, WNOHANG) == 0; ++i) usleep(1000);
    if (waitpid(pid_, &status, WNOHANG) == 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
    close(from_);
  }
  Serve(const Serve&) = delete;
  Serve& operator=(const Serve&) = delete;

  // The tools/call line for `name` with `arguments` (a JSON text).
  std::string CallLine(std::string_view name, std::string_view arguments) {
    std::string line = R"({"jsonrpc":"2.0","id":)" + std::to_string(++id_) +
                       R"(,"method":"tools/call","params":{"name":")";
    line.append(name);
    line += R"(","arguments":)";
    line.append(arguments);
    line += "}}";
    return line;
  }

  // Sends `line` and its line feed as they are: copying a document's line
  // into a buffer of its own first would be this client's work, timed as
  // serve's.
  void Write(std::string_view line) {
    static const char kFeed = '\n';
    iovec parts[2] = {{const_cast<char*>(line.data()), line.size()},
                      {const_cast<char*>(&kFeed), 1}};
    int first = 0;
    while (first < 2) {
      const ssize_t n = writev(to_, parts + first, 2 - first);
      if (n <= 0) Fail("write to serve failed");
      for (size_t done = static_cast<size_t>(n); done > 0 && first < 2;) {
        const size_t step = std::min(done, parts[first].iov_len);
        parts[first].iov_base = static_cast<char*>(parts[first].iov_base) + step;
        parts[first].iov_len -= step;
        done -= step;
        if (parts[first].iov_len == 0) ++first;
      }
    }
  }

  // The next line without its line feed; empty once serve has ended. The
  // view is good until the next read. The buffer keeps its capacity from
  // one reply to the next, so that reading a large reply does not grow
  // and fault in a new buffer each time: that would be this client's work,
  // timed as serve's.
  std::string_view ReadLine() {
    buffer_.erase(0, consumed_);
    consumed_ = 0;
    size_t searched = 0;
    while (true) {
      if (const size_t nl = buffer_.find('\n', searched); nl != std::string::npos) {
        consumed_ = nl + 1;
        return std::string_view(buffer_).substr(0, nl);
      }
      searched = buffer_.size();
      char chunk[65536];
      const ssize_t n = read(from_, chunk, sizeof chunk);
      if (n <= 0) return std::string_view();
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }

  // Sends `line` and returns the whole reply, whose tool result has
  // structured content; fails the run on an error result. With
  // `round_trip_ms`, the time from sending to the reply's last byte, before
  // this client reads the reply.
  json::Value Call(std::string_view line, const char* what, double* round_trip_ms = nullptr) {
    const auto start = Clock::now();
    Write(line);
    const std::string_view reply = ReadLine();
    if (round_trip_ms != nullptr) *round_trip_ms = MsSince(start);
    base::Result<json::Value> v = json::Parse(reply);
    const json::Value* result = v.ok() ? v->Find("result") : nullptr;
    const json::Value* sc = result ? result->Find("structuredContent") : nullptr;
    const json::Value* is_error = result ? result->Find("isError") : nullptr;
    if (sc == nullptr || (is_error != nullptr && is_error->is_bool() && is_error->as_bool())) {
      Fail(std::string(what) + " failed: " + std::string(reply.substr(0, 400)));
    }
    return std::move(v).value();
  }

  // A field of /proc/<pid>/status in bytes ("VmHWM", "VmRSS").
  double StatusBytes(const std::string& field) const {
    std::ifstream f("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(f, line)) {
      if (line.starts_with(field + ":")) return std::stod(line.substr(field.size() + 1)) * 1024;
    }
    Fail("no " + field + " for serve");
  }

  // serve's CPU time so far, in milliseconds: the sum of each of its
  // threads' time on a CPU (/proc/<pid>/task/<tid>/schedstat, in ns).
  // serve's threads live as long as it does (its executor's workers and
  // its reader), so the difference over a call is that call's CPU.
  double CpuMs() const {
    const std::string tasks = "/proc/" + std::to_string(pid_) + "/task";
    DIR* dir = opendir(tasks.c_str());
    if (dir == nullptr) Fail("cannot list the threads of serve");
    double ns = 0;
    while (const dirent* e = readdir(dir)) {
      if (e->d_name[0] == '.') continue;
      std::ifstream f(tasks + "/" + e->d_name + "/schedstat");
      double on_cpu = 0;
      if (f >> on_cpu) ns += on_cpu;
    }
    closedir(dir);
    return ns / 1e6;
  }

  // Starts a new peak: VmHWM becomes the current RSS.
  void ResetPeak() const {
    std::ofstream f("/proc/" + std::to_string(pid_) + "/clear_refs");
    f << "5";
    if (!f.flush()) Fail("cannot reset the peak RSS of serve");
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
  int64_t id_ = 0;
  std::string buffer_;
  size_t consumed_ = 0;  // the bytes of buffer_ the last line took
};

const json::Value& Structured(const json::Value& reply) {
  return *reply.Find("result")->Find("structuredContent");
}

// Documents. Both stay far enough under the 4 MiB request limit that the
// bridge request of a set, envelope and all, fits.
constexpr size_t kDocumentBytes = projects::kMaxDocumentBytes - 64 * 1024;

std::string ArveloNote(int k, int pitch) {
  static const char* const kFractions[] = {"", ".25", ".5", ".75"};
  const std::string start = std::to_string(k % 256) + kFractions[k * 7 % 4];
  return R"({"id":"n)" + std::to_string(k) + R"(","startBeat":)" + start +
         R"(,"durationBeats":0.5,"velocity":)" + std::to_string(40 + k % 80) +
         R"(,"chance":0.85,"octave":0,"target":{"basis":"chord","index":)" + std::to_string(k % 7) +
         R"(,"fixedMidiNote":)" + std::to_string(pitch) + R"(,"chromaticOffset":0}})";
}

std::string ArveloPattern(int notes) {
  std::string s =
      R"({"name":"Pattern 0","category":"Lead","lengthBeats":256,"quantization":"1/16","notes":[)";
  for (int k = 0; k < notes; ++k) {
    if (k > 0) s += ',';
    s += ArveloNote(k, 36 + (k * 5) % 60);
  }
  s += R"(],"pedal":[{"id":"p1","startBeat":0,"durationBeats":4,"value":127}],)"
       R"("modifiers":{"registerOffset":0,"spread":0.25,"humanize":0.1,)"
       R"("variationSeed":7,"drift":0.5}})";
  return s;
}

// Valid, compact, in the plugin's key order: Sections of one 2,000-note
// Pattern each.
std::string ArveloDocument(size_t limit = kDocumentBytes) {
  std::string doc = R"({"version":11,"identity":{"name":"Bench"},"midiChannel":1,)"
                    R"("pitchSource":"chordInput","scale":{"root":0,"name":"Major"},)"
                    R"("previewChord":"Cmaj7","sectionPlaybackMode":"loopSection",)"
                    R"("activeSectionIndex":0,"sections":[)";
  const std::string pattern = ArveloPattern(2000);
  for (int i = 0;; ++i) {
    const std::string section =
        R"({"name":"Section )" + std::to_string(i) + R"(","sequence":[)" + pattern + "]}";
    if (doc.size() + section.size() + 3 > limit) break;
    if (i > 0) doc += ',';
    doc += section;
  }
  return doc + "]}";
}

// Pulvo's limits (32 Sections of 16 Patterns, rows of 16 steps) hold a
// valid document to about 0.9 MiB of compact JSON even with every row made
// of nine-hit ratchets and long names: that one is written and read back.
// With `sections` beyond the limit the same shape grows to 4 MiB; the
// validator then reports the extra Sections but does all of its work, which
// is what a 4 MiB validation costs.
std::string PulvoDocument(int sections = 32) {
  const char* const kLanes[] = {"BD", "CH", "D1", "D2", "OH", "SN"};
  std::string ratchets;
  for (int s = 0; s < 16; ++s) ratchets += "[xxxxxxxxx]";
  const std::string long_name(200, 'x');
  std::string doc = R"({"activeSectionIndex":0,"sectionPlaybackMode":"loopSection","sections":[)";
  for (int s = 0; s < sections; ++s) {
    if (s > 0) doc += ',';
    doc += R"({"repeatCount":2,"name":"Section )" + std::to_string(s) + " " + long_name +
           R"(","speed":2,"humanize":10,"drift":20,"chaos":5,"sequence":[)";
    for (int p = 0; p < 16; ++p) {
      if (p > 0) doc += ',';
      doc += R"({"repeatCount":)" + std::to_string(1 + p % 8) + R"(,"name":"Pattern )" +
             std::to_string(s) + "." + std::to_string(p) + " " + long_name + R"(","instruments":{)";
      for (int l = 0; l < 6; ++l) {
        if (l > 0) doc += ',';
        doc += std::string("\"") + kLanes[l] + "\":\"" + ratchets + "\"";
      }
      doc += R"(},"probabilities":{)";
      for (int l = 0; l < 6; ++l) {
        if (l > 0) doc += ',';
        doc += std::string("\"") + kLanes[l] + "\":[";
        for (int k = 0; k < 16; ++k) {
          if (k > 0) doc += ',';
          doc += std::to_string((k * 35 + l * 5) % 105);
        }
        doc += ']';
      }
      doc += "}}";
    }
    doc += "]}";
  }
  doc += "]}";
  return doc;
}

// The largest over-limit Pulvo document of that shape within the size.
std::string LargePulvoDocument() {
  int sections = 32;
  while (PulvoDocument(sections + 1).size() <= kDocumentBytes) ++sections;
  return PulvoDocument(sections);
}

// Checks in process that a document is valid as `product`.
void CheckValid(const char* product, const std::string& doc) {
  const auto registry = projects::NewAdapterRegistry();
  base::Result<json::Value> v = json::Parse(doc);
  if (!v.ok()) Fail(std::string(product) + " document does not parse");
  auto result = registry.Validate(product, projects::ReadInputText(*json::Write(*v)),
                                  projects::Wanted::kNormalized);
  if (!result.normalized || !result.errors.empty()) {
    Fail(std::string(product) + " document is not valid: " +
         (result.errors.empty() ? std::string("no output") : result.errors.front().message));
  }
}

// One boost::json::parse of `doc`, in milliseconds.
double ParseMs(const std::string& doc) {
  const auto start = Clock::now();
  boost::json::value v = boost::json::parse(doc);
  const double ms = MsSince(start);
  if (v.is_null()) Fail("parse gave null");
  return ms;
}

fakeplugin::Validation PassThrough(std::string_view, std::string_view doc) {
  return {std::string(doc), ""};
}

struct Row {
  std::string what;
  std::string figure;
  std::string target;
  std::optional<bool> met;
};
std::vector<Row> rows;

std::string Fixed(double v, const char* unit, int digits = 1) {
  char b[64];
  std::snprintf(b, sizeof b, "%.*f %s", digits, v, unit);
  return b;
}

void AddRatio(const std::string& what, double ratio, double limit) {
  rows.push_back({what, Fixed(ratio, "x", 2), "<= " + Fixed(limit, "x", 1), ratio <= limit});
}
void AddMiB(const std::string& what, double bytes, double limit_mib) {
  rows.push_back({what, Fixed(bytes / kMiB, "MiB"), "<= " + Fixed(limit_mib, "MiB", 0),
                  bytes <= limit_mib * kMiB});
}
void AddInfo(const std::string& what, const std::string& figure) {
  rows.push_back({what, figure, "", std::nullopt});
}

// kCalls validate_plugin_json calls of `doc` as `product`, each beside one
// parse of the same bytes, so both see the same load on a shared machine.
// Every verdict must be `valid`.
struct ValidateRuns {
  std::vector<double> parse_ms, call_ms, cpu_ms, peak_bytes;
};
ValidateRuns RunValidates(Serve& serve, const char* product, const std::string& doc, bool valid) {
  const std::string line =
      serve.CallLine("validate_plugin_json",
                     std::string(R"({"product":")") + product + R"(","json":)" + doc + "}");
  ValidateRuns runs;
  for (int i = 0; i < kCalls; ++i) {
    runs.parse_ms.push_back(ParseMs(doc));
    serve.ResetPeak();
    double ms = 0;
    const double cpu = serve.CpuMs();
    const json::Value reply = serve.Call(line, "validate_plugin_json", &ms);
    runs.cpu_ms.push_back(serve.CpuMs() - cpu);
    runs.call_ms.push_back(ms);
    runs.peak_bytes.push_back(serve.StatusBytes("VmHWM"));
    if (Structured(reply).Find("valid")->as_bool() != valid) {
      Fail(std::string(product) + " document: unexpected verdict");
    }
  }
  return runs;
}

// validate_plugin_json, set_plugin_json and get_plugin_json, kCalls each,
// in one fresh serve beside one fake plugin of `product` holding `doc`;
// with `gets_only`, the gets alone.
void DocumentCase(const char* product, const char* label, const std::string& doc, bool gets_only) {
  CheckValid(product, doc);
  // The parses run between the calls, so that both see the same load on a
  // shared machine.
  for (int i = 0; i < 3; ++i) (void)ParseMs(doc);

  TempDir dir;
  fakeplugin::Config c;
  c.base_directory = dir.path();
  c.instance_id = std::string(label) + "1";
  c.product = product;
  c.document = doc;
  c.validator = PassThrough;
  c.poll_interval = std::chrono::microseconds(20);
  fakeplugin::FakePlugin plugin(c);
  if (!plugin.Start().ok()) Fail("fake plugin did not start");

  Serve serve(dir.path());
  const std::string p = std::string(product) + " ";
  const std::string calls = std::to_string(kCalls);
  const std::string compact = *json::Write(*json::Parse(doc));
  AddInfo(p + "document", Fixed(doc.size() / kMiB, "MiB", 2) + " (compact " +
                              Fixed(compact.size() / kMiB, "MiB", 2) + ")");
  if (!gets_only) {
    ValidateRuns validates = RunValidates(serve, product, doc, true);
    std::vector<double> parse_ms = std::move(validates.parse_ms);
    const std::vector<double>& validate_ms = validates.call_ms;
    const std::vector<double>& validate_peak = validates.peak_bytes;
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const double validate_idle = serve.StatusBytes("VmRSS");

    std::vector<double> set_ms, set_own_ms, set_cpu, set_peak;
    int64_t revision = plugin.Document().revision;
    for (int i = 0; i < kCalls; ++i) {
      const std::string line = serve.CallLine(
          "set_plugin_json", R"({"instanceId":")" + c.instance_id + R"(","expectedRevision":)" +
                                 std::to_string(revision) + R"(,"json":)" + doc + "}");
      parse_ms.push_back(ParseMs(doc));
      serve.ResetPeak();
      double wall = 0;
      const double cpu = serve.CpuMs();
      const json::Value reply = serve.Call(line, "set_plugin_json", &wall);
      set_cpu.push_back(serve.CpuMs() - cpu);
      const json::Value& out = Structured(reply);
      set_peak.push_back(serve.StatusBytes("VmHWM"));
      const json::Value* bridge = out.Find("timings")->Find("bridgeRoundTripMs");
      set_ms.push_back(wall);
      set_own_ms.push_back(wall - *bridge->ToDouble());
      revision = *out.Find("revision")->ToInt64();
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const double set_idle = serve.StatusBytes("VmRSS");

    const double parse = Median(parse_ms);
    AddInfo(p + "boost::json::parse", Fixed(parse, "ms", 2));
    AddInfo(p + "validate_plugin_json per call", Fixed(Median(validate_ms), "ms", 2));
    AddRatio(p + "validate / parse", Median(validate_ms) / parse, 3);
    AddInfo(p + "set_plugin_json per call", Fixed(Median(set_ms), "ms", 2));
    AddInfo(p + "set_plugin_json less bridge time", Fixed(Median(set_own_ms), "ms", 2));
    AddRatio(p + "set (less bridge) / parse", Median(set_own_ms) / parse, 4);
    AddInfo(p + "validate_plugin_json serve CPU per call",
            Fixed(Median(validates.cpu_ms), "ms", 2));
    AddRatio(p + "validate serve CPU / parse", Median(validates.cpu_ms) / parse, 2.5);
    AddInfo(p + "set_plugin_json serve CPU per call", Fixed(Median(set_cpu), "ms", 2));
    AddRatio(p + "set serve CPU / parse", Median(set_cpu) / parse, 4);
    AddMiB(p + "peak RSS during validate",
           *std::max_element(validate_peak.begin(), validate_peak.end()), 64);
    AddMiB(p + "peak RSS during set", *std::max_element(set_peak.begin(), set_peak.end()), 64);
    AddMiB(p + "RSS idle 1 s after " + calls + " validates", validate_idle, 16);
    AddMiB(p + "RSS idle 1 s after " + calls + " sets", set_idle, 16);
  }

  // A short request with a large answer leaves as much freed heap behind.
  std::vector<double> parse_ms, get_ms, get_own_ms, get_cpu, get_peak;
  const std::string get_line =
      serve.CallLine("get_plugin_json", R"({"instanceId":")" + c.instance_id + R"("})");
  for (int i = 0; i < kCalls; ++i) {
    parse_ms.push_back(ParseMs(doc));
    serve.ResetPeak();
    double wall = 0;
    const double cpu = serve.CpuMs();
    const json::Value reply = serve.Call(get_line, "get_plugin_json", &wall);
    get_cpu.push_back(serve.CpuMs() - cpu);
    get_peak.push_back(serve.StatusBytes("VmHWM"));
    const json::Value* bridge = Structured(reply).Find("timings")->Find("bridgeRoundTripMs");
    get_ms.push_back(wall);
    get_own_ms.push_back(wall - *bridge->ToDouble());
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const double get_idle = serve.StatusBytes("VmRSS");
  plugin.Stop();

  const double parse = Median(parse_ms);
  AddInfo(p + "boost::json::parse beside the gets", Fixed(parse, "ms", 2));
  AddInfo(p + "get_plugin_json per call", Fixed(Median(get_ms), "ms", 2));
  AddInfo(p + "get_plugin_json less bridge time", Fixed(Median(get_own_ms), "ms", 2));
  AddRatio(p + "get / parse", Median(get_ms) / parse, 3);
  AddRatio(p + "get (less bridge) / parse", Median(get_own_ms) / parse, 3);
  AddInfo(p + "get_plugin_json serve CPU per call", Fixed(Median(get_cpu), "ms", 2));
  AddRatio(p + "get serve CPU / parse", Median(get_cpu) / parse, 2.5);
  AddMiB(p + "peak RSS during get", *std::max_element(get_peak.begin(), get_peak.end()),
         2.5 * doc.size() / kMiB + 16);
  AddMiB(p + "RSS idle 1 s after " + calls + " gets", get_idle, 16);
}

// validate_plugin_json of a document that is invalid only by its size limits:
// the ratio to one parse of the same bytes, and the peak RSS.
void ValidateOnlyCase(const char* what, const char* product, const std::string& doc) {
  for (int i = 0; i < 3; ++i) (void)ParseMs(doc);
  TempDir dir;
  Serve serve(dir.path());
  const ValidateRuns runs = RunValidates(serve, product, doc, false);
  const std::vector<double>& parse_ms = runs.parse_ms;
  const std::vector<double>& validate_ms = runs.call_ms;
  const std::vector<double>& peak = runs.peak_bytes;
  const std::string p = std::string(what) + " ";
  AddInfo(p + "document", Fixed(doc.size() / kMiB, "MiB", 2));
  AddInfo(p + "boost::json::parse", Fixed(Median(parse_ms), "ms", 2));
  AddInfo(p + "validate_plugin_json per call", Fixed(Median(validate_ms), "ms", 2));
  AddRatio(p + "validate / parse", Median(validate_ms) / Median(parse_ms), 3);
  AddMiB(p + "peak RSS during validate", *std::max_element(peak.begin(), peak.end()), 64);
}

// kCalls create_project calls of an Arvelo document of about 1.3 MiB, each
// into an empty library: the file each call makes is removed before the
// next. Its validation, canonical text, indented file and SHA-256 are all
// part of a create.
void CreateProjectCase() {
  const std::string doc = ArveloDocument(static_cast<size_t>(1.3 * kMiB));
  CheckValid("Arvelo", doc);
  for (int i = 0; i < 3; ++i) (void)ParseMs(doc);
  TempDir dir;
  Serve serve(dir.path());
  const std::filesystem::path library =
      std::filesystem::path(dir.path()) / "TERVAK" / "Arvelo" / "projects";
  std::vector<double> parse_ms, call_ms, cpu_ms, peak;
  for (int i = 0; i < kCalls; ++i) {
    const std::string line = serve.CallLine(
        "create_project", R"({"product":"Arvelo","name":"Bench )" + std::to_string(i) +
                              R"(","description":"","json":)" + doc + "}");
    parse_ms.push_back(ParseMs(doc));
    serve.ResetPeak();
    double ms = 0;
    const double cpu = serve.CpuMs();
    (void)serve.Call(line, "create_project", &ms);
    cpu_ms.push_back(serve.CpuMs() - cpu);
    call_ms.push_back(ms);
    peak.push_back(serve.StatusBytes("VmHWM"));
    size_t files = 0;
    for (const auto& e : std::filesystem::directory_iterator(library)) {
      if (e.path().extension() == ".json") {
        std::filesystem::remove(e.path());
        ++files;
      }
    }
    if (files != 1) Fail("create_project left " + std::to_string(files) + " project files");
  }
  const double parse = Median(parse_ms);
  AddInfo("Arvelo create_project document", Fixed(doc.size() / kMiB, "MiB", 2));
  AddInfo("Arvelo create_project boost::json::parse", Fixed(parse, "ms", 2));
  AddInfo("Arvelo create_project per call", Fixed(Median(call_ms), "ms", 2));
  AddInfo("Arvelo create_project serve CPU per call", Fixed(Median(cpu_ms), "ms", 2));
  AddRatio("Arvelo create_project serve CPU / parse", Median(cpu_ms) / parse, 6);
  AddMiB("Arvelo create_project peak RSS", *std::max_element(peak.begin(), peak.end()),
         2.5 * doc.size() / kMiB + 16);
}

// One line of just under 5 MiB whose json is {"a":[{},{},...]}, in a
// fresh serve. The request names a product, so the reply is a verdict.
void EmptyObjectsCase() {
  TempDir dir;
  Serve serve(dir.path());
  const size_t limit = 5 * 1024 * 1024 - 1;
  auto make_line = [&] {
    // The envelope around the arguments takes well under 200 bytes.
    std::string arguments = R"({"product":"Cordane","json":{"a":[{})";
    arguments.reserve(limit);
    while (arguments.size() + 3 + 3 + 200 <= limit) arguments += ",{}";
    arguments += "]}}";
    return serve.CallLine("validate_plugin_json", arguments);
  };
  std::vector<double> peaks, ms;
  size_t length = 0;
  for (int i = 0; i < 3; ++i) {
    const std::string line = make_line();
    length = line.size();
    serve.ResetPeak();
    const auto start = Clock::now();
    serve.Write(line);
    const std::string_view reply = serve.ReadLine();
    ms.push_back(MsSince(start));
    peaks.push_back(serve.StatusBytes("VmHWM"));
    if (reply.find("\"result\"") == std::string::npos) {
      Fail("empty-objects line: " + std::string(reply.substr(0, 300)));
    }
  }
  const double peak = *std::max_element(peaks.begin(), peaks.end());
  AddInfo("5 MiB empty-objects line", Fixed(length / kMiB, "MiB", 2));
  AddInfo("5 MiB empty-objects line per call", Fixed(Median(ms), "ms", 1));
  AddMiB("5 MiB empty-objects line peak RSS", peak, 32 * length / kMiB);
  AddRatio("5 MiB empty-objects line peak RSS / line", peak / length, 32);
}

// get_generation_contract {} through serve against building the contract
// and the tool result made of it (which writes the JSON text) in process.
void ContractCase() {
  TempDir dir;
  Serve serve(dir.path());
  std::vector<double> through;
  for (int i = 0; i < kContractCalls + 3; ++i) {
    const std::string line = serve.CallLine("get_generation_contract", "{}");
    // The reply's 50 KiB are parsed by this client only after the clock
    // stops: that parse is no part of serving the call.
    double ms = 0;
    (void)serve.Call(line, "get_generation_contract", &ms);
    if (i >= 3) through.push_back(ms);
  }

  // The services as serve has them, staging folder included.
  server::Services services;
  services.adapter_registry =
      std::make_shared<const projects::AdapterRegistry>(projects::NewAdapterRegistry());
  services.staging_directory = server::StagingDirectory(dir.path());
  std::vector<double> in_process;
  size_t bytes = 0;
  for (int i = 0; i < kContractCalls + 3; ++i) {
    // Built and encoded anew each time: serve's handler keeps the contract
    // once built, but the figure to beat is the work of making it.
    const auto start = Clock::now();
    base::Result<json::Value> contract =
        server::BuildGenerationContract(services, server::GetGenerationContractInput{});
    if (!contract.ok()) Fail("contract does not build");
    // The result holds the contract both as a value and as its JSON text.
    base::Result<mcp::CallToolResult> result =
        mcp::CallToolResult::FromStructured(std::move(contract).value());
    if (i >= 3) in_process.push_back(MsSince(start));
    if (!result.ok() || result->is_error || result->content.empty()) {
      Fail("contract does not encode");
    }
    bytes = result->content.front().text.size();
  }
  AddInfo("contract size", Fixed(bytes / 1024.0, "KiB"));
  AddInfo("get_generation_contract through serve", Fixed(Median(through), "ms", 3));
  AddInfo("get_generation_contract in process", Fixed(Median(in_process), "ms", 3));
  AddRatio("contract serve / in process", Median(through) / Median(in_process), 1.5);
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  if (argc > 1 && argv[1][0] != '\0') binary = argv[1];
  // The second argument, when given, lists the cases to run: arvelo,
  // pulvo, large, empty, contract, create, and arvelo-get and pulvo-get
  // for the gets alone.
  const std::string only = argc > 2 ? std::string(",") + argv[2] + "," : "";
  auto runs = [&](const char* name) {
    return only.empty() || only.find(std::string(",") + name + ",") != std::string::npos;
  };
  if (runs("arvelo")) DocumentCase("Arvelo", "a", ArveloDocument(), false);
  if (runs("pulvo")) DocumentCase("Pulvo", "p", PulvoDocument(), false);
  if (!only.empty() && runs("arvelo-get")) DocumentCase("Arvelo", "a", ArveloDocument(), true);
  if (!only.empty() && runs("pulvo-get")) DocumentCase("Pulvo", "p", PulvoDocument(), true);
  if (runs("large")) {
    ValidateOnlyCase("Pulvo 4 MiB (over the Section limit)", "Pulvo", LargePulvoDocument());
  }
  if (runs("create")) CreateProjectCase();
  if (runs("empty")) EmptyObjectsCase();
  if (runs("contract")) ContractCase();

  size_t width = 0;
  for (const Row& r : rows) width = std::max(width, r.what.size());
  for (const Row& r : rows) {
    std::printf("%-*s  %-28s %-12s %s\n", static_cast<int>(width), r.what.c_str(), r.figure.c_str(),
                r.target.c_str(), !r.met ? "" : (*r.met ? "met" : "MISSED"));
  }
  return 0;
}
