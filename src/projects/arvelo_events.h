// projects: Arvelo compact events: short JSON arrays that stand for note,
// progression-note and pedal objects, expanded before a document is
// validated and restored when a document is handed back in compact form.
//
// A compact note is [startBeat, durationBeats, midiNote, velocity, chance?,
// id?] (chance 1 when absent; the id only after all five numbers); a compact
// pedal event is [startBeat, durationBeats, value?, id?] (value 127 when
// absent). Both directions work in place on a generic JSON tree.
#ifndef TERVAK_PROJECTS_ARVELO_EVENTS_H_
#define TERVAK_PROJECTS_ARVELO_EVENTS_H_

#include <optional>
#include <string>
#include <string_view>

#include "json/value.h"
#include "projects/adapter.h"

namespace tervak::projects {

struct ArveloExpansion {
  bool expanded = false;  // at least one Pattern held a compact event
  bool ok = true;         // false: a problem was reported; stop
};

// Expands every compact event of every Pattern into its canonical object,
// generating the ids that are not given ("n1", "g1", "ped1", ... skipping
// ids the Pattern already uses). Compact events need document version 11.
// Stops at the first malformed event, reporting it at its exact path.
ArveloExpansion ArveloExpandCompactEvents(json::Value& document, const Report& report);

// Expands the compact events of one Pattern object found at `path`.
bool ArveloExpandPerformance(json::Value& pattern, const std::string& path, const Report& report);

// The quantization grid of a Pattern in beats ("1/4" 1, "1/8" 0.5, "1/16"
// 0.25, "1/32" 0.125); nullopt for "free" or anything else.
std::optional<double> ArveloGrid(const json::Value& pattern);

// Whether a start beat lies off the grid by more than 1e-9 grid units. With
// no grid nothing is off grid.
bool ArveloOffGrid(double start_beat, std::optional<double> grid);

// The compact form of a note or progression note, or nullopt when
// expanding that form would not give back exactly this event.
std::optional<json::Value> ArveloCompactNote(const json::Value& event, std::optional<double> grid);

// The compact form of a pedal event, or nullopt likewise.
std::optional<json::Value> ArveloCompactPedal(const json::Value& event);

// The top-level key that marks a document as an Arvelo one, whose events
// compaction rewrites.
inline constexpr std::string_view kArveloDocumentKey = "pitchSource";

// Replaces, in place, every event of an Arvelo document (one with a
// kArveloDocumentKey key) that can be restored exactly by its compact array.
// Anything else is left as it is.
void CompactArveloEvents(json::Value& document);
// What CompactArveloEvents does to one Section of such a document.
void CompactArveloSection(json::Value& section);

}  // namespace tervak::projects

#endif  // TERVAK_PROJECTS_ARVELO_EVENTS_H_
