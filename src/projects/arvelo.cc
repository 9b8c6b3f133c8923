#include "projects/arvelo.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <span>
#include <string_view>
#include <vector>

#include "base/strings.h"
#include "json/measure.h"
#include "json/number_text.h"
#include "json/reader.h"
#include "json/writer.h"
#include "projects/arvelo_events.h"
#include "projects/arvelo_migration.h"
#include "projects/arvelo_tree.h"
#include "projects/codec.h"
#include "projects/contracts.h"
#include "projects/cordane.h"
#include "projects/fields.h"
#include "projects/strict.h"
#include "projects/vocabulary.h"
#include "projects/walk.h"

namespace tervak::projects {
namespace {

using arvelo_tree::Element;
using arvelo_tree::Field;
using arvelo_tree::Present;
using arvelo_tree::TopPath;

// ---- Typed decoding ----

inline __attribute__((always_inline)) bool SameName(std::string_view a, std::string_view b) {
  // The length and first byte settle most mismatches.
  return a.size() == b.size() && (a.empty() || a[0] == b[0]) &&
         base::SameBytes(a.data(), b.data(), a.size());
}

// While the pipeline decodes a document into its record, the decoding
// notes whether some object it read lacks a field (or holds it as null)
// that RequireArveloFields would report. When none does, that pass, a
// second walk over the whole tree, has nothing to report and is skipped.
struct RequiredFieldsWatch {
  bool incomplete = false;
};
thread_local RequiredFieldsWatch* required_watch = nullptr;

// Watches the decoding on this thread while it lives.
class WatchRequiredFields {
 public:
  explicit WatchRequiredFields(RequiredFieldsWatch* watch) { required_watch = watch; }
  ~WatchRequiredFields() { required_watch = nullptr; }
  WatchRequiredFields(const WatchRequiredFields&) = delete;
  WatchRequiredFields& operator=(const WatchRequiredFields&) = delete;
};

// The declared fields an object held, as bits by position in its field
// list; `object` is false for a value that is no object (nothing is
// required of it).
struct FieldsSeen {
  bool object = false;
  uint32_t present = 0;
  uint32_t null = 0;
};

// Notes an object whose `required` fields are not all present and not
// null, or whose `not_null` fields are present as null.
void Require(const FieldsSeen& seen, uint32_t required, uint32_t not_null = 0) {
  if (required_watch == nullptr || !seen.object) return;
  if ((seen.present & ~seen.null & required) != required ||
      (seen.present & seen.null & not_null) != 0) {
    required_watch->incomplete = true;
  }
}

// Refuses a key that names a declared field only when letter case is
// ignored, then decodes as usual. The plugin reads its keys exactly, so a
// key the validator took for a field would be one the plugin ignores.
base::Status DecodeExactSlowly(const json::Value& v, const json::DecodeOptions& o,
                               const std::string& path, std::span<const json::FieldRef> fields,
                               FieldsSeen* seen) {
  if (v.is_object()) {
    for (const json::Member& m : v.members()) {
      bool exact = false;
      for (const json::FieldRef& f : fields) {
        if (SameName(f.name, m.key)) {
          exact = true;
          break;
        }
      }
      if (exact) continue;
      for (const json::FieldRef& f : fields) {
        if (!base::EqualFold(f.name, m.key)) continue;
        std::string msg = "json: unknown field " + base::Quote(m.key);
        if (!path.empty()) msg += " in " + path;
        msg += " (field names are case-sensitive; the field is " + base::Quote(f.name) + ")";
        return base::Error(std::move(msg));
      }
    }
  }
  TRY(json::DecodeObject(v, o, path, fields));
  if (seen != nullptr && v.is_object()) {
    seen->object = true;
    for (const json::Member& m : v.members()) {
      uint32_t bit = 1;
      for (const json::FieldRef& f : fields) {
        if (SameName(f.name, m.key)) {
          seen->present |= bit;
          if (m.value.is_null()) seen->null |= bit;
          break;
        }
        bit <<= 1;
      }
    }
  }
  return base::Ok();
}

// DecodeExactSlowly's outcome, found with one lookup per member (the
// field after the last one matched is tried first, since members mostly
// come in the order the fields are declared) and with the members decoded
// under empty paths. Any problem is left to DecodeExactSlowly, which names
// it with the real paths: a failure ends the whole decoding anyway.
// With `seen`, the fields the object held are noted there.
base::Status DecodeExact(const json::Value& v, const json::DecodeOptions& o,
                         const std::string& path, std::span<const json::FieldRef> fields,
                         FieldsSeen* seen = nullptr) {
  constexpr size_t kMaxMembers = 16;
  constexpr uint8_t kNoField = 0xff;
  const size_t n = v.size();
  if (!v.is_object() || n > kMaxMembers || fields.size() > 32) {
    return DecodeExactSlowly(v, o, path, fields, seen);
  }
  const json::FieldRef* field = fields.data();
  const size_t field_count = fields.size();
  const std::vector<json::Member>& members = v.members();
  std::array<uint8_t, kMaxMembers> match;
  size_t next = 0;
  for (size_t j = 0; j < n; ++j) {
    const std::string& key = members[j].key;
    size_t found = kNoField;
    if (next < field_count && SameName(field[next].name, key)) {
      found = next;
    } else {
      for (size_t i = 0; i < field_count; ++i) {
        if (SameName(field[i].name, key)) {
          found = i;
          break;
        }
      }
    }
    if (found == kNoField) {
      // A key in other letter case, or one no field has: a problem.
      return DecodeExactSlowly(v, o, path, fields, seen);
    }
    match[j] = static_cast<uint8_t>(found);
    next = found + 1;
  }
  const std::string no_path;
  uint32_t present = 0;
  uint32_t null = 0;
  for (size_t j = 0; j < n; ++j) {
    const json::FieldRef& f = field[match[j]];
    const json::Value& value = members[j].value;
    present |= uint32_t{1} << match[j];
    if (value.is_null()) null |= uint32_t{1} << match[j];
    if (f.seen != nullptr) *f.seen = true;
    if (!f.decode(value, o, no_path, f.target).ok()) {
      return DecodeExactSlowly(v, o, path, fields, seen);
    }
  }
  if (seen != nullptr) *seen = FieldsSeen{true, present, null};
  return base::Ok();
}

// variationSeed is an unsigned 32-bit integer; a negative seed does not
// decode.
base::Status DecodeSeed32(const json::Value& v, const json::DecodeOptions&, const std::string& path,
                          uint32_t* out) {
  if (v.is_null()) return base::Ok();
  int64_t n = 0;
  TRY(json::DecodeInt(v, path, 0, std::numeric_limits<uint32_t>::max(), "uint32", &n));
  *out = static_cast<uint32_t>(n);
  return base::Ok();
}

// ---- Event validation ----

bool Within(int64_t v, int64_t lo, int64_t hi) { return v >= lo && v <= hi; }
bool Within(double v, double lo, double hi) { return v >= lo && v <= hi; }

// The event IDs of one performance seen so far: open addressing over
// views of the IDs, sized once for the performance, so that a large
// document does not allocate a node per event.
class IdSet {
 public:
  void reserve(size_t n) {
    size_t cap = 16;
    while (cap < 2 * n) cap *= 2;
    slots_.assign(cap, std::string_view());
    count_ = 0;
  }
  // Whether `id` (never empty) was not seen before (and is now).
  bool insert(std::string_view id) {
    if (2 * (count_ + 1) > slots_.size()) Grow();
    const size_t mask = slots_.size() - 1;
    for (size_t i = Hash(id) & mask;; i = (i + 1) & mask) {
      std::string_view& slot = slots_[i];
      if (slot.data() == nullptr) {
        slot = id;
        ++count_;
        return true;
      }
      if (slot.size() == id.size() && base::SameBytes(slot.data(), id.data(), id.size())) {
        return false;
      }
    }
  }

