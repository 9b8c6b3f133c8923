// selfupdate: a bounded reader of ZIP archives held in memory (stored and
// deflate entries), whose entry names are only ever compared, never used
// as paths.
#ifndef TERVAK_SELFUPDATE_ZIP_READER_H_
#define TERVAK_SELFUPDATE_ZIP_READER_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tervak::selfupdate {

// What an archive may hold before it is refused unread. Uncompressed sizes
// are the caller's to bound (each entry's is known before it is read, and
// Read never hands on more than it).
struct ZipLimits {
  // The whole archive: the release download's own limit.
  size_t archive_bytes = 134217728;
  size_t entries = 4096;
  size_t name_bytes = 1024;
};

struct ZipEntry {
  enum class Kind {
    kFile,
    kDirectory,  // a name ending in "/", or a folder's attributes
    kOther,      // a symbolic link or another special file (Unix attributes)
  };
  std::string name;  // the stored bytes
  Kind kind = Kind::kFile;
  uint16_t method = 0;  // 0 stored, 8 deflate
  uint32_t crc32 = 0;
  uint64_t compressed_size = 0;
  uint64_t size = 0;  // uncompressed
  uint64_t data_offset = 0;
};

// One archive, its central directory read and checked. Borrows the bytes
// given to Open, which must outlive it.
class ZipReader {
 public:
  // Reads the end record and the central directory of `archive` and
  // checks every entry against its local header. Refused (errors): an
  // archive over limits.archive_bytes ("archive exceeds the %d-byte
  // limit"); no end record ("not a ZIP archive: no end of central
  // directory"); ZIP64 fields or records ("ZIP64 archives are not
  // supported"); several disks ("multi-disk archives are not supported");
  // a central directory that does not end where the end record starts, or
  // lies outside the archive ("damaged central directory"); more than
  // limits.entries entries; a name longer than limits.name_bytes; a
  // duplicate name ("duplicate entry name %q"); encryption; a method other
  // than stored and deflate ("entry %q: unsupported compression method
  // %d"); a stored entry whose sizes differ; a local header that is
  // missing or names another entry, method, flags, CRC or size ("entry %q:
  // local header does not match the central directory"); data outside the
  // archive's file area, or overlapping another entry's.
  static base::Result<ZipReader> Open(std::string_view archive, const ZipLimits& limits = {});
  // The reader borrows the bytes: a temporary would be gone before it is read.
  static base::Result<ZipReader> Open(std::string&& archive, const ZipLimits& limits = {}) = delete;

  // In central directory order.
  const std::vector<ZipEntry>& entries() const { return entries_; }

  // Unpacks `entry` (one of entries()) and hands its bytes to `sink` in
  // pieces of at most 64 KiB, exactly entry.size bytes in all; a sink
  // error stops it and is returned as it is. The CRC-32 is checked at the
  // end, so on any error the bytes handed on so far must be thrown away.
  // Errors: "entry %q: damaged deflate data", "entry %q: inflates past its
  // declared %d bytes", "entry %q: deflate data ends early", "entry %q:
  // deflate data ends before its compressed size", "entry %q: inflates to
  // %d bytes, not its declared %d", "entry %q: CRC-32 mismatch".
  base::Status Read(const ZipEntry& entry,
                    const std::function<base::Status(std::string_view)>& sink) const;

 private:
  ZipReader(std::string_view archive, std::vector<ZipEntry> entries)
      : archive_(archive), entries_(std::move(entries)) {}

  std::string_view archive_;
  std::vector<ZipEntry> entries_;
};

}  // namespace tervak::selfupdate

#endif  // TERVAK_SELFUPDATE_ZIP_READER_H_
