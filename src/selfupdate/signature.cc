// Only OpenSSL's headers are used at build time: the system's libcrypto is
// opened when a signature is checked, so no other command links or loads
// its EVP layer.
#include "selfupdate/signature.h"

#include <openssl/evp.h>

#include <memory>

#include "base/strings.h"
#include "selfupdate/dynlib.h"

namespace tervak::selfupdate {
namespace {

constexpr const char* kLibrary = "libcrypto.so.3";

// The few entry points the check calls, typed from OpenSSL's declarations.
struct Crypto {
  decltype(&EVP_PKEY_new_raw_public_key) pkey_new_raw_public_key;
  decltype(&EVP_PKEY_free) pkey_free;
  decltype(&EVP_MD_CTX_new) md_ctx_new;
  decltype(&EVP_MD_CTX_free) md_ctx_free;
  decltype(&EVP_DigestVerifyInit) digest_verify_init;
  decltype(&EVP_DigestVerify) digest_verify;
};

base::Result<Crypto> LoadCrypto() {
  ASSIGN_OR_RETURN(DynamicLibrary lib, DynamicLibrary::Open(kLibrary));
  Crypto c{};
  TRY(lib.Resolve("EVP_PKEY_new_raw_public_key", &c.pkey_new_raw_public_key));
  TRY(lib.Resolve("EVP_PKEY_free", &c.pkey_free));
  TRY(lib.Resolve("EVP_MD_CTX_new", &c.md_ctx_new));
  TRY(lib.Resolve("EVP_MD_CTX_free", &c.md_ctx_free));
  TRY(lib.Resolve("EVP_DigestVerifyInit", &c.digest_verify_init));
  TRY(lib.Resolve("EVP_DigestVerify", &c.digest_verify));
  return c;
}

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
  if (!key.ok() || key->size() != 32) return base::Error("invalid update signing key");
  base::Result<std::string> sig = DecodeBase64(signature);
  if (!sig.ok() || sig->size() != 64) return base::Error("invalid signature encoding");
  const base::Result<Crypto>& loaded = LoadOnce<Crypto, LoadCrypto>();
  if (!loaded.ok()) return loaded.error();
  const Crypto& c = *loaded;

  std::unique_ptr<EVP_PKEY, decltype(c.pkey_free)> pkey(
      c.pkey_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                reinterpret_cast<const unsigned char*>(key->data()), key->size()),
      c.pkey_free);
  if (pkey == nullptr) return base::Error("invalid update signing key");
  std::unique_ptr<EVP_MD_CTX, decltype(c.md_ctx_free)> ctx(c.md_ctx_new(), c.md_ctx_free);
  if (ctx == nullptr ||
      c.digest_verify_init(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) {
    return base::Error("invalid update signing key");
  }
  const int ok =
      c.digest_verify(ctx.get(), reinterpret_cast<const unsigned char*>(sig->data()), sig->size(),
                      reinterpret_cast<const unsigned char*>(message.data()), message.size());
  if (ok != 1) return base::Error("signature does not match");
  return base::Ok();
}

}  // namespace tervak::selfupdate
