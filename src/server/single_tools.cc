/*
 * Implements the MCP tools that list live plugin instances, read one plugin's JSON, dry-run
 * validate a candidate document, set a complete document, and patch selected JSON Pointer paths.
 * The read and write handlers run their work inside MeasureLiveOperation and attach the returned
 * timings to the output, whose JSON field order comes from the TableOf specializations. A read
 * resolves an instance and then goes through ReadPluginSnapshot. A write validates and normalizes
 * the document, drops the instance's cached snapshot, and sends a kSetJSON request carrying the
 * expected revision. It then stores the response as the new snapshot and adds a pairing warning
 * from a partner read started before the request. A patch reads the document, checks its revision,
 * applies the replacements in order and hands the result to the set path.
 */
#include "server/single_tools.h"

#include <charconv>
#include <utility>

#include "base/strings.h"
#include "json/discard.h"
#include "json/fields.h"
#include "projects/arvelo_events.h"
#include "server/pairing_warning.h"
#include "server/staged_input.h"
#include "server/summary.h"

// The outputs' fields in their JSON order: absent timings and empty errors left out.
namespace tervak::json::fields {

// The list output serializes as a single "instances" field.
template <>
struct TableOf<server::ListPluginInstancesOutput> {
  using type = Table<Field<"instances", &server::ListPluginInstancesOutput::instances>>;
};

// The timings field is written only when present, so outputs without measured timings omit it; the
// other four fields follow in this order.
template <>
struct TableOf<server::PluginJSONOutput> {
  using O = server::PluginJSONOutput;
  using type = Table<Field<"timings", &O::timings, Emit::kWhenPresent>,
                     Field<"instance", &O::instance>, Field<"revision", &O::revision>,
                     Field<"contentRevision", &O::content_revision>, Field<"json", &O::json>>;
};

// Errors are written only when present and are encoded by projects::ValidationErrorsJSON, so a
// valid verdict serializes as just "valid".
template <>
struct TableOf<server::ValidationOutput> {
  using O = server::ValidationOutput;
  using type = Table<Field<"valid", &O::valid>, Field<"errors", &O::errors, Emit::kWhenPresent,
                                                      nullptr, projects::ValidationErrorsJSON>>;
};

}  // namespace tervak::json::fields

