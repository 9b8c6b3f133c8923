/*
 * Handles the plain "tervak" MCP entry that a native integration replaces. It reads the entry
 * either by running the client's own program with its inspect arguments or, for the Antigravity
 * row, from that client's JSON file. Removal goes ahead only while the entry still equals the
 * staged snapshot. It is followed by a fresh inspection, and when the entry is still there the
 * snapshot is added back. Restoration writes the snapshot back through the same two channels.
 * LegacyEntries shares env_, runner_ and the runtime entry built from executable_ (with ["serve"])
 * across these steps.
 */
#include "clientsetup/legacy.h"

#include <cerrno>
#include <utility>

#include "atomicfile/atomicfile.h"
#include "base/strings.h"
#include "clientsetup/catalogue.h"
#include "clientsetup/host_json.h"
#include "clientsetup/registry.h"
#include "json/reader.h"
#include "json/record.h"
#include "json/writer.h"
#include "platform/path.h"

namespace tervak::clientsetup {
namespace {

using Strings = std::vector<std::string>;

// The launch entry of a JSON member, read as clients read it: unknown
// members ignored, a command that is not text an error.
base::Result<ServerConfiguration> DecodeEntry(const json::Value& v) {
  // Non-strict decoding lets unknown members pass. A decode error, such as a command that is not
  // text, is returned through TRY. Null args become an empty list in SnapshotEntry.
  LegacySnapshot s;
  TRY(json::Decode(v, &s, {.strict = false}));
  return SnapshotEntry(s);
}

// Only command and arguments are compared, through ConfigurationsMatch, so any equivalence it
// allows also holds for every snapshot and runtime comparison in this file.
bool SameEntry(const ServerConfiguration& a, const ServerConfiguration& b) {
  return ConfigurationsMatch(a.command, a.args, b.command, b.args);
}

}  // namespace

std::string RawAdapterForNative(std::string_view native_id) {
  // An id with no native row gives "", which RemoveLegacyRaw takes as "no plain counterpart".
  const ClientAdapter* native = FindNativeAdapter(native_id);
  return native == nullptr ? "" : native->native.legacy_id;
}

std::vector<std::string> RawAddArguments(const ClientAdapter& raw,
                                         const ServerConfiguration& entry) {
  if (!raw.add_arguments) return {};
  return raw.add_arguments(entry);
}

base::Result<std::optional<ServerConfiguration>> ActualConfiguration(const ClientAdapter& raw,
                                                                     std::string_view output) {
  // A row without an entry reader reports no entry rather than an error, so InspectRaw returns an
  // empty RawEntry for it.
  if (!raw.read_entry) return std::optional<ServerConfiguration>();
  return raw.read_entry(output);
}

ServerConfiguration SnapshotEntry(const LegacySnapshot& s) {
  // A missing args list and an empty one give the same entry, so snapshots with null args still
  // match [] entries.
  return {s.command, s.args.value_or(Strings{})};
}

LegacySnapshot MakeSnapshot(const ServerConfiguration& c) { return {c.command, c.args}; }

base::Result<std::string> AntigravityMCPConfigurationPath(platform::Env& env) {
  ASSIGN_OR_RETURN(std::string home, env.HomeDir());
  // For example, home "/h" gives "/h/.gemini/config/mcp_config.json". A home-folder error is
  // returned unchanged.
  return platform::JoinPath(home, ".gemini/config/mcp_config.json");
}

base::Result<AntigravityMCPConfiguration> ReadAntigravityMCPConfiguration(platform::Env& env) {
  ASSIGN_OR_RETURN(std::string path, AntigravityMCPConfigurationPath(env));
  ASSIGN_OR_RETURN(HostJSONFile file,
                   ReadHostJSONObject(env, std::move(path), "Antigravity MCP configuration"));
  return AntigravityMCPConfiguration{std::move(file.object), file.present};
}

base::Result<RawEntry> LegacyEntries::InspectAntigravityRaw() {
  ASSIGN_OR_RETURN(AntigravityMCPConfiguration file, ReadAntigravityMCPConfiguration(env_));
  // A missing file, a missing or non-object mcpServers, or no tervak member each mean "not found".
  // Only a member that fails to decode is an error.
  if (!file.present) return RawEntry{};
  const json::Value* servers = file.object.Find("mcpServers");
  if (servers == nullptr || !servers->is_object()) return RawEntry{};
  const json::Value* member = servers->Find("tervak");
  if (member == nullptr) return RawEntry{};
  ASSIGN_OR_RETURN(ServerConfiguration entry, DecodeEntry(*member));
  const bool matches = SameEntry(entry, Runtime());
  return RawEntry{std::move(entry), true, matches};
}

base::Result<RawEntry> LegacyEntries::InspectRaw(std::string_view raw_id) {
  ASSIGN_OR_RETURN(ClientAdapter adapter, FindAdapterByID(env_, raw_id));
  // This row keeps its entry in the Antigravity file and not behind a program, so it is read from
  // the file.
  if (adapter.entry_in_antigravity_configuration) return InspectAntigravityRaw();
  base::Result<std::string> program = ResolveNative(runner_, adapter);
  // A program that cannot be found means the client has no entry here, not an error.
  if (!program.ok()) return RawEntry{};
  CommandOutput ran = runner_.CombinedOutput(*program, adapter.inspect_arguments);
  if (!ran.status.ok()) {
    // Some programs fail when asked about an absent entry. Output that says so counts as absent,
    // and any other failure is an error.
    if (InspectionMeansNotConfigured(ran.output)) return RawEntry{};
    return base::Error("inspect legacy " + adapter.name + ": " +
                       ConciseCommandError(ran.status.error(), ran.output));
  }
  ASSIGN_OR_RETURN(std::optional<ServerConfiguration> entry,
                   ActualConfiguration(adapter, InspectionOutput(adapter, ran)));
  if (!entry) return RawEntry{};
  const bool matches = SameEntry(*entry, Runtime());
  return RawEntry{std::move(*entry), true, matches};
}

LegacyRemoval LegacyEntries::RemoveLegacyRaw(std::string_view native_id,
                                             const std::optional<LegacySnapshot>& snapshot) {
  const std::string raw_id = RawAdapterForNative(native_id);
  // Without a snapshot or a counterpart nothing is touched: removed false, status ok.
  if (!snapshot || raw_id.empty()) return {};
  const ServerConfiguration wanted = SnapshotEntry(*snapshot);

  base::Result<ClientAdapter> adapter = FindAdapterByID(env_, raw_id);
  if (!adapter.ok()) return {false, adapter.error()};
  if (adapter->entry_in_antigravity_configuration) return RemoveAntigravityRaw(*snapshot);
  base::Result<std::string> program = ResolveNative(runner_, *adapter);
  if (!program.ok()) return {false, program.error()};
  // The current entry is compared with the snapshot, not with the runtime, so an entry edited
  // after staging is kept and reported.
  base::Result<RawEntry> current = InspectRaw(raw_id);
  if (!current.ok()) return {false, current.error()};
  if (!current->found) return {};
  if (!SameEntry(current->entry, wanted)) {
    return {false, base::Error("legacy " + adapter->name +
                               " configuration changed since staging; "
                               "preserved the current entry")};
  }

  CommandOutput removed = runner_.CombinedOutput(*program, adapter->remove_arguments);
  if (!removed.status.ok()) {
    return {false, base::Error("remove legacy " + adapter->name + " registration: " +
                               ConciseCommandError(removed.status.error(), removed.output))};
  }

  // Some clients report success and keep the entry; only a fresh look
  // proves it gone.
  CommandOutput check = runner_.CombinedOutput(*program, adapter->inspect_arguments);
  // A failing check proves removal only when its output says the entry is absent. A successful
  // check must parse and report no entry, and a parse error leaves the removal unverified.
  bool verified = false;
  if (!check.status.ok()) {
    verified = InspectionMeansNotConfigured(check.output);
  } else {
    base::Result<Inspection> seen = adapter->inspect(InspectionOutput(*adapter, check), Runtime());
    verified = seen.ok() && !seen->found;
  }
  if (verified) return {true, base::Ok()};

  // The snapshotted entry is added back. When that works, removed is false, because the entry
  // stands again, and the error explains why.
  CommandOutput restored = runner_.CombinedOutput(*program, RawAddArguments(*adapter, wanted));
  if (restored.status.ok()) {
    return {false, base::Error("legacy removal could not be verified; "
                               "restored the snapshotted entry")};
  }
  // The add-back failed too, so the entry is reported gone (removed true) while the wrapped error
  // carries the cause.
  return {true, base::Error::Wrap("legacy removal verification failed and restoration "
                                  "failed",
                                  restored.status.error())};
}

base::Status LegacyEntries::RestoreLegacyRaw(std::string_view native_id,
                                             const std::optional<LegacySnapshot>& snapshot) {
  // The snapshot check comes before the id lookup, so with no snapshot even an id with no
  // counterpart returns ok.
  if (!snapshot) return base::Ok();
  const std::string raw_id = RawAdapterForNative(native_id);
  ASSIGN_OR_RETURN(ClientAdapter adapter, FindAdapterByID(env_, raw_id));
  if (adapter.entry_in_antigravity_configuration) return RestoreAntigravityRaw(*snapshot);
  ASSIGN_OR_RETURN(std::string program, ResolveNative(runner_, adapter));
  CommandOutput ran =
      runner_.CombinedOutput(program, RawAddArguments(adapter, SnapshotEntry(*snapshot)));
  if (!ran.status.ok()) {
    return base::Error("restore legacy registration: " +
                       ConciseCommandError(ran.status.error(), ran.output));
  }
  return base::Ok();
}

LegacyRemoval LegacyEntries::RemoveAntigravityRaw(const LegacySnapshot& snapshot) {
  base::Result<std::string> path = AntigravityMCPConfigurationPath(env_);
  if (!path.ok()) return {false, path.error()};
  bool removed = false;
  base::Status edited = EditHostJSONObject(
      env_, *path, "Antigravity MCP configuration", [&](HostJSONFile& file) -> base::Result<bool> {
        // Reset inside the callback, so that after the edit the flag reflects only what the
        // callback last did.
        removed = false;
        if (!file.present) return false;
        json::Value* servers = file.object.Find("mcpServers");
        if (servers == nullptr || !servers->is_object()) return false;
        const json::Value* member = servers->Find("tervak");
        if (member == nullptr) return false;
        ASSIGN_OR_RETURN(ServerConfiguration entry, DecodeEntry(*member));
        // An entry that differs from the snapshot makes the callback return an error, which comes
        // back as the edit's status with removed false.
        if (!SameEntry(entry, SnapshotEntry(snapshot))) {
          return base::Error("refusing to remove modified Antigravity mcp.tervak entry");
        }
        servers->Erase("tervak");
        removed = true;
        return true;
      });
  if (!edited.ok()) return {false, edited};
  return {removed, base::Ok()};
}

base::Status LegacyEntries::RestoreAntigravityRaw(const LegacySnapshot& snapshot) {
  ASSIGN_OR_RETURN(std::string path, AntigravityMCPConfigurationPath(env_));
  return EditHostJSONObject(env_, path, "Antigravity MCP configuration",
                            [&](HostJSONFile& file) -> base::Result<bool> {
                              // A missing or non-object mcpServers is replaced by an empty ordered
                              // object before the entry is added.
                              json::Value* servers = file.object.Find("mcpServers");
                              if (servers == nullptr || !servers->is_object()) {
                                json::Value fresh = json::Value::MakeOrderedObject();
                                servers = &file.object.Set("mcpServers", std::move(fresh));
                              }
                              // The same entry already there is left as it is, so restoring twice
                              // succeeds. A different entry is an error and is not overwritten.
                              if (const json::Value* member = servers->Find("tervak")) {
                                ASSIGN_OR_RETURN(ServerConfiguration entry, DecodeEntry(*member));
                                if (SameEntry(entry, SnapshotEntry(snapshot))) return false;
                                return base::Error(
                                    "cannot restore Antigravity raw entry over a conflicting "
                                    "mcp.tervak entry");
                              }
                              json::Value entry = json::Value::MakeOrderedObject();
                              entry.Append("command", snapshot.command);
                              // Missing snapshot args are written as null, so reading the file
                              // back gives the same snapshot. SnapshotEntry turns that null into
                              // an empty list.
                              if (snapshot.args) {
                                json::Value args = json::Value::MakeArray();
                                for (const std::string& a : *snapshot.args) args.Push(a);
                                entry.Append("args", std::move(args));
                              } else {
                                entry.Append("args", nullptr);
                              }
                              servers->Set("tervak", std::move(entry));
                              return true;
                            });
}

}  // namespace tervak::clientsetup
