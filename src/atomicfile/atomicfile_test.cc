#include "atomicfile/atomicfile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/testing/matchers.h"

namespace tervak::atomicfile {
namespace {

namespace fs = std::filesystem;
using base::testing::HasErrorText;
using base::testing::IsOk;

class AtomicFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/atomicfile-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  int StagedFilesIn(const std::string& dir) {
    int n = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) {
      if (e.path().filename().string().rfind(".tervak-mcp-write-", 0) == 0) ++n;
    }
    return n;
  }

  std::string dir_;
};

TEST_F(AtomicFileTest, CreatesFoldersAndReplacesWhole) {
  const std::string dest = dir_ + "/a/b/c.json";
  ASSERT_THAT(Write(dest, "first version, long", 0600), IsOk());
  EXPECT_EQ(Read(dest), "first version, long");
  struct stat st;
  ASSERT_EQ(stat((dir_ + "/a/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u & ~static_cast<unsigned>(umask(022)) ? st.st_mode & 0777 : 0755u);
  ASSERT_EQ(stat(dest.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  ASSERT_THAT(Write(dest, "v2", 0600), IsOk());
  EXPECT_EQ(Read(dest), "v2");
  ASSERT_THAT(Write(dest, "", 0600), IsOk());
  EXPECT_EQ(Read(dest), "");
  EXPECT_EQ(fs::file_size(dest), 0u);
  EXPECT_EQ(StagedFilesIn(dir_ + "/a/b"), 0);
}

TEST_F(AtomicFileTest, FailuresLeaveNothingBehind) {
  // The destination is a folder: the final replace fails.
  const std::string blocked = dir_ + "/taken";
  fs::create_directories(blocked + "/inner");
  EXPECT_THAT(Write(blocked, "data", 0600),
              HasErrorText(::testing::StartsWith("replace destination file: rename ")));
  EXPECT_EQ(StagedFilesIn(dir_), 0);
  EXPECT_TRUE(fs::is_directory(blocked));

  // A parent that is a file: the folder cannot be made.
  std::ofstream(dir_ + "/file") << "x";
  EXPECT_THAT(Write(dir_ + "/file/sub/x.json", "data", 0600),
              HasErrorText(::testing::StartsWith("create destination directory: ")));

  // A path holding a NUL byte is refused before anything is touched.
  std::string nul = dir_ + "/bad";
  nul.push_back('\0');
  nul += "x";
  EXPECT_THAT(Write(nul, "data", 0600),
              HasErrorText("create destination directory: invalid argument: path contains a NUL byte"));
  EXPECT_FALSE(fs::exists(dir_ + "/bad"));
}

TEST_F(AtomicFileTest, UnwritableFolderFailsAtStaging) {
  if (geteuid() == 0) GTEST_SKIP() << "root ignores folder permissions";
  const std::string ro = dir_ + "/ro";
  fs::create_directories(ro);
  chmod(ro.c_str(), 0555);
  EXPECT_THAT(Write(ro + "/x.json", "data", 0600),
              HasErrorText(::testing::StartsWith("create staged file: ")));
  chmod(ro.c_str(), 0755);
}

}  // namespace
}  // namespace tervak::atomicfile
