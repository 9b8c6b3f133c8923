// projects: the Pulvo document: records, the probabilities decoding, the
// step-token grammar of lane rows, validation, normalization and played-bar
// counts.
#ifndef TERVAK_PROJECTS_PULVO_H_
#define TERVAK_PROJECTS_PULVO_H_

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "json/record.h"
#include "json/value.h"
#include "projects/adapter.h"

namespace tervak::projects {

inline constexpr size_t kMaxPulvoSections = 32;
inline constexpr size_t kMaxPulvoPatterns = 16;
inline constexpr size_t kMaxPulvoSectionNameBytes = 256;
inline constexpr size_t kMaxPatternNameBytes = 256;
inline constexpr size_t kMaxPatternRowBytes = 256;
inline constexpr size_t kPulvoStepsPerRow = 16;
inline constexpr size_t kMaxRatchetSubHits = 9;

// Per lane, the chance of each step. It decodes itself: the whole value
// null, a lane null, or an element null or not an integer fails the
// decoding of the whole document.
struct PulvoProbabilities {
  std::map<std::string, std::vector<int64_t>> lanes;
};

struct PulvoPattern {
  std::optional<int64_t> repeat_count;
  std::string name;
  // nullopt when absent or null; lanes sorted by name.
  std::optional<std::map<std::string, std::string>> instruments;
  PulvoProbabilities probabilities;
};

struct PulvoSection {
  std::optional<int64_t> repeat_count;
  std::string name;
  int64_t speed = 0;
  int64_t humanize = 0;
  int64_t drift = 0;
  int64_t chaos = 0;
  std::optional<std::vector<PulvoPattern>> sequence;
};

struct PulvoProject {
  int64_t active_section_index = 0;
  std::string section_playback_mode;
  std::optional<std::vector<PulvoSection>> sections;
};

// Typed decoding. The probabilities' fixed failure texts:
// "probabilities must be an instrument object",
// "probabilities.<lane> must be an array",
// "probabilities.<lane>[<i>] must be an integer".
base::Status DecodeInto(const json::Value& v, const json::DecodeOptions& o,
                        const std::string& path, PulvoProbabilities* out);
base::Status DecodeInto(const json::Value& v, const json::DecodeOptions& o,
                        const std::string& path, PulvoPattern* out);
base::Status DecodeInto(const json::Value& v, const json::DecodeOptions& o,
                        const std::string& path, PulvoSection* out);
base::Status DecodeInto(const json::Value& v, const json::DecodeOptions& o,
                        const std::string& path, PulvoProject* out);

// The normalized encoding: compact JSON in the document's field order;
// repeat counts only when present, lanes sorted, empty probabilities left
// out, absent instruments as null.
std::string EncodePulvoProject(const PulvoProject& project);

// The number of steps of a lane row (a ratchet group "[...]" is one step).
// Grammar errors are the problem messages.
base::Result<int64_t> CountPatternTokens(std::string_view row);

// A repeat count from 1 to 8 as given; absent or outside that range, 1.
int64_t RepeatCountValue(const std::optional<int64_t>& repeat_count);

// The bars a section plays: its repeat count times the sum of its
// patterns' repeat counts (effective values).
int64_t PulvoSectionBarCount(const PulvoSection& section);

// Validation rules, reported through `report` with "pulvo." paths.
void ValidatePulvoProject(const PulvoProject& project, const Report& report);
void ValidatePulvoSection(std::string_view path, size_t index,
                          const PulvoSection& section, const Report& report);

// The Pulvo product adapter.
std::unique_ptr<ProductAdapter> NewPulvoAdapter();

}  // namespace tervak::projects

#endif  // TERVAK_PROJECTS_PULVO_H_
