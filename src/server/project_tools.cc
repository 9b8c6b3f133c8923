/*
 * Implements the project-library tools: listing, reading, creating, replacing, deleting and saving
 * a live plugin instance as a project. McpFields describe each tool's input record and the field
 * tables give each output its JSON key order. Each handler calls a body (ListProjects, GetProject,
 * CreateProject, UpdateProject, DeleteProject), and each body first checks that the library
 * service exists. Create and update validate and normalize the document through the product's
 * adapter before the library stores it. Replacements and deletions first pass through
 * RequireConfirmation with a ProtectedOperation, and they reach the library only when that call
 * returns no reply of its own. GetProject avoids re-decoding stored text where it can, by handing
 * on canonical text or reusing the store's tree.
 */
#include "server/project_tools.h"

#include <utility>

#include "base/crypto.h"
#include "base/strings.h"
#include "bridge/bridge.h"
#include "json/fields.h"
#include "json/number_text.h"
#include "json/writer.h"
#include "projectlibrary/match.h"
#include "projects/arvelo_events.h"
#include "projects/arvelo_tree.h"
#include "projects/codec.h"
#include "projects/walk.h"
#include "server/confirmation.h"
#include "server/instances.h"
#include "server/single_tools.h"
#include "server/staged_input.h"

// The outputs' fields in their JSON order: a project's document and summary left out when
// absent.
namespace tervak::json::fields {

template <>
struct TableOf<server::ListProjectsOutput> {
  using type = Table<Field<"projects", &server::ListProjectsOutput::projects>>;
};

template <>
struct TableOf<server::ProjectOutput> {
  using O = server::ProjectOutput;
  using type = Table<Field<"format", &O::format>, Field<"version", &O::version>,
                     Field<"projectId", &O::project_id>, Field<"plugin", &O::plugin>,
                     Field<"name", &O::name>, Field<"description", &O::description>,
                     Field<"savedAt", &O::saved_at>, Field<"revision", &O::revision>,
                     Field<"json", &O::json, Emit::kWhenPresent>,
                     Field<"summary", &O::summary, Emit::kWhenPresent>>;
};

template <>
struct TableOf<server::DeleteProjectOutput> {
  using O = server::DeleteProjectOutput;
  using type = Table<Field<"projectId", &O::project_id>, Field<"deleted", &O::deleted>>;
};

}  // namespace tervak::json::fields

