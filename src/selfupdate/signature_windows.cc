// The Ed25519 backend of a Windows build. Windows releases are trusted by
// the executable's Authenticode signature instead (VerifyAuthenticode), and
// the system's CNG offers no Ed25519: a check asked for anyway fails closed.
#include "selfupdate/signature_internal.h"

namespace tervak::selfupdate::internal {

base::Status CheckEd25519(const std::string&, std::string_view, const std::string&) {
  return base::Error("a Windows build checks no Ed25519 signatures");
}

}  // namespace tervak::selfupdate::internal
