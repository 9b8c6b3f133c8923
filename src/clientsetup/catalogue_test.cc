/*
 * Tests for the client catalogue, run against an in-memory environment so that no real home folder
 * or client install is touched. The tests cover six areas: the adapter table and its lookup, the
 * argument vectors and manual command lines of the automatic rows, the parsers that read back each
 * client's report of its entry, and the guidance text of the guided rows. They also check where
 * the store edition's config is placed and how two server configurations are compared. Last, they
 * check the JSON form of reports and operation results. Most tests share the kWanted configuration
 * and the RowOf lookup helper.
 */
#include "clientsetup/catalogue.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/strings.h"
#include "base/testing/matchers.h"
#include "json/reader.h"
#include "json/writer.h"
#include "platform/env_testing.h"

namespace tervak::clientsetup {
namespace {

using base::testing::HasErrorText;
using base::testing::IsOk;
using base::testing::IsOkAndHolds;
using platform::testing::MemEnv;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// The configuration every inspector and guidance test compares against: one executable path and
// the single argument "serve".
const ServerConfiguration kWanted{"/opt/tervak/tervak-mcp", {"serve"}};

// Finds a row by exact id with a linear scan. On a miss it records a non-fatal failure and hands
// back the first row, so the caller still gets a reference and the test keeps running.
const ClientAdapter& RowOf(const std::vector<ClientAdapter>& rows, std::string_view id) {
  for (const ClientAdapter& a : rows) {
    if (a.id == id) return a;
  }
  ADD_FAILURE() << "no row " << id;
  return rows.front();
}

// Each row is flattened to one line so that the order, mode, family, executables and availability
// flag of all 23 rows are checked in one comparison. Only "generic" carries the always-available
// flag.
TEST(CatalogueTest, TableOrderModesAndFamilies) {
  MemEnv env;
  std::vector<ClientAdapter> rows = DefaultAdapters(env);
  std::vector<std::string> got;
  for (const ClientAdapter& a : rows) {
    // An empty family prints as "-", and executables are comma-joined. For example, the
    // antigravity row gives "antigravity guided antigravity [agy,antigravity]", and a row with no
    // executables ends in "[]".
    std::string line = a.id + " " + a.setup_mode + " " + (a.family.empty() ? "-" : a.family) +
                       " [" + base::Join(a.executables, ",") + "]";
    if (a.always_available) line += " always";
    got.push_back(line);
  }
  EXPECT_THAT(got, ElementsAreArray({
                       "codex automatic openai [codex]",
                       "codex-desktop guided openai []",
                       "claude-code automatic claude [claude]",
                       "gemini-cli automatic gemini [gemini]",
                       "github-copilot-cli automatic - [copilot]",
                       "claude-desktop guided - []",
                       "cursor guided - [cursor]",
                       "opencode guided opencode [opencode]",
                       "windsurf guided - [windsurf]",
                       "zed guided - [zed]",
                       "cline guided - []",
                       "roo-code guided - []",
                       "antigravity guided antigravity [agy,antigravity]",
                       "rovo-dev guided - []",
                       "github-copilot-ide guided - []",
                       "xcode-codex guided - []",
                       "xcode-claude guided - []",
                       "generic guided - [] always",
                       "openai-native native openai []",
                       "claude-code-native native claude [claude]",
                       "gemini-cli-native native gemini [gemini]",
                       "antigravity-native native antigravity [agy]",
                       "opencode-native native opencode [opencode]",
                   }));
  // NativeAdapters yields the same five native ids in the same order as the last five rows of the
  // full table.
  std::vector<std::string> natives;
  for (const ClientAdapter& a : NativeAdapters()) natives.push_back(a.id);
  EXPECT_THAT(natives, ElementsAre("openai-native", "claude-code-native", "gemini-cli-native",
                                   "antigravity-native", "opencode-native"));
  EXPECT_EQ(RowOf(rows, "antigravity-native").restart,
            "Refresh Customizations or restart Antigravity.");
  EXPECT_EQ(RowOf(rows, "cline").restart, "Restart the host editor.");
  // Detection paths are kept as unexpanded patterns with $LOCALAPPDATA still in them; expansion
  // happens later, at discovery time.
  EXPECT_THAT(RowOf(rows, "claude-desktop").detection_paths,
              ElementsAre("$LOCALAPPDATA/Programs/Claude.exe", "$PROGRAMFILES/Claude.exe",
                          "$LOCALAPPDATA/Packages/Claude_pzs8sxrjxfjjc"));

  // Lookup is exact. The prefix "claude" and the differently cased "Codex" both fail, with
  // "unknown adapter " followed by the id as given.
  EXPECT_THAT(FindAdapterByID(env, "claude-code"), IsOk());
  EXPECT_THAT(FindAdapterByID(env, "claude"), HasErrorText("unknown adapter claude"));
  EXPECT_THAT(FindAdapterByID(env, "Codex"), HasErrorText("unknown adapter Codex"));
}

// For each automatic row, this checks the fixed inspect and remove vectors, the add vector built
// from a configuration, and the single-line command shown to the user. It also checks that these
// rows give empty guidance text.
TEST(CatalogueTest, AutomaticCommandLines) {
  MemEnv env;
  std::vector<ClientAdapter> rows = DefaultAdapters(env);
  // The path holds a space, yet it appears in the add vectors as one plain element, because an
  // argument vector needs no shell quoting.
  const std::string exe = "/opt/my tools/tervak-mcp";
  // A path with embedded double quotes and a space tests the quoting of manual_command. The
  // expected lines still end in "serve", not "ignored", so only this configuration's command
  // reaches the printed line.
  const ServerConfiguration odd{"/opt/\"q\" dir/tervak-mcp", {"ignored"}};
  struct Want {
    std::string id;
    std::vector<std::string> inspect, add, remove;
    std::string manual;
  };
  // In every manual line the executable is wrapped in double quotes, and each embedded quote is
  // escaped with a backslash. For example, /opt/"q" dir/tervak-mcp becomes "/opt/\"q\"
  // dir/tervak-mcp".
  const std::vector<Want> wants = {
      {"codex",
       {"mcp", "get", "tervak", "--json"},
       {"mcp", "add", "tervak", "--", exe, "serve"},
       {"mcp", "remove", "tervak"},
       "codex mcp add tervak -- \"/opt/\\\"q\\\" dir/tervak-mcp\" serve"},
      {"claude-code",
       {"mcp", "get", "tervak"},
       {"mcp", "add", "--transport", "stdio", "--scope", "user", "tervak", "--", exe, "serve"},
       {"mcp", "remove", "--scope", "user", "tervak"},
       "claude mcp add --transport stdio --scope user tervak -- "
       "\"/opt/\\\"q\\\" "
       "dir/tervak-mcp\" serve"},
      {"gemini-cli",
       {"mcp", "list"},
       {"mcp", "add", "--scope", "user", "tervak", exe, "serve"},
       {"mcp", "remove", "--scope", "user", "tervak"},
       "gemini mcp add --scope user tervak \"/opt/\\\"q\\\" dir/tervak-mcp\" "
       "serve"},
      {"github-copilot-cli",
       {"mcp", "get", "tervak", "--json"},
       {"mcp", "add", "tervak", "--", exe, "serve"},
       {"mcp", "remove", "tervak"},
       "copilot mcp add tervak -- \"/opt/\\\"q\\\" dir/tervak-mcp\" serve"},
  };
  for (const Want& want : wants) {
    SCOPED_TRACE(want.id);
    const ClientAdapter& a = RowOf(rows, want.id);
    EXPECT_EQ(a.inspect_arguments, want.inspect);
    EXPECT_EQ(a.add_arguments({exe, {"serve"}}), want.add);
    EXPECT_EQ(a.remove_arguments, want.remove);
    EXPECT_EQ(a.manual_command(odd), want.manual);
    // Automatic rows set themselves up by running commands, so both guidance texts are empty.
    Guidance g = a.guidance(kWanted);
    EXPECT_EQ(g.setup, "");
    EXPECT_EQ(g.removal, "");
  }
}

// Each row holds a client's raw JSON output and the expected pair of flags. The row names show
// that the first flag means an entry was found and the second that it matches kWanted; nullopt
// means a parse error is expected.
TEST(InspectTest, JSONOutputs) {
  struct Row {
    std::string name, output;
    std::optional<Inspection> want;  // nullopt: an error
  };
  // "in a list" shows the loose command comparison: the value has quotes inside it, upper case and
  // a "./" element, and still matches. "args not strings" shows that an object with a command but
  // non-string args counts as no entry, and its inner object is not searched either.
  const std::vector<Row> rows = {
      {"flat entry", R"({"command":"/opt/tervak/tervak-mcp","args":["serve"]})",
       Inspection{true, true}},
      {"nested under transport",
       R"({"name":"tervak","transport":{"type":"stdio","command":"/opt/tervak/tervak-mcp","args":["serve"]}})",
       Inspection{true, true}},
      {"in a list", R"([{"x":1},{"command":"\"/OPT/tervak/./tervak-mcp\"","args":["serve"]}])",
       Inspection{true, true}},
      {"args missing", R"({"command":"/opt/tervak/tervak-mcp"})", Inspection{true, false}},
      {"args not strings: no entry and nothing below",
       R"({"args":[1],"command":"/opt/tervak/tervak-mcp","inner":{"command":"x"}})",
       Inspection{false, false}},
      {"other arguments", R"({"command":"/opt/tervak/tervak-mcp","args":["Serve"]})",
       Inspection{true, false}},
      {"command not a string", R"({"command":["/opt/tervak/tervak-mcp"]})", Inspection{}},
      {"nothing", R"({"servers":[]})", Inspection{}},
      {"not JSON", "Error: no such server", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Output that is not JSON is an error whose text begins with a fixed prefix, followed by text
    // that depends on the parser, so only the prefix is checked.
    base::Result<Inspection> got = InspectJSONConfiguration(row.output, kWanted);
    if (row.want) {
      EXPECT_THAT(got, IsOkAndHolds(*row.want));
    } else {
      EXPECT_THAT(got, HasErrorText(::testing::StartsWith(
                           "client returned invalid JSON while inspecting Tervak MCP: ")));
    }
  }
}

