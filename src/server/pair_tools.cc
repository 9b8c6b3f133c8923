/*
 * Implements the paired Cordane and Pulvo tools: reading both documents, validating a pair,
 * setting both in one transaction, and patching both. A write validates the pair locally, resolves
 * two writable instances, and checks each side's current project as a rollback baseline. It then
 * runs prepare, commit and finalize on both sides at once through RunConcurrent, and PairFailure
 * aborts both sides when any stage fails. Cached snapshots of both instances are dropped before
 * the first request, and only the finalize answers are stored afterwards. A patch reads the pair
 * at the expected revisions, edits copies, and passes the read on as the baseline, so the baseline
 * check needs no second read.
 */
#include "server/pair_tools.h"

#include <utility>

#include "base/executor.h"
#include "base/strings.h"
#include "base/time.h"
#include "json/fields.h"
#include "json/writer.h"
#include "projects/adapter.h"
#include "server/staged_input.h"
#include "server/summary.h"

// The pair records' fields in their JSON order, the Cordane member first: an empty instance ID
// and absent timings left out.
namespace tervak::json::fields {

// These field tables list the JSON keys in writing order; kWhenPresent leaves an empty or absent
// member out.
template <>
struct TableOf<server::PairInstanceIDs> {
  using I = server::PairInstanceIDs;
  using type = Table<Field<"cordane", &I::cordane, Emit::kWhenPresent>,
                     Field<"pulvo", &I::pulvo, Emit::kWhenPresent>>;
};

template <>
struct TableOf<server::PairRevisions> {
  using R = server::PairRevisions;
  using type = Table<Field<"cordane", &R::cordane>, Field<"pulvo", &R::pulvo>>;
};

template <>
struct TableOf<server::PairContentRevisions> {
  using R = server::PairContentRevisions;
  using type = Table<Field<"cordane", &R::cordane>, Field<"pulvo", &R::pulvo>>;
};

template <>
struct TableOf<server::JSONPairValue> {
  using P = server::JSONPairValue;
  using type = Table<Field<"cordane", &P::cordane>, Field<"pulvo", &P::pulvo>>;
};

// Timings are written only when they were set, which the tools do only on success.
template <>
struct TableOf<server::PluginPairJSONOutput> {
  using O = server::PluginPairJSONOutput;
  using type = Table<Field<"timings", &O::timings, Emit::kWhenPresent>,
                     Field<"instanceIds", &O::instance_ids>, Field<"revisions", &O::revisions>,
                     Field<"contentRevisions", &O::content_revisions>, Field<"pair", &O::pair>>;
};

template <>
struct TableOf<server::PairMutationOutput> {
  using O = server::PairMutationOutput;
  using type = Table<Field<"timings", &O::timings, Emit::kWhenPresent>,
                     Field<"transactionId", &O::transaction_id>, Field<"cordane", &O::cordane>,
                     Field<"pulvo", &O::pulvo>>;
};

}  // namespace tervak::json::fields

