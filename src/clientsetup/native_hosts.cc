/*
 * Implements the native hosts that install or list the Tervak package in each client, and the free
 * functions they share. ManagedPlugin hosts run the host's own program through a Runner to
 * install, list and uninstall. ClaudePlugin also writes a local marketplace file and registers its
 * folder before installing. PersonalMarketplace edits the user's marketplace JSON, adding or
 * dropping only the entry OwnedEntry recognises, and leaves activation to the person; the
 * journal's transaction stage and an activation receipt track it. The hosts are single file-scope
 * instances, reached through ManagedPluginOf and the accessor functions at the end.
 */
#include "clientsetup/native_hosts.h"

#include <chrono>
#include <optional>
#include <utility>
#include <vector>

#include "atomicfile/atomicfile.h"
#include "base/strings.h"
#include "base/time.h"
#include "clientsetup/activation.h"
#include "clientsetup/host_json.h"
#include "clientsetup/native_store.h"
#include "clientsetup/records.h"
#include "clientsetup/registry.h"
#include "json/reader.h"
#include "json/writer.h"
#include "platform/base_directory.h"
#include "platform/path.h"

namespace tervak::clientsetup {
namespace {

// A cap of 1,048,576 bytes on reading the staged .mcp.json; a larger or unreadable file makes
// OpenAIPackageUsesExecutable return false.
constexpr size_t kPackageFileLimit = 1 << 20;
// The label EditHostJSONObject uses for this file, which is why its parse errors read "parse
// personal marketplace: <cause>".
constexpr std::string_view kMarketplaceWhat = "personal marketplace";
// Used as the owned entry's relative source and as the Claude marketplace plugin's source;
// PersonalPluginPath drops its first two characters, "./", to join "plugins/tervak" under the home
// folder.
constexpr std::string_view kOwnedPath = "./plugins/tervak";

// Yields null for any non-object, so callers can chain lookups on entries of any kind: a string
// entry gives null, and NamedTervak then gives false.
const json::Value* Member(const json::Value& object, std::string_view key) {
  return object.is_object() ? object.Find(key) : nullptr;
}

// A missing member or one that is not a string counts as a mismatch, not as an error.
bool IsText(const json::Value* v, std::string_view text) {
  return v != nullptr && v->is_string() && v->as_string() == text;
}

// Matches on the name alone, whatever the source, so it finds every entry that would clash with
// ours.
bool NamedTervak(const json::Value& entry) { return IsText(Member(entry, "name"), kPackageID); }

// Ours: named "tervak" with source {"source": "local", "path":
// "./plugins/tervak"}. Anything else named "tervak" belongs to someone else.
bool OwnedEntry(const json::Value& entry) {
  if (!NamedTervak(entry)) return false;
  // The source must be an object: an entry whose source is the bare string "./plugins/tervak" is
  // not treated as owned.
  const json::Value* source = Member(entry, "source");
  return source != nullptr && source->is_object() && IsText(source->Find("source"), "local") &&
         IsText(source->Find("path"), kOwnedPath);
}

// Builds exactly the shape OwnedEntry accepts, so an entry appended here is recognised as ours on
// every later run.
json::Value NewOwnedEntry() {
  json::Value source = json::Value::MakeObject();
  source.Set("source", "local");
  source.Set("path", kOwnedPath);
  json::Value policy = json::Value::MakeObject();
  policy.Set("installation", "AVAILABLE");
  policy.Set("authentication", "ON_INSTALL");
  json::Value entry = json::Value::MakeObject();
  entry.Set("name", kPackageID);
  entry.Set("source", std::move(source));
  entry.Set("policy", std::move(policy));
  entry.Set("category", "Productivity");
  return entry;
}

// A host whose own program installs, lists and uninstalls plugins: Claude
// Code and Gemini CLI.
class ManagedPlugin : public NativeHost {
 public:
  // Claude Code's local marketplace folder, which its program registers
  // before it installs from it.
  virtual std::optional<std::string> Marketplace(const std::string& /*staging*/) const {
    // With no folder, InstallThroughHost skips the marketplace registration step; only
    // ClaudePlugin returns one.
    return std::nullopt;
  }
  // Each list is passed after the resolved program path; InstallThroughHost hands InstallArguments
  // the display form of the staging path.
  virtual std::vector<std::string> InstallArguments(const std::string& staging) const = 0;
  virtual std::vector<std::string> ListArguments() const = 0;
  virtual std::vector<std::string> UninstallArguments() const = 0;

