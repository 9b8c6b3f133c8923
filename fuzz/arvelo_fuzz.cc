// Runs arbitrary bytes through the whole Arvelo pipeline and checks what it
// promises: the normalized document is a fixed point of the pipeline, and
// compacting the events of a document that validated cleanly, then
// validating again, gives back the same events.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "json/reader.h"
#include "json/value.h"
#include "json/writer.h"
#include "projects/arvelo.h"
#include "projects/arvelo_events.h"
#include "projects/codec.h"

namespace {

using tervak::json::Value;

struct Run {
  std::optional<std::string> bytes;
  size_t problems = 0;
};

Run Validate(std::string_view document) {
  Run run;
  static const auto* adapter = tervak::projects::NewArveloAdapter().release();
  tervak::projects::InputDocument input = tervak::projects::ReadInputText(document);
  run.bytes = adapter->Check(input, tervak::projects::Wanted::kNormalized,
                             [&](std::string_view, std::string_view) { ++run.problems; });
  return run;
}

// Numbers compared by value (-0 as 0), the way the plugin reads them.
void NormalizeNumbers(Value& v) {
  if (v.is_number()) {
    std::optional<double> d = v.ToDouble();
    if (!d) std::abort();  // a normalized document holds finite numbers
    v = Value::Double(*d == 0 ? 0.0 : *d);
  }
  for (Value& item : v.items()) NormalizeNumbers(item);
  for (auto& m : v.members()) NormalizeNumbers(m.value);
}

std::string Canonical(std::string_view document) {
  auto tree = tervak::json::Parse(document);
  if (!tree.ok()) std::abort();
  NormalizeNumbers(*tree);
  return *tervak::json::Write(*tree);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1 << 20)) return 0;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const Run first = Validate(in);
  if (!first.bytes) return 0;

  const Run again = Validate(*first.bytes);
  if (again.bytes != first.bytes) std::abort();
  if (first.problems != 0) return 0;
  if (again.problems != 0) std::abort();

  auto tree = tervak::json::Parse(*first.bytes);
  if (!tree.ok()) std::abort();
  tervak::projects::CompactArveloEvents(*tree);
  const Run expanded = Validate(*tervak::json::Write(*tree));
  if (!expanded.bytes || expanded.problems != 0) std::abort();
  if (Canonical(*expanded.bytes) != Canonical(*first.bytes)) std::abort();
  return 0;
}
