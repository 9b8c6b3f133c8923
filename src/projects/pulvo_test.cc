/*
 * Tests the Pulvo project adapter: step counting in pattern rows, repeat and bar counts,
 * validation messages with their paths and order, decoding failures, and the normalized output.
 * Most cases go through NewAdapterRegistry().Validate with Wanted::kNormalized and compare the
 * whole error list exactly, so both the order and the wording of problems are part of what is
 * checked. The row-counting tests hold CountPatternTokens to the results of
 * CountPatternTokensByteByByte on fixed and randomly built rows. The quick-decoding tests hold
 * DecodePulvoProjectQuickly to DecodePulvoProjectFields and json::Decode in three member orders.
 * The last test requires every input route to give the verdict that RecordVerdict builds from the
 * canonical tree.
 */
#include "projects/pulvo.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <sstream>
#include <utility>

#include "base/testing/matchers.h"
#include "json/reader.h"
#include "projects/codec.h"
#include "projects/document_fixtures.h"
#include "projects/registry.h"
#include "projects/strict.h"
#include "projects/vocabulary.h"

namespace tervak::projects {
namespace {

using base::testing::HasErrorText;
using base::testing::IsOkAndHolds;
using fixtures::Document;
using fixtures::PulvoDocument;
using fixtures::PulvoSectionJSON;
using fixtures::Sections;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Validates the document text as a Pulvo project through a fresh registry and keeps only the
// problems, in the order they were reported. Any normalized text is dropped, so callers compare
// paths and messages alone.
std::vector<ValidationError> Problems(const std::string& document) {
  return NewAdapterRegistry()
      .Validate("Pulvo", ReadInputText(document), Wanted::kNormalized)
      .errors;
}

// Each case gives a row and either the expected step count or the exact error text; an empty error
// text means success is expected. The passing cases show that '.', x, X, g, G, a, A and the digits
// 2 to 9 each count as one step, while 0 and 1 are rejected. A 256-byte row passes and a 257-byte
// row fails. Even 257 unsupported bytes give the length message, so length is checked before any
// token.
TEST(PulvoRow, StepTokens) {
  const struct {
    std::string name;
    std::string row;
    int64_t steps;
    std::string error;
  } cases[] = {
      {"four hits and rests", "x...x...x...x...", 16, ""},
      {"fifteen steps", "x...x...x...x..", 15, ""},
      {"every single-step token", "..xXgGaA23456789", 16, ""},
      {"silent row", std::string(16, '.'), 16, ""},
      {"empty row", "", 0, ""},
      {"256 bytes", std::string(256, '.'), 256, ""},
      {"257 bytes", std::string(257, '.'), 0, "Pattern row must be 256 bytes or fewer"},
      {"257 bytes of nonsense", std::string(257, '?'), 0, "Pattern row must be 256 bytes or fewer"},
      {"zero", "x0", 0, "Pattern row contains unsupported token '0'"},
      {"one", "1", 0, "Pattern row contains unsupported token '1'"},
      {"space", "x x", 0, "Pattern row contains unsupported token ' '"},
      {"tab", "x\t", 0, "Pattern row contains unsupported token '\\t'"},
      {"closing bracket alone", "x]", 0, "Pattern row contains unsupported token ']'"},
      {"quote", "'", 0, "Pattern row contains unsupported token '\\''"},
      {"lead byte shows as its own value", "\xc3\xa9", 0,
       "Pattern row contains unsupported token '\xc3\x83'"},
      {"control byte", std::string("\x01", 1), 0, "Pattern row contains unsupported token '\\x01'"},
  };
  // SCOPED_TRACE attaches the case name to any failure inside this iteration.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty expected error selects the success check. Otherwise the error text must match
    // character for character.
    if (c.error.empty()) {
      EXPECT_THAT(CountPatternTokens(c.row), IsOkAndHolds(c.steps));
    } else {
      EXPECT_THAT(CountPatternTokens(c.row), HasErrorText(c.error));
    }
  }
}

// A bracketed ratchet group counts as a single step whatever it holds. For example, "[x.x]" plus
// 15 dots is 16 steps, and "[xx][gG][aA.]x" is 4 steps. A group may hold up to 9 sub-hits and is
// counted in bytes, so six two-byte characters count as 12. Inside a group the whole multi-byte
// character is named, whereas outside a group the row test reports only its first byte.
TEST(PulvoRow, RatchetGroups) {
  const struct {
    std::string name;
    std::string row;
    int64_t steps;
    std::string error;
  } cases[] = {
      {"group is one step", "[x.x]" + std::string(15, '.'), 16, ""},
      {"groups side by side", "[xx][gG][aA.]x", 4, ""},
      {"nine sub-hits", "[xxxxxxxxx]", 1, ""},
      {"ten sub-hits", "[xxxxxxxxxx]", 0,
       "Ratchet group contains 10 sub-hits; at most 9 are allowed"},
      {"empty", "x[]", 0, "Ratchet group cannot be empty"},
      {"unclosed", "[x", 0, "Ratchet group is missing a closing bracket"},
      {"unclosed after a group", "[x][x", 0, "Ratchet group is missing a closing bracket"},
      {"digit inside", "[x2]", 0, "Ratchet group contains unsupported token '2'"},
      {"nested", "[x[x]]", 0, "Ratchet group contains unsupported token '['"},
      {"space inside", "[x x]", 0, "Ratchet group contains unsupported token ' '"},
      {"character read whole inside", "[\xc3\xa9]", 0,
       "Ratchet group contains unsupported token '\xc3\xa9'"},
      {"limit counts bytes", "[\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9]", 0,
       "Ratchet group contains 12 sub-hits; at most 9 are allowed"},
  };
  // Same check as the step-token table: either an exact count or an exact error text.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.error.empty()) {
      EXPECT_THAT(CountPatternTokens(c.row), IsOkAndHolds(c.steps));
    } else {
      EXPECT_THAT(CountPatternTokens(c.row), HasErrorText(c.error));
    }
  }
}