namespace tervak::server {

namespace {

// Shorthand for the field table of an output record, used by the ToJSON overloads below.
template <class Record>
using FieldsOf = typename json::fields::TableOf<Record>::type;

}  // namespace

namespace {

// Copies the code into a std::string for bridge::MakeError, so callers can pass the constant codes
// as views.
base::Error Coded(std::string_view code, std::string message) {
  return bridge::MakeError(std::string(code), std::move(message));
}

// Monotonic time from the services' environment, used to bracket validation for
// RecordValidationDuration.
MonoTime Now(const Services& services) { return EnvOf(services).MonotonicNow(); }

}  // namespace

// ---------------------------------------------------------------------------
// Input records.

std::vector<mcp::FieldSpec<ListPluginInstancesInput>> McpFields(const ListPluginInstancesInput*) {
  using In = ListPluginInstancesInput;
  // kOmitEmpty lets callers leave the filter out; the list is passed unchanged to
  // ListPluginInstances.
  return {
      mcp::Field("products", &In::products,
                 "optional product filter; supported values are Cordane, Pulvo, and Arvelo",
                 mcp::kOmitEmpty),
  };
}

std::vector<mcp::FieldSpec<GetPluginJSONInput>> McpFields(const GetPluginJSONInput*) {
  using In = GetPluginJSONInput;
  // An empty format is treated as compact by GetPluginJSONTool, which compacts unless the value is
  // exactly "canonical".
  return {
      mcp::Field("instanceId", &In::instance_id,
                 "live instance ID from list_plugin_instances; may be omitted only when "
                 "exactly one compatible instance is live",
                 mcp::kOmitEmpty),
      mcp::Field("format", &In::format,
                 "compact (default) returns plain Arvelo notes, progression notes and pedal "
                 "events as compact arrays with their ids; canonical returns every event as "
                 "an object",
                 mcp::kOmitEmpty),
  };
}

std::vector<mcp::FieldSpec<ValidatePluginJSONInput>> McpFields(const ValidatePluginJSONInput*) {
  using In = ValidatePluginJSONInput;
  // Both fields are required, and the document must be a JSON object by schema before
  // ValidatePluginJSON sees it.
  return {
      mcp::Field("product", &In::product,
                 "product whose complete JSON is being validated; Cordane, Pulvo, or Arvelo",
                 mcp::kRequired),
      mcp::Field("json", &In::json,
                 "complete candidate plugin JSON; partial patches are not accepted", mcp::kRequired)
          .WithSchema(mcp::ObjectSchema()),
  };
}

std::vector<mcp::FieldSpec<SetPluginJSONInput>> McpFields(const SetPluginJSONInput*) {
  using In = SetPluginJSONInput;
  // json and jsonPath are both optional in the schema; ResolveSetInput rejects a call that
  // supplies both and loads the staged file into json.
  return {
      mcp::Field("instanceId", &In::instance_id,
                 "writable live instance ID from list_plugin_instances; may be omitted only "
                 "when exactly one compatible instance is live",
                 mcp::kOmitEmpty),
      mcp::Field("expectedRevision", &In::expected_revision,
                 "latest numeric revision returned by get_plugin_json for the selected "
                 "instance",
                 mcp::kRequired),
      mcp::Field("json", &In::json,
                 "complete candidate JSON; validated before application in this call; use "
                 "patch_plugin_json for targeted replacements; omit when jsonPath is given",
                 mcp::kOmitEmpty)
          .WithSchema(mcp::ObjectSchema()),
      mcp::Field("jsonPath", &In::json_path,
                 "optional .json file holding the complete candidate, inside "
                 "stagingDirectory from get_generation_contract (absolute or relative to "
                 "it); use instead of json for large generated documents",
                 mcp::kOmitEmpty),
      mcp::Field("verbose", &In::verbose,
                 "true returns the complete applied JSON; default false returns a "
                 "per-Section and per-Pattern summary",
                 mcp::kOmitEmpty),
  };
}

std::vector<mcp::FieldSpec<JSONReplacement>> McpFields(const JSONReplacement*) {
  using In = JSONReplacement;
  // The path is split and unescaped by ReplacementPath; the value replaces the target wholesale,
  // so it cannot append to an array.
  return {
      mcp::Field("path", &In::path,
                 "JSON Pointer to an existing field or array element; for example "
                 "/sections/1/progression; escape slash as ~1 and tilde as ~0",
                 mcp::kRequired),
      mcp::Field("value", &In::value,
                 "replacement JSON value; replace an entire array to insert or remove "
                 "elements",
                 mcp::kRequired),
  };
}

std::vector<mcp::FieldSpec<PatchPluginJSONInput>> McpFields(const PatchPluginJSONInput*) {
  using In = PatchPluginJSONInput;
  // Unlike set_plugin_json, instanceId is required here, and PatchPluginJSON rejects an empty one
  // as well; the count limit text repeats the bound that PatchPluginJSON checks.
  return {
      mcp::Field("instanceId", &In::instance_id,
                 "explicit live plugin instance ID from the last read", mcp::kRequired),
      mcp::Field("expectedRevision", &In::expected_revision,
                 "numeric revision of the complete document used to choose replacement paths",
                 mcp::kRequired),
      mcp::Field("replacements", &In::replacements,
                 "1 to 128 replacements of existing paths; applied in order to the document "
                 "at expectedRevision before complete validation and revision-checked "
                 "application",
                 mcp::kRequired),
      mcp::Field("verbose", &In::verbose,
                 "true returns the complete applied JSON; default false returns a "
                 "per-Section and per-Pattern summary",
                 mcp::kOmitEmpty),
  };
}

// ---------------------------------------------------------------------------
// Output records.

json::Value ToJSON(const ListPluginInstancesOutput& o) {
  // Field order and omission follow the TableOf specialization above.
  return FieldsOf<ListPluginInstancesOutput>::ToValue(o);
}

// The document is taken from an output given up, and copied otherwise.
json::Value ToJSON(const PluginJSONOutput& o) { return FieldsOf<PluginJSONOutput>::ToValue(o); }
json::Value ToJSON(PluginJSONOutput&& o) {
  return FieldsOf<PluginJSONOutput>::ToValue(std::move(o));
}

json::Value ToJSON(const ValidationOutput& o) { return FieldsOf<ValidationOutput>::ToValue(o); }

// ---------------------------------------------------------------------------
// Work.

base::Result<PluginJSONOutput> ReadPluginJSON(const base::Context& ctx,
                                              std::string_view instance_id,
                                              std::optional<int64_t> expected_revision,
                                              const Services& services) {
  // Reads pass false in the fourth argument, where the write path passes true for the same
  // parameter, and pass no product filter.
  ASSIGN_OR_RETURN(bridge::Presence presence,
                   ResolveInstance(ctx, instance_id, "", false, services));
  // PatchPluginJSON passes its expected revision here and still compares the returned revision
  // itself, so nothing relies on this call matching it.
  bridge::DoResult r = ReadPluginSnapshot(ctx, presence.instance_id, expected_revision, services);
  if (!r.ok()) return std::move(r).error();
  PluginJSONOutput out;
  // The whole project text is decoded into a tree; a text that does not decode to an object ends
  // the read with that error.
  ASSIGN_OR_RETURN(out.json, projects::DecodeJSONObject(r.response().project));
  out.instance = std::move(presence);
  out.revision = r.response().revision;
  out.content_revision = r.response().content_revision;
  return out;
}

// Only an unreadable input tree becomes an error; a document that fails the product's rules is
// returned as valid=false with its errors.
base::Result<ValidationOutput> ValidatePluginJSON(std::string_view product, json::Value document,
                                                  const Services& services) {
  ASSIGN_OR_RETURN(projects::InputDocument input, projects::ReadInputTree(std::move(document)));
  // kVerdict asks only for the judgement, whereas the write path asks for kNormalized to get the
  // text it sends.
  projects::ProjectValidation v =
      services.adapter_registry->Validate(product, std::move(input), projects::Wanted::kVerdict);
  ValidationOutput out;
  out.valid = v.ok;
  out.errors = std::move(v.errors);
  return out;
}

namespace {

// The levels of a document its summary reads: Sections (3), their Patterns
// (5) and the sizes of a Pattern's members (6).
constexpr size_t kSummaryDepth = 6;

// MakeMutationOutput with the project's summary in place of the project,
// read only as deep as the summary looks: the same errors, and the output
// SummarizeMutation would leave without verbose. When the project is the
// text `sent` summarizes, that summary stands for it.
base::Result<MutationOutput> SummaryMutationOutput(std::string instance_id,
                                                   const bridge::Response& response,
                                                   SummaryInAdvance* sent) {
  // The header is built first, so all three ways of filling the summary below share the same
  // instance and revision fields.
  MutationOutput out = MutationOutputHeader(std::move(instance_id), response);
  const std::string& project = response.project;
  // Fast path: when the plugin echoed exactly the text that was sent, the summary computed during
  // the request is used; if Take yields nothing, the slower paths still run.
  if (sent != nullptr && project == sent->text()) {
    if (std::optional<DocumentSummary> summary = sent->Take()) {
      out.summary = std::move(summary);
      return out;
    }
  }
  // The text reader is tried only on non-empty projects within kDocumentLimit; larger ones go
  // straight to the tree below.
  if (!project.empty() && project.size() <= projects::kDocumentLimit) {
    // Read from the text when it is plain enough; the tree's reading below
    // gives the same summary, and the errors.
    if (std::optional<DocumentSummary> summary =
            SummarizeDocumentText(project, response.project_is_valid_json)) {
      out.summary = std::move(summary);
      return out;
    }
  }
  // An empty project leaves the output with its header and no summary; otherwise a decode failure
  // here becomes the call's error.
  if (!response.project.empty()) {
    ASSIGN_OR_RETURN(json::Value outline,
                     projects::DecodeJSONObjectShallow(response.project, kSummaryDepth));
    out.summary = SummarizeDocument(outline);
  }
  return out;
}

// SetPluginJSON; with `summary_only`, the output holds the applied
// project's summary instead of the project.
base::Result<MutationOutput> SetPluginJSONOutput(const base::Context& ctx,
                                                 std::string_view instance_id,
                                                 int64_t expected_revision, json::Value document,
                                                 const Services& services, bool summary_only) {
  // Presence and validation are filled by exactly one of the two branches below, depending on
  // whether an instance was named.
  const projects::AdapterRegistry& registry = *services.adapter_registry;
  bridge::Presence presence;
  projects::ProjectValidation validation;
  // A named instance is looked up first; an error in the document is
  // still reported before one in the instance.
  std::optional<base::Result<bridge::Presence>> resolved;
  // The lookup runs before the document is read, but its result is checked only after
  // ReadInputTree succeeds, so a bad document is reported first.
  if (!instance_id.empty()) resolved = ResolveInstance(ctx, instance_id, "", true, services);
  ASSIGN_OR_RETURN(projects::InputDocument input, projects::ReadInputTree(std::move(document)));
  if (resolved) {
    if (!resolved->ok()) return std::move(*resolved).error();
    presence = std::move(*resolved).value();
    const MonoTime start = Now(services);
    // kNormalized is requested because the normalized text becomes the request body.
    validation =
        registry.Validate(presence.product, std::move(input), projects::Wanted::kNormalized);
    RecordValidationDuration(ctx, start);
  } else {
    // Inference validated the document as its product already.
    const MonoTime start = Now(services);
    // Without an instance ID the product is inferred from the document, and the inference's
    // validation is reused instead of validating twice.
    base::Result<InferredProduct> inferred = InferProduct(registry, std::move(input));
    RecordValidationDuration(ctx, start);
    if (!inferred.ok()) return std::move(inferred).error();
    // The instance is then resolved by the inferred product with the writable flag set, which
    // fails unless a suitable instance can be chosen.
    ASSIGN_OR_RETURN(presence, ResolveInstance(ctx, "", inferred->product, true, services));
    validation = std::move(inferred->validation);
  }
  if (!validation.ok || !validation.normalized) {
    return ValidationFailedError(validation.errors);
  }

  // The change ID is made before the cache is touched, so a UUID failure leaves the cached
  // snapshot in place.
  ASSIGN_OR_RETURN(std::string change_id, bridge::NewUUID());
  // The instance's cached snapshot is dropped before the write, and RememberSnapshot replaces it
  // once a response arrives.
  ForgetSnapshot(services, presence.instance_id);
  // The partner read starts before the write; every return after this point cancels it or waits
  // for it.
  PairedRead paired = StartPairedRead(ctx, services, presence);

  bridge::Request request;
  request.operation = std::string(bridge::kSetJSON);
  request.expected_revision = expected_revision;
  request.project = std::move(*validation.normalized);
  // The text came from the validator's normalization, so it is marked as valid JSON.
  request.project_is_valid_json = true;
  request.change_id = change_id;
  // This reference stays valid while request lives, which is to the end of the function; it is
  // later compared by the summary and by PairingWarningFor.
  const std::string& normalized = request.project;
  // The plugin most often applies the text byte for byte: its summary is
  // made while the plugin is at work.
  std::optional<SummaryInAdvance> sent;
  if (summary_only) sent.emplace(normalized, services.executor);
  bridge::DoResult r = services.bridge->Do(ctx, presence.instance_id, request);
  if (!r.ok()) {
    paired.Cancel();
    (void)paired.Wait();
    return std::move(r).error();
  }
  bridge::Response response = std::move(r).response();
  // When the plugin's response carries no change ID, the one that was sent is filled in.
  if (response.change_id.empty()) response.change_id = change_id;

  base::Result<MutationOutput> out =
      summary_only ? SummaryMutationOutput(presence.instance_id, response, &*sent)
                   : MakeMutationOutput(presence.instance_id, response);
  // The output has read the project: the cache takes it instead of a copy.
  RememberSnapshot(services, presence.instance_id, std::move(response));
  // The snapshot has still been remembered even though the output failed, since the plugin
  // accepted the write.
  if (!out.ok()) {
    paired.Cancel();
    (void)paired.Wait();
    return out;
  }
  // The warning needs the partner's result, so the paired read is awaited before Cancel is called.
  PairedSnapshot partner = paired.Wait();
  out->pairing_warning = PairingWarningFor(ctx, normalized, services, presence, partner);
  paired.Cancel();
  return out;
}

}  // namespace

// Returns the full applied project rather than a summary; callers such as the patch handler
// summarize afterward.
base::Result<MutationOutput> SetPluginJSON(const base::Context& ctx, std::string_view instance_id,
                                           int64_t expected_revision, json::Value document,
                                           const Services& services) {
  return SetPluginJSONOutput(ctx, instance_id, expected_revision, std::move(document), services,
                             /*summary_only=*/false);
}

// A patch reads the document at the expected revision, replaces the given paths and sets the
// complete result, so it gets the same validation and revision check as a full set.
base::Result<MutationOutput> PatchPluginJSON(const base::Context& ctx, std::string_view instance_id,
                                             int64_t expected_revision,
                                             std::vector<JSONReplacement> replacements,
                                             const Services& services) {
  // Patch paths were chosen against a specific instance's document, so instance inference is not
  // allowed here.
  if (instance_id.empty()) {
    return Coded(kInstanceSelectionRequired,
                 "patches require an explicit instanceId from the last read");
  }
  // An empty list or one over kMaxReplacements is rejected before any read is made.
  if (replacements.empty() || replacements.size() > kMaxReplacements) {
    return Coded(kInvalidPatch, "replacements must contain between 1 and 128 entries");
  }
  ASSIGN_OR_RETURN(PluginJSONOutput current,
                   ReadPluginJSON(ctx, instance_id, expected_revision, services));
  // If the document read has moved past expectedRevision, the paths may point at the wrong
  // elements, so the patch stops with a conflict.
  if (current.revision != expected_revision) {
    return Coded(kRevisionConflict, "Project changed after replacement paths were selected");
  }
  ASSIGN_OR_RETURN(json::Value patched,
                   ReplaceJSONPaths(std::move(current.json), std::move(replacements)));
  // The expected revision is passed on, so a write that lands between this read and the set is
  // still refused by the plugin.
  return SetPluginJSON(ctx, instance_id, expected_revision, std::move(patched), services);
}

namespace {

// The index an array token names: canonical decimal only (no sign, no
// leading zero, no fraction, not "-"), below `size`.
std::optional<size_t> ArrayIndex(const std::string& token, size_t size) {
  // Up to 19 decimal digits always fit in uint64_t, so from_chars cannot overflow; for example, a
  // 20-digit token is rejected here.
  if (token.empty() || token.size() > 19) return std::nullopt;
  // Leading zeros are refused: "0" is index 0, but "01" is not a valid index.
  if (token.size() > 1 && token[0] == '0') return std::nullopt;
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), n);
  if (ec != std::errc() || end != token.data() + token.size()) return std::nullopt;
  // Only a token starting with a digit is accepted, so a sign cannot pass even when from_chars
  // parses the rest.
  if (token[0] < '0' || token[0] > '9') return std::nullopt;
  // The index must address an existing element: with 3 items, "2" gives index 2 and "3" fails,
  // because a patch never appends.
  if (n >= size) return std::nullopt;
  return static_cast<size_t>(n);
}

}  // namespace

