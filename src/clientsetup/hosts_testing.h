// clientsetup/hosts_testing: small stateful models of the AI clients'
// command-line programs (codex, claude, gemini, copilot) for the fake
// runner: `mcp add/get/list/remove` answered in each program's own output
// format, the plugin commands of codex, claude and gemini, with injectable
// faults; and a Runner that answers from the models directly.
#ifndef TERVAK_CLIENTSETUP_HOSTS_TESTING_H_
#define TERVAK_CLIENTSETUP_HOSTS_TESTING_H_

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/strings.h"
#include "clientsetup/records.h"
#include "clientsetup/runner.h"
#include "json/reader.h"
#include "json/value.h"
#include "json/writer.h"
#include "platform/env_testing.h"

namespace tervak::clientsetup::testing {

enum class HostKind { kCodex, kClaude, kGemini, kCopilot };

class HostModel {
 public:
  explicit HostModel(HostKind kind) : kind_(kind) {}

  // The MCP entries the program holds, by name.
  std::map<std::string, ServerConfiguration> entries;
  // The n-th call (1-based) fails: exit status 1 and `fault_text` on
  // standard error. 0: none.
  int fail_call = 0;
  std::string fault_text = "internal error: configuration store is locked";
  // `mcp remove` reports success but leaves the entry in place.
  bool remove_keeps_entry = false;
  // Calls answered so far.
  int calls = 0;

  // Plugins: claude's registered marketplace folders, and the installed
  // plugins of each program ("tervak@tervak-local", "tervak",
  // "tervak@personal") with whether they are enabled.
  std::set<std::string> marketplaces;
  std::map<std::string, bool> plugins;
  // A plugin install reports success but installs nothing.
  bool install_is_invisible = false;
  // Folders handed to `extensions install` / `plugin marketplace add`.
  std::vector<std::string> installed_from;

  // Installs the program as an executable file at `path` in `env` and
  // answers its calls there. The model must outlive the env's use.
  void Install(platform::testing::MemEnv& env, const std::string& path) {
    env.AddFile(path, "#!/bin/sh\n", 0755);
    env.runner().Handle(path, [this](const platform::Command& c) {
      return base::Result<platform::CommandResult>(Answer(c.args));
    });
  }

  platform::CommandResult Answer(const std::vector<std::string>& args) {
    using platform::testing::Exited;
    if (++calls == fail_call) return Exited(1, "", fault_text + "\n");
    if (!args.empty() && (args[0] == "plugin" || args[0] == "extensions"))
      return AnswerPlugin(args);
    if (args.size() < 2 || args[0] != "mcp") return Exited(2, "", "error: unknown command\n");
    const std::string& sub = args[1];
    // Positional words, with the value-taking flags skipped; the words after
    // "--" form the launched command.
    std::vector<std::string> words, launch;
    bool after_dashes = false;
    for (size_t i = 2; i < args.size(); ++i) {
      if (after_dashes) {
        launch.push_back(args[i]);
      } else if (args[i] == "--") {
        after_dashes = true;
      } else if (args[i] == "--transport" || args[i] == "--scope") {
        ++i;
      } else if (args[i] != "--json") {
        words.push_back(args[i]);
      }
    }
    if (sub == "add") {
      if (kind_ == HostKind::kGemini && words.size() >= 2) {
        launch.assign(words.begin() + 1, words.end());
        words.resize(1);
      }
      if (words.size() != 1 || launch.empty()) return Exited(2, "", "error: bad add\n");
      entries[words[0]] = {launch[0], {launch.begin() + 1, launch.end()}};
      return Exited(0, "Added MCP server " + words[0] + "\n");
    }
    if (sub == "remove") {
      if (words.size() != 1) return Exited(2, "", "error: bad remove\n");
      if (!entries.contains(words[0])) return Exited(1, "", NotFound(words[0]));
      if (!remove_keeps_entry) entries.erase(words[0]);
      return Exited(0, "Removed MCP server " + words[0] + "\n");
    }
    if (sub == "get" && kind_ != HostKind::kGemini) {
      if (words.size() != 1) return Exited(2, "", "error: bad get\n");
      auto it = entries.find(words[0]);
      if (it == entries.end()) return Exited(1, "", NotFound(words[0]));
      return Exited(0, Show(it->first, it->second));
    }
    // Gemini CLI prints its list on standard error.
    if (sub == "list") {
      return kind_ == HostKind::kGemini ? Exited(0, "", List()) : Exited(0, List());
    }
    return Exited(2, "", "error: unknown command " + sub + "\n");
  }

