/*
 * Implements the transaction tools for explicitly named live instances: reading their transaction
 * status, aborting one transaction, and undoing the last bridge change. Field-table
 * specializations let ToJSON write each record. Each operation first checks the ID list with
 * ValidateExplicitInstanceIDs, then resolves each instance and sends it one bridge request. Abort
 * and undo forget the instance's cached snapshot before the bridge call, and undo records the
 * response's snapshot afterwards. The tool handlers replace documents with summaries unless
 * verbose, and the Register functions publish each tool with its description and annotations.
 */
#include "server/transactions.h"

#include <set>
#include <utility>

#include "base/strings.h"
#include "bridge/bridge.h"
#include "json/fields.h"
#include "server/snapshot_cache.h"

// The records' fields in their JSON order: the members past the phase left out when empty or
// zero, except the current revisions.
namespace tervak::json::fields {

// The JSON documents and their summaries are both emitted only when present, so after
// SummarizeTransactionStatus a status shows either a document or its summary, not both.
template <>
struct TableOf<server::PluginTransactionStatus> {
  using S = server::PluginTransactionStatus;
  using type = Table<
      Field<"instanceId", &S::instance_id>, Field<"product", &S::product>,
      Field<"phase", &S::phase>, Field<"transactionId", &S::transaction_id, Emit::kWhenPresent>,
      Field<"changeId", &S::change_id, Emit::kWhenPresent>,
      Field<"leaseUntilMs", &S::lease_until_ms, Emit::kWhenPresent>,
      Field<"currentRevision", &S::current_revision>,
      Field<"currentContentRevision", &S::current_content_revision>,
      Field<"currentJson", &S::current_json, Emit::kWhenPresent>,
      Field<"currentSummary", &S::current_summary, Emit::kWhenPresent>,
      Field<"nextRevision", &S::next_revision, Emit::kWhenPresent>,
      Field<"nextContentRevision", &S::next_content_revision, Emit::kWhenPresent>,
      Field<"nextJson", &S::next_json, Emit::kWhenPresent>,
      Field<"nextSummary", &S::next_summary, Emit::kWhenPresent>,
      Field<"lastRecoveryTransactionId", &S::last_recovery_transaction_id, Emit::kWhenPresent>,
      Field<"lastRecoveryError", &S::last_recovery_error, Emit::kWhenPresent>>;
};

template <>
struct TableOf<server::GetTransactionStatusOutput> {
  using type = Table<Field<"instances", &server::GetTransactionStatusOutput::instances>>;
};

// aborted is always written, false included, while errorCode and errorMessage only appear when
// BridgeErrorDetails filled them.
template <>
struct TableOf<server::AbortTransactionResult> {
  using R = server::AbortTransactionResult;
  using type = Table<Field<"instanceId", &R::instance_id>, Field<"aborted", &R::aborted>,
                     Field<"errorCode", &R::error_code, Emit::kWhenPresent>,
                     Field<"errorMessage", &R::error_message, Emit::kWhenPresent>>;
};

template <>
struct TableOf<server::AbortTransactionOutput> {
  using O = server::AbortTransactionOutput;
  using type = Table<Field<"transactionId", &O::transaction_id>, Field<"instances", &O::instances>>;
};

template <>
struct TableOf<server::UndoLastChangeOutput> {
  using type = Table<Field<"instances", &server::UndoLastChangeOutput::instances>>;
};

}  // namespace tervak::json::fields

