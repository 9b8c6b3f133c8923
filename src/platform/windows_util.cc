/*
 * Converts text between UTF-8 and UTF-16, turns "/" into "\" in paths, and turns Windows error
 * codes into our errors. Each conversion calls the system twice, once to measure and once to fill
 * a string of exactly that size. WindowsError asks FormatMessageW for the system's text, trims its
 * end and lowers its first letter. It pairs that text with the errno from ErrnoFromWindowsError,
 * so callers that branch on errno values behave alike on both systems.
 */
#include "platform/windows_util.h"

#include <windows.h>

#include <cerrno>

namespace tervak::platform::windows {

std::wstring Widen(std::string_view utf8) {
  // An empty input needs no system call and gives an empty result.
  if (utf8.empty()) return {};
  const int n =
      ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  // n is the length in UTF-16 units from the measuring call; the second call fills exactly that
  // many.
  std::wstring out(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string Narrow(std::wstring_view utf16) {
  if (utf16.empty()) return {};
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()),
                                      nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), out.data(), n,
                        nullptr, nullptr);
  return out;
}

std::wstring NativePath(std::string_view path) {
  std::wstring wide = Widen(path);
  for (wchar_t& c : wide) {
    if (c == L'/') c = L'\\';
  }
  return wide;
}

int ErrnoFromWindowsError(uint32_t code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
      return ENOENT;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    case ERROR_ACCESS_DENIED:
    case ERROR_PRIVILEGE_NOT_HELD:
      return EACCES;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return EAGAIN;
    case ERROR_DIR_NOT_EMPTY:
      return ENOTEMPTY;
    case ERROR_DIRECTORY:
      return ENOTDIR;
    case ERROR_INVALID_NAME:
    case ERROR_INVALID_PARAMETER:
      return EINVAL;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_TOO_MANY_OPEN_FILES:
      return EMFILE;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return ENOMEM;
    case ERROR_NOT_SAME_DEVICE:
      return EXDEV;
    case ERROR_FILENAME_EXCED_RANGE:
      return ENAMETOOLONG;
    case ERROR_BROKEN_PIPE:
    case ERROR_NO_DATA:
      return EPIPE;
    case ERROR_NOT_SUPPORTED:
    case ERROR_CALL_NOT_IMPLEMENTED:
      return ENOSYS;
    // WAIT_TIMEOUT is a wait's return value, not a GetLastError code; it is mapped for callers
    // that pass it in as the code.
    case WAIT_TIMEOUT:
      return ETIMEDOUT;
    // Any code not listed above becomes EIO, so a caller never sees errno 0 for a failure.
    default:
      return EIO;
  }
}

base::Error WindowsError(std::string what, uint32_t code) {
  wchar_t* buffer = nullptr;
  const DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<LPWSTR>(&buffer),
      0, nullptr);
  std::string message;
  if (n > 0 && buffer != nullptr) message = Narrow(std::wstring_view(buffer, n));
  // FORMAT_MESSAGE_ALLOCATE_BUFFER makes the system allocate the buffer, so it is freed with
  // LocalFree.
  if (buffer != nullptr) ::LocalFree(buffer);
  // A message ending ".\r\n" loses all three characters, and any trailing spaces too.
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r' ||
                              message.back() == ' ' || message.back() == '.')) {
    message.pop_back();
  }
  // When the system has no text for the code, the number is used instead, so the part after ": "
  // is never empty.
  if (message.empty()) message = "windows error " + std::to_string(code);
  // Our error texts are lower case throughout; the system capitalises.
  if (message[0] >= 'A' && message[0] <= 'Z')
    message[0] = static_cast<char>(message[0] - 'A' + 'a');
  return base::Error::System(std::move(what) + ": " + message, ErrnoFromWindowsError(code));
}

base::Error LastWindowsError(std::string what) {
  // GetLastError is read at once, before any other call could overwrite it.
  return WindowsError(std::move(what), ::GetLastError());
}

}  // namespace tervak::platform::windows
