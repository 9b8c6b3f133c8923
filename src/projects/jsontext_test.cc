#include "projects/jsontext.h"

#include <gtest/gtest.h>

#include <random>

#include "json/writer.h"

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
    for (char& c : s)
      c = static_cast<char>(rng() % 2 ? 0x20 + rng() % 0x5f : rng() % 256);
    ASSERT_EQ(Got(s), Expected(s));
  }
}

}  // namespace
}  // namespace tervak::projects
