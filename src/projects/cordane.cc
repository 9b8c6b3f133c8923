#include "projects/cordane.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/strings.h"
#include "json/number_text.h"
#include "projects/codec.h"
#include "projects/contracts.h"
#include "projects/fields.h"
#include "projects/jsontext.h"
#include "projects/numbers.h"
#include "projects/strict.h"
#include "projects/vocabulary.h"

// The records' fields, in the document's order, which the normalized text
// keeps with their exact texts: absent optional members left out (scale,
// bpm, shimmer_octave), the others written as null.
namespace tervak::json::fields {

template <>
struct TableOf<projects::CordaneArrangement> {
  using A = projects::CordaneArrangement;
  using type = Table<
      Field<"bass_legato", &A::bass_legato>, Field<"body_legato", &A::body_legato>,
      Field<"shimmer_legato", &A::shimmer_legato>, Field<"bass_octave", &A::bass_octave>,
      Field<"body_octave", &A::body_octave>,
      Field<"shimmer_octave", &A::shimmer_octave, Emit::kWhenPresent>,
      Field<"bass_add_octave", &A::bass_add_octave>, Field<"bass_add_fifth", &A::bass_add_fifth>,
      Field<"body_add_root", &A::body_add_root>, Field<"body_add_fifth", &A::body_add_fifth>,
      Field<"body_with_shimmer", &A::body_with_shimmer>, Field<"shimmer_mode", &A::shimmer_mode>>;
};

template <>
struct TableOf<projects::CordaneSection> {
  using S = projects::CordaneSection;
  using type =
      Table<Field<"name", &S::name>, Field<"progression", &S::progression>,
            Field<"scale", &S::scale, Emit::kWhenPresent>,
            Field<"bpm", &S::bpm, Emit::kWhenPresent>, Field<"bass_voicing", &S::bass_voicing>,
            Field<"body_voicing", &S::body_voicing>, Field<"shimmer_voicing", &S::shimmer_voicing>,
            Field<"arrangement", &S::arrangement>>;
};

template <>
struct TableOf<projects::CordaneProject> {
  using P = projects::CordaneProject;
  using type =
      Table<Field<"activeSectionIndex", &P::active_section_index>,
            Field<"sectionPlaybackMode", &P::section_playback_mode>,
            Field<"scale", &P::scale, Emit::kWhenPresent>, Field<"sections", &P::sections>>;
};

}  // namespace tervak::json::fields

namespace tervak::projects {
namespace {

template <class Record>
using FieldsOf = typename fields::TableOf<Record>::type;

constexpr double kMinChordDuration = 0.062499999;  // just under 1/16
constexpr double kIntegerTolerance = 0.000001;

bool IsNoteLetter(char c) { return (c >= 'A' && c <= 'G') || (c >= 'a' && c <= 'g'); }

// A root or slash-bass note: one letter A-G, optionally "#" or "b".
bool IsNoteName(std::string_view s) {
  if (s.empty() || s.size() > 2 || !IsNoteLetter(s[0])) return false;
  return s.size() == 1 || s[1] == '#' || s[1] == 'b';
}

bool HasOuterSpace(std::string_view s) { return base::TrimSpace(s) != s; }
bool IsBlank(std::string_view s) { return base::TrimSpace(s).empty(); }

std::string Path(std::string_view base, std::string_view key) {
  std::string out(base);
  out += '.';
  out += key;
  return out;
}

bool IsASCIISpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Calls fn(token, colon) with each run of non-white-space, as base::Fields
// splits, until fn returns false; `colon` is the offset of the token's
// first ':' or npos. Tight loops over ASCII: every write splits every
// progression.
template <class Fn>
void ForEachToken(std::string_view s, Fn fn) {
  const size_t n = s.size();
  size_t i = 0;
  // Width of the white space character at `at`, 0 when it is none.
  auto space_at = [&](size_t at) -> size_t {
    const unsigned char c = static_cast<unsigned char>(s[at]);
    if (c < 0x80) return IsASCIISpace(c) ? 1 : 0;
    base::DecodedRune d = base::DecodeRune(s.substr(at));
    if (d.width == 1 && d.rune == 0xFFFD) return 0;
    return base::IsSpace(d.rune) ? static_cast<size_t>(d.width) : 0;
  };
  while (i < n) {
    for (size_t w; i < n && (w = space_at(i)) > 0;) i += w;
    if (i == n) return;
    const size_t start = i;
    size_t colon = std::string_view::npos;
    while (i < n) {
#if defined(__SSE2__)
      // Sixteen bytes at a time: the first byte that may end the token (at
      // most 0x20, or not ASCII) and the colons before it.
      if (n - i >= 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
        // Signed compare: bytes from 0x80 up are negative.
        const unsigned stop =
            static_cast<unsigned>(_mm_movemask_epi8(_mm_cmplt_epi8(v, _mm_set1_epi8(0x21))));
        unsigned colons =
            static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8(':'))));
        const unsigned run = stop == 0 ? 16 : std::countr_zero(stop);
        if (run < 16) colons &= (1u << run) - 1;
        if (colons != 0 && colon == std::string_view::npos) {
          colon = i - start + static_cast<size_t>(std::countr_zero(colons));
        }
        i += run;
        if (run == 16) continue;
      }
#endif
      const unsigned char c = static_cast<unsigned char>(s[i]);
      if (c < 0x80) {
        if (IsASCIISpace(c)) break;
        if (c == ':' && colon == std::string_view::npos) colon = i - start;
        ++i;
        continue;
      }
      if (space_at(i) > 0) break;
      i += static_cast<size_t>(std::max(1, base::DecodeRune(s.substr(i)).width));
    }
    if (!fn(s.substr(start, i - start), colon)) return;
  }
}

