/*
 * Checks a JSON value against a small part of JSON Schema: type, enum, properties,
 * additionalProperties, required and items. It also builds the schemas that tools declare. Check
 * walks schema and value together recursively, adding one readable problem per failure, each
 * prefixed with the path of the offending value. ValidateSchema starts the walk at an empty path,
 * and InvalidArgumentsText joins the problems into one message. The builders make ordered objects,
 * so a schema is written with its members in the order they were appended.
 */
#include "mcp/schema.h"

#include <cmath>

#include "base/strings.h"
#include "json/writer.h"

namespace tervak::mcp {
namespace {

// The type name of a JSON value as a schema names it.
std::string_view SchemaKind(const json::Value& v) {
  switch (v.kind()) {
    case json::Kind::kNull:
      return "null";
    case json::Kind::kBool:
      return "boolean";
    case json::Kind::kNumber:
      return "number";
    case json::Kind::kString:
      return "string";
    case json::Kind::kArray:
      return "array";
    case json::Kind::kObject:
      return "object";
    case json::Kind::kRaw:
      // A raw value has no schema name and falls through to "value".
      break;  // write-only; never in checked input
  }
  return "value";
}

bool IsIntegral(const json::Value& v) {
  const std::string_view t = v.number_text();
  // A number whose text has no '.', 'e' or 'E' is integral as written. Otherwise "2.0" and "1e3"
  // still count, while "2.5", an unreadable text or an infinite value do not.
  if (t.find_first_of(".eE") == std::string_view::npos) return true;
  std::optional<double> d = v.ToDouble();
  return d && std::isfinite(*d) && std::floor(*d) == *d;
}

bool MatchesType(std::string_view type, const json::Value& v) {
  // Any other type name is compared with SchemaKind, so a name that SchemaKind never returns never
  // matches.
  if (type == "integer") return v.is_number() && IsIntegral(v);
  if (type == "number") return v.is_number();
  return type == SchemaKind(v);
}

// A problem at the top level has no prefix, giving "unexpected property \"loud\"" rather than ":
// unexpected property ...".
std::string Prefix(const std::string& path) { return path.empty() ? std::string() : path + ": "; }

std::string Quoted(std::string_view s) {
  std::string out;
  json::AppendQuoted(out, s);
  return out;
}

void Check(const json::Value& schema, const json::Value& v, const std::string& path,
           std::vector<std::string>& problems) {
  // A schema that is not an object, such as true, constrains nothing.
  if (!schema.is_object()) return;

  if (const json::Value* type = schema.Find("type")) {
    std::vector<std::string> wanted;
    if (type->is_string()) wanted.emplace_back(type->as_string());
    if (type->is_array()) {
      for (const json::Value& t : type->items()) {
        if (t.is_string()) wanted.emplace_back(t.as_string());
      }
    }
    // A type with no string entries constrains nothing. Otherwise any one matching entry is
    // enough.
    bool ok = wanted.empty();
    for (const std::string& t : wanted) ok = ok || MatchesType(t, v);
    if (!ok) {
      // The non-null choices read best first: "want array or null".
      std::vector<std::string> shown;
      for (const std::string& t : wanted) {
        if (t != "null") shown.push_back(t);
      }
      for (const std::string& t : wanted) {
        if (t == "null") shown.push_back(t);
      }
      // For example, text: 1 against {"type":"string"} gives "text: got number, want string". At
      // the top level the path reads "arguments".
      problems.push_back((path.empty() ? std::string("arguments") : path) + ": got " +
                         std::string(SchemaKind(v)) + ", want " + base::Join(shown, " or "));
      // After a type mismatch, no further checks run on that value, so it reports one problem
      // rather than several that follow from it.
      return;
    }
  }

  if (const json::Value* allowed = schema.Find("enum"); allowed && allowed->is_array()) {
    bool found = false;
    for (const json::Value& a : allowed->items()) found = found || a == v;
    if (!found) {
      std::vector<std::string> shown;
      for (const json::Value& a : allowed->items()) {
        // Each allowed value is shown as written JSON, or as "?" when it cannot be written.
        shown.push_back(json::Write(a).ok() ? *json::Write(a) : "?");
      }
      problems.push_back((path.empty() ? std::string("arguments") : path) +
                         ": value must be one of " + base::Join(shown, ", "));
      return;
    }
  }

  if (v.is_object()) {
    const json::Value* properties = schema.Find("properties");
    const json::Value* additional = schema.Find("additionalProperties");
    // A member with its own property schema is checked against that schema. Otherwise it is a
    // problem when additionalProperties is false, is checked against additionalProperties when
    // that is an object, and is accepted in any other case.
    for (const json::Member& m : v.members()) {
      const json::Value* sub =
          properties && properties->is_object() ? properties->Find(m.key) : nullptr;
      if (sub != nullptr) {
        Check(*sub, m.value, json::ChildPath(path, m.key), problems);
      } else if (additional && additional->is_bool() && !additional->as_bool()) {
        problems.push_back(Prefix(path) + "unexpected property " + Quoted(m.key));
      } else if (additional && additional->is_object()) {
        Check(*additional, m.value, json::ChildPath(path, m.key), problems);
      }
    }
    // Missing properties are reported after the problems found in present members, in the order of
    // the required list.
    if (const json::Value* required = schema.Find("required"); required && required->is_array()) {
      for (const json::Value& r : required->items()) {
        if (r.is_string() && v.Find(r.as_string()) == nullptr) {
          problems.push_back(Prefix(path) + "missing required property " + Quoted(r.as_string()));
        }
      }
    }
  }

  if (v.is_array()) {
    // One items schema applies to every element. An items array is not an object, so Check returns
    // at once for it.
    if (const json::Value* items = schema.Find("items")) {
      for (size_t i = 0; i < v.items().size(); ++i) {
        Check(*items, v.items()[i], json::IndexPath(path, i), problems);
      }
    }
  }
}

}  // namespace

json::Value TypeSchema(std::string_view name) {
  json::Value s = json::Value::MakeOrderedObject();
  s.Append("type", std::string(name));
  return s;
}

json::Value ObjectSchema() { return TypeSchema("object"); }

json::Value AllowNull(json::Value schema) {
  json::Value* type = schema.is_object() ? schema.Find("type") : nullptr;
  // A schema with no type is returned as it is.
  if (type == nullptr) return schema;
  // "null" goes first: {"type":"string"} becomes {"type":["null","string"]}. A type that already
  // allows null is left unchanged.
  if (type->is_string()) {
    if (type->as_string() == "null") return schema;
    json::Value types = json::Value::MakeArray();
    types.Push("null");
    types.Push(type->TakeString());
    *type = std::move(types);
  } else if (type->is_array()) {
    for (const json::Value& t : type->items()) {
      if (t.is_string() && t.as_string() == "null") return schema;
    }
    type->items().insert(type->items().begin(), json::Value("null"));
  }
  return schema;
}

std::vector<std::string> ValidateSchema(const json::Value& schema, const json::Value& value) {
  std::vector<std::string> problems;
  Check(schema, value, "", problems);
  return problems;
}

std::string InvalidArgumentsText(const std::vector<std::string>& problems) {
  return "invalid arguments: " + base::Join(problems, "; ");
}

namespace detail {

// Each field is a name, a description, a required flag and its own schema. The result is always an
// object schema with additionalProperties false. With no fields it is
// {"type":"object","additionalProperties":false}.
json::Value RecordSchema(
    std::vector<std::tuple<std::string, std::string, bool, json::Value>> fields) {
  json::Value schema = TypeSchema("object");
  json::Value properties = json::Value::MakeOrderedObject();
  json::Value required = json::Value::MakeArray();
  for (auto& [name, description, is_required, field_schema] : fields) {
    // "type" first, then the description, then the rest of the schema.
    json::Value property = json::Value::MakeOrderedObject();
    if (field_schema.is_object()) {
      if (json::Value* t = field_schema.Find("type")) {
        // The type is moved out here, and the loop below skips the "type" key, so it appears only
        // once.
        property.Append("type", std::move(*t));
      }
    }
    if (!description.empty()) property.Append("description", description);
    if (field_schema.is_object()) {
      for (json::Member& m : field_schema.members()) {
        // The field schema's own description is always dropped: the given one replaces it, and an
        // empty given one leaves none.
        if (m.key != "type" && m.key != "description") {
          property.Append(m.key, std::move(m.value));
        }
      }
    }
    properties.Append(name, std::move(property));
    if (is_required) required.Push(name);
  }
  // Empty properties and required lists are left out rather than written empty.
  if (properties.size() > 0) schema.Append("properties", std::move(properties));
  if (required.size() > 0) schema.Append("required", std::move(required));
  schema.Append("additionalProperties", false);
  return schema;
}

}  // namespace detail
}  // namespace tervak::mcp
