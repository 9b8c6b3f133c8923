/*
 * Checks the relaunch decision, depth parsing, handle filtering, argument quoting and environment
 * blocks. Decision tests run against FakeSystem, which records each run. EnvSystem tests run
 * against platform::testing::MemEnv and ErrorEnv, so the block actually handed to the Env can be
 * inspected. SplitCommandLine parses a quoted line back into arguments, so CommandLineFor is
 * checked by a round trip rather than by exact strings alone.
 */
#include "packagedapp/packagedapp.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <map>

#include "base/testing/matchers.h"
#include "platform/env_testing.h"

namespace tervak::packagedapp {
namespace {

using base::testing::HasErrorText;
using base::testing::IsOk;

// A System with a settable package, environment, executable result and child result; it never
// starts a process.
class FakeSystem final : public System {
 public:
  std::string package;
  std::map<std::string, std::string, std::less<>> env;
  base::Result<std::string> executable = std::string("/opt/tervak/tervak-mcp");
  base::Result<int> child_exit = 7;
  // Mutable because the overrides are const yet must record how often and with what the relaunch
  // was asked for; child_depth stays -1 when nothing ran.
  mutable int runs = 0;
  mutable int child_depth = -1;
  mutable std::vector<std::string> child_arguments;

  std::string CurrentPackage() const override { return package; }
  std::optional<std::string> Getenv(std::string_view name) const override {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  }
  base::Result<std::string> ExecutablePath() const override { return executable; }
  base::Result<int> RunOutsidePackage(const std::string&, const std::vector<std::string>& arguments,
                                      int depth) const override {
    ++runs;
    child_depth = depth;
    child_arguments = arguments;
    return child_exit;
  }
};

// Each row sets the package and optionally the depth variable. A relaunch must happen only with a
// package and a depth of at most 1, and the child's depth must be one more than the effective one,
// e.g. "-5" counts as 0 and gives 1.
TEST(RelaunchTest, OnlyInsideAPackageAndUpToDepthOne) {
  struct Row {
    std::string name;
    std::string package;
    std::optional<std::string> depth;
    bool relaunched;
    int child_depth;
  } rows[] = {
      {"outside any package", "", std::nullopt, false, -1},
      {"outside, even with a depth", "", "0", false, -1},
      {"first serve", "Tervak_1.0_x64__abc", std::nullopt, true, 1},
      {"first child", "Tervak_1.0_x64__abc", "1", true, 2},
      {"second child stays", "Tervak_1.0_x64__abc", "2", false, -1},
      {"negative counts as 0", "Tervak_1.0_x64__abc", "-5", true, 1},
      {"unparsable counts as 0", "Tervak_1.0_x64__abc", "abc", true, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FakeSystem sys;
    sys.package = row.package;
    if (row.depth) sys.env[std::string(kBreakawayVariable)] = *row.depth;
    // The arguments must reach the child unchanged, which the relaunched rows check below.
    base::Result<Relaunch> r = RelaunchOutsidePackage({"serve", "--integration-id", "x"}, sys);
    ASSERT_THAT(r, IsOk());
    EXPECT_EQ(r->relaunched, row.relaunched);
    EXPECT_EQ(sys.child_depth, row.child_depth);
    if (row.relaunched) {
      EXPECT_EQ(r->exit_code, 7);
      EXPECT_THAT(sys.child_arguments, ::testing::ElementsAre("serve", "--integration-id", "x"));
    }
  }
}

// The executable path is resolved before any run, so a failure there leaves runs at 0; each error
// carries its wrapping prefix.
TEST(RelaunchTest, Failures) {
  FakeSystem no_executable;
  no_executable.package = "P";
  no_executable.executable = base::Error("readlink /proc/self/exe: denied");
  EXPECT_THAT(RelaunchOutsidePackage({"serve"}, no_executable),
              HasErrorText("resolve executable: readlink /proc/self/exe: denied"));
  EXPECT_EQ(no_executable.runs, 0);

  FakeSystem failing;
  failing.package = "P";
  failing.child_exit = base::Error("start relaunched process: access denied");
  EXPECT_THAT(RelaunchOutsidePackage({"serve"}, failing),
              HasErrorText("leave package P: start relaunched process: access denied"));
}

// Uses DefaultSystem, so it expects the machine running the tests to report no package and
// therefore no relaunch.
TEST(RelaunchTest, ThisMachineHasNoPackages) {
  EXPECT_EQ(CurrentPackage(), "");
  base::Result<Relaunch> r = RelaunchOutsidePackage({"serve"});
  ASSERT_THAT(r, IsOk());
  EXPECT_FALSE(r->relaunched);
}

// " 1" and "1x" fail because the whole string must be digits after an optional plus; "99999999999"
// does not fit in an int.
TEST(HopCountTest, ParsesTheDepth) {
  struct Row {
    std::optional<std::string> value;
    int depth;
  } rows[] = {{std::nullopt, 0}, {"", 0},    {"0", 0},  {"1", 1},  {"+2", 2},         {"2", 2},
              {"-5", 0},         {"abc", 0}, {"1x", 0}, {" 1", 0}, {"99999999999", 0}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.value.value_or("<unset>"));
    // Converts the optional string into the optional string_view HopCountOf takes, keeping the
    // unset case unset.
    EXPECT_EQ(HopCountOf(row.value ? std::optional<std::string_view>(*row.value) : std::nullopt),
              row.depth);
  }
}

// Order follows standard input, output and error; a repeated handle appears once and absent, zero
// and invalid ones are left out.
TEST(InheritedHandlesTest, DistinctValidHandlesInOrder) {
  EXPECT_THAT(InheritedHandles({Handle{8}, Handle{12}, Handle{12}}), ::testing::ElementsAre(8, 12));
  EXPECT_THAT(InheritedHandles({std::nullopt, Handle{0}, kInvalidHandle}), ::testing::IsEmpty());
  EXPECT_THAT(InheritedHandles({Handle{4}, std::nullopt, Handle{4}}), ::testing::ElementsAre(4));
  EXPECT_TRUE(ContainsHandle({1, 2}, 2));
  EXPECT_FALSE(ContainsHandle({1, 2}, 3));
}

// How a Windows program splits its command line into arguments.
std::vector<std::string> SplitCommandLine(std::string_view line) {
  // Splits at unquoted spaces and tabs, treating double quotes and the backslashes before them the
  // way Windows programs do.
  std::vector<std::string> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i == line.size()) break;
    std::string arg;
    bool quoted = false;
    while (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) {
      // A run of backslashes counts only before a double quote. Two per output backslash before
      // it; an odd run makes the quote literal, e.g. \\\" yields \" while an even run toggles
      // quoting.
      size_t slashes = 0;
      while (i < line.size() && line[i] == '\\') {
        ++slashes;
        ++i;
      }
      if (i < line.size() && line[i] == '"') {
        arg.append(slashes / 2, '\\');
        if (slashes % 2 == 1) {
          arg += '"';
        } else {
          quoted = !quoted;
        }
        ++i;
      } else {
        arg.append(slashes, '\\');
        // Outside quotes a space or tab ends the argument, and the outer loop skips it.
        if (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) {
          arg += line[i++];
        }
      }
    }
    // Pushed even when empty, so "" on the line gives back an empty argument.
    out.push_back(arg);
  }
  return out;
}

