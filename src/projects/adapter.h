// projects: the plugin document model: product registry, validators,
// normalizers, pairing rules, Arvelo events and migration, contracts.
#ifndef TERVAK_PROJECTS_ADAPTER_H_
#define TERVAK_PROJECTS_ADAPTER_H_

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.h"

namespace tervak::projects {

// One problem of a document: where, and what is wrong.
struct ValidationError {
  std::string path;
  std::string message;
  friend bool operator==(const ValidationError&,
                         const ValidationError&) = default;
};

// {"path": ..., "message": ...}, in that key order.
json::Value ValidationErrorJSON(const ValidationError& error);
// The problems as one JSON array, in list order.
json::Value ValidationErrorsJSON(const std::vector<ValidationError>& errors);

// The callback through which every validator reports one problem and goes
// on. The registry collects the calls, in call order.
using Report =
    std::function<void(std::string_view path, std::string_view message)>;

// A product's generation contract: what an AI agent needs before it writes
// a document. Details, AllowedValues and Example are omitted when empty.
struct GenerationContract {
  std::string model;
  json::Value schema = json::Value::MakeObject();
  std::vector<std::string> rules;
  std::vector<std::string> details;
  json::Value allowed_values = json::Value::MakeObject();
  json::Value example = json::Value::MakeObject();
};

// What the one preparing walk over an input tree found
// (NormalizeAndCanonicalizeTree, projects/codec.h): every number with a
// fraction or an exponent is already in its shortest double form, and
// every object in byte order. Lets a validator skip its own walks for the
// same facts.
struct PreparedTree {
  // The nesting depth as CanonicalizeTree counts it.
  size_t depth = 0;
  // The length of the longest integer number text (no fraction, no
  // exponent) in the tree.
  size_t longest_integer_text = 0;
};

// One product's document handling. Adapters are stateless and shared by
// concurrent calls.
class ProductAdapter {
 public:
  virtual ~ProductAdapter() = default;
  // Built anew on every call.
  virtual GenerationContract GenerationContractOf() const = 0;
  // "Cordane", "Pulvo" or "Arvelo".
  virtual std::string_view ProductName() const = 0;
  // Reports every problem and returns the normalized document, also when
  // problems were reported; nullopt only when the document could not be
  // decoded at all.
  virtual std::optional<std::string> ValidateAndNormalizeJSON(
      std::string_view document, const Report& report) const = 0;
  // The same for a document already parsed, with the same problems and
  // bytes as ValidateAndNormalizeJSON(canonical_bytes) gives: `document` is
  // exactly what the reader gives for `canonical_bytes` (in the shape
  // CanonicalizeTree gives, projects/codec.h). The adapter may change
  // `document` only when ChangesTree() says so. By default it reads the
  // bytes.
  virtual std::optional<std::string> ValidateAndNormalizeTree(
      json::Value& document, std::string_view canonical_bytes,
      const Report& report) const;
  // The problems ValidateAndNormalizeTree reports, without making the
  // normalized document, for a caller that wants only the verdict. False
  // only when the document could not be decoded at all. By default it
  // makes the document and drops it.
  virtual bool ValidateTree(json::Value& document, std::string_view canonical_bytes,
                            const Report& report) const;
  // ValidateAndNormalizeTree (with `normalize`) or ValidateTree (without,
  // giving an empty text when the document could be decoded) for a tree
  // that NormalizeAndCanonicalizeTree prepared, with what it found.
  virtual std::optional<std::string> ValidatePreparedTree(json::Value& document,
                                                          std::string_view canonical_bytes,
                                                          const PreparedTree& prepared,
                                                          bool normalize,
                                                          const Report& report) const;
  // Whether this adapter judges a tree in any member order from the
  // length of its canonical bytes alone (ValidateUnsortedTree) without
  // sorting it or writing the bytes first.
  virtual bool JudgesUnsortedTree() const { return false; }
  // ValidatePreparedTree without `normalize`, for a tree that
  // PrepareUnsortedTree prepared (projects/codec.h): every object holds its
  // members in whatever order they came, and only `canonical_size`, the
  // length of the canonical bytes, is known. The same problems in the same
  // order; false only when the document could not be decoded at all. The
  // tree is no deeper than the reader reads. By default it sorts the tree
  // and writes the bytes.
  virtual bool ValidateUnsortedTree(json::Value& document, size_t canonical_size,
                                    const PreparedTree& prepared,
                                    const Report& report) const;
  // Whether NormalizeUnsortedTree makes the normalized text without the
  // canonical bytes.
  virtual bool NormalizesUnsortedTree() const { return false; }
  // ValidatePreparedTree with `normalize`, for a tree that
  // PrepareUnsortedTree prepared, as ValidateUnsortedTree is without it:
  // the same problems in the same order and the same normalized text. By
  // default it sorts the tree and writes the bytes.
  virtual std::optional<std::string> NormalizeUnsortedTree(json::Value& document,
                                                           size_t canonical_size,
                                                           const PreparedTree& prepared,
                                                           const Report& report) const;
  // Whether ValidateAndNormalizeTree may leave its document changed; one
  // that does not can be lent a tree that is still needed afterwards.
  virtual bool ChangesTree() const { return false; }
};

// A ProductAdapter whose tree routes need only the length of the canonical
// bytes and a tree in canonical member order; an unsorted tree is sorted
// first (its bytes are never written). It gives the two checks below.
class SizedTreeAdapter : public ProductAdapter {
 public:
  std::optional<std::string> ValidateAndNormalizeTree(json::Value& document,
                                                      std::string_view canonical_bytes,
                                                      const Report& report) const override;
  bool ValidateTree(json::Value& document, std::string_view canonical_bytes,
                    const Report& report) const override;
  bool JudgesUnsortedTree() const override { return true; }
  bool ValidateUnsortedTree(json::Value& document, size_t canonical_size,
                            const PreparedTree& prepared,
                            const Report& report) const override;
  bool NormalizesUnsortedTree() const override { return true; }
  std::optional<std::string> NormalizeUnsortedTree(json::Value& document, size_t canonical_size,
                                                   const PreparedTree& prepared,
                                                   const Report& report) const override;

 protected:
  // The verdict, and the normalized text, of a sorted tree whose canonical
  // bytes are `size` long.
  virtual bool ValidateSized(json::Value& document, size_t size,
                             const Report& report) const = 0;
  virtual std::optional<std::string> NormalizeSized(json::Value& document, size_t size,
                                                    const Report& report) const = 0;
};

}  // namespace tervak::projects

#endif  // TERVAK_PROJECTS_ADAPTER_H_
