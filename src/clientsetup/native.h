// clientsetup: the life of one native integration: its report from the
// store and the host, its installation or update, its removal, and the
// ChatGPT activation confirmation.
#ifndef TERVAK_CLIENTSETUP_NATIVE_H_
#define TERVAK_CLIENTSETUP_NATIVE_H_

#include <functional>
#include <string>

#include "base/result.h"
#include "clientsetup/catalogue.h"
#include "clientsetup/integrations.h"
#include "clientsetup/native_host.h"
#include "clientsetup/native_store.h"
#include "clientsetup/records.h"
#include "clientsetup/runner.h"
#include "platform/env.h"

namespace tervak::clientsetup {

// One native operation for the running program at `executable` (absolute)
// of `version`, with the change's `options`. The Env and the runner are
// borrowed and outlive the manager; a manager is made per call. The host's
// own steps are its NativeHost's (HostOf); the manager keeps the lock and
// the journal transaction around them.
class NativeManager {
 public:
  NativeManager(platform::Env& env, Runner& runner, std::string executable, std::string version,
                ChangeOptions options)
      : env_(env),
        runner_(runner),
        executable_(std::move(executable)),
        version_(std::move(version)),
        options_(options) {}

  // The report of a native row from its lock file, journal, staging folder
  // and owned files' hashes, the ChatGPT activation receipt, the host's own
  // plugin list (Claude Code, Gemini CLI) and the Antigravity and OpenCode
  // effectiveness checks. Never fails; takes no lock.
  clientsetup::Report Report(const ClientAdapter& adapter);

  // Installs or brings up to date the integration, holding its lock while
  // it writes. A committed integration of this version is left untouched
  // (action "unchanged"); ChatGPT's ends "staged" until its confirmation;
  // Claude Code and Gemini CLI end "staged" when non-interactive. Errors:
  // "<name> was not detected", "owned files were modified; use
  // --reset-owned-files to back them up and regenerate", the lock's,
  // "unowned same-name staging artifact exists at <path>; move it or
  // resolve the conflict explicitly", "back up modified owned files:
  // <cause>", "<name> has a conflicting raw Tervak registration; use
  // --replace after reviewing it", and the render, host and legacy steps'
  // errors unchanged. After the first journal write a failure leaves a
  // journal that says how far it got; the generated files are on record
  // with their hashes before any host step runs (a failed generation
  // records those it wrote), so a later removal deletes them. Leftover
  // temporary files of dead writers are removed first.
  OperationOutcome Add(const ClientAdapter& adapter);
  // Unregisters the package from the host, deletes the provably unchanged
  // generated files, then the journal and the activation receipt. Leftover
  // temporary files of dead writers go first. The journal says
  // "in_progress" (not committed) from before the host step until it is
  // deleted, and is put back as it was when the host step fails. A Claude
  // Code or Gemini CLI that says the package is not installed has let go
  // of it; an Antigravity registration that is missing is accepted when
  // the journal was not committed or with --host-removed. Errors:
  // the lock's, "cannot verify native installation ownership: <cause>",
  // "native installation ownership is missing; remove Tervak through the
  // host and confirm with --host-removed before cleanup", the journal
  // read's, the host steps' ("host CLI is required to uninstall its managed
  // plugin cache", "uninstall through host: <command error>", ...),
  // "refusing to remove staging path outside Tervak integration root", and
  // deletion failures.
  OperationOutcome Remove(const ClientAdapter& adapter);
  // Commits a pending ChatGPT integration once its activation receipt
  // proves that the staged package started this executable, removing the
  // client's snapshotted plain entry. The journal is untouched on every
  // failure before its write. Errors: the lock's, "read OpenAI migration:
  // <cause>", "OpenAI migration is <stage>, not pending native activation",
  // "cannot confirm modified staged plugin file <key>", "native activation
  // has not been observed; invoke an Tervak MCP tool through the enabled
  // ChatGPT plugin first: <cause>", "activation receipt is not recent; ...",
  // "activation receipt does not match this staged plugin transaction",
  // "activation receipt used a different Tervak MCP executable", the
  // executable's read, the legacy removal's and the journal write's.
  OperationOutcome ConfirmOpenAI();

  // Tests: called with 1, 2, ... just before and just after each change of
  // the journal (a write or its deletion) in Add and Remove, and after
  // Remove's host step; a test may stop the process there.
  void SetCrashPointHook(std::function<void(int)> hook) { hook_ = std::move(hook); }

 private:
  HostCall Call(const ClientAdapter& adapter) const;
  // The temporary files dead writers left in the staging folder, the
  // store's folders and the host's.
  base::Status RemoveLeftovers(const ClientAdapter& adapter, const std::string& staging);
  void CrashPoint();
  base::Status Write(const OwnershipJournal& journal);
  // The journal with a new stage and time, written; a failure is ignored
  // where the first failure is the one that counts.
  void WriteStage(OwnershipJournal& journal, std::string stage);
  OperationOutcome Finish(const ClientAdapter& adapter, OwnershipJournal& journal,
                          bool legacy_removed);

  platform::Env& env_;
  Runner& runner_;
  std::string executable_;
  std::string version_;
  ChangeOptions options_;
  std::function<void(int)> hook_;
  int crash_point_ = 0;
};

}  // namespace tervak::clientsetup

#endif  // TERVAK_CLIENTSETUP_NATIVE_H_
