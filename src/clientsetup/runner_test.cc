#include "clientsetup/runner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/testing/matchers.h"

namespace tervak::clientsetup {
namespace {

namespace fs = std::filesystem;
using base::testing::HasErrorText;
using base::testing::IsOk;

// Whether the process exists and is not a zombie.
bool Running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string id, comm, state;
  if (!(stat >> id >> comm >> state)) return false;
  return state != "Z";
}

// Shell-script stand-ins for a client's program in a temporary folder.
class OSRunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/clientsetup-runner-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Script(const std::string& name, const std::string& body) {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path) << "#!/bin/sh\n" << body;
    fs::permissions(path, fs::perms::owner_all);
    return path;
  }

  platform::Env& env_ = platform::Env::Default();
  std::string dir_;
};

TEST_F(OSRunnerTest, StandardErrorFollowsOnlyAnUnsuccessfulEnd) {
  struct Row {
    std::string name, body, output, standard_error,
        error;  // error empty: success
  };
  const std::vector<Row> rows = {
      {"success keeps stderr apart", "echo out; echo err >&2; exit 0\n", "out\n", "err\n", ""},
      {"a list on stderr alone, as Gemini CLI prints it",
       "echo '\u2713 tervak: /x serve (stdio) - Connected' >&2\n", "",
       "\u2713 tervak: /x serve (stdio) - Connected\n", ""},
      {"failure appends stderr", "echo out; echo err >&2; exit 3\n", "out\nerr\n", "",
       "exit status 3"},
      {"failure without output", "exit 1\n", "", "", "exit status 1"},
      {"killed by a signal", "echo partial; kill -TERM $$\n", "partial\n", "",
       "signal: terminated"},
  };
  OSRunner runner(env_);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    CommandOutput got = runner.CombinedOutput(Script("host", row.body), {});
    EXPECT_EQ(got.output, row.output);
    EXPECT_EQ(got.standard_error, row.standard_error);
    EXPECT_EQ(LineOutput(got), row.output + row.standard_error);
    if (row.error.empty()) {
      EXPECT_THAT(got.status, IsOk());
    } else {
      EXPECT_THAT(got.status, HasErrorText(row.error));
    }
  }
}

TEST_F(OSRunnerTest, ArgumentsArePassedVerbatimWithoutAShell) {
  const std::string host = Script("host", "for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done\n");
  OSRunner runner(env_);
  const std::vector<std::string> args = {
      "mcp",      "add",   "tervak", "--", "/opt/my tools/x", "$(touch " + dir_ + "/pwned)",
      "a;b|c&&d", "'\"*?`"};
  CommandOutput got = runner.CombinedOutput(host, args);
  ASSERT_THAT(got.status, IsOk());
  std::string want;
  for (const std::string& a : args) want += "[" + a + "]\n";
  EXPECT_EQ(got.output, want);
  EXPECT_FALSE(fs::exists(dir_ + "/pwned"));
}

TEST_F(OSRunnerTest, TheLimitKillsTheWholeGroupWithTheExactMessage) {
  // The child exits at once, but a grandchild keeps the output pipe open,
  // as npm shims do; the pid file tells us which process to check.
  const std::string host = Script(
      "host", "echo started\n(sleep 30; echo late) &\necho $! > " + dir_ + "/grandchild\nexit 0\n");
  // The limit leaves a loaded machine time to start the shell and let it
  // write its output and pid file before the group is killed.
  OSRunner runner(env_, std::chrono::seconds(2));
  const auto start = std::chrono::steady_clock::now();
  CommandOutput got = runner.CombinedOutput(host, {"mcp", "list"});
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(got.output, "started\n");
  EXPECT_THAT(got.status,
              HasErrorText("client command timed out after 2s: context deadline exceeded"));
  EXPECT_LT(took, std::chrono::seconds(10));
  std::ifstream pid_file(dir_ + "/grandchild");
  pid_t grandchild = 0;
  ASSERT_TRUE(pid_file >> grandchild);
  // Killed with its group: gone, or at most a zombie, within a moment.
  bool alive = true;
  for (int i = 0; i < 100 && alive; ++i) {
    alive = Running(grandchild);
    if (alive) ::usleep(10000);
  }
  EXPECT_FALSE(alive);
}

// At the terminal the person sees the output; the result says how the
// program ended.
TEST_F(OSRunnerTest, AtTheTerminalOnlyTheEndIsReported) {
  struct Row {
    std::string name, body, error;  // error empty: success
  };
  const std::vector<Row> rows = {
      {"success", "exit 0\n", ""},
      {"the person declined", "exit 1\n", "exit status 1"},
      {"interrupted", "kill -INT $$\n", "signal: interrupt"},
  };
  OSRunner runner(env_);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    CommandOutput got = runner.RunAtTerminal(Script("host", row.body), {});
    EXPECT_EQ(got.output, "");
    if (row.error.empty()) {
      EXPECT_THAT(got.status, IsOk());
    } else {
      EXPECT_THAT(got.status, HasErrorText(row.error));
    }
  }
  EXPECT_THAT(runner.RunAtTerminal(dir_ + "/missing", {}).status,
              HasErrorText("start " + dir_ + "/missing: no such file or directory"));
}

TEST_F(OSRunnerTest, AProgramThatCannotStart) {
  OSRunner runner(env_);
  CommandOutput got = runner.CombinedOutput(dir_ + "/missing", {"mcp"});
  EXPECT_EQ(got.output, "");
  EXPECT_THAT(got.status, HasErrorText("start " + dir_ + "/missing: no such file or directory"));
}

}  // namespace
}  // namespace tervak::clientsetup