base::Result<std::vector<std::string>> ReplacementPath(std::string_view path) {
  // The empty pointer names the whole document and is refused here, since replacing the root is
  // set_plugin_json's job.
  if (path.empty() || path[0] != '/') {
    return Coded(kInvalidPatch,
                 "path must be a non-root JSON Pointer starting with /; use set_plugin_json to "
                 "replace the complete document");
  }
  std::vector<std::string> tokens;
  std::string_view rest = path.substr(1);
  // Each segment runs up to the next slash; "/" yields one empty token, the key "", and a trailing
  // slash adds an empty final token.
  for (;;) {
    const size_t slash = rest.find('/');
    std::string_view raw = rest.substr(0, slash);
    std::string token;
    token.reserve(raw.size());
    for (size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] != '~') {
        token += raw[i];
        continue;
      }
      // A tilde must be followed by 0 or 1; "~" at the end of a segment or "~2" fails the whole
      // path.
      if (i + 1 >= raw.size() || (raw[i + 1] != '0' && raw[i + 1] != '1')) {
        return Coded(kInvalidPatch,
                     "path " + base::Quote(path) + " has an invalid JSON Pointer escape");
      }
      // Unescaping each escape in one pass equals replacing every ~1 and
      // then every ~0: an escape's output is never read again.
      token += raw[i + 1] == '1' ? '/' : '~';
      // The escape's second character is skipped; for example, "/a~1b/~01" gives the tokens "a/b"
      // and "~1".
      ++i;
    }
    tokens.push_back(std::move(token));
    if (slash == std::string_view::npos) break;
    rest = rest.substr(slash + 1);
  }
  return tokens;
}

