/*
 * Tests the command line end to end, mostly through RunCommandLine, which gives the exact standard
 * output, error text and exit status for a list of words run against an in-memory environment. The
 * tables cover the help and version words, unknown words and their nearest-name hints, each
 * command's help in every spelling, and argument errors that stop a command before it does any
 * work. Several tests end by checking that the environment recorded no paths, so help output and
 * early failures touch no files.
 */
#include "cmd/run.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "base/strings.h"
#include "base/testing/matchers.h"
#include "cmd/cmd_testing.h"
#include "platform/env_testing.h"

namespace tervak::cmd {
namespace {

using base::testing::HasErrorText;
using testing::Outcome;
using testing::RunCommandLine;

// Every test runs against a fresh MemEnv with TERVAK_MCP_APP_DATA set, so no command sees the real
// machine's environment.
class RunTest : public ::testing::Test {
 protected:
  void SetUp() override { env_.SetEnv("TERVAK_MCP_APP_DATA", "/data"); }

  platform::testing::MemEnv env_;
};

// The usage flag picks the expected text. {"help", "extra"} prints the usage text because "extra"
// names no command, and {"-v", "x"} shows that the version words ignore what follows them.
TEST_F(RunTest, HelpAndVersion) {
  struct Row {
    std::vector<std::string> args;
    bool usage;
  } rows[] = {
      {{}, true},           {{"help", "extra"}, true}, {{"-h"}, true},         {{"--help"}, true},
      {{"version"}, false}, {{"-v", "x"}, false},      {{"--version"}, false},
  };
  for (const Row& row : rows) {
    Outcome got = RunCommandLine(env_, row.args);
    ASSERT_EQ(got.status, 0);
    if (row.usage) {
      EXPECT_EQ(got.out, std::string(UsageText()) + "\n");
    } else {
      EXPECT_EQ(got.out, "tervak-mcp 1.0.11\n");
    }
  }
  // 17 line feeds make the 18 lines the header promises; the title "Tervak MCP companion" is 20
  // characters, so its line feed is the 21st.
  std::string usage(UsageText());
  EXPECT_EQ(std::count(usage.begin(), usage.end(), '\n'), 17);
  EXPECT_EQ(usage.substr(0, 21), "Tervak MCP companion\n");
}

TEST_F(RunTest, UnknownCommandsAreCaseSensitive) {
  // Calls Run rather than Main, so the error stays in the Result and both streams must stay empty.
  // "Serve" differs from a command only in case and gets a hint, while "x\n" shows that %q escapes
  // the line feed in the quoted word.
  std::istringstream in;
  std::ostringstream out, err;
  for (const auto& [word, text] : {std::pair<std::string, std::string>{
                                       "Serve", "unknown command \"Serve\"\ndid you mean serve?"},
                                   {"x\n", "unknown command \"x\\n\""}}) {
    Invocation inv = Invocation::On(env_, {word}, in, out, err);
    EXPECT_THAT(cmd::Run(inv), HasErrorText(text));
  }
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(err.str(), "");
}

// The entry as a user meets it: both streams and the exit status, exactly.
TEST_F(RunTest, CommandLines) {
  const std::string usage = std::string(UsageText()) + "\n";
  const std::string version = "tervak-mcp 1.0.11\n";
  const std::string serve_usage =
      "tervak-mcp: usage: tervak-mcp serve [--integration-id <id> --activation-nonce <nonce> "
      "--package-hash <hash>]\n";
  // The same error for every incomplete or partly empty set of identity options: one or two of
  // them, or all three with one value empty.
  const std::string together =
      "tervak-mcp: integration ID, activation nonce, and package hash must be supplied "
      "together\n";
  // Each Outcome is {out, err, status}. In the row "help extra serve", help tries "extra serve"
  // and then "extra"; neither names a command, so the whole usage text is printed even though
  // "serve" alone would.
  struct Row {
    std::string name;
    std::vector<std::string> args;
    Outcome want;
  } rows[] = {
      {"no argument", {}, {usage, "", 0}},
      {"help", {"help"}, {usage, "", 0}},
      {"help of an unknown word is the usage text", {"help", "extra", "serve"}, {usage, "", 0}},
      {"-h", {"-h"}, {usage, "", 0}},
      {"--help", {"--help"}, {usage, "", 0}},
      {"version", {"version"}, {version, "", 0}},
      {"-v", {"-v"}, {version, "", 0}},
      {"--version ignores what follows", {"--version", "--help"}, {version, "", 0}},
      {"unknown command", {"frobnicate"}, {"", "tervak-mcp: unknown command \"frobnicate\"\n", 1}},
      {"commands are case-sensitive", {"HELP"}, {"", "tervak-mcp: unknown command \"HELP\"\n", 1}},
      {"an empty word", {""}, {"", "tervak-mcp: unknown command \"\"\n", 1}},
      {"an option is no command", {"--json"}, {"", "tervak-mcp: unknown command \"--json\"\n", 1}},
      {"approve without a terminal",
       {"approve", std::string(64, 'a')},
       {"", "tervak-mcp: out-of-band approval requires a human-operated interactive terminal\n",
        1}},
      {"approve: the digest's form first",
       {"approve", "--yes"},
       {"", "tervak-mcp: approval digest must be 64 lowercase hexadecimal characters\n", 1}},
      {"clients reaches its own dispatch",
       {"clients", "list", "extra"},
       {"", "tervak-mcp: usage: tervak-mcp clients list [--json]\n", 1}},
      {"lifecycle reaches its own dispatch",
       {"lifecycle", "status"},
       {"", "tervak-mcp: lifecycle requires --json\n", 1}},
      // Built: their word errors, which stop them before they read or fetch anything.
      {"doctor",
       {"doctor", "--json", "x"},
       {"", "tervak-mcp: unexpected arguments: --json x\n", 1}},
      {"update",
       {"update", "--check", "x"},
       {"", "tervak-mcp: usage: tervak-mcp update [--check]\n", 1}},
      {"serve: a name without its value", {"serve", "--integration-id"}, {"", serve_usage, 1}},
      {"serve: odd count",
       {"serve", "--integration-id", "a", "--package-hash"},
       {"", serve_usage, 1}},
      {"serve: a value without its name", {"serve", "claude-native"}, {"", serve_usage, 1}},
      {"serve: unknown option",
       {"serve", "--verbose", "1"},
       {"", "tervak-mcp: unknown serve option \"--verbose\"\n", 1}},
      {"serve: options are case-sensitive",
       {"serve", "--Package-Hash", "h"},
       {"", "tervak-mcp: unknown serve option \"--Package-Hash\"\n", 1}},
      {"serve: the first bad option is reported",
       {"serve", "--integration-id", "a", "-x", "1", "--package-hash"},
       {"", "tervak-mcp: unknown serve option \"-x\"\n", 1}},
      {"serve: only two identity options",
       {"serve", "--integration-id", "a", "--activation-nonce", "b"},
       {"", together, 1}},
      {"serve: one identity option", {"serve", "--package-hash", "h"}, {"", together, 1}},
      {"serve: one of three empty",
       {"serve", "--integration-id", "a", "--activation-nonce", "", "--package-hash", "h"},
       {"", together, 1}},
  };
  // SCOPED_TRACE names the row, so a failure shows which command line broke.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(RunCommandLine(env_, row.args), row.want);
  }
  // Nothing of serve's start-up touched the machine before it failed.
  EXPECT_THAT(env_.Paths(), ::testing::IsEmpty());
}

// Each command's help, as `help <command>`, `<command> --help` and
// `<command> -h` print it; none of them runs the command.
TEST_F(RunTest, EveryCommandHasItsHelp) {
  // All eight lines starting with "  tervak-mcp clients", the bare line first, since CommandUsage
  // takes both the exact line and the lines for its sub-commands.
  const std::string clients =
      "Usage:\n"
      "  tervak-mcp clients\n"
      "  tervak-mcp clients list [--json]\n"
      "  tervak-mcp clients detect [--json]\n"
      "  tervak-mcp clients add <client>|--detected [--replace] [--reset-owned-files] "
      "[--non-interactive] [--json]\n"
      "  tervak-mcp clients remove <client>|--all [--host-removed] [--json]\n"
      "  tervak-mcp clients uninstall [--check] [--host-removed <client>] [--json]\n"
      "  tervak-mcp clients recover <host> [--json]\n"
      "  tervak-mcp clients confirm chatgpt --native-active [--json]\n";
  struct Row {
    std::vector<std::string> command;
    std::string want;
  } rows[] = {
      {{"serve"},
       "Usage:\n  tervak-mcp serve [--integration-id <id> --activation-nonce <nonce> "
       "--package-hash <hash>]\n"},
      {{"approve"}, "Usage:\n  tervak-mcp approve <operation-digest>\n"},
      {{"clients"}, clients},
      {{"clients", "list"}, "Usage:\n  tervak-mcp clients list [--json]\n"},
      {{"clients", "detect"}, "Usage:\n  tervak-mcp clients detect [--json]\n"},
      {{"clients", "add"},
       "Usage:\n  tervak-mcp clients add <client>|--detected [--replace] [--reset-owned-files] "
       "[--non-interactive] [--json]\n"},
      {{"clients", "remove"},
       "Usage:\n  tervak-mcp clients remove <client>|--all [--host-removed] [--json]\n"},
      {{"clients", "uninstall"},
       "Usage:\n  tervak-mcp clients uninstall [--check] [--host-removed <client>] [--json]\n"},
      {{"clients", "recover"}, "Usage:\n  tervak-mcp clients recover <host> [--json]\n"},
      {{"clients", "confirm"},
       "Usage:\n  tervak-mcp clients confirm chatgpt --native-active [--json]\n"},
      {{"lifecycle"},
       "Usage:\n  tervak-mcp lifecycle status [chatgpt|claude|standard] --json\n"
       "  tervak-mcp lifecycle prepare|verify|recover|remove <target> [--host-removed] --json\n"},
      {{"doctor"}, "Usage:\n  tervak-mcp doctor [--json]\n"},
      {{"update"}, "Usage:\n  tervak-mcp update [--check]\n"},
      {{"version"}, "Usage:\n  tervak-mcp version\n"},
  };
  // Four command lines for each row: "help <command>", "<command> --help", "<command> -h", and
  // "<command> --help --json x". Each must print the same help, write no error text and exit with
  // status 0, so no command runs.
  for (const Row& row : rows) {
    std::vector<std::vector<std::string>> lines;
    std::vector<std::string> help = {"help"};
    help.insert(help.end(), row.command.begin(), row.command.end());
    lines.push_back(help);
    for (const char* word : {"--help", "-h"}) {
      lines.push_back(row.command);
      lines.back().push_back(word);
    }
    // What follows the help word changes nothing.
    lines.push_back(row.command);
    lines.back().insert(lines.back().end(), {"--help", "--json", "x"});
    for (const std::vector<std::string>& line : lines) {
      SCOPED_TRACE(base::Join(line, " "));
      EXPECT_EQ(RunCommandLine(env_, line), (Outcome{row.want, "", 0}));
    }
  }
  // `help` reads the longest run of its words that names a command.
  EXPECT_EQ(RunCommandLine(env_, {"help", "clients", "nothing"}), (Outcome{clients, "", 0}));
  // "version --json" names no command, so help falls back to "version" and prints its help, not
  // the version.
  EXPECT_EQ(RunCommandLine(env_, {"help", "version", "--json"}).out,
            "Usage:\n  tervak-mcp version\n");
  // Unlisted commands keep their own reading of the word.
  EXPECT_EQ(RunCommandLine(env_, {"-v", "--help"}).out, "tervak-mcp 1.0.11\n");
  // "-h" ignores its arguments and prints the whole text, not serve's help.
  EXPECT_EQ(RunCommandLine(env_, {"-h", "serve"}).out, std::string(UsageText()) + "\n");
  // No help line touched the environment's files.
  EXPECT_THAT(env_.Paths(), ::testing::IsEmpty());
}

// A near miss gets a "did you mean" line. "frobnicate" is too far from every name to get a hint,
// and a hidden name starting with an underscore is never offered. The clients dispatch lists its
// choices and still hints "uninstall", even though that list does not name it.
TEST_F(RunTest, AMistypedCommandNamesTheNearestOne) {
  struct Row {
    std::vector<std::string> args;
    std::string err;
  } rows[] = {
      {{"serv"}, "tervak-mcp: unknown command \"serv\"\ndid you mean serve?\n"},
      {{"aprove", "x"}, "tervak-mcp: unknown command \"aprove\"\ndid you mean approve?\n"},
      {{"versoin"}, "tervak-mcp: unknown command \"versoin\"\ndid you mean version?\n"},
      {{"lifecylce"}, "tervak-mcp: unknown command \"lifecylce\"\ndid you mean lifecycle?\n"},
      {{"frobnicate"}, "tervak-mcp: unknown command \"frobnicate\"\n"},
      // Hidden commands are never offered.
      {{"_complete-updat"}, "tervak-mcp: unknown command \"_complete-updat\"\n"},
      {{"clients", "uninstal"},
       "tervak-mcp: unknown clients command \"uninstal\"; use list, detect, add, remove, "
       "recover, or confirm\ndid you mean uninstall?\n"},
      {{"clients", "--list"},
       "tervak-mcp: unknown clients command \"--list\"; use list, detect, add, remove, "
       "recover, or confirm\ndid you mean list?\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.err);
    EXPECT_EQ(RunCommandLine(env_, row.args), (Outcome{"", row.err, 1}));
  }
}

// The expectations use POSIX forms: a relative path is made absolute against the current
// directory, so it starts with '/' and keeps its own components at the end.
TEST(AbsolutePathTest, Forms) {
  EXPECT_EQ(AbsoluteExecutablePath(""), "");
  EXPECT_EQ(AbsoluteExecutablePath("/usr/bin/../bin/tervak-mcp"), "/usr/bin/tervak-mcp");
  std::string rel = AbsoluteExecutablePath("bin/tervak-mcp");
  EXPECT_EQ(rel[0], '/');
  EXPECT_TRUE(rel.ends_with("/bin/tervak-mcp"));
}

}  // namespace
}  // namespace tervak::cmd
