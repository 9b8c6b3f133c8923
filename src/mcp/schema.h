// mcp: typed tool inputs. One descriptor per input record gives the input
// schema, the validation of a call's arguments before the handler runs,
// and the decoding of the arguments into the record.
//
// A record describes its fields with a free function found by argument-
// dependent lookup, declared in the record's own namespace:
//
//   struct GetThingInput {
//     std::string instance_id;
//     std::vector<std::string> products;
//     int64_t expected_revision = 0;
//     json::Value document;  // any JSON value
//   };
//   inline std::vector<mcp::FieldSpec<GetThingInput>> McpFields(
//       const GetThingInput*) {
//     using mcp::Field;
//     return {
//         Field("instanceId", &GetThingInput::instance_id,
//               "live instance ID", mcp::kOmitEmpty),
//         Field("products", &GetThingInput::products, "product filter",
//               mcp::kOmitEmpty),
//         Field("expectedRevision", &GetThingInput::expected_revision,
//               "latest revision", mcp::kRequired),
//         Field("json", &GetThingInput::document, "complete document",
//               mcp::kRequired).WithSchema(mcp::ObjectSchema()),
//     };
//   }
//
// Schema rules: a key is required exactly when it is kRequired (not
// omitted when empty). Field types map to JSON Schema types: std::string
// "string", bool "boolean", integers "integer", double "number",
// json::Value any value ({}; WithSchema narrows it), std::vector ["null",
// "array"] with items, std::optional<T> T's type plus "null" (so an optional
// text accepts null), std::map<std::string, T> an object of T, and a record
// with McpFields an object of its fields. Every record's schema has
// "additionalProperties": false, so undeclared keys are refused at every
// level. Properties keep the declaration order. Records may nest but not
// recursively.
#ifndef TERVAK_MCP_SCHEMA_H_
#define TERVAK_MCP_SCHEMA_H_

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/result.h"
#include "json/record.h"
#include "json/value.h"

