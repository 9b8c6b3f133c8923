// Feeds arbitrary bytes to the Cordane and Pulvo validators, the pair
// check and the grammars. Never a crash or a hang; a produced document
// reads back as JSON and normalizes to itself; a clean document stays clean.
// A tool's tree, left in its member order, gets the verdict and the
// normalized text of its canonical bytes; Pulvo's quick reading, where it
// takes a tree, gives the record decoder's record; the document that
// get_plugin_json hands on is what the whole tree writes; counting a
// one-token progression agrees with the token rules.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "json/reader.h"
#include "json/record.h"
#include "json/writer.h"
#include "projects/arvelo_events.h"
#include "projects/codec.h"
#include "projects/cordane.h"
#include "projects/pairing.h"
#include "projects/pulvo.h"
#include "projects/registry.h"

namespace {

const tervak::projects::AdapterRegistry& Registry() {
  static const auto* registry =
      new tervak::projects::AdapterRegistry(tervak::projects::NewAdapterRegistry());
  return *registry;
}

void CheckProduct(std::string_view product, std::string_view in) {
  auto first = Registry().Validate(product, tervak::projects::ReadInputText(in),
                                   tervak::projects::Wanted::kNormalized);
  if (first.ok != first.errors.empty()) std::abort();
  if (!first.normalized) return;
  if (!tervak::json::IsValid(*first.normalized)) std::abort();
  auto second = Registry().Validate(product, tervak::projects::ReadInputText(*first.normalized),
                                    tervak::projects::Wanted::kNormalized);
  if (second.normalized != first.normalized) std::abort();
  if (first.ok && !second.ok) std::abort();
}

// The tree route against the canonical text of the same tree.
void CheckTreeRoute(std::string_view product, const tervak::json::Value& tree) {
  using namespace tervak::projects;
  tervak::base::Result<InputDocument> document = ReadInputTree(tree.Clone());
  if (!document.ok()) return;
  tervak::json::Value sorted = document->tree.Clone();
  CanonicalizeTree(sorted);
  tervak::base::Result<std::string> bytes = EncodeCanonicalTree(sorted);
  if (!bytes.ok()) std::abort();
  ProjectValidation from_tree =
      Registry().Validate(product, std::move(*document), Wanted::kNormalized);
  ProjectValidation from_text =
      Registry().Validate(product, ReadInputText(*bytes), Wanted::kNormalized);
  if (from_tree.errors != from_text.errors || from_tree.normalized != from_text.normalized) {
    std::abort();
  }
}

// Pulvo's quick reading against the record decoder, in the tree's member
// order and sorted.
void CheckPulvoReadings(const tervak::json::Value& tree) {
  using namespace tervak::projects;
  tervak::json::DecodeOptions strict;
  strict.strict = true;
  tervak::json::Value sorted = tree.Clone();
  CanonicalizeTree(sorted);
  for (const tervak::json::Value* v : {&tree, static_cast<const tervak::json::Value*>(&sorted)}) {
    PulvoProject quickly;
    if (!DecodePulvoProjectQuickly(*v, &quickly)) continue;
    PulvoProject general;
    if (!DecodePulvoProjectFields(*v, strict, "", &general).ok()) std::abort();
    if (EncodePulvoProject(quickly) != EncodePulvoProject(general)) std::abort();
  }
}

// The document get_plugin_json hands on, made a Section at a time, against
// decoding, compacting and writing the whole tree.
void CheckCanonicalDocument(std::string_view in) {
  using namespace tervak::projects;
  for (bool compact : {false, true}) {
    tervak::base::Result<tervak::json::Value> parts = CanonicalDocument(std::string(in), compact);
    tervak::base::Result<tervak::json::Value> whole = DecodeJSONObject(in);
    if (parts.ok() != whole.ok()) std::abort();
    if (!whole.ok()) {
      if (parts.error().text() != whole.error().text()) std::abort();
      continue;
    }
    if (compact) CompactArveloEvents(*whole);
    tervak::base::Result<std::string> a = tervak::json::Write(*parts);
    tervak::base::Result<std::string> b = tervak::json::Write(*whole);
    if (a.ok() != b.ok() || (a.ok() && *a != *b)) std::abort();
  }
}

// Counting a progression of the input's first token (which decides common
// tokens, their durations read as numbers, on a fast path) against the
// token rules.
void CheckChordToken(std::string_view in) {
  size_t end = 0;
  while (end < in.size() && end < 64 && in[end] > 0x20 && in[end] < 0x7f) ++end;
  if (end == 0) return;
  const std::string_view token = in.substr(0, end);
  tervak::base::Result<double> want = tervak::projects::ValidateCordaneChordToken(token);
  tervak::base::Result<double> got = tervak::projects::ProgressionBarCountChecked(token);
  if (got.ok() != want.ok()) std::abort();
  if (want.ok() ? *got != *want : got.error().text() != want.error().text()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1 << 20)) return 0;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  CheckProduct("Cordane", in);
  CheckProduct("Pulvo", in);
  CheckCanonicalDocument(in);
  if (tervak::base::Result<tervak::json::Value> tree = tervak::json::Parse(in); tree.ok()) {
    CheckTreeRoute("Cordane", *tree);
    CheckTreeRoute("Pulvo", *tree);
    CheckPulvoReadings(*tree);
  }

  // A pair: the bytes before and after the first NUL.
  const size_t split = in.find('\0');
  std::string_view cordane = in.substr(0, split);
  std::string_view pulvo = split == std::string_view::npos ? in : in.substr(split + 1);
  auto pair = Registry().ValidatePair(tervak::projects::ReadInputText(cordane),
                                      tervak::projects::ReadInputText(pulvo));
  if (pair.ok != pair.errors.empty()) std::abort();
  auto drift = tervak::projects::ComparePairJSON(cordane, pulvo);
  if (drift.ok() && *drift) {
    (void)tervak::projects::PairingDriftJSON(**drift);
  }

  // The grammars on the raw text.
  (void)tervak::projects::ProgressionBarCount(in);
  CheckChordToken(in);
  (void)tervak::projects::CordaneChordTokenErrors(in);
  (void)tervak::projects::ValidateCordaneScale(in);
  (void)tervak::projects::CountPatternTokens(in);
  return 0;
}
