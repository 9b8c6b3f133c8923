/*
 * Converts between TimePoint, nanoseconds since the Unix epoch, and UTC text: RFC 3339 and a
 * compact file-name form on the way out, RFC 3339 and Unix milliseconds on the way in, plus
 * Go-style duration text. Formatting floors the count to whole seconds and days and maps the days
 * to a date with CivilFromDays. Parsing runs through ParseUnixTime, which checks every field
 * against the calendar and uses DaysFromCivil. ParseRFC3339 and FromUnixMillis then refuse any
 * moment outside the whole years kEarliestYear to kLatestYear, so a nanosecond count is only built
 * when it fits.
 */
#include "base/time.h"

#include <cstdio>
#include <limits>

namespace tervak::base {
namespace {

// Days from civil date (proleptic Gregorian), Howard Hinnant's algorithm.
constexpr int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // The year is counted from March, so January and February belong to the year before and a leap
  // day falls at its end: for 2024-02-29, y becomes 2023.
  y -= m <= 2;
  // Floor division for negative years: y = -1 gives (-1 - 399) / 400 = -1, not 0.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Day of the year counted from March 1: m = 3, d = 1 gives 0, and m = 1, d = 1 gives (153 * 10 +
  // 2) / 5 = 306.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // Traced for 1970-01-01: y = 1969, era 4, yoe 369, doy 306, doe 135080, and 4 * 146097 + 135080
  // - 719468 = 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// Inverse of DaysFromCivil: z = 0 gives 1970-01-01, and z = -1 gives 1969-12-31.
void CivilFromDays(int64_t z, int64_t* y, unsigned* m, unsigned* d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // The year of the era, 0 to 399; the three divisions take back the leap days counted in doe.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // mp is the month counted from March (0 to 11). The lines below turn it back into a civil month
  // and add a year for January and February.
  const unsigned mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = static_cast<int64_t>(yoe) + era * 400 + (*m <= 2);
}

}  // namespace

std::string FormatCompactUTC(TimePoint t) {
  // Floor, not truncation: a moment half a second before the epoch has secs = -1 and prints as
  // 19691231T235959Z.
  const int64_t secs = std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
  int64_t days = secs / 86400;
  int64_t rem = secs % 86400;
  // C++ division truncates toward zero, so a negative remainder borrows a day: secs = -1 gives
  // days -1 and rem 86399.
  if (rem < 0) {
    rem += 86400;
    days -= 1;
  }
  int64_t y;
  unsigned mo, d;
  CivilFromDays(days, &y, &mo, &d);
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04lld%02u%02uT%02lld%02lld%02lldZ", static_cast<long long>(y),
                mo, d, static_cast<long long>(rem / 3600), static_cast<long long>(rem / 60 % 60),
                static_cast<long long>(rem % 60));
  return buf;
}

std::string FormatRFC3339(TimePoint t) {
  const int64_t ns = t.time_since_epoch().count();
  // Same borrow for the fraction: ns = -1 gives secs -1 and frac 999999999.
  int64_t secs = ns / 1000000000;
  int64_t frac = ns % 1000000000;
  if (frac < 0) {
    frac += 1000000000;
    secs -= 1;
  }
  int64_t days = secs / 86400;
  int64_t rem = secs % 86400;
  if (rem < 0) {
    rem += 86400;
    days -= 1;
  }
  int64_t y;
  unsigned mo, d;
  CivilFromDays(days, &y, &mo, &d);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02d:%02d:%02d", static_cast<long long>(y), mo,
                d, static_cast<int>(rem / 3600), static_cast<int>(rem / 60 % 60),
                static_cast<int>(rem % 60));
  std::string out = buf;
  if (frac != 0) {
    char f[16];
    std::snprintf(f, sizeof f, "%09lld", static_cast<long long>(frac));
    // Nine padded digits with trailing zeros dropped: frac 123000000 gives ".123" and frac 5 gives
    // ".000000005".
    std::string digits = f;
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    out += '.';
    out += digits;
  }
  out += 'Z';
  return out;
}

