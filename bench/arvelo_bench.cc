// The Arvelo pipeline on a document just under the 4,194,304-byte limit,
// against reading the same bytes with the JSON layer alone (the target is
// at most three times that), and a round of compact-event expansion and
// compaction over 32,768 events (the target is under 20 ms).
#include <benchmark/benchmark.h>

#include <string>

#include "json/reader.h"
#include "json/value.h"
#include "json/writer.h"
#include "projects/arvelo.h"
#include "projects/arvelo_events.h"
#include "projects/codec.h"
#include "projects/strict.h"

namespace {

using tervak::json::Value;
namespace projects = tervak::projects;

// Builds one note object as JSON text. The start is k % 256 plus a fraction chosen by k * 7 % 4: k
// = 3 gives 21 % 4 = 1, so ".25" and a start of 3.25, and k = 4 gives 28 % 4 = 0, so "" and a
// start of 4. Velocity 40 + k % 80 stays in 40..119, and the target index k % 7 stays in 0..6.
std::string Note(int k, int pitch) {
  static const char* const kFractions[] = {"", ".25", ".5", ".75"};
  const std::string start = std::to_string(k % 256) + kFractions[k * 7 % 4];
  return R"({"id":"n)" + std::to_string(k) + R"(","startBeat":)" + start +
         R"(,"durationBeats":0.5,"velocity":)" + std::to_string(40 + k % 80) +
         R"(,"chance":0.85,"octave":0,"target":{"basis":"chord","index":)" + std::to_string(k % 7) +
         R"(,"fixedMidiNote":)" + std::to_string(pitch) + R"(,"chromaticOffset":0}})";
}

// Joins the notes with a comma before every note but the first. Pitch 36 + (k * 5) % 60 stays in
// 36..95, and the pedal and modifiers members are the same for every pattern.
std::string Pattern(int j, int notes) {
  std::string s = R"({"name":"Pattern )" + std::to_string(j) +
                  R"(","category":"Lead","lengthBeats":256,"quantization":"1/16","notes":[)";
  for (int k = 0; k < notes; ++k) {
    if (k > 0) s += ',';
    s += Note(k, 36 + (k * 5) % 60);
  }
  s += R"(],"pedal":[{"id":"p1","startBeat":0,"durationBeats":4,"value":127}],)"
       R"("modifiers":{"registerOffset":0,"spread":0.25,"humanize":0.1,)"
       R"("variationSeed":7,"drift":0.5}})";
  return s;
}

// Valid, in the plugin's key order, as large as the limit allows.
std::string LargeDocument() {
  // Opens the top-level object and leaves the sections array open for the loop below to fill.
  const std::string head = R"({"version":11,"identity":{"name":"Bench"},"midiChannel":1,)"
                           R"("pitchSource":"chordInput","scale":{"root":0,"name":"Major"},)"
                           R"("previewChord":"Cmaj7","sectionPlaybackMode":"loopSection",)"
                           R"("activeSectionIndex":0,"sections":[)";
  // Built once and reused in every section, so sections differ only in their names.
  const std::string pattern = Pattern(0, 2000);
  std::string doc = head;
  int sections = 0;
  for (;;) {
    std::string section =
        R"({"name":"Section )" + std::to_string(sections) + R"(","sequence":[)" + pattern + "]}";
    // The extra 3 bytes cover the separating comma and the closing "]}" added after the loop, so
    // the finished document never passes kMaxDocumentBytes. The loop stops at the first section
    // that would pass it; if even the first one does, the array stays empty.
    if (doc.size() + section.size() + 3 > projects::kMaxDocumentBytes) break;
    if (sections > 0) doc += ',';
    doc += section;
    ++sections;
  }
  doc += "]}";
  return doc;
}

// A function-local static, so the document is built on first use and shared by every benchmark,
// before any timed loop.
const std::string& Document() {
  static const std::string doc = LargeDocument();
  return doc;
}

void BM_JsonParseOnly(benchmark::State& state) {
  const std::string& doc = Document();
  for (auto _ : state) {
    auto v = tervak::json::Parse(doc);
    benchmark::DoNotOptimize(v);
  }
  // Bytes per second over the same text, so this rate can be set against the pipeline's.
  state.SetBytesProcessed(state.iterations() * doc.size());
}
BENCHMARK(BM_JsonParseOnly)->Unit(benchmark::kMillisecond);

