#include "clientsetup/records.h"

#include <utility>

#include "base/strings.h"
#include "json/writer.h"
#include "platform/path.h"

namespace tervak::clientsetup {
namespace {

json::Value Strings(const std::vector<std::string>& list) {
  json::Value a = json::Value::MakeArray();
  for (const std::string& s : list) a.Push(s);
  return a;
}

void AppendIfSet(json::Value& o, std::string_view key, const std::string& s) {
  if (!s.empty()) o.Append(key, s);
}

std::string NormalCommand(std::string_view command, platform::OS os) {
  std::string_view s = base::TrimSpace(command);
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return platform::CleanPath(s, os);
}

}  // namespace

bool ConfigurationsMatch(std::string_view command_a, const std::vector<std::string>& args_a,
                         std::string_view command_b, const std::vector<std::string>& args_b,
                         platform::OS os) {
  return base::EqualFold(NormalCommand(command_a, os), NormalCommand(command_b, os)) &&
         args_a == args_b;
}

std::string StandardConfigurationJSON(const ServerConfiguration& c) {
  json::Value tervak = ToJSON(c);
  json::Value servers = json::Value::MakeOrderedObject();
  servers.Append("tervak", std::move(tervak));
  json::Value root = json::Value::MakeOrderedObject();
  root.Append("mcpServers", std::move(servers));
  base::Result<std::string> text = json::Write(root, {.indent = true});
  return text.ok() ? *text : std::string();
}

void Report::AddAction(UserAction action) {
  // A client id holds no "/", so only a path changes.
  action.target = platform::DisplayPath(action.target);
  user_actions.push_back(std::move(action));
  requires_user_action = true;
}

json::Value ToJSON(const ServerConfiguration& c) {
  json::Value o = json::Value::MakeOrderedObject();
  o.Append("command", c.command);
  o.Append("args", Strings(c.args));
  return o;
}

json::Value ToJSON(const UserAction& a) {
  json::Value o = json::Value::MakeOrderedObject();
  o.Append("code", a.code);
  o.Append("message", a.message);
  o.Append("host", a.host);
  o.Append("target", a.target);
  AppendIfSet(o, "command", a.command);
  AppendIfSet(o, "uiAction", a.ui);
  return o;
}

json::Value ToJSON(const Report& r) {
  json::Value o = json::Value::MakeOrderedObject();
  o.Append("id", r.id);
  o.Append("name", r.name);
  o.Append("setup", r.setup);
  o.Append("detected", r.detected);
  o.Append("status", r.status);
  AppendIfSet(o, "message", r.message);
  AppendIfSet(o, "restart", r.restart);
  if (r.configuration) o.Append("configuration", ToJSON(*r.configuration));
  o.Append("packageState", r.package_state);
  o.Append("skillState", r.skill_state);
  o.Append("mcpState", r.mcp_state);
  o.Append("migrationState", r.migration_state);
  o.Append("requiresUserAction", r.requires_user_action);
  AppendIfSet(o, "connectionState", r.connection_state);
  if (r.last_verified_at) {
    o.Append("lastVerifiedAt", base::FormatRFC3339(*r.last_verified_at));
  }
  if (!r.user_actions.empty()) {
    json::Value actions = json::Value::MakeArray();
    for (const UserAction& a : r.user_actions) actions.Push(ToJSON(a));
    o.Append("userActions", std::move(actions));
  }
  return o;
}

json::Value ToJSON(const OperationResult& r) {
  json::Value o = json::Value::MakeOrderedObject();
  o.Append("id", r.id);
  o.Append("name", r.name);
  o.Append("action", r.action);
  o.Append("message", r.message);
  AppendIfSet(o, "restart", r.restart);
  AppendIfSet(o, "error", r.error);
  if (r.report) o.Append("report", ToJSON(*r.report));
  if (!r.preserved_files.empty()) o.Append("preservedFiles", Strings(r.preserved_files));
  return o;
}

json::Value ToJSON(const UninstallBlocker& b) {
  json::Value o = json::Value::MakeOrderedObject();
  o.Append("id", b.id);
  o.Append("message", b.message);
  return o;
}

json::Value ToJSON(const UninstallResult& r) {
  json::Value o = json::Value::MakeOrderedObject();
  o.Append("canRemoveRuntime", r.can_remove_runtime);
  json::Value blockers = json::Value::MakeArray();
  for (const UninstallBlocker& b : r.blockers) blockers.Push(ToJSON(b));
  o.Append("blockers", std::move(blockers));
  json::Value operations = json::Value::MakeArray();
  for (const OperationResult& op : r.operations) operations.Push(ToJSON(op));
  o.Append("operations", std::move(operations));
  return o;
}

}  // namespace tervak::clientsetup
