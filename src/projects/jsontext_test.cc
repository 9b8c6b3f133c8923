#include "projects/jsontext.h"

#include <gtest/gtest.h>

#include <random>

#include "json/writer.h"
#include "projects/numbers.h"

namespace tervak::projects {
namespace {

std::string Expected(std::string_view s) {
  std::string out;
  json::AppendQuoted(out, s);
  return out;
}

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
      ASSERT_EQ(Got(s.substr(0, at + 1)), Expected(s.substr(0, at + 1)));
    }
  }
  for (std::string s : {"", "C G Am F", "Intro <&> \"A\u2028B\" \xc3\xa9",
                        "\x7f\x7f\x7f\x7f\x7f\x7f\x7f\x7f", "\xff"}) {
    SCOPED_TRACE(s);
    EXPECT_EQ(Got(s), Expected(s));
  }
  std::mt19937 rng(7);
  for (int i = 0; i < 2000; ++i) {
    std::string s(rng() % 40, ' ');
    for (char& c : s) c = static_cast<char>(rng() % 2 ? 0x20 + rng() % 0x5f : rng() % 256);
    ASSERT_EQ(Got(s), Expected(s));
  }
}

// Integers as the encoders write them, the small ones by the short way
// and the rest through to_chars.
TEST(AppendIntTest, WritesEveryIntegerInFull) {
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
    std::string out = "x";
    AppendInt(out, row.v);
    EXPECT_EQ(out, std::string("x") + row.text) << row.v;
  }
}

}  // namespace
}  // namespace tervak::projects
