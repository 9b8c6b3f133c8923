// clientsetup: the seam to the native integrations and the universal skill,
// the two parts of client setup that reports consult but that live apart.
#ifndef TERVAK_CLIENTSETUP_INTEGRATIONS_H_
#define TERVAK_CLIENTSETUP_INTEGRATIONS_H_

#include <string>

#include "base/result.h"
#include "clientsetup/catalogue.h"
#include "clientsetup/records.h"
#include "clientsetup/runner.h"
#include "platform/env.h"

namespace tervak::clientsetup {

// The options of one client change, as the clients command gives them.
struct ChangeOptions {
  bool non_interactive = false;
  bool reset_owned_files = false;
  bool replace = false;
  bool host_removed = false;
};

// The outcome of a client change. On failure the result is usually empty,
// but some failures at the very end keep the filled result.
struct OperationOutcome {
  OperationResult result;
  base::Status status;
  // A native add took over the client's plain "tervak" entry: it removed
  // it and committed.
  bool plain_entry_removed = false;
};

class Integrations {
 public:
  virtual ~Integrations() = default;

  // The report of a native row (setup "native").
  virtual Report NativeReport(const ClientAdapter& adapter) = 0;
  // Reads the ownership journal of a native row; an error when there is
  // none or it cannot be read.
  virtual base::Status ReadJournal(const ClientAdapter& adapter) = 0;
  // Sets the skill state of a guided or automatic report and adds the
  // skill's steps, if any.
  virtual void ApplySkillReport(const ClientAdapter& adapter, Report& report) = 0;

  // Installs or brings up to date the native integration of `adapter` for
  // the running program at `executable`.
  virtual OperationOutcome NativeAdd(const ClientAdapter& adapter, const std::string& executable,
                                     const ChangeOptions& flags) = 0;
  // Unregisters and removes it.
  virtual OperationOutcome NativeRemove(const ClientAdapter& adapter, const std::string& executable,
                                        const ChangeOptions& flags) = 0;
  // Confirms the ChatGPT plugin's activation from its receipt.
  virtual OperationOutcome ConfirmOpenAI(const std::string& executable) = 0;
  // Removes a lock file that an interrupted transaction left behind.
  virtual base::Status ClearRecoveryLock(const ClientAdapter& adapter) = 0;
};

// The integrations as they are on disk and in the hosts: native rows
// through a NativeManager made per call (report, add, remove, the ChatGPT
// confirmation), and each client's universal skill as its file and marker
// show it. `version` is the running program's.
class StoreIntegrations final : public Integrations {
 public:
  StoreIntegrations(platform::Env& env, Runner& runner, std::string version)
      : env_(env), runner_(runner), version_(std::move(version)) {}

  Report NativeReport(const ClientAdapter& adapter) override;
  base::Status ReadJournal(const ClientAdapter& adapter) override;
  void ApplySkillReport(const ClientAdapter& adapter, Report& report) override;
  OperationOutcome NativeAdd(const ClientAdapter& adapter, const std::string& executable,
                             const ChangeOptions& flags) override;
  OperationOutcome NativeRemove(const ClientAdapter& adapter, const std::string& executable,
                                const ChangeOptions& flags) override;
  OperationOutcome ConfirmOpenAI(const std::string& executable) override;
  base::Status ClearRecoveryLock(const ClientAdapter& adapter) override;

 private:
  platform::Env& env_;
  Runner& runner_;
  std::string version_;
};

// Whether a native row's host is on this machine: one of its executables
// is on the executable path, or one of its detection patterns matches or
// names an existing path.
bool DetectHost(platform::Env& env, Runner& runner, const ClientAdapter& adapter);

}  // namespace tervak::clientsetup

#endif  // TERVAK_CLIENTSETUP_INTEGRATIONS_H_
