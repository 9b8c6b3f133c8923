#include "projectlibrary/store.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <map>
#include <utility>

#include "atomicfile/atomicfile.h"
#include "base/crypto.h"
#include "base/strings.h"
#include "json/fields.h"
#include "platform/base_directory.h"
#include "platform/path.h"

template <>
struct tervak::json::fields::TableOf<tervak::projectlibrary::Summary> {
  using S = projectlibrary::Summary;
  using type = Table<Field<"projectId", &S::project_id>, Field<"plugin", &S::plugin>,
                     Field<"name", &S::name>, Field<"description", &S::description>,
                     Field<"savedAt", &S::saved_at>, Field<"revision", &S::revision>>;
};

namespace tervak::projectlibrary {

json::Value ToJSON(const Summary& s) { return json::fields::TableOf<Summary>::type::ToValue(s); }

base::Status DecodeInto(const json::Value& v, const json::DecodeOptions& o, const std::string& path,
                        Summary* out) {
  return json::fields::TableOf<Summary>::type::Decode(v, o, path, out);
}

struct LibraryReading {
  struct File {
    std::string bytes;
    // False when the bytes fail a check: the file is no project.
    bool project = false;
    Envelope envelope;
    std::string revision;
  };
  std::map<std::string, File> files;  // by entry name
};

struct PreparedUpdate {
  // The project it was made from: the file and its revision then.
  std::string path;
  std::string from_revision;
  // When it was made, on the monotonic clock.
  std::chrono::steady_clock::time_point made;
  // The new file, and what the Update returns once it is in place.
  std::string bytes;
  Record record;
};

namespace {

base::Error IOError(std::string message) {
  return ProjectError(kProjectIOError, std::move(message));
}

bool IsJSONName(std::string_view name) {
  const size_t dot = name.rfind('.');
  return dot != std::string_view::npos && base::EqualFoldASCII(name.substr(dot), ".json");
}

// The name as the list sorts it: folded the way names are compared.
std::string SortName(std::string_view name) { return base::FoldCase(name); }

// How much earlier than its write an Update's savedAt may be, when it was
// made before the lock: a longer wait for the lock makes the file anew.
constexpr std::chrono::seconds kPreparedSavedAtSlack{1};

// The temporary file of WriteNewFile: this prefix and 16 hexadecimal
// digits, never a .json name.
constexpr std::string_view kNewFilePrefix = ".tervak-mcp-project-";

// Writes `bytes` as a new file at `final_path`, never replacing one: a
// complete temporary file is hard-linked to the final name, which fails
// when that name exists, once `lock` still holds its lease. The error of
// the link keeps its errno (EEXIST); the lease's error is returned as it is.
base::Status WriteNewFile(platform::Env& env, const std::string& dir, const std::string& final_path,
                          std::string_view bytes, LibraryLock& lock) {
  ASSIGN_OR_RETURN(std::string suffix, base::RandomBytes(8));
  const std::string temp =
      platform::JoinPath(dir, std::string(kNewFilePrefix) + base::HexEncode(suffix));
  ASSIGN_OR_RETURN(std::unique_ptr<platform::WritableFile> file, env.CreateExclusive(temp, 0600));
  base::Status st = env.Chmod(temp, 0600);
  if (st.ok()) st = file->Append(bytes);
  if (st.ok()) st = file->Sync();
  if (st.ok()) st = file->Close();
  if (st.ok()) st = lock.CheckLease();
  if (st.ok()) st = env.Link(temp, final_path);
  // Once linked the project exists; the temporary name is only clutter
  // (it is no .json name, so readers pass it over), whatever happens here.
  (void)env.RemoveFile(temp);
  if (!st.ok()) return st;
  (void)env.SyncDir(dir);
  return base::Ok();
}

}  // namespace

Store::Store(platform::Env& env, std::string base_directory,
             std::shared_ptr<const projects::AdapterRegistry> registry, StoreOptions options)
    : env_(env),
      base_(platform::CleanPath(base_directory)),
      registry_(registry != nullptr ? std::move(registry)
                                    : std::make_shared<const projects::AdapterRegistry>(
                                          projects::NewAdapterRegistry())),
      options_(std::move(options)) {}

std::string Store::ProjectDirectory(std::string_view product) const {
  return platform::CleanPath(
      platform::JoinPath(base_, "TERVAK/" + std::string(product) + "/projects"));
}

std::string Store::NowText() const {
  return base::FormatRFC3339(options_.now ? options_.now() : env_.Now());
}

base::Result<std::string> Store::CanonicalProduct(std::string_view product) const {
  base::Result<const projects::ProductAdapter*> adapter = registry_->Adapter(product);
  if (!adapter.ok()) return ProjectError(kUnsupportedProduct, adapter.error().text());
  const std::string_view trimmed = base::TrimSpace(product);
  for (const std::string& name : registry_->ProductNames()) {
    if (base::EqualFold(name, trimmed)) return name;
  }
  return ProjectError(kUnsupportedProduct, "unsupported product " + base::Quote(product));
}

base::Result<bool> Store::EnsureRealDirectoryTree(const std::string& target, bool create) const {
  // The base with one separator after it ("/" stays "/").
  const std::string prefix = platform::JoinPath(base_, "");
  if (!base::HasPrefix(target, prefix)) {
    return IOError("project library is outside application data");
  }
  const std::string rel = target.substr(prefix.size());
  if (rel.empty() || rel == "." || rel == ".." || base::HasPrefix(rel, "../")) {
    return IOError("project library is outside application data");
  }
  if (create) {
    if (base::Status st = env_.MakeDirs(base_, 0700); !st.ok()) {
      return IOError("create application-data directory: " + st.error().text());
    }
  }
  base::Result<platform::FileInfo> info = env_.Lstat(base_);
  if (!info.ok()) {
    if (!create && info.error().Errno() == ENOENT) return false;
    return IOError("inspect application-data directory: " + info.error().text());
  }
  if (info->type != platform::FileType::kDirectory) {
    return IOError("application-data directory is a symlink or non-directory");
  }
  std::string at = base_;
  size_t start = 0;
  while (start <= rel.size()) {
    size_t end = start;
    while (end < rel.size() && !platform::IsPathSeparator(rel[end])) ++end;
    at = platform::JoinPath(at, rel.substr(start, end - start));
    start = end + 1;
    base::Result<platform::FileInfo> step = env_.Lstat(at);
    if (!step.ok() && step.error().Errno() == ENOENT) {
      if (!create) return false;
      base::Status made = env_.MakeDir(at, 0700);
      // Another writer may make the same folder at the same moment.
      if (!made.ok() && made.error().Errno() != EEXIST) {
        return IOError("create project library: " + made.error().text());
      }
      if (made.ok()) continue;
      step = env_.Lstat(at);
    }
    if (!step.ok()) return IOError("inspect project library: " + step.error().text());
    if (step->type != platform::FileType::kDirectory) {
      return IOError("project library path contains a symlink or non-directory");
    }
  }
  if (create) {
    if (base::Status st = env_.Chmod(target, 0700); !st.ok()) {
      return IOError("secure project library: " + st.error().text());
    }
  }
  return true;
}

base::Result<std::vector<Record>> Store::ReadProductRecords(const base::Context& ctx,
                                                            const std::string& product,
                                                            std::string_view keep_document_of,
                                                            LibraryReading* reading) const {
  const std::string library = ProjectDirectory(product);
  std::vector<Record> records;
  ASSIGN_OR_RETURN(bool exists, EnsureRealDirectoryTree(library, false));
  if (!exists) return records;
  base::Result<std::vector<platform::DirEntry>> entries = env_.ReadDir(library);
  if (!entries.ok()) {
    return IOError("read " + product + " project library: " + entries.error().text());
  }
  LibraryReading next;
  for (const platform::DirEntry& entry : *entries) {
    if (std::optional<base::Error> err = ctx.Err()) return *std::move(err);
    if (entry.type == platform::FileType::kDirectory ||
        entry.type == platform::FileType::kSymlink || !IsJSONName(entry.name)) {
      continue;
    }
    // The read refuses links, FIFOs and folders itself (without blocking),
    // whatever the listing said, and anything over the limit.
    const std::string path = platform::JoinPath(library, entry.name);
    base::Result<std::string> bytes = env_.ReadFileBounded(path, kFileLimit);
    if (!bytes.ok()) continue;
    if (reading != nullptr) {
      LibraryReading::File file;
      auto seen = reading->files.find(entry.name);
      if (seen != reading->files.end() && seen->second.bytes == *bytes) {
        file = std::move(seen->second);
      } else {
        base::Result<CheckedFile> checked = CheckProjectFile(*registry_, product, *bytes);
        if (checked.ok()) {
          file.project = true;
          file.envelope = std::move(checked->envelope);
          file.revision = std::move(checked->revision);
        }
        file.bytes = std::move(bytes).value();
      }
      if (file.project) {
        Record& r = records.emplace_back();
        r.envelope = file.envelope;
        r.revision = file.revision;
        r.path = path;
      }
      next.files[entry.name] = std::move(file);
      continue;
    }
    base::Result<CheckedFile> checked = CheckProjectFile(*registry_, product, *bytes);
    if (!checked.ok()) continue;
    Record& r = records.emplace_back();
    r.envelope = std::move(checked->envelope);
    r.revision = std::move(checked->revision);
    r.path = path;
    if (!keep_document_of.empty() && base::EqualFold(r.envelope.project_id, keep_document_of)) {
      r.document = std::move(checked->document);
      r.document_exact = checked->document_exact;
    }
  }
  if (reading != nullptr) *reading = std::move(next);
  return records;
}

namespace {

// The index of the one record of `project_id` (any case) in `records`.
base::Result<size_t> FindIn(const std::vector<Record>& records, std::string_view project_id) {
  std::optional<size_t> found;
  for (size_t i = 0; i < records.size(); ++i) {
    if (!base::EqualFold(records[i].envelope.project_id, project_id)) continue;
    if (found) {
      return ProjectError(kProjectIDConflict,
                          "more than one direct-child project has this projectId");
    }
    found = i;
  }
  if (!found) return ProjectError(kProjectNotFound, "project does not exist");
  return *found;
}

// No record of another projectId than `own_id` (none when empty) in
// `records` has `name` under Unicode case folding.
base::Status RequireUniqueNameIn(const std::vector<Record>& records, const std::string& product,
                                 std::string_view name, std::string_view own_id) {
  for (const Record& r : records) {
    if (!own_id.empty() && base::EqualFold(r.envelope.project_id, own_id)) continue;
    if (base::EqualFold(r.envelope.name, name)) {
      return ProjectError(kProjectNameConflict,
                          product + " already has a project named " + base::Quote(name));
    }
  }
  return base::Ok();
}

}  // namespace

base::Result<Record> Store::FindRecord(const base::Context& ctx, const std::string& product,
                                       std::string_view project_id, bool keep_document,
                                       LibraryReading* reading) const {
  ASSIGN_OR_RETURN(std::vector<Record> records,
                   ReadProductRecords(ctx, product, keep_document ? project_id : "", reading));
  ASSIGN_OR_RETURN(size_t found, FindIn(records, project_id));
  return std::move(records[found]);
}

base::Status Store::RequireUniqueName(const base::Context& ctx, const std::string& product,
                                      std::string_view name, std::string_view own_id,
                                      LibraryReading* reading) const {
  ASSIGN_OR_RETURN(std::vector<Record> records, ReadProductRecords(ctx, product, {}, reading));
  return RequireUniqueNameIn(records, product, name, own_id);
}

base::Result<std::unique_ptr<LibraryLock>> Store::Lock(const base::Context& ctx,
                                                       const std::string& library) const {
  TRY(EnsureRealDirectoryTree(library, true));
  ASSIGN_OR_RETURN(std::unique_ptr<LibraryLock> lock,
                   LibraryLock::Acquire(ctx, env_, library, options_.lock));
  // What our writers (the atomic writer of Update, WriteNewFile of Create)
  // left when they ended abnormally: no write of ours in the library is
  // under way while the lock is held. A failure leaves a file that no
  // reading counts as a project anyway.
  (void)atomicfile::RemoveStaleTemporaryFiles(env_, library,
                                              {platform::kStagedFilePrefix, kNewFilePrefix});
  return lock;
}

base::Result<std::vector<Summary>> Store::List(const base::Context& ctx,
                                               const std::vector<std::string>& products) const {
  std::vector<std::string> selected;
  if (products.empty()) {
    selected = registry_->ProductNames();
  } else {
    std::vector<std::string> wanted;
    for (const std::string& p : products) {
      ASSIGN_OR_RETURN(std::string canonical, CanonicalProduct(p));
      wanted.push_back(std::move(canonical));
    }
    for (const std::string& name : registry_->ProductNames()) {
      if (std::find(wanted.begin(), wanted.end(), name) != wanted.end()) {
        selected.push_back(name);
      }
    }
  }
  // Each entry's sort name is made once, not at every comparison.
  struct Entry {
    std::string sort_name;
    Summary summary;
  };
  std::vector<Entry> entries;
  for (const std::string& product : selected) {
    if (std::optional<base::Error> err = ctx.Err()) return *std::move(err);
    ASSIGN_OR_RETURN(std::vector<Record> records, ReadProductRecords(ctx, product));
    for (Record& r : records) {
      Envelope& e = r.envelope;
      std::string sort_name = SortName(e.name);
      entries.push_back(
          Entry{std::move(sort_name),
                Summary{std::move(e.project_id), std::move(e.plugin), std::move(e.name),
                        std::move(e.description), std::move(e.saved_at), std::move(r.revision)}});
    }
  }
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (a.summary.plugin != b.summary.plugin) return a.summary.plugin < b.summary.plugin;
    if (a.sort_name != b.sort_name) return a.sort_name < b.sort_name;
    return a.summary.project_id < b.summary.project_id;
  });
  std::vector<Summary> summaries;
  summaries.reserve(entries.size());
  for (Entry& entry : entries) summaries.push_back(std::move(entry.summary));
  return summaries;
}

