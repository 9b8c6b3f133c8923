// The registry's client changes and the uninstall preflight.
#include <cerrno>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/strings.h"
#include "clientsetup/known_configs.h"
#include "clientsetup/native_store.h"
#include "clientsetup/registry.h"
#include "clientsetup/skill.h"
#include "platform/path.h"

namespace tervak::clientsetup {
namespace {

// Known configuration files can be large (a host's whole settings).
constexpr size_t kConfigLimit = 16 << 20;

// The entry name a host may already hold; Add quotes it when refusing to replace a conflicting
// server.
constexpr char kEntryName[] = "tervak";

// Only ENOENT counts as not found, so a missing file or folder reads as absent state, while any
// other read failure (permissions, I/O) stays an error that callers turn into a failure or
// blocker.
bool IsNotFound(const base::Error& e) { return platform::ErrnoOf(e) == ENOENT; }

// The result is left default-built, so its id is empty; Add and Remove use that empty id to skip
// recording a selection after a failure.
OperationOutcome Failed(base::Error error) { return {{}, std::move(error)}; }

// The result carries the adapter's id and name so the selection can be recorded under it later.
// The restart hint is copied from the adapter only when restart is true, otherwise it keeps its
// default.
OperationResult MakeResult(const ClientAdapter& client, std::string action, std::string message,
                           bool restart) {
  OperationResult r;
  r.id = client.id;
  r.name = client.name;
  r.action = std::move(action);
  r.message = std::move(message);
  if (restart) r.restart = client.restart;
  return r;
}

// Adds a blocker unless an equal one is listed already.
void Block(UninstallResult& out, std::string id, std::string message) {
  UninstallBlocker b{std::move(id), std::move(message)};
  // A linear scan using the blocker type's equality, so repeated findings (for example the same
  // unreadable record reached from two paths) show once, in order of first appearance.
  for (const UninstallBlocker& seen : out.blockers) {
    if (seen == b) return;
  }
  out.blockers.push_back(std::move(b));
}

// The names without ".json" of a folder's JSON files, in name order.
// A missing folder has none.
base::Result<std::vector<std::string>> RecordNames(platform::Env& env, const std::string& dir) {
  // Directory order comes from ReadDir as is; nothing here sorts the names.
  base::Result<std::vector<platform::DirEntry>> entries = env.ReadDir(dir);
  if (!entries.ok()) {
    // A missing folder means nothing was ever recorded, so it yields an empty list rather than an
    // error.
    if (IsNotFound(entries.error())) return std::vector<std::string>{};
    return std::move(entries).error();
  }
  std::vector<std::string> names;
  for (const platform::DirEntry& e : *entries) {
    // Drops the five characters of ".json": "cursor.json" gives "cursor". A file named just
    // ".json" gives an empty name.
    if (base::HasSuffix(e.name, ".json")) names.push_back(e.name.substr(0, e.name.size() - 5));
  }
  return names;
}

// What the walk over the clients cannot see: host files that still name
// the runtime, and records of clients this table does not know (left by
// another version, or by hand). Only the records' names are used, never as
// paths of their own.
void ScanForLeftovers(Registry& registry, UninstallResult& out) {
  platform::Env& env = registry.env();
  // A missing config file means the host is absent and is skipped silently; any other read failure
  // blocks, because an unread file might still name the runtime.
  for (const ConfigurationPath& row : KnownConfigurationPaths(env)) {
    base::Result<std::string> text = env.ReadFileBounded(row.path, kConfigLimit);
    if (!text.ok()) {
      if (!IsNotFound(text.error()))
        Block(out, row.client_id,
              "Cannot inspect configuration at " + platform::DisplayPath(row.path));
      continue;
    }
    // The text is lowercased before matching, so the reference check sees one case only.
    if (ConfigurationReferencesRuntime(row.form, base::ToLowerASCII(*text),
                                       registry.executable())) {
      Block(out, row.client_id,
            "A possible Tervak runtime reference remains in " + platform::DisplayPath(row.path) +
                "; remove it through the host and retry");
    }
  }

  // Both record folders lie under this root, so without it neither can be listed and the scan
  // stops here.
  base::Result<std::string> root = IntegrationRoot(env);
  if (!root.ok()) {
    Block(out, "ownership", root.error().text());
    return;
  }
  base::Result<std::vector<std::string>> selections =
      RecordNames(env, platform::JoinPath(*root, "selections"));
  if (!selections.ok()) {
    Block(out, "ownership", selections.error().text());
  } else {
    for (const std::string& name : *selections) {
      // Names the registry knows were already judged by the main walk in Uninstall; only unknown
      // ones are reviewed here.
      if (registry.Find(name).ok()) continue;
      base::Result<ClientSelection> record = registry.ReadSelection(name);
      // An unknown record passes only when it reads cleanly and is marked removed; an unreadable
      // one blocks like an active one.
      if (!record.ok() || !record->removed)
        Block(out, name, "Unknown recorded integration requires manual review");
    }
  }
  base::Result<std::vector<std::string>> journals =
      RecordNames(env, platform::JoinPath(*root, "ownership"));
  if (!journals.ok()) {
    Block(out, "ownership", journals.error().text());
    return;
  }
  for (const std::string& name : *journals) {
    // Any ownership journal for an unknown client blocks, whatever it holds, since only its name
    // is looked at.
    if (!registry.Find(name).ok())
      Block(out, name, "Unknown native integration ownership requires manual review");
  }
}

}  // namespace

// Only success or failure matters here; the list of files the skill removal kept is dropped.
base::Status Registry::RemovePlainSkill(std::string_view plain_id) {
  ASSIGN_OR_RETURN(const ClientAdapter* plain, Find(plain_id));
  base::Result<std::vector<std::string>> kept = RemoveUnusedUniversalSkill(*this, *plain);
  if (!kept.ok()) return std::move(kept).error();
  return base::Ok();
}

OperationOutcome Registry::Add(std::string_view input, const ChangeOptions& options) {
  base::Result<const ClientAdapter*> found = Find(input);
  if (!found.ok()) return Failed(std::move(found).error());
  // Works on the shared-MCP form of the adapter; its setup_mode picks one of three paths: native,
  // guided, or command-driven.
  const ClientAdapter client = SharedMCPAdapter(**found);

  auto change = [&]() -> OperationOutcome {
    if (client.setup_mode == kNative) {
      ChangeOptions native = options;
      // An add always clears host_removed, so a previous confirmed removal does not carry into the
      // native add.
      native.host_removed = false;
      OperationOutcome out = integrations_.NativeAdd(client, executable_, native);
      // Claude Code shows a user skill and a plugin's skill side by side:
      // once its plugin, which carries the same guide, has taken over the
      // plain entry, the skill that entry brought goes too.
      if (out.status.ok() && out.plain_entry_removed && client.native.replaces_plain_skill) {
        // The skill removal's status replaces the add's status, so a failed cleanup fails the
        // whole add even though the native add itself succeeded.
        out.status = RemovePlainSkill(client.native.legacy_id);
      }
      return out;
    }
    if (client.setup_mode == kGuided) {
      base::Result<std::string> skill =
          InstallUniversalSkill(*this, client, options.reset_owned_files);
      if (!skill.ok()) return Failed(std::move(skill).error());
      const std::string setup = client.guidance(Configuration()).setup;
      // A non-empty skill message is joined to the setup text by a full stop and a blank line,
      // e.g. "installed skill" becomes "installed skill.\n\n<setup>"; an empty one leaves the
      // setup text alone.
      return {MakeResult(client, "guided", skill->empty() ? setup : *skill + ".\n\n" + setup, true),
              base::Ok()};
    }

    // Built before any command runs so the failure messages below can offer it as a manual
    // fallback.
    const std::string manual = client.manual_command(Configuration());
    Report report = MakeReport(client);
    if (report.status == kStatusError)
      return Failed(base::Error("inspect " + client.name + ": " + report.message));
    if (report.status == kStatusConflict) {
      // Without replace a conflicting entry is never touched; with it, the old entry is removed
      // and the status is rewritten to not configured so the next branch adds the new one.
      if (!options.replace) {
        return Failed(base::Error(client.name + " already has an " + base::Quote(kEntryName) +
                                  " server pointing somewhere else; rerun with --replace after "
                                  "confirming it may be replaced"));
      }
      base::Result<std::string> removed = RunAdapterCommand(client, client.remove_arguments);
      if (!removed.ok()) {
        return Failed(base::Error::Wrap("remove conflicting " + client.name + " entry",
                                        std::move(removed).error()));
      }
      report.status = std::string(kStatusNotConfigured);
    }
    if (report.status == kStatusNotConfigured) {
      base::Result<std::string> added =
          RunAdapterCommand(client, client.add_arguments(Configuration()));
      if (!added.ok()) {
        return Failed(base::Error("configure " + client.name + ": " + added.error().text() +
                                  "; manual command: " + manual));
      }
      // The host is inspected again after the add command; only a configured report counts as
      // success, whatever the command returned.
      Report again = MakeReport(client);
      if (again.status != kStatusConfigured) {
        return Failed(base::Error(client.name +
                                  " command completed, but verification "
                                  "returned " +
                                  again.status + ": " + again.message));
      }
      base::Result<std::string> skill =
          InstallUniversalSkill(*this, client, options.reset_owned_files);
      if (!skill.ok()) {
        return Failed(base::Error::Wrap("MCP configured, but install Tervak skill",
                                        std::move(skill).error()));
      }
      std::string message = "configured standard Tervak MCP with the installed executable";
      if (!skill->empty()) message += "; " + *skill;
      return {MakeResult(client, "configured", std::move(message), true), base::Ok()};
    }
    // An already configured client still gets the skill installed; an empty skill message means
    // nothing changed, which is reported as unchanged.
    if (report.status == kStatusConfigured) {
      base::Result<std::string> skill =
          InstallUniversalSkill(*this, client, options.reset_owned_files);
      if (!skill.ok()) return Failed(std::move(skill).error());
      if (skill->empty()) {
        return {MakeResult(client, "unchanged",
                           "already configured with the installed Tervak MCP "
                           "executable",
                           true),
                base::Ok()};
      }
      return {MakeResult(client, "configured", "standard Tervak MCP retained; " + *skill, true),
              base::Ok()};
    }
    if (report.status == kStatusNotDetected)
      return Failed(base::Error(client.name + " was not detected; " + manual));
    // Any status not handled above fails with that status quoted.
    return Failed(base::Error("cannot configure " + client.name + " from status " +
                              base::Quote(report.status)));
  };

  OperationOutcome out = change();
  // Failures carry an empty result id, so only a successful change is recorded as selected (not
  // removed). A recording failure replaces the ok status but the result is kept.
  if (out.status.ok() && !out.result.id.empty()) {
    base::Status recorded = RecordSelection(out.result.id, false);
    if (!recorded.ok()) out.status = std::move(recorded);
  }
  return out;
}

OperationOutcome Registry::Remove(std::string_view input, const ChangeOptions& options) {
  base::Result<const ClientAdapter*> found = Find(input);
  if (!found.ok()) return Failed(std::move(found).error());
  const ClientAdapter client = SharedMCPAdapter(**found);

  auto change = [&]() -> OperationOutcome {
    if (client.setup_mode == kNative) {
      // Native removal gets only the host_removed flag; replace and reset_owned_files are not
      // passed on.
      return integrations_.NativeRemove(client, executable_,
                                        {.host_removed = options.host_removed});
    }
    if (client.setup_mode == kGuided) {
      // With the user's confirmation the guided client counts as removed without any file being
      // touched; without it the removal steps are printed along with the command that supplies
      // that confirmation.
      if (options.host_removed) {
        return {MakeResult(client, "removed",
                           "host removal confirmed by the user; host-managed "
                           "files were not changed",
                           false),
                base::Ok()};
      }
      return {MakeResult(client, "guided",
                         client.guidance(Configuration()).removal +
                             " Then run `tervak-mcp clients remove " + client.id +
                             " --host-removed` so later installs leave it "
                             "removed.",
                         true),
              base::Ok()};
    }

    const Report report = MakeReport(client);
    if (report.status == kStatusError)
      return Failed(base::Error("inspect " + client.name + ": " + report.message));
    // A conflicting entry is never removed here, since it is not the one this code would have
    // written.
    if (report.status == kStatusConflict) {
      return Failed(base::Error(client.name + " has a different Tervak entry; preserve it "
                                              "and remove it through the host if intended"));
    }
    if (report.status == kStatusConfigured) {
      base::Result<std::string> removed = RunAdapterCommand(client, client.remove_arguments);
      if (!removed.ok()) {
        return Failed(
            base::Error::Wrap("remove Tervak MCP from " + client.name, std::move(removed).error()));
      }
      // As in Add, the host is re-inspected after the command and anything other than not
      // configured fails the removal.
      const Report again = MakeReport(client);
      if (again.status != kStatusNotConfigured) {
        return Failed(base::Error(client.name +
                                  " removal completed, but verification "
                                  "returned " +
                                  again.status + ": " + again.message));
      }
      return {MakeResult(client, "removed", "removed only the Tervak MCP entry", true), base::Ok()};
    }
    if (report.status == kStatusNotDetected) {
      return Failed(base::Error(client.name + " was not detected; no configuration was "
                                              "changed"));
    }
    if (report.status == kStatusNotConfigured) {
      return {MakeResult(client, "unchanged", "no Tervak MCP entry was configured", false),
              base::Ok()};
    }
    return Failed(
        base::Error("cannot remove " + client.name + " from status " + base::Quote(report.status)));
  };

  OperationOutcome out = change();
  // Printed steps change nothing, so the record stays as it was.
  if (!out.status.ok() || out.result.id.empty() || out.result.action == "guided") return out;
  // Marked removed so later installs leave the client alone.
  base::Status recorded = RecordSelection(out.result.id, true);
  if (!recorded.ok()) {
    out.status = std::move(recorded);
    return out;
  }
  // Looked up again by the result id to get the registry's own adapter rather than the shared-MCP
  // copy used above.
  base::Result<const ClientAdapter*> removed = Find(out.result.id);
  if (!removed.ok()) {
    out.status = std::move(removed).error();
    return out;
  }
  // Files the skill cleanup chose to keep are reported in display form instead of failing the
  // removal.
  base::Result<std::vector<std::string>> kept = RemoveUnusedUniversalSkill(*this, **removed);
  if (!kept.ok()) {
    out.status = std::move(kept).error();
    return out;
  }
  for (const std::string& path : *kept)
    out.result.preserved_files.push_back(platform::DisplayPath(path));
  return out;
}

OperationOutcome Registry::Recover(std::string_view input, const ChangeOptions& options) {
  base::Result<const ClientAdapter*> found = Find(input);
  if (!found.ok()) return Failed(std::move(found).error());
  const ClientAdapter& client = **found;
  // Only native integrations keep a transaction lock, so only they can be recovered.
  if (client.setup_mode != kNative)
    return Failed(base::Error(client.name + " is not a native integration"));
  // The lock is cleared first, since the Add at the end would otherwise meet the stale lock.
  base::Status cleared = integrations_.ClearRecoveryLock(client);
  if (!cleared.ok()) {
    return Failed(base::Error::Wrap("clear stale transaction lock", std::move(cleared).error()));
  }
  // A pending activation is waiting on the user, not stuck, so it is reported unchanged instead of
  // being redone.
  if (MakeReport(client).migration_state == "pending_native_activation") {
    return {MakeResult(client, "unchanged",
                       "activation is pending; complete the reported user "
                       "action instead of recovering",
                       false),
            base::Ok()};
  }
  ChangeOptions again = options;
  // Recovery never forces over a conflicting entry; Add then records the selection as usual.
  again.replace = false;
  return Add(client.id, again);
}

OperationOutcome Registry::ConfirmChatGPTNativeActive() {
  return integrations_.ConfirmOpenAI(executable_);
}

// In check mode every client that would need a change is reported as a blocker and nothing is
// changed; otherwise changes run and only what could not be done blocks.
base::Result<UninstallResult> Registry::Uninstall(bool check,
                                                  const std::vector<std::string>& host_removed) {
  // An unknown id fails the whole call before any client is looked at.
  std::set<std::string> confirmed;
  for (const std::string& input : host_removed) {
    ASSIGN_OR_RETURN(const ClientAdapter* a, Find(input));
    confirmed.insert(a->id);
  }

  UninstallResult out;
  // A failed removal becomes a blocker carrying the error text; a successful one is listed as an
  // operation.
  auto remove = [&](const std::string& id, bool host_removed_flag) {
    OperationOutcome removed = Remove(id, {.host_removed = host_removed_flag});
    if (!removed.status.ok()) {
      Block(out, id, removed.status.error().text());
    } else {
      out.operations.push_back(std::move(removed.result));
    }
  };
  auto mark_removed = [&](const std::string& id) {
    base::Status recorded = RecordSelection(id, true);
    if (!recorded.ok()) Block(out, id, recorded.error().text());
  };

  for (const ClientAdapter& row : adapters_) {
    const std::string& id = row.id;
    const bool is_host_removed = confirmed.contains(id);
    bool selected = false;
    bool marked_removed = false;
    // A missing record leaves the client neither selected nor marked removed; any other read error
    // blocks and skips the client.
    base::Result<ClientSelection> selection = ReadSelection(id);
    if (selection.ok()) {
      selected = !selection->removed;
      marked_removed = selection->removed;
    } else if (!IsNotFound(selection.error())) {
      Block(out, id, "Cannot read installation ownership: " + selection.error().text());
      continue;
    }

    if (row.setup_mode == kNative) {
      base::Result<std::string> lock = LockPath(env_, id);
      if (!lock.ok()) {
        Block(out, id, lock.error().text());
        continue;
      }
      // Lstat, so a lock that is a symbolic link still counts as present.
      base::Result<platform::FileInfo> locked = env_.Lstat(*lock);
      if (locked.ok()) {
        Block(out, id,
              "An integration transaction is active or interrupted; finish it "
              "or recover it before uninstalling");
        continue;
      }
      if (!IsNotFound(locked.error())) {
        Block(out, id, locked.error().text());
        continue;
      }
      // From the store itself: a missing journal must be told apart from
      // one that cannot be read.
      OwnershipJournal journal;
      base::Status read = ReadJournal(env_, id, &journal);
      if (!read.ok() && !IsNotFound(read.error())) {
        Block(out, id, "Cannot read native integration ownership: " + read.error().text());
        continue;
      }
      // With no journal, a staging folder left behind blocks unless the client was marked removed;
      // an unselected client stops here, while a selected one still goes on to removal.
      if (!read.ok()) {
        // The integration's own staging folder, never a path a journal names.
        base::Result<std::string> staging = StagingPath(env_, id);
        if (!staging.ok()) {
          Block(out, id, staging.error().text());
        } else if (env_.Lstat(*staging).ok() && !marked_removed) {
          Block(out, id,
                "Unowned plugin source remains; review it before removing the "
                "runtime");
        }
        if (!selected) continue;
      }
      // Every native client that reaches here blocks in check mode; otherwise it is removed,
      // passing on the user's confirmation.
      if (check) {
        Block(out, id,
              "Native integration must be removed through its host before "
              "removing the runtime");
      } else {
        remove(id, is_host_removed);
      }
      continue;
    }

    const ClientAdapter shared = SharedMCPAdapter(row);
    if (shared.setup_mode == kAutomatic) {
      const Report report = MakeReport(shared);
      if (report.status == kStatusError || report.status == kStatusConflict) {
        Block(out, id, "Client configuration could not be safely detached: " + report.message);
      } else if (report.status == kStatusConfigured) {
        if (check) {
          Block(out, id, "Tervak MCP is configured in this client");
        } else {
          remove(id, false);
        }
      } else if (report.status == kStatusNotDetected) {
        if (selected && !is_host_removed) {
          Block(out, id,
                "Host CLI is unavailable; remove the Tervak entry in the host "
                "and confirm its removal");
        } else if (selected && !check) {
          mark_removed(id);
        }
      } else if (report.status == kStatusNotConfigured) {
        if (selected && !check) mark_removed(id);
      }
      continue;
    }
    // Guided clients matter only when selected. Check mode always blocks them; otherwise they need
    // confirmation, and Remove then reports them removed and records it without touching host
    // files.
    if (!selected) continue;
    if (check || !is_host_removed) {
      Block(out, id,
            "Guided integration may still reference this runtime; remove it "
            "through the host and confirm removal");
    } else {
      remove(id, true);
    }
  }
  // The leftover scan runs after the walk in both modes and can add blockers even when every
  // client was handled.
  ScanForLeftovers(*this, out);
  // The runtime may be removed only when no blocker was recorded by the walk or the scan.
  out.can_remove_runtime = out.blockers.empty();
  return out;
}

}  // namespace tervak::clientsetup
