/*
 * Tests the Arvelo migration stage: integer canonicalization of number texts, migration of each
 * released legacy version to version 11, the refusals that stop migration, and two tree rewrites,
 * one folding density and importance into chance and one dropping swing. Most cases load a fixture
 * with ReadTestdata, edit its parsed tree with At, Remove or Erase, encode it with Compact and run
 * the whole pipeline through RunPipeline. The Outcome that comes back holds the reported errors
 * and, when the document is accepted, the output bytes. Expected documents are compared as their
 * compact encodings, so the spacing and key order of the fixture files do not matter. The last two
 * tests call the rewrite functions directly on small hand-built trees.
 */
#include "projects/arvelo_migration.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "json/reader.h"
#include "json/writer.h"
#include "projects/arvelo_testing.h"

namespace tervak::projects {
namespace {

using arvelo_testing::At;
using arvelo_testing::Compact;
using arvelo_testing::Outcome;
using arvelo_testing::ParseOrDie;
using arvelo_testing::ReadTestdata;
using arvelo_testing::Remove;
using arvelo_testing::RunPipeline;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Error-path prefix of the first Pattern of the first Section, spelled as the pipeline spells
// paths; rows append the field below it.
constexpr char kP[] = "arvelo.sections[0].sequence[0]";

// Builds an expected error so rows can be matched against the reported ValidationError values by
// equality.
ValidationError Err(std::string path, std::string message) {
  return {std::move(path), std::move(message)};
}

// Joins a C-string prefix such as kP with a suffix into one path.
std::string Str(const char* a, const std::string& b) { return a + b; }

// Each row wraps one number in a one-member object. A row with want set expects the whole document
// rewritten compactly, and a null want expects the input back unchanged, spaces included. The rows
// put the cut between 999999999999999 and 1e15: the first is converted, while 1e15 keeps its text
// whether it is written with an exponent or with a fraction. Texts that are already integers, such
// as 12 and -0, and texts no double holds, such as 1e400, are not touched.
TEST(ArveloCanonicalizeTest, WholeNumbersWithFractionOrExponentBecomeIntegers) {
  struct Row {
    const char* in;
    const char* want;  // nullptr: left as written
  } rows[] = {
      {"4.0", "4"},
      {"-2.50e1", "-25"},
      {"1E3", "1000"},
      {"1e2", "100"},
      {"-0.0", "0"},
      {"999999999999999.0", "999999999999999"},
      {"-999999999999999.0", "-999999999999999"},
      {"1e15", nullptr},
      {"1000000000000000.0", nullptr},
      {"100.5", nullptr},
      {"0.50", nullptr},
      {"1e400", nullptr},
      {"12", nullptr},
      {"-0", nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.in);
    const std::string doc = std::string("{ \"v\": ") + row.in + " }";
    // The spaces in doc reveal whether a rewrite happened, because a rewritten document comes back
    // compact as {"v":4} while an untouched one keeps "{ \"v\": ... }".
    const std::string want = row.want == nullptr ? doc : std::string("{\"v\":") + row.want + "}";
    EXPECT_EQ(ArveloCanonicalizeIntegers(doc), want);
  }
}

TEST(ArveloCanonicalizeTest, RewrittenDocumentIsCompactSortedAndKeepsOtherTexts) {
  EXPECT_EQ(
      ArveloCanonicalizeIntegers(R"({ "b": [0.50, {"z": 1e15, "y": 2.0}], "a": "<&>", "c": 1E1 })"),
      R"({"a":"\u003c\u0026\u003e","b":[0.50,{"y":2,"z":1e15}],"c":10})");
}

TEST(ArveloCanonicalizeTest, UnreadableOrOversizedInputIsCopied) {
  // Three inputs that must come back untouched, each holding a 4.0 that would otherwise be
  // rewritten: two top-level values, a truncated object, and an array padded past 4194304 bytes,
  // the largest input the pipeline accepts.
  for (const std::string& doc : {std::string(R"({"v": 4.0} {"w": 1})"), std::string(R"({"v": 4.0)"),
                                 std::string("[4.0,") + std::string(4194304, ' ') + "1]"}) {
    // Only the first 20 characters go into the trace, so the padded document does not flood the
    // failure output.
    SCOPED_TRACE(doc.substr(0, 20));
    EXPECT_EQ(ArveloCanonicalizeIntegers(doc), doc);
  }
}

// The pipeline on a fixture: the migrated document as the compact, sorted
// encoding of the expected file.
TEST(ArveloMigrationTest, ReleasedVersionsMigrateToVersion11) {
  struct Row {
    const char* fixture;
    const char* expected;
  } rows[] = {
      {"v1.json", "v1.migrated.json"},
      {"v4.json", "v4.migrated.json"},
      {"v7.json", "v7.migrated.json"},
      {"v10.json", "v10.migrated.json"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.fixture);
    Outcome out = RunPipeline(ReadTestdata(row.fixture));
    EXPECT_THAT(out.errors, IsEmpty());
    // ASSERT rather than EXPECT, so a row with no output stops before the optional is
    // dereferenced.
    ASSERT_TRUE(out.bytes.has_value());
    EXPECT_EQ(*out.bytes, Compact(ParseOrDie(ReadTestdata(row.expected))));
  }
}

// The versions without a fixture of their own, made from a neighbour's:
// what each may carry survives, and the rest is filled in.
TEST(ArveloMigrationTest, EveryReleasedVersionMigrates) {
  struct Row {
    int version;
    const char* fixture;
    const char* expected;
    // Changes the fixture tree and the expected tree together, so the version under test carries
    // only the keys that version allows and the expectation matches.
    std::function<void(json::Value& doc, json::Value& want)> edit;
  };
  // Version 2 gains pitchSource, version 3 gains both pitchSource and sectionPlaybackMode or
  // neither, version 5 loses notePlaybackMode from the v4 fixture, and version 6 takes the v7
  // fixture as it is.
  const std::vector<Row> rows = {
      {2, "v1.json", "v1.migrated.json",
       [](json::Value& d, json::Value& w) {
         At(d, "/pitchSource") = "scale";
         At(w, "/pitchSource") = "scale";
       }},
      {3, "v1.json", "v1.migrated.json",
       [](json::Value& d, json::Value& w) {
         At(d, "/pitchSource") = "scale";
         At(d, "/sectionPlaybackMode") = "advanceSections";
         At(w, "/pitchSource") = "scale";
         At(w, "/sectionPlaybackMode") = "advanceSections";
       }},
      {3, "v1.json", "v1.migrated.json",
       [](json::Value&, json::Value& w) {
         // Version 3 sets neither key; validation then asks for both.
         w.Erase("pitchSource");
         w.Erase("sectionPlaybackMode");
       }},
      {5, "v4.json", "v4.migrated.json",
       [](json::Value& d, json::Value&) { d.Erase("notePlaybackMode"); }},
      {6, "v7.json", "v7.migrated.json", [](json::Value&, json::Value&) {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.version);
    json::Value doc = ParseOrDie(ReadTestdata(row.fixture));
    json::Value want = ParseOrDie(ReadTestdata(row.expected));
    // Until the row's edit runs, the version number is the only thing that differs from the
    // neighbour's fixture.
    At(doc, "/version") = row.version;
    row.edit(doc, want);
    Outcome out = RunPipeline(Compact(doc));
    ASSERT_TRUE(out.bytes.has_value());
    EXPECT_EQ(*out.bytes, Compact(want));
    // Only the version 3 row without either key takes this branch. Its migrated document still
    // comes back, but each missing key is reported as required twice, then fails its value rule.
    // An absent top-level key is reported both by strict decoding and by the required-field pass,
    // as the RequiredFields test in arvelo_test.cc shows.
    if (want.Find("pitchSource") == nullptr) {
      EXPECT_THAT(out.errors, ElementsAre(Err("arvelo.pitchSource", "Field is required."),
                                          Err("arvelo.sectionPlaybackMode", "Field is required."),
                                          Err("arvelo.pitchSource", "Field is required."),
                                          Err("arvelo.sectionPlaybackMode", "Field is required."),
                                          Err("arvelo.pitchSource",
                                              "Pitch source must be written, chordInput, or "
                                              "scale."),
                                          Err("arvelo.sectionPlaybackMode",
                                              "Section playback mode must be loopSection or "
                                              "advanceSections.")));
    } else {
      EXPECT_THAT(out.errors, IsEmpty());
    }
  }
}

TEST(ArveloMigrationTest, WholeVersionWrittenWithAFractionIsLegacy) {
  std::string doc = ReadTestdata("v7.json");
  // A length of 12 covers exactly the text "version": 7, so the replacement turns the integer into
  // 7.0. The expectation shows that the value is taken as the number 7 and migrated as that
  // version.
  doc.replace(doc.find("\"version\": 7"), 12, "\"version\": 7.0");
  Outcome out = RunPipeline(doc);
  EXPECT_THAT(out.errors, IsEmpty());
  ASSERT_TRUE(out.bytes.has_value());
  EXPECT_EQ(*out.bytes, Compact(ParseOrDie(ReadTestdata("v7.migrated.json"))));
}

// Every refusal reports one problem and returns no document.
TEST(ArveloMigrationTest, RefusalsLeaveNothingBehind) {
  struct Row {
    const char* name;
    const char* fixture;
    std::function<void(json::Value&)> edit;
    ValidationError want;
  };
  // Path of the voices list in the first Pattern, shared by the voice rows below.
  const std::string voices = Str(kP, ".voices");
  const std::vector<Row> rows = {
      {"version 8", "valid.json", [](json::Value& d) { At(d, "/version") = 8; },
       Err("arvelo.version",
           "Version 8 belongs to the experimental Arvelo line branch and is "
           "not supported here. Open it with that branch or export a "
           "supported project.")},
      {"version 9", "v7.json", [](json::Value& d) { At(d, "/version") = 9; },
       Err("arvelo.version",
           "Version 9 was an unreleased Quillet prototype and is not "
           "supported.")},
      {"written notes in version 6", "v7.json",
       [](json::Value& d) {
         // Version 6 comes before written notes, so pitchSource "written" is refused as a version
         // problem and not left to validation.
         At(d, "/version") = 6;
         At(d, "/pitchSource") = "written";
       },
       Err("arvelo.pitchSource", "Written notes require project version 11.")},
      {"pitch source in version 1", "v1.json",
       [](json::Value& d) { At(d, "/pitchSource") = "chordInput"; },
       Err("arvelo.pitchSource", "Field is not allowed in version 1 projects.")},
      {"playback mode in version 2", "v1.json",
       [](json::Value& d) {
         // Version 2 may carry pitchSource but not sectionPlaybackMode, so only the playback mode
         // is refused.
         At(d, "/version") = 2;
         At(d, "/sectionPlaybackMode") = "loopSection";
       },
       Err("arvelo.sectionPlaybackMode", "Field is not allowed in version 2 projects.")},
      {"note playback mode in version 5", "v4.json", [](json::Value& d) { At(d, "/version") = 5; },
       Err("arvelo.notePlaybackMode", "Field is not allowed in version 5 projects.")},
      {"unknown top-level key in version 3", "v1.json",
       [](json::Value& d) {
         // tempo is a top-level key that no legacy version allows, so the refusal names it with
         // the version.
         At(d, "/version") = 3;
         At(d, "/tempo") = 120;
       },
       Err("arvelo.tempo", "Field is not allowed in version 3 projects.")},
      {"version 4 without note playback mode", "v4.json",
       [](json::Value& d) { d.Erase("notePlaybackMode"); },
       Err("arvelo.notePlaybackMode", "Field is required in version 4 projects.")},
      {"version 4 with another note playback mode", "v4.json",
       [](json::Value& d) { At(d, "/notePlaybackMode") = "mono"; },
       Err("arvelo.notePlaybackMode",
           "Legacy note playback mode must be polyphonic or arpeggiator.")},
      {"unknown identity key", "v1.json", [](json::Value& d) { At(d, "/identity/color") = "red"; },
       Err("arvelo.identity.color", "Field is not allowed in version 1 projects.")},
      {"identity without a role", "v1.json", [](json::Value& d) { Remove(d, "/identity/role"); },
       Err("arvelo.identity.role", "Field is required as a string in version 1 projects.")},
      {"identity with a numeric instrument", "v4.json",
       [](json::Value& d) { At(d, "/identity/instrument") = 3; },
       Err("arvelo.identity.instrument", "Field is required as a string in version 4 projects.")},
      {"section scale in version 3", "v1.json",
       [](json::Value& d) {
         // pitchSource is set so that the section scale is the only key out of place for version
         // 3.
         At(d, "/version") = 3;
         At(d, "/pitchSource") = "scale";
         At(d, "/sections/0/scale") = ParseOrDie(R"({"root":0,"name":"Major"})");
       },
       Err("arvelo.sections[0].scale", "Field requires project version 11.")},
      // The early checks run before the version rules.
      {"null section scale in version 3", "v1.json",
       [](json::Value& d) {
         // Without pitchSource and sectionPlaybackMode, version 3 would otherwise draw the
         // required-field reports seen in the test above. The single error shows that the early
         // scale check stopped the run first.
         At(d, "/version") = 3;
         At(d, "/sections/0/scale") = nullptr;
       },
       Err("arvelo.sections[0].scale",
           "Section scale must be an object with root and name; omit the "
           "field for a Section that follows the song scale.")},
      {"progression sound in version 7", "v7.json",
       [](json::Value& d) { At(d, "/sections/0/progressionSound") = false; },
       Err("arvelo.sections[0].progressionSound", "Field requires project version 11.")},
      {"progression in version 7", "v7.json",
       [](json::Value& d) {
         // Even an empty progression array is refused before version 11, since only the presence
         // of the key is checked.
         At(d, "/sections/0/sequence/0/progression") = json::Value::MakeArray();
       },
       Err(Str(kP, ".progression"), "Field requires project version 11.")},
      {"no voices", "v7.json", [](json::Value& d) { Remove(d, "/sections/0/sequence/0/voices"); },
       Err(voices, "Field is required as an array in legacy projects.")},
      {"empty voices", "v7.json",
       [](json::Value& d) { At(d, "/sections/0/sequence/0/voices") = json::Value::MakeArray(); },
       Err(voices, "Legacy performance must contain 1 to 8 voices.")},
      {"nine voices", "v7.json",
       [](json::Value& d) {
         json::Value& v = At(d, "/sections/0/sequence/0/voices");
         // Adds seven voices, all with id 0. Only the count is reported and not the repeated ids,
         // so the count check comes first and ends the run.
         for (int id = 2; id < 9; ++id) {
           v.Push(ParseOrDie(R"({"id":0,"name":"x"})"));
         }
       },
       Err(voices, "Legacy performance must contain 1 to 8 voices.")},
      {"voice that is not an object", "v7.json",
       [](json::Value& d) { At(d, "/sections/0/sequence/0/voices/1") = "High"; },
       Err(voices + "[1]", "Legacy voice must be an object.")},
      {"voice with another key", "v7.json",
       [](json::Value& d) { At(d, "/sections/0/sequence/0/voices/0/channel") = 2; },
       Err(voices + "[0].channel", "Field is not allowed in a legacy voice.")},
      {"voice id 8", "v7.json",
       [](json::Value& d) { At(d, "/sections/0/sequence/0/voices/0/id") = 8; },
       Err(voices + "[0].id", "Legacy voice id must be an integer between 0 and 7.")},
      {"fractional voice id", "v7.json",
       [](json::Value& d) { At(d, "/sections/0/sequence/0/voices/0/id") = 0.5; },
       Err(voices + "[0].id", "Legacy voice id must be an integer between 0 and 7.")},
      {"repeated voice id", "v7.json",
       [](json::Value& d) {
         // Both voices now share id 3; the report names the second one, at index 1.
         At(d, "/sections/0/sequence/0/voices/0/id") = 3;
         At(d, "/sections/0/sequence/0/voices/1/id") = 3;
       },
       Err(voices + "[1].id", "Legacy voice ids must be unique.")},
      {"blank voice name", "v7.json",
       [](json::Value& d) { At(d, "/sections/0/sequence/0/voices/0/name") = " \t"; },
       Err(voices + "[0].name", "Legacy voice name is required.")},
      {"note without a voice id", "v7.json",
       [](json::Value& d) { Remove(d, "/sections/0/sequence/0/notes/1/voiceId"); },
       Err(Str(kP, ".notes[1].voiceId"), "Legacy note voice id is required as an integer.")},
      {"note naming a missing voice", "v7.json",
       [](json::Value& d) { At(d, "/sections/0/sequence/0/notes/1/voiceId") = 2; },
       Err(Str(kP, ".notes[1].voiceId"),
           "Legacy note voice id does not reference a performance voice.")},
      {"no density", "v7.json",
       [](json::Value& d) { Remove(d, "/sections/0/sequence/0/modifiers/density"); },
       Err(Str(kP, ".modifiers.density"), "Field is required.")},
      {"density out of range", "v10.json",
       [](json::Value& d) { At(d, "/sections/0/sequence/0/modifiers/density") = 1.5; },
       Err(Str(kP, ".modifiers.density"), "Density must be between 0 and 1.")},
      {"density as text", "v7.json",
       [](json::Value& d) { At(d, "/sections/0/sequence/0/modifiers/density") = "0.5"; },
       Err(Str(kP, ".modifiers.density"), "Density must be between 0 and 1.")},
      {"null importance", "v7.json",
       [](json::Value& d) { At(d, "/sections/0/sequence/0/notes/0/importance") = nullptr; },
       Err(Str(kP, ".notes[0].importance"), "Field is required.")},
      {"importance out of range", "v7.json",
       [](json::Value& d) { At(d, "/sections/0/sequence/1/notes/0/importance") = -0.1; },
       Err("arvelo.sections[0].sequence[1].notes[0].importance",
           "Importance must be between 0 and 1.")},
      {"progression note without importance", "v10.json",
       [](json::Value& d) { Remove(d, "/sections/0/sequence/0/progression/0/importance"); },
       Err(Str(kP, ".progression[0].importance"), "Field is required.")},
      {"chance out of range", "v10.json",
       [](json::Value& d) { At(d, "/sections/0/sequence/0/notes/0/chance") = 1.2; },
       Err(Str(kP, ".notes[0].chance"), "Chance must be between 0 and 1.")},
  };
  // Each row expects exactly its one error and no output bytes.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    json::Value doc = ParseOrDie(ReadTestdata(row.fixture));
    row.edit(doc);
    Outcome out = RunPipeline(Compact(doc));
    EXPECT_THAT(out.errors, ElementsAre(row.want));
    EXPECT_FALSE(out.bytes.has_value());
  }
}

// Versions outside the released set are neither migrated nor refused here. The fixture's legacy
// keys then reach strict decoding, whose schema message is the last error.
TEST(ArveloMigrationTest, OtherVersionsPassThroughToValidation) {
  for (const char* version : {"0", "12", "-7", "10.5"}) {
    SCOPED_TRACE(version);
    json::Value doc = ParseOrDie(ReadTestdata("v7.json"));
    // NumberText keeps each version exactly as written, so 10.5 reaches the pipeline as a fraction
    // and -7 as a negative integer.
    At(doc, "/version") = json::Value::NumberText(version);
    Outcome out = RunPipeline(Compact(doc));
    ASSERT_FALSE(out.errors.empty());
    // Nothing was migrated: the legacy keys reach strict decoding.
    EXPECT_THAT(out.errors.back().message,
                ::testing::StartsWith("JSON does not match the supported schema"));
  }
}

// Each row writes density into the Pattern's modifiers and importance and chance into its only
// note. It then expects density and importance gone, leaving an empty modifiers object and a note
// holding only chance, with the row's value as number text. A zero chance stays zero, and zero
// importance with zero density gives zero. The last row shows the result written from the double
// as computed: importance 0.2, density 0.1 and chance 1 give 0.16999999999999998, not 0.17.
TEST(ArveloMigrationTest, FoldingOfDensityAndImportanceIntoChance) {
  struct Row {
    double importance, density, chance;
    const char* want;
  } rows[] = {
      {1, 0.5, 0.8, "0.68"},
      {1, 1, 1, "1"},
      {0.5, 0.25, 0, "0"},
      {0, 0, 1, "0"},
      {0.2, 0.1, 1, "0.16999999999999998"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.want);
    json::Value doc = ParseOrDie(R"({"sections":[{"sequence":[{"modifiers":{},"notes":[{}]}]}]})");
    At(doc, "/sections/0/sequence/0/modifiers/density") = row.density;
    At(doc, "/sections/0/sequence/0/notes/0/importance") = row.importance;
    At(doc, "/sections/0/sequence/0/notes/0/chance") = row.chance;
    std::vector<ValidationError> errors;
    // A true return with no reported problem means the fold applied; the callback collects any
    // problem by path and message.
    EXPECT_TRUE(ArveloBakeLegacyProbability(doc, [&](std::string_view p, std::string_view m) {
      errors.push_back({std::string(p), std::string(m)});
    }));
    EXPECT_THAT(errors, IsEmpty());
    EXPECT_EQ(Compact(doc), std::string(R"({"sections":[{"sequence":[{"modifiers":{},)"
                                        R"("notes":[{"chance":)") +
                                row.want + "}]}]}]}");
  }
}

// Swing is removed whether it holds null or a number, and the other modifiers stay. A modifiers
// value that is not an object, and a Section entry that is not an object, are left as they are.
// The first call returns true because it removed something, and the second returns false because
// nothing is left to remove.
TEST(ArveloMigrationTest, SwingIsRemovedInEveryVersion) {
  json::Value doc =
      ParseOrDie(R"({"sections":[{"sequence":[{"modifiers":{"swing":null,"spread":0}},)"
                 R"({"modifiers":"swing"},{"modifiers":{"swing":1}}]},"x"]})");
  EXPECT_TRUE(ArveloDropRemovedSwing(doc));
  EXPECT_EQ(Compact(doc), R"({"sections":[{"sequence":[{"modifiers":{"spread":0}},)"
                          R"({"modifiers":"swing"},{"modifiers":{}}]},"x"]})");
  EXPECT_FALSE(ArveloDropRemovedSwing(doc));
}

}  // namespace
}  // namespace tervak::projects
