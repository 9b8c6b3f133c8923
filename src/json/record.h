// json: typed-record decoding. Keys match fields without regard to case (an
// exact match wins), a later duplicate wins, null leaves a field as it is,
// and every mismatch names the field's path.
#ifndef TERVAK_JSON_RECORD_H_
#define TERVAK_JSON_RECORD_H_

#include <cstdint>
#include <initializer_list>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/result.h"
#include "base/time.h"
#include "json/value.h"

namespace tervak::json {

struct DecodeOptions {
  // Strict decoding refuses keys the record does not declare.
  bool strict = true;
};

// Path helpers: "a", "a.b", "a.b[2]".
std::string ChildPath(std::string_view path, std::string_view key);
std::string IndexPath(std::string_view path, size_t index);

// A path buffer for one level of a decode, lent by the thread: the next
// decode at the same level reuses its storage, so that decoding a large
// document does not allocate a path per element. Scoped; nests.
class PathScratch {
 public:
  PathScratch();
  ~PathScratch();
  PathScratch(const PathScratch&) = delete;
  PathScratch& operator=(const PathScratch&) = delete;
  std::string& text() { return *text_; }
  // `path` then "[index]", as IndexPath writes it, into the buffer.
  const std::string& Index(std::string_view path, size_t index);
  // `path` then ".key" (just `key` for an empty path), as ChildPath writes
  // it, into the buffer.
  const std::string& Child(std::string_view path, std::string_view key);

 private:
  std::string* text_;
};

// The error of a value whose JSON type does not fit the field:
// "json: cannot unmarshal <what> into field <path> of type <type>", where
// <what> is the JSON type ("number 1.5" for numbers; a raw value's is that
// of the text it holds or stands for).
base::Error TypeMismatch(const Value& v, std::string_view path, std::string_view type);

// Decoders for the built-in field types. A user record declares
//   base::Status DecodeInto(const Value&, const DecodeOptions&,
//                           const std::string& path, MyRecord*);
// in its own namespace, usually as a call to DecodeObject.
base::Status DecodeInto(const Value& v, const DecodeOptions& o, const std::string& path,
                        std::string* out);
base::Status DecodeInto(const Value& v, const DecodeOptions& o, const std::string& path, bool* out);
base::Status DecodeInto(const Value& v, const DecodeOptions& o, const std::string& path,
                        double* out);
base::Status DecodeInto(const Value& v, const DecodeOptions& o, const std::string& path,
                        Value* out);
// A member kept as JSON text instead of decoded: a raw span gives where
// its text lies in the bytes read (the caller takes it from them), a raw
// text its text, and any other value its compact writing with its members
// in the order read (a null gives "null"). Absent, it stays as it is.
struct RawMember {
  bool present = false;
  std::optional<Value::Span> span;
  std::string text;
};
base::Status DecodeInto(const Value& v, const DecodeOptions& o, const std::string& path,
                        RawMember* out);
// Integers are read exactly from their text, never through a double.
base::Status DecodeInt(const Value& v, const std::string& path, int64_t min, int64_t max,
                       std::string_view type, int64_t* out);
base::Status DecodeInto(const Value& v, const DecodeOptions& o, const std::string& path,
                        int64_t* out);
base::Status DecodeInto(const Value& v, const DecodeOptions& o, const std::string& path, int* out);
// A time from its RFC 3339 text (base::ParseRFC3339). A text it refuses fails with
// "json: field <path>: " and its error.
base::Status DecodeInto(const Value& v, const DecodeOptions& o, const std::string& path,
                        base::TimePoint* out);

// optional<T>: null (or absence) is nullopt; anything else decodes into T.
template <class T>
base::Status DecodeInto(const Value& v, const DecodeOptions& o, const std::string& path,
                        std::optional<T>* out) {
  if (v.is_null()) {
    out->reset();
    return base::Ok();
  }
  T tmp{};
  if (out->has_value()) tmp = **out;
  TRY(DecodeInto(v, o, path, &tmp));
  *out = std::move(tmp);
  return base::Ok();
}

// vector<T>: null leaves it as it is (Go sets nil; callers treat empty and
// absent alike); an array replaces it.
template <class T>
base::Status DecodeInto(const Value& v, const DecodeOptions& o, const std::string& path,
                        std::vector<T>* out) {
  if (v.is_null()) {
    out->clear();
    return base::Ok();
  }
  if (!v.is_array()) return TypeMismatch(v, path, "array");
  std::vector<T> result;
  result.resize(v.items().size());
  PathScratch item_path;
  for (size_t i = 0; i < v.items().size(); ++i) {
    TRY(DecodeInto(v.items()[i], o, item_path.Index(path, i), &result[i]));
  }
  *out = std::move(result);
  return base::Ok();
}

// map<string, T>: an object's members by exact key.
template <class T>
base::Status DecodeInto(const Value& v, const DecodeOptions& o, const std::string& path,
                        std::map<std::string, T>* out) {
  if (v.is_null()) {
    out->clear();
    return base::Ok();
  }
  if (!v.is_object()) return TypeMismatch(v, path, "object");
  PathScratch member_path;
  for (const Member& m : v.members()) {
    T tmp{};
    TRY(DecodeInto(m.value, o, member_path.Child(path, m.key), &tmp));
    (*out)[m.key] = std::move(tmp);
  }
  return base::Ok();
}

// FieldRef binds a JSON name to a destination, type-erased without
// allocating.
struct FieldRef {
  using Thunk = base::Status (*)(const Value&, const DecodeOptions&, const std::string&, void*);
  std::string_view name;
  void* target;
  Thunk decode;
  // Set to true when the key was present (null included); may be null.
  bool* seen = nullptr;

  template <class T>
  FieldRef(std::string_view n, T* t, bool* seen_flag = nullptr)
      : name(n), target(t), decode(&DecodeThunk<T>), seen(seen_flag) {}

 private:
  template <class T>
  static base::Status DecodeThunk(const Value& v, const DecodeOptions& o, const std::string& path,
                                  void* t) {
    return DecodeInto(v, o, path, static_cast<T*>(t));
  }
};

// DecodeObject decodes an object's members into the fields, in the
// document's key order. null for the whole record leaves it as it is.
// Errors: a non-object ("cannot unmarshal array into field ... of type
// object"), an undeclared key in strict mode ("json: unknown field "k""
// with " in <path>" when not at the root), and the first field error.
base::Status DecodeObject(const Value& v, const DecodeOptions& o, const std::string& path,
                          std::span<const FieldRef> fields);
inline base::Status DecodeObject(const Value& v, const DecodeOptions& o, const std::string& path,
                                 std::initializer_list<FieldRef> fields) {
  return DecodeObject(v, o, path, std::span<const FieldRef>(fields.begin(), fields.size()));
}

// Decodes a whole value into a record, for the top level.
template <class T>
base::Status Decode(const Value& v, T* out, DecodeOptions o = {}) {
  return DecodeInto(v, o, std::string(), out);
}

}  // namespace tervak::json

#endif  // TERVAK_JSON_RECORD_H_
