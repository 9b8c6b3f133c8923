#include "platform/command_line.h"

#include "base/strings.h"

namespace tervak::platform {
namespace {

// The name of a character that cmd.exe expands or that ends quoted text there, or nullptr for a
// character it takes literally between double quotes.
const char* UnsafeForCmd(char c) {
  switch (c) {
    case '%':
      return "percent sign";
    case '!':
      return "exclamation mark";
    case '^':
      return "caret";
    case '"':
      return "double quote";
    case '&':
      return "ampersand";
    case '|':
      return "vertical bar";
    case '<':
      return "less-than sign";
    case '>':
      return "greater-than sign";
    case '\r':
      return "carriage return";
    case '\n':
      return "line feed";
    case '\0':
      return "null character";
    default:
      return nullptr;
  }
}

const char* FirstUnsafeForCmd(std::string_view text) {
  for (char c : text) {
    if (const char* name = UnsafeForCmd(c)) return name;
  }
  return nullptr;
}

constexpr std::string_view kUnquotable = " holds a character that cmd.exe cannot quote safely: ";

}  // namespace

std::string QuoteWindowsArgument(std::string_view argument) {
  if (argument.empty()) return "\"\"";
  if (argument.find_first_of("\"\\ \t") == std::string_view::npos) return std::string(argument);
  const bool wrap = argument.find_first_of(" \t") != std::string_view::npos;
  std::string out;
  if (wrap) out += '"';
  size_t slashes = 0;
  for (char c : argument) {
    if (c == '\\') {
      ++slashes;
    } else if (c == '"') {
      out.append(slashes, '\\');  // double the backslashes before a quote
      out += '\\';
      slashes = 0;
    } else {
      slashes = 0;
    }
    out += c;
  }
  if (wrap) {
    out.append(slashes, '\\');  // so the closing quote stays a quote
    out += '"';
  }
  return out;
}

std::string WindowsCommandLine(std::string_view program, const std::vector<std::string>& args) {
  std::string out = QuoteWindowsArgument(program);
  for (const std::string& a : args) {
    out += ' ';
    out += QuoteWindowsArgument(a);
  }
  return out;
}

bool IsBatchFile(std::string_view program) {
  // Windows drops a name's final dots and spaces when it opens the file, and
  // then runs "x.cmd." as the batch file it is.
  while (!program.empty() && (program.back() == '.' || program.back() == ' ')) {
    program.remove_suffix(1);
  }
  if (program.size() < 4) return false;
  const std::string ext = base::ToLowerASCII(program.substr(program.size() - 4));
  return ext == ".cmd" || ext == ".bat";
}

base::Result<std::string> BatchCommandLine(std::string_view comspec, std::string_view program,
                                           const std::vector<std::string>& args) {
  if (const char* name = FirstUnsafeForCmd(program)) {
    return base::Error("the program path" + std::string(kUnquotable) + name);
  }
  for (size_t i = 0; i < args.size(); ++i) {
    if (const char* name = FirstUnsafeForCmd(args[i])) {
      return base::Error("argument " + std::to_string(i + 1) + std::string(kUnquotable) + name);
    }
  }
  std::string out = QuoteWindowsArgument(comspec);
  out += " /d /s /c \"\"";
  out += program;
  out += '"';
  for (const std::string& a : args) {
    out += " \"";
    out += a;
    // A closing quote after backslashes would read as an escaped quote.
    size_t slashes = 0;
    while (slashes < a.size() && a[a.size() - 1 - slashes] == '\\') ++slashes;
    out.append(slashes, '\\');
    out += '"';
  }
  out += '"';
  return out;
}

}  // namespace tervak::platform