// Replacements run in order on the same tree, so a later path walks through values set by earlier
// ones; any failure returns the error and discards the partial result.
base::Result<json::Value> ReplaceJSONPaths(json::Value document,
                                           std::vector<JSONReplacement> replacements) {
  // The root must be an object, because each path starts by looking up a key.
  if (!document.is_object()) {
    return Coded(kInvalidJSON, "json must be an object");
  }
  // The document is already a decoded object with normalized numbers, so
  // it stands for what the encoder and decoder would give.
  json::Value copy = std::move(document);
  for (JSONReplacement& r : replacements) {
    ASSIGN_OR_RETURN(std::vector<std::string> tokens, ReplacementPath(r.path));
    json::Value* at = &copy;
    for (const std::string& token : tokens) {
      // Object keys must already exist; a missing key is an error rather than an insertion.
      if (at->is_object()) {
        json::Value* next = at->Find(token);
        if (next == nullptr) {
          return Coded(kInvalidPatch, "path " + base::Quote(r.path) + " does not exist");
        }
        at = next;
      } else if (at->is_array()) {
        std::optional<size_t> index = ArrayIndex(token, at->items().size());
        if (!index) {
          return Coded(kInvalidPatch,
                       "path " + base::Quote(r.path) + " has an invalid array index");
        }
        at = &at->items()[*index];
      } else {
        // A path that continues below a string, number, boolean or null cannot be followed.
        return Coded(kInvalidPatch, "path " + base::Quote(r.path) + " traverses a scalar");
      }
    }
    *at = std::move(r.value);
  }
  return copy;
}

