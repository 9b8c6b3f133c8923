/*
 * Tests package rendering against an in-memory environment. The cases cover the order of the input
 * checks, each host's file names and modes, exact escaping of odd executable paths, single-pass
 * templating, and the package hash agreeing with the server file's arguments and the activation
 * receipt. A final case checks what an injected write failure leaves behind.
 */
#include "clientsetup/package.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>

#include "assets/assets.h"
#include "base/crypto.h"
#include "base/testing/matchers.h"
#include "clientsetup/activation.h"
#include "json/reader.h"
#include "platform/env_testing.h"

namespace tervak::clientsetup {
namespace {

using base::testing::HasErrorText;
using base::testing::IsOk;
using platform::testing::ErrorEnv;
using platform::testing::MemEnv;
using platform::testing::Op;
using ::testing::ElementsAre;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

constexpr char kDest[] = "/stage";
// A fixed 32-hex-digit nonce, so rendered files and hashes are the same on every run.
constexpr char kNonce[] = "00112233445566778899aabbccddeeff";
// Everything a JSON string must escape, and what our writer escapes more.
constexpr char kOddExe[] = R"(/opt/My Tools\x/"q" <a&b>/tervak-mcp)";

// Keys come out in the map's byte order, which is why the expected key lists below are sorted that
// way.
std::vector<std::string> Keys(const FileDigests& d) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : d) keys.push_back(k);
  return keys;
}

// The first object holding "command", depth first.
const json::Value* FindCommandHolder(const json::Value& v) {
  if (v.is_object()) {
    if (const json::Value* c = v.Find("command")) {
      if (c->is_string()) return &v;
    }
    for (const json::Member& m : v.members()) {
      if (const json::Value* found = FindCommandHolder(m.value)) return found;
    }
  }
  return nullptr;
}

class PackageTest : public ::testing::Test {
 protected:
  // Defaults give a valid absolute executable and a non-empty version, so a case only overrides
  // what it is testing.
  base::Result<FileDigests> RenderHost(const std::string& host,
                                       const std::string& exe = "/usr/bin/tervak-mcp",
                                       const std::string& version = "1.0.11") {
    return Render(env_, host, kDest, exe, version, kNonce);
  }
  // Maps an absent file to "<missing>", so tests can compare contents without unwrapping a Result.
  std::string File(const std::string& path) {
    return env_.Contents(std::string(kDest) + "/" + path).value_or("<missing>");
  }

  MemEnv env_;
};

