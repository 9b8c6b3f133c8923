#include "projectlibrary/envelope.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/crypto.h"
#include "base/executor.h"
#include "base/strings.h"
#include "base/time.h"
#include "json/fields.h"
#include "json/lexer.h"
#include "json/plain.h"
#include "json/reader.h"
#include "json/record.h"
#include "json/writer.h"
#include "projectlibrary/match.h"
#include "projects/codec.h"

// An envelope's fields in the order its file holds them. The project, the last, is JSON text
// that the file lays out after the head the table writes; a file's project is decoded where it
// lies in the tree read (ProjectSlot).
template <>
struct tervak::json::fields::TableOf<tervak::projectlibrary::Envelope> {
  using E = projectlibrary::Envelope;
  using type = Table<Field<"format", &E::format>, Field<"version", &E::version>,
                     Field<"projectId", &E::project_id>, Field<"plugin", &E::plugin>,
                     Field<"name", &E::name>, Field<"description", &E::description>,
                     Field<"savedAt", &E::saved_at>, Field<"project", &E::project>>;
};

namespace tervak::projectlibrary {

namespace {

using EnvelopeFields = json::fields::TableOf<Envelope>::type;

}  // namespace

base::Error ProjectError(std::string_view code, std::string message) {
  return base::Error::Coded(std::string(code), std::move(message));
}

base::Result<std::string> CanonicalJSON(std::string_view bytes) {
  base::Result<json::Value> parsed = json::Parse(bytes);
  if (!parsed.ok()) {
    // Bytes after the value have their own text here.
    if (const json::ParseFailure* failure = json::ParseFailureOf(parsed.error());
        failure != nullptr && failure->trailing) {
      return base::Error("project JSON contains trailing data");
    }
    return base::Error::Wrap("decode project JSON", std::move(parsed).error());
  }
  base::Result<std::string> out = json::Write(*parsed);
  if (!out.ok()) return base::Error::Wrap("encode canonical project JSON", std::move(out).error());
  return out;
}

namespace {

// Closes the file whose project is in place, checks its size and hashes it.
base::Result<CanonicalFile> FinishFile(std::string out) {
  out.append("\n}\n");
  if (out.size() > kFileLimit) {
    return ProjectError(kProjectTooLarge,
                        "project file exceeds " + std::to_string(kFileLimit) + " bytes");
  }
  CanonicalFile file;
  file.revision = base::SHA256Hex(out);
  file.bytes = std::move(out);
  return file;
}

}  // namespace

base::Result<CanonicalFile> CanonicalEnvelope(const Envelope& e) {
  std::string out;
  // Deeply nested documents grow to about two and a half times their
  // compact text; a file is never longer than the limit.
  out.reserve(std::min(3 * e.project.size() + 512, kFileLimit + 1));
  EnvelopeFields::AppendIndentedHead(out, e, 0);  // up to the project's value
  json::AppendIndentedText(out, e.project, 1);
  return FinishFile(std::move(out));
}

base::Result<CanonicalFile> CanonicalEnvelopeOf(Envelope envelope) {
  base::Result<std::string> project = CanonicalJSON(envelope.project);
  if (!project.ok()) return ProjectError(kProjectFileInvalid, project.error().text());
  envelope.project = std::move(project).value();
  return CanonicalEnvelope(envelope);
}

namespace {

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

bool ValidUUID(std::string_view id) {
  if (id.size() != 36) return false;
  for (size_t i = 0; i < id.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (id[i] != '-') return false;
    } else if (!IsHex(id[i])) {
      return false;
    }
  }
  return true;
}

bool ValidRevision(std::string_view revision) {
  if (revision.size() != 64) return false;
  for (char c : revision) {
    if (!IsHex(c)) return false;
  }
  return true;
}

base::Result<std::string> NormalizeName(std::string_view name) {
  std::string_view trimmed = base::TrimSpace(name);
  if (trimmed.empty()) return ProjectError(kProjectNameRequired, "name must not be empty");
  if (!base::ValidUTF8(trimmed) || trimmed.size() > kMaxNameBytes) {
    return ProjectError(kInvalidProjectName, "name must be valid UTF-8 and at most " +
                                                 std::to_string(kMaxNameBytes) + " bytes");
  }
  return std::string(trimmed);
}

namespace {

base::Error ValidationError(const std::vector<projects::ValidationError>& errors) {
  base::Result<std::string> text = json::Write(projects::ValidationErrorsJSON(errors));
  return ProjectError(kValidationFailed, text.ok() ? std::move(text).value() : text.error().text());
}

// The registry's normalized bytes in canonical form; the adapters usually
// write them so already, and then they are kept as they are.
base::Result<std::string> CanonicalNormalized(std::string normalized,
                                              std::string_view canonical_input) {
  if (normalized == canonical_input) return normalized;
  base::Result<std::string> canonical = CanonicalJSON(normalized);
  if (!canonical.ok()) return ProjectError(kValidationFailed, canonical.error().text());
  return canonical;
}

// The envelope's `project` member, decoded as the place it sits in the
// parsed file, so the document is neither copied nor parsed twice.
struct ProjectSlot {
  const json::Value* value = nullptr;
};

base::Status DecodeInto(const json::Value& v, const json::DecodeOptions& /*o*/,
                        const std::string& /*path*/, ProjectSlot* out) {
  out->value = &v;
  return base::Ok();
}

}  // namespace

base::Result<std::string> ValidateProject(const projects::AdapterRegistry& registry,
                                          std::string_view product, std::string_view project) {
  projects::ProjectValidation v =
      registry.Validate(product, projects::ReadInputText(project), projects::Wanted::kNormalized);
  if (!v.ok || !v.normalized) return ValidationError(v.errors);
  return CanonicalNormalized(std::move(*v.normalized), "");
}

namespace {

// The canonical normalized form of a document read from a file, as the
// registry validates its text (ReadInputText) but with the tree kept when
// the adapter leaves it alone: the adapter's bytes usually differ from the
// canonical text only in key order, and checking them
// against the kept tree is much cheaper than reading and writing them out
// again. `exact` says whether `document` still reads as the result; `kept`
// whether the result is the compact text given.
struct FileProject {
  std::string canonical;
  bool exact = false;
  bool kept = false;
};

// Validates `document`, in CanonicalizeTree's shape and `depth` deep,
// whose compact canonical text is `compact`.
base::Result<FileProject> ValidatedTree(const projects::ProductAdapter& adapter,
                                        json::Value& document, std::string compact, size_t depth) {
  std::vector<projects::ValidationError> errors;
  const projects::Report report = [&errors](std::string_view path, std::string_view message) {
    errors.push_back({std::string(path), std::string(message)});
  };
  const bool deep = depth > json::kMaxDepth;
  // The tree is the reader's tree of `compact` unless the reader refuses
  // that text for its depth; the adapter then reads the text itself.
  projects::InputDocument input;
  input.canonical_size = compact.size();
  input.text = compact;
  if (!deep) input.tree = std::move(document);
  std::optional<std::string> normalized =
      adapter.Check(input, projects::Wanted::kNormalized, report);
  if (!deep) document = std::move(input.tree);
  if (!errors.empty() || !normalized) return ValidationError(errors);
  // An adapter that leaves the tree alone leaves it the reader's tree of
  // `compact`.
  const bool untouched = !deep && !adapter.ChangesTree();
  if (*normalized == compact) return FileProject{std::move(compact), untouched, true};
  // `document` is back from `input` whenever `untouched` holds.
  // NOLINTNEXTLINE(bugprone-use-after-move)
  if (untouched && ReadsAs(*normalized, document)) {
    return FileProject{std::move(compact), true, true};
  }
  ASSIGN_OR_RETURN(std::string canonical, CanonicalNormalized(std::move(*normalized), compact));
  return FileProject{std::move(canonical), false, false};
}

// The SHA-256 of a file of at least kHashAsideBytes, taken by a task of
// the executor the caller runs on (base::Executor::Current) while the
// caller goes on; a smaller file, or one whose task has not started when
// the hash is asked for (no executor, or no free slot), is hashed then, on
// the caller. Never outlives the bytes.
class HashAside {
 public:
  static constexpr size_t kHashAsideBytes = size_t{1} << 20;

