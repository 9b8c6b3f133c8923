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
#include "projects/codec.h"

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
  base::Result<projects::GenerationContract> GenerationContract(std::string_view name) const;

  // Contracts keyed by canonical name: every product for an empty list,
  // else the named ones (a name given twice yields one entry). The first
  // refused name fails the call.
  base::Result<std::map<std::string, projects::GenerationContract>> GenerationContracts(
      const std::vector<std::string>& names) const;

  // Validates a document (InputDocument, projects/adapter.h), moved in: the
  // verdict and the problems and, with kNormalized, the normalized bytes,
  // also when problems were reported. A tree deeper than the reader reads
  // is judged by its canonical bytes. An unsupported product yields no
  // bytes and the single problem at "product". The tree is freed later on
  // another thread (json::DiscardLater).
  ProjectValidation Validate(std::string_view product, InputDocument document, Wanted wanted) const;

  // The document validated as every registered product, in registration
  // order, each with its normalized bytes; the tree is copied only for a
  // product whose check changes it while a later one still needs it.
  std::vector<ProjectValidation> ValidateAsEveryProduct(InputDocument document) const;

  // Validates both documents of a pair (Validate, each with kNormalized;
  // both always run) and, when both are free of problems, the pairing
  // rules between them.
  PairValidation ValidatePair(InputDocument cordane, InputDocument pulvo) const;

 private:
  // The check of `document` by `adapter`, or of its canonical bytes as a
  // text when it is a tree deeper than the reader reads.
  static ProjectValidation CheckWith(const ProductAdapter& adapter, InputDocument& document,
                                     Wanted wanted);
  static PairValidation FinishPair(ProjectValidation c, ProjectValidation p);

  std::vector<std::shared_ptr<const ProductAdapter>> ordered_adapters_;
  std::map<std::string, std::shared_ptr<const ProductAdapter>, std::less<>> adapters_by_name_;
};

// A registry holding Cordane, Pulvo and Arvelo, in that order.
AdapterRegistry NewAdapterRegistry();

}  // namespace tervak::projects

#endif  // TERVAK_PROJECTS_REGISTRY_H_