const projects::ProductAdapter& Adapter() {
  static const auto* adapter = projects::NewArveloAdapter().release();
  return *adapter;
}

void BM_ArveloValidate(benchmark::State& state) {
  const std::string& doc = Document();
  // Counts reports over all iterations; any report turns the run into an error after the loop.
  size_t problems = 0;
  for (auto _ : state) {
    projects::InputDocument input = projects::ReadInputText(doc);
    auto out = Adapter().Check(input, projects::Wanted::kNormalized,
                               [&](std::string_view, std::string_view) { ++problems; });
    benchmark::DoNotOptimize(out);
  }
  if (problems != 0) state.SkipWithError("the document did not validate");
  state.SetBytesProcessed(state.iterations() * doc.size());
}
BENCHMARK(BM_ArveloValidate)->Unit(benchmark::kMillisecond);

// The same document with a removed swing modifier: it is encoded again.
void BM_ArveloValidateReEncoded(benchmark::State& state) {
  std::string doc = Document();
  const std::string from = R"("modifiers":{)";
  // Only the first "modifiers":{ is changed, which always exists because every pattern writes one.
  doc.replace(doc.find(from), from.size(), R"("modifiers":{"swing":0,)");
  for (auto _ : state) {
    projects::InputDocument input = projects::ReadInputText(doc);
    // Reports are discarded here, unlike the run above.
    auto out = Adapter().Check(input, projects::Wanted::kNormalized,
                               [](std::string_view, std::string_view) {});
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(state.iterations() * doc.size());
}
BENCHMARK(BM_ArveloValidateReEncoded)->Unit(benchmark::kMillisecond);

// One Section of 16 Patterns of 2,048 compact notes: 32,768 events.
Value CompactDocument() {
  // Each compact note is a four-number array: k = 70 gives "[6.25,0.5,46,100]", from 70 % 64 = 6
  // and 36 + 70 % 60 = 46.
  std::string doc = R"({"version":11,"pitchSource":"chordInput","sections":[{"sequence":[)";
  for (int j = 0; j < 16; ++j) {
    if (j > 0) doc += ',';
    doc += R"({"quantization":"1/16","notes":[)";
    for (int k = 0; k < 2048; ++k) {
      if (k > 0) doc += ',';
      doc += "[" + std::to_string(k % 64) + ".25,0.5," + std::to_string(36 + k % 60) + ",100]";
    }
    doc += "]}";
  }
  doc += "]}]}";
  // The text is well-formed by construction, so the parse result is dereferenced without a check.
  return *tervak::json::Parse(doc);
}

void BM_ExpandThenCompact32768(benchmark::State& state) {
  // Parsed once; each round clones it with the timer paused, so every round starts from the same
  // compact tree and the copy is not timed.
  const Value original = CompactDocument();
  for (auto _ : state) {
    state.PauseTiming();
    Value doc = original.Clone();
    state.ResumeTiming();
    auto expansion =
        projects::ArveloExpandCompactEvents(doc, [](std::string_view, std::string_view) {});
    if (!expansion.ok) state.SkipWithError("expansion failed");
    projects::CompactArveloEvents(doc);
    benchmark::DoNotOptimize(doc);
    state.PauseTiming();
    doc = Value();  // freeing the tree is not part of the round
    state.ResumeTiming();
  }
  // 16 patterns of 2,048 notes give 32,768 items per round.
  state.SetItemsProcessed(state.iterations() * 32768);
}
BENCHMARK(BM_ExpandThenCompact32768)->Unit(benchmark::kMillisecond);

// Expansion alone, to tell the two directions apart.
void BM_ExpandOnly32768(benchmark::State& state) {
  const Value original = CompactDocument();
  for (auto _ : state) {
    state.PauseTiming();
    Value doc = original.Clone();
    state.ResumeTiming();
    auto expansion =
        projects::ArveloExpandCompactEvents(doc, [](std::string_view, std::string_view) {});
    benchmark::DoNotOptimize(expansion);
    state.PauseTiming();
    // As in the round above, freeing the clone is kept out of the timing.
    doc = Value();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ExpandOnly32768)->Unit(benchmark::kMillisecond);

}  // namespace

// Supplies main, which runs every benchmark registered in this file.
BENCHMARK_MAIN();
