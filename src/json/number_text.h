// json: what a number text says of itself, told from its bytes alone.
#ifndef TERVAK_JSON_NUMBER_TEXT_H_
#define TERVAK_JSON_NUMBER_TEXT_H_

#include <cstddef>
#include <string_view>

namespace tervak::json {

// A plain integer of at most 15 digits without a leading zero: exact as a
// double, and the text FormatDouble writes for it.
inline bool IsExactIntegerText(std::string_view s) {
  size_t i = s.empty() || s[0] != '-' ? 0 : 1;
  const size_t digits = s.size() - i;
  if (digits == 0 || digits > 15) return false;
  if (s[i] == '0' && digits > 1) return false;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  return true;
}

// Whether a number text is the one FormatDouble would write for its value:
// plain decimal without superfluous zeros, of at most 15 significant digits
// (which every double keeps, so no shorter text reads back as the same
// value), and not small enough for exponent form.
inline bool IsShortestNumberText(std::string_view t) {
  size_t i = t.starts_with('-') ? 1 : 0;
  const size_t int_start = i;
  while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
  const size_t int_digits = i - int_start;
  if (int_digits == 0 || (int_digits > 1 && t[int_start] == '0')) return false;
  const bool int_zero = t[int_start] == '0';
  size_t significant = int_zero ? 0 : int_digits;
  if (i == t.size()) return significant <= 15;
  if (t[i] != '.') return false;
  const size_t frac_start = ++i;
  while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
  if (i != t.size() || i == frac_start || t.back() == '0') return false;
  size_t lead = 0;
  if (int_zero) {
    while (t[frac_start + lead] == '0') ++lead;
    if (lead >= 6) return false;  // below 1e-6: exponent form
  }
  significant += i - frac_start - lead;
  return significant <= 15;
}

// The end of the JSON number, -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?,
// that starts at s[i], the longest one there, or npos when none does or
// the reader would refuse it: short of the exponents it refuses as
// overflowing, the number has an exponent of at most nine digits past
// their leading zeros and is under 2^30 bytes (the reader adds the
// exponent and the count of digits in an int).
inline size_t ReadNumberEnd(std::string_view s, size_t i) {
  constexpr size_t npos = std::string_view::npos;
  const size_t start = i;
  auto digits = [&s, &i] {
    const size_t from = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i - from;
  };
  if (i < s.size() && s[i] == '-') ++i;
  const size_t int_start = i;
  const size_t int_digits = digits();
  if (int_digits == 0) return npos;
  // A leading zero is the whole integer part.
  if (int_digits > 1 && s[int_start] == '0') i = int_start + 1;
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (digits() == 0) return npos;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    const size_t exponent_start = i;
    while (i < s.size() && s[i] == '0') ++i;
    if (digits() > 9 || i == exponent_start) return npos;
  }
  return i - start < (size_t{1} << 30) ? i : npos;
}

// Whether a number text is one JSON number that the reader reads (see
// ReadNumberEnd).
inline bool IsReadNumberText(std::string_view t) { return ReadNumberEnd(t, 0) == t.size(); }

// Whether a number text has a fraction or an exponent: a plain loop, since
// find_first_of searches its set once per character.
inline bool HasFractionOrExponent(std::string_view t) {
  for (char c : t) {
    if (c == '.' || c == 'e' || c == 'E') return true;
  }
  return false;
}

}  // namespace tervak::json

#endif  // TERVAK_JSON_NUMBER_TEXT_H_
