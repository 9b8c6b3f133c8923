// projects: the product registry, through which every other package
// validates and normalizes a plugin document, asks for a generation
// contract or tests a product name.
#ifndef TERVAK_PROJECTS_REGISTRY_H_
#define TERVAK_PROJECTS_REGISTRY_H_

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "projects/adapter.h"

namespace tervak::projects {

// The outcome of validating one document. `ok` is true exactly when
// `errors` is empty; `normalized` is set whenever the adapter produced
// bytes, also when problems were reported.
struct ProjectValidation {
  std::optional<std::string> normalized;
  bool ok = false;
  std::vector<ValidationError> errors;
};

// The outcome of validating a Cordane and Pulvo pair: both documents'
// problems (Cordane first), then, only when both are clean, the pairing
// problems with their unprefixed paths.
struct PairValidation {
  std::optional<std::string> cordane;
  std::optional<std::string> pulvo;
  bool ok = false;
  std::vector<ValidationError> errors;
};

// The registered product adapters. Built once by NewAdapterRegistry and
// then only read, so one registry may serve concurrent calls; copies share
// the adapters.
class AdapterRegistry {
 public:
  AdapterRegistry() = default;

  // Appends the adapter, found afterwards by its product name in lower
  // case. Only NewAdapterRegistry (and tests) register.
  void Register(std::shared_ptr<const ProductAdapter> adapter);

  // The canonical names in registration order.
  std::vector<std::string> ProductNames() const;

  // The adapter of a product name given in any case and with white space
  // around it. Fails with "unsupported product %q; supported products are
  // %s" (the name as given; the names joined by " and ").
  base::Result<const ProductAdapter*> Adapter(std::string_view name) const;

  // The product's contract, or the lookup error.
  base::Result<projects::GenerationContract> GenerationContract(
      std::string_view name) const;

  // Contracts keyed by canonical name: every product for an empty list,
  // else the named ones (a name given twice yields one entry). The first
  // refused name fails the call.
  base::Result<std::map<std::string, projects::GenerationContract>>
  GenerationContracts(const std::vector<std::string>& names) const;

  // Validates and normalizes one complete document. An unsupported product
  // yields no bytes and the single problem at "product".
  ProjectValidation ValidateAndNormalizeProjectJSON(
      std::string_view product, std::string_view document) const;

  // The same for a document already parsed, moved in with its canonical
  // bytes (EncodeJSONObject's, projects/codec.h): the same problems and
  // bytes as ValidateAndNormalizeProjectJSON(product, canonical_bytes), with
  // no second reading of the bytes (a tree deeper than the reader allows
  // is judged by its bytes).
  ProjectValidation ValidateAndNormalizeProjectValue(
      std::string_view product, json::Value document,
      std::string_view canonical_bytes) const;

  // ValidateAndNormalizeProjectValue for a tree that PrepareTree prepared,
  // with what it found (projects/codec.h), so that the tree is not walked
  // again for it. With `normalize` false only the verdict and the problems
  // are made, not the normalized bytes, and the document is freed later on
  // another thread (json::DiscardLater).
  ProjectValidation ValidatePreparedProjectValue(std::string_view product,
                                                 json::Value document,
                                                 const PreparedTree& prepared,
                                                 std::string_view canonical_bytes,
                                                 bool normalize = true) const;

  // Whether ValidateUnsortedProjectValue judges `product` without sorting
  // the tree or writing its bytes (ProductAdapter::JudgesUnsortedTree);
  // false for an unknown product.
  bool JudgesUnsortedTree(std::string_view product) const;

  // ValidatePreparedProjectValue(product, document, prepared, bytes,
  // /*normalize=*/false) for a tree that PrepareUnsortedTree prepared,
  // with `canonical_size`, the length of its canonical bytes, in place of
  // them (which CheckMeasuredTree accepted): the same verdict and problems.
  // The document is lent and may be changed.
  ProjectValidation ValidateUnsortedProjectValue(std::string_view product,
                                                 json::Value& document,
                                                 const PreparedTree& prepared,
                                                 size_t canonical_size) const;

  // Whether NormalizeUnsortedProjectValue normalizes `product` without the
  // canonical bytes (ProductAdapter::NormalizesUnsortedTree); false for an
  // unknown product.
  bool NormalizesUnsortedTree(std::string_view product) const;

  // ValidateUnsortedProjectValue that also makes the normalized text, as
  // ValidatePreparedProjectValue(product, document, prepared, bytes) does.
  ProjectValidation NormalizeUnsortedProjectValue(std::string_view product,
                                                  json::Value& document,
                                                  const PreparedTree& prepared,
                                                  size_t canonical_size) const;

  // The document validated as every registered product, in registration
  // order, as ValidateAndNormalizeProjectValue would for each; the tree is
  // read once and copied only for a product whose validator changes it
  // while a later one still needs it.
  std::vector<ProjectValidation> ValidateAsEveryProduct(
      json::Value document, std::string_view canonical_bytes) const;

  // Validates both documents of a pair (both always run) and, when both are
  // free of problems, the pairing rules between them.
  PairValidation ValidateAndNormalizeJSONPair(std::string_view cordane,
                                              std::string_view pulvo) const;

  // The same for two documents already parsed, each with its canonical
  // bytes.
  PairValidation ValidateAndNormalizeValuePair(
      json::Value cordane, std::string_view cordane_bytes, json::Value pulvo,
      std::string_view pulvo_bytes) const;

 private:
  // Validates `document` (in CanonicalizeTree's shape, `depth` deep) with
  // `adapter` from the tree, or from its bytes when it is deeper than the
  // reader allows, since the bytes route refuses what it cannot read.
  static ProjectValidation ValidateTreeWith(const ProductAdapter& adapter,
                                            json::Value& document,
                                            size_t depth,
                                            std::string_view canonical_bytes,
                                            const PreparedTree* prepared = nullptr,
                                            bool normalize = true);
  static PairValidation FinishPair(ProjectValidation c, ProjectValidation p);
  // ValidateUnsortedProjectValue, or with `normalize`
  // NormalizeUnsortedProjectValue.
  ProjectValidation UnsortedProjectValue(std::string_view product, json::Value& document,
                                         const PreparedTree& prepared, size_t canonical_size,
                                         bool normalize) const;

  std::vector<std::shared_ptr<const ProductAdapter>> ordered_adapters_;
  std::map<std::string, std::shared_ptr<const ProductAdapter>, std::less<>>
      adapters_by_name_;
};

// A registry holding Cordane, Pulvo and Arvelo, in that order.
AdapterRegistry NewAdapterRegistry();

}  // namespace tervak::projects

#endif  // TERVAK_PROJECTS_REGISTRY_H_
