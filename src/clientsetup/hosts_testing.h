// clientsetup/hosts_testing: small stateful models of the AI clients'
// command-line programs (codex, claude, gemini, copilot) for the fake
// runner: `mcp add/get/list/remove` answered in each program's own output
// format, with injectable faults.
#ifndef TERVAK_CLIENTSETUP_HOSTS_TESTING_H_
#define TERVAK_CLIENTSETUP_HOSTS_TESTING_H_

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/strings.h"
#include "clientsetup/records.h"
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
    if (args.size() < 2 || args[0] != "mcp")
      return Exited(2, "", "error: unknown command\n");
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
      if (words.size() != 1 || launch.empty())
        return Exited(2, "", "error: bad add\n");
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
    if (sub == "list") return Exited(0, List());
    return Exited(2, "", "error: unknown command " + sub + "\n");
  }

 private:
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

  std::string Show(const std::string& name,
                   const ServerConfiguration& c) const {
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
    std::string out =
        kind_ == HostKind::kGemini ? "Configured MCP servers:\n\n" : "";
    for (const auto& [name, c] : entries) {
      std::string line = c.command;
      for (const std::string& a : c.args) line += " " + a;
      out += kind_ == HostKind::kGemini
                 ? "✓ " + name + ": " + line + " (stdio) - Connected\n"
                 : name + ": " + line + "\n";
    }
    return out;
  }

  HostKind kind_;
};

}  // namespace tervak::clientsetup::testing

#endif  // TERVAK_CLIENTSETUP_HOSTS_TESTING_H_