base::Result<Record> Store::Get(const base::Context& ctx, std::string_view product,
                                std::string_view project_id) const {
  ASSIGN_OR_RETURN(std::string canonical, CanonicalProduct(product));
  if (!ValidUUID(project_id)) return ProjectError(kInvalidProjectID, "projectId must be a UUID");
  if (std::optional<base::Error> err = ctx.Err()) return *std::move(err);
  return FindRecord(ctx, canonical, project_id, /*keep_document=*/true);
}

base::Result<Record> Store::Create(const base::Context& ctx, std::string_view product,
                                   std::string_view name, std::string_view description,
                                   std::string_view project) const {
  ASSIGN_OR_RETURN(std::string canonical, CanonicalProduct(product));
  ASSIGN_OR_RETURN(std::string clean_name, NormalizeName(name));
  ASSIGN_OR_RETURN(std::string document, ValidateProject(*registry_, canonical, project));

  const std::string library = ProjectDirectory(canonical);
  // While another writer has the lock, the library is read before waiting
  // for it, so that the reading under it checks again only the files whose
  // bytes changed meanwhile; a failure here is left for that reading to
  // report.
  LibraryReading reading;
  const bool busy = LibraryLock::Busy(env_, library);
  if (busy) (void)ReadProductRecords(ctx, canonical, {}, &reading);
  ASSIGN_OR_RETURN(std::unique_ptr<LibraryLock> lock, Lock(ctx, library));
  TRY(RequireUniqueName(ctx, canonical, clean_name, "", busy ? &reading : nullptr));

  base::Result<std::string> id = options_.new_id ? options_.new_id() : base::NewUUID();
  if (!id.ok()) {
    return IOError(options_.new_id ? id.error().text()
                                   : "generate project identifier: " + id.error().text());
  }
  if (!ValidUUID(*id)) return IOError("identifier generator returned an invalid UUID");

  Record record;
  Envelope& e = record.envelope;
  e.format = std::string(kFormat);
  e.version = kVersion;
  e.project_id = std::move(id).value();
  e.plugin = canonical;
  e.name = std::move(clean_name);
  e.description = std::string(base::TrimSpace(description));
  e.saved_at = NowText();
  e.project = std::move(document);
  ASSIGN_OR_RETURN(CanonicalFile file, CanonicalEnvelope(e));

  base::Status st = WriteNewFile(env_, library, platform::JoinPath(library, e.project_id + ".json"),
                                 file.bytes, *lock);
  if (!st.ok()) {
    if (!st.error().Code().empty()) return std::move(st).error();
    if (st.error().Errno() == EEXIST) {
      return ProjectError(kProjectIDConflict, "generated projectId already exists");
    }
    return IOError("create project: " + st.error().text());
  }
  record.revision = std::move(file.revision);
  return record;
}

