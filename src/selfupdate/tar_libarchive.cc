// The gzip-compressed tar backend of ExtractBinary, on libarchive opened
// at run time (Linux builds).
#include <archive.h>
#include <archive_entry.h>

#include <memory>

#include "base/strings.h"
#include "selfupdate/archive_internal.h"
#include "selfupdate/dynlib.h"

namespace tervak::selfupdate::internal {
namespace {

constexpr const char* kLibrary = "libarchive.so.13";

// The reading entry points the extraction calls.
struct Lib {
  archive* (*read_new)();
  int (*support_filter_gzip)(archive*);
  int (*support_format_tar)(archive*);
  int (*open_memory)(archive*, const void*, size_t);
  int (*next_header)(archive*, archive_entry**);
  la_ssize_t (*read_data)(archive*, void*, size_t);
  int (*data_skip)(archive*);
  const char* (*error_string)(archive*);
  int (*read_free)(archive*);
  const char* (*entry_pathname)(archive_entry*);
  __LA_MODE_T (*entry_filetype)(archive_entry*);
  const char* (*entry_hardlink)(archive_entry*);
  la_int64_t (*entry_size)(archive_entry*);
  int (*entry_size_is_set)(archive_entry*);
};

base::Result<Lib> Load() {
  ASSIGN_OR_RETURN(DynamicLibrary lib, DynamicLibrary::Open(kLibrary));
  Lib l{};
  TRY(lib.Resolve("archive_read_new", &l.read_new));
  TRY(lib.Resolve("archive_read_support_filter_gzip", &l.support_filter_gzip));
  TRY(lib.Resolve("archive_read_support_format_tar", &l.support_format_tar));
  TRY(lib.Resolve("archive_read_open_memory", &l.open_memory));
  TRY(lib.Resolve("archive_read_next_header", &l.next_header));
  TRY(lib.Resolve("archive_read_data", &l.read_data));
  TRY(lib.Resolve("archive_read_data_skip", &l.data_skip));
  TRY(lib.Resolve("archive_error_string", &l.error_string));
  TRY(lib.Resolve("archive_read_free", &l.read_free));
  TRY(lib.Resolve("archive_entry_pathname", &l.entry_pathname));
  TRY(lib.Resolve("archive_entry_filetype", &l.entry_filetype));
  TRY(lib.Resolve("archive_entry_hardlink", &l.entry_hardlink));
  TRY(lib.Resolve("archive_entry_size", &l.entry_size));
  TRY(lib.Resolve("archive_entry_size_is_set", &l.entry_size_is_set));
  return l;
}

// Whether a libarchive status lets the reading go on. ARCHIVE_RETRY (a
// damaged header, say) leaves no entry to read, so it fails like
// ARCHIVE_FAILED and ARCHIVE_FATAL; only a warning goes on.
bool Readable(int rc) { return rc == ARCHIVE_OK || rc == ARCHIVE_WARN; }

// One open archive over the downloaded bytes.
class Reader {
 public:
  Reader(const Lib& lib, archive* a) : lib_(lib), a_(a) {}
  ~Reader() { lib_.read_free(a_); }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  archive* get() const { return a_; }
  base::Error LastError() const {
    const char* e = lib_.error_string(a_);
    return base::Error(e != nullptr ? e : "unknown archive error");
  }

 private:
  const Lib& lib_;
  archive* a_;
};

base::Result<std::unique_ptr<Reader>> Open(const Lib& lib, std::string_view data) {
  constexpr const char* what = "open downloaded tarball";
  if (data.size() < 2 || data[0] != '\x1f' || data[1] != static_cast<char>(0x8b)) {
    // Without this a plain tar would pass: libarchive always reads
    // uncompressed input too.
    return base::Error::Wrap(what, base::Error("gzip: invalid header"));
  }
  archive* a = lib.read_new();
  if (a == nullptr) return base::Error::Wrap(what, base::Error("out of memory"));
  auto r = std::make_unique<Reader>(lib, a);
  lib.support_filter_gzip(a);
  lib.support_format_tar(a);
  if (lib.open_memory(a, data.data(), data.size()) != ARCHIVE_OK) {
    return base::Error::Wrap(what, r->LastError());
  }
  return r;
}

bool IsRegular(const Lib& lib, archive_entry* e) {
  // A hard link is reported as a regular file with a link target.
  return lib.entry_filetype(e) == AE_IFREG && lib.entry_hardlink(e) == nullptr;
}

const char* NameOf(const Lib& lib, archive_entry* e) {
  const char* name = lib.entry_pathname(e);
  return name != nullptr ? name : "";
}

// Counts an entry whose size its header declares.
base::Status Declare(const Lib& lib, archive_entry* e, Budget& budget) {
  if (!lib.entry_size_is_set(e)) return base::Ok();
  const la_int64_t size = lib.entry_size(e);
  return budget.Entry(NameOf(lib, e), size < 0 ? 0 : static_cast<uint64_t>(size));
}

// Copies the current entry's data into a new file at `destination`.
// Entries whose size was declared were counted already; others are
// counted here as they unpack.
base::Status WriteEntry(platform::Env& env, const Lib& lib, Reader& r, archive_entry* e,
                        Budget& budget, const std::string& destination) {
  const bool declared = lib.entry_size_is_set(e) != 0;
  const std::string name = NameOf(lib, e);
  return WriteExtractedBinary(env, destination, [&](const Append& append) -> base::Status {
    std::string buf(1 << 16, '\0');
    uint64_t written = 0;
    for (;;) {
      la_ssize_t n = lib.read_data(r.get(), buf.data(), buf.size());
      if (n == 0) return base::Ok();
      if (n < 0) return base::Error::Wrap("extract binary", r.LastError());
      written += static_cast<uint64_t>(n);
      if (written > budget.entry_limit()) return budget.EntryTooLarge(name);
      if (!declared) TRY(budget.Add(static_cast<uint64_t>(n)));
      if (base::Status s = append(std::string_view(buf.data(), static_cast<size_t>(n))); !s.ok()) {
        return base::Error::Wrap("extract binary", s.error());
      }
    }
  });
}

}  // namespace

base::Status ExtractFromTarGzip(platform::Env& env, std::string_view data,
                                std::string_view executable, const std::string& destination,
                                const ExtractLimits& limits) {
  const base::Result<Lib>& loaded = LoadOnce<Lib, Load>();
  if (!loaded.ok()) return loaded.error();
  const Lib& lib = *loaded;
  ASSIGN_OR_RETURN(std::unique_ptr<Reader> r, Open(lib, data));
  Budget budget(limits);
  bool found = false;
  for (;;) {
    archive_entry* e = nullptr;
    int rc = lib.next_header(r->get(), &e);
    if (rc == ARCHIVE_EOF) break;
    if (!Readable(rc)) return base::Error::Wrap("read downloaded tarball", r->LastError());
    TRY(Declare(lib, e, budget));
    const char* name = lib.entry_pathname(e);
    if (IsRegular(lib, e) && name != nullptr && LastElement(name) == executable) {
      if (found) {
        return base::Error("downloaded tarball contains multiple " + std::string(executable) +
                           " binaries");
      }
      found = true;
      TRY(WriteEntry(env, lib, *r, e, budget, destination));
      continue;
    }
    if (!Readable(lib.data_skip(r->get()))) {
      return base::Error::Wrap("read downloaded tarball", r->LastError());
    }
  }
  if (!found) {
    return base::Error("downloaded tarball does not contain " + std::string(executable));
  }
  return base::Ok();
}

}  // namespace tervak::selfupdate::internal
