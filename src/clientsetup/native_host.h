// clientsetup: the host side of a native integration as one interface: how
// the package is made for the host, how the host learns of it and lets go
// of it, and how the host shows whether it is in effect. Each host file
// (native_hosts, antigravity_host, opencode_host) implements it once; the
// native manager keeps the journal transaction around these steps.
#ifndef TERVAK_CLIENTSETUP_NATIVE_HOST_H_
#define TERVAK_CLIENTSETUP_NATIVE_HOST_H_

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "clientsetup/catalogue.h"
#include "clientsetup/integrations.h"
#include "clientsetup/native_store.h"
#include "clientsetup/package.h"
#include "clientsetup/records.h"
#include "clientsetup/runner.h"
#include "platform/env.h"

namespace tervak::clientsetup {

// What every host step is given: the machine, the native row, the running
// program (its absolute path, empty for a report) and version, and the
// options of the change.
struct HostCall {
  platform::Env& env;
  Runner& runner;
  const ClientAdapter& adapter;
  const std::string& executable;
  const std::string& version;
  const ChangeOptions& options;
};

// Puts the files of a package on record in the journal, before any host
// learns of them; its error is the journal write's.
using RecordFiles = std::function<base::Status(const FileDigests&)>;

// How an add goes on after the host's registration step.
struct RegisterStep {
  // Set: the add ends with action "staged" and this message, the journal
  // first written with `stage` when that is not empty.
  std::optional<std::string> staged;
  std::string stage;
};

class NativeHost {
 public:
  virtual ~NativeHost() = default;

  // Whether an add needs the host found on this machine first (DetectHost).
  virtual bool NeedsDetectedHost() const { return true; }
  // Whether a committed package still serves `call.executable`, so that an
  // add leaves it as it is.
  virtual bool PackageCurrent(const HostCall&) { return true; }
  // Before anything is written, under the lock: an add that can end without
  // new files gives its "staged" message here, or its error.
  virtual base::Result<std::optional<std::string>> Resume(const HostCall&, const Report&,
                                                          const OwnershipJournal&,
                                                          const std::string& /*staging*/) {
    return std::optional<std::string>();
  }
  // Folders outside the staging folder that the host's steps write into
  // atomically, so that the temporary files of a writer that died there
  // are swept with the others.
  virtual base::Result<std::vector<std::string>> WrittenFolders(platform::Env&,
                                                                const std::string& /*staging*/) {
    return std::vector<std::string>();
  }

  // Writes the package into `staging`. Each file written goes into
  // `written` as it is, so that a failure half way leaves what was written
  // known. A host that must put its files on record before it changes a
  // file of the host's own calls `record` itself (its failure is returned);
  // otherwise the caller records the files returned. By default: the
  // row's package templates rendered (Render, package.h) without an
  // activation nonce.
  virtual base::Result<FileDigests> Render(const HostCall& call, const std::string& staging,
                                           OwnershipJournal& journal, FileDigests* written,
                                           const RecordFiles& record);
  // Made with the package, after its files are on record: what a removal
  // later drops. A failure rolls the add back.
  virtual base::Status RegisterPackage(const HostCall&, const std::string& /*staging*/) {
    return base::Ok();
  }
  // Tells the host of the package once it is complete; a failure is
  // returned as it is, the journal left "in_progress".
  virtual base::Result<RegisterStep> Register(const HostCall&, const std::string& /*staging*/) {
    return RegisterStep{};
  }

  // Makes the host let go of the package; `before` is the journal as the
  // removal read it. Any failure stops the removal before anything is
  // deleted.
  virtual base::Status Unregister(const HostCall& call, const std::string& staging,
                                  const OwnershipJournal& before) = 0;

  // Refines the report of a valid journal whose owned files are unchanged
  // and whose version is the running one, from what the host shows.
  virtual void Inspect(const HostCall&, Report&, const OwnershipJournal&) {}
};

// The implementation of the row's host (its catalogue column native_host);
// one per kind, living as long as the program.
NativeHost& HostOf(const ClientAdapter& adapter);

// The implementations, each in its host's file.
NativeHost& PersonalMarketplaceHost();
NativeHost& ClaudePluginHost();
NativeHost& GeminiExtensionHost();
NativeHost& AntigravityPluginHost();
NativeHost& OpenCodeHost();

}  // namespace tervak::clientsetup

#endif  // TERVAK_CLIENTSETUP_NATIVE_HOST_H_
