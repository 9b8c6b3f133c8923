// clientsetup: rendering a native integration package for one AI host from
// the embedded templates, and the package hash that names its contents.
#ifndef TERVAK_CLIENTSETUP_PACKAGE_H_
#define TERVAK_CLIENTSETUP_PACKAGE_H_

#include <map>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/env.h"

namespace tervak::clientsetup {

// Relative path ("/" separators) -> lower-case hex SHA-256 of its bytes.
using FileDigests = std::map<std::string, std::string>;

// The package owner marker at the root of every rendered package.
inline constexpr std::string_view kPackageMarker = ".tervak-owned.json";

// Writes the package of the native row `host` (one whose catalogue row
// names package templates) into `destination`: the
// skill and the icon unchanged, the host's templates with their
// placeholders filled and under their package names, then the owner
// marker; every file atomically with 0600, missing folders created. Files
// the destination already held and the package lacks are left alone.
// Returns the digest of every written file, the marker included; when
// `written` is given it receives each file's digest as the file is
// written, so that it also holds what a failed rendering left. Errors, in
// this order of checking: "Tervak MCP executable must be absolute",
// "plugin version is required", "unsupported native host <host quoted>";
// then "write <path>: %w" (what was written stays) or the marker's write
// error unchanged.
base::Result<FileDigests> Render(platform::Env& env, std::string_view host,
                                 const std::string& destination, std::string_view executable,
                                 std::string_view version, std::string_view nonce,
                                 FileDigests* written = nullptr);

// SHA-256 over "<key>\0<digest>\0" for every key but ".mcp.json" and the
// owner marker, in byte order, as lower-case hex. The package's server
// file carries this hash, so it cannot be part of it.
std::string PackageHash(const FileDigests& digests);

// One pass from left to right over `content`: "{{VERSION}}" becomes
// `version`, "{{EXECUTABLE}}" the executable as the inside of a JSON
// string, "{{ACTIVATION_NONCE}}" `nonce`; inserted text is not searched
// again and "{{PACKAGE_HASH}}" stays.
std::string RenderTemplate(std::string_view content, std::string_view executable,
                           std::string_view version, std::string_view nonce);

}  // namespace tervak::clientsetup

#endif  // TERVAK_CLIENTSETUP_PACKAGE_H_
