// clientsetup/integrations_testing: Integrations for tests of the registry:
// one that has nothing installed, and a scripted one that logs each native
// call with the options it was given and answers with outcomes the test
// sets.
#ifndef TERVAK_CLIENTSETUP_INTEGRATIONS_TESTING_H_
#define TERVAK_CLIENTSETUP_INTEGRATIONS_TESTING_H_

#include <map>
#include <string>
#include <vector>

#include "clientsetup/integrations.h"
#include "clientsetup/native_store.h"
#include "clientsetup/skill.h"
#include "platform/env.h"

namespace tervak::clientsetup::testing {

// Integrations as they stand while no native integration and no skill file
// has been installed: every native row is reported "not_configured",
// "native integration is not installed" (detected as its host is), no
// journal exists, and every skill is "absent".
class NotInstalledIntegrations final : public Integrations {
 public:
  NotInstalledIntegrations(platform::Env& env, Runner& runner) : env_(env), runner_(runner) {}

  Report NativeReport(const ClientAdapter& adapter) override {
    Report r;
    r.id = adapter.id;
    r.name = adapter.name;
    r.setup = std::string(kNative);
    r.detected = DetectHost(env_, runner_, adapter);
    r.status = std::string(kStatusNotConfigured);
    r.message = "native integration is not installed";
    r.package_state = "absent";
    r.skill_state = "absent";
    r.mcp_state = "absent";
    r.migration_state = "not_needed";
    return r;
  }
  base::Status ReadJournal(const ClientAdapter& adapter) override {
    return base::Error("no ownership journal for " + adapter.id);
  }
  void ApplySkillReport(const ClientAdapter&, Report& report) override {
    report.skill_state = "absent";
  }
  OperationOutcome NativeAdd(const ClientAdapter& adapter, const std::string&,
                             const ChangeOptions&) override {
    return {{}, base::Error("native integration " + adapter.id + " cannot be installed here")};
  }
  OperationOutcome NativeRemove(const ClientAdapter& adapter, const std::string&,
                                const ChangeOptions&) override {
    OperationResult r;
    r.id = adapter.id;
    r.name = adapter.name;
    r.action = "unchanged";
    r.message = "native integration is not installed";
    return {std::move(r), base::Ok()};
  }
  OperationOutcome ConfirmOpenAI(const std::string&) override {
    return {{}, base::Error("read OpenAI migration: no ownership journal")};
  }
  base::Status ClearRecoveryLock(const ClientAdapter&) override { return base::Ok(); }

 private:
  platform::Env& env_;
  Runner& runner_;
};

class FakeIntegrations final : public Integrations {
 public:
  // Journals and skills are read from `env` as the store keeps them.
  explicit FakeIntegrations(platform::Env& env) : env_(env) {}

  // Answers by adapter id. Without one, add gives action "configured" and
  // remove "removed", each with the adapter's id and name.
  std::map<std::string, OperationOutcome> add_outcomes;
  std::map<std::string, OperationOutcome> remove_outcomes;
  OperationOutcome confirm_outcome;
  base::Status clear_status;
  // Reports by adapter id; without one, "not_configured".
  std::map<std::string, Report> reports;

  // "add <id> <executable>[ <flag>...]", "remove ...", "confirm
  // <executable>", "clear <id>", in call order; the flags set are listed as
  // non-interactive, reset-owned-files, replace, host-removed.
  std::vector<std::string> calls;

  Report NativeReport(const ClientAdapter& adapter) override {
    auto it = reports.find(adapter.id);
    if (it != reports.end()) return it->second;
    Report r;
    r.id = adapter.id;
    r.name = adapter.name;
    r.setup = adapter.setup_mode;
    r.status = std::string(kStatusNotConfigured);
    r.message = "native integration is not installed";
    return r;
  }
  base::Status ReadJournal(const ClientAdapter& adapter) override {
    OwnershipJournal journal;
    return clientsetup::ReadJournal(env_, adapter.id, &journal);
  }
  void ApplySkillReport(const ClientAdapter& adapter, Report& report) override {
    ApplyUniversalSkillReport(env_, adapter, report);
  }
  OperationOutcome NativeAdd(const ClientAdapter& adapter, const std::string& executable,
                             const ChangeOptions& flags) override {
    calls.push_back("add " + adapter.id + " " + executable + Flags(flags));
    return Answer(add_outcomes, adapter, "configured");
  }
  OperationOutcome NativeRemove(const ClientAdapter& adapter, const std::string& executable,
                                const ChangeOptions& flags) override {
    calls.push_back("remove " + adapter.id + " " + executable + Flags(flags));
    return Answer(remove_outcomes, adapter, "removed");
  }
  OperationOutcome ConfirmOpenAI(const std::string& executable) override {
    calls.push_back("confirm " + executable);
    return confirm_outcome;
  }
  base::Status ClearRecoveryLock(const ClientAdapter& adapter) override {
    calls.push_back("clear " + adapter.id);
    return clear_status;
  }

 private:
  static std::string Flags(const ChangeOptions& f) {
    std::string s;
    if (f.non_interactive) s += " non-interactive";
    if (f.reset_owned_files) s += " reset-owned-files";
    if (f.replace) s += " replace";
    if (f.host_removed) s += " host-removed";
    return s;
  }
  static OperationOutcome Answer(const std::map<std::string, OperationOutcome>& outcomes,
                                 const ClientAdapter& adapter, const std::string& action) {
    auto it = outcomes.find(adapter.id);
    if (it != outcomes.end()) return it->second;
    OperationResult r;
    r.id = adapter.id;
    r.name = adapter.name;
    r.action = action;
    r.message = "native " + action;
    return {std::move(r), base::Ok()};
  }

  platform::Env& env_;
};

}  // namespace tervak::clientsetup::testing

#endif  // TERVAK_CLIENTSETUP_INTEGRATIONS_TESTING_H_