// FindServerConfiguration returns the first object with a string "command" in depth-first document
// order. It takes args only when they form an array of strings; otherwise args come back empty, as
// the third case shows.
TEST(InspectTest, FindServerConfigurationSearchesDepthFirstInOrder) {
  base::Result<json::Value> v =
      json::Parse(R"({"a":{"b":{"command":"first","args":["1"]}},"c":{"command":"second"}})");
  ASSERT_THAT(v, IsOk());
  EXPECT_EQ(FindServerConfiguration(*v), (ServerConfiguration{"first", {"1"}}));
  // The nested array comes first, so "deep" is found before the shallower "shallow" that follows
  // it.
  v = json::Parse(R"([[{"command":"deep"}],{"command":"shallow"}])");
  ASSERT_THAT(v, IsOk());
  EXPECT_EQ(FindServerConfiguration(*v), (ServerConfiguration{"deep", {}}));
  v = json::Parse(R"({"command":"x","args":"serve"})");
  ASSERT_THAT(v, IsOk());
  EXPECT_EQ(FindServerConfiguration(*v), (ServerConfiguration{"x", {}}));
  // Deeply nested output is walked without recursion.
  std::string deep = std::string(9000, '[') + R"({"command":"x"})" + std::string(9000, ']');
  v = json::Parse(deep);
  ASSERT_THAT(v, IsOk());
  EXPECT_TRUE(FindServerConfiguration(*v).has_value());
}

