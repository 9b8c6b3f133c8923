// server: the Cordane and Pulvo pair tools: reading both documents, a dry
// run of both with the pairing rules, and the write that changes both
// plugins together through their prepare/commit/finalize transaction, or
// rolls both back.
#ifndef TERVAK_SERVER_PAIR_TOOLS_H_
#define TERVAK_SERVER_PAIR_TOOLS_H_

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "bridge/bridge.h"
#include "json/record.h"
#include "json/value.h"
#include "mcp/protocol.h"
#include "mcp/schema.h"
#include "mcp/server.h"
#include "mcp/tool.h"
#include "server/instances.h"
#include "server/server.h"
#include "server/single_tools.h"
#include "server/snapshot_cache.h"

namespace tervak::server {

// ---------------------------------------------------------------------------
// Records. The Cordane member always comes first.

// The two instance IDs of a pair; each is left out when empty.
struct PairInstanceIDs {
  std::string cordane;
  std::string pulvo;
};
json::Value ToJSON(const PairInstanceIDs& ids);

// The numeric revisions of a pair (also an input record).
struct PairRevisions {
  int64_t cordane = 0;
  int64_t pulvo = 0;
};
std::vector<mcp::FieldSpec<PairRevisions>> McpFields(const PairRevisions*);
json::Value ToJSON(const PairRevisions& r);

// The content revisions of a pair.
struct PairContentRevisions {
  std::string cordane;
  std::string pulvo;
};
json::Value ToJSON(const PairContentRevisions& r);

// Two complete documents. A member that was not given is null.
struct JSONPairValue {
  json::Value cordane;
  json::Value pulvo;
};
std::vector<mcp::FieldSpec<JSONPairValue>> McpFields(const JSONPairValue*);
json::Value ToJSON(const JSONPairValue& pair);
json::Value ToJSON(JSONPairValue&& pair);
// Lenient decoding of a staged pair file: other members are ignored, keys
// match without regard to case.
base::Status DecodeInto(const json::Value& v, const json::DecodeOptions& o, const std::string& path,
                        JSONPairValue* out);

// Replacements for each side of a pair; either may be empty.
struct PairReplacements {
  std::vector<JSONReplacement> cordane;
  std::vector<JSONReplacement> pulvo;
};
std::vector<mcp::FieldSpec<PairReplacements>> McpFields(const PairReplacements*);

// What get_plugin_pair_json returns, and the baseline of a pair patch.
struct PluginPairJSONOutput {
  std::optional<OperationTimings> timings;
  PairInstanceIDs instance_ids;
  PairRevisions revisions;
  PairContentRevisions content_revisions;
  JSONPairValue pair;
};
json::Value ToJSON(const PluginPairJSONOutput& out);
json::Value ToJSON(PluginPairJSONOutput&& out);

// What a pair write or pair patch returns.
struct PairMutationOutput {
  std::optional<OperationTimings> timings;
  std::string transaction_id;
  MutationOutput cordane;
  MutationOutput pulvo;
};
json::Value ToJSON(const PairMutationOutput& out);
json::Value ToJSON(PairMutationOutput&& out);

// ---------------------------------------------------------------------------
// The transaction's moving parts, public for tests.

// How long each side's rollback request may take. The limit never derives
// from the request's own context, so a cancelled call still rolls back.
inline constexpr std::chrono::seconds kRollbackTimeout{5};

// One side of a running pair transaction.
struct PairParticipant {
  bridge::Presence instance;
  int64_t expected_revision = 0;
  std::string project;  // the side's normalized new document
  std::string change_id;
  bridge::Response commit_response;
  bridge::Response final_response;
};

// Runs fn(0) .. fn(count - 1) at the same time, as tasks of the executor
// the caller runs on (base::Executor::Current), and waits for all of them;
// without a free slot, or outside an executor, the rest run on the caller
// in turn. Returns the error of the lowest index that failed. Each call may
// write only what belongs to its own index.
base::Status RunConcurrent(size_t count, const std::function<base::Status(size_t)>& fn);

// Aborts the transaction on each side in turn, Cordane first, each under
// its own fresh kRollbackTimeout, and drops both cache entries. Returns the
// stage error unchanged when every abort succeeded or found no such
// transaction, else PAIR_PARTIAL_APPLY "pair operation failed (%v) and
// rollback failed (%v)" whose second part has one "<instanceId>: <error>"
// line per side whose abort failed.
base::Error PairFailure(const std::string& transaction_id,
                        const std::array<PairParticipant, 2>& participants, base::Error stage_error,
                        const Services& services);

// The side's result: the commit answer, with the finalize answer's
// non-zero revision, non-empty change ID and project taking precedence,
// contentChanged when either says so, and the side's own change ID when
// neither answer has one. Fails when the project is not a JSON object.
base::Result<MutationOutput> MergedMutationOutput(const PairParticipant& p);

// Checks that the side's current document (the baseline response, or the
// snapshot at the expected revision) is at the expected revision and is a
// valid document the plugin accepts as rollback material.
base::Status ValidatePairRollbackBaseline(const base::Context& ctx, int64_t expected_revision,
                                          const std::optional<bridge::Response>& baseline,
                                          const Services& services,
                                          const bridge::Presence& instance);

// Both documents' encodings, each as encodeJSONObject makes it; together at
// most 4194304 bytes (MESSAGE_TOO_LARGE "pair JSON exceeds 4194304 bytes").
base::Result<std::pair<std::string, std::string>> EncodeJSONPair(const json::Value& cordane,
                                                                 const json::Value& pulvo);

// A pair from a tool's input: each document read as projects::ReadInputTree
// does (its errors, Cordane's first), then the pair's limit on their
// canonical bytes.
base::Result<std::pair<projects::InputDocument, projects::InputDocument>> ReadInputPair(
    json::Value cordane, json::Value pulvo);

// ---------------------------------------------------------------------------
// The work of the four tools.

// Reads both documents at once. Empty IDs select the only live instance of
// that product; with expected revisions, snapshots cached at exactly those
// revisions answer without a request.
base::Result<PluginPairJSONOutput> ReadPluginPairJSON(const base::Context& ctx,
                                                      const std::string& cordane_id,
                                                      const std::string& pulvo_id,
                                                      const std::optional<PairRevisions>& expected,
                                                      const Services& services);

// Validates both documents (read as ReadInputPair says) and the
// pairing rules; no plugin is involved.
base::Result<ValidationOutput> ValidateJSONPair(json::Value cordane, json::Value pulvo,
                                                const Services& services);

struct PairWriteInput {
  std::string cordane_instance_id;
  std::string pulvo_instance_id;
  PairRevisions expected_revisions;
  JSONPairValue pair;
};

// The transactional pair write: local checks (the documents read as
// ReadInputPair says and validated), rollback baselines (from
// `baseline` when given, else read), prepare_set, commit and finalize on
// both sides in lockstep, rollback of both on any stage failure.
base::Result<PairMutationOutput> SetPluginPairJSONWithBaseline(
    const base::Context& ctx, const std::optional<PluginPairJSONOutput>& baseline,
    const Services& services, PairWriteInput input);

struct PairPatchInput {
  std::string cordane_instance_id;
  std::string pulvo_instance_id;
  PairRevisions expected_revisions;
  PairReplacements replacements;
};

// Replaces existing paths in both documents read at the expected revisions
// and writes the results as one transaction.
base::Result<PairMutationOutput> PatchPluginPairJSON(const base::Context& ctx, PairPatchInput input,
                                                     const Services& services);

// ---------------------------------------------------------------------------
// Tool inputs and handlers.

struct GetPluginPairJSONInput {
  std::string cordane_instance_id;
  std::string pulvo_instance_id;
};
std::vector<mcp::FieldSpec<GetPluginPairJSONInput>> McpFields(const GetPluginPairJSONInput*);

struct ValidateJSONPairInput {
  JSONPairValue pair;
};
std::vector<mcp::FieldSpec<ValidateJSONPairInput>> McpFields(const ValidateJSONPairInput*);

struct SetPluginPairJSONInput {
  std::string cordane_instance_id;
  std::string pulvo_instance_id;
  PairRevisions expected_revisions;
  JSONPairValue pair;
  std::string pair_path;
  bool verbose = false;
};
std::vector<mcp::FieldSpec<SetPluginPairJSONInput>> McpFields(const SetPluginPairJSONInput*);

struct PatchPluginPairJSONInput {
  std::string cordane_instance_id;
  std::string pulvo_instance_id;
  PairRevisions expected_revisions;
  PairReplacements replacements;
  bool verbose = false;
};
std::vector<mcp::FieldSpec<PatchPluginPairJSONInput>> McpFields(const PatchPluginPairJSONInput*);

// Fills the input's pair from its pairPath file in the staging folder;
// nothing happens without a pairPath. INVALID_JSON "provide pair or
// pairPath, not both" when a document is also given inline.
base::Status ResolvePairSetInput(SetPluginPairJSONInput* input, const Services& services);

mcp::ToolReturn<PluginPairJSONOutput> GetPluginPairJSONTool(const base::Context& ctx,
                                                            const mcp::CallToolRequest& request,
                                                            const Services& services,
                                                            GetPluginPairJSONInput input);
mcp::ToolReturn<ValidationOutput> ValidateJSONPairTool(const base::Context& ctx,
                                                       const mcp::CallToolRequest& request,
                                                       const Services& services,
                                                       ValidateJSONPairInput input);
mcp::ToolReturn<PairMutationOutput> SetPluginPairJSONTool(const base::Context& ctx,
                                                          const mcp::CallToolRequest& request,
                                                          const Services& services,
                                                          SetPluginPairJSONInput input);
mcp::ToolReturn<PairMutationOutput> PatchPluginPairJSONTool(const base::Context& ctx,
                                                            const mcp::CallToolRequest& request,
                                                            const Services& services,
                                                            PatchPluginPairJSONInput input);

// Registrations, one per tool, for RegisterTools in catalogue order.
void RegisterGetPluginPairJSONTool(mcp::Server& server, const Services& services);
void RegisterValidateJSONPairTool(mcp::Server& server, const Services& services);
void RegisterSetPluginPairJSONTool(mcp::Server& server, const Services& services);
void RegisterPatchPluginPairJSONTool(mcp::Server& server, const Services& services);

}  // namespace tervak::server

#endif  // TERVAK_SERVER_PAIR_TOOLS_H_
