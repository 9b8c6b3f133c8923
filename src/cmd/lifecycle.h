// cmd: the `lifecycle` command, the installer's machine interface to client
// setup: three fixed integration targets prepared, verified, recovered,
// removed or reported, answered with one compact JSON line.
#ifndef TERVAK_CMD_LIFECYCLE_H_
#define TERVAK_CMD_LIFECYCLE_H_

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "clientsetup/records.h"
#include "clientsetup/registry.h"
#include "cmd/invocation.h"
#include "json/value.h"

namespace tervak::cmd {

// One target's answer. `state` is one of "unverified", "host_managed",
// "manual_configuration_required", "recovery_required", "conflict",
// "connection_verified", "activation_required", "not_prepared", "removed"
// and "error".
struct LifecycleTarget {
  std::string target;  // "chatgpt", "claude" or "standard"
  bool supported = true;
  std::string state = "unverified";
  std::string message;
  std::optional<clientsetup::ServerConfiguration> configuration;
  std::optional<clientsetup::Report> report;
  std::optional<clientsetup::OperationResult> operation;
  std::string error;
};

// {"target", "supported", "state", "message", "configuration", "report",
// "operation", "error"} in that order; "message" always written, the rest
// of the optional members only when set (or, for "error", not empty).
json::Value ToJSON(const LifecycleTarget& t);

// `tervak-mcp lifecycle status [chatgpt|claude|standard] --json` and
// `lifecycle prepare|verify|recover|remove <target> [--host-removed]
// --json`. "--json" may stand anywhere and be repeated. Argument errors
// come before any output: "lifecycle requires --json", "usage: tervak-mcp
// lifecycle status [target] --json | prepare|verify|recover|remove target
// [--host-removed] --json", "operation requires one target; --host-removed
// is only valid for removal", "unknown lifecycle target %q", and the
// executable path's own error. Otherwise the response is always printed,
// complete, and the command then fails with every target's error, one per
// line, in target order (a write failure last).
base::Result<int> RunLifecycle(Invocation& inv);

// Runs `action` on `target` ("chatgpt" is the client openai-native,
// "standard" the client generic; "claude" is managed by its host and
// nothing runs) and fills `out` with what it did and the client's report
// afterwards. Returns the action's error joined with the report's, if any;
// `out` keeps whatever was known. The caller marks a failed target.
// `options` go to the client change.
base::Status PerformLifecycle(clientsetup::Registry& registry,
                              const clientsetup::ChangeOptions& options, std::string_view action,
                              std::string_view target, LifecycleTarget& out);

// The ChatGPT target's state from its report: "recovery_required" for an
// error, "conflict" for a conflict, "connection_verified" (when
// `verified_now`) or "activation_required" once package, skill and MCP
// entry are in place, else "not_prepared".
std::string ChatGPTLifecycleState(bool verified_now, const clientsetup::Report& report);

}  // namespace tervak::cmd

#endif  // TERVAK_CMD_LIFECYCLE_H_
