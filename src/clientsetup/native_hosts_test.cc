/*
 * Tests the marketplace edits, the removal through codex, the staged-package launch check, the
 * Claude marketplace file and installation through host programs, all on an in-memory environment.
 * HostModel objects installed as programs under /usr/bin answer the commands the runner issues,
 * and their fields choose which call fails or whether an install shows up. The fixture sets HOME
 * so that kMarket and kStaging are exactly the paths PersonalMarketplacePath and
 * PersonalPluginPath return. Table rows and checks on recorded command lines pin both error texts
 * and the exact order of host calls.
 */
#include "clientsetup/native_hosts.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>

#include "base/testing/matchers.h"
#include "clientsetup/hosts_testing.h"
#include "clientsetup/native_store.h"
#include "clientsetup/package.h"
#include "platform/env_testing.h"

namespace tervak::clientsetup {
namespace {

using base::testing::IsOk;
using platform::testing::MemEnv;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::HostKind;
using testing::HostModel;

constexpr char kExe[] = "/opt/tervak/tervak-mcp";
// Equal to PersonalMarketplacePath and PersonalPluginPath when HOME is /home/u, as the fixture
// sets it.
constexpr char kMarket[] = "/home/u/.agents/plugins/marketplace.json";
constexpr char kStaging[] = "/home/u/plugins/tervak";

// The owned entry as a written file shows it, indented for its place inside the plugins array.
const char kOwnedEntry[] = R"({
      "category": "Productivity",
      "name": "tervak",
      "policy": {
        "authentication": "ON_INSTALL",
        "installation": "AVAILABLE"
      },
      "source": {
        "path": "./plugins/tervak",
        "source": "local"
      }
    })";

class NativeHostsTest : public ::testing::Test {
 protected:
  NativeHostsTest() {
    env_.SetEnv("HOME", "/home/u");
    // Host installs its programs into /usr/bin, so only they are found on this PATH.
    env_.SetEnv("PATH", "/usr/bin");
    env_.SetEnv("TERVAK_MCP_INTEGRATION_ROOT", "/root");
    env_.AddDir("/home/u");
  }

  // Each HostModel is owned by hosts_, so the returned reference stays valid until hosts_ is
  // cleared.
  HostModel& Host(HostKind kind, const std::string& name) {
    hosts_.push_back(std::make_unique<HostModel>(kind));
    hosts_.back()->Install(env_, "/usr/bin/" + name);
    return *hosts_.back();
  }
  // An unknown id yields an empty adapter.
  static ClientAdapter Adapter(const std::string& id) {
    for (ClientAdapter& a : NativeAdapters())
      if (a.id == id) return a;
    return {};
  }
  std::string Market() { return env_.Contents(kMarket).value_or("<none>"); }

  MemEnv env_;
  OSRunner runner_{env_};
  std::vector<std::unique_ptr<HostModel>> hosts_;
};

TEST_F(NativeHostsTest, RegistrationKeepsOneOwnedEntryAndEverythingElse) {
  // Another plugin with its own layout and number texts, a member we do not
  // know, keys out of order: all of it comes back as it was.
  env_.AddFile(kMarket, R"({"plugins": [{"name": "zed", "weight": 1.50}, )"
                        R"({"name": "abc"}], "name": "mine", "z": 10})");
  ASSERT_THAT(RegisterOpenAIMarketplace(env_, kStaging), IsOk());
  const std::string once = Market();
  EXPECT_EQ(once, std::string(R"({
  "plugins": [
    {
      "name": "zed",
      "weight": 1.50
    },
    {
      "name": "abc"
    },
    )") + kOwnedEntry +
                      R"(
  ],
  "name": "mine",
  "z": 10,
  "interface": {
    "displayName": "Personal"
  }
}
)");
  // A trailing slash still names the personal plugin path, and since nothing changes the file
  // stays identical.
  ASSERT_THAT(RegisterOpenAIMarketplace(env_, kStaging + std::string("/")), IsOk());
  EXPECT_EQ(Market(), once);

  // Removal drops only the owned entry; the interface member registration added stays.
  ASSERT_THAT(RemoveOpenAIMarketplaceRegistration(env_), IsOk());
  EXPECT_EQ(Market(), R"({
  "plugins": [
    {
      "name": "zed",
      "weight": 1.50
    },
    {
      "name": "abc"
    }
  ],
  "name": "mine",
  "z": 10,
  "interface": {
    "displayName": "Personal"
  }
}
)");
}

