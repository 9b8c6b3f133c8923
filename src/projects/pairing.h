// projects: the pairing rules between a Cordane and a Pulvo document, as
// hard rules for pair writes and as a drift report after a single write.
#ifndef TERVAK_PROJECTS_PAIRING_H_
#define TERVAK_PROJECTS_PAIRING_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "json/value.h"
#include "projects/adapter.h"
#include "projects/cordane.h"
#include "projects/pulvo.h"

namespace tervak::projects {

// A Cordane document and a Pulvo document meant to play side by side.
struct Pair {
  CordaneProject cordane;
  PulvoProject pulvo;
};

// Typed decoding of {"cordane": ..., "pulvo": ...}.
base::Status DecodeInto(const json::Value& v, const json::DecodeOptions& o, const std::string& path,
                        Pair* out);

// One broken pairing rule; section_index is -1 for a rule of the whole
// document. Paths carry no product prefix ("sections[1].name").
struct PairingIssue {
  int64_t section_index = -1;
  std::string path;
  std::string message;
  friend bool operator==(const PairingIssue&, const PairingIssue&) = default;
};

// The two sides of one section that a rule flagged, or that exists on one
// side only. Unset members are left out of the JSON.
struct PairedSectionStatus {
  int64_t index = 0;
  std::optional<std::string> cordane_name;
  std::optional<std::string> pulvo_name;
  std::optional<double> cordane_bars;
  std::optional<int64_t> pulvo_bars;
  friend bool operator==(const PairedSectionStatus&, const PairedSectionStatus&) = default;
};

// The soft report of a pair out of step.
struct PairingDrift {
  std::vector<ValidationError> issues;
  std::vector<PairedSectionStatus> sections;  // ascending by index
};

// The rules, in order: section count, active section index, playback mode,
// then per common section its name and its bars.
std::vector<PairingIssue> PairingIssues(const CordaneProject& cordane, const PulvoProject& pulvo);

// Reports every issue through `report`, in order.
void ValidatePairing(const Report& report, const CordaneProject& cordane,
                     const PulvoProject& pulvo);

// The drift report of two records, nullopt when they are in step.
std::optional<PairingDrift> ComparePair(const CordaneProject& cordane, const PulvoProject& pulvo);

// Reads both documents with the ordinary (not strict) reader and compares
// them. Fails with "decode Cordane JSON: %w" or "decode Pulvo JSON: %w".
base::Result<std::optional<PairingDrift>> ComparePairJSON(std::string_view cordane,
                                                          std::string_view pulvo);

// JSON forms: {"index", "cordaneName"?, "pulvoName"?, "cordaneBars"?,
// "pulvoBars"?} and {"issues": [...], "sections"?: [...]}.
json::Value PairedSectionStatusJSON(const PairedSectionStatus& status);
json::Value PairingDriftJSON(const PairingDrift& drift);

}  // namespace tervak::projects

#endif  // TERVAK_PROJECTS_PAIRING_H_
