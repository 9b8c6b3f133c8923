#include "server/summary.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/strings.h"
#include "json/discard.h"
#include "json/fields.h"
#include "json/lexer.h"
#include "json/writer.h"
#include "projects/arvelo_events.h"
#include "projects/cordane.h"
#include "server/instances.h"

// The summaries' fields in their JSON order: zero and empty members left out, except a
// Pattern's or Section's name and a document's Sections.
namespace tervak::json::fields {

template <>
struct TableOf<server::PatternSummary> {
  using P = server::PatternSummary;
  using type =
      Table<Field<"name", &P::name>, Field<"lengthBeats", &P::length_beats, Emit::kWhenPresent>,
            Field<"repeatCount", &P::repeat_count, Emit::kWhenPresent>,
            Field<"counts", &P::counts, Emit::kWhenPresent>>;
};

template <>
struct TableOf<server::SectionSummary> {
  using S = server::SectionSummary;
  using type =
      Table<Field<"name", &S::name>, Field<"repeatCount", &S::repeat_count, Emit::kWhenPresent>,
            Field<"chords", &S::chords, Emit::kWhenPresent>,
            Field<"bars", &S::bars, Emit::kWhenPresent>,
            Field<"beats", &S::beats, Emit::kWhenPresent>,
            Field<"counts", &S::counts, Emit::kWhenPresent>,
            Field<"sequence", &S::sequence, Emit::kWhenPresent>>;
};

template <>
struct TableOf<server::DocumentSummary> {
  using type = Table<Field<"sections", &server::DocumentSummary::sections>>;
};

}  // namespace tervak::json::fields

namespace tervak::server {

namespace {

// A number member as a double, when it is one.
std::optional<double> NumberMember(const json::Value& object, std::string_view key) {
  const json::Value* v = object.Find(key);
  if (v == nullptr || !v->is_number()) return std::nullopt;
  return v->ToDouble();
}

// The member's number truncated toward zero; 0 when it is absent, not a
// number, or beyond the integer range.
int64_t TruncatedMember(const json::Value& object, std::string_view key) {
  std::optional<double> d = NumberMember(object, key);
  if (!d) return 0;
  const double t = std::trunc(*d);
  if (!(t > -9.2e18 && t < 9.2e18)) return 0;
  return static_cast<int64_t>(t);
}

// The multiplier of a repeat count: the count when it is a number above
// zero, else 1.
double Multiplier(const json::Value& object) {
  std::optional<double> d = NumberMember(object, "repeatCount");
  return d && *d > 0 ? *d : 1;
}

std::string NameOf(const json::Value& object) {
  const json::Value* v = object.Find("name");
  return v != nullptr && v->is_string() ? std::string(v->as_string()) : std::string();
}

std::map<std::string, int64_t> CountsOf(const json::Value& object, bool skip_section_members) {
  std::map<std::string, int64_t> counts;
  for (const json::Member& m : object.members()) {
    if (!m.value.is_object() && !m.value.is_array()) continue;
    if (skip_section_members && (m.key == "sequence" || m.key == "scale")) continue;
    counts[m.key] = static_cast<int64_t>(m.value.size());
  }
  return counts;
}

const json::Value& EmptyObject() {
  static const json::Value empty = json::Value::MakeObject();
  return empty;
}

SectionSummary SummarizeSection(const json::Value& element) {
  const json::Value& section = element.is_object() ? element : EmptyObject();
  SectionSummary out;
  const double s = Multiplier(section);
  out.name = NameOf(section);
  out.repeat_count = TruncatedMember(section, "repeatCount");
  out.counts = CountsOf(section, true);
  double bars = 0;
  if (const json::Value* p = section.Find("progression"); p != nullptr && p->is_string()) {
    out.chords = static_cast<int64_t>(base::Fields(p->as_string()).size());
    bars = projects::ProgressionBarCount(p->as_string());
  }
  double played = 0;
  double beats = 0;
  if (const json::Value* seq = section.Find("sequence"); seq != nullptr && seq->is_array()) {
    for (const json::Value& item : seq->items()) {
      const json::Value& pattern = item.is_object() ? item : EmptyObject();
      const double p = Multiplier(pattern);
      const double length = NumberMember(pattern, "lengthBeats").value_or(0);
      PatternSummary ps;
      ps.name = NameOf(pattern);
      ps.length_beats = length;
      ps.repeat_count = TruncatedMember(pattern, "repeatCount");
      ps.counts = CountsOf(pattern, false);
      out.sequence.push_back(std::move(ps));
      if (pattern.Find("instruments") != nullptr) played += p;
      beats += p * length;
    }
  }
  out.bars = bars + played * s;
  out.beats = beats * s;
  return out;
}

// Reads a JSON text for its summary: the levels the summary looks at as an
// outline tree, every other value checked and skipped. Containers that the
// summary only counts become placeholders of the same kind and size; scalar
// members it never reads become nulls (it only asks whether they are
// there). Any doubt gives up, and the caller reads the whole tree.
class OutlineReader {
 public:
  // With `known_valid`, the text is known to be valid JSON: a container
  // that is only counted is then not checked again.
  OutlineReader(std::string_view text, bool known_valid)
      : lex_(text, json::Lexer::Limits{.max_depth = 500, .max_number_text = 300}),
        known_valid_(known_valid) {}

