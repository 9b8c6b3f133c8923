#include "projects/pairing.h"

namespace tervak::projects {

std::vector<PairingIssue> PairingIssues(const CordaneProject&,
                                        const PulvoProject&) {
  return {};
}
void ValidatePairing(const Report&, const CordaneProject&,
                     const PulvoProject&) {}
std::optional<PairingDrift> ComparePair(const CordaneProject&,
                                        const PulvoProject&) {
  return std::nullopt;
}
base::Result<std::optional<PairingDrift>> ComparePairJSON(std::string_view,
                                                          std::string_view) {
  return std::optional<PairingDrift>();
}
json::Value PairedSectionStatusJSON(const PairedSectionStatus&) {
  return json::Value::MakeOrderedObject();
}
json::Value PairingDriftJSON(const PairingDrift&) {
  return json::Value::MakeOrderedObject();
}

}  // namespace tervak::projects
