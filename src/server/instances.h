// server: what every live tool does first: listing the live instances of
// known products, selecting exactly one, inferring a document's product;
// a document as tool output; and the record a write on one instance
// returns.
#ifndef TERVAK_SERVER_INSTANCES_H_
#define TERVAK_SERVER_INSTANCES_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "bridge/bridge.h"
#include "json/value.h"
#include "projects/codec.h"
#include "projects/registry.h"
#include "server/pairing_warning.h"
#include "server/server.h"
#include "server/snapshot_cache.h"
#include "server/summary.h"

namespace tervak::server {

// Codes raised by the live tools besides those of the bridge.
inline constexpr std::string_view kBridgeUnavailable = "BRIDGE_UNAVAILABLE";
inline constexpr std::string_view kInstanceNotWritable = "INSTANCE_NOT_WRITABLE";
inline constexpr std::string_view kInstanceReadOnlySyncFollower =
    "INSTANCE_READ_ONLY_SYNC_FOLLOWER";
inline constexpr std::string_view kInstanceSelectionRequired = "INSTANCE_SELECTION_REQUIRED";
inline constexpr std::string_view kProductSelectionRequired = "PRODUCT_SELECTION_REQUIRED";
inline constexpr std::string_view kValidationFailed = "VALIDATION_FAILED";
inline constexpr std::string_view kInvalidJSON = "INVALID_JSON";
inline constexpr std::string_view kRevisionConflict = "REVISION_CONFLICT";

// The error BRIDGE_UNAVAILABLE "bridge service is not configured".
base::Error BridgeUnavailableError();

// VALIDATION_FAILED whose message is the problems as a compact JSON array
// of {"path", "message"}, in the given order.
base::Error ValidationFailedError(const std::vector<projects::ValidationError>& errors);

// The live instances whose product the registry knows, in listing order,
// and, with a non-empty filter, only those of the named products (any
// case). Fails with BRIDGE_UNAVAILABLE without a bridge, the registry's
// lookup error for the first unknown filter name, or the listing's error.
base::Result<std::vector<bridge::Presence>> ListPluginInstances(
    const base::Context& ctx, const std::vector<std::string>& products, const Services& services);

// Selects one live instance of a known product by exact ID and/or by
// product (any case); either may be empty. Errors:
//   BRIDGE_UNAVAILABLE; the listing's error unchanged;
//   INSTANCE_NOT_FOUND "no compatible live instance %q" (an ID, no match);
//   with `writable_required` and a read-only match, INSTANCE_READ_ONLY_SYNC_
//     FOLLOWER "Cordane Sync Follower instances cannot accept bridge
//     changes" or INSTANCE_NOT_WRITABLE with its reason (or "plugin
//     instance is read-only"), the match as the candidate;
//   INSTANCE_SELECTION_REQUIRED "provide an instanceId because exactly one
//     compatible live instance could not be selected", all matches as
//     candidates.
base::Result<bridge::Presence> ResolveInstance(const base::Context& ctx,
                                               std::string_view instance_id,
                                               std::string_view product, bool writable_required,
                                               const Services& services);

// The one product whose validator accepts a document, and that
// validation.
struct InferredProduct {
  std::string product;  // the canonical name
  projects::ProjectValidation validation;
};
// The product of a document (moved in; see projects::ReadInputTree), each
// validator reading the one tree.
// PRODUCT_SELECTION_REQUIRED "JSON matches more than one supported
// product; provide instanceId" when several accept it; when none does,
// VALIDATION_FAILED with every product's problems in registry order.
base::Result<InferredProduct> InferProduct(const projects::AdapterRegistry& registry,
                                           projects::InputDocument document);

// Makes a document from a tool's input (inline or staged) ready for the
// validators: a generic tree writes every number as its shortest 64-bit
// float, so the numbers of an object are read that way ("0.0" as 0, "1e0"
// as 1, "0.250" as 0.25; a plain integer text stays as written); the tree
// is put in the reader's shape (projects::CanonicalizeTree). Returns its
// canonical bytes. Errors: INVALID_JSON with the normaliser's text for a
// number out of range, then EncodeJSONObject's.
base::Result<std::string> PrepareInputDocument(json::Value& document);

// A document for a tool's output: when its text is canonical, a value that
// the JSON writer writes as exactly that text (no tree is built, so the
// value cannot be inspected, only written); otherwise projects::DecodeJSONObject's
// result or error.
base::Result<json::Value> DocumentForOutput(std::string bytes);
// The value for a text that projects::ScanCanonicalDocument found canonical.
json::Value CanonicalDocumentValue(std::string canonical_bytes);

// The result of one write, patch or undo on one instance. Absent members
// are left out of the JSON, and so is an empty changeId.
struct MutationOutput {
  std::optional<OperationTimings> timings;
  std::string instance_id;
  int64_t revision = 0;
  std::string content_revision;
  bool content_changed = false;
  std::string change_id;
  std::optional<json::Value> json;
  std::optional<DocumentSummary> summary;
  std::optional<PairingWarning> pairing_warning;
};
// Keys in order: timings, instanceId, revision, contentRevision,
// contentChanged, changeId, json, summary, pairingWarning.
json::Value ToJSON(const MutationOutput& m);
json::Value ToJSON(MutationOutput&& m);

// The output for a response without its project: the instance ID given,
// and the revisions, flag and change ID of the response.
MutationOutput MutationOutputHeader(std::string instance_id, const bridge::Response& response);

// The output for a response: the instance ID given, the revisions, flag
// and change ID of the response, and its project decoded as `json` when
// there is one (whose error is returned instead).
base::Result<MutationOutput> MakeMutationOutput(std::string instance_id,
                                                const bridge::Response& response);

}  // namespace tervak::server

#endif  // TERVAK_SERVER_INSTANCES_H_