namespace tervak::server {

namespace {

// Wraps bridge::MakeError so that every tool error here carries a string code alongside its
// message.
base::Error Coded(std::string_view code, std::string message) {
  return bridge::MakeError(std::string(code), std::move(message));
}

// Every body that reaches the library returns this first when services.project_library is null,
// before any product or input check.
base::Error LibraryUnavailable() {
  return Coded(kProjectLibraryUnavailable, "project library service is not configured");
}

// Shared by the product field of the get, create, update and delete inputs. Save takes its product
// from the live instance instead.
constexpr char kProductDescription[] = "project product; Cordane, Pulvo, or Arvelo";
constexpr char kVerboseDescription[] =
    "true returns the complete saved JSON; default false returns a summary";

}  // namespace

// ---------------------------------------------------------------------------
// Input records.

std::vector<mcp::FieldSpec<ListProjectsInput>> McpFields(const ListProjectsInput*) {
  using In = ListProjectsInput;
  // An empty list means every product; see SelectedProjectProducts.
  return {
      mcp::Field("products", &In::products,
                 "optional product filter; supported values are Cordane, Pulvo, and Arvelo",
                 mcp::kOmitEmpty),
  };
}

std::vector<mcp::FieldSpec<GetProjectInput>> McpFields(const GetProjectInput*) {
  using In = GetProjectInput;
  // An empty format counts as compact. GetProjectTool rejects any other value before the library
  // is read.
  return {
      mcp::Field("product", &In::product, kProductDescription, mcp::kRequired),
      mcp::Field("projectId", &In::project_id, "project UUID returned by list_projects",
                 mcp::kRequired),
      mcp::Field("format", &In::format,
                 "compact (default) returns plain Arvelo events as compact arrays with their "
                 "ids; canonical returns every event as an object",
                 mcp::kOmitEmpty),
  };
}

std::vector<mcp::FieldSpec<CreateProjectInput>> McpFields(const CreateProjectInput*) {
  using In = CreateProjectInput;
  // The schema marks both json and jsonPath optional. ResolveProjectJSON enforces that exactly one
  // of them is given.
  return {
      mcp::Field("product", &In::product, kProductDescription, mcp::kRequired),
      mcp::Field("name", &In::name, "new unique project name", mcp::kRequired),
      mcp::Field("description", &In::description, "optional human-readable project description",
                 mcp::kOmitEmpty),
      mcp::Field("json", &In::json,
                 "complete project JSON that follows the product generation contract; omit "
                 "when jsonPath is given",
                 mcp::kOmitEmpty)
          .WithSchema(mcp::ObjectSchema()),
      mcp::Field("jsonPath", &In::json_path,
                 "optional .json file holding the complete project, inside stagingDirectory "
                 "from get_generation_contract; use instead of json for large documents",
                 mcp::kOmitEmpty),
      mcp::Field("verbose", &In::verbose, kVerboseDescription, mcp::kOmitEmpty),
  };
}

std::vector<mcp::FieldSpec<UpdateProjectInput>> McpFields(const UpdateProjectInput*) {
  using In = UpdateProjectInput;
  // name and description are optional, and only the ones given are added to the update's candidate
  // digest.
  return {
      mcp::Field("product", &In::product, kProductDescription, mcp::kRequired),
      mcp::Field("projectId", &In::project_id,
                 "project UUID returned by list_projects or get_project", mcp::kRequired),
      mcp::Field("expectedRevision", &In::expected_revision,
                 "latest SHA-256 revision returned by list_projects or get_project",
                 mcp::kRequired),
      mcp::Field("name", &In::name, "", mcp::kOmitEmpty),
      mcp::Field("description", &In::description, "", mcp::kOmitEmpty),
      mcp::Field("json", &In::json,
                 "complete replacement project JSON; partial patches are not accepted; omit "
                 "when jsonPath is given",
                 mcp::kOmitEmpty)
          .WithSchema(mcp::ObjectSchema()),
      mcp::Field("jsonPath", &In::json_path,
                 "optional .json file holding the complete replacement, inside "
                 "stagingDirectory from get_generation_contract",
                 mcp::kOmitEmpty),
      mcp::Field("verbose", &In::verbose, kVerboseDescription, mcp::kOmitEmpty),
  };
}

std::vector<mcp::FieldSpec<SavePluginToProjectInput>> McpFields(const SavePluginToProjectInput*) {
  using In = SavePluginToProjectInput;
  // There is no product field: the product comes from the live instance. SavePluginToProjectTool
  // checks the name and expectedRevision rules stated here.
  return {
      mcp::Field("instanceId", &In::instance_id,
                 "live plugin instance ID from list_plugin_instances", mcp::kRequired),
      mcp::Field("name", &In::name,
                 "new unique project name; required unless projectId is given, where it "
                 "renames the project",
                 mcp::kOmitEmpty),
      mcp::Field("description", &In::description, "optional human-readable project description",
                 mcp::kOmitEmpty),
      mcp::Field("projectId", &In::project_id,
                 "existing project to replace with the live state; omit to create a new "
                 "project",
                 mcp::kOmitEmpty),
      mcp::Field("expectedRevision", &In::expected_revision,
                 "required with projectId: latest SHA-256 revision returned by list_projects "
                 "or get_project",
                 mcp::kOmitEmpty),
      mcp::Field("verbose", &In::verbose, kVerboseDescription, mcp::kOmitEmpty),
  };
}

std::vector<mcp::FieldSpec<DeleteProjectInput>> McpFields(const DeleteProjectInput*) {
  using In = DeleteProjectInput;
  // Every field is required, because the deletion is confirmed against and applied at this exact
  // revision.
  return {
      mcp::Field("product", &In::product, kProductDescription, mcp::kRequired),
      mcp::Field("projectId", &In::project_id,
                 "project UUID returned by list_projects or get_project", mcp::kRequired),
      mcp::Field("expectedRevision", &In::expected_revision,
                 "latest SHA-256 revision returned by list_projects or get_project",
                 mcp::kRequired),
  };
}

// ---------------------------------------------------------------------------
// Output records.

json::Value ToJSON(const ListProjectsOutput& o) {
  return json::fields::TableOf<ListProjectsOutput>::type::ToValue(o);
}

// Takes the output by rvalue so that a large document tree can be handed over rather than kept by
// the caller.
json::Value TakeJSON(ProjectOutput&& o) {
  return json::fields::TableOf<ProjectOutput>::type::ToValue(std::move(o));
}

json::Value ToJSON(const DeleteProjectOutput& o) {
  return json::fields::TableOf<DeleteProjectOutput>::type::ToValue(o);
}

// ---------------------------------------------------------------------------
// Bodies.

base::Result<std::vector<std::string>> SelectedProjectProducts(
    const projects::AdapterRegistry& registry, const std::vector<std::string>& products) {
  std::vector<std::string> selected;
  // No filter selects every product, in the registry's own order.
  if (products.empty()) return registry.ProductNames();
  for (const std::string& p : products) {
    // Any unknown product fails the whole listing with the registry's error rather than being
    // skipped.
    ASSIGN_OR_RETURN(const projects::ProductAdapter* adapter, registry.Adapter(p));
    // Filters are compared by the adapter's product name, so two spellings that resolve to the
    // same adapter count once.
    const std::string name(adapter->ProductName());
    if (std::find(selected.begin(), selected.end(), name) == selected.end()) {
      selected.push_back(name);
    }
  }
  // The result follows registry order, not filter order. For example, the filter [Arvelo, Cordane,
  // Arvelo] with registry order [Cordane, Pulvo, Arvelo] gives selected [Arvelo, Cordane], which
  // becomes [Cordane, Arvelo].
  std::vector<std::string> ordered;
  for (const std::string& name : registry.ProductNames()) {
    if (std::find(selected.begin(), selected.end(), name) != selected.end()) {
      ordered.push_back(name);
    }
  }
  return ordered;
}

namespace {

// Whether projects::CompactArveloEvents would rewrite any event of
// `document`: the same walk, asking each event for its compact form.
bool HasCompactArveloEvents(json::Value& document) {
  // Documents without the Arvelo key have no events to compact.
  if (!document.is_object() || document.Find(projects::kArveloDocumentKey) == nullptr) return false;
  bool found = false;
  projects::arvelo_tree::ForEachSectionPattern(
      document, [&found](json::Value& pattern, const std::string&) {
        // One grid per pattern serves both its notes and its progression events. Pedal events are
        // judged without it.
        const std::optional<double> grid = projects::ArveloGrid(pattern);
        for (std::string_view list : {"notes", "progression", "pedal"}) {
          const json::Value* events = pattern.Find(list);
          if (events == nullptr || !events->is_array()) continue;
          for (const json::Value& e : events->items()) {
            // found is overwritten for every event, so it holds true only once some event has a
            // compact form.
            found = list == "pedal" ? projects::ArveloCompactPedal(e).has_value()
                                    : projects::ArveloCompactNote(e, grid).has_value();
            // Returning false from the callback stops the walk at the first compactable event,
            // with found left true.
            if (found) return false;
          }
        }
        return true;
      });
  return found;
}

// Puts a number of a tree read from a saved text in the form that
// projects::DecodeJSONObject gives it: as the double it reads as, integers
// too. False for a number out of range: the caller then decodes.
bool DecoderNumber(json::Value& v) {
  return json::ToShortestNumber(v, json::IntegerText::kAsDouble);
}

// DecoderNumber for every number of the tree; false (the tree partly
// rewritten) where it is false.
bool DecoderNumbers(json::Value& tree) {
  return projects::WalkValues(
      tree, [](json::Value& v, size_t) { return !v.is_number() || DecoderNumber(v); });
}

// Whether the store's tree of a saved document is what decoding the
// document's text gives, once its numbers are put in the decoder's form
// (which a canonical text's are already); they are put so on the way. The
// store either knows the tree to be the reader's tree of the text, or the
// tree is held to the text (compact canonical JSON) by one walk, which also
// puts the numbers right. On false the tree may be partly rewritten.
bool DecodedTreeOf(json::Value& tree, bool exact, std::string_view text, bool canonical) {
  // An exact tree whose text is canonical already has decoder-form numbers. Otherwise every number
  // is rewritten, and one out of range gives false.
  if (exact) return canonical || DecoderNumbers(tree);
  // With no exactness known, the tree must write back to the very text. A non-canonical text also
  // has each number put into decoder form during the same comparison.
  if (canonical) return projectlibrary::WritesAs(tree, text);
  return projectlibrary::WritesAsThen(tree, text, &DecoderNumber);
}

// Moves the strings out of the record, so the record's envelope metadata and revision are left
// moved-from. Callers take envelope.project and the stored tree before or apart from this. json
// and summary are left unset.
ProjectOutput EnvelopeOutput(projectlibrary::Record& record) {
  projectlibrary::Envelope& e = record.envelope;
  ProjectOutput out;
  out.format = std::move(e.format);
  out.version = e.version;
  out.project_id = std::move(e.project_id);
  out.plugin = std::move(e.plugin);
  out.name = std::move(e.name);
  out.description = std::move(e.description);
  out.saved_at = std::move(e.saved_at);
  out.revision = std::move(record.revision);
  return out;
}

// Validates a tool's document as `product` from its tree; the normalized
// bytes, or VALIDATION_FAILED with the registry's problems.
base::Result<std::string> ValidatedDocument(const Services& services, std::string_view product,
                                            json::Value document) {
  // The product is resolved first, so an unknown product reports the registry's error instead of a
  // validation failure.
  const projects::AdapterRegistry& registry = *services.adapter_registry;
  base::Result<const projects::ProductAdapter*> adapter = registry.Adapter(product);
  if (!adapter.ok()) return std::move(adapter).error();
  ASSIGN_OR_RETURN(projects::InputDocument input, projects::ReadInputTree(std::move(document)));
  projects::ProjectValidation v =
      registry.Validate(product, std::move(input), projects::Wanted::kNormalized);
  // A result marked ok but without normalized bytes is also reported as a failure, possibly with
  // an empty error list.
  if (!v.ok || !v.normalized) return ValidationFailedError(v.errors);
  // These normalized bytes, not the caller's tree, are what Create and Update store.
  return std::move(*v.normalized);
}

}  // namespace

// Decodes the stored text before the envelope is moved out, so a decode failure returns an error
// and discards the record. Create and update use this, so their json is the saved normalized text
// read back.
base::Result<ProjectOutput> ProjectOutputOf(projectlibrary::Record record) {
  ASSIGN_OR_RETURN(json::Value document, projects::DecodeJSONObject(record.envelope.project));
  ProjectOutput out = EnvelopeOutput(record);
  out.json = std::move(document);
  return out;
}

base::Result<ListProjectsOutput> ListProjects(const base::Context& ctx, const Services& services,
                                              const std::vector<std::string>& products) {
  if (services.project_library == nullptr) return LibraryUnavailable();
  ASSIGN_OR_RETURN(std::vector<std::string> names,
                   SelectedProjectProducts(*services.adapter_registry, products));
  ListProjectsOutput out;
  ASSIGN_OR_RETURN(out.projects, services.project_library->List(ctx, names));
  return out;
}

base::Result<ProjectOutput> GetProject(const base::Context& ctx, const Services& services,
                                       std::string_view product, std::string_view project_id,
                                       bool compact) {
  if (services.project_library == nullptr) return LibraryUnavailable();
  base::Result<const projects::ProductAdapter*> adapter =
      services.adapter_registry->Adapter(product);
  if (!adapter.ok()) return std::move(adapter).error();
  // The adapter check comes before the read, so an unknown product never reaches the library.
  ASSIGN_OR_RETURN(projectlibrary::Record record,
                   services.project_library->Get(ctx, product, project_id));
  // A stored document already in the output's canonical form is handed on
  // as its text, without a tree, unless its Arvelo events are to be
  // rewritten (only Arvelo documents have this key).
  std::string document = std::move(record.envelope.project);
  const projects::CanonicalScan scan =
      projects::ScanCanonicalDocument(document, projects::kArveloDocumentKey);
  ProjectOutput out = EnvelopeOutput(record);
  // Cases: canonical text that is canonical output or holds no Arvelo key returns here. Every
  // other case needs a tree.
  if (scan.canonical && !(compact && scan.has_key)) {
    out.json = CanonicalDocumentValue(std::move(document));
    return out;
  }
  // The store's own tree of the text is the one decoding it would give
  // once its numbers are in the decoder's form (a canonical text's are).
  json::Value tree;
  // The stored tree is reused only for a non-empty text within kDocumentLimit whose tree is an
  // object and matches the text. Otherwise the text is decoded. A rejected tree may be partly
  // rewritten, but it is dropped.
  if (!document.empty() && document.size() <= projects::kDocumentLimit &&
      record.document.is_object() &&
      DecodedTreeOf(record.document, record.document_exact, document, scan.canonical)) {
    tree = std::move(record.document);
  } else {
    ASSIGN_OR_RETURN(tree, projects::DecodeJSONObject(document));
  }
  if (compact) {
    // Events none of which has a compact form leave the text as it is.
    if (scan.canonical && !HasCompactArveloEvents(tree)) {
      out.json = CanonicalDocumentValue(std::move(document));
      return out;
    }
    // Rewrites events in place. The tree is used whether the text was canonical or not.
    projects::CompactArveloEvents(tree);
  }
  out.json = std::move(tree);
  return out;
}

base::Result<ProjectOutput> CreateProject(const base::Context& ctx, const Services& services,
                                          CreateProjectInput input) {
  if (services.project_library == nullptr) return LibraryUnavailable();
  // Validation happens before Create, so an invalid document never reaches the library. The name's
  // uniqueness is left to the library.
  ASSIGN_OR_RETURN(std::string normalized,
                   ValidatedDocument(services, input.product, std::move(input.json)));
  ASSIGN_OR_RETURN(projectlibrary::Record record,
                   services.project_library->Create(ctx, input.product, input.name,
                                                    input.description, normalized));
  return ProjectOutputOf(std::move(record));
}

base::Result<ProjectOutput> UpdateProject(const base::Context& ctx, const Services& services,
                                          UpdateProjectInput input) {
  if (services.project_library == nullptr) return LibraryUnavailable();
  ASSIGN_OR_RETURN(std::string normalized,
                   ValidatedDocument(services, input.product, std::move(input.json)));
  // The expected revision is passed through unchecked here. The library decides whether it still
  // matches the stored revision.
  ASSIGN_OR_RETURN(projectlibrary::Record record,
                   services.project_library->Update(ctx, input.product, input.project_id,
                                                    input.expected_revision, std::move(input.name),
                                                    std::move(input.description), normalized));
  return ProjectOutputOf(std::move(record));
}

base::Result<DeleteProjectOutput> DeleteProject(const base::Context& ctx, const Services& services,
                                                std::string_view product,
                                                std::string_view project_id,
                                                std::string_view expected_revision) {
  if (services.project_library == nullptr) return LibraryUnavailable();
  base::Result<const projects::ProductAdapter*> adapter =
      services.adapter_registry->Adapter(product);
  if (!adapter.ok()) return std::move(adapter).error();
  TRY(services.project_library->Delete(ctx, product, project_id, expected_revision));
  // deleted is only ever true, because any failure of Delete has already returned through TRY.
  return DeleteProjectOutput{std::string(project_id), true};
}

base::Status ResolveProjectJSON(json::Value* json, std::string_view json_path,
                                const Services& services) {
  // Cases: no path with null json is an error, no path with json is accepted, both given is an
  // error, and a path alone reads the staged file into *json.
  if (json_path.empty()) {
    if (json->is_null()) return Coded(kInvalidJSON, "provide json or jsonPath");
    return base::Ok();
  }
  if (!json->is_null()) return Coded(kInvalidJSON, "provide json or jsonPath, not both");
  // A staged file holding null leaves the document absent: the write then
  // refuses it in its own place, after the library and product checks (and
  // an update's confirmation), as "json must be an object".
  return ReadStagedJSONObject(services.staging_directory, json_path, json);
}

base::Result<LiveDocument> LiveProjectDocument(const base::Context& ctx, const Services& services,
                                               std::string_view instance_id) {
  // A whitespace-only instanceId is rejected before anything is read from the plugin.
  if (base::TrimSpace(instance_id).empty()) {
    return Coded(kInvalidRequest, "instanceId is required");
  }
  ASSIGN_OR_RETURN(PluginJSONOutput live, ReadPluginJSON(ctx, instance_id, std::nullopt, services));
  if (!live.json.is_object()) {
    return Coded(kInvalidJSON, "the live instance did not return a JSON object");
  }
  // The product is the one the instance reports, so save_plugin_to_project never takes it from the
  // caller.
  return LiveDocument{std::move(live.instance.product), std::move(live.json)};
}

// Takes the input by non-const reference because the second path normalizes input.json's float
// numbers in place. Keys follow a fixed order: product, projectId, expectedRevision, optional name
// and description, json, then jsonPath and verbose.
base::Result<std::string> UpdateCandidateDigest(UpdateProjectInput& input,
                                                std::string_view prepared) {
  json::Value record = json::Value::MakeOrderedObject();
  record.Append("product", input.product);
  record.Append("projectId", input.project_id);
  record.Append("expectedRevision", input.expected_revision);
  if (input.name) record.Append("name", *input.name);
  if (input.description) record.Append("description", *input.description);
  json::Value after = json::Value::MakeOrderedObject();  // the keys after json
  if (!input.json_path.empty()) after.Append("jsonPath", input.json_path);
  if (input.verbose) after.Append("verbose", true);
  if (!prepared.empty()) {
    // The record's text is its keys before json, the document's canonical
    // bytes and the keys after it; they are hashed in turn rather than
    // copied into one text.
    ASSIGN_OR_RETURN(std::string head, json::Write(record));
    ASSIGN_OR_RETURN(std::string tail, json::Write(after));
    // Turns the closing brace into a comma so the json key can follow. For example,
    // {"product":"P","projectId":"I","expectedRevision":"R"} becomes
    // {"product":"P","projectId":"I","expectedRevision":"R","json": and then the prepared bytes
    // follow.
    head.back() = ',';  // the record always has its first three keys
    head += "\"json\":";
    // An empty after-object writes as the two bytes {}, so only a closing brace is needed.
    // Otherwise its opening brace becomes the comma that continues the record.
    if (tail.size() > 2)
      tail[0] = ',';
    else
      tail = "}";
    return base::SHA256HexOfParts({head, prepared, tail});
  }
  // Without prepared bytes, a non-empty object is normalized and written in place. An empty object
  // or null adds no json key at all.
  if (input.json.is_object() && input.json.size() > 0) {
    // A normalization failure is reported as kInvalidJSON, and no digest is produced.
    if (base::Status st = json::NormalizeFloatNumbers(input.json); !st.ok()) {
      return Coded(kInvalidJSON, st.error().text());
    }
    ASSIGN_OR_RETURN(std::string bytes, json::Write(input.json));
    record.Append("json", json::Value::Raw(std::move(bytes)));
  }
  for (json::Member& m : after.members()) record.Append(m.key, std::move(m.value));
  return CandidateDigest(record);
}

// ---------------------------------------------------------------------------
// Handlers.

namespace {

// The output of a write: the summary in place of the document unless
// verbose.
json::Value WriteOutput(ProjectOutput out, bool verbose) {
  // verbose is passed in separately because the handlers read it before their input is moved into
  // the body.
  SummarizeDocumentMember(out.json, out.summary, verbose);
  return TakeJSON(std::move(out));
}

// The confirmation of a replacement, then the replacement itself.
mcp::ToolReturn<json::Value> ConfirmedUpdate(const base::Context& ctx,
                                             const mcp::CallToolRequest& request,
                                             const Services& services, UpdateProjectInput input,
                                             std::string summary, bool verbose) {
  ProtectedOperation op;
  op.operation = "update_project";
  op.target_ids = {input.product, input.project_id};
  op.expected_revision = input.expected_revision;
  // The document's canonical bytes for its candidate digest. When it cannot
  // be prepared, the digest encodes it itself and the validation reports
  // the failure after the confirmation.
  std::string prepared;
  // Only a non-empty object is prepared. An empty or null document leaves prepared empty, and
  // UpdateCandidateDigest then omits json.
  if (input.json.is_object() && input.json.size() > 0) {
    base::Result<std::string> bytes = PrepareInputDocument(input.json);
    if (bytes.ok()) prepared = std::move(bytes).value();
  }
  // The digest is taken before input is moved into UpdateProject, so it describes exactly the
  // replacement that will be written.
  ASSIGN_OR_RETURN(op.candidate_digest, UpdateCandidateDigest(input, prepared));
  op.summary = std::move(summary);
  auto asked = RequireConfirmation(request, services, op);
  // A failed confirmation check ends the call with its error.
  if (!asked.ok()) return std::move(asked).error();
  // A returned reply, such as a request for approval, is passed back as it is, and nothing is
  // written.
  if (asked.value().has_value()) return *std::move(asked).value();
  ASSIGN_OR_RETURN(ProjectOutput out, UpdateProject(ctx, services, std::move(input)));
  return WriteOutput(std::move(out), verbose);
}

}  // namespace

mcp::ToolReturn<json::Value> ListProjectsTool(const base::Context& ctx,
                                              const mcp::CallToolRequest& /*request*/,
                                              const Services& services, ListProjectsInput input) {
  ASSIGN_OR_RETURN(ListProjectsOutput out, ListProjects(ctx, services, input.products));
  return ToJSON(out);
}

mcp::ToolReturn<json::Value> GetProjectTool(const base::Context& ctx,
                                            const mcp::CallToolRequest& /*request*/,
                                            const Services& services, GetProjectInput input) {
  // Only compact, canonical or empty are accepted. Anything else is rejected before the library is
  // read.
  if (!input.format.empty() && input.format != "compact" && input.format != "canonical") {
    return Coded(kInvalidFormat, "format must be compact or canonical");
  }
  // Every value except canonical, including empty, asks for compact events.
  ASSIGN_OR_RETURN(ProjectOutput out, GetProject(ctx, services, input.product, input.project_id,
                                                 input.format != "canonical"));
  return TakeJSON(std::move(out));
}

mcp::ToolReturn<json::Value> CreateProjectTool(const base::Context& ctx,
                                               const mcp::CallToolRequest& /*request*/,
                                               const Services& services, CreateProjectInput input) {
  // The document is resolved from json or the staged file before any library check, so an input
  // error is reported first.
  TRY(ResolveProjectJSON(&input.json, input.json_path, services));
  // Read here because input is moved into CreateProject on the next line.
  const bool verbose = input.verbose;
  ASSIGN_OR_RETURN(ProjectOutput out, CreateProject(ctx, services, std::move(input)));
  return WriteOutput(std::move(out), verbose);
}

mcp::ToolReturn<json::Value> UpdateProjectTool(const base::Context& ctx,
                                               const mcp::CallToolRequest& request,
                                               const Services& services, UpdateProjectInput input) {
  TRY(ResolveProjectJSON(&input.json, input.json_path, services));
  // Cleared once the document is resolved, so the candidate digest leaves jsonPath out. The same
  // document given inline or by path then digests alike.
  input.json_path.clear();
  std::string summary =
      "Replace saved " + input.product + " project " + base::Quote(input.project_id) + "?";
  const bool verbose = input.verbose;
  return ConfirmedUpdate(ctx, request, services, std::move(input), std::move(summary), verbose);
}

mcp::ToolReturn<json::Value> SavePluginToProjectTool(const base::Context& ctx,
                                                     const mcp::CallToolRequest& request,
                                                     const Services& services,
                                                     SavePluginToProjectInput input) {
  // The live instance is read first, so instance errors come before any name or revision check.
  ASSIGN_OR_RETURN(LiveDocument live, LiveProjectDocument(ctx, services, input.instance_id));
  if (input.project_id.empty()) {
    // Creation needs a non-blank name. An update without a name keeps name unset.
    if (base::TrimSpace(input.name).empty()) {
      return Coded(kInvalidRequest, "name is required to create a project");
    }
    CreateProjectInput create;
    create.product = std::move(live.product);
    create.name = std::move(input.name);
    // A missing description becomes empty for creation. An update passes the optional through, so
    // leaving it out leaves it out of the digest as well.
    create.description = input.description.value_or("");
    create.json = std::move(live.document);
    ASSIGN_OR_RETURN(ProjectOutput out, CreateProject(ctx, services, std::move(create)));
    return WriteOutput(std::move(out), input.verbose);
  }
  // Checked here because the input schema makes expectedRevision optional. Without it, the
  // replacement would reach confirmation with no revision.
  if (input.expected_revision.empty()) {
    return Coded(projectlibrary::kExpectedRevisionRequired,
                 "expectedRevision is required with projectId");
  }
  UpdateProjectInput update;
  update.product = std::move(live.product);
  update.project_id = std::move(input.project_id);
  update.expected_revision = std::move(input.expected_revision);
  if (!input.name.empty()) update.name = std::move(input.name);
  update.description = std::move(input.description);
  update.json = std::move(live.document);
  std::string summary = "Replace saved " + update.product + " project " +
                        base::Quote(update.project_id) + " with the live instance?";
  // Goes through the same confirmation and digest as update_project, with only the summary text
  // differing.
  return ConfirmedUpdate(ctx, request, services, std::move(update), std::move(summary),
                         input.verbose);
}

mcp::ToolReturn<json::Value> DeleteProjectTool(const base::Context& ctx,
                                               const mcp::CallToolRequest& request,
                                               const Services& services, DeleteProjectInput input) {
  // No candidate digest is set, so the confirmation covers only the product, project and revision.
  ProtectedOperation op;
  op.operation = "delete_project";
  op.target_ids = {input.product, input.project_id};
  op.expected_revision = input.expected_revision;
  op.summary = "Permanently delete saved " + input.product + " project " +
               base::Quote(input.project_id) + "?";
  auto asked = RequireConfirmation(request, services, op);
  if (!asked.ok()) return std::move(asked).error();
  // As with updates, a returned reply ends the call before anything is deleted.
  if (asked.value().has_value()) return *std::move(asked).value();
  ASSIGN_OR_RETURN(
      DeleteProjectOutput out,
      DeleteProject(ctx, services, input.product, input.project_id, input.expected_revision));
  return ToJSON(out);
}

// ---------------------------------------------------------------------------
// Registrations.

void RegisterListProjectsTool(mcp::Server& server, const Services& services) {
  // Listing and reading are registered read-only, and creation as additive. Update, save and
  // delete are registered destructive.
  RegisterTool<ListProjectsInput>(
      server, services,
      {"list_projects", "List saved Tervak projects",
       "List compatible v2 projects in the Cordane, Pulvo, and Arvelo Project Libraries, "
       "including their SHA-256 revisions.",
       ReadOnlyToolAnnotations()},
      &ListProjectsTool);
}

void RegisterGetProjectTool(mcp::Server& server, const Services& services) {
  RegisterTool<GetProjectInput>(
      server, services,
      {"get_project", "Get a saved Tervak project",
       "Read one Cordane, Pulvo, or Arvelo project's envelope metadata, complete musical JSON, "
       "and SHA-256 revision. Arvelo events come back as compact arrays unless format is "
       "canonical.",
       ReadOnlyToolAnnotations()},
      &GetProjectTool);
}

void RegisterCreateProjectTool(mcp::Server& server, const Services& services) {
  RegisterTool<CreateProjectInput>(
      server, services,
      {"create_project", "Create a saved Tervak project",
       "Validate and create a new pure-JSON v2 project without overwriting an existing "
       "project or name. Returns the envelope and revision with a summary; set verbose for "
       "the complete saved JSON.",
       AdditiveToolAnnotations()},
      &CreateProjectTool);
}

void RegisterUpdateProjectTool(mcp::Server& server, const Services& services) {
  RegisterTool<UpdateProjectInput>(
      server, services,
      {"update_project", "Update a saved Tervak project",
       "Validate and atomically replace one complete v2 project using its required expected "
       "revision. Returns the envelope and revision with a summary; set verbose for the "
       "complete saved JSON.",
       DestructiveToolAnnotations()},
      &UpdateProjectTool);
}

// Registered destructive as a whole, because its projectId form replaces a saved project, even
// though its create form only adds one.
void RegisterSavePluginToProjectTool(mcp::Server& server, const Services& services) {
  RegisterTool<SavePluginToProjectInput>(
      server, services,
      {"save_plugin_to_project", "Save a live plugin into the Project Library",
       "Save one live instance's complete current JSON as a Project Library project without "
       "sending the JSON through the agent. Omit projectId to create a new project with name; "
       "give projectId and expectedRevision to replace an existing project, which requires "
       "the same approval as update_project. Use it to back up a live song before replacing "
       "it.",
       DestructiveToolAnnotations()},
      &SavePluginToProjectTool);
}

void RegisterDeleteProjectTool(mcp::Server& server, const Services& services) {
  RegisterTool<DeleteProjectInput>(
      server, services,
      {"delete_project", "Delete a saved Tervak project",
       "Delete one explicitly selected v2 project using its required expected revision.",
       DestructiveToolAnnotations()},
      &DeleteProjectTool);
}

}  // namespace tervak::server
