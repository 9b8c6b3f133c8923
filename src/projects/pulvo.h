// projects: the Pulvo document: records, the probabilities decoding, the
// step-token grammar of lane rows, validation, normalization and played-bar
// counts.
#ifndef TERVAK_PROJECTS_PULVO_H_
#define TERVAK_PROJECTS_PULVO_H_

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "json/record.h"
#include "json/value.h"
#include "projects/adapter.h"

namespace tervak::projects {

inline constexpr size_t kMaxPulvoSections = 32;
inline constexpr size_t kMaxPulvoPatterns = 16;
inline constexpr size_t kMaxPulvoSectionNameBytes = 256;
inline constexpr size_t kMaxPatternNameBytes = 256;
inline constexpr size_t kMaxPatternRowBytes = 256;
inline constexpr size_t kPulvoStepsPerRow = 16;
inline constexpr size_t kMaxRatchetSubHits = 9;

// Values by lane name, in byte order of the names, each name once, as a
// std::map would hold them. A Pattern has a handful of lanes and a document
// thousands of Patterns: a sorted vector is cheaper to fill, walk and free
// than a tree of nodes.
template <class T>
class PulvoLaneMap {
 public:
  using Entry = std::pair<std::string, T>;
  using const_iterator = typename std::vector<Entry>::const_iterator;

  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }
  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  void clear() { entries_.clear(); }
  void reserve(size_t n) { entries_.reserve(n); }

  // The lane's value; nullptr when absent.
  const T* Find(std::string_view lane) const {
    auto it = LowerBound(lane);
    return it != entries_.end() && Same(it->first, lane) ? &it->second : nullptr;
  }
  bool contains(std::string_view lane) const { return Find(lane) != nullptr; }

  // The lane's value, added (value-initialized) in its place when absent.
  T& operator[](std::string_view lane) {
    // Members mostly come in byte order already: they go on the end.
    if (entries_.empty() || Less(entries_.back().first, lane)) {
      return entries_.emplace_back(std::string(lane), T{}).second;
    }
    auto it = LowerBound(lane);
    if (it != entries_.end() && Same(it->first, lane)) return it->second;
    return entries_.emplace(it, std::string(lane), T{})->second;
  }

  // Adds the lane with its value; false, leaving the map as it is, when
  // the lane is there already.
  bool Add(std::string_view lane, T value) {
    if (entries_.empty() || Less(entries_.back().first, lane)) {
      entries_.emplace_back(std::string(lane), std::move(value));
      return true;
    }
    auto it = LowerBound(lane);
    if (it != entries_.end() && Same(it->first, lane)) return false;
    entries_.emplace(it, std::string(lane), std::move(value));
    return true;
  }

  // For refilling a map in place: the value of its lane at `index` when
  // that lane is `lane`, else nullptr.
  T* ValueIfAt(size_t index, std::string_view lane) {
    return index < entries_.size() && Same(entries_[index].first, lane) ? &entries_[index].second
                                                                        : nullptr;
  }
  // Keeps the first `n` lanes.
  void Truncate(size_t n) {
    if (n < entries_.size()) entries_.erase(entries_.begin() + n, entries_.end());
  }

  friend bool operator==(const PulvoLaneMap&, const PulvoLaneMap&) = default;

 private:
  // Byte order and equality of names, written out for the short names
  // lanes have, without a call to compare them.
  static bool Less(std::string_view a, std::string_view b) {
    const size_t n = std::min(a.size(), b.size());
    if (n > 8) return a < b;
    for (size_t i = 0; i < n; ++i) {
      if (a[i] != b[i]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]);
    }
    return a.size() < b.size();
  }
  static bool Same(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    if (a.size() > 8) return a == b;
    for (size_t i = 0; i < a.size(); ++i) {
      if (a[i] != b[i]) return false;
    }
    return true;
  }

  typename std::vector<Entry>::const_iterator LowerBound(std::string_view lane) const {
    return std::lower_bound(
        entries_.begin(), entries_.end(), lane,
        [](const Entry& e, std::string_view key) { return Less(e.first, key); });
  }
  typename std::vector<Entry>::iterator LowerBound(std::string_view lane) {
    return std::lower_bound(
        entries_.begin(), entries_.end(), lane,
        [](const Entry& e, std::string_view key) { return Less(e.first, key); });
  }

  std::vector<Entry> entries_;
};

// Per lane, the chance of each step. It decodes itself: the whole value
// null, a lane null, or an element null or not an integer fails the
// decoding of the whole document.
struct PulvoProbabilities {
  PulvoLaneMap<std::vector<int64_t>> lanes;
};

