// base: wall-clock times in RFC 3339, Go-style durations, and a clock seam.
#ifndef TERVAK_BASE_TIME_H_
#define TERVAK_BASE_TIME_H_

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tervak::base {

using TimePoint = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

// FormatRFC3339 writes the time in UTC as "2006-01-02T15:04:05.123Z" with up
// to nine fractional digits; trailing zeros, and a zero fraction, dropped.
std::string FormatRFC3339(TimePoint t);

// FormatCompactUTC writes the whole seconds of the time in UTC as
// "20060102T150405Z", a suffix that sorts and suits a file name.
std::string FormatCompactUTC(TimePoint t);

// CheckRFC3339 accepts exactly the texts RFC 3339 allows for a date and
// time: "2006-01-02T15:04:05" with "T" or "t", an optional fraction of any
// number of digits (only nine are kept), then "Z", "z" or an offset from
// -23:59 to +23:59. Every field is checked against the calendar: the day
// against its month and the leap years (2024-02-29 is a date, 2026-02-29 and
// 2026-04-31 are not). Years 0000 to 9999 all pass. Errors: "parse time <s>:
// not RFC 3339" for another form, "parse time <s>: <field> out of range"
// (field: month, day, hour, minute, second or offset).
Status CheckRFC3339(std::string_view s);

// The earliest and latest times ParseRFC3339 returns: whole years well inside
// TimePoint's 64-bit nanoseconds, so that whole seconds, days and the short
// spans added to a parsed time stay representable too.
inline constexpr int kEarliestYear = 1678;
inline constexpr int kLatestYear = 2261;

// ParseRFC3339 reads a text that CheckRFC3339 accepts and returns its moment.
// A time before kEarliestYear or after kLatestYear (in UTC) fails with "parse
// time <s>: outside the years 1678 to 2261"; nothing is ever wrapped.
Result<TimePoint> ParseRFC3339(std::string_view s);

// Milliseconds since the Unix epoch (never overflows: a division).
int64_t UnixMillis(TimePoint t);

// The moment `ms` milliseconds after the Unix epoch, within the same years
// as ParseRFC3339. Outside them it fails with "time <ms> ms after the Unix
// epoch: outside the years 1678 to 2261"; nothing is ever wrapped.
Result<TimePoint> FromUnixMillis(int64_t ms);

// FormatDuration prints as Go's time.Duration does: "0s", "20ms", "1.5s",
// "2m0s", "1h0m0s", "1.5µs".
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace tervak::base

#endif  // TERVAK_BASE_TIME_H_
