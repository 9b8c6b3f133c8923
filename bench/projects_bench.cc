// Validating and normalizing a 4 MiB Cordane document and a 4 MiB Pulvo
// document, against reading the same bytes with the JSON layer alone, in the
// same run. The target is at most three times the read.
#include <benchmark/benchmark.h>

#include <string>

#include "json/reader.h"
#include "projects/registry.h"

namespace {

// Document keeps adding sections until the text reaches this size, so the result is kSize plus at
// most one section and the closing "]}".
constexpr size_t kSize = 4 * 1024 * 1024 - 4096;

// CordaneSection indexes this table modulo 12, so its length is hard-coded there.
const char* const kChords[] = {"Cmaj7",         "Am7:0.5", "Dm7/G:0.5",    "G7sus4",
                               "F#m7b5",        "B7b9",    "Em9:2",        "R:0.25",
                               "Ebmaj7#5:0.75", "C6/9",    "Abm(maj7)/Cb", "Db13#11"};

// A section whose progression holds `tokens` chord tokens. With 256, the
// most a progression may hold, the document is nearly all chord tokens:
// the hardest case for the validator. With 8 it is shaped like a song.
std::string CordaneSection(int i, int tokens) {
  std::string progression;
  // Token k of section i is kChords[(i + k) % 12], separated by single spaces. Example: section 1
  // with 3 tokens gives "Am7:0.5 Dm7/G:0.5 G7sus4".
  for (int k = 0; k < tokens; ++k) {
    if (k > 0) progression += ' ';
    progression += kChords[(i + k) % 12];
  }
  return "{\"name\":\"Section <" + std::to_string(i) + "> & more\",\"progression\":\"" +
         progression +
         "\",\"scale\":\"F# Pent. Minor\",\"bpm\":120,\"bass_voicing\":"
         "\"Bassist\",\"body_voicing\":\"First Inversion\",\"shimmer_voicing\":"
         "\"Jazz\",\"arrangement\":{\"bass_legato\":true,\"body_legato\":false,"
         "\"shimmer_legato\":true,\"bass_octave\":-2,\"body_octave\":0,"
         "\"shimmer_octave\":1,\"bass_add_octave\":true,\"bass_add_fifth\":"
         "false,\"body_add_root\":true,\"body_add_fifth\":false,"
         "\"body_with_shimmer\":true,\"shimmer_mode\":\"Halo\"}}";
}

// Six lanes, each with a fixed row and 16 probabilities computed as (s*35 + l*5) % 105. Example:
// lane 1, step 3 gives 110 % 105 = 5. repeatCount cycles through 1 to 8.
std::string PulvoPattern(int i) {
  std::string out = "{\"repeatCount\":" + std::to_string(1 + i % 8) + ",\"name\":\"Pattern " +
                    std::to_string(i) + "\",\"instruments\":{";
  const char* lanes[] = {"BD", "SN", "D1", "D2", "CH", "OH"};
  const char* rows[] = {"x...x...x...x...", "....x..[xx]....x...",  "..g...G...a...A.",
                        "2.3.4.5.6.7.8.9.", "[x.x]xxxxxxxxxxxxxxx", "..x...x...x...x."};
  for (int l = 0; l < 6; ++l) {
    if (l > 0) out += ',';
    out += std::string("\"") + lanes[l] + "\":\"" + rows[l] + "\"";
  }
  out += "},\"probabilities\":{";
  for (int l = 0; l < 6; ++l) {
    if (l > 0) out += ',';
    out += std::string("\"") + lanes[l] + "\":[";
    for (int s = 0; s < 16; ++s) {
      if (s > 0) out += ',';
      out += std::to_string((s * 35 + l * 5) % 105);
    }
    out += ']';
  }
  out += "}}";
  return out;
}

std::string PulvoSection(int i) {
  std::string out = "{\"repeatCount\":2,\"name\":\"Section <" + std::to_string(i) +
                    ">\",\"speed\":2,\"humanize\":10,\"drift\":20,\"chaos\":5,"
                    "\"sequence\":[";
  for (int p = 0; p < 16; ++p) {
    if (p > 0) out += ',';
    // Pattern numbers i*16 + p are distinct across all sections.
    out += PulvoPattern(i * 16 + p);
  }
  return out + "]}";
}

template <class Section>
std::string Document(Section section) {
  std::string doc =
      "{\"activeSectionIndex\":0,\"sectionPlaybackMode\":\"loopSection\","
      "\"scale\":\"C Major\",\"sections\":[";
  for (int i = 0; doc.size() < kSize; ++i) {
    if (i > 0) doc += ',';
    doc += section(i);
  }
  return doc + "]}";
}

const std::string& Cordane() {
  // Each document is built once on first use and reused, so its generation is never timed.
  static const std::string doc = Document([](int i) { return CordaneSection(i, 256); });
  return doc;
}

const std::string& CordaneSongs() {
  static const std::string doc = Document([](int i) { return CordaneSection(i, 8); });
  return doc;
}

const std::string& Pulvo() {
  static const std::string doc = [] {
    std::string d = Document(PulvoSection);
    // Pulvo has no song scale.
    d.erase(d.find("\"scale\":\"C Major\","), 18);
    return d;
  }();
  return doc;
}

void Read(benchmark::State& state, const std::string& doc) {
  for (auto _ : state) {
    auto v = tervak::json::Parse(doc);
    benchmark::DoNotOptimize(v);
  }
  // Recording bytes lets Read and Validate on the same document be compared as throughput.
  state.SetBytesProcessed(state.iterations() * doc.size());
}

void Validate(benchmark::State& state, const char* product, const std::string& doc) {
  const auto registry = tervak::projects::NewAdapterRegistry();
  // Every section beyond the 32nd is reported, so problems exist; the work
  // measured is the whole pipeline all the same.
  for (auto _ : state) {
    // Runs the whole pipeline, from reading the input text to producing normalized output.
    auto result = registry.Validate(product, tervak::projects::ReadInputText(doc),
                                    tervak::projects::Wanted::kNormalized);
    if (!result.normalized) state.SkipWithError("no output");
    benchmark::DoNotOptimize(result);
  }
  state.SetBytesProcessed(state.iterations() * doc.size());
}

void BM_CordaneRead(benchmark::State& s) { Read(s, Cordane()); }
void BM_CordaneValidateAndNormalize(benchmark::State& s) { Validate(s, "Cordane", Cordane()); }
void BM_PulvoRead(benchmark::State& s) { Read(s, Pulvo()); }
void BM_PulvoValidateAndNormalize(benchmark::State& s) { Validate(s, "Pulvo", Pulvo()); }

void BM_CordaneSongsRead(benchmark::State& s) { Read(s, CordaneSongs()); }
void BM_CordaneSongsValidateAndNormalize(benchmark::State& s) {
  Validate(s, "Cordane", CordaneSongs());
}

// Each document's read and validate benchmarks run in the same process, so their times can be set
// against the three-times target from one run.
BENCHMARK(BM_CordaneRead)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CordaneValidateAndNormalize)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CordaneSongsRead)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CordaneSongsValidateAndNormalize)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PulvoRead)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PulvoValidateAndNormalize)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
