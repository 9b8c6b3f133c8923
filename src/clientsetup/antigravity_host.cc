/*
 * Manages the registration that makes Antigravity load the staged Tervak plugin package. That
 * registration is an entry in ~/.gemini/config/plugins.json whose path is the staging folder's
 * parent and whose include_only holds one anchored pattern of the package name. Add and Remove
 * edit the file through EditHostJSONObject, first normalising "entries" to a list and refusing
 * when another entry claims the package. ApplyAntigravityEffectiveness rewrites a Report when the
 * package sits elsewhere, is unregistered, or is shadowed by a workspace plugin. AntigravityPlugin
 * wires these into a NativeHost's register, unregister and inspect steps.
 */
#include "clientsetup/antigravity_host.h"

#include <algorithm>
#include <array>
#include <utility>

#include "clientsetup/host_json.h"
#include "platform/base_directory.h"
#include "platform/path.h"

namespace tervak::clientsetup {
namespace {

// The package's plugin carries its row's id as its name; the registration
// loads only that plugin from the folder.
const std::string& PackageName() { return NativeAdapterOf(NativeHostKind::kAntigravityPlugin).id; }
// The pattern is anchored, so only a plugin named exactly PackageName() is loaded from the folder,
// not a longer name containing it.
std::string IncludeOnly() { return "^" + PackageName() + "$"; }

// The staging path is the package's own folder; registrations name its cleaned parent, so a
// trailing slash makes no difference.
std::string ParentOf(std::string_view path) { return platform::PathDir(platform::CleanPath(path)); }

// Makes "entries" a list; true when the file held an "entries" that was
// no list, which a rewrite then loses.
bool NormaliseEntries(json::Value& object) {
  json::Value* entries = object.Find("entries");
  if (entries != nullptr && entries->is_array()) return false;
  object.Set("entries", json::Value::MakeArray());
  return entries != nullptr;
}

// Names the file in errors from the shared host JSON helpers.
constexpr std::string_view kWhat = "Antigravity plugins.json";

}  // namespace

base::Result<std::string> AntigravityPluginsConfigurationPath(platform::Env& env) {
  ASSIGN_OR_RETURN(std::string home, env.HomeDir());
  return platform::JoinPath(home, ".gemini/config/plugins.json");
}

// After normalising, callers may Find("entries") and take items() without a null or type check.
base::Result<json::Value> ReadAntigravityPluginsConfiguration(platform::Env& env) {
  ASSIGN_OR_RETURN(std::string path, AntigravityPluginsConfigurationPath(env));
  ASSIGN_OR_RETURN(HostJSONFile file, ReadHostJSONObject(env, path, kWhat));
  NormaliseEntries(file.object);
  return std::move(file.object);
}

base::Status WriteAntigravityPluginsConfiguration(platform::Env& env, const json::Value& object) {
  ASSIGN_OR_RETURN(std::string path, AntigravityPluginsConfigurationPath(env));
  return WriteHostJSONObject(env, std::move(path), object);
}

// Both paths are cleaned before comparing, so "/h/p/" matches folder "/h/p". include_only must
// hold exactly our one pattern, so an entry with extra patterns is not ours.
bool AntigravityRegistrationMatches(const json::Value& entry, std::string_view folder) {
  const json::Value* path = entry.Find("path");
  const json::Value* include = entry.Find("include_only");
  if (path == nullptr || !path->is_string() || include == nullptr || !include->is_array() ||
      include->size() != 1)
    return false;
  const json::Value& only = include->items()[0];
  return only.is_string() && only.as_string() == IncludeOnly() &&
         platform::CleanPath(path->as_string()) == platform::CleanPath(folder);
}

// This is a substring test: "^name$", "name.*" and any longer name containing the package name all
// count as claims.
bool AntigravityRegistrationClaimsPackage(const json::Value& entry) {
  const json::Value* include = entry.Find("include_only");
  if (include == nullptr || !include->is_array()) return false;
  for (const json::Value& pattern : include->items()) {
    if (pattern.is_string() && pattern.as_string().find(PackageName()) != std::string::npos)
      return true;
  }
  return false;
}

base::Status AddAntigravityRegistration(platform::Env& env, const std::string& staging) {
  const std::string folder = ParentOf(staging);
  ASSIGN_OR_RETURN(std::string path, AntigravityPluginsConfigurationPath(env));
  // The callback returns true to have the file written and false to leave it untouched.
  return EditHostJSONObject(env, path, kWhat, [&](HostJSONFile& file) -> base::Result<bool> {
    // The unreadable "entries" is lost in the rewrite; keep the file.
    file.backup = NormaliseEntries(file.object);
    json::Value* entries = file.object.Find("entries");
    // Our own exact entry is looked for first, because it also claims the package and the next
    // loop would otherwise refuse it.
    for (const json::Value& entry : entries->items()) {
      if (AntigravityRegistrationMatches(entry, folder)) return false;
    }
    // Another entry naming the package would load whatever it points at
    // under our name, or hide ours; the user has to settle that first.
    for (const json::Value& entry : entries->items()) {
      if (AntigravityRegistrationClaimsPackage(entry)) {
        return base::Error(
            "refusing to register the Antigravity plugin over another "
            "plugins.json entry that claims " +
            PackageName());
      }
    }
    // Antigravity reads the folder as its platform writes one.
    json::Value entry = json::Value::MakeOrderedObject();
    // DisplayPath is written rather than the cleaned path; the match test cleans both sides when
    // comparing later.
    entry.Append("path", platform::DisplayPath(folder));
    json::Value include = json::Value::MakeArray();
    include.Push(IncludeOnly());
    entry.Append("include_only", std::move(include));
    entries->Push(std::move(entry));
    return true;
  });
}

base::Status RemoveAntigravityRegistration(platform::Env& env, const std::string& staging,
                                           bool missing_ok) {
  const std::string folder = ParentOf(staging);
  ASSIGN_OR_RETURN(std::string path, AntigravityPluginsConfigurationPath(env));
  return EditHostJSONObject(env, path, kWhat, [&](HostJSONFile& file) -> base::Result<bool> {
    NormaliseEntries(file.object);
    // Find cannot return null here, because NormaliseEntries has just ensured a list.
    std::vector<json::Value>& entries = file.object.Find("entries")->items();
    const size_t before = entries.size();
    // Every matching entry is erased, so duplicates of our registration are removed together.
    std::erase_if(entries, [&](const json::Value& entry) {
      return AntigravityRegistrationMatches(entry, folder);
    });
    if (entries.size() != before) return true;
    // With missing_ok, an absent registration is accepted only when no other entry claims the
    // package; without it, absence is an error, like a modified entry.
    if (missing_ok &&
        std::none_of(entries.begin(), entries.end(), AntigravityRegistrationClaimsPackage))
      return false;
    return base::Error(
        "refusing to remove a modified or missing Antigravity plugin "
        "registration");
  });
}

void ApplyAntigravityEffectiveness(platform::Env& env, Report& report, const ClientAdapter& adapter,
                                   const OwnershipJournal& journal) {
  // Without a known plugin path, nothing is inspected and the report is left as it was.
  base::Result<std::string> plugin = AntigravityPluginPath(env);
  if (!plugin.ok()) return;
  auto repair = [&] {
    report.AddAction({.code = "repair_antigravity_plugin",
                      .message = "Restore the owned Antigravity plugin package.",
                      .host = adapter.id,
                      .target = *plugin,
                      .command = "tervak-mcp clients add " + adapter.id,
                      .ui = ""});
  };
  // A staging path other than the approved plugin path marks every state as conflict and offers a
  // repair.
  if (platform::CleanPath(journal.staging_path) != platform::CleanPath(*plugin)) {
    report.status = std::string(kStatusConflict);
    report.package_state = "conflict";
    report.skill_state = "conflict";
    report.mcp_state = "conflict";
    report.migration_state = "conflict";
    report.message =
        "Antigravity plugin is not installed in the approved global discovery "
        "directory";
    repair();
    return;
  }
  // Antigravity finds the package only through our plugins.json entry.
  base::Result<json::Value> registry = ReadAntigravityPluginsConfiguration(env);
  // An unreadable plugins.json sets only the package state to error.
  if (!registry.ok()) {
    report.status = std::string(kStatusError);
    report.package_state = "error";
    report.message = registry.error().text();
    return;
  }
  const std::vector<json::Value>& entries = registry->Find("entries")->items();
  // When the package is staged but unregistered, skills and MCP are installed yet Antigravity
  // cannot find them.
  if (std::none_of(entries.begin(), entries.end(), [&](const json::Value& entry) {
        return AntigravityRegistrationMatches(entry, ParentOf(*plugin));
      })) {
    report.status = std::string(kStatusManualSetup);
    report.package_state = "staged";
    report.skill_state = "installed";
    report.mcp_state = "installed";
    report.message = "Antigravity plugin is staged but not registered in plugins.json";
    repair();
    return;
  }
  base::Result<std::string> cwd = env.WorkingDir();
  // Without a working directory, no workspace can be checked, so the report stands.
  if (!cwd.ok()) return;
  // A workspace plugin of the same name wins over the global one.
  constexpr std::array<std::string_view, 4> kWorkspaceFolders = {".agents", ".agent", "_agents",
                                                                 "_agent"};
  // The folders are tried in this order, and only the first one holding a plugin.json is reported.
  for (std::string_view name : kWorkspaceFolders) {
    const std::string path =
        platform::JoinPath(platform::JoinPath(*cwd, name), "plugins/tervak/plugin.json");
    if (!env.Stat(path).ok()) continue;
    report.status = std::string(kStatusManualSetup);
    report.skill_state = "shadowed";
    report.mcp_state = "shadowed";
    report.message =
        "global Antigravity plugin is installed but shadowed by " + platform::DisplayPath(path);
    report.AddAction({.code = "resolve_antigravity_shadow",
                      .message = "Remove or align the higher-precedence Antigravity Tervak plugin.",
                      .host = adapter.id,
                      .target = path,
                      .command = "",
                      .ui = ""});
    return;
  }
}

namespace {

// The package of the row's templates (NativeHost::Render).
class AntigravityPlugin final : public NativeHost {
 public:
  base::Status RegisterPackage(const HostCall& call, const std::string& staging) override {
    return AddAntigravityRegistration(call.env, staging);
  }
  base::Status Unregister(const HostCall& call, const std::string& staging,
                          const OwnershipJournal& before) override {
    // Our registration may be gone already: never made by an add that did
    // not finish, dropped by a removal that did not, or removed by the
    // person (--host-removed). Another entry claiming the package still
    // stops the removal.
    return RemoveAntigravityRegistration(call.env, staging,
                                         !before.committed || call.options.host_removed);
  }
  void Inspect(const HostCall& call, Report& report, const OwnershipJournal& journal) override {
    // Only a committed journal is inspected; an add that never finished leaves the report
    // untouched.
    if (journal.committed) ApplyAntigravityEffectiveness(call.env, report, call.adapter, journal);
  }
};

// This is the single instance for the process; AntigravityPluginHost hands out references to it.
AntigravityPlugin antigravity_plugin;

}  // namespace

NativeHost& AntigravityPluginHost() { return antigravity_plugin; }

}  // namespace tervak::clientsetup
