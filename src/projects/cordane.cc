#include "projects/cordane.h"

#include <cmath>

#include "base/strings.h"
#include "json/writer.h"
#include "projects/contracts.h"
#include "projects/numbers.h"
#include "projects/strict.h"
#include "projects/vocabulary.h"

namespace tervak::projects {
namespace {

constexpr double kMinChordDuration = 0.062499999;  // just under 1/16
constexpr double kIntegerTolerance = 0.000001;

bool IsNoteLetter(char c) {
  return (c >= 'A' && c <= 'G') || (c >= 'a' && c <= 'g');
}

// A root or slash-bass note: one letter A-G, optionally "#" or "b".
bool IsNoteName(std::string_view s) {
  if (s.empty() || s.size() > 2 || !IsNoteLetter(s[0])) return false;
  return s.size() == 1 || s[1] == '#' || s[1] == 'b';
}

bool HasOuterSpace(std::string_view s) { return base::TrimSpace(s) != s; }
bool IsBlank(std::string_view s) { return base::TrimSpace(s).empty(); }

std::string Path(std::string_view base, std::string_view key) {
  std::string out(base);
  out += '.';
  out += key;
  return out;
}

// The bar count and, when asked, every token error: one pass over the
// tokens serves both, so a long progression is split once.
struct BarCount {
  std::optional<double> total;
  std::optional<base::Error> failure;
  size_t tokens = 0;
  std::vector<base::Error> token_errors;
};

BarCount CountBars(std::string_view progression, bool collect) {
  BarCount out;
  if (progression.empty()) {
    out.total = 0;
    return out;
  }
  if (progression.size() > kMaxProgressionBytes) {
    out.failure = base::Error("Progression must be " +
                              std::to_string(kMaxProgressionBytes) +
                              " bytes or fewer");
    return out;
  }
  std::vector<std::string_view> tokens = base::Fields(progression);
  out.tokens = tokens.size();
  if (tokens.empty()) {
    out.failure = base::Error("Progression must contain a chord token");
    return out;
  }
  if (tokens.size() > kMaxProgressionTokens) {
    out.failure = base::Error("Progression must contain " +
                              std::to_string(kMaxProgressionTokens) +
                              " chord tokens or fewer");
    return out;
  }
  double total = 0;
  for (std::string_view token : tokens) {
    base::Result<double> d = ValidateCordaneChordToken(token);
    if (!d.ok()) {
      if (!out.failure) out.failure = d.error();
      if (!collect) return out;
      out.token_errors.push_back(std::move(d).error());
      continue;
    }
    if (out.failure) continue;
    total += *d;
    if (!std::isfinite(total)) {
      out.failure = base::Error(
          "Chord durations total exceeds the supported numeric range");
      if (!collect) return out;
    }
  }
  if (!out.failure) out.total = total;
  return out;
}

void AppendKey(std::string& out, std::string_view key) {
  json::AppendQuoted(out, key);
  out += ':';
}

void AppendOptionalBool(std::string& out, const std::optional<bool>& b) {
  if (!b) {
    out += "null";
  } else {
    out += *b ? "true" : "false";
  }
}

void AppendOptionalInt(std::string& out, const std::optional<int64_t>& v) {
  if (!v) {
    out += "null";
  } else {
    AppendInt(out, *v);
  }
}

void AppendArrangement(std::string& out, const CordaneArrangement& a) {
  out += '{';
  AppendKey(out, "bass_legato");
  AppendOptionalBool(out, a.bass_legato);
  out += ',';
  AppendKey(out, "body_legato");
  AppendOptionalBool(out, a.body_legato);
  out += ',';
  AppendKey(out, "shimmer_legato");
  AppendOptionalBool(out, a.shimmer_legato);
  out += ',';
  AppendKey(out, "bass_octave");
  AppendOptionalInt(out, a.bass_octave);
  out += ',';
  AppendKey(out, "body_octave");
  AppendOptionalInt(out, a.body_octave);
  if (a.shimmer_octave) {
    out += ',';
    AppendKey(out, "shimmer_octave");
    AppendInt(out, *a.shimmer_octave);
  }
  out += ',';
  AppendKey(out, "bass_add_octave");
  AppendOptionalBool(out, a.bass_add_octave);
  out += ',';
  AppendKey(out, "bass_add_fifth");
  AppendOptionalBool(out, a.bass_add_fifth);
  out += ',';
  AppendKey(out, "body_add_root");
  AppendOptionalBool(out, a.body_add_root);
  out += ',';
  AppendKey(out, "body_add_fifth");
  AppendOptionalBool(out, a.body_add_fifth);
  out += ',';
  AppendKey(out, "body_with_shimmer");
  AppendOptionalBool(out, a.body_with_shimmer);
  out += ',';
  AppendKey(out, "shimmer_mode");
  json::AppendQuoted(out, a.shimmer_mode);
  out += '}';
}

void AppendSection(std::string& out, const CordaneSection& s) {
  out += '{';
  AppendKey(out, "name");
  json::AppendQuoted(out, s.name);
  out += ',';
  AppendKey(out, "progression");
  json::AppendQuoted(out, s.progression);
  if (s.scale) {
    out += ',';
    AppendKey(out, "scale");
    json::AppendQuoted(out, *s.scale);
  }
  if (s.bpm) {
    out += ',';
    AppendKey(out, "bpm");
    AppendInt(out, *s.bpm);
  }
  out += ',';
  AppendKey(out, "bass_voicing");
  json::AppendQuoted(out, s.bass_voicing);
  out += ',';
  AppendKey(out, "body_voicing");
  json::AppendQuoted(out, s.body_voicing);
  out += ',';
  AppendKey(out, "shimmer_voicing");
  json::AppendQuoted(out, s.shimmer_voicing);
  out += ',';
  AppendKey(out, "arrangement");
  if (s.arrangement) {
    AppendArrangement(out, *s.arrangement);
  } else {
    out += "null";
  }
  out += '}';
}

// The raw value of the last top-level key that names the section list, as
// an ordinary (case-insensitive) reading would take it.
const json::Value* RawSections(const json::Value& root) {
  const json::Value* found = nullptr;
  for (const json::Member& m : root.members()) {
    if (base::EqualFold(m.key, "sections")) found = &m.value;
  }
  return found;
}

// A section whose progression key is missing or null decodes as the empty
// progression, which is valid; the plugin needs the key itself.
void ReportMissingProgressions(const json::Value& root, const Report& report) {
  const json::Value* sections = RawSections(root);
  if (sections == nullptr || !sections->is_array()) return;
  for (size_t i = 0; i < sections->items().size(); ++i) {
    const json::Value& section = sections->items()[i];
    const json::Value* progression =
        section.is_object() ? section.Find("progression") : nullptr;
    if (progression == nullptr || progression->is_null()) {
      report(json::IndexPath("cordane.sections", i) + ".progression",
             "Progression must be a string; use an empty string for an empty "
             "section.");
    }
  }
}

class CordaneAdapter : public ProductAdapter {
 public:
  GenerationContract GenerationContractOf() const override {
    return CordaneGenerationContract();
  }
  std::string_view ProductName() const override { return "Cordane"; }
  std::optional<std::string> ValidateAndNormalizeJSON(
      std::string_view document, const Report& report) const override {
    CordaneProject project;
    std::optional<json::Value> root = DecodeStrictProject(
        document, {"activeSectionIndex", "sections"}, &project, report,
        "cordane");
    if (!root) return std::nullopt;
    ReportMissingProgressions(*root, report);
    if (project.section_playback_mode.empty()) {
      project.section_playback_mode = "loopSection";
    }
    ValidateCordaneProject(project, report);
    return EncodeCordaneProject(project);
  }
};

}  // namespace

base::Status DecodeInto(const json::Value& v, const json::DecodeOptions& o,
                        const std::string& path, CordaneArrangement* out) {
  return json::DecodeObject(v, o, path,
                            {{"bass_legato", &out->bass_legato},
                             {"body_legato", &out->body_legato},
                             {"shimmer_legato", &out->shimmer_legato},
                             {"bass_octave", &out->bass_octave},
                             {"body_octave", &out->body_octave},
                             {"shimmer_octave", &out->shimmer_octave},
                             {"bass_add_octave", &out->bass_add_octave},
                             {"bass_add_fifth", &out->bass_add_fifth},
                             {"body_add_root", &out->body_add_root},
                             {"body_add_fifth", &out->body_add_fifth},
                             {"body_with_shimmer", &out->body_with_shimmer},
                             {"shimmer_mode", &out->shimmer_mode}});
}

base::Status DecodeInto(const json::Value& v, const json::DecodeOptions& o,
                        const std::string& path, CordaneSection* out) {
  return json::DecodeObject(v, o, path,
                            {{"name", &out->name},
                             {"progression", &out->progression},
                             {"scale", &out->scale},
                             {"bpm", &out->bpm},
                             {"bass_voicing", &out->bass_voicing},
                             {"body_voicing", &out->body_voicing},
                             {"shimmer_voicing", &out->shimmer_voicing},
                             {"arrangement", &out->arrangement}});
}

base::Status DecodeInto(const json::Value& v, const json::DecodeOptions& o,
                        const std::string& path, CordaneProject* out) {
  return json::DecodeObject(
      v, o, path,
      {{"activeSectionIndex", &out->active_section_index},
       {"sectionPlaybackMode", &out->section_playback_mode},
       {"scale", &out->scale},
       {"sections", &out->sections}});
}

std::string EncodeCordaneProject(const CordaneProject& p) {
  std::string out;
  size_t estimate = 128;
  if (p.sections) {
    for (const CordaneSection& s : *p.sections) {
      estimate += 512 + s.name.size() + s.progression.size();
    }
  }
  out.reserve(estimate);
  out += '{';
  AppendKey(out, "activeSectionIndex");
  AppendInt(out, p.active_section_index);
  out += ',';
  AppendKey(out, "sectionPlaybackMode");
  json::AppendQuoted(out, p.section_playback_mode);
  if (p.scale) {
    out += ',';
    AppendKey(out, "scale");
    json::AppendQuoted(out, *p.scale);
  }
  out += ',';
  AppendKey(out, "sections");
  if (!p.sections) {
    out += "null";
  } else {
    out += '[';
    for (size_t i = 0; i < p.sections->size(); ++i) {
      if (i > 0) out += ',';
      AppendSection(out, (*p.sections)[i]);
    }
    out += ']';
  }
  out += '}';
  return out;
}

base::Status ValidateCordaneScale(std::string_view scale) {
  if (HasOuterSpace(scale)) {
    return base::Error("Scale must not contain leading or trailing whitespace.");
  }
  const size_t space = scale.find(' ');
  if (space == std::string_view::npos) {
    return base::Error(
        "Scale must contain a root note followed by a recognized scale name.");
  }
  std::string_view root = scale.substr(0, space);
  std::string_view name = scale.substr(space + 1);
  if (!name.empty() && name[0] == ' ') {
    return base::Error(
        "Scale must use one space between the root note and scale name.");
  }
  if (!IsNoteName(root)) {
    return base::Error("Scale root note " + base::Quote(root) +
                       " is invalid.");
  }
  if (!IsCordaneScaleName(name)) {
    return base::Error("Scale name " + base::Quote(name) +
                       " is not recognized by Cordane.");
  }
  return base::Ok();
}

void ValidateCordaneOptionalScale(std::string_view path,
                                  const std::optional<std::string>& scale,
                                  const Report& report) {
  if (!scale) return;
  if (scale->empty()) {
    report(path, "Scale must be non-empty when provided.");
    return;
  }
  if (scale->size() > kMaxScaleBytes) {
    report(path, "Scale must be " + std::to_string(kMaxScaleBytes) +
                     " bytes or fewer.");
    return;
  }
  if (base::Status st = ValidateCordaneScale(*scale); !st.ok()) {
    report(path, st.error().text());
  }
}

base::Status ValidateCordaneChordSymbol(std::string_view symbol) {
  if (symbol.empty()) return base::Error("has no chord symbol");
  if (!IsNoteLetter(symbol[0])) return base::Error("has an invalid root note");
  size_t root = 1;
  if (symbol.size() > 1 && (symbol[1] == '#' || symbol[1] == 'b')) root = 2;
  std::string_view quality = symbol.substr(root);
  // Whole qualities first, so "6/9" is never read as a slash chord.
  if (IsCordaneChordQuality(quality)) return base::Ok();
  const size_t slash = quality.rfind('/');
  if (slash == std::string_view::npos) {
    return base::Error("uses unsupported chord quality " +
                       base::Quote(quality));
  }
  std::string_view head = quality.substr(0, slash);
  std::string_view bass = quality.substr(slash + 1);
  if (!IsCordaneChordQuality(head)) {
    return base::Error("uses unsupported chord quality " + base::Quote(head));
  }
  if (!IsNoteName(bass)) {
    return base::Error("has invalid slash-bass note " + base::Quote(bass));
  }
  return base::Ok();
}

base::Result<double> ValidateCordaneChordToken(std::string_view token) {
  const size_t colon = token.find(':');
  double duration = 1;
  std::string_view symbol = token;
  if (colon != std::string_view::npos) {
    if (token.find(':', colon + 1) != std::string_view::npos) {
      return base::Error("Chord token " + base::Quote(token) +
                         " contains more than one duration separator");
    }
    std::string_view text = token.substr(colon + 1);
    if (text.empty()) {
      return base::Error("Chord token " + base::Quote(token) +
                         " has no duration after ':'");
    }
    std::optional<double> d = ParseFloat(text);
    if (!d || !std::isfinite(*d) || *d <= 0) {
      return base::Error("Chord token " + base::Quote(token) +
                         " has an invalid duration");
    }
    if (*d < kMinChordDuration) {
      return base::Error(
          "Chord token " + base::Quote(token) +
          " is shorter than the minimum duration of 0.0625 bar (1/16)");
    }
    duration = *d;
    symbol = token.substr(0, colon);
  }
  if (symbol == "R" || symbol == "r") return duration;
  if (base::Status st = ValidateCordaneChordSymbol(symbol); !st.ok()) {
    return base::Error("Chord token " + base::Quote(token) + " " +
                       st.error().text());
  }
  return duration;
}

base::Result<double> ProgressionBarCountChecked(std::string_view progression) {
  BarCount count = CountBars(progression, false);
  if (count.failure) return *count.failure;
  return *count.total;
}

double ProgressionBarCount(std::string_view progression) {
  BarCount count = CountBars(progression, false);
  return count.total.value_or(0);
}

std::vector<base::Error> CordaneChordTokenErrors(std::string_view progression) {
  std::vector<std::string_view> tokens = base::Fields(progression);
  std::vector<base::Error> out;
  if (tokens.size() > kMaxProgressionTokens) return out;
  for (std::string_view token : tokens) {
    base::Result<double> d = ValidateCordaneChordToken(token);
    if (!d.ok()) out.push_back(std::move(d).error());
  }
  return out;
}

void ValidateCordaneProject(const CordaneProject& project,
                            const Report& report) {
  if (project.section_playback_mode != "loopSection" &&
      project.section_playback_mode != "advanceSections") {
    report("cordane.sectionPlaybackMode",
           "Section playback mode must be loopSection or advanceSections.");
  }
  ValidateCordaneOptionalScale("cordane.scale", project.scale, report);
  const size_t count = project.sections ? project.sections->size() : 0;
  if (count == 0 || count > kMaxCordaneSections) {
    report("cordane.sections", "Cordane must contain 1 to " +
                                   std::to_string(kMaxCordaneSections) +
                                   " sections.");
  }
  if (count > 0 && (project.active_section_index < 0 ||
                    static_cast<uint64_t>(project.active_section_index) >=
                        count)) {
    report("cordane.activeSectionIndex",
           "Active section index is outside the section array.");
  }
  for (size_t i = 0; i < count; ++i) {
    const CordaneSection& section = (*project.sections)[i];
    const std::string path = json::IndexPath("cordane.sections", i);
    ValidateCordaneSection(path, section, report);
    if (IsBlank(section.progression) ||
        section.progression.size() > kMaxProgressionBytes) {
      continue;
    }
    const std::string at = path + ".progression";
    BarCount bars = CountBars(section.progression, true);
    if (bars.failure) {
      if (bars.tokens <= kMaxProgressionTokens && !bars.token_errors.empty()) {
        for (const base::Error& e : bars.token_errors) report(at, e.text());
      } else {
        report(at, bars.failure->text());
      }
      continue;
    }
    if (std::fabs(*bars.total - std::nearbyint(*bars.total)) >
        kIntegerTolerance) {
      report(at, "Chord durations must total an integer number of bars.");
    }
  }
}

void ValidateCordaneSection(std::string_view path,
                            const CordaneSection& section,
                            const Report& report) {
  const std::string name_path = Path(path, "name");
  if (IsBlank(section.name)) report(name_path, "Section name is required.");
  if (HasOuterSpace(section.name)) {
    report(name_path,
           "Section name must not contain leading or trailing whitespace.");
  }
  if (section.name.size() > kMaxSectionNameBytes) {
    report(name_path, "Section name must be " +
                          std::to_string(kMaxSectionNameBytes) +
                          " bytes or fewer.");
  }
  const std::string progression_path = Path(path, "progression");
  if (HasOuterSpace(section.progression)) {
    report(progression_path,
           "Progression must not contain leading or trailing whitespace.");
  }
  if (section.progression.size() > kMaxProgressionBytes) {
    report(progression_path, "Progression must be " +
                                 std::to_string(kMaxProgressionBytes) +
                                 " bytes or fewer.");
  }
  ValidateCordaneOptionalScale(Path(path, "scale"), section.scale, report);
  const std::pair<std::string_view, const std::string*> voicings[] = {
      {"bass_voicing", &section.bass_voicing},
      {"body_voicing", &section.body_voicing},
      {"shimmer_voicing", &section.shimmer_voicing}};
  for (const auto& [key, value] : voicings) {
    if (!IsCordaneVoicing(*value)) {
      report(Path(path, key),
             "Voicing must be None, First Inversion, Smooth, Pianist, "
             "Guitarist, Bassist, or Jazz.");
    }
  }
  if (section.bpm && (*section.bpm < 1 || *section.bpm > 999)) {
    report(Path(path, "bpm"), "BPM must be between 1 and 999 when provided.");
  }
  if (!section.arrangement) {
    report(Path(path, "arrangement"), "Arrangement is required.");
    return;
  }
  const CordaneArrangement& a = *section.arrangement;
  const std::string arrangement = Path(path, "arrangement");
  const std::pair<std::string_view, const std::optional<bool>*> flags[] = {
      {"bass_legato", &a.bass_legato},
      {"body_legato", &a.body_legato},
      {"shimmer_legato", &a.shimmer_legato},
      {"bass_add_octave", &a.bass_add_octave},
      {"bass_add_fifth", &a.bass_add_fifth},
      {"body_add_root", &a.body_add_root},
      {"body_add_fifth", &a.body_add_fifth},
      {"body_with_shimmer", &a.body_with_shimmer}};
  for (const auto& [key, value] : flags) {
    if (!value->has_value()) report(Path(arrangement, key), "Field is required.");
  }
  auto octave = [&](std::string_view key, const std::optional<int64_t>& v,
                    bool required, std::string_view message) {
    if (!v) {
      if (required) report(Path(arrangement, key), "Field is required.");
      return;
    }
    if (*v < -4 || *v > 4) report(Path(arrangement, key), message);
  };
  octave("bass_octave", a.bass_octave, true,
         "Bass octave must be between -4 and 4.");
  octave("body_octave", a.body_octave, true,
         "Body octave must be between -4 and 4.");
  octave("shimmer_octave", a.shimmer_octave, false,
         "Shimmer octave must be between -4 and 4.");
  if (!IsCordaneShimmerMode(a.shimmer_mode)) {
    report(Path(arrangement, "shimmer_mode"),
           "Shimmer mode must be Off, Top, Color, or Halo.");
  }
  if (a.shimmer_mode == "Off" && a.shimmer_octave) {
    report(Path(arrangement, "shimmer_octave"),
           "Omit shimmer octave when shimmer mode is Off.");
  }
  if (a.shimmer_mode != "Off" && !a.shimmer_octave) {
    report(Path(arrangement, "shimmer_octave"),
           "Shimmer octave is required when shimmer mode is enabled.");
  }
}

std::unique_ptr<ProductAdapter> NewCordaneAdapter() {
  return std::make_unique<CordaneAdapter>();
}

}  // namespace tervak::projects
