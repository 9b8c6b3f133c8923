#include "platform/console_windows.h"

#include <windows.h>

#include <algorithm>
#include <mutex>
#include <string>

#include "platform/windows_util.h"

#ifndef ENABLE_VIRTUAL_TERMINAL_PROCESSING
#define ENABLE_VIRTUAL_TERMINAL_PROCESSING 0x0004
#endif

namespace tervak::platform::windows {
namespace {

bool IsConsole(DWORD which) {
  HANDLE h = ::GetStdHandle(which);
  if (h == INVALID_HANDLE_VALUE || h == nullptr) return false;
  DWORD mode = 0;
  return ::GetConsoleMode(h, &mode) != 0;
}

class ConsoleMode final : public StyledOutput {
 public:
  ConsoleMode(HANDLE console, DWORD previous) : console_(console), previous_(previous) {}
  ~ConsoleMode() override { ::SetConsoleMode(console_, previous_); }

 private:
  HANDLE console_;
  DWORD previous_;
};

// UTF-16 units asked of the console at once: a typed line is rarely longer,
// and a longer one arrives in several reads.
constexpr DWORD kConsoleUnits = 1024;

// What the console gave that the caller had no room for yet, and whether
// the next read begins a line. Standard input is one per process.
std::mutex pending_mu;
std::string pending;
bool at_line_start = true;

// One read of the console's line input, as UTF-8; empty at the end of
// input.
base::Result<std::string> ReadConsoleText(HANDLE console) {
  std::wstring units(kConsoleUnits + 1, L'\0');
  DWORD got = 0;
  if (!::ReadConsoleW(console, units.data(), kConsoleUnits, &got, nullptr)) {
    return LastWindowsError("read standard input");
  }
  // A pair of surrogates split by the end of the buffer is read whole.
  if (got == kConsoleUnits && units[got - 1] >= 0xD800 && units[got - 1] <= 0xDBFF) {
    DWORD more = 0;
    if (!::ReadConsoleW(console, units.data() + got, 1, &more, nullptr)) {
      return LastWindowsError("read standard input");
    }
    got += more;
  }
  units.resize(got);
  if (units.empty()) return std::string();
  // Ctrl+Z at the start of a line ends the input, as the C runtime reads
  // a console.
  const bool line_start = at_line_start;
  at_line_start = units.back() == L'\n';
  if (line_start && units.front() == L'\x1a') return std::string();
  return Narrow(units);
}

}  // namespace

bool StdinIsInteractive() { return IsConsole(STD_INPUT_HANDLE); }

bool StdoutIsTerminal() { return IsConsole(STD_OUTPUT_HANDLE); }

std::unique_ptr<StyledOutput> StartStyledOutput() {
  HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
  if (out == INVALID_HANDLE_VALUE || out == nullptr) return nullptr;
  DWORD previous = 0;
  if (!::GetConsoleMode(out, &previous)) return nullptr;
  if (!::SetConsoleMode(out, previous | ENABLE_VIRTUAL_TERMINAL_PROCESSING)) return nullptr;
  return std::make_unique<ConsoleMode>(out, previous);
}

base::Result<size_t> ReadTerminal(char* buffer, size_t size) {
  std::lock_guard<std::mutex> lock(pending_mu);
  if (pending.empty()) {
    HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
    if (in == INVALID_HANDLE_VALUE || in == nullptr) return size_t{0};
    DWORD mode = 0;
    if (!::GetConsoleMode(in, &mode)) {
      DWORD got = 0;
      const DWORD want = static_cast<DWORD>(std::min<size_t>(size, 1 << 20));
      if (!::ReadFile(in, buffer, want, &got, nullptr)) {
        const DWORD code = ::GetLastError();
        if (code == ERROR_BROKEN_PIPE) return size_t{0};
        return WindowsError("read standard input", code);
      }
      return static_cast<size_t>(got);
    }
    ASSIGN_OR_RETURN(pending, ReadConsoleText(in));
    if (pending.empty()) return size_t{0};
  }
  const size_t n = std::min(size, pending.size());
  std::copy_n(pending.data(), n, buffer);
  pending.erase(0, n);
  return n;
}

}  // namespace tervak::platform::windows
