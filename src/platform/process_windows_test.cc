// Child processes on Windows, with real children: cmd.exe and batch files.
#include "platform/process_windows.h"

// shellapi.h needs windows.h before it.
// clang-format off
#include <windows.h>
#include <shellapi.h>
// clang-format on
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "base/testing/matchers.h"
#include "platform/command_line.h"
#include "platform/windows_util.h"

namespace tervak::platform::windows {
namespace {

using base::testing::HasErrorText;
using base::testing::IsOk;
using base::testing::IsOkAndHolds;
using std::chrono::milliseconds;
using std::chrono::seconds;

// GetSystemDirectoryW returns the length without the terminator, or 0 on failure, which gives an
// empty string.
std::string SystemFolder() {
  wchar_t dir[MAX_PATH];
  const UINT n = ::GetSystemDirectoryW(dir, MAX_PATH);
  return Narrow(std::wstring_view(dir, n));
}

// A full path, because Run does no search.
std::string Cmd() { return SystemFolder() + "\\cmd.exe"; }

// A fresh folder whose path holds spaces, removed with what is in it.
class TempFolder {
 public:
  // GetTempPathW's result ends in "\", so the name is appended directly. The process id and the
  // counter keep folders apart, both across test processes and within one process.
  TempFolder() {
    wchar_t tmp[MAX_PATH];
    const DWORD n = ::GetTempPathW(MAX_PATH, tmp);
    path_ = Narrow(std::wstring_view(tmp, n)) + "tervak run test " +
            std::to_string(::GetCurrentProcessId()) + " " + std::to_string(++count_);
    ::CreateDirectoryW(Widen(path_).c_str(), nullptr);
  }
  // Removes each entry one level down, then the folder itself; the tests write only plain files
  // into it.
  ~TempFolder() {
    WIN32_FIND_DATAW found;
    HANDLE h = ::FindFirstFileW(Widen(path_ + "\\*").c_str(), &found);
    if (h != INVALID_HANDLE_VALUE) {
      do {
        ::DeleteFileW(Widen(path_ + "\\" + Narrow(found.cFileName)).c_str());
      } while (::FindNextFileW(h, &found));
      ::FindClose(h);
    }
    ::RemoveDirectoryW(Widen(path_).c_str());
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  // Binary mode writes "\r\n" as given. The temporary stream closes at the end of the statement,
  // so the file is complete before its path is returned.
  std::string Write(const std::string& name, const std::string& text) const {
    const std::string file = path_ + "\\" + name;
    std::ofstream(Widen(file).c_str(), std::ios::binary) << text;
    return file;
  }
  bool Exists(const std::string& name) const {
    return ::GetFileAttributesW(Widen(path_ + "\\" + name).c_str()) != INVALID_FILE_ATTRIBUTES;
  }
  const std::string& path() const { return path_; }

 private:
  // Shared by every TempFolder in the process; the first folder gets 1.
  static inline int count_ = 0;
  std::string path_;
};

// CommandLineToArgvW, the system's own reader, reads back every argument as given.
TEST(WindowsCommandLineTest, TheSystemReadsBackEachArgument) {
  // Covers empty, space, tab, a trailing backslash before the closing quote, quotes with and
  // without backslashes before them, a lone quote, a UNC path and non-ASCII UTF-8.
  const std::vector<std::string> args = {"serve",
                                         "",
                                         "a b",
                                         "tab\there",
                                         R"(C:\Program Files\Tervak\)",
                                         R"(say "hi")",
                                         R"(back\"quote)",
                                         R"(a\\"b)",
                                         R"(")",
                                         R"(\\server\share\)",
                                         "caf\xC3\xA9 \xF0\x9F\x8E\xB9"};
  const std::string program = R"(C:\Program Files\Tervak\tervak-mcp.exe)";
  // The program path holds spaces too, so it must come back intact as argv[0].
  const std::wstring line = Widen(WindowsCommandLine(program, args));
  int argc = 0;
  LPWSTR* argv = ::CommandLineToArgvW(line.c_str(), &argc);
  ASSERT_NE(argv, nullptr);
  std::vector<std::string> got;
  for (int i = 0; i < argc; ++i) got.push_back(Narrow(argv[i]));
  ::LocalFree(argv);
  // The expected vector is the program followed by every argument, in order.
  std::vector<std::string> want = {program};
  want.insert(want.end(), args.begin(), args.end());
  EXPECT_EQ(got, want);
}

TEST(RunTest, ExitCodesAndBothStreams) {
  // One case: cmd's arguments and the exact exit code and bytes of each stream. Echo ends lines
  // with "\r\n", and in the third row the space before 1>&2 stays in the text, hence "err \r\n".
  struct Row {
    std::string name;
    std::vector<std::string> args;
    int exit_code;
    std::string out;
    std::string err;
  } rows[] = {
      {"echo", {"/c", "echo hello"}, 0, "hello\r\n", ""},
      {"exit code", {"/c", "exit 3"}, 3, "", ""},
      {"standard error apart", {"/c", "echo out& echo err 1>&2& exit 1"}, 1, "out\r\n", "err \r\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    base::Result<CommandResult> r =
        windows::Run({.program = Cmd(), .args = row.args, .timeout = seconds(60)});
    ASSERT_THAT(r, IsOk());
    EXPECT_FALSE(r->timed_out);
    EXPECT_EQ(r->exit_code, row.exit_code);
    // On Windows, signal stays 0 even for a nonzero exit.
    EXPECT_EQ(r->signal, 0);
    EXPECT_EQ(r->out, row.out);
    EXPECT_EQ(r->err, row.err);
  }
}

TEST(RunTest, StandardInputIsEmpty) {
  // Our own standard input holds a line, inheritable, which the child must not see.
  SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
  HANDLE read = nullptr, write = nullptr;
  ASSERT_TRUE(::CreatePipe(&read, &write, &inherit, 0));
  // The writer is closed after the line, so a child that did read this pipe would get "leak" and
  // then end of file.
  DWORD wrote = 0;
  ASSERT_TRUE(::WriteFile(write, "leak\r\n", 6, &wrote, nullptr));
  ::CloseHandle(write);
  // SetStdHandle changes the whole process's standard input; ours is put back before the first
  // assertion, which could return early.
  HANDLE ours = ::GetStdHandle(STD_INPUT_HANDLE);
  ::SetStdHandle(STD_INPUT_HANDLE, read);
  base::Result<CommandResult> r =
      windows::Run({.program = Cmd(),
                    .args = {"/c", "set /p line=& if defined line (echo [%line%]) else echo empty"},
                    .timeout = seconds(60)});
  ::SetStdHandle(STD_INPUT_HANDLE, ours);
  ::CloseHandle(read);
  ASSERT_THAT(r, IsOk());
  EXPECT_FALSE(r->timed_out);
  EXPECT_EQ(r->out, "empty\r\n");
}

// 500 lines of 12 bytes each is 6000 bytes, of which only the first 100 are kept.
TEST(RunTest, OutputBeyondTheLimitIsDropped) {
  base::Result<CommandResult> r =
      windows::Run({.program = Cmd(),
                    .args = {"/c", "for /l %i in (1,1,500) do @echo 0123456789"},
                    .timeout = seconds(60),
                    .output_limit = 100});
  ASSERT_THAT(r, IsOk());
  // Exit code 0 shows the child still ran to its end while its output was cut.
  EXPECT_EQ(r->exit_code, 0);
  EXPECT_EQ(r->out.size(), 100u);
  EXPECT_EQ(r->out.substr(0, 12), "0123456789\r\n");
}

// At the deadline the whole tree goes: the grandchild that holds the pipes too, so the call
// ends and the grandchild never writes its file.
TEST(RunTest, TheDeadlineKillsTheTree) {
  TempFolder dir;
  // inner.cmd prints "started", then loops until a file named stop appears beside it; only then
  // would it write survived. %~dp0 is the batch file's folder, which is quoted because the folder
  // name holds spaces.
  dir.Write("inner.cmd",
            "@echo off\r\necho started\r\n:again\r\nif exist \"%~dp0stop\" goto done\r\n"
            "goto again\r\n:done\r\necho survived> \"%~dp0survived\"\r\n");
  const std::string outer =
      dir.Write("outer.cmd", "@echo off\r\ncmd /d /c \"%~dp0inner.cmd\"\r\necho ended\r\n");
  base::Result<CommandResult> r =
      windows::Run({.program = outer, .args = {}, .timeout = seconds(2)});
  ASSERT_THAT(r, IsOk());
  EXPECT_TRUE(r->timed_out);
  EXPECT_EQ(r->signal, 0);
  // Only "started": outer.cmd never reaches echo ended, because it dies with the tree.
  EXPECT_EQ(r->out, "started\r\n");
  // The stop file and the half-second wait give a surviving inner.cmd time to leave its loop and
  // write survived.
  dir.Write("stop", "");
  std::this_thread::sleep_for(milliseconds(500));
  EXPECT_FALSE(dir.Exists("survived"));
}

TEST(RunTest, BatchFilesRunThroughCmdWithQuotedArguments) {
  TempFolder dir;
  // %~1 strips the quotes that Run adds around each argument, and exit /b 5 sets the exit code.
  const std::string shim =
      dir.Write("shim.cmd", "@echo off\r\necho [%~1] [%~2] [%~3] [%~4]\r\nexit /b 5\r\n");
  base::Result<CommandResult> r =
      windows::Run({.program = shim,
                    .args = {"a b", "(x) y;z=1", "", R"(C:\dir with space\f)"},
                    .timeout = seconds(60)});
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(r->exit_code, 5);
  EXPECT_EQ(r->out, "[a b] [(x) y;z=1] [] [C:\\dir with space\\f]\r\n");

  // The same through a name in capitals and forward slashes.
  std::string upper = shim.substr(0, shim.size() - 4) + ".CMD";
  for (char& c : upper) {
    if (c == '\\') c = '/';
  }
  r = windows::Run({.program = upper, .args = {"1"}, .timeout = seconds(60)});
  ASSERT_THAT(r, IsOk());
  // With a single argument, %~2 through %~4 expand to nothing.
  EXPECT_EQ(r->out, "[1] [] [] []\r\n");
}

TEST(RunTest, AnArgumentCmdCannotQuoteRunsNothing) {
  TempFolder dir;
  const std::string shim = dir.Write("mark.bat", "@echo off\r\necho ran> \"%~dp0ran\"\r\n");
  // Arguments are counted from 1, so "x & calc", the second, is named argument 2.
  EXPECT_THAT(windows::Run({.program = shim, .args = {"ok", "x & calc"}, .timeout = seconds(60)}),
              HasErrorText("start " + shim +
                           ": argument 2 holds a character that cmd.exe cannot quote safely: "
                           "ampersand"));
  EXPECT_THAT(windows::Run({.program = shim, .args = {"%PATH%"}, .timeout = seconds(60)}),
              HasErrorText("start " + shim +
                           ": argument 1 holds a character that cmd.exe cannot quote safely: "
                           "percent sign"));
  // No ran file proves the batch file never started, for either refusal.
  EXPECT_FALSE(dir.Exists("ran"));
}

TEST(RunTest, AProgramThatCannotStart) {
  TempFolder dir;
  // The folder exists and the file does not, which gives ENOENT through the error-code mapping.
  const std::string missing = dir.path() + "\\missing.exe";
  base::Result<CommandResult> r = windows::Run({.program = missing, .args = {}});
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().text().starts_with("start " + missing + ": ")) << r.error().text();
  EXPECT_EQ(ErrnoOf(r.error()), ENOENT);
  // The length constructor keeps the NUL inside the string; a plain literal would stop at it.
  EXPECT_THAT(windows::Run({.program = Cmd(), .args = {std::string("a\0b", 3)}}),
              HasErrorText("start " + Cmd() + ": invalid argument"));
}

TEST(WaitForProcessExitTest, RunningEndedAndUnknown) {
  // A for /l loop with step 0 never reaches its end, so the child runs until it is killed.
  std::wstring line = Widen("\"" + Cmd() + "\" /c \"for /l %i in (1,0,2) do @rem\"");
  STARTUPINFOW si = {};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi = {};
  ASSERT_TRUE(::CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW,
                               nullptr, nullptr, &si, &pi));
  const pid_t pid = static_cast<pid_t>(pi.dwProcessId);
  // A zero timeout only polls: a running process gives false at once.
  EXPECT_THAT(WaitForProcessExit(pid, std::chrono::nanoseconds(0)), IsOkAndHolds(false));
  EXPECT_THAT(WaitForProcessExit(pid, milliseconds(50)), IsOkAndHolds(false));
  ::TerminateProcess(pi.hProcess, 1);
  // After TerminateProcess, the wait ends well within the limit and gives true.
  EXPECT_THAT(WaitForProcessExit(pid, seconds(60)), IsOkAndHolds(true));
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  // Process ids are multiples of 4; this one is never given out.
  EXPECT_THAT(WaitForProcessExit(3, seconds(1)), IsOkAndHolds(true));
}

