#include "projects/pulvo.h"

#include <array>
#include <cstring>
#include <optional>
#include <type_traits>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/strings.h"
#include "json/number_text.h"
#include "json/plain.h"
#include "projects/codec.h"
#include "projects/contracts.h"
#include "projects/fields.h"
#include "projects/jsontext.h"
#include "projects/numbers.h"
#include "projects/strict.h"
#include "projects/vocabulary.h"

// The records' fields, in the document's order, which the normalized text
// keeps: repeat counts only when present, empty probabilities left out,
// absent instruments and lists as null.
namespace tervak::json::fields {

template <class Text>
struct TableOf<projects::BasicPulvoPattern<Text>> {
  using P = projects::BasicPulvoPattern<Text>;
  using type = Table<Field<"repeatCount", &P::repeat_count, Emit::kWhenPresent>,
                     Field<"name", &P::name>, Field<"instruments", &P::instruments>,
                     Field<"probabilities", &P::probabilities, Emit::kWhenPresent>>;
};

template <class Text>
struct TableOf<projects::BasicPulvoSection<Text>> {
  using S = projects::BasicPulvoSection<Text>;
  using type =
      Table<Field<"repeatCount", &S::repeat_count, Emit::kWhenPresent>, Field<"name", &S::name>,
            Field<"speed", &S::speed>, Field<"humanize", &S::humanize>, Field<"drift", &S::drift>,
            Field<"chaos", &S::chaos>, Field<"sequence", &S::sequence>>;
};

// The Sections last: the usual document is written a Section at a time
// after the rest (Table::AppendHead).
template <>
struct TableOf<projects::PulvoProject> {
  using P = projects::PulvoProject;
  using type = Table<Field<"activeSectionIndex", &P::active_section_index>,
                     Field<"sectionPlaybackMode", &P::section_playback_mode>,
                     Field<"sections", &P::sections>>;
};

// Lanes in their map's order.
template <class T>
struct Writer<projects::PulvoLaneMap<T>> {
  static void Append(std::string& out, const projects::PulvoLaneMap<T>& lanes) {
    out += '{';
    bool first = true;
    for (const auto& [lane, value] : lanes) {
      if (!first) out += ',';
      first = false;
      AppendText(out, lane);
      out += ':';
      Writer<T>::Append(out, value);
    }
    out += '}';
  }
};

template <>
struct Writer<projects::PulvoProbabilities> {
  static bool Present(const projects::PulvoProbabilities& p) { return !p.lanes.empty(); }
  static void Append(std::string& out, const projects::PulvoProbabilities& p) {
    Writer<projects::PulvoLaneMap<std::vector<int64_t>>>::Append(out, p.lanes);
  }
};

}  // namespace tervak::json::fields

