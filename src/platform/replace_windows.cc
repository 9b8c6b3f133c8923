/*
 * Starts a program detached from us and from our job, builds command lines that CommandLineToArgvW
 * splits back into the same arguments, finds the temporary folder, and marks a file for removal at
 * the next restart. StartDetached refuses NUL bytes, quotes the program and each argument with
 * QuoteArgument, and calls CreateProcessW with no handle inherited. It hands the process handle to
 * a WindowsDetached, which closes it in Release or, failing that, in its destructor.
 */
#include "platform/replace_windows.h"

#include <windows.h>

#include <cerrno>

#include "platform/windows_util.h"

namespace tervak::platform::windows {
namespace {

// A NUL would end the wide string early at the system boundary, so every caller refuses such input
// with EINVAL before calling Windows.
bool HasNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// A started process until its handle is closed.
class WindowsDetached final : public DetachedProcess {
 public:
  WindowsDetached(pid_t pid, HANDLE process, std::string program)
      : DetachedProcess(pid), process_(process), program_(std::move(program)) {}
  ~WindowsDetached() override {
    if (process_ != nullptr) ::CloseHandle(process_);
  }

  base::Status Release() override {
    // process_ is cleared before the close so the destructor cannot close the handle a second
    // time; a second Release finds null and returns Ok.
    HANDLE h = process_;
    process_ = nullptr;
    if (h != nullptr && !::CloseHandle(h)) return LastWindowsError("release " + program_);
    return base::Ok();
  }

 private:
  HANDLE process_;
  std::string program_;
};

}  // namespace

std::wstring QuoteArgument(std::wstring_view arg) {
  // An empty argument must still be quoted, as "", or the reader would skip it and shift every
  // later argument.
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) {
    return std::wstring(arg);
  }
  std::wstring out = L"\"";
  size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // Backslashes are literal unless a double quote follows them.
    out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    out.push_back(c);
  }
  out.append(backslashes * 2, L'\\');
  out.push_back(L'"');
  return out;
}

base::Result<std::string> TempDir() {
  std::wstring buf(MAX_PATH + 1, L'\0');
  for (;;) {
    // When the buffer is too small, GetTempPathW returns the size it needs, counting the
    // terminator, so the loop grows the buffer and asks again; a result smaller than the buffer is
    // the length without the terminator.
    const DWORD n = ::GetTempPathW(static_cast<DWORD>(buf.size()), buf.data());
    if (n == 0) return LastWindowsError("GetTempPathW");
    if (n < buf.size()) {
      buf.resize(n);
      break;
    }
    buf.resize(n + 1);
  }
  // "C:\Temp\" loses its final separator, "C:\" keeps it.
  if (buf.size() > 3 && (buf.back() == L'\\' || buf.back() == L'/')) buf.pop_back();
  return Narrow(buf);
}

base::Result<std::unique_ptr<DetachedProcess>> StartDetached(const std::string& program,
                                                             const std::vector<std::string>& args,
                                                             const std::string& working_dir) {
  const std::string what = "start " + program;
  if (HasNul(program) || HasNul(working_dir)) return ErrnoError(what, EINVAL);
  const std::wstring application = NativePath(program);
  // The program is quoted into the line as argv[0], while application is passed separately, so no
  // search path is used to find it.
  std::wstring command_line = QuoteArgument(application);
  for (const std::string& a : args) {
    if (HasNul(a)) return ErrnoError(what, EINVAL);
    command_line += L' ';
    command_line += QuoteArgument(Widen(a));
  }
  const std::wstring folder = NativePath(working_dir);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  constexpr DWORD kFlags = DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP | CREATE_BREAKAWAY_FROM_JOB;
  if (!::CreateProcessW(application.c_str(), command_line.data(), nullptr, nullptr,
                        /*bInheritHandles=*/FALSE, kFlags, nullptr, folder.c_str(), &startup,
                        &info)) {
    return LastWindowsError(what);
  }
  ::CloseHandle(info.hThread);
  return std::unique_ptr<DetachedProcess>(std::make_unique<WindowsDetached>(
      static_cast<pid_t>(info.dwProcessId), info.hProcess, program));
}

base::Status RemoveAtRestart(const std::string& path) {
  const std::string what = "remove at restart " + path;
  if (HasNul(path)) return ErrnoError(what, EINVAL);
  // With a null destination and MOVEFILE_DELAY_UNTIL_REBOOT, the system deletes the file at the
  // next restart instead of moving it.
  if (!::MoveFileExW(NativePath(path).c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT)) {
    return LastWindowsError(what);
  }
  return base::Ok();
}

}  // namespace tervak::platform::windows
