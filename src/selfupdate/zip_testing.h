// selfupdate/zip_testing: ZIP archives written byte by byte at test time,
// well-formed or broken on purpose, on zlib alone so that both platforms'
// tests and the fuzzer's seeds can make them.
#ifndef TERVAK_SELFUPDATE_ZIP_TESTING_H_
#define TERVAK_SELFUPDATE_ZIP_TESTING_H_

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tervak::selfupdate::testing {

// One entry; the setters change it for a test, the last ones breaking the
// archive on purpose.
struct ZipFile {
  explicit ZipFile(std::string name, std::string data = "")
      : name(std::move(name)), data(std::move(data)) {}

  ZipFile& Stored() { return Method(0); }
  // 0 stored, 8 deflate; other values are written as stored bytes.
  ZipFile& Method(uint16_t m) {
    method = m;
    return *this;
  }
  // Unix permission and type bits (0100755, 0040755, 0120777); 0 writes the
  // entry as made on MS-DOS, without them.
  ZipFile& UnixMode(uint32_t m) {
    unix_mode = m;
    return *this;
  }
  // 1 << 3: the sizes and CRC only in a data descriptor after the data.
  ZipFile& Flags(uint16_t f) {
    flags = f;
    return *this;
  }
  // Both headers' CRC, uncompressed and compressed size.
  ZipFile& Crc(uint32_t v) {
    crc = v;
    return *this;
  }
  ZipFile& Size(uint32_t v) {
    size = v;
    return *this;
  }
  ZipFile& Compressed(uint32_t v) {
    compressed = v;
    return *this;
  }
  // The entry's data as written, not made from `data`.
  ZipFile& StoredBytes(std::string v) {
    stored_bytes = std::move(v);
    return *this;
  }
  // The central header's alone.
  ZipFile& CentralName(std::string v) {
    central_name = std::move(v);
    return *this;
  }
  ZipFile& CentralMethod(uint16_t v) {
    central_method = v;
    return *this;
  }
  ZipFile& CentralOffset(uint32_t v) {
    central_offset = v;
    return *this;
  }

  std::string name;
  std::string data;
  uint16_t method = 8;
  uint32_t unix_mode = 0100644;
  uint16_t flags = 0;
  std::optional<uint32_t> crc;
  std::optional<uint32_t> size;
  std::optional<uint32_t> compressed;
  std::optional<std::string> stored_bytes;
  std::optional<std::string> central_name;
  std::optional<uint16_t> central_method;
  std::optional<uint32_t> central_offset;
};

// The archive of `files` in order: each local header and its data, the
// central directory, the end record with `comment`; with `zip64_counts`
// the end record's entry counts are 0xffff, as a ZIP64 archive writes them.
std::string BuildZip(const std::vector<ZipFile>& files, const std::string& comment = "",
                     bool zip64_counts = false);

// `data` as raw deflate (no zlib header), as ZIP stores it.
std::string Deflate(const std::string& data);

}  // namespace tervak::selfupdate::testing

#endif  // TERVAK_SELFUPDATE_ZIP_TESTING_H_
