#include "projects/arvelo_events.h"

#include <array>
#include <cmath>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "projects/arvelo_migration.h"
#include "projects/arvelo_tree.h"

namespace tervak::projects {
namespace {

using arvelo_tree::Element;
using arvelo_tree::Index;
using arvelo_tree::IsWhole;
using arvelo_tree::NumberOf;

using IdSet = std::unordered_set<std::string>;

// The numbers and the id of one compact event, split apart.
struct CompactParts {
  size_t numbers = 0;  // the first `numbers` elements
  const std::string* id = nullptr;
};

// The id, when given, is the last element and sits at 1-based `position`.
bool SplitCompactID(const std::vector<json::Value>& items, size_t position,
                    const std::string& path, CompactParts* parts,
                    const Report& report) {
  if (items.empty() || !items.back().is_string()) {
    parts->numbers = items.size();
    return true;
  }
  if (items.size() != position) {
    report(path, "A compact event id must be its element " +
                     std::to_string(position) + ", after every number.");
    return false;
  }
  if (items.back().as_string().empty()) {
    report(Index(path, position - 1), "Compact event id must not be empty.");
    return false;
  }
  parts->numbers = position - 1;
  parts->id = &items.back().as_string();
  return true;
}

bool CheckCompactNumbers(const std::vector<json::Value>& items, size_t count,
                         size_t least, size_t greatest, const std::string& path,
                         const Report& report) {
  if (count < least || count > greatest) {
    report(path, "Compact event must hold " + std::to_string(least) + " to " +
                     std::to_string(greatest) + " numbers.");
    return false;
  }
  for (size_t i = 0; i < count; ++i) {
    if (!NumberOf(&items[i])) {
      report(Index(path, i), "Compact event values must be finite numbers.");
      return false;
    }
  }
  return true;
}

bool CheckWhole(const json::Value& v, const std::string& path, size_t index,
                std::string_view what, const Report& report) {
  if (IsWhole(*v.ToDouble())) return true;
  report(Index(path, index), std::string(what) + " must be an integer.");
  return false;
}

// The given id, or the next free "<prefix><counter>".
std::string TakeID(const CompactParts& parts, std::string_view prefix,
                   int64_t& counter, IdSet& used) {
  if (parts.id != nullptr) return *parts.id;
  std::string id;
  do {
    ++counter;
    id.assign(prefix);
    id += std::to_string(counter);
  } while (used.contains(id));
  used.insert(id);
  return id;
}

void CollectUsedIDs(const json::Value& pattern, IdSet& used) {
  for (std::string_view list : {"notes", "progression", "pedal"}) {
    const json::Value* events = pattern.Find(list);
    if (events == nullptr || !events->is_array()) continue;
    for (const json::Value& e : events->items()) {
      if (e.is_object()) {
        const json::Value* id = e.Find("id");
        if (id != nullptr && id->is_string()) used.insert(id->as_string());
      } else if (e.is_array() && !e.items().empty() &&
                 e.items().back().is_string()) {
        used.insert(e.items().back().as_string());
      }
    }
  }
}

json::Value FixedTarget(json::Value midi_note) {
  json::Value target = json::Value::MakeObject();
  target.Append("basis", json::Value("fixed"));
  target.Append("index", json::Value::Int(0));
  target.Append("fixedMidiNote", std::move(midi_note));
  target.Append("chromaticOffset", json::Value::Int(0));
  return target;
}

bool ExpandNotes(json::Value& pattern, const std::string& path,
                 std::string_view list, std::string_view prefix,
                 std::optional<double> grid, IdSet& used,
                 const Report& report) {
  json::Value* events = pattern.Find(list);
  if (events == nullptr || !events->is_array()) return true;
  int64_t counter = 0;
  auto& items = events->items();
  for (size_t k = 0; k < items.size(); ++k) {
    if (!items[k].is_array()) continue;
    const std::string e = Element(path, list, k);
    auto& elements = items[k].items();
    CompactParts parts;
    if (!SplitCompactID(elements, 6, e, &parts, report) ||
        !CheckCompactNumbers(elements, parts.numbers, 4, 5, e, report)) {
      return false;
    }
    std::string id = TakeID(parts, prefix, counter, used);
    if (!CheckWhole(elements[2], e, 2, "MIDI note", report) ||
        !CheckWhole(elements[3], e, 3, "Velocity", report)) {
      return false;
    }
    const bool off_grid = ArveloOffGrid(*elements[0].ToDouble(), grid);
    json::Value note = json::Value::MakeObject();
    note.Append("id", json::Value(std::move(id)));
    note.Append("startBeat", std::move(elements[0]));
    note.Append("durationBeats", std::move(elements[1]));
    note.Append("velocity", std::move(elements[3]));
    note.Append("chance", parts.numbers == 5 ? std::move(elements[4])
                                             : json::Value::Int(1));
    note.Append("octave", json::Value::Int(0));
    note.Append("target", FixedTarget(std::move(elements[2])));
    if (off_grid) note.Append("freeTiming", json::Value(true));
    items[k] = std::move(note);
  }
  return true;
}

bool ExpandPedal(json::Value& pattern, const std::string& path, IdSet& used,
                 const Report& report) {
  json::Value* events = pattern.Find("pedal");
  if (events == nullptr || !events->is_array()) return true;
  int64_t counter = 0;
  auto& items = events->items();
  for (size_t k = 0; k < items.size(); ++k) {
    if (!items[k].is_array()) continue;
    const std::string e = Element(path, "pedal", k);
    auto& elements = items[k].items();
    CompactParts parts;
    if (!SplitCompactID(elements, 4, e, &parts, report) ||
        !CheckCompactNumbers(elements, parts.numbers, 2, 3, e, report)) {
      return false;
    }
    std::string id = TakeID(parts, "ped", counter, used);
    if (parts.numbers == 3 &&
        !CheckWhole(elements[2], e, 2, "Pedal value", report)) {
      return false;
    }
    json::Value pedal = json::Value::MakeObject();
    pedal.Append("id", json::Value(std::move(id)));
    pedal.Append("startBeat", std::move(elements[0]));
    pedal.Append("durationBeats", std::move(elements[1]));
    pedal.Append("value", parts.numbers == 3 ? std::move(elements[2])
                                             : json::Value::Int(127));
    items[k] = std::move(pedal);
  }
  return true;
}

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

bool IsNumberZero(const json::Value* v) {
  std::optional<double> d = NumberOf(v);
  return d && *d == 0;
}

bool IsWholeNumber(const json::Value* v) {
  std::optional<double> d = NumberOf(v);
  return d && IsWhole(*d);
}

bool IsNonEmptyText(const json::Value* v) {
  return v != nullptr && v->is_string() && !v->as_string().empty();
}

template <size_t N>
bool KeysWithin(const json::Value& object,
                const std::array<std::string_view, N>& keys) {
  for (const json::Member& m : object.members()) {
    bool known = false;
    for (std::string_view k : keys) known |= (m.key == k);
    if (!known) return false;
  }
  return true;
}

void CompactList(json::Value& pattern, std::string_view list,
                 std::optional<double> grid) {
  json::Value* events = pattern.Find(list);
  if (events == nullptr || !events->is_array()) return;
  for (json::Value& e : events->items()) {
    std::optional<json::Value> compact =
        list == "pedal" ? ArveloCompactPedal(e) : ArveloCompactNote(e, grid);
    if (compact) e = std::move(*compact);
  }
}

}  // namespace

std::optional<double> ArveloGrid(const json::Value& pattern) {
  const json::Value* q = pattern.Find("quantization");
  if (q == nullptr || !q->is_string()) return std::nullopt;
  const std::string& s = q->as_string();
  if (s == "1/4") return 1.0;
  if (s == "1/8") return 0.5;
  if (s == "1/16") return 0.25;
  if (s == "1/32") return 0.125;
  return std::nullopt;
}

bool ArveloOffGrid(double start_beat, std::optional<double> grid) {
  if (!grid) return false;
  const double steps = start_beat / *grid;
  return std::fabs(steps - std::round(steps)) > 1e-9;
}

bool ArveloExpandPerformance(json::Value& pattern, const std::string& path,
                             const Report& report) {
  IdSet used;
  CollectUsedIDs(pattern, used);
  const std::optional<double> grid = ArveloGrid(pattern);
  return ExpandNotes(pattern, path, "notes", "n", grid, used, report) &&
         ExpandNotes(pattern, path, "progression", "g", grid, used, report) &&
         ExpandPedal(pattern, path, used, report);
}

ArveloExpansion ArveloExpandCompactEvents(json::Value& document,
                                          const Report& report) {
  ArveloExpansion result;
  const std::optional<double> version = NumberOf(document.Find("version"));
  result.ok = arvelo_tree::ForEachSectionPattern(
      document, [&](json::Value& pattern, const std::string& p) {
        if (!HoldsCompactEvent(pattern)) return true;
        if (version != kArveloVersion) {
          report(p, "Compact events require project version " +
                        std::to_string(kArveloVersion) + ".");
          return false;
        }
        if (!ArveloExpandPerformance(pattern, p, report)) return false;
        result.expanded = true;
        return true;
      });
  return result;
}

std::optional<json::Value> ArveloCompactNote(const json::Value& event,
                                             std::optional<double> grid) {
  static constexpr std::array<std::string_view, 8> kNoteKeys = {
      "id",     "startBeat", "durationBeats", "velocity",
      "chance", "octave",    "target",        "freeTiming"};
  static constexpr std::array<std::string_view, 4> kTargetKeys = {
      "basis", "index", "fixedMidiNote", "chromaticOffset"};
  if (!event.is_object() || !KeysWithin(event, kNoteKeys)) return std::nullopt;
  const json::Value* id = event.Find("id");
  const json::Value* start = event.Find("startBeat");
  const json::Value* duration = event.Find("durationBeats");
  const json::Value* velocity = event.Find("velocity");
  const json::Value* chance = event.Find("chance");
  if (!IsNonEmptyText(id) || !NumberOf(start) || !NumberOf(duration) ||
      !IsWholeNumber(velocity) || !NumberOf(chance) ||
      !IsNumberZero(event.Find("octave"))) {
    return std::nullopt;
  }
  const json::Value* target = event.Find("target");
  if (target == nullptr || !target->is_object() ||
      !KeysWithin(*target, kTargetKeys)) {
    return std::nullopt;
  }
  const json::Value* basis = target->Find("basis");
  const json::Value* midi = target->Find("fixedMidiNote");
  if (basis == nullptr || !basis->is_string() || basis->as_string() != "fixed" ||
      !IsNumberZero(target->Find("index")) ||
      !IsNumberZero(target->Find("chromaticOffset")) || !IsWholeNumber(midi)) {
    return std::nullopt;
  }
  // Expansion writes freeTiming only as true, and only off the grid.
  const json::Value* free_timing = event.Find("freeTiming");
  const bool off_grid = ArveloOffGrid(*start->ToDouble(), grid);
  if (free_timing == nullptr ? off_grid
                             : !(free_timing->is_bool() &&
                                 free_timing->as_bool() && off_grid)) {
    return std::nullopt;
  }
  return json::Value::MakeArray(
      {*start, *duration, *midi, *velocity, *chance, *id});
}

std::optional<json::Value> ArveloCompactPedal(const json::Value& event) {
  static constexpr std::array<std::string_view, 4> kPedalKeys = {
      "id", "startBeat", "durationBeats", "value"};
  if (!event.is_object() || !KeysWithin(event, kPedalKeys)) {
    return std::nullopt;
  }
  const json::Value* id = event.Find("id");
  const json::Value* start = event.Find("startBeat");
  const json::Value* duration = event.Find("durationBeats");
  const json::Value* value = event.Find("value");
  if (!IsNonEmptyText(id) || !NumberOf(start) || !NumberOf(duration) ||
      !IsWholeNumber(value)) {
    return std::nullopt;
  }
  return json::Value::MakeArray({*start, *duration, *value, *id});
}

void CompactArveloEvents(json::Value& document) {
  if (!document.is_object() || document.Find("pitchSource") == nullptr) return;
  arvelo_tree::ForEachSectionPattern(
      document, [](json::Value& pattern, const std::string&) {
        const std::optional<double> grid = ArveloGrid(pattern);
        CompactList(pattern, "notes", grid);
        CompactList(pattern, "progression", grid);
        CompactList(pattern, "pedal", grid);
        return true;
      });
}

}  // namespace tervak::projects
