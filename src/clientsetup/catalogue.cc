/*
 * Builds the table of client adapters and the parsers that read a client's own listing output back
 * into a ServerConfiguration. Automatic rows drive a client's command line with add, inspect and
 * remove arguments; Guided rows carry functions that render setup and removal text for a given
 * server configuration; Native rows carry NativeFacts for a host integration and no guidance.
 * DefaultAdapters builds every row anew on each call, because the location shown for the
 * claude-desktop row depends on the environment and platform, and appends the native rows last.
 * NativeTable builds the native rows once, so the references and pointers returned by
 * NativeAdapterOf and FindNativeAdapter stay valid for the life of the program.
 */
#include "clientsetup/catalogue.h"

#include <cstdlib>
#include <utility>

#include "base/strings.h"
#include "json/reader.h"
#include "json/writer.h"
#include "platform/path.h"

namespace tervak::clientsetup {
namespace {

// Single spaces, no quoting; an empty list gives "".
std::string JoinArgs(const std::vector<std::string>& args) { return base::Join(args, " "); }

json::Value StringList(const std::vector<std::string>& list) {
  json::Value a = json::Value::MakeArray();
  for (const std::string& s : list) a.Push(s);
  return a;
}

// Guidance JSON: two-space indentation, keys sorted, no final line feed.
std::string IndentedSorted(const json::Value& v) {
  // A failed write gives "", so the guidance text is empty rather than an error.
  base::Result<std::string> text = json::Write(v, {.indent = true});
  return text.ok() ? *text : std::string();
}

// {"<outer>": {"tervak": entry}} as a generic (sorted) object.
json::Value Wrapped(std::string_view outer, json::Value entry) {
  json::Value inner = json::Value::MakeObject();
  inner.Set("tervak", std::move(entry));
  json::Value root = json::Value::MakeObject();
  root.Set(outer, std::move(inner));
  return root;
}

// Renders three numbered steps. "Entry:    " is padded to the ten characters of "Location: " so
// the two values line up.
std::string ConfigurationGuide(std::string_view step, std::string_view location,
                               std::string_view entry, std::string_view configuration) {
  std::string out = "1. ";
  out += step;
  out += "\n\nLocation: ";
  out += location;
  out += "\nEntry:    ";
  out += entry;
  out +=
      "\n\n2. Merge this entry; keep your other servers and "
      "settings.\n\nConfiguration:\n";
  out += configuration;
  out += "\n\n3. Save the configuration.";
  return out;
}

// Removal text shared by StandardGuidance rows; only the tervak entry is named, quoted by
// base::Quote.
std::string RemovalSteps(std::string_view location, std::string_view name) {
  return "1. Open " + std::string(location) + ".\n\n2. Remove only the " + base::Quote("tervak") +
         " entry; keep other servers.\n\n3. Save and restart " + std::string(name) + ".";
}

// Automatic and Native rows use this: a default Guidance with no setup or removal text.
Guidance NoGuidance(const ServerConfiguration&) { return {}; }

// Two candidate install locations, keeping the $LOCALAPPDATA and $PROGRAMFILES placeholders as
// text.
std::vector<std::string> DesktopPaths(std::string_view file) {
  return {"$LOCALAPPDATA/Programs/" + std::string(file), "$PROGRAMFILES/" + std::string(file)};
}

std::vector<std::string> ClaudeDesktopPaths() {
  std::vector<std::string> paths = DesktopPaths("Claude.exe");
  paths.push_back("$LOCALAPPDATA/Packages/Claude_pzs8sxrjxfjjc");
  return paths;
}

// The first two entries end in "*", so they name patterns rather than single paths.
std::vector<std::string> CodexDesktopPaths() {
  return {"$LOCALAPPDATA/Packages/OpenAI.Codex_*", "$LOCALAPPDATA/Packages/OpenAI.ChatGPT*",
          "$LOCALAPPDATA/Programs/Codex/Codex.exe", "$PROGRAMFILES/Codex/Codex.exe"};
}

// The location shown in Claude Desktop guidance: the configuration file in
// the user configuration folder (%APPDATA% on Windows), or the store
// edition's file under LOCALAPPDATA, named as each platform names it.
std::string ClaudeDesktopConfigLocation(platform::Env& env, platform::OS os) {
  // With no store install this falls back to the default file for the platform. Otherwise the
  // store path is always built from LOCALAPPDATA, so the prefix is cut and shown as a variable;
  // e.g. LOCALAPPDATA=C:/L and a store file C:/L/x/claude_desktop_config.json show as
  // "%LOCALAPPDATA%" followed by the display form of /x/claude_desktop_config.json on Windows.
  const bool windows = os == platform::OS::kWindows;
  std::string store = ClaudeStoreConfigPath(env);
  if (store.empty()) {
    return windows ? "%APPDATA%\\Claude\\claude_desktop_config.json"
                   : "~/.config/Claude/claude_desktop_config.json";
  }
  std::string local = env.Getenv("LOCALAPPDATA").value_or("");
  if (!local.empty() && base::HasPrefix(store, local)) store = store.substr(local.size());
  return windows ? "%LOCALAPPDATA%" + platform::DisplayPath(store, os) : "$LOCALAPPDATA" + store;
}

// A guided row that edits a configuration file or panel holding the
// standard entry.
std::function<Guidance(const ServerConfiguration&)> StandardGuidance(std::string step,
                                                                     std::string location,
                                                                     std::string name) {
  // The three strings are moved into the closure once, so the returned function can be called for
  // any configuration, each time producing the standard JSON under the entry name tervak.
  return [step = std::move(step), location = std::move(location),
          name = std::move(name)](const ServerConfiguration& c) {
    return Guidance{ConfigurationGuide(step, location, "tervak", StandardConfigurationJSON(c)),
                    RemovalSteps(location, name)};
  };
}

// The command and its arguments form one array; e.g. command /opt/t with args [serve] gives
// ["/opt/t", "serve"], with enabled true and type local, under mcp.tervak.
Guidance OpenCodeGuidance(const ServerConfiguration& c) {
  json::Value entry = json::Value::MakeObject();
  json::Value command = StringList({c.command});
  for (const std::string& a : c.args) command.Push(a);
  entry.Set("command", std::move(command));
  entry.Set("enabled", true);
  entry.Set("type", "local");
  return {
      ConfigurationGuide("Open OpenCode's user configuration.", "~/.config/opencode/opencode.json",
                         "mcp.tervak", IndentedSorted(Wrapped("mcp", std::move(entry)))),
      "1. Open ~/.config/opencode/opencode.json.\n\n2. Remove only "
      "mcp.tervak; keep other "
      "servers.\n\n3. Save and restart OpenCode."};
}

// Command and arguments stay separate members here, under context_servers.tervak.
Guidance ZedGuidance(const ServerConfiguration& c) {
  json::Value entry = json::Value::MakeObject();
  entry.Set("args", StringList(c.args));
  entry.Set("command", c.command);
  return {ConfigurationGuide("Open Zed settings.", "Zed user settings", "context_servers.tervak",
                             IndentedSorted(Wrapped("context_servers", std::move(entry)))),
          "1. Open Zed settings.\n\n2. Remove only context_servers.tervak; keep "
          "other "
          "servers.\n\n3. Save and restart Zed."};
}

// Same shape as the standard entry plus transport "stdio", under mcp.mcpServers.tervak; the setup
// step is running the client's own mcp command.
Guidance RovoDevGuidance(const ServerConfiguration& c) {
  json::Value entry = json::Value::MakeObject();
  entry.Set("args", StringList(c.args));
  entry.Set("command", c.command);
  entry.Set("transport", "stdio");
  return {ConfigurationGuide("Run acli rovodev mcp.", "~/.rovodev/mcp.json", "mcpServers.tervak",
                             IndentedSorted(Wrapped("mcpServers", std::move(entry)))),
          "1. Run acli rovodev mcp.\n\n2. Remove only mcpServers.tervak; keep "
          "other "
          "servers.\n\n3. Save and restart Rovo Dev CLI."};
}

// The JSON block is followed by a plain field-by-field alternative for a second IDE that has a
// management UI and no file to paste into.
Guidance CopilotIDEGuidance(const ServerConfiguration& c) {
  json::Value entry = json::Value::MakeObject();
  entry.Set("args", StringList(c.args));
  entry.Set("command", c.command);
  entry.Set("type", "stdio");
  std::string setup = ConfigurationGuide("In VS Code, run MCP: Open User Configuration.",
                                         "VS Code user MCP configuration", "servers.tervak",
                                         IndentedSorted(Wrapped("servers", std::move(entry))));
  setup +=
      "\n\nVisual Studio alternative:\nOpen its MCP server management "
      "UI.\nName:      tervak"
      "\nTransport: STDIO\nCommand:   " +
      c.command + "\nArguments: " + JoinArgs(c.args);
  return {std::move(setup),
          "1. Open the IDE's user MCP configuration.\n\n2. Remove only "
          "servers.tervak; keep "
          "other servers.\n\n3. Save and reload the IDE window."};
}

Guidance GenericGuidance(const ServerConfiguration& c) {
  return {
      ConfigurationGuide("Open your client's user MCP configuration.",
                         "Client user MCP configuration", "tervak", StandardConfigurationJSON(c)),
      "Remove only the `tervak` entry from the client's user MCP "
      "configuration."};
}

// The setup text takes only c.command from the configuration; the arguments line is written as the
// fixed word serve. The removal text says it also removes the entry that the codex row shares.
Guidance CodexDesktopGuidance(const ServerConfiguration& c) {
  return {
      "Open Codex Settings > MCP servers > Add server.\n\nName:      "
      "tervak\nTransport: "
      "STDIO\nCommand:   " +
          c.command +
          "\nArguments: serve\n\nSave the entry.\n\nAlternative, with Codex "
          "CLI installed:\n"
          "  tervak-mcp clients add codex\nDesktop and CLI share this MCP "
          "entry on the same "
          "host.",
      "Open ChatGPT Desktop / Codex Settings > MCP servers, remove only the " +
          base::Quote("tervak") +
          " server, save, and restart the MCP server. This also removes the "
          "shared entry "
          "for Codex CLI on this host."};
}

std::function<Guidance(const ServerConfiguration&)> XcodeGuidance(std::string client,
                                                                  std::string command_line) {
  return [client = std::move(client),
          command_line = std::move(command_line)](const ServerConfiguration& c) {
    // The last word of the command line names the row to remove; e.g. "tervak-mcp clients add
    // codex" gives "codex". With no space, rfind returns npos and npos + 1 wraps to 0, so the
    // whole string is used.
    const std::string last = command_line.substr(command_line.rfind(' ') + 1);
    return Guidance{"The " + client +
                        " integration uses that client's user MCP "
                        "configuration.\n\n1. Run this "
                        "command with the executable below:\n\n  " +
                        command_line + "\n\nCommand:   " + c.command + "\nArguments: " +
                        JoinArgs(c.args) + "\n\n2. Restart the integration and Xcode.",
                    "1. Remove only TERVAK from " + client + ":\n\n  tervak-mcp clients remove " +
                        last + "\n\n2. Restart the integration and Xcode."};
  };
}

// Automatic rows have exactly one executable, no detection paths and no guidance; their
// command-line hooks are set by the caller.
ClientAdapter Automatic(std::string id, std::vector<std::string> aliases, std::string name,
                        std::string family, std::string executable, std::string restart) {
  ClientAdapter a;
  a.id = std::move(id);
  a.aliases = std::move(aliases);
  a.name = std::move(name);
  a.family = std::move(family);
  a.setup_mode = std::string(kAutomatic);
  a.executables = {std::move(executable)};
  a.restart = std::move(restart);
  a.guidance = NoGuidance;
  return a;
}

// Guided rows keep every executable and detection path they are given and render their text
// through `guidance`.
ClientAdapter Guided(std::string id, std::vector<std::string> aliases, std::string name,
                     std::string family, std::vector<std::string> executables, std::string restart,
                     std::vector<std::string> detection,
                     std::function<Guidance(const ServerConfiguration&)> guidance) {
  ClientAdapter a;
  a.id = std::move(id);
  a.aliases = std::move(aliases);
  a.name = std::move(name);
  a.family = std::move(family);
  a.setup_mode = std::string(kGuided);
  a.executables = std::move(executables);
  a.restart = std::move(restart);
  a.detection_paths = std::move(detection);
  a.guidance = std::move(guidance);
  return a;
}

// Native rows differ from guided ones only in setup_mode, empty guidance and the NativeFacts they
// carry.
ClientAdapter Native(std::string id, std::vector<std::string> aliases, std::string name,
                     std::string family, std::vector<std::string> executables, std::string restart,
                     std::vector<std::string> detection, NativeFacts facts) {
  ClientAdapter a;
  a.id = std::move(id);
  a.aliases = std::move(aliases);
  a.name = std::move(name);
  a.family = std::move(family);
  a.setup_mode = std::string(kNative);
  a.executables = std::move(executables);
  a.restart = std::move(restart);
  a.detection_paths = std::move(detection);
  a.guidance = NoGuidance;
  a.native = std::move(facts);
  return a;
}

// `prefix` followed by the entry's command and arguments.
std::vector<std::string> WithEntry(std::vector<std::string> prefix,
                                   const ServerConfiguration& entry) {
  prefix.push_back(entry.command);
  prefix.insert(prefix.end(), entry.args.begin(), entry.args.end());
  return prefix;
}

// Strips any number of quote characters from each end and nothing inside; e.g. "\"\"/opt/t\""
// becomes /opt/t.
std::string_view TrimQuotes(std::string_view s) {
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return s;
}

// Universal skill files shared by several rows.
constexpr char kCodexSkill[] = ".codex/skills/tervak/SKILL.md";
constexpr char kClaudeSkill[] = ".claude/skills/tervak/SKILL.md";
constexpr char kCopilotSkill[] = ".copilot/skills/tervak/SKILL.md";

ClientAdapter WithSkill(ClientAdapter row, std::string skill_path) {
  row.skill_path = std::move(skill_path);
  return row;
}

// rank and path are given by each call; the ranks used across all rows are 0 through 16, each
// exactly once.
ConfigurationFile HomeFile(int rank, std::string path, EntryForm form = EntryForm::kJSONMember) {
  ConfigurationFile f;
  f.rank = rank;
  f.root = ConfigurationRoot::kHome;
  f.path = std::move(path);
  f.form = form;
  return f;
}

// Rooted in the user configuration folder; form keeps ConfigurationFile's own default.
ConfigurationFile ConfigFile(int rank, std::string path) {
  ConfigurationFile f;
  f.rank = rank;
  f.root = ConfigurationRoot::kUserConfig;
  f.path = std::move(path);
  return f;
}

ClientAdapter WithFiles(ClientAdapter row, std::vector<ConfigurationFile> files) {
  row.configuration_files = std::move(files);
  return row;
}

// Splits at line feeds.
std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  for (;;) {
    const size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.push_back(text.substr(start));
      return lines;
    }
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
}

}  // namespace

