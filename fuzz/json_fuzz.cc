// Reads arbitrary bytes, writes them canonically, reads that again and
// checks the second write is identical: the canonical form is a fixed point.
// The reader's quick reading and the general parser agree on every input.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "json/reader.h"
#include "json/reader_testing.h"
#include "json/writer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1 << 20)) return 0;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto first = tervak::json::Parse(in);
  if (tervak::json::IsValid(in) != first.ok()) std::abort();
  auto general = tervak::json::ParseByTheGeneralParser(in);
  if (general.ok() != first.ok()) std::abort();
  if (!first.ok()) {
    if (general.error().text() != first.error().text()) std::abort();
    return 0;
  }
  if (!(*general == *first)) std::abort();
  auto facts = first->read_facts();
  auto general_facts = general->read_facts();
  if (facts.has_value() != general_facts.has_value()) std::abort();
  if (facts && (facts->compact_size != general_facts->compact_size ||
                facts->depth != general_facts->depth ||
                facts->longest_integer != general_facts->longest_integer ||
                facts->shortest_numbers != general_facts->shortest_numbers)) {
    std::abort();
  }
  for (bool indent : {false, true}) {
    auto a = tervak::json::Write(*first, {indent});
    if (!a.ok()) std::abort();  // parsed numbers are always finite text
    auto second = tervak::json::Parse(*a);
    if (!second.ok()) std::abort();
    auto b = tervak::json::Write(*second, {indent});
    if (!b.ok() || *a != *b) std::abort();
  }
  return 0;
}