namespace tervak::projects {
namespace {

template <class Record>
using FieldsOf = typename fields::TableOf<Record>::type;
using ProjectFields = FieldsOf<PulvoProject>;
using ProjectSections = ProjectFields::At<ProjectFields::kSize - 1>;

constexpr int64_t kMinRepeat = 1;
constexpr int64_t kMaxRepeat = 8;

std::string Path(std::string_view base, std::string_view key) {
  std::string out(base);
  out += '.';
  out += key;
  return out;
}

// The step tokens, as a table: rows are checked byte by byte, thousands of
// them per document.
struct StepTokenTable {
  bool step[256];
  constexpr StepTokenTable() : step() {
    for (char c : {'.', 'x', 'X', 'g', 'G', 'a', 'A'}) step[static_cast<unsigned char>(c)] = true;
  }
};
constexpr StepTokenTable kStepTokens;

bool IsStepToken(char c) { return kStepTokens.step[static_cast<unsigned char>(c)]; }

// IsPulvoLane without a call per lane: every lane name is two bytes.
constexpr bool AllTwoBytes() {
  for (std::string_view lane : kPulvoLanes) {
    if (lane.size() != 2) return false;
  }
  return true;
}
static_assert(AllTwoBytes());
bool IsLane(std::string_view name) {
  if (name.size() != 2) return false;
  for (std::string_view lane : kPulvoLanes) {
    if (name[0] == lane[0] && name[1] == lane[1]) return true;
  }
  return false;
}

// The bits set, without a call (the build does not assume a popcount
// instruction).
constexpr int64_t PopCount(uint64_t x) {
  x = x - ((x >> 1) & 0x5555555555555555);
  x = (x & 0x3333333333333333) + ((x >> 2) & 0x3333333333333333);
  x = (x + (x >> 4)) & 0x0f0f0f0f0f0f0f0f;
  return static_cast<int64_t>((x * 0x0101010101010101) >> 56);
}
static_assert(PopCount(0) == 0 && PopCount(~uint64_t{0}) == 64 &&
              PopCount(0x8000000000000001) == 2);

// The steps of a row of at most kMaxPatternRowBytes made only of step
// tokens, digits 2 to 9 and well-formed ratchet groups, sixteen bytes at a
// time; -1 for any other row, which the byte scan then reads.
int64_t CountUsualRow(std::string_view row) {
#if defined(__SSE2__)
  const size_t n = row.size();
  if (n > kMaxPatternRowBytes) return -1;
  constexpr size_t kWords = kMaxPatternRowBytes / 64;
  // One bit per byte of the row.
  uint64_t tokens[kWords] = {}, digits[kWords] = {}, brackets[kWords] = {}, opens[kWords] = {};
  for (size_t i = 0; i < n; i += 16) {
    char tail[16] = {};
    const char* at = row.data() + i;
    if (n - i < 16) {
      std::memcpy(tail, at, n - i);
      at = tail;
    }
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    // The letters in either case: x X g G a A.
    const __m128i lower = _mm_or_si128(v, _mm_set1_epi8(0x20));
    __m128i step = _mm_cmpeq_epi8(v, _mm_set1_epi8('.'));
    step = _mm_or_si128(step, _mm_cmpeq_epi8(lower, _mm_set1_epi8('x')));
    step = _mm_or_si128(step, _mm_cmpeq_epi8(lower, _mm_set1_epi8('g')));
    step = _mm_or_si128(step, _mm_cmpeq_epi8(lower, _mm_set1_epi8('a')));
    // '2' to '9', moved to the bottom of the signed range.
    const __m128i digit =
        _mm_cmplt_epi8(_mm_add_epi8(v, _mm_set1_epi8(static_cast<char>(0x80 - '2'))),
                       _mm_set1_epi8(static_cast<char>(-128 + 8)));
    const __m128i open = _mm_cmpeq_epi8(v, _mm_set1_epi8('['));
    const __m128i bracket = _mm_or_si128(open, _mm_cmpeq_epi8(v, _mm_set1_epi8(']')));
    const size_t word = i / 64;
    const size_t shift = i % 64;
    auto bits = [](__m128i m) {
      return static_cast<uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(m)));
    };
    tokens[word] |= bits(step) << shift;
    digits[word] |= bits(digit) << shift;
    brackets[word] |= bits(bracket) << shift;
    opens[word] |= bits(open) << shift;
  }
  // inside: each group's opening bracket and its tokens, the running
  // parity of brackets; groups never nest, so brackets alternate exactly
  // when every one that starts a group is an opening one.
  uint64_t inside[kWords];
  uint64_t state = 0;  // all ones while a group runs on from the last word
  for (size_t w = 0; w < kWords; ++w) {
    const size_t from = w * 64;
    const uint64_t in_row = n >= from + 64 ? ~uint64_t{0}
                            : n > from     ? (uint64_t{1} << (n - from)) - 1
                                           : 0;
    if ((tokens[w] | digits[w] | brackets[w]) != in_row) return -1;
    uint64_t x = json::PrefixXor64(brackets[w]) ^ state;
    if ((brackets[w] & x) != opens[w] || (digits[w] & x) != 0) return -1;
    inside[w] = x;
    state = uint64_t{0} - (x >> 63);
  }
  if (state != 0) return -1;  // a group left open
  // Bit i of the result is bit i + k of `inside`, across words.
  auto ahead = [&inside](size_t w, unsigned k) {
    const uint64_t next = w + 1 < kWords ? inside[w + 1] << (64 - k) : 0;
    return (inside[w] >> k) | next;
  };
  // Every byte is a step but those of a group, which (brackets included)
  // is one: the row's length less the opening brackets and tokens.
  auto steps = static_cast<int64_t>(n);
  for (size_t w = 0; w < kWords; ++w) {
    // An opening bracket its closing one follows at once: an empty group.
    if ((opens[w] & ~ahead(w, 1)) != 0) return -1;
    // A run longer than a bracket and kMaxRatchetSubHits tokens.
    uint64_t run = inside[w];
    for (unsigned k = 1; k <= kMaxRatchetSubHits + 1; ++k) run &= ahead(w, k);
    if (run != 0) return -1;
    steps -= PopCount(inside[w]);
  }
  return steps;
#else
  (void)row;
  return -1;
#endif
}

