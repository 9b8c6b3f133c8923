// The Ed25519 check on the system's libcrypto. Only OpenSSL's headers are
// used at build time: libcrypto is opened when a signature is checked, so
// no other command links or loads its EVP layer (Linux builds).
#include <openssl/evp.h>

#include <memory>

#include "selfupdate/dynlib.h"
#include "selfupdate/signature_internal.h"

namespace tervak::selfupdate::internal {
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

}  // namespace

base::Status CheckEd25519(const std::string& key, std::string_view message,
                          const std::string& sig) {
  const base::Result<Crypto>& loaded = LoadOnce<Crypto, LoadCrypto>();
  if (!loaded.ok()) return loaded.error();
  const Crypto& c = *loaded;

  std::unique_ptr<EVP_PKEY, decltype(c.pkey_free)> pkey(
      c.pkey_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                reinterpret_cast<const unsigned char*>(key.data()), key.size()),
      c.pkey_free);
  if (pkey == nullptr) return base::Error("invalid update signing key");
  std::unique_ptr<EVP_MD_CTX, decltype(c.md_ctx_free)> ctx(c.md_ctx_new(), c.md_ctx_free);
  if (ctx == nullptr ||
      c.digest_verify_init(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) {
    return base::Error("invalid update signing key");
  }
  const int ok =
      c.digest_verify(ctx.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                      reinterpret_cast<const unsigned char*>(message.data()), message.size());
  if (ok != 1) return base::Error("signature does not match");
  return base::Ok();
}

}  // namespace tervak::selfupdate::internal