namespace {

// A parsed moment: whole seconds since the Unix epoch and the nanoseconds
// past them. Four-digit years keep the seconds near 10^11, so nothing in
// reading a text can overflow.
struct UnixTime {
  // nanos stays in [0, 1e9), added to seconds.
  int64_t seconds = 0;
  int64_t nanos = 0;
};

bool LeapYear(int y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

int DaysInMonth(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // m must be 1 to 12 because it indexes kDays; ParseUnixTime checks the month before it asks for
  // the day count.
  return m == 2 && LeapYear(y) ? 29 : kDays[m - 1];
}

Result<UnixTime> ParseUnixTime(std::string_view s) {
  auto fail = [&](std::string_view why) {
    return Error("parse time " + std::string(s) + ": " + std::string(why));
  };
  // num reads exactly `len` ASCII digits. It fails on short input or any other byte and then
  // leaves *out untouched.
  auto num = [&](size_t pos, size_t len, int* out) {
    if (pos + len > s.size()) return false;
    int v = 0;
    for (size_t i = pos; i < pos + len; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      v = v * 10 + (s[i] - '0');
    }
    *out = v;
    return true;
  };
  int y, mo, d, h, mi, se;
  // 20 bytes is the shortest accepted form, "2006-01-02T15:04:05Z", so every fixed index up to
  // s[19] is in range before it is read.
  if (s.size() < 20 || !num(0, 4, &y) || s[4] != '-' || !num(5, 2, &mo) || s[7] != '-' ||
      !num(8, 2, &d) || (s[10] != 'T' && s[10] != 't') || !num(11, 2, &h) || s[13] != ':' ||
      !num(14, 2, &mi) || s[16] != ':' || !num(17, 2, &se)) {
    return fail("not RFC 3339");
  }
  size_t pos = 19;
  int64_t frac = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    int digits = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits past the ninth are consumed but dropped, so the fraction is truncated, not rounded.
      if (digits < 9) {
        frac = frac * 10 + (s[pos] - '0');
        ++digits;
      }
      ++pos;
    }
    if (digits == 0) return fail("not RFC 3339");
    // Scaled to nanoseconds: ".5" gives 500000000.
    for (int i = digits; i < 9; ++i) frac *= 10;
  }
  int oh = 0, om = 0, sign = 1;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos + 6 == s.size() && (s[pos] == '+' || s[pos] == '-') && s[pos + 3] == ':') {
    if (!num(pos + 1, 2, &oh) || !num(pos + 4, 2, &om)) return fail("not RFC 3339");
    sign = s[pos] == '-' ? -1 : 1;
    pos += 6;
  } else {
    return fail("not RFC 3339");
  }
  if (pos != s.size()) return fail("not RFC 3339");
  if (mo < 1 || mo > 12) return fail("month out of range");
  if (d < 1 || d > DaysInMonth(y, mo)) return fail("day out of range");
  if (h > 23) return fail("hour out of range");
  if (mi > 59) return fail("minute out of range");
  // 60 is refused, so a leap second never parses.
  if (se > 59) return fail("second out of range");
  if (oh > 23 || om > 59) return fail("offset out of range");
  // The offset is subtracted to reach UTC: 2000-01-01T00:30:00+01:00 gives days * 86400 + 1800 -
  // 3600.
  const int offset = sign * (oh * 3600 + om * 60);
  const int64_t days = DaysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
  return UnixTime{days * 86400 + h * 3600 + mi * 60 + se - offset, frac};
}

}  // namespace

Status CheckRFC3339(std::string_view s) {
  // Only the parse runs. The year span that ParseRFC3339 enforces does not apply, so years 0000 to
  // 9999 pass here.
  TRY(ParseUnixTime(s));
  return Ok();
}