// The records hold their texts as `Text`: std::string in the records a
// caller keeps, std::string_view in a Section judged straight from the
// tree it was read from and dropped before that tree.
template <class Text>
struct BasicPulvoPattern {
  std::optional<int64_t> repeat_count;
  Text name;
  // nullopt when absent or null; lanes sorted by name.
  std::optional<PulvoLaneMap<Text>> instruments;
  PulvoProbabilities probabilities;
};

template <class Text>
struct BasicPulvoSection {
  std::optional<int64_t> repeat_count;
  Text name;
  int64_t speed = 0;
  int64_t humanize = 0;
  int64_t drift = 0;
  int64_t chaos = 0;
  std::optional<std::vector<BasicPulvoPattern<Text>>> sequence;
};

using PulvoPattern = BasicPulvoPattern<std::string>;
using PulvoSection = BasicPulvoSection<std::string>;

struct PulvoProject {
  int64_t active_section_index = 0;
  std::string section_playback_mode;
  std::optional<std::vector<PulvoSection>> sections;
};

// Typed decoding. Lane rows decode as a map<string, T> would: null empties
// them, a non-object is a type mismatch at `path`, and each member decodes
// into its lane (a later duplicate wins).
template <class T>
base::Status DecodeInto(const json::Value& v, const json::DecodeOptions& o, const std::string& path,
                        PulvoLaneMap<T>* out) {
  if (v.is_null()) {
    out->clear();
    return base::Ok();
  }
  if (!v.is_object()) return json::TypeMismatch(v, path, "object");
  json::PathScratch member_path;
  out->reserve(out->size() + v.members().size());
  for (const json::Member& m : v.members()) {
    T tmp{};
    TRY(json::DecodeInto(m.value, o, member_path.Child(path, m.key), &tmp));
    (*out)[m.key] = std::move(tmp);
  }
  return base::Ok();
}

// The probabilities' fixed failure texts:
// "probabilities must be an instrument object",
// "probabilities.<lane> must be an array",
// "probabilities.<lane>[<i>] must be an integer".
base::Status DecodeInto(const json::Value& v, const json::DecodeOptions& o, const std::string& path,
                        PulvoProbabilities* out);
base::Status DecodeInto(const json::Value& v, const json::DecodeOptions& o, const std::string& path,
                        PulvoPattern* out);
base::Status DecodeInto(const json::Value& v, const json::DecodeOptions& o, const std::string& path,
                        PulvoSection* out);
// A document whose every key is spelled exactly and given once, and whose
// every value has its field's type, is read without the record decoder:
// it gives the same record in any member order (pulvo_test's
// PulvoQuickDecoding cases and projects_fuzz hold the two readings equal).
// Any other goes through the record decoder in the tree's member order.
base::Status DecodeInto(const json::Value& v, const json::DecodeOptions& o, const std::string& path,
                        PulvoProject* out);
// The quick reading alone, into a fresh record: false (leaving `out`
// partly filled) for any document it does not take, which the record
// decoder then reads.
bool DecodePulvoProjectQuickly(const json::Value& v, PulvoProject* out);
// The record decoder's reading alone, in the tree's member order.
base::Status DecodePulvoProjectFields(const json::Value& v, const json::DecodeOptions& o,
                                      const std::string& path, PulvoProject* out);

// The normalized encoding: compact JSON in the document's field order;
// repeat counts only when present, lanes sorted, empty probabilities left
// out, absent instruments as null.
std::string EncodePulvoProject(const PulvoProject& project);

// The number of steps of a lane row (a ratchet group "[...]" is one step).
// Grammar errors are the problem messages.
base::Result<int64_t> CountPatternTokens(std::string_view row);
// The same by a scan of one byte at a time, which CountPatternTokens
// leaves the unusual rows to.
base::Result<int64_t> CountPatternTokensByteByByte(std::string_view row);

// A repeat count from 1 to 8 as given; absent or outside that range, 1.
int64_t RepeatCountValue(const std::optional<int64_t>& repeat_count);

// The bars a section plays: its repeat count times the sum of its
// patterns' repeat counts (effective values).
int64_t PulvoSectionBarCount(const PulvoSection& section);

// Validation rules, reported through `report` with "pulvo." paths.
void ValidatePulvoProject(const PulvoProject& project, const Report& report);
void ValidatePulvoSection(std::string_view path, size_t index, const PulvoSection& section,
                          const Report& report);

// The Pulvo product adapter.
std::unique_ptr<ProductAdapter> NewPulvoAdapter();

}  // namespace tervak::projects

#endif  // TERVAK_PROJECTS_PULVO_H_
