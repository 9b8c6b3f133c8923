/*
 * Holds the shared client-setup records and their helpers. It compares server configurations
 * loosely on the command, builds the standard mcpServers JSON for one configuration, and marks a
 * report as needing the user once an action is added. Each record type's field table, in JSON
 * order, drives both its ToJSON and DecodeInto, so a change to a table changes encoding and
 * decoding together.
 */
#include "clientsetup/records.h"

#include <utility>

#include "base/strings.h"
#include "json/fields.h"
#include "json/writer.h"
#include "platform/path.h"

namespace tervak::clientsetup {
namespace {

// Trims whitespace, strips any run of leading and trailing double quotes, then cleans the path for
// `os`. For example, `"C:\T\x.exe"` is unquoted to C:\T\x.exe before cleaning.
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
  // Commands compare without regard to case after normalising. Arguments must match exactly, in
  // order.
  return base::EqualFold(NormalCommand(command_a, os), NormalCommand(command_b, os)) &&
         args_a == args_b;
}

// Nests the configuration under mcpServers.tervak. A write failure yields an empty string rather
// than an error, so an empty result means nothing was produced.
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
  // Set here and never cleared in this file, so any added action marks the report.
  requires_user_action = true;
}

}  // namespace tervak::clientsetup

// The records' fields in their JSON order; the members the header names as omitted when empty
// are written only when they hold something.
namespace tervak::json::fields {

// The field order is both the JSON key order on output and the set of keys read on decode.
template <>
struct TableOf<clientsetup::ServerConfiguration> {
  using C = clientsetup::ServerConfiguration;
  using type = Table<Field<"command", &C::command>, Field<"args", &C::args>>;
};

// "command" and "uiAction" are emitted only when they hold something, while the other four are
// always written.
template <>
struct TableOf<clientsetup::UserAction> {
  using A = clientsetup::UserAction;
  using type =
      Table<Field<"code", &A::code>, Field<"message", &A::message>, Field<"host", &A::host>,
            Field<"target", &A::target>, Field<"command", &A::command, Emit::kWhenPresent>,
            Field<"uiAction", &A::ui, Emit::kWhenPresent>>;
};

// Seven members (message, restart, configuration, connectionState, lastVerifiedAt, userActions) …
// are optional and written only when present, and the rest are always written.
template <>
struct TableOf<clientsetup::Report> {
  using R = clientsetup::Report;
  using type = Table<Field<"id", &R::id>, Field<"name", &R::name>, Field<"setup", &R::setup>,
                     Field<"detected", &R::detected>, Field<"status", &R::status>,
                     Field<"message", &R::message, Emit::kWhenPresent>,
                     Field<"restart", &R::restart, Emit::kWhenPresent>,
                     Field<"configuration", &R::configuration, Emit::kWhenPresent>,
                     Field<"packageState", &R::package_state>, Field<"skillState", &R::skill_state>,
                     Field<"mcpState", &R::mcp_state>, Field<"migrationState", &R::migration_state>,
                     Field<"requiresUserAction", &R::requires_user_action>,
                     Field<"connectionState", &R::connection_state, Emit::kWhenPresent>,
                     Field<"lastVerifiedAt", &R::last_verified_at, Emit::kWhenPresent>,
                     Field<"userActions", &R::user_actions, Emit::kWhenPresent>>;
};

// "restart", "error", "report" and "preservedFiles" are left out when empty.
template <>
struct TableOf<clientsetup::OperationResult> {
  using R = clientsetup::OperationResult;
  using type =
      Table<Field<"id", &R::id>, Field<"name", &R::name>, Field<"action", &R::action>,
            Field<"message", &R::message>, Field<"restart", &R::restart, Emit::kWhenPresent>,
            Field<"error", &R::error, Emit::kWhenPresent>,
            Field<"report", &R::report, Emit::kWhenPresent>,
            Field<"preservedFiles", &R::preserved_files, Emit::kWhenPresent>>;
};

template <>
struct TableOf<clientsetup::UninstallBlocker> {
  using B = clientsetup::UninstallBlocker;
  using type = Table<Field<"id", &B::id>, Field<"message", &B::message>>;
};

// Nests the blocker and operation tables, so encoding the result also encodes every element
// through their tables.
template <>
struct TableOf<clientsetup::UninstallResult> {
  using R = clientsetup::UninstallResult;
  using type = Table<Field<"canRemoveRuntime", &R::can_remove_runtime>,
                     Field<"blockers", &R::blockers>, Field<"operations", &R::operations>>;
};

}  // namespace tervak::json::fields

namespace tervak::clientsetup {

namespace {

// Shorthand for a record's field table, used by every ToJSON and DecodeInto below.
template <class Record>
using FieldsOf = typename json::fields::TableOf<Record>::type;

}  // namespace

// Each overload simply delegates to its record's table.
json::Value ToJSON(const ServerConfiguration& c) {
  return FieldsOf<ServerConfiguration>::ToValue(c);
}
json::Value ToJSON(const UserAction& a) { return FieldsOf<UserAction>::ToValue(a); }
json::Value ToJSON(const Report& r) { return FieldsOf<Report>::ToValue(r); }
json::Value ToJSON(const OperationResult& r) { return FieldsOf<OperationResult>::ToValue(r); }
json::Value ToJSON(const UninstallBlocker& b) { return FieldsOf<UninstallBlocker>::ToValue(b); }
json::Value ToJSON(const UninstallResult& r) { return FieldsOf<UninstallResult>::ToValue(r); }

// `path` is passed through unchanged to the table's decoder together with the options.
base::Status DecodeInto(const json::Value& v, const json::DecodeOptions& o, const std::string& path,
                        ServerConfiguration* out) {
  return FieldsOf<ServerConfiguration>::Decode(v, o, path, out);
}
base::Status DecodeInto(const json::Value& v, const json::DecodeOptions& o, const std::string& path,
                        UserAction* out) {
  return FieldsOf<UserAction>::Decode(v, o, path, out);
}
base::Status DecodeInto(const json::Value& v, const json::DecodeOptions& o, const std::string& path,
                        Report* out) {
  return FieldsOf<Report>::Decode(v, o, path, out);
}
base::Status DecodeInto(const json::Value& v, const json::DecodeOptions& o, const std::string& path,
                        OperationResult* out) {
  return FieldsOf<OperationResult>::Decode(v, o, path, out);
}
base::Status DecodeInto(const json::Value& v, const json::DecodeOptions& o, const std::string& path,
                        UninstallBlocker* out) {
  return FieldsOf<UninstallBlocker>::Decode(v, o, path, out);
}
base::Status DecodeInto(const json::Value& v, const json::DecodeOptions& o, const std::string& path,
                        UninstallResult* out) {
  return FieldsOf<UninstallResult>::Decode(v, o, path, out);
}

}  // namespace tervak::clientsetup