  // The model's state as JSON and back, so that a model outlives a
  // process that a test stops half way.
  std::string Save() const {
    json::Value o = json::Value::MakeObject();
    json::Value e = json::Value::MakeObject();
    for (const auto& [name, c] : entries) {
      json::Value one = json::Value::MakeObject();
      one.Set("command", c.command);
      one.Set("args", Args(c.args));
      e.Set(name, std::move(one));
    }
    o.Set("entries", std::move(e));
    o.Set("marketplaces", Args({marketplaces.begin(), marketplaces.end()}));
    json::Value p = json::Value::MakeObject();
    for (const auto& [name, enabled] : plugins) p.Set(name, enabled);
    o.Set("plugins", std::move(p));
    o.Set("installedFrom", Args(installed_from));
    o.Set("calls", calls);
    return json::Write(o, {}).value();
  }
  void Load(std::string_view text) {
    base::Result<json::Value> v = json::Parse(text);
    if (!v.ok() || !v->is_object()) return;
    auto strings = [](const json::Value* list) {
      std::vector<std::string> out;
      if (list != nullptr && list->is_array())
        for (const json::Value& s : list->items()) out.emplace_back(s.as_string());
      return out;
    };
    entries.clear();
    if (const json::Value* e = v->Find("entries"); e && e->is_object()) {
      for (const auto& m : e->members()) {
        entries[m.key] = {std::string(m.value.Find("command")->as_string()),
                          strings(m.value.Find("args"))};
      }
    }
    std::vector<std::string> ms = strings(v->Find("marketplaces"));
    marketplaces = {ms.begin(), ms.end()};
    plugins.clear();
    if (const json::Value* p = v->Find("plugins"); p && p->is_object()) {
      for (const auto& m : p->members()) plugins[m.key] = m.value.as_bool();
    }
    installed_from = strings(v->Find("installedFrom"));
    if (const json::Value* c = v->Find("calls")) calls = int(*c->ToInt64());
  }

