/*
 * Reads size-bounded JSON files and checks or creates the bridge's folders, turning Env failures
 * into this package's error texts. ReadBounded rewrites the Env's read errors; ReadJSONFileImpl
 * reads through it, parses one value (fully, or with container members kept as text when
 * `shallow`), hands it to the caller's decode function and only then rejects anything after the
 * value. EnsureRealDirectory walks up to the first existing parent, creates the missing folders on
 * the way back down and finishes with RequireRealDirectory, so every folder it accepts was checked
 * with Lstat.
 */
#include <cerrno>
#include <optional>
#include <string>
#include <utility>

#include "bridge/bridge.h"
#include "bridge/internal.h"
#include "json/lexer.h"
#include "json/raw_text.h"
#include "json/reader.h"
#include "platform/env.h"
#include "platform/path.h"

namespace tervak::bridge {
namespace {

// The Env's bounded read with this package's error texts: files named by
// their base name, and every failure but the open wrapped as a read.
base::Result<std::string> ReadBounded(platform::Env& env, const std::string& path, size_t limit) {
  base::Result<std::string> bytes = env.ReadFileBounded(path, limit);
  if (bytes.ok()) return bytes;
  const base::Error& e = bytes.error();
  const std::string name = platform::PathBase(path);
  if (platform::IsNotRegular(e)) {
    return base::Error::Tagged(std::string(platform::kTagNotRegular),
                               name + " is not a regular file");
  }
  if (platform::IsTooLarge(e)) {
    return base::Error(name + " exceeds " + std::to_string(limit) + " bytes");
  }
  // Open failures pass through unchanged, keeping the full path and errno (e.g. "open /x/p.json:
  // no such file or directory"); later failures get a "read <base name>" layer over the Env's own
  // text.
  if (e.message().rfind("open ", 0) == 0) return bytes;
  return base::Error::Wrap("read " + name, std::move(bytes).error());
}

}  // namespace

namespace internal {

base::Status RequireRealDirectory(platform::Env& env, const std::string& path) {
  // Lstat does not follow a symbolic link, so a link to a directory reports its own type and is
  // refused here.
  ASSIGN_OR_RETURN(platform::FileInfo info, env.Lstat(path));
  if (info.type != platform::FileType::kDirectory) {
    return base::Error(platform::PathBase(path) + " is not a real directory");
  }
  return base::Ok();
}

base::Status EnsureRealDirectory(platform::Env& env, const std::string& path) {
  base::Result<platform::FileInfo> info = env.Lstat(path);
  if (info.ok()) {
    if (info->type != platform::FileType::kDirectory) {
      return base::Error(platform::PathBase(path) + " is not a real directory");
    }
    return base::Ok();
  }
  // Only a missing path is created; any other Lstat failure, such as EACCES, is returned as it is.
  if (platform::ErrnoOf(info.error()) != ENOENT) return std::move(info).error();
  const std::string parent = platform::PathDir(path);
  // PathDir of the root is the root itself, which ends the recursion. The parent is checked with
  // Stat, which follows links, so an existing parent reached through a symbolic link is accepted
  // without recursing.
  if (parent != path) {
    base::Result<platform::FileInfo> up = env.Stat(parent);
    if (!up.ok() || up->type != platform::FileType::kDirectory) {
      TRY(EnsureRealDirectory(env, parent));
    }
  }
  // EEXIST is tolerated so that a folder made meanwhile by another process does not fail the call;
  // the Chmod then sets 0700 whatever the umask, and the final Lstat check still refuses a
  // non-directory found there.
  if (base::Status st = env.MakeDir(path, 0700);
      !st.ok() && platform::ErrnoOf(st.error()) != EEXIST) {
    return st;
  }
  TRY(env.Chmod(path, 0700));
  return RequireRealDirectory(env, path);
}

base::Status ReadJSONFileImpl(platform::Env& env, const std::string& path, size_t limit,
                              const DecodeFunc& decode, bool shallow, const json::KnownText* known,
                              std::string* bytes_out, json::MemberReader* reader) {
  std::string name = platform::PathBase(path);
  ASSIGN_OR_RETURN(std::string bytes, ReadBounded(env, path, limit));
  std::string_view s = bytes;
  size_t start = json::SkipSpace(s, 0);
  std::optional<std::pair<json::Value, size_t>> object;
  if (shallow && start < s.size() && s[start] == '{') {
    object = json::ReadObjectMembersAsText(s, start, known, bytes_out != nullptr, reader);
  }
  // Without a shallow object read, the value ends where CutEnd says; an empty or all-space file
  // keeps end at s.size(), so it parses "" and fails as "decode <name>: ...".
  size_t end = object ? object->second : start < s.size() ? json::CutEnd(s, start) : s.size();
  base::Result<json::Value> value = object    ? base::Result<json::Value>(std::move(object->first))
                                    : shallow ? json::ParseMembersAsText(s.substr(0, end))
                                              : json::Parse(s.substr(0, end));
  if (!value.ok()) return base::Error::Wrap("decode " + name, std::move(value).error());
  // decode runs before the trailing check, so its target is already filled in when a trailing-data
  // error is returned.
  if (base::Status st = decode(*value); !st.ok()) {
    return base::Error::Wrap("decode " + name, std::move(st).error());
  }
  size_t rest = json::SkipSpace(s, end);
  if (rest == s.size()) {
    // The bytes are handed out only on full success, after the Parse results that may still refer
    // to them.
    if (bytes_out != nullptr) *bytes_out = std::move(bytes);
    return base::Ok();
  }
  size_t rest_end = json::CutEnd(s, rest);
  // Anything after the value is parsed on its own to choose the message: "{}{}" yields a second
  // value and "contains trailing JSON", while "{} x" fails to parse and is wrapped as "decode
  // trailing <name> data".
  base::Result<json::Value> trailing = json::Parse(s.substr(rest, rest_end - rest));
  if (trailing.ok()) return base::Error(name + " contains trailing JSON");
  return base::Error::Wrap("decode trailing " + name + " data", std::move(trailing).error());
}

}  // namespace internal

using internal::ReadJSONFileImpl;

// ---------------------------------------------------------------------------
// Folders.

std::string RootDirectory(const std::string& base) {
  // For example a base of "/data" gives "/data/TERVAK/MCP/bridge/v1"; CleanPath also removes
  // doubled or trailing separators coming from `base`.
  return platform::CleanPath(platform::JoinPath(base, "TERVAK/MCP/bridge/v1"));
}

// ---------------------------------------------------------------------------
// Files.

base::Error BusyFileError(std::string what) {
  return base::Error::Tagged(std::string(kTagBusyFile), std::move(what));
}

bool IsTransientResponseReadError(const base::Error& e) {
  // The busy tag is found even under Wrap layers; otherwise only an errno of EAGAIN or EWOULDBLOCK
  // counts as transient.
  if (e.Is(kTagBusyFile)) return true;
  std::optional<int> n = platform::ErrnoOf(e);
  return n && (*n == EAGAIN || *n == EWOULDBLOCK);
}

base::Status ReadJSONFileDecoded(platform::Env& env, const std::string& path, size_t limit,
                                 const DecodeFunc& decode) {
  // A full parse, with no container members kept as text.
  return ReadJSONFileImpl(env, path, limit, decode, false);
}

}  // namespace tervak::bridge