TEST(PackageTest, OutsideAPackage) {
  // An unpackaged test process has no package name.
  EXPECT_EQ(CurrentPackageFullName(), "");
  // The variable's name is in whatever letter case the system keeps it.
  bool path = false;
  for (const std::string& e : EnvironmentEntries()) {
    // The length check requires a value after "PATH=".
    if (e.size() > 5 && _strnicmp(e.c_str(), "PATH=", 5) == 0) path = true;
  }
  EXPECT_TRUE(path);
}

// Where Windows takes the breakaway attribute (not Wine), the child runs with the block given
// and its exit code comes back.
TEST(RunOutsidePackageTest, TheChildGetsTheBlockAndGivesItsExitCode) {
  // u"A=1" is three units with no closing NUL pair, and is refused as an invalid block before
  // anything starts.
  EXPECT_THAT(RunOutsidePackage(Cmd(), {"/c", "exit 1"}, u"A=1"),
              HasErrorText("start " + Cmd() + ": invalid argument"));
  // The block is well formed here (length constructor keeps its NULs), so the refusal comes from
  // the NUL inside the argument.
  EXPECT_THAT(RunOutsidePackage(Cmd(), {std::string("a\0b", 3)}, std::u16string(u"A=1\0\0", 5)),
              HasErrorText("start " + Cmd() + ": invalid argument"));

  std::u16string block;
  // Each entry ends with one NUL, and a second NUL after the last entry ends the block.
  for (const std::string& entry : EnvironmentEntries()) {
    const std::wstring wide = Widen(entry);
    block.append(wide.begin(), wide.end());
    block.push_back(u'\0');
  }
  block += u"TERVAK_MCP_PACKAGE_BREAKAWAY=3";
  block.push_back(u'\0');
  block.push_back(u'\0');
  // cmd expands the variable from the block and exits with 3, which Run passes back.
  base::Result<int> r =
      RunOutsidePackage(Cmd(), {"/c", "exit %TERVAK_MCP_PACKAGE_BREAKAWAY%"}, block);
  if (!r.ok() && r.error().text().starts_with("set breakaway policy: ")) {
    GTEST_SKIP() << r.error().text();
  }
  EXPECT_THAT(r, IsOkAndHolds(3));
}

}  // namespace
}  // namespace tervak::platform::windows