// When jsonPath is empty, the inline json is left as given; otherwise the staged file fills
// input->json.
base::Status ResolveSetInput(SetPluginJSONInput* input, const Services& services) {
  if (input->json_path.empty()) return base::Ok();
  // A JSON null in json counts as absent, so it may accompany jsonPath.
  if (!input->json.is_null()) {
    return Coded(kInvalidJSON, "provide json or jsonPath, not both");
  }
  return ReadStagedJSONObject(services.staging_directory, input->json_path, &input->json);
}

// ---------------------------------------------------------------------------
// Handlers.

mcp::ToolReturn<ListPluginInstancesOutput> ListPluginInstancesTool(
    const base::Context& ctx, const mcp::CallToolRequest& /*request*/, const Services& services,
    ListPluginInstancesInput input) {
  // The products filter is forwarded as is; the list comes back wrapped in the output record.
  ASSIGN_OR_RETURN(std::vector<bridge::Presence> instances,
                   ListPluginInstances(ctx, input.products, services));
  return ListPluginInstancesOutput{std::move(instances)};
}

namespace {

// ReadPluginJSON for the output of get_plugin_json: the document is handed
// on as its canonical text, its Arvelo events compacted when `compact`,
// made without a tree of the whole document, which is what makes large
// reads cheap.
base::Result<PluginJSONOutput> ReadPluginJSONForOutput(const base::Context& ctx,
                                                       std::string_view instance_id, bool compact,
                                                       const Services& services) {
  // Reads resolve with the same arguments as ReadPluginJSON: no product filter and false for the
  // fourth argument.
  ASSIGN_OR_RETURN(bridge::Presence presence,
                   ResolveInstance(ctx, instance_id, "", false, services));
  // The document is made as the bridge reads the answer, in place of the
  // bridge's own check of its text: what the reader made of a valid
  // project, set at each call.
  std::optional<base::Result<json::Value>> made;
  // The bridge calls this with the project text, and the validity it returns replaces the bridge's
  // own check of that text.
  auto read = [&](std::string_view project) {
    bool valid = false;
    // Assigning on each call means made reflects the latest text the reader saw.
    made = projects::CanonicalDocumentOf(project, compact, &valid);
    // A text handed on as it is goes out as a copy: the snapshot cache
    // keeps the answer's own.
    if (!made && valid) made = CanonicalDocumentValue(std::string(project));
    return valid;
  };
  // std::nullopt asks for no particular revision, so the current state is read.
  bridge::DoResult r = ReadPluginSnapshot(ctx, presence.instance_id, std::nullopt, services, read);
  if (!r.ok()) return std::move(r).error();
  bridge::Response response = std::move(r).response();
  PluginJSONOutput out;
  // made is used only when the bridge reports the project as read; otherwise the document is
  // rebuilt from the response's text.
  if (response.project_read && made) {
    ASSIGN_OR_RETURN(out.json, std::move(*made));
  } else {
    ASSIGN_OR_RETURN(out.json, projects::CanonicalDocument(std::move(response.project), compact));
  }
  out.instance = std::move(presence);
  out.revision = response.revision;
  out.content_revision = std::move(response.content_revision);
  return out;
}

}  // namespace

