// Add and remove stopped at each journal change: a child process runs the
// operation on real files under a temporary home and dies at crash point n;
// the parent then checks what the report says and recovers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>

#include "base/testing/matchers.h"
#include "clientsetup/activation.h"
#include "clientsetup/antigravity_host.h"
#include "clientsetup/hosts_testing.h"
#include "clientsetup/native.h"
#include "clientsetup/native_store.h"
#include "clientsetup/opencode_host.h"
#include "json/reader.h"
#include "platform/env_testing.h"

namespace tervak::clientsetup {
namespace {

using base::testing::IsOk;
using testing::HostKind;
using testing::ModelRunner;

constexpr char kExe[] = "/opt/tervak/tervak-mcp";
constexpr int kCrashed = 42;

// This machine's files under a fresh temporary folder that serves as HOME
// and holds the integration root; no other variable is seen.
class TempHomeEnv final : public platform::testing::ForwardingEnv {
 public:
  TempHomeEnv() : ForwardingEnv(platform::Env::Default()) {
    char tmpl[] = "/tmp/tervak-native-crash-XXXXXX";
    if (::mkdtemp(tmpl) != nullptr) dir_ = tmpl;
    vars_ = {{"HOME", dir_ + "/home"},
             {"XDG_CONFIG_HOME", dir_ + "/home/.config"},
             {"TERVAK_MCP_INTEGRATION_ROOT", dir_ + "/root"},
             {"PATH", dir_ + "/bin"}};
    std::filesystem::create_directories(dir_ + "/home");
    std::filesystem::create_directories(dir_ + "/hosts");
  }
  ~TempHomeEnv() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::optional<std::string> Getenv(std::string_view name) override {
    auto it = vars_.find(std::string(name));
    if (it == vars_.end()) return std::nullopt;
    return it->second;
  }
  base::Result<std::string> HomeDir() override { return dir_ + "/home"; }

  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
  std::map<std::string, std::string> vars_;
};

ClientAdapter Adapter(const std::string& id) {
  for (ClientAdapter& a : NativeAdapters())
    if (a.id == id) return a;
  return {};
}

struct Flow {
  std::string id;
  std::string program;  // found on the path; Antigravity's and OpenCode's
                        // are never run
  HostKind kind;
  std::string installed_plugin;  // what the host holds once installed
  std::string settled_stage;     // the stage a finished add leaves
  bool plain_entry;              // a plain entry is snapshotted and removed
};
const std::vector<Flow> kFlows = {
    {"claude-code-native", "claude", HostKind::kClaude, "tervak@tervak-local", "committed", true},
    {"gemini-cli-native", "gemini", HostKind::kGemini, "tervak", "committed", true},
    {"openai-native", "codex", HostKind::kCodex, "", "pending_native_activation", true},
    {"antigravity-native", "agy", HostKind::kCodex, "", "committed", true},
    {"opencode-native", "opencode", HostKind::kCodex, "", "committed", false},
};

// One machine: the temporary home, the host's model kept on disk, and the
// plain entry of the host launching this runtime (so the snapshot and its
// removal are part of every add).
struct Machine {
  explicit Machine(const Flow& flow) : flow(flow), runner(env.dir() + "/hosts") {
    runner.Add(flow.program, flow.kind).entries["tervak"] = {kExe, {"serve"}};
    runner.Store(flow.program);
    if (flow.id == "antigravity-native") {
      EXPECT_THAT(env.MakeDirs(env.dir() + "/home/.gemini/config", 0755), IsOk());
      EXPECT_THAT(env.WriteFileAtomic(env.dir() + "/home/.gemini/config/mcp_config.json",
                                      R"({"mcpServers": {"tervak": {"command": ")" +
                                          std::string(kExe) + R"(", "args": ["serve"]}}})"),
                  IsOk());
    }
  }
  // Whether the host itself still knows our package: Claude Code's and
  // Gemini CLI's plugin lists, Antigravity's plugins.json entry,
  // OpenCode's mcp.tervak. ChatGPT's lives in the app, out of sight.
  bool HostHasUs() {
    if (!flow.installed_plugin.empty())
      return runner.Model(flow.program).plugins.contains(flow.installed_plugin);
    if (flow.id == "antigravity-native") {
      base::Result<json::Value> registry = ReadAntigravityPluginsConfiguration(env);
      if (!registry.ok()) return false;
      for (const json::Value& entry : registry->Find("entries")->items()) {
        if (AntigravityRegistrationMatches(entry, env.dir() + "/home/.gemini/config/"
                                                              "plugins"))
          return true;
      }
      return false;
    }
    if (flow.id == "opencode-native") {
      base::Result<std::string> text =
          env.ReadFileBounded(*OpenCodeConfigurationPath(env), 1 << 20);
      return text.ok() && text->find("\"tervak\"") != std::string::npos;
    }
    return false;
  }
  // What `clients recover` does: clear the stale lock, then add again
  // unless an activation is pending.
  OperationOutcome Recover() {
    EXPECT_THAT(ClearRecoveryLock(env, flow.id), IsOk());
    if (Manager().Report(Adapter(flow.id)).migration_state == "pending_native_activation")
      return {};
    return Manager().Add(Adapter(flow.id));
  }
  NativeManager Manager(ChangeOptions flags = {}) {
    return NativeManager(env, runner, kExe, "1.0.11", flags);
  }
  // Runs `op` in a child that dies at crash point `point`: true when it
  // died there, false when the operation ended first (successfully).
  bool RunUntil(int point, bool add) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      NativeManager m = Manager();
      m.SetCrashPointHook([point](int n) {
        if (n == point) ::_exit(kCrashed);
      });
      OperationOutcome out = add ? m.Add(Adapter(flow.id)) : m.Remove(Adapter(flow.id));
      ::_exit(out.status.ok() ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_NE(WEXITSTATUS(status), 1) << "the operation failed at " << point;
    return WEXITSTATUS(status) == kCrashed;
  }
  bool Exists(const base::Result<std::string>& path) { return path.ok() && env.Lstat(*path).ok(); }
  // While the lock is left behind, the report says so, and whether a
  // journal was found; only owned files that are gone (a removal stopped
  // between deleting them and the journal) take precedence over the lock.
  void ExpectInterrupted() {
    ASSERT_TRUE(Exists(LockPath(env, flow.id)));
    Report r = Manager().Report(Adapter(flow.id));
    OwnershipJournal j;
    if (ReadJournal(env, flow.id, &j).ok()) {
      if (std::string key = VerifyOwnedFiles(env, j); !key.empty()) {
        EXPECT_EQ(r.status, "conflict");
        EXPECT_EQ(r.message, "owned generated file was modified: " + key);
        return;
      }
    }
    EXPECT_EQ(r.status, "error");
    EXPECT_EQ(r.migration_state, "recovery_required");
    EXPECT_EQ(r.message, Exists(JournalPath(env, flow.id))
                             ? "native integration transaction was interrupted"
                             : "an interrupted native integration transaction holds a "
                               "recovery lock");
    ASSERT_FALSE(r.user_actions.empty());
    EXPECT_EQ(r.user_actions.back().code, "recover_native");
  }
  void ExpectAdded() {
    OwnershipJournal j;
    ASSERT_THAT(ReadJournal(env, flow.id, &j), IsOk());
    EXPECT_EQ(j.transaction_stage, flow.settled_stage);
    if (flow.plain_entry) {
      ASSERT_TRUE(j.legacy_snapshot.has_value());
      EXPECT_EQ(j.legacy_snapshot->command, kExe);
    }
    EXPECT_EQ(VerifyOwnedFiles(env, j), "");
    EXPECT_FALSE(Exists(LockPath(env, flow.id)));
    Report r = Manager().Report(Adapter(flow.id));
    EXPECT_EQ(r.status, flow.settled_stage == "committed" ? "configured" : "manual_setup");
    if (flow.kind != HostKind::kCodex) {
      EXPECT_FALSE(runner.Model(flow.program).entries.contains("tervak"));
    }
    if (flow.id == "antigravity-native") {
      EXPECT_EQ(env.ReadFileBounded(env.dir() + "/home/.gemini/config/mcp_config.json", 1 << 20)
                    ->find("\"tervak\""),
                std::string::npos);
    }
    if (flow.id != "openai-native") {
      EXPECT_TRUE(HostHasUs());
    }
  }
  void ExpectRemoved() {
    EXPECT_FALSE(Exists(JournalPath(env, flow.id)));
    EXPECT_FALSE(Exists(StagingPath(env, flow.id)));
    EXPECT_FALSE(Exists(LockPath(env, flow.id)));
    EXPECT_FALSE(Exists(ReceiptPath(env, flow.id)));
    EXPECT_TRUE(runner.Model(flow.program).plugins.empty());
    EXPECT_FALSE(HostHasUs());
    EXPECT_EQ(Manager().Report(Adapter(flow.id)).status, "not_configured");
  }
  // ChatGPT's plugin is installed in the app, by the person.
  void InstallInApp() {
    if (flow.id != "openai-native") return;
    runner.Model(flow.program).plugins["tervak@personal"] = true;
    runner.Store(flow.program);
  }

  const Flow& flow;
  TempHomeEnv env;
  ModelRunner runner;
};

