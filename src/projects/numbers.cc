#include "projects/numbers.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "json/number_text.h"

namespace tervak::projects {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHexDigit(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

// Checks the literal's grammar; returns whether it is hexadecimal through
// `hex` and the offset of the unsigned part through `body`.
bool WellFormed(std::string_view s, bool* hex, size_t* body) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  *body = i;
  *hex = false;
  if (i + 2 < s.size() && s[i] == '0' && Lower(s[i + 1]) == 'x') {
    *hex = true;
    i += 2;
  }
  bool saw_dot = false;
  bool saw_digits = false;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (*hex ? IsHexDigit(c) : IsDigit(c)) {
      saw_digits = true;
    } else if (c == '.' && !saw_dot) {
      saw_dot = true;
    } else {
      break;
    }
  }
  if (!saw_digits) return false;
  if (i < s.size() && Lower(s[i]) == (*hex ? 'p' : 'e')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (i >= s.size() || !IsDigit(s[i])) return false;
    while (i < s.size() && IsDigit(s[i])) ++i;
  } else if (*hex) {
    return false;
  }
  return i == s.size();
}

}  // namespace

std::optional<double> ParseFloat(std::string_view text) {
  // Every text the JSON reading takes is a decimal literal here, of the
  // same value: the usual durations ("2", "0.5", "0.0625") are read at once.
  double value = 0;
  if (json::ReadDouble(text, &value)) return value;
  bool hex = false;
  size_t body = 0;
  if (!WellFormed(text, &hex, &body)) return std::nullopt;
  const bool negative = body > 0 && text[0] == '-';
  std::string_view digits = text.substr(body + (hex ? 2 : 0));
  if (!hex) {
    // A "+" sign, or a magnitude too large.
    if (!json::ReadDouble(digits, &value)) return std::nullopt;
    return negative ? -value : value;
  }
  auto res =
      std::from_chars(digits.data(), digits.data() + digits.size(), value, std::chars_format::hex);
  if (res.ec == std::errc::result_out_of_range) {
    // Tell overflow from underflow: strtod gives HUGE_VAL for the first and
    // the nearest small value (0 or subnormal) for the second.
    std::string copy(text);
    errno = 0;
    value = std::strtod(copy.c_str(), nullptr);
    if (std::isinf(value)) return std::nullopt;
    return value;
  }
  if (res.ec != std::errc() || res.ptr != digits.data() + digits.size()) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

std::string FormatG(double value, int precision) {
  char buf[64];
  const int n = std::snprintf(buf, sizeof buf, "%.*g", precision, value);
  if (n < 0) return std::string();
  return std::string(buf,
                     static_cast<size_t>(n) < sizeof buf ? static_cast<size_t>(n) : sizeof buf - 1);
}

void AppendInt(std::string& out, int64_t v) {
  // Most numbers a document writes are small (chances, counts, indexes).
  if (v >= 0 && v < 100) {
    if (v >= 10) out += static_cast<char>('0' + v / 10);
    out += static_cast<char>('0' + v % 10);
    return;
  }
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

}  // namespace tervak::projects
