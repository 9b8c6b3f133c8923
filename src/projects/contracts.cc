/*
 * Builds the generation contracts for the Cordane, Pulvo and Arvelo project formats. Each contract
 * has a prose model summary and a schema sketch whose leaf values are readable type or range
 * hints. It also carries an ordered list of authoring rules, optional details, lists of allowed
 * words and a complete example document. Small helpers in the anonymous namespace assemble
 * json::Value objects and arrays by cloning their inputs, and pull word lists from the vocabulary
 * module so the hints and allowed values stay in step with it. The three GenerationContract
 * builders each fill one struct from their schema, rules, example and allowed-values helpers, and
 * GenerationContractJSON turns any such struct into one JSON object. Apart from constant tables,
 * every call builds fresh values, so no call order is needed.
 */
#include "projects/contracts.h"

#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/strings.h"
#include "projects/vocabulary.h"

namespace tervak::projects {
namespace {

using json::Value;

// A generic JSON object from (key, value) pairs; written with sorted keys,
// like every map of a contract.
Value Object(std::initializer_list<std::pair<const char*, Value>> members) {
  // With keys written sorted, the order in which callers list members never changes the written
  // object. Nothing here checks for a key listed twice.
  Value v = Value::MakeObject();
  // Elements of a std::initializer_list are only reachable as const, so each value is copied with
  // Clone rather than moved. A member that a caller passes with std::move is therefore moved once
  // into the pair and cloned once more here.
  for (const auto& [key, value] : members) v.Append(key, value.Clone());
  return v;
}

// Turns any iterable of string-like words into a JSON array of strings, in iteration order. The
// words may be const char*, std::string or anything else a std::string can be built from. An empty
// range gives an empty array. It serves both the vocabulary lists and the rules and details
// vectors of a contract.
template <class Strings>
Value StringArray(const Strings& words) {
  Value v = Value::MakeArray();
  for (const auto& w : words) v.Push(Value(std::string(w)));
  return v;
}

// Array counterpart of Object: each listed Value is cloned for the same const-access reason. The
// copies are gathered in a vector reserved to the exact count, and the vector is then moved into
// MakeArray. The schema sketches pass one element to show the shape of an array item, not a
// required count.
Value List(std::initializer_list<Value> items) {
  std::vector<Value> out;
  out.reserve(items.size());
  for (const Value& item : items) out.push_back(item.Clone());
  return Value::MakeArray(std::move(out));
}

// "a|b|c" from a vocabulary list, so schema hints name exactly the words the
// validators accept.
template <class Strings>
std::string Alternatives(const Strings& words) {
  // The separator goes before a word only when the output is already non-empty. So one word gives
  // just that word, and an empty list gives an empty string. An empty first word also suppresses
  // the next separator: {"", "b"} yields "b", not "|b".
  std::string out;
  for (const auto& w : words) {
    if (!out.empty()) out += '|';
    out += w;
  }
  return out;
}

// One shared detail text, placed in the details of both the Cordane and the Pulvo contract. Arvelo
// supplies its own details list instead.
const char kSectionAutomationDetail[] =
    "Section automation exposes every section plus Auto-Advance. A named "
    "section switches immediately and repeats; Auto-Advance finishes the "
    "current section before continuing in order.";

// Allowed-values list of the two playback modes, used by all three contracts. The schema sketches
// spell the same two words as the literal hint loopSection|advanceSections, so adding a mode means
// changing both places.
Value SectionPlaybackModes() { return List({"loopSection", "advanceSections"}); }

// ---------------------------------------------------------------- Cordane

Value CordaneSchema() {
  // One hint string shared by the three *_voicing fields of a section; each field gets its own
  // Value built from it.
  const std::string voicing = "voicing name";
  // Joined from the same vocabulary list that allowed_values.shimmerModes exposes, so the hint and
  // the allowed list cannot drift apart.
  const std::string shimmer_modes = Alternatives(CordaneShimmerModes());
  // Leaf values are hints, not defaults: booleans appear as the word boolean and octaves as the
  // range -4..4. String literals become Values through the pair's Value member. The shimmer_octave
  // hint tells authors to leave the key out when the mode is Off.
  Value arrangement = Object({
      {"bass_legato", "boolean"},
      {"body_legato", "boolean"},
      {"shimmer_legato", "boolean"},
      {"bass_octave", "-4..4"},
      {"body_octave", "-4..4"},
      {"shimmer_octave", "-4..4; omit for Off"},
      {"bass_add_octave", "boolean"},
      {"bass_add_fifth", "boolean"},
      {"body_add_root", "boolean"},
      {"body_add_fifth", "boolean"},
      {"body_with_shimmer", "boolean"},
      {"shimmer_mode", Value(shimmer_modes)},
  });
  // The progression hint fixes the token grammar: a chord token, an optional /Bass, then an
  // optional :bars. The floor 0.0625 equals 1/16 bar, and a token without a duration counts as one
  // bar. arrangement is moved into its pair and then cloned again by Object.
  Value section = Object({
      {"name", "string"},
      {"progression",
       "space-separated RootQuality[/Bass][:bars] tokens; decimal bar "
       "durations of at least 0.0625 (1/16 bar) such as :0.25, :0.5, and :2; "
       "default 1; empty string preserves an empty section with zero bars"},
      {"scale",
       "root note plus recognized scale; sharps preferred; with a top-level "
       "scale, present only when this Section has its own scale"},
      {"bpm", "integer suggestion"},
      {"bass_voicing", Value(voicing)},
      {"body_voicing", Value(voicing)},
      {"shimmer_voicing", Value(voicing)},
      {"arrangement", std::move(arrangement)},
  });
  // Top-level sketch. scale here is the optional song scale, and sections holds one sample section
  // only to show the item shape.
  return Object({
      {"activeSectionIndex", "integer index into sections"},
      {"sectionPlaybackMode", "loopSection|advanceSections"},
      {"scale",
       "optional song scale; root note plus recognized scale, same format as "
       "a Section scale"},
      {"sections", List({std::move(section)})},
  });
}

// Plain prose sentences in a fixed order. GenerationContractJSON writes them, in the same order,
// as the rules array through StringArray.
std::vector<std::string> CordaneRules() {
  return {
      "Apply the top-level compositionProcess before rendering complete "
      "Cordane JSON.",
      "A section holds the complete harmony of one reusable musical state. "
      "Develop the harmony inside the section instead of concatenating "
      "unrelated song parts into it.",
      "Write expressive harmonic rhythm: use fractional durations such as "
      ":0.25 and :0.5 for anticipations and re-attacks, contrast short "
      "changes with longer holds, and voice-lead through inversions, slash "
      "basses, and voicings.",
      "Give the harmony an identity through its bass line, upper-voice "
      "contour, modal colour, tension, and cadence. Smooth minimizes jumps "
      "but guarantees no melody. Add no complexity by quota, and invent no "
      "chord qualities or note-control fields.",
      "Make written chord colours audible: sevenths and extensions are "
      "colour tones that shimmer_mode Off does not fold into Body. Set "
      "body_with_shimmer true to keep them in Body, or route them to Color "
      "or Halo; keep it false with Off only when a reduction to core chord "
      "tones is wanted. Preserve existing choices, and check the actual MIDI "
      "voicing before claiming a contour.",
      "Bass, Body, and the optional Shimmer are orchestration lanes: shape "
      "each with legato or re-attacks, octaves, added tones, and Shimmer "
      "colour.",
      "Give separate destination-instrument timbre ideas for Bass and Body, "
      "and for Shimmer only when its mode is not Off, without claiming that "
      "Cordane controls the receiving instrument.",
      "Keep shimmer_mode Off by default; enable Top, Color, or Halo only for "
      "a musical purpose, and remove optional doubling when the music needs "
      "space.",
      "Do not insert R to make mixing space or to mute a section; reserve it "
      "for a requested harmonic rest. The JSON cannot disable Bass or Body "
      "per section.",
      "Follow the user's requested role: Cordane may carry foundational "
      "harmony, bass motion, or colour, but it does not automatically own "
      "the harmony when other Tervak instruments are present.",
      "Name, progression, bass_voicing, body_voicing, shimmer_voicing, and "
      "the complete arrangement object are required in every section; scale "
      "and bpm are optional.",
      "The optional top-level scale is the song scale, written like a "
      "Section scale. With it, a Section scale marks a section that has its "
      "own scale; without it (older documents), the most common Section "
      "scale becomes the song scale. The plugin exports the top-level scale "
      "only when some section has its own scale. Preserve both on unrelated "
      "edits. Patch paths must exist, so add or remove a Section scale by "
      "replacing the whole section, and the top-level scale with a complete "
      "write.",
      "An empty section uses progression as an explicit empty string, with "
      "no chords and zero bars. Preserve it without inventing harmony or a "
      "timed rest. Missing, null, and whitespace-only progressions are "
      "invalid. Empty sections cannot satisfy Cordane/Pulvo duration parity.",
      "Put an optional slash bass before an optional duration: Cmaj7/E:0.5. "
      "Durations are decimal bars of at least 0.0625 (1/16 bar) and default "
      "to 1. R is a rest.",
      "Do not invent output selection, MIDI export, MIDI channel, or "
      "device-routing fields.",
      "Use shimmer_octave only when shimmer_mode is Top, Color, or Halo.",
  };
}

// Example document with a single section. Its progression totals 0.5 + 0.25 + 0.25 + 1 + 1 + 1 = 4
// bars. PulvoExample also plays four bars (A - Pulse three times plus B once), so the two examples
// satisfy the duration-parity rule together.
Value CordaneExample() {
  // shimmer_mode is Off, so shimmer_octave is left out as the schema hint asks. body_with_shimmer
  // true keeps the written sevenths in Body, as the rules describe for Off.
  Value arrangement = Object({
      {"bass_legato", false},
      {"body_legato", false},
      {"shimmer_legato", true},
      {"bass_octave", 0},
      {"body_octave", 0},
      {"bass_add_octave", false},
      {"bass_add_fifth", false},
      {"body_add_root", true},
      {"body_add_fifth", true},
      {"body_with_shimmer", true},
      {"shimmer_mode", "Off"},
  });
  // scale and bpm are optional and left out. All three voicings and the full arrangement are
  // present because the rules require them in every section.
  Value section = Object({
      {"name", "A - Main"},
      {"progression", "Dm7:0.5 Bbmaj7:0.25 Dm7:0.25 Bbmaj7:1 Gm7:1 A7:1"},
      {"bass_voicing", "Smooth"},
      {"body_voicing", "Smooth"},
      {"shimmer_voicing", "Smooth"},
      {"arrangement", std::move(arrangement)},
  });
  // No top-level scale is written, which the schema permits. activeSectionIndex 0 points at the
  // only section.
  return Object({
      {"activeSectionIndex", 0},
      {"sectionPlaybackMode", "loopSection"},
      {"sections", List({std::move(section)})},
  });
}

// ------------------------------------------------------------------ Pulvo

Value PulvoSchema() {
  // Every Pulvo lane name joined with '|', taken from the vocabulary module.
  const std::string lanes = Alternatives(PulvoLanes());
  // The same hint serves Pattern and Section repeatCount, since both count total passes, so 1
  // means play once.
  const std::string repeat = "optional integer 1..8 total passes; default 1";
  // Both probabilities and instruments get a single placeholder member whose key is the whole
  // joined lane list, not one member per lane. This signals that any lane name may appear as a key
  // with the described value.
  Value probabilities = Value::MakeObject();
  probabilities.Append(lanes,
                       "optional array of 16 integer percentages, 0..100 in "
                       "steps of 5; default 100");
  Value instruments = Value::MakeObject();
  instruments.Append(lanes, "exactly 16 step tokens");
  // A Pattern sketch carries no speed or feel controls; those live one level up on the section.
  Value pattern = Object({
      {"repeatCount", Value(repeat)},
      {"name", "string"},
      {"probabilities", std::move(probabilities)},
      {"instruments", std::move(instruments)},
  });
  // Section-level controls. The speed hint 0..4 matches the five keys "0" to "4" of
  // allowed_values.speed in PulvoGenerationContract.
  Value section = Object({
      {"repeatCount", Value(repeat)},
      {"name", "string"},
      {"speed", "0..4"},
      {"humanize", "0..100"},
      {"drift", "0..100"},
      {"chaos", "0..100"},
      {"sequence", List({std::move(pattern)})},
  });
  // The Pulvo top level has no song scale, unlike the Cordane and Arvelo sketches.
  return Object({
      {"activeSectionIndex", "integer index into sections"},
      {"sectionPlaybackMode", "loopSection|advanceSections"},
      {"sections", List({std::move(section)})},
  });
}

// Prose rules in order. Applied to PulvoExample, the played-bars formula gives a Section
// repeatCount of 1 times (3 + 1) Pattern passes = 4 bars, not the two stored patterns.
std::vector<std::string> PulvoRules() {
  return {
      "Apply the top-level compositionProcess before rendering complete "
      "Pulvo JSON.",
      "The Pulvo UI calls the section-local row Patterns. It builds a chain "
      "played left to right, including each Pattern's repeats: A x3 then B "
      "plays A A A B. This row maps to sections[].sequence; top-level "
      "Sections organize the larger arrangement.",
      "A section stores one reusable groove state; its sequence holds the "
      "ordered one-bar patterns of that state, not concatenated song parts.",
      "Speed is a musical choice independent of the host tempo: 0 is 1/8, 1 "
      "is 1/8T, 2 is the neutral 1/16 rate, 3 is 1/16T, and 4 is 1/32. At a "
      "low tempo use 3 or 4 for fast, nervous, or dense grooves instead of "
      "raising the user's tempo.",
      "Section speed sets the rate of the whole groove; ratchets make local "
      "subdivisions, rolls, bursts, and fills.",
      "Shape grooves with related pattern chains, deliberately chosen calm, "
      "normal, and accent velocities, and purposeful humanize, drift, chaos, "
      "and section contrast.",
      "Establish the groove's anchor and rhythmic cell first. Choose kick "
      "and snare relationships for the style, coordinate with the bass and "
      "the harmonic rhythm, and give hats and percussion complementary "
      "accents. Lane labels do not establish the receiving kit's sounds.",
      "Develop the groove through pickups, omissions, accent shifts, and "
      "turnarounds, and let fills lead into the next phrase. Author "
      "placement and velocities first; humanize, drift, chaos, "
      "probabilities, and ratchets serve the style. Check the loop from the "
      "last pattern back to the first. MIDI export ignores chance.",
      "For each lane with hits, suggest a sound character without assuming "
      "a particular sample or device; mark silent sections as silent "
      "instead of giving them timbres.",
      "Each sequence item is one complete one-bar pattern object with "
      "optional repeatCount (integer 1..8 total passes, default 1). Use A x "
      "3, B for A A A B without duplicating A. Section repeatCount repeats "
      "the complete chain: (A x 3, B) x 2 plays eight bars. Continuous "
      "loopSection mode remains separate.",
      "Optional probabilities map existing instrument rows to exactly 16 "
      "integer percentages from 0 to 100 in steps of 5; rows without "
      "probabilities play at 100. Chance never turns a rest into a hit. One "
      "reproducible decision per occurrence of a step decides all of its "
      "ratchets and note layers together. MIDI export plays every enabled "
      "step and ignores chance.",
      "Step tokens are ., x, g, a, 2 through 9, or a bracket ratchet such as "
      "[x.x]. A bracket group counts as one step and may contain at most "
      "nine sub-hits.",
      "Omit instrument rows that contain no hits. The exception is a "
      "deliberately silent pattern: keep exactly one all-rest row such as "
      "BD: ................ so the required pattern remains valid.",
      "To keep Pulvo silent for an entire section, use a silent pattern "
      "with repeatCount up to 8; combine slots or section passes for longer "
      "silence. When paired with Cordane, its total chord-duration bars must "
      "match Pulvo played bars: Section repeatCount times the sum of Pattern "
      "repeatCount, not stored sequence length.",
      "Do not include clock_divisions, note_layers, note_mappings, MIDI "
      "channels, device profiles, or output routing in musical project "
      "JSON. Use the separate Pulvo output-profile tools for supported "
      "device-note and channel mappings.",
  };
}

// Builds one example Pattern with only BD, SN and CH rows. Each row string is sixteen
// single-character step tokens. The row strings are taken as given, with no length check here.
Value PulvoPattern(const char* name, std::optional<int> repeat_count, const char* bd,
                   const char* sn, const char* ch) {
  Value pattern = Value::MakeObject();
  // repeatCount is written only when a value is present, so std::nullopt leaves the key out and
  // the one-pass default applies. Appending it before name has no effect on key order, since
  // MakeObject writes keys sorted.
  if (repeat_count) pattern.Append("repeatCount", *repeat_count);
  pattern.Append("name", name);
  pattern.Append("instruments", Object({{"BD", bd}, {"SN", sn}, {"CH", ch}}));
  return pattern;
}

// One section whose chain plays A - Pulse three times and B - Turnaround once: A A A B, four bars.
// speed 2 is the neutral 1/16 rate.
Value PulvoExample() {
  // 3 is passed as an int and converts to std::optional<int>; std::nullopt for B omits its
  // repeatCount.
  Value section = Object({
      {"name", "A - Main"},
      {"speed", 2},
      {"humanize", 8},
      {"drift", 3},
      {"chaos", 0},
      {"sequence", List({PulvoPattern("A - Pulse", 3, "a...x...x...x...", "....a.......a...",
                                      "x.g.x.g.x.g.x.g."),
                         PulvoPattern("B - Turnaround", std::nullopt, "a.....x.x.......",
                                      "....a.......x.g.", "x.g.x.g.x.g.....")})},
  });
  // Same top-level layout as the Cordane example: loopSection mode with the single section
  // selected.
  return Object({
      {"activeSectionIndex", 0},
      {"sectionPlaybackMode", "loopSection"},
      {"sections", List({std::move(section)})},
  });
}

// ----------------------------------------------------------------- Arvelo

// The sketch of one Pattern (an element of sections[].sequence).
Value ArveloPerformanceContractSchema() {
  // target decides the pitch. Under a written pitchSource, basis must be fixed and fixedMidiNote
  // is the played note. index and chromaticOffset are still listed fields, so they stay present.
  Value target = Object({
      {"basis", "chord|scale|input|fixed"},
      {"index", "-32..32"},
      {"fixedMidiNote", "0..127"},
      {"chromaticOffset", "-2..2"},
  });
  // The octave is counted from MIDI 48 plus the scale root. With root 0 and Major, degree 2 at
  // octave 1 gives 48 + 12 + 4 = 64, the fixedMidiNote that ArveloExample pairs with it.
  Value scale_position = Object({
      {"degree", "optional object; zero-based 0..degreeCount-1"},
      {"degreeCount", "1..12 source scale size"},
      {"octave",
       "-12..12 relative to MIDI 48 + the root of the Section's effective "
       "scale, before Pattern register"},
  });
  // One note object. Progression notes reuse this exact shape, and ids must be unique across
  // notes, progression and pedal together.
  Value note = Object({
      {"id",
       "string unique across notes, progression and pedal of the "
       "Pattern"},
      {"startBeat", "inside performance"},
      {"durationBeats", "positive"},
      {"velocity", "1..127"},
      {"chance", "0..1; the note's only playback probability"},
      {"octave", "-4..4"},
      {"target", std::move(target)},
      {"scalePosition", std::move(scale_position)},
      {"freeTiming",
       "optional boolean; default false; true bypasses start quantization "
       "for authored strum, swing and triplet offsets"},
      {"hold",
       "optional boolean; default false; true keeps a pad that sounds from "
       "the Section's first beat to its end sounding while the Section "
       "loops, and into the next Section when it holds the same pitch; any "
       "other note plays normally"},
  });
  // Pedal events drive the sustain controller; value is its 0..127 level over the event span.
  Value pedal = Object({
      {"id", "unique string"},
      {"startBeat", "inside performance"},
      {"durationBeats", "positive"},
      {"value", "0..127"},
  });
  Value modifiers = Object({
      {"registerOffset", "-3..3"},
      {"spread",
       "0..1; reserved compatibility metadata, no rendered effect; use 0 for "
       "new material"},
      {"humanize", "0..1; the same timing offsets on every pass"},
      {"variationSeed", "integer 0..2147483647"},
      {"drift",
       "optional number 0..1; default 0 and omitted at 0; timing and touch "
       "that change a little on every loop (at 1: up to \u00b10.03 beat, "
       "\u00b115 ms at 120 BPM, and \u00b115 % velocity)"},
  });
  // Returned as one sequence item and nested by ArveloSchema. The lengthBeats range (0,256]
  // excludes 0 and includes 256.
  return Object({
      {"name", "string"},
      {"category", "string"},
      {"lengthBeats", "(0,256]"},
      {"repeatCount", "optional integer 1..8 total passes; default 1"},
      {"quantization", "free|1/4|1/8|1/16|1/32"},
      {"notes", List({std::move(note)})},
      {"progression",
       "optional array of the same note objects as notes; the Section's "
       "harmonic guide for this Pattern, silent unless "
       "sections[].progressionSound is true"},
      {"pedal", List({std::move(pedal)})},
      {"modifiers", std::move(modifiers)},
  });
}

// Nests the Pattern sketch under sections[].sequence by calling ArveloPerformanceContractSchema
// inside List.
Value ArveloSchema() {
  // Section scale sketch. Leaving the whole object out makes the Section follow the top-level song
  // scale.
  Value section_scale = Object({
      {"root", "optional object; pitch class 0..11"},
      {"name",
       "supported scale name; omit the object for a Section that follows the "
       "song scale"},
  });
  // progressionSound only makes sense for a Section whose Patterns carry a progression, as the
  // hint says.
  Value section = Object({
      {"name", "trimmed non-empty string"},
      {"repeatCount", "optional integer 1..8 total passes; default 1"},
      {"progressionSound",
       "optional boolean; default false; true makes this Section's "
       "progression audible; only valid when the Section has a progression"},
      {"scale", std::move(section_scale)},
      {"sequence", List({ArveloPerformanceContractSchema()})},
  });
  // version holds the number 11 itself rather than a hint, matching the rule that documents use
  // version 11.
  return Object({
      {"version", 11},
      {"identity", Object({{"name", "trimmed non-empty string"}})},
      {"midiChannel", "output/export channel 1..16; chord input is omni"},
      {"pitchSource",
       "written|chordInput|scale; written is the default for new "
       "compositions"},
      {"scale",
       Object({{"root", "pitch class 0..11"}, {"name", "supported scale name; the song scale"}})},
      {"previewChord", "RootQuality[/Bass] used when no live chord is held"},
      {"sectionPlaybackMode", "loopSection|advanceSections"},
      {"activeSectionIndex", "integer index into sections"},
      {"sections", List({std::move(section)})},
  });
}

// Prose rules. The numbered markers track each string's position, and that order is the order of
// the serialized rules array.
std::vector<std::string> ArveloRules() {
  return {
      // 1
      "The editor's Strum, Note length, Performance, and Dictionary tools "
      "are features of the plugin's editor, not tools of this server. For "
      "equivalent edits author startBeat and durationBeats directly, with "
      "freeTiming true for strum, triplet, polyrhythm, and swing offsets "
      "(swung offbeat eighths up to 0.16 beat late). Playback swing was "
      "removed; an old modifiers.swing key is accepted and dropped.",
      // 2
      "A note's chance (0..1) is its only playback probability; there is no "
      "Section-wide or Pattern-wide thinning.",
      // 3
      "Every note lives in its Pattern's notes. An instance has one "
      "midiChannel and one downstream instrument; there are no grouping "
      "fields such as parts, voices, tracks, or layers.",
      // 4
      "Pitch names: middle C (MIDI 60) is written C3, and MIDI note = 12 "
      "\u00d7 (displayed octave + 2) + pitch class, so C1 is 36 and A3 is "
      "69.",
      // 5
      "The progression is an optional silent harmonic guide per Section, "
      "stored as the progression array of each Pattern. A Section has a "
      "progression when any of its Patterns has the progression key, and "
      "then every Pattern of that Section carries it. "
      "sections[].progressionSound is allowed only in such a Section, and "
      "null is invalid. When composing a Section's harmony, write one guide "
      "chord per harmonic change.",
      // 6
      "Song scale and Section scale: a Section without scale follows the "
      "song scale. sections[].scale is optional, null is invalid, and it "
      "requires version 11. Add or remove it by replacing the whole "
      "Section.",
      // 7
      "A scale edit refits the unchanged written pitches of the Sections "
      "that use the edited scale. Give new notes ids that are not used yet "
      "in their Pattern.",
      // 8
      "scalePosition: degree is below degreeCount (1..12), and octave "
      "(-12..12) is relative to MIDI 48 plus the root of the Section's "
      "effective scale. It requires a fixed target.",
      // 9
      "Apply the top-level compositionProcess before rendering complete "
      "Arvelo JSON.",
      // 10
      "sections[].sequence is the Section's ordered chain of Patterns. With "
      "people, name places by Section and bar range, never by Pattern.",
      // 11
      "Return the complete strict JSON document. Every listed field except "
      "optional repeatCount, sections[].progressionSound, sections[].scale, "
      "a Pattern's progression and modifiers.drift, and a note's "
      "scalePosition, freeTiming and hold is required, and unknown fields "
      "are rejected. Use version 11.",
      // 12
      "hold: a drone that sounds from the Section's first beat to its end "
      "keeps sounding while the Section loops.",
      // 13
      "modifiers.drift (0..1, default 0, omitted at 0, null invalid) varies "
      "timing and touch on every loop: at 1 up to \u00b10.03 beat and "
      "\u00b115 % velocity, cycling after eight loops. The plugin refuses a "
      "document whose drift would exceed its 32-note polyphony, which "
      "validation here cannot detect.",
      // 14
      "Target the requested notes explicitly: read the current JSON first, "
      "apply the change with set_plugin_json or patch_plugin_json and the "
      "expected revision; undo_last_change reverses it.",
      // 15
      "Live JSON does not expose the editor's note selection.",
      // 16
      "identity.name is a label for people; tools target the instanceId.",
      // 17
      "Arvelo always preserves authored simultaneous notes and sustain-pedal "
      "events.",
      // 18
      "Each instance is one independently targetable musician.",
      // 19
      "Follow the musical role the user requested for each instance.",
      // 20
      "Prefer written pitchSource and fixed targets for new compositions; "
      "use chordInput for performances that follow held harmony, and scale "
      "only for legacy material.",
      // 21
      "Author a recognizable phrase before adding modifiers.",
      // 22
      "Shape articulation through durations, and give pedal presses their "
      "releases. A duration that ends exactly at lengthBeats is lengthBeats "
      "minus startBeat, computed exactly. spread is reserved: use 0 for new "
      "material.",
      // 23
      "Each instance drives one downstream timbre; pedal events are the "
      "shared sustain controller 64 of that instance.",
      // 24
      "Use another Arvelo instance when a part needs its own timbre, MIDI "
      "channel, or independent role; one instance cannot split its notes "
      "across instruments.",
      // 25
      "Choose sparse or dense polyphony deliberately, and coordinate with "
      "Cordane without assuming that either one owns the harmony.",
      // 26
      "A silent Pattern keeps its name, category, lengthBeats, quantization, "
      "and modifiers, with empty notes and pedal.",
      // 27
      "A Section is one named part of the composition.",
      // 28
      "The document contains 1 to 64 selectable sections, each with 1 to 16 "
      "ordered performances; activeSectionIndex is the editing selection "
      "and default starting section.",
      // 29
      "repeatCount of a Section or Pattern is 1..8 total passes (default 1). "
      "A Section lasts its repeatCount times the sum of each Pattern's "
      "lengthBeats times its repeatCount. A Pattern holds at most 2048 "
      "events across notes, progression, and pedal, with ids unique across "
      "the three; a repeated Section may not exceed 32768 such events.",
      // 30
      "Use Pattern repeatCount for identical repeats instead of duplicate "
      "Pattern objects.",
      // 31
      "Pitch sources: written plays fixed notes, and every note, progression "
      "notes included, must have target.basis fixed; chordInput follows "
      "incoming harmony on all 16 input channels; scale generates from the "
      "scale.",
      // 32
      "Avoid accidental same-pitch unison collisions, but preserve "
      "deliberate same-pitch notes that already exist.",
      // 33
      "Presets and generated ideas fill only what was requested. Check every "
      "event and Pattern limit before applying, and never truncate "
      "silently.",
      // 34
      "Do not add product-pairing or multichannel-routing fields.",
      // 35
      "Compact events: reads return plain notes as [startBeat, "
      "durationBeats, midiNote, velocity, chance, id] and pedal events as "
      "[startBeat, durationBeats, value, id]. Writes may use these forms or "
      "the shorter ones in allowedValues.compactEvents; validation expands "
      "them into event objects.",
      // 36
      "Call get_generation_contract with includeDetails before working with "
      "project versions 1 to 10, chordInput or scale adaptive material, "
      "conversion to written notes, previewChord, or DAW Section automation "
      "and live playback timing.",
  };
}

std::vector<std::string> ArveloDetails() {
  // Always non-empty, so GenerationContractJSON always writes a details array for Arvelo. Rule 36
  // points readers to these entries.
  return {
      // 1
      "Project versions: released versions 1 to 7 and the earlier version "
      "10 load and normalize to version 11. Their retired grouping fields "
      "(voices, voiceId, and in early versions identity role and "
      "instrument) are dropped, and their Pattern density and note "
      "importance are folded into each note's chance. The experimental "
      "version 8 and the unreleased version 9 are not supported.",
      // 2
      "Target bases by pitch source: with written, every note and "
      "progression note uses a fixed target and plays its fixedMidiNote, "
      "whatever the harmony does. With chordInput, chord and input targets "
      "resolve against the harmony currently held (or previewChord when "
      "none is held), and when that harmony changes they resolve again for "
      "the next note-on. With scale, scale targets resolve against the "
      "Section's effective scale. Fixed targets never follow harmony.",
      // 3
      "DAW Section automation: the host's Section parameter lists every "
      "section plus Auto-Advance. Auto-Advance maps the host playhead onto "
      "the whole section cycle, starting with the first section at PPQ 0.",
      // 4
      "With a named section selected, choosing another section while "
      "playing is queued to the end of the current section; the last "
      "request wins.",
      // 5
      "Arvelo is silent while the host transport is stopped; its phase "
      "follows the host PPQ position.",
      // 6
      "Live chord changes are sample-accurate within an audio block.",
      // 7
      "The performance loops at lengthBeats regardless of chord changes.",
      // 8
      "A change of the held chord remaps later note-ons without shortening "
      "notes that are already sounding.",
      // 9
      "Reading targets under chordInput and scale: a chord target takes "
      "chord tone number index of the current chord (counting upwards "
      "through higher octaves, negative values downwards); a scale target "
      "takes scale degree number index from the scale root; an input target "
      "takes held input note number index; a fixed target plays "
      "fixedMidiNote. octave then moves the pitch by whole octaves and "
      "chromaticOffset by semitones.",
      // 10
      "Converting legacy chordInput or scale material to written notes is an "
      "explicit edit: choose a reference harmony, write each resulting pitch "
      "as a fixed target with its fixedMidiNote, and set pitchSource to "
      "written in the same complete write. Validation never converts "
      "adaptive notes by itself.",
      // 11
      "previewChord is the stored reference chord: adaptive material plays "
      "against it when no live chord is held, the editor shows it as the "
      "current harmony, and it is the natural reference harmony when "
      "converting adaptive notes to written ones. It must be a playable "
      "chord token, not R.",
  };
}

// Mixes word lists written out here (pitch sources, target bases, quantization) with vocabulary
// lists shared with Cordane (scales, chord qualities). The written-out lists repeat the words of
// the schema hints, such as written|chordInput|scale, so both must change together.
Value ArveloAllowedValues() {
  // The compact note form puts midiNote before velocity, so note-1 of the example would read [0,
  // 1.5, 48, 78]. A compact pedal [start, duration] gets value 127.
  Value compact = Object({
      {"note",
       "compact alternative to a note object, expanded during validation: "
       "[startBeat, durationBeats, midiNote, velocity], optionally followed "
       "by chance and then a string id; fixed target, octave 0, chance 1 by "
       "default, generated id when absent, freeTiming only when startBeat is "
       "off the Pattern quantization grid"},
      {"pedal",
       "compact alternative to a pedal object, expanded during validation: "
       "[startBeat, durationBeats], optionally followed by value and then a "
       "string id; value defaults to 127 and a missing id is generated"},
  });
  return Object({
      {"pitchSources", List({"written", "chordInput", "scale"})},
      {"sectionPlaybackModes", SectionPlaybackModes()},
      {"scales", StringArray(CordaneScaleNames())},
      {"targetBases", List({"chord", "scale", "input", "fixed"})},
      {"quantization", List({"free", "1/4", "1/8", "1/16", "1/32"})},
      {"chordQualities", StringArray(CordaneChordQualities())},
      {"compactEvents", std::move(compact)},
  });
}

// Row type of the example tables. Aggregate initialisers follow this member order, so the fourth
// number is velocity and the fifth is the MIDI note: {"note-1", 0, 1.5, 78, 48, 0, 0} has velocity
// 78 and pitch 48.
struct ExampleNote {
  const char* id;
  double start;
  double duration;
  int velocity;
  int midi_note;
  int degree;
  int octave;
};

// Expands one row into a full note object with the fixed target that a written pitchSource
// requires. chance 1, octave 0, index 0 and chromaticOffset 0 are constants, and degreeCount is
// always 7.
Value ArveloNote(const ExampleNote& n) {
  return Object({
      {"id", n.id},
      {"startBeat", n.start},
      {"durationBeats", n.duration},
      {"velocity", n.velocity},
      {"chance", 1},
      {"octave", 0},
      {"target", Object({{"basis", "fixed"},
                         {"index", 0},
                         {"fixedMidiNote", n.midi_note},
                         {"chromaticOffset", 0}})},
      {"scalePosition", Object({{"degree", n.degree}, {"degreeCount", 7}, {"octave", n.octave}})},
  });
}

Value ArveloExample() {
  // Melody on an 8-beat Pattern. The last note ends at 6.5 + 0.75 = 7.25 beats, inside
  // lengthBeats, and every pitch agrees with its degree and octave under root 0 Major.
  static constexpr ExampleNote kNotes[] = {
      {"note-1", 0, 1.5, 78, 48, 0, 0},   {"note-2", 0.5, 0.5, 88, 64, 2, 1},
      {"note-3", 1.5, 1, 100, 67, 4, 1},  {"note-4", 3, 0.5, 82, 64, 2, 1},
      {"note-5", 4, 1.5, 78, 48, 0, 0},   {"note-6", 4.5, 0.5, 88, 64, 2, 1},
      {"note-7", 5.5, 0.5, 94, 67, 4, 1}, {"note-8", 6.5, 0.75, 80, 60, 0, 1},
  };
  // Four progression notes, each lasting all 8 beats. Their pitches 60, 64, 67 and 71 are degrees
  // 0, 2, 4 and 6 at octave 1 (48 + 12 plus 0, 4, 7, 11), the Cmaj7 that is also the previewChord.
  static constexpr ExampleNote kProgression[] = {
      {"progression-1", 0, 8, 80, 60, 0, 1},
      {"progression-2", 0, 8, 80, 64, 2, 1},
      {"progression-3", 0, 8, 80, 67, 4, 1},
      {"progression-4", 0, 8, 80, 71, 6, 1},
  };
  // Arrays are filled in table order. The id sets note-1..note-8 and progression-1..progression-4
  // do not overlap, keeping ids unique within the Pattern.
  Value notes = Value::MakeArray();
  for (const ExampleNote& n : kNotes) notes.Push(ArveloNote(n));
  Value progression = Value::MakeArray();
  for (const ExampleNote& n : kProgression) progression.Push(ArveloNote(n));

  // pedal is an empty array rather than left out, since pedal is a required field. modifiers
  // leaves out drift, which is omitted at 0.
  Value pattern = Object({
      {"name", "Answering Motif"},
      {"category", "Melodies & Hooks"},
      {"lengthBeats", 8},
      {"quantization", "1/16"},
      {"notes", std::move(notes)},
      {"progression", std::move(progression)},
      {"pedal", Value::MakeArray()},
      {"modifiers",
       Object({{"registerOffset", 0}, {"spread", 0}, {"humanize", 0}, {"variationSeed", 7}})},
  });
  // No repeatCount, progressionSound or scale, so the section plays once, follows the song scale
  // and keeps its progression silent.
  Value section = Object({
      {"name", "Section 1"},
      {"sequence", List({std::move(pattern)})},
  });
  // A written pitchSource with a root 0 Major song scale; previewChord names the same chord the
  // progression spells out.
  return Object({
      {"version", 11},
      {"identity", Object({{"name", "Main"}})},
      {"midiChannel", 1},
      {"pitchSource", "written"},
      {"scale", Object({{"root", 0}, {"name", "Major"}})},
      {"previewChord", "Cmaj7"},
      {"sectionPlaybackMode", "loopSection"},
      {"activeSectionIndex", 0},
      {"sections", List({std::move(section)})},
  });
}

}  // namespace

// Each contract builder returns a freshly filled struct by value, combining a model sentence with
// the helpers above.
GenerationContract CordaneGenerationContract() {
  GenerationContract c;
  c.model =
      "Complete AI-editable Cordane JSON with chord-arrangement sections for "
      "expressive harmonic rhythm, melodic voice-leading, Bass, Body, and "
      "optional Shimmer lanes.";
  c.schema = CordaneSchema();
  c.rules = CordaneRules();
  // A single-element details vector holding the shared automation text.
  c.details = {kSectionAutomationDetail};
  // Scales and chord qualities come from the same vocabulary functions that ArveloAllowedValues
  // uses, so both contracts offer identical words.
  c.allowed_values = Object({
      {"scales", StringArray(CordaneScaleNames())},
      {"voicings", StringArray(CordaneVoicingNames())},
      {"shimmerModes", StringArray(CordaneShimmerModes())},
      {"chordQualities", StringArray(CordaneChordQualities())},
      {"sectionPlaybackModes", SectionPlaybackModes()},
  });
  c.example = CordaneExample();
  return c;
}

GenerationContract PulvoGenerationContract() {
  GenerationContract c;
  c.model =
      "Complete AI-editable Pulvo groove-designer JSON with selectable "
      "sections containing one-to-sixteen stored one-bar drum patterns with "
      "finite Pattern and Section repeats.";
  c.schema = PulvoSchema();
  c.rules = PulvoRules();
  c.details = {kSectionAutomationDetail};
  // Each speed level appears as a string key mapped to its note rate, in the same order the Pulvo
  // rule text describes.
  c.allowed_values = Object({
      {"instruments", StringArray(PulvoLanes())},
      {"speed",
       Object({{"0", "1/8"}, {"1", "1/8T"}, {"2", "1/16"}, {"3", "1/16T"}, {"4", "1/32"}})},
      {"sectionPlaybackModes", SectionPlaybackModes()},
  });
  c.example = PulvoExample();
  return c;
}

// Unlike the other two builders, Arvelo takes its details and allowed values from dedicated
// helpers rather than the shared automation text.
GenerationContract ArveloGenerationContract() {
  GenerationContract c;
  c.model =
      "Independent DAW-synchronized fully polyphonic keyboard and "
      "synthesizer performer intended for zero, one, or multiple "
      "independently targetable instances. Compose a complete song as "
      "Sections containing ordered Patterns; people edit each Section as "
      "one piano roll holding every note, with an optional silent "
      "progression as its harmonic guide. Grid rows are pitches. The project "
      "scale is the song scale and a Section may have its own scale. Written "
      "notes use concrete MIDI pitches that follow explicit edits to the "
      "scale their Section uses; legacy incoming-chord and scale "
      "performances remain readable.";
  c.schema = ArveloSchema();
  c.rules = ArveloRules();
  c.details = ArveloDetails();
  c.allowed_values = ArveloAllowedValues();
  c.example = ArveloExample();
  return c;
}

json::Value GenerationContractJSON(const GenerationContract& contract) {
  // Uses MakeOrderedObject rather than the MakeObject behind Object. The key order of this object
  // is therefore set by this constructor and the append sequence model, schema, rules, details,
  // allowedValues, example.
  Value out = Value::MakeOrderedObject();
  out.Append("model", contract.model);
  // The schema, allowed values and example are copied with Clone, while rules and details are
  // rebuilt as string arrays.
  out.Append("schema", contract.schema.Clone());
  // rules is always written, as an empty array when the contract has no rules.
  out.Append("rules", StringArray(contract.rules));
  // details is left out entirely when the vector is empty, which happens to none of the three
  // contracts built above.
  if (!contract.details.empty()) {
    out.Append("details", StringArray(contract.details));
  }
  // allowedValues and example are written only when they are objects with at least one member. Any
  // other value, including an empty object, is skipped, so a partly filled contract still
  // serializes.
  if (contract.allowed_values.is_object() && contract.allowed_values.size() > 0) {
    out.Append("allowedValues", contract.allowed_values.Clone());
  }
  if (contract.example.is_object() && contract.example.size() > 0) {
    out.Append("example", contract.example.Clone());
  }
  return out;
}

}  // namespace tervak::projects
