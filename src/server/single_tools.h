// server: the tools that address one live plugin instance:
// list_plugin_instances, get_plugin_json, validate_plugin_json,
// set_plugin_json and patch_plugin_json, with the work functions behind
// them and the JSON Pointer replacements of a patch.
#ifndef TERVAK_SERVER_SINGLE_TOOLS_H_
#define TERVAK_SERVER_SINGLE_TOOLS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "bridge/bridge.h"
#include "json/value.h"
#include "mcp/protocol.h"
#include "mcp/schema.h"
#include "mcp/server.h"
#include "mcp/tool.h"
#include "projects/adapter.h"
#include "server/instances.h"
#include "server/server.h"
#include "server/snapshot_cache.h"

namespace tervak::server {

inline constexpr std::string_view kInvalidFormat = "INVALID_FORMAT";
inline constexpr std::string_view kInvalidPatch = "INVALID_PATCH";

// Most replacements one patch may carry.
inline constexpr size_t kMaxReplacements = 128;

// ---------------------------------------------------------------------------
// Input records.

struct ListPluginInstancesInput {
  std::vector<std::string> products;
};
std::vector<mcp::FieldSpec<ListPluginInstancesInput>> McpFields(const ListPluginInstancesInput*);

struct GetPluginJSONInput {
  std::string instance_id;
  std::string format;  // "", "compact" or "canonical"
};
std::vector<mcp::FieldSpec<GetPluginJSONInput>> McpFields(const GetPluginJSONInput*);

struct ValidatePluginJSONInput {
  std::string product;
  json::Value json;  // an object
};
std::vector<mcp::FieldSpec<ValidatePluginJSONInput>> McpFields(const ValidatePluginJSONInput*);

struct SetPluginJSONInput {
  std::string instance_id;
  int64_t expected_revision = 0;
  json::Value json;  // null when absent
  std::string json_path;
  bool verbose = false;
};
std::vector<mcp::FieldSpec<SetPluginJSONInput>> McpFields(const SetPluginJSONInput*);

// One replacement of a patch: an existing path and its new value (any JSON
// value, null included).
struct JSONReplacement {
  std::string path;
  json::Value value;
};
std::vector<mcp::FieldSpec<JSONReplacement>> McpFields(const JSONReplacement*);

struct PatchPluginJSONInput {
  std::string instance_id;
  int64_t expected_revision = 0;
  std::vector<JSONReplacement> replacements;
  bool verbose = false;
};
std::vector<mcp::FieldSpec<PatchPluginJSONInput>> McpFields(const PatchPluginJSONInput*);

// ---------------------------------------------------------------------------
// Output records.

struct ListPluginInstancesOutput {
  std::vector<bridge::Presence> instances;  // always written
};
json::Value ToJSON(const ListPluginInstancesOutput& o);

// The result of get_plugin_json: the selected instance as listed, the
// document's revisions and the complete document.
struct PluginJSONOutput {
  std::optional<OperationTimings> timings;
  bridge::Presence instance;
  int64_t revision = 0;
  std::string content_revision;
  json::Value json;
};
json::Value ToJSON(const PluginJSONOutput& o);
json::Value ToJSON(PluginJSONOutput&& o);

// The verdict of a dry-run validation; errors are left out when empty.
struct ValidationOutput {
  bool valid = false;
  std::vector<projects::ValidationError> errors;
};
json::Value ToJSON(const ValidationOutput& o);

// ---------------------------------------------------------------------------
// Work.

// Selects the instance (any product, writability not required; an empty ID
// takes the one live instance), reads its document through
// ReadPluginSnapshot with `expected_revision` and decodes it.
base::Result<PluginJSONOutput> ReadPluginJSON(const base::Context& ctx,
                                              std::string_view instance_id,
                                              std::optional<int64_t> expected_revision,
                                              const Services& services);

// Prepares `document` (PrepareInputDocument: INVALID_JSON,
// MESSAGE_TOO_LARGE) and validates it as `product` from the tree; an
// unknown product is an invalid verdict with one problem at "product", not
// a failure.
base::Result<ValidationOutput> ValidatePluginJSON(std::string_view product, json::Value document,
                                                  const Services& services);

// Validates, normalizes and applies a complete document to a writable
// instance (by ID, or the one instance of the one product that accepts the
// document), under the plugin's check of `expected_revision`. A Cordane or
// Pulvo write that leaves the live partner out of step carries a pairing
// warning. The document is prepared as PrepareInputDocument says. Errors:
// the preparation's, the selection's and inference's,
// VALIDATION_FAILED, the bridge's and the plugin's (such as
// REVISION_CONFLICT) unchanged, the response decoding's.
base::Result<MutationOutput> SetPluginJSON(const base::Context& ctx, std::string_view instance_id,
                                           int64_t expected_revision, json::Value document,
                                           const Services& services);

// Replaces existing paths of the document at `expected_revision` (a cached
// snapshot at exactly that revision, or a fresh read) and applies the
// result as SetPluginJSON does. Errors besides SetPluginJSON's:
//   INSTANCE_SELECTION_REQUIRED "patches require an explicit instanceId
//     from the last read";
//   INVALID_PATCH "replacements must contain between 1 and 128 entries";
//   REVISION_CONFLICT "Project changed after replacement paths were
//     selected" when the document read has another revision;
//   INVALID_PATCH from ReplaceJSONPaths.
base::Result<MutationOutput> PatchPluginJSON(const base::Context& ctx, std::string_view instance_id,
                                             int64_t expected_revision,
                                             std::vector<JSONReplacement> replacements,
                                             const Services& services);

// `document` with each replacement moved into it in order (a later one
// sees the earlier ones). Every path must name an existing member or
// element; nothing is inserted or removed. INVALID_PATCH errors, %q being
// the path as sent: "path %q does not exist", "path %q has an invalid array
// index", "path %q traverses a scalar", and those of ReplacementPath.
base::Result<json::Value> ReplaceJSONPaths(json::Value document,
                                           std::vector<JSONReplacement> replacements);

// The unescaped reference tokens of a non-root JSON Pointer. INVALID_PATCH
// "path must be a non-root JSON Pointer starting with /; use
// set_plugin_json to replace the complete document", "path %q has an
// invalid JSON Pointer escape".
base::Result<std::vector<std::string>> ReplacementPath(std::string_view path);

// Takes the document of a set_plugin_json call from its staged file:
// nothing without jsonPath; INVALID_JSON "provide json or jsonPath, not
// both" with both; otherwise the staged object in `input->json`.
base::Status ResolveSetInput(SetPluginJSONInput* input, const Services& services);

// ---------------------------------------------------------------------------
// Handlers.

mcp::ToolReturn<ListPluginInstancesOutput> ListPluginInstancesTool(
    const base::Context& ctx, const mcp::CallToolRequest& request, const Services& services,
    ListPluginInstancesInput input);
mcp::ToolReturn<PluginJSONOutput> GetPluginJSONTool(const base::Context& ctx,
                                                    const mcp::CallToolRequest& request,
                                                    const Services& services,
                                                    GetPluginJSONInput input);
mcp::ToolReturn<ValidationOutput> ValidatePluginJSONTool(const base::Context& ctx,
                                                         const mcp::CallToolRequest& request,
                                                         const Services& services,
                                                         ValidatePluginJSONInput input);
mcp::ToolReturn<MutationOutput> SetPluginJSONTool(const base::Context& ctx,
                                                  const mcp::CallToolRequest& request,
                                                  const Services& services,
                                                  SetPluginJSONInput input);
mcp::ToolReturn<MutationOutput> PatchPluginJSONTool(const base::Context& ctx,
                                                    const mcp::CallToolRequest& request,
                                                    const Services& services,
                                                    PatchPluginJSONInput input);

// Registrations, one per tool, called from RegisterTools in catalogue
// order.
void RegisterListPluginInstancesTool(mcp::Server& server, const Services& services);
void RegisterGetPluginJSONTool(mcp::Server& server, const Services& services);
void RegisterValidatePluginJSONTool(mcp::Server& server, const Services& services);
void RegisterSetPluginJSONTool(mcp::Server& server, const Services& services);
void RegisterPatchPluginJSONTool(mcp::Server& server, const Services& services);

}  // namespace tervak::server

#endif  // TERVAK_SERVER_SINGLE_TOOLS_H_
