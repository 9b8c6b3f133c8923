/*
 * Keeps the product adapters in two views, a vector in registration order for listing and
 * iteration and a map keyed by the lowered product name for lookup, and sends every validation
 * through one lookup and one check. Adapter resolves a trimmed, case-folded name. Validate and
 * ValidateAsEveryProduct hand an InputDocument to CheckWith, which gathers the adapter's reports
 * into a ProjectValidation. ValidatePair validates two documents, and FinishPair merges their
 * problems. Only when both are clean does FinishPair decode the normalized bytes into records and
 * apply the pairing rules.
 */
#include "projects/registry.h"

#include <algorithm>

#include "base/strings.h"
#include "json/discard.h"
#include "json/reader.h"
#include "json/record.h"
#include "projects/arvelo.h"
#include "projects/codec.h"
#include "projects/cordane.h"
#include "projects/pairing.h"
#include "projects/pulvo.h"

namespace tervak::projects {

void AdapterRegistry::Register(std::shared_ptr<const ProductAdapter> adapter) {
  // A later adapter with the same lowered name replaces the map entry, while the vector keeps
  // both, so ProductNames would then list that name twice.
  adapters_by_name_[base::ToLowerASCII(adapter->ProductName())] = adapter;
  ordered_adapters_.push_back(std::move(adapter));
}

std::vector<std::string> AdapterRegistry::ProductNames() const {
  std::vector<std::string> names;
  names.reserve(ordered_adapters_.size());
  for (const auto& a : ordered_adapters_) {
    names.emplace_back(a->ProductName());
  }
  return names;
}

base::Result<const ProductAdapter*> AdapterRegistry::Adapter(std::string_view name) const {
  // Trimming and lowering happen only for the lookup, so " CORDANE\t" finds the entry stored as
  // "cordane", while the error below still quotes the name exactly as given.
  auto it = adapters_by_name_.find(base::ToLowerASCII(base::TrimSpace(name)));
  if (it == adapters_by_name_.end()) {
    // With the three built-in products the message ends "supported products are Cordane and Pulvo
    // and Arvelo".
    return base::Error("unsupported product " + base::Quote(name) + "; supported products are " +
                       base::Join(ProductNames(), " and "));
  }
  return it->second.get();
}

base::Result<GenerationContract> AdapterRegistry::GenerationContract(std::string_view name) const {
  // A failed lookup is returned unchanged, with its "unsupported product" text.
  ASSIGN_OR_RETURN(const ProductAdapter* adapter, Adapter(name));
  return adapter->GenerationContractOf();
}

base::Result<std::map<std::string, GenerationContract>> AdapterRegistry::GenerationContracts(
    const std::vector<std::string>& names) const {
  std::map<std::string, projects::GenerationContract> out;
  // An empty list means every registered product; the std::map then orders the keys by name, not
  // by registration.
  if (names.empty()) {
    for (const auto& a : ordered_adapters_) {
      out.emplace(std::string(a->ProductName()), a->GenerationContractOf());
    }
    return out;
  }
  for (const std::string& name : names) {
    ASSIGN_OR_RETURN(const ProductAdapter* adapter, Adapter(name));
    // Keys are canonical names, so "pulvo" and " PULVO " both land on "Pulvo" and the second is
    // skipped. A refused name returns its error at once and drops what was gathered.
    std::string key(adapter->ProductName());
    if (out.contains(key)) continue;
    out.emplace(std::move(key), adapter->GenerationContractOf());
  }
  return out;
}

ProjectValidation AdapterRegistry::CheckWith(const ProductAdapter& adapter, InputDocument& document,
                                             Wanted wanted) {
  ProjectValidation out;
  // Problems are appended in the order the adapter reports them; ok is derived from them
  // afterwards, not from whether bytes came back.
  Report report = [&out](std::string_view path, std::string_view message) {
    out.errors.push_back({std::string(path), std::string(message)});
  };
  std::optional<std::string> normalized;
  // This route is taken only for a tree input (no text), and the depth comes from
  // document.prepared rather than from walking the tree.
  if (!document.text && document.prepared.depth > json::kMaxDepth) {
    // The bytes are read where the reader refuses what it cannot read; the
    // tree would not.
    base::Result<std::string> bytes = EncodeCanonicalTree(document.tree);
    // If encoding fails, an empty text is checked instead, so the adapter still runs and reports
    // against that text.
    InputDocument as_text = ReadInputText(bytes.ok() ? *bytes : std::string_view());
    normalized = adapter.Check(as_text, wanted, report);
  } else {
    normalized = adapter.Check(document, wanted, report);
  }
  // With kVerdict the adapter's bytes are dropped here, so normalized stays empty even when the
  // adapter produced them.
  if (wanted == Wanted::kNormalized) out.normalized = std::move(normalized);
  out.ok = out.errors.empty();
  return out;
}

ProjectValidation AdapterRegistry::Validate(std::string_view product, InputDocument document,
                                            Wanted wanted) const {
  base::Result<const ProductAdapter*> adapter = Adapter(product);
  if (!adapter.ok()) {
    ProjectValidation out;
    // An unknown product gives one problem at path "product" and no bytes; the document is then
    // destroyed on return rather than handed to DiscardLater.
    out.errors.push_back({"product", adapter.error().text()});
    return out;
  }
  // CheckWith takes the document by reference, so an adapter that changes the tree changes this
  // moved-in document, which is discarded only after the check.
  ProjectValidation out = CheckWith(**adapter, document, wanted);
  // The caller need not wait for a large tree to be freed.
  json::DiscardLater(std::move(document.tree));
  return out;
}

std::vector<ProjectValidation> AdapterRegistry::ValidateAsEveryProduct(
    InputDocument document) const {
  std::vector<ProjectValidation> out;
  out.reserve(ordered_adapters_.size());
  for (size_t i = 0; i < ordered_adapters_.size(); ++i) {
    const ProductAdapter& adapter = *ordered_adapters_[i];
    // Every adapter is given the same document by reference. A clone is made only when an adapter
    // changes the tree and another adapter still follows it. The last adapter may change the
    // original, since nothing reads it afterwards.
    const bool last = i + 1 == ordered_adapters_.size();
    if (adapter.ChangesTree() && !last) {
      // Only the tree is cloned; prepared, canonical_size and text are carried over as they are.
      InputDocument copy{document.tree.Clone(), document.prepared, document.canonical_size,
                         document.text};
      out.push_back(CheckWith(adapter, copy, Wanted::kNormalized));
    } else {
      out.push_back(CheckWith(adapter, document, Wanted::kNormalized));
    }
  }
  return out;
}

PairValidation AdapterRegistry::ValidatePair(InputDocument cordane, InputDocument pulvo) const {
  // Both documents are validated even when the first fails, so problems from both always appear,
  // Cordane's first.
  ProjectValidation c = Validate("Cordane", std::move(cordane), Wanted::kNormalized);
  ProjectValidation p = Validate("Pulvo", std::move(pulvo), Wanted::kNormalized);
  return FinishPair(std::move(c), std::move(p));
}

PairValidation AdapterRegistry::FinishPair(ProjectValidation c, ProjectValidation p) {
  PairValidation out;
  out.errors = std::move(c.errors);
  out.errors.insert(out.errors.end(), std::make_move_iterator(p.errors.begin()),
                    std::make_move_iterator(p.errors.end()));
  out.cordane = std::move(c.normalized);
  out.pulvo = std::move(p.normalized);
  if (out.errors.empty()) {
    // Both documents are clean, so both normalized texts exist and read
    // back; the failure branches only guard against a broken adapter.
    json::DecodeOptions ordinary;
    // A non-strict decode reads the normalized bytes back into the typed records that the pairing
    // rules compare.
    ordinary.strict = false;
    CordaneProject cordane_record;
    PulvoProject pulvo_record;
    // The auto* parameter lets one lambda fill both record types, and each failure is reported at
    // the path "cordane" or "pulvo".
    auto decode = [&](const std::optional<std::string>& bytes, std::string_view path,
                      auto* record) {
      if (!bytes) {
        out.errors.push_back({std::string(path), "document was not produced"});
        return;
      }
      base::Result<json::Value> v = json::Parse(*bytes);
      if (!v.ok()) {
        out.errors.push_back({std::string(path), v.error().text()});
        return;
      }
      if (base::Status st = json::Decode(*v, record, ordinary); !st.ok()) {
        out.errors.push_back({std::string(path), st.error().text()});
      }
    };
    decode(out.cordane, "cordane", &cordane_record);
    decode(out.pulvo, "pulvo", &pulvo_record);
    // Pairing runs only when both records decoded, and its problems use unprefixed paths such as
    // "sectionPlaybackMode".
    if (out.errors.empty()) {
      ValidatePairing(
          [&out](std::string_view path, std::string_view message) {
            out.errors.push_back({std::string(path), std::string(message)});
          },
          cordane_record, pulvo_record);
    }
  }
  out.ok = out.errors.empty();
  return out;
}

// The registration order fixes the order of ProductNames, of ValidateAsEveryProduct results and of
// the names in the lookup error.
AdapterRegistry NewAdapterRegistry() {
  AdapterRegistry registry;
  registry.Register(NewCordaneAdapter());
  registry.Register(NewPulvoAdapter());
  registry.Register(NewArveloAdapter());
  return registry;
}

}  // namespace tervak::projects
