/*
 * Tests the expansion of Arvelo compact event arrays and their compaction back, working on JSON
 * trees built from text. Expansion tests build a version 11 document with one Pattern, run
 * ArveloExpandCompactEvents while collecting every reported error, and check the canonical
 * objects, generated ids, freeTiming flags and the path where a malformed event stops it.
 * Compaction tests check that ArveloCompactNote and ArveloCompactPedal give an array only when
 * expanding it restores the same event. Pipeline tests push a whole document through validation
 * with RunPipeline, so that expansion, range checks and id uniqueness are seen together.
 */
#include "projects/arvelo_events.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "json/reader.h"
#include "json/writer.h"
#include "projects/arvelo_testing.h"

namespace tervak::projects {
namespace {

using arvelo_testing::At;
using arvelo_testing::Compact;
using arvelo_testing::ParseOrDie;
using arvelo_testing::RunPipeline;
using arvelo_testing::ValidTree;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The path prefix that errors about the first Pattern of the first Section carry; expected errors
// append a list name, an index and sometimes an element or key to it.
constexpr char kP[] = "arvelo.sections[0].sequence[0]";

ValidationError Err(std::string path, std::string message) {
  return {std::move(path), std::move(message)};
}

// A version 11 document with one Pattern holding the given lists.
json::Value OnePattern(const std::string& quantization, const std::string& notes,
                       const std::string& pedal = "[]", const std::string& progression = "") {
  // Built as text so each list can be passed verbatim in compact or object form; the Pattern lives
  // at sections[0].sequence[0], which is where kP points.
  std::string doc = R"({"version":11,"pitchSource":"chordInput","sections":[{"sequence":[{)"
                    R"("quantization":")" +
                    quantization + R"(","notes":)" + notes + R"(,"pedal":)" + pedal;
  // An empty progression leaves the Pattern without a progression key at all, rather than with an
  // empty list.
  if (!progression.empty()) doc += R"(,"progression":)" + progression;
  doc += "}]}]}";
  return ParseOrDie(doc);
}

// At takes a slash path and returns a reference, so tests can both read and overwrite the Pattern
// through it.
json::Value& Pattern(json::Value& doc) { return At(doc, "/sections/0/sequence/0"); }

struct Expanded {
  ArveloExpansion result;
  std::vector<ValidationError> errors;
};

Expanded Expand(json::Value& doc) {
  Expanded out;
  // The Report callback records every reported path and message in order, so a test can require
  // that expansion reported exactly one error before stopping.
  out.result = ArveloExpandCompactEvents(doc, [&](std::string_view p, std::string_view m) {
    out.errors.push_back({std::string(p), std::string(m)});
  });
  return out;
}

// Start 0 lies on the 1/16 grid, so the expanded note has no freeTiming key; chance 1, octave 0
// and the fixed target with index 0 and offset 0 are filled in, and the first generated note id is
// "n1".
TEST(ArveloExpandTest, CompactNoteBecomesTheCanonicalObjectAndBack) {
  json::Value doc = OnePattern("1/16", "[[0, 1, 60, 100]]");
  Expanded out = Expand(doc);
  EXPECT_TRUE(out.result.ok);
  EXPECT_TRUE(out.result.expanded);
  EXPECT_THAT(out.errors, IsEmpty());
  EXPECT_EQ(Compact(At(Pattern(doc), "/notes")),
            R"([{"chance":1,"durationBeats":1,"id":"n1","octave":0,)"
            R"("startBeat":0,"target":{"basis":"fixed","chromaticOffset":0,)"
            R"("fixedMidiNote":60,"index":0},"velocity":100}])");
  // Compaction writes chance 1 explicitly even though it is the default, because a given id may
  // only follow all five numbers.
  CompactArveloEvents(doc);
  EXPECT_EQ(Compact(At(Pattern(doc), "/notes")), R"([[0,1,60,100,1,"n1"]])");
}