 private:
  platform::CommandResult AnswerPlugin(const std::vector<std::string>& args) {
    using platform::testing::Exited;
    std::vector<std::string> words;
    for (size_t i = 1; i < args.size(); ++i) {
      if (args[i] == "--scope") {
        ++i;
      } else if (!args[i].starts_with("--")) {
        words.push_back(args[i]);
      }
    }
    const std::string sub = words.empty() ? "" : words[0];
    auto uninstall = [&](const std::string& name) {
      if (!plugins.erase(name)) return Exited(1, "", "Plugin \"" + name + "\" is not installed\n");
      return Exited(0, "Uninstalled " + name + "\n");
    };
    if (kind_ == HostKind::kClaude && args[0] == "plugin") {
      if (sub == "marketplace" && words.size() == 3 && words[1] == "add") {
        if (!marketplaces.insert(words[2]).second) {
          return Exited(1, "", "Marketplace 'tervak-local' is ALREADY installed\n");
        }
        installed_from.push_back(words[2]);
        return Exited(0, "Successfully added marketplace: tervak-local\n");
      }
      if (sub == "install" && words.size() == 2) {
        if (marketplaces.empty()) return Exited(1, "", "Marketplace \"tervak-local\" not found\n");
        if (!install_is_invisible) plugins[words[1]] = true;
        return Exited(0, "Installed " + words[1] + "\n");
      }
      if (sub == "uninstall" && words.size() == 2) return uninstall(words[1]);
      if (sub == "list") {
        if (plugins.empty()) return Exited(0, "No plugins installed.\n");
        std::string out = "Installed plugins:\n\n";
        for (const auto& [name, enabled] : plugins) {
          out += "  > " + name +
                 "\n    Scope: user\n    Status: " + (enabled ? "enabled" : "disabled") + "\n\n";
        }
        return Exited(0, out);
      }
    }
    if (kind_ == HostKind::kGemini && args[0] == "extensions") {
      if (sub == "install" && words.size() == 2) {
        installed_from.push_back(words[1]);
        if (!install_is_invisible) plugins["tervak"] = true;
        return Exited(0,
                      "Extension \"tervak\" installed successfully and "
                      "enabled.\n");
      }
      if (sub == "uninstall" && words.size() == 2) return uninstall(words[1]);
      // Its list goes to standard error, as that of `mcp list`.
      if (sub == "list") {
        if (plugins.empty()) return Exited(0, "", "No extensions installed.\n");
        std::string out;
        for (const auto& [name, enabled] : plugins) {
          out += std::string(enabled ? "\u2713 " : "\u2717 ") + name + " (1.0.11)" +
                 (enabled ? "" : " [disabled]") + "\n Path: /home/u/.gemini/extensions/" + name +
                 "\n";
        }
        return Exited(0, "", out);
      }
    }
    if (kind_ == HostKind::kCodex && args[0] == "plugin" && sub == "remove" && words.size() == 2) {
      if (!plugins.erase(words[1])) return Exited(1, "{\"error\":\"plugin not installed\"}\n");
      return Exited(0, "{\"removed\":\"" + words[1] + "\"}\n");
    }
    return Exited(2, "", "error: unknown command\n");
  }

  std::string NotFound(const std::string& name) const {
    switch (kind_) {
      case HostKind::kCodex:
        return "Error: No MCP server named '" + name + "' found.\n";
      case HostKind::kClaude:
        return "No MCP server found with name: " + name + "\n";
      case HostKind::kGemini:
        return "Server \"" + name + "\" not found in user settings.\n";
      case HostKind::kCopilot:
        return "Error: Server \"" + name + "\" not found\n";
    }
    return "";
  }

  static json::Value Args(const std::vector<std::string>& args) {
    json::Value a = json::Value::MakeArray();
    for (const std::string& s : args) a.Push(s);
    return a;
  }

  std::string Show(const std::string& name, const ServerConfiguration& c) const {
    if (kind_ == HostKind::kClaude) {
      return name +
             ":\n  Scope: User config (available in all your projects)\n  "
             "Status: ✓ Connected\n"
             "  Type: stdio\n  Command: " +
             c.command + "\n  Args: " + base::Join(c.args, " ") +
             "\n  Environment:\n\nTo remove this server, run: claude mcp "
             "remove \"" +
             name + "\" -s user\n";
    }
    json::Value o = json::Value::MakeOrderedObject();
    o.Append("name", name);
    if (kind_ == HostKind::kCodex) {
      json::Value transport = json::Value::MakeOrderedObject();
      transport.Append("type", "stdio");
      transport.Append("command", c.command);
      transport.Append("args", Args(c.args));
      transport.Append("env", nullptr);
      o.Append("enabled", true);
      o.Append("transport", std::move(transport));
    } else {
      o.Append("type", "local");
      o.Append("command", c.command);
      o.Append("args", Args(c.args));
    }
    return json::Write(o, {.indent = true}).value() + "\n";
  }

  std::string List() const {
    if (entries.empty()) {
      return kind_ == HostKind::kGemini ? "No MCP servers configured.\n"
                                        : "No MCP servers configured yet.\n";
    }
    std::string out = kind_ == HostKind::kGemini ? "Configured MCP servers:\n\n" : "";
    for (const auto& [name, c] : entries) {
      std::string line = c.command;
      for (const std::string& a : c.args) line += " " + a;
      out += kind_ == HostKind::kGemini ? "✓ " + name + ": " + line + " (stdio) - Connected\n"
                                        : name + ": " + line + "\n";
    }
    return out;
  }

