// server: the six Project Library tools: list_projects, get_project,
// create_project, update_project, save_plugin_to_project and
// delete_project, with the bodies behind them.
#ifndef TERVAK_SERVER_PROJECT_TOOLS_H_
#define TERVAK_SERVER_PROJECT_TOOLS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "json/value.h"
#include "mcp/protocol.h"
#include "mcp/schema.h"
#include "mcp/server.h"
#include "mcp/tool.h"
#include "projectlibrary/store.h"
#include "projects/registry.h"
#include "server/server.h"
#include "server/summary.h"

namespace tervak::server {

inline constexpr std::string_view kProjectLibraryUnavailable = "PROJECT_LIBRARY_UNAVAILABLE";
inline constexpr std::string_view kInvalidRequest = "INVALID_REQUEST";

// ---------------------------------------------------------------------------
// Input records.

struct ListProjectsInput {
  std::vector<std::string> products;
};
std::vector<mcp::FieldSpec<ListProjectsInput>> McpFields(const ListProjectsInput*);

struct GetProjectInput {
  std::string product;
  std::string project_id;
  std::string format;  // "", "compact" or "canonical"
};
std::vector<mcp::FieldSpec<GetProjectInput>> McpFields(const GetProjectInput*);

struct CreateProjectInput {
  std::string product;
  std::string name;
  std::string description;
  json::Value json;  // null when absent
  std::string json_path;
  bool verbose = false;
};
std::vector<mcp::FieldSpec<CreateProjectInput>> McpFields(const CreateProjectInput*);

struct UpdateProjectInput {
  std::string product;
  std::string project_id;
  std::string expected_revision;
  // Absent keeps the stored value; an empty text is a value.
  std::optional<std::string> name;
  std::optional<std::string> description;
  json::Value json;  // null when absent
  std::string json_path;
  bool verbose = false;
};
std::vector<mcp::FieldSpec<UpdateProjectInput>> McpFields(const UpdateProjectInput*);

struct SavePluginToProjectInput {
  std::string instance_id;
  std::string name;
  std::optional<std::string> description;
  std::string project_id;
  std::string expected_revision;
  bool verbose = false;
};
std::vector<mcp::FieldSpec<SavePluginToProjectInput>> McpFields(const SavePluginToProjectInput*);

struct DeleteProjectInput {
  std::string product;
  std::string project_id;
  std::string expected_revision;
};
std::vector<mcp::FieldSpec<DeleteProjectInput>> McpFields(const DeleteProjectInput*);

// ---------------------------------------------------------------------------
// Output records.

struct ListProjectsOutput {
  std::vector<projectlibrary::Summary> projects;  // always written
};
json::Value ToJSON(const ListProjectsOutput& o);

// One project: its envelope, revision, and the document or its summary
// (each left out when absent).
struct ProjectOutput {
  std::string format;
  int64_t version = 0;
  std::string project_id;
  std::string plugin;
  std::string name;
  std::string description;
  std::string saved_at;
  std::string revision;
  std::optional<json::Value> json;
  std::optional<DocumentSummary> summary;
};
// The JSON of the output, its document moved into it.
json::Value TakeJSON(ProjectOutput&& o);

struct DeleteProjectOutput {
  std::string project_id;  // as the call gave it
  bool deleted = true;
};
json::Value ToJSON(const DeleteProjectOutput& o);

// ---------------------------------------------------------------------------
// Bodies. Each stops at its first failure; nothing is written unless the
// store's own operation succeeded. Without a library in `services`:
// PROJECT_LIBRARY_UNAVAILABLE "project library service is not configured".

// The canonical names of the products named (every product for none), in
// registry order; the registry's lookup error for an unknown one.
base::Result<std::vector<std::string>> SelectedProjectProducts(
    const projects::AdapterRegistry& registry, const std::vector<std::string>& products);

base::Result<ProjectOutput> ProjectOutputOf(projectlibrary::Record record);

base::Result<ListProjectsOutput> ListProjects(const base::Context& ctx, const Services& services,
                                              const std::vector<std::string>& products);
// The project with its complete document; `compact` rewrites Arvelo events
// as compact arrays.
base::Result<ProjectOutput> GetProject(const base::Context& ctx, const Services& services,
                                       std::string_view product, std::string_view project_id,
                                       bool compact);
// Validates the document as `product` (VALIDATION_FAILED with the
// registry's problems) and creates the project.
base::Result<ProjectOutput> CreateProject(const base::Context& ctx, const Services& services,
                                          CreateProjectInput input);
// The same check, then the store's replacement.
base::Result<ProjectOutput> UpdateProject(const base::Context& ctx, const Services& services,
                                          UpdateProjectInput input);
base::Result<DeleteProjectOutput> DeleteProject(const base::Context& ctx, const Services& services,
                                                std::string_view product,
                                                std::string_view project_id,
                                                std::string_view expected_revision);

// Fills `*json` from the staged file when `json_path` is given. INVALID_JSON
// "provide json or jsonPath" with neither, "provide json or jsonPath, not
// both" with both; the staged input's errors.
base::Status ResolveProjectJSON(json::Value* json, std::string_view json_path,
                                const Services& services);

// A live instance's product and current document (any instance, read-only
// ones included). INVALID_REQUEST "instanceId is required" for a blank ID;
// the live read's errors; INVALID_JSON "the live instance did not return a
// JSON object".
struct LiveDocument {
  std::string product;
  json::Value document;
};
base::Result<LiveDocument> LiveProjectDocument(const base::Context& ctx, const Services& services,
                                               std::string_view instance_id);

// The candidate digest of an update: SHA-256 of the input's JSON form
// (product, projectId, expectedRevision; name and description when
// present; json when not an empty object; jsonPath when not empty; verbose
// when true). Normalizes the numbers of `input.json` in place as every
// tool document is normalized. `prepared`, when not empty, is
// PrepareInputDocument's bytes of `input.json`, hashed in its place.
base::Result<std::string> UpdateCandidateDigest(UpdateProjectInput& input,
                                                std::string_view prepared = {});

// ---------------------------------------------------------------------------
// Handlers and registrations (registered in catalogue order by
// RegisterTools).

mcp::ToolReturn<json::Value> ListProjectsTool(const base::Context& ctx,
                                              const mcp::CallToolRequest& request,
                                              const Services& services, ListProjectsInput input);
mcp::ToolReturn<json::Value> GetProjectTool(const base::Context& ctx,
                                            const mcp::CallToolRequest& request,
                                            const Services& services, GetProjectInput input);
mcp::ToolReturn<json::Value> CreateProjectTool(const base::Context& ctx,
                                               const mcp::CallToolRequest& request,
                                               const Services& services, CreateProjectInput input);
mcp::ToolReturn<json::Value> UpdateProjectTool(const base::Context& ctx,
                                               const mcp::CallToolRequest& request,
                                               const Services& services, UpdateProjectInput input);
mcp::ToolReturn<json::Value> SavePluginToProjectTool(const base::Context& ctx,
                                                     const mcp::CallToolRequest& request,
                                                     const Services& services,
                                                     SavePluginToProjectInput input);
mcp::ToolReturn<json::Value> DeleteProjectTool(const base::Context& ctx,
                                               const mcp::CallToolRequest& request,
                                               const Services& services, DeleteProjectInput input);

void RegisterListProjectsTool(mcp::Server& server, const Services& services);
void RegisterGetProjectTool(mcp::Server& server, const Services& services);
void RegisterCreateProjectTool(mcp::Server& server, const Services& services);
void RegisterUpdateProjectTool(mcp::Server& server, const Services& services);
void RegisterSavePluginToProjectTool(mcp::Server& server, const Services& services);
void RegisterDeleteProjectTool(mcp::Server& server, const Services& services);

}  // namespace tervak::server

#endif  // TERVAK_SERVER_PROJECT_TOOLS_H_
