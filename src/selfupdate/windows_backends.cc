// The Windows backends of the update: HTTPS download, the release archive
// and the release check. Until their Windows forms are built, each one
// fails closed with a clear error, so `update` installs nothing.
#include <memory>

#include "selfupdate/archive.h"
#include "selfupdate/http.h"
#include "selfupdate/signature.h"

namespace tervak::selfupdate {
namespace {

constexpr const char* kUnsupported = "self-update is not supported on windows yet";

class UnsupportedClient final : public HttpClient {
 public:
  base::Result<HttpResponse> Get(const std::string& url, const std::vector<std::string>&,
                                 size_t) override {
    return base::Error("get " + url + ": " + kUnsupported);
  }
};

}  // namespace

std::unique_ptr<HttpClient> NewCurlClient(CurlOptions) {
  return std::make_unique<UnsupportedClient>();
}

base::Status ExtractBinary(platform::Env&, std::string_view, std::string_view, std::string_view,
                           const std::string&, const ExtractLimits&) {
  return base::Error(std::string("extract binary: ") + kUnsupported);
}

base::Result<std::string> DecodeBase64(std::string_view) {
  return base::Error(std::string("invalid base64: ") + kUnsupported);
}

base::Status VerifyEd25519(std::string_view, std::string_view, std::string_view) {
  return base::Error(std::string("verify release signature: ") + kUnsupported);
}

}  // namespace tervak::selfupdate