 private:
  // Ids are short: eight bytes at a time, each word mixed in by a
  // multiplication, and the high bits folded down for the mask.
  static size_t Hash(std::string_view id) {
    constexpr uint64_t kMix = 0x9e3779b97f4a7c15;
    uint64_t h = id.size() * kMix;
    size_t i = 0;
    for (; i + 8 <= id.size(); i += 8) {
      uint64_t w;
      std::memcpy(&w, id.data() + i, 8);
      h = (h ^ w) * kMix;
      h ^= h >> 29;
    }
    uint64_t w = 0;
    std::memcpy(&w, id.data() + i, id.size() - i);
    h = (h ^ w) * kMix;
    return static_cast<size_t>(h ^ (h >> 32));
  }

  void Grow() {
    std::vector<std::string_view> old;
    for (std::string_view id : slots_) {
      if (id.data() != nullptr) old.push_back(id);
    }
    reserve(std::max<size_t>(slots_.size(), 8));
    for (std::string_view id : old) insert(id);
  }

  // A slot without data is free.
  std::vector<std::string_view> slots_;
  size_t count_ = 0;
};

// Where the problems of one event go: problem(field, message), and
// problem.IfWritten(field, message) for one that only a document whose
// pitch source is "written" has. Messages are literals.
//
// ReportEventProblems reports them at once, under the event's path, built
// only for a report.
class ReportEventProblems {
 public:
  ReportEventProblems(const std::string& pattern, std::string_view list, size_t index, bool written,
                      const Report& report)
      : pattern_(pattern), list_(list), index_(index), written_(written), report_(report) {}
  void operator()(std::string_view field, std::string_view message) const {
    report_(Field(Element(pattern_, list_, index_), field), message);
  }
  void IfWritten(std::string_view field, std::string_view message) const {
    if (written_) (*this)(field, message);
  }

 private:
  const std::string& pattern_;
  std::string_view list_;
  size_t index_;
  bool written_;
  const Report& report_;
};

// KeepEventProblems keeps them for later, when neither the path nor the
// pitch source is known yet; of a problem only a written document has, it
// notes that there is one.
class KeepEventProblems {
 public:
  KeepEventProblems(std::vector<ArveloEventProblem>* out, bool* written_problems,
                    std::string_view list, size_t index)
      : out_(out), written_problems_(written_problems), list_(list), index_(index) {}
  void operator()(std::string_view field, std::string_view message) const {
    out_->push_back({list_, index_, field, message});
  }
  void IfWritten(std::string_view, std::string_view) const { *written_problems_ = true; }

 private:
  std::vector<ArveloEventProblem>* out_;
  bool* written_problems_;
  std::string_view list_;
  size_t index_;
};

// Not empty once trimmed: a first byte that is printable ASCII, never
// white space, settles it without decoding the text.
bool BlankID(std::string_view id) {
  if (!id.empty() && id[0] > ' ' && id[0] < 0x7f) return false;
  return base::TrimSpace(id).empty();
}

template <class Problems>
void ValidateArveloEventID(std::string_view id, IdSet& ids, const Problems& problem) {
  if (BlankID(id)) {
    problem("id", "Event id is required.");
    return;
  }
  if (!ids.insert(id)) problem("id", "Event ids must be unique.");
}

template <class Problems>
void ValidateEventTiming(double start, double duration, double length, const Problems& problem) {
  if (start < 0 || start >= length) {
    problem("startBeat", "Start beat must be inside the performance.");
  }
  if (duration <= 0 || duration > 256) {
    problem("durationBeats", "Duration must be positive and at most 256 beats.");
  }
}

template <class Problems>
void ValidateArveloNote(const ArveloNoteEvent& note, double length, IdSet& ids,
                        const Problems& problem) {
  ValidateArveloEventID(note.id.text, ids, problem);
  ValidateEventTiming(note.start_beat, note.duration_beats, length, problem);
  if (!Within(note.velocity, 1, 127)) {
    problem("velocity", "Velocity must be between 1 and 127.");
  }
  if (!Within(note.chance, 0.0, 1.0)) {
    problem("chance", "Chance must be between 0 and 1.");
  }
  if (!Within(note.octave, -4, 4)) {
    problem("octave", "Octave must be between -4 and 4.");
  }
  const std::string_view basis = note.target.basis.text;
  const bool fixed = basis == "fixed";
  if (!fixed && basis != "chord" && basis != "scale" && basis != "input") {
    problem("target.basis", "Unsupported target basis.");
  }
  if (!fixed) {
    problem.IfWritten("target.basis",
                      "Written notes require fixed targets; explicitly convert adaptive "
                      "notes using a chosen reference harmony first.");
  }
  if (!Within(note.target.index, -32, 32)) {
    problem("target.index", "Target index must be between -32 and 32.");
  }
  if (!Within(note.target.fixed_midi_note, 0, 127)) {
    problem("target.fixedMidiNote", "Fixed MIDI note must be between 0 and 127.");
  }
  if (!Within(note.target.chromatic_offset, -2, 2)) {
    problem("target.chromaticOffset", "Chromatic offset must be between -2 and 2.");
  }
  if (!note.scale_position) return;
  const ArveloScalePosition& pos = *note.scale_position;
  if (!fixed) {
    problem("scalePosition", "Scale position requires a fixed target.");
  }
  if (!Within(pos.degree_count, 1, 12)) {
    problem("scalePosition.degreeCount", "Degree count must be between 1 and 12.");
  }
  if (pos.degree < 0 || pos.degree >= pos.degree_count) {
    problem("scalePosition.degree", "Degree must be inside degreeCount.");
  }
  if (!Within(pos.octave, -12, 12)) {
    problem("scalePosition.octave", "Octave must be between -12 and 12.");
  }
}

template <class Problems>
void ValidateArveloPedal(const ArveloPedalEvent& pedal, double length, IdSet& ids,
                         const Problems& problem) {
  ValidateArveloEventID(pedal.id.text, ids, problem);
  ValidateEventTiming(pedal.start_beat, pedal.duration_beats, length, problem);
  if (!Within(pedal.value, 0, 127)) {
    problem("value", "Pedal value must be between 0 and 127.");
  }
}

size_t EventCount(const ArveloPerformance& p) {
  return p.notes.size() + (p.progression ? p.progression->size() : 0) + p.pedal.size();
}

// Validates every event of a Pattern in order, notes, progression, pedal,
// each as it is decoded; problems(list, k) gives where the problems of
// event k of a list go. False when an event does not decode.
template <class ProblemsOf>
bool ValidateEvents(const ArveloPerformance& perf, const ProblemsOf& problems) {
  IdSet ids;
  ids.reserve(EventCount(perf));
  ArveloNoteEvent note;
  for (size_t k = 0; k < perf.notes.size(); ++k) {
    if (!perf.notes.Get(k, &note)) return false;
    ValidateArveloNote(note, perf.length_beats, ids, problems("notes", k));
  }
  if (perf.progression) {
    for (size_t k = 0; k < perf.progression->size(); ++k) {
      if (!perf.progression->Get(k, &note)) return false;
      ValidateArveloNote(note, perf.length_beats, ids, problems("progression", k));
    }
  }
  ArveloPedalEvent pedal;
  for (size_t k = 0; k < perf.pedal.size(); ++k) {
    if (!perf.pedal.Get(k, &pedal)) return false;
    ValidateArveloPedal(pedal, perf.length_beats, ids, problems("pedal", k));
  }
  return true;
}

// A Pattern's list of events as the quick route for Patterns takes it: the
// array alone, its events not yet decoded. A second member for the same
// list is refused: the general route would decode the events it replaces.
struct EventsRef {
  int members = 0;
  bool present = false;  // an array, not null
  const std::vector<json::Value>* items = nullptr;
};

base::Status DecodeInto(const json::Value& v, const json::DecodeOptions&, const std::string&,
                        EventsRef* out) {
  if (++out->members > 1 || !(v.is_null() || v.is_array())) {
    return base::Error("not for the quick route");
  }
  out->present = v.is_array();
  out->items = out->present ? &v.items() : nullptr;
  return base::Ok();
}

// ---- The quick route for events ----
//
// A large document is nearly all events, so the common shape of a note, a
// target and a pedal event is decoded from the record's field table
// (below) without DecodeExact's paths and calls per field: keys found by
// length and bytes, values converted in place. At the first thing it does
// not handle (an unknown key, a value of another kind, a number that does
// not convert) it stops and DecodeExact decodes the object again from its
// start, from the same table: every member the quick route had decoded is
// decoded again, in the same order, into the same record, and fields no
// member names are left as they were.

// json::DecodeInto for the built-in types, without its error texts (the
// general route writes those): whether the value decoded.
inline bool QuickInt64(const json::Value& v, int64_t* out) {
  return v.is_null() || (v.is_number() && json::ReadInt64(v.number_text(), out));
}

inline bool QuickDouble(const json::Value& v, double* out) {
  return v.is_null() || (v.is_number() && json::ReadDouble(v.number_text(), out));
}

inline bool QuickText(const json::Value& v, ArveloText* out) {
  if (v.is_null()) return true;
  if (!v.is_string()) return false;
  out->text = v.as_string();
  return true;
}

// ---- Field tables ----
//
// A record's fields are declared once, in a table: its JSON name, where it
// goes and what a document owes it. The quick route and DecodeExact both
// read the table, and the required-field watch takes its masks from it.

using fields::Need;

// The quick route's readings of a member, by field type; a type without
// one of its own is read as json::DecodeInto reads it.
template <class T>
bool QuickInto(const json::Value& v, const json::DecodeOptions& o, T* out) {
  using json::DecodeInto;
  return DecodeInto(v, o, std::string(), out).ok();
}
inline bool QuickInto(const json::Value& v, const json::DecodeOptions&, int64_t* out) {
  return QuickInt64(v, out);
}
inline bool QuickInto(const json::Value& v, const json::DecodeOptions&, double* out) {
  return QuickDouble(v, out);
}
inline bool QuickInto(const json::Value& v, const json::DecodeOptions&, ArveloText* out) {
  return QuickText(v, out);
}
bool QuickInto(const json::Value& v, const json::DecodeOptions& o, ArveloTarget* out);

// A field named `Key` of `Member`, owed `N`, read by `R` when one is given.
template <fields::Name Key, auto Member, Need N = Need::kNothing,
          fields::Read<typename fields::MemberOf<Member>::Type> R = nullptr>
using Entry = fields::Field<Key, Member, fields::Emit::kAlways, N, R>;

// A record's fields in declaration order (a field's bit in FieldsSeen is
// its place), with the masks of what a document owes them.
template <class Table>
struct FieldTable {
  using Record = typename Table::Record;
  static constexpr size_t kSize = Table::kSize;
  static constexpr uint32_t kRequired = Table::Mask(Need::kValue);
  static constexpr uint32_t kNotNull = Table::Mask(Need::kNotNull);