// Backslashes are not doubled; only quotes are escaped, e.g. a"b becomes "a\"b" with surrounding
// quotes.
std::string QuoteArgument(std::string_view path) {
  std::string out = "\"";
  for (char c : path) {
    if (c == '"') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

// Searches depth first in document order for the first object with a text "command". A missing or
// non-list "args" gives no arguments; a list holding any non-text makes that object, and
// everything under it, no match. E.g. {"s": {"command": "x", "args": ["serve"]}} gives {x,
// [serve]}.
std::optional<ServerConfiguration> FindServerConfiguration(const json::Value& value) {
  // An explicit stack: the output of a client's program is untrusted and
  // may nest as deep as the reader allows.
  std::vector<const json::Value*> stack = {&value};
  while (!stack.empty()) {
    const json::Value* v = stack.back();
    stack.pop_back();
    if (v->is_object()) {
      const json::Value* command = v->Find("command");
      if (command != nullptr && command->is_string()) {
        ServerConfiguration entry{std::string(command->as_string()), {}};
        const json::Value* args = v->Find("args");
        bool strings = true;
        if (args != nullptr && args->is_array()) {
          for (const json::Value& a : args->items()) {
            if (!a.is_string()) {
              strings = false;
              break;
            }
            entry.args.emplace_back(a.as_string());
          }
        }
        if (strings) return entry;
        continue;  // no entry, and nothing below it either
      }
      const auto& members = v->members();
      // Pushing in reverse makes the first member pop first, which keeps the search in document
      // order; arrays get the same treatment below.
      for (auto it = members.rbegin(); it != members.rend(); ++it) stack.push_back(&it->value);
    } else if (v->is_array()) {
      const auto& items = v->items();
      for (auto it = items.rbegin(); it != items.rend(); ++it) stack.push_back(&*it);
    }
  }
  return std::nullopt;
}

// Line-reading rows pass their output through LineOutput first; the others use the raw output.
std::string InspectionOutput(const ClientAdapter& adapter, const CommandOutput& ran) {
  return adapter.inspection_reads_lines ? LineOutput(ran) : ran.output;
}

base::Result<Inspection> InspectJSONConfiguration(std::string_view output,
                                                  const ServerConfiguration& wanted) {
  // A parse failure is wrapped with a message naming the inspection; a value with no entry gives a
  // default Inspection, and a found entry reports whether it equals `wanted` through
  // ConfigurationsMatch.
  base::Result<json::Value> value = json::Parse(output);
  if (!value.ok()) {
    return base::Error::Wrap("client returned invalid JSON while inspecting Tervak MCP",
                             std::move(value).error());
  }
  std::optional<ServerConfiguration> entry = FindServerConfiguration(*value);
  if (!entry) return Inspection{};
  return Inspection{true,
                    ConfigurationsMatch(entry->command, entry->args, wanted.command, wanted.args)};
}

// Keys are matched case-insensitively and the last "Command:" line wins. An "Args:" line with
// nothing after it keeps the arguments already read, and otherwise replaces them with its
// whitespace-split words, e.g. "Args: serve --x" gives [serve, --x]. A listing with no command is
// an error here.
base::Result<Inspection> InspectClaudeConfiguration(std::string_view output,
                                                    const ServerConfiguration& wanted) {
  std::string command;
  std::vector<std::string> args;
  for (std::string_view line : Lines(output)) {
    line = base::TrimSpace(line);
    const std::string lower = base::ToLowerASCII(line);
    if (base::HasPrefix(lower, "command:")) {
      command = std::string(base::TrimSpace(line.substr(8)));
    } else if (base::HasPrefix(lower, "args:")) {
      std::string_view rest = base::TrimSpace(line.substr(5));
      if (!rest.empty()) {
        args.clear();
        for (std::string_view f : base::Fields(rest)) args.emplace_back(f);
      }
    }
  }
  if (command.empty()) return base::Error("Claude Code returned an unrecognized MCP configuration");
  return Inspection{true, ConfigurationsMatch(command, args, wanted.command, wanted.args)};
}

// Only the first line holding "tervak:" in any case decides. An optional "command:" is dropped,
// and everything from " (stdio)" on is cut, so "tervak: /opt/t serve (stdio) - Connected" yields
// "/opt/t serve". The offsets found on the lower-cased copy index the original line because ASCII
// lower-casing keeps the length.
base::Result<Inspection> InspectGeminiConfiguration(std::string_view output,
                                                    const ServerConfiguration& wanted) {
  constexpr std::string_view kMarker = "tervak:";
  for (std::string_view line : Lines(output)) {
    line = base::TrimSpace(line);
    const size_t at = base::ToLowerASCII(line).find(kMarker);
    if (at == std::string::npos) continue;
    std::string_view value = base::TrimSpace(line.substr(at + kMarker.size()));
    if (base::HasPrefix(base::ToLowerASCII(value), "command:")) {
      value = base::TrimSpace(value.substr(8));
    }
    const size_t stdio = base::ToLowerASCII(value).find(" (stdio)");
    if (stdio != std::string::npos) value = base::TrimSpace(value.substr(0, stdio));
    const std::string args = JoinArgs(wanted.args);
    // With no wanted arguments the trailing space is trimmed, so plain is the bare command; quoted
    // accepts the same command written in QuoteArgument's form.
    const std::string plain(base::TrimSpace(wanted.command + " " + args));
    const std::string quoted(base::TrimSpace(QuoteArgument(wanted.command) + " " + args));
    return Inspection{true, value == plain || value == quoted};
  }
  return Inspection{};
}

// Unlike InspectJSONConfiguration, the parse error is returned as it is, without a wrapping
// message.
base::Result<std::optional<ServerConfiguration>> ReadJSONEntry(std::string_view output) {
  ASSIGN_OR_RETURN(json::Value v, json::Parse(output));
  return FindServerConfiguration(v);
}

// Parses the first "tervak:" line like InspectGeminiConfiguration, then splits off a trailing "
// serve" as the only argument, e.g. "tervak: \"/opt/my t\" serve (stdio)" gives command /opt/my t
// with [serve]. Any other text becomes the whole command with no arguments, and no such line gives
// an empty optional.
base::Result<std::optional<ServerConfiguration>> ReadGeminiEntry(std::string_view output) {
  for (std::string_view line : Lines(output)) {
    const std::string lower = base::ToLowerASCII(line);
    const size_t at = lower.find("tervak:");
    if (at == std::string::npos) continue;
    std::string_view text = base::TrimSpace(line.substr(at + 7));
    if (base::HasPrefix(base::ToLowerASCII(text), "command:"))
      text = base::TrimSpace(text.substr(8));
    const size_t stdio = base::ToLowerASCII(text).find(" (stdio)");
    if (stdio != std::string::npos) text = base::TrimSpace(text.substr(0, stdio));
    if (base::HasSuffix(text, " serve")) {
      std::string_view command = base::TrimSpace(text.substr(0, text.size() - 6));
      return std::optional<ServerConfiguration>(
          ServerConfiguration{std::string(TrimQuotes(command)), {"serve"}});
    }
    return std::optional<ServerConfiguration>(
        ServerConfiguration{std::string(TrimQuotes(text)), {}});
  }
  return std::optional<ServerConfiguration>();
}

// Like InspectClaudeConfiguration, but quotes are stripped from the command, an empty "Args:" line
// clears the arguments, and no command gives an empty optional instead of an error.
base::Result<std::optional<ServerConfiguration>> ReadClaudeEntry(std::string_view output) {
  ServerConfiguration c;
  for (std::string_view raw : Lines(output)) {
    std::string_view line = base::TrimSpace(raw);
    const std::string lower = base::ToLowerASCII(line);
    if (base::HasPrefix(lower, "command:")) {
      c.command = std::string(TrimQuotes(base::TrimSpace(line.substr(8))));
    } else if (base::HasPrefix(lower, "args:")) {
      c.args.clear();
      for (std::string_view w : base::Fields(line.substr(5))) c.args.emplace_back(w);
    }
  }
  if (c.command.empty()) return std::optional<ServerConfiguration>();
  return std::optional<ServerConfiguration>(std::move(c));
}

// Empty when LOCALAPPDATA is unset or the store package folder is absent. The Claude-Data folder
// is preferred when it exists, otherwise the file under the package's LocalCache is used.
std::string ClaudeStoreConfigPath(platform::Env& env) {
  const std::string local = env.Getenv("LOCALAPPDATA").value_or("");
  if (local.empty()) return "";
  const std::string package = local + "/Packages/Claude_pzs8sxrjxfjjc";
  if (!env.Stat(package).ok()) return "";
  const std::string data = local + "/Claude-Data/claude_pzs8sxrjxfjjc";
  if (env.Stat(data).ok()) return data + "/claude_desktop_config.json";
  return package + "/LocalCache/Roaming/Claude/claude_desktop_config.json";
}

// GCC 12 at -O3 takes the string inside each nested designated initializer
// for uninitialized when the temporary row is destroyed; it is not.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
// Five rows. Their legacy_id values, where not empty, equal ids of rows built in DefaultAdapters,
// and only the antigravity-native row sets a restart message. Staging is either in the home folder
// (in_home) or not, with an empty folder on the rows that stage nothing.
std::vector<ClientAdapter> NativeAdapters() {
  std::vector<ClientAdapter> rows;
  rows.push_back(Native("openai-native", {"openai-plugin", "chatgpt-plugin"},
                        "ChatGPT Desktop/Codex native plugin", "openai", {}, "",
                        CodexDesktopPaths(),
                        {.host = NativeHostKind::kPersonalMarketplace,
                         .staging = {.in_home = true, .folder = "plugins/tervak"},
                         .registration_id = "personal:tervak",
                         .legacy_id = "codex",
                         .replaces_plain_skill = false,
                         .templates = "templates/openai",
                         .manifest_folder = ".codex-plugin"}));
  rows.push_back(
      Native("claude-code-native", {"claude-plugin"}, "Claude Code native plugin", "claude",
             {"claude"}, "", {},
             {.host = NativeHostKind::kClaudePlugin,
              .staging = {.in_home = false, .folder = "claude-marketplace/plugins/tervak"},
              .registration_id = "tervak@tervak-local",
              .legacy_id = "claude-code",
              .replaces_plain_skill = true,
              .templates = "templates/claude",
              .manifest_folder = ".claude-plugin"}));
  rows.push_back(Native("gemini-cli-native", {"gemini-extension"}, "Gemini CLI native extension",
                        "gemini", {"gemini"}, "", {},
                        {.host = NativeHostKind::kGeminiExtension,
                         .staging = {.in_home = false, .folder = ""},
                         .registration_id = "tervak",
                         .legacy_id = "gemini-cli",
                         .replaces_plain_skill = false,
                         .templates = "templates/gemini",
                         .manifest_folder = ""}));
  rows.push_back(Native("antigravity-native", {"antigravity-plugin", "agy-plugin"},
                        "Antigravity native plugin", "antigravity", {"agy"},
                        "Refresh Customizations or restart Antigravity.",
                        DesktopPaths("Antigravity.exe"),
                        {.host = NativeHostKind::kAntigravityPlugin,
                         .staging = {.in_home = true, .folder = ".gemini/config/plugins/tervak"},
                         .registration_id = "plugins.json:antigravity-native",
                         .legacy_id = "antigravity",
                         .replaces_plain_skill = false,
                         .templates = "templates/antigravity",
                         .manifest_folder = ""}));
  // No package of templates, no plain entry to take over: the skill file
  // and the configuration entry are the host's own steps.
  rows.push_back(Native("opencode-native", {"opencode-skill"}, "OpenCode native integration",
                        "opencode", {"opencode"}, "", {},
                        {.host = NativeHostKind::kOpenCode,
                         .staging = {.in_home = false, .folder = ""},
                         .registration_id = "mcp.tervak",
                         .legacy_id = "",
                         .replaces_plain_skill = false,
                         .templates = "",
                         .manifest_folder = ""}));
  return rows;
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

namespace {

// A function-local static, built once on first use with thread-safe initialisation, so the
// returned rows are never rebuilt or moved.
const std::vector<ClientAdapter>& NativeTable() {
  static const std::vector<ClientAdapter> rows = NativeAdapters();
  return rows;
}

}  // namespace

// Matches ids only, not aliases; nullptr when none match.
const ClientAdapter* FindNativeAdapter(std::string_view id) {
  for (const ClientAdapter& a : NativeTable()) {
    if (a.id == id) return &a;
  }
  return nullptr;
}

// Returns the first row of that host kind.
const ClientAdapter& NativeAdapterOf(NativeHostKind host) {
  for (const ClientAdapter& a : NativeTable()) {
    if (a.native.host == host) return a;
  }
  // Every kind but kNone has its row; asking for kNone is a programming
  // fault.
  std::abort();
}

// env and os are read only to build the claude-desktop row's location; every row is built fresh on
// each call, and native rows come last.
std::vector<ClientAdapter> DefaultAdapters(platform::Env& env, platform::OS os) {
  std::vector<ClientAdapter> rows;

  ClientAdapter codex = Automatic("codex", {}, "Codex CLI", "openai", "codex", "Restart Codex.");
  codex.inspect_arguments = {"mcp", "get", "tervak", "--json"};
  codex.inspect = InspectJSONConfiguration;
  codex.add_arguments = [](const ServerConfiguration& e) {
    return WithEntry({"mcp", "add", "tervak", "--"}, e);
  };
  codex.read_entry = ReadJSONEntry;
  codex.remove_arguments = {"mcp", "remove", "tervak"};
  codex.manual_command = [](const ServerConfiguration& c) {
    return "codex mcp add tervak -- " + QuoteArgument(c.command) + " serve";
  };
  codex.skill_path = kCodexSkill;
  // A second copy of the config.toml entry, resolved against the kCodexHome root instead of the
  // home folder, with the last rank, 16.
  ConfigurationFile codex_home;
  codex_home.rank = 16;
  codex_home.root = ConfigurationRoot::kCodexHome;
  codex_home.path = "config.toml";
  codex_home.form = EntryForm::kCodexTable;
  codex.configuration_files = {HomeFile(0, ".codex/config.toml", EntryForm::kCodexTable),
                               std::move(codex_home)};
  rows.push_back(std::move(codex));

  ClientAdapter codex_desktop =
      Guided("codex-desktop", {"chatgpt-desktop"}, "ChatGPT Desktop / Codex Desktop", "openai", {},
             "Restart the MCP server or ChatGPT Desktop / Codex Desktop.", CodexDesktopPaths(),
             CodexDesktopGuidance);
  codex_desktop.skill_path = kCodexSkill;
  // This row has no command-line hooks of its own and points at the codex row's MCP entry.
  codex_desktop.shares_mcp_with = "codex";
  rows.push_back(std::move(codex_desktop));

  ClientAdapter claude = Automatic("claude-code", {"claude"}, "Claude Code", "claude", "claude",
                                   "Restart Claude Code, then use /mcp to verify the connection.");
  claude.executable_paths = {"$LOCALAPPDATA/Claude-Data/claude_*/claude-code/*/*/claude.exe"};
  claude.inspect_arguments = {"mcp", "get", "tervak"};
  claude.inspect = InspectClaudeConfiguration;
  // This row's inspection output is passed through LineOutput before InspectClaudeConfiguration
  // reads it, as is the gemini-cli row's.
  claude.inspection_reads_lines = true;
  claude.add_arguments = [](const ServerConfiguration& e) {
    return WithEntry({"mcp", "add", "--transport", "stdio", "--scope", "user", "tervak", "--"}, e);
  };
  claude.read_entry = ReadClaudeEntry;
  claude.remove_arguments = {"mcp", "remove", "--scope", "user", "tervak"};
  claude.manual_command = [](const ServerConfiguration& c) {
    return "claude mcp add --transport stdio --scope user tervak -- " + QuoteArgument(c.command) +
           " serve";
  };
  claude.skill_path = kClaudeSkill;
  claude.configuration_files = {HomeFile(1, ".claude.json")};
  rows.push_back(std::move(claude));

  ClientAdapter gemini = Automatic("gemini-cli", {"gemini"}, "Gemini CLI", "gemini", "gemini",
                                   "Restart Gemini CLI, then run /mcp list.");
  gemini.inspect_arguments = {"mcp", "list"};
  gemini.inspect = InspectGeminiConfiguration;
  gemini.inspection_reads_lines = true;
  gemini.add_arguments = [](const ServerConfiguration& e) {
    return WithEntry({"mcp", "add", "--scope", "user", "tervak"}, e);
  };
  gemini.read_entry = ReadGeminiEntry;
  gemini.remove_arguments = {"mcp", "remove", "--scope", "user", "tervak"};
  gemini.manual_command = [](const ServerConfiguration& c) {
    return "gemini mcp add --scope user tervak " + QuoteArgument(c.command) + " serve";
  };
  gemini.skill_path = ".gemini/skills/tervak/SKILL.md";
  gemini.configuration_files = {HomeFile(5, ".gemini/settings.json")};
  rows.push_back(std::move(gemini));

  ClientAdapter copilot = Automatic("github-copilot-cli", {"copilot"}, "GitHub Copilot CLI", "",
                                    "copilot", "Restart GitHub Copilot CLI.");
  copilot.inspect_arguments = {"mcp", "get", "tervak", "--json"};
  copilot.inspect = InspectJSONConfiguration;
  copilot.add_arguments = [](const ServerConfiguration& e) {
    return WithEntry({"mcp", "add", "tervak", "--"}, e);
  };
  copilot.remove_arguments = {"mcp", "remove", "tervak"};
  copilot.manual_command = [](const ServerConfiguration& c) {
    return "copilot mcp add tervak -- " + QuoteArgument(c.command) + " serve";
  };
  copilot.skill_path = kCopilotSkill;
  // The github-copilot-cli and github-copilot-ide rows share kCopilotSkill and both name
  // "github-copilot" as its owner.
  copilot.skill_owner = "github-copilot";
  copilot.configuration_files = {HomeFile(11, ".copilot/mcp-config.json")};
  rows.push_back(std::move(copilot));

  ClientAdapter claude_desktop =
      Guided("claude-desktop", {}, "Claude Desktop", "", {}, "Restart Claude Desktop.",
             ClaudeDesktopPaths(),
             StandardGuidance("Open Claude Desktop Settings > Developer > Edit Config.",
                              ClaudeDesktopConfigLocation(env, os), "Claude Desktop"));
  // No path is set; the file comes from the kClaudeStore root.
  ConfigurationFile claude_store;
  claude_store.rank = 15;
  claude_store.root = ConfigurationRoot::kClaudeStore;
  claude_desktop.configuration_files = {ConfigFile(2, "Claude/claude_desktop_config.json"),
                                        std::move(claude_store)};
  rows.push_back(std::move(claude_desktop));
  rows.push_back(WithFiles(
      WithSkill(Guided("cursor", {}, "Cursor", "", {"cursor"}, "Restart Cursor.",
                       DesktopPaths("Cursor.exe"),
                       StandardGuidance("Open Settings > Tools & Integrations > MCP > Add Custom "
                                        "MCP.",
                                        "~/.cursor/mcp.json", "Cursor")),
                ".cursor/skills/tervak/SKILL.md"),
      {HomeFile(3, ".cursor/mcp.json")}));
  rows.push_back(WithFiles(WithSkill(Guided("opencode", {}, "OpenCode", "opencode", {"opencode"},
                                            "Restart OpenCode.", {}, OpenCodeGuidance),
                                     ".config/opencode/skills/tervak/SKILL.md"),
                           {HomeFile(7, ".config/opencode/opencode.json"),
                            HomeFile(8, ".config/opencode/opencode.jsonc")}));
  rows.push_back(WithFiles(
      WithSkill(Guided("windsurf", {}, "Windsurf", "", {"windsurf"}, "Restart Windsurf.",
                       DesktopPaths("Windsurf.exe"),
                       StandardGuidance("Open Windsurf Settings > Cascade > MCP Servers > "
                                        "View raw config.",
                                        "~/.codeium/windsurf/mcp_config.json", "Windsurf")),
                ".codeium/windsurf/skills/tervak/SKILL.md"),
      {HomeFile(4, ".codeium/windsurf/mcp_config.json")}));
  rows.push_back(WithFiles(WithSkill(Guided("zed", {}, "Zed", "", {"zed"}, "Restart Zed.",
                                            DesktopPaths("zed.exe"), ZedGuidance),
                                     ".agents/skills/tervak/SKILL.md"),
                           {HomeFile(9, ".config/zed/settings.json")}));
  rows.push_back(WithFiles(
      WithSkill(Guided("cline", {}, "Cline", "", {}, "Restart the host editor.", {},
                       StandardGuidance("Open Cline's MCP Servers panel.",
                                        "Cline > MCP Servers > Configure MCP Servers", "Cline")),
                ".cline/skills/tervak/SKILL.md"),
      {ConfigFile(13,
                  "Code/User/globalStorage/saoudrizwan.claude-dev/settings/"
                  "cline_mcp_settings.json")}));
  rows.push_back(WithFiles(
      WithSkill(Guided("roo-code", {"roo"}, "Roo Code", "", {}, "Restart the host editor.", {},
                       StandardGuidance("Open Roo Code's MCP Servers panel.",
                                        "Roo Code > MCP Servers > Edit Global MCP", "Roo Code")),
                ".roo/skills/tervak/SKILL.md"),
      {ConfigFile(14,
                  "Code/User/globalStorage/rooveterinaryinc.roo-cline/settings/"
                  "mcp_settings.json")}));
  ClientAdapter antigravity =
      Guided("antigravity", {}, "Antigravity", "antigravity", {"agy", "antigravity"},
             "Restart Antigravity.", DesktopPaths("Antigravity.exe"),
             StandardGuidance("Open Customizations > MCP Servers > Manage MCP Servers "
                              "> View raw config.",
                              "~/.gemini/config/mcp_config.json", "Antigravity"));
  // Set on no other row in this table.
  antigravity.entry_in_antigravity_configuration = true;
  antigravity.skill_path = ".gemini/config/skills/tervak/SKILL.md";
  antigravity.configuration_files = {HomeFile(6, ".gemini/config/mcp_config.json")};
  rows.push_back(std::move(antigravity));
  rows.push_back(WithFiles(WithSkill(Guided("rovo-dev", {"rovodev", "acli-rovodev"}, "Rovo Dev CLI",
                                            "", {}, "Restart Rovo Dev CLI.", {}, RovoDevGuidance),
                                     ".rovodev/skills/tervak/SKILL.md"),
                           {HomeFile(10, ".rovodev/mcp.json")}));
  ClientAdapter copilot_ide =
      Guided("github-copilot-ide", {"copilot-ide"}, "GitHub Copilot in VS Code/Visual Studio", "",
             {}, "Reload the IDE window.", {}, CopilotIDEGuidance);
  copilot_ide.skill_path = kCopilotSkill;
  copilot_ide.skill_owner = "github-copilot";
  copilot_ide.configuration_files = {ConfigFile(12, "Code/User/mcp.json")};
  rows.push_back(std::move(copilot_ide));
  // The Xcode integrations share the skill copy of the program they run.
  ClientAdapter xcode_codex = Guided("xcode-codex", {}, "Codex in Xcode", "", {},
                                     "Restart the Codex integration and Xcode.", {},
                                     XcodeGuidance("Codex", "tervak-mcp clients add codex"));
  xcode_codex.skill_path = kCodexSkill;
  // The two Xcode rows reuse the skill files of the codex and claude-code rows and name those
  // rows' families, "openai" and "claude", as owners.
  xcode_codex.skill_owner = "openai";
  rows.push_back(std::move(xcode_codex));
  ClientAdapter xcode_claude = Guided(
      "xcode-claude", {}, "Claude in Xcode", "", {}, "Restart the Claude integration and Xcode.",
      {}, XcodeGuidance("Claude Code", "tervak-mcp clients add claude-code"));
  xcode_claude.skill_path = kClaudeSkill;
  xcode_claude.skill_owner = "claude";
  rows.push_back(std::move(xcode_claude));
  ClientAdapter generic = Guided("generic", {}, "Generic local STDIO client", "", {},
                                 "Restart or reconnect the MCP client.", {}, GenericGuidance);
  // Set only on the generic row.
  generic.always_available = true;
  rows.push_back(std::move(generic));

  for (ClientAdapter& native : NativeAdapters()) rows.push_back(std::move(native));
  return rows;
}

// Builds the whole default table for each lookup and matches ids only, not aliases; the matching
// row is moved out of the temporary table before it is discarded.
base::Result<ClientAdapter> FindAdapterByID(platform::Env& env, std::string_view id) {
  for (ClientAdapter& a : DefaultAdapters(env)) {
    if (a.id == id) return std::move(a);
  }
  return base::Error("unknown adapter " + std::string(id));
}

}  // namespace tervak::clientsetup
