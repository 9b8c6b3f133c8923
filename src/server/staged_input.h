// server: staged JSON input: a write tool may take its document from a
// ".json" file the agent wrote into the staging folder instead of inline.
#ifndef TERVAK_SERVER_STAGED_INPUT_H_
#define TERVAK_SERVER_STAGED_INPUT_H_

#include <cstddef>
#include <string>
#include <string_view>

#include "base/result.h"
#include "json/record.h"
#include "json/value.h"
#include "platform/env.h"

namespace tervak::server {

// A staged file may hold at most this many bytes.
inline constexpr size_t kStagedFileLimit = 4194304;

inline constexpr std::string_view kStagingUnavailable = "STAGING_UNAVAILABLE";
inline constexpr std::string_view kInvalidStagedFile = "INVALID_STAGED_FILE";

// Reads and parses one staged file. `path` is absolute or relative to the
// staging folder as configured. The file must have the extension ".json"
// (any case), lie inside the staging folder once every symbolic link of
// both is resolved, be a regular file and hold at most kStagedFileLimit
// bytes; it is opened without blocking and checked with fstat before it
// is read, so a FIFO or a device cannot hang the call. A path holding a NUL
// byte is refused. Errors (coded, in this order):
//   STAGING_UNAVAILABLE "file input is not available in this server",
//     "staging directory %s is unavailable: %v";
//   INVALID_STAGED_FILE "staged file must have a .json extension",
//     "staged file cannot be read: %v", "staged file must be inside %s",
//     "staged file must be a regular file";
//   MESSAGE_TOO_LARGE "staged file exceeds 4194304 bytes";
//   INVALID_JSON "staged file is not valid JSON at byte %d".
// Every file access goes through `env`.
base::Result<json::Value> ReadStagedJSONValue(std::string_view staging_directory,
                                              std::string_view path,
                                              platform::Env& env = platform::Env::Default());

// INVALID_JSON with the decoder's text: how a staged value that does not
// fit its target is refused.
base::Error StagedDecodeError(const base::Error& decode_error);

// Reads a staged file into a record, leniently: members the record does not
// declare are ignored and keys match without regard to case. Errors are
// those of ReadStagedJSONValue, or INVALID_JSON with the decoder's text.
template <class T>
base::Status ReadStagedJSON(std::string_view staging_directory, std::string_view path, T* target) {
  ASSIGN_OR_RETURN(json::Value v, ReadStagedJSONValue(staging_directory, path));
  base::Status st = json::Decode(v, target, json::DecodeOptions{.strict = false});
  if (!st.ok()) return StagedDecodeError(st.error());
  return base::Ok();
}

// Reads a staged file that must hold one JSON object (null leaves `target`
// as it is, null meaning absent); anything else is INVALID_JSON with the
// decoder's text.
base::Status ReadStagedJSONObject(std::string_view staging_directory, std::string_view path,
                                  json::Value* target);

}  // namespace tervak::server

#endif  // TERVAK_SERVER_STAGED_INPUT_H_