mcp::ToolReturn<PluginJSONOutput> GetPluginJSONTool(const base::Context& ctx,
                                                    const mcp::CallToolRequest& /*request*/,
                                                    const Services& services,
                                                    GetPluginJSONInput input) {
  // An empty format is allowed and treated as compact; any value other than "compact" or
  // "canonical" is refused before the instance is contacted.
  if (!input.format.empty() && input.format != "compact" && input.format != "canonical") {
    return Coded(kInvalidFormat, "format must be compact or canonical");
  }
  auto [result, timings] = MeasureLiveOperation<PluginJSONOutput>(
      ctx, services, [&](const base::Context& c, const Services& s) {
        return ReadPluginJSONForOutput(c, input.instance_id, input.format != "canonical", s);
      });
  if (!result.ok()) return std::move(result).error();
  PluginJSONOutput out = std::move(result).value();
  // Timings are attached after the measured call, so they cover the whole read.
  out.timings = timings;
  return out;
}

mcp::ToolReturn<ValidationOutput> ValidatePluginJSONTool(const base::Context& /*ctx*/,
                                                         const mcp::CallToolRequest& /*request*/,
                                                         const Services& services,
                                                         ValidatePluginJSONInput input) {
  // Delegates directly; the context is unused because validation never contacts a plugin.
  return ValidatePluginJSON(input.product, std::move(input.json), services);
}

