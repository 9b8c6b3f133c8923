#include "projects/registry.h"

#include <algorithm>

#include "base/strings.h"
#include "json/discard.h"
#include "json/reader.h"
#include "json/record.h"
#include "projects/codec.h"
#include "projects/arvelo.h"
#include "projects/cordane.h"
#include "projects/pairing.h"
#include "projects/pulvo.h"

namespace tervak::projects {

void AdapterRegistry::Register(std::shared_ptr<const ProductAdapter> adapter) {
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

base::Result<const ProductAdapter*> AdapterRegistry::Adapter(
    std::string_view name) const {
  auto it = adapters_by_name_.find(base::ToLowerASCII(base::TrimSpace(name)));
  if (it == adapters_by_name_.end()) {
    return base::Error("unsupported product " + base::Quote(name) +
                       "; supported products are " +
                       base::Join(ProductNames(), " and "));
  }
  return it->second.get();
}

base::Result<GenerationContract> AdapterRegistry::GenerationContract(
    std::string_view name) const {
  ASSIGN_OR_RETURN(const ProductAdapter* adapter, Adapter(name));
  return adapter->GenerationContractOf();
}

base::Result<std::map<std::string, GenerationContract>>
AdapterRegistry::GenerationContracts(
    const std::vector<std::string>& names) const {
  std::map<std::string, projects::GenerationContract> out;
  if (names.empty()) {
    for (const auto& a : ordered_adapters_) {
      out.emplace(std::string(a->ProductName()), a->GenerationContractOf());
    }
    return out;
  }
  for (const std::string& name : names) {
    ASSIGN_OR_RETURN(const ProductAdapter* adapter, Adapter(name));
    std::string key(adapter->ProductName());
    if (out.contains(key)) continue;
    out.emplace(std::move(key), adapter->GenerationContractOf());
  }
  return out;
}

ProjectValidation AdapterRegistry::ValidateAndNormalizeProjectJSON(
    std::string_view product, std::string_view document) const {
  ProjectValidation out;
  base::Result<const ProductAdapter*> adapter = Adapter(product);
  if (!adapter.ok()) {
    out.errors.push_back({"product", adapter.error().text()});
    return out;
  }
  Report report = [&out](std::string_view path, std::string_view message) {
    out.errors.push_back({std::string(path), std::string(message)});
  };
  out.normalized = (*adapter)->ValidateAndNormalizeJSON(document, report);
  out.ok = out.errors.empty();
  return out;
}

ProjectValidation AdapterRegistry::ValidateTreeWith(
    const ProductAdapter& adapter, json::Value& document, size_t depth,
    std::string_view canonical_bytes, const PreparedTree* prepared, bool normalize) {
  ProjectValidation out;
  Report report = [&out](std::string_view path, std::string_view message) {
    out.errors.push_back({std::string(path), std::string(message)});
  };
  if (depth > json::kMaxDepth) {
    // The bytes route refuses what the reader cannot read; the tree would
    // not.
    out.normalized = adapter.ValidateAndNormalizeJSON(canonical_bytes, report);
  } else if (prepared != nullptr) {
    std::optional<std::string> normalized =
        adapter.ValidatePreparedTree(document, canonical_bytes, *prepared, normalize, report);
    if (normalize) out.normalized = std::move(normalized);
  } else {
    out.normalized =
        adapter.ValidateAndNormalizeTree(document, canonical_bytes, report);
  }
  out.ok = out.errors.empty();
  return out;
}

ProjectValidation AdapterRegistry::ValidateAndNormalizeProjectValue(
    std::string_view product, json::Value document,
    std::string_view canonical_bytes) const {
  base::Result<const ProductAdapter*> adapter = Adapter(product);
  if (!adapter.ok()) {
    ProjectValidation out;
    out.errors.push_back({"product", adapter.error().text()});
    return out;
  }
  const size_t depth = CanonicalizeTree(document);
  return ValidateTreeWith(**adapter, document, depth, canonical_bytes);
}

ProjectValidation AdapterRegistry::ValidatePreparedProjectValue(
    std::string_view product, json::Value document, const PreparedTree& prepared,
    std::string_view canonical_bytes, bool normalize) const {
  base::Result<const ProductAdapter*> adapter = Adapter(product);
  if (!adapter.ok()) {
    ProjectValidation out;
    out.errors.push_back({"product", adapter.error().text()});
    return out;
  }
  ProjectValidation out = ValidateTreeWith(**adapter, document, prepared.depth,
                                           canonical_bytes, &prepared, normalize);
  // A caller that wants only the verdict need not wait for a large tree
  // to be freed.
  if (!normalize) json::DiscardLater(std::move(document));
  return out;
}

bool AdapterRegistry::JudgesUnsortedTree(std::string_view product) const {
  base::Result<const ProductAdapter*> adapter = Adapter(product);
  return adapter.ok() && (*adapter)->JudgesUnsortedTree();
}

ProjectValidation AdapterRegistry::ValidateUnsortedProjectValue(
    std::string_view product, json::Value& document, const PreparedTree& prepared,
    size_t canonical_size) const {
  return UnsortedProjectValue(product, document, prepared, canonical_size, /*normalize=*/false);
}

bool AdapterRegistry::NormalizesUnsortedTree(std::string_view product) const {
  base::Result<const ProductAdapter*> adapter = Adapter(product);
  return adapter.ok() && (*adapter)->NormalizesUnsortedTree();
}

ProjectValidation AdapterRegistry::NormalizeUnsortedProjectValue(
    std::string_view product, json::Value& document, const PreparedTree& prepared,
    size_t canonical_size) const {
  return UnsortedProjectValue(product, document, prepared, canonical_size, /*normalize=*/true);
}

ProjectValidation AdapterRegistry::UnsortedProjectValue(std::string_view product,
                                                        json::Value& document,
                                                        const PreparedTree& prepared,
                                                        size_t canonical_size,
                                                        bool normalize) const {
  base::Result<const ProductAdapter*> adapter = Adapter(product);
  if (!adapter.ok()) {
    ProjectValidation out;
    out.errors.push_back({"product", adapter.error().text()});
    return out;
  }
  if (prepared.depth > json::kMaxDepth) {
    // The bytes route, which reads the bytes in any case.
    base::Result<std::string> bytes = EncodeCanonicalTree(document);
    return ValidateTreeWith(**adapter, document, prepared.depth,
                            bytes.ok() ? *bytes : std::string_view(), &prepared, normalize);
  }
  ProjectValidation out;
  Report report = [&out](std::string_view path, std::string_view message) {
    out.errors.push_back({std::string(path), std::string(message)});
  };
  if (normalize) {
    out.normalized =
        (*adapter)->NormalizeUnsortedTree(document, canonical_size, prepared, report);
  } else {
    (*adapter)->ValidateUnsortedTree(document, canonical_size, prepared, report);
  }
  out.ok = out.errors.empty();
  return out;
}

std::vector<ProjectValidation> AdapterRegistry::ValidateAsEveryProduct(
    json::Value document, std::string_view canonical_bytes) const {
  const size_t depth = CanonicalizeTree(document);
  std::vector<ProjectValidation> out;
  out.reserve(ordered_adapters_.size());
  for (size_t i = 0; i < ordered_adapters_.size(); ++i) {
    const ProductAdapter& adapter = *ordered_adapters_[i];
    const bool last = i + 1 == ordered_adapters_.size();
    if (adapter.ChangesTree() && !last) {
      json::Value copy = document.Clone();
      out.push_back(ValidateTreeWith(adapter, copy, depth, canonical_bytes));
    } else {
      out.push_back(ValidateTreeWith(adapter, document, depth, canonical_bytes));
    }
  }
  return out;
}

PairValidation AdapterRegistry::ValidateAndNormalizeJSONPair(
    std::string_view cordane, std::string_view pulvo) const {
  return FinishPair(ValidateAndNormalizeProjectJSON("Cordane", cordane),
                    ValidateAndNormalizeProjectJSON("Pulvo", pulvo));
}

PairValidation AdapterRegistry::ValidateAndNormalizeValuePair(
    json::Value cordane, std::string_view cordane_bytes, json::Value pulvo,
    std::string_view pulvo_bytes) const {
  ProjectValidation c = ValidateAndNormalizeProjectValue(
      "Cordane", std::move(cordane), cordane_bytes);
  ProjectValidation p =
      ValidateAndNormalizeProjectValue("Pulvo", std::move(pulvo), pulvo_bytes);
  return FinishPair(std::move(c), std::move(p));
}

PairValidation AdapterRegistry::FinishPair(ProjectValidation c,
                                           ProjectValidation p) {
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
    ordinary.strict = false;
    CordaneProject cordane_record;
    PulvoProject pulvo_record;
    auto decode = [&](const std::optional<std::string>& bytes,
                      std::string_view path, auto* record) {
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

AdapterRegistry NewAdapterRegistry() {
  AdapterRegistry registry;
  registry.Register(NewCordaneAdapter());
  registry.Register(NewPulvoAdapter());
  registry.Register(NewArveloAdapter());
  return registry;
}

}  // namespace tervak::projects
