// projects: number reading and printing shared by the document rules.
#ifndef TERVAK_PROJECTS_NUMBERS_H_
#define TERVAK_PROJECTS_NUMBERS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tervak::projects {

// ParseFloat reads a floating-point literal: an optional sign, decimal
// digits with an optional fraction and exponent, or the hexadecimal form
// ("0x1.8p3", whose "p" exponent is required). Nothing else is accepted:
// no white space, no fractions such as 1/4, no "inf" or "nan". A value too
// large for a double yields nullopt; one too small becomes 0 or a
// subnormal value. A decimal is read as json::ReadDouble reads it.
std::optional<double> ParseFloat(std::string_view text);

// FormatG formats like printf's %.<precision>g ("12" for 12, "1.234e+04"
// for 12345 at precision 4).
std::string FormatG(double value, int precision);

// Appends the decimal form of `v`.
void AppendInt(std::string& out, int64_t v);

}  // namespace tervak::projects

#endif  // TERVAK_PROJECTS_NUMBERS_H_
