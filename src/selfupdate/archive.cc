#include "selfupdate/archive.h"

#include <archive.h>
#include <archive_entry.h>

#include <memory>

#include "base/strings.h"
#include "selfupdate/dynlib.h"

namespace tervak::selfupdate {
namespace {

constexpr const char* kLibrary = "libarchive.so.13";

// The reading entry points the extraction calls.
struct Lib {
  archive* (*read_new)();
  int (*support_filter_gzip)(archive*);
  int (*support_format_tar)(archive*);
  int (*support_format_zip)(archive*);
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
  TRY(lib.Resolve("archive_read_support_format_zip", &l.support_format_zip));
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

enum class Kind { kTarGzip, kZip };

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

base::Result<std::unique_ptr<Reader>> Open(const Lib& lib, Kind kind, std::string_view data) {
  const char* what = kind == Kind::kZip ? "open downloaded ZIP" : "open downloaded tarball";
  if (kind == Kind::kTarGzip &&
      (data.size() < 2 || data[0] != '\x1f' || data[1] != static_cast<char>(0x8b))) {
    // Without this a plain tar would pass: libarchive always reads
    // uncompressed input too.
    return base::Error::Wrap(what, base::Error("gzip: invalid header"));
  }
  archive* a = lib.read_new();
  if (a == nullptr) return base::Error::Wrap(what, base::Error("out of memory"));
  auto r = std::make_unique<Reader>(lib, a);
  if (kind == Kind::kZip) {
    lib.support_format_zip(a);
  } else {
    lib.support_filter_gzip(a);
    lib.support_format_tar(a);
  }
  if (lib.open_memory(a, data.data(), data.size()) != ARCHIVE_OK) {
    return base::Error::Wrap(what, r->LastError());
  }
  return r;
}

// path.Base of the name with "\" as a separator too.
std::string LastElement(std::string_view name) {
  std::string s(name);
  for (char& c : s) {
    if (c == '\\') c = '/';
  }
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  const size_t slash = s.rfind('/');
  return slash == std::string::npos ? s : s.substr(slash + 1);
}

bool IsRegular(const Lib& lib, archive_entry* e) {
  // A hard link is reported as a regular file with a link target.
  return lib.entry_filetype(e) == AE_IFREG && lib.entry_hardlink(e) == nullptr;
}

// Tracks the sizes against the limits.
class Budget {
 public:
  explicit Budget(const ExtractLimits& limits) : limits_(limits) {}

  base::Status Entry(const Lib& lib, archive_entry* e) {
    if (!lib.entry_size_is_set(e)) return base::Ok();
    const la_int64_t size = lib.entry_size(e);
    const uint64_t n = size < 0 ? 0 : static_cast<uint64_t>(size);
    if (n > limits_.entry_bytes) return EntryTooLarge(lib.entry_pathname(e));
    return Add(n);
  }
  base::Status Add(uint64_t n) {
    total_ += n;
    if (total_ > limits_.total_bytes) {
      return base::Error("downloaded archive exceeds the " + std::to_string(limits_.total_bytes) +
                         "-byte limit when unpacked");
    }
    return base::Ok();
  }
  base::Error EntryTooLarge(const char* name) const {
    return base::Error("downloaded archive entry " + base::Quote(name != nullptr ? name : "") +
                       " exceeds the " + std::to_string(limits_.entry_bytes) + "-byte limit");
  }
  uint64_t entry_limit() const { return limits_.entry_bytes; }

