/*
 * Rewrites the events of Arvelo Patterns between their compact form, an array of numbers with an
 * optional trailing id string, and the canonical object form that decoding reads.
 * ArveloExpandCompactEvents walks every Section's Patterns and refuses compact events unless the
 * document's version equals kArveloVersion. ArveloExpandPerformance then gathers the Pattern's ids
 * and its grid and expands notes, progression and pedal, in that order. Each array is replaced in
 * place by a copy of a prepared template. The compacting functions go the other way: they turn an
 * object back into an array only when expanding that array would give back the same members and
 * values.
 */
#include "projects/arvelo_events.h"

#include <array>
#include <cmath>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "json/number_text.h"
#include "projects/arvelo_migration.h"
#include "projects/arvelo_tree.h"

namespace tervak::projects {
namespace {

using arvelo_tree::Element;
using arvelo_tree::Index;

using IdSet = std::unordered_set<std::string>;

// The path of one event, built only when a problem is reported.
struct EventPath {
  // Held by reference, so the Pattern path string must outlive the EventPath; paths are built only
  // on demand because most events report nothing.
  const std::string& pattern;
  std::string_view list;
  size_t index;
  std::string operator()() const { return Element(pattern, list, index); }
  // `element` is the 0-based index inside the compact array, so a bad velocity is reported under
  // the event's path with index 3.
  std::string operator()(size_t element) const {
    return Index(Element(pattern, list, index), element);
  }
};

// The numbers and the id of one compact event, split apart.
struct CompactParts {
  size_t numbers = 0;  // the first `numbers` elements
  // Points into the compact array itself; null when the event carries no id.
  const json::Value* id = nullptr;
};

// The id, when given, is the last element and sits at 1-based `position`.
bool SplitCompactID(const std::vector<json::Value>& items, size_t position, const EventPath& at,
                    CompactParts* parts, const Report& report) {
  // Without a trailing string, every element counts as a number; a string elsewhere is left for
  // CheckCompactNumbers to refuse as not a finite number.
  if (items.empty() || !items.back().is_string()) {
    parts->numbers = items.size();
    return true;
  }
  // An id is only allowed after the full set of numbers. Notes pass position 6, so [0, 1, 60, 100,
  // "a"] is refused while [0, 1, 60, 100, 1, "a"] is accepted. Pedal passes 4, so a pedal id needs
  // the value element too.
  if (items.size() != position) {
    report(at(), "A compact event id must be its element " + std::to_string(position) +
                     ", after every number.");
    return false;
  }
  // Reported at the id's own 0-based element, position - 1.
  if (items.back().as_string().empty()) {
    report(at(position - 1), "Compact event id must not be empty.");
    return false;
  }
  parts->numbers = position - 1;
  parts->id = &items.back();
  return true;
}

bool CheckCompactNumbers(const std::vector<json::Value>& items, size_t count, size_t least,
                         size_t greatest, const EventPath& at, const Report& report) {
  // Only the first `count` elements are checked, which leaves out the id split off before.
  if (count < least || count > greatest) {
    report(at(), "Compact event must hold " + std::to_string(least) + " to " +
                     std::to_string(greatest) + " numbers.");
    return false;
  }
  // Stops at the first non-finite element and reports only that one.
  for (size_t i = 0; i < count; ++i) {
    if (!json::IsFiniteNumber(&items[i])) {
      report(at(i), "Compact event values must be finite numbers.");
      return false;
    }
  }
  return true;
}

// `index` is the element's position in the compact array and is used only for the reported path.
bool CheckWhole(const json::Value& v, const EventPath& at, size_t index, std::string_view what,
                const Report& report) {
  if (json::IsWholeNumber(&v)) return true;
  report(at(index), std::string(what) + " must be an integer.");
  return false;
}

// Whether a start beat (a finite number) lies off the grid. A whole start
// is on every grid.
bool StartOffGrid(const json::Value& start, std::optional<double> grid) {
  // Works on the number's text as written: a start written as a small integer skips the division,
  // and with no grid nothing is off it. The callers have already checked that the start is a
  // finite number.
  if (!grid || json::IsSmallIntegerText(start.number_text())) {
    return false;
  }
  return ArveloOffGrid(*start.ToDouble(), grid);
}

// The given id, or the next free "<prefix><counter>". A generated id is
// never generated again (the counter only grows and each list has its own
// prefix), so only the ids found in the Pattern need looking up.
std::string TakeID(const CompactParts& parts, std::string_view prefix, int64_t& counter,
                   const IdSet& used) {
  // A given id is taken as written, without comparing it with the others.
  if (parts.id != nullptr) return std::string(parts.id->as_string());
  std::string id;
  // With "n1" already used in the Pattern and a fresh counter, the first pass makes "n1" and finds
  // it used, and the second returns "n2". The counter then stays at 2 for the next event of the
  // list. Generated ids are not added to `used`.
  do {
    ++counter;
    id.assign(prefix);
    id += std::to_string(counter);
  } while (!used.empty() && used.contains(id));
  return id;
}

void CollectUsedIDs(const json::Value& pattern, IdSet& used) {
  // Runs before any list is expanded, so an id given on any list, even on a later compact event,
  // keeps a generated id from taking it. Object events contribute their "id" string and compact
  // arrays their trailing string, even an empty one.
  for (std::string_view list : {"notes", "progression", "pedal"}) {
    const json::Value* events = pattern.Find(list);
    if (events == nullptr || !events->is_array()) continue;
    for (const json::Value& e : events->items()) {
      if (e.is_object()) {
        const json::Value* id = e.Find("id");
        if (id != nullptr && id->is_string()) used.emplace(id->as_string());
      } else if (e.is_array() && !e.items().empty() && e.items().back().is_string()) {
        used.emplace(e.items().back().as_string());
      }
    }
  }
}

// The canonical objects, prepared once. Each compact event becomes a copy
// of one of them with its own values moved in: copying a prepared object
// costs far less than building its members one by one, and a large
// document expands tens of thousands of events.
enum NoteSlot {
  // Each slot is the member's position in NoteTemplate, which Slot indexes directly, so this order
  // must follow the template's member order exactly. kNoteFreeTiming is the eighth member, which
  // only the off-grid template has.
  kNoteId,
  kNoteStart,
  kNoteDuration,
  kNoteVelocity,
  kNoteChance,
  kNoteOctave,
  kNoteTarget,
  kNoteFreeTiming,
};
// Positions inside the template's "target" object and inside the pedal template.
enum TargetSlot { kTargetBasis, kTargetIndex, kTargetMidiNote, kTargetOffset };
enum PedalSlot { kPedalId, kPedalStart, kPedalDuration, kPedalValue };

// Members are cloned because an initializer_list gives only const access.
json::Value ObjectOf(std::initializer_list<std::pair<std::string_view, json::Value>> members) {
  json::Value out = json::Value::MakeObject();
  out.members().reserve(members.size());
  for (const auto& [key, value] : members) out.Append(key, value.Clone());
  return out;
}

const json::Value& NoteTemplate(bool free_timing) {
  // Built on first use. Index 0 is the plain note and index 1 is the same note with freeTiming
  // true appended last. The defaults are chance 1, octave 0 and a "fixed" target whose index and
  // offset are 0.
  static const std::array<json::Value, 2> kTemplates = [] {
    const json::Value zero = json::Value::Int(0);
    json::Value note = ObjectOf({{"id", json::Value(std::string_view())},
                                 {"startBeat", zero.Clone()},
                                 {"durationBeats", zero.Clone()},
                                 {"velocity", zero.Clone()},
                                 {"chance", json::Value::Int(1)},
                                 {"octave", zero.Clone()},
                                 {"target", ObjectOf({{"basis", json::Value("fixed")},
                                                      {"index", zero.Clone()},
                                                      {"fixedMidiNote", zero.Clone()},
                                                      {"chromaticOffset", zero.Clone()}})}});
    json::Value off_grid = note.Clone();
    // Reserves room for exactly the eight members.
    off_grid.members().reserve(kNoteFreeTiming + 1);
    off_grid.Append("freeTiming", json::Value(true));
    return std::array<json::Value, 2>{std::move(note), std::move(off_grid)};
  }();
  return kTemplates[free_timing ? 1 : 0];
}

const json::Value& PedalTemplate() {
  // A pedal given only start and duration keeps value 127.
  static const json::Value kTemplate = ObjectOf({{"id", json::Value(std::string_view())},
                                                 {"startBeat", json::Value::Int(0)},
                                                 {"durationBeats", json::Value::Int(0)},
                                                 {"value", json::Value::Int(127)}});
  return kTemplate;
}

// No key is checked, so `slot` must be a valid position in `object`.
json::Value& Slot(json::Value& object, size_t slot) { return object.members()[slot].value; }

// Compact notes are [start, duration, MIDI note, velocity, chance?, id?]. Traced: [0.5, 1, 60,
// 100] on a "1/4" grid is off the grid and becomes id "n1", startBeat 0.5, durationBeats 1,
// velocity 100, chance 1, octave 0, a fixed target of 60 and freeTiming true.
bool ExpandNotes(json::Value& pattern, const std::string& path, std::string_view list,
                 std::string_view prefix, std::optional<double> grid, const IdSet& used,
                 const Report& report) {
  json::Value* events = pattern.Find(list);
  // An absent or non-array list is left for decoding to report.
  if (events == nullptr || !events->is_array()) return true;
  int64_t counter = 0;
  auto& items = events->items();
  for (size_t k = 0; k < items.size(); ++k) {
    // Object events are already canonical and stay untouched.
    if (!items[k].is_array()) continue;
    const EventPath at{path, list, k};
    auto& elements = items[k].items();
    CompactParts parts;
    // The first bad event ends the whole expansion, and the events before it in this list stay
    // expanded.
    if (!SplitCompactID(elements, 6, at, &parts, report) ||
        !CheckCompactNumbers(elements, parts.numbers, 4, 5, at, report)) {
      return false;
    }
    std::string id = TakeID(parts, prefix, counter, used);
    if (!CheckWhole(elements[2], at, 2, "MIDI note", report) ||
        !CheckWhole(elements[3], at, 3, "Velocity", report)) {
      return false;
    }
    const bool off_grid = StartOffGrid(elements[0], grid);
    // The object replaces the array in place; the numbers move over.
    std::vector<json::Value> numbers = std::move(elements);
    json::Value& note = items[k];
    note = NoteTemplate(off_grid).Clone();
    Slot(note, kNoteId) = json::Value(std::move(id));
    Slot(note, kNoteStart) = std::move(numbers[0]);
    Slot(note, kNoteDuration) = std::move(numbers[1]);
    Slot(note, kNoteVelocity) = std::move(numbers[3]);
    // Without a fifth number, the template's chance of 1 stays.
    if (parts.numbers == 5) Slot(note, kNoteChance) = std::move(numbers[4]);
    Slot(Slot(note, kNoteTarget), kTargetMidiNote) = std::move(numbers[2]);
  }
  return true;
}

// Compact pedal events are [start, duration, value?, id?], and their generated ids use the prefix
// "ped".
bool ExpandPedal(json::Value& pattern, const std::string& path, const IdSet& used,
                 const Report& report) {
  json::Value* events = pattern.Find("pedal");
  if (events == nullptr || !events->is_array()) return true;
  int64_t counter = 0;
  auto& items = events->items();
  for (size_t k = 0; k < items.size(); ++k) {
    if (!items[k].is_array()) continue;
    const EventPath at{path, "pedal", k};
    auto& elements = items[k].items();
    CompactParts parts;
    if (!SplitCompactID(elements, 4, at, &parts, report) ||
        !CheckCompactNumbers(elements, parts.numbers, 2, 3, at, report)) {
      return false;
    }
    std::string id = TakeID(parts, "ped", counter, used);
    // The value is checked only when it is given; otherwise the template's 127 stays.
    if (parts.numbers == 3 && !CheckWhole(elements[2], at, 2, "Pedal value", report)) {
      return false;
    }
    std::vector<json::Value> numbers = std::move(elements);
    json::Value& pedal = items[k];
    pedal = PedalTemplate().Clone();
    Slot(pedal, kPedalId) = json::Value(std::move(id));
    Slot(pedal, kPedalStart) = std::move(numbers[0]);
    Slot(pedal, kPedalDuration) = std::move(numbers[1]);
    if (parts.numbers == 3) Slot(pedal, kPedalValue) = std::move(numbers[2]);
  }
  return true;
}

// Lets Patterns without compact events skip the id gathering, the grid and the version rule.
bool HoldsCompactEvent(const json::Value& pattern) {
  for (std::string_view list : {"notes", "progression", "pedal"}) {
    const json::Value* events = pattern.Find(list);
    if (events == nullptr || !events->is_array()) continue;
    for (const json::Value& e : events->items()) {
      if (e.is_array()) return true;
    }
  }
  return false;
}

bool IsNonEmptyText(const json::Value* v) {
  return v != nullptr && v->is_string() && !v->as_string().empty();
}

// Key comparison short enough to stay inline; keys here are a few bytes.
bool SameKey(const std::string& a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < b.size(); ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

// Looks up every member of `object` among `keys`, in one pass. Returns
// false when a member is not one of them.
template <size_t N>
bool TakeMembers(const json::Value& object, const std::array<std::string_view, N>& keys,
                 std::array<const json::Value*, N>& found) {
  // Keys that the object lacks stay null in `found`.
  found.fill(nullptr);
  const auto& members = object.members();
  for (size_t j = 0; j < members.size(); ++j) {
    const json::Member& m = members[j];
    // Events usually hold their keys in the order expansion writes them.
    size_t i = 0;
    // Fast path when member j is keys[j]; otherwise every key is scanned from the start.
    if (j < N && SameKey(m.key, keys[j])) {
      i = j;
    } else {
      while (i < N && !SameKey(m.key, keys[i])) ++i;
      // Any key outside `keys` refuses the whole object.
      if (i == N) return false;
    }
    // A repeated key overwrites the earlier pointer, so the last one wins.
    found[i] = &m.value;
  }
  return true;
}

}  // namespace

// Maps the Pattern's quantization to the grid step in beats. An absent or non-text value, or any
// other text such as "1/12", gives no grid.
std::optional<double> ArveloGrid(const json::Value& pattern) {
  const json::Value* q = pattern.Find("quantization");
  if (q == nullptr || !q->is_string()) return std::nullopt;
  const std::string_view s = q->as_string();
  if (s == "1/4") return 1.0;
  if (s == "1/8") return 0.5;
  if (s == "1/16") return 0.25;
  if (s == "1/32") return 0.125;
  return std::nullopt;
}

bool ArveloOffGrid(double start_beat, std::optional<double> grid) {
  if (!grid) return false;
  // Measured in grid steps with a tolerance of 1e-9. For example, 0.375 is 0.75 steps of a "1/8"
  // grid, so it is off that grid, but exactly 3 steps of "1/32", so it is on that one.
  const double steps = start_beat / *grid;
  return std::fabs(steps - std::round(steps)) > 1e-9;
}

bool ArveloExpandPerformance(json::Value& pattern, const std::string& path, const Report& report) {
  // One set serves all three lists and is filled before anything expands.
  IdSet used;
  CollectUsedIDs(pattern, used);
  const std::optional<double> grid = ArveloGrid(pattern);
  // Short-circuits, so a failing list leaves the later lists unexpanded.
  return ExpandNotes(pattern, path, "notes", "n", grid, used, report) &&
         ExpandNotes(pattern, path, "progression", "g", grid, used, report) &&
         ExpandPedal(pattern, path, used, report);
}

ArveloExpansion ArveloExpandCompactEvents(json::Value& document, const Report& report) {
  ArveloExpansion result;
  // Read once. An absent or non-number version fails the comparison below, which refuses any
  // compact event.
  const std::optional<double> version = json::NumberOf(document.Find("version"));
  result.ok = arvelo_tree::ForEachSectionPattern(document, [&](json::Value& pattern,
                                                               const std::string& p) {
    if (!HoldsCompactEvent(pattern)) return true;
    // Only Patterns that hold compact events are held to this version.
    if (version != kArveloVersion) {
      report(p, "Compact events require project version " + std::to_string(kArveloVersion) + ".");
      return false;
    }
    if (!ArveloExpandPerformance(pattern, p, report)) return false;
    // Set for each Pattern that expanded, so it can be true even when a later Pattern fails and
    // `ok` is false.
    result.expanded = true;
    return true;
  });
  return result;
}

namespace {

// The values a note's compact array is made of, in array order, when
// expanding that array gives back exactly this note.
using NoteParts = std::array<const json::Value*, 6>;
std::optional<NoteParts> CompactNoteParts(const json::Value& event, std::optional<double> grid) {
  static constexpr std::array<std::string_view, 8> kNoteKeys = {
      "id", "startBeat", "durationBeats", "velocity", "chance", "octave", "target", "freeTiming"};
  static constexpr std::array<std::string_view, 4> kTargetKeys = {"basis", "index", "fixedMidiNote",
                                                                  "chromaticOffset"};
  std::array<const json::Value*, 8> n;
  if (!event.is_object() || !TakeMembers(event, kNoteKeys, n)) {
    return std::nullopt;
  }
  const auto [id, start, duration, velocity, chance, octave, target, free_timing] = n;
  using json::IsFiniteNumber;
  // Any other shape stays an object. Beyond the eight keys, compaction requires a non-empty id,
  // finite start, duration and chance, a whole velocity and a zero octave. The target must then be
  // a "fixed" target with zero index and offset and a whole MIDI note.
  if (!IsNonEmptyText(id) || !IsFiniteNumber(start) || !IsFiniteNumber(duration) ||
      !json::IsWholeNumber(velocity) || !IsFiniteNumber(chance) || !json::IsZeroNumber(octave)) {
    return std::nullopt;
  }
  std::array<const json::Value*, 4> t;
  if (target == nullptr || !target->is_object() || !TakeMembers(*target, kTargetKeys, t)) {
    return std::nullopt;
  }
  const auto [basis, index, midi, offset] = t;
  if (basis == nullptr || !basis->is_string() || basis->as_string() != "fixed" ||
      !json::IsZeroNumber(index) || !json::IsZeroNumber(offset) || !json::IsWholeNumber(midi)) {
    return std::nullopt;
  }
  // Expansion writes freeTiming only as true, and only off the grid.
  const bool off_grid = StartOffGrid(*start, grid);
  // With no freeTiming, the start must be on the grid, because expanding would otherwise add
  // freeTiming. A present freeTiming must be true, with the start off the grid. So a note at 0.5
  // on a "1/4" grid without freeTiming stays an object.
  if (free_timing == nullptr ? off_grid
                             : !(free_timing->is_bool() && free_timing->as_bool() && off_grid)) {
    return std::nullopt;
  }
  // There are always six parts, with chance included even when it is 1, which SplitCompactID
  // accepts with the id at element 6.
  return NoteParts{start, duration, midi, velocity, chance, id};
}

using PedalParts = std::array<const json::Value*, 4>;
std::optional<PedalParts> CompactPedalParts(const json::Value& event) {
  static constexpr std::array<std::string_view, 4> kPedalKeys = {"id", "startBeat", "durationBeats",
                                                                 "value"};
  std::array<const json::Value*, 4> p;
  if (!event.is_object() || !TakeMembers(event, kPedalKeys, p)) {
    return std::nullopt;
  }
  const auto [id, start, duration, value] = p;
  if (!IsNonEmptyText(id) || !json::IsFiniteNumber(start) || !json::IsFiniteNumber(duration) ||
      !json::IsWholeNumber(value)) {
    return std::nullopt;
  }
  // There are always four parts, with value included even when it is 127.
  return PedalParts{start, duration, value, id};
}

template <size_t N>
json::Value CopiedArray(const std::array<const json::Value*, N>& parts) {
  json::Value out = json::Value::MakeArray();
  out.items().reserve(N);
  // Clones the parts, so the event they came from stays unchanged.
  for (const json::Value* v : parts) out.items().push_back(v->Clone());
  return out;
}

// Replaces `event` by the array of its parts, moving them out of it.
template <size_t N>
void ReplaceByArray(json::Value& event, const std::array<const json::Value*, N>& parts) {
  // The array is built in full before `event` is overwritten, because the parts point into its
  // members.
  json::Value out = json::Value::MakeArray();
  out.items().reserve(N);
  for (const json::Value* v : parts) {
    // The parts point into `event`, which is ours to take apart.
    out.items().emplace_back(std::move(*const_cast<json::Value*>(v)));
  }
  event = std::move(out);
}

void CompactList(json::Value& pattern, std::string_view list, std::optional<double> grid) {
  json::Value* events = pattern.Find(list);
  if (events == nullptr || !events->is_array()) return;
  for (json::Value& e : events->items()) {
    // Progression events follow the note rule.
    if (list == "pedal") {
      // Events that do not fit the rule stay as they are, and so do arrays that are already
      // compact.
      if (auto parts = CompactPedalParts(e)) ReplaceByArray(e, *parts);
    } else if (auto parts = CompactNoteParts(e, grid)) {
      ReplaceByArray(e, *parts);
    }
  }
}

}  // namespace

std::optional<json::Value> ArveloCompactNote(const json::Value& event, std::optional<double> grid) {
  std::optional<NoteParts> parts = CompactNoteParts(event, grid);
  if (!parts) return std::nullopt;
  return CopiedArray(*parts);
}

std::optional<json::Value> ArveloCompactPedal(const json::Value& event) {
  std::optional<PedalParts> parts = CompactPedalParts(event);
  if (!parts) return std::nullopt;
  return CopiedArray(*parts);
}

void CompactArveloSection(json::Value& section) {
  // Non-object Sections are left as they are; the Pattern path stays empty because compaction
  // reports nothing.
  if (!section.is_object()) return;
  arvelo_tree::ForEachPattern(section, std::string(), [](json::Value& pattern, const std::string&) {
    const std::optional<double> grid = ArveloGrid(pattern);
    CompactList(pattern, "notes", grid);
    CompactList(pattern, "progression", grid);
    CompactList(pattern, "pedal", grid);
    return true;
  });
}

void CompactArveloEvents(json::Value& document) {
  // Only objects that hold kArveloDocumentKey are compacted; any other document is left untouched.
  if (!document.is_object() || document.Find(kArveloDocumentKey) == nullptr) return;
  arvelo_tree::ForEachSection(document, [](json::Value& section, const std::string&) {
    CompactArveloSection(section);
    return true;
  });
}

}  // namespace tervak::projects