mcp::ToolReturn<MutationOutput> SetPluginJSONTool(const base::Context& ctx,
                                                  const mcp::CallToolRequest& /*request*/,
                                                  const Services& services,
                                                  SetPluginJSONInput input) {
  // The staged file is read before MeasureLiveOperation starts, so a bad path or duplicate input
  // fails without touching the plugin.
  if (base::Status st = ResolveSetInput(&input, services); !st.ok()) return std::move(st).error();
  auto [result, timings] = MeasureLiveOperation<MutationOutput>(
      ctx, services, [&](const base::Context& c, const Services& s) {
        // Without verbose only the applied project's summary is returned.
        return SetPluginJSONOutput(c, input.instance_id, input.expected_revision,
                                   std::move(input.json), s, /*summary_only=*/!input.verbose);
      });
  if (!result.ok()) return std::move(result).error();
  MutationOutput out = std::move(result).value();
  out.timings = timings;
  // SummarizeMutation runs with the verbose flag after timings are set; without verbose, the
  // output already holds the summary made during the set.
  SummarizeMutation(out, input.verbose);
  return out;
}

mcp::ToolReturn<MutationOutput> PatchPluginJSONTool(const base::Context& ctx,
                                                    const mcp::CallToolRequest& /*request*/,
                                                    const Services& services,
                                                    PatchPluginJSONInput input) {
  // The patch path builds the full applied project through SetPluginJSON, and SummarizeMutation
  // below reduces it when verbose is false.
  auto [result, timings] = MeasureLiveOperation<MutationOutput>(
      ctx, services, [&](const base::Context& c, const Services& s) {
        return PatchPluginJSON(c, input.instance_id, input.expected_revision,
                               std::move(input.replacements), s);
      });
  if (!result.ok()) return std::move(result).error();
  MutationOutput out = std::move(result).value();
  out.timings = timings;
  SummarizeMutation(out, input.verbose);
  return out;
}

