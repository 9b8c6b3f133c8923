// projectlibrary: the Project Library store: saved projects of the three
// products as files under <base>/TERVAK/<Product>/projects, read, checked
// and normalized on every call, written under the library's lock folder.
#ifndef TERVAK_PROJECTLIBRARY_STORE_H_
#define TERVAK_PROJECTLIBRARY_STORE_H_

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "base/time.h"
#include "json/record.h"
#include "json/value.h"
#include "platform/env.h"
#include "projectlibrary/envelope.h"
#include "projectlibrary/lock.h"
#include "projects/registry.h"

namespace tervak::projectlibrary {

// One project as read or written.
struct Record {
  Envelope envelope;
  std::string revision;
  // The file it was read from; empty in what Create and Update return.
  std::string path;
  // Get only, null elsewhere: the project as a tree, as the read's checks
  // left it, so a caller that needs the tree need not read the text again.
  // When `document_exact` it is what the reader gives for
  // envelope.project; otherwise the product's adapter may have rewritten
  // it, and ReadsAs (match.h) tells.
  json::Value document;
  bool document_exact = false;
};

// What a writer's reading of a library found, file by file (store.cc).
struct LibraryReading;
// An Update's new file, made before the lock was taken (store.cc).
struct PreparedUpdate;

// One entry of List.
struct Summary {
  std::string project_id;
  std::string plugin;
  std::string name;
  std::string description;
  std::string saved_at;
  std::string revision;
};
// {"projectId", "plugin", "name", "description", "savedAt", "revision"}, and read back from
// it (keys matched without regard to case; strict options refuse undeclared keys).
json::Value ToJSON(const Summary& s);
base::Status DecodeInto(const json::Value& v, const json::DecodeOptions& o, const std::string& path,
                        Summary* out);

// The operations the tools call. Every one takes the request's context
// first; a cancelled or expired context's own error is returned unchanged,
// every other failure is a coded error of envelope.h. The product may be
// given in any case with white space around it; records carry the
// canonical name. Safe for concurrent calls.
class Service {
 public:
  virtual ~Service() = default;

  // A new project with a new random ID, never overwriting a file or a name
  // (names compare under Unicode case folding).
  virtual base::Result<Record> Create(const base::Context& ctx, std::string_view product,
                                      std::string_view name, std::string_view description,
                                      std::string_view project) const = 0;
  // Removes the project whose revision is `expected_revision` (any case).
  virtual base::Status Delete(const base::Context& ctx, std::string_view product,
                              std::string_view project_id,
                              std::string_view expected_revision) const = 0;
  // The project with this ID (any case).
  virtual base::Result<Record> Get(const base::Context& ctx, std::string_view product,
                                   std::string_view project_id) const = 0;
  // Every project of the products (all for an empty list), sorted by
  // plugin, lower-cased name and ID.
  virtual base::Result<std::vector<Summary>> List(
      const base::Context& ctx, const std::vector<std::string>& products) const = 0;
  // Replaces the whole project whose revision is `expected_revision`; an
  // absent name or description keeps the stored one.
  virtual base::Result<Record> Update(const base::Context& ctx, std::string_view product,
                                      std::string_view project_id,
                                      std::string_view expected_revision,
                                      std::optional<std::string> name,
                                      std::optional<std::string> description,
                                      std::string_view project) const = 0;
};

struct StoreOptions {
  // The clock of savedAt; the Env's wall clock when empty.
  std::function<base::TimePoint()> now;
  // The ID generator; a random lower-case version-4 UUID when empty.
  std::function<base::Result<std::string>()> new_id;
  LockOptions lock;
};

// The store on the real files. Error texts, by operation:
//   every one: UNSUPPORTED_PRODUCT (the registry's lookup text, or
//     "unsupported product %q"); PROJECT_IO_ERROR "read %s project
//     library: %v" and the path-walk texts: "project library is outside
//     application data", "create application-data directory: %v",
//     "inspect application-data directory: %v", "application-data
//     directory is a symlink or non-directory", "create project library:
//     %v", "inspect project library: %v", "project library path contains a
//     symlink or non-directory", "secure project library: %v";
//   Get, Update, Delete: INVALID_PROJECT_ID "projectId must be a UUID";
//     PROJECT_NOT_FOUND "project does not exist"; PROJECT_ID_CONFLICT
//     "more than one direct-child project has this projectId";
//   Update, Delete: EXPECTED_REVISION_REQUIRED "expectedRevision must be a
//     SHA-256 revision"; REVISION_CONFLICT "project changed after it was
//     read";
//   Create, Update: the NormalizeName and ValidateProject errors;
//     PROJECT_NAME_CONFLICT "%s already has a project named %q";
//     PROJECT_TOO_LARGE; the lock's errors; Create: PROJECT_ID_CONFLICT
//     "generated projectId already exists", PROJECT_IO_ERROR "create
//     project: %v", the generator's text, "identifier generator returned an
//     invalid UUID"; Update: PROJECT_IO_ERROR "update project: %v";
//   Delete: PROJECT_IO_ERROR "inspect project: %v", "delete project: %v";
//     PROJECT_FILE_INVALID "project must be a regular direct-child file, not
//     a symlink";
//   Create, Update, Delete: PROJECT_IO_ERROR "project library lock was lost
//     while the save waited; no change was made" when the lock's lease
//     (LibraryLock::CheckLease) has ended by the time of the commit.
// A file that fails any check of CheckProjectFile, or is not a regular
// file, is passed over: it is in no list and takes part in no check.
class Store : public Service {
 public:
  // `base_directory` is cleaned lexically; a null registry is replaced by
  // a new one. `env` must outlive the store.
  Store(platform::Env& env, std::string base_directory,
        std::shared_ptr<const projects::AdapterRegistry> registry, StoreOptions options = {});

