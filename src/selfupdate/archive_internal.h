// selfupdate/archive_internal: what the readers of release archives share:
// the size budget of one unpacking, names by their last path element, the
// extracted file's writing, and the tar.gz backend's entry point.
#ifndef TERVAK_SELFUPDATE_ARCHIVE_INTERNAL_H_
#define TERVAK_SELFUPDATE_ARCHIVE_INTERNAL_H_

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/env.h"
#include "selfupdate/archive.h"

namespace tervak::selfupdate::internal {

// path.Base of an entry name with "\" as a separator too.
std::string LastElement(std::string_view name);

// Tracks the sizes of one unpacking against ExtractLimits.
class Budget {
 public:
  explicit Budget(const ExtractLimits& limits) : limits_(limits) {}

  // Counts an entry of `size` bytes. Errors: "downloaded archive entry %q
  // exceeds the %d-byte limit", "downloaded archive exceeds the %d-byte
  // limit when unpacked".
  base::Status Entry(std::string_view name, uint64_t size);
  // Adds bytes of an entry whose size was not declared (the second error
  // of Entry).
  base::Status Add(uint64_t n);
  base::Error EntryTooLarge(std::string_view name) const;
  uint64_t entry_limit() const { return limits_.entry_bytes; }

 private:
  ExtractLimits limits_;
  uint64_t total_ = 0;
};

// Hands bytes to the file being extracted; its errors are the file's, unwrapped.
using Append = std::function<base::Status(std::string_view)>;

// Creates `destination` exclusively (0755), lets `copy` fill it through the
// Append it is given, flushes and closes it. Errors: "create extracted
// binary: %w", copy's error as it returned it, "sync extracted binary:
// %w", "close extracted binary: %w".
base::Status WriteExtractedBinary(platform::Env& env, const std::string& destination,
                                  const std::function<base::Status(const Append&)>& copy);

// The gzip-compressed tar half of ExtractBinary, with its errors (see
// archive.h): the libarchive backend on Linux; Windows releases are ZIP
// archives, and there it fails with "open downloaded tarball: ...".
base::Status ExtractFromTarGzip(platform::Env& env, std::string_view data,
                                std::string_view executable, const std::string& destination,
                                const ExtractLimits& limits);

}  // namespace tervak::selfupdate::internal

#endif  // TERVAK_SELFUPDATE_ARCHIVE_INTERNAL_H_