// Saves another plugin's entry into the marketplace the first time a
// write of ours stages its temporary file beside it.
class MarketplaceEditorEnv final : public platform::testing::ForwardingEnv {
 public:
  explicit MarketplaceEditorEnv(MemEnv& mem) : ForwardingEnv(mem), mem_(mem) {}

  base::Result<std::unique_ptr<platform::WritableFile>> CreateExclusive(const std::string& path,
                                                                        mode_t mode) override {
    // Only the first temporary file beside the marketplace triggers the save; later creations pass
    // straight through.
    if (!saved && path.starts_with("/home/u/.agents/plugins/.tervak-mcp-")) {
      saved = true;
      mem_.AddFile(kMarket, R"({"plugins": [{"name": "saved meanwhile"}]})");
    }
    return ForwardingEnv::CreateExclusive(path, mode);
  }

  bool saved = false;

 private:
  MemEnv& mem_;
};

TEST_F(NativeHostsTest, ASaveLandingDuringAMarketplaceEditIsKept) {
  env_.AddFile(kMarket, R"({"plugins": []})");
  {
    MarketplaceEditorEnv editor(env_);
    ASSERT_THAT(RegisterOpenAIMarketplace(editor, kStaging), IsOk());
    ASSERT_TRUE(editor.saved);
  }
  // Both the save made during the edit and the owned entry end up in the file.
  EXPECT_THAT(Market(), HasSubstr("saved meanwhile"));
  EXPECT_THAT(Market(), HasSubstr("./plugins/tervak"));

  env_.AddFile(kMarket, std::string(R"({"plugins": [)") + kOwnedEntry + "]}");
  {
    MarketplaceEditorEnv editor(env_);
    ASSERT_THAT(RemoveOpenAIMarketplaceRegistration(editor), IsOk());
    ASSERT_TRUE(editor.saved);
  }
  // The file the edit first read held only the owned entry, yet the result is the save made
  // meanwhile with nothing of ours in it.
  EXPECT_EQ(Market(), R"({
  "plugins": [
    {
      "name": "saved meanwhile"
    }
  ]
}
)");
}

TEST_F(NativeHostsTest, ANewOrListlessMarketplaceGainsOnlyTheOwnedEntry) {
  const std::string fresh = std::string(R"({
  "interface": {
    "displayName": "Personal"
  },
  "name": "personal",
  "plugins": [
    )") + kOwnedEntry + R"(
  ]
}
)";
  ASSERT_THAT(RegisterOpenAIMarketplace(env_, kStaging), IsOk());
  EXPECT_EQ(Market(), fresh);
  // A new marketplace file is created with mode 0600.
  EXPECT_EQ(env_.ModeOf(kMarket), 0600);

  // A plugins value that is not an array is replaced by a list holding just the owned entry.
  env_.AddFile(kMarket, R"({"name": "personal", "plugins": "oops"})");
  ASSERT_THAT(RegisterOpenAIMarketplace(env_, kStaging), IsOk());
  EXPECT_THAT(Market(), HasSubstr(R"("plugins": [
    {
      "category")"));

  // Removal from a file that does not exist writes nothing.
  ASSERT_THAT(env_.RemoveFile(kMarket), IsOk());
  ASSERT_THAT(RemoveOpenAIMarketplaceRegistration(env_), IsOk());
  EXPECT_FALSE(env_.Contents(kMarket).has_value());
}

TEST_F(NativeHostsTest, AForeignTervakEntryBlocksRegistrationAndRemoval) {
  // Three near misses: a wrong path, a non-local source, and a source given as a bare string.
  const std::vector<std::string> foreign = {
      R"({"name": "tervak", "source": {"source": "local", "path": "./x"}})",
      R"({"name": "tervak", "source": {"source": "github", "path": "./plugins/tervak"}})",
      R"({"name": "tervak", "source": "./plugins/tervak"})",
  };
  for (const std::string& entry : foreign) {
    SCOPED_TRACE(entry);
    const std::string text = R"({"plugins": [)" + entry + "]}";
    env_.AddFile(kMarket, text);
    base::Status st = RegisterOpenAIMarketplace(env_, kStaging);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().text(),
              "personal marketplace contains an unowned conflicting Tervak "
              "entry");
    st = RemoveOpenAIMarketplaceRegistration(env_);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().text(),
              "refusing to remove a conflicting unowned Tervak marketplace "
              "entry");
    // Neither failed edit changed the file.
    EXPECT_EQ(Market(), text);
  }
}

