// projects: the document codecs every package shares: a document as its
// compact canonical bytes and back, the 4 MiB limit on both, and the scan
// that tells whether a text already is those bytes.
#ifndef TERVAK_PROJECTS_CODEC_H_
#define TERVAK_PROJECTS_CODEC_H_

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "json/value.h"
#include "projects/adapter.h"

namespace tervak::projects {

// One encoded document may hold at most this many bytes.
inline constexpr size_t kDocumentLimit = 4194304;

// Compact JSON with every object's keys sorted. INVALID_JSON "json must be
// an object" for anything but an object (null stands for absent),
// INVALID_JSON with the writer's message when it fails, MESSAGE_TOO_LARGE
// "JSON exceeds 4194304 bytes".
base::Result<std::string> EncodeJSONObject(const json::Value& object);

// A document from a plugin or a file as a generic object whose numbers are
// double-precision numbers (their texts re-formatted as the writer formats
// a double). BRIDGE_PROTOCOL_ERROR "response project is empty or too
// large" for no bytes or more than 4194304, "response project is not a
// JSON object" for anything that does not decode to an object (null
// included, and a number outside the double range).
base::Result<json::Value> DecodeJSONObject(std::string_view bytes);
// DecodeJSONObject's verdict, errors and tree, except that containers more
// than `keep_depth` levels deep (json::ParseShallow) are kept as nulls: for
// a caller that reads only the outer levels of a large document.
base::Result<json::Value> DecodeJSONObjectShallow(std::string_view bytes, size_t keep_depth);

// A plugin's document as it is handed on, as a value for the writer alone:
// it writes exactly what EncodeJSONObject writes for DecodeJSONObject of
// `bytes`, after CompactArveloEvents when `compact`. Errors are
// DecodeJSONObject's. A text already in that form is kept whole as a raw
// text. Otherwise it is read once, and each element of an array member of
// the top-level object (each Section) becomes the raw text of its
// canonical form as soon as it is read, so that no tree of the whole
// document is held at once. Only json::Write and its kin may look inside
// the value.
base::Result<json::Value> CanonicalDocument(std::string bytes, bool compact);
// What CanonicalDocument makes of `bytes`, for a caller that keeps them:
// nullopt when they are handed on as they are. With `valid_json`, also
// whether `bytes` are one valid JSON value, as json::IsValid says.
std::optional<base::Result<json::Value>> CanonicalDocumentOf(std::string_view bytes, bool compact,
                                                             bool* valid_json = nullptr);

// What a scan of a document's text found.
struct CanonicalScan {
  // The text is exactly what EncodeJSONObject writes for the object that
  // DecodeJSONObject reads from it: compact, keys sorted and unique, the
  // writer's escapes only, numbers as a double-precision number writes
  // them. Such a text may be handed on as it is.
  bool canonical = false;
  // The top-level object has a member of the key asked about.
  bool has_key = false;
};
// Scans `bytes` (without building a tree) for CanonicalScan, looking for
// the top-level key `key`. A text of no bytes or over kDocumentLimit is not
// canonical.
CanonicalScan ScanCanonicalDocument(std::string_view bytes, std::string_view key);

// Puts `document` in the shape the reader gives for its canonical bytes:
// every object generic (not ordered) with its members in byte order of
// their keys. Returns the nesting depth as the reader counts it: every
// container is a level (0 for a scalar, 1 for {} or a flat object).
size_t CanonicalizeTree(json::Value& document);

// json::NormalizeFloatNumbers and then CanonicalizeTree, in one walk:
// every number with a fraction or an exponent in its shortest double form,
// every object generic with its members in byte order. Returns the depth
// as CanonicalizeTree does, or NormalizeFloatNumbers' error (the same
// number named), leaving the tree partly rewritten. codec_test's
// NormalizeAndCanonicalizeTreeTest cases hold it to the two steps.
base::Result<size_t> NormalizeAndCanonicalizeTree(json::Value& document);
// The same, with what the walk found besides the depth.
base::Result<PreparedTree> PrepareTree(json::Value& document);

// The length of the canonical bytes, counted without writing them, and
// whether the writer would write them at all (no NaN or infinite number).
struct MeasuredSize {
  size_t bytes = 0;
  bool writable = true;
};
struct MeasuredTree {
  PreparedTree tree;
  MeasuredSize size;
};
// PrepareTree for a caller that needs only the length of the canonical
// bytes: the same rewriting of numbers, errors and findings, but every
// object keeps its members in their order (made generic), and the bytes
// EncodeCanonicalTree would write are counted instead. unsorted_validation_test
// holds the verdicts of the two preparations equal, and the facts the
// reader counted equal to this walk's.
base::Result<MeasuredTree> PrepareUnsortedTree(json::Value& document);
// EncodeCanonicalTree's verdict on a tree from what PrepareUnsortedTree
// counted: ok, or the same error (held so by unsorted_validation_test's
// SameVerdictAsTheFullPath).
base::Status CheckMeasuredTree(const json::Value& object, const MeasuredSize& size);

// Makes `tree` an InputDocument: a generic tree writes every number as its
// shortest 64-bit float, so the numbers are read that way ("0.0" as 0,
// "1e0" as 1, "0.250" as 0.25; a plain integer text stays as written).
// Errors: EncodeJSONObject's for anything but an object, then INVALID_JSON
// with the normaliser's text for a number out of range, then
// EncodeJSONObject's.
base::Result<InputDocument> ReadInputTree(json::Value tree);
// `text` as an InputDocument given as text (its tree null when the reader
// refuses it). `text` must outlive the document.
InputDocument ReadInputText(std::string_view text);

// EncodeJSONObject for a tree without ordered objects (as CanonicalizeTree
// leaves it), which it writes without looking for one first; the same
// bytes and errors, as codec_test's MatchesNormalizingThenCanonicalizing
// and RefusesWhatEncodeJSONObjectRefuses hold.
base::Result<std::string> EncodeCanonicalTree(const json::Value& object);

}  // namespace tervak::projects

#endif  // TERVAK_PROJECTS_CODEC_H_
