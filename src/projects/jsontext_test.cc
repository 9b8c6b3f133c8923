/*
 * Checks that AppendJSONText writes exactly the bytes json::AppendQuoted writes. The inputs are
 * every byte value at every place of a 37-byte run and of its prefixes, a few fixed texts and
 * random texts. Two more tests follow. One checks AppendInt's digits at the edges of its short
 * path and at both ends of int64. The other checks which literals ParseFloat takes and what it
 * yields, the sign of zero included.
 */
#include "projects/jsontext.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <random>

#include "json/writer.h"
#include "projects/numbers.h"

namespace tervak::projects {
namespace {

// The reference output: the JSON writer's own quoting into an empty string.
std::string Expected(std::string_view s) {
  std::string out;
  json::AppendQuoted(out, s);
  return out;
}

// Starts from "x" and drops that byte afterwards, so the result shows only what was appended after
// existing contents.
std::string Got(std::string_view s) {
  std::string out = "x";
  AppendJSONText(out, s);
  return out.substr(1);
}

TEST(JSONText, SameBytesAsTheWriter) {
  // Every byte value, alone and at every place of a word-sized run.
  for (int b = 0; b < 256; ++b) {
    for (size_t at = 0; at < 37; ++at) {
      std::string s(37, 'a');
      s[at] = static_cast<char>(b);
      SCOPED_TRACE(testing::Message() << "byte " << b << " at " << at);
      ASSERT_EQ(Got(s), Expected(s));
      // Each prefix ends with the changed byte, so every byte value is also tried as the last byte
      // of texts of every length from 1 to 37.
      ASSERT_EQ(Got(s.substr(0, at + 1)), Expected(s.substr(0, at + 1)));
    }
  }
  for (std::string s : {"", "C G Am F", "Intro <&> \"A\u2028B\" \xc3\xa9",
                        "\x7f\x7f\x7f\x7f\x7f\x7f\x7f\x7f", "\xff"}) {
    SCOPED_TRACE(s);
    EXPECT_EQ(Got(s), Expected(s));
  }
  // A fixed seed, so a failing text comes back on every run.
  std::mt19937 rng(7);
  for (int i = 0; i < 2000; ++i) {
    std::string s(rng() % 40, ' ');
    // About half the bytes fall in 0x20 to 0x7e (0x20 plus 0 to 0x5e) and the rest take any of the
    // 256 values, so plain and escaped characters mix.
    for (char& c : s) c = static_cast<char>(rng() % 2 ? 0x20 + rng() % 0x5f : rng() % 256);
    ASSERT_EQ(Got(s), Expected(s));
  }
}

// Integers as the encoders write them, the small ones by the short way
// and the rest through to_chars.
TEST(AppendIntTest, WritesEveryIntegerInFull) {
  // The rows straddle the short path's edges (9 and 10 for the switch to two digits, 99 and 100
  // for leaving it). They also cover negatives and both int64 ends, which go through to_chars.
  const struct {
    int64_t v;
    const char* text;
  } rows[] = {
      {0, "0"},
      {7, "7"},
      {9, "9"},
      {10, "10"},
      {55, "55"},
      {99, "99"},
      {100, "100"},
      {127, "127"},
      {-1, "-1"},
      {-10, "-10"},
      {INT64_MAX, "9223372036854775807"},
      {INT64_MIN, "-9223372036854775808"},
  };
  for (const auto& row : rows) {
    // A leading "x" that must survive shows the digits are appended.
    std::string out = "x";
    AppendInt(out, row.v);
    EXPECT_EQ(out, std::string("x") + row.text) << row.v;
  }
}

// A literal as Go's ParseFloat reads it, decimal or hexadecimal, every sign
// and range case; nullopt where it refuses.
TEST(ParseFloatTest, ReadsDecimalAndHexadecimalLiterals) {
  const struct {
    const char* text;
    std::optional<double> want;
  } rows[] = {
      {"2", 2},
      {"0.5", 0.5},
      {"0.0625", 0.0625},
      {"0.25", 0.25},
      {"1.5", 1.5},
      {"-0.5", -0.5},
      {"+1.5", 1.5},
      {"-0", -0.0},
      {"+0", 0.0},
      {"1.", 1},
      {".5", 0.5},
      {"-.5", -0.5},
      {"+.5", 0.5},
      {"007", 7},
      {"1e2", 100},
      {"+1E-2", 0.01},
      {"1.e1", 10},
      {"12345678901234567890", 12345678901234567890.0},
      {"4.9e-324", 4.9406564584124654e-324},
      {"1e-400", 0.0},
      {"-1e-400", -0.0},
      {"+1e-400", 0.0},
      {"1e400", std::nullopt},
      {"-1e400", std::nullopt},
      {"+1e400", std::nullopt},
      {"0x1.8p3", 12},
      {"-0x10p0", -16},
      {"+0X1P-1", 0.5},
      {"0x1p-2000", 0.0},
      {"-0x1p-2000", -0.0},
      {"0x1p2000", std::nullopt},
      {"0x10", std::nullopt},
      {"0x", std::nullopt},
      {"0xp1", std::nullopt},
      {"", std::nullopt},
      {"-", std::nullopt},
      {"+", std::nullopt},
      {".", std::nullopt},
      {"1e", std::nullopt},
      {"1e+", std::nullopt},
      {"1/4", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"--1", std::nullopt},
      {"inf", std::nullopt},
      {"-Inf", std::nullopt},
      {"nan", std::nullopt},
      {"1_000", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    const std::optional<double> got = ParseFloat(row.text);
    // Presence is compared first, so `*row.want` is read only when both sides hold a value.
    ASSERT_EQ(got.has_value(), row.want.has_value());
    if (got) {
      EXPECT_EQ(*got, *row.want);
      // EXPECT_EQ holds -0.0 and 0.0 equal; signbit tells "-0", "-1e-400" and "-0x1p-2000" from
      // the positive zeros.
      EXPECT_EQ(std::signbit(*got), std::signbit(*row.want));
    }
  }
}

}  // namespace
}  // namespace tervak::projects