  base::Result<Record> Create(const base::Context& ctx, std::string_view product,
                              std::string_view name, std::string_view description,
                              std::string_view project) const override;
  base::Status Delete(const base::Context& ctx, std::string_view product,
                      std::string_view project_id,
                      std::string_view expected_revision) const override;
  base::Result<Record> Get(const base::Context& ctx, std::string_view product,
                           std::string_view project_id) const override;
  base::Result<std::vector<Summary>> List(const base::Context& ctx,
                                          const std::vector<std::string>& products) const override;
  base::Result<Record> Update(const base::Context& ctx, std::string_view product,
                              std::string_view project_id, std::string_view expected_revision,
                              std::optional<std::string> name,
                              std::optional<std::string> description,
                              std::string_view project) const override;

  // <base>/TERVAK/<product>/projects for a canonical product name.
  std::string ProjectDirectory(std::string_view product) const;
  const std::string& base_directory() const { return base_; }

 private:
  base::Result<std::string> CanonicalProduct(std::string_view product) const;
  // Every project of the library; the records of `keep_document_of` (any
  // case; none when empty) keep their document trees.
  // With `reading`, a file whose bytes equal those `reading` saw takes the
  // outcome of its checks from there (they depend on the bytes alone), and
  // `reading` is then this reading; no document is kept.
  base::Result<std::vector<Record>> ReadProductRecords(const base::Context& ctx,
                                                       const std::string& product,
                                                       std::string_view keep_document_of = {},
                                                       LibraryReading* reading = nullptr) const;
  base::Result<Record> FindRecord(const base::Context& ctx, const std::string& product,
                                  std::string_view project_id, bool keep_document = false,
                                  LibraryReading* reading = nullptr) const;
  base::Status RequireUniqueName(const base::Context& ctx, const std::string& product,
                                 std::string_view name, std::string_view own_id,
                                 LibraryReading* reading = nullptr) const;
  // The new file of an Update made before the lock, from a first reading
  // of the library (kept in `reading`); null when that reading already
  // shows a failure, which the reading under the lock then reports.
  std::unique_ptr<PreparedUpdate> PrepareUpdate(
      const base::Context& ctx, const std::string& product, std::string_view project_id,
      std::string_view expected_revision, const std::optional<std::string>& name,
      const std::optional<std::string>& description, const std::string& document,
      LibraryReading& reading) const;
  // The new file of an Update of `found`: its envelope with the new name,
  // description, document and savedAt, and the canonical bytes of that.
  base::Result<std::unique_ptr<PreparedUpdate>> MakeUpdate(
      Record found, std::string new_name, const std::optional<std::string>& description,
      std::string document) const;
  base::Result<bool> EnsureRealDirectoryTree(const std::string& target, bool create) const;
  base::Result<std::unique_ptr<LibraryLock>> Lock(const base::Context& ctx,
                                                  const std::string& library) const;
  std::string NowText() const;

  platform::Env& env_;
  std::string base_;
  std::shared_ptr<const projects::AdapterRegistry> registry_;
  StoreOptions options_;
};

}  // namespace tervak::projectlibrary

#endif  // TERVAK_PROJECTLIBRARY_STORE_H_