// The character as a single-quoted literal: 'x', '\t', '\x00', 'é'.
std::string QuoteChar(char32_t r) {
  std::string text;
  base::AppendRune(text, r);
  if (r == '\'') return "'\\''";
  if (r == '"') return "'\"'";
  std::string quoted = base::Quote(text);
  return "'" + quoted.substr(1, quoted.size() - 2) + "'";
}

// ValidatePulvoSection for a Section of either kind of text.
template <class Text>
void ValidateSection(std::string_view path, size_t index, const BasicPulvoSection<Text>& section,
                     const Report& report);

// The document's own rules, for a document of `count` Sections.
void ValidateProjectFields(const PulvoProject& project, size_t count, const Report& report);

template <class Text>
void ValidatePattern(std::string_view sequence, size_t index,
                     const BasicPulvoPattern<Text>& pattern, const Report& report) {
  // Paths are written only for a problem: a valid document has thousands
  // of Patterns and lanes and none to report.
  std::string q;
  auto at = [&](std::string_view key) {
    if (q.empty()) q = json::IndexPath(sequence, index);
    return Path(q, key);
  };
  if (pattern.repeat_count &&
      (*pattern.repeat_count < kMinRepeat || *pattern.repeat_count > kMaxRepeat)) {
    report(at("repeatCount"), "Total passes must be an integer from 1 to 8.");
  }
  if (base::TrimSpace(pattern.name).empty()) {
    report(at("name"), "Pattern name is required.");
  }
  if (pattern.name.size() > kMaxPatternNameBytes) {
    report(at("name"),
           "Pattern name must be " + std::to_string(kMaxPatternNameBytes) + " bytes or fewer.");
  }
  if (!pattern.instruments || pattern.instruments->empty()) {
    report(at("instruments"), "At least one instrument row is required.");
  }
  auto lane_path = [&at](std::string_view list, std::string_view lane) {
    return Path(at(list), lane);
  };
  for (const auto& [lane, chances] : pattern.probabilities.lanes) {
    if (!IsLane(lane)) {
      report(lane_path("probabilities", lane),
             "Instrument must be one of BD, SN, D1, D2, CH, or OH.");
    }
    if (!pattern.instruments || !pattern.instruments->contains(lane)) {
      report(lane_path("probabilities", lane), "Probabilities require an existing instrument row.");
    }
    if (chances.size() != kPulvoStepsPerRow) {
      report(lane_path("probabilities", lane), "Exactly 16 probabilities are required.");
    }
    for (size_t i = 0; i < chances.size(); ++i) {
      const int64_t c = chances[i];
      if (c < 0 || c > 100 || c % 5 != 0) {
        report(json::IndexPath(lane_path("probabilities", lane), i),
               "Chance must be an integer from 0 to 100 in steps of 5.");
      }
    }
  }
  if (!pattern.instruments) return;
  for (const auto& [lane, row] : *pattern.instruments) {
    if (!IsLane(lane)) {
      report(lane_path("instruments", lane),
             "Instrument must be one of BD, SN, D1, D2, CH, or OH.");
      continue;
    }
    base::Result<int64_t> steps = CountPatternTokens(row);
    if (!steps.ok()) {
      report(lane_path("instruments", lane), steps.error().text());
    } else if (*steps != static_cast<int64_t>(kPulvoStepsPerRow)) {
      report(lane_path("instruments", lane), "Pattern row contains " + std::to_string(*steps) +
                                                 " step tokens; exactly 16 are required.");
    }
  }
}