// Rows are counted sixteen bytes at a time where they allow it; every row
// must get the count, or the problem, that the byte scan gives. Groups
// that straddle a block or a word of the scan, and rows at the limit, are
// where the two could disagree.
TEST(PulvoRow, BlockScanAgreesWithTheByteScan) {
  // Fixed rows placed at the edges of the 16-byte blocks and 64-byte words. Fifteen dots followed
  // by "[xx]" put a group at offsets 15 to 18, across the first block boundary. Sixty-three x's
  // followed by "[a]" put one at offsets 63 to 65, across the first word. 245 dots plus an 11-byte
  // group give exactly 256 bytes, the limit, and 246 dots give 257.
  std::vector<std::string> rows = {
      "",
      "x",
      std::string(15, '.') + "[xx]",
      std::string(16, '.') + "[xx]",
      std::string(60, '.') + "[xxxxxxxxx]",
      std::string(63, 'x') + "[a]",
      std::string(64, 'x') + "[a]",
      std::string(62, 'x') + "[A]xx",
      std::string(125, '.') + "[gGaAxX..]",
      std::string(245, '.') + "[xxxxxxxxx]",
      std::string(246, '.') + "[xxxxxxxxx]",
      std::string(255, '9'),
      "[x2]",
      "[2]",
      "[[x]]",
      "[x",
      "x]",
      "]x[",
      "[]",
      "[xxxxxxxxxx]",
      "[x]]",
      std::string("\x0e", 1) + "x",
      "\x0e",
      "[\x0e]",
      "h",
      "[h]",
      "\xc3\xa9",
      "[\xc3\xa9]",
      "01",
      "[x][x]",
      std::string(200, '.') + "[x" + std::string(40, '.'),
  };
  // Random rows built of the usual pieces and a few strays.
  std::mt19937 random(7);
  // The single-step tokens the random rows and groups are built from; digits are added separately.
  const std::string tokens = ".xXgGaA";
  // Pieces that are wrong alone or inside a group: bytes outside the grammar, unbalanced brackets,
  // an empty group, a ten-hit group and a digit inside a group.
  const std::string strays[] = {"0",    "1", "[",    "]",        "?",
                                " ",    "h", "\x0e", "\xc3\xa9", "\x80",
                                "\xff", "2", "9",    "[]",       "[xxxxxxxxxx]",
                                "[x9]"};
  // A fixed seed (7) makes mt19937 give the same 20000 rows on every run, so a failure can be
  // reproduced.
  for (int i = 0; i < 20000; ++i) {
    std::string row;
    // Target lengths run from 0 to 269, so some rows pass the 256-byte limit. Pieces are appended
    // whole, so a row can end a few bytes past its target.
    const size_t want = random() % 270;
    while (row.size() < want) {
      // Piece mix: 45 in 100 a single token, 10 a digit, 42 a ratchet group, and 3 a stray.
      const unsigned pick = random() % 100;
      if (pick < 45) {
        row += tokens[random() % tokens.size()];
      } else if (pick < 55) {
        // Adds 0 to 7 to '2', which gives the digits '2' to '9'.
        row += static_cast<char>('2' + random() % 8);
      } else if (pick < 97) {
        row += '[';
        // k runs from 1 to 9, so these groups are never empty and never over the sub-hit limit.
        // Only the strays break the group rules.
        for (unsigned k = 1 + random() % 9; k > 0; --k) row += tokens[random() % tokens.size()];
        row += ']';
      } else {
        row += strays[random() % std::size(strays)];
      }
    }
    rows.push_back(std::move(row));
  }
  // Every fixed and random row must get the same outcome from both scans.
  for (const std::string& row : rows) {
    SCOPED_TRACE(row);
    const base::Result<int64_t> blocks = CountPatternTokens(row);
    const base::Result<int64_t> bytes = CountPatternTokensByteByByte(row);
    // ASSERT stops at the first row that disagrees, so the trace names exactly that row.
    ASSERT_EQ(blocks.ok(), bytes.ok());
    if (bytes.ok()) {
      ASSERT_EQ(*blocks, *bytes);
    } else {
      // The error texts must match too, so the block scan must report the same first problem that
      // the byte scan meets.
      ASSERT_EQ(blocks.error().text(), bytes.error().text());
    }
  }
}

TEST(PulvoBars, RepeatCounts) {
  // RepeatCountValue turns an absent count, or any count outside 1 to 8, into 1. Here 0, 9 and -3
  // all give 1, while 8 stays 8.
  EXPECT_EQ(RepeatCountValue(std::nullopt), 1);
  EXPECT_EQ(RepeatCountValue(0), 1);
  EXPECT_EQ(RepeatCountValue(9), 1);
  EXPECT_EQ(RepeatCountValue(-3), 1);
  EXPECT_EQ(RepeatCountValue(8), 8);

  // The results below show the bar count as the section repeat times the sum of its patterns'
  // effective repeats. With repeat counts 3 and the default, it is 2 × (3 + 1) = 8. This also
  // shows that the default pattern counts as 1.
  PulvoSection section;
  section.repeat_count = 2;
  section.sequence.emplace(2);
  (*section.sequence)[0].repeat_count = 3;
  EXPECT_EQ(PulvoSectionBarCount(section), 8);
  (*section.sequence)[0].repeat_count = 0;
  EXPECT_EQ(PulvoSectionBarCount(section), 4);
  // A section with no sequence has zero bars, whatever its own repeat count is.
  section.sequence.reset();
  EXPECT_EQ(PulvoSectionBarCount(section), 0);
}

// A one-pattern section whose pattern is `pattern` (JSON).
json::Value SectionWithPattern(std::string_view pattern) {
  // Wraps the pattern text as the only element of a sequence array and gives it to the section
  // fixture.
  return PulvoSectionJSON(std::string(R"({"sequence": [)") + std::string(pattern) + "]}");
}

// JSON path prefix of the first pattern in the first section, as it appears in error paths.
const char kQ[] = "pulvo.sections[0].sequence[0]";

// Lane names are matched exactly, as IsPulvoLane matches them.
TEST(PulvoValidation, LaneNames) {
  // The six accepted names, case variants of them, near-misses of one, two and three letters, and
  // the empty string.
  for (std::string_view lane : {"BD", "SN", "D1", "D2", "CH", "OH", "bd", "Bd", "D3", "B", "BDX",
                                "", "DD", "HC", "OD", "S"}) {
    SCOPED_TRACE(lane);
    // The lane is used both as an instruments key and as a probabilities key. Its single chance of
    // 5 also produces a count problem, which the filter below ignores.
    const std::string pattern = R"({"name": "B", "instruments": {")" + std::string(lane) +
                                R"(": "x...x...x...x..."}, "probabilities": {")" +
                                std::string(lane) + R"(": [5]}})";
    std::vector<ValidationError> problems;
    for (const ValidationError& e : Problems(Document(Sections(SectionWithPattern(pattern))))) {
      // Only the lane-name messages are kept. Row-length and probability-count problems from the
      // same pattern would otherwise make the expected lists depend on the lane.
      if (e.message.starts_with("Instrument must be one of")) problems.push_back(e);
    }
    const std::string q = std::string(kQ);
    // IsPulvoLane is the reference here, so validation is checked against that function rather
    // than against a second list.
    if (IsPulvoLane(lane)) {
      EXPECT_THAT(problems, IsEmpty());
    } else {
      const std::string message = "Instrument must be one of BD, SN, D1, D2, CH, or OH.";
      // A rejected lane is reported twice: first at its probabilities path, then at its
      // instruments path.
      EXPECT_EQ(problems,
                (std::vector<ValidationError>{{q + ".probabilities." + std::string(lane), message},
                                              {q + ".instruments." + std::string(lane), message}}));
    }
  }
}