namespace tervak::mcp {

enum class Requirement { kRequired, kOmitEmpty };
inline constexpr Requirement kRequired = Requirement::kRequired;
inline constexpr Requirement kOmitEmpty = Requirement::kOmitEmpty;

// {"type": "object"}: a free JSON object, for json::Value fields.
json::Value ObjectSchema();
// {"type": name}.
json::Value TypeSchema(std::string_view name);
// The schema with "null" added to its "type" (a schema without a type is
// returned unchanged, since it already accepts null).
json::Value AllowNull(json::Value schema);

// Validates `value` against the subset of JSON Schema that the descriptors
// produce: type (one name or a list; "integer" is a number with no
// fraction), properties, required, additionalProperties (false or a
// schema), items and enum. Returns one problem per violation, each naming
// its path ("expectedRevisions.cordane", "products[1]"), in document order;
// empty when the value conforms.
std::vector<std::string> ValidateSchema(const json::Value& schema, const json::Value& value);

// The text of a tool result for arguments that fail their schema:
// "invalid arguments: " and the problems joined by "; ".
std::string InvalidArgumentsText(const std::vector<std::string>& problems);

template <class R>
struct FieldSpec;

namespace detail {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsStringMap : std::false_type {};
template <class T, class C, class A>
struct IsStringMap<std::map<std::string, T, C, A>> : std::true_type {};

}  // namespace detail

// A record type: one with McpFields found by argument-dependent lookup.
template <class T>
concept Record = requires(const T* p) {
  { McpFields(p) } -> std::same_as<std::vector<FieldSpec<T>>>;
};

// SchemaFor<T>::Get() is the JSON Schema of a field of type T.
template <class T>
struct SchemaFor;  // no schema for this type: give the field WithSchema

template <>
struct SchemaFor<std::string> {
  static json::Value Get() { return TypeSchema("string"); }
};
template <>
struct SchemaFor<bool> {
  static json::Value Get() { return TypeSchema("boolean"); }
};
template <>
struct SchemaFor<int64_t> {
  static json::Value Get() { return TypeSchema("integer"); }
};
template <>
struct SchemaFor<int> {
  static json::Value Get() { return TypeSchema("integer"); }
};
template <>
struct SchemaFor<double> {
  static json::Value Get() { return TypeSchema("number"); }
};
template <>
struct SchemaFor<json::Value> {
  static json::Value Get() { return json::Value::MakeOrderedObject(); }
};
template <class T>
struct SchemaFor<std::optional<T>> {
  static json::Value Get() { return AllowNull(SchemaFor<T>::Get()); }
};
template <class T>
struct SchemaFor<std::vector<T>> {
  static json::Value Get() {
    json::Value s = json::Value::MakeOrderedObject();
    json::Value types = json::Value::MakeArray();
    types.Push("null");
    types.Push("array");
    s.Append("type", std::move(types));
    s.Append("items", SchemaFor<T>::Get());
    return s;
  }
};
template <class T>
struct SchemaFor<std::map<std::string, T>> {
  static json::Value Get() {
    json::Value s = TypeSchema("object");
    s.Append("additionalProperties", SchemaFor<T>::Get());
    return s;
  }
};

template <Record R>
class RecordDescriptor;

template <Record T>
struct SchemaFor<T> {
  static json::Value Get() { return RecordDescriptor<T>::Get().schema().Clone(); }
};

// Decodes an already validated value into a field of type T: records
// through their descriptor, optional/vector/map element by element, other
// types by json::DecodeInto. Fails only where the schema cannot tell, such
// as an integer beyond the field's range.
template <class T>
base::Status DecodeField(const json::Value& v, const std::string& path, T* out) {
  if constexpr (Record<T>) {
    return RecordDescriptor<T>::Get().Decode(v, path, out);
  } else if constexpr (detail::IsOptional<T>::value) {
    if (v.is_null()) {
      out->reset();
      return base::Ok();
    }
    typename T::value_type tmp{};
    TRY(DecodeField(v, path, &tmp));
    *out = std::move(tmp);
    return base::Ok();
  } else if constexpr (detail::IsVector<T>::value) {
    out->clear();
    if (v.is_null()) return base::Ok();
    if (!v.is_array()) return json::TypeMismatch(v, path, "array");
    out->resize(v.items().size());
    for (size_t i = 0; i < v.items().size(); ++i) {
      TRY(DecodeField(v.items()[i], json::IndexPath(path, i), &(*out)[i]));
    }
    return base::Ok();
  } else if constexpr (detail::IsStringMap<T>::value) {
    out->clear();
    if (v.is_null()) return base::Ok();
    if (!v.is_object()) return json::TypeMismatch(v, path, "object");
    for (const json::Member& m : v.members()) {
      typename T::mapped_type tmp{};
      TRY(DecodeField(m.value, json::ChildPath(path, m.key), &tmp));
      (*out)[m.key] = std::move(tmp);
    }
    return base::Ok();
  } else {
    return json::DecodeInto(v, json::DecodeOptions{.strict = true}, path, out);
  }
}

// The same from a value the caller gives up: json::Value fields and texts
// are moved out of it rather than copied, at every level.
template <class T>
base::Status DecodeField(json::Value&& v, const std::string& path, T* out) {
  if constexpr (Record<T>) {
    return RecordDescriptor<T>::Get().Decode(std::move(v), path, out);
  } else if constexpr (std::is_same_v<T, json::Value>) {
    *out = std::move(v);
    return base::Ok();
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!v.is_string()) return DecodeField(std::as_const(v), path, out);
    *out = v.TakeString();
    return base::Ok();
  } else if constexpr (detail::IsOptional<T>::value) {
    if (v.is_null()) {
      out->reset();
      return base::Ok();
    }
    typename T::value_type tmp{};
    TRY(DecodeField(std::move(v), path, &tmp));
    *out = std::move(tmp);
    return base::Ok();
  } else if constexpr (detail::IsVector<T>::value) {
    out->clear();
    if (v.is_null()) return base::Ok();
    if (!v.is_array()) return json::TypeMismatch(v, path, "array");
    out->resize(v.items().size());
    for (size_t i = 0; i < v.items().size(); ++i) {
      TRY(DecodeField(std::move(v.items()[i]), json::IndexPath(path, i), &(*out)[i]));
    }
    return base::Ok();
  } else if constexpr (detail::IsStringMap<T>::value) {
    out->clear();
    if (v.is_null()) return base::Ok();
    if (!v.is_object()) return json::TypeMismatch(v, path, "object");
    for (json::Member& m : v.members()) {
      typename T::mapped_type tmp{};
      TRY(DecodeField(std::move(m.value), json::ChildPath(path, m.key), &tmp));
      (*out)[std::move(m.key)] = std::move(tmp);
    }
    return base::Ok();
  } else {
    // Numbers and booleans: nothing to move.
    return DecodeField(std::as_const(v), path, out);
  }
}

// One field of record R: its JSON key, description, whether it is
// required, its schema and how to decode it.
template <class R>
struct FieldSpec {
  FieldSpec() = default;
  // Fields are listed in initializer lists, which copy; a copy clones the
  // field's schema, which is small and copied once per record type.
  FieldSpec(const FieldSpec& other)
      : name(other.name),
        description(other.description),
        required(other.required),
        schema(other.schema.Clone()),
        decode(other.decode),
        take(other.take) {}
  FieldSpec& operator=(const FieldSpec& other) {
    if (this != &other) *this = FieldSpec(other);
    return *this;
  }
  FieldSpec(FieldSpec&&) = default;
  FieldSpec& operator=(FieldSpec&&) = default;

