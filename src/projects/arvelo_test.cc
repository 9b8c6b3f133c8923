/*
 * Tests the Arvelo pipeline from input text to accepted output, and the decoding beneath it. Most
 * tests take the valid fixture tree from ValidTree, edit it, encode it with Compact and pass it to
 * RunPipeline, then compare the ordered errors and whether output bytes came back. The stages seen
 * from here include early checks that drop some null keys or stop the run, strict schema decoding,
 * a required-field pass, the validation rules, and a sorted compact re-encoding when swing is
 * removed. The ArveloDecodeTest cases compare the quick decoding route for events and event lists
 * with the general route and with plain vectors, and check that validation after either route
 * reports the same problems in the same places.
 */
#include "projects/arvelo.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "json/number_text.h"
#include "json/reader.h"
#include "json/writer.h"
#include "projects/arvelo_testing.h"

namespace tervak::projects {
namespace {

using arvelo_testing::At;
using arvelo_testing::Compact;
using arvelo_testing::Outcome;
using arvelo_testing::ParseOrDie;
using arvelo_testing::Remove;
using arvelo_testing::RunPipeline;
using arvelo_testing::ValidDocument;
using arvelo_testing::ValidTree;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// Error-path prefix of the first Pattern of the first Section.
constexpr char kP[] = "arvelo.sections[0].sequence[0]";
// Error-path prefix of that Pattern's first note.
constexpr char kE[] = "arvelo.sections[0].sequence[0].notes[0]";

ValidationError Err(std::string path, std::string message) {
  return {std::move(path), std::move(message)};
}

// Joins two C strings into one path.
std::string Str(const char* a, const char* b) { return std::string(a) + b; }

// Runs the pipeline on the fixture after an edit of its tree.
Outcome RunEdited(const std::function<void(json::Value&)>& edit) {
  // The tree is local to this call, so one row's edit never reaches another row.
  json::Value doc = ValidTree();
  edit(doc);
  // The pipeline sees compact text here, not the fixture's spacing. Tests that need the fixture's
  // own bytes use ValidDocument instead.
  return RunPipeline(Compact(doc));
}

// An input that needs no change comes back as the very same bytes, spacing and key order included,
// and is not re-encoded.
TEST(ArveloPipelineTest, UnchangedDocumentComesBackByteForByte) {
  const std::string doc = ValidDocument();
  Outcome out = RunPipeline(doc);
  EXPECT_THAT(out.errors, IsEmpty());
  ASSERT_TRUE(out.bytes.has_value());
  EXPECT_EQ(*out.bytes, doc);
}

TEST(ArveloPipelineTest, RemovedSwingReEncodesWithSortedKeys) {
  std::string doc = ValidDocument();
  // The fixture text is edited as a string, so the input keeps its own spacing. Only the removal
  // of the added swing key makes the output differ from it.
  const std::string from = R"("modifiers": { "registerOffset": 0,)";
  ASSERT_NE(doc.find(from), std::string::npos);
  doc.replace(doc.find(from), from.size(), R"("modifiers": { "swing": 0.5, "registerOffset": 0,)");

  Outcome out = RunPipeline(doc);
  EXPECT_THAT(out.errors, IsEmpty());
  ASSERT_TRUE(out.bytes.has_value());
  // Compact, keys sorted at every level, every number text as written.
  EXPECT_EQ(*out.bytes, Compact(ValidTree()));
  // rfind starting at 0 can only match at position 0, so this checks that the output begins with
  // these keys in byte order.
  EXPECT_EQ(out.bytes->rfind(R"({"activeSectionIndex":1,"identity":{"name":"Lead Keys"},)"
                             R"("midiChannel":2,"pitchSource":"chordInput",)",
                             0),
            0u);
  // Within modifiers, drift comes before humanize, registerOffset, spread and variationSeed, which
  // is byte order and not the fixture's order.
  EXPECT_NE(out.bytes->find(R"("modifiers":{"drift":0.5,"humanize":0.1,)"
                            R"("registerOffset":0,"spread":0.25,)"
                            R"("variationSeed":42})"),
            std::string::npos);
}

TEST(ArveloPipelineTest, ReEncodingWritesNumbersInShortestFormAndEscapes) {
  json::Value doc = ValidTree();
  At(doc, "/sections/0/sequence/0/modifiers/swing") = json::Value(0.2);
  At(doc, "/sections/0/sequence/0/modifiers/spread") = json::Value::NumberText("0.250");
  At(doc, "/sections/0/sequence/0/modifiers/humanize") = json::Value::NumberText("1.0e-1");
  At(doc, "/identity/name") = json::Value("A<B>&C");
  Outcome out = RunPipeline(Compact(doc));
  EXPECT_THAT(out.errors, IsEmpty());
  ASSERT_TRUE(out.bytes.has_value());
  EXPECT_NE(out.bytes->find(R"("humanize":0.1,"registerOffset":0,"spread":0.25,)"),
            std::string::npos);
  EXPECT_NE(out.bytes->find(R"("name":"A\u003cB\u003e\u0026C")"), std::string::npos);
}

// Without a swing key nothing is re-encoded and only integer canonicalization runs. So 4.0 becomes
// 4 and 1e2 becomes 100, while 0.250, which is not whole, keeps its text.
TEST(ArveloPipelineTest, CanonicalizationAloneKeepsOtherNumberTexts) {
  json::Value doc = ValidTree();
  At(doc, "/sections/0/sequence/0/lengthBeats") = json::Value::NumberText("4.0");
  At(doc, "/sections/0/sequence/0/notes/0/velocity") = json::Value::NumberText("1e2");
  At(doc, "/sections/0/sequence/0/modifiers/spread") = json::Value::NumberText("0.250");
  Outcome out = RunPipeline(Compact(doc));
  EXPECT_THAT(out.errors, IsEmpty());
  ASSERT_TRUE(out.bytes.has_value());
  EXPECT_NE(out.bytes->find(R"("lengthBeats":4,)"), std::string::npos);
  EXPECT_NE(out.bytes->find(R"("velocity":100})"), std::string::npos);
  EXPECT_NE(out.bytes->find(R"("spread":0.250,)"), std::string::npos);
}

// returns_document separates two kinds of early problem. Null repeat counts and a null drift are
// reported and dropped, and the run goes on. A wrong progressionSound, section scale or
// progression, or a modifier name that differs only by case, stops the run with no output.
TEST(ArveloPipelineTest, EarlyChecks) {
  const std::string repeat = "Repeat count must be an integer; omit the field for one pass.";
  struct Row {
    const char* name;
    std::function<void(json::Value&)> edit;
    std::vector<ValidationError> want;
    bool returns_document;
  };
  const std::vector<Row> rows = {
      {"null section repeat count is dropped",
       [](json::Value& d) { At(d, "/sections/0/repeatCount") = nullptr; },
       {Err("arvelo.sections[0].repeatCount", repeat)},
       true},
      {"null pattern repeat count is dropped",
       [](json::Value& d) { At(d, "/sections/1/sequence/0/repeatCount") = nullptr; },
       {Err("arvelo.sections[1].sequence[0].repeatCount", repeat)},
       true},
      {"null drift is dropped",
       [](json::Value& d) { At(d, "/sections/0/sequence/0/modifiers/drift") = nullptr; },
       {Err(Str(kP, ".modifiers.drift"),
            "Drift must be a number between 0 and 1; omit the field when "
            "drift is off.")},
       true},
      {"null progression sound stops",
       [](json::Value& d) { At(d, "/sections/1/progressionSound") = nullptr; },
       {Err("arvelo.sections[1].progressionSound",
            "Progression sound must be a boolean; omit the field for a "
            "silent progression.")},
       false},
      {"text progression sound stops",
       [](json::Value& d) { At(d, "/sections/1/progressionSound") = "yes"; },
       {Err("arvelo.sections[1].progressionSound",
            "Progression sound must be a boolean; omit the field for a "
            "silent progression.")},
       false},
      {"null section scale stops",
       [](json::Value& d) { At(d, "/sections/1/scale") = nullptr; },
       {Err("arvelo.sections[1].scale",
            "Section scale must be an object with root and name; omit the "
            "field for a Section that follows the song scale.")},
       false},
      {"text section scale stops",
       [](json::Value& d) { At(d, "/sections/0/scale") = "C Major"; },
       {Err("arvelo.sections[0].scale",
            "Section scale must be an object with root and name; omit the "
            "field for a Section that follows the song scale.")},
       false},
      {"null progression stops",
       [](json::Value& d) { At(d, "/sections/0/sequence/0/progression") = nullptr; },
       {Err(Str(kP, ".progression"),
            "Progression must be an array of notes; omit the field in a "
            "Section without a progression.")},
       false},
      {"spread beside Spread stops at Spread",
       [](json::Value& d) { At(d, "/sections/0/sequence/0/modifiers/Spread") = 0.5; },
       {Err(Str(kP, ".modifiers.Spread"), "Unknown property: modifier names are case-sensitive.")},
       false},
      {"case variants are taken in byte order, removed names included",
       [](json::Value& d) {
         // Drift sorts before SWING in byte order (D before S), so Drift is reported even though
         // SWING is a case variant of the removed swing.
         At(d, "/sections/0/sequence/0/modifiers/SWING") = 0.5;
         At(d, "/sections/0/sequence/0/modifiers/Drift") = 0.5;
       },
       {Err(Str(kP, ".modifiers.Drift"), "Unknown property: modifier names are case-sensitive.")},
       false},
      {"problems before a stop stay",
       [](json::Value& d) {
         // The null in Section 0 is reported and dropped, and its report stays when Section 1's
         // numeric scale later stops the run. The two appear in document order.
         At(d, "/sections/0/repeatCount") = nullptr;
         At(d, "/sections/1/scale") = 3;
       },
       {Err("arvelo.sections[0].repeatCount", repeat),
        Err("arvelo.sections[1].scale",
            "Section scale must be an object with root and name; omit the "
            "field for a Section that follows the song scale.")},
       false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Outcome out = RunEdited(row.edit);
    EXPECT_THAT(out.errors, ElementsAreArray(row.want));
    EXPECT_EQ(out.bytes.has_value(), row.returns_document);
  }
}

// Reads the output back to show that the early checks removed the null keys rather than only
// reporting them.
TEST(ArveloPipelineTest, NullKeysDroppedByEarlyChecksAreGoneFromTheOutput) {
  Outcome out = RunEdited([](json::Value& d) {
    At(d, "/sections/0/repeatCount") = nullptr;
    At(d, "/sections/0/sequence/0/modifiers/drift") = nullptr;
  });
  ASSERT_TRUE(out.bytes.has_value());
  json::Value result = ParseOrDie(*out.bytes);
  EXPECT_EQ(At(result, "/sections/0").Find("repeatCount"), nullptr);
  EXPECT_EQ(At(result, "/sections/0/sequence/0/modifiers").Find("drift"), nullptr);
}

// Every row still returns a document: required-field reports, and the rule reports that follow
// them, do not stop the run.
TEST(ArveloPipelineTest, RequiredFields) {
  const std::string req = "Field is required.";
  struct Row {
    const char* name;
    std::function<void(json::Value&)> edit;
    std::vector<ValidationError> want;
  };
  const std::vector<Row> rows = {
      {"absent top-level key: strict decoding and the pass both report",
       [](json::Value& d) { d.Erase("midiChannel"); },
       {Err("arvelo.midiChannel", req), Err("arvelo.midiChannel", req),
        Err("arvelo.midiChannel", "MIDI channel must be between 1 and 16.")}},
      {"null top-level key: only the pass reports",
       [](json::Value& d) { At(d, "/midiChannel") = nullptr; },
       {Err("arvelo.midiChannel", req),
        Err("arvelo.midiChannel", "MIDI channel must be between 1 and 16.")}},
      {"null freeTiming",
       [](json::Value& d) { At(d, "/sections/0/sequence/0/notes/0/freeTiming") = nullptr; },
       {Err(Str(kE, ".freeTiming"), req)}},
      {"null hold",
       [](json::Value& d) { At(d, "/sections/0/sequence/0/notes/1/hold") = nullptr; },
       {Err(Str(kP, ".notes[1].hold"), req)}},
      {"null scalePosition counts three fields",
       [](json::Value& d) { At(d, "/sections/0/sequence/0/notes/1/scalePosition") = nullptr; },
       {Err(Str(kP, ".notes[1].scalePosition.degree"), req),
        Err(Str(kP, ".notes[1].scalePosition.degreeCount"), req),
        Err(Str(kP, ".notes[1].scalePosition.octave"), req)}},
      {"absent note id",
       [](json::Value& d) { Remove(d, "/sections/0/sequence/0/notes/0/id"); },
       {Err(Str(kE, ".id"), req), Err(Str(kE, ".id"), "Event id is required.")}},
      {"null target fields and a progression note's chance",
       [](json::Value& d) {
         At(d, "/sections/0/sequence/0/notes/0/target/index") = nullptr;
         Remove(d, "/sections/1/sequence/0/progression/0/chance");
       },
       {Err(Str(kE, ".target.index"), req),
        Err("arvelo.sections[1].sequence[0].progression[0].chance", req)}},
      {"pedal, modifiers, pattern and section keys",
       [](json::Value& d) {
         // The fields are removed in one order but reported in another: all required reports come
         // first, identity before the Pattern, Pattern fields before Section 1's scale. Then come
         // the rules that the now-empty values fail. A missing name or category fails its label
         // rule, a missing scale name is an unsupported scale, and the other three fields add no
         // rule report.
         Remove(d, "/sections/0/sequence/0/pedal/0/value");
         Remove(d, "/sections/0/sequence/0/modifiers/variationSeed");
         Remove(d, "/sections/0/sequence/0/category");
         Remove(d, "/sections/1/scale/name");
         Remove(d, "/identity/name");
       },
       {Err("arvelo.identity.name", req), Err(Str(kP, ".category"), req),
        Err(Str(kP, ".pedal[0].value"), req), Err(Str(kP, ".modifiers.variationSeed"), req),
        Err("arvelo.sections[1].scale.name", req),
        Err("arvelo.identity.name",
            "Instance name must be trimmed, non-empty, and at most 256 "
            "bytes."),
        Err(Str(kP, ".category"),
            "Performance category must be trimmed, non-empty, and at most "
            "256 bytes."),
        Err("arvelo.sections[1].scale.name", "Unsupported scale.")}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Outcome out = RunEdited(row.edit);
    EXPECT_THAT(out.errors, ElementsAreArray(row.want));
    EXPECT_TRUE(out.bytes.has_value());
  }
}

// Every place the required-field pass looks at, one field at a time: the
// decoding tells the pass whether it has anything to report, so a place it
// overlooked would lose the report.
TEST(ArveloPipelineTest, EachRequiredFieldIsReported) {
  const std::string s0 = "arvelo.sections[0]";
  const std::string p0 = std::string(kP);
  const std::string n0 = std::string(kE);
  const std::string g0 = "arvelo.sections[1].sequence[0].progression[0]";
  struct Row {
    const char* pointer;
    bool remove;  // else set to null
    std::string path;
  };
  // Each row needs only that the required report is among the errors, since some edits draw
  // further reports as well. Rows switch between removing a field and nulling it.
  const std::vector<Row> rows = {
      {"/version", false, "arvelo.version"},
      {"/sections", false, "arvelo.sections"},
      {"/scale/root", true, "arvelo.scale.root"},
      {"/scale/name", false, "arvelo.scale.name"},
      {"/identity/name", false, "arvelo.identity.name"},
      {"/sections/0/name", true, s0 + ".name"},
      {"/sections/0/sequence", false, s0 + ".sequence"},
      {"/sections/1/scale/root", false, "arvelo.sections[1].scale.root"},
      {"/sections/0/sequence/0/name", true, p0 + ".name"},
      {"/sections/0/sequence/0/lengthBeats", false, p0 + ".lengthBeats"},
      {"/sections/0/sequence/0/quantization", true, p0 + ".quantization"},
      {"/sections/0/sequence/0/notes", true, p0 + ".notes"},
      {"/sections/0/sequence/0/pedal", false, p0 + ".pedal"},
      {"/sections/0/sequence/0/modifiers", true, p0 + ".modifiers"},
      {"/sections/0/sequence/0/modifiers/registerOffset", true, p0 + ".modifiers.registerOffset"},
      {"/sections/0/sequence/0/modifiers/spread", false, p0 + ".modifiers.spread"},
      {"/sections/0/sequence/0/modifiers/humanize", true, p0 + ".modifiers.humanize"},
      {"/sections/0/sequence/0/notes/0/startBeat", true, n0 + ".startBeat"},
      {"/sections/0/sequence/0/notes/0/durationBeats", false, n0 + ".durationBeats"},
      {"/sections/0/sequence/0/notes/0/velocity", true, n0 + ".velocity"},
      {"/sections/0/sequence/0/notes/0/chance", false, n0 + ".chance"},
      {"/sections/0/sequence/0/notes/0/octave", true, n0 + ".octave"},
      {"/sections/0/sequence/0/notes/0/target", true, n0 + ".target"},
      {"/sections/0/sequence/0/notes/0/target/basis", true, n0 + ".target.basis"},
      {"/sections/0/sequence/0/notes/0/target/fixedMidiNote", false, n0 + ".target.fixedMidiNote"},
      {"/sections/0/sequence/0/notes/0/target/chromaticOffset", true,
       n0 + ".target.chromaticOffset"},
      {"/sections/0/sequence/0/notes/1/scalePosition/octave", true,
       p0 + ".notes[1].scalePosition.octave"},
      {"/sections/0/sequence/0/notes/1/scalePosition/degreeCount", false,
       p0 + ".notes[1].scalePosition.degreeCount"},
      {"/sections/0/sequence/0/pedal/0/id", false, p0 + ".pedal[0].id"},
      {"/sections/0/sequence/0/pedal/0/startBeat", true, p0 + ".pedal[0].startBeat"},
      {"/sections/1/sequence/0/progression/0/id", true, g0 + ".id"},
      {"/sections/1/sequence/0/progression/0/target", false, g0 + ".target"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.pointer);
    Outcome out = RunEdited([&](json::Value& d) {
      if (row.remove) {
        Remove(d, row.pointer);
      } else {
        At(d, row.pointer) = nullptr;
      }
    });
    EXPECT_THAT(out.errors, ::testing::Contains(Err(row.path, "Field is required.")));
  }
  // The valid document must produce no error at all. Otherwise a report found above might come
  // from the fixture and not from the edit.
  for (const ValidationError& e : RunPipeline(ValidDocument()).errors) {
    ADD_FAILURE() << "valid document: " << e.path << ": " << e.message;
  }
}

// Every row keeps its output: rule reports alone never withhold the document.
TEST(ArveloPipelineTest, ValidationRules) {
  struct Row {
    const char* name;
    std::function<void(json::Value&)> edit;
    std::vector<ValidationError> want;
  };
  // Shared tail of the messages for names, labels and categories, whose rules are the same.
  const std::string label = "must be trimmed, non-empty, and at most 256 bytes.";
  const std::vector<Row> rows = {
      {"project fields",
       [](json::Value& d) {
         // Each value is one step outside its rule: version 12, a name with a leading space,
         // channel 17, root 12, a scale name and a pitch source in the wrong case, an unknown
         // playback mode, and an index past the fixture's two Sections.
         At(d, "/version") = 12;
         At(d, "/identity/name") = " Lead";
         At(d, "/midiChannel") = 17;
         At(d, "/scale/root") = 12;
         At(d, "/scale/name") = "major";
         At(d, "/pitchSource") = "Written";
         At(d, "/sectionPlaybackMode") = "loop";
         At(d, "/activeSectionIndex") = 2;
       },
       {Err("arvelo.version", "Version must be 11."),
        Err("arvelo.identity.name", "Instance name " + label),
        Err("arvelo.midiChannel", "MIDI channel must be between 1 and 16."),
        Err("arvelo.scale.root", "Scale root must be between 0 and 11."),
        Err("arvelo.scale.name", "Unsupported scale."),
        Err("arvelo.pitchSource", "Pitch source must be written, chordInput, or scale."),
        Err("arvelo.sectionPlaybackMode",
            "Section playback mode must be loopSection or advanceSections."),
        Err("arvelo.activeSectionIndex",
            "Active section index must reference an existing section.")}},
      {"no sections",
       [](json::Value& d) {
         // With no Sections even index 0 references nothing, so both the Section count and the
         // index are reported.
         At(d, "/sections") = json::Value::MakeArray();
         At(d, "/activeSectionIndex") = 0;
       },
       {Err("arvelo.sections", "Project must contain 1 to 64 sections."),
        Err("arvelo.activeSectionIndex",
            "Active section index must reference an existing section.")}},
      {"negative active section",
       [](json::Value& d) { At(d, "/activeSectionIndex") = -1; },
       {Err("arvelo.activeSectionIndex",
            "Active section index must reference an existing section.")}},
      {"section fields",
       [](json::Value& d) {
         // A repeatCount of 9 and of 0 both fall outside 1 to 8, and the checks reach into Section
         // 1's Pattern as well as the Section itself.
         At(d, "/sections/1/repeatCount") = 9;
         At(d, "/sections/1/scale/root") = -1;
         At(d, "/sections/1/name") = "";
         At(d, "/sections/1/sequence/0/repeatCount") = 0;
       },
       {Err("arvelo.sections[1].repeatCount", "Total passes must be an integer from 1 to 8."),
        Err("arvelo.sections[1].scale.root", "Scale root must be between 0 and 11."),
        Err("arvelo.sections[1].name", "Section name " + label),
        Err("arvelo.sections[1].sequence[0].repeatCount",
            "Total passes must be an integer from 1 to 8.")}},
      {"empty sequence",
       [](json::Value& d) { At(d, "/sections/0/sequence") = json::Value::MakeArray(); },
       {Err("arvelo.sections[0].sequence", "Section must contain 1 to 16 performances.")}},
      {"progression sound without any progression key",
       [](json::Value& d) { Remove(d, "/sections/1/sequence/0/progression"); },
       {Err("arvelo.sections[1].progressionSound",
            "Progression sound requires a progression in this Section.")}},
      {"an empty progression list is a progression",
       [](json::Value& d) {
         // Any progression key, even an empty array, counts as a progression, so progressionSound
         // in Section 1 stays valid.
         At(d, "/sections/1/sequence/0/progression") = json::Value::MakeArray();
       },
       {}},
      {"pattern fields",
       [](json::Value& d) {
         // A trailing space, a 257-byte category, zero length and an unsupported quantization. The
         // zero length also puts every event start outside the Pattern.
         At(d, "/sections/0/sequence/0/name") = "Arp ";
         At(d, "/sections/0/sequence/0/category") = std::string(257, 'c');
         At(d, "/sections/0/sequence/0/lengthBeats") = 0;
         At(d, "/sections/0/sequence/0/quantization") = "1/2";
       },
       {Err(Str(kP, ".name"), "Performance name " + label),
        Err(Str(kP, ".category"), "Performance category " + label),
        Err(Str(kP, ".lengthBeats"), "Length must be greater than 0 and at most 256 beats."),
        Err(Str(kP, ".quantization"), "Unsupported quantization."),
        // Nothing starts inside a Pattern of no length.
        Err(Str(kE, ".startBeat"), "Start beat must be inside the performance."),
        Err(Str(kP, ".notes[1].startBeat"), "Start beat must be inside the performance."),
        Err(Str(kP, ".pedal[0].startBeat"), "Start beat must be inside the performance.")}},
      {"quantization and long length",
       [](json::Value& d) {
         // 256.5 is just past the 256-beat maximum, and 1/64 is not among the accepted
         // quantizations.
         At(d, "/sections/0/sequence/0/quantization") = "1/64";
         At(d, "/sections/0/sequence/0/lengthBeats") = 256.5;
       },
       {Err(Str(kP, ".lengthBeats"), "Length must be greater than 0 and at most 256 beats."),
        Err(Str(kP, ".quantization"), "Unsupported quantization.")}},
      {"note fields",
       [](json::Value& d) {
         // Each value lies just outside its range. startBeat 4 is refused while 3.9 is accepted in
         // the next row, and a duration of 256.25 passes the 256-beat limit.
         json::Value& n = At(d, "/sections/0/sequence/0/notes/0");
         At(n, "/startBeat") = 4;
         At(n, "/durationBeats") = 256.25;
         At(n, "/velocity") = 0;
         At(n, "/chance") = 1.5;
         At(n, "/octave") = 5;
         At(n, "/target/basis") = "root";
         At(n, "/target/index") = 33;
         At(n, "/target/fixedMidiNote") = 128;
         At(n, "/target/chromaticOffset") = -3;
       },
       {Err(Str(kE, ".startBeat"), "Start beat must be inside the performance."),
        Err(Str(kE, ".durationBeats"), "Duration must be positive and at most 256 beats."),
        Err(Str(kE, ".velocity"), "Velocity must be between 1 and 127."),
        Err(Str(kE, ".chance"), "Chance must be between 0 and 1."),
        Err(Str(kE, ".octave"), "Octave must be between -4 and 4."),
        Err(Str(kE, ".target.basis"), "Unsupported target basis."),
        Err(Str(kE, ".target.index"), "Target index must be between -32 and 32."),
        Err(Str(kE, ".target.fixedMidiNote"), "Fixed MIDI note must be between 0 and 127."),
        Err(Str(kE, ".target.chromaticOffset"), "Chromatic offset must be between -2 and 2.")}},
      {"a note may last beyond the Pattern's end",
       [](json::Value& d) {
         // A start inside the Pattern with the maximum 256-beat duration ends far past the
         // Pattern, and nothing is reported.
         At(d, "/sections/0/sequence/0/notes/0/startBeat") = 3.9;
         At(d, "/sections/0/sequence/0/notes/0/durationBeats") = 256;
       },
       {}},
      {"scale position",
       [](json::Value& d) {
         // Basis input is not fixed, so the scale position is refused as a whole, yet its fields
         // are still checked. degreeCount 13 is above 12, degree 13 is not inside a count of 13,
         // and octave -13 is below -12.
         json::Value& n = At(d, "/sections/0/sequence/0/notes/1");
         At(n, "/target/basis") = "input";
         At(n, "/scalePosition/degreeCount") = 13;
         At(n, "/scalePosition/degree") = 13;
         At(n, "/scalePosition/octave") = -13;
       },
       {Err(Str(kP, ".notes[1].scalePosition"), "Scale position requires a fixed target."),
        Err(Str(kP, ".notes[1].scalePosition.degreeCount"),
            "Degree count must be between 1 and 12."),
        Err(Str(kP, ".notes[1].scalePosition.degree"), "Degree must be inside degreeCount."),
        Err(Str(kP, ".notes[1].scalePosition.octave"), "Octave must be between -12 and 12.")}},
      {"written notes need fixed targets, progression notes too",
       [](json::Value& d) { At(d, "/pitchSource") = "written"; },
       {Err(Str(kE, ".target.basis"),
            "Written notes require fixed targets; explicitly convert adaptive "
            "notes using a chosen reference harmony first."),
        Err("arvelo.sections[1].sequence[0].progression[0].target.basis",
            "Written notes require fixed targets; explicitly convert adaptive "
            "notes using a chosen reference harmony first.")}},
      {"pedal fields",
       [](json::Value& d) {
         // The pedal starts before the Pattern, has zero duration and a value one above 127.
         json::Value& p = At(d, "/sections/0/sequence/0/pedal/0");
         At(p, "/startBeat") = -0.5;
         At(p, "/durationBeats") = 0;
         At(p, "/value") = 128;
       },
       {Err(Str(kP, ".pedal[0].startBeat"), "Start beat must be inside the performance."),
        Err(Str(kP, ".pedal[0].durationBeats"), "Duration must be positive and at most 256 beats."),
        Err(Str(kP, ".pedal[0].value"), "Pedal value must be between 0 and 127.")}},
      {"modifiers",
       [](json::Value& d) {
         // Int keeps 2147483648 an integer, one above the largest seed allowed; the other values
         // are just outside their ranges.
         json::Value& m = At(d, "/sections/0/sequence/0/modifiers");
         At(m, "/registerOffset") = 4;
         At(m, "/spread") = -0.1;
         At(m, "/humanize") = 1.01;
         At(m, "/variationSeed") = json::Value::Int(2147483648);
         At(m, "/drift") = 2;
       },
       {Err(Str(kP, ".modifiers.registerOffset"), "Register offset must be between -3 and 3."),
        Err(Str(kP, ".modifiers.spread"), "Spread must be between 0 and 1."),
        Err(Str(kP, ".modifiers.humanize"), "Humanize must be between 0 and 1."),
        Err(Str(kP, ".modifiers.variationSeed"),
            "Variation seed must be between 0 and 2147483647."),
        Err(Str(kP, ".modifiers.drift"), "Drift must be between 0 and 1.")}},
      {"blank ids are never duplicates",
       [](json::Value& d) {
         // Each blank id is reported as missing, and neither is reported as a duplicate of the
         // other.
         At(d, "/sections/0/sequence/0/notes/0/id") = " ";
         At(d, "/sections/0/sequence/0/notes/1/id") = " ";
       },
       {Err(Str(kE, ".id"), "Event id is required."),
        Err(Str(kP, ".notes[1].id"), "Event id is required.")}},
      {"ids are shared by notes, progression and pedal; every reuse counts",
       [](json::Value& d) {
         // Some earlier event, notes[0], already holds n1, since both later uses are reported. The
         // first holder is not reported; each later use is.
         At(d, "/sections/0/sequence/0/notes/1/id") = "n1";
         At(d, "/sections/0/sequence/0/pedal/0/id") = "n1";
       },
       {Err(Str(kP, ".notes[1].id"), "Event ids must be unique."),
        Err(Str(kP, ".pedal[0].id"), "Event ids must be unique.")}},
      {"a reuse among many events",
       [](json::Value& d) {
         // Forty copies of the first note with ids many0 to many38, then many3 again at index 39.
         // Only the last is reported.
         json::Value& notes = At(d, "/sections/0/sequence/0/notes");
         json::Value many = json::Value::MakeArray();
         for (int i = 0; i < 40; ++i) {
           json::Value note = notes.items()[0].Clone();
           note.Set("id", i == 39 ? std::string("many3") : "many" + std::to_string(i));
           many.Push(std::move(note));
         }
         // Replacing the whole list drops the fixture's other notes.
         notes = std::move(many);
       },
       {Err(Str(kP, ".notes[39].id"), "Event ids must be unique.")}},
      {"ids are per Pattern",
       [](json::Value& d) { At(d, "/sections/1/sequence/0/progression/0/id") = "n1"; },
       {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Outcome out = RunEdited(row.edit);
    EXPECT_THAT(out.errors, ElementsAreArray(row.want));
    EXPECT_TRUE(out.bytes.has_value());
  }
}

// The chord is trimmed before any rule. Blank text counts as missing, a rest in either case and
// with or without a duration is not playable, and any other error from the token grammar quotes
// the trimmed token.
TEST(ArveloPipelineTest, PreviewChord) {
  struct Row {
    const char* chord;
    const char* want;  // nullptr: accepted
  } rows[] = {
      {"Cmaj7", nullptr},
      {"Cmaj7:2", nullptr},
      {"", "Preview chord is required."},
      {" \t", "Preview chord is required."},
      {"R", "Preview chord must be playable."},
      {" R ", "Preview chord must be playable."},
      // A rest is not playable in any spelling.
      {"r", "Preview chord must be playable."},
      {"R:2", "Preview chord must be playable."},
      {"r:4", "Preview chord must be playable."},
      // Otherwise the chord-token grammar decides, on the trimmed text.
      {" H7 ", "Chord token \"H7\" has an invalid root note"},
      {"C:0", "Chord token \"C:0\" has an invalid duration"},
      {"C::", "Chord token \"C::\" contains more than one duration separator"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.chord);
    // An accepted chord must leave the whole valid document error-free, not only previewChord.
    Outcome out = RunEdited([&](json::Value& d) { At(d, "/previewChord") = row.chord; });
    if (row.want == nullptr) {
      EXPECT_THAT(out.errors, IsEmpty());
    } else {
      EXPECT_THAT(out.errors, ElementsAre(Err("arvelo.previewChord", row.want)));
    }
  }
}

// Every schema error has the root path arvelo and quotes the decoder's text, with the full field
// path inside it. No row returns output.
TEST(ArveloPipelineTest, SchemaProblemsStopWithoutOutput) {
  const std::string schema = "JSON does not match the supported schema: ";
  struct Row {
    const char* name;
    std::function<void(json::Value&)> edit;
    std::vector<ValidationError> want;
  };
  const std::vector<Row> rows = {
      {"a case variant beside the declared key",
       [](json::Value& d) { At(d, "/midichannel") = 3; },
       {Err("arvelo", schema + "json: unknown field \"midichannel\" (field names "
                               "are case-sensitive; the field is \"midiChannel\")")}},
      {"a case variant in place of the declared key",
       [](json::Value& d) {
         // With sections gone and Sections added, the missing key is reported as required first,
         // and then decoding refuses the variant by name.
         d.Erase("sections");
         At(d, "/Sections") = json::Value::MakeArray();
       },
       {Err("arvelo.sections", "Field is required."),
        Err("arvelo", schema + "json: unknown field \"Sections\" (field names are "
                               "case-sensitive; the field is \"sections\")")}},
      {"a nested case variant",
       [](json::Value& d) { At(d, "/sections/0/sequence/0/notes/0/StartBeat") = 2; },
       {Err("arvelo", schema + "json: unknown field \"StartBeat\" in "
                               "sections[0].sequence[0].notes[0] (field names are "
                               "case-sensitive; the field is \"startBeat\")")}},
      {"an undeclared key",
       [](json::Value& d) { At(d, "/sections/0/sequence/0/notes/0/importance") = 1; },
       {Err("arvelo", schema + "json: unknown field \"importance\" in "
                               "sections[0].sequence[0].notes[0]")}},
      {"a fraction in an integer field",
       [](json::Value& d) {
         // 100.5 reaches decoding as written, because canonicalization leaves numbers that are not
         // whole, and the integer field refuses it.
         At(d, "/sections/0/sequence/0/notes/0/velocity") = json::Value::NumberText("100.5");
       },
       {Err("arvelo", schema + "json: cannot unmarshal number 100.5 into field "
                               "sections[0].sequence[0].notes[0].velocity of type "
                               "int64")}},
      {"a negative variation seed",
       [](json::Value& d) { At(d, "/sections/0/sequence/0/modifiers/variationSeed") = -1; },
       {Err("arvelo", schema + "json: cannot unmarshal number -1 into field "
                               "sections[0].sequence[0].modifiers.variationSeed "
                               "of type uint32")}},
      // Below an optional record, in a later Section, after siblings
      // that decode.
      {"a wrong type in an optional record",
       [](json::Value& d) { At(d, "/sections/0/sequence/0/notes/1/scalePosition/degree") = "two"; },
       {Err("arvelo", schema + "json: cannot unmarshal string into field "
                               "sections[0].sequence[0].notes[1].scalePosition.degree "
                               "of type int64")}},
      {"a wrong type in a later Section",
       [](json::Value& d) { At(d, "/sections/1/sequence/0/progression/0/hold") = 1; },
       {Err("arvelo", schema + "json: cannot unmarshal number 1 into field "
                               "sections[1].sequence[0].progression[0].hold of type "
                               "bool")}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Outcome out = RunEdited(row.edit);
    EXPECT_THAT(out.errors, ElementsAreArray(row.want));
    EXPECT_FALSE(out.bytes.has_value());
  }
}

TEST(ArveloPipelineTest, UnreadableDocumentsGoStraightToStrictDecoding) {
  struct Row {
    const char* name;
    std::string doc;
    ValidationError want;
  } rows[] = {
      {"empty", "", Err("arvelo", "JSON must contain 1 to 4194304 bytes.")},
      {"array", "[]", Err("arvelo", "JSON must be an object.")},
      {"null", "null", Err("arvelo", "JSON must be an object.")},
      {"two values", "{} {}", Err("arvelo", "JSON must be an object.")},
      // A number no double holds: the early checks cannot read the tree, so
      // the null repeat count is not dropped and decoding refuses the number.
      {"out-of-range number", R"({"sections":[{"repeatCount":null}],"midiChannel":1e400})",
       Err("arvelo",
           "JSON does not match the supported schema: json: cannot "
           "unmarshal number 1e400 into field midiChannel of type "
           "int64")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Outcome out = RunPipeline(row.doc);
    ASSERT_FALSE(out.errors.empty());
    EXPECT_EQ(out.errors.back(), row.want);
    // No error path may name a Section, which shows that no early check or per-Section pass ran on
    // an unreadable document.
    for (const ValidationError& e : out.errors) {
      EXPECT_EQ(e.path.find("sections["), std::string::npos) << e.path;
    }
    EXPECT_FALSE(out.bytes.has_value());
  }
}

// The fixture's Verse with `pedal` events added so that its first Pattern
// holds `events` events in all.
json::Value WithPatternEvents(size_t events, int64_t section_repeat, int64_t pattern_repeat) {
  json::Value d = ValidTree();
  At(d, "/sections/0/repeatCount") = section_repeat;
  At(d, "/sections/0/sequence/0/repeatCount") = pattern_repeat;
  json::Value& pedal = At(d, "/sections/0/sequence/0/pedal");
  // The loop starts at pedal.size() + 2, the 2 standing for the Pattern's events outside pedal,
  // and adds just enough pedal events to reach the total. Nothing is added when events is not
  // above that start.
  for (size_t k = pedal.size() + 2; k < events; ++k) {
    json::Value e = json::Value::MakeObject();
    // k + 10 gives each added event an id distinct from the others added.
    e.Append("id", "p" + std::to_string(k + 10));
    e.Append("startBeat", 0);
    e.Append("durationBeats", 1);
    e.Append("value", 64);
    pedal.Push(std::move(e));
  }
  return d;
}

TEST(ArveloPipelineTest, EventLimits) {
  const ValidationError section_limit =
      Err("arvelo.sections[0]",
          "Repeated section exceeds 32768 events; reduce its repeat counts or "
          "notes.");
  const ValidationError pattern_limit =
      Err(kP,
          "Performance may contain at most 2048 note, progression and pedal "
          "events.");
  // 512 events, played 8 times per Section pass over 8 Section passes, make 32768, the Section
  // limit, so there is no error. 513 make 32832, and the Section is refused.
  EXPECT_THAT(RunPipeline(Compact(WithPatternEvents(512, 8, 8))).errors, IsEmpty());
  EXPECT_THAT(RunPipeline(Compact(WithPatternEvents(513, 8, 8))).errors,
              ElementsAre(section_limit));
  // With single passes only the per-Pattern limit applies: 2048 events are accepted and 2049 are
  // refused.
  EXPECT_THAT(RunPipeline(Compact(WithPatternEvents(2048, 1, 1))).errors, IsEmpty());
  EXPECT_THAT(RunPipeline(Compact(WithPatternEvents(2049, 1, 1))).errors,
              ElementsAre(pattern_limit));
  // An out-of-range count is reported and counts as one pass.
  EXPECT_THAT(
      RunPipeline(Compact(WithPatternEvents(2048, 9, 9))).errors,
      ElementsAre(
          Err("arvelo.sections[0].repeatCount", "Total passes must be an integer from 1 to 8."),
          Err(Str(kP, ".repeatCount"), "Total passes must be an integer from 1 to 8.")));
}

TEST(ArveloPipelineTest, SizeLimitAppliesAfterReEncoding) {
  // Indentation pushes the text past the limit; removing a swing key
  // re-encodes it compactly. Too large to be canonicalized, its 4.0 still
  // reaches decoding as 4.
  std::string doc = ValidDocument();
  const std::string length = "\"lengthBeats\": 4,";
  doc.replace(doc.find(length), length.size(), "\"lengthBeats\": 4.0,");
  const std::string from = R"("modifiers": { "registerOffset": 0,)";
  doc.replace(doc.find(from), from.size(), R"("modifiers": { "swing": 0.5, "registerOffset": 0,)");
  // Inserted just after the opening brace, the padding alone pushes the text past 4194304 bytes.
  doc.insert(1, std::string(4194304, ' '));
  Outcome out = RunPipeline(doc);
  EXPECT_THAT(out.errors, IsEmpty());
  ASSERT_TRUE(out.bytes.has_value());
  // The output equals the compact fixture, so the padding is gone and the 4.0 came out as 4.
  EXPECT_EQ(*out.bytes, Compact(ValidTree()));

  // Without swing nothing is re-encoded, so the padded text is measured as given and refused.
  std::string unchanged = ValidDocument();
  unchanged.insert(1, std::string(4194304, ' '));
  EXPECT_THAT(RunPipeline(unchanged).errors,
              ElementsAre(Err("arvelo", "JSON must contain 1 to 4194304 bytes.")));
}

// The decoded fields of an event, or the error, as one text to compare.
std::string Describe(const base::Status& st, const ArveloNoteEvent& n) {
  // Every decoded field is written out, the optional ones only when present, so two records print
  // the same only when they hold the same values. An error prints as its text alone.
  if (!st.ok()) return "error: " + st.error().text();
  std::string out =
      "id=" + std::string(n.id.text) + " start=" + json::FormatDouble(n.start_beat) +
      " duration=" + json::FormatDouble(n.duration_beats) +
      " velocity=" + std::to_string(n.velocity) + " chance=" + json::FormatDouble(n.chance) +
      " octave=" + std::to_string(n.octave) + " target=" + std::string(n.target.basis.text) + "/" +
      std::to_string(n.target.index) + "/" + std::to_string(n.target.fixed_midi_note) + "/" +
      std::to_string(n.target.chromatic_offset);
  if (n.scale_position) {
    out += " position=" + std::to_string(n.scale_position->degree) + "/" +
           std::to_string(n.scale_position->degree_count) + "/" +
           std::to_string(n.scale_position->octave);
  }
  if (n.free_timing) out += std::string(" free=") + (*n.free_timing ? "1" : "0");
  if (n.hold) out += std::string(" hold=") + (*n.hold ? "1" : "0");
  return out;
}

// The same comparison text for a pedal event: its id, times and value, or the error.
std::string Describe(const base::Status& st, const ArveloPedalEvent& e) {
  if (!st.ok()) return "error: " + st.error().text();
  return "id=" + std::string(e.id.text) + " start=" + json::FormatDouble(e.start_beat) +
         " duration=" + json::FormatDouble(e.duration_beats) + " value=" + std::to_string(e.value);
}

// The object with its first member written many times before its own
// members: the same record for a decoder where a later key wins, but far
// more members than the quick route for events takes, so the general
// route decodes it. An empty object has no member to write again.
json::Value ForceGeneralRoute(const json::Value& object) {
  if (object.size() == 0) return object.Clone();
  json::Value out = json::Value::MakeObject();
  const json::Member& first = object.members().front();
  // Forty copies of the first member come first, and the object's own members after them. The last
  // value for each key is therefore the original one.
  for (int i = 0; i < 40; ++i) out.Append(first.key, first.value.Clone());
  for (const json::Member& m : object.members()) out.Append(m.key, m.value.Clone());
  return out;
}

// Decodes an event object by both routes.
template <class Event>
void ExpectBothRoutesAgree(const json::Value& object) {
  const json::DecodeOptions strict;
  // Decode errors quote this path, so both routes must be given the same one for their texts to
  // match.
  const std::string path = "sections[0].sequence[0].notes[3]";
  Event quick;
  const base::Status quick_st = DecodeInto(object, strict, path, &quick);
  // A record refers to its tree, which must outlive it.
  const json::Value forced = ForceGeneralRoute(object);
  Event general;
  const base::Status general_st = DecodeInto(forced, strict, path, &general);
  // Comparing descriptions compares both outcomes at once: equal errors or equal fields. A record
  // is compared even after a failure only through its error text.
  EXPECT_EQ(Describe(quick_st, quick), Describe(general_st, general));
}

// Repeats of a key, which the reader never leaves but a tree built in code
// may hold.
json::Value WithRepeat(std::string_view text, std::string_view key, std::string_view value) {
  // Appending after parsing adds a second member with the same key instead of replacing the first.
  json::Value v = ParseOrDie(text);
  v.Append(key, ParseOrDie(value));
  return v;
}

TEST(ArveloDecodeTest, EventsDecodeTheSameByTheQuickAndTheGeneralRoute) {
  const std::string target =
      R"("target":{"basis":"chord","index":2,"fixedMidiNote":60,"chromaticOffset":0})";
  const std::string note = R"({"id":"n1","startBeat":12.25,"durationBeats":0.5,"velocity":100,)"
                           R"("chance":0.85,"octave":-1,)" +
                           target + "}";
  const std::vector<std::string> notes = {
      note,
      "{}",
      // Members out of their usual order, the optional fields present.
      R"({"hold":true,"freeTiming":false,"scalePosition":{"degree":2,"degreeCount":7,"octave":1},)" +
          target +
          R"(,"octave":0,"chance":1,"velocity":1,"durationBeats":256,"startBeat":0,"id":"x"})",
      // Nulls leave fields as they are.
      R"({"id":null,"startBeat":null,"durationBeats":null,"velocity":null,"chance":null,)"
      R"("octave":null,"target":null,"scalePosition":null,"freeTiming":null,"hold":null})",
      R"({"target":{"basis":null,"index":null,"fixedMidiNote":null,"chromaticOffset":null}})",
      // Number texts the short readers do not take.
      R"({"startBeat":1e2,"durationBeats":0.1000000000000000055511151231257827,"chance":-0,)"
      R"("velocity":-9223372036854775808,"octave":123456789012345678})",
      R"({"startBeat":1E-400,"durationBeats":123456789012345678901234567890})",
      // What does not decode.
      R"({"velocity":1.5})",
      R"({"velocity":1e2})",
      R"({"octave":9223372036854775808})",
      R"({"startBeat":"1"})",
      R"({"startBeat":1e400})",
      R"({"id":5})",
      R"({"id":"n1","Velocity":3})",
      R"({"id":"n1","weight":3})",
      R"({"target":[]})",
      R"({"target":{"basis":"chord","Index":1}})",
      R"({"target":{"basis":"chord","tone":1}})",
      R"({"target":{"basis":7}})",
      R"({"target":{"fixedMidiNote":60.5}})",
      R"({"scalePosition":{"degree":"2"}})",
      R"({"hold":1})",
      R"({"freeTiming":"yes"})",
  };
  for (const std::string& text : notes) {
    SCOPED_TRACE(text);
    // Every case, including the ones that fail, must come out the same on both routes.
    ExpectBothRoutesAgree<ArveloNoteEvent>(ParseOrDie(text));
  }
  // A later repeat wins; a repeated record is decoded over the first one.
  const struct {
    const char* key;
    const char* value;
  } repeats[] = {
      {"velocity", "7"},  {"id", "null"},
      {"id", R"("n2")"},  {"target", R"({"index":5})"},
      {"target", "null"}, {"scalePosition", R"({"octave":3})"},
      {"hold", "null"},   {"chance", R"("high")"},
  };
  // The note without its closing brace, plus a scale position and hold, so that repeats of those
  // optional keys have a first value to override.
  const std::string with_options =
      note.substr(0, note.size() - 1) +
      R"(,"scalePosition":{"degree":1,"degreeCount":5,"octave":0},"hold":false})";
  // Both routes must agree on every repeat, including a repeat that does not decode, such as
  // chance given as text.
  for (const auto& r : repeats) {
    SCOPED_TRACE(std::string(r.key) + " repeated as " + r.value);
    ExpectBothRoutesAgree<ArveloNoteEvent>(WithRepeat(with_options, r.key, r.value));
  }

  const std::vector<std::string> pedals = {
      R"({"id":"p1","startBeat":0,"durationBeats":4,"value":127})",
      R"({"value":0,"durationBeats":0.25,"startBeat":3.75,"id":"p2"})",
      R"({"id":null,"startBeat":null,"durationBeats":null,"value":null})",
      "{}",
      R"({"id":"p1","value":64.5})",
      R"({"id":"p1","Value":64})",
      R"({"id":"p1","level":64})",
      R"({"id":["p1"]})",
  };
  for (const std::string& text : pedals) {
    SCOPED_TRACE(text);
    ExpectBothRoutesAgree<ArveloPedalEvent>(ParseOrDie(text));
  }
  // A repeated pedal value, where the later 1 must win on both routes.
  ExpectBothRoutesAgree<ArveloPedalEvent>(WithRepeat(pedals[0], "value", "1"));
}

// An event list decodes, and fails, as a vector of its events does, and
// gives back each event as the vector holds it.
TEST(ArveloDecodeTest, EventListsDecodeAsVectorsOfTheirEvents) {
  const std::string note = R"({"id":"n1","startBeat":1,"durationBeats":0.5,"velocity":100,)"
                           R"("chance":0.85,"octave":0,"target":{"basis":"fixed","index":0,)"
                           R"("fixedMidiNote":60,"chromaticOffset":0}})";
  const std::string other = R"({"id":"n2","startBeat":2.5,"velocity":90,"hold":true,)"
                            R"("target":{"basis":"chord","index":3}})";
  // Empty, null, one and several events, a bad entry after a good one, an array as an entry, a
  // null entry, and values that are not arrays.
  const std::vector<std::string> lists = {
      "[]",
      "null",
      "[" + note + "]",
      "[" + note + "," + other + "," + note + "]",
      "[" + note + R"(,{"id":"n3","velocity":"loud"}])",
      "[" + note + R"(,{"id":"n3","Chance":1}])",
      "[" + note + ",[]]",
      "[null," + note + "]",
      R"({"id":"n1"})",
      R"("notes")",
  };
  const json::DecodeOptions strict;
  const std::string path = "sections[1].sequence[0].progression";
  for (const std::string& text : lists) {
    SCOPED_TRACE(text);
    const json::Value v = ParseOrDie(text);
    ArveloEventList<ArveloNoteEvent> list;
    const base::Status list_st = DecodeInto(v, strict, path, &list);
    std::vector<ArveloNoteEvent> vector;
    const base::Status vector_st = json::DecodeInto(v, strict, path, &vector);
    // Both must succeed or fail together, and on failure give the same text, path included.
    ASSERT_EQ(list_st.ok(), vector_st.ok());
    if (!list_st.ok()) {
      EXPECT_EQ(list_st.error().text(), vector_st.error().text());
      continue;
    }
    ASSERT_EQ(list.size(), vector.size());
    // empty is checked on its own because the list answers it separately from size.
    EXPECT_EQ(list.empty(), vector.empty());
    ArveloNoteEvent event;
    // Read back out of order, into a record that held another event.
    for (size_t k = list.size(); k-- > 0;) {
      list.Get(k, &event);
      EXPECT_EQ(Describe(base::Ok(), event), Describe(base::Ok(), vector[k])) << k;
    }
  }
}

// What validation reports for a document decoded from `tree`.
std::vector<ValidationError> ValidateDecoded(const json::Value& tree) {
  std::vector<ValidationError> errors;
  ArveloProject project;
  // A decode failure fails the test and returns no errors, since every tree given here is meant to
  // decode.
  const base::Status st = json::Decode(tree, &project);
  if (!st.ok()) {
    ADD_FAILURE() << st.error().text();
    return errors;
  }
  ValidateArveloProject(project, [&](std::string_view path, std::string_view message) {
    errors.push_back({std::string(path), std::string(message)});
  });
  return errors;
}

// The document with each list of events of each Pattern written twice, an
// empty one first: the same record, since a later key wins, but a Pattern
// the quick route does not take, so its events are validated when the
// document is, not as they are decoded.
json::Value WithListsGivenTwice(const json::Value& doc) {
  json::Value out = doc.Clone();
  for (json::Value& section : At(out, "/sections").items()) {
    for (json::Value& pattern : At(section, "/sequence").items()) {
      json::Value twice = json::Value::MakeObject();
      for (const json::Member& m : pattern.members()) {
        if (m.key == "notes" || m.key == "progression" || m.key == "pedal") {
          // An empty array goes in before each event list and the real list after it. The decoder
          // keeps the later one, so the record is the same.
          twice.Append(m.key, json::Value::MakeArray());
        }
        twice.Append(m.key, m.value.Clone());
      }
      pattern = std::move(twice);
    }
  }
  return out;
}

// Event problems come out the same, in the same places, whether decoding
// found them as it went or validation looks at the events itself.
TEST(ArveloDecodeTest, EventProblemsAreTheSameByEitherRouteForPatterns) {
  const std::string n0 = "/sections/0/sequence/0/notes/0";
  const std::string n1 = "/sections/0/sequence/0/notes/1";
  const std::string g0 = "/sections/1/sequence/0/progression/0";
  // The first pedal event of the first Pattern.
  const std::string d0 = "/sections/0/sequence/0/pedal/0";
  struct Row {
    const char* name;
    std::function<void(json::Value&)> edit;
  };
  const std::vector<Row> rows = {
      {"note ranges",
       [&](json::Value& d) {
         At(d, n0 + "/velocity") = 0;
         At(d, n0 + "/chance") = 1.5;
         At(d, n0 + "/octave") = 5;
         At(d, n0 + "/startBeat") = 4;
         At(d, n0 + "/durationBeats") = 0;
       }},
      {"target and scale position",
       [&](json::Value& d) {
         At(d, n0 + "/target/basis") = "root";
         At(d, n0 + "/target/index") = 33;
         At(d, n1 + "/target/fixedMidiNote") = 128;
         At(d, n1 + "/target/chromaticOffset") = -3;
         At(d, n1 + "/scalePosition/degree") = 7;
         At(d, n1 + "/scalePosition/octave") = 13;
         At(d, g0 + "/scalePosition") = ParseOrDie(R"({"degree":0,"degreeCount":0,"octave":0})");
       }},
      // The pitch source decides some problems, and comes after the
      // Patterns in no order of keys a reader keeps.
      {"written pitch source", [](json::Value& d) { At(d, "/pitchSource") = "written"; }},
      {"written pitch source, fixed targets",
       [&](json::Value& d) {
         At(d, "/pitchSource") = "written";
         At(d, n0 + "/target/basis") = "fixed";
         At(d, g0 + "/target/basis") = "fixed";
         At(d, n1 + "/velocity") = 128;
       }},
      {"written pitch source and an unsupported basis",
       [&](json::Value& d) {
         At(d, "/pitchSource") = "written";
         At(d, g0 + "/target/basis") = "bass";
       }},
      {"ids: blank, repeated across the lists, white space",
       [&](json::Value& d) {
         // Ids that are taken, a single space, a no-break space, empty, one with a leading space,
         // and a cloned note renamed n2. Whatever each one draws, the three routes below must
         // agree.
         At(d, n0 + "/id") = "p1";
         At(d, n1 + "/id") = " ";
         At(d, g0 + "/id") = "\u00a0";
         At(d, d0 + "/id") = "";
         json::Value pedal = At(d, d0).Clone();
         At(pedal, "/id") = " n1";
         At(d, "/sections/0/sequence/0/pedal").Push(std::move(pedal));
         json::Value note = At(d, n0).Clone();
         At(note, "/id") = "n2";
         At(d, "/sections/0/sequence/0/notes").Push(std::move(note));
       }},
      {"pedal",
       [&](json::Value& d) {
         At(d, d0 + "/value") = 128;
         At(d, d0 + "/startBeat") = -1;
         At(d, d0 + "/durationBeats") = 257;
       }},
      {"problems beside the events",
       [&](json::Value& d) {
         // Length 1 puts events outside the Pattern, and the name, spread and Section 1
         // progression problems sit beside them rather than on events.
         At(d, "/sections/0/sequence/0/lengthBeats") = 1;
         At(d, "/sections/0/sequence/0/name") = "";
         At(d, "/sections/0/sequence/0/modifiers/spread") = 2;
         At(d, "/sections/1/progressionSound") = true;
         Remove(d, "/sections/1/sequence/0/progression");
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    json::Value doc = ValidTree();
    row.edit(doc);
    // The report after the ordinary decode must not be empty, so each row checks real problems.
    const std::vector<ValidationError> quick = ValidateDecoded(doc);
    EXPECT_FALSE(quick.empty());
    // Lists given twice leave the quick route, so validation examines the events itself and must
    // give the same list in the same order.
    EXPECT_THAT(ValidateDecoded(WithListsGivenTwice(doc)), ElementsAreArray(quick));
    // And as the whole pipeline reports them, after the required-field pass.
    EXPECT_THAT(RunPipeline(Compact(doc)).errors, ElementsAreArray(quick));
  }
}

TEST(ArveloAdapterTest, NameAndValidation) {
  // The adapter is the interface other code uses to reach this pipeline.
  std::unique_ptr<ProductAdapter> adapter = NewArveloAdapter();
  EXPECT_EQ(adapter->ProductName(), "Arvelo");
  std::vector<ValidationError> errors;
  // "[]" is read as input text but is not an object, so Check returns nothing and reports the
  // object rule at the root path.
  InputDocument input = ReadInputText("[]");
  std::optional<std::string> out =
      adapter->Check(input, Wanted::kNormalized, [&](std::string_view p, std::string_view m) {
        errors.push_back({std::string(p), std::string(m)});
      });
  EXPECT_FALSE(out.has_value());
  EXPECT_THAT(errors, ElementsAre(Err("arvelo", "JSON must be an object.")));
}

}  // namespace
}  // namespace tervak::projects