// The checks run without building texts; a message is written only for a
// token that fails.
enum class SymbolFault { kNone, kEmpty, kRoot, kQuality, kSlashBass };

struct SymbolCheck {
  SymbolFault fault = SymbolFault::kNone;
  std::string_view part;  // the quality or bass text the message quotes
};

SymbolCheck CheckSymbol(std::string_view symbol) {
  if (symbol.empty()) return {SymbolFault::kEmpty, {}};
  if (!IsNoteLetter(symbol[0])) return {SymbolFault::kRoot, {}};
  const size_t root = symbol.size() > 1 && (symbol[1] == '#' || symbol[1] == 'b') ? 2 : 1;
  std::string_view quality = symbol.substr(root);
  // Whole qualities first, so "6/9" is never read as a slash chord.
  if (IsCordaneChordQuality(quality)) return {};
  const size_t slash = quality.rfind('/');
  if (slash == std::string_view::npos) {
    return {SymbolFault::kQuality, quality};
  }
  std::string_view head = quality.substr(0, slash);
  std::string_view bass = quality.substr(slash + 1);
  if (!IsCordaneChordQuality(head)) return {SymbolFault::kQuality, head};
  if (!IsNoteName(bass)) return {SymbolFault::kSlashBass, bass};
  return {};
}

base::Error SymbolError(const SymbolCheck& c) {
  switch (c.fault) {
    case SymbolFault::kEmpty:
      return base::Error("has no chord symbol");
    case SymbolFault::kRoot:
      return base::Error("has an invalid root note");
    case SymbolFault::kQuality:
      return base::Error("uses unsupported chord quality " + base::Quote(c.part));
    case SymbolFault::kSlashBass:
    case SymbolFault::kNone:
      break;
  }
  return base::Error("has invalid slash-bass note " + base::Quote(c.part));
}

enum class TokenFault { kNone, kSeparators, kNoDuration, kDuration, kTooShort, kSymbol };

struct TokenCheck {
  TokenFault fault = TokenFault::kNone;
  double duration = 1;
  SymbolCheck symbol;
};

