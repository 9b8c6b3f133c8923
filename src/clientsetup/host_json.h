// clientsetup: reading and rewriting a host's own JSON file so that nothing
// but the program's entry changes: member order and number texts kept, a
// linked file edited at its target, and the file's mode kept.
#ifndef TERVAK_CLIENTSETUP_HOST_JSON_H_
#define TERVAK_CLIENTSETUP_HOST_JSON_H_

#include <string>
#include <string_view>

#include "base/result.h"
#include "json/value.h"
#include "platform/env.h"

namespace tervak::clientsetup {

// Host files are small; anything larger is not one.
inline constexpr size_t kHostJSONLimit = 16 << 20;

// A host file's top-level object. A missing or blank file is an empty
// object that is not present.
struct HostJSONFile {
  json::Value object;
  bool present = false;
};

// Reads `path` (through a link, at its target) as a JSON object whose
// members keep their order. Errors: the read's own, and "parse <what>:
// <cause>" for text that is no JSON object.
base::Result<HostJSONFile> ReadHostJSONObject(platform::Env& env,
                                              std::string path,
                                              std::string_view what);

// Writes `object` to `path` two-space indented with one final line feed,
// atomically: 0600 for a new file, an existing file's own mode, or, when
// `path` is a link, at its target keeping the target's mode.
base::Status WriteHostJSONObject(platform::Env& env, std::string path,
                                 const json::Value& object);

// Writes `text` to `path` as WriteHostJSONObject writes its encoding: 0600
// for a new file, an existing file's mode, at a link's target keeping the
// target's mode.
base::Status WriteHostText(platform::Env& env, std::string path,
                           std::string_view text);

// Keeps `bytes` in a new file "<path>.backup-<YYYYMMDDThhmmssZ>" (UTC, from
// env.Now()) beside `path`, 0600, flushed to disk. An existing name is never
// replaced: "-2", "-3", ... are appended until one is free. Returns the
// backup's path. Errors: "back up <path>: %w".
base::Result<std::string> WriteBackupBeside(platform::Env& env,
                                            const std::string& path,
                                            std::string_view bytes);

}  // namespace tervak::clientsetup

#endif  // TERVAK_CLIENTSETUP_HOST_JSON_H_
