#include "projects/adapter.h"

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

}  // namespace tervak::projects
