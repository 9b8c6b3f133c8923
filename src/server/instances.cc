/*
 * Helpers behind the tools that work on live plugin instances. They list and resolve instances
 * from the bridge, infer a product from a document, prepare input documents in canonical form, and
 * build mutation outputs from bridge responses. Both bridge-reading functions fail with
 * BridgeUnavailableError when services.bridge is unset, and both skip instances whose product has
 * no adapter in the registry. Failures are built with bridge::MakeError from a code constant, and
 * resolution failures also carry the candidate instances. MutationOutputHeader copies a response's
 * revision fields, MakeMutationOutput adds the decoded project, and ToJSON writes the result
 * through the field table above.
 */
#include "server/instances.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <set>
#include <utility>

#include "base/strings.h"
#include "json/fields.h"
#include "json/reader.h"
#include "json/writer.h"

// The output's fields in their JSON order: absent members and an empty changeId left out.
template <>
struct tervak::json::fields::TableOf<tervak::server::MutationOutput> {
  using M = server::MutationOutput;
  using type =
      Table<Field<"timings", &M::timings, Emit::kWhenPresent>, Field<"instanceId", &M::instance_id>,
            Field<"revision", &M::revision>, Field<"contentRevision", &M::content_revision>,
            Field<"contentChanged", &M::content_changed>,
            Field<"changeId", &M::change_id, Emit::kWhenPresent>,
            Field<"json", &M::json, Emit::kWhenPresent>,
            Field<"summary", &M::summary, Emit::kWhenPresent>,
            Field<"pairingWarning", &M::pairing_warning, Emit::kWhenPresent>>;
};

