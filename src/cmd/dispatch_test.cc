/*
 * Tests Dispatch and SubCommands by running a three-level table through RunCommandLine, the way
 * the process entry would, and comparing whole Outcomes. Program builds the tables from Echo
 * handlers that print their name, their words and the terminal flags they saw. Each row of the
 * table-driven test names the rule it checks. The "tervak-mcp: " prefix and exit status 1 on error
 * lines are added on the way out through Main; Dispatch returns only the error text.
 */
#include "cmd/dispatch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "base/testing/matchers.h"
#include "cmd/cmd_testing.h"
#include "platform/env_testing.h"

namespace tervak::cmd {
namespace {

using base::testing::HasErrorText;
using base::testing::IsOkAndHolds;
using testing::Outcome;
using testing::RunCommandLine;

// A handler that reports its name, the words it got and the terminal facts,
// and exits with `status`.
Handler Echo(std::string name, int status = 0) {
  // Name and status are captured by value, so the handler outlives the arguments and each copy of
  // it prints the same name.
  return [name, status](Invocation& inv) -> base::Result<int> {
    inv.out << name << ":";
    for (const std::string& a : inv.args) inv.out << " " << a;
    // The flags are appended only when set, so a line without brackets shows that both were false.
    inv.out << (inv.stdin_is_interactive ? " [tty in]" : "")
            << (inv.stdout_is_terminal ? " [tty out]" : "") << "\n";
    return status;
  };
}

// A program shaped like the ones to come: `things` with sub-commands of
// which one nests again, and `cycle` whose words are all one usage line.
CommandTable Program() {
  // This table has no `none`, so "things nested" alone fails with `missing`. Its `unknown` text
  // has two %q, and both are replaced with the quoted word.
  CommandTable nested{
      .commands = {{"deep", Echo("deep")}},
      .none = nullptr,
      .missing = "usage: t things nested deep",
      .unknown = "unknown nested command %q (not %q)",
  };
  // There are two "list" rows, and only the first is ever reached. "nested", "read" and "fail"
  // have no usage, so they are never suggested, and "nested --help" is passed down to the nested
  // table as a plain word.
  CommandTable things{
      .commands =
          {
              {"list", Echo("list"), "usage: t things list"},
              {"add", Echo("add", 3), "usage: t things add <thing>"},
              {"nested", SubCommands(std::move(nested))},
              {"read",
               [](Invocation& inv) -> base::Result<int> {
                 std::string line;
                 std::getline(inv.in, line);
                 inv.out << "read: " << line << "\n";
                 return 0;
               }},
              {"fail",
               [](Invocation& inv) -> base::Result<int> {
                 inv.out << "partial\n";
                 inv.err << "warning\n";
                 // The expected stderr shows the wrapped form "add thing: disk full", printed
                 // after the output already written. Dispatch passes the error through unchanged.
                 return base::Error::Wrap("add thing", base::Error("disk full"));
               }},
              {"list", Echo("second list row")},
          },
      .none = Echo("things"),
      .missing = "",
      .unknown = "unknown things command %q; use list, add, nested, read, or fail",
  };
  // One line serves as both `missing` and `unknown`. Because it has no %q, a wrong word such as
  // "stop" is not echoed back.
  const std::string cycle_usage = "usage: t cycle status|prepare <target>";
  CommandTable cycle{
      .commands = {{"status", Echo("status")}},
      .none = nullptr,
      .missing = cycle_usage,
      .unknown = cycle_usage,
  };
  // "cycle" has no usage, so a typo such as "cycl" gets no suggestion even though it is one edit
  // away.
  return CommandTable{
      .commands = {{"things", SubCommands(std::move(things)), "usage: t things list|add"},
                   {"cycle", SubCommands(std::move(cycle))}},
      .none = Echo("top"),
      .missing = "",
      .unknown = "unknown command %q",
  };
}

// Also each row's help, and the nearest row named for a mistyped word.
TEST(DispatchTest, NestedTablesThroughTheEntry) {
  // Worked suggestions: "lsit"→"list" is 2 edits (a swap counts as two substitutions). "lid" is 2
  // from both "list" and "add", and "list" wins because it comes first and only a strictly smaller
  // distance replaces it. "thi"→"things" is 3 insertions, which is too far. "ADD"→"add" is 3
  // substitutions, so no suggestion is made.
  const CommandTable program = Program();
  struct Row {
    std::string name;
    std::vector<std::string> args;
    Outcome want;
  } rows[] = {
      {"no word runs the table's own handler", {}, {"top:\n", "", 0}},
      {"a command without its sub-command", {"things"}, {"things:\n", "", 0}},
      {"the words after the sub-command",
       {"things", "list", "--json", "x"},
       {"list: --json x\n", "", 0}},
      {"the first row with the word wins", {"things", "list"}, {"list:\n", "", 0}},
      {"the sub-command's status is the exit status", {"things", "add", "a"}, {"add: a\n", "", 3}},
      {"two levels down", {"things", "nested", "deep", "1", "2"}, {"deep: 1 2\n", "", 0}},
      {"standard input reaches the sub-command", {"things", "read"}, {"read: hello\n", "", 0}},
      {"an error after output",
       {"things", "fail"},
       {"partial\n", "warning\ntervak-mcp: add thing: disk full\n", 1}},
      {"unknown sub-command",
       {"things", "List"},
       {"",
        "tervak-mcp: unknown things command \"List\"; use list, add, nested, read, or fail\n"
        "did you mean list?\n",
        1}},
      {"unknown word at the second level, quoted at each %q",
       {"things", "nested", "de\tep"},
       {"", "tervak-mcp: unknown nested command \"de\\tep\" (not \"de\\tep\")\n", 1}},
      {"missing sub-command at the second level",
       {"things", "nested"},
       {"", "tervak-mcp: usage: t things nested deep\n", 1}},
      {"missing sub-command",
       {"cycle"},
       {"", "tervak-mcp: usage: t cycle status|prepare <target>\n", 1}},
      {"a fixed unknown text",
       {"cycle", "stop"},
       {"", "tervak-mcp: usage: t cycle status|prepare <target>\n", 1}},
      {"a sub-command's name is no command",
       {"list"},
       {"", "tervak-mcp: unknown command \"list\"\n", 1}},
      {"--help after a command", {"things", "--help"}, {"usage: t things list|add\n", "", 0}},
      {"-h, and what follows is ignored",
       {"things", "-h", "add", "x"},
       {"usage: t things list|add\n", "", 0}},
      {"a sub-command's help",
       {"things", "add", "--help"},
       {"usage: t things add <thing>\n", "", 0}},
      {"help only as the first word after the name",
       {"things", "add", "x", "--help"},
       {"add: x --help\n", "", 3}},
      {"a row without help gets the word itself",
       {"things", "nested", "--help"},
       {"", "tervak-mcp: unknown nested command \"--help\" (not \"--help\")\n", 1}},
      {"one edit: a second line after the table's text",
       {"thing"},
       {"", "tervak-mcp: unknown command \"thing\"\ndid you mean things?\n", 1}},
      {"two edits, in a sub-table",
       {"things", "lsit"},
       {"",
        "tervak-mcp: unknown things command \"lsit\"; use list, add, nested, read, or fail\n"
        "did you mean list?\n",
        1}},
      {"case counts as an edit",
       {"things", "ADD"},
       {"", "tervak-mcp: unknown things command \"ADD\"; use list, add, nested, read, or fail\n",
        1}},
      {"three edits are too far", {"thi"}, {"", "tervak-mcp: unknown command \"thi\"\n", 1}},
      {"rows without help are never named",
       {"cycl"},
       {"", "tervak-mcp: unknown command \"cycl\"\n", 1}},
      {"the first of equally near rows",
       {"things", "lid"},
       {"",
        "tervak-mcp: unknown things command \"lid\"; use list, add, nested, read, or fail\n"
        "did you mean list?\n",
        1}},
  };
  // One MemEnv serves every row; none of them sets a terminal flag. The input "hello\nworld\n"
  // lets "read" show that it consumes only the first line.
  platform::testing::MemEnv env;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(RunCommandLine(env, row.args, "hello\nworld\n", program), row.want);
  }
}

TEST(DispatchTest, TerminalFactsComeFromTheEnvAndReachSubCommands) {
  const CommandTable program = Program();
  platform::testing::MemEnv env;
  // RunCommandLine takes the terminal flags from the Env. The flags are changed between runs to
  // show that each run copies them afresh.
  env.SetStdinInteractive(true);
  EXPECT_EQ(RunCommandLine(env, {"things", "nested", "deep"}, "", program),
            (Outcome{"deep: [tty in]\n", "", 0}));
  env.SetStdinInteractive(false);
  env.SetStdoutTerminal(true);
  EXPECT_EQ(RunCommandLine(env, {"things", "list"}, "", program),
            (Outcome{"list: [tty out]\n", "", 0}));

  // A test may also set them on the invocation itself.
  std::istringstream in;
  std::ostringstream out, err;
  Invocation inv = Invocation::On(env, {"things", "list"}, in, out, err);
  // Flags set on the invocation after Invocation::On take the place of the Env's, and the
  // sub-invocations copied by Dispatch carry them down.
  inv.stdout_is_terminal = false;
  inv.stdin_is_interactive = true;
  EXPECT_THAT(Dispatch(program, inv), IsOkAndHolds(0));
  EXPECT_EQ(out.str(), "list: [tty in]\n");
  // The caller's invocation keeps its words.
  EXPECT_EQ(inv.args, (std::vector<std::string>{"things", "list"}));
}

TEST(DispatchTest, AnEmptyTableRefusesEveryWord) {
  platform::testing::MemEnv env;
  std::istringstream in;
  std::ostringstream out, err;
  // With no rows and no `none`, every path ends in an error.
  const CommandTable empty{
      .commands = {}, .none = nullptr, .missing = "usage: t", .unknown = "no %q"};
  Invocation none = Invocation::On(env, {}, in, out, err);
  EXPECT_THAT(Dispatch(empty, none), HasErrorText("usage: t"));
  // The word "%q" itself comes out quoted, not expanded again, because UnknownText searches only
  // the format and never the text it has already written.
  Invocation word = Invocation::On(env, {"%q"}, in, out, err);
  EXPECT_THAT(Dispatch(empty, word), HasErrorText("no \"%q\""));
}

}  // namespace
}  // namespace tervak::cmd
