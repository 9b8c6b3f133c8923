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
  friend bool operator==(const ValidationError&, const ValidationError&) = default;
};

// {"path": ..., "message": ...}, in that key order.
json::Value ValidationErrorJSON(const ValidationError& error);
// The problems as one JSON array, in list order.
json::Value ValidationErrorsJSON(const std::vector<ValidationError>& errors);

// The callback through which every validator reports one problem and goes
// on. The registry collects the calls, in call order.
using Report = std::function<void(std::string_view path, std::string_view message)>;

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

// A document ready for the validators (AdapterRegistry::Validate,
// projects/registry.h), in one of two forms:
//  - from a tool's input (ReadInputTree, projects/codec.h): its tree, every
//    number with a fraction or an exponent in its shortest double form and
//    every object generic in its member order, judged as its canonical
//    bytes, with what the reader counted of it;
//  - from a text (ReadInputText): the text itself, judged as those bytes,
//    and the reader's tree of it in the text's member order (null when the
//    text does not read).
struct InputDocument {
  json::Value tree;
  PreparedTree prepared;
  // The length of the bytes the document is judged as: its canonical bytes,
  // or its text.
  size_t canonical_size = 0;
  // Set for a document given as text. The text outlives the validation.
  std::optional<std::string_view> text;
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
  // The check of a document no deeper than the reader reads: every problem
  // reported, and with kNormalized the normalized document (an empty text
  // with kVerdict); nullopt only when the document could not be decoded at
  // all. The tree may be changed: only sorted, as CanonicalizeTree sorts it
  // (projects/codec.h), unless ChangesTree() says otherwise.
  virtual std::optional<std::string> Check(InputDocument& document, Wanted wanted,
                                           const Report& report) const = 0;
  // Whether Check may leave the tree other than sorted; one that does not
  // can be lent a tree that is still needed afterwards.
  virtual bool ChangesTree() const { return false; }
};

}  // namespace tervak::projects

#endif  // TERVAK_PROJECTS_ADAPTER_H_
