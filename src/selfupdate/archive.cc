/*
 * Sends a release archive to the ZIP or tar.gz reader by its name and holds the pieces both
 * readers share. Budget adds up entry sizes across one unpacking and fails as soon as one entry or
 * the running total passes ExtractLimits. FromZip charges every entry before choosing the one
 * whose last path element equals the executable. WriteExtractedBinary then creates the
 * destination, lets the reader stream bytes into it, syncs it and closes it.
 */
#include "selfupdate/archive.h"

#include <memory>

#include "base/strings.h"
#include "selfupdate/archive_internal.h"
#include "selfupdate/zip_reader.h"

namespace tervak::selfupdate {
namespace internal {

// Backslashes become slashes and trailing slashes are dropped before the last slash is found:
// "a\b\" becomes "a/b" and yields "b", a name without a slash is returned whole, and "/" alone
// yields the empty string.
std::string LastElement(std::string_view name) {
  std::string s(name);
  for (char& c : s) {
    if (c == '\\') c = '/';
  }
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  const size_t slash = s.rfind('/');
  return slash == std::string::npos ? s : s.substr(slash + 1);
}

// The per-entry bound is checked first, so an oversized entry reports its own name even when the
// total would also overflow; only entries within that bound are added to the total.
base::Status Budget::Entry(std::string_view name, uint64_t size) {
  if (size > limits_.entry_bytes) return EntryTooLarge(name);
  return Add(size);
}

// The total keeps growing across calls and the error comes on the call that first takes it past
// total_bytes; for example, two 8-byte entries against a 15-byte total fail on the second, at 16.
base::Status Budget::Add(uint64_t n) {
  total_ += n;
  if (total_ > limits_.total_bytes) {
    return base::Error("downloaded archive exceeds the " + std::to_string(limits_.total_bytes) +
                       "-byte limit when unpacked");
  }
  return base::Ok();
}

base::Error Budget::EntryTooLarge(std::string_view name) const {
  return base::Error("downloaded archive entry " + base::Quote(name) + " exceeds the " +
                     std::to_string(limits_.entry_bytes) + "-byte limit");
}

base::Status WriteExtractedBinary(platform::Env& env, const std::string& destination,
                                  const std::function<base::Status(const Append&)>& copy) {
  base::Result<std::unique_ptr<platform::WritableFile>> created =
      env.CreateExclusive(destination, 0755);
  if (!created.ok()) {
    return base::Error::Wrap("create extracted binary", std::move(created).error());
  }
  std::unique_ptr<platform::WritableFile> f = std::move(created).value();
  // copy's error is returned as it is, with no wrapper, so each reader can give its own prefix
  // such as "extract binary: ".
  TRY(copy([&f](std::string_view data) { return f->Append(data); }));
  // Syncing before closing puts the bytes on disk before success is reported.
  if (base::Status s = f->Sync(); !s.ok()) {
    return base::Error::Wrap("sync extracted binary", s.error());
  }
  if (base::Status s = f->Close(); !s.ok()) {
    return base::Error::Wrap("close extracted binary", s.error());
  }
  return base::Ok();
}

}  // namespace internal

namespace {

// The release's ZIP: every entry's declared size counts against the
// limits before anything is unpacked, and Read hands on no more than
// that, so the budget holds for what is written too.
base::Status FromZip(platform::Env& env, std::string_view data, std::string_view executable,
                     const std::string& destination, const ExtractLimits& limits) {
  base::Result<ZipReader> zip = ZipReader::Open(data);
  if (!zip.ok()) return base::Error::Wrap("open downloaded ZIP", std::move(zip).error());
  internal::Budget budget(limits);
  const ZipEntry* match = nullptr;
  int count = 0;
  // Every entry, skipped ones included, is charged before any byte is written, so an oversized
  // archive fails before the destination is created.
  for (const ZipEntry& e : zip->entries()) {
    TRY(budget.Entry(e.name, e.size));
    // Only regular files can match; match keeps the last one found, and it is used only when count
    // is exactly 1.
    if (e.kind == ZipEntry::Kind::kFile && internal::LastElement(e.name) == executable) {
      match = &e;
      ++count;
    }
  }
  // No match and several matches share one message that carries the count, e.g. "contains 2
  // matching tervak-mcp.exe binaries".
  if (count != 1) {
    return base::Error("downloaded ZIP contains " + std::to_string(count) + " matching " +
                       std::string(executable) + " binaries");
  }
  // match points into zip's entry list, which lives until this function returns, so the lambda can
  // still use it while copying.
  return internal::WriteExtractedBinary(env, destination,
                                        [&](const internal::Append& append) -> base::Status {
                                          if (base::Status s = zip->Read(*match, append); !s.ok()) {
                                            return base::Error::Wrap("extract binary", s.error());
                                          }
                                          return base::Ok();
                                        });
}

}  // namespace

base::Status ExtractBinary(platform::Env& env, std::string_view archive,
                           std::string_view archive_name, std::string_view executable,
                           const std::string& destination, const ExtractLimits& limits) {
  // Any name not ending in ".zip", such as "x.tar.gz", goes to the tar.gz backend.
  if (base::HasSuffix(archive_name, ".zip")) {
    return FromZip(env, archive, executable, destination, limits);
  }
  return internal::ExtractFromTarGzip(env, archive, executable, destination, limits);
}

}  // namespace tervak::selfupdate
