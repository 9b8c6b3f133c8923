#include "projects/pulvo.h"

#include "base/strings.h"
#include "projects/contracts.h"
#include "projects/jsontext.h"
#include "projects/numbers.h"
#include "projects/strict.h"
#include "projects/vocabulary.h"

namespace tervak::projects {
namespace {

constexpr int64_t kMinRepeat = 1;
constexpr int64_t kMaxRepeat = 8;

std::string Path(std::string_view base, std::string_view key) {
  std::string out(base);
  out += '.';
  out += key;
  return out;
}

// The step tokens, as a table: rows are checked byte by byte, thousands of
// them per document.
struct StepTokenTable {
  bool step[256];
  constexpr StepTokenTable() : step() {
    for (char c : {'.', 'x', 'X', 'g', 'G', 'a', 'A'}) step[static_cast<unsigned char>(c)] = true;
  }
};
constexpr StepTokenTable kStepTokens;

bool IsStepToken(char c) { return kStepTokens.step[static_cast<unsigned char>(c)]; }

// The character as a single-quoted literal: 'x', '\t', '\x00', 'é'.
std::string QuoteChar(char32_t r) {
  std::string text;
  base::AppendRune(text, r);
  if (r == '\'') return "'\\''";
  if (r == '"') return "'\"'";
  std::string quoted = base::Quote(text);
  return "'" + quoted.substr(1, quoted.size() - 2) + "'";
}

void AppendPattern(std::string& out, const PulvoPattern& p) {
  out += '{';
  if (p.repeat_count) {
    AppendKey(out, "repeatCount");
    AppendInt(out, *p.repeat_count);
    out += ',';
  }
  AppendKey(out, "name");
  AppendJSONText(out, p.name);
  out += ',';
  AppendKey(out, "instruments");
  if (!p.instruments) {
    out += "null";
  } else {
    out += '{';
    bool first = true;
    for (const auto& [lane, row] : *p.instruments) {
      if (!first) out += ',';
      first = false;
      AppendJSONText(out, lane);
      out += ':';
      AppendJSONText(out, row);
    }
    out += '}';
  }
  if (!p.probabilities.lanes.empty()) {
    out += ',';
    AppendKey(out, "probabilities");
    out += '{';
    bool first = true;
    for (const auto& [lane, chances] : p.probabilities.lanes) {
      if (!first) out += ',';
      first = false;
      AppendJSONText(out, lane);
      out += ':';
      out += '[';
      for (size_t i = 0; i < chances.size(); ++i) {
        if (i > 0) out += ',';
        AppendInt(out, chances[i]);
      }
      out += ']';
    }
    out += '}';
  }
  out += '}';
}

void AppendSection(std::string& out, const PulvoSection& s) {
  out += '{';
  if (s.repeat_count) {
    AppendKey(out, "repeatCount");
    AppendInt(out, *s.repeat_count);
    out += ',';
  }
  AppendKey(out, "name");
  AppendJSONText(out, s.name);
  out += ',';
  AppendKey(out, "speed");
  AppendInt(out, s.speed);
  out += ',';
  AppendKey(out, "humanize");
  AppendInt(out, s.humanize);
  out += ',';
  AppendKey(out, "drift");
  AppendInt(out, s.drift);
  out += ',';
  AppendKey(out, "chaos");
  AppendInt(out, s.chaos);
  out += ',';
  AppendKey(out, "sequence");
  AppendOptionalList(out, s.sequence, [](std::string& o, const auto& e) {
    AppendPattern(o, e);
  });
  out += '}';
}

void ValidatePattern(const std::string& q, const PulvoPattern& pattern,
                     const Report& report) {
  if (pattern.repeat_count && (*pattern.repeat_count < kMinRepeat ||
                               *pattern.repeat_count > kMaxRepeat)) {
    report(Path(q, "repeatCount"),
           "Total passes must be an integer from 1 to 8.");
  }
  if (base::TrimSpace(pattern.name).empty()) {
    report(Path(q, "name"), "Pattern name is required.");
  }
  if (pattern.name.size() > kMaxPatternNameBytes) {
    report(Path(q, "name"), "Pattern name must be " +
                                std::to_string(kMaxPatternNameBytes) +
                                " bytes or fewer.");
  }
  if (!pattern.instruments || pattern.instruments->empty()) {
    report(Path(q, "instruments"), "At least one instrument row is required.");
  }
  // The paths of a lane are written only for a problem: a valid document
  // has thousands of lanes and none to report.
  auto lane_path = [&q](std::string_view list, std::string_view lane) {
    return Path(Path(q, list), lane);
  };
  for (const auto& [lane, chances] : pattern.probabilities.lanes) {
    if (!IsPulvoLane(lane)) {
      report(lane_path("probabilities", lane),
             "Instrument must be one of BD, SN, D1, D2, CH, or OH.");
    }
    if (!pattern.instruments || !pattern.instruments->contains(lane)) {
      report(lane_path("probabilities", lane),
             "Probabilities require an existing instrument row.");
    }
    if (chances.size() != kPulvoStepsPerRow) {
      report(lane_path("probabilities", lane),
             "Exactly 16 probabilities are required.");
    }
    for (size_t i = 0; i < chances.size(); ++i) {
      const int64_t c = chances[i];
      if (c < 0 || c > 100 || c % 5 != 0) {
        report(json::IndexPath(lane_path("probabilities", lane), i),
               "Chance must be an integer from 0 to 100 in steps of 5.");
      }
    }
  }
  if (!pattern.instruments) return;
  for (const auto& [lane, row] : *pattern.instruments) {
    if (!IsPulvoLane(lane)) {
      report(lane_path("instruments", lane),
             "Instrument must be one of BD, SN, D1, D2, CH, or OH.");
      continue;
    }
    base::Result<int64_t> steps = CountPatternTokens(row);
    if (!steps.ok()) {
      report(lane_path("instruments", lane), steps.error().text());
    } else if (*steps != static_cast<int64_t>(kPulvoStepsPerRow)) {
      report(lane_path("instruments", lane),
             "Pattern row contains " + std::to_string(*steps) +
                 " step tokens; exactly 16 are required.");
    }
  }
}

class PulvoAdapter : public SizedTreeAdapter {
 public:
  GenerationContract GenerationContractOf() const override {
    return PulvoGenerationContract();
  }
  std::string_view ProductName() const override { return "Pulvo"; }
  std::optional<std::string> ValidateAndNormalizeJSON(
      std::string_view document, const Report& report) const override {
    PulvoProject project;
    if (!DecodeStrictProject(document, kRequiredKeys, &project, report, "pulvo")) {
      return std::nullopt;
    }
    return Finish(std::move(project), report);
  }
  bool ChangesTree() const override { return false; }

