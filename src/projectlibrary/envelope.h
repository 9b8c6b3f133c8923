// projectlibrary: the saved-project file: its envelope, canonical bytes and
// SHA-256 revision, and the checks a file's bytes must pass to count.
#ifndef TERVAK_PROJECTLIBRARY_ENVELOPE_H_
#define TERVAK_PROJECTLIBRARY_ENVELOPE_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
#include "json/value.h"
#include "projects/registry.h"

namespace tervak::projectlibrary {

inline constexpr std::string_view kFormat = "tervak-plugin-project";
inline constexpr int64_t kVersion = 2;
// A project file, its final line feed counted, holds at most this many bytes.
inline constexpr size_t kFileLimit = 4194304;
// A name holds at most this many bytes of UTF-8 once trimmed.
inline constexpr size_t kMaxNameBytes = 256;

// The store's error codes.
inline constexpr std::string_view kUnsupportedProduct = "UNSUPPORTED_PRODUCT";
inline constexpr std::string_view kInvalidProjectID = "INVALID_PROJECT_ID";
inline constexpr std::string_view kExpectedRevisionRequired = "EXPECTED_REVISION_REQUIRED";
inline constexpr std::string_view kProjectNameRequired = "PROJECT_NAME_REQUIRED";
inline constexpr std::string_view kInvalidProjectName = "INVALID_PROJECT_NAME";
inline constexpr std::string_view kValidationFailed = "VALIDATION_FAILED";
inline constexpr std::string_view kProjectNameConflict = "PROJECT_NAME_CONFLICT";
inline constexpr std::string_view kProjectNotFound = "PROJECT_NOT_FOUND";
inline constexpr std::string_view kProjectIDConflict = "PROJECT_ID_CONFLICT";
inline constexpr std::string_view kRevisionConflict = "REVISION_CONFLICT";
inline constexpr std::string_view kProjectTooLarge = "PROJECT_TOO_LARGE";
inline constexpr std::string_view kProjectFileInvalid = "PROJECT_FILE_INVALID";
inline constexpr std::string_view kProjectIOError = "PROJECT_IO_ERROR";

// The store's coded error: "CODE: message", or "CODE" for no message.
base::Error ProjectError(std::string_view code, std::string message);

// One saved project as its file holds it (JSON keys in member order).
struct Envelope {
  std::string format;
  int64_t version = 0;
  std::string project_id;
  std::string plugin;
  std::string name;
  std::string description;
  std::string saved_at;
  // The product document as compact canonical JSON text.
  std::string project;
};

// A file's bytes in the one canonical layout, and their revision.
struct CanonicalFile {
  std::string bytes;
  std::string revision;  // lower-case hex SHA-256 of `bytes`
};

// The compact canonical form of one JSON text: keys sorted by bytes, a
// repeated key's last value kept, numbers as written, the JSON writer's
// escapes. Errors (plain): "decode project JSON: %w", "project JSON contains
// trailing data", "encode canonical project JSON: %w".
base::Result<std::string> CanonicalJSON(std::string_view bytes);

// The file bytes and revision of an envelope whose `project` is canonical
// already: the eight keys in order, two-space layout, one final line feed.
// PROJECT_TOO_LARGE "project file exceeds 4194304 bytes" beyond kFileLimit.
base::Result<CanonicalFile> CanonicalEnvelope(const Envelope& envelope);

// The same for an envelope whose project is any JSON text: it is made
// canonical first (PROJECT_FILE_INVALID with CanonicalJSON's text).
base::Result<CanonicalFile> CanonicalEnvelopeOf(Envelope envelope);

// Exactly 36 bytes, "-" at 8, 13, 18 and 23, hex digits (any case) elsewhere.
bool ValidUUID(std::string_view id);
// Exactly 64 hex digits of either case.
bool ValidRevision(std::string_view revision);
// The trimmed name. PROJECT_NAME_REQUIRED "name must not be empty";
// INVALID_PROJECT_NAME "name must be valid UTF-8 and at most 256 bytes".
base::Result<std::string> NormalizeName(std::string_view name);

// Validates and normalizes a document through the registry and makes the
// result canonical. VALIDATION_FAILED with the problems as a compact JSON
// array of {"path", "message"}, or with a canonicalization error's text.
base::Result<std::string> ValidateProject(const projects::AdapterRegistry& registry,
                                          std::string_view product, std::string_view project);

// A file's bytes checked as a project of `product` (its canonical name):
// at most kFileLimit bytes; one envelope decoded strictly (an undeclared
// key fails) with only white space after it; the format and version; a
// valid UUID; the plugin exactly `product`; a name that NormalizeName
// accepts (the trimmed one kept); the description trimmed; an RFC 3339
// savedAt (kept as written); a project the registry accepts, replaced by
// its canonical normalized form; and a canonical file within the limit.
// The error says which check failed; callers pass such a file over. A file
// that already is its canonical bytes (as the store writes them) is
// checked as it lies, its project's compact text taken from it and its
// revision the hash of `bytes`; any other is rebuilt from its tree.
struct CheckedFile {
  Envelope envelope;
  std::string revision;
  // The project as a tree, as the checks left it. When `document_exact` it
  // is what the reader gives for envelope.project; otherwise the product's
  // adapter may have rewritten it, and ReadsAs (match.h) tells.
  json::Value document;
  bool document_exact = false;
};
base::Result<CheckedFile> CheckProjectFile(const projects::AdapterRegistry& registry,
                                           std::string_view product, std::string_view bytes);
// CheckProjectFile with the file's canonical bytes always written anew
// from its tree, where CheckProjectFile checks a file that is in the
// canonical layout as it lies. The same results either way; this form is
// the reference the other is tested against.
base::Result<CheckedFile> CheckProjectFileRebuilt(const projects::AdapterRegistry& registry,
                                                  std::string_view product, std::string_view bytes);

}  // namespace tervak::projectlibrary

#endif  // TERVAK_PROJECTLIBRARY_ENVELOPE_H_