TEST(PulvoValidation, SectionFields) {
  const std::string s = "pulvo.sections[0]";
  std::vector<json::Value> seventeen;
  // Seventeen patterns are one more than the 16 allowed. The last one gets an empty name, so a
  // problem at index 16 proves that patterns past the limit are still validated.
  for (int i = 0; i < 17; ++i) {
    seventeen.push_back(
        *json::Parse(R"({"name": "P", "instruments": {"BD": "x..............."}})"));
  }
  seventeen[16].Set("name", "");
  json::Value long_chain = PulvoSectionJSON();
  // The 17 patterns replace the sequence of an otherwise default section.
  long_chain.Set("sequence", json::Value::MakeArray(std::move(seventeen)));
  const struct {
    std::string name;
    std::string document;
    std::vector<ValidationError> problems;
  } cases[] = {
      {"valid document", PulvoDocument(), {}},
      {"first section named Init",
       PulvoDocument(R"({"name": "Init"})"),
       {{s + ".name", "Init is reserved and cannot be used for the first Pulvo section."}}},
      {"later section named Init",
       Document(Sections(PulvoSectionJSON(), PulvoSectionJSON(R"({"name": "Init"})"))),
       {}},
      {"lower-case init first", PulvoDocument(R"({"name": "init"})"), {}},
      {"blank name",
       PulvoDocument(R"({"name": " "})"),
       {{s + ".name", "Section name is required."},
        {s + ".name", "Section name must not contain leading or trailing whitespace."}}},
      {"long name",
       PulvoDocument(R"({"name": ")" + std::string(257, 'n') + "\"}"),
       {{s + ".name", "Section name must be 256 bytes or fewer."}}},
      {"repeat counts out of range",
       PulvoDocument(
           R"({"repeatCount": 0, "sequence": [{"repeatCount": 9, "name": "B", "instruments": {"BD": "x..............."}}]})"),
       {{s + ".repeatCount", "Total passes must be an integer from 1 to 8."},
        {std::string(kQ) + ".repeatCount", "Total passes must be an integer from 1 to 8."}}},
      {"speed -1",
       PulvoDocument(R"({"speed": -1})"),
       {{s + ".speed", "Speed must be between 0 and 4."}}},
      {"speed 5",
       PulvoDocument(R"({"speed": 5})"),
       {{s + ".speed", "Speed must be between 0 and 4."}}},
      {"amounts at the limits",
       PulvoDocument(R"({"speed": 4, "humanize": 100, "drift": 0, "chaos": 100})"),
       {}},
      {"amounts out of range",
       PulvoDocument(R"({"humanize": 101, "drift": -1})"),
       {{s + ".humanize", "humanize must be between 0 and 100."},
        {s + ".drift", "drift must be between 0 and 100."}}},
      {"empty sequence",
       PulvoDocument(R"({"sequence": []})"),
       {{s + ".sequence", "Sequence must contain 1 to 16 full pattern objects."}}},
      {"missing sequence",
       PulvoDocument(R"({"sequence": "<absent>"})"),
       {{s + ".sequence", "Sequence must contain 1 to 16 full pattern objects."}}},
      {"17 patterns, each still validated",
       Document(Sections(std::move(long_chain))),
       {{s + ".sequence", "Sequence must contain 1 to 16 full pattern objects."},
        {s + ".sequence[16].name", "Pattern name is required."}}},
  };
  // The whole list must match in order; a valid document must give an empty list.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Problems(c.document), c.problems);
  }
}

// Each case puts one pattern into a one-section document and expects exactly the listed problems,
// in order. Rows are reported by lane, BD before SN even where SN is written first. For one lane,
// the lane-name, missing-row and count problems come before per-chance problems. Chances must be
// multiples of 5 from 0 to 100, so 7, 105 and -5 fail while 0 and 100 pass.
TEST(PulvoValidation, Patterns) {
  const std::string q = kQ;
  const std::string p = q + ".probabilities.";
  const std::string bd16 = R"("BD": "x...x...x...x...")";
  // Sixteen chances of 100, a full and valid probabilities list.
  const std::string hundreds = "[100,100,100,100,100,100,100,100,100,100,100,100,100,100,100,100]";
  const struct {
    std::string name;
    std::string pattern;
    std::vector<ValidationError> problems;
  } cases[] = {
      {"blank pattern name",
       R"({"name": " ", "instruments": {)" + bd16 + "}}",
       {{q + ".name", "Pattern name is required."}}},
      {"padded pattern name is fine", R"({"name": " B ", "instruments": {)" + bd16 + "}}", {}},
      {"long pattern name",
       R"({"name": ")" + std::string(257, 'p') + R"(", "instruments": {)" + bd16 + "}}",
       {{q + ".name", "Pattern name must be 256 bytes or fewer."}}},
      {"no instruments",
       R"({"name": "B"})",
       {{q + ".instruments", "At least one instrument row is required."}}},
      {"empty instruments",
       R"({"name": "B", "instruments": {}})",
       {{q + ".instruments", "At least one instrument row is required."}}},
      {"unknown lane",
       R"({"name": "B", "instruments": {"bd": "x..............."}})",
       {{q + ".instruments.bd", "Instrument must be one of BD, SN, D1, D2, CH, or OH."}}},
      {"short rows report their counts",
       R"({"name": "B", "instruments": {"SN": "x...", "BD": "x...x...x...x.."}})",
       {{q + ".instruments.BD", "Pattern row contains 15 step tokens; exactly 16 are required."},
        {q + ".instruments.SN", "Pattern row contains 4 step tokens; exactly 16 are required."}}},
      {"grammar error at the lane",
       R"({"name": "B", "instruments": {"OH": "x..[]..........."}})",
       {{q + ".instruments.OH", "Ratchet group cannot be empty"}}},
      {"probabilities of every lane",
       R"({"name": "B", "instruments": {)" + bd16 + R"(}, "probabilities": {"BD": )" + hundreds +
           "}}",
       {}},
      {"empty probabilities",
       R"({"name": "B", "instruments": {)" + bd16 + R"(}, "probabilities": {}})",
       {}},
      {"fifteen probabilities",
       R"({"name": "B", "instruments": {)" + bd16 +
           R"(}, "probabilities": {"BD": [0,5,10,15,20,25,30,35,40,45,50,55,60,65,70]}})",
       {{p + "BD", "Exactly 16 probabilities are required."}}},
      {"bad chances",
       R"({"name": "B", "instruments": {)" + bd16 +
           R"(}, "probabilities": {"BD": [7,105,-5,100,100,100,100,100,100,100,100,100,100,100,100,0]}})",
       {{p + "BD[0]", "Chance must be an integer from 0 to 100 in steps of 5."},
        {p + "BD[1]", "Chance must be an integer from 0 to 100 in steps of 5."},
        {p + "BD[2]", "Chance must be an integer from 0 to 100 in steps of 5."}}},
      {"lane without a row",
       R"({"name": "B", "instruments": {)" + bd16 + R"(}, "probabilities": {"SN": )" + hundreds +
           "}}",
       {{p + "SN", "Probabilities require an existing instrument row."}}},
      {"each lane's checks together",
       R"({"name": "B", "instruments": {)" + bd16 +
           R"(}, "probabilities": {"XX": [3], "BD": [1]}})",
       {{p + "BD", "Exactly 16 probabilities are required."},
        {p + "BD[0]", "Chance must be an integer from 0 to 100 in steps of 5."},
        {p + "XX", "Instrument must be one of BD, SN, D1, D2, CH, or OH."},
        {p + "XX", "Probabilities require an existing instrument row."},
        {p + "XX", "Exactly 16 probabilities are required."},
        {p + "XX[0]", "Chance must be an integer from 0 to 100 in steps of 5."}}},
  };
  // Each pattern is wrapped in the section and document fixtures, so every path begins with kQ.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Problems(Document(Sections(SectionWithPattern(c.pattern)))), c.problems);
  }
}

