// base: cryptographic helpers: random bytes, UUIDs, SHA-256 and HMAC.
#ifndef TERVAK_BASE_CRYPTO_H_
#define TERVAK_BASE_CRYPTO_H_

#include <initializer_list>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tervak::base {

// RandomBytes fills `n` bytes from the operating system's CSPRNG.
Result<std::string> RandomBytes(size_t n);

// NewUUID returns a random version-4 UUID in lower-case text.
Result<std::string> NewUUID();

// SHA-256 of the data as 64 lower-case hex characters.
std::string SHA256Hex(std::string_view data);

// SHA-256 of the parts one after another, as one text would hash, without
// joining them first.
std::string SHA256HexOfParts(std::initializer_list<std::string_view> parts);

// HMAC-SHA-256 (RFC 2104) of the data under the key: the 32 raw bytes.
std::string HMACSHA256(std::string_view key, std::string_view data);

// HMAC-SHA-256 of the data under the key, as lower-case hex.
std::string HMACSHA256Hex(std::string_view key, std::string_view data);

// Whether a and b hold the same bytes, in a time that depends on their
// lengths alone (for comparing MACs).
bool ConstantTimeEqual(std::string_view a, std::string_view b);

// Lower-case hex of raw bytes.
std::string HexEncode(std::string_view bytes);

}  // namespace tervak::base

#endif  // TERVAK_BASE_CRYPTO_H_