// The quick reading of a Pulvo document: each reader below takes a value
// only when the record decoder would read it without an error and with
// every key matched exactly and once; then member order cannot change the
// record. It answers false for anything else, without saying why: the
// record decoder reads that document again and names its problem.
namespace quick {

// Marks the field as met; false when it was met before.
bool FirstTime(unsigned& seen, int field) {
  const unsigned bit = 1u << field;
  if ((seen & bit) != 0) return false;
  seen |= bit;
  return true;
}

// A number as the int64 field decoding reads it.
inline bool Int(const json::Value& v, int64_t* out) {
  return v.is_number() && json::ReadInt64(v.number_text(), out);
}

// The readings of a member other than null into its field, by the
// field's type. The readers refill a record that may hold what an earlier
// one read, keeping its storage: a Section at a time, a document's
// thousands of lists are then made only once.
bool Into(const json::Value& v, int64_t* out);
bool Into(const json::Value& v, std::optional<int64_t>* out);
bool Into(const json::Value& v, std::string* out);
bool Into(const json::Value& v, std::string_view* out);
template <class Text>
bool Into(const json::Value& v, std::optional<PulvoLaneMap<Text>>* out);
bool Into(const json::Value& v, PulvoProbabilities* out);
template <class T>
bool Into(const json::Value& v, std::optional<std::vector<T>>* out);
// A record, by its table.
template <class Record>
bool Into(const json::Value& v, Record* out);

// A field not met is as a fresh record has it.
template <class T>
void Clear(T* field) {
  *field = T();
}
void Clear(PulvoProbabilities* field) { field->lanes.clear(); }

// A member into its field: null leaves the field as a fresh record has it,
// but null chances fail the decoding.
template <class T>
bool Member(const json::Value& v, T* out) {
  if (!v.is_null()) return Into(v, out);
  Clear(out);
  return true;
}
bool Member(const json::Value& v, PulvoProbabilities* out) { return !v.is_null() && Into(v, out); }

// The members of an object into `out` by its table, each through
// `read(field, value)`; false at a key that names no field exactly or
// names one met before, or at a member `read` does not take.
template <class Record, class Read>
bool Fields(const json::Value& v, Record* out, Read read) {
  using Table = typename fields::TableOf<Record>::type;
  unsigned seen = 0;
  for (const json::Member& m : v.members()) {
    const int field = Table::Find(m.key);
    if (field < 0 || !FirstTime(seen, field)) return false;
    if (!Table::Visit(field, [&](auto f) { return read(f, m.value); })) return false;
  }
  Table::ForEach([&](auto f, size_t i) {
    if ((seen & (1u << i)) == 0) Clear(&f.Of(*out));
  });
  return true;
}

// A record's every field by its own reading.
template <class Record>
bool Into(const json::Value& v, Record* out) {
  if (!v.is_object()) return false;
  return Fields(v, out,
                [out](auto f, const json::Value& value) { return Member(value, &f.Of(*out)); });
}

bool Into(const json::Value& v, int64_t* out) { return Int(v, out); }

bool Into(const json::Value& v, std::optional<int64_t>* out) {
  int64_t n = 0;
  if (!Int(v, &n)) return false;
  *out = n;
  return true;
}

// A view is of the tree's own text.
template <class Text>
bool StringInto(const json::Value& v, Text* out) {
  if (!v.is_string()) return false;
  *out = Text(v.as_string());
  return true;
}
bool Into(const json::Value& v, std::string* out) { return StringInto(v, out); }
bool Into(const json::Value& v, std::string_view* out) { return StringInto(v, out); }

template <class Text>
bool Into(const json::Value& v, std::optional<PulvoLaneMap<Text>>* out) {
  if (!v.is_object()) return false;
  PulvoLaneMap<Text>& lanes = *out ? **out : out->emplace();
  lanes.clear();
  lanes.reserve(v.members().size());
  for (const json::Member& m : v.members()) {
    if (!m.value.is_null() && !m.value.is_string()) return false;
    if (!lanes.Add(m.key, Text(m.value.as_string()))) return false;
  }
  return true;
}

// A null lane and a null chance fail the decoding. The lanes
// most often come as the last Pattern's did: each such lane's list is
// refilled where it is.
bool Into(const json::Value& v, PulvoProbabilities* out) {
  if (!v.is_object()) return false;
  PulvoLaneMap<std::vector<int64_t>>& lanes = out->lanes;
  size_t kept = 0;  // lanes refilled in place, the first ones of the map
  bool in_place = true;
  for (const json::Member& m : v.members()) {
    if (!m.value.is_array()) return false;
    const std::vector<json::Value>& items = m.value.items();
    std::vector<int64_t>* reused = in_place ? lanes.ValueIfAt(kept, m.key) : nullptr;
    if (reused == nullptr && in_place) {
      lanes.Truncate(kept);
      in_place = false;
    }
    std::vector<int64_t> fresh;
    std::vector<int64_t>& chances = reused != nullptr ? *reused : fresh;
    chances.resize(items.size());
    for (size_t i = 0; i < items.size(); ++i) {
      if (!Int(items[i], &chances[i])) return false;
    }
    if (reused != nullptr) {
      ++kept;
    } else if (!lanes.Add(m.key, std::move(fresh))) {
      return false;
    }
  }
  if (in_place) lanes.Truncate(kept);
  return true;
}

// The records a list held are refilled.
template <class T>
bool Into(const json::Value& v, std::optional<std::vector<T>>* out) {
  if (!v.is_array()) return false;
  const std::vector<json::Value>& items = v.items();
  std::vector<T>& list = *out ? **out : out->emplace();
  list.resize(items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    if (!Member(items[i], &list[i])) return false;
  }
  return true;
}

// The document's own fields; its Sections are left where they are, for
// the caller to read: `*sections` is their value, or nullptr when absent.
bool Top(const json::Value& v, PulvoProject* out, const json::Value** sections) {
  if (!v.is_object()) return false;
  *sections = nullptr;
  return Fields(v, out, [&](auto f, const json::Value& value) {
    if constexpr (std::is_same_v<decltype(f), ProjectSections>) {
      *sections = &value;
      return true;
    } else {
      return Member(value, &f.Of(*out));
    }
  });
}

// A null document does not read.
bool Project(const json::Value& v, PulvoProject* out) { return Into(v, out); }

}  // namespace quick

