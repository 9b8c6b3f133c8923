// base: wall-clock times in RFC 3339, Go-style durations, and a clock seam.
#ifndef TERVAK_BASE_TIME_H_
#define TERVAK_BASE_TIME_H_

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tervak::base {

using TimePoint = std::chrono::time_point<std::chrono::system_clock,
                                          std::chrono::nanoseconds>;

// FormatRFC3339 writes the time in UTC as "2006-01-02T15:04:05.123Z" with up
// to nine fractional digits; trailing zeros, and a zero fraction, dropped.
std::string FormatRFC3339(TimePoint t);

// FormatCompactUTC writes the whole seconds of the time in UTC as
// "20060102T150405Z", a suffix that sorts and suits a file name.
std::string FormatCompactUTC(TimePoint t);

// ParseRFC3339 reads an RFC 3339 time with any offset and optional fraction.
Result<TimePoint> ParseRFC3339(std::string_view s);

// Milliseconds since the Unix epoch, and back.
int64_t UnixMillis(TimePoint t);
TimePoint FromUnixMillis(int64_t ms);

// FormatDuration prints as Go's time.Duration does: "0s", "20ms", "1.5s",
// "2m0s", "1h0m0s", "1.5µs".
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace tervak::base

#endif  // TERVAK_BASE_TIME_H_