// Pedal [2, 1] takes value 127 and the generated id "ped1"; the second pedal keeps its given id
// "hold"; the progression note gets the "g1" id sequence and keeps its chance 0.5.
TEST(ArveloExpandTest, PedalEventsAndProgressionNotes) {
  json::Value doc =
      OnePattern("1/4", "[]", R"([[2, 1], [0, 4, 64, "hold"]])", "[[0, 2, 48, 80, 0.5]]");
  Expanded out = Expand(doc);
  EXPECT_TRUE(out.result.ok);
  EXPECT_EQ(Compact(At(Pattern(doc), "/pedal")),
            R"([{"durationBeats":1,"id":"ped1","startBeat":2,"value":127},)"
            R"({"durationBeats":4,"id":"hold","startBeat":0,"value":64}])");
  EXPECT_EQ(Compact(At(Pattern(doc), "/progression/0")),
            R"({"chance":0.5,"durationBeats":2,"id":"g1","octave":0,)"
            R"("startBeat":0,"target":{"basis":"fixed","chromaticOffset":0,)"
            R"("fixedMidiNote":48,"index":0},"velocity":80})");
}

// Worked cases: 0.5 on the 1-beat grid is 0.5 grid units off; 0.3 on 0.25 is 1.2 units;
// 0.2500000001 on 0.25 is 1.0000000004 units, within the 1e-9 tolerance; -0.25 is a whole number
// of units; "1/64" and "free" give no grid, so nothing is off grid.
TEST(ArveloExpandTest, FreeTimingFollowsTheGrid) {
  struct Row {
    const char* quantization;
    const char* start;
    bool free_timing;
  } rows[] = {
      {"1/4", "0.5", true},     {"1/8", "0.5", false},  {"1/16", "0.3", true},
      {"1/32", "0.125", false}, {"free", "0.3", false}, {"1/16", "0.2500000001", false},
      {"1/16", "-0.25", false}, {"1/64", "0.3", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.quantization) + " " + row.start);
    json::Value doc =
        OnePattern(row.quantization, std::string("[[") + row.start + ", 1, 60, 100]]");
    ASSERT_TRUE(Expand(doc).result.ok);
    // Find gives nullptr when the key is absent, since expansion writes freeTiming only when the
    // start is off the grid.
    const json::Value* ft = At(Pattern(doc), "/notes/0").Find("freeTiming");
    if (row.free_timing) {
      ASSERT_NE(ft, nullptr);
      EXPECT_TRUE(ft->as_bool());
    } else {
      EXPECT_EQ(ft, nullptr);
    }
  }
}

// The object note already holds "n1", so the first generated id is "n2"; the next compact note
// gives "n3" itself, so the following generated id skips it and becomes "n4".
TEST(ArveloExpandTest, GeneratedIdsSkipIdsInUse) {
  json::Value doc = OnePattern(
      "1/16", R"([{"id": "n1"}, [0, 1, 60, 100], [1, 1, 62, 100, 1, "n3"], [2, 1, 64, 90]])",
      R"([[0, 1, 127, "n1"], [1, 1]])");
  ASSERT_TRUE(Expand(doc).result.ok);
  json::Value& p = Pattern(doc);
  EXPECT_EQ(At(p, "/notes/1/id").as_string(), "n2");
  EXPECT_EQ(At(p, "/notes/2/id").as_string(), "n3");
  EXPECT_EQ(At(p, "/notes/3/id").as_string(), "n4");
  // A given id is kept even when another event has it.
  EXPECT_EQ(At(p, "/pedal/0/id").as_string(), "n1");
  // Pedal ids come from their own "ped" sequence, so the reuse of "n1" does not shift them.
  EXPECT_EQ(At(p, "/pedal/1/id").as_string(), "ped1");
}