TEST(NativeCrashTest, AnInterruptedAddIsReportedAndAnotherAddFinishesIt) {
  for (const Flow& flow : kFlows) {
    int point = 1;
    for (;; ++point) {
      SCOPED_TRACE(flow.id + " stopped at " + std::to_string(point));
      Machine m(flow);
      if (!m.RunUntil(point, /*add=*/true)) {
        m.ExpectAdded();
        break;
      }
      m.ExpectInterrupted();
      // What recovery does: clear the stale lock, add again.
      ASSERT_THAT(ClearRecoveryLock(m.env, flow.id), IsOk());
      OperationOutcome again = m.Manager().Add(Adapter(flow.id));
      ASSERT_THAT(again.status, IsOk());
      m.ExpectAdded();
    }
    // Two writes per host at least: the start and the end.
    EXPECT_GT(point, 4) << flow.id;
  }
}

TEST(NativeCrashTest, AnInterruptedRemoveIsRecoveredAndThenFinished) {
  for (const Flow& flow : kFlows) {
    int point = 1;
    for (;; ++point) {
      SCOPED_TRACE(flow.id + " stopped at " + std::to_string(point));
      Machine m(flow);
      ASSERT_THAT(m.Manager().Add(Adapter(flow.id)).status, IsOk());
      m.InstallInApp();
      if (!m.RunUntil(point, /*add=*/false)) {
        m.ExpectRemoved();
        break;
      }
      m.ExpectInterrupted();
      OperationOutcome recovered = m.Recover();
      if (recovered.status.ok()) {
        // Never "installed and effective" while the host lacks the package.
        if (recovered.result.action == "unchanged" && flow.id != "openai-native") {
          EXPECT_TRUE(m.HostHasUs()) << recovered.result.message;
        }
      } else {
        // Stopped after it deleted owned files: those are missing, and an
        // add does not regenerate over them unasked.
        EXPECT_EQ(recovered.status.error().text(),
                  "owned files were modified; use --reset-owned-files to back "
                  "them up and regenerate");
      }
      // The person has the ChatGPT plugin in the app, as before.
      m.InstallInApp();
      OperationOutcome again = m.Manager().Remove(Adapter(flow.id));
      ASSERT_THAT(again.status, IsOk());
      m.ExpectRemoved();
    }
    EXPECT_GT(point, 5) << flow.id;
  }
}

}  // namespace
}  // namespace tervak::clientsetup
