// Building the generation-contract bundle of all three products, examples
// and details included, and encoding it as the tool returns it.
#include <benchmark/benchmark.h>

#include <map>
#include <string>

#include "json/writer.h"
#include "projects/contract_bundle.h"
#include "projects/registry.h"

namespace {

using tervak::projects::GetGenerationContractInput;

void BM_WholeContractBuiltAndEncoded(benchmark::State& state) {
  // The registry and the hints are built once, outside the timed loop.
  const tervak::projects::AdapterRegistry registry = tervak::projects::NewAdapterRegistry();
  const std::map<std::string, std::string> hints = {
      {"INVALID_PATCH", "Read the current document and retry."},
      {"VALIDATION_FAILED", "Fix the reported paths."},
  };
  // The run is stopped before timing unless the registry lists exactly three product names.
  if (registry.ProductNames().size() != 3) {
    state.SkipWithError("the registry does not hold all three products");
    return;
  }
  GetGenerationContractInput input;
  input.include_examples = true;
  input.include_details = true;
  size_t bytes = 0;
  for (auto _ : state) {
    // Any failure, here or in encoding, ends the run with the error text as its message.
    auto out = tervak::projects::GetGenerationContractWithAdapters(input, registry, hints);
    if (!out.ok()) {
      state.SkipWithError(out.error().text().c_str());
      return;
    }
    // The staging directory is set to a fixed path before encoding, so each iteration encodes the
    // same text.
    out->staging_directory = "/tmp/TERVAK/MCP/staging";
    auto encoded = tervak::json::Write(tervak::projects::GetGenerationContractOutputJSON(*out));
    if (!encoded.ok()) {
      state.SkipWithError(encoded.error().text().c_str());
      return;
    }
    // Keeps the size of the last encoding, reported as the "bytes" counter after the loop.
    bytes = encoded->size();
    benchmark::DoNotOptimize(encoded->data());
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_WholeContractBuiltAndEncoded)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