TokenCheck CheckToken(std::string_view token) {
  TokenCheck out;
  size_t colon = std::string_view::npos;
  for (size_t i = 0; i < token.size(); ++i) {
    if (token[i] != ':') continue;
    if (colon != std::string_view::npos) {
      out.fault = TokenFault::kSeparators;
      return out;
    }
    colon = i;
  }
  std::string_view symbol = token;
  if (colon != std::string_view::npos) {
    std::string_view text = token.substr(colon + 1);
    if (text.empty()) {
      out.fault = TokenFault::kNoDuration;
      return out;
    }
    std::optional<double> d = ParseFloat(text);
    if (!d || !std::isfinite(*d) || *d <= 0) {
      out.fault = TokenFault::kDuration;
      return out;
    }
    if (*d < kMinChordDuration) {
      out.fault = TokenFault::kTooShort;
      return out;
    }
    out.duration = *d;
    symbol = token.substr(0, colon);
  }
  if (symbol.size() == 1 && (symbol[0] == 'R' || symbol[0] == 'r')) {
    return out;  // a rest
  }
  out.symbol = CheckSymbol(symbol);
  if (out.symbol.fault != SymbolFault::kNone) out.fault = TokenFault::kSymbol;
  return out;
}

base::Error TokenError(std::string_view token, const TokenCheck& c) {
  std::string head = "Chord token " + base::Quote(token);
  switch (c.fault) {
    case TokenFault::kSeparators:
      return base::Error(head + " contains more than one duration separator");
    case TokenFault::kNoDuration:
      return base::Error(head + " has no duration after ':'");
    case TokenFault::kDuration:
      return base::Error(head + " has an invalid duration");
    case TokenFault::kTooShort:
      return base::Error(head + " is shorter than the minimum duration of 0.0625 bar (1/16)");
    case TokenFault::kSymbol:
    case TokenFault::kNone:
      break;
  }
  return base::Error(head + " " + SymbolError(c.symbol).text());
}

// The fast path for the common valid token. Every write checks every
// token of every progression, so the usual shapes ("Cmaj7", "Am7:0.5",
// "F#m7/E:2", "R") are decided here with a few integer operations; anything
// else, valid or not, goes to CheckToken, which decides exactly.
//
// Lookups read whole words where the text goes on far enough, and copy
// the bytes otherwise; `limit` is the end of the readable text.
class FastQualities {
 public:
  FastQualities() {
    for (std::string_view q : kCordaneChordQualities) {
      char buf[kPad + 1] = {};
      std::memcpy(buf, q.data(), q.size());
      const Key k = Load(buf, q.size(), buf + sizeof buf);
      size_t i = Slot(k);
      while (!keys_[i].empty()) i = (i + 1) & kMask;
      keys_[i] = k;
    }
  }
  bool Contains(const char* p, size_t n, const char* limit) const {
    if (n > kPad) return false;
    const Key k = Load(p, n, limit);
    for (size_t i = Slot(k);; i = (i + 1) & kMask) {
      const Key& slot = keys_[i];
      if (slot == k) return true;
      if (slot.empty()) return false;
    }
  }

  // The longest text the table holds; the longest quality has 10 bytes.
  static constexpr size_t kPad = 15;

 private:
  // The text's bytes in two words, zero beyond its end, with its length
  // plus one in the top byte: 16 bytes a slot, and an all-zero slot is
  // empty.
  struct Key {
    uint64_t lo = 0;
    uint64_t hi = 0;
    bool empty() const { return hi == 0; }
    bool operator==(const Key&) const = default;
  };
  static Key Load(const char* p, size_t n, const char* limit) {
    Key k;
    if (limit - p >= 16) {
      std::memcpy(&k.lo, p, 8);
      std::memcpy(&k.hi, p + 8, 8);
    } else {
      char buf[16] = {};
      std::memcpy(buf, p, n);
      std::memcpy(&k.lo, buf, 8);
      std::memcpy(&k.hi, buf + 8, 8);
    }
    k.lo &= FirstBytes(n < 8 ? n : 8);
    k.hi &= FirstBytes(n < 8 ? 0 : n - 8);
    k.hi |= LastByte(n + 1);
    return k;
  }
  // A mask keeping the first `bytes` (0 to 8) bytes of a word in memory.
  static uint64_t FirstBytes(size_t bytes) {
    if (bytes >= 8) return ~0ull;
    if (bytes == 0) return 0;
    if constexpr (std::endian::native == std::endian::little) {
      return ~0ull >> (64 - 8 * bytes);
    } else {
      return ~0ull << (64 - 8 * bytes);
    }
  }
  // `v` placed in the last byte of a word in memory.
  static uint64_t LastByte(uint64_t v) {
    if constexpr (std::endian::native == std::endian::little) {
      return v << 56;
    } else {
      return v;
    }
  }
  static size_t Slot(const Key& k) {
    const uint64_t h = (k.lo ^ (k.hi * 0xC2B2AE3D27D4EB4Full)) * 0x9E3779B97F4A7C15ull;
    return static_cast<size_t>(h >> 56) & kMask;
  }
  static constexpr size_t kSlots = 256;
  static constexpr size_t kMask = kSlots - 1;
  std::array<Key, kSlots> keys_{};
};

