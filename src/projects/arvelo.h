// projects: the Arvelo document (a polyphonic performer: Sections chaining
// Patterns of piano-roll notes, progression guide notes and pedal events),
// its records, its validation pipeline and its product adapter.
//
// Arvelo documents reach the plugin byte for byte when nothing had to
// change, so the pipeline works on the document as a generic tree and
// encodes it again only when it changed something; the records below are
// decoded from exactly the bytes that are returned.
#ifndef TERVAK_PROJECTS_ARVELO_H_
#define TERVAK_PROJECTS_ARVELO_H_

#include <cstdint>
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

inline constexpr size_t kMaxArveloSections = 64;
inline constexpr size_t kMaxArveloPerformances = 16;
inline constexpr size_t kMaxArveloTextBytes = 256;
inline constexpr size_t kMaxArveloPerformanceEvents = 2048;
inline constexpr int64_t kMaxArveloSectionEvents = 32768;

// A view of a text in the tree a record was decoded from.
struct ArveloText {
  std::string_view text;
};

struct ArveloIdentity {
  std::string name;
};

struct ArveloScale {
  int64_t root = 0;
  std::string name;
};

struct ArveloTarget {
  ArveloText basis;
  int64_t index = 0;
  int64_t fixed_midi_note = 0;
  int64_t chromatic_offset = 0;
};

struct ArveloScalePosition {
  int64_t degree = 0;
  int64_t degree_count = 0;
  int64_t octave = 0;
};

// A note or a progression note.
struct ArveloNoteEvent {
  ArveloText id;
  double start_beat = 0;
  double duration_beats = 0;
  int64_t velocity = 0;
  double chance = 0;
  int64_t octave = 0;
  ArveloTarget target;
  std::optional<ArveloScalePosition> scale_position;
  std::optional<bool> free_timing;
  std::optional<bool> hold;
};

struct ArveloPedalEvent {
  ArveloText id;
  double start_beat = 0;
  double duration_beats = 0;
  int64_t value = 0;
};

struct ArveloModifiers {
  int64_t register_offset = 0;
  double spread = 0;
  double humanize = 0;
  uint32_t variation_seed = 0;
  std::optional<double> drift;
};

// The events of one list (notes, a progression, pedal) as the tree holds
// them, decoded one at a time into a record that is used and dropped, so
// that a large Pattern is never held as thousands of records at once.
// Decoding a list checks that every event decodes (a Pattern's decoding
// also validates them then: ArveloPerformance::events_checked). Empty for
// an absent or null list.
template <class Event>
class ArveloEventList {
 public:
  ArveloEventList() = default;
  // The events of `items` (none for null), to be decoded with `options`;
  // not checked.
  ArveloEventList(const std::vector<json::Value>* items, const json::DecodeOptions& options)
      : items_(items), options_(options) {}
  size_t size() const { return items_ == nullptr ? 0 : items_->size(); }
  bool empty() const { return size() == 0; }
  // Event k, decoded into `out` as a fresh record; false when it does not
  // decode, which is never for a list that decoding checked.
  bool Get(size_t k, Event* out) const;

 private:
  friend base::Status DecodeInto(const json::Value& v, const json::DecodeOptions& o,
                                 const std::string& path, ArveloEventList* out) {
    return out->Decode(v, o, path);
  }
  base::Status Decode(const json::Value& v, const json::DecodeOptions& o, const std::string& path);

  const std::vector<json::Value>* items_ = nullptr;
  json::DecodeOptions options_;
};

// A problem of one event of a Pattern, found while the Pattern was decoded,
// for validation to report in its place.
struct ArveloEventProblem {
  std::string_view list;  // "notes", "progression" or "pedal"
  size_t index = 0;
  std::string_view field;
  std::string_view message;
};

