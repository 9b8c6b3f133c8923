// The executable search under both rule sets, on the in-memory Env, so that every build tests
// the rules of both systems. (The Linux rules also run against the machine in env_test.)
#include <gtest/gtest.h>

#include <cerrno>
#include <optional>

#include "base/testing/matchers.h"
#include "platform/env.h"
#include "platform/env_testing.h"

namespace tervak::platform {
namespace {

using Rules = Env::SearchRules;

// The tail of the error LookPath gives when the program it found lies relative to the current
// folder; rows expect it after exec: and the quoted name.
constexpr std::string_view kRelative =
    ": cannot run executable found relative to current directory";

// One search case: `want` is compared against the found path when LookPath succeeds and against
// the error text when it fails, so one field covers both outcomes.
struct Row {
  std::string name;
  std::string file;
  std::string want;  // the path, or the error text
};

// Runs LookPath for every row under the given rules, tracing each row's name so a failure says
// which case broke.
void ExpectSearch(testing::MemEnv& env, Rules rules, const std::vector<Row>& rows) {
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    base::Result<std::string> got = env.LookPath(row.file, rules);
    EXPECT_EQ(got.ok() ? *got : got.error().text(), row.want);
    // Only the not-found text is also checked for ENOENT, so callers can tell a missing program
    // from other failures by errno; the relative-folder refusal gets no errno check.
    if (!got.ok() && row.want == "file does not exist") {
      EXPECT_EQ(ErrnoOf(got.error()), ENOENT);
    }
  }
}

// MemEnv keeps a Windows path ("C:\tools\x.exe") as one name under its root, which is all the
// search needs: it only joins texts and asks Stat about them.
class WindowsLookPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The folder name holds a semicolon, so this file is reachable only if the search honours the
    // quotes around that PATH entry.
    env_.AddFile(R"(C:\Program Files\a;b\claude.cmd)", "@echo off\r\n");
    env_.AddFile(R"(C:\tools\claude.cmd)", "");
    env_.AddFile(R"(C:\tools\codex.cmd)", "");
    // Mode 0644 still counts under Windows rules, where the extension and not an execute bit marks
    // a program; codex.cmd also exists, so the hit shows which extension is tried first.
    env_.AddFile(R"(C:\tools\codex.exe)", "", 0644);  // no execute bit is needed
    env_.AddFile(R"(C:\tools\node.exe)", "");
    env_.AddFile(R"(C:\tools\tool.CMD)", "");
    env_.AddFile(R"(C:\tools\readme.txt)", "");
    // Execute bits do not help here: without an extension the Windows rules never match it.
    env_.AddFile(R"(C:\tools\bare)", "", 0755);
    env_.AddFile(R"(C:\tools\script.ps1)", "");
    // A folder whose name ends in .exe, so "sub" reaches a matching name that Stat reports as a
    // directory.
    env_.AddDir(R"(C:\tools\sub.exe)");
    env_.AddFile(R"(C:\tools\target.exe)", "");
    env_.AddSymlink(R"(C:\tools\linked.exe)", R"(C:\tools\target.exe)");
    env_.AddSymlink(R"(C:\tools\dangling.exe)", R"(C:\nowhere.exe)");
    env_.AddFile("D:/bin\\opencode.bat", "");
    // Stored under a relative name, reachable only through a relative path or a current-folder
    // PATH entry, which the search must refuse.
    env_.AddFile(R"(.\here.exe)", "");
    env_.AddFile("C:relative.exe", "");
    env_.SetEnv("PATH", R"(C:\missing;"C:\Program Files\a;b";C:\tools\;D:/bin)");
  }

  testing::MemEnv env_;
};

