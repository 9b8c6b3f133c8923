// atomicfile: writes files so that a reader sees the old complete file or
// the new complete file, never a partial one.
#ifndef TERVAK_ATOMICFILE_ATOMICFILE_H_
#define TERVAK_ATOMICFILE_ATOMICFILE_H_

#include <chrono>
#include <initializer_list>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/env.h"

namespace tervak::atomicfile {

// Write creates the destination's folder (0755) when missing, writes the
// data to a new ".tervak-mcp-write-*" file in that folder, flushes it to
// disk, sets `permission`, and moves it over the destination in one
// write-through step, all through `env`. On failure the temporary file is
// gone and the destination is as it was, unless only the last flush of the
// folder failed. Errors: "create destination directory: %w", "create
// staged file: %w", "write staged file: %w", "sync staged file: %w",
// "close staged file: %w", "set staged file permissions: %w", "replace
// destination file: %w".
base::Status Write(platform::Env& env, const std::string& destination, std::string_view data,
                   mode_t permission);
// The same with every option of Env::WriteFileAtomic (a check right before
// the rename, a link's target written); the errors of both.
base::Status Write(platform::Env& env, const std::string& destination, std::string_view data,
                   const platform::WriteOptions& options);

// A write takes well under this long; a temporary file of ours that has not
// changed for longer was left behind by a writer that died.
inline constexpr std::chrono::minutes kStaleTemporaryAge{1};

// Whether `name` is a temporary file name as Write makes them: `prefix`
// and 16 lower-case hex digits (a writer of ours with a prefix of its own
// passes that). The name alone; what the entry is, and how old, is the
// caller's to judge.
bool IsTemporaryFileName(std::string_view name,
                         std::string_view prefix = platform::kStagedFilePrefix);

// Whether the entry `name` of the folder `dir` is such a leftover: a
// temporary file name (IsTemporaryFileName), a regular file (not a link),
// last modified or changed more than kStaleTemporaryAge before env.Now().
// An entry that cannot be inspected is not one.
bool IsStaleTemporaryFile(platform::Env& env, const std::string& dir, std::string_view name,
                          std::string_view prefix = platform::kStagedFilePrefix);

// Removes the entries of `dir` (not below it) that IsStaleTemporaryFile
// accepts for one of `prefixes` and returns how many went. A missing
// folder, or an entry gone meanwhile, is nothing to do. Errors: the
// listing's and the removal's.
base::Result<int> RemoveStaleTemporaryFiles(platform::Env& env, const std::string& dir,
                                            std::initializer_list<std::string_view> prefixes = {
                                                platform::kStagedFilePrefix});

// Replace moves `source` over `destination` in one step, flushed to disk.
// Its error is returned unwrapped.
base::Status Replace(platform::Env& env, const std::string& source, const std::string& destination);

}  // namespace tervak::atomicfile

#endif  // TERVAK_ATOMICFILE_ATOMICFILE_H_