TEST(CommandLineTest, QuotesEachArgument) {
  struct Row {
    std::string argument;
    std::string quoted;
  } rows[] = {
      {"", R"("")"},
      {"serve", "serve"},
      {"a b", R"("a b")"},
      {"tab\there", "\"tab\there\""},
      {R"(C:\Program Files\Tervak\)", R"("C:\Program Files\Tervak\\")"},
      {R"(C:\plain\path)", R"(C:\plain\path)"},
      {R"(say "hi")", R"("say \"hi\"")"},
      {R"(back\"quote)", R"(back\\\"quote)"},
      {R"(\\)", R"(\\)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.argument);
    EXPECT_EQ(QuoteArgument(row.argument), row.quoted);
  }

  // Chosen for the edge cases: an empty argument, a quote after a backslash, a trailing backslash
  // with and without a space.
  const std::vector<std::string> args = {
      "serve", "a b", "", R"(x\"y)", R"(end\)", R"(sp ace\)", "--package-hash", "-"};
  const std::string line = CommandLineFor(R"(C:\Program Files\Tervak\tervak-mcp.exe)", args);
  std::vector<std::string> expected = {R"(C:\Program Files\Tervak\tervak-mcp.exe)"};
  expected.insert(expected.end(), args.begin(), args.end());
  EXPECT_EQ(SplitCommandLine(line), expected) << line;
}

// Widens byte by byte, so it is only meant for ASCII text.
std::u16string U(std::string_view ascii) { return std::u16string(ascii.begin(), ascii.end()); }

// Both letter cases of the depth variable are dropped and the new depth comes last. The two-byte é
// becomes one unit and the four-byte emoji becomes a surrogate pair.
TEST(EnvironmentBlockTest, ReplacesTheDepthInAnyCase) {
  base::Result<std::u16string> block =
      EnvironmentBlock({"PATH=/bin", "tervak_mcp_package_breakaway=7", "LANG=caf\xC3\xA9",
                        "TERVAK_MCP_PACKAGE_BREAKAWAY=3", "EMOJI=\xF0\x9F\x8E\xB9"},
                       1);
  ASSERT_THAT(block, IsOk());
  std::u16string expected = U("PATH=/bin") + u'\0' + U("LANG=caf") + u"\u00e9" + u'\0' +
                            U("EMOJI=") + u"\U0001F3B9" + u'\0' +
                            U("TERVAK_MCP_PACKAGE_BREAKAWAY=1") + u'\0' + u'\0';
  EXPECT_EQ(*block, expected);

  // The length argument keeps the embedded NUL, which a plain string literal would cut off.
  EXPECT_THAT(EnvironmentBlock({std::string("BAD=a\0b", 7)}, 1),
              HasErrorText("environment holds a NUL character"));
  // An empty environment still yields a block holding only the depth entry.
  EXPECT_THAT(EnvironmentBlock({}, 2), IsOk());
  // Reads the test process's real environment and expects it to hold at least one entry.
  EXPECT_FALSE(ProcessEnvironment().empty());
}

// The system on an Env: the package name, the environment and the relaunch
// are the Env's, and the child's block carries the next depth.
TEST(EnvSystemTest, RelaunchesThroughTheEnv) {
  const std::string package = "Tervak_1.0_x64__abc";
  struct Row {
    std::string name;
    std::optional<std::string> depth;
    bool relaunched;
    std::string child_depth;
  } rows[] = {
      {"depth 0", std::nullopt, true, "1"},
      {"depth 1", "1", true, "2"},
      {"depth 2", "2", false, ""},
      {"negative", "-5", true, "1"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    platform::testing::MemEnv env;
    env.SetPackage(package);
    env.SetEnv("PATH", "C:\\Windows");
    // Another letter case of the variable never reaches the child.
    env.SetEnv("tervak_mcp_package_breakaway", "7");
    if (row.depth) env.SetEnv(std::string(kBreakawayVariable), *row.depth);
    // The relaunch answer MemEnv gives, which must come back as the exit code.
    env.AnswerRelaunch(4);
    const EnvSystem system(env);
    EXPECT_EQ(CurrentPackage(system), package);
    base::Result<Relaunch> r = RelaunchOutsidePackage({"serve", "a b", ""}, system);
    ASSERT_THAT(r, IsOk());
    EXPECT_EQ(r->relaunched, row.relaunched);
    std::vector<platform::testing::MemEnv::Relaunch> ran = env.Relaunches();
    ASSERT_EQ(ran.size(), row.relaunched ? 1u : 0u);
    if (!row.relaunched) continue;
    EXPECT_EQ(r->exit_code, 4);
    EXPECT_EQ(ran[0].program, "/usr/bin/tervak-mcp");
    EXPECT_THAT(ran[0].args, ::testing::ElementsAre("serve", "a b", ""));
    // The lowercase variant set above must be gone and the depth must be the next one, e.g. "1"
    // becomes "2".
    EXPECT_EQ(ran[0].environment, U("PATH=C:\\Windows") + u'\0' +
                                      U("TERVAK_MCP_PACKAGE_BREAKAWAY=") + U(row.child_depth) +
                                      u'\0' + u'\0');
  }
}

// Each way the relaunch can fail comes back under the "leave package P" prefix.
TEST(EnvSystemTest, FailuresAreWrapped) {
  platform::testing::MemEnv mem;
  mem.SetPackage("P");
  {
    mem.AnswerRelaunch(base::Error("start relaunched process: access is denied"));
    EXPECT_THAT(RelaunchOutsidePackage({"serve"}, EnvSystem(mem)),
                HasErrorText("leave package P: start relaunched process: access is denied"));
  }
  {
    // Makes the first run operation fail with EACCES, whose text appears as "permission denied".
    platform::testing::ErrorEnv env(mem);
    env.Fail(platform::testing::Op::kRun, 1, EACCES);
    EXPECT_THAT(RelaunchOutsidePackage({"serve"}, EnvSystem(env)),
                HasErrorText("leave package P: start /usr/bin/tervak-mcp: permission denied"));
  }
  {
    // A NUL in the environment fails while the block is built, so the relaunch count must not
    // grow.
    mem.SetEnv("BAD", std::string("a\0b", 3));
    const size_t before = mem.Relaunches().size();
    EXPECT_THAT(RelaunchOutsidePackage({"serve"}, EnvSystem(mem)),
                HasErrorText("leave package P: environment holds a NUL character"));
    EXPECT_EQ(mem.Relaunches().size(), before);
  }
}

// A fresh MemEnv has no package, so no relaunch is recorded.
TEST(EnvSystemTest, OutsideAPackageNothingIsStarted) {
  platform::testing::MemEnv env;
  base::Result<Relaunch> r = RelaunchOutsidePackage({"serve"}, EnvSystem(env));
  ASSERT_THAT(r, IsOk());
  EXPECT_FALSE(r->relaunched);
  EXPECT_THAT(env.Relaunches(), ::testing::IsEmpty());
}

}  // namespace
}  // namespace tervak::packagedapp