std::unique_ptr<PreparedUpdate> Store::PrepareUpdate(
    const base::Context& ctx, const std::string& product, std::string_view project_id,
    std::string_view expected_revision, const std::optional<std::string>& name,
    const std::optional<std::string>& description, const std::string& document,
    LibraryReading& reading) const {
  base::Result<std::vector<Record>> records = ReadProductRecords(ctx, product, {}, &reading);
  if (!records.ok()) return nullptr;
  base::Result<size_t> index = FindIn(*records, project_id);
  if (!index.ok()) return nullptr;
  Record& found = (*records)[*index];
  if (base::ToLowerASCII(expected_revision) != found.revision) return nullptr;
  std::string new_name = found.envelope.name;
  if (name) {
    base::Result<std::string> clean = NormalizeName(*name);
    if (!clean.ok()) return nullptr;
    new_name = std::move(clean).value();
  }
  base::Result<std::unique_ptr<PreparedUpdate>> prepared =
      MakeUpdate(std::move(found), std::move(new_name), description, document);
  if (!prepared.ok()) return nullptr;
  return std::move(prepared).value();
}

base::Result<std::unique_ptr<PreparedUpdate>> Store::MakeUpdate(
    Record found, std::string new_name, const std::optional<std::string>& description,
    std::string document) const {
  auto update = std::make_unique<PreparedUpdate>();
  update->made = env_.MonotonicNow();
  update->path = std::move(found.path);
  update->from_revision = std::move(found.revision);
  Envelope& e = update->record.envelope;
  e = std::move(found.envelope);
  e.name = std::move(new_name);
  if (description) e.description = std::string(base::TrimSpace(*description));
  e.saved_at = NowText();
  e.project = std::move(document);
  ASSIGN_OR_RETURN(CanonicalFile file, CanonicalEnvelope(e));
  update->bytes = std::move(file.bytes);
  update->record.revision = std::move(file.revision);
  return update;
}

