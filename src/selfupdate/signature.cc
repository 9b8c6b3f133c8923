/*
 * Decodes the base64 key and signature and checks their lengths, so the Ed25519 backend is reached
 * only with 32 key bytes and 64 signature bytes.
 */
#include "selfupdate/signature.h"

#include <cstdint>

#include "base/strings.h"
#include "selfupdate/signature_internal.h"

namespace tervak::selfupdate {
namespace {

// Gives a character's 6-bit value, or -1 for anything outside the alphabet, including an '=' that
// is not trailing padding.
int Sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

base::Result<std::string> DecodeBase64(std::string_view text) {
  std::string_view s = base::TrimSpace(text);
  if (s.size() % 4 != 0) return base::Error("invalid base64");
  size_t pad = 0;
  while (pad < 2 && pad < s.size() && s[s.size() - 1 - pad] == '=') ++pad;
  std::string out;
  out.reserve(s.size() / 4 * 3);
  uint32_t acc = 0;
  int bits = 0;
  // Traced on "QQ==": pad is 2, the two 'Q's give acc 1040 with 12 bits, one byte (1040 >> 4) &
  // 0xff = 65 is written, and the 4 leftover bits are 0. Empty text decodes to an empty string.
  for (size_t i = 0; i < s.size() - pad; ++i) {
    const int v = Sextet(s[i]);
    if (v < 0) return base::Error("invalid base64");
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  // The bits left over must be zero padding, as an encoder writes them.
  if ((acc & ((1u << bits) - 1)) != 0) return base::Error("invalid base64");
  return out;
}

base::Status VerifyEd25519(std::string_view public_key, std::string_view message,
                           std::string_view signature) {
  if (base::TrimSpace(public_key).empty()) {
    return base::Error("this build has no update signing key");
  }
  base::Result<std::string> key = DecodeBase64(public_key);
  // A key of any other length fails here, before libcrypto is ever opened.
  if (!key.ok() || key->size() != 32) return base::Error("invalid update signing key");
  base::Result<std::string> sig = DecodeBase64(signature);
  if (!sig.ok() || sig->size() != 64) return base::Error("invalid signature encoding");
  return internal::CheckEd25519(*key, message, *sig);
}

}  // namespace tervak::selfupdate
