#include "platform/console_windows.h"

#include <windows.h>

#include <algorithm>
#include <iostream>
#include <mutex>
#include <streambuf>
#include <string>
#include <utility>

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

// A console's stream: keeps what it is given until a line feed, a flush or
// kConsoleBufferBytes, then writes the whole characters of it as UTF-16.
class ConsoleBuffer final : public std::streambuf {
 public:
  explicit ConsoleBuffer(HANDLE console) : console_(console) {}

 protected:
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return sync() == 0 ? 0 : c;
    const char ch = traits_type::to_char_type(c);
    return xsputn(&ch, 1) == 1 ? c : traits_type::eof();
  }

  std::streamsize xsputn(const char* s, std::streamsize n) override {
    pending_.append(s, static_cast<size_t>(n));
    const size_t line_end = pending_.rfind('\n');
    if (line_end != std::string::npos) {
      if (!Write(line_end + 1)) return 0;
    } else if (pending_.size() >= kConsoleBufferBytes) {
      if (!Write(CompleteUTF8Prefix(pending_))) return 0;
    }
    return n;
  }

  int sync() override { return Write(CompleteUTF8Prefix(pending_)) ? 0 : -1; }

 private:
  static constexpr size_t kConsoleBufferBytes = 4096;

  // Writes pending_[0, n) and drops it; false when the console refused.
  bool Write(size_t n) {
    std::wstring text = Widen(std::string_view(pending_).substr(0, n));
    pending_.erase(0, n);
    std::wstring_view rest = text;
    while (!rest.empty()) {
      DWORD written = 0;
      const DWORD chunk = static_cast<DWORD>(std::min<size_t>(rest.size(), 1 << 14));
      if (!::WriteConsoleW(console_, rest.data(), chunk, &written, nullptr) || written == 0) {
        return false;
      }
      rest.remove_prefix(written);
    }
    return true;
  }

  HANDLE console_;
  std::string pending_;
};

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

size_t CompleteUTF8Prefix(std::string_view text) {
  // The last byte that is not a continuation byte begins the last
  // character; it is whole when enough bytes follow it.
  for (size_t back = 1; back <= 4 && back <= text.size(); ++back) {
    const auto c = static_cast<unsigned char>(text[text.size() - back]);
    if ((c & 0xC0) == 0x80) continue;
    const size_t need = c < 0xC0 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : c < 0xF8 ? 4 : 1;
    return back >= need ? text.size() : text.size() - back;
  }
  return text.size();
}

void UseConsoleStreams() {
  static std::once_flag once;
  std::call_once(once, [] {
    for (auto [which, stream] :
         {std::pair{STD_OUTPUT_HANDLE, &std::cout}, std::pair{STD_ERROR_HANDLE, &std::cerr}}) {
      if (!IsConsole(which)) continue;
      stream->flush();
      // Never destroyed: the streams flush into it until the process ends.
      stream->rdbuf(new ConsoleBuffer(::GetStdHandle(which)));
    }
  });
}

}  // namespace tervak::platform::windows