base::Result<Record> Store::Update(const base::Context& ctx, std::string_view product,
                                   std::string_view project_id, std::string_view expected_revision,
                                   std::optional<std::string> name,
                                   std::optional<std::string> description,
                                   std::string_view project) const {
  ASSIGN_OR_RETURN(std::string canonical, CanonicalProduct(product));
  if (!ValidUUID(project_id)) return ProjectError(kInvalidProjectID, "projectId must be a UUID");
  if (!ValidRevision(expected_revision)) {
    return ProjectError(kExpectedRevisionRequired, "expectedRevision must be a SHA-256 revision");
  }
  ASSIGN_OR_RETURN(std::string document, ValidateProject(*registry_, canonical, project));

  const std::string library = ProjectDirectory(canonical);
  // While another writer has the lock, the costly part of the save happens
  // before waiting for it: a first reading of the library and the new
  // file's bytes. Under the lock every check runs again on a new reading
  // (which checks again only the files whose bytes changed), and the
  // prepared bytes are written only while the project is still the one
  // they were made from. A free lock is taken at once, and all of it
  // happens under the lock, as a second reading would only cost time.
  LibraryReading reading;
  std::unique_ptr<PreparedUpdate> prepared;
  const bool busy = LibraryLock::Busy(env_, library);
  if (busy) {
    prepared = PrepareUpdate(ctx, canonical, project_id, expected_revision, name, description,
                             document, reading);
  }
  ASSIGN_OR_RETURN(std::unique_ptr<LibraryLock> lock, Lock(ctx, library));
  // One reading of the library serves the lookup and the name check: inside
  // the lock no writer of ours changes it.
  ASSIGN_OR_RETURN(std::vector<Record> records,
                   ReadProductRecords(ctx, canonical, {}, busy ? &reading : nullptr));
  ASSIGN_OR_RETURN(size_t index, FindIn(records, project_id));
  if (base::ToLowerASCII(expected_revision) != records[index].revision) {
    return ProjectError(kRevisionConflict, "project changed after it was read");
  }
  std::string new_name = records[index].envelope.name;
  if (name) {
    ASSIGN_OR_RETURN(new_name, NormalizeName(*name));
  }
  TRY(RequireUniqueNameIn(records, canonical, new_name, project_id));
  // The prepared file serves while it is the same project in the same
  // file (the revision covers every field the new file takes from it), and
  // while its savedAt is still about the time of the write.
  std::unique_ptr<PreparedUpdate> update = std::move(prepared);
  if (update == nullptr || update->from_revision != records[index].revision ||
      update->path != records[index].path ||
      env_.MonotonicNow() - update->made > kPreparedSavedAtSlack) {
    ASSIGN_OR_RETURN(update, MakeUpdate(std::move(records[index]), std::move(new_name), description,
                                        std::move(document)));
  }

  const platform::WriteOptions write{.mode = 0600,
                                     .before_replace = [&lock] { return lock->CheckLease(); }};
  if (base::Status st = atomicfile::Write(env_, update->path, update->bytes, write); !st.ok()) {
    if (!st.error().Code().empty()) return std::move(st).error();
    return IOError("update project: " + st.error().text());
  }
  return std::move(update->record);
}