// Claude Code prints plain text, not JSON. The parser reads "Command:" and "Args:" lines with keys
// in any case and either line ending. A later line overrides an earlier one, but an empty Args
// line keeps the earlier value.
TEST(InspectTest, ClaudeOutputs) {
  struct Row {
    std::string name, output;
    std::optional<Inspection> want;
  };
  // Missing or blank Command text is an error, not a non-match. A different command or absent args
  // still parses, giving a found but non-matching entry.
  const std::vector<Row> rows = {
      {"as printed",
       "tervak:\n  Scope: User config\n  Type: stdio\n  Command: "
       "/opt/tervak/tervak-mcp\n  Args: "
       "serve\n  Environment:\n",
       Inspection{true, true}},
      {"any letter case, CR LF", "COMMAND:   /opt/tervak/tervak-mcp\r\nargs: serve\r\n",
       Inspection{true, true}},
      {"a later line wins", "Command: /x\nArgs: a b\nCommand: /opt/tervak/tervak-mcp\nArgs: serve",
       Inspection{true, true}},
      {"empty args keep the earlier ones",
       "Command: /opt/tervak/tervak-mcp\nArgs: serve\nArgs:", Inspection{true, true}},
      {"no args", "Command: /opt/tervak/tervak-mcp\n", Inspection{true, false}},
      {"different command", "Command: /usr/bin/other\nArgs: serve", Inspection{true, false}},
      {"no command line", "tervak:\n  Type: stdio\n  Args: serve\n", std::nullopt},
      {"empty command", "Command:   \nArgs: serve\n", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    base::Result<Inspection> got = InspectClaudeConfiguration(row.output, kWanted);
    if (row.want) {
      EXPECT_THAT(got, IsOkAndHolds(*row.want));
    } else {
      EXPECT_THAT(got, HasErrorText("Claude Code returned an unrecognized MCP configuration"));
    }
  }
}

// The listing is parsed line by line for the server name, in any case. An optional "Command:"
// prefix is dropped, and so is the trailing "(stdio) ..." status. Unlike the JSON inspector, a
// path in another letter case does not match here.
TEST(InspectTest, GeminiOutputs) {
  struct Row {
    std::string name, output;
    Inspection want;
  };
  // The first line naming the server decides the result, even when a later line matches. Output
  // with no such line is a successful result with both flags false, never an error.
  const std::vector<Row> rows = {
      {"as listed",
       "Configured MCP servers:\n\n✓ tervak: /opt/tervak/tervak-mcp serve "
       "(stdio) - Connected\n",
       {true, true}},
      {"quoted executable",
       "✓ tervak: \"/opt/tervak/tervak-mcp\" serve (stdio) - Disconnected",
       {true, true}},
      {"command: prefix", "  TERVAK: Command: /opt/tervak/tervak-mcp serve", {true, true}},
      {"other letter case in the path",
       "tervak: /OPT/tervak/tervak-mcp serve (stdio)",
       {true, false}},
      {"other arguments", "tervak: /opt/tervak/tervak-mcp serve --debug (stdio)", {true, false}},
      {"the first line wins",
       "tervak: /other serve (stdio)\ntervak: /opt/tervak/tervak-mcp serve "
       "(stdio)",
       {true, false}},
      {"no entry", "Configured MCP servers:\n\n✓ other: /x serve (stdio)\n", {false, false}},
      {"none configured", "No MCP servers configured.\n", {false, false}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_THAT(InspectGeminiConfiguration(row.output, kWanted), IsOkAndHolds(row.want));
  }
}

// Guided rows render three numbered steps. Between them sit a Location and an Entry line, with
// "Entry:" padded so its value lines up with Location's. The configuration JSON has two-space
// indents.
TEST(GuidanceTest, StandardEntryRows) {
  MemEnv env;
  std::vector<ClientAdapter> rows = DefaultAdapters(env);
  // The single backslash in this path must appear doubled inside the JSON string of the setup
  // text, yet it is not shown in the removal text.
  const ServerConfiguration odd{"/opt/we\\ird/tervak-mcp", {"serve"}};
  Guidance cursor = RowOf(rows, "cursor").guidance(odd);
  EXPECT_EQ(cursor.setup,
            "1. Open Settings > Tools & Integrations > MCP > Add Custom MCP.\n\n"
            "Location: ~/.cursor/mcp.json\nEntry:    tervak\n\n"
            "2. Merge this entry; keep your other servers and settings.\n\n"
            "Configuration:\n"
            "{\n  \"mcpServers\": {\n    \"tervak\": {\n"
            "      \"command\": \"/opt/we\\\\ird/tervak-mcp\",\n"
            "      \"args\": [\n        \"serve\"\n      ]\n    }\n  }\n}\n\n"
            "3. Save the configuration.");
  EXPECT_EQ(cursor.removal,
            "1. Open ~/.cursor/mcp.json.\n\n2. Remove only the \"tervak\" "
            "entry; keep other "
            "servers.\n\n3. Save and restart Cursor.");
  // These rows share the standard template; each differs only in the step text, the location and
  // the display name used in the restart line.
  struct Want {
    std::string id, step, location, name;
  };
  for (const Want& w : std::vector<Want>{
           {"claude-desktop", "Open Claude Desktop Settings > Developer > Edit Config.",
            "~/.config/Claude/claude_desktop_config.json", "Claude Desktop"},
           {"windsurf", "Open Windsurf Settings > Cascade > MCP Servers > View raw config.",
            "~/.codeium/windsurf/mcp_config.json", "Windsurf"},
           {"cline", "Open Cline's MCP Servers panel.",
            "Cline > MCP Servers > Configure MCP Servers", "Cline"},
           {"roo-code", "Open Roo Code's MCP Servers panel.",
            "Roo Code > MCP Servers > Edit Global MCP", "Roo Code"},
           {"antigravity",
            "Open Customizations > MCP Servers > Manage MCP Servers > View raw "
            "config.",
            "~/.gemini/config/mcp_config.json", "Antigravity"},
       }) {
    SCOPED_TRACE(w.id);
    Guidance g = RowOf(rows, w.id).guidance(kWanted);
    // The expected text is built from StandardConfigurationJSON, so this check covers only the
    // surrounding template, not the JSON itself.
    EXPECT_EQ(g.setup, "1. " + w.step + "\n\nLocation: " + w.location +
                           "\nEntry:    tervak\n\n2. Merge this entry; keep "
                           "your other servers "
                           "and settings.\n\nConfiguration:\n" +
                           StandardConfigurationJSON(kWanted) + "\n\n3. Save the configuration.");
    EXPECT_EQ(g.removal, "1. Open " + w.location +
                             ".\n\n2. Remove only the \"tervak\" entry; keep other "
                             "servers.\n\n3. Save and restart " +
                             w.name + ".");
  }
  // The generic row's removal text is a single sentence with the entry in backticks, not the
  // three-step form.
  Guidance generic = RowOf(rows, "generic").guidance(kWanted);
  EXPECT_EQ(generic.removal,
            "Remove only the `tervak` entry from the client's user MCP "
            "configuration.");
  EXPECT_THAT(generic.setup, ::testing::StartsWith("1. Open your client's user MCP "
                                                   "configuration.\n\nLocation: Client user MCP "
                                                   "configuration\nEntry:    tervak\n\n"));
}

// These rows use their own JSON shape and a dotted entry path instead of the standard mcpServers
// object. In each shape shown, the keys come out in alphabetical order, whereas the standard form
// keeps command before args.
TEST(GuidanceTest, RowsWithTheirOwnEntries) {
  MemEnv env;
  std::vector<ClientAdapter> rows = DefaultAdapters(env);
  // Rebuilds the three-step setup template from its four parts, so each case only spells out what
  // differs.
  auto guide = [](const std::string& step, const std::string& location, const std::string& entry,
                  const std::string& json) {
    return "1. " + step + "\n\nLocation: " + location + "\nEntry:    " + entry +
           "\n\n2. Merge this entry; keep your other servers and "
           "settings.\n\nConfiguration:\n" +
           json + "\n\n3. Save the configuration.";
  };
  Guidance opencode = RowOf(rows, "opencode").guidance(kWanted);
  // Here the executable and "serve" share one command array rather than a separate args key.
  EXPECT_EQ(
      opencode.setup,
      guide("Open OpenCode's user configuration.", "~/.config/opencode/opencode.json", "mcp.tervak",
            "{\n  \"mcp\": {\n    \"tervak\": {\n      \"command\": [\n        "
            "\"/opt/tervak/tervak-mcp\",\n        \"serve\"\n      ],\n      "
            "\"enabled\": "
            "true,\n      \"type\": \"local\"\n    }\n  }\n}"));
  EXPECT_EQ(opencode.removal,
            "1. Open ~/.config/opencode/opencode.json.\n\n2. Remove only "
            "mcp.tervak; keep other "
            "servers.\n\n3. Save and restart OpenCode.");
  Guidance zed = RowOf(rows, "zed").guidance(kWanted);
  EXPECT_EQ(zed.setup, guide("Open Zed settings.", "Zed user settings", "context_servers.tervak",
                             "{\n  \"context_servers\": {\n    \"tervak\": {\n      \"args\": [\n"
                             "        \"serve\"\n      ],\n      \"command\": "
                             "\"/opt/tervak/tervak-mcp\"\n    }\n  }\n}"));
  EXPECT_EQ(zed.removal,
            "1. Open Zed settings.\n\n2. Remove only context_servers.tervak; "
            "keep other "
            "servers.\n\n3. Save and restart Zed.");
  Guidance rovo = RowOf(rows, "rovo-dev").guidance(kWanted);
  EXPECT_EQ(rovo.setup, guide("Run acli rovodev mcp.", "~/.rovodev/mcp.json", "mcpServers.tervak",
                              "{\n  \"mcpServers\": {\n    \"tervak\": {\n      \"args\": [\n"
                              "        \"serve\"\n      ],\n      \"command\": "
                              "\"/opt/tervak/tervak-mcp\",\n      \"transport\": \"stdio\"\n    "
                              "}\n  }\n}"));
  EXPECT_EQ(rovo.removal,
            "1. Run acli rovodev mcp.\n\n2. Remove only mcpServers.tervak; "
            "keep other "
            "servers.\n\n3. Save and restart Rovo Dev CLI.");
  // The IDE row appends an alternative block to the standard setup text, with the name, transport,
  // command and arguments in aligned fields.
  Guidance ide = RowOf(rows, "github-copilot-ide").guidance(kWanted);
  EXPECT_EQ(ide.setup, guide("In VS Code, run MCP: Open User Configuration.",
                             "VS Code user MCP configuration", "servers.tervak",
                             "{\n  \"servers\": {\n    \"tervak\": {\n      \"args\": [\n        "
                             "\"serve\"\n      ],\n      \"command\": "
                             "\"/opt/tervak/tervak-mcp\",\n      "
                             "\"type\": \"stdio\"\n    }\n  }\n}") +
                           "\n\nVisual Studio alternative:\nOpen its MCP server management "
                           "UI.\nName:      "
                           "tervak\nTransport: STDIO\nCommand:   "
                           "/opt/tervak/tervak-mcp\nArguments: serve");
  EXPECT_EQ(ide.removal,
            "1. Open the IDE's user MCP configuration.\n\n2. Remove only "
            "servers.tervak; keep "
            "other servers.\n\n3. Save and reload the IDE window.");

  // The desktop row drops the numbered template: it gives UI steps and then a CLI alternative. Its
  // removal warns that the entry is shared with the CLI on the same host.
  Guidance desktop = RowOf(rows, "codex-desktop").guidance(kWanted);
  EXPECT_EQ(desktop.setup,
            "Open Codex Settings > MCP servers > Add server.\n\nName:      "
            "tervak\nTransport: "
            "STDIO\nCommand:   /opt/tervak/tervak-mcp\nArguments: serve\n\nSave the "
            "entry.\n\nAlternative, with Codex CLI installed:\n  tervak-mcp clients "
            "add "
            "codex\nDesktop and CLI share this MCP entry on the same host.");
  EXPECT_EQ(desktop.removal,
            "Open ChatGPT Desktop / Codex Settings > MCP servers, remove only "
            "the \"tervak\" "
            "server, save, and restart the MCP server. This also removes the "
            "shared entry for "
            "Codex CLI on this host.");

  // The two xcode rows point at the CLI add and remove commands of another adapter, printing the
  // executable and arguments for reference.
  Guidance xcode = RowOf(rows, "xcode-claude").guidance(kWanted);
  EXPECT_EQ(xcode.setup,
            "The Claude Code integration uses that client's user MCP "
            "configuration.\n\n1. Run "
            "this command with the executable below:\n\n  tervak-mcp clients add "
            "claude-code\n\nCommand:   /opt/tervak/tervak-mcp\nArguments: "
            "serve\n\n2. Restart "
            "the integration and Xcode.");
  EXPECT_EQ(xcode.removal,
            "1. Remove only TERVAK from Claude Code:\n\n  tervak-mcp clients remove "
            "claude-code\n\n2. Restart the integration and Xcode.");
  EXPECT_EQ(RowOf(rows, "xcode-codex").guidance(kWanted).removal,
            "1. Remove only TERVAK from Codex:\n\n  tervak-mcp clients remove "
            "codex\n\n2. "
            "Restart the integration and Xcode.");
}

// Checks where the store edition's config lives, under each combination of the LOCALAPPDATA
// variable and the package and data folders. It also checks how that location is shown in Linux
// and Windows form.
TEST(ClaudeStoreTest, StoreEditionLocations) {
  struct Row {
    std::string name;
    // An empty path means no config of the store edition exists; guidance then falls back to the
    // plain location.
    std::string local;  // LOCALAPPDATA; empty: unset
    bool package, data;
    std::string path, location, windows_location;
  };
  // The expected path uses the data folder when it exists. Otherwise it uses LocalCache/Roaming
  // under the package folder.
  const std::string pkg = "/Packages/Claude_pzs8sxrjxfjjc";
  const std::string data = "/Claude-Data/claude_pzs8sxrjxfjjc";
  const std::string windows_local = "C:\\Users\\u\\AppData\\Local";
  const std::vector<Row> rows = {
      {"unset", "", true, true, "", "~/.config/Claude/claude_desktop_config.json",
       "%APPDATA%\\Claude\\claude_desktop_config.json"},
      {"no package", "/win/local", false, true, "", "~/.config/Claude/claude_desktop_config.json",
       "%APPDATA%\\Claude\\claude_desktop_config.json"},
      {"package without data folder", "/win/local", true, false,
       "/win/local" + pkg + "/LocalCache/Roaming/Claude/claude_desktop_config.json",
       "$LOCALAPPDATA/Packages/Claude_pzs8sxrjxfjjc/LocalCache/Roaming/Claude/"
       "claude_desktop_config.json",
       "%LOCALAPPDATA%\\Packages\\Claude_pzs8sxrjxfjjc\\LocalCache\\Roaming\\Claude\\"
       "claude_desktop_config.json"},
      {"package with data folder", "/win/local", true, true,
       "/win/local/Claude-Data/claude_pzs8sxrjxfjjc/claude_desktop_config.json",
       "$LOCALAPPDATA/Claude-Data/claude_pzs8sxrjxfjjc/"
       "claude_desktop_config.json",
       "%LOCALAPPDATA%\\Claude-Data\\claude_pzs8sxrjxfjjc\\claude_desktop_config.json"},
      {"a Windows LOCALAPPDATA", windows_local, true, true,
       windows_local + "/Claude-Data/claude_pzs8sxrjxfjjc/claude_desktop_config.json",
       "$LOCALAPPDATA/Claude-Data/claude_pzs8sxrjxfjjc/claude_desktop_config.json",
       "%LOCALAPPDATA%\\Claude-Data\\claude_pzs8sxrjxfjjc\\claude_desktop_config.json"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    MemEnv env;
    // When the variable is unset, the folders are still created under /win/local. This shows they
    // are ignored unless LOCALAPPDATA points at them.
    const std::string local = row.local.empty() ? "/win/local" : row.local;
    if (!row.local.empty()) env.SetEnv("LOCALAPPDATA", row.local);
    if (row.package) env.AddDir(local + pkg);
    if (row.data) env.AddDir(local + data);
    EXPECT_EQ(ClaudeStoreConfigPath(env), row.path);
    // With the same environment, the Linux form uses $LOCALAPPDATA with forward slashes, and the
    // Windows form uses %LOCALAPPDATA% with backslashes. The fallback is shown as ~/.config and
    // %APPDATA% respectively.
    for (const auto& [os, location] : {std::pair{platform::OS::kLinux, row.location},
                                       std::pair{platform::OS::kWindows, row.windows_location}}) {
      std::vector<ClientAdapter> adapters = DefaultAdapters(env, os);
      const Guidance g = RowOf(adapters, "claude-desktop").guidance(kWanted);
      EXPECT_THAT(g.setup, ::testing::HasSubstr("\nLocation: " + location + "\n"));
      EXPECT_EQ(g.removal, "1. Open " + location +
                               ".\n\n2. Remove only the \"tervak\" entry; keep other "
                               "servers.\n\n3. Save and restart Claude Desktop.");
    }
    // The build's own form is the default.
    EXPECT_EQ(
        RowOf(DefaultAdapters(env), "claude-desktop").guidance(kWanted).setup,
        RowOf(DefaultAdapters(env, platform::kThisOS), "claude-desktop").guidance(kWanted).setup);
  }
}

// Commands compare loosely: surrounding spaces and quotes are stripped, letter case is ignored,
// and "."/"//"/".." elements are collapsed. Arguments must be equal in case, count and order. For
// example, "/opt/./t//x/../tervak-mcp" reduces to "/opt/t/tervak-mcp".
TEST(ConfigurationsMatchTest, CommandsLooselyArgumentsExactly) {
  struct Row {
    std::string name, a;
    std::vector<std::string> args_a;
    std::string b;
    std::vector<std::string> args_b;
    bool want;
  };
  // Two empty argument lists match, and a trailing slash on the command is dropped, so "/x/"
  // equals "/x".
  const std::vector<Row> rows = {
      {"same", "/opt/t/tervak-mcp", {"serve"}, "/opt/t/tervak-mcp", {"serve"}, true},
      {"quoted and spaced",
       "  \"/opt/t/tervak-mcp\" ",
       {"serve"},
       "/opt/t/tervak-mcp",
       {"serve"},
       true},
      {"letter case of the command",
       "/OPT/T/Tervak-MCP",
       {"serve"},
       "/opt/t/tervak-mcp",
       {"serve"},
       true},
      {"redundant elements",
       "/opt/./t//x/../tervak-mcp",
       {"serve"},
       "/opt/t/tervak-mcp",
       {"serve"},
       true},
      {"letter case of an argument",
       "/opt/t/tervak-mcp",
       {"Serve"},
       "/opt/t/tervak-mcp",
       {"serve"},
       false},
      {"more arguments",
       "/opt/t/tervak-mcp",
       {"serve", "-v"},
       "/opt/t/tervak-mcp",
       {"serve"},
       false},
      {"argument order", "/x", {"a", "b"}, "/x", {"b", "a"}, false},
      {"other command", "/opt/t/other", {"serve"}, "/opt/t/tervak-mcp", {"serve"}, false},
      {"no arguments on either side", "/x", {}, "/x/", {}, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(ConfigurationsMatch(row.a, row.args_a, row.b, row.args_b), row.want);
  }
}

// The same pair is compared under both rule sets. Forward slashes and the differently cased path
// with "." and ".." only match under the Windows rules, while stripping quotes works under both. A
// different drive letter never matches.
TEST(ConfigurationsMatchTest, WindowsPathsInEitherForm) {
  struct Row {
    std::string name, a, b;
    bool linux_match, windows_match;
  };
  const std::string exe = "C:\\Users\\u\\Tervak\\tervak-mcp.exe";
  const std::vector<Row> rows = {
      {"same text", exe, exe, true, true},
      {"forward slashes", "C:/Users/u/Tervak/tervak-mcp.exe", exe, false, true},
      {"letter case and elements", "c:\\users\\U\\.\\x\\..\\Tervak\\TERVAK-MCP.EXE", exe, false,
       true},
      {"quoted", "\"" + exe + "\"", exe, true, true},
      {"another drive", "D:\\Users\\u\\Tervak\\tervak-mcp.exe", exe, false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(ConfigurationsMatch(row.a, {"serve"}, row.b, {"serve"}, platform::OS::kLinux),
              row.linux_match);
    EXPECT_EQ(ConfigurationsMatch(row.a, {"serve"}, row.b, {"serve"}, platform::OS::kWindows),
              row.windows_match);
  }
}

// Key order in the output is fixed. The state strings are always written, even when empty.
// Optional fields are omitted while empty: message, restart, configuration, connectionState,
// lastVerifiedAt and userActions.
TEST(RecordsTest, JSONKeyOrderAndOmissions) {
  Report r;
  r.id = "cursor";
  r.name = "Cursor";
  r.setup = "guided";
  r.status = "not_detected";
  r.package_state = "not_applicable";
  base::Result<std::string> bare = json::Write(ToJSON(r));
  EXPECT_THAT(
      bare,
      IsOkAndHolds(R"({"id":"cursor","name":"Cursor","setup":"guided","detected":false,)"
                   R"("status":"not_detected","packageState":"not_applicable","skillState":"",)"
                   R"("mcpState":"","migrationState":"","requiresUserAction":false})"));
  r.message = "m";
  r.restart = "Restart <Cursor>.";
  r.configuration = ServerConfiguration{"/x", {}};
  r.connection_state = "connected";
  // The 250 milliseconds print as ".25" before the Z: the timestamp keeps its fraction but drops
  // trailing zeros.
  r.last_verified_at =
      base::TimePoint(std::chrono::seconds(1704164645) + std::chrono::milliseconds(250));
  // Adding an action also sets requires_user_action. The two empty fields of the action are left
  // out of its JSON object.
  r.AddAction({"c", "do it", "cursor", "cursor", "", ""});
  EXPECT_TRUE(r.requires_user_action);
  EXPECT_THAT(
      json::Write(ToJSON(r)),
      IsOkAndHolds(
          R"({"id":"cursor","name":"Cursor","setup":"guided","detected":false,)"
          R"("status":"not_detected","message":"m","restart":"Restart \u003cCursor\u003e.",)"
          R"("configuration":{"command":"/x","args":[]},"packageState":"not_applicable",)"
          R"("skillState":"","mcpState":"","migrationState":"","requiresUserAction":true,)"
          R"("connectionState":"connected","lastVerifiedAt":"2024-01-02T03:04:05.25Z",)"
          R"("userActions":[{"code":"c","message":"do it","host":"cursor","target":"cursor"}]})"));

  // A failed result keeps name and message even when empty, adds error, and omits restart and
  // preservedFiles.
  OperationResult failed;
  failed.id = "nope";
  failed.action = "error";
  failed.error = "unknown client";
  EXPECT_THAT(json::Write(ToJSON(failed)),
              IsOkAndHolds(R"({"id":"nope","name":"","action":"error","message":"",)"
                           R"("error":"unknown client"})"));
  OperationResult done;
  done.id = "codex";
  done.name = "Codex CLI";
  done.action = "removed";
  done.message = "ok";
  done.restart = "Restart Codex.";
  done.preserved_files = {"/a"};
  // A success has no error key; restart and preservedFiles appear because they are set.
  EXPECT_THAT(json::Write(ToJSON(done)),
              IsOkAndHolds(R"({"id":"codex","name":"Codex CLI","action":"removed","message":"ok",)"
                           R"("restart":"Restart Codex.","preservedFiles":["/a"]})"));
  // The standard form nests the entry under mcpServers, with command before args and two-space
  // indents per level.
  EXPECT_EQ(StandardConfigurationJSON({"/opt/x", {"serve"}}),
            "{\n  \"mcpServers\": {\n    \"tervak\": {\n      \"command\": "
            "\"/opt/x\",\n      "
            "\"args\": [\n        \"serve\"\n      ]\n    }\n  }\n}");
}

}  // namespace
}  // namespace tervak::clientsetup
