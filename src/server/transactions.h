// server: the tools that act on explicitly named live instances' own
// transaction state: reading it without renewing its lease, aborting one
// transaction, and undoing the most recent bridge change.
#ifndef TERVAK_SERVER_TRANSACTIONS_H_
#define TERVAK_SERVER_TRANSACTIONS_H_

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "json/value.h"
#include "mcp/protocol.h"
#include "mcp/schema.h"
#include "mcp/server.h"
#include "mcp/tool.h"
#include "server/instances.h"
#include "server/server.h"
#include "server/summary.h"

namespace tervak::server {

// One instance's transaction state as its plugin reports it.
struct PluginTransactionStatus {
  std::string instance_id;
  std::string product;
  std::string phase;
  std::string transaction_id;
  std::string change_id;
  int64_t lease_until_ms = 0;
  int64_t current_revision = 0;
  std::string current_content_revision;
  std::optional<json::Value> current_json;
  std::optional<DocumentSummary> current_summary;
  int64_t next_revision = 0;
  std::string next_content_revision;
  std::optional<json::Value> next_json;
  std::optional<DocumentSummary> next_summary;
  std::string last_recovery_transaction_id;
  std::string last_recovery_error;
};
json::Value ToJSON(const PluginTransactionStatus& s);
json::Value ToJSON(PluginTransactionStatus&& s);

struct GetTransactionStatusOutput {
  std::vector<PluginTransactionStatus> instances;
};
json::Value ToJSON(const GetTransactionStatusOutput& out);
json::Value ToJSON(GetTransactionStatusOutput&& out);

// One instance's abort outcome; `instance_id` is exactly as the caller
// gave it.
struct AbortTransactionResult {
  std::string instance_id;
  bool aborted = false;
  std::string error_code;
  std::string error_message;
};
json::Value ToJSON(const AbortTransactionResult& r);

struct AbortTransactionOutput {
  std::string transaction_id;
  std::vector<AbortTransactionResult> instances;
};
json::Value ToJSON(const AbortTransactionOutput& out);

struct UndoLastChangeOutput {
  std::vector<MutationOutput> instances;
};
json::Value ToJSON(const UndoLastChangeOutput& out);

// A list of explicitly named instances: not empty
// (INSTANCE_SELECTION_REQUIRED "instanceIds must contain at least one live
// plugin instance"), no value blank after trimming (INVALID_INSTANCE_ID
// "instanceIds must not contain blank values"), none repeated exactly
// (DUPLICATE_INSTANCE_ID "instance %q was selected more than once"); the
// first problem in list order is reported.
base::Status ValidateExplicitInstanceIDs(const std::vector<std::string>& ids);

// (code, message) of an error for an abort result: the coded error's own
// when the error is or wraps one, else BRIDGE_ERROR and the error's text.
std::pair<std::string, std::string> BridgeErrorDetails(const base::Error& error);

// Each named instance's transaction state, in order; the first instance
// that cannot be selected, read or decoded fails the whole call.
base::Result<std::vector<PluginTransactionStatus>> GetTransactionStatus(
    const base::Context& ctx, const std::vector<std::string>& ids, const Services& services);

// Aborts the transaction on every named instance, one after the other; a
// failure on one instance goes into its result, never failing the call.
base::Result<AbortTransactionOutput> AbortTransaction(const base::Context& ctx,
                                                      const std::string& transaction_id,
                                                      const std::vector<std::string>& ids,
                                                      const Services& services);

// Undoes the most recent bridge change on each named instance in turn, at
// the expected revision given for it, stopping at the first error. The
// whole list is checked before anything is undone, so a refused list
// changes nothing.
base::Result<std::vector<MutationOutput>> UndoLastChange(
    const base::Context& ctx, const std::vector<std::string>& ids,
    const std::map<std::string, int64_t>& expected_revisions, const Services& services);

// Summaries of the current and next documents in place of them, unless
// `verbose`.
void SummarizeTransactionStatus(PluginTransactionStatus* status, bool verbose);

// ---------------------------------------------------------------------------
// Tool inputs and handlers.

struct GetTransactionStatusInput {
  std::vector<std::string> instance_ids;
  bool verbose = false;
};
std::vector<mcp::FieldSpec<GetTransactionStatusInput>> McpFields(const GetTransactionStatusInput*);

struct AbortTransactionInput {
  std::string transaction_id;
  std::vector<std::string> instance_ids;
};
std::vector<mcp::FieldSpec<AbortTransactionInput>> McpFields(const AbortTransactionInput*);

struct UndoLastChangeInput {
  std::vector<std::string> instance_ids;
  std::map<std::string, int64_t> expected_revisions;
  bool verbose = false;
};
std::vector<mcp::FieldSpec<UndoLastChangeInput>> McpFields(const UndoLastChangeInput*);

mcp::ToolReturn<GetTransactionStatusOutput> GetTransactionStatusTool(
    const base::Context& ctx, const mcp::CallToolRequest& request, const Services& services,
    GetTransactionStatusInput input);
mcp::ToolReturn<AbortTransactionOutput> AbortTransactionTool(const base::Context& ctx,
                                                             const mcp::CallToolRequest& request,
                                                             const Services& services,
                                                             AbortTransactionInput input);
mcp::ToolReturn<UndoLastChangeOutput> UndoLastChangeTool(const base::Context& ctx,
                                                         const mcp::CallToolRequest& request,
                                                         const Services& services,
                                                         UndoLastChangeInput input);

void RegisterGetTransactionStatusTool(mcp::Server& server, const Services& services);
void RegisterAbortTransactionTool(mcp::Server& server, const Services& services);
void RegisterUndoLastChangeTool(mcp::Server& server, const Services& services);

}  // namespace tervak::server

#endif  // TERVAK_SERVER_TRANSACTIONS_H_
