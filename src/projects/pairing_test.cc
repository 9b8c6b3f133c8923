/*
 * Drives the pairing rules through JSON documents built by the fixtures. It compares the written
 * drift report, or "in step", or the decode error text, against an expected string. A second test
 * builds records by hand. It checks that PairingIssues lists its issues in rule order, that
 * ValidatePairing reports the same issues in the same order, and that two records without sections
 * are in step.
 */
#include "projects/pairing.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/testing/matchers.h"
#include "json/writer.h"
#include "projects/document_fixtures.h"

namespace tervak::projects {
namespace {

using base::testing::HasErrorText;
using fixtures::CordaneSectionJSON;
using fixtures::Document;
using fixtures::PulvoSectionJSON;
using fixtures::Sections;
using ::testing::ElementsAre;

// Cordane "C G Am F" (4 bars) and Pulvo one pattern played 4 times, both
// named Verse unless patched.
json::Value C(std::string_view patch = "{}") { return CordaneSectionJSON(patch); }
// The fixture's Pulvo section plays one pattern 4 times with no section repeat count. The patch
// replaces or adds members, for example "repeatCount" 2 giving 2 times 4 = 8 bars.
json::Value P(std::string_view patch = "{}") { return PulvoSectionJSON(patch); }

// The drift report as JSON text, or "in step".
std::string Drift(const std::string& cordane, const std::string& pulvo) {
  // Folds the three outcomes into one comparable string: the error text behind "error: ", "in
  // step" for nullopt, or the written report.
  base::Result<std::optional<PairingDrift>> drift = ComparePairJSON(cordane, pulvo);
  if (!drift.ok()) return "error: " + drift.error().text();
  if (!*drift) return "in step";
  return *json::Write(PairingDriftJSON(**drift));
}

// Worked cases. In one, Pulvo pattern repeat counts 0 and 9 fall outside 1 to 8, so each counts
// once: 2 bars, matching "C C". In another, "C:12345" is printed as "1.234e+04" in the message,
// while "cordaneBars" keeps 12345. "C:4 C:8" totals 12, and "C:0.3333333 C:0.6666667" is within
// tolerance of 1 and printed "1". Cordane's "C:2 C:1.5" gives 3.5, which is no bar issue, yet its
// status still carries 3.5. An invalid chord gives no "cordaneBars" at all.
TEST(Pairing, DriftReports) {
  // The count issue as the writer emits it, shared by the two cases where one side has an extra
  // section.
  const std::string count_issue =
      R"({"path":"sections","message":"Cordane and Pulvo must contain the same number of sections."})";
  // Each case is a name for the trace, the two document texts and the expected Drift string.
  // Decode failures name their product and keep the decoder's own message. These include a Pulvo
  // pattern with null probabilities, a Cordane array and a truncated Cordane text.
  const struct {
    std::string name;
    std::string cordane;
    std::string pulvo;
    std::string drift;
  } cases[] = {
      {"in step", Document(Sections(C(), C(R"({"name": "Chorus"})"))),
       Document(Sections(P(), P(R"({"name": "Chorus"})"))), "in step"},
      {"undeclared keys are ignored",
       Document(Sections(C(R"({"colour": "red"})")), R"({"extra": 1})"),
       Document(Sections(P(R"({"extra": [1]})"))), "in step"},
      {"Pulvo has one section more", Document(Sections(C(), C())),
       Document(Sections(P(), P(), P(R"({"name": "Outro", "repeatCount": 2})"))),
       R"({"issues":[)" + count_issue +
           R"(],"sections":[{"index":2,"pulvoName":"Outro","pulvoBars":8}]})"},
      {"Cordane has one section more", Document(Sections(C(), C(R"({"progression": "C:0.5"})"))),
       Document(Sections(P())),
       R"({"issues":[)" + count_issue +
           R"(],"sections":[{"index":1,"cordaneName":"Verse","cordaneBars":0.5}]})"},
      {"empty progression against four bars", Document(Sections(C(R"({"progression": ""})"))),
       Document(Sections(P())),
       R"({"issues":[{"path":"sections[0]","message":"Cordane totals 0 bars but Pulvo plays 4 bars including repeats."}],)"
       R"("sections":[{"index":0,"cordaneName":"Verse","pulvoName":"Verse","cordaneBars":0,"pulvoBars":4}]})"},
      {"a fractional total is no bar issue",
       Document(Sections(C(R"({"name": "A", "progression": "C:2 C:1.5"})"))),
       Document(Sections(P())),
       R"({"issues":[{"path":"sections[0].name","message":"Cordane and Pulvo section names must match exactly."}],)"
       R"("sections":[{"index":0,"cordaneName":"A","pulvoName":"Verse","cordaneBars":3.5,"pulvoBars":4}]})"},
      {"an invalid chord is no bar issue and has no bars",
       Document(Sections(C(R"({"name": "A", "progression": "C H"})"))), Document(Sections(P())),
       R"({"issues":[{"path":"sections[0].name","message":"Cordane and Pulvo section names must match exactly."}],)"
       R"("sections":[{"index":0,"cordaneName":"A","pulvoName":"Verse","pulvoBars":4}]})"},
      {"pattern passes outside 1 to 8 count once",
       Document(Sections(C(R"({"progression": "C C"})"))),
       Document(Sections(P(
           R"({"sequence": [{"repeatCount": 0, "name": "a", "instruments": {}}, {"repeatCount": 9, "name": "b"}]})"))),
       "in step"},
      {"names differ in the second section only",
       Document(Sections(C(), C(R"({"name": "Chorus", "progression": "C:4"})"))),
       Document(Sections(P(), P(R"({"name": "chorus"})"))),
       R"({"issues":[{"path":"sections[1].name","message":"Cordane and Pulvo section names must match exactly."}],)"
       R"("sections":[{"index":1,"cordaneName":"Chorus","pulvoName":"chorus","cordaneBars":4,"pulvoBars":4}]})"},
      {"a document-level issue alone", Document(Sections(C()), R"({"activeSectionIndex": 1})"),
       Document(Sections(P())),
       R"({"issues":[{"path":"activeSectionIndex","message":"Cordane and Pulvo must use the same active section index."}]})"},
      {"an absent playback mode is the empty text",
       Document(Sections(C()), R"({"sectionPlaybackMode": "<absent>"})"), Document(Sections(P())),
       R"({"issues":[{"path":"sectionPlaybackMode","message":"Cordane and Pulvo must use the same section playback mode."}]})"},
      {"a total far beyond the integer range",
       Document(Sections(C(R"({"progression": "C:1e300"})"))), Document(Sections(P())),
       R"({"issues":[{"path":"sections[0]","message":"Cordane totals 1e+300 bars but Pulvo plays 4 bars including repeats."}],)"
       R"("sections":[{"index":0,"cordaneName":"Verse","pulvoName":"Verse","cordaneBars":1e+300,"pulvoBars":4}]})"},
      {"bars printed with four significant digits",
       Document(Sections(C(R"({"progression": "C:12345"})"), C(R"({"progression": "C:4 C:8"})"),
                         C(R"({"progression": "C:0.3333333 C:0.6666667"})"))),
       Document(Sections(P(), P(), P())),
       R"({"issues":[{"path":"sections[0]","message":"Cordane totals 1.234e+04 bars but Pulvo plays 4 bars including repeats."},)"
       R"({"path":"sections[1]","message":"Cordane totals 12 bars but Pulvo plays 4 bars including repeats."},)"
       R"({"path":"sections[2]","message":"Cordane totals 1 bars but Pulvo plays 4 bars including repeats."}],)"
       R"("sections":[{"index":0,"cordaneName":"Verse","pulvoName":"Verse","cordaneBars":12345,"pulvoBars":4},)"
       R"({"index":1,"cordaneName":"Verse","pulvoName":"Verse","cordaneBars":12,"pulvoBars":4},)"
       R"({"index":2,"cordaneName":"Verse","pulvoName":"Verse","cordaneBars":1,"pulvoBars":4}]})"},
      {"null probabilities", Document(Sections(C())),
       Document(Sections(P(R"({"sequence": [{"name": "a", "probabilities": null}]})"))),
       "error: decode Pulvo JSON: probabilities must be an instrument object"},
      {"Cordane not an object", "[1]", Document(Sections(P())),
       "error: decode Cordane JSON: json: cannot unmarshal array into value of "
       "type object"},
      {"Cordane not JSON", "{", Document(Sections(P())),
       "error: decode Cordane JSON: unexpected end of JSON input"},
  };
  // Each case is compared on its own so a failure names the case through SCOPED_TRACE.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Drift(c.cordane, c.pulvo), c.drift);
  }
}

TEST(Pairing, IssuesInRuleOrder) {
  CordaneProject cordane;
  cordane.active_section_index = 1;
  cordane.section_playback_mode = "advanceSections";
  // Two default Cordane sections. Only the second has a progression, and it lies outside the one
  // section both sides share, so it yields no bar issue.
  cordane.sections.emplace(2);
  (*cordane.sections)[0].name = "A";
  (*cordane.sections)[1].name = "B";
  (*cordane.sections)[1].progression = "C:2";
  // One Pulvo section with default active index and sequence; its name "B" differs from Cordane's
  // first section "A".
  PulvoProject pulvo;
  pulvo.section_playback_mode = "loopSection";
  pulvo.sections.emplace(1);
  (*pulvo.sections)[0].name = "B";
  // Expects exactly three document-level issues with index -1 before the single section issue.
  EXPECT_THAT(PairingIssues(cordane, pulvo),
              ElementsAre(PairingIssue{-1, "sections",
                                       "Cordane and Pulvo must contain the same number of "
                                       "sections."},
                          PairingIssue{-1, "activeSectionIndex",
                                       "Cordane and Pulvo must use the same active section "
                                       "index."},
                          PairingIssue{-1, "sectionPlaybackMode",
                                       "Cordane and Pulvo must use the same section playback "
                                       "mode."},
                          PairingIssue{0, "sections[0].name",
                                       "Cordane and Pulvo section names must match exactly."}));

  std::vector<ValidationError> reported;
  // A Report that records every path and message it receives, to compare ValidatePairing with
  // PairingIssues.
  ValidatePairing(
      [&](std::string_view path, std::string_view message) {
        reported.push_back({std::string(path), std::string(message)});
      },
      cordane, pulvo);
  // Four issues as above, the name issue still last.
  ASSERT_EQ(reported.size(), 4u);
  EXPECT_EQ(reported[3].path, "sections[0].name");

  // No sections at all on either side are in step with each other.
  EXPECT_FALSE(ComparePair(CordaneProject(), PulvoProject()));
}

}  // namespace
}  // namespace tervak::projects
