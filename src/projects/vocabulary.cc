#include "projects/vocabulary.h"

#include <algorithm>
#include <unordered_set>

namespace tervak::projects {
namespace {

template <size_t N>
std::vector<std::string> Copy(const std::array<std::string_view, N>& list) {
  return std::vector<std::string>(list.begin(), list.end());
}

template <size_t N>
bool Contains(const std::array<std::string_view, N>& list,
              std::string_view word) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

}  // namespace

bool IsPulvoLane(std::string_view name) {
  return Contains(kPulvoLanes, name);
}

bool IsCordaneScaleName(std::string_view name) {
  return Contains(kCordaneScaleNames, name);
}

bool IsCordaneVoicing(std::string_view name) {
  return Contains(kCordaneVoicings, name);
}

bool IsCordaneChordQuality(std::string_view quality) {
  // Looked up once per chord token, so a long progression must not scan
  // the list each time.
  static const std::unordered_set<std::string_view> set(
      kCordaneChordQualities.begin(), kCordaneChordQualities.end());
  return set.contains(quality);
}

bool IsCordaneShimmerMode(std::string_view mode) {
  return Contains(kCordaneShimmerModes, mode);
}

std::vector<std::string> PulvoLanes() { return Copy(kPulvoLanes); }
std::vector<std::string> CordaneScaleNames() {
  return Copy(kCordaneScaleNames);
}
std::vector<std::string> CordaneVoicingNames() {
  return Copy(kCordaneVoicings);
}
std::vector<std::string> CordaneChordQualities() {
  return Copy(kCordaneChordQualities);
}
std::vector<std::string> CordaneShimmerModes() {
  return Copy(kCordaneShimmerModes);
}

}  // namespace tervak::projects
