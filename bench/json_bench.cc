// Reading plus canonically re-writing a 4 MiB document, against Boost.JSON's
// own parse of the same bytes in the same run; writing alone, compact and
// indented; quoting the text as one string; and reading a line of many empty values.
#include <benchmark/benchmark.h>

#include <boost/json.hpp>
#include <string>

#include "json/reader.h"
#include "json/writer.h"

namespace {

// A document shaped like a plugin document: nested objects, arrays of
// events, number texts, strings needing escapes.
const std::string& Document() {
  static const std::string doc = [] {
    std::string s = "{\"version\":11,\"name\":\"Set <A&B>\",\"sections\":[";
    int i = 0;
    while (s.size() < 4 * 1024 * 1024) {
      if (i > 0) s += ',';
      s += "{\"name\":\"Section " + std::to_string(i) +
           "\",\"repeatCount\":2,\"scale\":\"Pent. Minor\",\"events\":[";
      for (int e = 0; e < 16; ++e) {
        if (e > 0) s += ',';
        s += "{\"pitch\":" + std::to_string(36 + e) + ",\"start\":" + std::to_string(e) +
             ".25,\"length\":0.50,\"velocity\":0.8" + std::to_string(e % 10) +
             ",\"chord\":\"Cmaj7:2\"}";
      }
      s += "]}";
      ++i;
    }
    s += "]}";
    return s;
  }();
  return doc;
}

void BM_BoostParse(benchmark::State& state) {
  const std::string& doc = Document();
  for (auto _ : state) {
    boost::json::value v = boost::json::parse(doc);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(state.iterations() * doc.size());
}
BENCHMARK(BM_BoostParse)->Unit(benchmark::kMillisecond);

void BM_ReadAndCanonicalWrite(benchmark::State& state) {
  const std::string& doc = Document();
  for (auto _ : state) {
    auto v = tervak::json::Parse(doc);
    auto out = tervak::json::Write(*v);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(state.iterations() * doc.size());
}
BENCHMARK(BM_ReadAndCanonicalWrite)->Unit(benchmark::kMillisecond);

void BM_ReadAndIndentedWrite(benchmark::State& state) {
  const std::string& doc = Document();
  for (auto _ : state) {
    auto v = tervak::json::Parse(doc);
    auto out = tervak::json::Write(*v, {.indent = true});
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(state.iterations() * doc.size());
}
BENCHMARK(BM_ReadAndIndentedWrite)->Unit(benchmark::kMillisecond);

void BM_ReadOnly(benchmark::State& state) {
  const std::string& doc = Document();
  for (auto _ : state) {
    auto v = tervak::json::Parse(doc);
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_ReadOnly)->Unit(benchmark::kMillisecond);

void BM_WriteOnly(benchmark::State& state) {
  auto v = tervak::json::Parse(Document());
  for (auto _ : state) {
    auto out = tervak::json::Write(*v);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_WriteOnly)->Unit(benchmark::kMillisecond);

// Quoting the canonical text as one string, as a tool result's text
// content carries it.
void BM_QuoteJSONText(benchmark::State& state) {
  const std::string text = *tervak::json::Write(*tervak::json::Parse(Document()));
  for (auto _ : state) {
    std::string out;
    tervak::json::AppendQuoted(out, text);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_QuoteJSONText)->Unit(benchmark::kMillisecond);

void BM_IndentedWriteOnly(benchmark::State& state) {
  auto v = tervak::json::Parse(Document());
  for (auto _ : state) {
    auto out = tervak::json::Write(*v, {.indent = true});
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_IndentedWriteOnly)->Unit(benchmark::kMillisecond);

// A 5 MiB line of empty objects: many values, each holding nothing.
void BM_ReadEmptyObjectsLine(benchmark::State& state) {
  std::string line = "[";
  while (line.size() + 3 < 5 * 1024 * 1024) line += "{},";
  line += "{}]";
  for (auto _ : state) {
    auto v = tervak::json::Parse(line);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(state.iterations() * line.size());
}
BENCHMARK(BM_ReadEmptyObjectsLine)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