  HostKind kind_;
};

// A Runner over host models, without a process or an Env: each program name
// ("codex", "claude", "gemini") is found at /usr/bin/<name> and answered by
// its model. With a state folder, each model's state is kept in
// <folder>/<name>.json between calls, so that it survives a child process
// that a test forks and stops.
class ModelRunner final : public Runner {
 public:
  explicit ModelRunner(std::string state_dir = "") : state_dir_(std::move(state_dir)) {}

  HostModel& Add(const std::string& name, HostKind kind) {
    auto& slot = models_[name];
    slot = std::make_unique<HostModel>(kind);
    return *slot;
  }
  HostModel& Model(const std::string& name) {
    HostModel& m = *models_.at(name);
    LoadState(name, m);
    return m;
  }
  // Writes a model's state to its file after a test changed it.
  void Store(const std::string& name) { SaveState(name, *models_.at(name)); }

  std::vector<std::string> lines;  // "name arg1 arg2 ..." of every call
  // The lines of the calls run at the terminal (also in `lines`).
  std::vector<std::string> terminal_lines;

  CommandOutput CombinedOutput(const std::string& path,
                               const std::vector<std::string>& args) override {
    return Call(path, args, false);
  }
  // Answered by the model as a person at the terminal would see it: the
  // output is not kept.
  CommandOutput RunAtTerminal(const std::string& path,
                              const std::vector<std::string>& args) override {
    return Call(path, args, true);
  }
  base::Result<std::string> LookPath(const std::string& file) override {
    if (models_.contains(file)) return "/usr/bin/" + file;
    return base::Error("file does not exist");
  }

 private:
  CommandOutput Call(const std::string& path, const std::vector<std::string>& args, bool terminal) {
    std::string line = path;
    for (const std::string& a : args) line += " " + a;
    lines.push_back(line);
    if (terminal) terminal_lines.push_back(line);
    const std::string name = path.substr(path.rfind('/') + 1);
    auto it = models_.find(name);
    if (!path.starts_with("/usr/bin/") || it == models_.end())
      return {"", base::Error("start " + path + ": no such file or directory")};
    LoadState(name, *it->second);
    platform::CommandResult r = it->second->Answer(args);
    SaveState(name, *it->second);
    if (terminal) {
      if (r.exit_code == 0) return {"", base::Ok()};
      return {"", base::Error("exit status " + std::to_string(r.exit_code))};
    }
    if (r.exit_code == 0) return {std::move(r.out), base::Ok(), std::move(r.err)};
    return {r.out + r.err, base::Error("exit status " + std::to_string(r.exit_code))};
  }

  std::string StatePath(const std::string& name) const { return state_dir_ + "/" + name + ".json"; }
  void LoadState(const std::string& name, HostModel& m) {
    if (state_dir_.empty()) return;
    base::Result<std::string> text =
        platform::Env::Default().ReadFileBounded(StatePath(name), 1 << 20);
    if (text.ok()) m.Load(*text);
  }
  void SaveState(const std::string& name, const HostModel& m) {
    if (state_dir_.empty()) return;
    std::string text = m.Save();
    (void)platform::Env::Default().RemoveFile(StatePath(name));
    base::Result<std::unique_ptr<platform::WritableFile>> created =
        platform::Env::Default().CreateExclusive(StatePath(name), 0600);
    if (!created.ok()) return;
    (void)(*created)->Append(text);
    (void)(*created)->Close();
  }

  std::string state_dir_;
  std::map<std::string, std::unique_ptr<HostModel>> models_;
};

}  // namespace tervak::clientsetup::testing

#endif  // TERVAK_CLIENTSETUP_HOSTS_TESTING_H_
