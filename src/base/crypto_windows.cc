// The Windows form of crypto.h: random bytes, SHA-256 and HMAC-SHA-256
// from the system's CNG (bcrypt.dll), so the program carries no crypto
// library of its own.
#include <windows.h>
// windows.h first: bcrypt.h needs its types.
#include <bcrypt.h>

#include <array>
#include <cstdlib>
#include <string>

#include "base/crypto.h"

namespace tervak::base {
namespace {

constexpr size_t kDigestBytes = 32;
using Digest = std::array<unsigned char, kDigestBytes>;

std::string_view View(const Digest& d) {
  return std::string_view(reinterpret_cast<const char*>(d.data()), d.size());
}

// The two algorithm providers, opened once for the whole process (CNG's
// providers are thread-safe and meant to be kept).
BCRYPT_ALG_HANDLE OpenProvider(ULONG flags) {
  BCRYPT_ALG_HANDLE handle = nullptr;
  if (!BCRYPT_SUCCESS(
          ::BCryptOpenAlgorithmProvider(&handle, BCRYPT_SHA256_ALGORITHM, nullptr, flags))) {
    // SHA-256 is part of every Windows that runs this program; without it
    // no digest could be trusted, so nothing can go on.
    std::abort();
  }
  return handle;
}

BCRYPT_ALG_HANDLE Sha256Provider() {
  static const BCRYPT_ALG_HANDLE handle = OpenProvider(0);
  return handle;
}

BCRYPT_ALG_HANDLE HmacProvider() {
  static const BCRYPT_ALG_HANDLE handle = OpenProvider(BCRYPT_ALG_HANDLE_HMAC_FLAG);
  return handle;
}

// One hash or HMAC computation on a CNG hash object. Calls with valid
// arguments cannot fail, as with the low-level OpenSSL functions of the
// Linux form; a failure would mean a broken system, so it aborts.
class Hash {
 public:
  // A plain SHA-256.
  Hash() { Check(::BCryptCreateHash(Sha256Provider(), &handle_, nullptr, 0, nullptr, 0, 0)); }
  // An HMAC-SHA-256 under `key`. An empty key still goes as a valid
  // pointer: a null secret is refused on an HMAC provider.
  explicit Hash(std::string_view key) {
    static char empty = 0;
    char* secret = key.empty() ? &empty : const_cast<char*>(key.data());
    Check(::BCryptCreateHash(HmacProvider(), &handle_, nullptr, 0, reinterpret_cast<PUCHAR>(secret),
                             static_cast<ULONG>(key.size()), 0));
  }
  ~Hash() { ::BCryptDestroyHash(handle_); }
  Hash(const Hash&) = delete;
  Hash& operator=(const Hash&) = delete;

  void Add(std::string_view data) {
    // BCryptHashData takes a ULONG length: feed large inputs in pieces.
    constexpr size_t kPiece = size_t{1} << 30;
    while (!data.empty()) {
      const size_t n = data.size() < kPiece ? data.size() : kPiece;
      Check(::BCryptHashData(handle_, reinterpret_cast<PUCHAR>(const_cast<char*>(data.data())),
                             static_cast<ULONG>(n), 0));
      data.remove_prefix(n);
    }
  }

  Digest Finish() {
    Digest d;
    Check(::BCryptFinishHash(handle_, d.data(), static_cast<ULONG>(d.size()), 0));
    return d;
  }

 private:
  static void Check(NTSTATUS status) {
    if (!BCRYPT_SUCCESS(status)) std::abort();
  }

  BCRYPT_HASH_HANDLE handle_ = nullptr;
};

Digest Sha256Of(std::string_view data) {
  Hash h;
  h.Add(data);
  return h.Finish();
}

Digest Hmac(std::string_view key, std::string_view data) {
  // CNG takes the key as it is and applies RFC 2104 itself (a key longer
  // than the 64-byte block is hashed first), as the Linux form does.
  Hash h(key);
  h.Add(data);
  return h.Finish();
}

}  // namespace

Result<std::string> RandomBytes(size_t n) {
  std::string out(n, '\0');
  for (size_t done = 0; done < n;) {
    const size_t piece = n - done < (size_t{1} << 30) ? n - done : (size_t{1} << 30);
    if (!BCRYPT_SUCCESS(::BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(out.data() + done),
                                          static_cast<ULONG>(piece),
                                          BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
      return Error("read random bytes: the system random source failed");
    }
    done += piece;
  }
  return out;
}

std::string SHA256Hex(std::string_view data) { return HexEncode(View(Sha256Of(data))); }

std::string SHA256HexOfParts(std::initializer_list<std::string_view> parts) {
  Hash h;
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
