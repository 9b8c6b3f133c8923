// platform: the Windows console as the Env members of the person at the
// terminal see it: whether standard input and output are consoles, styled
// output through virtual-terminal processing, and typed lines read as
// UTF-16 and handed on as UTF-8. Windows builds only.
#ifndef TERVAK_PLATFORM_CONSOLE_WINDOWS_H_
#define TERVAK_PLATFORM_CONSOLE_WINDOWS_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "base/result.h"
#include "platform/env.h"

namespace tervak::platform::windows {

// Env::StdinIsInteractive: GetConsoleMode succeeds on the standard input
// handle. A pipe, a file or NUL is no console, so nobody is asked there.
bool StdinIsInteractive();

// Env::StdoutIsTerminal: GetConsoleMode succeeds on the standard output
// handle.
bool StdoutIsTerminal();

// Env::StartStyledOutput: reads the console mode of standard output and
// sets it again with ENABLE_VIRTUAL_TERMINAL_PROCESSING added. Null when
// standard output is no console or the console refuses the mode (then
// nothing was changed). Destroying the hold sets the mode read back,
// exactly.
std::unique_ptr<StyledOutput> StartStyledOutput();

// Env::ReadTerminal: at most `size` (> 0) bytes of what is typed at the
// console, in UTF-8. A console is read through its line input
// (ReadConsoleW, so any character typed arrives as it is, whatever the
// console's code page); what does not fit into `buffer` is kept for the
// next call. Returns 0 at the end of input: no character read, or a line
// that begins with Ctrl+Z. A standard input that is no console is read
// with ReadFile as it is (a broken pipe is the end of input). Error: "read
// standard input: <the system's message>".
base::Result<size_t> ReadTerminal(char* buffer, size_t size);

// The length of the longest prefix of `text` that ends with a whole UTF-8
// character: all of it unless it ends inside a sequence that more bytes
// may complete (at most 3 bytes are held back). For writers that must not
// split a character.
size_t CompleteUTF8Prefix(std::string_view text);

// For WindowsEnv's constructor: std::cout and std::cerr, where their
// standard handle is a console, write to it as UTF-16 (WriteConsoleW), a
// line or a flush at a time and never half a character, so the program's
// UTF-8 text ("✓", "→", names) shows as written whatever the console's
// code page; the console's state is left alone. A stream whose handle is
// no console (a pipe, a file, NUL) keeps writing its bytes as they are.
// Once per process; later calls do nothing.
void UseConsoleStreams();

}  // namespace tervak::platform::windows

#endif  // TERVAK_PLATFORM_CONSOLE_WINDOWS_H_
