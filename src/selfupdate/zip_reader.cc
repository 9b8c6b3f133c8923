/*
 * Parses a ZIP archive held in memory and unpacks its entries one at a time. Open finds the end of
 * central directory record by scanning backward from the end, and refuses ZIP64 and multi-disk
 * layouts. It then walks each central directory header, cross-checks it against its local header
 * through CheckLocal, and records a ZipEntry holding the offset of the entry's data. Last, it
 * sorts the entries' byte spans and refuses any overlap. Read slices an entry's data from the
 * borrowed bytes, inflates it if needed, hands it to a sink in pieces of at most 64 KiB, and
 * checks the total size and CRC-32 at the end.
 */
#include "selfupdate/zip_reader.h"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <set>

#include "base/strings.h"

namespace tervak::selfupdate {
namespace {

// Little-endian 32-bit markers, compared against a U32 read at the start of each record kind.
constexpr uint32_t kEndSignature = 0x06054b50;
constexpr uint32_t kCentralSignature = 0x02014b50;
constexpr uint32_t kLocalSignature = 0x04034b50;
constexpr uint32_t kZip64LocatorSignature = 0x07064b50;
// Fixed part of each record in bytes, before any variable-length name, extra field or comment;
// field offsets read below are relative to a record's start.
constexpr size_t kEndSize = 22;
constexpr size_t kCentralSize = 46;
constexpr size_t kLocalSize = 30;
constexpr size_t kZip64LocatorSize = 20;
// The end record's comment length is a 16-bit field, so the record can start at most this many
// bytes before the last place it fits.
constexpr size_t kMaxComment = 0xffff;

// Bits 0 and 6 mark encryption and are refused; bit 3 lets the CRC and sizes follow the data
// instead of filling the local header.
constexpr uint16_t kFlagEncrypted = 1 << 0;
constexpr uint16_t kFlagDataDescriptor = 1 << 3;
constexpr uint16_t kFlagStrongEncryption = 1 << 6;

constexpr uint16_t kStored = 0;
constexpr uint16_t kDeflate = 8;

// Only when the upper byte of "version made by" equals this are the top 16 bits of the external
// attributes read as a Unix file type.
constexpr uint8_t kHostUnix = 3;
constexpr uint32_t kUnixTypeMask = 0170000;
constexpr uint32_t kUnixRegular = 0100000;
constexpr uint32_t kUnixDirectory = 0040000;
constexpr uint32_t kDosDirectory = 0x10;

// Piece size for the sink in Read: 64 KiB.
constexpr size_t kChunk = 64 << 10;

// Reads a little-endian 16-bit value without bounds checks, so callers must already know that at+1
// lies inside s. For example, bytes 0x34 0x12 give 0x1234. Casting through unsigned char stops
// bytes above 0x7f from sign-extending.
uint16_t U16(std::string_view s, size_t at) {
  return static_cast<uint16_t>(static_cast<unsigned char>(s[at]) |
                               static_cast<unsigned char>(s[at + 1]) << 8);
}

uint32_t U32(std::string_view s, size_t at) {
  return static_cast<uint32_t>(U16(s, at)) | static_cast<uint32_t>(U16(s, at + 2)) << 16;
}

base::Error Damaged() { return base::Error("damaged central directory"); }

// Formats a per-entry error as `entry "name": what`, with the name quoted.
base::Error EntryError(std::string_view name, std::string what) {
  return base::Error("entry " + base::Quote(name) + ": " + what);
}

// The end of central directory record: the last "PK\5\6" whose comment
// runs exactly to the end of the archive.
base::Result<size_t> FindEnd(std::string_view a) {
  // Scans backward from the last place a 22-byte record fits, so the latest match wins. A match
  // counts only if its comment length (offset 20) makes record plus comment end exactly at the
  // archive's end, which rejects signature bytes lying inside data or a comment. For example, a
  // 100-byte archive with no comment gives last = 78 and first = 0, and at 78 the comment length
  // must be 0.
  if (a.size() >= kEndSize) {
    const size_t last = a.size() - kEndSize;
    const size_t first = last > kMaxComment ? last - kMaxComment : 0;
    // Counts down from last to first inclusive; testing before decrementing keeps size_t from
    // wrapping when first is 0.
    for (size_t at = last + 1; at-- > first;) {
      if (U32(a, at) == kEndSignature && at + kEndSize + U16(a, at + 20) == a.size()) return at;
    }
  }
  return base::Error("not a ZIP archive: no end of central directory");
}

// A trailing slash decides first. Next, Unix attributes with a nonzero type map regular files and
// directories, and send every other type to kOther. Otherwise the DOS directory bit is tested, and
// anything left is a file. For example, made_by 0x031e with external 0120777 << 16 gives type
// 0120000, which is neither regular nor directory, so the result is kOther.
ZipEntry::Kind KindOf(std::string_view name, uint16_t made_by, uint32_t external) {
  if (!name.empty() && name.back() == '/') return ZipEntry::Kind::kDirectory;
  const uint32_t unix_type = (external >> 16) & kUnixTypeMask;
  if (made_by >> 8 == kHostUnix && unix_type != 0) {
    if (unix_type == kUnixRegular) return ZipEntry::Kind::kFile;
    if (unix_type == kUnixDirectory) return ZipEntry::Kind::kDirectory;
    return ZipEntry::Kind::kOther;
  }
  if ((external & kDosDirectory) != 0) return ZipEntry::Kind::kDirectory;
  return ZipEntry::Kind::kFile;
}

// One central directory header, as stored.
struct Central {
  uint16_t made_by;
  uint16_t flags;
  uint16_t method;
  uint32_t crc;
  uint32_t compressed;
  uint32_t size;
  uint16_t disk;
  uint32_t external;
  // Offset of the local header from the archive's start; used for data only after CheckLocal
  // accepts it.
  uint32_t offset;
  // A view into the archive bytes, valid as long as they are.
  std::string_view name;
};

// Checks the local header at `c.offset` against the central one and
// returns where the entry's data starts. `files_end` is where the central
// directory begins: every local header and its data lie before it.
base::Result<uint64_t> CheckLocal(std::string_view a, const Central& c, uint64_t files_end) {
  auto mismatch = [&] {
    return EntryError(c.name, "local header does not match the central directory");
  };
  // The 64-bit sum keeps offset + 30 from wrapping. Bounding by the central directory start
  // refuses a header that would run into the directory, before any of its fields is read.
  if (uint64_t{c.offset} + kLocalSize > files_end || U32(a, c.offset) != kLocalSignature) {
    return mismatch();
  }
  const uint16_t flags = U16(a, c.offset + 6);
  const uint16_t method = U16(a, c.offset + 8);
  const uint32_t crc = U32(a, c.offset + 14);
  const uint32_t compressed = U32(a, c.offset + 18);
  const uint32_t size = U32(a, c.offset + 22);
  const uint16_t name_len = U16(a, c.offset + 26);
  const uint16_t extra_len = U16(a, c.offset + 28);
  const uint64_t name_at = uint64_t{c.offset} + kLocalSize;
  // Data begins after the local name and local extra field; the local extra field's length may
  // differ from the central one.
  const uint64_t data_at = name_at + name_len + extra_len;
  // Checked before the substr below, so the name slice stays inside the file area.
  if (data_at > files_end) return mismatch();
  // Only the encryption and data descriptor bits must match; other flag bits may differ between
  // the two headers.
  if (method != c.method || ((flags ^ c.flags) & (kFlagEncrypted | kFlagDataDescriptor)) != 0 ||
      a.substr(name_at, name_len) != c.name) {
    return mismatch();
  }
  // With a data descriptor the local header may leave the three values at
  // zero; whatever it does give must agree.
  const bool deferred = (c.flags & kFlagDataDescriptor) != 0;
  auto agrees = [deferred](uint32_t local, uint32_t central) {
    return local == central || (deferred && local == 0);
  };
  if (!agrees(crc, c.crc) || !agrees(compressed, c.compressed) || !agrees(size, c.size)) {
    return mismatch();
  }
  // Both terms are at most 32-bit values widened to 64 bits, so the sum cannot wrap. For example,
  // entry "a" at offset 0 with no extra field gives data_at 31, and a 500-byte claim in a smaller
  // file area fails here.
  if (data_at + c.compressed > files_end) {
    return EntryError(c.name, "data lies outside the archive");
  }
  return data_at;
}

}  // namespace

base::Result<ZipReader> ZipReader::Open(std::string_view a, const ZipLimits& limits) {
  // Checked first, so an oversize buffer is refused before any parsing.
  if (a.size() > limits.archive_bytes) {
    return base::Error("archive exceeds the " + std::to_string(limits.archive_bytes) +
                       "-byte limit");
  }
  ASSIGN_OR_RETURN(size_t end, FindEnd(a));
  const uint16_t disk = U16(a, end + 4);
  const uint16_t cd_disk = U16(a, end + 6);
  const uint16_t disk_entries = U16(a, end + 8);
  const uint16_t count = U16(a, end + 10);
  const uint32_t cd_size = U32(a, end + 12);
  const uint32_t cd_offset = U32(a, end + 16);
  // A field at its all-ones value means the real value lives in a ZIP64 record. A ZIP64 locator
  // directly before the end record is refused as well.
  if (count == 0xffff || disk_entries == 0xffff || cd_size == 0xffffffff ||
      cd_offset == 0xffffffff || disk == 0xffff || cd_disk == 0xffff ||
      (end >= kZip64LocatorSize && U32(a, end - kZip64LocatorSize) == kZip64LocatorSignature)) {
    return base::Error("ZIP64 archives are not supported");
  }
  if (disk != 0 || cd_disk != 0 || disk_entries != count) {
    return base::Error("multi-disk archives are not supported");
  }
  // The directory ends where the end record starts: no bytes between them
  // and none before the first entry that the offsets would not count.
  if (uint64_t{cd_offset} + cd_size != end) return Damaged();
  // Checked before the reserve calls below, so limits.entries also bounds those allocations.
  if (count > limits.entries) {
    return base::Error("archive has " + std::to_string(count) + " entries, more than the " +
                       std::to_string(limits.entries) + " allowed");
  }

  std::vector<ZipEntry> entries;
  entries.reserve(count);
  // Views into the archive; insertion fails on a byte-exact repeat of a name.
  std::set<std::string_view> names;
  // [start, end) of each entry's local header and data, to find overlaps.
  std::vector<std::pair<uint64_t, uint64_t>> spans;
  spans.reserve(count);
  // Walks the directory header by header; every header must end before the end record.
  size_t at = cd_offset;
  for (uint16_t i = 0; i < count; ++i) {
    // Checked before any field is read, so the 46-byte fixed part lies inside the directory.
    if (at + kCentralSize > end || U32(a, at) != kCentralSignature) return Damaged();
    Central c{};
    c.made_by = U16(a, at + 4);
    c.flags = U16(a, at + 8);
    c.method = U16(a, at + 10);
    c.crc = U32(a, at + 16);
    c.compressed = U32(a, at + 20);
    c.size = U32(a, at + 24);
    const uint16_t name_len = U16(a, at + 28);
    const uint16_t extra_len = U16(a, at + 30);
    const uint16_t comment_len = U16(a, at + 32);
    c.disk = U16(a, at + 34);
    c.external = U32(a, at + 38);
    c.offset = U32(a, at + 42);
    // The next header starts after the fixed part and three 16-bit lengths.
    const size_t next = at + kCentralSize + name_len + extra_len + comment_len;
    // Checked before the name is sliced, so the name lies inside the directory.
    if (next > end) return Damaged();
    if (name_len > limits.name_bytes) {
      return base::Error("entry name longer than " + std::to_string(limits.name_bytes) + " bytes");
    }
    c.name = a.substr(at + kCentralSize, name_len);
    at = next;

    // The same all-ones ZIP64 markers as in the end record, checked per entry.
    if (c.compressed == 0xffffffff || c.size == 0xffffffff || c.offset == 0xffffffff ||
        c.disk == 0xffff) {
      return base::Error("ZIP64 archives are not supported");
    }
    if (c.disk != 0) return base::Error("multi-disk archives are not supported");
    if (!names.insert(c.name).second) {
      return base::Error("duplicate entry name " + base::Quote(c.name));
    }
    if ((c.flags & (kFlagEncrypted | kFlagStrongEncryption)) != 0) {
      return EntryError(c.name, "encrypted entries are not supported");
    }
    if (c.method != kStored && c.method != kDeflate) {
      return EntryError(c.name, "unsupported compression method " + std::to_string(c.method));
    }
    // A stored entry's data is its content, so the two sizes must be equal; Read's stored path
    // then hands on exactly entry.size bytes without counting them.
    if (c.method == kStored && c.compressed != c.size) {
      return EntryError(c.name, "stored size " + std::to_string(c.compressed) +
                                    " differs from its size " + std::to_string(c.size));
    }
    // cd_offset is passed as the end of the file area, so entry data cannot reach into the central
    // directory.
    ASSIGN_OR_RETURN(uint64_t data_at, CheckLocal(a, c, cd_offset));
    // Half-open span from the local header through the last data byte.
    spans.emplace_back(c.offset, data_at + c.compressed);
    entries.push_back(ZipEntry{
        .name = std::string(c.name),
        .kind = KindOf(c.name, c.made_by, c.external),
        .method = c.method,
        .crc32 = c.crc,
        .compressed_size = c.compressed,
        .size = c.size,
        .data_offset = data_at,
    });
  }
  // After count headers the walk must land exactly on the end record; leftover directory bytes
  // count as damage.
  if (at != end) return Damaged();

  // Entries that share bytes would let a small archive declare far more
  // than it holds.
  std::vector<size_t> order(entries.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(),
            [&](size_t x, size_t y) { return spans[x].first < spans[y].first; });
  // Once sorted by start, any overlap shows between neighbours. For example, spans [0,41) and
  // [40,71) fail on the second entry. Every span includes a 30-byte header, so two entries with
  // the same offset always fail.
  for (size_t i = 1; i < order.size(); ++i) {
    if (spans[order[i]].first < spans[order[i - 1]].second) {
      return EntryError(entries[order[i]].name, "overlaps another entry");
    }
  }
  return ZipReader(a, std::move(entries));
}

base::Status ZipReader::Read(const ZipEntry& entry,
                             const std::function<base::Status(std::string_view)>& sink) const {
  // The offset and length were bounded in Open against the same archive bytes.
  const std::string_view data = archive_.substr(entry.data_offset, entry.compressed_size);
  uLong crc = crc32(0L, Z_NULL, 0);
  // The CRC is updated before the sink sees the piece, and in both methods it covers every byte
  // handed on.
  auto hand_on = [&](std::string_view piece) -> base::Status {
    crc = crc32(crc, reinterpret_cast<const Bytef*>(piece.data()), static_cast<uInt>(piece.size()));
    return sink(piece);
  };
  if (entry.method == kStored) {
    // substr clips the last slice, so a 70 KiB entry goes out as 64 KiB and then 6 KiB.
    for (size_t at = 0; at < data.size(); at += kChunk) TRY(hand_on(data.substr(at, kChunk)));
  } else {
    z_stream z{};
    // Negative window bits select raw deflate with no zlib header or trailer, which is how ZIP
    // stores it.
    if (inflateInit2(&z, -MAX_WBITS) != Z_OK) return EntryError(entry.name, "damaged deflate data");
    // Calls inflateEnd on every return path, including sink errors returned through TRY.
    struct End {
      z_stream& z;
      ~End() { inflateEnd(&z); }
    } end{z};
    // const_cast only fits zlib's non-const input pointer; inflate reads the input.
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    std::string buf(kChunk, '\0');
    uint64_t total = 0;
    for (;;) {
      z.next_out = reinterpret_cast<Bytef*>(buf.data());
      z.avail_out = static_cast<uInt>(buf.size());
      // Z_BUF_ERROR means no progress was possible. It is let through here and judged below, after
      // the output count is checked.
      const int rc = inflate(&z, Z_NO_FLUSH);
      const size_t produced = buf.size() - z.avail_out;
      if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
        return EntryError(entry.name, "damaged deflate data");
      }
      // Catches overrun as soon as a piece would pass the declared size, before that piece reaches
      // the sink. For example, a 46-byte piece with size 3 and total 0 fails here.
      if (produced > entry.size - total) {
        return EntryError(entry.name,
                          "inflates past its declared " + std::to_string(entry.size) + " bytes");
      }
      total += produced;
      if (produced > 0) TRY(hand_on(std::string_view(buf.data(), produced)));
      if (rc == Z_STREAM_END) break;
      // No progress with output room left: the input ran out mid-stream.
      if (rc == Z_BUF_ERROR || (produced == 0 && z.avail_in == 0)) {
        return EntryError(entry.name, "deflate data ends early");
      }
    }
    // The stream ended with compressed bytes left over, so trailing data within compressed_size is
    // refused.
    if (z.avail_in != 0) {
      return EntryError(entry.name, "deflate data ends before its compressed size");
    }
    // Catches a stream that ends short, such as "hello" declared as 9 bytes, which gives total 5.
    if (total != entry.size) {
      return EntryError(entry.name, "inflates to " + std::to_string(total) +
                                        " bytes, not its declared " + std::to_string(entry.size));
    }
  }
  // For stored data this is the only check on the content.
  if (crc != entry.crc32) return EntryError(entry.name, "CRC-32 mismatch");
  return base::Ok();
}

}  // namespace tervak::selfupdate
