#include "cmd/run.h"

#include <gtest/gtest.h>

#include <sstream>

#include "base/testing/matchers.h"

namespace tervak::cmd {
namespace {

using base::testing::HasErrorText;
using base::testing::IsOk;

class RunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = StandardIO();
    StandardIO() = IO{&out_, &err_};
  }
  void TearDown() override { StandardIO() = saved_; }

  IO saved_{};
  std::ostringstream out_;
  std::ostringstream err_;
};

TEST_F(RunTest, HelpAndVersion) {
  struct Row {
    std::vector<std::string> args;
    bool usage;
  } rows[] = {
      {{}, true},           {{"help", "extra"}, true}, {{"-h"}, true},
      {{"--help"}, true},   {{"version"}, false},      {{"-v", "x"}, false},
      {{"--version"}, false},
  };
  for (const Row& row : rows) {
    out_.str("");
    ASSERT_THAT(cmd::Run(row.args), IsOk());
    if (row.usage) {
      EXPECT_EQ(out_.str(), std::string(UsageText()) + "\n");
    } else {
      EXPECT_EQ(out_.str(), "tervak-mcp 1.0.11\n");
    }
  }
  std::string usage(UsageText());
  EXPECT_EQ(std::count(usage.begin(), usage.end(), '\n'), 17);
  EXPECT_EQ(usage.substr(0, 21), "Tervak MCP companion\n");
}

TEST_F(RunTest, UnknownCommandsAreCaseSensitive) {
  EXPECT_THAT(cmd::Run({"Serve"}), HasErrorText("unknown command \"Serve\""));
  EXPECT_THAT(cmd::Run({"x\n"}), HasErrorText("unknown command \"x\\n\""));
  EXPECT_EQ(out_.str(), "");
}

TEST(AbsolutePathTest, Forms) {
  EXPECT_EQ(AbsoluteExecutablePath(""), "");
  EXPECT_EQ(AbsoluteExecutablePath("/usr/bin/../bin/tervak-mcp"), "/usr/bin/tervak-mcp");
  std::string rel = AbsoluteExecutablePath("bin/tervak-mcp");
  EXPECT_EQ(rel[0], '/');
  EXPECT_TRUE(rel.ends_with("/bin/tervak-mcp"));
}

}  // namespace
}  // namespace tervak::cmd
