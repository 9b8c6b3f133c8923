#include "server/summary.h"

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "json/reader.h"
#include "json/writer.h"
#include "server/instances.h"

namespace tervak::server {
namespace {

std::string Summary(std::string_view document) {
  std::optional<DocumentSummary> s = SummarizeDocument(*json::Parse(document));
  if (!s) return "<none>";
  return *json::Write(ToJSON(*s));
}

TEST(SummarizeDocumentTest, DigestsSectionsAndPatterns) {
  struct Row {
    const char* name;
    std::string document;
    std::string want;
  };
  const Row rows[] = {
      {"not an object", "[1]", "<none>"},
      {"no sections", R"({"name":"x"})", R"({"sections":[]})"},
      {"sections not an array", R"({"sections":{"a":1}})", R"({"sections":[]})"},
      {"played patterns count bars times the section's repeats",
       R"({"sections":[{"name":"A","repeatCount":2,"sequence":[
           {"name":"p","repeatCount":3,"instruments":{"BD":"x"}},
           {"repeatCount":3,"instruments":null}]}]})",
       R"({"sections":[{"name":"A","repeatCount":2,"bars":12,)"
       R"("sequence":[{"name":"p","repeatCount":3,"counts":{"instruments":1}},)"
       R"({"name":"","repeatCount":3}]}]})"},
      {"pattern beats without instruments",
       R"({"sections":[{"name":"A","repeatCount":2,"sequence":[
           {"repeatCount":3,"lengthBeats":4},{"repeatCount":3,"lengthBeats":4}]}]})",
       R"({"sections":[{"name":"A","repeatCount":2,"beats":48,)"
       R"("sequence":[{"name":"","lengthBeats":4,"repeatCount":3},)"
       R"({"name":"","lengthBeats":4,"repeatCount":3}]}]})"},
      {"progression chords and bars, never multiplied; counts skip sequence and scale",
       R"({"sections":[{"name":"V","repeatCount":3,"progression":" C  G:2 Am F ",
           "scale":{"root":"C"},"arrangement":{"a":1,"b":2},"tags":[1,2,3],"sequence":[]}]})",
       R"({"sections":[{"name":"V","repeatCount":3,"chords":4,"bars":5,)"
       R"("counts":{"arrangement":2,"tags":3}}]})"},
      {"repeat counts: zero gives no member and the multiplier 1, fractions truncate",
       R"({"sections":[{"repeatCount":0,"sequence":[{"repeatCount":2.7,"instruments":{}}]},
           {"repeatCount":-2,"sequence":[{"instruments":{}}]},"text",
           {"name":5,"repeatCount":"2","progression":"not a chord"}]})",
       R"({"sections":[{"name":"","bars":2.7,"sequence":[{"name":"","repeatCount":2,)"
       R"("counts":{"instruments":0}}]},{"name":"","repeatCount":-2,"bars":1,)"
       R"("sequence":[{"name":"","counts":{"instruments":0}}]},{"name":""},)"
       R"({"name":"","chords":3}]})"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(Summary(row.document), row.want);
  }
}

TEST(SummarizeMutationTest, ReplacesTheDocumentUnlessVerbose) {
  const char* kArvelo =
      R"({"pitchSource":"chordInput","sections":[{"name":"S","sequence":[{"name":"P",)"
      R"("pedal":[{"id":"p1","startBeat":0,"durationBeats":4,"value":127}]}]}]})";
  MutationOutput quiet;
  quiet.json = *json::Parse(kArvelo);
  SummarizeMutation(quiet, false);
  EXPECT_FALSE(quiet.json.has_value());
  ASSERT_TRUE(quiet.summary.has_value());
  EXPECT_EQ(quiet.summary->sections.at(0).name, "S");

  MutationOutput verbose;
  verbose.json = *json::Parse(kArvelo);
  SummarizeMutation(verbose, true);
  EXPECT_FALSE(verbose.summary.has_value());
  ASSERT_TRUE(verbose.json.has_value());
  // Events come back compact.
  const json::Value& pedal =
      *verbose.json->Find("sections")->items()[0].Find("sequence")->items()[0].Find("pedal");
  ASSERT_EQ(pedal.items().size(), 1u);
  EXPECT_TRUE(pedal.items()[0].is_array()) << *json::Write(pedal);

  MutationOutput nothing;
  SummarizeMutation(nothing, false);
  EXPECT_FALSE(nothing.summary.has_value());
}

}  // namespace
}  // namespace tervak::server