namespace tervak::server {

namespace {

// Shorthand that picks the field table specialized above for a record type.
template <class Record>
using FieldsOf = typename json::fields::TableOf<Record>::type;

}  // namespace

// The documents are taken from an output given up, and copied otherwise.
json::Value ToJSON(const PluginTransactionStatus& s) {
  // This overload copies the status's documents into the output value.
  return FieldsOf<PluginTransactionStatus>::ToValue(s);
}
json::Value ToJSON(PluginTransactionStatus&& s) {
  // This overload moves the documents out, leaving the given status emptied of them.
  return FieldsOf<PluginTransactionStatus>::ToValue(std::move(s));
}

json::Value ToJSON(const GetTransactionStatusOutput& out) {
  return FieldsOf<GetTransactionStatusOutput>::ToValue(out);
}
json::Value ToJSON(GetTransactionStatusOutput&& out) {
  return FieldsOf<GetTransactionStatusOutput>::ToValue(std::move(out));
}

json::Value ToJSON(const AbortTransactionResult& r) {
  return FieldsOf<AbortTransactionResult>::ToValue(r);
}

json::Value ToJSON(const AbortTransactionOutput& out) {
  return FieldsOf<AbortTransactionOutput>::ToValue(out);
}

json::Value ToJSON(const UndoLastChangeOutput& out) {
  return FieldsOf<UndoLastChangeOutput>::ToValue(out);
}

base::Status ValidateExplicitInstanceIDs(const std::vector<std::string>& ids) {
  if (ids.empty()) {
    return bridge::MakeError("INSTANCE_SELECTION_REQUIRED",
                             "instanceIds must contain at least one live plugin instance");
  }
  // std::less<> makes the set's comparator transparent. Repeats are caught on exact bytes, so "a"
  // and "a " are two different IDs, while the blank check below trims first.
  std::set<std::string, std::less<>> seen;
  for (const std::string& id : ids) {
    if (base::TrimSpace(id).empty()) {
      return bridge::MakeError("INVALID_INSTANCE_ID", "instanceIds must not contain blank values");
    }
    // insert reports false for an ID already seen, so ["x","y","x"] fails at the third entry.
    if (!seen.insert(id).second) {
      return bridge::MakeError("DUPLICATE_INSTANCE_ID",
                               "instance " + base::Quote(id) + " was selected more than once");
    }
  }
  return base::Ok();
}

std::pair<std::string, std::string> BridgeErrorDetails(const base::Error& error) {
  // A coded error found inside a wrapping error supplies both its code and its own message, not
  // the wrapper's text.
  if (const base::Error* coded = error.FindCoded()) {
    return {std::string(coded->Code()), coded->message()};
  }
  return {"BRIDGE_ERROR", error.text()};
}

namespace {

// A status document: absent when the plugin sent none or null, otherwise
// a JSON object within the document limit.
base::Result<std::optional<json::Value>> StatusDocument(const std::string& text,
                                                        bool null_is_absent) {
  // Only the next document may be missing: with null_is_absent false, empty or null text still
  // goes to DecodeJSONObject, which must accept it as an object.
  if (null_is_absent && (text.empty() || text == "null")) return std::optional<json::Value>();
  ASSIGN_OR_RETURN(json::Value v, projects::DecodeJSONObject(text));
  return std::optional<json::Value>(std::move(v));
}

}  // namespace

base::Result<std::vector<PluginTransactionStatus>> GetTransactionStatus(
    const base::Context& ctx, const std::vector<std::string>& ids, const Services& services) {
  TRY(ValidateExplicitInstanceIDs(ids));
  std::vector<PluginTransactionStatus> out;
  for (const std::string& id : ids) {
    // Each ID is resolved and queried in turn; the first resolve or bridge failure is returned as
    // is, discarding statuses already read.
    ASSIGN_OR_RETURN(bridge::Presence instance, ResolveInstance(ctx, id, "", false, services));
    bridge::Request request;
    request.operation = std::string(bridge::kGetTransactionStatus);
    ASSIGN_OR_RETURN(bridge::Response response,
                     services.bridge->Do(ctx, instance.instance_id, request));
    base::Result<bridge::TransactionStatus> decoded =
        bridge::DecodeTransactionStatus(response.payload);
    // Unlike a failed bridge call, a payload that will not decode becomes BRIDGE_PROTOCOL_ERROR,
    // with the instance ID and the decoder's text.
    if (!decoded.ok()) {
      return bridge::MakeError(
          "BRIDGE_PROTOCOL_ERROR",
          "decode transaction status for " + instance.instance_id + ": " + decoded.error().text());
    }
    const bridge::TransactionStatus& t = *decoded;
    PluginTransactionStatus s;
    s.instance_id = instance.instance_id;
    s.product = instance.product;
    s.phase = t.phase;
    s.transaction_id = t.transaction_id;
    s.change_id = t.change_id;
    s.lease_until_ms = t.lease_until_ms;
    s.current_revision = t.current_revision;
    s.current_content_revision = t.current_content_revision;
    // The current document is required, while an empty or null next document leaves next_json
    // absent.
    ASSIGN_OR_RETURN(s.current_json, StatusDocument(t.current_json, false));
    s.next_revision = t.next_revision;
    s.next_content_revision = t.next_content_revision;
    ASSIGN_OR_RETURN(s.next_json, StatusDocument(t.next_json, true));
    s.last_recovery_transaction_id = t.last_recovery_transaction_id;
    s.last_recovery_error = t.last_recovery_error;
    out.push_back(std::move(s));
  }
  return out;
}

base::Result<AbortTransactionOutput> AbortTransaction(const base::Context& ctx,
                                                      const std::string& transaction_id,
                                                      const std::vector<std::string>& ids,
                                                      const Services& services) {
  // A missing transaction ID or a bad ID list fails the whole call before any instance is
  // contacted.
  if (transaction_id.empty()) {
    return bridge::MakeError("TRANSACTION_ID_REQUIRED", "transactionId is required");
  }
  TRY(ValidateExplicitInstanceIDs(ids));
  AbortTransactionOutput out;
  out.transaction_id = transaction_id;
  for (const std::string& id : ids) {
    AbortTransactionResult result;
    // The result keeps the ID as the caller gave it, not the resolved instance ID, so callers can
    // match results to their own list.
    result.instance_id = id;
    std::optional<base::Error> failure;
    base::Result<bridge::Presence> instance = ResolveInstance(ctx, id, "", false, services);
    if (!instance.ok()) {
      failure = std::move(instance).error();
    } else {
      // The snapshot is forgotten both before and after the abort request, so none cached before
      // or during the call outlives it, whether the abort succeeds or fails.
      ForgetSnapshot(services, instance->instance_id);
      bridge::Request request;
      request.operation = std::string(bridge::kAbortTransaction);
      request.transaction_id = transaction_id;
      bridge::DoResult done = services.bridge->Do(ctx, instance->instance_id, request);
      ForgetSnapshot(services, instance->instance_id);
      if (!done.ok()) failure = std::move(done).error();
    }
    result.aborted = !failure.has_value();
    // std::tie unpacks the (code, message) pair into the result's two error fields.
    if (failure) std::tie(result.error_code, result.error_message) = BridgeErrorDetails(*failure);
    out.instances.push_back(std::move(result));
  }
  return out;
}

base::Result<std::vector<MutationOutput>> UndoLastChange(
    const base::Context& ctx, const std::vector<std::string>& ids,
    const std::map<std::string, int64_t>& expected_revisions, const Services& services) {
  // The whole list is checked first: a repeat found part-way would turn
  // undos already applied into a failure whose new revisions the caller
  // never sees.
  TRY(ValidateExplicitInstanceIDs(ids));
  std::vector<MutationOutput> out;
  for (const std::string& id : ids) {
    ASSIGN_OR_RETURN(bridge::Presence instance, ResolveInstance(ctx, id, "", true, services));
    // Revisions are looked up by the ID as the caller gave it, so the map's keys must match the
    // instanceIds entries exactly.
    auto expected = expected_revisions.find(id);
    if (expected == expected_revisions.end()) {
      return bridge::MakeError("EXPECTED_REVISION_REQUIRED",
                               "expectedRevisions is missing " + base::Quote(id));
    }
    // A fresh change ID is made for each instance's undo request.
    ASSIGN_OR_RETURN(std::string change_id, bridge::NewUUID());
    ForgetSnapshot(services, instance.instance_id);
    bridge::Request request;
    request.operation = std::string(bridge::kUndo);
    request.expected_revision = expected->second;
    request.change_id = change_id;
    ASSIGN_OR_RETURN(bridge::Response response,
                     services.bridge->Do(ctx, instance.instance_id, request));
    // If the plugin sends back no change ID, the one sent is kept, so every output has one.
    if (response.change_id.empty()) response.change_id = change_id;
    // Forgotten before the request and remembered from the response afterwards, so the cache holds
    // the state the undo produced.
    RememberSnapshot(services, instance.instance_id, response);
    ASSIGN_OR_RETURN(MutationOutput m, MakeMutationOutput(instance.instance_id, response));
    out.push_back(std::move(m));
  }
  return out;
}

// Both documents go through the same rule: each becomes its summary unless verbose.
void SummarizeTransactionStatus(PluginTransactionStatus* status, bool verbose) {
  SummarizeDocumentMember(status->current_json, status->current_summary, verbose);
  SummarizeDocumentMember(status->next_json, status->next_summary, verbose);
}

// ---------------------------------------------------------------------------
// Tools.

std::vector<mcp::FieldSpec<GetTransactionStatusInput>> McpFields(const GetTransactionStatusInput*) {
  using In = GetTransactionStatusInput;
  using mcp::Field;
  // Fields marked kOmitEmpty may be left out of the call, and the struct defaults then apply, so
  // verbose is false.
  return {
      Field("instanceIds", &In::instance_ids,
            "explicit live instance IDs participating in the transaction", mcp::kRequired),
      Field("verbose", &In::verbose,
            "true returns the complete current and next JSON; default false returns their "
            "summaries",
            mcp::kOmitEmpty),
  };
}

std::vector<mcp::FieldSpec<AbortTransactionInput>> McpFields(const AbortTransactionInput*) {
  using In = AbortTransactionInput;
  using mcp::Field;
  return {
      Field("transactionId", &In::transaction_id,
            "exact active transaction ID returned by set_plugin_pair_json or "
            "get_transaction_status",
            mcp::kRequired),
      Field("instanceIds", &In::instance_ids,
            "explicit live instance IDs participating in that transaction", mcp::kRequired),
  };
}

std::vector<mcp::FieldSpec<UndoLastChangeInput>> McpFields(const UndoLastChangeInput*) {
  using In = UndoLastChangeInput;
  using mcp::Field;
  return {
      Field("instanceIds", &In::instance_ids,
            "explicit live instance IDs whose last MCP-applied change should be undone",
            mcp::kRequired),
      Field("expectedRevisions", &In::expected_revisions,
            "map from every selected instance ID to its latest numeric revision", mcp::kRequired),
      Field("verbose", &In::verbose,
            "true returns each restored JSON document; default false returns summaries",
            mcp::kOmitEmpty),
  };
}

mcp::ToolReturn<GetTransactionStatusOutput> GetTransactionStatusTool(
    const base::Context& ctx, const mcp::CallToolRequest&, const Services& services,
    GetTransactionStatusInput input) {
  base::Result<std::vector<PluginTransactionStatus>> statuses =
      GetTransactionStatus(ctx, input.instance_ids, services);
  // An error from any instance fails the tool, and no partial list is returned.
  if (!statuses.ok()) return std::move(statuses).error();
  GetTransactionStatusOutput out{std::move(*statuses)};
  // Summarizing happens after every status is read, in place on the output's records.
  for (PluginTransactionStatus& s : out.instances) SummarizeTransactionStatus(&s, input.verbose);
  return out;
}

mcp::ToolReturn<AbortTransactionOutput> AbortTransactionTool(const base::Context& ctx,
                                                             const mcp::CallToolRequest&,
                                                             const Services& services,
                                                             AbortTransactionInput input) {
  // Per-instance abort failures live in the output, so only a bad transaction ID or ID list
  // reaches the caller as an error.
  return AbortTransaction(ctx, input.transaction_id, input.instance_ids, services);
}

mcp::ToolReturn<UndoLastChangeOutput> UndoLastChangeTool(const base::Context& ctx,
                                                         const mcp::CallToolRequest&,
                                                         const Services& services,
                                                         UndoLastChangeInput input) {
  base::Result<std::vector<MutationOutput>> undone =
      UndoLastChange(ctx, input.instance_ids, input.expected_revisions, services);
  if (!undone.ok()) return std::move(undone).error();
  UndoLastChangeOutput out{std::move(*undone)};
  // Each restored document is summarized in turn unless verbose, after all undos have succeeded.
  for (MutationOutput& m : out.instances) SummarizeMutation(m, input.verbose);
  return out;
}

void RegisterGetTransactionStatusTool(mcp::Server& server, const Services& services) {
  // Registered with read-only annotations, since this tool only reads a transaction's state.
  RegisterTool<GetTransactionStatusInput>(
      server, services,
      {"get_transaction_status", "Get plugin transaction status",
       "Read the active transaction state for explicitly selected live plugin instances "
       "without renewing its lease. Returns summaries of the current and staged next "
       "documents; set verbose for their complete JSON.",
       ReadOnlyToolAnnotations()},
      &GetTransactionStatusTool);
}

void RegisterAbortTransactionTool(mcp::Server& server, const Services& services) {
  // Abort and undo below are registered with destructive annotations, because they change plugin
  // state.
  RegisterTool<AbortTransactionInput>(
      server, services,
      {"abort_transaction", "Abort a plugin transaction",
       "Abort only the identified transaction in explicitly selected live plugin instances "
       "and return a result for every instance.",
       DestructiveToolAnnotations()},
      &AbortTransactionTool);
}

void RegisterUndoLastChangeTool(mcp::Server& server, const Services& services) {
  // The description gives callers the NO_UNDO and UNDO_CONFLICT refusals they may receive from a
  // plugin.
  RegisterTool<UndoLastChangeInput>(
      server, services,
      {"undo_last_change", "Undo recent MCP changes",
       "Ask explicitly selected live plugin instances to undo their most recent bridge-applied "
       "change using required expected revisions. Each instance keeps its last 10 MCP changes, "
       "so repeated calls step back one change at a time; a call is refused with UNDO_CONFLICT "
       "when the plugin was edited after that change, and with NO_UNDO when no MCP change "
       "remains. Returns the restored revisions with summaries; set verbose for the complete "
       "restored JSON.",
       DestructiveToolAnnotations()},
      &UndoLastChangeTool);
}

}  // namespace tervak::server
