/*
 * Builds the pairing warning attached to a write of one Cordane or Pulvo project, by comparing it
 * with the live instance of the partner product. ReadPairedSnapshot lists live instances, keeps
 * the writable ones of the partner product and reads the single one left; several candidates give
 * a ready-made ambiguity warning instead. StartPairedRead runs that read as an executor task under
 * a time limit, and PairedRead::Wait collects it or reads inline. PairingWarningFor then validates
 * the partner document, compares the pair in Cordane, Pulvo order and returns an out-of-step
 * warning only when drift is found, and no warning when a step fails.
 */
#include "server/pairing_warning.h"

#include <utility>

#include "base/strings.h"
#include "json/fields.h"
#include "server/snapshot_cache.h"

// A warning's fields in their JSON order, those past pairedProduct left out when empty; the
// issues and the Sections written by the pairing rules' own writers.
template <>
struct tervak::json::fields::TableOf<tervak::server::PairingWarning> {
  using W = server::PairingWarning;
  using type = Table<
      Field<"status", &W::status>, Field<"message", &W::message>,
      Field<"pairedProduct", &W::paired_product>,
      Field<"pairedInstanceId", &W::paired_instance_id, Emit::kWhenPresent>,
      Field<"pairedRevision", &W::paired_revision, Emit::kWhenPresent>,
      Field<"candidateInstanceIds", &W::candidate_instance_ids, Emit::kWhenPresent>,
      Field<"issues", &W::issues, Emit::kWhenPresent, nullptr, projects::ValidationErrorsJSON>,
      Field<"sections", &W::sections, Emit::kWhenPresent, nullptr,
            ListOf<projects::PairedSectionStatus, projects::PairedSectionStatusJSON>>>;
};

