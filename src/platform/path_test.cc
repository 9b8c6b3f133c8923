/*
 * Checks each path function under both rule sets within one build: each row holds an input with
 * its expected Linux and Windows results, and each loop runs the function with OS::kLinux and
 * OS::kWindows while SCOPED_TRACE names the failing row.
 */
#include "platform/path.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tervak::platform {
namespace {

TEST(PathTest, SeparatorsOfBothPlatforms) {
  EXPECT_TRUE(IsPathSeparator('/', OS::kLinux));
  EXPECT_FALSE(IsPathSeparator('\\', OS::kLinux));
  EXPECT_TRUE(IsPathSeparator('/', OS::kWindows));
  EXPECT_TRUE(IsPathSeparator('\\', OS::kWindows));
  // The default rules, kThisOS, follow the build, so "\" separates only on the Windows build.
  EXPECT_EQ(IsPathSeparator('\\'), kWindows);
}

// One function of one path, under both rule sets.
struct Unary {
  std::string in;
  std::string linux_form;
  std::string windows_form;
};

TEST(PathTest, Clean) {
  // The Linux rules treat "\" as an ordinary character, so "a\b\..\c" is one element and stays
  // unchanged. The Windows rules read it as "a/b/../c" and give "a/c". In "C:\a\..\.." the volume
  // "C:" is set aside, "a/.." cancels, and the ".." at the root is dropped, giving "C:/".
  const std::vector<Unary> rows = {
      {"", ".", "."},
      {"./", ".", "."},
      {"//", "/", "/"},
      {"/..", "/", "/"},
      {"a//b///c/", "a/b/c", "a/b/c"},
      {"/a/./b/../../c", "/c", "/c"},
      {"a\\b\\..\\c", "a\\b\\..\\c", "a/c"},
      {"C:/", "C:", "C:/"},
      {"C:\\a\\..\\..", "C:\\a\\..\\..", "C:/"},
      {"c:..\\x", "c:..\\x", "c:../x"},
      {"\\\\server\\share\\a\\..\\..\\b", "\\\\server\\share\\a\\..\\..\\b", "//server/share/b"},
  };
  for (const Unary& row : rows) {
    SCOPED_TRACE(row.in);
    EXPECT_EQ(CleanPath(row.in, OS::kLinux), row.linux_form);
    EXPECT_EQ(CleanPath(row.in, OS::kWindows), row.windows_form);
  }
}

TEST(PathTest, DirAndBase) {
  // Under the Windows rules, "C:x" has no separator after its drive, so its folder is "C:.", and a
  // bare UNC volume such as "//server/share" is its own folder. The Linux rules see "C:x" as one
  // plain element and give ".".
  const std::vector<Unary> dirs = {
      {"a/b/c", "a/b", "a/b"},
      {"a//b", "a", "a"},
      {"//a", "/", "/"},
      {"C:\\\\x", ".", "C:\\"},
      {"a/", "a", "a"},
      {"/x", "/", "/"},
      {"/", "/", "/"},
      {"x", ".", "."},
      {"a\\b", ".", "a"},
      {"C:\\x", ".", "C:\\"},
      {"C:/x/y", "C:/x", "C:/x"},
      {"C:x", ".", "C:."},
      {"\\\\server\\share\\x", ".", "\\\\server\\share\\"},
      {"//server/share", "//server", "//server/share"},
  };
  for (const Unary& row : dirs) {
    SCOPED_TRACE("dir " + row.in);
    EXPECT_EQ(PathDir(row.in, OS::kLinux), row.linux_form);
    EXPECT_EQ(PathDir(row.in, OS::kWindows), row.windows_form);
  }
  // The Windows rules also end an element at the volume, so "C:x" gives "x" and "C:\" gives "".
  const std::vector<Unary> bases = {
      {"a/b/c.json", "c.json", "c.json"},
      {"c.json", "c.json", "c.json"},
      {"a/", "", ""},
      {"/", "", ""},
      {"a\\b", "a\\b", "b"},
      {"C:x", "C:x", "x"},
      {"C:\\", "C:\\", ""},
  };
  for (const Unary& row : bases) {
    SCOPED_TRACE("base " + row.in);
    EXPECT_EQ(PathBase(row.in, OS::kLinux), row.linux_form);
    EXPECT_EQ(PathBase(row.in, OS::kWindows), row.windows_form);
  }
}

TEST(PathTest, Join) {
  struct Row {
    std::string dir, name, linux_form, windows_form;
  };
  // A separator is added only when dir does not already end with one under the rules in use. So
  // "C:\" plus "x" gives "C:\x" under Windows but "C:\/x" under Linux, and separators already
  // present stay mixed.
  const std::vector<Row> rows = {
      {"/home/u", ".config/x", "/home/u/.config/x", "/home/u/.config/x"},
      {"/", "x", "/x", "/x"},
      {"a/", "b", "a/b", "a/b"},
      {"", "b/c", "b/c", "b/c"},
      {"C:\\Users\\u", "TERVAK/MCP", "C:\\Users\\u/TERVAK/MCP", "C:\\Users\\u/TERVAK/MCP"},
      {"C:\\", "x", "C:\\/x", "C:\\x"},
      {"C:", "x", "C:/x", "C:x"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.dir + " + " + row.name);
    EXPECT_EQ(JoinPath(row.dir, row.name, OS::kLinux), row.linux_form);
    EXPECT_EQ(JoinPath(row.dir, row.name, OS::kWindows), row.windows_form);
  }
}

TEST(PathTest, IsAbsolute) {
  struct Row {
    std::string path;
    bool linux_form, windows_form;
  };
  // A UNC path needs both server and share to be absolute, so "\\server" alone is not.
  // "//server/share/x" counts under both rules: by its leading "/" for Linux and as a UNC volume
  // for Windows.
  const std::vector<Row> rows = {
      {"/usr/bin", true, false},
      {"usr/bin", false, false},
      {"", false, false},
      {"\\x", false, false},
      {"C:\\x", false, true},
      {"c:/x", false, true},
      {"C:x", false, false},
      {"C:", false, false},
      {"\\\\server\\share", false, true},
      {"//server/share/x", true, true},
      {"\\\\server", false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    EXPECT_EQ(IsAbsolutePath(row.path, OS::kLinux), row.linux_form);
    EXPECT_EQ(IsAbsolutePath(row.path, OS::kWindows), row.windows_form);
  }
}

TEST(PathTest, Within) {
  struct Row {
    std::string name, path, base;
    bool linux_form, windows_form;
  };
  // Both paths are cleaned first, so "/s/./" equals its base and "/s/../t" lies beside it. The
  // prefix test works on whole elements, which keeps "/sx/a" out of "/s". Under the Windows rules,
  // "C:a" is not inside "." although neither is absolute.
  const std::vector<Row> rows = {
      {"inside", "/s/a/b", "/s", true, true},
      {"base itself", "/s/./", "/s", false, false},
      {"sibling with the base as prefix", "/sx/a", "/s", false, false},
      {"above", "/s/../t", "/s", false, false},
      {"under the root", "/a", "/", true, true},
      {"relative in absolute", "s/a", "/s", false, false},
      {"other case", "/S/a", "/s", false, true},
      {"relative base", "a/b", ".", true, true},
      {"relative base, escaping", "../a", ".", false, false},
      {"relative base, absolute path", "/a", ".", false, false},
      {"drive", "C:\\s\\a", "C:\\s", false, true},
      {"drive, other case", "c:\\S\\A", "C:\\s", false, true},
      {"drive, mixed separators", "C:/s/a", "C:\\s\\", false, true},
      {"drive root", "C:\\a", "C:\\", false, true},
      {"other drive", "D:\\s\\a", "C:\\s", false, false},
      {"escaping by dots", "C:\\s\\..\\t", "C:\\s", false, false},
      {"UNC", "\\\\srv\\share\\a", "\\\\SRV\\share", false, true},
      {"drive-relative in a relative base", "C:a", ".", true, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(PathWithin(row.path, row.base, OS::kLinux), row.linux_form);
    EXPECT_EQ(PathWithin(row.path, row.base, OS::kWindows), row.windows_form);
  }
}

TEST(PathTest, DisplayPath) {
  // Only the Windows form rewrites separators; the Linux form keeps the "\" as it is.
  EXPECT_EQ(DisplayPath("C:/Users/u\\x", OS::kWindows), "C:\\Users\\u\\x");
  EXPECT_EQ(DisplayPath("C:/Users/u\\x", OS::kLinux), "C:/Users/u\\x");
}

}  // namespace
}  // namespace tervak::platform
