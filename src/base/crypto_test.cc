/*
 * Checks the SHA-256, HMAC-SHA-256, hex and comparison helpers of crypto.h against known digests,
 * against OpenSSL's own HMAC, and against each other. Each table test runs every row under
 * SCOPED_TRACE, so a failure names its row. The whole-text and by-parts hashes are both held to
 * the same digests, and so are the raw and hex HMAC forms.
 */
#include "base/crypto.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <random>
#include <string>

namespace tervak::base {
namespace {

// 448 bits: the digest's padding needs a second block.
constexpr std::string_view kTwoBlocks = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
// Shared by the vector table, the parts table and the every-cut loop, so one constant ties all
// three tests to the same digest.
constexpr std::string_view kTwoBlocksDigest =
    "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1";
constexpr std::string_view kMillionADigest =
    "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0";

std::string Repeat(char c, size_t n) { return std::string(n, c); }

// Each int is cut to one char, so values 0 to 255 give exactly those bytes; case 4's key of 1 to
// 25 is built this way.
std::string Bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out += static_cast<char>(v);
  return out;
}

// Each row is hashed whole and as a single part, so the two entry points must match the digest and
// each other; the million-byte row runs through many 64-byte blocks.
TEST(CryptoTest, SHA256Vectors) {
  const std::string million(1000000, 'a');
  struct Row {
    std::string name;
    std::string data;
    std::string_view want;
  } rows[] = {
      {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"two blocks", std::string(kTwoBlocks), kTwoBlocksDigest},
      {"a million a", million, kMillionADigest},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(SHA256Hex(row.data), row.want);
    EXPECT_EQ(SHA256HexOfParts({row.data}), row.want);
  }
}

TEST(CryptoTest, SHA256OfPartsHashesTheJoinedText) {
  const std::string million(1000000, 'a');
  // A view, so the substr calls below cut the million bytes without copying them; `million`
  // outlives the rows that point into it.
  const std::string_view m(million);
  struct Row {
    std::string name;
    // Four slots always go in; rows that need fewer parts fill the rest with empty views, which
    // must leave the digest unchanged.
    std::string_view parts[4];
    std::string want;
  } rows[] = {
      {"none", {}, SHA256Hex("")},
      {"abc a byte each", {"a", "b", "c", ""}, SHA256Hex("abc")},
      {"empty parts around", {"", kTwoBlocks, "", ""}, std::string(kTwoBlocksDigest)},
      // Parts that end inside, at, and across the 64-byte block boundary.
      {"million across blocks",
       {m.substr(0, 1), m.substr(1, 63), m.substr(64, 65), m.substr(129)},
       std::string(kMillionADigest)},
      {"million in halves",
       {m.substr(0, 500000), m.substr(500000), "", ""},
       std::string(kMillionADigest)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto& p = row.parts;
    EXPECT_EQ(SHA256HexOfParts({p[0], p[1], p[2], p[3]}), row.want);
  }
  // Every cut of the two-block text into three parts.
  for (size_t i = 0; i <= kTwoBlocks.size(); ++i) {
    for (size_t j = i; j <= kTwoBlocks.size(); ++j) {
      SCOPED_TRACE(std::to_string(i) + "," + std::to_string(j));
      ASSERT_EQ(SHA256HexOfParts(
                    {kTwoBlocks.substr(0, i), kTwoBlocks.substr(i, j - i), kTwoBlocks.substr(j)}),
                kTwoBlocksDigest);
    }
  }
}

// RFC 4231, test cases 1 to 7 (case 5's MAC is truncated to 128 bits).
TEST(CryptoTest, HMACSHA256Vectors) {
  struct Row {
    std::string name;
    std::string key;
    std::string data;
    // A string_view, so case 5 can hold only 32 hex characters and be compared as a prefix.
    std::string_view want;
  } rows[] = {
      {"case 1", Repeat('\x0b', 20), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"case 2: short key", "Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {"case 3", Repeat('\xaa', 20), Repeat('\xdd', 50),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {"case 4", Bytes({1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13,
                        14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25}),
       Repeat('\xcd', 50), "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {"case 5: truncated", Repeat('\x0c', 20), "Test With Truncation",
       "a3b6167473100ee06e0c796c2955552b"},
      {"case 6: 131-byte key", Repeat('\xaa', 131),
       "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {"case 7: 131-byte key, long data", Repeat('\xaa', 131),
       "This is a test using a larger than block-size key and a larger than "
       "block-size data. The key needs to be hashed before being used by the "
       "HMAC algorithm.",
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string hex = HMACSHA256Hex(row.key, row.data);
    // For full-length rows the prefix is the whole 64-character text, so this is an exact
    // comparison.
    EXPECT_EQ(hex.substr(0, row.want.size()), row.want);
    EXPECT_EQ(HexEncode(HMACSHA256(row.key, row.data)), hex);
  }
}

// Keys shorter than, as long as, and longer than the 64-byte block, each
// with messages of every length up to 300.
TEST(CryptoTest, HMACSHA256EqualsOpenSSL) {
  // A fixed seed makes every key and message repeat from run to run. Key lengths 0 to 200 and data
  // lengths 0 to 300 give 60501 comparisons.
  std::mt19937 rng(20240613);
  std::uniform_int_distribution<int> byte(0, 255);
  auto random = [&](size_t n) {
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(byte(rng));
    return s;
  };
  for (size_t key_len = 0; key_len <= 200; ++key_len) {
    const std::string key = random(key_len);
    for (size_t data_len = 0; data_len <= 300; ++data_len) {
      const std::string data = random(data_len);
      unsigned char want[EVP_MAX_MD_SIZE];
      unsigned int want_len = 0;
      ASSERT_NE(
          HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
               reinterpret_cast<const unsigned char*>(data.data()), data.size(), want, &want_len),
          nullptr);
      // Only the lengths are printed, since the random bytes themselves would not be readable.
      ASSERT_EQ(HMACSHA256(key, data), std::string(reinterpret_cast<const char*>(want), want_len))
          << "key " << key_len << " bytes, data " << data_len << " bytes";
    }
  }
}

TEST(CryptoTest, ConstantTimeEqual) {
  // A real 32-byte MAC; one copy has the low bit of its first byte flipped, the other the top bit
  // of its last byte, which a signed char holds as its sign.
  const std::string mac = HMACSHA256("k", "d");
  std::string first = mac, last = mac;
  first.front() ^= 1;
  last.back() ^= static_cast<char>(0x80);
  struct Row {
    std::string name;
    std::string a;
    std::string b;
    bool want;
  } rows[] = {
      {"same", mac, HMACSHA256("k", "d"), true},
      {"both empty", "", "", true},
      {"first byte differs", mac, first, false},
      {"last byte's top bit differs", mac, last, false},
      {"prefix", mac, mac.substr(0, 31), false},
      {"empty and not", "", mac, false},
      {"zero bytes and empty", std::string(4, '\0'), "", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(ConstantTimeEqual(row.a, row.b), row.want);
    // Both argument orders are checked, as the result must not depend on which side is which.
    EXPECT_EQ(ConstantTimeEqual(row.b, row.a), row.want);
  }
}

}  // namespace
}  // namespace tervak::base
