// json: the one home of number text: the shortest decimal form of a double,
// integer and decimal reading, and what a number text says of itself.
#ifndef TERVAK_JSON_NUMBER_TEXT_H_
#define TERVAK_JSON_NUMBER_TEXT_H_

#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "json/value.h"

namespace tervak::json {

// ---------------------------------------------------------------------------
// The shortest form.

// FormatDouble writes a finite double as Go's encoding/json does: shortest
// round-trip digits, plain decimal when 1e-6 <= |x| < 1e21, otherwise
// exponent form with the exponent's leading zero dropped ("1e-7", "1e+21");
// -0 as "-0". NaN and the infinities give "NaN", "+Inf" and "-Inf", texts
// the writer refuses. No text it writes is longer than 32 bytes.
std::string FormatDouble(double v);

// Appends the decimal text of `v`, as std::to_string writes it.
inline void AppendInteger(std::string& out, int64_t v) {
  // Most numbers a record holds are small (chances, counts, indexes).
  if (v >= 0 && v < 100) {
    if (v >= 10) out += static_cast<char>('0' + v / 10);
    out += static_cast<char>('0' + v % 10);
    return;
  }
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

// The small-integer test: a plain integer, -?(0|[1-9][0-9]*), of at most 15
// digits ("-0" included). Such a text is exact as a double and is the text
// FormatDouble writes for it; a leading zero ("007") is refused, as JSON
// has none.
inline bool IsSmallIntegerText(std::string_view s) {
  size_t i = s.empty() || s[0] != '-' ? 0 : 1;
  const size_t digits = s.size() - i;
  if (digits - 1 >= 15) return false;  // none (wrapping round), or too many
  if (s[i] == '0') return digits == 1;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  return true;
}

// Whether a number text is the one FormatDouble would write for its value,
// told from the text alone: plain decimal without superfluous zeros, of at
// most 15 significant digits (which every double keeps, so no shorter text
// reads back as the same value), and not small enough for exponent form.
// False for some texts FormatDouble does write (longer ones, exponent
// forms); IsFormattedNumberText answers for every text.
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

// Whether `text` is exactly what FormatDouble writes for the double it
// reads as (ReadDouble): false for a text ReadDouble refuses, and for
// every text that only reads as a double ("1.50", "1e2", "+1", "1.",
// "1e-400").
bool IsFormattedNumberText(std::string_view text);

// Whether a number text has a fraction or an exponent: a plain loop, since
// find_first_of searches its set once per character.
inline bool HasFractionOrExponent(std::string_view t) {
  for (char c : t) {
    if (c == '.' || c == 'e' || c == 'E') return true;
  }
  return false;
}

// What ToShortestNumber does with an integer text (one without ".", "e"
// or "E").
enum class IntegerText : uint8_t {
  // Kept as written, every digit: JSON's own integers, as this program's
  // writer and decoders take them.
  kAsWritten,
  // Read as a double like any other number, as a decoder into doubles (a
  // plugin's) reads it: "12345678901234567890" becomes
  // "12345678901234567000".
  kAsDouble,
};

namespace number_text_internal {
bool ToShortestNumberSlowly(Value& number, IntegerText integers);
}  // namespace number_text_internal

// Puts the number value `number`, whose text is one the reader reads, in
// the form FormatDouble writes for the double it reads as (ReadDouble):
// "1.50" becomes "1.5", "1e0" "1", "-0.0" "-0"; an integer text as
// `integers` says. A text already in that form is left as it is. False, and
// `number` unchanged, for a number beyond the double range; true for any
// other kind of value, which is left alone. Most texts are their shortest
// form already, which is told inline from the text alone.
inline bool ToShortestNumber(Value& number, IntegerText integers) {
  if (!number.is_number() || IsShortestNumberText(number.number_text())) return true;
  return number_text_internal::ToShortestNumberSlowly(number, integers);
}

// ToShortestNumber with integers kept as written, for a number the writer
// is to write: a number beyond the double range fails with "json: number
// <text> is out of range", `number` unchanged.
base::Status NormalizeFloatNumber(Value& number);

// ---------------------------------------------------------------------------
// Integer reading.

namespace number_text_internal {
bool ReadLongInt64(std::string_view text, int64_t* out);
bool ReadGeneralDouble(std::string_view text, double* out);
}  // namespace number_text_internal

// Reads `text` as std::from_chars reads an int64_t from all of it: an
// optional "-", then decimal digits (leading zeros taken: "007" is 7),
// within the int64 range. True with the value in *out; false, *out
// unchanged, for any other text: a fraction or an exponent even when whole
// ("1.0", "1e2"), "+1", "", "-", an integer out of range. The usual short
// texts are read inline.
inline bool ReadInt64(std::string_view text, int64_t* out) {
  // One to 18 digits cannot overflow.
  auto digits = [out](std::string_view t, bool negative) {
    int64_t n = 0;
    for (char c : t) {
      const unsigned digit = static_cast<unsigned char>(c) - unsigned{'0'};
      if (digit > 9) return false;
      n = n * 10 + digit;
    }
    *out = negative ? -n : n;
    return true;
  };
  const size_t size = text.size();
  if (size - 1 < 18 && text[0] != '-') return digits(text, false);  // the usual case
  if (size - 2 < 18 && text[0] == '-') return digits(text.substr(1), true);
  return number_text_internal::ReadLongInt64(text, out);
}

// ---------------------------------------------------------------------------
// Decimal reading.

// Reads `text` as std::from_chars reads a double from all of it (every JSON
// number, and the few forms from_chars adds: "1.", ".5", "007"), bit for
// bit as it rounds. A magnitude too small for a double reads as zero of the
// text's sign. True with the value in *out; false, *out unchanged, for any
// other text, a magnitude too large for a double, "inf" and "nan". A plain
// decimal, -?(0|[1-9][0-9]*)(.[0-9]+)?, of at most 15 digits is read
// inline, wherever it is called: an integer below 2^53 over a power of ten
// up to 10^15, both exact, so one division rounds as a correct reading does.
[[gnu::always_inline]] inline bool ReadDouble(std::string_view text, double* out) {
  static constexpr double kPow10[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                      1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
  const size_t n = text.size();
  size_t i = !text.empty() && text[0] == '-' ? 1 : 0;
  const bool negative = i == 1;
  // A first digit, not a zero followed by another digit.
  if (i < n && text[i] >= '0' && text[i] <= '9' &&
      !(text[i] == '0' && i + 1 < n && text[i + 1] >= '0' && text[i + 1] <= '9')) {
    uint64_t mantissa = 0;
    size_t digits = 0;
    for (; i < n && text[i] >= '0' && text[i] <= '9'; ++i, ++digits) {
      mantissa = mantissa * 10 + static_cast<uint64_t>(text[i] - '0');
    }
    size_t fraction = 0;
    if (i + 1 < n && text[i] == '.') {
      for (++i; i < n && text[i] >= '0' && text[i] <= '9'; ++i, ++fraction) {
        mantissa = mantissa * 10 + static_cast<uint64_t>(text[i] - '0');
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
  return number_text_internal::ReadGeneralDouble(text, out);
}

// The value of `v` when it is a number that fits a double; nullopt for any
// other value, and for no value (nullptr).
inline std::optional<double> NumberOf(const Value* v) {
  return v != nullptr ? v->ToDouble() : std::nullopt;
}

// Whether a double is finite and whole.
inline bool IsWhole(double d) { return std::isfinite(d) && d == std::trunc(d); }

// Whether `v` is a number that fits a double (NumberOf has a value), its
// text one the reader reads or FormatDouble writes: without an exponent, a
// text that short always does.
inline bool IsFiniteNumber(const Value* v) {
  if (v == nullptr || !v->is_number()) return false;
  const std::string_view t = v->number_text();
  if (t.size() < 300) {
    bool exponent = false;
    for (char c : t) exponent |= (c == 'e' || c == 'E');
    if (!exponent) return true;
  }
  return v->ToDouble().has_value();
}

// Whether `v` is a number whose double is whole.
inline bool IsWholeNumber(const Value* v) {
  if (v == nullptr || !v->is_number()) return false;
  if (IsSmallIntegerText(v->number_text())) return true;
  std::optional<double> d = v->ToDouble();
  return d && IsWhole(*d);
}

// Whether `v` is a number whose double is zero, of either sign.
inline bool IsZeroNumber(const Value* v) {
  if (v == nullptr || !v->is_number()) return false;
  const std::string_view t = v->number_text();
  if (t == "0" || t == "-0") return true;
  std::optional<double> d = v->ToDouble();
  return d && *d == 0;
}

// ---------------------------------------------------------------------------
// The grammar.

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

}  // namespace tervak::json

#endif  // TERVAK_JSON_NUMBER_TEXT_H_
