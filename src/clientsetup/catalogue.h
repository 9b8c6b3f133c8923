// clientsetup: the catalogue of the 23 AI clients the program knows: how
// each is named and found, which arguments of its own program add, show and
// remove the "tervak" entry, how that program's output is read, and the
// steps shown to the user for clients that are set up by hand.
#ifndef TERVAK_CLIENTSETUP_CATALOGUE_H_
#define TERVAK_CLIENTSETUP_CATALOGUE_H_

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "clientsetup/records.h"
#include "clientsetup/runner.h"
#include "json/value.h"
#include "platform/env.h"
#include "platform/platform.h"

namespace tervak::clientsetup {

// What an inspection of a client's output found.
struct Inspection {
  bool found = false;
  bool matches = false;  // meaningful only when found

  friend bool operator==(const Inspection&, const Inspection&) = default;
};

using InspectFunction = std::function<base::Result<Inspection>(std::string_view output,
                                                               const ServerConfiguration& wanted)>;

// The setup steps and the removal steps of a guided client.
struct Guidance {
  std::string setup;
  std::string removal;
};

// The plain entry as a client's program shows it; nullopt when the output
// holds none.
using EntryReader =
    std::function<base::Result<std::optional<ServerConfiguration>>(std::string_view output)>;

// The host whose own files and program a native row's package goes
// through; each has one implementation (see native_host.h).
enum class NativeHostKind {
  kNone,                 // not a native row
  kPersonalMarketplace,  // ChatGPT Desktop and Codex
  kClaudePlugin,
  kGeminiExtension,
  kAntigravityPlugin,
  kOpenCode,
};

// Where a native row's package is staged: `folder` below the home folder
// or below the integration root; an empty folder is packages/<id> below
// the integration root.
struct NativeStaging {
  bool in_home = false;
  std::string folder;
};

// The host facts of a native row.
struct NativeFacts {
  NativeHostKind host = NativeHostKind::kNone;
  NativeStaging staging;
  // The host's name for the package, as the journal records it.
  std::string registration_id;
  // The plain row whose entry the package replaces; empty for none.
  std::string legacy_id;
  // The plain row's universal skill goes once its entry was taken over
  // (a host that would show both side by side).
  bool replaces_plain_skill = false;
  // The package templates (an assets folder) and the folder plugin.json
  // goes into (empty: the package root); no templates, no package.
  std::string templates;
  std::string manifest_folder;
};

// Where a client's own configuration file lies.
enum class ConfigurationRoot {
  kHome,         // below the home folder
  kUserConfig,   // below the user configuration folder
  kClaudeStore,  // the store edition's file, ClaudeStoreConfigPath; no path
  kCodexHome,    // below $CODEX_HOME, when that is set and not empty
};

// How such a file holds the "tervak" entry.
enum class EntryForm {
  kJSONMember,  // a member named "tervak"
  kCodexTable,  // a TOML table [mcp_servers.tervak]
};

// A configuration file of the client's own in which an MCP entry of the
// program may stand (see KnownConfigurationPaths).
struct ConfigurationFile {
  // The file's place among the files of all rows, which are listed by it
  // and not in table order: the list is output (uninstall names its
  // blockers in that order). Each file has its own.
  int rank = 0;
  ConfigurationRoot root = ConfigurationRoot::kHome;
  std::string path;  // below the root, with "/"
  EntryForm form = EntryForm::kJSONMember;
};

// One row of the catalogue. Patterns are written with "/" and may name
// $LOCALAPPDATA and $PROGRAMFILES; see ExpandCandidate.
struct ClientAdapter {
  std::string id;
  std::vector<std::string> aliases;
  std::string name;
  std::string family;                    // shared configuration ("openai", "claude", ...) or empty
  std::string setup_mode;                // kAutomatic, kGuided or kNative
  std::vector<std::string> executables;  // names searched on PATH, in order
  std::vector<std::string> executable_paths;  // install patterns, newest file wins
  std::vector<std::string> inspect_arguments;
  // Arguments that add `entry` (the runtime's own, or a snapshot put back).
  std::function<std::vector<std::string>(const ServerConfiguration& entry)> add_arguments;
  std::vector<std::string> remove_arguments;
  InspectFunction inspect;
  // `inspect` reads lines (Claude Code, Gemini CLI) and is given standard
  // output and then standard error; a JSON inspection is given standard
  // output alone. See InspectionOutput.
  bool inspection_reads_lines = false;
  // The command line a user can run by hand (automatic rows).
  std::function<std::string(const ServerConfiguration&)> manual_command;
  std::string restart;
  std::vector<std::string> detection_paths;
  // Empty texts for rows that are not guided.
  std::function<Guidance(const ServerConfiguration&)> guidance;
  bool always_available = false;
  // The universal skill: its file below the home folder (empty: none), and
  // the owner its marker names (empty: the family, else the id).
  std::string skill_path;
  std::string skill_owner;
  // The row whose program and MCP configuration this one uses while that
  // program is on the machine; empty for none.
  std::string shares_mcp_with;
  // The client's own configuration files that may hold our entry.
  std::vector<ConfigurationFile> configuration_files;

