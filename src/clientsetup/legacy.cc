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

namespace tervak::clientsetup {
namespace {

using Strings = std::vector<std::string>;

std::string_view TrimQuotes(std::string_view s) {
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return s;
}

std::vector<std::string_view> Lines(std::string_view s) {
  std::vector<std::string_view> out;
  for (size_t at = 0;;) {
    const size_t nl = s.find('\n', at);
    out.push_back(s.substr(at, nl == std::string_view::npos ? nl : nl - at));
    if (nl == std::string_view::npos) return out;
    at = nl + 1;
  }
}


std::optional<ServerConfiguration> GeminiEntry(std::string_view output) {
  for (std::string_view line : Lines(output)) {
    const std::string lower = base::ToLowerASCII(line);
    const size_t at = lower.find("tervak:");
    if (at == std::string::npos) continue;
    std::string_view text = base::TrimSpace(line.substr(at + 7));
    if (base::HasPrefix(base::ToLowerASCII(text), "command:"))
      text = base::TrimSpace(text.substr(8));
    const size_t stdio = base::ToLowerASCII(text).find(" (stdio)");
    if (stdio != std::string::npos)
      text = base::TrimSpace(text.substr(0, stdio));
    if (base::HasSuffix(text, " serve")) {
      std::string_view command =
          base::TrimSpace(text.substr(0, text.size() - 6));
      return ServerConfiguration{std::string(TrimQuotes(command)), {"serve"}};
    }
    return ServerConfiguration{std::string(TrimQuotes(text)), {}};
  }
  return std::nullopt;
}

std::optional<ServerConfiguration> ClaudeEntry(std::string_view output) {
  ServerConfiguration c;
  for (std::string_view raw : Lines(output)) {
    std::string_view line = base::TrimSpace(raw);
    const std::string lower = base::ToLowerASCII(line);
    if (base::HasPrefix(lower, "command:")) {
      c.command = std::string(TrimQuotes(base::TrimSpace(line.substr(8))));
    } else if (base::HasPrefix(lower, "args:")) {
      c.args.clear();
      for (std::string_view w : base::Fields(line.substr(5)))
        c.args.emplace_back(w);
    }
  }
  if (c.command.empty()) return std::nullopt;
  return c;
}

// The launch entry of a JSON member, read as clients read it: unknown
// members ignored, a command that is not text an error.
base::Result<ServerConfiguration> DecodeEntry(const json::Value& v) {
  LegacySnapshot s;
  TRY(json::Decode(v, &s, {.strict = false}));
  return SnapshotEntry(s);
}

bool SameEntry(const ServerConfiguration& a, const ServerConfiguration& b) {
  return ConfigurationsMatch(a.command, a.args, b.command, b.args);
}

}  // namespace

std::string RawAdapterForNative(std::string_view native_id) {
  if (native_id == "openai-native") return "codex";
  if (native_id == "claude-code-native") return "claude-code";
  if (native_id == "gemini-cli-native") return "gemini-cli";
  if (native_id == "antigravity-native") return "antigravity";
  return "";
}

std::vector<std::string> RawAddArguments(std::string_view raw_id,
                                         const ServerConfiguration& entry) {
  Strings args;
  if (raw_id == "codex") {
    args = {"mcp", "add", "tervak", "--"};
  } else if (raw_id == "gemini-cli") {
    args = {"mcp", "add", "--scope", "user", "tervak"};
  } else if (raw_id == "claude-code") {
    args = {"mcp",     "add",  "--transport", "stdio",
            "--scope", "user", "tervak",      "--"};
  } else {
    return {};
  }
  args.push_back(entry.command);
  args.insert(args.end(), entry.args.begin(), entry.args.end());
  return args;
}

base::Result<std::optional<ServerConfiguration>> ActualConfiguration(
    std::string_view raw_id, std::string_view output) {
  if (raw_id == "codex") {
    ASSIGN_OR_RETURN(json::Value v, json::Parse(output));
    return FindServerConfiguration(v);
  }
  if (raw_id == "gemini-cli") return GeminiEntry(output);
  if (raw_id == "claude-code") return ClaudeEntry(output);
  return std::optional<ServerConfiguration>();
}

ServerConfiguration SnapshotEntry(const LegacySnapshot& s) {
  return {s.command, s.args.value_or(Strings{})};
}

LegacySnapshot MakeSnapshot(const ServerConfiguration& c) {
  return {c.command, c.args};
}

base::Result<std::string> AntigravityMCPConfigurationPath(platform::Env& env) {
  ASSIGN_OR_RETURN(std::string home, env.HomeDir());
  return home + "/.gemini/config/mcp_config.json";
}

base::Result<AntigravityMCPConfiguration> ReadAntigravityMCPConfiguration(
    platform::Env& env) {
  ASSIGN_OR_RETURN(std::string path, AntigravityMCPConfigurationPath(env));
  ASSIGN_OR_RETURN(HostJSONFile file,
                   ReadHostJSONObject(env, std::move(path),
                                      "Antigravity MCP configuration"));
  return AntigravityMCPConfiguration{std::move(file.object), file.present};
}

base::Result<RawEntry> LegacyEntries::InspectAntigravityRaw() {
  ASSIGN_OR_RETURN(AntigravityMCPConfiguration file,
                   ReadAntigravityMCPConfiguration(env_));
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
  if (raw_id == "antigravity") return InspectAntigravityRaw();
  ASSIGN_OR_RETURN(ClientAdapter adapter, FindAdapterByID(env_, raw_id));
  base::Result<std::string> program = ResolveNative(runner_, adapter);
  if (!program.ok()) return RawEntry{};
  CommandOutput ran =
      runner_.CombinedOutput(*program, adapter.inspect_arguments);
  if (!ran.status.ok()) {
    if (InspectionMeansNotConfigured(ran.output)) return RawEntry{};
    return base::Error("inspect legacy " + adapter.name + ": " +
                       ConciseCommandError(ran.status.error(), ran.output));
  }
  ASSIGN_OR_RETURN(std::optional<ServerConfiguration> entry,
                   ActualConfiguration(raw_id, InspectionOutput(adapter, ran)));
  if (!entry) return RawEntry{};
  const bool matches = SameEntry(*entry, Runtime());
  return RawEntry{std::move(*entry), true, matches};
}

LegacyRemoval LegacyEntries::RemoveLegacyRaw(
    std::string_view native_id, const std::optional<LegacySnapshot>& snapshot) {
  const std::string raw_id = RawAdapterForNative(native_id);
  if (!snapshot || raw_id.empty()) return {};
  if (raw_id == "antigravity") return RemoveAntigravityRaw(*snapshot);
  const ServerConfiguration wanted = SnapshotEntry(*snapshot);

  base::Result<ClientAdapter> adapter = FindAdapterByID(env_, raw_id);
  if (!adapter.ok()) return {false, adapter.error()};
  base::Result<std::string> program = ResolveNative(runner_, *adapter);
  if (!program.ok()) return {false, program.error()};
  base::Result<RawEntry> current = InspectRaw(raw_id);
  if (!current.ok()) return {false, current.error()};
  if (!current->found) return {};
  if (!SameEntry(current->entry, wanted)) {
    return {false, base::Error("legacy " + adapter->name +
                               " configuration changed since staging; "
                               "preserved the current entry")};
  }

  CommandOutput removed =
      runner_.CombinedOutput(*program, adapter->remove_arguments);
  if (!removed.status.ok()) {
    return {false,
            base::Error(
                "remove legacy " + adapter->name + " registration: " +
                ConciseCommandError(removed.status.error(), removed.output))};
  }

  // Some clients report success and keep the entry; only a fresh look
  // proves it gone.
  CommandOutput check =
      runner_.CombinedOutput(*program, adapter->inspect_arguments);
  bool verified = false;
  if (!check.status.ok()) {
    verified = InspectionMeansNotConfigured(check.output);
  } else {
    base::Result<Inspection> seen =
        adapter->inspect(InspectionOutput(*adapter, check), Runtime());
    verified = seen.ok() && !seen->found;
  }
  if (verified) return {true, base::Ok()};

  CommandOutput restored =
      runner_.CombinedOutput(*program, RawAddArguments(raw_id, wanted));
  if (restored.status.ok()) {
    return {false, base::Error("legacy removal could not be verified; "
                               "restored the snapshotted entry")};
  }
  return {true, base::Error::Wrap(
                    "legacy removal verification failed and restoration "
                    "failed",
                    restored.status.error())};
}

base::Status LegacyEntries::RestoreLegacyRaw(
    std::string_view native_id, const std::optional<LegacySnapshot>& snapshot) {
  if (!snapshot) return base::Ok();
  const std::string raw_id = RawAdapterForNative(native_id);
  ASSIGN_OR_RETURN(ClientAdapter adapter, FindAdapterByID(env_, raw_id));
  if (raw_id == "antigravity") return RestoreAntigravityRaw(*snapshot);
  ASSIGN_OR_RETURN(std::string program, ResolveNative(runner_, adapter));
  CommandOutput ran = runner_.CombinedOutput(
      program, RawAddArguments(raw_id, SnapshotEntry(*snapshot)));
  if (!ran.status.ok()) {
    return base::Error("restore legacy registration: " +
                       ConciseCommandError(ran.status.error(), ran.output));
  }
  return base::Ok();
}

LegacyRemoval LegacyEntries::RemoveAntigravityRaw(
    const LegacySnapshot& snapshot) {
  base::Result<std::string> path = AntigravityMCPConfigurationPath(env_);
  if (!path.ok()) return {false, path.error()};
  bool removed = false;
  base::Status edited = EditHostJSONObject(
      env_, *path, "Antigravity MCP configuration",
      [&](HostJSONFile& file) -> base::Result<bool> {
        removed = false;
        if (!file.present) return false;
        json::Value* servers = file.object.Find("mcpServers");
        if (servers == nullptr || !servers->is_object()) return false;
        const json::Value* member = servers->Find("tervak");
        if (member == nullptr) return false;
        ASSIGN_OR_RETURN(ServerConfiguration entry, DecodeEntry(*member));
        if (!SameEntry(entry, SnapshotEntry(snapshot))) {
          return base::Error(
              "refusing to remove modified Antigravity mcp.tervak entry");
        }
        servers->Erase("tervak");
        removed = true;
        return true;
      });
  if (!edited.ok()) return {false, edited};
  return {removed, base::Ok()};
}

base::Status LegacyEntries::RestoreAntigravityRaw(
    const LegacySnapshot& snapshot) {
  ASSIGN_OR_RETURN(std::string path, AntigravityMCPConfigurationPath(env_));
  return EditHostJSONObject(
      env_, path, "Antigravity MCP configuration",
      [&](HostJSONFile& file) -> base::Result<bool> {
        json::Value* servers = file.object.Find("mcpServers");
        if (servers == nullptr || !servers->is_object()) {
          json::Value fresh = json::Value::MakeOrderedObject();
          servers = &file.object.Set("mcpServers", std::move(fresh));
        }
        if (const json::Value* member = servers->Find("tervak")) {
          ASSIGN_OR_RETURN(ServerConfiguration entry, DecodeEntry(*member));
          if (SameEntry(entry, SnapshotEntry(snapshot))) return false;
          return base::Error(
              "cannot restore Antigravity raw entry over a conflicting "
              "mcp.tervak entry");
        }
        json::Value entry = json::Value::MakeOrderedObject();
        entry.Append("command", snapshot.command);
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
