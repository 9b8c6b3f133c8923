#include "server/staged_input.h"

#include <cerrno>
#include <string>

#include "base/strings.h"
#include "bridge/bridge.h"
#include "json/reader.h"
#include "platform/env.h"
#include "platform/path.h"

namespace tervak::server {

namespace {

constexpr std::string_view kInvalidJSON = "INVALID_JSON";

base::Error Coded(std::string_view code, std::string message) {
  return bridge::MakeError(std::string(code), std::move(message));
}

base::Error CannotRead(const base::Error& cause) {
  return Coded(kInvalidStagedFile, "staged file cannot be read: " + cause.text());
}

// Every symbolic link of `path` resolved.
base::Result<std::string> ResolveLinks(platform::Env& env, const std::string& path) {
  if (path.find('\0') != std::string::npos) {
    return platform::ErrnoError("resolve " + base::Quote(path), EINVAL);
  }
  base::Result<std::string> resolved = env.RealPath(path);
  if (resolved.ok()) return resolved;
  // Our texts say "resolve", whatever the Env names the call.
  if (std::optional<int> err = platform::ErrnoOf(resolved.error())) {
    return platform::ErrnoError("resolve " + path, *err);
  }
  return resolved;
}

// The extension of the last element: from its last "." on, empty when
// there is none. Both separators count, as a path may come from Windows.
std::string_view Extension(std::string_view path) {
  const size_t sep = path.find_last_of("/\\");
  const size_t dot = path.rfind('.');
  if (dot == std::string_view::npos || (sep != std::string_view::npos && dot < sep)) return {};
  return path.substr(dot);
}

// Whether the resolved `file` lies in the resolved `folder` (or is it).
bool Inside(const std::string& folder, const std::string& file) {
  return file == folder || platform::PathWithin(file, folder);
}

}  // namespace

base::Error StagedDecodeError(const base::Error& decode_error) {
  return Coded(kInvalidJSON, decode_error.text());
}

base::Result<json::Value> ReadStagedJSONValue(std::string_view staging_directory,
                                              std::string_view path_in, platform::Env& env) {
  if (staging_directory.empty()) {
    return Coded(kStagingUnavailable, "file input is not available in this server");
  }
  const std::string staging(staging_directory);
  base::Result<std::string> folder = ResolveLinks(env, staging);
  if (!folder.ok()) {
    return Coded(kStagingUnavailable,
                 "staging directory " + staging + " is unavailable: " + folder.error().text());
  }
  std::string path(path_in);
  if (!platform::IsAbsolutePath(path)) path = platform::JoinPath(staging, path);
  if (!base::EqualFold(Extension(path), ".json")) {
    return Coded(kInvalidStagedFile, "staged file must have a .json extension");
  }
  base::Result<std::string> file = ResolveLinks(env, path);
  if (!file.ok()) return CannotRead(file.error());
  if (!Inside(*folder, *file)) {
    return Coded(kInvalidStagedFile, "staged file must be inside " + staging);
  }

  // The Env's bounded read neither blocks (a FIFO or a device cannot hang
  // the call) nor follows a link at the last element, which was resolved
  // above and must still be no link. A folder of the path swapped for a
  // link after it was resolved would lead elsewhere: check where the open
  // file really is, as the system names it.
  const std::string too_large =
      "staged file exceeds " + std::to_string(kStagedFileLimit) + " bytes";
  std::string where;
  base::Result<std::string> read = env.ReadFileBounded(*file, kStagedFileLimit, &where);
  if (!read.ok()) {
    if (platform::IsNotRegular(read.error())) {
      return Coded(kInvalidStagedFile, "staged file must be a regular file");
    }
    if (platform::IsTooLarge(read.error())) return Coded(bridge::kMessageTooLarge, too_large);
    return CannotRead(read.error());
  }
  if (!Inside(*folder, where)) {
    return Coded(kInvalidStagedFile, "staged file must be inside " + staging);
  }
  const std::string bytes = std::move(read).value();

  base::Result<json::Value> v = json::Parse(bytes);
  if (!v.ok()) {
    const json::ParseFailure* failure = json::ParseFailureOf(v.error());
    return Coded(kInvalidJSON,
                 "staged file is not valid JSON at byte " +
                     std::to_string(failure != nullptr ? failure->offset : bytes.size()));
  }
  return v;
}

base::Status ReadStagedJSONObject(std::string_view staging_directory, std::string_view path,
                                  json::Value* target) {
  ASSIGN_OR_RETURN(json::Value v, ReadStagedJSONValue(staging_directory, path));
  if (v.is_null()) return base::Ok();
  if (!v.is_object()) {
    return StagedDecodeError(json::TypeMismatch(v, "", "object"));
  }
  *target = std::move(v);
  return base::Ok();
}

}  // namespace tervak::server
