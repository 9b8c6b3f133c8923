/*
 * Compares a Cordane document with a Pulvo document by section count, active section index,
 * playback mode and, per common section, name and bar count. PairingIssues is the single place
 * these rules are checked. ValidatePairing forwards its issues to a Report; ComparePair turns them
 * into a drift report with one status per flagged section or per section found on one side only.
 * ComparePairJSON parses and decodes both texts with strict decoding off before comparing. The
 * last two functions write a drift report as ordered JSON objects.
 */
#include "projects/pairing.h"

#include <algorithm>
#include <cmath>
#include <set>

#include "json/reader.h"
#include "json/record.h"
#include "projects/numbers.h"

namespace tervak::projects {
namespace {

// A Cordane total this close to an integer counts as whole. Any farther and its section gets no
// bar issue: 3.5 rounds to 4, is 0.5 away and is skipped.
constexpr double kIntegerTolerance = 0.000001;

// An absent section list counts as zero sections, the same as an empty one.
size_t SectionCount(const CordaneProject& p) { return p.sections ? p.sections->size() : 0; }
size_t SectionCount(const PulvoProject& p) { return p.sections ? p.sections->size() : 0; }

// Parse errors and decode errors both come back as the returned status.
template <class T>
base::Status ReadOrdinary(std::string_view bytes, T* record) {
  ASSIGN_OR_RETURN(json::Value v, json::Parse(bytes));
  json::DecodeOptions ordinary;
  ordinary.strict = false;
  return json::Decode(v, record, ordinary);
}

}  // namespace

base::Status DecodeInto(const json::Value& v, const json::DecodeOptions& o, const std::string& path,
                        Pair* out) {
  return json::DecodeObject(v, o, path, {{"cordane", &out->cordane}, {"pulvo", &out->pulvo}});
}

std::vector<PairingIssue> PairingIssues(const CordaneProject& cordane, const PulvoProject& pulvo) {
  std::vector<PairingIssue> issues;
  const size_t c_count = SectionCount(cordane);
  const size_t p_count = SectionCount(pulvo);
  // A count mismatch does not stop the checks; the loop below compares only the sections both
  // sides have.
  if (c_count != p_count) {
    issues.push_back({-1, "sections",
                      "Cordane and Pulvo must contain the same number of "
                      "sections."});
  }
  if (cordane.active_section_index != pulvo.active_section_index) {
    issues.push_back({-1, "activeSectionIndex",
                      "Cordane and Pulvo must use the same active section "
                      "index."});
  }
  if (cordane.section_playback_mode != pulvo.section_playback_mode) {
    issues.push_back({-1, "sectionPlaybackMode",
                      "Cordane and Pulvo must use the same section playback "
                      "mode."});
  }
  const size_t common = std::min(c_count, p_count);
  for (size_t i = 0; i < common; ++i) {
    const CordaneSection& c = (*cordane.sections)[i];
    const PulvoSection& p = (*pulvo.sections)[i];
    const std::string at = json::IndexPath("sections", i);
    if (c.name != p.name) {
      issues.push_back({static_cast<int64_t>(i), at + ".name",
                        "Cordane and Pulvo section names must match "
                        "exactly."});
    }
    // A progression whose bars cannot be counted gets no bar issue; its name was already compared
    // above.
    base::Result<double> bars = ProgressionBarCountChecked(c.progression);
    if (!bars.ok()) continue;
    // Compared as doubles: a total far beyond any integer type (a chord of
    // 1e300 bars) must not go through an integer conversion.
    const double nearest = std::nearbyint(*bars);
    // Example: "C:0.3333333 C:0.6666667" totals about 1.0000000, within tolerance of 1, so it is
    // compared as 1 bar.
    if (std::fabs(*bars - nearest) > kIntegerTolerance) continue;
    const int64_t played = PulvoSectionBarCount(p);
    // `played` is exact as a double for any realistic count. A Cordane total of 1e300 rounds to
    // itself and differs from 4, so it is reported, printed by FormatG as "1e+300".
    if (static_cast<double>(played) != nearest) {
      issues.push_back({static_cast<int64_t>(i), at,
                        "Cordane totals " + FormatG(*bars, 4) + " bars but Pulvo plays " +
                            std::to_string(played) + " bars including repeats."});
    }
  }
  return issues;
}

void ValidatePairing(const Report& report, const CordaneProject& cordane,
                     const PulvoProject& pulvo) {
  // Issues are reported in PairingIssues' rule order, each with its path unprefixed.
  for (const PairingIssue& issue : PairingIssues(cordane, pulvo)) {
    report(issue.path, issue.message);
  }
}

std::optional<PairingDrift> ComparePair(const CordaneProject& cordane, const PulvoProject& pulvo) {
  std::vector<PairingIssue> issues = PairingIssues(cordane, pulvo);
  // In step means no issue at all, so no section statuses are built either.
  if (issues.empty()) return std::nullopt;
  PairingDrift drift;
  // A set keeps indexes ascending and each once, so a section with both a name issue and a bar
  // issue gets one status.
  std::set<size_t> flagged;
  for (PairingIssue& issue : issues) {
    if (issue.section_index >= 0) {
      flagged.insert(static_cast<size_t>(issue.section_index));
    }
    // Paths and messages are moved out; `issues` is not read again.
    drift.issues.push_back({std::move(issue.path), std::move(issue.message)});
  }
  const size_t c_count = SectionCount(cordane);
  const size_t p_count = SectionCount(pulvo);
  // Sections on the longer side only are flagged though no issue names them; the count issue
  // itself carries index -1.
  for (size_t i = std::min(c_count, p_count); i < std::max(c_count, p_count); ++i) {
    flagged.insert(i);
  }
  for (size_t i : flagged) {
    PairedSectionStatus status;
    status.index = static_cast<int64_t>(i);
    if (i < c_count) {
      const CordaneSection& c = (*cordane.sections)[i];
      status.cordane_name = c.name;
      base::Result<double> bars = ProgressionBarCountChecked(c.progression);
      // Bars are left unset when uncountable or not finite, so "cordaneBars" is then left out of
      // the JSON.
      if (bars.ok() && std::isfinite(*bars)) status.cordane_bars = *bars;
    }
    if (i < p_count) {
      const PulvoSection& p = (*pulvo.sections)[i];
      status.pulvo_name = p.name;
      // A Pulvo section that exists always gets its bar count, 0 for an absent sequence.
      status.pulvo_bars = PulvoSectionBarCount(p);
    }
    drift.sections.push_back(std::move(status));
  }
  return drift;
}

base::Result<std::optional<PairingDrift>> ComparePairJSON(std::string_view cordane,
                                                          std::string_view pulvo) {
  CordaneProject c;
  // Cordane is decoded first; when it fails, the Pulvo text is never read.
  if (base::Status st = ReadOrdinary(cordane, &c); !st.ok()) {
    return base::Error::Wrap("decode Cordane JSON", std::move(st).error());
  }
  PulvoProject p;
  if (base::Status st = ReadOrdinary(pulvo, &p); !st.ok()) {
    return base::Error::Wrap("decode Pulvo JSON", std::move(st).error());
  }
  return ComparePair(c, p);
}

json::Value PairedSectionStatusJSON(const PairedSectionStatus& status) {
  // An ordered object writes its keys in the order they are appended here.
  json::Value out = json::Value::MakeOrderedObject();
  out.Append("index", json::Value::Int(status.index));
  if (status.cordane_name) out.Append("cordaneName", *status.cordane_name);
  if (status.pulvo_name) out.Append("pulvoName", *status.pulvo_name);
  if (status.cordane_bars) {
    out.Append("cordaneBars", json::Value::Double(*status.cordane_bars));
  }
  if (status.pulvo_bars) {
    out.Append("pulvoBars", json::Value::Int(*status.pulvo_bars));
  }
  return out;
}

json::Value PairingDriftJSON(const PairingDrift& drift) {
  json::Value out = json::Value::MakeOrderedObject();
  out.Append("issues", ValidationErrorsJSON(drift.issues));
  // "sections" is left out when no section was flagged, as when only document-level issues were
  // found.
  if (!drift.sections.empty()) {
    json::Value sections = json::Value::MakeArray();
    for (const PairedSectionStatus& s : drift.sections) {
      sections.Push(PairedSectionStatusJSON(s));
    }
    out.Append("sections", std::move(sections));
  }
  return out;
}

}  // namespace tervak::projects
