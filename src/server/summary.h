// server: per-Section and per-Pattern digests that stand in for complete
// documents in tool results unless the call asks for them (verbose).
#ifndef TERVAK_SERVER_SUMMARY_H_
#define TERVAK_SERVER_SUMMARY_H_

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/executor.h"
#include "json/value.h"

namespace tervak::server {

struct MutationOutput;  // server/instances.h

// One element of a Section's `sequence`. Zero and empty members are left
// out of the JSON, except `name`.
struct PatternSummary {
  std::string name;
  double length_beats = 0;
  int64_t repeat_count = 0;
  // Members whose value is an object or an array: their sizes.
  std::map<std::string, int64_t> counts;
};

// One element of a document's `sections`.
struct SectionSummary {
  std::string name;
  int64_t repeat_count = 0;
  int64_t chords = 0;
  double bars = 0;
  double beats = 0;
  // Object and array members other than `sequence` and `scale`.
  std::map<std::string, int64_t> counts;
  std::vector<PatternSummary> sequence;
};

struct DocumentSummary {
  std::vector<SectionSummary> sections;  // always written, maybe empty
  // Its JSON when it was written ahead of need (SummaryInAdvance), else
  // empty; ToJSON then gives it as a raw text.
  std::string encoded;
};

json::Value ToJSON(const PatternSummary& p);
json::Value ToJSON(const SectionSummary& s);
json::Value ToJSON(const DocumentSummary& d);
json::Value ToJSON(DocumentSummary&& d);

// The digest of a document; nullopt when `document` is not an object. A
// missing `sections` array gives an empty list. Never fails: values of
// unexpected types contribute nothing.
std::optional<DocumentSummary> SummarizeDocument(const json::Value& document);

// SummarizeDocument of the tree that `text` reads as (after
// projects::DecodeJSONObjectShallow's number normalization), read straight
// from the text: containers the summary only counts are checked and
// counted, never built. nullopt when the text is not a valid JSON object,
// or holds what this reading leaves to the tree: nesting beyond 512
// levels, escapes or non-ASCII bytes in keys and in strings the summary
// reads, numbers with an exponent or over 300 characters, Sections or
// Patterns of more than 64 members. The caller then reads the tree.
// `known_valid` says the text is known to be valid JSON (as a bridge
// response's project is): what the summary only counts is then counted
// without being checked again.
std::optional<DocumentSummary> SummarizeDocumentText(std::string_view text,
                                                     bool known_valid = false);

// SummarizeDocumentText(text, true) of a text known to be valid JSON, made
// and written by another task of `executor` while the caller goes on: a
// set's summary is most often that of the text it sent, made while the
// plugin applies it. The task first frees `spent`, a value the caller no
// longer needs (a set's input tree): a thread woken only to free it would
// take the caller's processor for as long. Take gives the summary; if the
// task has not started by then, the caller makes it itself (not written
// ahead) and `spent` goes to json::DiscardLater. The text must stay
// unchanged until Take returns or the object is gone; destroying it
// without Take waits for a running task. Without an executor, or when it
// refuses the task, Take makes the summary on the calling thread.
class SummaryInAdvance {
 public:
  SummaryInAdvance(std::string_view text, base::Executor* executor,
                   json::Value spent = json::Value());
  ~SummaryInAdvance();
  SummaryInAdvance(const SummaryInAdvance&) = delete;
  SummaryInAdvance& operator=(const SummaryInAdvance&) = delete;

  // The text being summarized.
  std::string_view text() const { return text_; }
  // The summary; call at most once.
  std::optional<DocumentSummary> Take();

 private:
  std::string_view text_;
  // Shared with the task, which frees it when it runs.
  std::shared_ptr<json::Value> spent_;
  std::optional<base::Ahead<std::optional<DocumentSummary>>> ahead_;
};

// The one shaping rule of every result that may carry a document: with no
// document nothing changes; without `verbose` the document is replaced by
// its summary; with `verbose` it stays, its Arvelo events compacted.
void SummarizeDocumentMember(std::optional<json::Value>& document,
                             std::optional<DocumentSummary>& summary, bool verbose);

// The rule applied to the `json` and `summary` of one write's result, and
// to both sides of a pair write's.
void SummarizeMutation(MutationOutput& output, bool verbose);
void SummarizePairMutation(MutationOutput& cordane, MutationOutput& pulvo, bool verbose);

}  // namespace tervak::server

#endif  // TERVAK_SERVER_SUMMARY_H_