base::Status Store::Delete(const base::Context& ctx, std::string_view product,
                           std::string_view project_id, std::string_view expected_revision) const {
  ASSIGN_OR_RETURN(std::string canonical, CanonicalProduct(product));
  if (!ValidUUID(project_id)) return ProjectError(kInvalidProjectID, "projectId must be a UUID");
  if (!ValidRevision(expected_revision)) {
    return ProjectError(kExpectedRevisionRequired, "expectedRevision must be a SHA-256 revision");
  }
  const std::string library = ProjectDirectory(canonical);
  // Read before waiting for the lock, as in Create.
  LibraryReading reading;
  const bool busy = LibraryLock::Busy(env_, library);
  if (busy) (void)ReadProductRecords(ctx, canonical, {}, &reading);
  ASSIGN_OR_RETURN(std::unique_ptr<LibraryLock> lock, Lock(ctx, library));
  ASSIGN_OR_RETURN(Record found,
                   FindRecord(ctx, canonical, project_id, false, busy ? &reading : nullptr));
  if (base::ToLowerASCII(expected_revision) != found.revision) {
    return ProjectError(kRevisionConflict, "project changed after it was read");
  }
  base::Result<platform::FileInfo> info = env_.Lstat(found.path);
  if (!info.ok()) {
    if (info.error().Errno() == ENOENT) {
      return ProjectError(kProjectNotFound, "project does not exist");
    }
    return IOError("inspect project: " + info.error().text());
  }
  if (info->type != platform::FileType::kRegular) {
    return ProjectError(kProjectFileInvalid,
                        "project must be a regular direct-child file, not a symlink");
  }
  TRY(lock->CheckLease());
  if (base::Status st = env_.RemoveFile(found.path); !st.ok()) {
    return IOError("delete project: " + st.error().text());
  }
  (void)env_.SyncDir(library);
  return base::Ok();
}

}  // namespace tervak::projectlibrary
