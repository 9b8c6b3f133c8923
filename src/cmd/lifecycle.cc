/*
 * Implements the lifecycle command, the installer's JSON interface to client setup. RunLifecycle
 * checks its arguments before doing anything else, resolves the executable, and builds a machine
 * registry. It then calls PerformLifecycle once for each selected target, in kTargets order.
 * PerformLifecycle maps the target to a client id, runs the matching registry operation, reads the
 * client's report, and derives the target's state. Each target's failure is recorded in its entry
 * and also collected, so the single JSON line is printed in full before the command fails with
 * every error joined.
 */
#include "cmd/lifecycle.h"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "base/strings.h"
#include "clientsetup/catalogue.h"
#include "clientsetup/integrations.h"
#include "cmd/clients.h"
#include "cmd/run.h"
#include "json/writer.h"
#include "platform/platform.h"

namespace tervak::cmd {
namespace {

using clientsetup::OperationOutcome;
using clientsetup::Report;

// The error text for an unknown action or a wrong number of words.
constexpr std::string_view kUsage =
    "usage: tervak-mcp lifecycle status [target] --json | "
    "prepare|verify|recover|remove target [--host-removed] --json";
constexpr std::string_view kOneTarget =
    "operation requires one target; --host-removed is only valid for removal";
// The order here is the order targets appear when status is run with no target.
constexpr std::array<std::string_view, 3> kTargets = {"chatgpt", "claude", "standard"};
constexpr std::array<std::string_view, 5> kActions = {"status", "prepare", "verify", "recover",
                                                      "remove"};

constexpr std::string_view kClaudeMessage =
    "Open the dedicated Tervak Claude .mcpb and confirm installation in Claude "
    "Desktop. This extension contains its own runtime. Verify by running the "
    "TERVAK tool in Claude; remove it in Claude Settings > Extensions. Shared "
    "runtime checks cannot verify this extension.";
constexpr std::string_view kStandardMessage =
    "Configure the exact local STDIO command and arguments shown here, then "
    "run the TERVAK tool in your client. A local status check cannot verify a "
    "client connection.";
// Printed at the end of every response.
constexpr std::string_view kVerificationPrompt = "List my open Tervak plugin instances.";

// A membership test over one of the fixed word sets above.
template <size_t N>
bool OneOf(const std::array<std::string_view, N>& set, std::string_view word) {
  return std::find(set.begin(), set.end(), word) != set.end();
}

// True when v equals either of the two given words.
bool OneOf2(std::string_view v, std::string_view a, std::string_view b) { return v == a || v == b; }

}  // namespace

// An ordered object, so keys are written in insertion order. Optional parts appear only when set,
// and error only when it is non-empty.
json::Value ToJSON(const LifecycleTarget& t) {
  json::Value o = json::Value::MakeOrderedObject();
  o.Append("target", t.target);
  o.Append("supported", t.supported);
  o.Append("state", t.state);
  o.Append("message", t.message);
  if (t.configuration) o.Append("configuration", ToJSON(*t.configuration));
  if (t.report) o.Append("report", ToJSON(*t.report));
  if (t.operation) o.Append("operation", ToJSON(*t.operation));
  if (!t.error.empty()) o.Append("error", t.error);
  return o;
}

// Checks run in order, so an error status wins over a conflict, and both win over the state
// fields. For example, status "configured" with package "staged", skill "effective" and mcp
// "effective" gives "activation_required", or "connection_verified" when verified_now is true. If
// any field is outside its two accepted values, the result is "not_prepared".
std::string ChatGPTLifecycleState(bool verified_now, const Report& report) {
  if (report.status == clientsetup::kStatusError) return "recovery_required";
  if (report.status == clientsetup::kStatusConflict) return "conflict";
  if (OneOf2(report.package_state, "staged", "installed") &&
      OneOf2(report.skill_state, "installed", "effective") &&
      OneOf2(report.mcp_state, "installed", "effective")) {
    return verified_now ? "connection_verified" : "activation_required";
  }
  return "not_prepared";
}

namespace {

// The catalogue row a target stands for: ChatGPT's is the native plugin of
// the personal marketplace host; the standard target's is the row every
// client can use, the one always available.
std::string TargetClientID(const clientsetup::Registry& registry, bool chatgpt) {
  // Returns the first adapter marked always_available, or an empty id if there is none.
  if (chatgpt) {
    return clientsetup::NativeAdapterOf(clientsetup::NativeHostKind::kPersonalMarketplace).id;
  }
  for (const clientsetup::ClientAdapter& a : registry.adapters()) {
    if (a.always_available) return a.id;
  }
  return "";
}

}  // namespace

// The defaults are set first, so the early Claude return still reports its target as supported.
base::Status PerformLifecycle(clientsetup::Registry& registry,
                              const clientsetup::ChangeOptions& options, std::string_view action,
                              std::string_view target, LifecycleTarget& out) {
  out.target = std::string(target);
  out.supported = true;
  out.state = "unverified";
  if (target == "claude") {
    // Claude Desktop installs and removes its extension itself.
    out.state = "host_managed";
    out.message = std::string(kClaudeMessage);
    return base::Ok();
  }
  const bool chatgpt = target == "chatgpt";
  const std::string id = TargetClientID(registry, chatgpt);

  // Stays empty for "status", so no operation is recorded and the status is OK.
  std::optional<OperationOutcome> done;
  if (action == "prepare") {
    done = registry.Add(id, options);
  } else if (action == "recover") {
    if (!chatgpt) {
      return base::Error(
          "standard setup has no host transaction to recover; retry "
          "preparation");
    }
    done = registry.Recover(id, options);
  } else if (action == "remove") {
    done = registry.Remove(id, options);
  } else if (action == "verify") {
    // Only the ChatGPT plugin can confirm a connection; the standard entry
    // has nothing to run, and its operation is an empty record.
    done = chatgpt ? registry.ConfirmChatGPTNativeActive() : OperationOutcome{};
  }
  if (done) out.operation = done->result;
  base::Status status = done ? done->status : base::Ok();

  // The report is read even after a failed action, so out still carries what the client looks
  // like. If both fail, the two errors are joined in that order.
  base::Result<Report> report = registry.ReportOf(id);
  if (!report.ok()) {
    if (status.ok()) return std::move(report).error();
    return base::Error::Join({status.error(), report.error()});
  }
  out.configuration = report->configuration;
  out.message = report->message;
  if (chatgpt) {
    // verify always sets done, so done can be dereferenced here once action is "verify".
    const bool verified_now =
        action == "verify" && status.ok() && done->result.action == "configured";
    out.state = ChatGPTLifecycleState(verified_now, *report);
  } else {
    out.state = "manual_configuration_required";
    out.message = std::string(kStandardMessage);
  }
  out.report = std::move(*report);
  // This overrides the state taken from the report, but only when the removal itself says
  // "removed". For the standard target that happens with --host-removed; a plain remove stays
  // "manual_configuration_required".
  if (action == "remove" && status.ok() && done->result.action == "removed") out.state = "removed";
  return status;
}

// Flags may appear anywhere and may repeat; every other argument is a positional word.
base::Result<int> RunLifecycle(Invocation& inv) {
  std::vector<std::string> words;
  bool json = false;
  bool host_removed = false;
  for (const std::string& a : inv.args) {
    if (a == "--json") {
      json = true;
    } else if (a == "--host-removed") {
      host_removed = true;
    } else {
      words.push_back(a);
    }
  }
  // This check comes first, so a call without --json fails this way even if its words are also
  // wrong.
  if (!json) return base::Error("lifecycle requires --json");
  if (words.empty() || words.size() > 2 || !OneOf(kActions, words[0]))
    return base::Error(std::string(kUsage));
  const std::string& action = words[0];
  // A single word is valid only for status. --host-removed needs exactly remove followed by a
  // target.
  if ((words.size() == 1 && action != "status") ||
      (host_removed && !(words.size() == 2 && action == "remove"))) {
    return base::Error(std::string(kOneTarget));
  }
  // With no target word, all three targets are reported.
  std::vector<std::string_view> targets(kTargets.begin(), kTargets.end());
  if (words.size() == 2) {
    if (!OneOf(kTargets, words[1]))
      return base::Error("unknown lifecycle target " + base::Quote(words[1]));
    targets = {words[1]};
  }

  // A missing executable path fails the command before any output.
  ASSIGN_OR_RETURN(std::string exe, inv.env.ExecutablePath());
  MachineRegistry machine(inv.env, AbsoluteExecutablePath(exe));
  clientsetup::Registry& registry = machine.registry;
  // An installer never answers prompts.
  const clientsetup::ChangeOptions options = {.non_interactive = true,
                                              .host_removed = host_removed};

  // A failed target does not stop the loop. Its entry is marked "error" with its text and still
  // goes into the list.
  std::vector<base::Error> errors;
  json::Value list = json::Value::MakeArray();
  for (std::string_view target : targets) {
    LifecycleTarget t;
    base::Status status = PerformLifecycle(registry, options, action, target, t);
    if (!status.ok()) {
      t.error = status.error().text();
      t.state = "error";
      errors.push_back(std::move(status).error());
    }
    list.Push(ToJSON(t));
  }
  json::Value response = json::Value::MakeOrderedObject();
  response.Append("schemaVersion", 1);
  response.Append("action", action);
  response.Append("version", kVersion);
  response.Append("platform", platform::BuildOS());
  response.Append("targets", std::move(list));
  response.Append("verificationPrompt", kVerificationPrompt);
  // The response is printed even when targets failed. A write failure is found by flushing and
  // testing the stream, and is added last, after the targets' errors.
  base::Result<std::string> text = json::Write(response);
  if (text.ok()) {
    inv.out << *text << '\n';
    inv.out.flush();
    if (!inv.out) errors.push_back(base::Error("write lifecycle response: output failed"));
  } else {
    errors.push_back(std::move(text).error());
  }
  if (!errors.empty()) return base::Error::Join(errors);
  return 0;
}

}  // namespace tervak::cmd