class PulvoAdapter : public ProductAdapter {
  inline static const std::vector<std::string_view> kRequiredKeys = {"activeSectionIndex",
                                                                     "sections"};

 public:
  GenerationContract GenerationContractOf() const override { return PulvoGenerationContract(); }
  std::string_view ProductName() const override { return "Pulvo"; }
  // A tree from a tool's input in any member order: one that the quick
  // reading takes need not be sorted. A text's tree is read in the text's
  // order: keys are matched without regard to case, and member order
  // decides which of two spellings wins.
  //
  // The strict steps, the rules and, with kNormalized, the normalized text
  // (else an empty one); nullopt when the document could not be decoded.
  // The usual document is read a Section at a time, each judged (and
  // written) while it is at hand and then dropped: its problems come after
  // the document's own, which need only the count of Sections. Any other is
  // read whole by the record decoder, a tool's tree sorted first: member
  // order decides which of two spellings of a key wins and which problem
  // is named.
  std::optional<std::string> Check(InputDocument& document, Wanted wanted,
                                   const Report& report) const override {
    json::Value* const unsorted = document.text ? nullptr : &document.tree;
    const bool normalize = wanted == Wanted::kNormalized;
    const size_t size = document.canonical_size;
    PulvoProject project;
    std::vector<ValidationError> later;
    const Report report_later = [&later](std::string_view path, std::string_view message) {
      later.push_back({std::string(path), std::string(message)});
    };
    std::string text;
    size_t count = 0;
    bool by_section = false;
    const StrictRecordDecoder decode = [&](const json::Value& v,
                                           const json::DecodeOptions& o) -> base::Status {
      by_section = ReadBySection(v, normalize, size, &project, &count, &text, report_later);
      if (by_section) return base::Ok();
      project = PulvoProject();
      later.clear();
      text.clear();
      if (unsorted != nullptr) CanonicalizeTree(*unsorted);  // `v` is `*unsorted`
      return DecodePulvoProjectFields(v, o, std::string(), &project);
    };
    if (!DecodeStrictProjectTreeWith(document.tree, size, kRequiredKeys, decode, report, "pulvo")) {
      return std::nullopt;
    }
    if (!by_section) {
      CheckRecord(project, report);
      return normalize ? EncodePulvoProject(project) : std::string();
    }
    ValidateProjectFields(project, count, report);
    for (const ValidationError& e : later) report(e.path, e.message);
    return text;
  }