  std::optional<json::Value> Document() {
    lex_.Space();
    if (!lex_.At('{')) return std::nullopt;
    json::Value top = json::Value::MakeObject();
    if (!Members(Level::kTop, top)) return std::nullopt;
    lex_.Space();
    if (!lex_.AtEnd()) return std::nullopt;
    return top;
  }

 private:
  enum class Level { kTop, kSection, kPattern };
  // Beyond this the tree is read instead.
  static constexpr size_t kMaxRecordMembers = 64;

  // A container the summary counts, as a placeholder of the same size: an
  // object's size is its number of distinct keys.
  bool Placeholder(json::Value* out) {
    const bool object = lex_.At('{');
    size_t n = 0;
    keys_.clear();
    if (known_valid_ ? !lex_.CountValid(&n, &keys_) : !lex_.Skip(&n, object ? &keys_ : nullptr)) {
      return false;
    }
    if (!object) {
      *out = json::Value::MakeArray(std::vector<json::Value>(n));
      return true;
    }
    std::sort(keys_.begin(), keys_.end());
    n = static_cast<size_t>(std::unique(keys_.begin(), keys_.end()) - keys_.begin());
    *out = json::Value::MakeObject();
    // Only its size is looked at: members without keys, made at once.
    if (n > 0) out->members().resize(n);
    return true;
  }

  // The members of an object at `level` into `out`, a later duplicate
  // replacing an earlier one as the reader does.
  bool Members(Level level, json::Value& out) {
    if (!lex_.Eat('{')) return false;
    lex_.Space();
    if (lex_.Eat('}')) return true;
    for (size_t n = 1;; ++n) {
      if (level != Level::kTop && n > kMaxRecordMembers) return false;
      std::string_view key;
      if (!lex_.Key(&key, true)) return false;
      json::Value v;
      bool keep = true;
      const bool container = lex_.At('{') || lex_.At('[');
      if (level == Level::kTop) {
        keep = key == "sections";
        if (keep && lex_.At('[')) {
          if (!List(Level::kSection, &v)) return false;
        } else if (!lex_.Skip()) {
          return false;
        }
      } else if (level == Level::kSection && key == "sequence" && lex_.At('[')) {
        if (!List(Level::kPattern, &v)) return false;
      } else if (container) {
        if (!Placeholder(&v)) return false;
      } else if ((key == "name" || key == "progression") && lex_.At('"')) {
        std::string_view text;
        if (!lex_.String(true, &text)) return false;
        v = json::Value(text);
      } else if ((key == "repeatCount" || key == "lengthBeats") && !lex_.At('"') && !lex_.At('t') &&
                 !lex_.At('f') && !lex_.At('n')) {
        std::string_view text;
        if (!lex_.Number(&text)) return false;
        v = json::Value::NumberTextOf(text);
      } else if (!lex_.Scalar()) {
        return false;
      }
      if (keep) out.Set(key, std::move(v));
      lex_.Space();
      if (lex_.Eat(',')) {
        lex_.Space();
        continue;
      }
      return lex_.Eat('}');
    }
  }