// Document-level checks: playback mode values, the section count, the active index, and the two
// required keys.
TEST(PulvoValidation, DocumentFields) {
  std::vector<json::Value> many;
  // 33 sections, one more than the 32 allowed. The last one has speed 9, to show that sections
  // past the limit are still validated.
  for (int i = 0; i < 33; ++i) many.push_back(PulvoSectionJSON());
  many[32] = PulvoSectionJSON(R"({"speed": 9})");
  const struct {
    std::string name;
    std::string document;
    std::vector<ValidationError> problems;
  } cases[] = {
      {"bad playback mode",
       PulvoDocument("{}", R"({"sectionPlaybackMode": "x"})"),
       {{"pulvo.sectionPlaybackMode",
         "Section playback mode must be loopSection or advanceSections."}}},
      {"absent playback mode", PulvoDocument("{}", R"({"sectionPlaybackMode": "<absent>"})"), {}},
      {"no sections", Document({}), {{"pulvo.sections", "Pulvo must contain 1 to 32 sections."}}},
      {"33 sections",
       Document(std::move(many)),
       {{"pulvo.sections", "Pulvo must contain 1 to 32 sections."},
        {"pulvo.sections[32].speed", "Speed must be between 0 and 4."}}},
      {"active index outside",
       PulvoDocument("{}", R"({"activeSectionIndex": 1})"),
       {{"pulvo.activeSectionIndex", "Active section index is outside the section array."}}},
      {"required keys",
       R"({"sectionPlaybackMode": "loopSection"})",
       {{"pulvo.activeSectionIndex", "Field is required."},
        {"pulvo.sections", "Field is required."},
        {"pulvo.sections", "Pulvo must contain 1 to 32 sections."}}},
  };
  // Without sections, "required keys" reports both the missing-field problem and the section-count
  // problem at the same path.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Problems(c.document), c.problems);
  }
}