 private:
  // The quick reading a Section at a time: the document's own fields into
  // `top` (the playback mode defaulted, as CheckRecord does), the count of
  // Sections, each Section's problems to `report` and, with `normalize`,
  // the normalized text. False for a document the quick reading does not
  // take; what was given then means nothing.
  static bool ReadBySection(const json::Value& v, bool normalize, size_t size_hint,
                            PulvoProject* top, size_t* count, std::string* text,
                            const Report& report) {
    const json::Value* sections = nullptr;
    if (!quick::Top(v, top, &sections)) return false;
    if (top->section_playback_mode.empty()) top->section_playback_mode = "loopSection";
    if (normalize) {
      // The normalized text is about as long as the canonical bytes.
      text->reserve(size_hint + size_hint / 8 + 256);
      ProjectFields::AppendHead(*text, *top);
    }
    if (sections == nullptr || sections->is_null()) {
      if (normalize) *text += "null}";
      return true;
    }
    if (!sections->is_array()) return false;
    const std::vector<json::Value>& items = sections->items();
    *count = items.size();
    if (normalize) *text += '[';
    // Its texts are views of the tree, which outlives it; each Section is
    // read into what the last one left.
    BasicPulvoSection<std::string_view> section;
    for (size_t i = 0; i < items.size(); ++i) {
      if (!quick::Member(items[i], &section)) return false;
      ValidateSection(json::IndexPath("pulvo.sections", i), i, section, report);
      if (normalize) {
        if (i > 0) *text += ',';
        FieldsOf<BasicPulvoSection<std::string_view>>::Append(*text, section);
      }
    }
    if (normalize) *text += "]}";
    return true;
  }

  static void CheckRecord(PulvoProject& project, const Report& report) {
    if (project.section_playback_mode.empty()) {
      project.section_playback_mode = "loopSection";
    }
    ValidatePulvoProject(project, report);
  }
};

}  // namespace

base::Status DecodeInto(const json::Value& v, const json::DecodeOptions&, const std::string& path,
                        PulvoProbabilities* out) {
  if (v.is_null()) {
    return base::Error("probabilities must be an instrument object");
  }
  if (!v.is_object()) return json::TypeMismatch(v, path, "object");
  // Every lane must read as a list before any element is looked at.
  for (const json::Member& m : v.members()) {
    if (!m.value.is_null() && !m.value.is_array()) {
      return json::TypeMismatch(m.value, json::ChildPath(path, m.key), "array");
    }
  }
  PulvoLaneMap<std::vector<int64_t>> lanes;
  lanes.reserve(v.members().size());
  for (const json::Member& m : v.members()) {
    if (m.value.is_null()) {
      return base::Error("probabilities." + m.key + " must be an array");
    }
    std::vector<int64_t> chances(m.value.items().size());
    for (size_t i = 0; i < chances.size(); ++i) {
      const json::Value& item = m.value.items()[i];
      if (item.is_null()) {
        return base::Error("probabilities." + m.key + "[" + std::to_string(i) +
                           "] must be an integer");
      }
      // As the int64 field decoding reads it; the path is written only for
      // a failure.
      std::optional<int64_t> chance = item.ToInt64();
      if (!chance) {
        return json::TypeMismatch(item, json::IndexPath(json::ChildPath(path, m.key), i), "int64");
      }
      chances[i] = *chance;
    }
    lanes[m.key] = std::move(chances);
  }
  out->lanes = std::move(lanes);
  return base::Ok();
}

base::Status DecodeInto(const json::Value& v, const json::DecodeOptions& o, const std::string& path,
                        PulvoPattern* out) {
  return DecodeRelative(path, [&](const std::string& at) {
    return json::DecodeObject(v, o, at, FieldsOf<PulvoPattern>::Refs(out));
  });
}