  std::string name;
  std::string description;
  bool required = false;
  json::Value schema;
  std::function<base::Status(const json::Value&, const std::string&, R*)> decode;
  // The same from a value given up (see DecodeField); may be empty, and
  // then `decode` is used.
  std::function<base::Status(json::Value&&, const std::string&, R*)> take;

  // The same field with another schema (for a json::Value that must be an
  // object, an enum of texts, and the like).
  FieldSpec WithSchema(json::Value s) && {
    schema = std::move(s);
    return std::move(*this);
  }
};

// Field("jsonKey", &Record::member, "description", kRequired|kOmitEmpty).
template <class R, class M>
FieldSpec<R> Field(std::string_view name, M R::*member, std::string_view description,
                   Requirement requirement) {
  FieldSpec<R> f;
  f.name = std::string(name);
  f.description = std::string(description);
  f.required = requirement == kRequired;
  f.schema = SchemaFor<M>::Get();
  f.decode = [member](const json::Value& v, const std::string& path, R* out) {
    return DecodeField(v, path, &(out->*member));
  };
  f.take = [member](json::Value&& v, const std::string& path, R* out) {
    return DecodeField(std::move(v), path, &(out->*member));
  };
  return f;
}

namespace detail {
// The object schema of a list of fields; their schemas are moved into it.
json::Value RecordSchema(
    std::vector<std::tuple<std::string, std::string, bool, json::Value>> fields);
}  // namespace detail

// The descriptor of record R, built once from McpFields on first use.
template <Record R>
class RecordDescriptor {
 public:
  static const RecordDescriptor& Get() {
    static const RecordDescriptor d(McpFields(static_cast<const R*>(nullptr)));
    return d;
  }

  const json::Value& schema() const { return schema_; }
  const std::vector<FieldSpec<R>>& fields() const { return fields_; }

  // Decodes a validated object: each declared key that is present is
  // decoded into its field (exact key match); absent keys leave the field
  // as it is. `path` names the record in errors ("" at the top).
  base::Status Decode(const json::Value& v, const std::string& path, R* out) const {
    if (v.is_null()) return base::Ok();
    if (!v.is_object()) return json::TypeMismatch(v, path, "object");
    for (const FieldSpec<R>& f : fields_) {
      const json::Value* member = v.Find(f.name);
      if (member == nullptr) continue;
      TRY(f.decode(*member, json::ChildPath(path, f.name), out));
    }
    return base::Ok();
  }
  // The same, moving the fields' values out of `v`.
  base::Status Decode(json::Value&& v, const std::string& path, R* out) const {
    if (v.is_null()) return base::Ok();
    if (!v.is_object()) return json::TypeMismatch(v, path, "object");
    for (const FieldSpec<R>& f : fields_) {
      json::Value* member = v.Find(f.name);
      if (member == nullptr) continue;
      std::string at = json::ChildPath(path, f.name);
      TRY(f.take ? f.take(std::move(*member), at, out) : f.decode(*member, at, out));
    }
    return base::Ok();
  }

 private:
  explicit RecordDescriptor(std::vector<FieldSpec<R>> fields) : fields_(std::move(fields)) {
    std::vector<std::tuple<std::string, std::string, bool, json::Value>> rows;
    rows.reserve(fields_.size());
    for (const FieldSpec<R>& f : fields_) {
      rows.emplace_back(f.name, f.description, f.required, f.schema.Clone());
    }
    schema_ = detail::RecordSchema(std::move(rows));
  }

  std::vector<FieldSpec<R>> fields_;
  json::Value schema_;
};

// The input schema of record R.
template <Record R>
const json::Value& InputSchemaOf() {
  return RecordDescriptor<R>::Get().schema();
}

// Validates `arguments` against R's schema and decodes them. The error's
// text is what the tool result shows: "invalid arguments: ..." naming each
// offending field.
template <Record R>
base::Result<R> DecodeArguments(const json::Value& arguments) {
  std::vector<std::string> problems = ValidateSchema(InputSchemaOf<R>(), arguments);
  if (!problems.empty()) return base::Error(InvalidArgumentsText(problems));
  R out{};
  base::Status st = RecordDescriptor<R>::Get().Decode(arguments, "", &out);
  if (!st.ok()) return base::Error(InvalidArgumentsText({st.error().text()}));
  return out;
}
// The same, moving the values out of `arguments`.
template <Record R>
base::Result<R> DecodeArguments(json::Value&& arguments) {
  std::vector<std::string> problems = ValidateSchema(InputSchemaOf<R>(), arguments);
  if (!problems.empty()) return base::Error(InvalidArgumentsText(problems));
  R out{};
  base::Status st = RecordDescriptor<R>::Get().Decode(std::move(arguments), "", &out);
  if (!st.ok()) return base::Error(InvalidArgumentsText({st.error().text()}));
  return out;
}

}  // namespace tervak::mcp

#endif  // TERVAK_MCP_SCHEMA_H_
