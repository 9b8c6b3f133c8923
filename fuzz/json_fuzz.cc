// Reads arbitrary bytes, writes them canonically, reads that again and
// checks the second write is identical: the canonical form is a fixed point.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "json/reader.h"
#include "json/writer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1 << 20)) return 0;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto first = tervak::json::Parse(in);
  if (tervak::json::IsValid(in) != first.ok()) std::abort();
  if (!first.ok()) return 0;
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