const FastQualities& Qualities() {
  static const FastQualities* table = new FastQualities();
  return *table;
}

// A decimal of at least the minimum duration, or nothing. A text that
// json::ReadDouble takes is one ParseFloat reads as the same value.
bool FastDuration(const char* p, size_t n, double* out) {
  double d = 0;
  if (!json::ReadDouble(std::string_view(p, n), &d) || !(d >= kMinChordDuration)) return false;
  *out = d;
  return true;
}

// True when the token is certainly valid, with its duration. `first_colon`
// is the offset of its first ':' or npos; `limit` is the end of the text
// the token lies in.
bool FastToken(std::string_view token, size_t first_colon, const char* limit, double* duration) {
  const char* p = token.data();
  const size_t n = token.size();
  const size_t colon = first_colon < n ? first_colon : n;
  *duration = 1;
  if (colon < n && !FastDuration(p + colon + 1, n - colon - 1, duration)) {
    return false;  // includes a second ':'
  }
  if (colon == 0) return false;
  if (colon == 1 && (p[0] == 'R' || p[0] == 'r')) return true;
  if (!IsNoteLetter(p[0])) return false;
  const size_t root = colon > 1 && (p[1] == '#' || p[1] == 'b') ? 2 : 1;
  const char* q = p + root;
  const size_t qn = colon - root;
  const FastQualities& table = Qualities();
  if (table.Contains(q, qn, limit)) return true;
  size_t slash = qn;
  while (slash > 0 && q[slash - 1] != '/') --slash;
  if (slash == 0) return false;
  return table.Contains(q, slash - 1, limit) && IsNoteName(std::string_view(q + slash, qn - slash));
}

// The bar count and, when asked, every token error, from one pass over the
// progression.
struct BarCount {
  std::optional<double> total;
  std::optional<base::Error> failure;
  size_t tokens = 0;  // counted up to one past the limit
  std::vector<base::Error> token_errors;
};

BarCount CountBars(std::string_view progression, bool collect) {
  BarCount out;
  if (progression.empty()) {
    out.total = 0;
    return out;
  }
  if (progression.size() > kMaxProgressionBytes) {
    out.failure = base::Error("Progression must be " + std::to_string(kMaxProgressionBytes) +
                              " bytes or fewer");
    return out;
  }
  double total = 0;
  bool overflowed = false;
  std::optional<std::pair<std::string_view, TokenCheck>> first_bad;
  std::vector<std::pair<std::string_view, TokenCheck>> bad;
  const char* limit = progression.data() + progression.size();
  ForEachToken(progression, [&](std::string_view token, size_t colon) {
    if (++out.tokens > kMaxProgressionTokens) return false;
    double fast = 0;
    if (FastToken(token, colon, limit, &fast)) {
      if (first_bad || overflowed) return true;
      total += fast;
      if (!std::isfinite(total)) overflowed = true;
      return true;
    }
    TokenCheck c = CheckToken(token);
    if (c.fault != TokenFault::kNone) {
      // A failure only counts when no earlier token ended the sum.
      if (!first_bad && !overflowed) first_bad.emplace(token, c);
      if (collect) bad.emplace_back(token, c);
      return true;
    }
    if (first_bad || overflowed) return true;
    total += c.duration;
    if (!std::isfinite(total)) overflowed = true;
    return true;
  });
  if (out.tokens == 0) {
    out.failure = base::Error("Progression must contain a chord token");
    return out;
  }
  if (out.tokens > kMaxProgressionTokens) {
    out.failure = base::Error("Progression must contain " + std::to_string(kMaxProgressionTokens) +
                              " chord tokens or fewer");
    return out;
  }
  for (const auto& [token, check] : bad) {
    out.token_errors.push_back(TokenError(token, check));
  }
  if (first_bad) {
    out.failure = TokenError(first_bad->first, first_bad->second);
  } else if (overflowed) {
    out.failure = base::Error("Chord durations total exceeds the supported numeric range");
  } else {
    out.total = total;
  }
  return out;
}