  // In non-interactive mode no host program runs at all, since the install may stop for consent at
  // the terminal; the returned text tells the person how to finish.
  base::Result<RegisterStep> Register(const HostCall& call, const std::string& staging) override {
    // The journal already says "in_progress" with the new package's hashes.
    if (call.options.non_interactive) {
      return RegisterStep{.staged = "package staged; run `tervak-mcp clients add " +
                                    call.adapter.id +
                                    "` in an interactive terminal to complete host consent",
                          .stage = ""};
    }
    // Any failure from the install, its marketplace step or its verification is returned as it
    // stands.
    TRY(InstallThroughHost(call.runner, staging, call.adapter));
    return RegisterStep{};
  }
  base::Status Unregister(const HostCall& call, const std::string&,
                          const OwnershipJournal&) override {
    // With host_removed set, no host program is run and removal counts as done.
    if (call.options.host_removed) return base::Ok();
    // Uninstalling needs the host program; without it the step fails rather than leaving the
    // host's cache unknown.
    base::Result<std::string> program = ResolveNative(call.runner, call.adapter);
    if (!program.ok()) {
      return base::Error("host CLI is required to uninstall its managed plugin cache");
    }
    // The combined output is kept so the not-installed wording can be recognised below.
    CommandOutput out = call.runner.CombinedOutput(*program, UninstallArguments());
    // A host that no longer has the package has let go of it already.
    if (!out.status.ok() && !HostSaysNotInstalled(out.output)) {
      return base::Error("uninstall through host: " +
                         ConciseCommandError(out.status.error(), out.output));
    }
    return base::Ok();
  }
  // Only a committed journal is refined here; any other report is left exactly as the caller built
  // it.
  void Inspect(const HostCall& call, Report& report, const OwnershipJournal& journal) override {
    if (journal.committed) InspectHostManagedPackage(call.runner, report, call.adapter);
  }
};

class ClaudePlugin final : public ManagedPlugin {
 public:
  // Two folders above the staging path, e.g. /root/claude-marketplace/plugins/tervak gives
  // /root/claude-marketplace.
  std::optional<std::string> Marketplace(const std::string& staging) const override {
    return ClaudeMarketplaceFolder(staging);
  }
  std::vector<std::string> InstallArguments(const std::string&) const override {
    // Names the plugin "tervak" in the marketplace "tervak-local", the two names
    // WriteClaudeMarketplace writes; the staging path is not needed here.
    return {"plugin", "install", "tervak@tervak-local", "--scope", "user"};
  }
  std::vector<std::string> ListArguments() const override { return {"plugin", "list"}; }
  std::vector<std::string> UninstallArguments() const override {
    return {"plugin", "uninstall", "tervak@tervak-local", "--scope", "user"};
  }

