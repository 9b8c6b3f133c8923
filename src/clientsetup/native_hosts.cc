#include "clientsetup/native_hosts.h"

#include <utility>
#include <vector>

#include "atomicfile/atomicfile.h"
#include "base/strings.h"
#include "clientsetup/host_json.h"
#include "clientsetup/native_store.h"
#include "clientsetup/records.h"
#include "clientsetup/registry.h"
#include "json/reader.h"
#include "json/writer.h"
#include "platform/base_directory.h"

namespace tervak::clientsetup {
namespace {

constexpr size_t kPackageFileLimit = 1 << 20;
constexpr std::string_view kMarketplaceWhat = "personal marketplace";
constexpr std::string_view kOwnedPath = "./plugins/tervak";

std::string Parent(std::string_view path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

const json::Value* Member(const json::Value& object, std::string_view key) {
  return object.is_object() ? object.Find(key) : nullptr;
}

bool IsText(const json::Value* v, std::string_view text) {
  return v != nullptr && v->is_string() && v->as_string() == text;
}

bool NamedTervak(const json::Value& entry) {
  return IsText(Member(entry, "name"), kPackageID);
}

// Ours: named "tervak" with source {"source": "local", "path":
// "./plugins/tervak"}. Anything else named "tervak" belongs to someone else.
bool OwnedEntry(const json::Value& entry) {
  if (!NamedTervak(entry)) return false;
  const json::Value* source = Member(entry, "source");
  return source != nullptr && source->is_object() &&
         IsText(source->Find("source"), "local") &&
         IsText(source->Find("path"), kOwnedPath);
}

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

// The plugins list of `object`, or an empty list when it is anything else.
json::Value TakePlugins(json::Value& object) {
  json::Value* plugins = object.Find("plugins");
  if (plugins == nullptr || !plugins->is_array())
    return json::Value::MakeArray();
  return std::move(*plugins);
}

}  // namespace

base::Result<std::string> PersonalMarketplacePath(platform::Env& env) {
  ASSIGN_OR_RETURN(std::string home, env.HomeDir());
  return home + "/.agents/plugins/marketplace.json";
}

base::Status RegisterOpenAIMarketplace(platform::Env& env,
                                       const std::string& staging) {
  ASSIGN_OR_RETURN(std::string own, StagingPath(env, "openai-native"));
  if (platform::CleanPath(staging) != platform::CleanPath(own))
    return base::Error("OpenAI staging path must be the personal plugin path");
  ASSIGN_OR_RETURN(std::string path, PersonalMarketplacePath(env));
  return EditHostJSONObject(
      env, path, kMarketplaceWhat,
      [](HostJSONFile& file) -> base::Result<bool> {
        json::Value& object = file.object;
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
        for (const json::Value& entry : plugins.items()) {
          if (!NamedTervak(entry)) continue;
          if (!OwnedEntry(entry)) {
            return base::Error(
                "personal marketplace contains an unowned conflicting Tervak "
                "entry");
          }
          owned = true;
        }
        if (owned && !changed) return false;
        if (!owned) plugins.Push(NewOwnedEntry());
        object.Set("plugins", std::move(plugins));
        return true;
      });
}

base::Status RemoveOpenAIMarketplaceRegistration(platform::Env& env) {
  ASSIGN_OR_RETURN(std::string path, PersonalMarketplacePath(env));
  return EditHostJSONObject(
      env, path, kMarketplaceWhat,
      [](HostJSONFile& file) -> base::Result<bool> {
        if (!file.present) return false;
        json::Value& object = file.object;
        json::Value plugins = TakePlugins(object);
        json::Value kept = json::Value::MakeArray();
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
        return true;
      });
}

base::Status RemoveOpenAINative(platform::Env& env, Runner& runner) {
  base::Result<std::string> codex = runner.LookPath("codex");
  if (!codex.ok()) {
    return base::Error(
        "remove Tervak in ChatGPT Desktop plugin settings, then rerun cleanup "
        "with --host-removed; host-managed files were preserved");
  }
  CommandOutput out = runner.CombinedOutput(
      *codex, {"plugin", "remove", "tervak@personal", "--json"});
  if (!out.status.ok()) {
    return base::Error("uninstall OpenAI plugin through Codex: " +
                       ConciseCommandError(out.status.error(), out.output));
  }
  return RemoveOpenAIMarketplaceRegistration(env);
}

bool OpenAIPackageUsesExecutable(platform::Env& env,
                                 std::string_view executable) {
  base::Result<std::string> staging = StagingPath(env, "openai-native");
  if (!staging.ok()) return false;
  base::Result<std::string> text =
      env.ReadFileBounded(*staging + "/.mcp.json", kPackageFileLimit);
  if (!text.ok()) return false;
  base::Result<json::Value> v = json::Parse(*text);
  if (!v.ok()) return false;
  std::optional<ServerConfiguration> entry = FindServerConfiguration(*v);
  return entry.has_value() &&
         ConfigurationsMatch(entry->command, {}, executable, {});
}

std::string ClaudeMarketplaceFolder(std::string_view staging) {
  return Parent(Parent(platform::CleanPath(staging)));
}

base::Status WriteClaudeMarketplace(platform::Env& env,
                                    const std::string& staging) {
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
  marketplace.Find("plugins")->Push(std::move(plugin));
  ASSIGN_OR_RETURN(std::string text,
                   json::Write(marketplace, {.indent = true}));
  return atomicfile::Write(
      env,
      ClaudeMarketplaceFolder(staging) + "/.claude-plugin/marketplace.json",
      text + "\n", 0600);
}

base::Status InstallThroughHost(Runner& runner, const std::string& staging,
                                const ClientAdapter& adapter) {
  const bool claude = adapter.id == "claude-code-native";
  if (!claude && adapter.id != "gemini-cli-native") return base::Ok();
  ASSIGN_OR_RETURN(std::string program, ResolveNative(runner, adapter));
  if (claude) {
    CommandOutput added = runner.CombinedOutput(
        program,
        {"plugin", "marketplace", "add", ClaudeMarketplaceFolder(staging)});
    // Registering a second time fails with "already ..."; it is registered.
    if (!added.status.ok() &&
        base::ToLowerASCII(added.output).find("already") == std::string::npos) {
      return base::Error(
          "register Claude marketplace: " +
          ConciseCommandError(added.status.error(), added.output));
    }
  }
  const std::vector<std::string> install =
      claude ? std::vector<std::string>{"plugin", "install",
                                        "tervak@tervak-local", "--scope",
                                        "user"}
             : std::vector<std::string>{"extensions", "install", staging,
                                        "--consent"};
  // The host may ask the person to consent or to trust a folder: the
  // person answers it at the terminal, for as long as they need.
  CommandOutput installed = runner.RunAtTerminal(program, install);
  if (!installed.status.ok()) {
    return base::Error(
        "install " + adapter.name + " through host: " +
        ConciseCommandError(installed.status.error(), installed.output));
  }
  const std::vector<std::string> list =
      claude ? std::vector<std::string>{"plugin", "list"}
             : std::vector<std::string>{"extensions", "list"};
  CommandOutput listed = runner.CombinedOutput(program, list);
  if (listed.status.ok() &&
      base::ToLowerASCII(LineOutput(listed)).find("tervak") !=
          std::string::npos) {
    return base::Ok();
  }
  return base::Error(adapter.name +
                     " installation was not visible during verification");
}

bool HostSaysNotInstalled(std::string_view output) {
  const std::string text = base::ToLowerASCII(output);
  auto has = [&](std::string_view part) {
    return text.find(part) != std::string::npos;
  };
  return has("not installed") || has("not found in installed") ||
         (has("not found") && has("tervak"));
}

}  // namespace tervak::clientsetup
