/*
 * Manages the native, package-based integration of one client. Report reads the ownership journal,
 * lock file and staging folder to describe the state. Add stages and registers the package, Remove
 * unregisters it and deletes unchanged generated files, and ConfirmOpenAI commits a staged plugin
 * once a recent activation receipt matches it. These three take the adapter's integration lock and
 * keep the journal as the record of progress: it is written before any host is touched and after
 * each step, and transaction_stage names where a run stopped. A raw legacy registration is
 * snapshotted into the journal, removed only after the native registration succeeds, and restored
 * if the final journal write fails.
 */
#include "clientsetup/native.h"

#include <cerrno>
#include <chrono>
#include <utility>

#include "base/strings.h"
#include "base/time.h"
#include "clientsetup/activation.h"
#include "clientsetup/legacy.h"
#include "clientsetup/package.h"
#include "clientsetup/registry.h"
#include "json/reader.h"
#include "platform/base_directory.h"
#include "platform/path.h"

namespace tervak::clientsetup {
namespace {

// Upper bound passed to ReadFileBounded for a selection record.
constexpr size_t kSelectionLimit = 1 << 20;
// Upper bound for reading the executable whose hash must match the receipt.
constexpr size_t kExecutableLimit = size_t{1} << 30;
// A receipt counts as recent if observed no more than 900 seconds before now and no more than 60
// seconds after it.
constexpr std::chrono::seconds kReceiptMaxAge{900};
constexpr std::chrono::seconds kReceiptMaxAhead{60};
// Backup names tried after the plain one before a reset gives up.
constexpr int kBackupSuffixes = 100;

// True only when the error carries errno ENOENT; any other failure is passed on.
bool IsNotFound(const base::Error& e) { return platform::ErrnoOf(e) == ENOENT; }

// An outcome with an empty result and the given error.
OperationOutcome Failed(base::Error e) { return {{}, std::move(e)}; }

OperationOutcome Done(const ClientAdapter& adapter, std::string action, std::string message) {
  OperationResult r;
  r.id = adapter.id;
  r.name = adapter.name;
  r.action = std::move(action);
  r.message = std::move(message);
  return {std::move(r), base::Ok()};
}

// Drops the sub-second part before formatting, so 12:00:05.7 prints as 12:00:05.
std::string Seconds(base::TimePoint t) {
  return base::FormatRFC3339(std::chrono::floor<std::chrono::seconds>(t));
}

// A folder that holds nothing but temporary files a dead writer of ours
// left is nobody's artifact: the next add or removal clears it.
bool OnlyLeftovers(const StaleTemporaryFiles& found) {
  // A folder with no files at all is not leftovers, so Report still treats an empty staging folder
  // as an unowned artifact.
  return found.nothing_else && !found.files.empty();
}

// The selection record says the client is still selected. A missing
// record or one marked removed does not.
base::Result<bool> StillSelected(platform::Env& env, const std::string& id) {
  // The record is read from <integration root>/selections/<id>.json.
  ASSIGN_OR_RETURN(std::string root, IntegrationRoot(env));
  base::Result<std::string> text =
      env.ReadFileBounded(platform::JoinPath(root, "selections/" + id + ".json"), kSelectionLimit);
  if (!text.ok()) {
    if (IsNotFound(text.error())) return false;
    return std::move(text).error();
  }
  ClientSelection selection;
  base::Result<json::Value> value = json::Parse(*text);
  // Decoding is lenient about extra fields, but a record with another format or id is an error.
  // Remove therefore never treats a damaged record as "not selected".
  if (!value.ok() || !json::Decode(*value, &selection, {.strict = false}).ok() ||
      selection.format != kSelectionFormat || selection.id != id) {
    return base::Error("invalid client selection for " + id);
  }
  return !selection.removed;
}

}  // namespace

HostCall NativeManager::Call(const ClientAdapter& adapter) const {
  // Bundles the manager's references and settings with the adapter for the host's methods.
  return {env_, runner_, adapter, executable_, version_, options_};
}

base::Status NativeManager::RemoveLeftovers(const ClientAdapter& adapter,
                                            const std::string& staging) {
  // Only the folders the host says it writes for this staging path are swept.
  ASSIGN_OR_RETURN(std::vector<std::string> folders, HostOf(adapter).WrittenFolders(env_, staging));
  return RemoveStaleTemporaryFiles(env_, adapter.id, folders);
}

void NativeManager::CrashPoint() {
  // Each step gets the next number, 1, 2, 3 and so on, so a hook can stop the run at a chosen
  // step.
  ++crash_point_;
  if (hook_) hook_(crash_point_);
}

base::Status NativeManager::Write(const OwnershipJournal& journal) {
  // Steps on both sides of the write let a hook cut the run before the journal changes or just
  // after it lands; each Write uses two numbers.
  CrashPoint();
  base::Status st = WriteJournal(env_, journal);
  CrashPoint();
  return st;
}

void NativeManager::WriteStage(OwnershipJournal& journal, std::string stage) {
  journal.transaction_stage = std::move(stage);
  // The write status is dropped: callers use this on failure paths, where the first error is the
  // one returned.
  journal.updated_at = base::FormatRFC3339(env_.Now());
  (void)Write(journal);
}

// Checks run in order: a missing journal (lock, unowned staging or nothing installed), an
// unreadable journal, modified owned files, a committed journal from another runtime version, and
// then committed or staged. A lock file found at the end overrides the result.
clientsetup::Report NativeManager::Report(const ClientAdapter& adapter) {
  clientsetup::Report r;
  r.id = adapter.id;
  r.name = adapter.name;
  r.setup = std::string(kNative);
  r.detected = DetectHost(env_, runner_, adapter);
  r.package_state = "absent";
  r.skill_state = "absent";
  r.mcp_state = "absent";
  r.migration_state = "not_needed";
  auto action = [&](std::string code, std::string message, std::string target,
                    std::string command) {
    r.AddAction(NativeAction(adapter.id, std::move(code), std::move(message), std::move(target),
                             std::move(command)));
  };
  const std::string recover = "tervak-mcp clients recover " + adapter.id;

  base::Result<std::string> lock_path = LockPath(env_, adapter.id);
  // A lock file that merely exists counts; its contents and holder are not examined.
  const bool locked = lock_path.ok() && env_.Lstat(*lock_path).ok();
  OwnershipJournal journal;
  base::Status read = ReadJournal(env_, adapter.id, &journal);
  if (!read.ok() && IsNotFound(read.error())) {
    base::Result<std::string> staging = StagingPath(env_, adapter.id);
    if (locked) {
      r.status = std::string(kStatusError);
      r.migration_state = "recovery_required";
      r.message = "an interrupted native integration transaction holds a recovery lock";
      action("recover_native",
             "Inspect and recover the interrupted Tervak integration "
             "transaction.",
             *lock_path, recover);
    } else if (staging.ok() && env_.Lstat(*staging).ok() &&
               !OnlyLeftovers(FindStaleTemporaryFiles(env_, *staging))) {
      r.status = std::string(kStatusConflict);
      r.package_state = r.skill_state = r.mcp_state = r.migration_state = "conflict";
      r.message = "an unowned same-name integration artifact exists";
      action("resolve_unowned_artifact",
             "Move or explicitly resolve the unowned artifact before "
             "installation.",
             *staging, "");
    } else {
      r.status = std::string(kStatusNotConfigured);
      r.message = "native integration is not installed";
    }
    return r;
  }
  // The journal exists but could not be read or decoded.
  if (!read.ok()) {
    r.status = std::string(kStatusError);
    r.package_state = "error";
    r.migration_state = "recovery_required";
    r.message = read.error().text();
    action("recover_native", "Recover the incomplete Tervak integration transaction.", "", recover);
    return r;
  }

  r.package_state = "staged";
  r.skill_state = r.mcp_state = "installed";
  // VerifyOwnedFiles returns the key of a modified file, or an empty string when every file is
  // unchanged.
  if (std::string key = VerifyOwnedFiles(env_, journal); !key.empty()) {
    r.status = std::string(kStatusConflict);
    r.package_state = r.skill_state = r.mcp_state = "modified";
    r.migration_state = "conflict";
    r.message = "owned generated file was modified: " + key;
    action("reset_owned_files", "Back up and regenerate modified Tervak-owned files.", key,
           "tervak-mcp clients add " + adapter.id + " --reset-owned-files");
    return r;
  }
  // A journal committed under another runtime version reads as not configured and offers an
  // update.
  if (journal.committed && journal.runtime_version != version_) {
    r.status = std::string(kStatusNotConfigured);
    r.migration_state = "in_progress";
    r.message = "native integration update is available";
    r.AddAction(UpdateNativePackageAction(adapter.id, journal.staging_path));
    return r;
  }
  r.migration_state = journal.transaction_stage;
  // An uncommitted journal with no stage recorded is shown as in progress.
  if (r.migration_state.empty() && !journal.committed) r.migration_state = "in_progress";
  if (journal.committed) {
    r.status = std::string(kStatusConfigured);
    r.package_state = "installed";
    r.skill_state = r.mcp_state = "effective";
    r.message = "native integration is installed and effective";
  } else {
    r.status = std::string(kStatusManualSetup);
    r.message = "native integration is staged and requires activation";
  }
  // The host may refine the states after the journal-based defaults are set.
  HostOf(adapter).Inspect(Call(adapter), r, journal);
  // Checked after the host inspection, so a leftover lock overrides whatever the journal and the
  // host reported.
  if (locked) {
    r.status = std::string(kStatusError);
    r.migration_state = "recovery_required";
    r.message = "native integration transaction was interrupted";
    action("recover_native", "Recover the interrupted Tervak integration transaction.", *lock_path,
           recover);
  }
  return r;
}

OperationOutcome NativeManager::Add(const ClientAdapter& adapter) {
  NativeHost& host = HostOf(adapter);
  const HostCall call = Call(adapter);
  // Some hosts must be present before anything is staged; for the others, staging can go ahead
  // without one.
  if (host.NeedsDetectedHost() && !DetectHost(env_, runner_, adapter))
    return Failed(base::Error(adapter.name + " was not detected"));
  clientsetup::Report report = Report(adapter);
  // "modified" comes from Report's branch for changed owned files.
  const bool modified = report.package_state == "modified";
  if (modified && !options_.reset_owned_files) {
    return Failed(
        base::Error("owned files were modified; use --reset-owned-files to back them up "
                    "and regenerate"));
  }
  // Decided before the lock is taken: an installed, effective integration with a current package
  // needs no transaction.
  if (report.status == kStatusConfigured && host.PackageCurrent(call))
    return Done(adapter, "unchanged", report.message);

  // The lock lives until Add returns, so it covers every write below.
  base::Result<IntegrationLock> lock = AcquireLock(env_, adapter.id);
  if (!lock.ok()) return Failed(std::move(lock).error());
  OwnershipJournal journal;
  // Whatever could be decoded is the starting point.
  (void)ReadJournal(env_, adapter.id, &journal);
  // The adapter's own folder, never the journal's text: a tampered journal
  // must not make the program move or fill another folder.
  base::Result<std::string> staging_or = StagingPath(env_, adapter.id);
  if (!staging_or.ok()) return Failed(std::move(staging_or).error());
  const std::string staging = *staging_or;
  // A process that died while writing left its temporary files; they are
  // nobody's artifact and would keep folders from going.
  if (base::Status st = RemoveLeftovers(adapter, staging); !st.ok())
    return Failed(std::move(st).error());

  // Resume may finish a step left staged by an earlier run; a returned message means that step was
  // taken, and Add stops there.
  base::Result<std::optional<std::string>> resumed = host.Resume(call, report, journal, staging);
  if (!resumed.ok()) return Failed(std::move(resumed).error());
  if (*resumed) return Done(adapter, "staged", std::move(**resumed));

  // An empty format means no journal of ours exists. Any folder at the staging path then belongs
  // to someone else and is left alone.
  if (journal.format.empty()) {
    base::Result<platform::FileInfo> info = env_.Lstat(staging);
    if (info.ok()) {
      return Failed(base::Error("unowned same-name staging artifact exists at " +
                                platform::DisplayPath(staging) +
                                "; move it or resolve the conflict explicitly"));
    }
    if (!IsNotFound(info.error())) return Failed(std::move(info).error());
  }

  if (modified) {
    base::Result<platform::FileInfo> info = env_.Lstat(staging);
    if (info.ok()) {
      // A rename over an existing (empty) folder would replace it: pick a
      // name that nothing holds yet.
      const std::string base_name = staging + ".backup-" + base::FormatCompactUTC(env_.Now());
      std::string backup = base_name;
      for (int i = 2; env_.Lstat(backup).ok(); ++i) {
        if (i > kBackupSuffixes) {
          return Failed(base::Error::Wrap(
              "back up modified owned files",
              base::Error("every backup name is taken: " + platform::DisplayPath(base_name))));
        }
        backup = base_name + "-" + std::to_string(i);
      }
      if (base::Status st = env_.Rename(staging, backup); !st.ok()) {
        return Failed(base::Error::Wrap("back up modified owned files", std::move(st).error()));
      }
      // The backup goes on record so later steps preserve it as a user file.
      journal.backups.push_back(backup);
    } else if (!IsNotFound(info.error())) {
      return Failed(base::Error::Wrap("back up modified owned files", std::move(info).error()));
    }
  }

  // A new nonce for each runtime version means a receipt made for an earlier package cannot
  // confirm this one.
  if (journal.activation_nonce.empty() || journal.runtime_version != version_) {
    base::Result<std::string> nonce = RandomHex(16);
    if (!nonce.ok()) return Failed(std::move(nonce).error());
    journal.activation_nonce = *nonce;
  }
  journal.format = std::string(kJournalFormat);
  journal.version = 1;
  journal.host = adapter.name;
  journal.family = adapter.family;
  journal.adapter_id = adapter.id;
  journal.package_id = std::string(kPackageID);
  journal.registration_id = adapter.native.registration_id;
  journal.runtime_version = version_;
  journal.transaction_stage = "in_progress";
  journal.updated_at = base::FormatRFC3339(env_.Now());
  // The transaction is uncommitted and has no receipt until registration or activation completes
  // it.
  journal.committed = false;
  journal.activation_receipt.clear();
  journal.staging_path = staging;

  LegacyEntries legacy(env_, runner_, executable_);
  // The snapshot is taken once. A journal kept from an interrupted run keeps the entry captured
  // before anything changed.
  if (!adapter.native.legacy_id.empty() && !journal.legacy_snapshot) {
    base::Result<RawEntry> raw = legacy.InspectRaw(adapter.native.legacy_id);
    if (!raw.ok()) return Failed(std::move(raw).error());
    // A matching entry, or a conflicting one with --replace, is snapshotted for later removal.
    if (raw->found && !raw->matches && !options_.replace) {
      return Failed(base::Error(adapter.name + " has a conflicting raw Tervak registration; "
                                               "use --replace after reviewing it"));
    }
    if (raw->found) journal.legacy_snapshot = MakeSnapshot(raw->entry);
  }

  // The journal names the transaction before any file is written.
  if (base::Status st = Write(journal); !st.ok()) return Failed(std::move(st).error());

  // What was written goes on record before any host learns of it, so that
  // a removal after any later failure deletes exactly these files.
  bool recorded = false;
  // Render may call this itself once its files are written. Otherwise it runs after Render
  // succeeds.
  auto record = [&](const FileDigests& digests) {
    journal.generated_hashes = digests;
    journal.package_hash = PackageHash(digests);
    recorded = true;
    return Write(journal);
  };
  // Every file written so far, also when the generation fails half way.
  FileDigests written;
  base::Result<FileDigests> digests = host.Render(call, staging, journal, &written, record);
  if (digests.ok() && !recorded) {
    if (base::Status st = record(*digests); !st.ok()) return Failed(std::move(st).error());
  }
  // The registration is what the removal later drops, so it is made with
  // the package.
  if (digests.ok()) {
    // A failed registration joins the same rollback path as a failed render.
    if (base::Status st = host.RegisterPackage(call, staging); !st.ok())
      digests = std::move(st).error();
  }
  if (!digests.ok()) {
    // When nothing was recorded, the new hashes of the files already written are merged over the
    // old ones. A later removal then recognises those files in their current form.
    if (!recorded && !written.empty()) {
      // The files that were replaced are ours in their new form; the
      // others keep the hashes they had.
      if (!journal.generated_hashes) journal.generated_hashes.emplace();
      for (const auto& [key, hash] : written) (*journal.generated_hashes)[key] = hash;
    }
    WriteStage(journal, "rolled_back");
    return Failed(std::move(digests).error());
  }

  // The host may stop at a state that needs activation; its stage is saved so that Resume or
  // ConfirmOpenAI can carry on.
  base::Result<RegisterStep> step = host.Register(call, staging);
  if (!step.ok()) return Failed(std::move(step).error());
  if (step->staged) {
    if (!step->stage.empty()) {
      journal.transaction_stage = step->stage;
      journal.updated_at = base::FormatRFC3339(env_.Now());
      if (base::Status st = Write(journal); !st.ok()) return Failed(std::move(st).error());
    }
    return Done(adapter, "staged", std::move(*step->staged));
  }
  bool legacy_removed = false;
  if (!adapter.native.legacy_id.empty()) {
    // Removal of the raw entry comes only after the native registration took, so the client always
    // keeps one of the two.
    LegacyRemoval removal = legacy.RemoveLegacyRaw(adapter.id, journal.legacy_snapshot);
    if (!removal.status.ok()) {
      // The native registration exists but the raw step failed, so the journal asks for recovery.
      WriteStage(journal, "recovery_required");
      return Failed(std::move(removal.status).error());
    }
    legacy_removed = removal.removed;
  }
  return Finish(adapter, journal, legacy_removed);
}

OperationOutcome NativeManager::Finish(const ClientAdapter& adapter, OwnershipJournal& journal,
                                       bool legacy_removed) {
  journal.committed = true;
  journal.transaction_stage = "committed";
  journal.updated_at = base::FormatRFC3339(env_.Now());
  if (base::Status st = Write(journal); !st.ok()) {
    if (legacy_removed) {
      LegacyEntries legacy(env_, runner_, executable_);
      (void)legacy.RestoreLegacyRaw(adapter.id, journal.legacy_snapshot);
    }
    return Failed(std::move(st).error());
  }
  OperationOutcome out = Done(adapter, "configured", "native integration installed");
  // Only a host that must reload its plugins has a restart text here.
  out.result.restart = adapter.restart;
  // Tells the caller that the raw entry was removed in this run.
  out.plain_entry_removed = legacy_removed;
  return out;
}

OperationOutcome NativeManager::Remove(const ClientAdapter& adapter) {
  base::Result<IntegrationLock> lock = AcquireLock(env_, adapter.id);
  if (!lock.ok()) return Failed(std::move(lock).error());
  base::Result<std::string> staging = StagingPath(env_, adapter.id);
  if (!staging.ok()) return Failed(std::move(staging).error());
  // Leftovers of a dead writer first, so that the folders they are in can
  // go with our files.
  if (base::Status st = RemoveLeftovers(adapter, *staging); !st.ok())
    return Failed(std::move(st).error());
  OwnershipJournal journal;
  // With no journal, the selection record decides: with no record, or a record marked removed,
  // nothing is installed. A selected client counts as removed only with host_removed set.
  if (base::Status read = ReadJournal(env_, adapter.id, &journal); !read.ok()) {
    if (!IsNotFound(read.error())) return Failed(std::move(read).error());
    base::Result<bool> selected = StillSelected(env_, adapter.id);
    if (!selected.ok()) {
      return Failed(
          base::Error::Wrap("cannot verify native installation "
                            "ownership",
                            std::move(selected).error()));
    }
    if (!*selected || options_.host_removed)
      return Done(adapter, "unchanged", "native integration is not installed");
    return Failed(
        base::Error("native installation ownership is missing; remove Tervak through the "
                    "host and confirm with --host-removed before cleanup"));
  }
  // The journal must name the adapter's own folder, and that folder must be
  // one the program may delete from; checked before the host is touched, so
  // that a tampered journal changes nothing.
  base::Result<std::string> root = IntegrationRoot(env_);
  // Cleaned paths compare equal however they are spelled, so "/a/./b" and "/a/b" match.
  const std::string own = platform::CleanPath(*staging);
  bool allowed = root.ok() && PathWithin(own, *root);
  // Outside the root only the folders the catalogue stages packages in.
  for (const ClientAdapter& row : NativeAdapters()) {
    if (!row.native.staging.in_home) continue;
    base::Result<std::string> path = StagingPath(env_, row.id);
    allowed = allowed || (path.ok() && own == platform::CleanPath(*path));
  }
  // The journal's recorded path must also be that same folder; otherwise nothing is touched.
  if (!allowed || platform::CleanPath(journal.staging_path) != own) {
    return Failed(base::Error("refusing to remove staging path outside Tervak integration root"));
  }

  // From here until the journal goes, the journal says a transaction runs:
  // a removal stopped half way (its host registration already dropped) is
  // never reported as installed and effective, and recovery installs again.
  const OwnershipJournal before = journal;
  journal.committed = false;
  journal.transaction_stage = "in_progress";
  journal.updated_at = base::FormatRFC3339(env_.Now());
  if (base::Status st = Write(journal); !st.ok()) return Failed(std::move(st).error());

  // The host gets the journal as it stood before this removal, committed state included.
  base::Status host = HostOf(adapter).Unregister(Call(adapter), *staging, before);
  if (!host.ok()) {
    // The host kept the package, so nothing changed: the journal says so.
    (void)Write(before);
    return Failed(std::move(host).error());
  }
  CrashPoint();

  OperationOutcome out = Done(adapter, "removed",
                              "unregistered host package and removed unchanged Tervak-owned "
                              "staging files; user files and backups preserved");
  // Files whose hashes no longer match are kept and listed in preserved_files.
  if (base::Status st = RemoveUnchangedGeneratedFiles(env_, journal, &out.result.preserved_files);
      !st.ok()) {
    return Failed(std::move(st).error());
  }
  for (std::string& file : out.result.preserved_files) file = platform::DisplayPath(file);
  base::Result<std::string> journal_path = JournalPath(env_, adapter.id);
  if (!journal_path.ok()) return Failed(std::move(journal_path).error());
  CrashPoint();
  // A journal that is already gone is fine, so a removal cut short here can be run again.
  if (base::Status st = env_.RemoveFile(*journal_path); !st.ok() && !IsNotFound(st.error())) {
    return Failed(std::move(st).error());
  }
  CrashPoint();
  base::Result<std::string> receipt = ReceiptPath(env_, adapter.id);
  if (!receipt.ok()) return Failed(std::move(receipt).error());
  // The receipt goes last; a missing one is not an error.
  if (base::Status st = env_.RemoveFile(*receipt); !st.ok() && !IsNotFound(st.error())) {
    return Failed(std::move(st).error());
  }
  return out;
}

OperationOutcome NativeManager::ConfirmOpenAI() {
  const ClientAdapter& adapter = NativeAdapterOf(NativeHostKind::kPersonalMarketplace);
  const std::string& id = adapter.id;
  base::Result<IntegrationLock> lock = AcquireLock(env_, id);
  if (!lock.ok()) return Failed(std::move(lock).error());
  OwnershipJournal journal;
  if (base::Status st = ReadJournal(env_, id, &journal); !st.ok()) {
    return Failed(base::Error::Wrap("read OpenAI migration", std::move(st).error()));
  }
  // A committed journal may be confirmed again; otherwise only a plugin that is pending activation
  // qualifies.
  if (!journal.committed && journal.transaction_stage != "pending_native_activation") {
    return Failed(base::Error("OpenAI migration is " + journal.transaction_stage +
                              ", not pending native activation"));
  }
  if (std::string key = VerifyOwnedFiles(env_, journal); !key.empty())
    return Failed(base::Error("cannot confirm modified staged plugin file " + key));
  base::Result<Receipt> receipt = ReadReceipt(env_, id);
  if (!receipt.ok()) {
    return Failed(
        base::Error::Wrap("native activation has not been observed; invoke an Tervak MCP tool "
                          "through the enabled ChatGPT plugin first",
                          std::move(receipt).error()));
  }
  base::Result<base::TimePoint> observed = base::ParseRFC3339(receipt->observed_at);
  base::Result<base::TimePoint> updated = base::ParseRFC3339(journal.updated_at);
  const base::TimePoint now = env_.Now();
  // Compared against bounds around now: the distance between now and a
  // parsed time centuries away would not fit in 64-bit nanoseconds.
  if (!observed.ok() || !updated.ok() || *observed < *updated || *observed < now - kReceiptMaxAge ||
      *observed > now + kReceiptMaxAhead) {
    return Failed(
        base::Error("activation receipt is not recent; ask ChatGPT: List my open Tervak "
                    "plugin instances, then verify again"));
  }
  // The receipt must carry this transaction's nonce, package hash, integration id and runtime
  // version.
  if (receipt->integration_id != id || receipt->activation_nonce != journal.activation_nonce ||
      receipt->package_hash != journal.package_hash || receipt->runtime_version != version_) {
    return Failed(base::Error("activation receipt does not match this staged plugin transaction"));
  }
  base::Result<std::string> program = env_.ReadFileBounded(executable_, kExecutableLimit);
  if (!program.ok()) return Failed(std::move(program).error());
  // The running executable is hashed and compared, so a receipt made by another build is refused.
  if (receipt->executable_hash != HashBytes(*program)) {
    return Failed(base::Error("activation receipt used a different Tervak MCP executable"));
  }
  LegacyEntries legacy(env_, runner_, executable_);
  bool removed = false;
  // The raw entry is removed only on the first confirmation, and only if one was snapshotted.
  if (!journal.committed && journal.legacy_snapshot) {
    LegacyRemoval removal = legacy.RemoveLegacyRaw(id, journal.legacy_snapshot);
    if (!removal.status.ok()) return Failed(std::move(removal.status).error());
    removed = removal.removed;
  }
  base::Result<std::string> receipt_path = ReceiptPath(env_, id);
  if (!receipt_path.ok()) return Failed(std::move(receipt_path).error());
  journal.runtime_version = version_;
  journal.activation_receipt = *receipt_path;
  journal.committed = true;
  journal.transaction_stage = "committed";
  journal.updated_at = base::FormatRFC3339(now);
  // If the commit cannot be written, a raw entry removed just above is restored.
  if (base::Status st = WriteJournal(env_, journal); !st.ok()) {
    if (removed) (void)legacy.RestoreLegacyRaw(id, journal.legacy_snapshot);
    return Failed(std::move(st).error());
  }
  OperationResult r;
  r.id = adapter.id;
  r.name = adapter.name;
  r.action = "configured";
  r.message =
      "Plugin connection verified at " + Seconds(*observed) + "; matching legacy entry removed";
  return {std::move(r), base::Ok()};
}

}  // namespace tervak::clientsetup