 private:
  inline static const std::vector<std::string_view> kRequiredKeys = {
      "activeSectionIndex", "sections"};

  // The tree is sorted: keys are matched without regard to case, and
  // member order decides which of two spellings wins.
  bool ValidateSized(json::Value& document, size_t size, const Report& report) const override {
    PulvoProject project;
    if (!DecodeStrictProjectTree(document, size, kRequiredKeys, &project, report, "pulvo")) {
      return false;
    }
    Check(project, report);
    return true;
  }
  std::optional<std::string> NormalizeSized(json::Value& document, size_t size,
                                            const Report& report) const override {
    PulvoProject project;
    if (!DecodeStrictProjectTree(document, size, kRequiredKeys, &project, report, "pulvo")) {
      return std::nullopt;
    }
    return Finish(std::move(project), report);
  }

  static void Check(PulvoProject& project, const Report& report) {
    if (project.section_playback_mode.empty()) {
      project.section_playback_mode = "loopSection";
    }
    ValidatePulvoProject(project, report);
  }
  static std::string Finish(PulvoProject project, const Report& report) {
    Check(project, report);
    return EncodePulvoProject(project);
  }
};

}  // namespace

base::Status DecodeInto(const json::Value& v, const json::DecodeOptions&,
                        const std::string& path, PulvoProbabilities* out) {
  if (v.is_null()) {
    return base::Error("probabilities must be an instrument object");
  }
  if (!v.is_object()) return json::TypeMismatch(v, path, "object");
  // Every lane must read as a list before any element is looked at.
  for (const json::Member& m : v.members()) {
    if (!m.value.is_null() && !m.value.is_array()) {
      return json::TypeMismatch(m.value, json::ChildPath(path, m.key), "array");
    }
  }
  PulvoLaneMap<std::vector<int64_t>> lanes;
  lanes.reserve(v.members().size());
  for (const json::Member& m : v.members()) {
    if (m.value.is_null()) {
      return base::Error("probabilities." + m.key + " must be an array");
    }
    std::vector<int64_t> chances(m.value.items().size());
    for (size_t i = 0; i < chances.size(); ++i) {
      const json::Value& item = m.value.items()[i];
      if (item.is_null()) {
        return base::Error("probabilities." + m.key + "[" + std::to_string(i) +
                           "] must be an integer");
      }
      // As the int64 field decoding reads it; the path is written only for
      // a failure.
      std::optional<int64_t> chance = item.ToInt64();
      if (!chance) {
        return json::TypeMismatch(
            item, json::IndexPath(json::ChildPath(path, m.key), i), "int64");
      }
      chances[i] = *chance;
    }
    lanes[m.key] = std::move(chances);
  }
  out->lanes = std::move(lanes);
  return base::Ok();
}

base::Status DecodeInto(const json::Value& v, const json::DecodeOptions& o,
                        const std::string& path, PulvoPattern* out) {
  return DecodeRelative(path, [&](const std::string& at) {
    return json::DecodeObject(v, o, at,
                              {{"repeatCount", &out->repeat_count},
                               {"name", &out->name},
                               {"instruments", &out->instruments},
                               {"probabilities", &out->probabilities}});
  });
}

base::Status DecodeInto(const json::Value& v, const json::DecodeOptions& o,
                        const std::string& path, PulvoSection* out) {
  return DecodeRelative(path, [&](const std::string& at) {
    return json::DecodeObject(v, o, at,
                              {{"repeatCount", &out->repeat_count},
                               {"name", &out->name},
                               {"speed", &out->speed},
                               {"humanize", &out->humanize},
                               {"drift", &out->drift},
                               {"chaos", &out->chaos},
                               {"sequence", &out->sequence}});
  });
}

base::Status DecodeInto(const json::Value& v, const json::DecodeOptions& o,
                        const std::string& path, PulvoProject* out) {
  return json::DecodeObject(
      v, o, path,
      {{"activeSectionIndex", &out->active_section_index},
       {"sectionPlaybackMode", &out->section_playback_mode},
       {"sections", &out->sections}});
}

std::string EncodePulvoProject(const PulvoProject& p) {
  std::string out;
  size_t estimate = 128;
  if (p.sections) {
    for (const PulvoSection& s : *p.sections) {
      estimate += 128 + s.name.size();
      if (!s.sequence) continue;
      for (const PulvoPattern& pattern : *s.sequence) {
        estimate += 64 + pattern.name.size();
        if (pattern.instruments) {
          for (const auto& [lane, row] : *pattern.instruments) {
            estimate += 8 + lane.size() + row.size();
          }
        }
        for (const auto& [lane, chances] : pattern.probabilities.lanes) {
          estimate += 8 + lane.size() + 4 * chances.size();
        }
      }
    }
  }
  out.reserve(estimate);
  out += '{';
  AppendKey(out, "activeSectionIndex");
  AppendInt(out, p.active_section_index);
  out += ',';
  AppendKey(out, "sectionPlaybackMode");
  AppendJSONText(out, p.section_playback_mode);
  out += ',';
  AppendKey(out, "sections");
  AppendOptionalList(out, p.sections, [](std::string& o, const auto& e) {
    AppendSection(o, e);
  });
  out += '}';
  return out;
}

base::Result<int64_t> CountPatternTokens(std::string_view row) {
  if (row.size() > kMaxPatternRowBytes) {
    return base::Error("Pattern row must be " +
                       std::to_string(kMaxPatternRowBytes) + " bytes or fewer");
  }
  int64_t steps = 0;
  size_t i = 0;
  while (i < row.size()) {
    const char c = row[i];
    if (c == '[') {
      // The usual group, step tokens up to its bracket within the limit,
      // is taken in one scan; anything else goes the way that names its
      // problem.
      size_t end = i + 1;
      while (end < row.size() && IsStepToken(row[end])) ++end;
      if (end < row.size() && row[end] == ']' && end > i + 1 &&
          end - i - 1 <= kMaxRatchetSubHits) {
        ++steps;
        i = end + 1;
        continue;
      }
      const size_t close = row.find(']', i + 1);
      if (close == std::string_view::npos) {
        return base::Error("Ratchet group is missing a closing bracket");
      }
      std::string_view group = row.substr(i + 1, close - i - 1);
      if (group.empty()) return base::Error("Ratchet group cannot be empty");
      if (group.size() > kMaxRatchetSubHits) {
        return base::Error("Ratchet group contains " +
                           std::to_string(group.size()) +
                           " sub-hits; at most " +
                           std::to_string(kMaxRatchetSubHits) + " are allowed");
      }
      // Step tokens are single ASCII bytes; the first byte that is none
      // is named as the character it begins.
      size_t k = 0;
      while (k < group.size() && IsStepToken(group[k])) ++k;
      if (k < group.size()) {
        return base::Error("Ratchet group contains unsupported token " +
                           QuoteChar(base::DecodeRune(group.substr(k)).rune));
      }
      ++steps;
      i = close + 1;
      continue;
    }
    if (!IsStepToken(c) && !(c >= '2' && c <= '9')) {
      // Outside a group the test is per byte: a lead byte shows as the
      // character with that byte's value.
      return base::Error("Pattern row contains unsupported token " +
                         QuoteChar(static_cast<unsigned char>(c)));
    }
    ++steps;
    ++i;
  }
  return steps;
}

int64_t RepeatCountValue(const std::optional<int64_t>& repeat_count) {
  if (repeat_count && *repeat_count >= kMinRepeat &&
      *repeat_count <= kMaxRepeat) {
    return *repeat_count;
  }
  return 1;
}

int64_t PulvoSectionBarCount(const PulvoSection& section) {
  int64_t patterns = 0;
  if (section.sequence) {
    for (const PulvoPattern& p : *section.sequence) {
      patterns += RepeatCountValue(p.repeat_count);
    }
  }
  return RepeatCountValue(section.repeat_count) * patterns;
}

void ValidatePulvoProject(const PulvoProject& project, const Report& report) {
  if (project.section_playback_mode != "loopSection" &&
      project.section_playback_mode != "advanceSections") {
    report("pulvo.sectionPlaybackMode",
           "Section playback mode must be loopSection or advanceSections.");
  }
  const size_t count = project.sections ? project.sections->size() : 0;
  if (count == 0 || count > kMaxPulvoSections) {
    report("pulvo.sections", "Pulvo must contain 1 to " +
                                 std::to_string(kMaxPulvoSections) +
                                 " sections.");
  }
  if (count > 0 &&
      (project.active_section_index < 0 ||
       static_cast<uint64_t>(project.active_section_index) >= count)) {
    report("pulvo.activeSectionIndex",
           "Active section index is outside the section array.");
  }
  for (size_t i = 0; i < count; ++i) {
    ValidatePulvoSection(json::IndexPath("pulvo.sections", i), i,
                         (*project.sections)[i], report);
  }
}

void ValidatePulvoSection(std::string_view path, size_t index,
                          const PulvoSection& section, const Report& report) {
  if (section.repeat_count && (*section.repeat_count < kMinRepeat ||
                               *section.repeat_count > kMaxRepeat)) {
    report(Path(path, "repeatCount"),
           "Total passes must be an integer from 1 to 8.");
  }
  const std::string name = Path(path, "name");
  if (base::TrimSpace(section.name).empty()) {
    report(name, "Section name is required.");
  }
  if (base::TrimSpace(section.name) != section.name) {
    report(name,
           "Section name must not contain leading or trailing whitespace.");
  }
  if (index == 0 && section.name == "Init") {
    report(name,
           "Init is reserved and cannot be used for the first Pulvo section.");
  }
  if (section.name.size() > kMaxPulvoSectionNameBytes) {
    report(name, "Section name must be " +
                     std::to_string(kMaxPulvoSectionNameBytes) +
                     " bytes or fewer.");
  }
  if (section.speed < 0 || section.speed > 4) {
    report(Path(path, "speed"), "Speed must be between 0 and 4.");
  }
  const std::pair<std::string_view, int64_t> amounts[] = {
      {"humanize", section.humanize},
      {"drift", section.drift},
      {"chaos", section.chaos}};
  for (const auto& [key, value] : amounts) {
    if (value < 0 || value > 100) {
      report(Path(path, key), std::string(key) + " must be between 0 and 100.");
    }
  }
  const size_t patterns = section.sequence ? section.sequence->size() : 0;
  if (patterns == 0 || patterns > kMaxPulvoPatterns) {
    report(Path(path, "sequence"), "Sequence must contain 1 to " +
                                       std::to_string(kMaxPulvoPatterns) +
                                       " full pattern objects.");
  }
  const std::string sequence = Path(path, "sequence");
  for (size_t i = 0; i < patterns; ++i) {
    ValidatePattern(json::IndexPath(sequence, i), (*section.sequence)[i],
                    report);
  }
}

std::unique_ptr<ProductAdapter> NewPulvoAdapter() {
  return std::make_unique<PulvoAdapter>();
}

}  // namespace tervak::projects
