/*
 * Migrates older Arvelo documents, held as JSON trees, to version 11 and rewrites whole numbers
 * written with a fraction or an exponent as integer texts. ArveloMigrateVersion is the entry
 * point: it refuses versions 8 and 9 and legacy documents with written notes, runs the key checks
 * and defaults of versions 1 to 5, drops the voices and voice ids of versions 1 to 7, and for
 * versions 1 to 7 and 10 folds density and importance into each event's chance before setting the
 * version. Each step reports its first problem through Report and returns false at once, leaving
 * the tree partly changed. Integer canonicalization walks every number of a tree independently of
 * the migration steps.
 */
#include "projects/arvelo_migration.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

#include "base/strings.h"
#include "json/number_text.h"
#include "json/reader.h"
#include "json/writer.h"
#include "projects/arvelo_tree.h"
#include "projects/strict.h"
#include "projects/walk.h"

namespace tervak::projects {
namespace {

using arvelo_tree::Field;
using arvelo_tree::Index;
using arvelo_tree::TopPath;
using json::IsWhole;
using json::NumberOf;

// An integer text this long may not fit a double at all.
constexpr size_t kLongestSafeIntegerText = 300;

// Returns whether the text was rewritten. Examples: "4.0" reads as 4 and becomes "4"; "-2.50e1"
// becomes "-25"; "100.5" is not whole and "1e15" is too large, so both keep their text. A plain
// integer text is never rewritten; only one longer than 300 characters is read, to clear
// all_finite when it gives no double.
bool CanonicalizeNumber(json::Value& v, bool* all_finite) {
  const std::string_view text = v.number_text();
  if (!json::HasFractionOrExponent(text)) {
    if (all_finite != nullptr && text.size() > kLongestSafeIntegerText && !v.ToDouble()) {
      *all_finite = false;
    }
    return false;
  }
  // A shortest plain fraction ends in a digit other than zero: finite and
  // not whole, told without reading it as a double.
  if (json::IsShortestNumberText(text)) return false;
  std::optional<double> d = v.ToDouble();
  if (!d) {
    if (all_finite != nullptr) *all_finite = false;
    return false;
  }
  // Below 1e15 in magnitude every whole double is exact and fits int64, so the cast below loses
  // nothing.
  if (*d != std::trunc(*d) || std::fabs(*d) >= 1e15) return false;
  // to_string of the int64 also turns -0.0 into "0".
  v = json::Value::NumberText(std::to_string(static_cast<int64_t>(*d)));
  return true;
}

// The text of a version for "%.0f" messages; only whole versions 1 to 5
// reach them.
std::string VersionText(double version) { return std::to_string(static_cast<int64_t>(version)); }

// Null-safe, so Find results can be passed without a separate check.
bool IsText(const json::Value* v) { return v != nullptr && v->is_string(); }

// Top-level keys that a version 1 to 5 document may carry.
bool AllowedLegacyTopKey(std::string_view key, double version) {
  static constexpr std::array<std::string_view, 7> kAlways = {
      "version",      "identity",           "midiChannel", "scale",
      "previewChord", "activeSectionIndex", "sections"};
  if (std::find(kAlways.begin(), kAlways.end(), key) != kAlways.end()) {
    return true;
  }
  // A key newer than the document's version is refused; for example pitchSource in a version 1
  // document, or notePlaybackMode in version 3 or 5.
  if (key == "pitchSource") return version >= 2;
  if (key == "sectionPlaybackMode") return version >= 3;
  if (key == "notePlaybackMode") return version == 4;
  return false;
}

// The key checks and removals of versions 1 to 5.
bool MigrateEarlyVersion(json::Value& doc, double version, const Report& report) {
  // Every top-level key is checked before anything changes. The defaults below are set only for
  // versions whose allowed keys cannot include them, so Set never overwrites a given value.
  const std::string v = VersionText(version);
  for (const json::Member& m : doc.members()) {
    if (!AllowedLegacyTopKey(m.key, version)) {
      report(TopPath(m.key), "Field is not allowed in version " + v + " projects.");
      return false;
    }
  }
  if (version == 1) doc.Set("pitchSource", json::Value("chordInput"));
  if (version <= 2) doc.Set("sectionPlaybackMode", json::Value("loopSection"));
  // Version 4 must carry notePlaybackMode with one of two legacy values; it is then dropped, since
  // no later version allows it.
  if (version == 4) {
    const json::Value* mode = doc.Find("notePlaybackMode");
    if (!IsText(mode)) {
      report(TopPath("notePlaybackMode"), "Field is required in version 4 projects.");
      return false;
    }
    if (mode->as_string() != "polyphonic" && mode->as_string() != "arpeggiator") {
      report(TopPath("notePlaybackMode"),
             "Legacy note playback mode must be polyphonic or arpeggiator.");
      return false;
    }
    doc.Erase("notePlaybackMode");
  }
  json::Value* identity = doc.Find("identity");
  // An identity that is absent or not an object is passed on unchecked; otherwise it may hold only
  // name, role and instrument.
  if (identity != nullptr && identity->is_object()) {
    const std::string ipath = TopPath("identity");
    for (const json::Member& m : identity->members()) {
      if (m.key != "name" && m.key != "role" && m.key != "instrument") {
        report(Field(ipath, m.key), "Field is not allowed in version " + v + " projects.");
        return false;
      }
    }
    // role and instrument are each required as text and then removed; a missing role is reported
    // before instrument is looked at, and name stays.
    for (std::string_view key : {"role", "instrument"}) {
      if (!IsText(identity->Find(key))) {
        report(Field(ipath, key), "Field is required as a string in version " + v + " projects.");
        return false;
      }
      identity->Erase(key);
    }
  }
  return true;
}

// Checks one Pattern's voices and collects their ids.
bool CheckLegacyVoices(const json::Value& pattern, const std::string& p, std::vector<int64_t>& ids,
                       const Report& report) {
  // Requires 1 to 8 voice objects holding only id and name, with whole ids 0 to 7 and no repeats,
  // and a name that is not blank after trimming. The ids are appended in voice order so notes can
  // be checked against them.
  const std::string vpath = Field(p, "voices");
  const json::Value* voices = pattern.Find("voices");
  if (voices == nullptr || !voices->is_array()) {
    report(vpath, "Field is required as an array in legacy projects.");
    return false;
  }
  if (voices->items().empty() || voices->items().size() > 8) {
    report(vpath, "Legacy performance must contain 1 to 8 voices.");
    return false;
  }
  for (size_t l = 0; l < voices->items().size(); ++l) {
    const json::Value& voice = voices->items()[l];
    const std::string vp = Index(vpath, l);
    if (!voice.is_object()) {
      report(vp, "Legacy voice must be an object.");
      return false;
    }
    for (const json::Member& m : voice.members()) {
      if (m.key != "id" && m.key != "name") {
        report(Field(vp, m.key), "Field is not allowed in a legacy voice.");
        return false;
      }
    }
    std::optional<double> id = NumberOf(voice.Find("id"));
    if (!id || !IsWhole(*id) || *id < 0 || *id > 7) {
      report(Field(vp, "id"), "Legacy voice id must be an integer between 0 and 7.");
      return false;
    }
    const auto whole = static_cast<int64_t>(*id);
    if (std::find(ids.begin(), ids.end(), whole) != ids.end()) {
      report(Field(vp, "id"), "Legacy voice ids must be unique.");
      return false;
    }
    ids.push_back(whole);
    const json::Value* name = voice.Find("name");
    if (!IsText(name) || base::TrimSpace(name->as_string()).empty()) {
      report(Field(vp, "name"), "Legacy voice name is required.");
      return false;
    }
  }
  return true;
}

// The folded chance of one note: (importance x 0.35 + density) x chance,
// step by step in double precision, clamped to 0..1.
double FoldChance(double importance, double density, double chance) {
  // Separate statements keep the rounding order fixed. Example: importance 0.5, density 0.8,
  // chance 0.5 gives 0.175 + 0.8 = 0.975, then 0.4875; importance 1, density 1, chance 1 gives
  // 1.35, clamped to 1.
  double weight = importance * 0.35;
  weight += density;
  double folded = weight * chance;
  if (folded < 0) folded = 0;
  if (folded > 1) folded = 1;
  return folded;
}

// A required number in 0..1: absent or null is "Field is required.",
// anything else outside the range the given message.
bool TakeUnitNumber(const json::Value& object, std::string_view key, const std::string& path,
                    std::string_view range_message, double* out, const Report& report) {
  // An absent or null value gets the generic message; a value NumberOf cannot read or outside 0..1
  // gets the caller's range message.
  const json::Value* v = object.Find(key);
  if (v == nullptr || v->is_null()) {
    report(path, "Field is required.");
    return false;
  }
  std::optional<double> d = NumberOf(v);
  if (!d || *d < 0 || *d > 1) {
    report(path, range_message);
    return false;
  }
  *out = *d;
  return true;
}

// A missing or non-array list is accepted, and non-object events are skipped. Importance is
// required and erased on every object event, even one whose chance is absent or not a number; that
// event keeps its chance untouched.
bool BakeEvents(json::Value& pattern, const std::string& p, std::string_view list, double density,
                const Report& report) {
  json::Value* events = pattern.Find(list);
  if (events == nullptr || !events->is_array()) return true;
  auto& items = events->items();
  for (size_t k = 0; k < items.size(); ++k) {
    json::Value& event = items[k];
    if (!event.is_object()) continue;
    const std::string e = arvelo_tree::Element(p, list, k);
    double importance = 0;
    if (!TakeUnitNumber(event, "importance", Field(e, "importance"),
                        "Importance must be between 0 and 1.", &importance, report)) {
      return false;
    }
    event.Erase("importance");
    json::Value* chance = event.Find("chance");
    if (chance == nullptr || !chance->is_number()) continue;
    std::optional<double> c = chance->ToDouble();
    if (!c || *c < 0 || *c > 1) {
      report(Field(e, "chance"), "Chance must be between 0 and 1.");
      return false;
    }
    *chance = json::Value::Double(FoldChance(importance, density, *c));
  }
  return true;
}

}  // namespace

bool ArveloCanonicalizeIntegerTree(json::Value& value, bool* all_finite) {
  bool changed = false;
  // The callback returns true to visit every value; `|=` still calls CanonicalizeNumber after a
  // first rewrite, so all numbers are rewritten in one pass.
  WalkValues(value, [&](json::Value& x, size_t) {
    if (x.is_number()) changed |= CanonicalizeNumber(x, all_finite);
    return true;
  });
  return changed;
}

bool ArveloPreparedIntegersCanonical(const PreparedTree& prepared) {
  // Uses the same 300-character bound as CanonicalizeNumber, so no integer text in such a tree
  // reaches the overflow read there.
  return prepared.longest_integer_text <= kLongestSafeIntegerText;
}

std::string ArveloCanonicalizeIntegers(std::string_view document) {
  // Input over kMaxDocumentBytes is returned without parsing; a parse failure, nothing to rewrite,
  // or a failed write also gives back a copy, so callers never see an error.
  if (document.size() > kMaxDocumentBytes) return std::string(document);
  base::Result<json::Value> parsed = json::Parse(document);
  if (!parsed.ok() || !ArveloCanonicalizeIntegerTree(*parsed)) {
    return std::string(document);
  }
  base::Result<std::string> out = json::Write(*parsed);
  if (!out.ok()) return std::string(document);
  return std::move(*out);
}

bool ArveloDropRemovedSwing(json::Value& document) {
  bool removed = false;
  // Erase reports whether the key existed; every Pattern is visited, since the callback always
  // returns true.
  arvelo_tree::ForEachSectionPattern(document, [&](json::Value& pattern, const std::string&) {
    json::Value* modifiers = pattern.Find("modifiers");
    if (modifiers != nullptr && modifiers->is_object()) {
      removed |= modifiers->Erase("swing");
    }
    return true;
  });
  return removed;
}

bool ArveloDropLegacyVoices(json::Value& document, const Report& report) {
  // Section keys progressionSound and scale and the Pattern key progression exist only in version
  // 11, so a legacy document holding them is refused before any voice is removed.
  return arvelo_tree::ForEachSection(document, [&](json::Value& section, const std::string& s) {
    for (std::string_view key : {"progressionSound", "scale"}) {
      if (section.Find(key) != nullptr) {
        report(Field(s, key), "Field requires project version 11.");
        return false;
      }
    }
    return arvelo_tree::ForEachPattern(section, s, [&](json::Value& pattern, const std::string& p) {
      if (pattern.Find("progression") != nullptr) {
        report(Field(p, "progression"), "Field requires project version 11.");
        return false;
      }
      std::vector<int64_t> ids;
      if (!CheckLegacyVoices(pattern, p, ids, report)) return false;
      // Voices are erased only after all of them passed, and the collected ids are then used for
      // this Pattern's notes only.
      pattern.Erase("voices");
      json::Value* notes = pattern.Find("notes");
      if (notes == nullptr || !notes->is_array()) return true;
      for (size_t m = 0; m < notes->items().size(); ++m) {
        json::Value& note = notes->items()[m];
        if (!note.is_object()) continue;
        const std::string vpath = Field(arvelo_tree::Element(p, "notes", m), "voiceId");
        std::optional<double> id = NumberOf(note.Find("voiceId"));
        // The whole-number bound of 2147483647 in magnitude is checked before the int64 cast;
        // anything larger or fractional gets the required-integer message.
        if (!id || !IsWhole(*id) || std::fabs(*id) > 2147483647) {
          report(vpath, "Legacy note voice id is required as an integer.");
          return false;
        }
        if (std::find(ids.begin(), ids.end(), static_cast<int64_t>(*id)) == ids.end()) {
          report(vpath,
                 "Legacy note voice id does not reference a performance "
                 "voice.");
          return false;
        }
        note.Erase("voiceId");
      }
      return true;
    });
  });
}

bool ArveloBakeLegacyProbability(json::Value& document, const Report& report) {
  return arvelo_tree::ForEachSectionPattern(
      document, [&](json::Value& pattern, const std::string& p) {
        // A Pattern without a modifiers object is left as it is, its events' importance included;
        // with one, density is required, removed, and folded into notes before progression,
        // stopping at the first failure.
        json::Value* modifiers = pattern.Find("modifiers");
        if (modifiers == nullptr || !modifiers->is_object()) return true;
        double density = 0;
        if (!TakeUnitNumber(*modifiers, "density", Field(Field(p, "modifiers"), "density"),
                            "Density must be between 0 and 1.", &density, report)) {
          return false;
        }
        modifiers->Erase("density");
        return BakeEvents(pattern, p, "notes", density, report) &&
               BakeEvents(pattern, p, "progression", density, report);
      });
}

// A document that is not an object or has no numeric version is returned ok and unmigrated.
ArveloMigration ArveloMigrateVersion(json::Value& document, const Report& report) {
  ArveloMigration result;
  if (!document.is_object()) return result;
  std::optional<double> version = NumberOf(document.Find("version"));
  if (!version) return result;
  const std::string vpath = TopPath("version");
  if (*version == 8) {
    report(vpath,
           "Version 8 belongs to the experimental Arvelo line branch and is "
           "not supported here. Open it with that branch or export a "
           "supported project.");
    result.ok = false;
    return result;
  }
  if (*version == 9) {
    report(vpath,
           "Version 9 was an unreleased Quillet prototype and is not "
           "supported.");
    result.ok = false;
    return result;
  }
  // Only whole versions 1 to 7 are legacy: 3 is, 7.5 and 11 are not.
  const bool legacy = IsWhole(*version) && *version >= 1 && *version <= 7;
  if (legacy) {
    const json::Value* source = document.Find("pitchSource");
    if (IsText(source) && source->as_string() == "written") {
      report(TopPath("pitchSource"), "Written notes require project version 11.");
      result.ok = false;
      return result;
    }
  }
  // Version 10 skips the voice and early-key steps and only has its probability folded.
  const bool fold = legacy || *version == 10;
  if (legacy && *version <= 5 && !MigrateEarlyVersion(document, *version, report)) {
    result.ok = false;
    return result;
  }
  if (legacy && !ArveloDropLegacyVoices(document, report)) {
    result.ok = false;
    return result;
  }
  if (fold) {
    if (!ArveloBakeLegacyProbability(document, report)) {
      result.ok = false;
      return result;
    }
    document.Set("version", json::Value::Int(kArveloVersion));
    result.migrated = true;
  }
  // Any other version, such as 11 or 7.5, comes back ok and unchanged.
  return result;
}

}  // namespace tervak::projects