base::Status DecodeInto(const json::Value& v, const json::DecodeOptions& o, const std::string& path,
                        PulvoSection* out) {
  return DecodeRelative(path, [&](const std::string& at) {
    return json::DecodeObject(v, o, at, FieldsOf<PulvoSection>::Refs(out));
  });
}

base::Status DecodeInto(const json::Value& v, const json::DecodeOptions& o, const std::string& path,
                        PulvoProject* out) {
  // The quick reading starts from a fresh record, as the record decoder
  // does in every use but a record decoded over.
  if (out->active_section_index == 0 && out->section_playback_mode.empty() && !out->sections) {
    if (DecodePulvoProjectQuickly(v, out)) return base::Ok();
    *out = PulvoProject();
  }
  return DecodePulvoProjectFields(v, o, path, out);
}

bool DecodePulvoProjectQuickly(const json::Value& v, PulvoProject* out) {
  return quick::Project(v, out);
}

base::Status DecodePulvoProjectFields(const json::Value& v, const json::DecodeOptions& o,
                                      const std::string& path, PulvoProject* out) {
  return json::DecodeObject(v, o, path, ProjectFields::Refs(out));
}

std::string EncodePulvoProject(const PulvoProject& p) {
  std::string out;
  size_t estimate = 128;
  if (p.sections) {
    for (const PulvoSection& s : *p.sections) {
      estimate += 128 + s.name.size();
      if (!s.sequence) continue;
      for (const PulvoPattern& pattern : *s.sequence) {
        estimate += 64 + pattern.name.size();
        if (pattern.instruments) {
          for (const auto& [lane, row] : *pattern.instruments) {
            estimate += 8 + lane.size() + row.size();
          }
        }
        for (const auto& [lane, chances] : pattern.probabilities.lanes) {
          estimate += 8 + lane.size() + 4 * chances.size();
        }
      }
    }
  }
  out.reserve(estimate);
  ProjectFields::Append(out, p);
  return out;
}

base::Result<int64_t> CountPatternTokens(std::string_view row) {
  if (const int64_t steps = CountUsualRow(row); steps >= 0) return steps;
  return CountPatternTokensByteByByte(row);
}

base::Result<int64_t> CountPatternTokensByteByByte(std::string_view row) {
  if (row.size() > kMaxPatternRowBytes) {
    return base::Error("Pattern row must be " + std::to_string(kMaxPatternRowBytes) +
                       " bytes or fewer");
  }
  int64_t steps = 0;
  size_t i = 0;
  while (i < row.size()) {
    const char c = row[i];
    if (c == '[') {
      // The usual group, step tokens up to its bracket within the limit,
      // is taken in one scan; anything else goes the way that names its
      // problem.
      size_t end = i + 1;
      while (end < row.size() && IsStepToken(row[end])) ++end;
      if (end < row.size() && row[end] == ']' && end > i + 1 && end - i - 1 <= kMaxRatchetSubHits) {
        ++steps;
        i = end + 1;
        continue;
      }
      const size_t close = row.find(']', i + 1);
      if (close == std::string_view::npos) {
        return base::Error("Ratchet group is missing a closing bracket");
      }
      std::string_view group = row.substr(i + 1, close - i - 1);
      if (group.empty()) return base::Error("Ratchet group cannot be empty");
      if (group.size() > kMaxRatchetSubHits) {
        return base::Error("Ratchet group contains " + std::to_string(group.size()) +
                           " sub-hits; at most " + std::to_string(kMaxRatchetSubHits) +
                           " are allowed");
      }
      // Step tokens are single ASCII bytes; the first byte that is none
      // is named as the character it begins.
      size_t k = 0;
      while (k < group.size() && IsStepToken(group[k])) ++k;
      if (k < group.size()) {
        return base::Error("Ratchet group contains unsupported token " +
                           QuoteChar(base::DecodeRune(group.substr(k)).rune));
      }
      ++steps;
      i = close + 1;
      continue;
    }
    if (!IsStepToken(c) && !(c >= '2' && c <= '9')) {
      // Outside a group the test is per byte: a lead byte shows as the
      // character with that byte's value.
      return base::Error("Pattern row contains unsupported token " +
                         QuoteChar(static_cast<unsigned char>(c)));
    }
    ++steps;
    ++i;
  }
  return steps;
}

