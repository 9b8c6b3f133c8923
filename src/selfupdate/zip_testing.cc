/*
 * Builds ZIP archives in memory for tests. BuildZip appends each entry's local header and stored
 * data to the output, and collects that entry's central directory header in a second string. When
 * all entries are written, it appends that directory and then the end-of-central-directory record
 * that points back at it. Each ZipFile optional that is set replaces the value computed from the
 * entry, so a test can make the headers disagree with the data or with each other. Deflate
 * supplies the compressed bytes for method 8.
 */
#include "selfupdate/zip_testing.h"

#include <zlib.h>

#include <cstdlib>

namespace tervak::selfupdate::testing {
namespace {

// Writes the low 16 bits little-endian, so Put32(0x04034b50) yields the bytes 50 4b 03 04.
void Put16(std::string& s, uint32_t v) {
  s.push_back(static_cast<char>(v & 0xff));
  s.push_back(static_cast<char>((v >> 8) & 0xff));
}

void Put32(std::string& s, uint32_t v) {
  Put16(s, v & 0xffff);
  Put16(s, v >> 16);
}

uint32_t Crc(const std::string& data) {
  return static_cast<uint32_t>(
      crc32(0L, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}

}  // namespace

std::string Deflate(const std::string& data) {
  z_stream z{};
  // Negative window bits select raw deflate, with no zlib header or checksum around the data.
  if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    std::abort();
  }
  // deflateBound sizes the buffer so that a single Z_FINISH call must complete, and any other
  // outcome aborts the test process.
  std::string out(deflateBound(&z, static_cast<uLong>(data.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) std::abort();
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

std::string BuildZip(const std::vector<ZipFile>& files, const std::string& comment,
                     bool zip64_counts) {
  std::string out;
  std::string central;
  for (const ZipFile& f : files) {
    const std::string stored = f.stored_bytes.value_or(f.method == 8 ? Deflate(f.data) : f.data);
    const uint32_t crc = f.crc.value_or(Crc(f.data));
    const uint32_t size = f.size.value_or(static_cast<uint32_t>(f.data.size()));
    const uint32_t compressed = f.compressed.value_or(static_cast<uint32_t>(stored.size()));
    // With bit 3 set, the local header gets zero CRC and sizes, and the real values follow the
    // data in a descriptor record.
    const bool descriptor = (f.flags & (1 << 3)) != 0;
    // Taken before the local header is written, so it is that header's own offset, which the
    // central entry points at unless CentralOffset overrides it.
    const uint32_t offset = static_cast<uint32_t>(out.size());

    Put32(out, 0x04034b50);
    Put16(out, 20);  // version needed
    Put16(out, f.flags);
    Put16(out, f.method);
    Put16(out, 0);       // time
    Put16(out, 0x5821);  // date: 2024-01-01
    Put32(out, descriptor ? 0 : crc);
    Put32(out, descriptor ? 0 : compressed);
    Put32(out, descriptor ? 0 : size);
    Put16(out, static_cast<uint32_t>(f.name.size()));
    Put16(out, 0);  // extra
    out += f.name;
    out += stored;
    if (descriptor) {
      Put32(out, 0x08074b50);
      Put32(out, crc);
      Put32(out, compressed);
      Put32(out, size);
    }

    // The central overrides touch only the central header; the local header above still uses
    // f.name and f.method.
    const std::string& name = f.central_name.value_or(f.name);
    Put32(central, 0x02014b50);
    // A high byte of 3 marks a Unix host, which tells readers to take the permission bits from the
    // high half of the external attributes.
    Put16(central, f.unix_mode != 0 ? (3 << 8) | 20 : 20);  // made by
    Put16(central, 20);
    Put16(central, f.flags);
    Put16(central, f.central_method.value_or(f.method));
    Put16(central, 0);
    Put16(central, 0x5821);
    Put32(central, crc);
    Put32(central, compressed);
    Put32(central, size);
    Put16(central, static_cast<uint32_t>(name.size()));
    Put16(central, 0);  // extra
    Put16(central, 0);  // comment
    Put16(central, 0);  // disk
    Put16(central, 0);  // internal attributes
    const bool dir = !name.empty() && name.back() == '/';
    // A Unix mode goes in the high 16 bits, so 0100644 becomes 0x81a40000; without one, the MS-DOS
    // directory bit 0x10 or archive bit 0x20 is set, depending on a trailing slash.
    Put32(central, f.unix_mode != 0 ? f.unix_mode << 16 : (dir ? 0x10 : 0x20));
    Put32(central, f.central_offset.value_or(offset));
    central += name;
  }
  const uint32_t cd_offset = static_cast<uint32_t>(out.size());
  out += central;
  // Only the count fields change; no ZIP64 records are written, so the sizes and offsets stay
  // 32-bit.
  const uint32_t count = zip64_counts ? 0xffff : static_cast<uint32_t>(files.size());
  Put32(out, 0x06054b50);
  Put16(out, 0);
  Put16(out, 0);
  Put16(out, count);
  Put16(out, count);
  Put32(out, static_cast<uint32_t>(central.size()));
  Put32(out, cd_offset);
  Put16(out, static_cast<uint32_t>(comment.size()));
  out += comment;
  return out;
}

}  // namespace tervak::selfupdate::testing
