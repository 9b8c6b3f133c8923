// server: the pairing warning of a single Cordane or Pulvo write: the live
// partner of the other product is read while the write is in flight, and
// compared once the write has succeeded. The write never fails for it.
#ifndef TERVAK_SERVER_PAIRING_WARNING_H_
#define TERVAK_SERVER_PAIRING_WARNING_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/executor.h"
#include "bridge/bridge.h"
#include "json/value.h"
#include "projects/adapter.h"
#include "projects/pairing.h"
#include "server/server.h"

namespace tervak::server {

inline constexpr std::string_view kPairingOutOfStep = "outOfStep";
inline constexpr std::string_view kPairingAmbiguous = "ambiguous";

// How long the partner read may take, from its start.
inline constexpr std::chrono::seconds kPairedReadLimit{1};

// The `pairingWarning` member of a write's result. Empty or zero members
// are left out of the JSON, except status, message and pairedProduct.
struct PairingWarning {
  std::string status;
  std::string message;
  std::string paired_product;
  std::string paired_instance_id;                       // outOfStep only
  int64_t paired_revision = 0;                          // outOfStep only
  std::vector<std::string> candidate_instance_ids;      // ambiguous only
  std::vector<projects::ValidationError> issues;        // outOfStep only
  std::vector<projects::PairedSectionStatus> sections;  // outOfStep only
};
json::Value ToJSON(const PairingWarning& w);

// "Pulvo" for Cordane, "Cordane" for Pulvo (any case), otherwise empty.
std::string PairedProduct(std::string_view product);

// What the partner read hands to the comparison: a ready warning (several
// writable partners), or the partner and its document (ok), or nothing.
struct PairedSnapshot {
  std::optional<PairingWarning> ready;
  bridge::Presence presence;
  bridge::Response response;
  bool ok = false;
};

// The read of the partner product's writable instance. Lists the live
// instances; no writable partner gives nothing; several give the ready
// "ambiguous" warning without reading; one is read through
// ReadPluginSnapshot with the revision of its presence when that is 1 or
// more (a cached snapshot then answers). Any failure gives nothing.
PairedSnapshot ReadPairedSnapshot(const base::Context& ctx, std::string_view partner_product,
                                  const Services& services);

// The partner read of one write, a task of the services' executor, bounded
// to kPairedReadLimit. Wait() gives its result (once), reading on the
// calling thread when the task has not started yet (always, without an
// executor); Cancel() ends its time limit early. The destructor
// cancels a read nobody waited for and waits for it, so no read outlives
// the call.
class PairedRead {
 public:
  PairedRead() = default;  // nothing started: Wait gives nothing at once
  PairedRead(PairedRead&&) noexcept;
  PairedRead& operator=(PairedRead&&) noexcept;
  ~PairedRead();

  PairedSnapshot Wait();
  void Cancel();

 private:
  friend PairedRead StartPairedRead(const base::Context&, const Services&, const bridge::Presence&);
  void Join();

  std::optional<base::Context> limit_;
  // The read on the executor, and what Wait needs to read itself.
  Services services_;
  std::string partner_;
  std::optional<base::Ahead<PairedSnapshot>> ahead_;
};

// Starts the partner read for a write to `written`: nothing for a product
// without partner or services without a bridge. Call it after the instance
// is selected, its document validated and its cache entry dropped, and
// before the write is sent; the read shares the call's measured bridge.
PairedRead StartPairedRead(const base::Context& ctx, const Services& services,
                           const bridge::Presence& written);

// The warning for a successful write of `written_normalized` to `written`,
// given the partner read: the ready warning as it is; otherwise, when a
// partner document was read and validates, the "outOfStep" warning when
// the drift report finds the pair out of step. Its time counts as
// validation time of the call.
std::optional<PairingWarning> PairingWarningFor(const base::Context& ctx,
                                                std::string_view written_normalized,
                                                const Services& services,
                                                const bridge::Presence& written,
                                                const PairedSnapshot& snapshot);

}  // namespace tervak::server

#endif  // TERVAK_SERVER_PAIRING_WARNING_H_