// The raw value of the last top-level key that names the section list, as
// an ordinary (case-insensitive) reading would take it.
const json::Value* RawSections(const json::Value& root) {
  const json::Value* found = nullptr;
  for (const json::Member& m : root.members()) {
    if (base::EqualFold(m.key, "sections")) found = &m.value;
  }
  return found;
}

// A section whose progression key is missing or null decodes as the empty
// progression, which is valid; the plugin needs the key itself.
void ReportMissingProgressions(const json::Value& root, const Report& report) {
  const json::Value* sections = RawSections(root);
  if (sections == nullptr || !sections->is_array()) return;
  for (size_t i = 0; i < sections->items().size(); ++i) {
    const json::Value& section = sections->items()[i];
    const json::Value* progression = section.is_object() ? section.Find("progression") : nullptr;
    if (progression == nullptr || progression->is_null()) {
      report(json::IndexPath("cordane.sections", i) + ".progression",
             "Progression must be a string; use an empty string for an empty "
             "section.");
    }
  }
}

class CordaneAdapter : public ProductAdapter {
 public:
  GenerationContract GenerationContractOf() const override { return CordaneGenerationContract(); }
  std::string_view ProductName() const override { return "Cordane"; }
  // A tree from a tool's input is sorted first: the decoding names its
  // first problem, and a key given in two letter cases decodes, in the
  // canonical member order. A text's tree is decoded in the text's order.
  std::optional<std::string> Check(InputDocument& document, Wanted wanted,
                                   const Report& report) const override {
    if (!document.text) CanonicalizeTree(document.tree);
    return Sized(document.tree, document.canonical_size, wanted, report);
  }

 private:
  inline static const std::vector<std::string_view> kRequiredKeys = {"activeSectionIndex",
                                                                     "sections"};

  // The check of a tree in decoding order whose bytes are `size` long.
  static std::optional<std::string> Sized(const json::Value& document, size_t size, Wanted wanted,
                                          const Report& report) {
    CordaneProject project;
    if (!DecodeStrictProjectTree(document, size, kRequiredKeys, &project, report, "cordane")) {
      return std::nullopt;
    }
    if (wanted == Wanted::kVerdict) {
      Check(document, project, report);
      return std::string();
    }
    return Finish(document, std::move(project), report);
  }

  // What follows the strict decoding of `root` into `project`.
  static void Check(const json::Value& root, CordaneProject& project, const Report& report) {
    ReportMissingProgressions(root, report);
    if (project.section_playback_mode.empty()) {
      project.section_playback_mode = "loopSection";
    }
    ValidateCordaneProject(project, report);
  }
  static std::string Finish(const json::Value& root, CordaneProject project, const Report& report) {
    Check(root, project, report);
    return EncodeCordaneProject(project);
  }
};

}  // namespace

base::Status DecodeInto(const json::Value& v, const json::DecodeOptions& o, const std::string& path,
                        CordaneArrangement* out) {
  return DecodeRelative(path, [&](const std::string& at) {
    return json::DecodeObject(v, o, at, FieldsOf<CordaneArrangement>::Refs(out));
  });
}

base::Status DecodeInto(const json::Value& v, const json::DecodeOptions& o, const std::string& path,
                        CordaneSection* out) {
  return DecodeRelative(path, [&](const std::string& at) {
    return json::DecodeObject(v, o, at, FieldsOf<CordaneSection>::Refs(out));
  });
}

base::Status DecodeInto(const json::Value& v, const json::DecodeOptions& o, const std::string& path,
                        CordaneProject* out) {
  return json::DecodeObject(v, o, path, FieldsOf<CordaneProject>::Refs(out));
}

std::string EncodeCordaneProject(const CordaneProject& p) {
  std::string out;
  size_t estimate = 128;
  if (p.sections) {
    for (const CordaneSection& s : *p.sections) {
      estimate += 512 + s.name.size() + s.progression.size();
    }
  }
  out.reserve(estimate);
  FieldsOf<CordaneProject>::Append(out, p);
  return out;
}

