/*
 * Tests for the doctor command in its text and JSON forms, run against an in-memory environment.
 * The DoctorTest fixture points the app data variable at /data and fixes the executable path.
 * Presence files are written under the bridge's instances folder, one per plugin instance. Run
 * swaps the real doctor handler for one built from the fixture's clients_ callback, so a test can
 * choose which clients the report lists. The tests cover lease and product filtering, escaping, an
 * empty bridge, an unreadable bridge, and failures before any report is printed.
 */
#include "cmd/doctor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/testing/matchers.h"
#include "cmd/cmd_testing.h"
#include "platform/env_testing.h"

namespace tervak::cmd {
namespace {

using base::testing::HasErrorText;
using base::testing::IsOkAndHolds;
using testing::Outcome;
using testing::RunCommandLine;

// Instances live under the app data root set by the fixture, so the presence files written here
// are the ones the doctor reads.
constexpr char kInstances[] = "/data/TERVAK/MCP/bridge/v1/instances";
// The fake clock's wall time, in milliseconds.
constexpr int64_t kNowMs = 1704164645000;

// One plugin instance as written to a presence file. The defaults describe a writable instance
// whose lease runs 15 seconds past kNowMs, so it is live unless a test says otherwise.
struct Live {
  std::string id;
  std::string product;
  std::string display_name;
  bool writable = true;
  std::string reason = "";
  int64_t lease_until_ms = kNowMs + 15000;
};

// A presence file as a plugin writes it; the display name and section are
// JSON string bodies, escaped by the caller.
void AddPresence(platform::testing::MemEnv& env, const Live& p) {
  // The JSON is built by hand. readOnlyReason appears only when a reason is given, and every file
  // shares the same plugin version, section name with escaped quotes, and section count.
  // updatedAtMs is always kNowMs.
  std::string text = "{\"format\":\"tervak-mcp-instance\",\"version\":1,\"instanceId\":\"" + p.id +
                     "\",\"product\":\"" + p.product +
                     "\",\"pluginVersion\":\"2.1.0\",\"displayName\":\"" + p.display_name +
                     "\",\"activeSectionName\":\"Verse \\\"A\\\"\",\"sectionCount\":4,"
                     "\"writable\":" +
                     (p.writable ? "true" : "false") +
                     (p.reason.empty() ? "" : ",\"readOnlyReason\":\"" + p.reason + "\"") +
                     ",\"updatedAtMs\":" + std::to_string(kNowMs) +
                     ",\"leaseUntilMs\":" + std::to_string(p.lease_until_ms) + "}";
  // Each instance gets its own folder named by its id, holding presence.json.
  env.AddFile(std::string(kInstances) + "/" + p.id + "/presence.json", text);
}

// Owns the environment and the clients callback; tests may reassign clients_ before calling Run.
class DoctorTest : public ::testing::Test {
 protected:
  DoctorTest() {
    env_.SetEnv("TERVAK_MCP_APP_DATA", "/data");
    env_.SetExecutablePath("/opt/tervak/tervak-mcp");
  }
  // The table is rebuilt on each call, so Run picks up the current clients_, including one that is
  // reassigned or null.
  Outcome Run(std::vector<std::string> args) {
    CommandTable table = Commands();
    for (Command& c : table.commands) {
      // Only doctor's handler is replaced; every other command keeps its own.
      if (c.name == "doctor") c.handler = DoctorCommand(clients_);
    }
    return RunCommandLine(env_, std::move(args), "", table);
  }

