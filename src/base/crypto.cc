#include "base/crypto.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#if defined(__linux__)
#include <errno.h>
#include <sys/random.h>
#endif

namespace tervak::base {

Result<std::string> RandomBytes(size_t n) {
  std::string out(n, '\0');
#if defined(__linux__)
  // Straight from the kernel's generator: OpenSSL's would first set up its
  // providers, megabytes of its library a process then keeps resident, for
  // the few ids and file names a call needs.
  for (size_t got = 0; got < n;) {
    const ssize_t r = getrandom(out.data() + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return Error("read random bytes: the system random source failed");
    }
    got += static_cast<size_t>(r);
  }
#else
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()),
                          static_cast<int>(n)) != 1) {
    return Error("read random bytes: the system random source failed");
  }
#endif
  return out;
}

Result<std::string> NewUUID() {
  ASSIGN_OR_RETURN(std::string b, RandomBytes(16));
  b[6] = static_cast<char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<char>((b[8] & 0x3F) | 0x80);
  std::string hex = HexEncode(b);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) +
         "-" + hex.substr(16, 4) + "-" + hex.substr(20);
}

std::string HexEncode(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
  }
  return out;
}

std::string SHA256Hex(std::string_view data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(),
         digest);
  return HexEncode(std::string_view(reinterpret_cast<char*>(digest),
                                    sizeof digest));
}

std::string SHA256HexOfParts(std::initializer_list<std::string_view> parts) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  bool ok = ctx != nullptr && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1;
  for (std::string_view part : parts) {
    ok = ok && EVP_DigestUpdate(ctx, part.data(), part.size()) == 1;
  }
  ok = ok && EVP_DigestFinal_ex(ctx, digest, &len) == 1;
  EVP_MD_CTX_free(ctx);
  if (!ok) {
    // Only an allocation failure inside OpenSSL gets here; hash the joined
    // text instead so the answer is still right.
    std::string joined;
    for (std::string_view part : parts) joined += part;
    return SHA256Hex(joined);
  }
  return HexEncode(std::string_view(reinterpret_cast<char*>(digest), len));
}

std::string HMACSHA256Hex(std::string_view key, std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest,
       &len);
  return HexEncode(std::string_view(reinterpret_cast<char*>(digest), len));
}

}  // namespace tervak::base