  // The only folder listed is the marketplace's .claude-plugin folder, the one Render below writes
  // into.
  base::Result<std::vector<std::string>> WrittenFolders(platform::Env&,
                                                        const std::string& staging) override {
    return std::vector<std::string>{
        platform::JoinPath(ClaudeMarketplaceFolder(staging), ".claude-plugin")};
  }
  // The base package is rendered first, so a failure there writes no marketplace file; the digests
  // returned are the base render's only.
  base::Result<FileDigests> Render(const HostCall& call, const std::string& staging,
                                   OwnershipJournal& journal, FileDigests* written,
                                   const RecordFiles& record) override {
    ASSIGN_OR_RETURN(FileDigests digests,
                     NativeHost::Render(call, staging, journal, written, record));
    TRY(WriteClaudeMarketplace(call.env, staging));
    return digests;
  }
};

class GeminiExtension final : public ManagedPlugin {
 public:
  // The staged folder itself is what the host installs, with --consent appended; uninstalling
  // needs only the name.
  std::vector<std::string> InstallArguments(const std::string& staging) const override {
    return {"extensions", "install", staging, "--consent"};
  }
  std::vector<std::string> ListArguments() const override { return {"extensions", "list"}; }
  std::vector<std::string> UninstallArguments() const override {
    return {"extensions", "uninstall", "tervak"};
  }
};

// ChatGPT Desktop and Codex: the package listed in the personal
// marketplace, installed by the person in the app and confirmed by its
// activation receipt.
class PersonalMarketplace final : public NativeHost {
 public:
  // ChatGPT Desktop has no program to find; its package is prepared anyway.
  bool NeedsDetectedHost() const override { return false; }
  // Current only when the staging path resolves and its .mcp.json launches the running executable;
  // any failure along the way reads as not current.
  bool PackageCurrent(const HostCall& call) override {
    base::Result<std::string> staging = StagingPath(call.env, call.adapter.id);
    return staging.ok() && OpenAIPackageUsesExecutable(call.env, *staging, call.executable);
  }
  // Resumes only a staged package of this same version that still waits for activation and
  // launches this executable; otherwise the empty optional means there is nothing to resume.
  base::Result<std::optional<std::string>> Resume(const HostCall& call, const Report& report,
                                                  const OwnershipJournal& journal,
                                                  const std::string& staging) override {
    if (report.package_state != "staged" || journal.runtime_version != call.version ||
        journal.transaction_stage != "pending_native_activation" ||
        !OpenAIPackageUsesExecutable(call.env, staging, call.executable)) {
      return std::optional<std::string>();
    }
    // Registering again writes nothing when the owned entry and the other members are already
    // present, so a resume leaves an unchanged marketplace as it was.
    TRY(RegisterOpenAIMarketplace(call.env, staging));
    return std::optional<std::string>(
        "Plugin already prepared; activation remains pending. Ask ChatGPT: "
        "List my open Tervak plugin instances. Then reopen this installer to "
        "verify the connection.");
  }
  base::Result<FileDigests> Render(const HostCall& call, const std::string& staging,
                                   OwnershipJournal& journal, FileDigests* written,
                                   const RecordFiles&) override {
    // Passes the journal's activation nonce, the same value Inspect later compares with the
    // receipt's nonce.
    return clientsetup::Render(call.env, call.adapter.id, staging, call.executable, call.version,
                               journal.activation_nonce, written);
  }
  base::Result<RegisterStep> Register(const HostCall& call, const std::string& staging) override {
    TRY(RegisterOpenAIMarketplace(call.env, staging));
    // The stage "pending_native_activation" set here is what Resume and Inspect test for.
    return RegisterStep{.staged =
                            "Plugin prepared. In ChatGPT Desktop, open Plugins, select the "
                            "personal catalogue and install Tervak. Ask: List my open Tervak "
                            "plugin instances. Then reopen this installer to verify the "
                            "connection. Remove Tervak through the app plugin settings "
                            "whenever desired.",
                        .stage = "pending_native_activation"};
  }
  base::Status Unregister(const HostCall& call, const std::string&,
                          const OwnershipJournal&) override {
    // With host_removed set, only the marketplace entry is dropped; otherwise the host program
    // must uninstall first, and RemoveOpenAINative drops the entry afterwards.
    return call.options.host_removed ? RemoveOpenAIMarketplaceRegistration(call.env)
                                     : RemoveOpenAINative(call.env, call.runner);
  }
  // Chooses among three states: activation confirmed (committed), waiting for the person to
  // activate, or an add that stopped earlier.
  void Inspect(const HostCall& call, Report& r, const OwnershipJournal& journal) override {
    const ClientAdapter& adapter = call.adapter;
    auto action = [&](std::string code, std::string message, std::string target,
                      std::string command) {
      r.AddAction(NativeAction(adapter.id, std::move(code), std::move(message), std::move(target),
                               std::move(command)));
    };
    const std::string confirm = "tervak-mcp clients confirm chatgpt --native-active";
    if (journal.committed) {
      // A committed report starts as installed but unverified; only a matching receipt below
      // upgrades the connection state.
      r.skill_state = r.mcp_state = "installed";
      r.connection_state = "unverified";
      r.message =
          "plugin activation was previously confirmed; current host "
          "installation and connection are not observable";
      base::Result<Receipt> receipt = ReadReceipt(call.env, adapter.id);
      // A failed receipt read becomes the error of `seen`, so one ok check below covers both a
      // missing receipt and an unparsable time.
      base::Result<base::TimePoint> seen = receipt.ok()
                                               ? base::ParseRFC3339(receipt->observed_at)
                                               : base::Result<base::TimePoint>(receipt.error());
      // The receipt counts only when both its nonce and package hash match the journal, so a
      // receipt left from an earlier package leaves the connection unverified.
      if (seen.ok() && receipt->activation_nonce == journal.activation_nonce &&
          receipt->package_hash == journal.package_hash) {
        r.last_verified_at = *seen;
        r.connection_state = "previously_verified";
        r.message += "; last successful tool call: " +
                     base::FormatRFC3339(std::chrono::floor<std::chrono::seconds>(*seen));
      }
      action("verify_chatgpt_connection",
             "Ask ChatGPT: List my open Tervak plugin instances. Reopen the "
             "installer to verify.",
             journal.staging_path, confirm);
    } else if (journal.transaction_stage == "pending_native_activation") {
      action("activate_chatgpt_plugin",
             "Install and enable the staged Tervak plugin, then invoke one "
             "Tervak MCP tool in ChatGPT Desktop.",
             journal.staging_path, confirm);
    } else {
      // An add that failed before the package was listed for ChatGPT: the
      // journal says how far it got, and adding again goes on.
      action("recover_native", "Recover the incomplete Tervak integration transaction.", "",
             "tervak-mcp clients recover " + adapter.id);
    }
  }
};

// One instance of each host for the whole program; ManagedPluginOf and the accessors at the end
// hand out these same objects.
ClaudePlugin claude_plugin;
GeminiExtension gemini_extension;
PersonalMarketplace personal_marketplace;

// Any native host kind other than the two managed ones gives null, which InstallThroughHost treats
// as nothing to do and InspectHostManagedPackage as nothing to change.
const ManagedPlugin* ManagedPluginOf(const ClientAdapter& adapter) {
  switch (adapter.native.host) {
    case NativeHostKind::kClaudePlugin:
      return &claude_plugin;
    case NativeHostKind::kGeminiExtension:
      return &gemini_extension;
    default:
      return nullptr;
  }
}

// The plugins list of `object`, or an empty list when it is anything else.
json::Value TakePlugins(json::Value& object) {
  // The list is moved out of `object`, so the caller must Set "plugins" back; a missing or
  // non-array value such as "oops" is replaced by an empty list.
  json::Value* plugins = object.Find("plugins");
  if (plugins == nullptr || !plugins->is_array()) return json::Value::MakeArray();
  return std::move(*plugins);
}

}  // namespace

base::Result<std::string> PersonalMarketplacePath(platform::Env& env) {
  ASSIGN_OR_RETURN(std::string home, env.HomeDir());
  return platform::JoinPath(home, ".agents/plugins/marketplace.json");
}

base::Result<std::string> PersonalPluginPath(platform::Env& env) {
  ASSIGN_OR_RETURN(std::string home, env.HomeDir());
  // The owned entry's source path is relative to the home folder.
  return platform::JoinPath(home, kOwnedPath.substr(2));
}

base::Status RegisterOpenAIMarketplace(platform::Env& env, const std::string& staging) {
  ASSIGN_OR_RETURN(std::string own, PersonalPluginPath(env));
  // Both sides are cleaned before comparing, so "/home/u/plugins/tervak/" passes as well.
  if (platform::CleanPath(staging) != platform::CleanPath(own))
    return base::Error("OpenAI staging path must be the personal plugin path");
  ASSIGN_OR_RETURN(std::string path, PersonalMarketplacePath(env));
  return EditHostJSONObject(env, path, kMarketplaceWhat,
                            [](HostJSONFile& file) -> base::Result<bool> {
                              json::Value& object = file.object;
                              // A missing file counts as changed, so it is written even though
                              // nothing else would differ.
                              bool changed = !file.present;
                              // A new file's members, for any the user's file lacks.
                              if (object.Find("name") == nullptr) {
                                object.Set("name", "personal");
                                changed = true;
                              }
                              if (object.Find("interface") == nullptr) {
                                changed = true;
                                json::Value interface = json::Value::MakeObject();
                                interface.Set("displayName", "Personal");
                                object.Set("interface", std::move(interface));
                              }
                              json::Value plugins = TakePlugins(object);
                              bool owned = false;
                              // Every entry named tervak is checked; a single unowned one fails
                              // the whole edit before anything is written, while duplicate owned
                              // ones are left as they are and nothing is appended.
                              for (const json::Value& entry : plugins.items()) {
                                if (!NamedTervak(entry)) continue;
                                if (!OwnedEntry(entry)) {
                                  return base::Error(
                                      "personal marketplace contains an unowned conflicting Tervak "
                                      "entry");
                                }
                                owned = true;
                              }
                              // Returning false reports no change, so registering twice leaves the
                              // file byte for byte the same.
                              if (owned && !changed) return false;
                              if (!owned) plugins.Push(NewOwnedEntry());
                              object.Set("plugins", std::move(plugins));
                              return true;
                            });
}

base::Status RemoveOpenAIMarketplaceRegistration(platform::Env& env) {
  ASSIGN_OR_RETURN(std::string path, PersonalMarketplacePath(env));
  return EditHostJSONObject(env, path, kMarketplaceWhat,
                            [](HostJSONFile& file) -> base::Result<bool> {
                              // Returning false for a missing file means removal creates no file.
                              if (!file.present) return false;
                              json::Value& object = file.object;
                              json::Value plugins = TakePlugins(object);
                              json::Value kept = json::Value::MakeArray();
                              // Every owned tervak entry is dropped and all other entries keep
                              // their order; an unowned tervak entry stops the edit with nothing
                              // written.
                              for (json::Value& entry : plugins.items()) {
                                if (NamedTervak(entry)) {
                                  if (!OwnedEntry(entry)) {
                                    return base::Error(
                                        "refusing to remove a conflicting unowned Tervak "
                                        "marketplace entry");
                                  }
                                  continue;
                                }
                                kept.Push(std::move(entry));
                              }
                              object.Set("plugins", std::move(kept));
                              // Reported as changed even when no entry was dropped, so the list is
                              // always written back as an array.
                              return true;
                            });
}

base::Status RemoveOpenAINative(platform::Env& env, Runner& runner) {
  // Uninstalling needs the codex program on PATH; without it the error tells the person to remove
  // the plugin in the app, and the marketplace entry stays.
  base::Result<std::string> codex = runner.LookPath("codex");
  if (!codex.ok()) {
    return base::Error(
        "remove Tervak in ChatGPT Desktop plugin settings, then rerun cleanup "
        "with --host-removed; host-managed files were preserved");
  }
  CommandOutput out =
      runner.CombinedOutput(*codex, {"plugin", "remove", "tervak@personal", "--json"});
  // A failed host uninstall also keeps the marketplace entry, so the package stays listed until
  // the host has let go of it.
  if (!out.status.ok()) {
    return base::Error("uninstall OpenAI plugin through Codex: " +
                       ConciseCommandError(out.status.error(), out.output));
  }
  return RemoveOpenAIMarketplaceRegistration(env);
}

bool OpenAIPackageUsesExecutable(platform::Env& env, const std::string& staging,
                                 std::string_view executable) {
  base::Result<std::string> text =
      env.ReadFileBounded(platform::JoinPath(staging, ".mcp.json"), kPackageFileLimit);
  // A missing or oversized file and invalid JSON each give false, never an error.
  if (!text.ok()) return false;
  base::Result<json::Value> v = json::Parse(*text);
  if (!v.ok()) return false;
  std::optional<ServerConfiguration> entry = FindServerConfiguration(*v);
  // Only the command is compared, with empty argument lists on both sides; a path with a "./"
  // segment such as /opt/tervak/./tervak-mcp also matches.
  return entry.has_value() && ConfigurationsMatch(entry->command, {}, executable, {});
}

std::string ClaudeMarketplaceFolder(std::string_view staging) {
  // The path is cleaned before the two parent steps, so the folder is taken from the normalised
  // path.
  return platform::PathDir(platform::PathDir(platform::CleanPath(staging)));
}

// The whole file is replaced, so any earlier contents of marketplace.json are discarded.
base::Status WriteClaudeMarketplace(platform::Env& env, const std::string& staging) {
  json::Value owner = json::Value::MakeObject();
  owner.Set("name", "Tervak");
  json::Value plugin = json::Value::MakeObject();
  plugin.Set("name", kPackageID);
  plugin.Set("source", kOwnedPath);
  plugin.Set("description", "Native Tervak integration");
  json::Value marketplace = json::Value::MakeObject();
  marketplace.Set("name", "tervak-local");
  marketplace.Set("owner", std::move(owner));
  marketplace.Set("plugins", json::Value::MakeArray({}));
  // The plugins array is created empty and the single entry is pushed into it through the object,
  // giving a one-entry list.
  marketplace.Find("plugins")->Push(std::move(plugin));
  ASSIGN_OR_RETURN(std::string text, json::Write(marketplace, {.indent = true}));
  // Written atomically with mode 0600 and a trailing newline.
  return atomicfile::Write(
      env, platform::JoinPath(ClaudeMarketplaceFolder(staging), ".claude-plugin/marketplace.json"),
      text + "\n", 0600);
}

base::Status InstallThroughHost(Runner& runner, const std::string& staging,
                                const ClientAdapter& adapter) {
  const ManagedPlugin* plugin = ManagedPluginOf(adapter);
  // Hosts without a managed plugin succeed without running any program.
  if (plugin == nullptr) return base::Ok();
  // A failed program search is returned unchanged, e.g. "file does not exist" when the host is not
  // on PATH.
  ASSIGN_OR_RETURN(std::string program, ResolveNative(runner, adapter));
  if (std::optional<std::string> folder = plugin->Marketplace(staging)) {
    CommandOutput added = runner.CombinedOutput(
        program, {"plugin", "marketplace", "add", platform::DisplayPath(*folder)});
    // Registering a second time fails with "already ..."; it is registered.
    if (!added.status.ok() &&
        base::ToLowerASCII(added.output).find("already") == std::string::npos) {
      return base::Error("register Claude marketplace: " +
                         ConciseCommandError(added.status.error(), added.output));
    }
  }
  // The host may ask the person to consent or to trust a folder: the
  // person answers it at the terminal, for as long as they need.
  CommandOutput installed =
      runner.RunAtTerminal(program, plugin->InstallArguments(platform::DisplayPath(staging)));
  if (!installed.status.ok()) {
    return base::Error("install " + adapter.name + " through host: " +
                       ConciseCommandError(installed.status.error(), installed.output));
  }
  // Verification requires the list command to succeed and its output to contain "tervak" in any
  // case; a failed list is reported as an installation that was not visible.
  CommandOutput listed = runner.CombinedOutput(program, plugin->ListArguments());
  if (listed.status.ok() &&
      base::ToLowerASCII(LineOutput(listed)).find("tervak") != std::string::npos) {
    return base::Ok();
  }
  return base::Error(adapter.name + " installation was not visible during verification");
}

void InspectHostManagedPackage(Runner& runner, Report& r, const ClientAdapter& adapter) {
  const ManagedPlugin* plugin = ManagedPluginOf(adapter);
  if (plugin == nullptr) return;
  // Each action targets the adapter id; every code except enable_native_package offers re-running
  // the add command.
  auto action = [&](std::string code, std::string message) {
    // Enabling is done in the host; no command of ours does it.
    std::string command =
        code == "enable_native_package" ? "" : "tervak-mcp clients add " + adapter.id;
    r.AddAction(NativeAction(adapter.id, std::move(code), std::move(message), adapter.id,
                             std::move(command)));
  };
  auto staged = [&](std::string message) {
    r.status = std::string(kStatusManualSetup);
    r.package_state = "staged";
    r.skill_state = r.mcp_state = "installed";
    r.message = std::move(message);
  };
  // Without the host program the package can only be reported as staged, with a request to verify
  // it by hand.
  base::Result<std::string> program = ResolveNative(runner, adapter);
  if (!program.ok()) {
    staged(
        "package source is staged but the host CLI is unavailable for "
        "verification");
    action("verify_native_package",
           "Install and verify the staged Tervak package through the host "
           "CLI.");
    return;
  }
  CommandOutput out = runner.CombinedOutput(*program, plugin->ListArguments());
  // A failed list marks the report as an error carrying the command's message, with no action
  // added.
  if (!out.status.ok()) {
    r.status = std::string(kStatusError);
    r.package_state = "error";
    r.message = ConciseCommandError(out.status.error(), out.output);
    return;
  }
  const std::string lower = base::ToLowerASCII(LineOutput(out));
  // No "tervak" anywhere in the lowercased list output means the host has not installed it.
  if (lower.find("tervak") == std::string::npos) {
    staged("package source is staged but is not installed in the host");
    action("install_native_package", "Install the staged Tervak package through the host CLI.");
    return;
  }
  // Listed and not disabled leaves the report as the caller built it.
  if (lower.find("disabled") != std::string::npos) {
    r.status = std::string(kStatusManualSetup);
    r.package_state = "disabled";
    r.skill_state = "installed";
    r.mcp_state = "disabled";
    r.message = "native Tervak package is installed but disabled";
    action("enable_native_package", "Enable Tervak in the host and restart it.");
  }
}

bool HostSaysNotInstalled(std::string_view output) {
  // Matching is case-insensitive; a bare "not found" counts only when "tervak" also appears, e.g.
  // `Extension "tervak" not found` is true but a "not found" without the name is false.
  const std::string text = base::ToLowerASCII(output);
  auto has = [&](std::string_view part) { return text.find(part) != std::string::npos; };
  return has("not installed") || has("not found in installed") ||
         (has("not found") && has("tervak"));
}

// The three accessors return references to the file-scope instances, so every caller shares the
// same host objects.
NativeHost& PersonalMarketplaceHost() { return personal_marketplace; }
NativeHost& ClaudePluginHost() { return claude_plugin; }
NativeHost& GeminiExtensionHost() { return gemini_extension; }

}  // namespace tervak::clientsetup