  // The quick route: DecodeExact's outcome for an object of at most 16
  // members that it reads whole, every key naming a field exactly; false,
  // leaving `out` partly filled, for anything else.
  bool DecodeQuickly(const json::Value& v, const json::DecodeOptions& o, Record* out,
                     FieldsSeen* seen) const {
    if (!v.is_object() || v.size() > 16) return false;
    *seen = FieldsSeen{true, 0, 0};
    for (const json::Member& m : v.members()) {
      const int i = Table::Find(m.key);
      if (i < 0) return false;
      seen->present |= uint32_t{1} << i;
      if (m.value.is_null()) seen->null |= uint32_t{1} << i;
      const bool read = Table::Visit(i, [&](auto f) {
        using F = decltype(f);
        if constexpr (F::read != nullptr) {
          return F::read(m.value, o, std::string(), &F::Of(*out)).ok();
        } else {
          return QuickInto(m.value, o, &f.Of(*out));
        }
      });
      if (!read) return false;
    }
    return true;
  }

  // The place of the field named `name`.
  static constexpr size_t Index(std::string_view name) { return Table::Index(name); }

  // The fields' destinations in `out`, for DecodeExact.
  std::array<json::FieldRef, kSize> Refs(Record* out) const { return Table::Refs(out); }

  // DecodeExact over the table.
  base::Status Decode(const json::Value& v, const json::DecodeOptions& o, const std::string& path,
                      Record* out, FieldsSeen* seen) const {
    return DecodeExact(v, o, path, Refs(out), seen);
  }