// Type mismatches in probabilities end decoding. No normalized text is produced, and there is a
// single problem at path "pulvo" carrying the schema prefix. Null values get short "must be"
// messages. Other mismatches carry the JSON decoder's message with the field path from
// sections[0]. When BD is null and SN is a number, the message is about SN's number.
TEST(PulvoProbabilitiesDecoding, FailuresEndDecoding) {
  const std::string schema = "JSON does not match the supported schema: ";
  const std::string bd16 = R"("BD": "x...x...x...x...")";
  const struct {
    std::string name;
    std::string probabilities;
    std::string message;
  } cases[] = {
      {"null", "null", schema + "probabilities must be an instrument object"},
      {"null lane", R"({"BD": null})", schema + "probabilities.BD must be an array"},
      {"null element", R"({"BD": [100, null]})", schema + "probabilities.BD[1] must be an integer"},
      {"not an object", R"("all")",
       schema + "json: cannot unmarshal string into field "
                "sections[0].sequence[0].probabilities of type object"},
      {"lane not a list, found before a null lane", R"({"BD": null, "SN": 5})",
       schema + "json: cannot unmarshal number 5 into field "
                "sections[0].sequence[0].probabilities.SN of type array"},
      {"fraction", R"({"BD": [50.5]})",
       schema + "json: cannot unmarshal number 50.5 into field "
                "sections[0].sequence[0].probabilities.BD[0] of type int64"},
      {"exponent", R"({"BD": [1e2]})",
       schema + "json: cannot unmarshal number 1e2 into field "
                "sections[0].sequence[0].probabilities.BD[0] of type int64"},
      {"text", R"({"BD": ["50"]})",
       schema + "json: cannot unmarshal string into field "
                "sections[0].sequence[0].probabilities.BD[0] of type int64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string doc =
        Document(Sections(SectionWithPattern(R"({"name": "B", "instruments": {)" + bd16 +
                                             R"(}, "probabilities": )" + c.probabilities + "}")));
    // Goes through the registry directly, because the normalized text must be checked as well as
    // the errors.
    ProjectValidation v =
        NewAdapterRegistry().Validate("Pulvo", ReadInputText(doc), Wanted::kNormalized);
    // A decoding failure must leave no normalized text, not just add an error.
    EXPECT_FALSE(v.normalized.has_value());
    // Exactly one problem: the decoding message replaces any rule checks on the pattern.
    EXPECT_THAT(v.errors, ElementsAre(ValidationError{"pulvo", c.message}));
  }
}

// Reads the whole file as bytes. A missing file gives an empty string, which the golden test
// asserts against.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The normalized output must equal the stored file, and normalizing that output again must give
// the same text.
TEST(PulvoNormalization, Golden) {
  const std::string input = ReadFile(TERVAK_TESTDATA "/pulvo_input.json");
  std::string expected = ReadFile(TERVAK_TESTDATA "/pulvo_normalized.json");
  ASSERT_FALSE(input.empty());
  ASSERT_FALSE(expected.empty());
  // The stored file may end in a newline that the normalized text does not have.
  if (expected.back() == '\n') expected.pop_back();
  ProjectValidation v =
      NewAdapterRegistry().Validate("Pulvo", ReadInputText(input), Wanted::kNormalized);
  EXPECT_THAT(v.errors, IsEmpty());
  ASSERT_TRUE(v.normalized);
  EXPECT_EQ(*v.normalized, expected);
  // A second pass over the normalized text must leave it unchanged.
  ProjectValidation again =
      NewAdapterRegistry().Validate("Pulvo", ReadInputText(*v.normalized), Wanted::kNormalized);
  EXPECT_EQ(again.normalized, v.normalized);
}

// Only the normalized text is checked, although this document would fail validation. A null
// repeatCount is left out. Missing names become "", and missing speed, humanize, drift and chaos
// become 0. The playback mode becomes loopSection. An instruments value of null stays null and {}
// stays {}, and a missing sequence is written as null.
TEST(PulvoNormalization, AbsentMembers) {
  ProjectValidation v = NewAdapterRegistry().Validate(
      "Pulvo",
      ReadInputText(
          R"({"activeSectionIndex": 0, "sections": [{"repeatCount": null, "sequence": [{"instruments": null}, {"instruments": {}}]}, {}]})"),
      Wanted::kNormalized);
  ASSERT_TRUE(v.normalized);
  EXPECT_EQ(*v.normalized,
            R"({"activeSectionIndex":0,"sectionPlaybackMode":"loopSection","sections":[)"
            R"({"name":"","speed":0,"humanize":0,"drift":0,"chaos":0,"sequence":[)"
            R"({"name":"","instruments":null},{"name":"","instruments":{}}]},)"
            R"({"name":"","speed":0,"humanize":0,"drift":0,"chaos":0,"sequence":null}]})");
}

// Lanes are written in byte order of their names, each once: rows of a
// repeated instruments key (in any case) merge, a later row winning, while
// repeated probabilities replace the earlier ones; null empties the rows.
TEST(PulvoNormalization, LanesInByteOrderOnce) {
  // Cases are listed with input and expected output. In "repeated instruments merge", OH=a, SN=b
  // and BD=c are followed by BD=d, so BD ends as d. Byte order puts "B" before "BD", both before
  // "a", and "é", whose UTF-8 bytes are above any ASCII letter, last.
  const struct {
    std::string name;
    std::string pattern;
    std::string want;
  } cases[] = {
      {"sorted",
       R"({"name":"P","instruments":{"SN":"x","BD":"y","CH":"z"},)"
       R"("probabilities":{"SN":[5],"BD":[0],"CH":[10]}})",
       R"({"name":"P","instruments":{"BD":"y","CH":"z","SN":"x"},)"
       R"("probabilities":{"BD":[0],"CH":[10],"SN":[5]}})"},
      {"repeated instruments merge",
       R"({"name":"P","instruments":{"OH":"a"},"Instruments":{"SN":"b","BD":"c"},)"
       R"("INSTRUMENTS":{"BD":"d"}})",
       R"({"name":"P","instruments":{"BD":"d","OH":"a","SN":"b"}})"},
      {"byte order, not letter order",
       R"({"name":"P","instruments":{"a":"1","B":"2","\u00e9":"3","BD":"4"},)"
       R"("probabilities":{"a":[1],"B":[2],"\u00e9":[3]}})",
       R"({"name":"P","instruments":{"B":"2","BD":"4","a":"1","é":"3"},)"
       R"("probabilities":{"B":[2],"a":[1],"é":[3]}})"},
      {"repeated probabilities replace",
       R"({"name":"P","instruments":{"BD":"x"},"probabilities":{"OH":[5]},)"
       R"("Probabilities":{"SN":[10],"CH":[0]}})",
       R"({"name":"P","instruments":{"BD":"x"},"probabilities":{"CH":[0],"SN":[10]}})"},
      {"null in between",
       R"({"name":"P","instruments":{"BD":"x"},"instruments":null,"Instruments":{"SN":"y"}})",
       R"({"name":"P","instruments":{"SN":"y"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A one-section document whose sequence holds only the case's pattern, left unclosed so the
    // pattern and closing brackets can be appended.
    const std::string head = R"({"activeSectionIndex":0,"sections":[{"name":"S","sequence":[)";
    ProjectValidation v = NewAdapterRegistry().Validate(
        "Pulvo", ReadInputText(head + c.pattern + "]}]}"), Wanted::kNormalized);
    ASSERT_TRUE(v.normalized);
    const std::string& n = *v.normalized;
    // Closing brackets of the sequence, the section, the sections array and the document. They are
    // cut off so that only the pattern's text is compared.
    const std::string_view tail = "]}]}";
    const size_t at = n.find("\"sequence\":[");
    ASSERT_NE(at, std::string::npos) << n;
    ASSERT_TRUE(n.ends_with(tail)) << n;
    // Start of the pattern: just past the first "sequence":[ in the normalized text.
    const size_t from = at + std::string_view("\"sequence\":[").size();
    EXPECT_EQ(n.substr(from, n.size() - tail.size() - from), c.want);
  }
}

// A whole document around one Section, written out so that keys can
// repeat: `section` holds the Section's members before its sequence, and
// `pattern` the one Pattern.
std::string OnePatternDocument(std::string_view section, std::string_view pattern) {
  // `section` is pasted just before "sequence", so it must end with a comma and space, or be
  // empty.
  return std::string(R"({"activeSectionIndex": 0, "sectionPlaybackMode": "loopSection", )"
                     R"("sections": [{)") +
         std::string(section) + R"("sequence": [)" + std::string(pattern) + "]}]}";
}

// Ends with a comma and space, as OnePatternDocument requires. The values are in range, so these
// members add no problems of their own.
const char kSectionMembers[] =
    R"("name": "S", "speed": 1, "humanize": 2, "drift": 3, "chaos": 4, )";
// Two rows without a trailing comma. The SN row is shorter than 16 steps, which matters only where
// validation runs.
const char kRows[] = R"("instruments": {"BD": "x...x...x...x...", "SN": "[xx]..."})";

// Every object's members in the opposite order, all the way down.
void ReverseMembers(json::Value& v) {
  // Arrays keep their element order, and only object members are reversed, at every depth.
  // Repeated keys keep their relative order reversed too.
  if (v.is_array()) {
    for (json::Value& item : v.items()) ReverseMembers(item);
  } else if (v.is_object()) {
    std::vector<json::Member>& members = v.members();
    std::reverse(members.begin(), members.end());
    for (json::Member& m : members) ReverseMembers(m.value);
  }
}

// The quick reading takes a document only where the record decoder reads
// it without an error, and then gives the record the decoder gives in any
// member order; it must take the usual documents, or they go the slow way.
TEST(PulvoQuickDecoding, AgreesWithTheRecordDecoder) {
  // Each case states whether the quick reading should take the document. Keys in another letter
  // case, unknown keys, fractions, exponents, integers outside int64 and type mismatches send a
  // document the slow way. Nulls for members, sections, patterns and rows are taken. Nulls inside
  // probabilities are not taken, and the record decoder fails on them.
  const std::string p = R"({"name": "P", )";
  const struct {
    std::string name;
    std::string document;
    bool taken;
  } cases[] = {
      {"usual document", PulvoDocument(), true},
      {"every member",
       OnePatternDocument(std::string(R"("repeatCount": 2, )") + kSectionMembers,
                          R"({"repeatCount": 3, "name": "P", )" + std::string(kRows) +
                              R"(, "probabilities": {"SN": [5, 10], "BD": [100]}})"),
       true},
      {"null members are left as they are",
       R"({"activeSectionIndex": null, "sectionPlaybackMode": null, "sections": [)"
       R"({"repeatCount": null, "name": null, "speed": null, "humanize": null, "drift": null,)"
       R"( "chaos": null, "sequence": [{"repeatCount": null, "name": null, "instruments": null}]},)"
       R"( {"sequence": null}]})",
       true},
      {"null sections and patterns",
       R"({"activeSectionIndex": 0, "sections": [null, {"name": "S", "sequence": [null, {}]}]})",
       true},
      {"no sections", R"({"activeSectionIndex": 0, "sections": null})", true},
      {"null row, empty lanes",
       OnePatternDocument(
           kSectionMembers,
           p + R"("instruments": {"BD": null, "SN": ""}, "probabilities": {"BD": []}})"),
       true},
      {"empty rows and chances",
       OnePatternDocument(kSectionMembers, p + R"("instruments": {}, "probabilities": {}})"), true},
      {"lanes differing in case only",
       OnePatternDocument(kSectionMembers,
                          p + R"("instruments": {"bd": "x", "BD": "y", "Bd": "z"}, )"
                              R"("probabilities": {"bd": [5], "BD": [10]}})"),
       true},
      {"integers at their limits",
       OnePatternDocument(
           R"("name": "S", "speed": -0, "humanize": 123456789012345678, )"
           R"("drift": -123456789012345678, "chaos": 9223372036854775807, )"
           R"("repeatCount": -9223372036854775808, )",
           p + std::string(kRows) + R"(, "probabilities": {"BD": [1234567890123456789, -5]}})"),
       true},
      {"key in another letter case",
       OnePatternDocument(R"("Name": "S", "speed": 1, )", p + kRows + "}"), false},
      {"two spellings of a key",
       OnePatternDocument(kSectionMembers, p + kRows + R"(, "Instruments": {"OH": "x"}})"), false},
      // The reader keeps the last of each exact duplicate key.
      {"key twice", OnePatternDocument(kSectionMembers, p + R"("name": "Q", )" + kRows + "}"),
       true},
      {"unknown key", OnePatternDocument(kSectionMembers, p + R"("tempo": 1, )" + kRows + "}"),
       false},
      {"row twice",
       OnePatternDocument(kSectionMembers, p + R"("instruments": {"BD": "x", "BD": "y"}})"), true},
      {"chances twice",
       OnePatternDocument(kSectionMembers,
                          p + kRows + R"(, "probabilities": {"BD": [5], "BD": [10]}})"),
       true},
      {"fraction", OnePatternDocument(R"("name": "S", "speed": 1.0, )", p + kRows + "}"), false},
      {"exponent", OnePatternDocument(R"("name": "S", "drift": 1e1, )", p + kRows + "}"), false},
      {"beyond int64",
       OnePatternDocument(R"("name": "S", "chaos": 9223372036854775808, )", p + kRows + "}"),
       false},
      {"below int64",
       OnePatternDocument(kSectionMembers,
                          p + kRows + R"(, "probabilities": {"BD": [-9223372036854775809]}})"),
       false},
      {"text for a number",
       OnePatternDocument(kSectionMembers, R"({"repeatCount": "2", "name": "P"})"), false},
      {"number for a text", OnePatternDocument(R"("name": 7, )", p + kRows + "}"), false},
      {"row not a text", OnePatternDocument(kSectionMembers, p + R"("instruments": {"BD": 1}})"),
       false},
      {"rows not an object", OnePatternDocument(kSectionMembers, p + R"("instruments": []})"),
       false},
      {"null chances", OnePatternDocument(kSectionMembers, p + R"("probabilities": null})"), false},
      {"null lane of chances",
       OnePatternDocument(kSectionMembers, p + R"("probabilities": {"BD": null}})"), false},
      {"null chance",
       OnePatternDocument(kSectionMembers, p + R"("probabilities": {"BD": [5, null]}})"), false},
      {"chances not a list",
       OnePatternDocument(kSectionMembers, p + R"("probabilities": {"BD": {}}})"), false},
      {"pattern not an object", OnePatternDocument(kSectionMembers, "3"), false},
      {"sequence not a list",
       R"({"activeSectionIndex": 0, "sections": [{"name": "S", "sequence": {}}]})", false},
      {"sections not a list", R"({"activeSectionIndex": 0, "sections": "all"})", false},
      {"section not an object", R"({"activeSectionIndex": 0, "sections": [[]]})", false},
      {"playback mode not a text", R"({"activeSectionIndex": 0, "sectionPlaybackMode": true})",
       false},
  };
  // Strict decoding is the mode the quick reading is compared with.
  json::DecodeOptions strict;
  strict.strict = true;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<json::Value> parsed = json::Parse(c.document);
    ASSERT_TRUE(parsed.ok()) << c.document;
    // Three member orders: as parsed, sorted by CanonicalizeTree, and reversed. The result of the
    // quick reading must not depend on the order.
    for (int order = 0; order < 3; ++order) {
      SCOPED_TRACE(order == 0 ? "as written" : order == 1 ? "sorted" : "reversed");
      // Clone gives each order a fresh tree, so sorting and reversing never build on each other.
      json::Value tree = parsed->Clone();
      if (order == 1) CanonicalizeTree(tree);
      if (order == 2) ReverseMembers(tree);
      PulvoProject general;
      // The general field decoder is the reference. Its status decides what the quick reading may
      // do.
      const base::Status st = DecodePulvoProjectFields(tree, strict, "", &general);
      PulvoProject quickly;
      const bool taken = DecodePulvoProjectQuickly(tree, &quickly);
      EXPECT_EQ(taken, c.taken);
      // The quick reading must never take a document that the record decoder rejects.
      if (!st.ok()) {
        EXPECT_FALSE(taken) << st.error().text();
      }
      // When both decoders take the document, their records must encode to the same text.
      if (taken && st.ok()) {
        EXPECT_EQ(EncodePulvoProject(quickly), EncodePulvoProject(general));
      }
      // Through the record type's own decoding, either way.
      PulvoProject decoded;
      // json::Decode of the record type must succeed exactly when the field decoder does and give
      // the same record. When both fail, the error texts must match.
      const base::Status through = json::Decode(tree, &decoded, strict);
      EXPECT_EQ(through.ok(), st.ok());
      if (st.ok()) {
        EXPECT_EQ(EncodePulvoProject(decoded), EncodePulvoProject(general));
      } else if (!through.ok()) {
        EXPECT_EQ(through.error().text(), st.error().text());
      }
    }
  }
}

// A tree built in code may hold a key twice, which the reader never gives:
// the quick reading leaves it to the record decoder, where the later wins.
TEST(PulvoQuickDecoding, LeavesRepeatedKeysToTheRecordDecoder) {
  // Append adds a second member under a key the object already has: the pattern's "name", or the
  // "BD" lane of its instruments.
  auto tree = [](bool repeat_field) {
    json::Value doc = *json::Parse(PulvoDocument());
    json::Value& pattern = doc.Find("sections")->items()[0].Find("sequence")->items()[0];
    if (repeat_field) {
      pattern.Append("name", "Later");
    } else {
      pattern.Find("instruments")->Append("BD", "xxxx");
    }
    return doc;
  };
  json::DecodeOptions strict;
  strict.strict = true;
  for (bool repeat_field : {true, false}) {
    SCOPED_TRACE(repeat_field ? "field" : "lane");
    const json::Value doc = tree(repeat_field);
    PulvoProject quickly;
    // The quick reading must decline a tree with a repeated key.
    EXPECT_FALSE(DecodePulvoProjectQuickly(doc, &quickly));
    PulvoProject decoded;
    // The record decoder accepts the same tree and keeps the value appended later.
    ASSERT_TRUE(json::Decode(doc, &decoded, strict).ok());
    const PulvoPattern& p = (*(*decoded.sections)[0].sequence)[0];
    if (repeat_field) {
      EXPECT_EQ(p.name, "Later");
    } else {
      EXPECT_EQ(*p.instruments->Find("BD"), "xxxx");
    }
  }
}

// What the whole record decoder gives: the strict steps on the tree as it
// is, the record's rules and its normalized text.
ProjectValidation RecordVerdict(const json::Value& tree, size_t size) {
  // The reference outcome: strict tree decoding with the two required keys and errors reported at
  // "pulvo". If decoding succeeds, the playback mode is defaulted, the rules are run and the
  // record is encoded. `size` is the length of the canonical text that goes with the tree.
  ProjectValidation out;
  const Report report = [&out](std::string_view path, std::string_view message) {
    out.errors.push_back({std::string(path), std::string(message)});
  };
  PulvoProject project;
  const bool decoded = DecodeStrictProjectTreeWith(
      tree, size, {"activeSectionIndex", "sections"},
      [&](const json::Value& v, const json::DecodeOptions& o) {
        return DecodePulvoProjectFields(v, o, "", &project);
      },
      report, "pulvo");
  if (decoded) {
    // An empty playback mode becomes loopSection before validation and encoding. This matches the
    // normalized output in AbsentMembers.
    if (project.section_playback_mode.empty()) project.section_playback_mode = "loopSection";
    ValidatePulvoProject(project, report);
    out.normalized = EncodePulvoProject(project);
  }
  // ok means the verdict has no problems of any kind, decoding or rule.
  out.ok = out.errors.empty();
  return out;
}

// Chances are written as integers, each once, in lane order.
TEST(PulvoNormalization, ChancesOfEveryWidth) {
  // SN gets 40 pairs of int64 minimum and 7, then 5, which is 81 chances. Out-of-range and
  // non-multiple chances are written back unchanged. Lanes come out as BD, CH, SN, and the empty
  // CH list is kept.
  std::string sn_in, sn_out;
  for (int i = 0; i < 40; ++i) {
    sn_in += "-9223372036854775808, 7, ";
    sn_out += "-9223372036854775808,7,";
  }
  const std::string doc = OnePatternDocument(
      kSectionMembers,
      std::string(R"({"name": "P", )") + kRows + R"(, "probabilities": {"SN": [)" + sn_in +
          R"(5], "BD": [0, 9, 10, 99, 100, 101, -1, -10, 9223372036854775807], "CH": []}})");
  ProjectValidation v =
      NewAdapterRegistry().Validate("Pulvo", ReadInputText(doc), Wanted::kNormalized);
  ASSERT_TRUE(v.normalized);
  EXPECT_THAT(*v.normalized,
              ::testing::HasSubstr(R"("probabilities":{"BD":[0,9,10,99,100,101,-1,-10,)"
                                   R"(9223372036854775807],"CH":[],"SN":[)" +
                                   sn_out + "5]}}"));
}

// Every route, the text, the sorted tree and the tree left in the member
// order it came in, gives the problems, in their order, and the normalized
// text that the whole record decoder gives for the canonical bytes (the
// text route for the text as it is), also where member order decides the
// outcome, where problems of the document and of several Sections mix, and
// where each Section has other members, Patterns and lanes than the last.
TEST(PulvoUnsortedTree, SameVerdictAsTheSortedTree) {
  const std::string p = R"({"name": "P", )";
  std::string many = R"({"sectionPlaybackMode": "x", "activeSectionIndex": 40, "sections": [)";
  // 34 sections, which is over the limit of 32. Indices 4, 13, 22 and 31 (i % 9 == 4) are bad
  // sections named Init with speed 5 and an empty sequence. Together with mode "x" and index 40,
  // document problems and section problems mix.
  for (int i = 0; i < 34; ++i) {
    if (i > 0) many += ',';
    many += i % 9 == 4 ? R"({"name": "Init", "speed": 5, "sequence": []})"
                       : fixtures::Text(PulvoSectionJSON());
  }
  many += "]}";
  const struct {
    std::string name;
    std::string document;
  } cases[] = {
      {"valid", PulvoDocument()},
      {"problems in several places",
       OnePatternDocument(
           R"("name": " S", "speed": 9, "chaos": -1, )",
           R"({"repeatCount": 0, "name": "", "instruments": {"XX": "x", "BD": "x?"}, )"
           R"("probabilities": {"SN": [7], "XX": [5]}})")},
      {"problems of the document and of many Sections", many},
      {"chances of every width",
       OnePatternDocument(
           kSectionMembers, p + kRows +
                                R"(, "probabilities": {"BD": [0, 9, 10, 99, 100, 101, -1, )" +
                                R"(-10, 9223372036854775807], "SN": [)" +
                                [] {
                                  // Forty pairs of int64 minimum and 7. With the closing 5, SN
                                  // gets 81 chances.
                                  std::string many;
                                  for (int i = 0; i < 40; ++i) many += "-9223372036854775808, 7, ";
                                  return many;
                                }() +
                                "5]}}")},
      {"Sections unlike the one before each",
       R"({"activeSectionIndex": 0, "sections": [)"
       R"({"name": "A", "repeatCount": 3, "speed": 2, "chaos": 7, "sequence": [)"
       R"({"name": "P", "repeatCount": 2, "instruments": {"BD": "x", "CH": "x", "SN": "x"},)"
       R"( "probabilities": {"BD": [5, 10], "CH": [15], "SN": [20, 25, 30]}},)"
       R"({"name": "Q", "instruments": {"BD": "x", "CH": "x", "SN": "x"},)"
       R"( "probabilities": {"BD": [35], "CH": [5], "SN": [0]}}]},)"
       R"({"sequence": [{"repeatCount": 9, "instruments": {"SN": "x..", "BD": "..x"},)"
       R"( "probabilities": {"BD": [45, 50], "D1": [40]}}]},)"
       R"({"name": "C", "sequence": [{"name": "R"}, null]},)"
       R"({"name": "D", "humanize": 3}, null,)"
       R"({"name": "E", "sequence": [null, {"name": "S", "instruments": {"BD": "x"},)"
       R"( "probabilities": {"SN": [60, 65], "BD": [55]}}]}]})"},
      {"no sections", R"({"activeSectionIndex": 0, "sections": null, "sectionPlaybackMode": ""})"},
      {"absent members written out",
       R"({"activeSectionIndex": 0, "sections": [{"sequence": [{"instruments": null}, {}]}, {}]})"},
      {"the spelling last in byte order wins",
       OnePatternDocument(R"("name": "S", "NAME": "Init", )", p + kRows + "}")},
      {"rows of two spellings merge",
       OnePatternDocument(
           kSectionMembers,
           p + R"("instruments": {"SN": "x"}, "INSTRUMENTS": {"BD": "y", "SN": "z"}})")},
      {"a later duplicate wins",
       OnePatternDocument(R"("name": "S", "speed": 1, "speed": 7, )", p + kRows + "}")},
      {"the first unknown key in byte order is named",
       OnePatternDocument(kSectionMembers, p + R"("zeta": 1, "alpha": 2, )" + kRows + "}")},
      {"the first mismatch in byte order is named",
       OnePatternDocument(R"("speed": "fast", "chaos": "x", "name": "S", )", p + kRows + "}")},
      {"a bad lane of chances before a null one",
       OnePatternDocument(kSectionMembers,
                          p + kRows + R"(, "probabilities": {"SN": null, "BD": 5}})")},
      {"a bad Section after problems in others",
       R"({"activeSectionIndex": 0, "sections": [{"name": " A", "sequence": []}, {"speed": "x"}]})"},
      {"required keys missing", R"({"sections": [], "sectionPlaybackMode": "advanceSections"})"},
  };
  const AdapterRegistry registry = NewAdapterRegistry();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The parsed tree keeps the member order of the text.
    json::Value as_written = *json::Parse(c.document);
    json::Value canonical_tree = as_written.Clone();
    CanonicalizeTree(canonical_tree);
    const std::string canonical = *EncodeCanonicalTree(canonical_tree);
    // The expected verdict comes from the sorted tree and the length of its canonical text.
    const ProjectValidation want = RecordVerdict(canonical_tree, canonical.size());
    // In verdict-only mode no normalized text may be produced.
    auto expect_same = [&want](const ProjectValidation& got, bool normalize) {
      EXPECT_EQ(got.errors, want.errors);
      EXPECT_EQ(got.ok, want.ok);
      if (normalize) {
        EXPECT_EQ(got.normalized, want.normalized);
      } else {
        EXPECT_FALSE(got.normalized.has_value());
      }
    };
    {
      SCOPED_TRACE("text");
      // The canonical text must give the same verdict as its own tree.
      expect_same(registry.Validate("Pulvo", ReadInputText(canonical), Wanted::kNormalized), true);
      const ProjectValidation as_is =
          registry.Validate("Pulvo", ReadInputText(c.document), Wanted::kNormalized);
      // The text as written is compared with the reference applied to the unsorted tree and the
      // raw length. Where member order decides the outcome, this can differ from the canonical
      // verdict.
      const ProjectValidation want_as_is = RecordVerdict(as_written, c.document.size());
      EXPECT_EQ(as_is.errors, want_as_is.errors);
      EXPECT_EQ(as_is.normalized, want_as_is.normalized);
    }
    for (bool normalize : {false, true}) {
      SCOPED_TRACE(normalize ? "normalized" : "verdict only");
      if (normalize) {
        // A sorted tree lent with its canonical text, as a stored file is
        // checked.
        ProjectValidation lent;
        // A sorted tree handed in with its canonical text and size, as a stored file is checked,
        // through the adapter's Check rather than the registry.
        json::Value sorted = canonical_tree.Clone();
        InputDocument input;
        input.tree = std::move(sorted);
        input.canonical_size = canonical.size();
        input.text = canonical;
        // Check reports problems through the callback and returns the normalized text.
        lent.normalized =
            (*registry.Adapter("Pulvo"))
                ->Check(input, Wanted::kNormalized,
                        [&lent](std::string_view path, std::string_view message) {
                          lent.errors.push_back({std::string(path), std::string(message)});
                        });
        lent.ok = lent.errors.empty();
        expect_same(lent, normalize);
      }
      // ReadInputTree takes the tree in its written order and must compute the same canonical size
      // as the canonical text. The registry must then give the canonical verdict in both modes.
      base::Result<InputDocument> input = ReadInputTree(*json::Parse(c.document));
      ASSERT_TRUE(input.ok());
      ASSERT_EQ(input->canonical_size, canonical.size());
      expect_same(registry.Validate("Pulvo", std::move(*input),
                                    normalize ? Wanted::kNormalized : Wanted::kVerdict),
                  normalize);
    }
  }
}

}  // namespace
}  // namespace tervak::projects
