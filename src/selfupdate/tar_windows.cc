// The gzip-compressed tar half of ExtractBinary in a Windows build, whose
// releases are ZIP archives: it reads none.
#include "selfupdate/archive_internal.h"

namespace tervak::selfupdate::internal {

base::Status ExtractFromTarGzip(platform::Env&, std::string_view, std::string_view,
                                const std::string&, const ExtractLimits&) {
  return base::Error::Wrap("open downloaded tarball",
                           base::Error("a Windows build reads only ZIP releases"));
}

}  // namespace tervak::selfupdate::internal
