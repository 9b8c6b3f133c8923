#include "projects/adapter.h"

#include "projects/codec.h"

namespace tervak::projects {

json::Value ValidationErrorJSON(const ValidationError& error) {
  json::Value out = json::Value::MakeOrderedObject();
  out.Append("path", error.path);
  out.Append("message", error.message);
  return out;
}

json::Value ValidationErrorsJSON(const std::vector<ValidationError>& errors) {
  json::Value out = json::Value::MakeArray();
  out.items().reserve(errors.size());
  for (const ValidationError& e : errors) out.Push(ValidationErrorJSON(e));
  return out;
}

std::optional<std::string> ProductAdapter::ValidateAndNormalizeTree(
    json::Value& /*document*/, std::string_view canonical_bytes,
    const Report& report) const {
  return ValidateAndNormalizeJSON(canonical_bytes, report);
}

bool ProductAdapter::ValidateTree(json::Value& document, std::string_view canonical_bytes,
                                  const Report& report) const {
  return ValidateAndNormalizeTree(document, canonical_bytes, report).has_value();
}

std::optional<std::string> ProductAdapter::ValidatePreparedTree(
    json::Value& document, std::string_view canonical_bytes, const PreparedTree& /*prepared*/,
    bool normalize, const Report& report) const {
  if (normalize) return ValidateAndNormalizeTree(document, canonical_bytes, report);
  if (!ValidateTree(document, canonical_bytes, report)) return std::nullopt;
  return std::string();
}

bool ProductAdapter::ValidateUnsortedTree(json::Value& document, size_t /*canonical_size*/,
                                          const PreparedTree& prepared,
                                          const Report& report) const {
  CanonicalizeTree(document);
  base::Result<std::string> bytes = EncodeCanonicalTree(document);
  return ValidatePreparedTree(document, bytes.ok() ? *bytes : std::string_view(), prepared,
                              /*normalize=*/false, report)
      .has_value();
}

std::optional<std::string> ProductAdapter::NormalizeUnsortedTree(
    json::Value& document, size_t /*canonical_size*/, const PreparedTree& prepared,
    const Report& report) const {
  CanonicalizeTree(document);
  base::Result<std::string> bytes = EncodeCanonicalTree(document);
  return ValidatePreparedTree(document, bytes.ok() ? *bytes : std::string_view(), prepared,
                              /*normalize=*/true, report);
}

std::optional<std::string> SizedTreeAdapter::ValidateAndNormalizeTree(
    json::Value& document, std::string_view canonical_bytes, const Report& report) const {
  return NormalizeSized(document, canonical_bytes.size(), report);
}

bool SizedTreeAdapter::ValidateTree(json::Value& document, std::string_view canonical_bytes,
                                    const Report& report) const {
  return ValidateSized(document, canonical_bytes.size(), report);
}

bool SizedTreeAdapter::ValidateUnsortedTree(json::Value& document, size_t canonical_size,
                                            const PreparedTree& /*prepared*/,
                                            const Report& report) const {
  CanonicalizeTree(document);
  return ValidateSized(document, canonical_size, report);
}

std::optional<std::string> SizedTreeAdapter::NormalizeUnsortedTree(
    json::Value& document, size_t canonical_size, const PreparedTree& /*prepared*/,
    const Report& report) const {
  CanonicalizeTree(document);
  return NormalizeSized(document, canonical_size, report);
}

}  // namespace tervak::projects