TEST_F(NativeHostsTest, RegistrationRefusesOtherFoldersAndBrokenFiles) {
  base::Status st = RegisterOpenAIMarketplace(env_, "/home/u/plugins/other");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(), "OpenAI staging path must be the personal plugin path");
  // A truncated JSON text makes both registration and removal fail with the parse error.
  env_.AddFile(kMarket, "{\"plugins\": [");
  st = RegisterOpenAIMarketplace(env_, kStaging);
  ASSERT_FALSE(st.ok());
  EXPECT_THAT(st.error().text(), HasSubstr("parse personal marketplace: "));
  st = RemoveOpenAIMarketplaceRegistration(env_);
  ASSERT_FALSE(st.ok());
  EXPECT_THAT(st.error().text(), HasSubstr("parse personal marketplace: "));
}

TEST_F(NativeHostsTest, RemovalThroughCodex) {
  // No codex on PATH yet, so removal stops before touching the marketplace.
  base::Status st = RemoveOpenAINative(env_, runner_);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(),
            "remove Tervak in ChatGPT Desktop plugin settings, then rerun "
            "cleanup with --host-removed; host-managed files were preserved");

  HostModel& codex = Host(HostKind::kCodex, "codex");
  ASSERT_THAT(RegisterOpenAIMarketplace(env_, kStaging), IsOk());
  st = RemoveOpenAINative(env_, runner_);
  // The host reports the plugin as not installed, and the marketplace entry is kept.
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(),
            "uninstall OpenAI plugin through Codex: {\"error\":\"plugin not "
            "installed\"}");
  EXPECT_THAT(Market(), HasSubstr("\"tervak\""));

  // Once the host holds tervak@personal, removal empties its plugins and then drops the
  // marketplace entry.
  codex.plugins["tervak@personal"] = true;
  ASSERT_THAT(RemoveOpenAINative(env_, runner_), IsOk());
  EXPECT_TRUE(codex.plugins.empty());
  EXPECT_THAT(Market(), Not(HasSubstr("\"tervak\"")));
}

TEST_F(NativeHostsTest, PackageLaunchCheckReadsTheStagedServerFile) {
  // False before anything is staged, since there is no .mcp.json to read.
  EXPECT_FALSE(OpenAIPackageUsesExecutable(env_, kStaging, kExe));
  ASSERT_THAT(Render(env_, "openai-native", kStaging, kExe, "1.0.11", "n"), IsOk());
  EXPECT_TRUE(OpenAIPackageUsesExecutable(env_, kStaging, kExe));
  // A path with a "./" segment still names the same executable.
  EXPECT_TRUE(OpenAIPackageUsesExecutable(env_, kStaging, "/opt/tervak/./tervak-mcp"));
  EXPECT_FALSE(OpenAIPackageUsesExecutable(env_, kStaging, "/opt/other/tervak-mcp"));
  // Invalid JSON in the staged file gives false rather than an error.
  env_.AddFile(std::string(kStaging) + "/.mcp.json", "not json");
  EXPECT_FALSE(OpenAIPackageUsesExecutable(env_, kStaging, kExe));
}

TEST_F(NativeHostsTest, ClaudeMarketplaceFileIsWhollyOurs) {
  const std::string staging = "/root/claude-marketplace/plugins/tervak";
  const std::string file = "/root/claude-marketplace/.claude-plugin/marketplace.json";
  // Earlier contents are discarded entirely by the write.
  env_.AddFile(file, "{\"old\": true}");
  ASSERT_THAT(WriteClaudeMarketplace(env_, staging), IsOk());
  EXPECT_EQ(env_.Contents(file), R"({
  "name": "tervak-local",
  "owner": {
    "name": "Tervak"
  },
  "plugins": [
    {
      "description": "Native Tervak integration",
      "name": "tervak",
      "source": "./plugins/tervak"
    }
  ]
}
)");
}

