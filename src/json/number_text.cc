#include "json/number_text.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <system_error>
#include <utility>

namespace tervak::json {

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
    auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    const std::string_view sci(buf, res.ptr - buf);
    const size_t e = sci.find('e');
    int exponent = 0;
    std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+'), sci.data() + sci.size(), exponent);
    std::string out;
    for (char c : sci.substr(0, e)) {
      if (c != '.') out += c;
    }
    const size_t sign = v < 0 ? 1 : 0;
    out.append(static_cast<size_t>(exponent) + 1 + sign - out.size(), '0');
    return out;
  }
  auto res = std::to_chars(buf, buf + sizeof buf, v,
                           exp ? std::chars_format::scientific : std::chars_format::fixed);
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

bool IsFormattedNumberText(std::string_view text) {
  if (IsShortestNumberText(text)) return true;
  if (text.empty() || text.size() > 32) return false;
  double d = 0;
  return ReadDouble(text, &d) && FormatDouble(d) == text;
}

base::Status NormalizeFloatNumber(Value& number) {
  if (ToShortestNumber(number, IntegerText::kAsWritten)) return base::Ok();
  return base::Error("json: number " + std::string(number.number_text()) + " is out of range");
}

namespace number_text_internal {

bool ToShortestNumberSlowly(Value& number, IntegerText integers) {
  const std::string_view text = number.number_text();
  if (!HasFractionOrExponent(text)) {
    // An integer of more than 15 digits: kept as written, or read as a
    // double below.
    if (integers == IntegerText::kAsWritten) return true;
  } else if (text.back() == '0' && text.find_first_of("eE") == std::string_view::npos) {
    // Most fractions not in their shortest form only have zeros after
    // their last digit ("1.50"): told from the text alone too, without
    // reading and writing a double.
    const std::string_view trimmed = text.substr(0, text.find_last_not_of('0') + 1);
    if (trimmed.back() != '.' && IsShortestNumberText(trimmed)) {
      // The new value is made before the old text goes.
      number = Value::NumberTextOf(trimmed);
      return true;
    }
  }
  double d = 0;
  if (!ReadDouble(text, &d)) return false;
  std::string shortest = FormatDouble(d);
  if (shortest != text) number = Value::NumberText(std::move(shortest));
  return true;
}

bool ReadLongInt64(std::string_view text, int64_t* out) {
  int64_t v = 0;
  const char* last = text.data() + text.size();
  auto res = std::from_chars(text.data(), last, v);
  if (res.ec != std::errc() || res.ptr != last) return false;
  *out = v;
  return true;
}

bool ReadGeneralDouble(std::string_view text, double* out) {
  double v = 0;
  const char* last = text.data() + text.size();
  auto res = std::from_chars(text.data(), last, v);
  if (res.ec == std::errc::result_out_of_range && res.ptr == last) {
    // from_chars tells a magnitude out of range, too large or too small,
    // without a value. Too small reads as zero (keeping its sign), as a
    // JSON reader of doubles does; only too large is out of range. strtod
    // tells the two apart (the program never changes the C locale).
    const double d = std::strtod(std::string(text).c_str(), nullptr);
    if (std::isinf(d)) return false;
    *out = std::signbit(d) ? -0.0 : 0.0;
    return true;
  }
  if (res.ec != std::errc() || res.ptr != last || !std::isfinite(v)) return false;
  *out = v;
  return true;
}

}  // namespace number_text_internal

}  // namespace tervak::json
