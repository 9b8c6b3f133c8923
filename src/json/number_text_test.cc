#include "json/number_text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "base/testing/matchers.h"

namespace tervak::json {
namespace {

using base::testing::HasErrorText;
using base::testing::IsOk;

// Bit for bit, so that -0 and 0 differ.
bool SameDouble(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Texts no reader writes but a number may be made of, for every reading.
const char* const kStrayTexts[] = {"",     "-",    "+1",    "01",   "-01",      "00",  "1.", ".5",
                                   "-.5",  "1..5", "1.5.5", "0x10", "1 ",       " 1",  "1-", "--1",
                                   "1.5e", "١",    "inf",   "nan",  "infinity", "-inf"};

TEST(ReadInt64Test, TakesExactlyTheIntegerLiteralsInRange) {
  // A row whose `want` is empty is a text ReadInt64 must refuse; rows with a value give the
  // int64_t that from_chars would produce, leading zeros and "-0" included.
  const struct {
    std::string text;
    std::optional<int64_t> want;
  } rows[] = {
      {"0", 0},
      {"-0", 0},
      {"7", 7},
      {"-7", -7},
      {"-12", -12},
      {"127", 127},
      {"256", 256},
      {"007", 7},
      {"01", 1},
      {"-01", -1},
      {"00", 0},
      {"123456789012345", 123456789012345},
      {"-123456789012345", -123456789012345},
      {"1234567890123456", 1234567890123456},
      {"123456789012345678", 123456789012345678},
      {"-123456789012345678", -123456789012345678},
      {"1234567890123456789", 1234567890123456789},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"0009223372036854775807", INT64_MAX},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"0.5", std::nullopt},
      {"0.85", std::nullopt},
      {"12.25", std::nullopt},
      {"-0.75", std::nullopt},
      {"0.00000000000001", std::nullopt},
      {"99999999999999.9", std::nullopt},
      {"0.1234567890123456", std::nullopt},
      {"1.0", std::nullopt},
      {"1e2", std::nullopt},
      {"1E-7", std::nullopt},
      {"-2.5e+3", std::nullopt},
      {"1e400", std::nullopt},
      {"-1e400", std::nullopt},
      {"1e-400", std::nullopt},
      {"-1e-400", std::nullopt},
      {"0.1000000000000000055511151231257827", std::nullopt},
      {"4.9406564584124654e-324", std::nullopt},
      {"", std::nullopt},
      {"-", std::nullopt},
      {"+1", std::nullopt},
      {"1.", std::nullopt},
      {".5", std::nullopt},
      {"-.5", std::nullopt},
      {"1..5", std::nullopt},
      {"1.5.5", std::nullopt},
      {"0x10", std::nullopt},
      {"1 ", std::nullopt},
      {" 1", std::nullopt},
      {"1-", std::nullopt},
      {"--1", std::nullopt},
      {"1.5e", std::nullopt},
      {"١", std::nullopt},
      {"12345678901234567-", std::nullopt},
      {"123456789012345678-", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    // 42 is none of the expected values, so a false answer that still wrote to `n` would show in
    // the check below.
    int64_t n = 42;
    ASSERT_EQ(ReadInt64(row.text, &n), row.want.has_value());
    EXPECT_EQ(n, row.want.value_or(42));  // untouched on false
    // Value's ToInt64 on a number made from the same text is held to the same table, refusals
    // included.
    EXPECT_EQ(Value::NumberText(row.text).ToInt64(), row.want);
  }
  EXPECT_EQ(Value("12").ToInt64(), std::nullopt);  // a string is no number
  EXPECT_EQ(Value().ToInt64(), std::nullopt);
}

// Every short form around the digit limits of the inline readings, with
// and without a sign and a fraction.
std::vector<std::string> DigitLimitTexts() {
  std::vector<std::string> out;
  for (const char* sign : {"", "-"}) {
    for (int digits = 1; digits <= 19; ++digits) {
      // The run is a prefix of one fixed 19-digit string, so lengths cross 15 (ReadDouble's inline
      // limit) and 18 (ReadInt64's inline limit); at 19 digits 9876543210987654321 is above
      // INT64_MAX, so that text must be refused whatever its sign.
      const std::string run = std::string("9876543210987654321").substr(0, digits);
      out.push_back(sign + run);
      for (int point = 1; point < digits; ++point) {
        // Each split point gives a fraction, e.g. digits 4, point 2: "98.76".
        out.push_back(sign + run.substr(0, point) + "." + run.substr(point));
        // The same tail behind leading zeros, e.g. digits 4, point 2: "0." + "00" + "76" =
        // "0.0076", so the fraction digits count, not the integer ones.
        out.push_back(std::string(sign) + "0." + std::string(point, '0') + run.substr(point));
      }
    }
  }
  return out;
}

TEST(ReadInt64Test, ReadsTheDigitLimitsAsFromChars) {
  for (const std::string& text : DigitLimitTexts()) {
    SCOPED_TRACE(text);
    int64_t want = 0;
    const auto res = std::from_chars(text.data(), text.data() + text.size(), want);
    // from_chars is the reference: it must use the whole text and stay in range, so every text
    // with a point is expected false here.
    const bool whole = res.ec == std::errc() && res.ptr == text.data() + text.size();
    int64_t n = 42;
    ASSERT_EQ(ReadInt64(text, &n), whole);
    if (whole) {
      EXPECT_EQ(n, want);
    }
  }
}

TEST(ReadDoubleTest, ReadsEveryLiteralThatFitsADouble) {
  // The smallest positive subnormal double, which must read exactly and not as zero.
  constexpr double kMinSubnormal = 4.9406564584124654e-324;
  const struct {
    std::string text;
    std::optional<double> want;
  } rows[] = {
      {"0", 0.0},
      {"-0", -0.0},
      {"0.0", 0.0},
      {"-0.0", -0.0},
      {"7", 7},
      {"-7", -7},
      {"127", 127},
      {"256", 256},
      {"0.1", 0.1},
      {"0.3", 0.3},
      {"0.5", 0.5},
      {"0.85", 0.85},
      {"12.25", 12.25},
      {"-0.75", -0.75},
      {"2.675", 2.675},
      {"1.005", 1.005},
      {"1.5", 1.5},
      {"123456789012345", 123456789012345.0},
      {"-123456789012345", -123456789012345.0},
      {"0.00000000000001", 1e-14},
      {"0.000000000000001", 1e-15},
      {"99999999999999.9", 99999999999999.9},
      // Past the inline reading's reach.
      {"1234567890123456", 1234567890123456.0},
      {"9007199254740993", 9007199254740992.0},
      {"4503599627370496.5", 4503599627370496.0},
      {"0.1234567890123456", 0.1234567890123456},
      {"0.1234567890123456789", 0.1234567890123456789},
      {"123456789012345678", 123456789012345678.0},
      {"-123456789012345678", -123456789012345678.0},
      {"1234567890123456789", 1234567890123456789.0},
      {"9223372036854775807", 9223372036854775807.0},
      {"-9223372036854775808", -9223372036854775808.0},
      {"9223372036854775808", 9223372036854775808.0},
      {"-9223372036854775809", -9223372036854775809.0},
      {"1e2", 100},
      {"1E-7", 1e-7},
      {"-2.5E-3", -2.5e-3},
      {"-2.5e+3", -2500},
      {"0.1000000000000000055511151231257827", 0.1},
      {"4.9406564584124654e-324", kMinSubnormal},
      {"1.7976931348623157e308", std::numeric_limits<double>::max()},
      // Too small reads as zero of its sign; too large is out of range.
      {"1e-400", 0.0},
      {"-1e-400", -0.0},
      {"0." + std::string(400, '0') + "1", 0.0},
      {"2e-324", 0.0},
      {"1e400", std::nullopt},
      {"-1e400", std::nullopt},
      {"1.8e308", std::nullopt},
      {"1" + std::string(400, '0'), std::nullopt},
      // The forms from_chars adds to JSON's.
      {"01", 1},
      {"-01", -1},
      {"00", 0},
      {"007", 7},
      {"1.", 1},
      {".5", 0.5},
      {"-.5", -0.5},
      // And what it refuses.
      {"", std::nullopt},
      {"-", std::nullopt},
      {"+1", std::nullopt},
      {"1..5", std::nullopt},
      {"1.5.5", std::nullopt},
      {"0x10", std::nullopt},
      {"1 ", std::nullopt},
      {" 1", std::nullopt},
      {"1-", std::nullopt},
      {"--1", std::nullopt},
      {"1.5e", std::nullopt},
      {"١", std::nullopt},
      {"inf", std::nullopt},
      {"-inf", std::nullopt},
      {"infinity", std::nullopt},
      {"nan", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    // As in the integer test, 42 shows whether a refused text left *out alone.
    double d = 42;
    ASSERT_EQ(ReadDouble(row.text, &d), row.want.has_value());
    EXPECT_TRUE(SameDouble(d, row.want.value_or(42))) << d;  // untouched on false
    const std::optional<double> got = Value::NumberText(row.text).ToDouble();
    ASSERT_EQ(got.has_value(), row.want.has_value());
    if (got) {
      EXPECT_TRUE(SameDouble(*got, *row.want)) << *got;
    }
  }
  double d = 0;
  EXPECT_FALSE(Value("0.5").ToDouble().has_value());  // a string is no number
  EXPECT_FALSE(Value().ToDouble().has_value());
  // from_chars stops at the 'x', so the whole text is not read and a hex float is refused.
  EXPECT_FALSE(ReadDouble("0x1p3", &d));
}

// Every decimal text reads as the double from_chars gives for it, bit for
// bit: the digit limits of the inline reading, and random decimals of up
// to 16 digits.
TEST(ReadDoubleTest, ReadsDecimalsAsFromChars) {
  std::vector<std::string> texts = DigitLimitTexts();
  // A fixed seed, so every run makes the same 20000 texts.
  uint64_t seed = 0x9E3779B97F4A7C15ull;
  for (int i = 0; i < 20000; ++i) {
    // A linear congruential step; the tests below take different bit ranges of it for length,
    // point position and sign.
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    // The top four bits mod 16, plus one: 1 to 16 digits, one past the inline reader's 15.
    const int digits = 1 + static_cast<int>((seed >> 60) % 16);
    // Digits behind the point, from 0 to `digits`.
    const int fraction = static_cast<int>((seed >> 20) % static_cast<uint64_t>(digits + 1));
    // to_string drops leading zeros, so `d` can be shorter than `digits`, and the cut below keeps
    // at most `digits`.
    std::string d = std::to_string(seed % 10000000000000000ull);
    d = d.substr(0, std::min<size_t>(d.size(), static_cast<size_t>(digits)));
    std::string text = (seed & 1) ? "-" : "";
    // When every digit is a fraction digit, a "0" integer part goes in front: d "12345", fraction
    // 2 gives "123.45"; fraction 5 gives "0.12345".
    const size_t whole = d.size() > static_cast<size_t>(fraction) ? d.size() - fraction : 0;
    text += whole == 0 ? "0" : d.substr(0, whole);
    if (whole < d.size()) text += "." + d.substr(whole);
    texts.push_back(text);
  }
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    double want = 0;
    // Every generated text is plain JSON decimal, so the reference must read it without error.
    ASSERT_EQ(std::from_chars(text.data(), text.data() + text.size(), want).ec, std::errc());
    double got = 42;
    ASSERT_TRUE(ReadDouble(text, &got));
    EXPECT_TRUE(SameDouble(got, want)) << got << " vs " << want;
  }
}

TEST(SmallIntegerTextTest, TakesPlainIntegersOfAtMostFifteenDigits) {
  const struct {
    const char* text;
    bool small;
  } rows[] = {
      {"0", true},
      {"-0", true},
      {"7", true},
      {"-42", true},
      {"100", true},
      {"123456789012345", true},
      {"-123456789012345", true},
      {"1234567890123456", false},
      {"-1234567890123456", false},
      {"007", false},
      {"00", false},
      {"-01", false},
      {"", false},
      {"-", false},
      {"+1", false},
      {" 1", false},
      {"1.0", false},
      {"1e2", false},
      {"1-", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(IsSmallIntegerText(row.text), row.small);
    // A small integer is exact as a double, so reading and formatting must give back the same
    // text: "-0" reads as -0.0, and FormatDouble writes "-0".
    if (row.small) {
      // Exact as a double, and the text FormatDouble writes for it.
      double d = 0;
      ASSERT_TRUE(ReadDouble(row.text, &d));
      EXPECT_EQ(FormatDouble(d), row.text);
    }
  }
}

TEST(ShortestNumberTextTest, RecognizesTheTextsFormatDoubleWrites) {
  const struct {
    const char* text;
    bool shortest;   // IsShortestNumberText, from the text alone
    bool formatted;  // IsFormattedNumberText
  } rows[] = {
      {"0", true, true},
      {"-0", true, true},
      {"100", true, true},
      {"-42", true, true},
      {"0.5", true, true},
      {"12.25", true, true},
      {"0.000001", true, true},
      {"123456789012345", true, true},
      {"0.1", true, true},
      {"-0.75", true, true},
      {"99999999999999.9", true, true},
      {"0.0000001", false, false},
      {"1234567890123456", false, true},
      {"9007199254740993", false, false},
      {"100000000000000000000", false, true},
      {"1e+21", false, true},
      {"1e-7", false, true},
      {"1.5e-10", false, true},
      {"5e-324", false, true},
      {"0.30000000000000004", false, true},
      {"12.50", false, false},
      {"-0.0", false, false},
      {"007", false, false},
      {"1e5", false, false},
      {"1E-7", false, false},
      {"1e-07", false, false},
      {"0.10000000000000001", false, false},
      {"1e-400", false, false},
      {"1e400", false, false},
      {"+1", false, false},
      {"1.", false, false},
      {".5", false, false},
      {"", false, false},
      {"NaN", false, false},
      {"+Inf", false, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(IsShortestNumberText(row.text), row.shortest);
    EXPECT_EQ(IsFormattedNumberText(row.text), row.formatted);
    double d = 0;
    // Every text marked formatted must survive a read and a format. "1234567890123456" has 16
    // digits, so it is not shortest from the text alone but is formatted; "9007199254740993" reads
    // as 9007199254740992, so it is neither.
    if (row.formatted) {
      ASSERT_TRUE(ReadDouble(row.text, &d));
      EXPECT_EQ(FormatDouble(d), row.text);
    }
  }
}

TEST(ShortestNumberTextTest, HasFractionOrExponentLooksForPointsAndExponents) {
  EXPECT_FALSE(HasFractionOrExponent("-123"));
  EXPECT_FALSE(HasFractionOrExponent(""));
  EXPECT_TRUE(HasFractionOrExponent("1.5"));
  EXPECT_TRUE(HasFractionOrExponent("1e5"));
  EXPECT_TRUE(HasFractionOrExponent("1E5"));
}

TEST(ToShortestNumberTest, WritesEachNumberAsFormatDoubleWritesItsDouble) {
  // A 401-digit integer, past the double maximum near 1.8e308: kept as written, but out of range
  // when read as a double.
  const std::string huge = "1" + std::string(400, '0');
  const struct {
    std::string in;
    // The text after ToShortestNumber with integers as written, and with
    // integers as doubles; nullptr where it is out of range.
    const char* as_written;
    const char* as_double;
  } rows[] = {
      {"0.0", "0", "0"},
      {"1e0", "1", "1"},
      {"-2.50e1", "-25", "-25"},
      {"0.250", "0.25", "0.25"},
      {"1.50", "1.5", "1.5"},
      {"100.500", "100.5", "100.5"},
      {"10.0", "10", "10"},
      {"0.000", "0", "0"},
      {"0.0000010", "0.000001", "0.000001"},
      {"0.00000010", "1e-7", "1e-7"},
      {"1e21", "1e+21", "1e+21"},
      {"-0.0", "-0", "-0"},
      {"1E-7", "1e-7", "1e-7"},
      {"1.5E+3", "1500", "1500"},
      {"2.50E1", "25", "25"},
      {"1.0e2", "100", "100"},
      {"1e-400", "0", "0"},
      {"-1e-400", "-0", "-0"},
      {"0.5", "0.5", "0.5"},
      {"0.10000000000000001", "0.1", "0.1"},
      {"1234567890.12345678", "1234567890.1234567", "1234567890.1234567"},
      {"9007199254740993.0", "9007199254740992", "9007199254740992"},
      {"100", "100", "100"},
      {"-0", "-0", "-0"},
      {"123456789012345", "123456789012345", "123456789012345"},
      {"1234567890123456", "1234567890123456", "1234567890123456"},
      {"9007199254740993", "9007199254740993", "9007199254740992"},
      {"12345678901234567890", "12345678901234567890", "12345678901234567000"},
      {"123456789012345678901234567890", "123456789012345678901234567890",
       "1.2345678901234568e+29"},
      {huge, huge.c_str(), nullptr},
      {"1e400", nullptr, nullptr},
      {"-1e400", nullptr, nullptr},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.in);
    for (IntegerText integers : {IntegerText::kAsWritten, IntegerText::kAsDouble}) {
      // A null `want` marks an out-of-range text, for which ToShortestNumber must return false and
      // leave the text as it was.
      const char* want = integers == IntegerText::kAsWritten ? row.as_written : row.as_double;
      Value v = Value::NumberText(row.in);
      EXPECT_EQ(ToShortestNumber(v, integers), want != nullptr);
      EXPECT_EQ(v.number_text(), want != nullptr ? want : row.in);  // unchanged on false
    }
    // NormalizeFloatNumber keeps integers as written, so it follows the as_written column, and its
    // error names the text unchanged.
    Value v = Value::NumberText(row.in);
    if (row.as_written != nullptr) {
      ASSERT_THAT(NormalizeFloatNumber(v), IsOk());
      EXPECT_EQ(v.number_text(), row.as_written);
    } else {
      EXPECT_THAT(NormalizeFloatNumber(v),
                  HasErrorText("json: number " + row.in + " is out of range"));
      EXPECT_EQ(v.number_text(), row.in);
    }
  }
  // Other kinds are left alone.
  Value text("1.50");
  EXPECT_TRUE(ToShortestNumber(text, IntegerText::kAsDouble));
  EXPECT_EQ(text, Value("1.50"));
}

// Numbers of every shape the quick paths tell apart (short and long
// fractions, trailing and leading zeros, tiny and huge values, exponents)
// against reading the double and writing it.
TEST(ToShortestNumberTest, TheQuickPathsGiveWhatFormatDoubleGives) {
  // Nine integer parts, twelve fractions and five exponents give 540 texts that cross the inline
  // checks' limits: 15 and 16 digits, zeros at both ends, values below 1e-6, and exponent form
  // from 1e21 on.
  const char* const ints[] = {"0",
                              "-0",
                              "1",
                              "-7",
                              "12",
                              "100",
                              "123456789012345",
                              "1234567890123456",
                              "900719925474099312"};
  const char* const fracs[] = {"",
                               ".0",
                               ".5",
                               ".50",
                               ".05",
                               ".000001",
                               ".0000001",
                               ".1234567890123",
                               ".12345678901234567",
                               ".000000123",
                               ".1234567890000",
                               ".000001000"};
  const char* const exps[] = {"", "e0", "e-7", "E+21", "e2"};
  for (const char* i : ints) {
    for (const char* f : fracs) {
      for (const char* e : exps) {
        const std::string text = std::string(i) + f + e;
        SCOPED_TRACE(text);
        double d = 0;
        ASSERT_TRUE(ReadDouble(text, &d));
        const std::string formatted = FormatDouble(d);
        // Only the nine texts with neither a fraction nor an exponent are integers; under
        // kAsWritten these must come back as they are, even "900719925474099312", which no double
        // holds.
        const bool integer = !HasFractionOrExponent(text);
        Value written = Value::NumberText(text);
        ASSERT_TRUE(ToShortestNumber(written, IntegerText::kAsWritten));
        EXPECT_EQ(written.number_text(), integer ? text : formatted);
        Value doubled = Value::NumberText(text);
        ASSERT_TRUE(ToShortestNumber(doubled, IntegerText::kAsDouble));
        // Under kAsDouble every text, integers included, must come out as FormatDouble writes its
        // double.
        EXPECT_EQ(doubled.number_text(), formatted);
      }
    }
  }
}

TEST(NumberValueTest, FiniteWholeAndZeroByTheDouble) {
  const struct {
    std::string text;
    bool finite;
    bool whole;
    bool zero;
  } rows[] = {
      {"0", true, true, true},
      {"-0", true, true, true},
      {"0.0", true, true, true},
      {"-0.0", true, true, true},
      {"0e5", true, true, true},
      {"1e-400", true, true, true},
      {"-1e-400", true, true, true},
      {"7", true, true, false},
      {"-12", true, true, false},
      {"2.0", true, true, false},
      {"1e2", true, true, false},
      {"0.5e1", true, true, false},
      {"1.5", true, false, false},
      {"1e-7", true, false, false},
      {"123456789012345678", true, true, false},
      {"1" + std::string(290, '0'), true, true, false},
      {"0." + std::string(300, '0') + "1", true, false, false},
      {"0." + std::string(400, '0') + "1", true, true, true},
      {"1" + std::string(400, '0'), false, false, false},
      {"1e400", false, false, false},
      {"-1e400", false, false, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    // The long rows cross IsFiniteNumber's 300-byte cut. The 291-digit integer is judged finite
    // from its text alone. "0." + 300 zeros + "1" is 303 bytes, so it is read: 1e-301, finite, not
    // whole. With 400 zeros the value reads as zero, so it is whole and zero. The 401-digit
    // integer fails to read and is not finite.
    const Value v = Value::NumberText(row.text);
    EXPECT_EQ(IsFiniteNumber(&v), row.finite);
    EXPECT_EQ(IsWholeNumber(&v), row.whole);
    EXPECT_EQ(IsZeroNumber(&v), row.zero);
    // NumberOf has a value exactly when the number is finite, on every row.
    EXPECT_EQ(NumberOf(&v).has_value(), row.finite);
  }
  // Only numbers are numbers; no value is none.
  const Value string_zero("0");
  const Value null;
  // A null pointer, a string "0" and a null Value are each refused by all four helpers.
  for (const Value* v : {static_cast<const Value*>(nullptr), &string_zero, &null}) {
    EXPECT_FALSE(IsFiniteNumber(v));
    EXPECT_FALSE(IsWholeNumber(v));
    EXPECT_FALSE(IsZeroNumber(v));
    EXPECT_FALSE(NumberOf(v).has_value());
  }
  const Value half = Value::NumberText("2.5");
  EXPECT_EQ(NumberOf(&half), 2.5);

  EXPECT_TRUE(IsWhole(2.0));
  // trunc(-0.0) equals -0.0, so negative zero counts as whole.
  EXPECT_TRUE(IsWhole(-0.0));
  EXPECT_FALSE(IsWhole(2.5));
  // Both fail std::isfinite, which IsWhole checks before comparing with trunc.
  EXPECT_FALSE(IsWhole(INFINITY));
  EXPECT_FALSE(IsWhole(std::nan("")));
}

// The stray texts no reader writes are refused by every test that asks for
// a JSON form, and read only where from_chars reads them.
TEST(NumberTextTest, StrayTextsAreReadOnlyAsFromCharsReadsThem) {
  for (const char* text : kStrayTexts) {
    SCOPED_TRACE(text);
    const std::string_view t(text);
    // Each stray text fails every test that asks for a JSON form, even ones from_chars reads, such
    // as "01", ".5" and "1.".
    EXPECT_FALSE(IsReadNumberText(t));
    EXPECT_FALSE(IsSmallIntegerText(t));
    EXPECT_FALSE(IsShortestNumberText(t));
    EXPECT_FALSE(IsFormattedNumberText(t));
    double want = 0;
    const auto res = std::from_chars(t.data(), t.data() + t.size(), want);
    // from_chars parses "inf" and "nan", but they are not finite, so ReadDouble is expected to
    // refuse them; "+1" fails because from_chars takes no plus sign.
    const bool read =
        res.ec == std::errc() && res.ptr == t.data() + t.size() && std::isfinite(want);
    double d = 42;
    ASSERT_EQ(ReadDouble(t, &d), read);
    if (read) {
      EXPECT_TRUE(SameDouble(d, want));
    }
  }
}

}  // namespace
}  // namespace tervak::json
