#include "base/crypto.h"

// The low-level SHA-256 functions, deprecated in OpenSSL 3, link a few
// tens of kilobytes of plain code; SHA256(), HMAC() and EVP_* link the
// providers, some 300 KB of tables that every process start relocates and
// touches.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

#include <array>
#include <cstring>

#if defined(__linux__)
#include <errno.h>
#include <sys/random.h>
#else
#include <openssl/rand.h>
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
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    return Error("read random bytes: the system random source failed");
  }
#endif
  return out;
}

namespace {

using Digest = std::array<unsigned char, SHA256_DIGEST_LENGTH>;

std::string_view View(const Digest& d) {
  return std::string_view(reinterpret_cast<const char*>(d.data()), d.size());
}

// One SHA-256 computation. The low-level functions cannot fail on valid
// arguments, so their status is not checked.
class Sha256 {
 public:
  Sha256() { SHA256_Init(&ctx_); }
  void Add(std::string_view data) { SHA256_Update(&ctx_, data.data(), data.size()); }
  Digest Finish() {
    Digest d;
    SHA256_Final(d.data(), &ctx_);
    return d;
  }

 private:
  SHA256_CTX ctx_;
};

Digest Sha256Of(std::string_view data) {
  Sha256 h;
  h.Add(data);
  return h.Finish();
}

// RFC 2104 with SHA-256's 64-byte block.
Digest Hmac(std::string_view key, std::string_view data) {
  constexpr size_t kBlock = SHA256_CBLOCK;
  std::array<char, kBlock> block{};
  if (key.size() > kBlock) {
    const Digest hashed = Sha256Of(key);
    std::memcpy(block.data(), hashed.data(), hashed.size());
  } else {
    std::memcpy(block.data(), key.data(), key.size());
  }
  std::array<char, kBlock> pad;
  for (size_t i = 0; i < kBlock; ++i) pad[i] = static_cast<char>(block[i] ^ 0x36);
  Sha256 inner;
  inner.Add(std::string_view(pad.data(), pad.size()));
  inner.Add(data);
  const Digest inner_digest = inner.Finish();
  for (size_t i = 0; i < kBlock; ++i) pad[i] = static_cast<char>(block[i] ^ 0x5c);
  Sha256 outer;
  outer.Add(std::string_view(pad.data(), pad.size()));
  outer.Add(View(inner_digest));
  return outer.Finish();
}

}  // namespace

std::string SHA256Hex(std::string_view data) { return HexEncode(View(Sha256Of(data))); }

std::string SHA256HexOfParts(std::initializer_list<std::string_view> parts) {
  Sha256 h;
  for (std::string_view part : parts) h.Add(part);
  return HexEncode(View(h.Finish()));
}

std::string HMACSHA256(std::string_view key, std::string_view data) {
  return std::string(View(Hmac(key, data)));
}

std::string HMACSHA256Hex(std::string_view key, std::string_view data) {
  return HexEncode(View(Hmac(key, data)));
}

}  // namespace tervak::base
