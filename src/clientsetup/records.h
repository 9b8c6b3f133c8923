// clientsetup: the records of AI client setup that the commands print as
// text or JSON: MCP launch entries, status reports, suggested steps and
// operation results.
#ifndef TERVAK_CLIENTSETUP_RECORDS_H_
#define TERVAK_CLIENTSETUP_RECORDS_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/time.h"
#include "json/record.h"
#include "json/value.h"
#include "platform/platform.h"

namespace tervak::clientsetup {

// An MCP launch entry: the program a client starts and its arguments.
struct ServerConfiguration {
  std::string command;
  std::vector<std::string> args;

  friend bool operator==(const ServerConfiguration&, const ServerConfiguration&) = default;
};

// Whether two launch entries start the same thing. Each command is trimmed
// of white space, then of surrounding double quotes, then cleaned
// lexically as a path by the rules of `os` ("a/./b" is "a/b"; on Windows
// "C:\x\y" is "C:/x/y" too), and compared without regard to case; the
// arguments must be equal exactly, in order.
bool ConfigurationsMatch(std::string_view command_a, const std::vector<std::string>& args_a,
                         std::string_view command_b, const std::vector<std::string>& args_b,
                         platform::OS os = platform::kThisOS);

// The standard entry {"mcpServers": {"tervak": {"command": ..., "args":
// [...]}}}, two-space indented, without a final line feed.
std::string StandardConfigurationJSON(const ServerConfiguration& c);

// Setup modes of a catalogue row.
inline constexpr std::string_view kAutomatic = "automatic";
inline constexpr std::string_view kGuided = "guided";
inline constexpr std::string_view kNative = "native";

// The six values of Report::status.
inline constexpr std::string_view kStatusConfigured = "configured";
inline constexpr std::string_view kStatusNotConfigured = "not_configured";
inline constexpr std::string_view kStatusNotDetected = "not_detected";
inline constexpr std::string_view kStatusManualSetup = "manual_setup";
inline constexpr std::string_view kStatusConflict = "conflict";
inline constexpr std::string_view kStatusError = "error";

// A suggested next step of a report.
struct UserAction {
  std::string code;
  std::string message;
  std::string host;  // id of the report it belongs to
  // The client id or a path the step concerns; Report::AddAction writes
  // a path in the platform's printed form (platform::DisplayPath).
  std::string target;
  std::string command;  // a command line of this program; may be empty
  std::string ui;       // never set; always omitted from JSON

  friend bool operator==(const UserAction&, const UserAction&) = default;
};

// One client's status.
struct Report {
  std::string id;
  std::string name;
  std::string setup;
  bool detected = false;
  std::string status;
  std::string message;
  std::string restart;
  std::optional<ServerConfiguration> configuration;  // guided reports only
  std::string package_state;
  std::string skill_state;
  std::string mcp_state;
  std::string migration_state;
  bool requires_user_action = false;
  std::string connection_state;
  std::optional<base::TimePoint> last_verified_at;
  std::vector<UserAction> user_actions;

  // Appends a step, its target path in printed form, and marks the report
  // as needing the user.
  void AddAction(UserAction action);

  friend bool operator==(const Report&, const Report&) = default;
};

// The outcome of an add, remove or recover.
struct OperationResult {
  std::string id;
  std::string name;
  std::string action;
  std::string message;
  std::string restart;
  std::string error;
  std::optional<Report> report;
  std::vector<std::string> preserved_files;
};

// A reason the shared executable must stay, found by the uninstall
// preflight: a client id, a recorded file's name, or "ownership".
struct UninstallBlocker {
  std::string id;
  std::string message;

  friend bool operator==(const UninstallBlocker&, const UninstallBlocker&) = default;
};

// What the uninstall preflight found and did. `can_remove_runtime` is true
// exactly when `blockers` is empty.
struct UninstallResult {
  bool can_remove_runtime = false;
  std::vector<UninstallBlocker> blockers;
  std::vector<OperationResult> operations;
};

// The JSON forms, as ordered objects in the records' field order. Members
// marked as omitted when empty ("message", "restart", "configuration",
// "connectionState", "lastVerifiedAt", "userActions" of a report;
// "command" and "uiAction" of a step; "restart", "error", "report",
// "preservedFiles" of a result) are left out when empty; every other member
// is always written, empty or not.
json::Value ToJSON(const ServerConfiguration& c);
json::Value ToJSON(const UserAction& a);
json::Value ToJSON(const Report& r);
json::Value ToJSON(const OperationResult& r);
// {"id", "message"}; {"canRemoveRuntime", "blockers", "operations"}, the
// lists written empty, never null.
json::Value ToJSON(const UninstallBlocker& b);
json::Value ToJSON(const UninstallResult& r);

// The same records read back from their JSON forms (keys matched without regard to case;
// strict options refuse undeclared keys). Members left out stay as they are.
base::Status DecodeInto(const json::Value& v, const json::DecodeOptions& o, const std::string& path,
                        ServerConfiguration* out);
base::Status DecodeInto(const json::Value& v, const json::DecodeOptions& o, const std::string& path,
                        UserAction* out);
base::Status DecodeInto(const json::Value& v, const json::DecodeOptions& o, const std::string& path,
                        Report* out);
base::Status DecodeInto(const json::Value& v, const json::DecodeOptions& o, const std::string& path,
                        OperationResult* out);
base::Status DecodeInto(const json::Value& v, const json::DecodeOptions& o, const std::string& path,
                        UninstallBlocker* out);
base::Status DecodeInto(const json::Value& v, const json::DecodeOptions& o, const std::string& path,
                        UninstallResult* out);

}  // namespace tervak::clientsetup

#endif  // TERVAK_CLIENTSETUP_RECORDS_H_
