// platform: the command lines of Windows children, built as pure text so that both platforms
// test them: the argument rule every Windows C runtime reads back, and the form that runs a
// batch file (an npm `.cmd` shim) through cmd.exe with no argument able to change the command.
#ifndef TERVAK_PLATFORM_COMMAND_LINE_H_
#define TERVAK_PLATFORM_COMMAND_LINE_H_

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tervak::platform {

// One argument quoted so that CommandLineToArgvW (and the C runtime's own split) reads back
// exactly `argument`: "" for an empty argument; unchanged without a double quote, backslash,
// space or tab; otherwise each double quote escaped with a backslash and the backslashes before
// it doubled, and an argument holding a space or tab wrapped in double quotes, its final
// backslashes doubled.
std::string QuoteWindowsArgument(std::string_view argument);

// `program` followed by every argument, each quoted by QuoteWindowsArgument, joined by single
// spaces.
std::string WindowsCommandLine(std::string_view program, const std::vector<std::string>& args);

// Whether `program` names a batch file: it ends in ".cmd" or ".bat" in any letter case, final
// dots and spaces aside (Windows drops those from a file name). Windows runs those only through
// cmd.exe, which reads its command line by rules of its own.
bool IsBatchFile(std::string_view program);

// The command line that runs the batch file `program` with `args` through cmd.exe:
//   <comspec quoted> /d /s /c ""<program>" "<arg 1>" ... "<arg n>""
// /d skips the AutoRun commands, /s makes cmd drop just the outer pair of quotes, and inside
// double quotes cmd takes every character literally except the few that it expands or that end
// the quoted text. A program path or an argument holding one of those (%, !, ^, ", &, |, <, >,
// a carriage return, a line feed or a NUL) is refused, so no text can change the command. Each
// argument's final backslashes are doubled, so that the program the batch file hands its
// arguments to (node, for an npm shim) reads them back as given.
// Errors:
//   "argument <n> holds a character that cmd.exe cannot quote safely: <name>" (n from 1);
//   "the program path holds a character that cmd.exe cannot quote safely: <name>";
// where <name> is one of "percent sign", "exclamation mark", "caret", "double quote",
// "ampersand", "vertical bar", "less-than sign", "greater-than sign", "carriage return",
// "line feed", "null character".
base::Result<std::string> BatchCommandLine(std::string_view comspec, std::string_view program,
                                           const std::vector<std::string>& args);

}  // namespace tervak::platform

#endif  // TERVAK_PLATFORM_COMMAND_LINE_H_