  explicit HashAside(std::string_view bytes)
      : bytes_(bytes),
        ahead_(bytes.size() < kHashAsideBytes ? nullptr : base::Executor::Current(),
               [bytes] { return base::SHA256Hex(bytes); }) {}

  std::string Take() {
    if (std::optional<std::string> hash = ahead_.Take()) return std::move(*hash);
    return base::SHA256Hex(bytes_);
  }

 private:
  std::string_view bytes_;
  base::Ahead<std::string> ahead_;
};

// The checks of CheckProjectFile. Unless `rebuild`, a file that lies in
// the canonical layout already is checked as it lies: its project's
// compact text is taken out of the file rather than written from the
// tree, and the file is then its own canonical bytes. Any other file (and
// every file with `rebuild`) has its canonical bytes written anew; both
// ways give the same results, which envelope_test's
// CheckingAFileAsItLiesAgreesWithRebuildingIt holds.
base::Result<CheckedFile> CheckFile(const projects::AdapterRegistry& registry,
                                    std::string_view product, std::string_view bytes,
                                    bool rebuild) {
  if (bytes.size() > kFileLimit) return base::Error("project file is too large");
  // Parse refuses anything but white space after the one value.
  ASSIGN_OR_RETURN(json::Value tree, json::Parse(bytes));
  CheckedFile checked;
  Envelope& e = checked.envelope;
  ProjectSlot slot;
  std::array<json::FieldRef, EnvelopeFields::kSize> fields = EnvelopeFields::Refs(&e);
  constexpr size_t kProject = EnvelopeFields::Index("project");
  fields[kProject] = json::FieldRef(fields[kProject].name, &slot);
  TRY(json::DecodeObject(tree, json::DecodeOptions{.strict = true}, "", fields));
  if (e.format != kFormat || e.version != kVersion) {
    return base::Error("not a version 2 project file");
  }
  if (!ValidUUID(e.project_id)) return base::Error("projectId is not a UUID");
  if (e.plugin != product) return base::Error("plugin is not " + std::string(product));
  ASSIGN_OR_RETURN(e.name, NormalizeName(e.name));
  e.description = std::string(base::TrimSpace(e.description));
  if (!base::CheckRFC3339(e.saved_at).ok()) return base::Error("savedAt is not RFC 3339");
  if (slot.value == nullptr || !slot.value->is_object()) {
    return base::Error("project is not a JSON object");
  }
  // The slot points into `tree`, which this function owns.
  json::Value& document = const_cast<json::Value&>(*slot.value);
  ASSIGN_OR_RETURN(const projects::ProductAdapter* adapter, registry.Adapter(product));
  std::string out;
  EnvelopeFields::AppendIndentedHead(out, e, 0);  // up to the project's value
  const size_t head = out.size();

  if (!rebuild && bytes.compare(0, head, out) == 0) {
    // The reader's tree of a canonical text is already in CanonicalizeTree's
    // shape: its keys are in order and none repeats. json::AppendIndentedText
    // lays such a text out as json's indented layout one level deep, which
    // the scan takes back to the compact text.
    json::IndentedWrittenTextScan scan = json::ScanIndentedWrittenText(bytes, head, 1);
    if (scan.written && bytes.substr(scan.end) == "\n}\n") {
      // Such a file is nearly always its own canonical bytes, whose hash is
      // the revision: a large one is hashed while the project is checked.
      HashAside hash(bytes);
      ASSIGN_OR_RETURN(FileProject project,
                       ValidatedTree(*adapter, document, std::move(scan.compact), scan.depth));
      e.project = std::move(project.canonical);
      if (project.kept) {
        checked.revision = hash.Take();
      } else {
        json::AppendIndentedText(out, e.project, 1);
        ASSIGN_OR_RETURN(CanonicalFile file, FinishFile(std::move(out)));
        checked.revision = std::move(file.revision);
      }
      checked.document = std::move(document);
      checked.document_exact = project.exact;
      return checked;
    }
  }

  // The file is laid out while the project is written, when that is the
  // canonical text; it is usually about as long as the file read.
  out.reserve(std::min(bytes.size() + 512, kFileLimit + 1));
  const size_t depth = projects::CanonicalizeTree(document);
  std::string compact;
  compact.reserve(bytes.size());
  const bool laid_out = json::WriteCompactAndIndented(document, compact, out, 1);
  if (!laid_out) {
    out.resize(head);
    ASSIGN_OR_RETURN(compact, json::Write(document));
  }
  ASSIGN_OR_RETURN(FileProject project,
                   ValidatedTree(*adapter, document, std::move(compact), depth));
  e.project = std::move(project.canonical);
  if (!laid_out || !project.kept) {
    out.resize(head);
    json::AppendIndentedText(out, e.project, 1);
  }
  ASSIGN_OR_RETURN(CanonicalFile file, FinishFile(std::move(out)));
  checked.revision = std::move(file.revision);
  checked.document = std::move(document);
  checked.document_exact = project.exact;
  return checked;
}

}  // namespace

base::Result<CheckedFile> CheckProjectFile(const projects::AdapterRegistry& registry,
                                           std::string_view product, std::string_view bytes) {
  return CheckFile(registry, product, bytes, /*rebuild=*/false);
}

base::Result<CheckedFile> CheckProjectFileRebuilt(const projects::AdapterRegistry& registry,
                                                  std::string_view product,
                                                  std::string_view bytes) {
  return CheckFile(registry, product, bytes, /*rebuild=*/true);
}

}  // namespace tervak::projectlibrary