TEST_F(PackageTest, ChecksComeInOrderAndWriteNothing) {
  struct Row {
    std::string name, host, exe, version, error;
  };
  // Each row would also fail a later check, so getting exactly the listed message proves the
  // order. The last row shows that a backslash-rooted executable counts as absolute and that the
  // host is quoted with escapes.
  const std::vector<Row> rows = {
      {"relative executable first", "nope", "tervak-mcp", "",
       "Tervak MCP executable must be absolute"},
      {"then the version", "nope", "/x/tervak-mcp", "", "plugin version is required"},
      {"then the host", "opencode-native", "/x/tervak-mcp", "1",
       "unsupported native host \"opencode-native\""},
      {"host quoted with escapes", "a\"b", "\\x\\tervak-mcp.exe", "1",
       "unsupported native host \"a\\\"b\""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_THAT(RenderHost(row.host, row.exe, row.version), HasErrorText(row.error));
    // The destination is never created, because every check runs before the first write.
    EXPECT_FALSE(env_.Lstat(kDest).ok());
  }
}

TEST_F(PackageTest, EachHostGetsItsFilesUnderTheirPackageNames) {
  const std::vector<std::string> common = {"assets/tervak.svg", "skills/tervak/SKILL.md"};
  struct Row {
    std::string host;
    std::vector<std::string> keys;
  };
  const std::vector<Row> rows = {
      {"openai-native",
       {".codex-plugin/plugin.json", ".mcp.json", ".tervak-owned.json", "assets/tervak.svg",
        "skills/tervak/SKILL.md"}},
      {"claude-code-native",
       {".claude-plugin/plugin.json", ".mcp.json", ".tervak-owned.json", "assets/tervak.svg",
        "skills/tervak/SKILL.md"}},
      {"gemini-cli-native",
       {".tervak-owned.json", "assets/tervak.svg", "gemini-extension.json",
        "skills/tervak/SKILL.md"}},
      {"antigravity-native",
       {".tervak-owned.json", "assets/tervak.svg", "mcp_config.json", "plugin.json",
        "skills/tervak/SKILL.md"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.host);
    // The environment persists across rows. The keys are checked from the returned digests rather
    // than a directory listing, so files left by earlier hosts do not interfere.
    env_.AddFile(std::string(kDest) + "/stale.txt", "from an older package");
    base::Result<FileDigests> digests = RenderHost(row.host);
    ASSERT_THAT(digests, IsOk());
    EXPECT_EQ(Keys(*digests), row.keys);
    for (const auto& [path, digest] : *digests) {
      SCOPED_TRACE(path);
      // The returned digest must match the bytes actually on disk after {{PACKAGE_HASH}} was
      // filled in.
      EXPECT_EQ(base::SHA256Hex(File(path)), digest) << "digest of the bytes on disk";
      EXPECT_EQ(env_.ModeOf(std::string(kDest) + "/" + path), 0600);
    }
    EXPECT_EQ(File("skills/tervak/SKILL.md"), *assets::Find(assets::kSkillPath));
    EXPECT_EQ(File(".tervak-owned.json"),
              "{\n  \"format\": \"tervak-agent-integration\",\n  \"host\": \"" + row.host +
                  "\",\n  \"version\": 1\n}\n");
    EXPECT_EQ(File("stale.txt"), "from an older package") << "left alone";
  }
}

TEST_F(PackageTest, OddExecutablePathsStayExactInEveryJSONFile) {
  for (const char* host :
       {"openai-native", "claude-code-native", "gemini-cli-native", "antigravity-native"}) {
    SCOPED_TRACE(host);
    // A version holding placeholder text checks that inserted values are not rendered a second
    // time.
    base::Result<FileDigests> digests = RenderHost(host, kOddExe, "2.0.0-{{EXECUTABLE}}");
    ASSERT_THAT(digests, IsOk());
    int commands = 0;
    for (const auto& [path, digest] : *digests) {
      if (!path.ends_with(".json")) continue;
      SCOPED_TRACE(path);
      base::Result<json::Value> parsed = json::Parse(File(path));
      ASSERT_THAT(parsed, IsOk());
      if (const json::Value* holder = FindCommandHolder(*parsed)) {
        ++commands;
        EXPECT_EQ(holder->Find("command")->as_string(), kOddExe);
      }
      if (const json::Value* version = parsed->Find("version"); version && version->is_string()) {
        EXPECT_EQ(version->as_string(), "2.0.0-{{EXECUTABLE}}")
            << "inserted text is not searched again";
      }
    }
    // Exactly one "command" holder per package is required, which rules out duplicate server
    // entries.
    EXPECT_EQ(commands, 1) << "one server entry per package";
  }
}

TEST(RenderTemplateTest, OnePassLeftToRight) {
  struct Row {
    std::string content, want;
  };
  // The version argument is itself "{{ACTIVATION_NONCE}}" and stays literal. The executable comes
  // out JSON-escaped, {{PACKAGE_HASH}} is left for Render, and an unclosed placeholder or empty
  // input passes through unchanged.
  const std::vector<Row> rows = {
      {"{{VERSION}}|{{EXECUTABLE}}|{{ACTIVATION_NONCE}}|{{PACKAGE_HASH}}",
       "{{ACTIVATION_NONCE}}|C:\\\\a \\\"b\\\"|n|{{PACKAGE_HASH}}"},
      {"{{{VERSION}}}", "{{{ACTIVATION_NONCE}}}"},
      {"{{VERSION}", "{{VERSION}"},
      {"", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.content);
    EXPECT_EQ(RenderTemplate(row.content, "C:\\a \"b\"", "{{ACTIVATION_NONCE}}", "n"), row.want);
  }
}

// The hash the package hands to serve, the one PackageHash computes from
// the digests, and the one serve writes into its receipt are one value.
TEST_F(PackageTest, PackageHashAgreesWithTheServerFileAndTheReceipt) {
  base::Result<FileDigests> digests = RenderHost("openai-native");
  ASSERT_THAT(digests, IsOk());
  base::Result<json::Value> mcp = json::Parse(File(".mcp.json"));
  ASSERT_THAT(mcp, IsOk());
  // Reads the server's argument list from .mcp.json. Position 0 is "serve", 4 the nonce, and 6 the
  // package hash, while 2 is handed to the recorder as is.
  const json::Value* args = mcp->Find("mcpServers")->Find("tervak-native")->Find("args");
  ASSERT_NE(args, nullptr);
  std::vector<std::string> arg_texts;
  for (const json::Value& a : args->items()) arg_texts.emplace_back(a.as_string());
  ASSERT_EQ(arg_texts.size(), 7u);
  EXPECT_THAT(arg_texts[0], "serve");
  EXPECT_EQ(arg_texts[4], kNonce);
  const std::string hash = arg_texts[6];
  EXPECT_THAT(hash, MatchesRegex("[0-9a-f]{64}"));
  EXPECT_EQ(PackageHash(*digests), hash);

  // Gives the recorder an integration root and an existing executable in the in-memory environment
  // before it records.
  env_.SetEnv("TERVAK_MCP_INTEGRATION_ROOT", "/root");
  env_.AddFile("/usr/bin/tervak-mcp", "binary");
  ActivationRecorder recorder(env_, arg_texts[2], arg_texts[4], hash, "1.0.11",
                              "/usr/bin/tervak-mcp");
  ASSERT_THAT(recorder.Record(), IsOk());
  base::Result<Receipt> receipt = ReadReceipt(env_, "openai-native");
  ASSERT_THAT(receipt, IsOk());
  EXPECT_EQ(receipt->package_hash, hash);

  // Rendering again gives the same hash: nothing random or dated is in it.
  base::Result<FileDigests> again = RenderHost("openai-native");
  ASSERT_THAT(again, IsOk());
  EXPECT_EQ(PackageHash(*again), hash);
  EXPECT_NE(PackageHash(*RenderHost("openai-native", "/usr/bin/tervak-mcp", "1.0.12")), hash)
      << "the version is in the manifest";
}

TEST(PackageHashTest, CoversEveryFileButTheServerFileAndTheMarker) {
  const std::string empty = base::SHA256Hex("");
  EXPECT_EQ(PackageHash({}), empty);
  EXPECT_EQ(PackageHash({{".mcp.json", "a"}, {".tervak-owned.json", "b"}}), empty);
  // "a/y" sorts before "x". The length 10 is passed explicitly because the literal contains NULs
  // that would otherwise end the string early: 4 + 2 + 2 + 2 bytes.
  EXPECT_EQ(PackageHash({{"x", "1"}, {"a/y", "2"}}), base::SHA256Hex(std::string("a/y\0"
                                                                                 "2\0"
                                                                                 "x\0"
                                                                                 "1\0",
                                                                                 10)));
  EXPECT_NE(PackageHash({{"x", "1"}}), PackageHash({{"x", "2"}}));
  EXPECT_NE(PackageHash({{"ab", "c"}}), PackageHash({{"a", "bc"}}))
      << "the separators keep keys and digests apart";
}

TEST_F(PackageTest, AFailedWriteNamesThePathAndKeepsWhatWasWritten) {
  ErrorEnv faulty(env_);
  // Fails the second write with ENOSPC. For this host the path order is assets/tervak.svg,
  // gemini-extension.json, then the skill, with the marker last.
  faulty.Fail(Op::kWrite, 2, ENOSPC);
  FileDigests written;
  base::Result<FileDigests> digests =
      Render(faulty, "gemini-cli-native", kDest, "/usr/bin/tervak-mcp", "1", kNonce, &written);
  ASSERT_FALSE(digests.ok());
  // Files are written in path order; the second is gemini-extension.json.
  EXPECT_THAT(digests.error().text(),
              StartsWith("write gemini-extension.json: write staged file: "));
  EXPECT_NE(File("assets/tervak.svg"), "<missing>");
  // The marker is never reached, so it is absent after a failed rendering.
  EXPECT_EQ(File(".tervak-owned.json"), "<missing>");
  // What did get written is told, with its digest.
  EXPECT_EQ(written,
            (FileDigests{{"assets/tervak.svg", base::SHA256Hex(File("assets/tervak.svg"))}}));
}

}  // namespace
}  // namespace tervak::clientsetup