// One Pattern.
struct ArveloPerformance {
  std::optional<int64_t> repeat_count;
  std::string name;
  std::string category;
  double length_beats = 0;
  std::string quantization;
  ArveloEventList<ArveloNoteEvent> notes;
  // Present (even empty) exactly when the document has the key.
  std::optional<ArveloEventList<ArveloNoteEvent>> progression;
  ArveloEventList<ArveloPedalEvent> pedal;
  ArveloModifiers modifiers;
  // Whether decoding validated the events, each as it was decoded, and
  // kept their problems in the order validation reports them; otherwise
  // validation decodes and validates them itself. Problems that only the
  // pitch source "written" makes are not kept: `written_problems` tells
  // that some event has one, and validation of a written document then
  // looks at the events itself.
  bool events_checked = false;
  bool written_problems = false;
  std::vector<ArveloEventProblem> event_problems;
};

struct ArveloSection {
  std::optional<int64_t> repeat_count;
  std::optional<bool> progression_sound;
  std::optional<ArveloScale> scale;
  std::string name;
  std::vector<ArveloPerformance> sequence;
};

struct ArveloProject {
  int64_t version = 0;
  ArveloIdentity identity;
  int64_t midi_channel = 0;
  std::string pitch_source;
  ArveloScale scale;
  std::string preview_chord;
  std::string section_playback_mode;
  int64_t active_section_index = 0;
  std::vector<ArveloSection> sections;
};

// Typed decoding. Keys are matched exactly: a key that names a declared
// field only when letter case is ignored is refused as undeclared, since
// the plugin reading the same bytes would not see it as that field.
// A decoded record refers to the tree it came from (event lists, ids),
// which must outlive it unchanged.
base::Status DecodeInto(const json::Value& v, const json::DecodeOptions& o, const std::string& path,
                        ArveloText* out);
base::Status DecodeInto(const json::Value& v, const json::DecodeOptions& o, const std::string& path,
                        ArveloIdentity* out);
base::Status DecodeInto(const json::Value& v, const json::DecodeOptions& o, const std::string& path,
                        ArveloScale* out);
base::Status DecodeInto(const json::Value& v, const json::DecodeOptions& o, const std::string& path,
                        ArveloTarget* out);
base::Status DecodeInto(const json::Value& v, const json::DecodeOptions& o, const std::string& path,
                        ArveloScalePosition* out);
base::Status DecodeInto(const json::Value& v, const json::DecodeOptions& o, const std::string& path,
                        ArveloNoteEvent* out);
base::Status DecodeInto(const json::Value& v, const json::DecodeOptions& o, const std::string& path,
                        ArveloPedalEvent* out);
base::Status DecodeInto(const json::Value& v, const json::DecodeOptions& o, const std::string& path,
                        ArveloModifiers* out);
base::Status DecodeInto(const json::Value& v, const json::DecodeOptions& o, const std::string& path,
                        ArveloPerformance* out);
base::Status DecodeInto(const json::Value& v, const json::DecodeOptions& o, const std::string& path,
                        ArveloSection* out);
base::Status DecodeInto(const json::Value& v, const json::DecodeOptions& o, const std::string& path,
                        ArveloProject* out);

extern template class ArveloEventList<ArveloNoteEvent>;
extern template class ArveloEventList<ArveloPedalEvent>;

// The required-field pass over a parsed document: every required key that
// is absent or null is reported with "Field is required.".
void RequireArveloFields(const json::Value& document, const Report& report);

// The validation rules on a decoded document.
void ValidateArveloProject(const ArveloProject& project, const Report& report);

// The Arvelo product adapter. Its check is one pipeline: integer
// canonicalization, the early checks, compact event expansion, version
// migration, swing removal, encoding again only when something changed,
// strict decoding, the required-field pass and the validation rules. Every
// problem goes to the report with an "arvelo" path. The normalized bytes
// come also when problems were reported; none when an early check,
// expansion or migration refused the document or it could not be decoded.
std::unique_ptr<ProductAdapter> NewArveloAdapter();

}  // namespace tervak::projects

#endif  // TERVAK_PROJECTS_ARVELO_H_