// ---------------------------------------------------------------------------
// Registrations.

void RegisterListPluginInstancesTool(mcp::Server& server, const Services& services) {
  // Annotated read-only; the handler ignores the raw request and uses only the decoded products
  // filter.
  RegisterTool<ListPluginInstancesInput>(
      server, services,
      {"list_plugin_instances", "List live Tervak plugin instances",
       "List non-expired Cordane, Pulvo, and Arvelo bridge instances, including writable "
       "state, active-section context, and structured instance identity metadata when "
       "supplied by the plugin.",
       ReadOnlyToolAnnotations()},
      &ListPluginInstancesTool);
}

// Registered as read-only, the same as listing and validation.
void RegisterGetPluginJSONTool(mcp::Server& server, const Services& services) {
  RegisterTool<GetPluginJSONInput>(
      server, services,
      {"get_plugin_json", "Get one plugin's current JSON",
       "Read complete AI-editable JSON and its revision from one live plugin instance. "
       "Arvelo events come back as compact arrays unless format is canonical; patch paths "
       "still address the canonical document, so replace a compact event as a whole. Call "
       "this immediately before composing a set_plugin_json write.",
       ReadOnlyToolAnnotations()},
      &GetPluginJSONTool);
}

void RegisterValidatePluginJSONTool(mcp::Server& server, const Services& services) {
  // The quick flag is set only when services.activation is false.
  RegisterTool<ValidatePluginJSONInput>(
      server, services,
      {"validate_plugin_json", "Validate one product JSON",
       "Dry-run validation of complete Cordane, Pulvo, or Arvelo JSON without changing a "
       "plugin. Optional before live set tools, which validate in the same call as "
       "application.",
       ReadOnlyToolAnnotations(),
       // The document is judged from the arguments alone, on the thread
       // that read them: a tree handed to another core is read there two to
       // three times slower. An activated serve records each call in a file.
       /*quick=*/!services.activation},
      &ValidatePluginJSONTool);
}

// Destructive annotations mark that this tool changes plugin state.
void RegisterSetPluginJSONTool(mcp::Server& server, const Services& services) {
  RegisterTool<SetPluginJSONInput>(
      server, services,
      {"set_plugin_json", "Validate and set one plugin's JSON",
       "Validate and apply complete JSON to one writable instance in one call, using the "
       "latest revision to prevent stale overwrites. No separate validate call is required. "
       "Pass the document inline as json, or write it to a .json file in stagingDirectory "
       "and pass jsonPath. The response summarizes the applied Sections and Patterns with "
       "the new revision; set verbose for the complete applied JSON. A Cordane or Pulvo "
       "write still applies when it leaves the single live writable instance of the other "
       "product out of step, but then returns pairingWarning listing the mismatched "
       "Sections (names, Cordane bars vs Pulvo played bars) to fix with a pair tool. Reread "
       "only if uncertain.",
       DestructiveToolAnnotations()},
      &SetPluginJSONTool);
}

// Registered as destructive like set_plugin_json, since it ends in the same write.
void RegisterPatchPluginJSONTool(mcp::Server& server, const Services& services) {
  RegisterTool<PatchPluginJSONInput>(
      server, services,
      {"patch_plugin_json", "Replace selected plugin JSON values",
       "Replace existing JSON Pointer paths in an explicitly selected plugin. Uses a recent "
       "snapshot at exactly expectedRevision or reads current state, reconstructs and "
       "validates the complete document, then applies it with plugin-side revision "
       "protection. Returns the new revision with a per-Section and per-Pattern summary; "
       "set verbose for the complete applied JSON. Like set_plugin_json, a Cordane or Pulvo "
       "patch that leaves its live pair out of step is applied with a pairingWarning. Use "
       "for small edits without resending unchanged sections.",
       DestructiveToolAnnotations()},
      &PatchPluginJSONTool);
}

}  // namespace tervak::server
