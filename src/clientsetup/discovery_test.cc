/*
 * Table tests that pin down how install and detection patterns are expanded, matched and ranked.
 * Each test runs against an in-memory MemEnv whose files, links, variables and clock it sets up
 * itself. ExpandCandidate and Glob are checked row by row, with SCOPED_TRACE naming the pattern of
 * a failing row. NewestMatch and AnyPatternExists are checked on patterns that pass through both.
 */
#include "clientsetup/discovery.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/env_testing.h"

namespace tervak::clientsetup {
namespace {

using platform::testing::MemEnv;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(ExpandCandidateTest, HomeAndVariables) {
  MemEnv env;
  env.SetEnv("HOME", "/home/u");
  env.SetEnv("LOCALAPPDATA", "/win/local");
  // An empty value counts as unset, so a pattern starting with "$EMPTY" is skipped rather than
  // rooted at "/".
  env.SetEnv("EMPTY", "");
  struct Row {
    std::string pattern;
    std::optional<std::string> want;
  };
  // Only "~" alone or a leading "~/" expands, so "~user/x" and "a/~/b" come back as written. A "$"
  // with no name after it ("price$", "a$/b") and an unclosed "${" stay literal, and one pattern
  // may hold two variables.
  const std::vector<Row> rows = {
      {"~", "/home/u"},
      {"~/.cursor/mcp.json", "/home/u/.cursor/mcp.json"},
      {"~user/x", "~user/x"},
      {"a/~/b", "a/~/b"},
      {"$LOCALAPPDATA/Programs/Cursor.exe", "/win/local/Programs/Cursor.exe"},
      {"${LOCALAPPDATA}/Packages/OpenAI.Codex_*", "/win/local/Packages/OpenAI.Codex_*"},
      {"$LOCALAPPDATA$LOCALAPPDATA", "/win/local/win/local"},
      // A variable that is unset or empty skips the pattern, never
      // "/Programs/...".
      {"$PROGRAMFILES/Cursor.exe", std::nullopt},
      {"${PROGRAMFILES}/Cursor.exe", std::nullopt},
      {"$EMPTY/Cursor.exe", std::nullopt},
      {"~/$PROGRAMFILES", std::nullopt},
      {"price$", "price$"},
      {"a$/b", "a$/b"},
      {"${unclosed", "${unclosed"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.pattern);
    EXPECT_EQ(ExpandCandidate(env, row.pattern), row.want);
  }
  // An unknown home folder is not treated like an unset variable: "~/x" is returned as written,
  // not skipped.
  env.UnsetEnv("HOME");
  EXPECT_EQ(ExpandCandidate(env, "~/x"), "~/x");
}

TEST(GlobTest, MatchesWithinElements) {
  MemEnv env;
  env.AddFile("/w/Packages/OpenAI.Codex_1/a.txt", "");
  env.AddFile("/w/Packages/OpenAI.Codex_2/a.txt", "");
  env.AddFile("/w/Packages/OpenAI.ChatGPT/.hidden", "");
  env.AddFile("/w/Packages/Other/a.txt", "");
  env.AddFile("/w/Packages/file_only", "");
  env.AddSymlink("/w/Packages/OpenAI.Codex_link", "/w/Packages/Other");
  struct Row {
    std::string pattern;
    std::vector<std::string> want;
  };
  // Expected lists are in byte order per folder, so capitals sort before lower case. A "*" also
  // takes ".hidden", and a plain file is never descended into.
  const std::vector<Row> rows = {
      {"/w/Packages/OpenAI.Codex_*",
       {"/w/Packages/OpenAI.Codex_1", "/w/Packages/OpenAI.Codex_2",
        "/w/Packages/OpenAI.Codex_link"}},
      {"/w/Packages/*/a.txt",
       {"/w/Packages/OpenAI.Codex_1/a.txt", "/w/Packages/OpenAI.Codex_2/a.txt",
        "/w/Packages/OpenAI.Codex_link/a.txt", "/w/Packages/Other/a.txt"}},
      {"/w/Packages/OpenAI.ChatGPT/*", {"/w/Packages/OpenAI.ChatGPT/.hidden"}},
      {"/w/Packages/OpenAI.Codex_[2-9]", {"/w/Packages/OpenAI.Codex_2"}},
      {"/w/Packages/?ther", {"/w/Packages/Other"}},
      {"/w/Packages/file_only/*", {}},
      {"/w/Packages/Other/a.txt", {"/w/Packages/Other/a.txt"}},
      {"/w/Packages/missing", {}},
      {"/w/Packages/[unclosed", {}},
      {"/nowhere/*", {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.pattern);
    EXPECT_EQ(Glob(env, row.pattern), row.want);
  }
}

TEST(GlobTest, SetsEscapesAndCharacters) {
  MemEnv env;
  for (const char* name : {"a1", "b2", "]x", "!y", "-z", "*", "\xc3\xa9t\xc3\xa9", "ab"}) {
    env.AddFile(std::string("/d/") + name, "");
  }
  struct Row {
    std::string pattern;
    std::vector<std::string> want;
  };
  // A "]" right after "[" is a member of the set, and a trailing "-" is literal. Both "!" and "^"
  // negate, and a "\" before an ordinary letter stands for that letter. A lone trailing "\" is
  // malformed and matches nothing.
  const std::vector<Row> rows = {
      {"/d/[ab][0-9]", {"/d/a1", "/d/b2"}},
      {"/d/[!a]?", {"/d/!y", "/d/-z", "/d/]x", "/d/b2"}},
      {"/d/[^a-b]?", {"/d/!y", "/d/-z", "/d/]x"}},
      {"/d/[]!]?", {"/d/!y", "/d/]x"}},
      {"/d/[a-]?", {"/d/-z", "/d/a1", "/d/ab"}},
      {"/d/\\*", {"/d/*"}},
      {"/d/\\a?", {"/d/a1", "/d/ab"}},
      // "?" is one character, not one byte.
      {"/d/?t?", {"/d/\xc3\xa9t\xc3\xa9"}},
      {"/d/[\xc3\xa9]*", {"/d/\xc3\xa9t\xc3\xa9"}},
      {"/d/*b*", {"/d/ab", "/d/b2"}},
      {"/d/A1", {}},
      {"/d/\\", {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.pattern);
    EXPECT_EQ(Glob(env, row.pattern), row.want);
    EXPECT_EQ(Glob(env, row.pattern, platform::OS::kLinux), row.want);
  }
}

TEST(GlobTest, WindowsRules) {
  // The in-memory tree takes "C:" for a folder below "/", as a relative
  // path from the root: enough to walk a Windows pattern on it.
  MemEnv env;
  env.AddFile("/C:/Users/u/AppData/Local/Packages/OpenAI.Codex_2p2n/x", "");
  env.AddFile("/C:/Users/u/AppData/Local/Packages/openai.chatgpt-desktop/x", "");
  env.AddFile("/C:/Users/u/AppData/Local/Programs/Cursor.exe", "");
  env.AddFile("/d/a\\b", "");
  struct Row {
    std::string pattern;
    std::vector<std::string> want;
  };
  // Windows patterns may mix "\" and "/". The "C:" volume stays in front, and matches come back
  // written with "/". Case is ignored inside sets and ranges too, so "[G-I]" takes a lower-case
  // "h".
  const std::vector<Row> rows = {
      {"C:\\Users\\u\\AppData\\Local/Packages/OpenAI.Codex_*",
       {"C:/Users/u/AppData/Local/Packages/OpenAI.Codex_2p2n"}},
      // Names match without regard to case.
      {"C:\\Users\\u\\AppData\\Local/Packages/OpenAI.ChatGPT*",
       {"C:/Users/u/AppData/Local/Packages/openai.chatgpt-desktop"}},
      {"C:\\Users\\u\\AppData\\Local/Packages/[o]PENAI.C[G-I]*",
       {"C:/Users/u/AppData/Local/Packages/openai.chatgpt-desktop"}},
      {"C:/Users/u/AppData/Local/Programs/Cursor.exe",
       {"C:/Users/u/AppData/Local/Programs/Cursor.exe"}},
      {"C:\\Users\\*\\AppData\\Local\\Programs\\*.exe",
       {"C:/Users/u/AppData/Local/Programs/Cursor.exe"}},
      // "\" separates; it escapes nothing.
      {"/d/a\\b", {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.pattern);
    EXPECT_EQ(Glob(env, row.pattern, platform::OS::kWindows), row.want);
  }
  // Under the Linux rules the same "\" is an escape, and letter case counts.
  EXPECT_EQ(Glob(env, "/d/a\\\\b", platform::OS::kLinux), std::vector<std::string>{"/d/a\\b"});
  EXPECT_THAT(Glob(env, "/C:/Users/u/AppData/Local/Packages/OpenAI.ChatGPT*", platform::OS::kLinux),
              IsEmpty());
}

TEST(NewestMatchTest, LatestRegularFileFirstOneWinsTies) {
  MemEnv env;
  env.SetEnv("LOCALAPPDATA", "/w");
  env.AddFile("/w/a/1/tool", "");
  env.AddFile("/w/b/1/tool", "");  // same time as a/1: a/1 was found first
  env.clock().Advance(std::chrono::seconds(1));
  env.AddDir("/w/a/2/tool");                     // newer, but a folder
  // Once followed, the link takes b/1/tool's time and only ties with a/1. The folder is newer but
  // is not a regular file.
  env.AddSymlink("/w/a/3/tool", "/w/b/1/tool");  // links are followed
  EXPECT_EQ(NewestMatch(env, {"$LOCALAPPDATA/*/*/tool"}), "/w/a/1/tool");
  env.clock().Advance(std::chrono::seconds(1));
  env.AddFile("/w/b/2/tool", "");
  // The newest match across all patterns wins, even when the first pattern has matches of its own.
  EXPECT_EQ(NewestMatch(env, {"$LOCALAPPDATA/a/*/tool", "$LOCALAPPDATA/b/*/tool"}), "/w/b/2/tool");
  EXPECT_EQ(NewestMatch(env, {"$PROGRAMFILES/*/*/tool"}), "");
  EXPECT_EQ(NewestMatch(env, {}), "");
}

TEST(AnyPatternExistsTest, WildcardOrPlainPath) {
  MemEnv env;
  env.SetEnv("HOME", "/home/u");
  env.SetEnv("LOCALAPPDATA", "/w");
  env.AddDir("/w/Packages/Claude_pzs8sxrjxfjjc");
  env.AddFile("/Programs/Cursor.exe", "");
  EXPECT_TRUE(AnyPatternExists(env, {"$LOCALAPPDATA/Packages/Claude_pzs8sxrjxfjjc"}));
  EXPECT_TRUE(AnyPatternExists(env, {"$PROGRAMFILES/x", "$LOCALAPPDATA/Packages/Claude_*"}));
  EXPECT_FALSE(AnyPatternExists(env, {"$PROGRAMFILES/Cursor.exe", "$PROGRAMFILES/*"}));
  EXPECT_FALSE(AnyPatternExists(env, {}));
  env.AddDir("/home/u/.codeium");
  EXPECT_TRUE(AnyPatternExists(env, {"~/.codeium"}));
}

}  // namespace
}  // namespace tervak::clientsetup