namespace tervak::server {

// Serialized through the field table above, so empty optional members are left out.
json::Value ToJSON(const PairingWarning& w) {
  return json::fields::TableOf<PairingWarning>::type::ToValue(w);
}

// Matches without regard to case; any other product has no partner and gets an empty string, which
// StartPairedRead takes as nothing to read.
std::string PairedProduct(std::string_view product) {
  if (base::EqualFold(product, "Cordane")) return "Pulvo";
  if (base::EqualFold(product, "Pulvo")) return "Cordane";
  return {};
}

// `ok` stays false when there is no bridge, the listing fails, no writable partner is live, or its
// read fails or returns an empty project. Read-only instances are never candidates.
PairedSnapshot ReadPairedSnapshot(const base::Context& ctx, std::string_view partner_product,
                                  const Services& services) {
  PairedSnapshot out;
  if (!services.bridge) return out;
  base::Result<std::vector<bridge::Presence>> listed = services.bridge->ListInstances(ctx);
  if (!listed.ok()) return out;
  std::vector<bridge::Presence> candidates;
  for (bridge::Presence& p : *listed) {
    if (p.writable && base::EqualFold(p.product, partner_product)) {
      candidates.push_back(std::move(p));
    }
  }
  if (candidates.empty()) return out;
  // With several candidates only `ready` is set and `ok` stays false; PairingWarningFor returns
  // `ready` before it looks at `ok`.
  if (candidates.size() > 1) {
    PairingWarning w;
    w.status = std::string(kPairingAmbiguous);
    w.paired_product = std::string(partner_product);
    for (const bridge::Presence& p : candidates) w.candidate_instance_ids.push_back(p.instance_id);
    w.message = "Several writable " + std::string(partner_product) +
                " instances are live, so pairing was not checked. Use get_plugin_pair_json or "
                "validate_json_pair with the intended instances to confirm the pair is still "
                "in step.";
    out.ready = std::move(w);
    return out;
  }
  bridge::Presence& partner = candidates.front();
  std::optional<int64_t> expected;
  // A revision below 1 is read with no expected revision.
  if (partner.revision >= 1) expected = partner.revision;
  bridge::DoResult r = ReadPluginSnapshot(ctx, partner.instance_id, expected, services);
  if (!r.ok() || r.response().project.empty()) return out;
  out.presence = std::move(partner);
  out.response = std::move(r).response();
  out.ok = true;
  return out;
}

// A moved-from std::optional stays engaged, so both are reset so that the source's destructor has
// no limit to cancel and no read to wait for.
PairedRead::PairedRead(PairedRead&& other) noexcept
    : limit_(std::move(other.limit_)),
      services_(std::move(other.services_)),
      partner_(std::move(other.partner_)),
      ahead_(std::move(other.ahead_)) {
  other.limit_.reset();
  other.ahead_.reset();
}

PairedRead& PairedRead::operator=(PairedRead&& other) noexcept {
  if (this != &other) {
    // This object's own read is cancelled and awaited before its members are overwritten; when
    // `other` has no read, `ahead_` is already empty from the Join.
    Join();
    limit_ = std::move(other.limit_);
    services_ = std::move(other.services_);
    partner_ = std::move(other.partner_);
    if (other.ahead_) ahead_.emplace(std::move(*other.ahead_));
    other.limit_.reset();
    other.ahead_.reset();
  }
  return *this;
}

PairedRead::~PairedRead() { Join(); }

// Cancelling first makes a running read end promptly; without it the reset would wait until the
// read reached its time limit.
void PairedRead::Join() {
  Cancel();
  ahead_.reset();  // waits for a running read, which the cancel ends
}

void PairedRead::Cancel() {
  if (limit_) limit_->Cancel();
}

// With no read started there is nothing to compare, and the empty snapshot gives no warning. When
// the task produced nothing, the read runs here under the same limit, which is set whenever
// `ahead_` is.
PairedSnapshot PairedRead::Wait() {
  if (!ahead_) return {};
  std::optional<PairedSnapshot> read = ahead_->Take();
  ahead_.reset();
  if (read) return std::move(*read);
  return ReadPairedSnapshot(*limit_, partner_, services_);
}

PairedRead StartPairedRead(const base::Context& ctx, const Services& services,
                           const bridge::Presence& written) {
  PairedRead read;
  std::string partner = PairedProduct(written.product);
  if (partner.empty() || !services.bridge) return read;
  // The limit comes from `ctx`, so cancelling the caller's context also ends the read.
  base::Context limit = base::Context::WithTimeout(ctx, kPairedReadLimit);
  read.limit_ = limit;
  // A task, not a thread: making a thread took a tenth of a millisecond of
  // every Cordane or Pulvo write. When it cannot start in time (or there is
  // no executor), Wait reads itself.
  read.services_ = services;
  read.partner_ = partner;
  read.ahead_.emplace(services.executor, [limit, services, partner = std::move(partner)] {
    return ReadPairedSnapshot(limit, partner, services);
  });
  return read;
}

std::optional<PairingWarning> PairingWarningFor(const base::Context& ctx,
                                                std::string_view written_normalized,
                                                const Services& services,
                                                const bridge::Presence& written,
                                                const PairedSnapshot& snapshot) {
  // The ambiguity warning is returned as it stands.
  if (snapshot.ready) return snapshot.ready;
  if (!snapshot.ok) return std::nullopt;
  const MonoTime start = EnvOf(services).MonotonicNow();
  struct Record {
    const base::Context& ctx;
    MonoTime start;
    // Records the validation time on every return after this point, early ones included.
    ~Record() { RecordValidationDuration(ctx, start); }
  } record{ctx, start};

  projects::ProjectValidation partner = services.adapter_registry->Validate(
      snapshot.presence.product, projects::ReadInputText(snapshot.response.project),
      projects::Wanted::kNormalized);
  if (!partner.ok || !partner.normalized) return std::nullopt;
  // Any product other than Pulvo is taken as the Cordane side of the comparison.
  const bool written_is_pulvo = base::EqualFold(written.product, "Pulvo");
  std::string_view cordane =
      written_is_pulvo ? std::string_view(*partner.normalized) : written_normalized;
  std::string_view pulvo =
      written_is_pulvo ? written_normalized : std::string_view(*partner.normalized);
  base::Result<std::optional<projects::PairingDrift>> drift =
      projects::ComparePairJSON(cordane, pulvo);
  // A failed comparison also gives no warning, as does a pair found in step.
  if (!drift.ok() || !drift->has_value()) return std::nullopt;

  PairingWarning w;
  w.status = std::string(kPairingOutOfStep);
  std::string partner_product = PairedProduct(written.product);
  w.paired_product = partner_product;
  w.paired_instance_id = snapshot.presence.instance_id;
  w.paired_revision = snapshot.response.revision;
  w.issues = (*drift)->issues;
  w.sections = (*drift)->sections;
  w.message = "The write was applied, but " + partner_product + " instance " +
              snapshot.presence.instance_id +
              " is now out of step with it. Pair tools accept only changes that leave both "
              "documents in step: fix the listed Sections with patch_plugin_pair_json or "
              "set_plugin_pair_json, or adjust " +
              partner_product + " alone with patch_plugin_json.";
  return w;
}

}  // namespace tervak::server