namespace tervak::server {
namespace {

constexpr std::string_view kCordane = "Cordane";
constexpr std::string_view kPulvo = "Pulvo";
// The limit on the combined canonical size of the two documents: 4194304 = 4 × 1024 × 1024 bytes.
constexpr size_t kPairLimit = 4194304;
// The replacement limit counts both sides together and matches the text of PatchPluginPairJSON's
// error.
constexpr size_t kMaxPairReplacements = 128;

using Clock = std::chrono::steady_clock;

// Falls back to "[]" when the writer fails, so error messages always end with an array.
std::string ErrorsText(const std::vector<projects::ValidationError>& errors) {
  base::Result<std::string> s = json::Write(projects::ValidationErrorsJSON(errors));
  return s.ok() ? *s : "[]";
}

// Sends one request of the transaction to one side.
bridge::DoResult Send(const base::Context& ctx, const Services& services, const PairParticipant& p,
                      std::string_view operation, const std::string& transaction_id,
                      bool with_document) {
  // Only a request that carries the document also sets the expected revision and the project.
  // Abort, commit and finalize carry just the transaction and change IDs.
  bridge::Request r;
  r.operation = std::string(operation);
  if (with_document) {
    r.expected_revision = p.expected_revision;
    r.project = p.project;
  }
  r.transaction_id = transaction_id;
  r.change_id = p.change_id;
  return services.bridge->Do(ctx, p.instance.instance_id, r);
}

}  // namespace

// ---------------------------------------------------------------------------
// Records.

namespace {

// Shorthand for a record's field table, used by every ToJSON and DecodeInto below.
template <class Record>
using FieldsOf = typename json::fields::TableOf<Record>::type;

}  // namespace

json::Value ToJSON(const PairInstanceIDs& ids) { return FieldsOf<PairInstanceIDs>::ToValue(ids); }

// These specs describe the input fields in the tool schemas; kRequired fields must be present in a
// call.
std::vector<mcp::FieldSpec<PairRevisions>> McpFields(const PairRevisions*) {
  using mcp::Field;
  return {
      Field("cordane", &PairRevisions::cordane,
            "latest Cordane numeric revision returned by get_plugin_pair_json", mcp::kRequired),
      Field("pulvo", &PairRevisions::pulvo,
            "latest Pulvo numeric revision returned by get_plugin_pair_json", mcp::kRequired),
  };
}

json::Value ToJSON(const PairRevisions& r) { return FieldsOf<PairRevisions>::ToValue(r); }

json::Value ToJSON(const PairContentRevisions& r) {
  return FieldsOf<PairContentRevisions>::ToValue(r);
}

std::vector<mcp::FieldSpec<JSONPairValue>> McpFields(const JSONPairValue*) {
  using mcp::Field;
  return {
      Field("cordane", &JSONPairValue::cordane, "complete Cordane JSON document", mcp::kRequired)
          .WithSchema(mcp::ObjectSchema()),
      Field("pulvo", &JSONPairValue::pulvo,
            "complete Pulvo JSON document aligned with the Cordane document", mcp::kRequired)
          .WithSchema(mcp::ObjectSchema()),
  };
}

// The documents are taken from an output given up, and copied otherwise.
json::Value ToJSON(const JSONPairValue& pair) { return FieldsOf<JSONPairValue>::ToValue(pair); }
// The rvalue overload moves the documents into the output value instead of copying them.
json::Value ToJSON(JSONPairValue&& pair) {
  return FieldsOf<JSONPairValue>::ToValue(std::move(pair));
}

base::Status DecodeInto(const json::Value& v, const json::DecodeOptions& o, const std::string& path,
                        JSONPairValue* out) {
  return FieldsOf<JSONPairValue>::Decode(v, o, path, out);
}

// Each side's replacement list may be empty or omitted; the total count is checked in
// PatchPluginPairJSON.
std::vector<mcp::FieldSpec<PairReplacements>> McpFields(const PairReplacements*) {
  using mcp::Field;
  return {
      Field("cordane", &PairReplacements::cordane, "", mcp::kOmitEmpty),
      Field("pulvo", &PairReplacements::pulvo, "", mcp::kOmitEmpty),
  };
}

json::Value ToJSON(const PluginPairJSONOutput& out) {
  return FieldsOf<PluginPairJSONOutput>::ToValue(out);
}
json::Value ToJSON(PluginPairJSONOutput&& out) {
  return FieldsOf<PluginPairJSONOutput>::ToValue(std::move(out));
}

json::Value ToJSON(const PairMutationOutput& out) {
  return FieldsOf<PairMutationOutput>::ToValue(out);
}
json::Value ToJSON(PairMutationOutput&& out) {
  return FieldsOf<PairMutationOutput>::ToValue(std::move(out));
}

// ---------------------------------------------------------------------------
// The transaction's moving parts.

base::Status RunConcurrent(size_t count, const std::function<base::Status(size_t)>& fn) {
  // Every side but the last is a task of the executor the caller runs on,
  // the last runs on the caller. A side whose task has not started when the
  // caller gets to it (the executor busy, or no executor) runs on the
  // caller then, which costs time but changes no outcome.
  base::Executor* executor = base::Executor::Current();
  // Holds one task for every side but the last.
  std::vector<base::Ahead<base::Status>> others;
  // Guards against count 0, where count - 1 on a size_t would wrap around.
  others.reserve(count > 0 ? count - 1 : 0);
  // Written as i + 1 < count, not i < count - 1, so that count 0 cannot wrap.
  for (size_t i = 0; i + 1 < count; ++i) {
    others.emplace_back(executor, [&fn, i] { return fn(i); });
  }
  // Errors are kept by side index, so the one returned does not depend on which side finished
  // first.
  std::vector<std::optional<base::Error>> errors(count);
  auto keep = [&](size_t i, base::Status st) {
    if (!st.ok()) errors[i] = std::move(st).error();
  };
  // The last side runs on the calling thread while the tasks for the others may be running.
  if (count > 0) keep(count - 1, fn(count - 1));
  for (size_t i = 0; i < others.size(); ++i) {
    std::optional<base::Status> st = others[i].Take();
    keep(i, st ? std::move(*st) : fn(i));
  }
  // Returns only after every side has finished. When several sides fail, the lowest index wins:
  // with both failing, side 0's (Cordane's) error is returned.
  for (std::optional<base::Error>& e : errors) {
    if (e) return std::move(*e);
  }
  return base::Ok();
}

base::Error PairFailure(const std::string& transaction_id,
                        const std::array<PairParticipant, 2>& participants, base::Error stage_error,
                        const Services& services) {
  // Abort goes to both sides whichever side failed, and each side's cached snapshot is dropped
  // whatever the abort's answer.
  std::vector<base::Error> kept;
  for (const PairParticipant& p : participants) {
    // A fresh limit, not derived from the request, so that a cancelled or
    // expired call still takes both sides back.
    base::Context limit = base::Context::WithTimeout(base::Context::Background(), kRollbackTimeout);
    bridge::DoResult r = Send(limit, services, p, bridge::kAbortTransaction, transaction_id,
                              /*with_document=*/false);
    ForgetSnapshot(services, p.instance.instance_id);
    // Cancels the per-side limit once the abort has answered, so its timeout does not keep
    // running.
    limit.Cancel();
    if (r.ok()) continue;
    // TRANSACTION_NOT_FOUND is not counted as a failed rollback, so the stage error alone is
    // returned for such a side.
    if (r.error().Code() == "TRANSACTION_NOT_FOUND") continue;
    kept.push_back(base::Error::Wrap(p.instance.instance_id, r.error()));
  }
  // If every abort succeeded, the caller sees the stage's own error unchanged.
  if (kept.empty()) return stage_error;
  // One failed rollback is kept as it is; two are joined into one error.
  base::Error joined = kept.size() == 1 ? kept[0] : base::Error::Join(kept);
  return bridge::MakeError("PAIR_PARTIAL_APPLY", "pair operation failed (" + stage_error.text() +
                                                     ") and rollback failed (" + joined.text() +
                                                     ")");
}

// Builds one side's output from the commit answer, overlaid with whatever the finalize answer
// carries. For example, commit revision 5 with finalize revision 0 keeps 5, while a finalize
// revision of 6 replaces it.
base::Result<MutationOutput> MergedMutationOutput(const PairParticipant& p) {
  bridge::Response merged = p.commit_response;
  const bridge::Response& fin = p.final_response;
  if (fin.revision != 0) merged.revision = fin.revision;
  // The content counts as changed if either stage reported a change.
  merged.content_changed = merged.content_changed || fin.content_changed;
  if (!fin.change_id.empty()) merged.change_id = fin.change_id;
  // If neither answer carried a change ID, the ID generated for this side is reported.
  if (merged.change_id.empty()) merged.change_id = p.change_id;
  if (!fin.project.empty()) merged.project = fin.project;
  return MakeMutationOutput(p.instance.instance_id, merged);
}

// Before a paired write, checks that the side's current project is at the expected revision,
// passes the product's validator, and is accepted by the plugin's validate_json at that revision.
// A given baseline replaces the read.
base::Status ValidatePairRollbackBaseline(const base::Context& ctx, int64_t expected_revision,
                                          const std::optional<bridge::Response>& baseline,
                                          const Services& services,
                                          const bridge::Presence& instance) {
  bridge::Response response;
  if (baseline) {
    response = *baseline;
  } else {
    ASSIGN_OR_RETURN(response,
                     ReadPluginSnapshot(ctx, instance.instance_id, expected_revision, services));
  }
  // A baseline or snapshot at any other revision means the document moved since it was read, which
  // is reported as REVISION_CONFLICT.
  if (response.revision != expected_revision) {
    return bridge::MakeError("REVISION_CONFLICT",
                             instance.product + " project revision changed after it was read");
  }
  auto start = Clock::now();
  projects::ProjectValidation v = services.adapter_registry->Validate(
      instance.product, projects::ReadInputText(response.project), projects::Wanted::kNormalized);
  RecordValidationDuration(ctx, start);
  // Both acceptance and a normalized text are required, because the plugin is sent the normalized
  // text.
  if (!v.ok || !v.normalized) {
    return bridge::MakeError(
        "PAIR_ROLLBACK_BASELINE_INVALID",
        instance.product + " instance " + base::Quote(instance.instance_id) +
            " cannot start a paired update because its current project is not a valid "
            "rollback baseline: " +
            ErrorsText(v.errors));
  }
  bridge::Request r;
  r.operation = std::string(bridge::kValidateJSON);
  r.expected_revision = expected_revision;
  r.project = *v.normalized;
  bridge::DoResult done = services.bridge->Do(ctx, instance.instance_id, r);
  if (done.ok()) return base::Ok();
  // A plugin rejection also drops the cached snapshot, so the next read asks the plugin again.
  ForgetSnapshot(services, instance.instance_id);
  // A revision conflict from the plugin keeps its own code; every other rejection becomes
  // PAIR_ROLLBACK_BASELINE_INVALID.
  if (done.error().Code() == "REVISION_CONFLICT") return std::move(done).error();
  return bridge::MakeError(
      "PAIR_ROLLBACK_BASELINE_INVALID",
      instance.product + " instance " + base::Quote(instance.instance_id) +
          " rejected its current project as rollback material: " + done.error().text());
}

// Encodes both documents and applies the size limit to their sum. For example, 3 MiB plus 1.5 MiB
// is over 4 MiB and fails, even though each side alone is under it.
base::Result<std::pair<std::string, std::string>> EncodeJSONPair(const json::Value& cordane,
                                                                 const json::Value& pulvo) {
  ASSIGN_OR_RETURN(std::string c, projects::EncodeJSONObject(cordane));
  ASSIGN_OR_RETURN(std::string p, projects::EncodeJSONObject(pulvo));
  if (c.size() + p.size() > kPairLimit) {
    return bridge::MakeError("MESSAGE_TOO_LARGE",
                             "pair JSON exceeds " + std::to_string(kPairLimit) + " bytes");
  }
  return std::make_pair(std::move(c), std::move(p));
}

// The same limit on input trees, measured by canonical_size before any validator runs.
base::Result<std::pair<projects::InputDocument, projects::InputDocument>> ReadInputPair(
    json::Value cordane, json::Value pulvo) {
  ASSIGN_OR_RETURN(projects::InputDocument c, projects::ReadInputTree(std::move(cordane)));
  ASSIGN_OR_RETURN(projects::InputDocument p, projects::ReadInputTree(std::move(pulvo)));
  if (c.canonical_size + p.canonical_size > kPairLimit) {
    return bridge::MakeError("MESSAGE_TOO_LARGE",
                             "pair JSON exceeds " + std::to_string(kPairLimit) + " bytes");
  }
  return std::make_pair(std::move(c), std::move(p));
}

// ---------------------------------------------------------------------------
// The work.

base::Result<PluginPairJSONOutput> ReadPluginPairJSON(const base::Context& ctx,
                                                      const std::string& cordane_id,
                                                      const std::string& pulvo_id,
                                                      const std::optional<PairRevisions>& expected,
                                                      const Services& services) {
  // Cordane is resolved before Pulvo, and a failed resolution stops before anything is read. A
  // read does not require a writable instance.
  std::array<bridge::Presence, 2> instances;
  ASSIGN_OR_RETURN(instances[0], ResolveInstance(ctx, cordane_id, kCordane, false, services));
  ASSIGN_OR_RETURN(instances[1], ResolveInstance(ctx, pulvo_id, kPulvo, false, services));
  std::array<bridge::Response, 2> responses;
  // Both snapshots are read at once. When expected revisions are given, each side's read asks for
  // its own revision.
  TRY(RunConcurrent(2, [&](size_t i) -> base::Status {
    std::optional<int64_t> revision;
    if (expected) revision = i == 0 ? expected->cordane : expected->pulvo;
    ASSIGN_OR_RETURN(responses[i],
                     ReadPluginSnapshot(ctx, instances[i].instance_id, revision, services));
    return base::Ok();
  }));
  PluginPairJSONOutput out;
  // A project that is not a JSON object fails the whole read.
  ASSIGN_OR_RETURN(out.pair.cordane, projects::DecodeJSONObject(responses[0].project));
  ASSIGN_OR_RETURN(out.pair.pulvo, projects::DecodeJSONObject(responses[1].project));
  out.instance_ids = {instances[0].instance_id, instances[1].instance_id};
  out.revisions = {responses[0].revision, responses[1].revision};
  out.content_revisions = {responses[0].content_revision, responses[1].content_revision};
  return out;
}

base::Result<ValidationOutput> ValidateJSONPair(json::Value cordane, json::Value pulvo,
                                                const Services& services) {
  // A pair over the size limit is returned as an error, while validation problems are returned as
  // output with valid false.
  ASSIGN_OR_RETURN(auto read, ReadInputPair(std::move(cordane), std::move(pulvo)));
  projects::PairValidation v =
      services.adapter_registry->ValidatePair(std::move(read.first), std::move(read.second));
  ValidationOutput out;
  out.valid = v.ok;
  out.errors = std::move(v.errors);
  return out;
}

base::Result<PairMutationOutput> SetPluginPairJSONWithBaseline(
    const base::Context& ctx, const std::optional<PluginPairJSONOutput>& baseline,
    const Services& services, PairWriteInput input) {
  // A: local checks; nothing is sent.
  ASSIGN_OR_RETURN(auto read,
                   ReadInputPair(std::move(input.pair.cordane), std::move(input.pair.pulvo)));
  auto start = Clock::now();
  projects::PairValidation v =
      services.adapter_registry->ValidatePair(std::move(read.first), std::move(read.second));
  RecordValidationDuration(ctx, start);
  // Both normalized documents are required as well, since they are what gets sent to the plugins.
  if (!v.ok || !v.cordane || !v.pulvo) {
    return ValidationFailedError(v.errors);
  }
  std::array<bridge::Presence, 2> instances;
  // Instances are resolved only after the pair validates, so an invalid pair fails without listing
  // any instance.
  ASSIGN_OR_RETURN(instances[0],
                   ResolveInstance(ctx, input.cordane_instance_id, kCordane, true, services));
  ASSIGN_OR_RETURN(instances[1],
                   ResolveInstance(ctx, input.pulvo_instance_id, kPulvo, true, services));
  const std::array<int64_t, 2> expected = {input.expected_revisions.cordane,
                                           input.expected_revisions.pulvo};

  // B: each side's current document must be a rollback baseline at the
  // expected revision.
  std::array<std::optional<bridge::Response>, 2> baselines;
  // A given baseline (from a patch) is turned back into answers holding its encoded documents and
  // read revisions, so step B checks them without reading again.
  if (baseline) {
    ASSIGN_OR_RETURN(auto base_encoded,
                     EncodeJSONPair(baseline->pair.cordane, baseline->pair.pulvo));
    baselines[0].emplace();
    baselines[0]->ok = true;
    baselines[0]->revision = baseline->revisions.cordane;
    baselines[0]->project = std::move(base_encoded.first);
    baselines[1].emplace();
    baselines[1]->ok = true;
    baselines[1]->revision = baseline->revisions.pulvo;
    baselines[1]->project = std::move(base_encoded.second);
  }
  // Either side failing step B stops the write before any transaction exists; nothing needs
  // aborting.
  TRY(RunConcurrent(2, [&](size_t i) {
    return ValidatePairRollbackBaseline(ctx, expected[i], baselines[i], services, instances[i]);
  }));

  // C: the transaction.
  ASSIGN_OR_RETURN(std::string transaction_id, bridge::NewUUID());
  std::array<PairParticipant, 2> participants;
  participants[0].instance = instances[0];
  participants[0].expected_revision = expected[0];
  participants[0].project = std::move(*v.cordane);
  participants[1].instance = instances[1];
  participants[1].expected_revision = expected[1];
  participants[1].project = std::move(*v.pulvo);
  for (PairParticipant& p : participants) {
    // Each side gets its own change ID, which MergedMutationOutput reports if the plugin's answers
    // carry none.
    ASSIGN_OR_RETURN(p.change_id, bridge::NewUUID());
  }
  // Snapshots are dropped before the first request, and PairFailure drops them again on failure.
  // Only after finalize are the final answers stored.
  for (const PairParticipant& p : participants) ForgetSnapshot(services, p.instance.instance_id);

  // Each stage runs on both sides at once and ends only when both have
  // answered; the first failure by side takes both back.
  auto stage = [&](std::string_view operation,
                   bridge::Response PairParticipant::*answer) -> base::Status {
    return RunConcurrent(2, [&](size_t i) -> base::Status {
      PairParticipant& p = participants[i];
      bridge::DoResult r =
          Send(ctx, services, p, operation, transaction_id, operation == bridge::kPrepareSet);
      if (!r.ok()) return std::move(r).error();
      if (answer != nullptr) p.*answer = std::move(r).response();
      return base::Ok();
    });
  };
  // The stages run in order: prepare, then commit, then finalize. A failure at any of them, even
  // after commit, goes to PairFailure, which aborts both sides.
  for (auto [operation, answer] : {std::pair<std::string_view, bridge::Response PairParticipant::*>{
                                       bridge::kPrepareSet, nullptr},
                                   {bridge::kCommit, &PairParticipant::commit_response},
                                   {bridge::kFinalize, &PairParticipant::final_response}}) {
    base::Status st = stage(operation, answer);
    if (!st.ok()) {
      return PairFailure(transaction_id, participants, std::move(st).error(), services);
    }
  }

  // D: results. Both sides are finalized; nothing is aborted from here on.
  PairMutationOutput out;
  out.transaction_id = transaction_id;
  // An output that fails to decode fails the call, but both sides stay finalized.
  ASSIGN_OR_RETURN(out.cordane, MergedMutationOutput(participants[0]));
  ASSIGN_OR_RETURN(out.pulvo, MergedMutationOutput(participants[1]));
  for (const PairParticipant& p : participants) {
    // The finalize answers are cached as the instances' latest snapshots.
    RememberSnapshot(services, p.instance.instance_id, p.final_response);
  }
  return out;
}

base::Result<PairMutationOutput> PatchPluginPairJSON(const base::Context& ctx, PairPatchInput input,
                                                     const Services& services) {
  // Patches never select by product: both IDs must come from the last read.
  if (input.cordane_instance_id.empty() || input.pulvo_instance_id.empty()) {
    return bridge::MakeError("INSTANCE_SELECTION_REQUIRED",
                             "pair patches require both explicit instance IDs from the last read");
  }
  // Counts replacements across both sides. For example, 100 + 29 = 129 is rejected, and so is 0 +
  // 0.
  size_t count = input.replacements.cordane.size() + input.replacements.pulvo.size();
  if (count < 1 || count > kMaxPairReplacements) {
    return bridge::MakeError("INVALID_PATCH",
                             "replacements must contain between 1 and 128 entries");
  }
  // The read asks for the expected revisions, which the snapshot cache may answer.
  ASSIGN_OR_RETURN(PluginPairJSONOutput read,
                   ReadPluginPairJSON(ctx, input.cordane_instance_id, input.pulvo_instance_id,
                                      input.expected_revisions, services));
  // Any revision different from the expected one rejects the patch before it edits anything.
  if (read.revisions.cordane != input.expected_revisions.cordane ||
      read.revisions.pulvo != input.expected_revisions.pulvo) {
    return bridge::MakeError("REVISION_CONFLICT",
                             "Pair changed after replacement paths were selected");
  }
  PairWriteInput write;
  write.cordane_instance_id = input.cordane_instance_id;
  write.pulvo_instance_id = input.pulvo_instance_id;
  write.expected_revisions = input.expected_revisions;
  // The baseline needs the documents as read, so the patches work on copies.
  ASSIGN_OR_RETURN(write.pair.cordane, ReplaceJSONPaths(read.pair.cordane.Clone(),
                                                        std::move(input.replacements.cordane)));
  ASSIGN_OR_RETURN(write.pair.pulvo,
                   ReplaceJSONPaths(read.pair.pulvo.Clone(), std::move(input.replacements.pulvo)));
  // The untouched read becomes the baseline, so step B checks the exact documents the paths were
  // applied to.
  std::optional<PluginPairJSONOutput> baseline(std::move(read));
  return SetPluginPairJSONWithBaseline(ctx, baseline, services, std::move(write));
}

// ---------------------------------------------------------------------------
// Tools.

std::vector<mcp::FieldSpec<GetPluginPairJSONInput>> McpFields(const GetPluginPairJSONInput*) {
  using In = GetPluginPairJSONInput;
  using mcp::Field;
  // Both IDs may be omitted only when exactly one live instance of that product exists, as
  // ResolveInstance requires.
  return {
      Field("cordaneInstanceId", &In::cordane_instance_id,
            "live Cordane instance ID from list_plugin_instances; may be omitted only when "
            "exactly one Cordane instance is live",
            mcp::kOmitEmpty),
      Field("pulvoInstanceId", &In::pulvo_instance_id,
            "live Pulvo instance ID from list_plugin_instances; may be omitted only when "
            "exactly one Pulvo instance is live",
            mcp::kOmitEmpty),
  };
}

std::vector<mcp::FieldSpec<ValidateJSONPairInput>> McpFields(const ValidateJSONPairInput*) {
  using mcp::Field;
  return {
      Field("pair", &ValidateJSONPairInput::pair,
            "complete aligned Cordane and Pulvo JSON documents", mcp::kRequired),
  };
}

std::vector<mcp::FieldSpec<SetPluginPairJSONInput>> McpFields(const SetPluginPairJSONInput*) {
  using In = SetPluginPairJSONInput;
  using mcp::Field;
  return {
      Field("cordaneInstanceId", &In::cordane_instance_id,
            "writable Cordane instance ID used by the latest get_plugin_pair_json call",
            mcp::kOmitEmpty),
      Field("pulvoInstanceId", &In::pulvo_instance_id,
            "writable Pulvo instance ID used by the latest get_plugin_pair_json call",
            mcp::kOmitEmpty),
      Field("expectedRevisions", &In::expected_revisions,
            "latest pair revisions returned by get_plugin_pair_json", mcp::kRequired),
      Field("pair", &In::pair,
            "complete aligned pair; both documents and pairing rules are validated before "
            "application in this call; omit when pairPath is given",
            mcp::kOmitEmpty),
      Field("pairPath", &In::pair_path,
            "optional .json file holding {cordane, pulvo}, inside stagingDirectory from "
            "get_generation_contract (absolute or relative to it); use instead of pair for "
            "large generated documents",
            mcp::kOmitEmpty),
      Field("verbose", &In::verbose,
            "true returns both complete applied documents; default false returns "
            "per-Section and per-Pattern summaries",
            mcp::kOmitEmpty),
  };
}

std::vector<mcp::FieldSpec<PatchPluginPairJSONInput>> McpFields(const PatchPluginPairJSONInput*) {
  using In = PatchPluginPairJSONInput;
  using mcp::Field;
  return {
      Field("cordaneInstanceId", &In::cordane_instance_id,
            "explicit Cordane instance ID from the last pair read", mcp::kRequired),
      Field("pulvoInstanceId", &In::pulvo_instance_id,
            "explicit Pulvo instance ID from the last pair read", mcp::kRequired),
      Field("expectedRevisions", &In::expected_revisions, "", mcp::kRequired),
      Field("replacements", &In::replacements,
            "1 to 128 existing-path replacements across the pair; complete reconstructed "
            "documents must satisfy all pairing rules",
            mcp::kRequired),
      Field("verbose", &In::verbose,
            "true returns both complete applied documents; default false returns "
            "per-Section and per-Pattern summaries",
            mcp::kOmitEmpty),
  };
}

// Without pairPath, the inline pair is used as given. With pairPath, any non-null inline document
// is an INVALID_JSON error; otherwise the staged file fills the pair.
base::Status ResolvePairSetInput(SetPluginPairJSONInput* input, const Services& services) {
  if (input->pair_path.empty()) return base::Ok();
  if (!input->pair.cordane.is_null() || !input->pair.pulvo.is_null()) {
    return bridge::MakeError("INVALID_JSON", "provide pair or pairPath, not both");
  }
  return ReadStagedJSON(services.staging_directory, input->pair_path, &input->pair);
}

mcp::ToolReturn<PluginPairJSONOutput> GetPluginPairJSONTool(const base::Context& ctx,
                                                            const mcp::CallToolRequest&,
                                                            const Services& services,
                                                            GetPluginPairJSONInput input) {
  // Runs the read under the timing wrapper; the timings are attached only when the read succeeds.
  auto [out, timings] = MeasureLiveOperation<PluginPairJSONOutput>(
      ctx, services, [&](const base::Context& c, const Services& s) {
        return ReadPluginPairJSON(c, input.cordane_instance_id, input.pulvo_instance_id,
                                  std::nullopt, s);
      });
  if (!out.ok()) return std::move(out).error();
  out->timings = timings;
  return std::move(*out);
}

mcp::ToolReturn<ValidationOutput> ValidateJSONPairTool(const base::Context&,
                                                       const mcp::CallToolRequest&,
                                                       const Services& services,
                                                       ValidateJSONPairInput input) {
  return ValidateJSONPair(std::move(input.pair.cordane), std::move(input.pair.pulvo), services);
}

mcp::ToolReturn<PairMutationOutput> SetPluginPairJSONTool(const base::Context& ctx,
                                                          const mcp::CallToolRequest&,
                                                          const Services& services,
                                                          SetPluginPairJSONInput input) {
  // The staged file is read before the timed operation starts, so its read time is not in the
  // timings.
  if (base::Status st = ResolvePairSetInput(&input, services); !st.ok()) {
    return std::move(st).error();
  }
  PairWriteInput write{input.cordane_instance_id, input.pulvo_instance_id, input.expected_revisions,
                       std::move(input.pair)};
  auto [out, timings] = MeasureLiveOperation<PairMutationOutput>(
      ctx, services, [&](const base::Context& c, const Services& s) {
        return SetPluginPairJSONWithBaseline(c, std::nullopt, s, std::move(write));
      });
  if (!out.ok()) return std::move(out).error();
  out->timings = timings;
  // Applies the verbose choice to both side outputs after the write has succeeded.
  SummarizePairMutation(out->cordane, out->pulvo, input.verbose);
  return std::move(*out);
}

mcp::ToolReturn<PairMutationOutput> PatchPluginPairJSONTool(const base::Context& ctx,
                                                            const mcp::CallToolRequest&,
                                                            const Services& services,
                                                            PatchPluginPairJSONInput input) {
  // The replacements are moved into the patch input, and the timed call moves them again into
  // PatchPluginPairJSON.
  PairPatchInput patch{input.cordane_instance_id, input.pulvo_instance_id, input.expected_revisions,
                       std::move(input.replacements)};
  auto [out, timings] = MeasureLiveOperation<PairMutationOutput>(
      ctx, services, [&](const base::Context& c, const Services& s) {
        return PatchPluginPairJSON(c, std::move(patch), s);
      });
  if (!out.ok()) return std::move(out).error();
  out->timings = timings;
  SummarizePairMutation(out->cordane, out->pulvo, input.verbose);
  return std::move(*out);
}

// The read and validate tools are registered with read-only annotations.
void RegisterGetPluginPairJSONTool(mcp::Server& server, const Services& services) {
  RegisterTool<GetPluginPairJSONInput>(
      server, services,
      {"get_plugin_pair_json", "Get matched Cordane and Pulvo JSON",
       "Read complete JSON and revisions from one live Cordane and one live Pulvo instance. "
       "Call this immediately before composing a set_plugin_pair_json write.",
       ReadOnlyToolAnnotations()},
      &GetPluginPairJSONTool);
}

void RegisterValidateJSONPairTool(mcp::Server& server, const Services& services) {
  RegisterTool<ValidateJSONPairInput>(
      server, services,
      {"validate_json_pair", "Validate matched Cordane and Pulvo JSON",
       "Dry-run validation of both complete JSON documents and all cross-product section and "
       "bar-count rules without changing plugins. Optional before live pair set tools, which "
       "validate before application.",
       ReadOnlyToolAnnotations()},
      &ValidateJSONPairTool);
}

// The set and patch tools are registered with destructive annotations, since both write to the two
// instances.
void RegisterSetPluginPairJSONTool(mcp::Server& server, const Services& services) {
  RegisterTool<SetPluginPairJSONInput>(
      server, services,
      {"set_plugin_pair_json", "Validate and transactionally set Cordane and Pulvo JSON",
       "Validate complete documents and pairing rules, then prepare, commit, and finalize both "
       "instances in one call with the latest revisions, or roll both back on failure. No "
       "separate validate call is required. Pass the pair inline, or write {cordane, pulvo} to "
       "a .json file in stagingDirectory and pass pairPath. The response summarizes both "
       "applied documents; set verbose for the complete applied JSON.",
       DestructiveToolAnnotations()},
      &SetPluginPairJSONTool);
}

void RegisterPatchPluginPairJSONTool(mcp::Server& server, const Services& services) {
  RegisterTool<PatchPluginPairJSONInput>(
      server, services,
      {"patch_plugin_pair_json", "Replace selected values in matched Cordane and Pulvo JSON",
       "Apply existing-path replacements to a pair at expected revisions, reusing recent "
       "matching snapshots when available. Reconstructs and validates both complete "
       "documents, checks pairing rules, and uses the same prepare/commit/finalize and "
       "rollback guarantees as set_plugin_pair_json. Returns the new revisions with summaries "
       "of both documents; set verbose for the complete applied pair.",
       DestructiveToolAnnotations()},
      &PatchPluginPairJSONTool);
}

}  // namespace tervak::server
