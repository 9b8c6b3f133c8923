#include "json/value.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace tervak::json {

std::string_view KindName(Kind k) {
  switch (k) {
    case Kind::kNull: return "null";
    case Kind::kBool: return "bool";
    case Kind::kNumber: return "number";
    case Kind::kString: return "string";
    case Kind::kArray: return "array";
    case Kind::kObject: return "object";
  }
  return "value";
}

std::string FormatDouble(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  const double abs = std::fabs(v);
  const bool exp = abs != 0 && (abs < 1e-6 || abs >= 1e21);
  char buf[64];
  if (!exp && abs >= 9007199254740992.0) {
    // From 2^53 on, fixed notation of the shortest digits prints the exact
    // binary value (1e23 as 99999999999999991611392); Go pads the shortest
    // digits with zeros instead.
    auto res = std::to_chars(buf, buf + sizeof buf, v,
                             std::chars_format::scientific);
    const std::string_view sci(buf, res.ptr - buf);
    const size_t e = sci.find('e');
    int exponent = 0;
    std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+'),
                    sci.data() + sci.size(), exponent);
    std::string out;
    for (char c : sci.substr(0, e)) {
      if (c != '.') out += c;
    }
    const size_t sign = v < 0 ? 1 : 0;
    out.append(static_cast<size_t>(exponent) + 1 + sign - out.size(), '0');
    return out;
  }
  auto res = std::to_chars(buf, buf + sizeof buf, v,
                           exp ? std::chars_format::scientific
                               : std::chars_format::fixed);
  std::string out(buf, res.ptr);
  if (exp) {
    // "1e-07" -> "1e-7", as Go's encoder cleans it.
    const size_t n = out.size();
    if (n >= 4 && out[n - 4] == 'e' && out[n - 3] == '-' && out[n - 2] == '0') {
      out.erase(n - 2, 1);
    }
  }
  return out;
}

void KeepMemberOrder(Value& v) {
  if (v.is_object()) {
    v.set_ordered(true);
    for (Member& m : v.members()) KeepMemberOrder(m.value);
  } else if (v.is_array()) {
    for (Value& item : v.items()) KeepMemberOrder(item);
  }
}

Value Value::Int(int64_t v) { return NumberText(std::to_string(v)); }
Value Value::Uint(uint64_t v) { return NumberText(std::to_string(v)); }
Value Value::Double(double v) { return NumberText(FormatDouble(v)); }

Value Value::NumberText(std::string text) {
  Value out;
  out.kind_ = Kind::kNumber;
  out.text_ = std::move(text);
  return out;
}

Value Value::MakeArray(std::vector<Value> items) {
  Value out;
  out.kind_ = Kind::kArray;
  out.items_ = std::move(items);
  return out;
}

Value Value::MakeObject() {
  Value out;
  out.kind_ = Kind::kObject;
  return out;
}

Value Value::MakeOrderedObject() {
  Value out = MakeObject();
  out.ordered_ = true;
  return out;
}

std::optional<int64_t> Value::ToInt64() const {
  if (kind_ != Kind::kNumber) return std::nullopt;
  int64_t v = 0;
  const char* first = text_.data();
  const char* last = first + text_.size();
  auto res = std::from_chars(first, last, v);
  if (res.ec != std::errc() || res.ptr != last) return std::nullopt;
  return v;
}

std::optional<double> Value::ToDouble() const {
  if (kind_ != Kind::kNumber) return std::nullopt;
  double v = 0;
  const char* first = text_.data();
  const char* last = first + text_.size();
  auto res = std::from_chars(first, last, v);
  if (res.ec == std::errc::result_out_of_range && res.ptr == last) {
    // Too small a magnitude reads as zero (keeping its sign), as a JSON
    // reader of doubles does; only overflow is out of range. strtod tells
    // the two apart (the program never changes the C locale).
    const double d = std::strtod(text_.c_str(), nullptr);
    if (std::isinf(d)) return std::nullopt;
    return std::signbit(d) ? -0.0 : 0.0;
  }
  if (res.ec != std::errc() || res.ptr != last || !std::isfinite(v)) {
    return std::nullopt;
  }
  return v;
}

const Value* Value::Find(std::string_view key) const {
  for (const Member& m : members_) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}

Value* Value::Find(std::string_view key) {
  for (Member& m : members_) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}

Value& Value::Set(std::string_view key, Value v) {
  if (Value* existing = Find(key)) {
    *existing = std::move(v);
    return *existing;
  }
  return Append(key, std::move(v));
}

Value& Value::Append(std::string_view key, Value v) {
  kind_ = Kind::kObject;
  members_.push_back(Member{std::string(key), std::move(v)});
  return members_.back().value;
}

bool Value::Erase(std::string_view key) {
  for (auto it = members_.begin(); it != members_.end(); ++it) {
    if (it->key == key) {
      members_.erase(it);
      return true;
    }
  }
  return false;
}

Value& Value::Push(Value v) {
  kind_ = Kind::kArray;
  items_.push_back(std::move(v));
  return items_.back();
}

size_t Value::size() const {
  if (kind_ == Kind::kArray) return items_.size();
  if (kind_ == Kind::kObject) return members_.size();
  return 0;
}

bool operator==(const Value& a, const Value& b) {
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case Kind::kNull: return true;
    case Kind::kBool: return a.bool_ == b.bool_;
    case Kind::kNumber:
    case Kind::kString: return a.text_ == b.text_;
    case Kind::kArray: return a.items_ == b.items_;
    case Kind::kObject: {
      if (a.members_.size() != b.members_.size()) return false;
      for (const Member& m : a.members_) {
        const Value* other = b.Find(m.key);
        if (other == nullptr || !(*other == m.value)) return false;
      }
      return true;
    }
  }
  return false;
}

}  // namespace tervak::json
