#include "projects/vocabulary.h"

#include <algorithm>
#include <cstdint>

namespace tervak::projects {
namespace {

// A fixed-size list with too few entries would end in empty texts: every
// entry is named (only the first chord quality is empty) and none twice.
template <size_t N>
constexpr bool WellFormed(const std::array<std::string_view, N>& list, size_t empty_allowed_at) {
  for (size_t i = 0; i < N; ++i) {
    if (list[i].empty() && i != empty_allowed_at) return false;
    for (size_t j = i + 1; j < N; ++j) {
      if (list[i] == list[j]) return false;
    }
  }
  return true;
}
constexpr size_t kNone = static_cast<size_t>(-1);
static_assert(WellFormed(kPulvoLanes, kNone));
static_assert(WellFormed(kCordaneScaleNames, kNone));
static_assert(WellFormed(kCordaneVoicings, kNone));
static_assert(WellFormed(kCordaneChordQualities, 0));
static_assert(WellFormed(kCordaneShimmerModes, kNone));

template <size_t N>
std::vector<std::string> Copy(const std::array<std::string_view, N>& list) {
  return std::vector<std::string>(list.begin(), list.end());
}

template <size_t N>
bool Contains(const std::array<std::string_view, N>& list, std::string_view word) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

}  // namespace

bool IsPulvoLane(std::string_view name) { return Contains(kPulvoLanes, name); }

bool IsCordaneScaleName(std::string_view name) { return Contains(kCordaneScaleNames, name); }

bool IsCordaneVoicing(std::string_view name) { return Contains(kCordaneVoicings, name); }

namespace {

// Chord qualities are looked up for every chord token, so each is packed
// into two machine words and found in a small open-addressed table: a
// lookup is a hash and one or two integer compares.
constexpr size_t kLongestQuality = 16;
static_assert(std::ranges::all_of(kCordaneChordQualities,
                                  [](std::string_view q) { return q.size() <= kLongestQuality; }));

struct PackedText {
  uint64_t lo = 0;
  uint64_t hi = 0;
  uint64_t size = 0;
  constexpr bool operator==(const PackedText&) const = default;
};

constexpr PackedText Pack(std::string_view s) {
  PackedText p;
  p.size = s.size();
  for (size_t i = 0; i < s.size(); ++i) {
    const uint64_t byte = static_cast<unsigned char>(s[i]);
    if (i < 8) {
      p.lo |= byte << (8 * i);
    } else {
      p.hi |= byte << (8 * (i - 8));
    }
  }
  return p;
}

constexpr size_t Slot(const PackedText& p, size_t mask) {
  const uint64_t h = (p.lo * 0x9E3779B97F4A7C15ull) ^ (p.hi * 0xC2B2AE3D27D4EB4Full) ^
                     (p.size * 0x165667B19E3779F9ull);
  return static_cast<size_t>(h >> 40) & mask;
}

class QualityTable {
 public:
  constexpr QualityTable() {
    for (std::string_view q : kCordaneChordQualities) {
      const PackedText p = Pack(q);
      size_t i = Slot(p, kMask);
      while (used_[i]) i = (i + 1) & kMask;
      used_[i] = true;
      slots_[i] = p;
    }
  }
  constexpr bool Contains(std::string_view s) const {
    if (s.size() > kLongestQuality) return false;
    const PackedText p = Pack(s);
    for (size_t i = Slot(p, kMask); used_[i]; i = (i + 1) & kMask) {
      if (slots_[i] == p) return true;
    }
    return false;
  }

 private:
  static constexpr size_t kSlots = 256;  // well over 66, so probes are short
  static constexpr size_t kMask = kSlots - 1;
  std::array<PackedText, kSlots> slots_{};
  std::array<bool, kSlots> used_{};
};

// Built by the compiler: no start-up work and no guard on lookups.
constexpr QualityTable kQualityTable;
static_assert(kQualityTable.Contains("") && kQualityTable.Contains("maj13(#11)") &&
              !kQualityTable.Contains("M7"));
// The one-character qualities the lookup below names without the table.
static_assert([] {
  int n = 0;
  for (std::string_view q : kCordaneChordQualities) n += q.size() == 1;
  return n == 6;
}());

}  // namespace

bool IsCordaneChordQuality(std::string_view quality) {
  // The shortest qualities are the commonest; they need no table.
  switch (quality.size()) {
    case 0:
      return true;
    case 1: {
      const char c = quality[0];
      return c == 'm' || c == '+' || c == '5' || c == '6' || c == '7' || c == '9';
    }
    default:
      return kQualityTable.Contains(quality);
  }
}

bool IsCordaneShimmerMode(std::string_view mode) { return Contains(kCordaneShimmerModes, mode); }

std::vector<std::string> PulvoLanes() { return Copy(kPulvoLanes); }
std::vector<std::string> CordaneScaleNames() { return Copy(kCordaneScaleNames); }
std::vector<std::string> CordaneVoicingNames() { return Copy(kCordaneVoicings); }
std::vector<std::string> CordaneChordQualities() { return Copy(kCordaneChordQualities); }
std::vector<std::string> CordaneShimmerModes() { return Copy(kCordaneShimmerModes); }

}  // namespace tervak::projects