namespace tervak::server {

base::Error BridgeUnavailableError() {
  return bridge::MakeError(std::string(kBridgeUnavailable), "bridge service is not configured");
}

// The message is the errors encoded as JSON text, or "[]" when that encoding fails.
base::Error ValidationFailedError(const std::vector<projects::ValidationError>& errors) {
  base::Result<std::string> text = json::Write(projects::ValidationErrorsJSON(errors));
  return bridge::MakeError(std::string(kValidationFailed),
                           text.ok() ? std::move(text).value() : std::string("[]"));
}

namespace {

bool KnownProduct(const projects::AdapterRegistry& registry, std::string_view product) {
  return registry.Adapter(product).ok();
}

}  // namespace

// With an empty products list every known instance is listed. Otherwise, any error from
// GenerationContracts is returned before the bridge is queried, and the filter holds the
// lower-cased contract names.
base::Result<std::vector<bridge::Presence>> ListPluginInstances(
    const base::Context& ctx, const std::vector<std::string>& products, const Services& services) {
  if (!services.bridge) return BridgeUnavailableError();
  std::set<std::string, std::less<>> filter;
  if (!products.empty()) {
    ASSIGN_OR_RETURN(auto contracts, services.adapter_registry->GenerationContracts(products));
    for (const auto& [name, contract] : contracts) filter.insert(base::ToLowerASCII(name));
  }
  ASSIGN_OR_RETURN(std::vector<bridge::Presence> listed, services.bridge->ListInstances(ctx));
  std::vector<bridge::Presence> out;
  for (bridge::Presence& p : listed) {
    if (!KnownProduct(*services.adapter_registry, p.product)) continue;
    // Both sides are lower-cased, so a filter built from a contract named "Pulvo" keeps an
    // instance reporting "PULVO".
    if (!filter.empty() && !filter.contains(base::ToLowerASCII(p.product))) continue;
    out.push_back(std::move(p));
  }
  return out;
}

// Empty product or instance_id means no constraint, and products compare case-insensitively. A
// given instance_id with no match is not found. Exactly one match is returned unless writing is
// required and it is read-only. Zero or several matches, including duplicates of one id, ask for
// an instanceId and carry the candidates.
base::Result<bridge::Presence> ResolveInstance(const base::Context& ctx,
                                               std::string_view instance_id,
                                               std::string_view product, bool writable_required,
                                               const Services& services) {
  if (!services.bridge) return BridgeUnavailableError();
  ASSIGN_OR_RETURN(std::vector<bridge::Presence> listed, services.bridge->ListInstances(ctx));
  std::vector<bridge::Presence> matches;
  for (bridge::Presence& p : listed) {
    if (!KnownProduct(*services.adapter_registry, p.product)) continue;
    if (!product.empty() && !base::EqualFold(p.product, product)) continue;
    if (!instance_id.empty() && p.instance_id != instance_id) continue;
    matches.push_back(std::move(p));
  }
  if (!instance_id.empty() && matches.empty()) {
    return bridge::MakeError(std::string(bridge::kInstanceNotFound),
                             "no compatible live instance " + base::Quote(instance_id));
  }
  if (matches.size() == 1) {
    bridge::Presence& match = matches.front();
    if (!writable_required || match.writable) return std::move(match);
    // A follower gets its own code instead of the generic not-writable error.
    if (match.read_only_reason == kInstanceReadOnlySyncFollower) {
      return bridge::MakeError(std::string(kInstanceReadOnlySyncFollower),
                               "Cordane Sync Follower instances cannot accept bridge changes",
                               std::move(matches));
    }
    std::string reason =
        match.read_only_reason.empty() ? "plugin instance is read-only" : match.read_only_reason;
    return bridge::MakeError(std::string(kInstanceNotWritable), std::move(reason),
                             std::move(matches));
  }
  return bridge::MakeError(std::string(kInstanceSelectionRequired),
                           "provide an instanceId because exactly one compatible live "
                           "instance could not be selected",
                           std::move(matches));
}

// Validations are paired with product names by index, so both lists must be in the same order.
// Entries beyond the shorter list are ignored.
base::Result<InferredProduct> InferProduct(const projects::AdapterRegistry& registry,
                                           projects::InputDocument document) {
  const std::vector<std::string> products = registry.ProductNames();
  std::vector<projects::ProjectValidation> validations =
      registry.ValidateAsEveryProduct(std::move(document));
  std::optional<InferredProduct> accepted;
  size_t accepted_count = 0;
  std::vector<projects::ValidationError> problems;
  for (size_t i = 0; i < validations.size() && i < products.size(); ++i) {
    projects::ProjectValidation& v = validations[i];
    if (v.ok) {
      // Post-increment: only the first accepted product is kept, while the count goes on to detect
      // ambiguity.
      if (accepted_count++ == 0) accepted = InferredProduct{products[i], std::move(v)};
    } else {
      problems.insert(problems.end(), std::make_move_iterator(v.errors.begin()),
                      std::make_move_iterator(v.errors.end()));
    }
  }
  // Exactly one product accepting the document wins, along with its validation.
  if (accepted_count == 1) return std::move(*accepted);
  if (accepted_count > 1) {
    return bridge::MakeError(std::string(kProductSelectionRequired),
                             "JSON matches more than one supported product; provide instanceId");
  }
  // No product accepted it: the errors of every product, in product order, form one validation
  // failure.
  return ValidationFailedError(problems);
}

base::Result<std::string> PrepareInputDocument(json::Value& document) {
  // EncodeJSONObject refuses anything but an object.
  if (!document.is_object()) return projects::EncodeJSONObject(document).error();
  base::Result<projects::PreparedTree> tree = projects::PrepareTree(document);
  // A tree that cannot be prepared, such as one holding the number 1e999, is reported as
  // INVALID_JSON with the original text.
  if (!tree.ok()) return bridge::MakeError(std::string(kInvalidJSON), tree.error().text());
  return projects::EncodeCanonicalTree(document);
}

json::Value CanonicalDocumentValue(std::string canonical_bytes) {
  return json::Value::Raw(std::move(canonical_bytes));
}

base::Result<json::Value> DocumentForOutput(std::string bytes) {
  // Bytes that don't scan as canonical are decoded into a tree, and that decoding may fail.
  // Canonical bytes are wrapped as they are.
  if (!projects::ScanCanonicalDocument(bytes, {}).canonical)
    return projects::DecodeJSONObject(bytes);
  return CanonicalDocumentValue(std::move(bytes));
}

// The document is taken from an output given up, and copied otherwise.
json::Value ToJSON(const MutationOutput& m) {
  return json::fields::TableOf<MutationOutput>::type::ToValue(m);
}
json::Value ToJSON(MutationOutput&& m) {
  return json::fields::TableOf<MutationOutput>::type::ToValue(std::move(m));
}

// Only the header is filled in: json stays absent and is therefore left out when written.
MutationOutput MutationOutputHeader(std::string instance_id, const bridge::Response& response) {
  MutationOutput out;
  out.instance_id = std::move(instance_id);
  out.revision = response.revision;
  out.content_revision = response.content_revision;
  out.content_changed = response.content_changed;
  // An empty change_id is copied as well; the field table leaves it out of the JSON.
  out.change_id = response.change_id;
  return out;
}

base::Result<MutationOutput> MakeMutationOutput(std::string instance_id,
                                                const bridge::Response& response) {
  MutationOutput out = MutationOutputHeader(std::move(instance_id), response);
  // An empty project leaves json absent. A project that fails to decode fails the whole output.
  if (!response.project.empty()) {
    ASSIGN_OR_RETURN(out.json, projects::DecodeJSONObject(response.project));
  }
  return out;
}

}  // namespace tervak::server