// fail_call counts host calls from one: for Claude call 1 is the marketplace add, 2 the install
// and 3 the list; for Gemini call 1 is the install.
TEST_F(NativeHostsTest, InstallationThroughTheHost) {
  const std::string claude_staging = "/root/claude-marketplace/plugins/tervak";
  const std::string gemini_staging = "/root/packages/gemini-cli-native";
  struct Row {
    std::string name, id, staging;
    HostKind kind;
    std::function<void(HostModel&)> setup;
    std::string error;  // empty: success
  };
  const std::vector<Row> rows = {
      {"claude", "claude-code-native", claude_staging, HostKind::kClaude, [](HostModel&) {}, ""},
      {"claude marketplace already registered", "claude-code-native", claude_staging,
       HostKind::kClaude, [](HostModel& h) { h.marketplaces.insert("/root/claude-marketplace"); },
       ""},
      {"claude marketplace registration fails", "claude-code-native", claude_staging,
       HostKind::kClaude, [](HostModel& h) { h.fail_call = 1; },
       "register Claude marketplace: internal error: configuration store is "
       "locked"},
      // An install runs at the terminal: the person saw what it printed, and
      // the error names how it ended.
      {"claude install fails", "claude-code-native", claude_staging, HostKind::kClaude,
       [](HostModel& h) { h.fail_call = 2; },
       "install Claude Code native plugin through host: exit status 1"},
      {"claude install leaves nothing", "claude-code-native", claude_staging, HostKind::kClaude,
       [](HostModel& h) { h.install_is_invisible = true; },
       "Claude Code native plugin installation was not visible during "
       "verification"},
      {"claude list fails", "claude-code-native", claude_staging, HostKind::kClaude,
       [](HostModel& h) { h.fail_call = 3; },
       "Claude Code native plugin installation was not visible during "
       "verification"},
      {"gemini", "gemini-cli-native", gemini_staging, HostKind::kGemini, [](HostModel&) {}, ""},
      {"gemini install fails", "gemini-cli-native", gemini_staging, HostKind::kGemini,
       [](HostModel& h) { h.fail_call = 1; },
       "install Gemini CLI native extension through host: exit status 1"},
      {"gemini install leaves nothing", "gemini-cli-native", gemini_staging, HostKind::kGemini,
       [](HostModel& h) { h.install_is_invisible = true; },
       "Gemini CLI native extension installation was not visible during "
       "verification"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row starts with a fresh host, so earlier installs cannot satisfy its verification.
    hosts_.clear();
    HostModel& host = Host(row.kind, row.kind == HostKind::kClaude ? "claude" : "gemini");
    row.setup(host);
    base::Status st = InstallThroughHost(runner_, row.staging, Adapter(row.id));
    if (row.error.empty()) {
      EXPECT_THAT(st, IsOk());
      EXPECT_EQ(host.plugins.size(), 1u);
    } else {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error().text(), row.error);
    }
  }
  // The host's program is what installs; without it nothing runs.
  hosts_.clear();
  // With no host on PATH the program search error comes back unchanged; an adapter without a
  // managed plugin still succeeds, since nothing runs.
  env_.SetEnv("PATH", "/nowhere");
  base::Status st = InstallThroughHost(runner_, gemini_staging, Adapter("gemini-cli-native"));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(), "file does not exist");
  EXPECT_THAT(InstallThroughHost(runner_, "/x", Adapter("opencode-native")), IsOk());
}

TEST_F(NativeHostsTest, HostCommandLines) {
  Host(HostKind::kClaude, "claude");
  Host(HostKind::kGemini, "gemini");
  ASSERT_THAT(InstallThroughHost(runner_, "/root/claude-marketplace/plugins/tervak",
                                 Adapter("claude-code-native")),
              IsOk());
  ASSERT_THAT(
      InstallThroughHost(runner_, "/root/packages/gemini-cli-native", Adapter("gemini-cli-native")),
      IsOk());
  // Claude registers its marketplace folder before installing and lists afterwards; Gemini has no
  // registration step.
  EXPECT_THAT(env_.runner().CallLines(),
              ElementsAre("/usr/bin/claude plugin marketplace add /root/claude-marketplace",
                          "/usr/bin/claude plugin install tervak@tervak-local --scope user",
                          "/usr/bin/claude plugin list",
                          "/usr/bin/gemini extensions install /root/packages/gemini-cli-native "
                          "--consent",
                          "/usr/bin/gemini extensions list"));
  // Only the installs, where a host may ask the person, run at the
  // terminal, without a time limit; the lists are read.
  std::vector<bool> attached;
  for (const platform::Command& c : env_.runner().Calls()) {
    attached.push_back(c.attach_terminal);
    if (c.attach_terminal) {
      EXPECT_EQ(c.timeout.count(), 0);
    }
  }
  // Only the two installs attach to the terminal, and they run with a zero timeout.
  EXPECT_THAT(attached, ElementsAre(false, true, false, true, false));
}

}  // namespace
}  // namespace tervak::clientsetup
