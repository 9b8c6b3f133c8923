/*
 * Turns validation problems into JSON: each problem becomes an ordered object with path before
 * message, and a list becomes an array in the same order.
 */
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
  // One slot per problem is reserved before the pushes.
  out.items().reserve(errors.size());
  for (const ValidationError& e : errors) out.Push(ValidationErrorJSON(e));
  return out;
}

}  // namespace tervak::projects