  // Notes, for the required-field watch, what `seen` lacks of the table.
  void Require(const FieldsSeen& seen) const {
    ::tervak::projects::Require(seen, kRequired, kNotNull);
  }
};

template <class... F>
constexpr FieldTable<fields::Table<F...>> kFields{};

constexpr auto kTargetFields =
    kFields<Entry<"basis", &ArveloTarget::basis, Need::kValue>,
            Entry<"index", &ArveloTarget::index, Need::kValue>,
            Entry<"fixedMidiNote", &ArveloTarget::fixed_midi_note, Need::kValue>,
            Entry<"chromaticOffset", &ArveloTarget::chromatic_offset, Need::kValue>>;

constexpr auto kNoteFields =
    kFields<Entry<"id", &ArveloNoteEvent::id, Need::kValue>,
            Entry<"startBeat", &ArveloNoteEvent::start_beat, Need::kValue>,
            Entry<"durationBeats", &ArveloNoteEvent::duration_beats, Need::kValue>,
            Entry<"velocity", &ArveloNoteEvent::velocity, Need::kValue>,
            Entry<"chance", &ArveloNoteEvent::chance, Need::kValue>,
            Entry<"octave", &ArveloNoteEvent::octave, Need::kValue>,
            Entry<"target", &ArveloNoteEvent::target, Need::kValue>,
            Entry<"scalePosition", &ArveloNoteEvent::scale_position, Need::kNotNull>,
            Entry<"freeTiming", &ArveloNoteEvent::free_timing, Need::kNotNull>,
            Entry<"hold", &ArveloNoteEvent::hold, Need::kNotNull>>;

constexpr auto kPedalFields =
    kFields<Entry<"id", &ArveloPedalEvent::id, Need::kValue>,
            Entry<"startBeat", &ArveloPedalEvent::start_beat, Need::kValue>,
            Entry<"durationBeats", &ArveloPedalEvent::duration_beats, Need::kValue>,
            Entry<"value", &ArveloPedalEvent::value, Need::kValue>>;

constexpr auto kIdentityFields = kFields<Entry<"name", &ArveloIdentity::name, Need::kValue>>;

constexpr auto kScaleFields = kFields<Entry<"root", &ArveloScale::root, Need::kValue>,
                                      Entry<"name", &ArveloScale::name, Need::kValue>>;

constexpr auto kScalePositionFields =
    kFields<Entry<"degree", &ArveloScalePosition::degree, Need::kValue>,
            Entry<"degreeCount", &ArveloScalePosition::degree_count, Need::kValue>,
            Entry<"octave", &ArveloScalePosition::octave, Need::kValue>>;

constexpr auto kModifierFields =
    kFields<Entry<"registerOffset", &ArveloModifiers::register_offset, Need::kValue>,
            Entry<"spread", &ArveloModifiers::spread, Need::kValue>,
            Entry<"humanize", &ArveloModifiers::humanize, Need::kValue>,
            Entry<"variationSeed", &ArveloModifiers::variation_seed, Need::kValue, DecodeSeed32>,
            Entry<"drift", &ArveloModifiers::drift>>;

constexpr auto kPerformanceFields =
    kFields<Entry<"repeatCount", &ArveloPerformance::repeat_count>,
            Entry<"name", &ArveloPerformance::name, Need::kValue>,
            Entry<"category", &ArveloPerformance::category, Need::kValue>,
            Entry<"lengthBeats", &ArveloPerformance::length_beats, Need::kValue>,
            Entry<"quantization", &ArveloPerformance::quantization, Need::kValue>,
            Entry<"notes", &ArveloPerformance::notes, Need::kValue>,
            Entry<"progression", &ArveloPerformance::progression>,
            Entry<"pedal", &ArveloPerformance::pedal, Need::kValue>,
            Entry<"modifiers", &ArveloPerformance::modifiers, Need::kValue>>;

constexpr auto kSectionFields =
    kFields<Entry<"repeatCount", &ArveloSection::repeat_count>,
            Entry<"progressionSound", &ArveloSection::progression_sound>,
            Entry<"scale", &ArveloSection::scale>,
            Entry<"name", &ArveloSection::name, Need::kValue>,
            Entry<"sequence", &ArveloSection::sequence, Need::kValue>>;

constexpr auto kProjectFields =
    kFields<Entry<"version", &ArveloProject::version, Need::kValue>,
            Entry<"identity", &ArveloProject::identity, Need::kValue>,
            Entry<"midiChannel", &ArveloProject::midi_channel, Need::kValue>,
            Entry<"pitchSource", &ArveloProject::pitch_source, Need::kValue>,
            Entry<"scale", &ArveloProject::scale, Need::kValue>,
            Entry<"previewChord", &ArveloProject::preview_chord, Need::kValue>,
            Entry<"sectionPlaybackMode", &ArveloProject::section_playback_mode, Need::kValue>,
            Entry<"activeSectionIndex", &ArveloProject::active_section_index, Need::kValue>,
            Entry<"sections", &ArveloProject::sections, Need::kValue>>;

// DecodeExact over a record's table, what the object held then noted for
// the required-field watch.
template <class Table, class Record>
base::Status DecodeFields(const FieldTable<Table>& table, const json::Value& v,
                          const json::DecodeOptions& o, const std::string& path, Record* out) {
  FieldsSeen seen;
  TRY(table.Decode(v, o, path, out, &seen));
  table.Require(seen);
  return base::Ok();
}

// A target inside a note, as DecodeInto(ArveloTarget) reads it.
bool QuickInto(const json::Value& v, const json::DecodeOptions& o, ArveloTarget* out) {
  if (v.is_null()) return true;
  FieldsSeen seen;
  if (!kTargetFields.DecodeQuickly(v, o, out, &seen)) return false;
  kTargetFields.Require(seen);
  return true;
}

// An event by the quick route alone, its fields noted for the required-field
// watch as DecodeInto notes them; false when the general route is needed.
template <class Table, class Event>
bool DecodeEventQuickly(const FieldTable<Table>& table, const json::Value& v,
                        const json::DecodeOptions& o, Event* out) {
  FieldsSeen seen;
  if (!table.DecodeQuickly(v, o, out, &seen)) return false;
  table.Require(seen);
  return true;
}
bool DecodeEventQuickly(const json::Value& v, const json::DecodeOptions& o, ArveloNoteEvent* out) {
  return DecodeEventQuickly(kNoteFields, v, o, out);
}
bool DecodeEventQuickly(const json::Value& v, const json::DecodeOptions& o, ArveloPedalEvent* out) {
  return DecodeEventQuickly(kPedalFields, v, o, out);
}

}  // namespace

base::Status DecodeInto(const json::Value& v, const json::DecodeOptions&, const std::string& path,
                        ArveloText* out) {
  if (v.is_null()) return base::Ok();
  if (!v.is_string()) return json::TypeMismatch(v, path, "string");
  out->text = v.as_string();
  return base::Ok();
}

// As a vector of the events decodes: null leaves the list empty, anything
// but an array does not decode, and every event must.
template <class Event>
base::Status ArveloEventList<Event>::Decode(const json::Value& v, const json::DecodeOptions& o,
                                            const std::string& path) {
  if (v.is_null()) {
    items_ = nullptr;
    return base::Ok();
  }
  if (!v.is_array()) return json::TypeMismatch(v, path, "array");
  const std::vector<json::Value>& items = v.items();
  Event event;
  const std::string no_path;
  for (size_t i = 0; i < items.size(); ++i) {
    event = Event{};
    // The path only names a failure: the event is decoded without one and,
    // when it fails, once more with its own for the error's text.
    if (!DecodeInto(items[i], o, no_path, &event).ok()) {
      json::PathScratch item_path;
      event = Event{};
      TRY(DecodeInto(items[i], o, item_path.Index(path, i), &event));
    }
  }
  items_ = &items;
  options_ = o;
  return base::Ok();
}

template <class Event>
bool ArveloEventList<Event>::Get(size_t k, Event* out) const {
  *out = Event{};
  const json::Value& event = (*items_)[k];
  return DecodeEventQuickly(event, options_, out) ||
         DecodeInto(event, options_, std::string(), out).ok();
}

template class ArveloEventList<ArveloNoteEvent>;
template class ArveloEventList<ArveloPedalEvent>;

base::Status DecodeInto(const json::Value& v, const json::DecodeOptions& o, const std::string& path,
                        ArveloIdentity* out) {
  return DecodeFields(kIdentityFields, v, o, path, out);
}

base::Status DecodeInto(const json::Value& v, const json::DecodeOptions& o, const std::string& path,
                        ArveloScale* out) {
  return DecodeFields(kScaleFields, v, o, path, out);
}

base::Status DecodeInto(const json::Value& v, const json::DecodeOptions& o, const std::string& path,
                        ArveloTarget* out) {
  FieldsSeen seen;
  if (!kTargetFields.DecodeQuickly(v, o, out, &seen)) {
    seen = FieldsSeen{};
    TRY(kTargetFields.Decode(v, o, path, out, &seen));
  }
  kTargetFields.Require(seen);
  return base::Ok();
}

base::Status DecodeInto(const json::Value& v, const json::DecodeOptions& o, const std::string& path,
                        ArveloScalePosition* out) {
  return DecodeFields(kScalePositionFields, v, o, path, out);
}

base::Status DecodeInto(const json::Value& v, const json::DecodeOptions& o, const std::string& path,
                        ArveloNoteEvent* out) {
  if (DecodeEventQuickly(v, o, out)) return base::Ok();
  return DecodeFields(kNoteFields, v, o, path, out);
}

base::Status DecodeInto(const json::Value& v, const json::DecodeOptions& o, const std::string& path,
                        ArveloPedalEvent* out) {
  if (DecodeEventQuickly(v, o, out)) return base::Ok();
  return DecodeFields(kPedalFields, v, o, path, out);
}

base::Status DecodeInto(const json::Value& v, const json::DecodeOptions& o, const std::string& path,
                        ArveloModifiers* out) {
  return DecodeFields(kModifierFields, v, o, path, out);
}

namespace {

// A Pattern decoded in one pass over its events: the other fields first,
// each list taken as it stands, then every event decoded and validated at
// once, while it is at hand, with its problems kept for validation. False,
// leaving the Pattern to the general route (which decodes the record again
// from its start, as the event quick route does), for anything it does not
// take: a list given twice or not an array, or an event or a field that
// does not decode. An event that fails would otherwise be found later than
// the general route finds it, after members that follow its list.
bool DecodePerformanceQuickly(const json::Value& v, const json::DecodeOptions& o,
                              const std::string& path, ArveloPerformance* out) {
  EventsRef notes;
  EventsRef progression;
  EventsRef pedal;
  // The table's destinations, the lists' taken as they stand.
  std::array<json::FieldRef, kPerformanceFields.kSize> refs = kPerformanceFields.Refs(out);
  constexpr size_t kNotes = kPerformanceFields.Index("notes");
  constexpr size_t kProgression = kPerformanceFields.Index("progression");
  constexpr size_t kPedal = kPerformanceFields.Index("pedal");
  refs[kNotes] = json::FieldRef(refs[kNotes].name, &notes);
  refs[kProgression] = json::FieldRef(refs[kProgression].name, &progression);
  refs[kPedal] = json::FieldRef(refs[kPedal].name, &pedal);
  FieldsSeen seen;
  if (!DecodeExact(v, o, path, refs, &seen).ok() || !seen.object) return false;
  // The lists as the general route leaves them: an absent key leaves a
  // list as it was, null empties it (or, for the progression, removes it).
  if (notes.members > 0) out->notes = ArveloEventList<ArveloNoteEvent>(notes.items, o);
  if (pedal.members > 0) out->pedal = ArveloEventList<ArveloPedalEvent>(pedal.items, o);
  if (progression.members > 0) {
    if (progression.present) {
      out->progression.emplace(progression.items, o);
    } else {
      out->progression.reset();
    }
  }
  std::vector<ArveloEventProblem> problems;
  bool written_problems = false;
  if (!ValidateEvents(*out, [&](std::string_view list, size_t k) {
        return KeepEventProblems(&problems, &written_problems, list, k);
      })) {
    return false;
  }
  out->events_checked = true;
  out->written_problems = written_problems;
  out->event_problems = std::move(problems);
  kPerformanceFields.Require(seen);
  return true;
}

}  // namespace

base::Status DecodeInto(const json::Value& v, const json::DecodeOptions& o, const std::string& path,
                        ArveloPerformance* out) {
  if (DecodePerformanceQuickly(v, o, path, out)) return base::Ok();
  out->events_checked = false;
  out->written_problems = false;
  out->event_problems.clear();
  return DecodeFields(kPerformanceFields, v, o, path, out);
}

base::Status DecodeInto(const json::Value& v, const json::DecodeOptions& o, const std::string& path,
                        ArveloSection* out) {
  return DecodeFields(kSectionFields, v, o, path, out);
}

base::Status DecodeInto(const json::Value& v, const json::DecodeOptions& o, const std::string& path,
                        ArveloProject* out) {
  return DecodeFields(kProjectFields, v, o, path, out);
}

namespace {

const std::vector<std::string_view> kRequiredTopKeys = {
    "version", "identity",     "midiChannel",         "pitchSource",
    "scale",   "previewChord", "sectionPlaybackMode", "activeSectionIndex",
    "sections"};

constexpr std::string_view kRequired = "Field is required.";
constexpr std::string_view kRepeatNull =
    "Repeat count must be an integer; omit the field for one pass.";

// ---- Early checks on the tree ----

constexpr std::array<std::string_view, 7> kModifierNames = {
    "swing", "density", "registerOffset", "spread", "humanize", "drift", "variationSeed"};

// The first key, in byte order, that is a modifier name in other letter
// case; nullptr when there is none.
const std::string* ModifierKeyCaseVariant(const json::Value& modifiers) {
  const std::string* first = nullptr;
  for (const json::Member& m : modifiers.members()) {
    bool exact = false;
    bool folded = false;
    for (std::string_view name : kModifierNames) {
      if (m.key == name)
        exact = true;
      else if (base::EqualFold(m.key, name))
        folded = true;
    }
    if (!exact && folded && (first == nullptr || m.key < *first)) {
      first = &m.key;
    }
  }
  return first;
}

// Deletes a null repeat count, reporting it.
bool DropNullRepeatCount(json::Value& object, const std::string& path, const Report& report) {
  const json::Value* count = object.Find("repeatCount");
  if (count == nullptr || !count->is_null()) return false;
  report(Field(path, "repeatCount"), kRepeatNull);
  object.Erase("repeatCount");
  return true;
}

// The checks that run before anything else changes the tree. Returns false
// when one stopped the pipeline; `deleted` tells whether a null key went.
bool EarlyChecks(json::Value& document, const Report& report, bool* deleted) {
  return arvelo_tree::ForEachSection(document, [&](json::Value& section, const std::string& s) {
    *deleted |= DropNullRepeatCount(section, s, report);
    const json::Value* sound = section.Find("progressionSound");
    if (sound != nullptr && !sound->is_bool()) {
      report(Field(s, "progressionSound"),
             "Progression sound must be a boolean; omit the field for a "
             "silent progression.");
      return false;
    }
    const json::Value* scale = section.Find("scale");
    if (scale != nullptr && !scale->is_object()) {
      report(Field(s, "scale"),
             "Section scale must be an object with root and name; omit the "
             "field for a Section that follows the song scale.");
      return false;
    }
    return arvelo_tree::ForEachPattern(section, s, [&](json::Value& pattern, const std::string& p) {
      *deleted |= DropNullRepeatCount(pattern, p, report);
      const json::Value* progression = pattern.Find("progression");
      if (progression != nullptr && !progression->is_array()) {
        report(Field(p, "progression"),
               "Progression must be an array of notes; omit the field in a "
               "Section without a progression.");
        return false;
      }
      json::Value* modifiers = pattern.Find("modifiers");
      if (modifiers == nullptr || !modifiers->is_object()) return true;
      const std::string m = Field(p, "modifiers");
      if (const std::string* key = ModifierKeyCaseVariant(*modifiers)) {
        report(Field(m, *key), "Unknown property: modifier names are case-sensitive.");
        return false;
      }
      const json::Value* drift = modifiers->Find("drift");
      if (drift != nullptr && drift->is_null()) {
        report(Field(m, "drift"),
               "Drift must be a number between 0 and 1; omit the field when "
               "drift is off.");
        modifiers->Erase("drift");
        *deleted = true;
      }
      return true;
    });
  });
}

// Whether every number of the tree fits a double, as the tree must for the
// document to be read at all.
bool AllNumbersFinite(const json::Value& v) {
  return WalkValues(
      v, [](const json::Value& x, size_t) { return !x.is_number() || x.ToDouble().has_value(); });
}

// A changed document is written with every number, integers too, in its
// shortest round-trip form, as the plugin's own encoder writes it. Every
// number of the tree fits a double.
void ShortestNumbers(json::Value& v) {
  WalkValues(v, [](json::Value& x, size_t) {
    (void)json::ToShortestNumber(x, json::IntegerText::kAsDouble);
    return true;
  });
}

// Puts every object's members in byte order of their keys, as the encoder
// writes them.
void SortMembers(json::Value& v) {
  auto by_key = [](const json::Member& a, const json::Member& b) { return a.key < b.key; };
  WalkValues(v, [&](json::Value& x, size_t) {
    if (!x.is_object() || x.size() < 2) return true;
    auto& members = x.members();
    if (!std::is_sorted(members.begin(), members.end(), by_key)) {
      std::sort(members.begin(), members.end(), by_key);
    }
    return true;
  });
}

// ---- The required-field pass ----

// Reports each of `keys` that `object` lacks (or holds as null) under the
// path that `path()` builds; the path is built only for a report.
template <class PathFn>
void RequireKeysAt(const json::Value& object, const PathFn& path,
                   std::initializer_list<std::string_view> keys, const Report& report) {
  for (std::string_view key : keys) {
    if (!Present(object, key)) report(Field(path(), key), kRequired);
  }
}

void RequireKeys(const json::Value& object, std::string_view path,
                 std::initializer_list<std::string_view> keys, const Report& report) {
  RequireKeysAt(
      object, [&] { return path; }, keys, report);
}

bool IsObject(const json::Value* v) { return v != nullptr && v->is_object(); }

const std::vector<json::Value>* ArrayOf(const json::Value& object, std::string_view key) {
  const json::Value* v = object.Find(key);
  if (v == nullptr || !v->is_array()) return nullptr;
  return &v->items();
}

// The first member of each of `keys` (distinct) in `object`, or null, in
// one pass over its members instead of one per key. The key after the
// last one found is tried first: members mostly come in that order.
template <size_t N>
std::array<const json::Value*, N> FindEach(const json::Value& object,
                                           const std::array<std::string_view, N>& keys) {
  std::array<const json::Value*, N> out{};
  size_t left = N;
  size_t next = 0;
  for (const json::Member& m : object.members()) {
    size_t i = next;
    if (i >= N || !SameName(keys[i], m.key)) {
      for (i = 0; i < N && !SameName(keys[i], m.key); ++i) {
      }
      if (i == N) continue;
    }
    next = i + 1;
    if (out[i] == nullptr) {
      out[i] = &m.value;
      if (--left == 0) return out;
    }
  }
  return out;
}

// Reports each key of `keys` whose value in `found` is absent or null.
template <size_t N, class PathFn>
void RequireFound(const std::array<const json::Value*, N>& found,
                  const std::array<std::string_view, N>& keys, size_t count, const PathFn& path,
                  const Report& report) {
  for (size_t i = 0; i < count; ++i) {
    if (found[i] == nullptr || found[i]->is_null()) {
      report(Field(path(), keys[i]), kRequired);
    }
  }
}

template <class PathFn>
void RequireNoteFields(const json::Value& note, const PathFn& e, const Report& report) {
  // The seven required keys first, then the two flags and the position.
  static constexpr std::array<std::string_view, 10> kDistinct = {
      "id",     "startBeat", "durationBeats", "velocity", "chance",
      "octave", "target",    "freeTiming",    "hold",     "scalePosition"};
  const std::array<const json::Value*, 10> f = FindEach(note, kDistinct);
  RequireFound(f, kDistinct, 7, e, report);
  for (size_t i : {size_t{7}, size_t{8}}) {
    if (f[i] != nullptr && !f[i]->is_bool()) report(Field(e(), kDistinct[i]), kRequired);
  }
  const json::Value* target = f[6];
  if (IsObject(target)) {
    static constexpr std::array<std::string_view, 4> kTarget = {"basis", "index", "fixedMidiNote",
                                                                "chromaticOffset"};
    RequireFound(
        FindEach(*target, kTarget), kTarget, kTarget.size(), [&] { return Field(e(), "target"); },
        report);
  }
  const json::Value* position = f[9];
  if (position != nullptr) {
    static constexpr std::array<std::string_view, 3> kPosition = {"degree", "degreeCount",
                                                                  "octave"};
    std::array<const json::Value*, 3> found{};
    if (position->is_object()) found = FindEach(*position, kPosition);
    RequireFound(
        found, kPosition, kPosition.size(), [&] { return Field(e(), "scalePosition"); }, report);
  }
}

void RequireArveloPerformanceFields(const json::Value& pattern, const std::string& p,
                                    const Report& report) {
  RequireKeys(pattern, p,
              {"name", "category", "lengthBeats", "quantization", "notes", "pedal", "modifiers"},
              report);
  for (std::string_view list : {"notes", "progression"}) {
    const auto* events = ArrayOf(pattern, list);
    if (events == nullptr) continue;
    for (size_t k = 0; k < events->size(); ++k) {
      const json::Value& note = (*events)[k];
      if (!note.is_object()) continue;
      RequireNoteFields(
          note, [&] { return Element(p, list, k); }, report);
    }
  }
  if (const auto* pedal = ArrayOf(pattern, "pedal")) {
    for (size_t k = 0; k < pedal->size(); ++k) {
      if (!(*pedal)[k].is_object()) continue;
      RequireKeysAt((*pedal)[k], [&] { return Element(p, "pedal", k); },
                    {"id", "startBeat", "durationBeats", "value"}, report);
    }
  }
  const json::Value* modifiers = pattern.Find("modifiers");
  if (IsObject(modifiers)) {
    RequireKeysAt(
        *modifiers, [&] { return Field(p, "modifiers"); },
        {"registerOffset", "spread", "humanize", "variationSeed"}, report);
  }
}

// ---- Validation rules ----

// Trimmed, non-empty and at most 256 bytes.
bool GoodLabel(std::string_view s) {
  return !s.empty() && s.size() <= kMaxArveloTextBytes && base::TrimSpace(s).size() == s.size();
}

int64_t Passes(const std::optional<int64_t>& count) {
  return count && Within(*count, 1, 8) ? *count : 1;
}

bool IsArveloScaleName(std::string_view name) {
  return IsCordaneScaleName(name) || name == "Natural Minor" || name == "Harmonic Minor";
}

void ValidateArveloScale(int64_t root, std::string_view name, std::string_view path,
                         const Report& report) {
  if (!Within(root, 0, 11)) {
    report(Field(path, "root"), "Scale root must be between 0 and 11.");
  }
  if (!IsArveloScaleName(name)) {
    report(Field(path, "name"), "Unsupported scale.");
  }
}

void ValidateArveloIdentity(std::string_view name, const Report& report) {
  if (!GoodLabel(name)) {
    report(TopPath("identity.name"),
           "Instance name must be trimmed, non-empty, and at most 256 bytes.");
  }
}

void ValidatePreviewChord(std::string_view chord, const Report& report) {
  const std::string path = TopPath("previewChord");
  const std::string_view token = base::TrimSpace(chord);
  if (token.empty()) {
    report(path, "Preview chord is required.");
    return;
  }
  // A rest in any spelling ("R", "r", "R:2") has nothing to sound.
  if (base::EqualFoldASCII(token.substr(0, token.find(':')), "R")) {
    report(path, "Preview chord must be playable.");
    return;
  }
  base::Result<double> duration = ValidateCordaneChordToken(token);
  if (!duration.ok()) report(path, duration.error().text());
}

void ValidateArveloModifiers(const std::string& path, const ArveloModifiers& m,
                             const Report& report) {
  const std::string base = Field(path, "modifiers");
  if (!Within(m.register_offset, -3, 3)) {
    report(Field(base, "registerOffset"), "Register offset must be between -3 and 3.");
  }
  if (!Within(m.spread, 0.0, 1.0)) {
    report(Field(base, "spread"), "Spread must be between 0 and 1.");
  }
  if (!Within(m.humanize, 0.0, 1.0)) {
    report(Field(base, "humanize"), "Humanize must be between 0 and 1.");
  }
  if (m.variation_seed > 2147483647u) {
    report(Field(base, "variationSeed"), "Variation seed must be between 0 and 2147483647.");
  }
  if (m.drift && !Within(*m.drift, 0.0, 1.0)) {
    report(Field(base, "drift"), "Drift must be between 0 and 1.");
  }
}

void ValidateArveloPerformance(const std::string& p, bool written, const ArveloPerformance& perf,
                               const Report& report) {
  if (perf.repeat_count && !Within(*perf.repeat_count, 1, 8)) {
    report(Field(p, "repeatCount"), "Total passes must be an integer from 1 to 8.");
  }
  if (!GoodLabel(perf.name)) {
    report(Field(p, "name"),
           "Performance name must be trimmed, non-empty, and at most 256 "
           "bytes.");
  }
  if (!GoodLabel(perf.category)) {
    report(Field(p, "category"),
           "Performance category must be trimmed, non-empty, and at most 256 "
           "bytes.");
  }
  if (perf.length_beats <= 0 || perf.length_beats > 256) {
    report(Field(p, "lengthBeats"), "Length must be greater than 0 and at most 256 beats.");
  }
  static constexpr std::array<std::string_view, 5> kQuantizations = {"free", "1/4", "1/8", "1/16",
                                                                     "1/32"};
  if (std::find(kQuantizations.begin(), kQuantizations.end(), perf.quantization) ==
      kQuantizations.end()) {
    report(Field(p, "quantization"), "Unsupported quantization.");
  }
  if (EventCount(perf) > kMaxArveloPerformanceEvents) {
    report(p,
           "Performance may contain at most 2048 note, progression and pedal "
           "events.");
  }
  if (perf.events_checked && !(written && perf.written_problems)) {
    for (const ArveloEventProblem& e : perf.event_problems) {
      report(Field(Element(p, e.list, e.index), e.field), e.message);
    }
  } else {
    // The list decoded, so every event does.
    (void)ValidateEvents(perf, [&](std::string_view list, size_t k) {
      return ReportEventProblems(p, list, k, written, report);
    });
  }
  ValidateArveloModifiers(p, perf.modifiers, report);
}

void ValidateArveloSection(const std::string& s, bool written, const ArveloSection& section,
                           const Report& report) {
  if (section.repeat_count && !Within(*section.repeat_count, 1, 8)) {
    report(Field(s, "repeatCount"), "Total passes must be an integer from 1 to 8.");
  }
  if (section.scale) {
    ValidateArveloScale(section.scale->root, section.scale->name, Field(s, "scale"), report);
  }
  if (!GoodLabel(section.name)) {
    report(Field(s, "name"), "Section name must be trimmed, non-empty, and at most 256 bytes.");
  }
  if (section.sequence.empty() || section.sequence.size() > kMaxArveloPerformances) {
    report(Field(s, "sequence"), "Section must contain 1 to 16 performances.");
  }
  int64_t total = 0;
  bool has_progression = false;
  for (const ArveloPerformance& perf : section.sequence) {
    total += Passes(perf.repeat_count) * static_cast<int64_t>(EventCount(perf));
    has_progression |= perf.progression.has_value();
  }
  total *= Passes(section.repeat_count);
  if (total > kMaxArveloSectionEvents) {
    report(s,
           "Repeated section exceeds 32768 events; reduce its repeat counts "
           "or notes.");
  }
  if (section.progression_sound.value_or(false) && !has_progression) {
    report(Field(s, "progressionSound"),
           "Progression sound requires a progression in this Section.");
  }
  for (size_t j = 0; j < section.sequence.size(); ++j) {
    ValidateArveloPerformance(arvelo_tree::PatternPath(s, j), written, section.sequence[j], report);
  }
}

// Strict decoding of B from the tree the pipeline already holds: the steps
// and texts of DecodeStrictProject without reading the same bytes a second
// time. `tree` is an object equal to what reading B gives, except that when
// B was encoded from it its members are not yet in B's (sorted) order.
// Whether decoding succeeds does not depend on that order (duplicate keys
// are gone and no two keys can name one field), only which problem comes
// first does, so the order is put right only for reporting a failure.
// `fields_incomplete` is set when the decoding found an object that
// RequireArveloFields would report on (RequiredFieldsWatch).
bool DecodeStrictTree(size_t size, json::Value& tree, bool encoded, ArveloProject* project,
                      const Report& report, bool* fields_incomplete) {
  if (size == 0 || size > kMaxDocumentBytes) {
    report(arvelo_tree::kPrefix,
           "JSON must contain 1 to " + std::to_string(kMaxDocumentBytes) + " bytes.");
    return false;
  }
  for (std::string_view key : kRequiredTopKeys) {
    if (tree.Find(key) == nullptr) report(TopPath(key), kRequired);
  }
  json::DecodeOptions options;
  options.strict = true;
  RequiredFieldsWatch watch;
  base::Status st = [&] {
    WatchRequiredFields watching(&watch);
    return json::Decode(tree, project, options);
  }();
  *fields_incomplete = watch.incomplete;
  if (st.ok()) return true;
  if (encoded) {
    SortMembers(tree);
    ArveloProject fresh;
    st = json::Decode(tree, &fresh, options);
  }
  report(arvelo_tree::kPrefix, "JSON does not match the supported schema: " + st.error().text());
  return false;
}

// What the pipeline (below) reads: the document's bytes and, when they
// read cleanly, its tree (null when they did not), which the pipeline
// works on and may consume.
struct ArveloSource {
  json::Value* parsed = nullptr;
  std::string_view bytes;
  // A tree that PrepareTree prepared, with what it found.
  const PreparedTree* prepared = nullptr;
  // Set for a tree alone, which PrepareUnsortedTree prepared: its objects
  // hold their members in any order, and this is the length of its
  // canonical bytes, which `bytes` does not hold.
  std::optional<size_t> measured;
};
// With `normalize` false only the problems are reported and an empty text
// stands for the normalized one.
std::optional<std::string> ArveloPipeline(const ArveloSource& source, const Report& report,
                                          bool normalize = true);

class ArveloAdapter final : public ProductAdapter {
 public:
  GenerationContract GenerationContractOf() const override { return ArveloGenerationContract(); }
  std::string_view ProductName() const override { return "Arvelo"; }
  std::optional<std::string> Check(InputDocument& document, Wanted wanted,
                                   const Report& report) const override {
    if (document.text) {
      // The text is B; its tree, when it reads, is the reader's.
      return ArveloPipeline({document.tree.is_null() ? nullptr : &document.tree, *document.text,
                             nullptr, std::nullopt},
                            report, wanted == Wanted::kNormalized);
    }
    if (wanted == Wanted::kVerdict) {
      return ArveloPipeline({&document.tree, {}, &document.prepared, document.canonical_size},
                            report, /*normalize=*/false);
    }
    // The normalized document is B itself when nothing is rewritten: the
    // canonical bytes are written.
    CanonicalizeTree(document.tree);
    base::Result<std::string> bytes = EncodeCanonicalTree(document.tree);
    return ArveloPipeline({&document.tree, bytes.ok() ? *bytes : std::string_view(),
                           &document.prepared, std::nullopt},
                          report);
  }
  bool ChangesTree() const override { return true; }
};

}  // namespace

void RequireArveloFields(const json::Value& document, const Report& report) {
  if (!document.is_object()) return;
  for (std::string_view key : kRequiredTopKeys) {
    if (!Present(document, key)) report(TopPath(key), kRequired);
  }
  if (const json::Value* identity = document.Find("identity"); IsObject(identity)) {
    RequireKeys(*identity, TopPath("identity"), {"name"}, report);
  }
  if (const json::Value* scale = document.Find("scale"); IsObject(scale)) {
    RequireKeys(*scale, TopPath("scale"), {"root", "name"}, report);
  }
  const auto* sections = ArrayOf(document, "sections");
  if (sections == nullptr) return;
  for (size_t i = 0; i < sections->size(); ++i) {
    const json::Value& section = (*sections)[i];
    if (!section.is_object()) continue;
    const std::string s = arvelo_tree::SectionPath(i);
    RequireKeys(section, s, {"name", "sequence"}, report);
    if (const json::Value* scale = section.Find("scale"); IsObject(scale)) {
      RequireKeys(*scale, Field(s, "scale"), {"root", "name"}, report);
    }
    const auto* sequence = ArrayOf(section, "sequence");
    if (sequence == nullptr) continue;
    for (size_t j = 0; j < sequence->size(); ++j) {
      if (!(*sequence)[j].is_object()) continue;
      RequireArveloPerformanceFields((*sequence)[j], arvelo_tree::PatternPath(s, j), report);
    }
  }
}

void ValidateArveloProject(const ArveloProject& project, const Report& report) {
  if (project.version != kArveloVersion) {
    report(TopPath("version"), "Version must be 11.");
  }
  ValidateArveloIdentity(project.identity.name, report);
  if (!Within(project.midi_channel, 1, 16)) {
    report(TopPath("midiChannel"), "MIDI channel must be between 1 and 16.");
  }
  ValidateArveloScale(project.scale.root, project.scale.name, TopPath("scale"), report);
  const std::string& source = project.pitch_source;
  if (source != "written" && source != "chordInput" && source != "scale") {
    report(TopPath("pitchSource"), "Pitch source must be written, chordInput, or scale.");
  }
  const std::string& mode = project.section_playback_mode;
  if (mode != "loopSection" && mode != "advanceSections") {
    report(TopPath("sectionPlaybackMode"),
           "Section playback mode must be loopSection or advanceSections.");
  }
  ValidatePreviewChord(project.preview_chord, report);
  const size_t count = project.sections.size();
  if (count == 0 || count > kMaxArveloSections) {
    report(TopPath("sections"), "Project must contain 1 to 64 sections.");
  }
  if (project.active_section_index < 0 ||
      static_cast<uint64_t>(project.active_section_index) >= count) {
    report(TopPath("activeSectionIndex"),
           "Active section index must reference an existing section.");
  }
  const bool written = source == "written";
  for (size_t i = 0; i < count; ++i) {
    ValidateArveloSection(arvelo_tree::SectionPath(i), written, project.sections[i], report);
  }
}

namespace {

// Whether the members' order in the objects of a document can change
// what the pipeline reports before its strict decoding, which puts the
// order right itself: only the migration of an old version looks at
// members in their order.
bool OrderMatchesBeforeDecoding(const json::Value& document) {
  const std::optional<double> version = json::NumberOf(document.Find("version"));
  return !version || *version != kArveloVersion;
}

// The pipeline on `source`.
std::optional<std::string> ArveloPipeline(const ArveloSource& source, const Report& report,
                                          bool normalize) {
  json::Value* const parsed = source.parsed;
  const bool measured = source.measured.has_value();
  const std::string_view document = source.bytes;
  const size_t document_size = measured ? *source.measured : document.size();
  // B, the working bytes, is the input itself until something is rewritten.
  // For a tree alone that is not asked for its normalized text, B is only
  // counted, not written.
  std::string rewritten;
  size_t rewritten_size = 0;
  bool is_rewritten = false;
  auto rewrite = [&](const json::Value& tree) {
    if (measured && !normalize) {
      if (base::Result<size_t> size = json::CompactSize(tree); size.ok()) {
        rewritten_size = *size;
        is_rewritten = true;
      }
      return;
    }
    if (base::Result<std::string> out = json::Write(tree); out.ok()) {
      rewritten = std::move(*out);
      rewritten_size = rewritten.size();
      is_rewritten = true;
    }
  };
  // Whether every object of the tree is in byte order, as reading B gives.
  bool sorted = !measured;
  bool readable = false;
  if (parsed != nullptr) {
    json::Value& tree = *parsed;
    if (!sorted && OrderMatchesBeforeDecoding(tree)) {
      SortMembers(tree);
      sorted = true;
    }
    bool finite = true;
    if (document_size <= kMaxDocumentBytes) {
      if (source.prepared != nullptr && ArveloPreparedIntegersCanonical(*source.prepared)) {
        // Nothing to rewrite, every number finite: no walk needed.
      } else if (ArveloCanonicalizeIntegerTree(tree, &finite)) {
        rewrite(tree);
      }
    } else {
      finite = AllNumbersFinite(tree);
    }
    readable = finite && tree.is_object();
  }
  if (readable) {
    json::Value& tree = *parsed;
    bool changed = false;
    if (!EarlyChecks(tree, report, &changed)) return std::nullopt;
    const ArveloExpansion expansion = ArveloExpandCompactEvents(tree, report);
    if (!expansion.ok) return std::nullopt;
    changed |= expansion.expanded;
    const ArveloMigration migration = ArveloMigrateVersion(tree, report);
    if (!migration.ok) return std::nullopt;
    changed |= migration.migrated;
    changed |= ArveloDropRemovedSwing(tree);
    if (changed) {
      ShortestNumbers(tree);
      rewrite(tree);
    }
  }

  // The record refers to the tree it was decoded from: the pipeline's own,
  // or for the bytes route the one read from B.
  ArveloProject project;
  std::optional<json::Value> decoded;
  if (readable) {
    json::Value& tree = *parsed;
    const size_t size = is_rewritten ? rewritten_size : document_size;
    bool fields_incomplete = true;
    if (!DecodeStrictTree(size, tree, is_rewritten || !sorted, &project, report,
                          &fields_incomplete)) {
      return std::nullopt;
    }
    if (fields_incomplete) RequireArveloFields(tree, report);
  } else {
    // A tree alone is written out for the bytes route: the writer puts its
    // members in order, and B is the text of the tree as it now stands.
    std::string written;
    if (measured && parsed != nullptr) {
      base::Result<std::string> out = json::Write(*parsed);
      if (out.ok()) written = std::move(*out);
    }
    const std::string_view bytes = measured       ? std::string_view(written)
                                   : is_rewritten ? rewritten
                                                  : document;
    if (parsed != nullptr) *parsed = json::Value();
    decoded = DecodeStrictProject(bytes, kRequiredTopKeys, &project, report, arvelo_tree::kPrefix);
    if (!decoded) return std::nullopt;
    RequireArveloFields(*decoded, report);
  }
  ValidateArveloProject(project, report);
  if (!normalize) return std::string();
  if (is_rewritten) return rewritten;
  return std::string(document);
}

}  // namespace

std::unique_ptr<ProductAdapter> NewArveloAdapter() { return std::make_unique<ArveloAdapter>(); }

}  // namespace tervak::projects