int64_t RepeatCountValue(const std::optional<int64_t>& repeat_count) {
  if (repeat_count && *repeat_count >= kMinRepeat && *repeat_count <= kMaxRepeat) {
    return *repeat_count;
  }
  return 1;
}

int64_t PulvoSectionBarCount(const PulvoSection& section) {
  int64_t patterns = 0;
  if (section.sequence) {
    for (const PulvoPattern& p : *section.sequence) {
      patterns += RepeatCountValue(p.repeat_count);
    }
  }
  return RepeatCountValue(section.repeat_count) * patterns;
}

void ValidatePulvoProject(const PulvoProject& project, const Report& report) {
  const size_t count = project.sections ? project.sections->size() : 0;
  ValidateProjectFields(project, count, report);
  for (size_t i = 0; i < count; ++i) {
    ValidatePulvoSection(json::IndexPath("pulvo.sections", i), i, (*project.sections)[i], report);
  }
}

namespace {

void ValidateProjectFields(const PulvoProject& project, size_t count, const Report& report) {
  if (project.section_playback_mode != "loopSection" &&
      project.section_playback_mode != "advanceSections") {
    report("pulvo.sectionPlaybackMode",
           "Section playback mode must be loopSection or advanceSections.");
  }
  if (count == 0 || count > kMaxPulvoSections) {
    report("pulvo.sections",
           "Pulvo must contain 1 to " + std::to_string(kMaxPulvoSections) + " sections.");
  }
  if (count > 0 && (project.active_section_index < 0 ||
                    static_cast<uint64_t>(project.active_section_index) >= count)) {
    report("pulvo.activeSectionIndex", "Active section index is outside the section array.");
  }
}

}  // namespace

void ValidatePulvoSection(std::string_view path, size_t index, const PulvoSection& section,
                          const Report& report) {
  ValidateSection(path, index, section, report);
}

namespace {

template <class Text>
void ValidateSection(std::string_view path, size_t index, const BasicPulvoSection<Text>& section,
                     const Report& report) {
  if (section.repeat_count &&
      (*section.repeat_count < kMinRepeat || *section.repeat_count > kMaxRepeat)) {
    report(Path(path, "repeatCount"), "Total passes must be an integer from 1 to 8.");
  }
  // Written only for a problem.
  auto name = [path] { return Path(path, "name"); };
  const std::string_view trimmed = base::TrimSpace(section.name);
  if (trimmed.empty()) {
    report(name(), "Section name is required.");
  }
  if (trimmed != section.name) {
    report(name(), "Section name must not contain leading or trailing whitespace.");
  }
  if (index == 0 && section.name == "Init") {
    report(name(), "Init is reserved and cannot be used for the first Pulvo section.");
  }
  if (section.name.size() > kMaxPulvoSectionNameBytes) {
    report(name(), "Section name must be " + std::to_string(kMaxPulvoSectionNameBytes) +
                       " bytes or fewer.");
  }
  if (section.speed < 0 || section.speed > 4) {
    report(Path(path, "speed"), "Speed must be between 0 and 4.");
  }
  const std::pair<std::string_view, int64_t> amounts[] = {
      {"humanize", section.humanize}, {"drift", section.drift}, {"chaos", section.chaos}};
  for (const auto& [key, value] : amounts) {
    if (value < 0 || value > 100) {
      report(Path(path, key), std::string(key) + " must be between 0 and 100.");
    }
  }
  const size_t patterns = section.sequence ? section.sequence->size() : 0;
  if (patterns == 0 || patterns > kMaxPulvoPatterns) {
    report(Path(path, "sequence"), "Sequence must contain 1 to " +
                                       std::to_string(kMaxPulvoPatterns) +
                                       " full pattern objects.");
  }
  const std::string sequence = Path(path, "sequence");
  for (size_t i = 0; i < patterns; ++i) {
    ValidatePattern(sequence, i, (*section.sequence)[i], report);
  }
}

}  // namespace

std::unique_ptr<ProductAdapter> NewPulvoAdapter() { return std::make_unique<PulvoAdapter>(); }

}  // namespace tervak::projects
