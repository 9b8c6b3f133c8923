// clientsetup: reading and rewriting a host's own JSON file so that nothing
// but the program's entry changes: member order and number texts kept, a
// linked file edited at its target, and the file's mode kept.
#ifndef TERVAK_CLIENTSETUP_HOST_JSON_H_
#define TERVAK_CLIENTSETUP_HOST_JSON_H_

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
  // Set by an edit (EditHostJSONObject) whose rewrite loses something of
  // the bytes read: they are kept in a backup beside the file first.
  bool backup = false;
};

// Reads `path` (through a link, at its target) as a JSON object whose
// members keep their order. Errors: the read's own, and "parse <what>:
// <cause>" for text that is no JSON object.
base::Result<HostJSONFile> ReadHostJSONObject(platform::Env& env, std::string path,
                                              std::string_view what);

// The object a host file's bytes hold, as ReadHostJSONObject reads it;
// blank bytes are an empty object that is not present.
base::Result<HostJSONFile> ParseHostJSONObject(std::string_view bytes, std::string_view what);

// A host file as an edit read it: the path given, where the file really is
// (a link's target), whether it existed, and its bytes.
struct HostFileRead {
  std::string path;
  std::string target;
  bool present = false;
  std::string bytes;
};
// What an edit writes instead; with `backup` the bytes read are kept in a
// backup beside the target first (WriteBackupBeside).
struct HostFileEdit {
  std::string text;
  bool backup = false;
};
using HostFileEditor =
    std::function<base::Result<std::optional<HostFileEdit>>(const HostFileRead&)>;

// How many times an edit is read and made again while someone else keeps
// changing the file.
inline constexpr int kHostEditAttempts = 5;

// Edits a host's file without losing what someone else saves meanwhile:
// reads it (a link at its target), hands that to `edit`, and writes what
// `edit` returns as WriteHostText writes (nullopt: nothing to write). Right
// before the replacing rename the file must still be the one read (the
// same device, inode and bytes, or still missing); otherwise it is read
// and edited again, kHostEditAttempts times at most, after which it fails
// with "<path> changed while it was edited, 5 times over; nothing was
// written". A backup is written only once the file proved unchanged, and
// its path appended to `backups` when given. Errors: the read's, `edit`'s,
// the backup's and the write's.
base::Status EditHostFile(platform::Env& env, const std::string& path, const HostFileEditor& edit,
                          std::vector<std::string>* backups = nullptr);
// EditHostFile for a JSON object read as ReadHostJSONObject reads it:
// `edit` changes the file's object (and may ask for a backup) and says
// whether to write it, as WriteHostJSONObject writes. Errors: the parse's
// "parse <what>: <cause>" and EditHostFile's.
base::Status EditHostJSONObject(platform::Env& env, const std::string& path, std::string_view what,
                                const std::function<base::Result<bool>(HostJSONFile&)>& edit,
                                std::vector<std::string>* backups = nullptr);

// Writes `object` to `path` two-space indented with one final line feed,
// atomically: 0600 for a new file, an existing file's own mode, or, when
// `path` is a link, at its target keeping the target's mode.
base::Status WriteHostJSONObject(platform::Env& env, std::string path, const json::Value& object);

// Writes `text` to `path` as WriteHostJSONObject writes its encoding: 0600
// for a new file, an existing file's mode, at a link's target keeping the
// target's mode.
base::Status WriteHostText(platform::Env& env, std::string path, std::string_view text);

// Keeps `bytes` in a new file "<path>.backup-<YYYYMMDDThhmmssZ>" (UTC, from
// env.Now()) beside `path`, 0600, flushed to disk. An existing name is never
// replaced: "-2", "-3", ... are appended until one is free. Returns the
// backup's path. Errors: "back up <path>: %w".
base::Result<std::string> WriteBackupBeside(platform::Env& env, const std::string& path,
                                            std::string_view bytes);

}  // namespace tervak::clientsetup

#endif  // TERVAK_CLIENTSETUP_HOST_JSON_H_