TEST_F(WindowsLookPathTest, SearchesPathWithPathExt) {
  // The expected texts for relative hits show the name as quoted in the error, so the single
  // backslash of .\here appears doubled.
  ExpectSearch(
      env_, Rules::kWindows,
      {
          {"a quoted entry holding a semicolon, first wins", "claude",
           R"(C:\Program Files\a;b\claude.cmd)"},
          {"extensions in PATHEXT order", "codex", R"(C:\tools\codex.exe)"},
          {"an entry ending in a separator gets none added", "node", R"(C:\tools\node.exe)"},
          {"an entry with forward slashes", "opencode", "D:/bin\\opencode.bat"},
          {"a name with an executable extension is tried as it is", "codex.cmd",
           R"(C:\tools\codex.cmd)"},
          {"its extension in another letter case", "tool.CMD", R"(C:\tools\tool.CMD)"},
          {"a name with another extension gets each one", "readme.txt", "file does not exist"},
          {"a file without an extension is no program", "bare", "file does not exist"},
          {"an extension outside PATHEXT", "script.ps1", "file does not exist"},
          {"a folder is no hit", "sub", "file does not exist"},
          {"a link to a file", "linked", R"(C:\tools\linked.exe)"},
          {"a dangling link is no hit", "dangling", "file does not exist"},
          {"absent", "nothing", "file does not exist"},
          {"empty name", "", "file does not exist"},
          {"a path with backslashes is checked itself", R"(C:\tools\codex)",
           R"(C:\tools\codex.exe)"},
          {"a path with forward slashes", "D:/bin\\opencode", "D:/bin\\opencode.bat"},
          {"a path is never searched along PATH", R"(other\claude)", "file does not exist"},
          {"a relative path found is refused", R"(.\here)",
           "exec: \".\\\\here\"" + std::string(kRelative)},
          {"a drive letter makes a path, relative to that drive", "C:relative",
           "exec: \"C:relative\"" + std::string(kRelative)},
      });
}

// PATHEXT alone picks the extensions and their order; the entries are upper case while the files
// are lower case.
TEST_F(WindowsLookPathTest, PathExtDecidesTheExtensions) {
  struct Case {
    std::string pathext;
    std::vector<Row> rows;
  } cases[] = {
      {".CMD;.EXE", {{"its order", "codex", R"(C:\tools\codex.cmd)"}}},
      {"cmd", {{"an entry without its dot", "codex", R"(C:\tools\codex.cmd)"}}},
      {";;", {{"no entries: the default", "codex", R"(C:\tools\codex.exe)"}}},
      {".PS1;.EXE",
       {{"a listed extension", "script", R"(C:\tools\script.ps1)"},
        {"an extension this PATHEXT leaves out", "claude", "file does not exist"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pathext);
    // The variable persists between iterations, so every case sets its own value before searching.
    env_.SetEnv("PATHEXT", c.pathext);
    ExpectSearch(env_, Rules::kWindows, c.rows);
  }
}

// An empty PATH entry and "." both name the current folder; finding a program there yields the
// refusal rather than a path.
TEST_F(WindowsLookPathTest, AHitInTheCurrentFolderIsRefused) {
  env_.SetEnv("PATH", R"(C:\missing;;C:\tools)");
  ExpectSearch(env_, Rules::kWindows,
               {{"the empty entry", "here", "exec: \"here\"" + std::string(kRelative)},
                {"after it, the entries go on", "node", R"(C:\tools\node.exe)"}});
  env_.SetEnv("PATH", R"(.;C:\tools)");
  ExpectSearch(env_, Rules::kWindows,
               {{"an entry naming it", "here", "exec: \"here\"" + std::string(kRelative)}});
  // Without PATH nothing is searched, even though node.exe exists in C:\tools.
  env_.UnsetEnv("PATH");
  ExpectSearch(env_, Rules::kWindows, {{"no PATH", "node", "file does not exist"}});
}

// Under Linux rules the execute bit decides, PATHEXT is ignored although set, and a backslash is
// an ordinary name character.
TEST(LinuxLookPathTest, ExecuteBitsAndColons) {
  testing::MemEnv env;
  // First in PATH but mode 0644, so the search must skip it and reach /usr/bin.
  env.AddFile("/x/bare", "", 0644);
  env.AddFile("/usr/bin/bare", "", 0755);
  env.AddFile("/usr/bin/claude.cmd", "", 0755);
  env.AddFile(R"(/usr/bin/C:\tools\node.exe)", "", 0755);
  env.SetEnv("PATH", "/x:/usr/bin");
  env.SetEnv("PATHEXT", ".CMD");
  ExpectSearch(env, Rules::kLinux,
               {
                   {"an execute bit is needed", "bare", "/usr/bin/bare"},
                   {"no extension is added", "claude", "file does not exist"},
                   {"the name as it is", "claude.cmd", "/usr/bin/claude.cmd"},
                   {"a backslash is part of the name", R"(C:\tools\node.exe)",
                    R"(/usr/bin/C:\tools\node.exe)"},
               });
}

}  // namespace
}  // namespace tervak::platform
