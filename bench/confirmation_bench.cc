// What human confirmation adds to a protected call, on the call that goes
// on (the retry with the answer): the candidate digest of the new content,
// the operation digest and the request-state check. Compared with one
// SHA-256 pass over the candidate's canonical bytes, for a candidate of
// about 4 MiB (target <= 1.5x) and a small one (target < 50 us). A
// candidate held as a generic tree costs its canonical encoding besides the
// hash; one whose canonical bytes the handler already holds costs the hash.
//
//   confirmation_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>

#include <string>

#include "base/crypto.h"
#include "json/reader.h"
#include "json/value.h"
#include "json/writer.h"
#include "mcp/protocol.h"
#include "server/confirmation.h"
#include "server/project_tools.h"
#include "server/server.h"

namespace {

using namespace tervak;
using json::Value;

// A Pulvo-like document as a tool's input arrives: a generic tree (keys
// sorted when written), of patterns of step rows, numbers and names, grown
// to about `bytes` of compact JSON.
Value Candidate(size_t bytes) {
  std::string text = R"({"product":"Pulvo","version":3,"patterns":[)";
  for (int i = 0; text.size() < bytes; ++i) {
    if (i > 0) text += ',';
    text +=
        R"({"name":"Pattern )" + std::to_string(i) +
        R"(","repeat":2,"swing":0.125,"lanes":{"kick":"x...x...x...x...","snare":"....x.......x...",)"
        R"("hat":"x.x.x.x.x.x.x.x.","perc":"..x...x...x..x.."},"velocity":[100,90,110,95,100,90,110,95],)"
        R"("notes":"kit & <fill> \u00e9"})";
  }
  text += "]}";
  return *json::Parse(text);
}

struct Fixture {
  Value candidate;
  std::string canonical;
  server::ProtectedOperation op;
  mcp::CallToolRequest retry;
  server::Services services;

  explicit Fixture(size_t bytes) : candidate(Candidate(bytes)) {
    canonical = *json::Write(candidate);
    op = {"update_project",
          {"Pulvo", "demo"},
          std::string(64, 'a'),
          *server::CandidateDigest(candidate),
          {},
          "Replace saved Pulvo project \"demo\"?"};
    const std::string digest = *server::ConfirmationDigest(op);
    retry.peer.protocol_version = "2026-07-28";
    retry.request_state = *server::ConfirmationState(digest);
    retry.input_responses.Set(server::kConfirmationInputKey,
                              *json::Parse(R"({"action":"accept","content":{"confirm":true}})"));
  }
};

const Fixture& Get(int64_t which) {
  static const Fixture small(1 << 10);
  static const Fixture large(4 << 20);
  return which == 0 ? small : large;
}

void Label(benchmark::State& state, const Fixture& f) {
  state.SetLabel(std::to_string(f.canonical.size()) + " canonical bytes");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.canonical.size()));
}

// The baseline: one SHA-256 pass over bytes already canonical.
void BM_SHA256OfCanonicalBytes(benchmark::State& state) {
  const Fixture& f = Get(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(base::SHA256Hex(f.canonical));
  Label(state, f);
}

// What confirmation adds: the candidate digest from the tree, the
// operation digest and the state check of the accepted answer.
void BM_ConfirmationOnTheRetry(benchmark::State& state) {
  const Fixture& f = Get(state.range(0));
  server::ProtectedOperation op = f.op;
  for (auto _ : state) {
    op.candidate_digest = *server::CandidateDigest(f.candidate);
    auto gate = server::RequireConfirmation(f.retry, f.services, op);
    if (!gate.ok() || gate->has_value()) state.SkipWithError("the gate did not let the call on");
    benchmark::DoNotOptimize(gate);
  }
  Label(state, f);
}

// The same, for a handler that holds the candidate's canonical bytes
// already (as a raw value) and so spares the encoding.
void BM_ConfirmationOnTheRetryFromCanonicalBytes(benchmark::State& state) {
  const Fixture& f = Get(state.range(0));
  const Value raw = Value::Raw(f.canonical);
  server::ProtectedOperation op = f.op;
  for (auto _ : state) {
    op.candidate_digest = *server::CandidateDigest(raw);
    auto gate = server::RequireConfirmation(f.retry, f.services, op);
    if (!gate.ok() || gate->has_value()) state.SkipWithError("the gate did not let the call on");
    benchmark::DoNotOptimize(gate);
  }
  Label(state, f);
}

// update_project as it runs: the document's canonical bytes, which its
// validation needs anyway, are hashed inside the UpdateProjectInput record.
void BM_UpdateProjectConfirmationFromPreparedBytes(benchmark::State& state) {
  const Fixture& f = Get(state.range(0));
  server::UpdateProjectInput input;
  input.product = "Pulvo";
  input.project_id = "demo";
  input.expected_revision = std::string(64, 'a');
  server::ProtectedOperation op = f.op;
  for (auto _ : state) {
    op.candidate_digest = *server::UpdateCandidateDigest(input, f.canonical);
    auto gate = server::RequireConfirmation(f.retry, f.services, op);
    benchmark::DoNotOptimize(gate);
  }
  Label(state, f);
}

BENCHMARK(BM_SHA256OfCanonicalBytes)
    ->ArgName("large")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ConfirmationOnTheRetry)
    ->ArgName("large")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ConfirmationOnTheRetryFromCanonicalBytes)
    ->ArgName("large")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_UpdateProjectConfirmationFromPreparedBytes)
    ->ArgName("large")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
