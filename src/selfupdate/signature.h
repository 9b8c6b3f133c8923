// selfupdate: the detached Ed25519 signature over a release's checksum
// list, checked against the public key the build carries.
#ifndef TERVAK_SELFUPDATE_SIGNATURE_H_
#define TERVAK_SELFUPDATE_SIGNATURE_H_

#include <string>
#include <string_view>

#include "base/result.h"

namespace tervak::selfupdate {

// Standard base64 (with padding) to bytes; white space around the text is
// ignored. Error: "invalid base64".
base::Result<std::string> DecodeBase64(std::string_view text);

// Checks that `signature` (the 64 signature bytes in base64, one line) is
// the Ed25519 signature of `message` under `public_key` (the 32 key bytes
// in base64). The system's libcrypto ("libcrypto.so.3") is opened on the
// first check that gets past the encodings; a failure to open it fails the
// check, "load libcrypto.so.3: <cause>". A Windows build, whose releases
// carry no such signature, fails every check: "a Windows build checks no
// Ed25519 signatures". Errors: "this build has no update
// signing key" when the key is empty, "invalid update signing key",
// "invalid signature encoding", "signature does not match".
base::Status VerifyEd25519(std::string_view public_key, std::string_view message,
                           std::string_view signature);

}  // namespace tervak::selfupdate

#endif  // TERVAK_SELFUPDATE_SIGNATURE_H_