base::Status ValidateCordaneScale(std::string_view scale) {
  if (HasOuterSpace(scale)) {
    return base::Error("Scale must not contain leading or trailing whitespace.");
  }
  const size_t space = scale.find(' ');
  if (space == std::string_view::npos) {
    return base::Error("Scale must contain a root note followed by a recognized scale name.");
  }
  std::string_view root = scale.substr(0, space);
  std::string_view name = scale.substr(space + 1);
  if (!name.empty() && name[0] == ' ') {
    return base::Error("Scale must use one space between the root note and scale name.");
  }
  if (!IsNoteName(root)) {
    return base::Error("Scale root note " + base::Quote(root) + " is invalid.");
  }
  if (!IsCordaneScaleName(name)) {
    return base::Error("Scale name " + base::Quote(name) + " is not recognized by Cordane.");
  }
  return base::Ok();
}

void ValidateCordaneOptionalScale(std::string_view path, const std::optional<std::string>& scale,
                                  const Report& report) {
  if (!scale) return;
  if (scale->empty()) {
    report(path, "Scale must be non-empty when provided.");
    return;
  }
  if (scale->size() > kMaxScaleBytes) {
    report(path, "Scale must be " + std::to_string(kMaxScaleBytes) + " bytes or fewer.");
    return;
  }
  if (base::Status st = ValidateCordaneScale(*scale); !st.ok()) {
    report(path, st.error().text());
  }
}

base::Status ValidateCordaneChordSymbol(std::string_view symbol) {
  SymbolCheck c = CheckSymbol(symbol);
  if (c.fault != SymbolFault::kNone) return SymbolError(c);
  return base::Ok();
}

base::Result<double> ValidateCordaneChordToken(std::string_view token) {
  TokenCheck c = CheckToken(token);
  if (c.fault != TokenFault::kNone) return TokenError(token, c);
  return c.duration;
}

base::Result<double> ProgressionBarCountChecked(std::string_view progression) {
  BarCount count = CountBars(progression, false);
  if (count.failure) return *count.failure;
  return *count.total;
}

double ProgressionBarCount(std::string_view progression) {
  BarCount count = CountBars(progression, false);
  return count.total.value_or(0);
}

std::vector<base::Error> CordaneChordTokenErrors(std::string_view progression) {
  std::vector<base::Error> out;
  size_t count = 0;
  ForEachToken(progression, [&](std::string_view token, size_t) {
    if (++count > kMaxProgressionTokens) return false;
    TokenCheck c = CheckToken(token);
    if (c.fault != TokenFault::kNone) out.push_back(TokenError(token, c));
    return true;
  });
  if (count > kMaxProgressionTokens) out.clear();
  return out;
}

void ValidateCordaneProject(const CordaneProject& project, const Report& report) {
  if (project.section_playback_mode != "loopSection" &&
      project.section_playback_mode != "advanceSections") {
    report("cordane.sectionPlaybackMode",
           "Section playback mode must be loopSection or advanceSections.");
  }
  ValidateCordaneOptionalScale("cordane.scale", project.scale, report);
  const size_t count = project.sections ? project.sections->size() : 0;
  if (count == 0 || count > kMaxCordaneSections) {
    report("cordane.sections",
           "Cordane must contain 1 to " + std::to_string(kMaxCordaneSections) + " sections.");
  }
  if (count > 0 && (project.active_section_index < 0 ||
                    static_cast<uint64_t>(project.active_section_index) >= count)) {
    report("cordane.activeSectionIndex", "Active section index is outside the section array.");
  }
  for (size_t i = 0; i < count; ++i) {
    const CordaneSection& section = (*project.sections)[i];
    const std::string path = json::IndexPath("cordane.sections", i);
    ValidateCordaneSection(path, section, report);
    if (IsBlank(section.progression) || section.progression.size() > kMaxProgressionBytes) {
      continue;
    }
    BarCount bars = CountBars(section.progression, true);
    auto at = [&path] { return path + ".progression"; };
    if (bars.failure) {
      if (bars.tokens <= kMaxProgressionTokens && !bars.token_errors.empty()) {
        for (const base::Error& e : bars.token_errors) report(at(), e.text());
      } else {
        report(at(), bars.failure->text());
      }
      continue;
    }
    if (std::fabs(*bars.total - std::nearbyint(*bars.total)) > kIntegerTolerance) {
      report(at(), "Chord durations must total an integer number of bars.");
    }
  }
}

