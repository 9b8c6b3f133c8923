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
// (NormalizeAndCanonicalizeTree, projects/codec.h), or what the reader
// counted of it: every number with a fraction or an exponent is already in
// its shortest double form. Lets a validator skip its own walks for the
// same facts.
struct PreparedTree {
  // The nesting depth as CanonicalizeTree counts it.
  size_t depth = 0;
  // The length of the longest integer number text (no fraction, no
  // exponent) in the tree.
  size_t longest_integer_text = 0;
};

// What a caller of a validation wants besides the verdict and the problems.
enum class Wanted {
  kVerdict,
  // The normalized document as well.
  kNormalized,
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
  // The check of a document's tree, its objects' members in any order and
  // no deeper than the reader reads, whose canonical bytes are
  // `canonical_size` long: every problem reported, and with kNormalized
  // the normalized document (an empty text with kVerdict); nullopt only
  // when the document could not be decoded at all. The tree may be
  // changed.
  virtual std::optional<std::string> CheckTree(json::Value& document, size_t canonical_size,
                                               const PreparedTree& prepared, Wanted wanted,
                                               const Report& report) const = 0;
  // ValidateAndNormalizeJSON(canonical_bytes) for the tree the reader
  // gives for `canonical_bytes` (in the shape CanonicalizeTree gives,
  // projects/codec.h), which the adapter may change only when ChangesTree()
  // says so. By default it reads the bytes.
  virtual std::optional<std::string> ValidateAndNormalizeTree(
      json::Value& document, std::string_view canonical_bytes,
      const Report& report) const;
  // Whether ValidateAndNormalizeTree may leave its document changed; one
  // that does not can be lent a tree that is still needed afterwards.
  virtual bool ChangesTree() const { return false; }
};

}  // namespace tervak::projects

#endif  // TERVAK_PROJECTS_ADAPTER_H_