  // An array of Sections or Patterns: objects read at `level`, anything
  // else checked and kept as a null.
  bool List(Level level, json::Value* out) {
    *out = json::Value::MakeArray();
    if (!lex_.Eat('[')) return false;
    lex_.Space();
    if (lex_.Eat(']')) return true;
    for (;;) {
      json::Value item;
      if (lex_.At('{')) {
        item = json::Value::MakeObject();
        if (!Members(level, item)) return false;
      } else if (!lex_.Skip()) {
        return false;
      }
      out->Push(std::move(item));
      lex_.Space();
      if (lex_.Eat(',')) {
        lex_.Space();
        continue;
      }
      return lex_.Eat(']');
    }
  }

  json::Lexer lex_;
  bool known_valid_ = false;
  std::vector<std::string_view> keys_;
};

}  // namespace

std::optional<DocumentSummary> SummarizeDocumentText(std::string_view text, bool known_valid) {
  std::optional<json::Value> outline = OutlineReader(text, known_valid).Document();
  if (!outline) return std::nullopt;
  return SummarizeDocument(*outline);
}

json::Value ToJSON(const PatternSummary& p) {
  return json::fields::TableOf<PatternSummary>::type::ToValue(p);
}

json::Value ToJSON(const SectionSummary& s) {
  return json::fields::TableOf<SectionSummary>::type::ToValue(s);
}

json::Value ToJSON(DocumentSummary&& d) {
  if (!d.encoded.empty()) return json::Value::Raw(std::move(d.encoded));
  return ToJSON(static_cast<const DocumentSummary&>(d));
}

json::Value ToJSON(const DocumentSummary& d) {
  if (!d.encoded.empty()) return json::Value::Raw(d.encoded);
  return json::fields::TableOf<DocumentSummary>::type::ToValue(d);
}

std::optional<DocumentSummary> SummarizeDocument(const json::Value& document) {
  if (!document.is_object()) return std::nullopt;
  DocumentSummary out;
  if (const json::Value* sections = document.Find("sections");
      sections != nullptr && sections->is_array()) {
    for (const json::Value& section : sections->items()) {
      out.sections.push_back(SummarizeSection(section));
    }
  }
  return out;
}

void SummarizeDocumentMember(std::optional<json::Value>& document,
                             std::optional<DocumentSummary>& summary, bool verbose) {
  if (!document) return;
  if (!verbose) {
    summary = SummarizeDocument(*document);
    document.reset();
    return;
  }
  if (document->is_object()) projects::CompactArveloEvents(*document);
}

void SummarizeMutation(MutationOutput& output, bool verbose) {
  SummarizeDocumentMember(output.json, output.summary, verbose);
}

void SummarizePairMutation(MutationOutput& cordane, MutationOutput& pulvo, bool verbose) {
  SummarizeMutation(cordane, verbose);
  SummarizeMutation(pulvo, verbose);
}

SummaryInAdvance::SummaryInAdvance(std::string_view text, base::Executor* executor,
                                   json::Value spent)
    : text_(text),
      spent_(std::make_shared<json::Value>(std::move(spent))),
      ahead_(std::in_place, executor, [text, spent = spent_]() -> std::optional<DocumentSummary> {
        { json::Value freed = std::move(*spent); }  // before the summary
        std::optional<DocumentSummary> summary = SummarizeDocumentText(text, /*known_valid=*/true);
        if (summary) {
          if (base::Result<std::string> encoded = json::Write(ToJSON(*summary)); encoded.ok()) {
            summary->encoded = std::move(encoded).value();
          }
        }
        return summary;
      }) {}

SummaryInAdvance::~SummaryInAdvance() {
  // The task either ran, freeing `spent`, or never will.
  ahead_.reset();
  json::DiscardLater(std::move(*spent_));
}

std::optional<DocumentSummary> SummaryInAdvance::Take() {
  if (std::optional<std::optional<DocumentSummary>> made = ahead_->Take()) {
    return std::move(*made);
  }
  json::DiscardLater(std::move(*spent_));
  return SummarizeDocumentText(text_, /*known_valid=*/true);
}

}  // namespace tervak::server