namespace {

// The representable span in Unix seconds: whole years inside TimePoint's
// range of about 1677-09-21 to 2262-04-11, [kEarliestSecond, kEndSecond).
constexpr int64_t kEarliestSecond = DaysFromCivil(kEarliestYear, 1, 1) * 86400;
// Exclusive end: the first second of the year after kLatestYear.
constexpr int64_t kEndSecond = DaysFromCivil(kLatestYear + 1, 1, 1) * 86400;
// Both bounds times 10^9 fit in int64, so any seconds value inside them, and the milliseconds
// bounds in FromUnixMillis, convert without overflow.
static_assert(kEarliestSecond > std::numeric_limits<int64_t>::min() / 1000000000 &&
              kEndSecond < std::numeric_limits<int64_t>::max() / 1000000000);

std::string OutsideTheYears() {
  return "outside the years " + std::to_string(kEarliestYear) + " to " +
         std::to_string(kLatestYear);
}

}  // namespace

Result<TimePoint> ParseRFC3339(std::string_view s) {
  ASSIGN_OR_RETURN(UnixTime t, ParseUnixTime(s));
  // Checking whole seconds is enough: seconds below kEndSecond plus nanos below one second stays
  // below kEndSecond.
  if (t.seconds < kEarliestSecond || t.seconds >= kEndSecond) {
    return Error("parse time " + std::string(s) + ": " + OutsideTheYears());
  }
  return TimePoint(std::chrono::seconds(t.seconds) + std::chrono::nanoseconds(t.nanos));
}

int64_t UnixMillis(TimePoint t) {
  // duration_cast truncates toward zero: -1 ns gives 0 ms, and -1000001 ns gives -1 ms.
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

Result<TimePoint> FromUnixMillis(int64_t ms) {
  // Compared in milliseconds, where the bounds are small: the nanoseconds
  // are only made once they are known to fit.
  if (ms < kEarliestSecond * 1000 || ms >= kEndSecond * 1000) {
    return Error("time " + std::to_string(ms) + " ms after the Unix epoch: " + OutsideTheYears());
  }
  return TimePoint(std::chrono::milliseconds(ms));
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  // Mirrors Go's time.Duration.String.
  int64_t v = d.count();
  if (v == 0) return "0s";
  const bool neg = v < 0;
  // The magnitude is taken without negating INT64_MIN: -(v + 1) fits in int64, and the 1 is added
  // back in unsigned.
  uint64_t u = neg ? static_cast<uint64_t>(-(v + 1)) + 1 : static_cast<uint64_t>(v);
  // frac_str(1500, 3) gives "1.5"; frac_str(1050, 3) gives "1.05"; frac_str(2000, 3) gives "2".
  auto frac_str = [](uint64_t value, int prec) {
    // value has `prec` fractional digits; drop trailing zeros.
    std::string digits;
    bool printed = false;
    for (int i = 0; i < prec; ++i) {
      int digit = static_cast<int>(value % 10);
      printed = printed || digit != 0;
      // Digits are read from the right, and only once the first nonzero one is seen, so trailing
      // zeros vanish while inner zeros stay.
      if (printed) digits.insert(digits.begin(), static_cast<char>('0' + digit));
      value /= 10;
    }
    std::string out = std::to_string(value);
    if (!digits.empty()) out += "." + digits;
    return out;
  };
  std::string out;
  if (u < 1000000000ULL) {
    if (u < 1000ULL) {
      out = std::to_string(u) + "ns";
    } else if (u < 1000000ULL) {
      // From 1000 ns up to one millisecond, microseconds with three fractional digits: 1500 ns
      // gives 1.5 with the micro unit.
      out = frac_str(u, 3) + "\xC2\xB5s";
    } else {
      out = frac_str(u, 6) + "ms";
    }
  } else {
    // From one second up, the seconds are the remainder within a minute with nine fractional
    // digits, and minutes and hours are prefixed: 90 s gives "1m30s", 3600 s gives "1h0m0s".
    uint64_t secs_ns = u % 60000000000ULL;
    uint64_t minutes = u / 60000000000ULL;
    out = frac_str(secs_ns, 9) + "s";
    if (minutes > 0) {
      uint64_t hours = minutes / 60;
      minutes %= 60;
      out = std::to_string(minutes) + "m" + out;
      if (hours > 0) out = std::to_string(hours) + "h" + out;
    }
  }
  return neg ? "-" + out : out;
}

}  // namespace tervak::base
