// Feeds arbitrary bytes to the ZIP reader and holds it to its bounds: an
// archive it opens keeps within the limits it was given, every entry's
// data lies inside the archive, and reading an entry hands on exactly its
// declared size or fails, never more.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "selfupdate/zip_reader.h"

namespace {

using tervak::selfupdate::ZipEntry;
using tervak::selfupdate::ZipLimits;
using tervak::selfupdate::ZipReader;

// Entries declared larger are not read: deflate reaches about 1000:1, and
// the run should stay quick.
constexpr uint64_t kReadLimit = 8 << 20;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1 << 16)) return 0;
  const std::string_view archive(reinterpret_cast<const char*>(data), size);
  ZipLimits limits;
  limits.archive_bytes = 1 << 16;
  limits.entries = 64;
  limits.name_bytes = 64;
  tervak::base::Result<ZipReader> zip = ZipReader::Open(archive, limits);
  if (!zip.ok()) return 0;
  if (zip->entries().size() > limits.entries) std::abort();
  for (const ZipEntry& e : zip->entries()) {
    if (e.name.size() > limits.name_bytes) std::abort();
    if (e.data_offset > size || e.compressed_size > size - e.data_offset) std::abort();
    if (e.method == 0 && e.compressed_size != e.size) std::abort();
    if (e.size > kReadLimit) continue;
    uint64_t handed = 0;
    tervak::base::Status s = zip->Read(e, [&](std::string_view piece) -> tervak::base::Status {
      if (piece.size() > (64 << 10)) std::abort();
      handed += piece.size();
      if (handed > e.size) std::abort();
      return tervak::base::Ok();
    });
    if (s.ok() && handed != e.size) std::abort();
  }
  return 0;
}
