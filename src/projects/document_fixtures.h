// projects: small valid Cordane and Pulvo documents for tests, and a
// helper that changes a few members of one.
#ifndef TERVAK_PROJECTS_DOCUMENT_FIXTURES_H_
#define TERVAK_PROJECTS_DOCUMENT_FIXTURES_H_

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/reader.h"
#include "json/value.h"
#include "json/writer.h"
#include "projects/adapter.h"

namespace tervak::projects::fixtures {

// The text that, as a patch member's value, removes the member.
inline constexpr std::string_view kAbsent = "<absent>";

// Applies `patch` (a JSON object) to `base`: objects merge member by
// member, anything else replaces, and kAbsent removes the member.
inline void ApplyPatch(json::Value& base, const json::Value& patch) {
  for (const json::Member& m : patch.members()) {
    if (m.value.is_string() && m.value.as_string() == kAbsent) {
      base.Erase(m.key);
      continue;
    }
    json::Value* existing = base.Find(m.key);
    if (existing != nullptr && existing->is_object() && m.value.is_object()) {
      ApplyPatch(*existing, m.value);
    } else {
      base.Set(m.key, m.value.Clone());
    }
  }
}

inline json::Value Patched(std::string_view base, std::string_view patch) {
  json::Value v = *json::Parse(base);
  ApplyPatch(v, *json::Parse(patch));
  return v;
}

inline std::string Text(const json::Value& v) { return *json::Write(v); }

inline constexpr std::string_view kCordaneSection = R"({
  "name": "Verse",
  "progression": "C G Am F",
  "bass_voicing": "None",
  "body_voicing": "Smooth",
  "shimmer_voicing": "Jazz",
  "arrangement": {
    "bass_legato": false, "body_legato": true, "shimmer_legato": false,
    "bass_octave": -1, "body_octave": 0,
    "bass_add_octave": false, "bass_add_fifth": true,
    "body_add_root": false, "body_add_fifth": false,
    "body_with_shimmer": false, "shimmer_mode": "Off"
  }
})";

inline constexpr std::string_view kPulvoSection = R"({
  "name": "Verse",
  "speed": 2, "humanize": 10, "drift": 0, "chaos": 5,
  "sequence": [{
    "repeatCount": 4,
    "name": "Beat",
    "instruments": {"BD": "x...x...x...x...", "SN": "....x.......x..."}
  }]
})";

// A Cordane section with `patch` applied.
inline json::Value CordaneSectionJSON(std::string_view patch = "{}") {
  return Patched(kCordaneSection, patch);
}

// A Pulvo section with `patch` applied.
inline json::Value PulvoSectionJSON(std::string_view patch = "{}") {
  return Patched(kPulvoSection, patch);
}

// The sections as a vector, each moved in: a braced list would copy them.
template <class... V>
std::vector<json::Value> Sections(V&&... sections) {
  std::vector<json::Value> out;
  out.reserve(sizeof...(sections));
  (out.push_back(json::Value(std::forward<V>(sections))), ...);
  return out;
}

// A document holding the sections, with `patch` applied at the top.
inline std::string Document(std::vector<json::Value> sections, std::string_view patch = "{}") {
  json::Value doc = json::Value::MakeObject();
  doc.Set("activeSectionIndex", 0);
  doc.Set("sectionPlaybackMode", "loopSection");
  doc.Set("sections", json::Value::MakeArray(std::move(sections)));
  ApplyPatch(doc, *json::Parse(patch));
  return Text(doc);
}

inline std::string CordaneDocument(std::string_view section_patch = "{}",
                                   std::string_view patch = "{}") {
  return Document(Sections(CordaneSectionJSON(section_patch)), patch);
}

inline std::string PulvoDocument(std::string_view section_patch = "{}",
                                 std::string_view patch = "{}") {
  return Document(Sections(PulvoSectionJSON(section_patch)), patch);
}

}  // namespace tervak::projects::fixtures

#endif  // TERVAK_PROJECTS_DOCUMENT_FIXTURES_H_
