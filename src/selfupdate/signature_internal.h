// selfupdate/signature_internal: the Ed25519 backend VerifyEd25519 calls
// once the key and the signature are decoded.
#ifndef TERVAK_SELFUPDATE_SIGNATURE_INTERNAL_H_
#define TERVAK_SELFUPDATE_SIGNATURE_INTERNAL_H_

#include <string>
#include <string_view>

#include "base/result.h"

namespace tervak::selfupdate::internal {

// Checks the 64 signature bytes `sig` of `message` under the 32 key bytes
// `key`. Errors: "invalid update signing key", "signature does not match",
// and the backend's own (loading libcrypto; a Windows build checks none).
base::Status CheckEd25519(const std::string& key, std::string_view message, const std::string& sig);

}  // namespace tervak::selfupdate::internal

#endif  // TERVAK_SELFUPDATE_SIGNATURE_INTERNAL_H_
