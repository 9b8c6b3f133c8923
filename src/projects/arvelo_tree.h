// projects: helpers the Arvelo pipeline shares for walking a document as a
// generic JSON tree: problem paths, Section and Pattern iteration, numbers.
#ifndef TERVAK_PROJECTS_ARVELO_TREE_H_
#define TERVAK_PROJECTS_ARVELO_TREE_H_

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json/number_text.h"
#include "json/value.h"

namespace tervak::projects::arvelo_tree {

inline constexpr std::string_view kPrefix = "arvelo";

// "arvelo.<key>".
inline std::string TopPath(std::string_view key) {
  std::string out(kPrefix);
  out += '.';
  out += key;
  return out;
}

// "<path>.<key>".
inline std::string Field(std::string_view path, std::string_view key) {
  std::string out;
  out.reserve(path.size() + 1 + key.size());
  out += path;
  out += '.';
  out += key;
  return out;
}

// "<path>[<index>]".
inline std::string Index(std::string_view path, size_t index) {
  std::string out(path);
  out += '[';
  out += std::to_string(index);
  out += ']';
  return out;
}

// "<path>.<key>[<index>]".
inline std::string Element(std::string_view path, std::string_view key, size_t index) {
  return Index(Field(path, key), index);
}

inline std::string SectionPath(size_t i) { return Element(kPrefix, "sections", i); }

inline std::string PatternPath(std::string_view section_path, size_t j) {
  return Element(section_path, "sequence", j);
}

// A number's value as Value::ToInt64 gives it, false where that gives
// nullopt. The plain integers of up to 18 digits that nearly every field
// holds are read here, inline, without a call that returns an optional.
inline bool ReadInt64(const json::Value& v, int64_t* out) {
  if (!v.is_number()) return false;
  const std::string_view t = v.number_text();
  const size_t sign = !t.empty() && t[0] == '-' ? 1 : 0;
  if (t.size() > sign && t.size() - sign <= 18) {
    int64_t n = 0;
    size_t i = sign;
    for (; i < t.size(); ++i) {
      const unsigned digit = static_cast<unsigned char>(t[i]) - unsigned{'0'};
      if (digit > 9) break;
      n = n * 10 + digit;
    }
    if (i == t.size()) {
      *out = sign != 0 ? -n : n;
      return true;
    }
  }
  const std::optional<int64_t> n = v.ToInt64();
  if (!n) return false;
  *out = *n;
  return true;
}

// A number's value as Value::ToDouble gives it, false where that gives
// nullopt. A plain decimal text (-?(0|[1-9][0-9]*)(.[0-9]+)?) of at most 15
// digits is an integer below 2^53 over a power of ten up to 10^15, both
// exact, so one division rounds as a correct reading does; such texts are
// read here, inline, and every other one by ToDouble.
inline bool ReadDouble(const json::Value& v, double* out) {
  static constexpr double kPow10[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                      1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
  if (!v.is_number()) return false;
  const std::string_view t = v.number_text();
  const size_t n = t.size();
  size_t i = !t.empty() && t[0] == '-' ? 1 : 0;
  const bool negative = i == 1;
  // A first digit, not a zero followed by another digit.
  if (i < n && t[i] >= '0' && t[i] <= '9' &&
      !(t[i] == '0' && i + 1 < n && t[i + 1] >= '0' && t[i + 1] <= '9')) {
    uint64_t mantissa = 0;
    size_t digits = 0;
    for (; i < n && t[i] >= '0' && t[i] <= '9'; ++i, ++digits) {
      mantissa = mantissa * 10 + static_cast<uint64_t>(t[i] - '0');
    }
    size_t fraction = 0;
    if (i + 1 < n && t[i] == '.') {
      for (++i; i < n && t[i] >= '0' && t[i] <= '9'; ++i, ++fraction) {
        mantissa = mantissa * 10 + static_cast<uint64_t>(t[i] - '0');
      }
    }
    if (i == n && digits + fraction <= 15) {
      // An integer needs no division (by one): the same value.
      const double whole = static_cast<double>(mantissa);
      const double d = fraction == 0 ? whole : whole / kPow10[fraction];
      *out = negative ? -d : d;
      return true;
    }
  }
  const std::optional<double> d = v.ToDouble();
  if (!d) return false;
  *out = *d;
  return true;
}

// The value of a finite JSON number; nullopt for anything else.
inline std::optional<double> NumberOf(const json::Value* v) {
  if (v == nullptr || !v->is_number()) return std::nullopt;
  return v->ToDouble();
}

inline bool IsWhole(double d) { return std::isfinite(d) && d == std::trunc(d); }

using json::HasFractionOrExponent;
using json::IsShortestNumberText;

// Plain integer text of at most 15 digits: whole and finite without
// reading it as a double.
inline bool IsSmallIntegerText(std::string_view t) {
  const size_t sign = t.starts_with('-') ? 1 : 0;
  if (t.size() == sign || t.size() - sign > 15) return false;
  for (size_t i = sign; i < t.size(); ++i) {
    if (t[i] < '0' || t[i] > '9') return false;
  }
  return true;
}

// A JSON number that fits a double. Without an exponent, a text this short
// always does.
inline bool IsFiniteNumber(const json::Value* v) {
  if (v == nullptr || !v->is_number()) return false;
  const std::string_view t = v->number_text();
  if (t.size() < 300) {
    bool exponent = false;
    for (char c : t) exponent |= (c == 'e' || c == 'E');
    if (!exponent) return true;
  }
  return v->ToDouble().has_value();
}

inline bool IsWholeNumber(const json::Value* v) {
  if (v == nullptr || !v->is_number()) return false;
  if (IsSmallIntegerText(v->number_text())) return true;
  std::optional<double> d = v->ToDouble();
  return d && IsWhole(*d);
}

inline bool IsNumberZero(const json::Value* v) {
  if (v == nullptr || !v->is_number()) return false;
  const std::string_view t = v->number_text();
  if (t == "0" || t == "-0") return true;
  std::optional<double> d = v->ToDouble();
  return d && *d == 0;
}

// A member that is present and not null.
inline bool Present(const json::Value& object, std::string_view key) {
  const json::Value* v = object.Find(key);
  return v != nullptr && !v->is_null();
}

// Calls fn(section, S) for every Section of the document that is an object,
// in order, and stops when fn returns false. Returns false when stopped.
template <class Fn>
bool ForEachSection(json::Value& document, Fn&& fn) {
  json::Value* sections = document.Find("sections");
  if (sections == nullptr || !sections->is_array()) return true;
  auto& items = sections->items();
  for (size_t i = 0; i < items.size(); ++i) {
    if (!items[i].is_object()) continue;
    if (!fn(items[i], SectionPath(i))) return false;
  }
  return true;
}

// Calls fn(pattern, P) for every Pattern of the Section's `sequence` that is
// an object, in order, and stops when fn returns false.
template <class Fn>
bool ForEachPattern(json::Value& section, const std::string& section_path, Fn&& fn) {
  json::Value* sequence = section.Find("sequence");
  if (sequence == nullptr || !sequence->is_array()) return true;
  auto& items = sequence->items();
  for (size_t j = 0; j < items.size(); ++j) {
    if (!items[j].is_object()) continue;
    if (!fn(items[j], PatternPath(section_path, j))) return false;
  }
  return true;
}

// Both walks together: fn(pattern, P) for every object Pattern of every
// object Section.
template <class Fn>
bool ForEachSectionPattern(json::Value& document, Fn&& fn) {
  return ForEachSection(document, [&](json::Value& section, const std::string& s) {
    return ForEachPattern(section, s, fn);
  });
}

}  // namespace tervak::projects::arvelo_tree

#endif  // TERVAK_PROJECTS_ARVELO_TREE_H_
