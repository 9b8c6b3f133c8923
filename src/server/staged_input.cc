#include "server/staged_input.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "base/strings.h"
#include "bridge/bridge.h"
#include "json/reader.h"
#include "platform/platform.h"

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
base::Result<std::string> ResolveLinks(const std::string& path) {
  if (path.find('\0') != std::string::npos) {
    return platform::ErrnoError("resolve " + base::Quote(path), EINVAL);
  }
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return platform::ErrnoError("resolve " + path, errno);
  std::string out(resolved);
  std::free(resolved);
  return out;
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
  if (file == folder) return true;
  if (folder == "/") return true;
  return file.size() > folder.size() && file.compare(0, folder.size(), folder) == 0 &&
         file[folder.size()] == '/';
}

class FileCloser {
 public:
  explicit FileCloser(int fd) : fd_(fd) {}
  ~FileCloser() { ::close(fd_); }
  FileCloser(const FileCloser&) = delete;
  FileCloser& operator=(const FileCloser&) = delete;

 private:
  int fd_;
};

// The byte offset a parse error names; the end of the input when it names
// none (the input ended early).
size_t SyntaxErrorOffset(const base::Error& e, size_t size) {
  const std::string& m = e.message();
  constexpr std::string_view kAt = "invalid JSON at byte ";
  if (m.compare(0, kAt.size(), kAt) == 0) {
    return std::strtoull(m.c_str() + kAt.size(), nullptr, 10);
  }
  return size;
}

}  // namespace

base::Error StagedDecodeError(const base::Error& decode_error) {
  return Coded(kInvalidJSON, decode_error.text());
}

base::Result<json::Value> ReadStagedJSONValue(std::string_view staging_directory,
                                              std::string_view path_in) {
  if (staging_directory.empty()) {
    return Coded(kStagingUnavailable, "file input is not available in this server");
  }
  const std::string staging(staging_directory);
  base::Result<std::string> folder = ResolveLinks(staging);
  if (!folder.ok()) {
    return Coded(kStagingUnavailable, "staging directory " + staging +
                                          " is unavailable: " + folder.error().text());
  }
  std::string path(path_in);
  if (path.empty() || path[0] != '/') {
    path = staging + (staging.back() == '/' ? "" : "/") + path;
  }
  if (!base::EqualFold(Extension(path), ".json")) {
    return Coded(kInvalidStagedFile, "staged file must have a .json extension");
  }
  base::Result<std::string> file = ResolveLinks(path);
  if (!file.ok()) return CannotRead(file.error());
  if (!Inside(*folder, *file)) {
    return Coded(kInvalidStagedFile, "staged file must be inside " + staging);
  }

  // Not blocking: a FIFO or a device must not hang the call. Not following
  // a link: the last element was resolved above and must still be no link.
  const int fd = ::open(file->c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return CannotRead(platform::ErrnoError("open " + *file, errno));
  FileCloser closer(fd);
  // A folder of the path swapped for a link after it was resolved would
  // lead elsewhere: check where the open file really is, where the system
  // tells.
  char where[PATH_MAX];
  const std::string fd_link = "/proc/self/fd/" + std::to_string(fd);
  if (ssize_t n = ::readlink(fd_link.c_str(), where, sizeof where); n > 0 &&
                                                                     n < ssize_t(sizeof where)) {
    if (!Inside(*folder, std::string(where, static_cast<size_t>(n)))) {
      return Coded(kInvalidStagedFile, "staged file must be inside " + staging);
    }
  }
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    return Coded(kInvalidStagedFile, "staged file must be a regular file");
  }
  const std::string too_large = "staged file exceeds " + std::to_string(kStagedFileLimit) + " bytes";
  if (st.st_size > static_cast<off_t>(kStagedFileLimit)) {
    return Coded(bridge::kMessageTooLarge, too_large);
  }
  std::string bytes;
  bytes.resize(static_cast<size_t>(st.st_size) + 1);
  size_t got = 0;
  while (got <= kStagedFileLimit) {
    if (got == bytes.size()) bytes.resize(std::min(bytes.size() * 2, kStagedFileLimit + 1));
    ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return CannotRead(platform::ErrnoError("read " + *file, errno));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  bytes.resize(got);
  // The file grew after fstat.
  if (bytes.size() > kStagedFileLimit) return Coded(bridge::kMessageTooLarge, too_large);

  base::Result<json::Value> v = json::Parse(bytes);
  if (!v.ok()) {
    return Coded(kInvalidJSON, "staged file is not valid JSON at byte " +
                                   std::to_string(SyntaxErrorOffset(v.error(), bytes.size())));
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