  platform::testing::MemEnv env_;
  // The default clients. The second has a 45-character name, which is longer than the status
  // column, so its status follows after a single space instead of padding. The callback records
  // the executable path it was given.
  DoctorClients clients_ = [this](Invocation&, const std::string& exe) {
    seen_executable_ = exe;
    std::vector<DoctorClient> out;
    out.push_back({"Claude Desktop", "manual_setup", json::Value()});
    out.push_back({std::string(45, 'N'), "not_detected", json::Value()});
    return out;
  };
  std::string seen_executable_;
};

// Only no arguments or a single --json is accepted. A repeated --json, the short form, or any
// other words fail, and the error quotes every argument.
TEST(ParseJSONFlagTest, OnlyNothingOrOneJSONFlag) {
  EXPECT_THAT(ParseJSONFlag({}), IsOkAndHolds(false));
  EXPECT_THAT(ParseJSONFlag({"--json"}), IsOkAndHolds(true));
  EXPECT_THAT(ParseJSONFlag({"--json", "--json"}),
              HasErrorText("unexpected arguments: --json --json"));
  EXPECT_THAT(ParseJSONFlag({"-j"}), HasErrorText("unexpected arguments: -j"));
  EXPECT_THAT(ParseJSONFlag({"extra", "words"}), HasErrorText("unexpected arguments: extra words"));
}

TEST_F(DoctorTest, TextListsCompatibleInstancesAndClients) {
  // The display name holds escaped quotes and a control character. In the text report it is quoted
  // again, and the control character appears as \a.
  AddPresence(env_, {"abcde", "Cordane", "Keys \\\"main\\\"\\u0007"});
  // A long instance id is cut to its first 8 characters in the text report. A read-only instance
  // shows its reason after "read-only:".
  AddPresence(env_,
              {"0f3c2a9e-1111-4a4a-8b8b-222233334444", "Pulvo", "Drums", false, "host offline"});
  AddPresence(env_, {"p2", "Pulvo", "Perc", false});
  // Vexil is not a compatible product, and "old" has a lease ending exactly at kNowMs, so both are
  // left out and the count is 3.
  AddPresence(env_, {"v1", "Vexil", "Unknown product"});
  AddPresence(env_, {"old", "Cordane", "Expired", true, "", kNowMs});
  // A snapshot of the paths before the run, so the test can show that doctor creates nothing.
  const std::vector<std::string> files = env_.Paths();
  const Outcome got = Run({"doctor"});
  EXPECT_EQ(got, (Outcome{"Tervak MCP doctor\n"
                          "Version: 1.0.11\n"
                          "Platform: linux/amd64\n"
                          "Executable: /opt/tervak/tervak-mcp\n"
                          "App data: /data\n"
                          "Bridge: /data/TERVAK/MCP/bridge/v1\n"
                          "Lease filtering: expired plugin instances are hidden (15-second "
                          "lease)\n"
                          "Live compatible plugin instances: 3\n"
                          "  Cordane \"Keys \\\"main\\\"\\a\" [abcde] section=\"Verse "
                          "\\\"A\\\"\" "
                          "sections=4 access=writable\n"
                          "  Pulvo \"Drums\" [0f3c2a9e] section=\"Verse \\\"A\\\"\" sections=4 "
                          "access=read-only: host offline\n"
                          "  Pulvo \"Perc\" [p2] section=\"Verse \\\"A\\\"\" sections=4 "
                          "access=read-only\n"
                          "Clients:\n"
                          "  Claude Desktop                             manual_setup\n"
                          "  " +
                              std::string(45, 'N') + " not_detected\n",
                          "", 0}));
  // The clients callback receives the executable path the report itself shows.
  EXPECT_EQ(seen_executable_, "/opt/tervak/tervak-mcp");
  // It only reads: no request, no folder, no file of its own.
  EXPECT_EQ(env_.Paths(), files);
}

TEST_F(DoctorTest, JSONIsOneEscapedLine) {
  AddPresence(env_, {"abcde", "Cordane", "<b>&amp;"});
  AddPresence(env_, {"v1", "Vexil", "Unknown product"});
  clients_ = [](Invocation&, const std::string&) {
    std::vector<DoctorClient> out;
    json::Value report = json::Value::MakeOrderedObject();
    report.Append("id", json::Value("claude-code"));
    report.Append("status", json::Value("configured"));
    out.push_back({"Claude Code", "configured", std::move(report)});
    out.push_back({"A <b> & c", "error", json::Value()});
    return out;
  };
  const Outcome got = Run({"doctor", "--json"});
  EXPECT_EQ(got.err, "");
  EXPECT_EQ(got.status, 0);
  EXPECT_EQ(got.out,
            "{\"version\":\"1.0.11\",\"platform\":\"linux/amd64\","
            "\"executable\":\"/opt/tervak/tervak-mcp\",\"appData\":\"/data\","
            "\"clients\":[{\"id\":\"claude-code\",\"status\":\"configured\"},"
            "{\"name\":\"A \\u003cb\\u003e \\u0026 c\",\"status\":\"error\"}],"
            "\"instances\":[{\"format\":\"tervak-mcp-instance\",\"version\":1,"
            "\"instanceId\":\"abcde\",\"product\":\"Cordane\",\"pluginVersion\":\"2."
            "1.0\","
            "\"displayName\":\"\\u003cb\\u003e\\u0026amp;\",\"activeSectionName\":"
            "\"Verse "
            "\\\"A\\\"\",\"sectionCount\":4,\"writable\":true,\"updatedAtMs\":"
            "1704164645000,"
            "\"leaseUntilMs\":1704164660000}],"
            "\"verificationPrompt\":\"List my open Tervak plugin instances.\"}\n");
}

// A null clients callback yields an empty client list: a bare "Clients:" line in text, and [] in
// JSON.
TEST_F(DoctorTest, NoInstancesAndNoClients) {
  clients_ = nullptr;
  EXPECT_EQ(Run({"doctor"}).out,
            "Tervak MCP doctor\nVersion: 1.0.11\nPlatform: linux/amd64\n"
            "Executable: /opt/tervak/tervak-mcp\nApp data: /data\n"
            "Bridge: /data/TERVAK/MCP/bridge/v1\n"
            "Lease filtering: expired plugin instances are hidden (15-second lease)\n"
            "Live compatible plugin instances: none\nClients:\n");
  EXPECT_EQ(Run({"doctor", "--json"}).out,
            "{\"version\":\"1.0.11\",\"platform\":\"linux/amd64\","
            "\"executable\":\"/opt/tervak/tervak-mcp\",\"appData\":\"/"
            "data\",\"clients\":[],"
            "\"instances\":[],\"verificationPrompt\":\"List my open Tervak "
            "plugin instances.\"}\n");
}

// A file at the instances path makes reading the folder fail. The report is still printed and
// exits 0: text shows the error in place of the instance list, and JSON adds instanceError after
// an empty instances array.
TEST_F(DoctorTest, AnUnreadableBridgeIsReportedNotFatal) {
  env_.AddFile(kInstances, "not a folder");
  const std::string error =
      "read bridge instances: open /data/TERVAK/MCP/bridge/v1/instances: not a "
      "directory";
  const Outcome text = Run({"doctor"});
  EXPECT_EQ(text.status, 0);
  EXPECT_THAT(text.out, ::testing::HasSubstr("Bridge: /data/TERVAK/MCP/bridge/v1\n"
                                             "Live plugin instances: unavailable - " +
                                             error + "\nClients:\n  Claude Desktop"));
  const Outcome json = Run({"doctor", "--json"});
  EXPECT_EQ(json.status, 0);
  EXPECT_THAT(json.out, ::testing::HasSubstr("\"instances\":[],\"instanceError\":\"" + error +
                                             "\",\"verificationPrompt\""));
}

// An executable path that cannot be read.
class NoExecutableEnv : public platform::testing::ForwardingEnv {
 public:
  using ForwardingEnv::ForwardingEnv;
  // Only the executable path fails; every other call goes to the wrapped environment.
  base::Result<std::string> ExecutablePath() override {
    return base::Error("readlink /proc/self/exe: no such file or directory");
  }
};

// A missing executable is reported inline in text mode but fails JSON mode with status 1. A
// configuration directory that cannot be resolved fails both modes, and so does -j.
TEST_F(DoctorTest, FailuresBeforeTheReport) {
  NoExecutableEnv no_exe(env_);
  // Runs through the default command table rather than the fixture's Run, because the environment
  // here is the wrapper.
  const Outcome text = RunCommandLine(no_exe, {"doctor"});
  EXPECT_EQ(text.status, 0);
  EXPECT_THAT(text.out, ::testing::HasSubstr("\nExecutable: unavailable - readlink "
                                             "/proc/self/exe: no such file or "
                                             "directory\nApp data: /data\n"));
  EXPECT_EQ(RunCommandLine(no_exe, {"doctor", "--json"}),
            (Outcome{"", "tervak-mcp: readlink /proc/self/exe: no such file or directory\n", 1}));

  // All three variables are removed, so no configuration directory can be found.
  env_.UnsetEnv("TERVAK_MCP_APP_DATA");
  env_.UnsetEnv("XDG_CONFIG_HOME");
  env_.UnsetEnv("HOME");
  const Outcome want{"",
                     "tervak-mcp: resolve user configuration directory: neither "
                     "$XDG_CONFIG_HOME nor $HOME are defined\n",
                     1};
  EXPECT_EQ(Run({"doctor"}), want);
  EXPECT_EQ(Run({"doctor", "--json"}), want);
  EXPECT_EQ(Run({"doctor", "-j"}), (Outcome{"", "tervak-mcp: unexpected arguments: -j\n", 1}));
}

}  // namespace
}  // namespace tervak::cmd