  // Plain rows whose entry a native package takes over: how the entry is
  // read from the inspection output, or, for a row without a program, that
  // it is mcpServers.tervak of the Antigravity MCP configuration file.
  EntryReader read_entry;
  bool entry_in_antigravity_configuration = false;

  NativeFacts native;  // native rows only
};

// The 23 rows in table order: 18 automatic and guided rows, then
// NativeAdapters(). The Claude Desktop location in guidance is looked up
// now, through `env`, and named in the form of `os`: the store edition's
// file as "%LOCALAPPDATA%\..." on Windows and "$LOCALAPPDATA/..." on Linux,
// else "%APPDATA%\Claude\claude_desktop_config.json" on Windows and
// "~/.config/Claude/claude_desktop_config.json" on Linux.
std::vector<ClientAdapter> DefaultAdapters(platform::Env& env, platform::OS os = platform::kThisOS);
// Rows 19 to 23, the native integrations.
std::vector<ClientAdapter> NativeAdapters();
// The native row whose id is exactly `id`, or null; the rows live as long
// as the program.
const ClientAdapter* FindNativeAdapter(std::string_view id);
// The native row of `host`; every kind but kNone has one.
const ClientAdapter& NativeAdapterOf(NativeHostKind host);

// The row whose id is exactly `id` (no aliases, no case folding), from a
// fresh table. Error: "unknown adapter <id>".
base::Result<ClientAdapter> FindAdapterByID(platform::Env& env, std::string_view id);

// The Claude Desktop configuration file of the store edition, or empty:
// only when $LOCALAPPDATA is set and
// $LOCALAPPDATA/Packages/Claude_pzs8sxrjxfjjc exists.
std::string ClaudeStoreConfigPath(platform::Env& env);

// The text that `adapter.inspect` reads from a successful run of its
// inspection arguments: LineOutput for the line-based inspections, standard
// output alone for the JSON ones.
std::string InspectionOutput(const ClientAdapter& adapter, const CommandOutput& ran);

// A double-quoted argument with a backslash before every double quote in it.
std::string QuoteArgument(std::string_view path);

// The output readers of the automatic rows.
//
// InspectJSONConfiguration: any JSON value holding an entry (see
// FindServerConfiguration). Error: "client returned invalid JSON while
// inspecting Tervak MCP: <reader error>".
base::Result<Inspection> InspectJSONConfiguration(std::string_view output,
                                                  const ServerConfiguration& wanted);
// InspectClaudeConfiguration: "Command:" and "Args:" lines in any letter
// case, the last of each kind winning. Without a command: "Claude Code
// returned an unrecognized MCP configuration".
base::Result<Inspection> InspectClaudeConfiguration(std::string_view output,
                                                    const ServerConfiguration& wanted);
// InspectGeminiConfiguration: the first line holding "tervak:"; the rest of
// it must be the command and arguments exactly (the command may be quoted
// with QuoteArgument). Never an error.
base::Result<Inspection> InspectGeminiConfiguration(std::string_view output,
                                                    const ServerConfiguration& wanted);

// The entry readers of the plain rows a native package replaces.
//
// ReadJSONEntry: the entry of FindServerConfiguration. Error: the reader's.
base::Result<std::optional<ServerConfiguration>> ReadJSONEntry(std::string_view output);
// ReadClaudeEntry: "Command:" and "Args:" lines in any letter case, the
// last of each winning, double quotes around the command dropped; nullopt
// without a command.
base::Result<std::optional<ServerConfiguration>> ReadClaudeEntry(std::string_view output);
// ReadGeminiEntry: the first line holding "tervak:"; its rest, without a
// "command:" prefix and a " (stdio)" suffix, is the command (quotes
// dropped), with the argument "serve" when it ends in " serve".
base::Result<std::optional<ServerConfiguration>> ReadGeminiEntry(std::string_view output);

// Depth first, the first object whose "command" is a string: the entry,
// with its "args" when that is a list of strings. An object whose "args"
// list holds anything but strings is no entry, and nothing below it is
// searched. Members are searched in document order, list items in order.
std::optional<ServerConfiguration> FindServerConfiguration(const json::Value& value);

}  // namespace tervak::clientsetup

#endif  // TERVAK_CLIENTSETUP_CATALOGUE_H_