// Expansion accepts a duplicate given id; the pipeline's validation reports it at pedal[0].id, and
// the test still expects the expanded pedal object in the produced bytes.
TEST(ArveloExpandTest, DuplicateGivenIdIsRefusedByValidation) {
  json::Value doc = ValidTree();
  At(doc, "/sections/0/sequence/0/pedal") = ParseOrDie(R"([[0, 1, 127, "n1"]])");
  arvelo_testing::Outcome out = RunPipeline(Compact(doc));
  EXPECT_THAT(out.errors,
              ElementsAre(Err(std::string(kP) + ".pedal[0].id", "Event ids must be unique.")));
  ASSERT_TRUE(out.bytes.has_value());
  EXPECT_NE(out.bytes->find(R"("pedal":[{"durationBeats":1,"id":"n1",)"), std::string::npos);
}

// Each row has one malformed event; expansion stops there and reports either the whole event or,
// for a bad value, the offending element by its index. For notes the id is element 6 (index 5), so
// "x" at index 4 is reported on the event, not on the element.
TEST(ArveloExpandTest, MalformedEventsStopAtTheirPath) {
  struct Row {
    const char* name;
    const char* notes;
    const char* pedal;
    ValidationError want;
  };
  const std::string n0 = std::string(kP) + ".notes[0]";
  const std::string n1 = std::string(kP) + ".notes[1]";
  const std::string d0 = std::string(kP) + ".pedal[0]";
  const Row rows[] = {
      {"id before the last number", R"([[0, 1, 60, 100, "x"]])", "[]",
       Err(n0, "A compact event id must be its element 6, after every number.")},
      {"empty id", R"([[0, 1, 60, 100, 1, ""]])", "[]",
       Err(n0 + "[5]", "Compact event id must not be empty.")},
      {"too few numbers", "[[0, 1, 60]]", "[]", Err(n0, "Compact event must hold 4 to 5 numbers.")},
      {"too many numbers", "[[0, 1, 60, 100, 1, 2]]", "[]",
       Err(n0, "Compact event must hold 4 to 5 numbers.")},
      {"empty array", "[{\"id\": 1}, []]", "[]",
       Err(n1, "Compact event must hold 4 to 5 numbers.")},
      {"text among the numbers", R"([[0, 1, "C4", 100]])", "[]",
       Err(n0 + "[2]", "Compact event values must be finite numbers.")},
      {"null among the numbers", "[[0, null, 60, 100]]", "[]",
       Err(n0 + "[1]", "Compact event values must be finite numbers.")},
      {"fractional MIDI note", "[[0, 1, 60.5, 100]]", "[]",
       Err(n0 + "[2]", "MIDI note must be an integer.")},
      {"fractional velocity", "[[0, 1, 60, 99.5]]", "[]",
       Err(n0 + "[3]", "Velocity must be an integer.")},
      {"pedal id out of place", "[]", R"([[0, "x"]])",
       Err(d0, "A compact event id must be its element 4, after every number.")},
      {"pedal empty id", "[]", R"([[0, 1, 2, ""]])",
       Err(d0 + "[3]", "Compact event id must not be empty.")},
      {"pedal with one number", "[]", "[[0]]", Err(d0, "Compact event must hold 2 to 3 numbers.")},
      {"fractional pedal value", "[]", "[[0, 1, 63.5]]",
       Err(d0 + "[2]", "Pedal value must be an integer.")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    json::Value doc = OnePattern("1/16", row.notes, row.pedal);
    Expanded out = Expand(doc);
    EXPECT_FALSE(out.result.ok);
    EXPECT_THAT(out.errors, ElementsAre(row.want));
  }
}

// Velocity 0 and MIDI note 200 are whole numbers, so expansion accepts them; validation then
// reports both ranges on the expanded object, velocity first.
TEST(ArveloExpandTest, RangesAreLeftToValidation) {
  json::Value doc = ValidTree();
  At(doc, "/sections/0/sequence/0/notes/0") = ParseOrDie("[0, 1, 200, 0]");
  arvelo_testing::Outcome out = RunPipeline(Compact(doc));
  const std::string e = std::string(kP) + ".notes[0]";
  EXPECT_THAT(out.errors, ElementsAre(Err(e + ".velocity", "Velocity must be between 1 and 127."),
                                      Err(e + ".target.fixedMidiNote",
                                          "Fixed MIDI note must be between 0 and 127.")));
}

// A version 10 document may not hold compact events: the single error names the Pattern in section
// 1 that holds one, and no bytes are produced.
TEST(ArveloExpandTest, CompactEventsNeedVersion11) {
  json::Value doc = ValidTree();
  At(doc, "/version") = 10;
  At(doc, "/sections/1/sequence/0/pedal") = ParseOrDie("[[0, 1]]");
  arvelo_testing::Outcome out = RunPipeline(Compact(doc));
  EXPECT_THAT(out.errors, ElementsAre(Err("arvelo.sections[1].sequence[0]",
                                          "Compact events require project version 11.")));
  EXPECT_FALSE(out.bytes.has_value());
}

// base is a canonical note whose start is then overwritten per row; rows that compact are expanded
// again in a 1/16 Pattern, whose 0.25-beat grid matches the grid passed to ArveloCompactNote, and
// must give back the note exactly.
TEST(ArveloCompactTest, OnlyEventsThatExpandBackExactlyAreCompacted) {
  const std::string base = R"({"id":"a","startBeat":1,"durationBeats":0.5,"velocity":100,)"
                           R"("chance":0.5,"octave":0,"target":{"basis":"fixed","index":0,)"
                           R"("fixedMidiNote":60,"chromaticOffset":0}})";
  // with() inserts a tail just before the closing brace of base, adding a key at the top level of
  // the note.
  auto with = [&](const std::string& tail) {
    return ParseOrDie(base.substr(0, base.size() - 1) + tail + "}");
  };
  // replaced() swaps the first occurrence of `from` in base, so it can change, add or remove a
  // single key.
  auto replaced = [&](const std::string& from, const std::string& to) {
    std::string s = base;
    s.replace(s.find(from), from.size(), to);
    return ParseOrDie(s);
  };
  struct Row {
    const char* name;
    json::Value note;
    double start;  // on the 1/4-beat grid or not
    bool compacts;
  };
  const Row rows[] = {
      {"plain", ParseOrDie(base), 1, true},
      {"off grid with freeTiming", with(R"(,"freeTiming":true)"), 0.3, true},
      {"octave 1", replaced(R"("octave":0)", R"("octave":1)"), 1, false},
      {"hold", with(R"(,"hold":false)"), 1, false},
      {"scale position", with(R"(,"scalePosition":{"degree":0,"degreeCount":7,"octave":0})"), 1,
       false},
      {"chord basis", replaced(R"("basis":"fixed")", R"("basis":"chord")"), 1, false},
      {"non-zero index", replaced(R"("index":0)", R"("index":2)"), 1, false},
      {"non-zero offset", replaced(R"("chromaticOffset":0)", R"("chromaticOffset":1)"), 1, false},
      {"empty id", replaced(R"("id":"a")", R"("id":"")"), 1, false},
      // Expansion would add an octave the event did not have.
      {"no octave", replaced(R"("octave":0,)", ""), 1, false},
      // Expansion refuses a fractional velocity or MIDI note.
      {"fractional velocity", replaced(R"("velocity":100)", R"("velocity":99.5)"), 1, false},
      {"fractional MIDI note", replaced(R"("fixedMidiNote":60)", R"("fixedMidiNote":60.5)"), 1,
       false},
      // Expansion writes freeTiming only as true, and only off the grid.
      {"freeTiming on the grid", with(R"(,"freeTiming":true)"), 1, false},
      {"off grid without freeTiming", ParseOrDie(base), 0.3, false},
      {"within the grid tolerance", with(R"(,"freeTiming":true)"), 1.0000000001, false},
      {"freeTiming false", with(R"(,"freeTiming":false)"), 1, false},
      {"null freeTiming", with(R"(,"freeTiming":null)"), 1, false},
      {"target key missing", replaced(R"("index":0,)", ""), 1, false},
      {"extra target key", replaced(R"("index":0,)", R"("index":0,"x":1,)"), 1, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Rows are const, so each note is cloned before its startBeat is overwritten.
    json::Value note = row.note.Clone();
    At(note, "/startBeat") = json::Value(row.start);
    std::optional<json::Value> compact = ArveloCompactNote(note, 0.25);
    EXPECT_EQ(compact.has_value(), row.compacts);
    if (!compact) continue;
    // Expanding the array gives back the same event.
    json::Value doc = OnePattern("1/16", "[" + Compact(*compact) + "]");
    ASSERT_TRUE(Expand(doc).result.ok);
    EXPECT_EQ(At(Pattern(doc), "/notes/0"), note);
  }
}

// The one pedal that compacts has value 127 written out because its id must follow the value. The
// refused ones have an empty id, no value (expansion would add 127), a fractional value, a text
// start beat, an extra key, or are already arrays.
TEST(ArveloCompactTest, PedalEvents) {
  EXPECT_EQ(Compact(*ArveloCompactPedal(
                ParseOrDie(R"({"id":"p","startBeat":2,"durationBeats":1,"value":127})"))),
            R"([2,1,127,"p"])");
  for (const char* pedal :
       {R"({"id":"","startBeat":2,"durationBeats":1,"value":127})",
        R"({"id":"p","startBeat":2,"durationBeats":1})",
        R"({"id":"p","startBeat":2,"durationBeats":1,"value":1.5})",
        R"({"id":"p","startBeat":"2","durationBeats":1,"value":1})",
        R"({"id":"p","startBeat":2,"durationBeats":1,"value":1,"x":0})", R"([2,1,127,"p"])"}) {
    SCOPED_TRACE(pedal);
    EXPECT_FALSE(ArveloCompactPedal(ParseOrDie(pedal)).has_value());
  }
}

// Without the pitchSource key the document is not an Arvelo one, so compaction must leave it
// identical to a clone taken before.
TEST(ArveloCompactTest, DocumentWithoutPitchSourceIsLeftAlone) {
  json::Value doc = ValidTree();
  doc.Erase("pitchSource");
  const json::Value before = doc.Clone();
  CompactArveloEvents(doc);
  EXPECT_EQ(doc, before);
}

TEST(ArveloCompactTest, CompactingThenValidatingGivesBackTheDocument) {
  // Every event of the fixture that can be compacted is, and the pipeline
  // expands the result back into the fixture's events.
  json::Value doc = ValidTree();
  // The fixture's targets are replaced with fixed-basis ones so that these events qualify for
  // compaction.
  At(doc, "/sections/0/sequence/0/notes/0/target") =
      ParseOrDie(R"({"basis":"fixed","index":0,"fixedMidiNote":60,)"
                 R"("chromaticOffset":0})");
  At(doc, "/sections/1/sequence/0/progression/0/target") =
      ParseOrDie(R"({"basis":"fixed","index":0,"fixedMidiNote":55,)"
                 R"("chromaticOffset":0})");
  const json::Value original = doc.Clone();
  CompactArveloEvents(doc);
  json::Value& p = At(doc, "/sections/0/sequence/0");
  EXPECT_EQ(Compact(At(p, "/notes/0")), R"([0,0.5,60,100,1,"n1"])");
  EXPECT_TRUE(At(p, "/notes/1").is_object());  // octave -1, hold
  EXPECT_EQ(Compact(At(p, "/pedal/0")), R"([0,4,127,"p1"])");
  // A "free" Pattern has no grid, so an event marked freeTiming stays.
  EXPECT_TRUE(At(doc, "/sections/1/sequence/0/progression/0").is_object());

  arvelo_testing::Outcome out = RunPipeline(Compact(doc));
  EXPECT_THAT(out.errors, IsEmpty());
  ASSERT_TRUE(out.bytes.has_value());
  // Parsing the produced bytes and comparing trees checks that expansion restored every compacted
  // event exactly, ids included.
  EXPECT_EQ(ParseOrDie(*out.bytes), original);
}

}  // namespace
}  // namespace tervak::projects
