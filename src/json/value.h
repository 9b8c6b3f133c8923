// json: the JSON layer everything rests on: a value type whose numbers keep
// their text, a strict reader, typed-record decoding and the canonical writer.
#ifndef TERVAK_JSON_VALUE_H_
#define TERVAK_JSON_VALUE_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/result.h"

namespace tervak::json {

enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };

// The JSON type name used in error messages: "null", "bool", "number",
// "string", "array", "object".
std::string_view KindName(Kind k);

struct Member;

// Value is one JSON value. Numbers are kept as their text, exactly as read
// or as formatted when made from a C++ number, so "0.50" stays "0.50".
//
// Objects keep their members in insertion order. A generic object (the
// default, and every object the reader makes) is written with its keys
// sorted by bytes; an ordered object (MakeOrderedObject, used for typed
// records) is written in insertion order.
class Value {
 public:
  Value();  // null
  Value(std::nullptr_t) : Value() {}  // NOLINT
  // Defined after Member is complete (vector<Member> needs it).
  Value(const Value&);
  Value(Value&&) noexcept;
  Value& operator=(const Value&);
  Value& operator=(Value&&) noexcept;
  ~Value();
  Value(bool b);              // NOLINT
  Value(const char* s);       // NOLINT
  Value(std::string s);       // NOLINT
  Value(std::string_view s);  // NOLINT
  // Integers and doubles become numbers (never bools).
  template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
  Value(T v);  // NOLINT
  Value(double v);  // NOLINT
  static Value Int(int64_t v);
  static Value Uint(uint64_t v);
  // A computed double, formatted as Go's encoder writes it. NaN and the
  // infinities make a number the writer refuses.
  static Value Double(double v);
  // A number from its literal text; the caller vouches that it is valid.
  static Value NumberText(std::string text);
  static Value MakeArray(std::vector<Value> items = {});
  static Value MakeObject();
  static Value MakeOrderedObject();

  Kind kind() const { return kind_; }
  bool is_null() const { return kind_ == Kind::kNull; }
  bool is_bool() const { return kind_ == Kind::kBool; }
  bool is_number() const { return kind_ == Kind::kNumber; }
  bool is_string() const { return kind_ == Kind::kString; }
  bool is_array() const { return kind_ == Kind::kArray; }
  bool is_object() const { return kind_ == Kind::kObject; }

  // Accessors; calling one on the wrong kind is a programming fault.
  bool as_bool() const { return bool_; }
  const std::string& as_string() const { return text_; }
  std::string& as_string() { return text_; }
  const std::string& number_text() const { return text_; }
  const std::vector<Value>& items() const { return items_; }
  std::vector<Value>& items() { return items_; }
  const std::vector<Member>& members() const { return members_; }
  std::vector<Member>& members() { return members_; }
  bool ordered() const { return ordered_; }
  void set_ordered(bool o) { ordered_ = o; }

  // Number conversions. ToInt64 accepts only integer literals (no fraction,
  // no exponent) within range; ToDouble accepts any finite literal.
  std::optional<int64_t> ToInt64() const;
  std::optional<double> ToDouble() const;

  // Object helpers (exact key match). Find returns nullptr when absent.
  const Value* Find(std::string_view key) const;
  Value* Find(std::string_view key);
  // Replaces the member's value in place, or appends a new member.
  Value& Set(std::string_view key, Value v);
  // Appends without looking for an existing key (for building records).
  Value& Append(std::string_view key, Value v);
  bool Erase(std::string_view key);
  // Array helper.
  Value& Push(Value v);

  size_t size() const;

  // Deep equality: same kind; numbers by their exact text; objects as sets
  // of members regardless of order.
  friend bool operator==(const Value& a, const Value& b);

 private:
  Kind kind_ = Kind::kNull;
  bool bool_ = false;
  bool ordered_ = false;
  std::string text_;  // string contents, or number text
  std::vector<Value> items_;
  std::vector<Member> members_;
};

struct Member {
  std::string key;
  Value value;
  friend bool operator==(const Member&, const Member&) = default;
};

inline Value::Value() = default;
inline Value::Value(const Value&) = default;
inline Value::Value(Value&&) noexcept = default;
inline Value& Value::operator=(const Value&) = default;
inline Value& Value::operator=(Value&&) noexcept = default;
inline Value::~Value() = default;
inline Value::Value(bool b) : kind_(Kind::kBool), bool_(b) {}
inline Value::Value(const char* s) : kind_(Kind::kString), text_(s) {}
inline Value::Value(std::string s) : kind_(Kind::kString), text_(std::move(s)) {}
inline Value::Value(std::string_view s) : kind_(Kind::kString), text_(s) {}
template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
inline Value::Value(T v) : kind_(Kind::kNumber), text_(std::to_string(v)) {}
inline Value::Value(double v) : Value(Double(v)) {}

// KeepMemberOrder marks every object in the tree as ordered, so the writer
// gives back the members in the order they were read (the document order)
// instead of sorting them.
void KeepMemberOrder(Value& v);

// FormatDouble writes a finite double as Go's encoding/json does: shortest
// round-trip digits, plain decimal when 1e-6 <= |x| < 1e21, otherwise
// exponent form with the exponent's leading zero dropped ("1e-7", "1e+21").
std::string FormatDouble(double v);

}  // namespace tervak::json

#endif  // TERVAK_JSON_VALUE_H_