 private:
  ExtractLimits limits_;
  uint64_t total_ = 0;
};

// Copies the current entry's data into a new file at `destination`.
// Entries whose size was declared were counted already; others are
// counted here as they unpack.
base::Status WriteEntry(platform::Env& env, const Lib& lib, Reader& r, archive_entry* e,
                        Budget& budget, const std::string& destination) {
  const bool declared = lib.entry_size_is_set(e) != 0;
  const std::string name = lib.entry_pathname(e) != nullptr ? lib.entry_pathname(e) : "";
  base::Result<std::unique_ptr<platform::WritableFile>> created =
      env.CreateExclusive(destination, 0755);
  if (!created.ok()) {
    return base::Error::Wrap("create extracted binary", std::move(created).error());
  }
  std::unique_ptr<platform::WritableFile> f = std::move(created).value();
  std::string buf(1 << 16, '\0');
  uint64_t written = 0;
  for (;;) {
    la_ssize_t n = lib.read_data(r.get(), buf.data(), buf.size());
    if (n == 0) break;
    if (n < 0) return base::Error::Wrap("extract binary", r.LastError());
    written += static_cast<uint64_t>(n);
    if (written > budget.entry_limit()) return budget.EntryTooLarge(name.c_str());
    if (!declared) TRY(budget.Add(static_cast<uint64_t>(n)));
    if (base::Status s = f->Append(std::string_view(buf.data(), static_cast<size_t>(n))); !s.ok()) {
      return base::Error::Wrap("extract binary", s.error());
    }
  }
  if (base::Status s = f->Sync(); !s.ok()) {
    return base::Error::Wrap("sync extracted binary", s.error());
  }
  if (base::Status s = f->Close(); !s.ok()) {
    return base::Error::Wrap("close extracted binary", s.error());
  }
  return base::Ok();
}

base::Status FromTarGzip(platform::Env& env, const Lib& lib, std::string_view data,
                         std::string_view executable, const std::string& destination,
                         const ExtractLimits& limits) {
  ASSIGN_OR_RETURN(std::unique_ptr<Reader> r, Open(lib, Kind::kTarGzip, data));
  Budget budget(limits);
  bool found = false;
  for (;;) {
    archive_entry* e = nullptr;
    int rc = lib.next_header(r->get(), &e);
    if (rc == ARCHIVE_EOF) break;
    if (!Readable(rc)) return base::Error::Wrap("read downloaded tarball", r->LastError());
    TRY(budget.Entry(lib, e));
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

base::Status FromZip(platform::Env& env, const Lib& lib, std::string_view data,
                     std::string_view executable, const std::string& destination,
                     const ExtractLimits& limits) {
  auto matches = [&](archive_entry* e) {
    const char* name = lib.entry_pathname(e);
    return lib.entry_filetype(e) != AE_IFDIR && name != nullptr && LastElement(name) == executable;
  };
  // First pass: count, as the central directory would, before writing.
  int count = 0;
  {
    ASSIGN_OR_RETURN(std::unique_ptr<Reader> r, Open(lib, Kind::kZip, data));
    Budget budget(limits);
    for (;;) {
      archive_entry* e = nullptr;
      int rc = lib.next_header(r->get(), &e);
      if (rc == ARCHIVE_EOF) break;
      if (!Readable(rc)) return base::Error::Wrap("open downloaded ZIP", r->LastError());
      TRY(budget.Entry(lib, e));
      if (matches(e)) ++count;
    }
  }
  if (count != 1) {
    return base::Error("downloaded ZIP contains " + std::to_string(count) + " matching " +
                       std::string(executable) + " binaries");
  }
  ASSIGN_OR_RETURN(std::unique_ptr<Reader> r, Open(lib, Kind::kZip, data));
  Budget budget(limits);
  for (;;) {
    archive_entry* e = nullptr;
    int rc = lib.next_header(r->get(), &e);
    if (rc == ARCHIVE_EOF) break;
    if (!Readable(rc)) return base::Error::Wrap("open downloaded binary", r->LastError());
    TRY(budget.Entry(lib, e));
    if (matches(e)) return WriteEntry(env, lib, *r, e, budget, destination);
  }
  return base::Error::Wrap("open downloaded binary", base::Error("entry vanished"));
}

}  // namespace

base::Status ExtractBinary(platform::Env& env, std::string_view archive,
                           std::string_view archive_name, std::string_view executable,
                           const std::string& destination, const ExtractLimits& limits) {
  const base::Result<Lib>& lib = LoadOnce<Lib, Load>();
  if (!lib.ok()) return lib.error();
  if (base::HasSuffix(archive_name, ".zip")) {
    return FromZip(env, *lib, archive, executable, destination, limits);
  }
  return FromTarGzip(env, *lib, archive, executable, destination, limits);
}

}  // namespace tervak::selfupdate