void ValidateCordaneSection(std::string_view path, const CordaneSection& section,
                            const Report& report) {
  // Paths are written only for a report: most sections have none.
  if (IsBlank(section.name)) {
    report(Path(path, "name"), "Section name is required.");
  }
  if (HasOuterSpace(section.name)) {
    report(Path(path, "name"), "Section name must not contain leading or trailing whitespace.");
  }
  if (section.name.size() > kMaxSectionNameBytes) {
    report(Path(path, "name"),
           "Section name must be " + std::to_string(kMaxSectionNameBytes) + " bytes or fewer.");
  }
  if (HasOuterSpace(section.progression)) {
    report(Path(path, "progression"),
           "Progression must not contain leading or trailing whitespace.");
  }
  if (section.progression.size() > kMaxProgressionBytes) {
    report(Path(path, "progression"),
           "Progression must be " + std::to_string(kMaxProgressionBytes) + " bytes or fewer.");
  }
  if (section.scale) {
    ValidateCordaneOptionalScale(Path(path, "scale"), section.scale, report);
  }
  const std::pair<std::string_view, const std::string*> voicings[] = {
      {"bass_voicing", &section.bass_voicing},
      {"body_voicing", &section.body_voicing},
      {"shimmer_voicing", &section.shimmer_voicing}};
  for (const auto& [key, value] : voicings) {
    if (!IsCordaneVoicing(*value)) {
      report(Path(path, key),
             "Voicing must be None, First Inversion, Smooth, Pianist, "
             "Guitarist, Bassist, or Jazz.");
    }
  }
  if (section.bpm && (*section.bpm < 1 || *section.bpm > 999)) {
    report(Path(path, "bpm"), "BPM must be between 1 and 999 when provided.");
  }
  if (!section.arrangement) {
    report(Path(path, "arrangement"), "Arrangement is required.");
    return;
  }
  const CordaneArrangement& a = *section.arrangement;
  auto at = [path](std::string_view key) { return Path(Path(path, "arrangement"), key); };
  const std::pair<std::string_view, const std::optional<bool>*> flags[] = {
      {"bass_legato", &a.bass_legato},       {"body_legato", &a.body_legato},
      {"shimmer_legato", &a.shimmer_legato}, {"bass_add_octave", &a.bass_add_octave},
      {"bass_add_fifth", &a.bass_add_fifth}, {"body_add_root", &a.body_add_root},
      {"body_add_fifth", &a.body_add_fifth}, {"body_with_shimmer", &a.body_with_shimmer}};
  for (const auto& [key, value] : flags) {
    if (!value->has_value()) report(at(key), "Field is required.");
  }
  auto octave = [&](std::string_view key, const std::optional<int64_t>& v, bool required,
                    std::string_view message) {
    if (!v) {
      if (required) report(at(key), "Field is required.");
      return;
    }
    if (*v < -4 || *v > 4) report(at(key), message);
  };
  octave("bass_octave", a.bass_octave, true, "Bass octave must be between -4 and 4.");
  octave("body_octave", a.body_octave, true, "Body octave must be between -4 and 4.");
  octave("shimmer_octave", a.shimmer_octave, false, "Shimmer octave must be between -4 and 4.");
  if (!IsCordaneShimmerMode(a.shimmer_mode)) {
    report(at("shimmer_mode"), "Shimmer mode must be Off, Top, Color, or Halo.");
  }
  if (a.shimmer_mode == "Off" && a.shimmer_octave) {
    report(at("shimmer_octave"), "Omit shimmer octave when shimmer mode is Off.");
  }
  if (a.shimmer_mode != "Off" && !a.shimmer_octave) {
    report(at("shimmer_octave"), "Shimmer octave is required when shimmer mode is enabled.");
  }
}

std::unique_ptr<ProductAdapter> NewCordaneAdapter() { return std::make_unique<CordaneAdapter>(); }

}  // namespace tervak::projects
