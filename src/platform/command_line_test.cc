/*
 * Checks the Windows command-line builders against SplitArguments, a local copy of the C runtime's
 * argument split: each quoted argument must match an exact expected text and also split back to
 * what was given. IsBatchFile is checked on suffixes, letter case and final dots and spaces.
 * BatchCommandLine is checked on the exact lines it builds for accepted input and on its error
 * texts for refused characters, including which character and which argument is named.
 */
#include "platform/command_line.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/testing/matchers.h"

namespace tervak::platform {
namespace {

using base::testing::HasErrorText;
using base::testing::IsOkAndHolds;

// How the C runtime and CommandLineToArgvW split the arguments after the program's name.
std::vector<std::string> SplitArguments(std::string_view line) {
  // Walks the whole line, so the program name at its start is split like any argument and comes
  // back as the first element.
  std::vector<std::string> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    // Whitespace at the end of the line ends the loop here, so it yields no extra empty argument.
    if (i == line.size()) break;
    std::string arg;
    bool quoted = false;
    // Outside quotes a space or tab ends the argument; inside quotes it is kept.
    while (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) {
      size_t slashes = 0;
      // Backslashes are counted first because their meaning depends on whether a double quote
      // follows them.
      while (i < line.size() && line[i] == '\\') {
        ++slashes;
        ++i;
      }
      // Before a quote, each pair of backslashes gives one backslash, and an odd count makes the
      // quote literal. For example, `\\\"` (three backslashes and a quote) gives one backslash and
      // a literal quote, while `\\"` gives one backslash and opens or closes the quoted part.
      if (i < line.size() && line[i] == '"') {
        arg.append(slashes / 2, '\\');
        if (slashes % 2 == 1) {
          arg += '"';
        } else {
          quoted = !quoted;
        }
        ++i;
      } else {
        // Backslashes that no quote follows are kept exactly, so `C:\dir\` reads back unchanged.
        arg.append(slashes, '\\');
        // Whitespace outside quotes is left unread here; the skip at the top of the outer loop
        // consumes it.
        if (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) {
          arg += line[i++];
        }
      }
    }
    // Pushed even when empty, so `""` reads back as one empty argument.
    out.push_back(arg);
  }
  return out;
}

// The "final backslash" rows show the rule: `C:\dir\` holds no space, so it stays bare and its
// backslash stays single. With a space the argument is wrapped, and its final backslash is
// doubled; otherwise `\"` would read as a literal quote and the closing quote would be lost.
TEST(WindowsCommandLineTest, EachArgumentReadsBackAsGiven) {
  struct Row {
    std::string name;
    std::string argument;
    std::string quoted;
  } rows[] = {
      {"empty", "", R"("")"},
      {"plain", "serve", "serve"},
      {"space", "a b", R"("a b")"},
      {"tab", "tab\there", "\"tab\there\""},
      {"final backslash with a space", R"(C:\Program Files\Tervak\)",
       R"("C:\Program Files\Tervak\\")"},
      {"final backslash alone", R"(C:\dir\)", R"(C:\dir\)"},
      {"inner backslashes", R"(C:\plain\path)", R"(C:\plain\path)"},
      {"quotes and a space", R"(say "hi")", R"("say \"hi\"")"},
      {"backslash before a quote", R"(back\"quote)", R"(back\\\"quote)"},
      {"two backslashes before a quote", R"(a\\"b)", R"(a\\\\\"b)"},
      {"lone quote", R"(")", R"(\")"},
      {"backslashes only", R"(\\)", R"(\\)"},
      {"characters only cmd.exe reads", "caf\xC3\xA9 %PATH% & !x!", "\"caf\xC3\xA9 %PATH% & !x!\""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Checks the exact text, so that a different but equivalent quoting still fails.
    EXPECT_EQ(QuoteWindowsArgument(row.argument), row.quoted);
    // Checks the round trip, so that an expected text that does not read back to the argument also
    // fails.
    EXPECT_THAT(SplitArguments(QuoteWindowsArgument(row.argument)),
                ::testing::ElementsAre(row.argument));
  }

  const std::vector<std::string> args = {"serve",   "a b",        "", R"(x\"y)",
                                         R"(end\)", R"(sp ace\)", "-"};
  const std::string line = WindowsCommandLine(R"(C:\Program Files\Tervak\tervak-mcp.exe)", args);
  // `end\` stays bare with one backslash, `sp ace\` is wrapped with its final backslash doubled,
  // and the empty argument becomes `""`.
  EXPECT_EQ(line, R"("C:\Program Files\Tervak\tervak-mcp.exe" serve "a b" "" x\\\"y end\ )"
                  R"("sp ace\\" -)");
  // The program path is expected first; it holds spaces, so it only reads back whole because it is
  // quoted.
  std::vector<std::string> expected = {R"(C:\Program Files\Tervak\tervak-mcp.exe)"};
  expected.insert(expected.end(), args.begin(), args.end());
  EXPECT_EQ(SplitArguments(line), expected);
}

// Only the final extension counts: "claude.cmd.exe" is false, and "cmd" has no dot, so it is false
// too. Final dots and spaces are set aside before the check, so "claude.bat . " is true.
TEST(BatchFileTest, OnlyCmdAndBatInAnyCase) {
  struct Row {
    std::string program;
    bool batch;
  } rows[] = {
      {R"(C:\npm\claude.cmd)", true},
      {R"(C:\npm\CLAUDE.CMD)", true},
      {"x.Bat", true},
      {".cmd", true},
      {R"(C:\npm\claude)", false},
      {"claude.exe", false},
      {"claude.cmd.exe", false},
      {"cmd", false},
      {"", false},
      {"claude.cmd.", true},
      {"claude.bat . ", true},
      {"claude.exe.", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.program);
    EXPECT_EQ(IsBatchFile(row.program), row.batch);
  }
}

constexpr std::string_view kComSpec = R"(C:\Windows\system32\cmd.exe)";

// Every piece inside the outer pair is quoted, even plain "mcp". The comspec is quoted only when
// it holds a space, and only final backslashes are doubled: `C:\stage\` becomes `"C:\stage\\"`,
// while `a\b` keeps its single backslash.
TEST(BatchCommandLineTest, QuotesEveryArgumentForCmd) {
  struct Row {
    std::string name;
    std::string comspec;
    std::string program;
    std::vector<std::string> args;
    std::string line;
  } rows[] = {
      {"no arguments",
       std::string(kComSpec),
       R"(C:\npm\claude.cmd)",
       {},
       R"(C:\Windows\system32\cmd.exe /d /s /c ""C:\npm\claude.cmd"")"},
      {"plain and spaced arguments",
       std::string(kComSpec),
       R"(C:\Users\Ann Lee\AppData\Roaming\npm\claude.cmd)",
       {"mcp", "add", R"(C:\Users\Ann Lee\tervak-mcp.exe)"},
       R"(C:\Windows\system32\cmd.exe /d /s /c ""C:\Users\Ann Lee\AppData\Roaming\npm\)"
       R"(claude.cmd" "mcp" "add" "C:\Users\Ann Lee\tervak-mcp.exe"")"},
      {"empty argument",
       std::string(kComSpec),
       "g.cmd",
       {""},
       R"(C:\Windows\system32\cmd.exe /d /s /c ""g.cmd" """)"},
      {"final backslashes doubled",
       std::string(kComSpec),
       "g.bat",
       {R"(C:\stage\)", R"(a\b)"},
       R"(C:\Windows\system32\cmd.exe /d /s /c ""g.bat" "C:\stage\\" "a\b"")"},
      {"characters cmd takes literally in quotes",
       std::string(kComSpec),
       "g.cmd",
       {"(x), y; z=1 @ caf\xC3\xA9\t~"},
       "C:\\Windows\\system32\\cmd.exe /d /s /c \"\"g.cmd\" \"(x), y; z=1 @ caf\xC3\xA9\t~\"\""},
      {"comspec with a space",
       R"(C:\Win dows\cmd.exe)",
       "g.cmd",
       {"x"},
       R"("C:\Win dows\cmd.exe" /d /s /c ""g.cmd" "x"")"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_THAT(BatchCommandLine(row.comspec, row.program, row.args), IsOkAndHolds(row.line));
  }
}

// The error names the first refused character in the text: "a&b%c" reports the ampersand. The
// program path is checked before the arguments, so `C:\R&D\claude.cmd` is reported even though
// "a|b" is refused as well.
TEST(BatchCommandLineTest, RefusesWhatCmdCannotQuote) {
  struct Row {
    std::string name;
    std::string program;
    std::vector<std::string> args;
    std::string error;
  } rows[] = {
      {"percent",
       "g.cmd",
       {"ok", "100%"},
       "argument 2 holds a character that cmd.exe cannot quote safely: percent sign"},
      {"variable",
       "g.cmd",
       {"%USERPROFILE%"},
       "argument 1 holds a character that cmd.exe cannot quote safely: percent sign"},
      {"exclamation",
       "g.cmd",
       {"!x!"},
       "argument 1 holds a character that cmd.exe cannot quote safely: exclamation mark"},
      {"caret",
       "g.cmd",
       {"a^b"},
       "argument 1 holds a character that cmd.exe cannot quote safely: caret"},
      {"quote",
       "g.cmd",
       {R"(x" & calc & ")"},
       "argument 1 holds a character that cmd.exe cannot quote safely: double quote"},
      {"ampersand",
       "g.cmd",
       {"a&b"},
       "argument 1 holds a character that cmd.exe cannot quote safely: ampersand"},
      {"pipe",
       "g.cmd",
       {"a|b"},
       "argument 1 holds a character that cmd.exe cannot quote safely: vertical bar"},
      {"less",
       "g.cmd",
       {"<in"},
       "argument 1 holds a character that cmd.exe cannot quote safely: less-than sign"},
      {"greater",
       "g.cmd",
       {">out"},
       "argument 1 holds a character that cmd.exe cannot quote safely: greater-than sign"},
      {"carriage return",
       "g.cmd",
       {"a\rb"},
       "argument 1 holds a character that cmd.exe cannot quote safely: carriage return"},
      {"line feed",
       "g.cmd",
       {"a\nb"},
       "argument 1 holds a character that cmd.exe cannot quote safely: line feed"},
      {"nul",
       "g.cmd",
       {std::string("a\0b", 3)},
       "argument 1 holds a character that cmd.exe cannot quote safely: null character"},
      {"first bad character named",
       "g.cmd",
       {"a&b%c"},
       "argument 1 holds a character that cmd.exe cannot quote safely: ampersand"},
      {"program path",
       R"(C:\Users\100%\npm\claude.cmd)",
       {"mcp"},
       "the program path holds a character that cmd.exe cannot quote safely: percent sign"},
      {"program path before arguments",
       R"(C:\R&D\claude.cmd)",
       {"a|b"},
       "the program path holds a character that cmd.exe cannot quote safely: ampersand"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_THAT(BatchCommandLine(kComSpec, row.program, row.args), HasErrorText(row.error));
  }
}

}  // namespace
}  // namespace tervak::platform
