// selfupdate: takes the executable out of a downloaded release archive: a
// ZIP (Windows) with our own bounded reader, a gzip-compressed tar (Linux)
// with libarchive opened at run time.
#ifndef TERVAK_SELFUPDATE_ARCHIVE_H_
#define TERVAK_SELFUPDATE_ARCHIVE_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/env.h"

namespace tervak::selfupdate {

// Bounds on what an archive may unpack to, so a small download cannot
// expand without limit.
struct ExtractLimits {
  // Any one entry's size.
  uint64_t entry_bytes = uint64_t{512} << 20;
  // All entries together, those skipped included (they are unpacked too).
  uint64_t total_bytes = uint64_t{1} << 30;
};

// Writes the one regular-file entry whose last path element ("\" read as
// "/") is `executable` to `destination` (created exclusively, 0755, flushed
// to disk). A name ending in ".zip" is read as ZIP, any other as a gzip-
// compressed tar. Links, folders and other special entries never match.
// Entry names are only compared: nothing is ever written under them.
// Errors:
//   tar.gz: "open downloaded tarball: %w", "read downloaded tarball: %w",
//     "downloaded tarball contains multiple %s binaries", "downloaded
//     tarball does not contain %s"; libarchive itself: "load
//     libarchive.so.13: <cause>"; a Windows build reads no tar.gz: "open
//     downloaded tarball: ...";
//   ZIP: "open downloaded ZIP: %w" (ZipReader::Open's errors), "downloaded
//     ZIP contains %d matching %s binaries", "extract binary: %w" with
//     ZipReader::Read's errors (damaged data, a CRC-32 mismatch);
//   both: "downloaded archive entry %q exceeds the %d-byte limit",
//     "downloaded archive exceeds the %d-byte limit when unpacked",
//     "create extracted binary: %w", "extract binary: %w", "sync extracted
//     binary: %w", "close extracted binary: %w".
base::Status ExtractBinary(platform::Env& env, std::string_view archive,
                           std::string_view archive_name, std::string_view executable,
                           const std::string& destination, const ExtractLimits& limits = {});

}  // namespace tervak::selfupdate

#endif  // TERVAK_SELFUPDATE_ARCHIVE_H_
