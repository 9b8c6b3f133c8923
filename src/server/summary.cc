#include "server/summary.h"

#include <cmath>
#include <limits>

#include "base/strings.h"
#include "projects/arvelo_events.h"
#include "projects/cordane.h"
#include "server/instances.h"

namespace tervak::server {

namespace {

json::Value CountsJSON(const std::map<std::string, int64_t>& counts) {
  json::Value v = json::Value::MakeObject();  // written with sorted keys
  for (const auto& [key, n] : counts) v.Append(key, json::Value::Int(n));
  return v;
}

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

}  // namespace

json::Value ToJSON(const PatternSummary& p) {
  json::Value v = json::Value::MakeOrderedObject();
  v.Append("name", p.name);
  if (p.length_beats != 0) v.Append("lengthBeats", json::Value::Double(p.length_beats));
  if (p.repeat_count != 0) v.Append("repeatCount", json::Value::Int(p.repeat_count));
  if (!p.counts.empty()) v.Append("counts", CountsJSON(p.counts));
  return v;
}

json::Value ToJSON(const SectionSummary& s) {
  json::Value v = json::Value::MakeOrderedObject();
  v.Append("name", s.name);
  if (s.repeat_count != 0) v.Append("repeatCount", json::Value::Int(s.repeat_count));
  if (s.chords != 0) v.Append("chords", json::Value::Int(s.chords));
  if (s.bars != 0) v.Append("bars", json::Value::Double(s.bars));
  if (s.beats != 0) v.Append("beats", json::Value::Double(s.beats));
  if (!s.counts.empty()) v.Append("counts", CountsJSON(s.counts));
  if (!s.sequence.empty()) {
    json::Value seq = json::Value::MakeArray();
    for (const PatternSummary& p : s.sequence) seq.Push(ToJSON(p));
    v.Append("sequence", std::move(seq));
  }
  return v;
}

json::Value ToJSON(const DocumentSummary& d) {
  json::Value v = json::Value::MakeOrderedObject();
  json::Value sections = json::Value::MakeArray();
  for (const SectionSummary& s : d.sections) sections.Push(ToJSON(s));
  v.Append("sections", std::move(sections));
  return v;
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

}  // namespace tervak::server
