#include "platform/console_windows.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <iostream>
#include <memory>
#include <string>

#include "base/testing/matchers.h"

#ifndef ENABLE_VIRTUAL_TERMINAL_PROCESSING
#define ENABLE_VIRTUAL_TERMINAL_PROCESSING 0x0004
#endif

namespace tervak::platform::windows {
namespace {

using base::testing::IsOkAndHolds;

// Runs `body` with the standard handle `which` replaced by `with`, then
// puts the old one back.
template <typename Body>
void WithStdHandle(DWORD which, HANDLE with, Body body) {
  HANDLE saved = ::GetStdHandle(which);
  ASSERT_TRUE(::SetStdHandle(which, with));
  body();
  ASSERT_TRUE(::SetStdHandle(which, saved));
}

TEST(ConsoleTest, APipeIsNoConsole) {
  HANDLE read = nullptr, write = nullptr;
  ASSERT_TRUE(::CreatePipe(&read, &write, nullptr, 0));
  DWORD wrote = 0;
  ASSERT_TRUE(::WriteFile(write, "approve\r\n", 9, &wrote, nullptr));
  ::CloseHandle(write);
  WithStdHandle(STD_INPUT_HANDLE, read, [] {
    EXPECT_FALSE(StdinIsInteractive());
    // Read as it is, then the end of input once the writer is gone.
    char buf[16];
    base::Result<size_t> n = ReadTerminal(buf, sizeof buf);
    ASSERT_THAT(n, IsOkAndHolds(9u));
    EXPECT_EQ(std::string(buf, *n), "approve\r\n");
    EXPECT_THAT(ReadTerminal(buf, sizeof buf), IsOkAndHolds(0u));
  });
  ::CloseHandle(read);
}

TEST(ConsoleTest, NulIsNoConsole) {
  HANDLE nul =
      ::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(nul, INVALID_HANDLE_VALUE);
  WithStdHandle(STD_INPUT_HANDLE, nul, [] {
    EXPECT_FALSE(StdinIsInteractive());
    char buf[4];
    EXPECT_THAT(ReadTerminal(buf, sizeof buf), IsOkAndHolds(0u));
  });
  WithStdHandle(STD_OUTPUT_HANDLE, nul, [] {
    EXPECT_FALSE(StdoutIsTerminal());
    // No console to switch: plain output, and nothing to restore.
    EXPECT_EQ(StartStyledOutput(), nullptr);
  });
  ::CloseHandle(nul);
}

TEST(ConsoleTest, NoHandleAtAll) {
  WithStdHandle(STD_INPUT_HANDLE, nullptr, [] {
    EXPECT_FALSE(StdinIsInteractive());
    char buf[4];
    EXPECT_THAT(ReadTerminal(buf, sizeof buf), IsOkAndHolds(0u));
  });
  WithStdHandle(STD_OUTPUT_HANDLE, nullptr, [] {
    EXPECT_FALSE(StdoutIsTerminal());
    EXPECT_EQ(StartStyledOutput(), nullptr);
  });
}

// Only where the tests run on a console (not under CTest's pipes).
TEST(ConsoleTest, StyledOutputSetsTheModeBackExactly) {
  HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD before = 0;
  if (!::GetConsoleMode(out, &before)) GTEST_SKIP() << "standard output is no console";
  // Plain mode to start from, so that the switch is seen.
  ASSERT_TRUE(::SetConsoleMode(out, before & ~DWORD{ENABLE_VIRTUAL_TERMINAL_PROCESSING}));
  DWORD plain = 0;
  ASSERT_TRUE(::GetConsoleMode(out, &plain));
  {
    std::unique_ptr<StyledOutput> styled = StartStyledOutput();
    ASSERT_NE(styled, nullptr);
    DWORD during = 0;
    ASSERT_TRUE(::GetConsoleMode(out, &during));
    EXPECT_EQ(during, plain | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
  }
  DWORD after = 0;
  ASSERT_TRUE(::GetConsoleMode(out, &after));
  EXPECT_EQ(after, plain);
  ::SetConsoleMode(out, before);
}

TEST(ConsoleTest, WholeCharactersOnly) {
  const struct {
    std::string text;
    size_t want;
  } rows[] = {
      {"", 0},
      {"abc", 3},
      {"a\xe2\x86\x92", 4},     // "→" whole
      {"a\xe2\x86", 1},         // two of its three bytes
      {"a\xe2", 1},             //
      {"caf\xc3", 3},           // half an "é"
      {"\xf0\x9f\x8e\xb5", 4},  // a four-byte character
      {"\xf0\x9f\x8e", 0},
      {"a\xff", 2},              // no lead byte: written as it is (U+FFFD)
      {"a\x86\x86\x86\x86", 5},  // stray continuation bytes likewise
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(CompleteUTF8Prefix(row.text), row.want);
  }
}

TEST(ConsoleTest, StreamsWithoutAConsoleKeepTheirBuffers) {
  HANDLE nul = ::CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                             OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(nul, INVALID_HANDLE_VALUE);
  std::streambuf* out = std::cout.rdbuf();
  std::streambuf* err = std::cerr.rdbuf();
  WithStdHandle(STD_OUTPUT_HANDLE, nul,
                [nul] { WithStdHandle(STD_ERROR_HANDLE, nul, [] { UseConsoleStreams(); }); });
  ::CloseHandle(nul);
  EXPECT_EQ(std::cout.rdbuf(), out);
  EXPECT_EQ(std::cerr.rdbuf(), err);
}

}  // namespace
}  // namespace tervak::platform::windows
