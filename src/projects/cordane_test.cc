/*
 * Tests for Cordane documents. Table cases pin the exact error texts of the chord token, chord
 * symbol and scale grammars, and the bar counts of progressions. Randomized rounds check that
 * counting a whole progression gives the same tokens, errors and total as splitting it with
 * base::Fields and validating each token alone. Whole documents go through the adapter registry,
 * and their ordered path and message pairs are compared. Golden cases check that normalization
 * writes the record back in its own key order, that a second pass gives the same bytes, and that
 * documents with problems still get normalized output.
 */
#include "projects/cordane.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>
#include <utility>

#include "base/strings.h"
#include "base/testing/matchers.h"
#include "projects/document_fixtures.h"
#include "projects/registry.h"
#include "projects/vocabulary.h"

namespace tervak::projects {
namespace {

using base::testing::HasErrorText;
using base::testing::IsOk;
using base::testing::IsOkAndHolds;
using fixtures::CordaneDocument;
using fixtures::CordaneSectionJSON;
using fixtures::Document;
using fixtures::Sections;
using ::testing::DoubleEq;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Runs a document text through the registry's "Cordane" adapter, asking for normalized output, and
// keeps only the errors. Each validation case compares the whole ordered list of path and message
// pairs, so an expected empty list passes only when nothing at all is reported.
std::vector<ValidationError> Problems(const std::string& document) {
  return NewAdapterRegistry()
      .Validate("Cordane", ReadInputText(document), Wanted::kNormalized)
      .errors;
}

// One row of the token table. `bars` is compared only when `error` is empty. `error` is the
// complete message, quoted token included, and must match exactly.
struct TokenCase {
  std::string name;
  std::string token;
  double bars;        // when error is empty
  std::string error;  // the whole message
};

// The duration after ":" accepts signs, a leading or trailing dot, exponents, and hexadecimal
// floats that carry a binary exponent. Zero, negatives, infinities, NaN, overflow such as 1e400
// and underflow to zero are all "invalid duration". A nonzero subnormal such as 1e-310 parses but
// fails the 1/16 minimum. "H:0" shows that the duration is judged before the symbol. "Rm" shows
// that only a bare "R" or "r" is a rest; otherwise the R is read as a root and fails.
TEST(CordaneChordToken, Grammar) {
  const TokenCase cases[] = {
      {"plain chord is one bar", "C", 1, ""},
      {"half bar", "C:0.5", 0.5, ""},
      {"sixteenth passes", "C:0.0625", 0.0625, ""},
      {"just under a sixteenth", "C:0.06", 0,
       R"(Chord token "C:0.06" is shorter than the minimum duration of 0.0625 bar (1/16))"},
      {"fraction text", "C:1/4", 0, R"(Chord token "C:1/4" has an invalid duration)"},
      {"two separators", "C:1:2", 0,
       R"(Chord token "C:1:2" contains more than one duration separator)"},
      {"two separators, nothing between", "C::", 0,
       R"(Chord token "C::" contains more than one duration separator)"},
      {"colon at the end", "C:", 0, R"(Chord token "C:" has no duration after ':')"},
      {"zero", "C:0", 0, R"(Chord token "C:0" has an invalid duration)"},
      {"negative", "C:-1", 0, R"(Chord token "C:-1" has an invalid duration)"},
      {"infinity", "C:inf", 0, R"(Chord token "C:inf" has an invalid duration)"},
      {"not a number", "C:NaN", 0, R"(Chord token "C:NaN" has an invalid duration)"},
      {"beyond double range", "C:1e400", 0, R"(Chord token "C:1e400" has an invalid duration)"},
      {"far beyond integers is still a duration", "C:1e300", 1e300, ""},
      {"underflow to zero", "C:1e-400", 0, R"(Chord token "C:1e-400" has an invalid duration)"},
      {"subnormal is too short", "C:1e-310", 0,
       R"(Chord token "C:1e-310" is shorter than the minimum duration of 0.0625 bar (1/16))"},
      {"hexadecimal float", "C:0x1p-2", 0.25, ""},
      {"hexadecimal needs an exponent", "C:0x10", 0,
       R"(Chord token "C:0x10" has an invalid duration)"},
      {"leading dot", "C:.5", 0.5, ""},
      {"trailing dot", "C:2.", 2, ""},
      {"plus sign", "C:+2", 2, ""},
      {"exponent", "C:2e0", 2, ""},
      {"dangling exponent", "C:2e", 0, R"(Chord token "C:2e" has an invalid duration)"},
      {"inner space", "C: 2", 0, R"(Chord token "C: 2" has an invalid duration)"},
      {"rest", "R", 1, ""},
      {"lower-case rest", "r", 1, ""},
      {"rest of two bars", "R:2", 2, ""},
      {"duration is checked before the symbol", "H:0", 0,
       R"(Chord token "H:0" has an invalid duration)"},
      {"no symbol", ":2", 0, R"(Chord token ":2" has no chord symbol)"},
      {"bad root", "H7", 0, R"(Chord token "H7" has an invalid root note)"},
      {"rest with a quality is no rest", "Rm", 0, R"(Chord token "Rm" has an invalid root note)"},
      {"unsupported quality", "DB", 0, R"(Chord token "DB" uses unsupported chord quality "B")"},
      {"slash chord", "Cmaj7/E:2", 2, ""},
      {"empty slash bass", "C/", 0, R"(Chord token "C/" has invalid slash-bass note "")"},
  };
  // SCOPED_TRACE labels each failure with the row's name, so one loop can report many rows
  // separately.
  for (const TokenCase& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<double> got = ValidateCordaneChordToken(c.token);
    if (c.error.empty()) {
      // DoubleEq allows a few units in the last place, so parsed values like 0.0625 and 1e300
      // match without an exact bit comparison.
      EXPECT_THAT(got, IsOkAndHolds(DoubleEq(c.bars)));
    } else {
      EXPECT_THAT(got, HasErrorText(c.error));
    }
  }
}

// These error texts are only the tail that follows the quoted token. "C6/9" and "Cm6/9" show that
// "6/9" is read as a quality, not as a slash bass, and "C6/9/E" adds a real slash bass after it.
// Roots and slash-bass notes take either case, but qualities are matched with case: "CM7" and "DB"
// fail. Non-ASCII bytes and a tab are quoted back as the unsupported quality text.
TEST(CordaneChordSymbol, Grammar) {
  const struct {
    std::string symbol;
    std::string error;  // empty: valid
  } cases[] = {
      {"Cmaj7/E", ""},
      {"C#m7b5", ""},
      {"Bb", ""},
      {"c", ""},
      {"C6/9", ""},
      {"Cm6/9", ""},
      {"C6/9/E", ""},
      {"Gbm(maj13)/Db", ""},
      {"F#maj13(#11)", ""},
      {"A+", ""},
      {"Bbm7/f#", ""},
      {"", "has no chord symbol"},
      {"H7", "has an invalid root note"},
      {"#C", "has an invalid root note"},
      {"DB", R"(uses unsupported chord quality "B")"},
      {"Cmaj", R"(uses unsupported chord quality "maj")"},
      {"CM7", R"(uses unsupported chord quality "M7")"},
      {"Cfoo/E", R"(uses unsupported chord quality "foo")"},
      {"C6/9/", R"(has invalid slash-bass note "")"},
      {"C/", R"(has invalid slash-bass note "")"},
      {"C/Ebb", R"(has invalid slash-bass note "Ebb")"},
      {"C/H", R"(has invalid slash-bass note "H")"},
      {"C/E#b", R"(has invalid slash-bass note "E#b")"},
      {"C\xe2\x99\xaf", "uses unsupported chord quality \"\xe2\x99\xaf\""},
      {"C\t", R"(uses unsupported chord quality "\t")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.symbol);
    if (c.error.empty()) {
      EXPECT_THAT(ValidateCordaneChordSymbol(c.symbol), IsOk());
    } else {
      EXPECT_THAT(ValidateCordaneChordSymbol(c.symbol), HasErrorText(c.error));
    }
  }
}

// Leading or trailing white space is reported before anything else. A tab is not accepted as the
// separator, so "C\tMajor" counts as having no root and name at all. Two spaces after the root get
// their own message, while two spaces inside the name only make the name unrecognized. A root
// takes at most one accidental, either "#" or "b".
TEST(CordaneScale, Grammar) {
  const struct {
    std::string scale;
    std::string error;  // empty: valid
  } cases[] = {
      {"C Major", ""},
      {"F# Pent. Minor", ""},
      {"Bb Hungarian Min.", ""},
      {"c# Lydian Dom.", ""},
      {"Eb Whole Tone", ""},
      {" C Major", "Scale must not contain leading or trailing whitespace."},
      {"C Major\n", "Scale must not contain leading or trailing whitespace."},
      {"CMajor", "Scale must contain a root note followed by a recognized scale name."},
      {"C\tMajor", "Scale must contain a root note followed by a recognized scale name."},
      {"C  Major", "Scale must use one space between the root note and scale name."},
      {"H Major", R"(Scale root note "H" is invalid.)"},
      {"C#b Major", R"(Scale root note "C#b" is invalid.)"},
      {"Cx Major", R"(Scale root note "Cx" is invalid.)"},
      {"C major", R"(Scale name "major" is not recognized by Cordane.)"},
      {"C Pent.  Minor", R"(Scale name "Pent.  Minor" is not recognized by Cordane.)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scale);
    if (c.error.empty()) {
      EXPECT_THAT(ValidateCordaneScale(c.scale), IsOk());
    } else {
      EXPECT_THAT(ValidateCordaneScale(c.scale), HasErrorText(c.error));
    }
  }
}

// Joins `n` copies of `token` with single spaces. For example, ("C", 3) gives "C C C" and n = 0
// gives an empty string. The tests use it to build progressions at and just past the 256-token
// limit.
std::string Repeat(std::string_view token, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) out += ' ';
    out += token;
  }
  return out;
}

// Each row is checked through both counting functions. The checked form must give the value or the
// exact error, and the unchecked form must give the same value or 0. An empty progression counts 0
// bars without error, but spaces alone fail. Sixteen thousand three hundred eighty-five 'C' bytes
// report the byte limit, not the bad token they form. 1e308 + 1e308 overflows to infinity, which
// the non-finite check rejects.
TEST(CordaneProgression, BarCount) {
  const struct {
    std::string name;
    std::string progression;
    double bars;
    std::string error;
  } cases[] = {
      {"empty", "", 0, ""},
      {"one chord", "C", 1, ""},
      {"two halves", "C:0.5 C:0.5", 1, ""},
      {"not integral", "C:0.5", 0.5, ""},
      {"mixed white space", "C G\t\tAm\nF:2", 5, ""},
      {"256 tokens", Repeat("C", 256), 256, ""},
      {"257 tokens", Repeat("C", 257), 0, "Progression must contain 256 chord tokens or fewer"},
      {"first bad token wins", "C X:1 Y", 0, R"(Chord token "X:1" has an invalid root note)"},
      {"total overflows", "C:1e308 C:1e308", 0,
       "Chord durations total exceeds the supported numeric range"},
      {"blank", "   ", 0, "Progression must contain a chord token"},
      {"too long", std::string(16385, 'C'), 0, "Progression must be 16384 bytes or fewer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<double> got = ProgressionBarCountChecked(c.progression);
    if (c.error.empty()) {
      EXPECT_THAT(got, IsOkAndHolds(DoubleEq(c.bars)));
      // On success the unchecked form must return the same total as the checked one.
      EXPECT_DOUBLE_EQ(ProgressionBarCount(c.progression), c.bars);
    } else {
      EXPECT_THAT(got, HasErrorText(c.error));
      // An exact comparison with 0 works here because the unchecked form returns a literal 0 on
      // any failure.
      EXPECT_EQ(ProgressionBarCount(c.progression), 0);
    }
  }
}

// Unlike counting, which stops at the first bad token, this collects every token's error, with the
// valid "C" in between skipped.
TEST(CordaneProgression, TokenErrorsInOrder) {
  std::vector<base::Error> errors = CordaneChordTokenErrors("X C:0 C Y::");
  ASSERT_EQ(errors.size(), 3u);
  EXPECT_EQ(errors[0].text(), R"(Chord token "X" has an invalid root note)");
  EXPECT_EQ(errors[1].text(), R"(Chord token "C:0" has an invalid duration)");
  EXPECT_EQ(errors[2].text(), R"(Chord token "Y::" contains more than one duration separator)");
  // Over the 256-token limit the list is empty, even though every one of these tokens is invalid.
  EXPECT_THAT(CordaneChordTokenErrors(Repeat("X", 257)), IsEmpty());
}

// The progression splitter reads sixteen bytes at a time; its tokens must
// be exactly those of base::Fields, whatever the white space and wherever
// a token falls against those blocks.
TEST(CordaneProgression, SplitsLikeFields) {
  // The tokens mix valid chords, rests, invalid symbols, duplicate separators and tokens with
  // multi-byte sequences. The test does not fix which of them pass; it only requires agreement
  // with the reference.
  const std::vector<std::string> tokens = {"C",
                                           "Am7:0.5",
                                           "F#m7b5/E:2",
                                           "R",
                                           "Cmaj13(#11):0.25",
                                           "H",
                                           "C:1:2",
                                           "C\xc3\xa9",
                                           "Dm\xe2\x80\x8b",
                                           "Gsus4:0.0625",
                                           "Bb6/9:1.5",
                                           "C::"};
  // Some gaps are multi-byte sequences. Whether each one separates tokens is whatever base::Fields
  // decides, and the splitter must simply decide the same way.
  const std::vector<std::string> gaps = {" ",
                                         "  ",
                                         "\t",
                                         "\n",
                                         "\r\n",
                                         "\v\f",
                                         "\xe3\x80\x80",
                                         "\xc2\xa0",
                                         "\xc2\x85",
                                         "\xe2\x80\xa8",
                                         " \xe2\x80\x83 "};
  // The fixed seed makes every round reproducible. With at most 40 short tokens, no round reaches
  // the token limit, the byte limit or an overflowing total, so the reference need not model those
  // rules.
  std::mt19937 rng(11);
  for (int round = 0; round < 3000; ++round) {
    std::string progression;
    const size_t count = 1 + rng() % 40;
    for (size_t k = 0; k < count; ++k) {
      // A gap always separates consecutive tokens. The first token gets a leading gap only a
      // quarter of the time, so progressions start both with a token and with white space.
      if (k > 0 || rng() % 4 == 0) progression += gaps[rng() % gaps.size()];
      progression += tokens[rng() % tokens.size()];
    }
    if (rng() % 4 == 0) progression += gaps[rng() % gaps.size()];
    SCOPED_TRACE(progression);
    // The reference: base::Fields and the single-token rules.
    std::vector<std::string> want_errors;
    // The reference sums durations only until the first failure, and that first error's text is
    // what the checked count must return. `want_errors` keeps every error, in the order they
    // occur.
    double want_total = 0;
    std::optional<std::string> want_failure;
    for (std::string_view token : base::Fields(progression)) {
      base::Result<double> d = ValidateCordaneChordToken(token);
      if (!d.ok()) {
        want_errors.push_back(d.error().text());
        if (!want_failure) want_failure = d.error().text();
      } else if (!want_failure) {
        want_total += *d;
      }
    }
    std::vector<std::string> got_errors;
    for (const base::Error& e : CordaneChordTokenErrors(progression)) {
      got_errors.push_back(e.text());
    }
    // ASSERT ends the test at the first disagreeing round instead of repeating failures across the
    // remaining rounds.
    ASSERT_EQ(got_errors, want_errors);
    base::Result<double> got = ProgressionBarCountChecked(progression);
    if (want_failure) {
      ASSERT_THAT(got, HasErrorText(*want_failure));
    } else {
      ASSERT_THAT(got, IsOkAndHolds(DoubleEq(want_total)));
    }
  }
}

// Every quality is a chord, alone, before a slash bass, at the end of a
// progression and followed by more text; near misses are not.
TEST(CordaneProgression, EveryQualityCounts) {
  // Each quality is tried alone with a duration, after another chord, before a slash bass followed
  // by 20 rests, and between rests and other chords. The 20 rests add about forty bytes after the
  // chord, so what follows spans several sixteen-byte blocks.
  for (std::string_view q : kCordaneChordQualities) {
    const std::string chord = "C" + std::string(q);
    SCOPED_TRACE(chord);
    for (const std::string& progression :
         {chord + ":2", "F " + chord + ":2", chord + "/Eb:2 " + Repeat("R", 20),
          "R " + chord + ":2 " + "Dbmaj13(#11) F#13sus4/C#"}) {
      base::Result<double> bars = ProgressionBarCountChecked(progression);
      ASSERT_TRUE(bars.ok()) << progression << ": " << bars.error().text();
    }
    // ":2" gives 2 bars and the bare chord gives the default 1, so the total must be exactly 3.
    EXPECT_THAT(ProgressionBarCountChecked(chord + ":2 " + chord), IsOkAndHolds(DoubleEq(3)));
  }
  // Each near miss is a prefix or an extension of a valid quality, or has a bad slash bass. It
  // must fail both alone and with trailing rests, so that text after it cannot make it pass.
  for (std::string near : {"CM7", "Cmaj", "Cm13(#1", "Cmaj13(#11)x", "Cadd", "Cm(maj13", "C7#",
                           "C13#11/", "Cmaj7/Ebb"}) {
    SCOPED_TRACE(near);
    EXPECT_FALSE(ProgressionBarCountChecked(near).ok());
    EXPECT_FALSE(ProgressionBarCountChecked(near + " " + Repeat("R", 20)).ok());
  }
}

// Random tokens near the grammar, and durations in every form a number
// literal takes: counting a progression (which decides common tokens on a
// fast path) and checking the token alone agree.
TEST(CordaneProgression, CountingAgreesWithTheTokenRules) {
  // Compares the checked count with the token's own validation. When `rest` is set, " R" is
  // appended: a good token must then count exactly one bar more, and a bad token must give the
  // very same error text.
  auto agree = [](const std::string& token, bool rest) {
    const std::string progression = rest ? token + " R" : token;
    base::Result<double> want = ValidateCordaneChordToken(token);
    base::Result<double> got = ProgressionBarCountChecked(progression);
    ASSERT_EQ(got.ok(), want.ok()) << token;
    if (want.ok()) {
      ASSERT_EQ(*got, *want + (rest ? 1 : 0)) << token;
    } else {
      ASSERT_EQ(got.error().text(), want.error().text());
    }
  };
  // The alphabet holds root letters including the invalid H, rest letters, accidentals, the slash
  // and colon, parentheses, plus, letters of quality words and digits, so random strings often
  // land near the grammar. A third of the tokens get a "C" prefix, which gives them a valid root
  // and moves the randomness into the quality and duration.
  const std::string alphabet = "ABCDEFGHRabcdefgr#b/:.()+majdimsugl0123456789";
  std::mt19937 rng(5);
  for (int round = 0; round < 100000; ++round) {
    std::string token(1 + rng() % 12, ' ');
    for (char& c : token) c = alphabet[rng() % alphabet.size()];
    if (rng() % 3 == 0) token = "C" + token;
    agree(token, rng() % 2 == 0);
  }
  // The durations cover plain, decimal and exponent forms in both cases, signs, negative zero,
  // leading zeros, hexadecimal floats, special names, overflow, underflow and fraction text. Each
  // is tried alone and followed by a rest.
  for (const char* duration : {"2",     "0.5",     "2.50", "1e0", "2E0", "5e-1", "1e-9",  "1e-400",
                               "1e308", "1e309",   "-1",   "+1",  "-0",  "1.",   ".5",    "007",
                               "0x1p1", "0x1.8p0", "inf",  "nan", "1e",  "1/4",  "0.0625"}) {
    for (bool rest : {false, true}) agree(std::string("Am7:") + duration, rest);
  }
}

// One whole document with its complete, ordered list of expected problems.
struct ProblemCase {
  std::string name;
  std::string document;
  std::vector<ValidationError> problems;
};

// Uses EXPECT_EQ so that one failing case does not hide the others.
void ExpectProblems(const std::vector<ProblemCase>& cases) {
  for (const ProblemCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Problems(c.document), c.problems);
  }
}

// The path at which every progression problem in the first section is reported.
const char kP[] = "cordane.sections[0].progression";

// Document messages differ from the counting function's: the byte limit here ends with a period,
// and a blank progression reports white space instead of a missing token. All token errors are
// listed, but over 256 tokens only the limit is reported, and an overflow is reported only when no
// token is bad. 1e300 is whole in double precision, so it passes the whole-bar check. A padded
// progression is still counted, while one over the byte limit is not. Both a missing and a null
// progression get the string message.
TEST(CordaneValidation, Progressions) {
  ExpectProblems({
      {"valid document", CordaneDocument(), {}},
      {"empty progression is an empty section", CordaneDocument(R"({"progression": ""})"), {}},
      {"half-bar total",
       CordaneDocument(R"({"progression": "C:0.5"})"),
       {{kP, "Chord durations must total an integer number of bars."}}},
      {"within the tolerance of an integer",
       CordaneDocument(R"({"progression": "C:0.3333333 C:0.6666667"})"),
       {}},
      {"every bad token, in token order",
       CordaneDocument(R"({"progression": "H7 C:0.5 DB C:1:2"})"),
       {{kP, R"(Chord token "H7" has an invalid root note)"},
        {kP, R"(Chord token "DB" uses unsupported chord quality "B")"},
        {kP, R"(Chord token "C:1:2" contains more than one duration separator)"}}},
      {"257 tokens report only the limit",
       CordaneDocument(R"({"progression": ")" + Repeat("H", 257) + "\"}"),
       {{kP, "Progression must contain 256 chord tokens or fewer"}}},
      {"overflowing total",
       CordaneDocument(R"({"progression": "C:1e308 C:1e308"})"),
       {{kP, "Chord durations total exceeds the supported numeric range"}}},
      {"bad token reported before an overflow elsewhere",
       CordaneDocument(R"({"progression": "C:1e308 C:1e308 H"})"),
       {{kP, R"(Chord token "H" has an invalid root note)"}}},
      {"a duration far beyond the integer range",
       CordaneDocument(R"({"progression": "C:1e300"})"),
       {}},
      {"white space only",
       CordaneDocument(R"({"progression": "   "})"),
       {{kP, "Progression must not contain leading or trailing whitespace."}}},
      {"surrounding white space, still counted",
       CordaneDocument(R"({"progression": " C:0.5"})"),
       {{kP, "Progression must not contain leading or trailing whitespace."},
        {kP, "Chord durations must total an integer number of bars."}}},
      {"too long, not counted",
       CordaneDocument(R"({"progression": ")" + std::string(16385, 'H') + "\"}"),
       {{kP, "Progression must be 16384 bytes or fewer."}}},
      {"missing progression",
       CordaneDocument(R"({"progression": "<absent>"})"),
       {{kP,
         "Progression must be a string; use an empty string for an empty "
         "section."}}},
      {"null progression",
       CordaneDocument(R"({"progression": null})"),
       {{kP,
         "Progression must be a string; use an empty string for an empty "
         "section."}}},
  });
}

TEST(CordaneValidation, SectionFields) {
  // A document whose arrangement is an empty object, made by text replacement of the "null" that
  // the override writes.
  const std::string arrangement = "cordane.sections[0].arrangement";
  std::string empty_arrangement = CordaneDocument(R"({"arrangement": null})");
  empty_arrangement.replace(empty_arrangement.find("null"), 4, "{}");
  // A white-space name fails both the required check and the white-space check. Voicings are
  // reported in field order, not JSON order, and are matched with case, so "jazz" and "" fail
  // while "Smooth" passes. BPM accepts 1 through 999, and null means absent. A missing or null
  // arrangement stops that section's other checks.
  ExpectProblems({
      {"white space name",
       CordaneDocument(R"({"name": "  "})"),
       {{"cordane.sections[0].name", "Section name is required."},
        {"cordane.sections[0].name",
         "Section name must not contain leading or trailing whitespace."}}},
      {"padded name",
       CordaneDocument(R"({"name": "Verse "})"),
       {{"cordane.sections[0].name",
         "Section name must not contain leading or trailing whitespace."}}},
      {"long name",
       CordaneDocument(R"({"name": ")" + std::string(257, 'n') + "\"}"),
       {{"cordane.sections[0].name", "Section name must be 256 bytes or fewer."}}},
      {"256-byte name", CordaneDocument(R"({"name": ")" + std::string(256, 'n') + "\"}"), {}},
      {"section scale",
       CordaneDocument(R"({"scale": "C  Major"})"),
       {{"cordane.sections[0].scale",
         "Scale must use one space between the root note and scale name."}}},
      {"long section scale",
       CordaneDocument(R"({"scale": "C )" + std::string(255, 'M') + "\"}"),
       {{"cordane.sections[0].scale", "Scale must be 256 bytes or fewer."}}},
      {"voicings, in key order",
       CordaneDocument(
           R"({"shimmer_voicing": "jazz", "bass_voicing": "", "body_voicing": "Smooth"})"),
       {{"cordane.sections[0].bass_voicing",
         "Voicing must be None, First Inversion, Smooth, Pianist, Guitarist, "
         "Bassist, or Jazz."},
        {"cordane.sections[0].shimmer_voicing",
         "Voicing must be None, First Inversion, Smooth, Pianist, Guitarist, "
         "Bassist, or Jazz."}}},
      {"bpm 0",
       CordaneDocument(R"({"bpm": 0})"),
       {{"cordane.sections[0].bpm", "BPM must be between 1 and 999 when provided."}}},
      {"bpm 1000",
       CordaneDocument(R"({"bpm": 1000})"),
       {{"cordane.sections[0].bpm", "BPM must be between 1 and 999 when provided."}}},
      {"bpm 999 and 1",
       Document(
           Sections(CordaneSectionJSON(R"({"bpm": 999})"), CordaneSectionJSON(R"({"bpm": 1})"))),
       {}},
      {"null bpm", CordaneDocument(R"({"bpm": null})"), {}},
      {"absent arrangement ends the section's checks",
       CordaneDocument(R"({"arrangement": "<absent>"})"),
       {{arrangement, "Arrangement is required."}}},
      {"null arrangement",
       CordaneDocument(R"({"arrangement": null})"),
       {{arrangement, "Arrangement is required."}}},
      {"empty arrangement",
       empty_arrangement,
       {{arrangement + ".bass_legato", "Field is required."},
        {arrangement + ".body_legato", "Field is required."},
        {arrangement + ".shimmer_legato", "Field is required."},
        {arrangement + ".bass_add_octave", "Field is required."},
        {arrangement + ".bass_add_fifth", "Field is required."},
        {arrangement + ".body_add_root", "Field is required."},
        {arrangement + ".body_add_fifth", "Field is required."},
        {arrangement + ".body_with_shimmer", "Field is required."},
        {arrangement + ".bass_octave", "Field is required."},
        {arrangement + ".body_octave", "Field is required."},
        {arrangement + ".shimmer_mode", "Shimmer mode must be Off, Top, Color, or Halo."},
        {arrangement + ".shimmer_octave",
         "Shimmer octave is required when shimmer mode is enabled."}}},
      {"null flags count as absent",
       CordaneDocument(R"({"arrangement": {"body_with_shimmer": null, "body_octave": null}})"),
       {{arrangement + ".body_with_shimmer", "Field is required."},
        {arrangement + ".body_octave", "Field is required."}}},
      {"octaves out of range",
       CordaneDocument(
           R"({"arrangement": {"bass_octave": 5, "body_octave": -5, "shimmer_mode": "Top", "shimmer_octave": 9}})"),
       {{arrangement + ".bass_octave", "Bass octave must be between -4 and 4."},
        {arrangement + ".body_octave", "Body octave must be between -4 and 4."},
        {arrangement + ".shimmer_octave", "Shimmer octave must be between -4 and 4."}}},
      {"octaves at the limits",
       CordaneDocument(
           R"({"arrangement": {"bass_octave": -4, "body_octave": 4, "shimmer_mode": "Halo", "shimmer_octave": -4}})"),
       {}},
      {"shimmer off with an octave",
       CordaneDocument(R"({"arrangement": {"shimmer_octave": 0}})"),
       {{arrangement + ".shimmer_octave", "Omit shimmer octave when shimmer mode is Off."}}},
      {"shimmer on without an octave",
       CordaneDocument(R"({"arrangement": {"shimmer_mode": "Top"}})"),
       {{arrangement + ".shimmer_octave",
         "Shimmer octave is required when shimmer mode is enabled."}}},
      {"invalid mode without an octave",
       CordaneDocument(R"({"arrangement": {"shimmer_mode": "off"}})"),
       {{arrangement + ".shimmer_mode", "Shimmer mode must be Off, Top, Color, or Halo."},
        {arrangement + ".shimmer_octave",
         "Shimmer octave is required when shimmer mode is enabled."}}},
  });
}

// 33 sections are built, and only the last has a bad BPM, so the case can show that sections past
// the limit are still validated.
TEST(CordaneValidation, DocumentFields) {
  std::vector<json::Value> many;
  for (int i = 0; i < 33; ++i) many.push_back(CordaneSectionJSON());
  many[32] = CordaneSectionJSON(R"({"bpm": 0})");
  // An empty playback mode raises no problem, and the normalizing test writes it as "loopSection".
  // A null active index counts as present and reads as 0. When sections are missing, both "Field
  // is required." and the count rule are reported, but the active index gets no range problem.
  ExpectProblems({
      {"bad playback mode",
       CordaneDocument("{}", R"({"sectionPlaybackMode": "loop"})"),
       {{"cordane.sectionPlaybackMode",
         "Section playback mode must be loopSection or advanceSections."}}},
      {"empty playback mode becomes the default",
       CordaneDocument("{}", R"({"sectionPlaybackMode": ""})"),
       {}},
      {"advancing sections",
       CordaneDocument("{}", R"({"sectionPlaybackMode": "advanceSections"})"),
       {}},
      {"song scale", CordaneDocument("{}", R"({"scale": "F# Pent. Minor"})"), {}},
      {"null song scale", CordaneDocument("{}", R"({"scale": null})"), {}},
      {"empty song scale",
       CordaneDocument("{}", R"({"scale": ""})"),
       {{"cordane.scale", "Scale must be non-empty when provided."}}},
      {"unknown song scale",
       CordaneDocument("{}", R"({"scale": "C major"})"),
       {{"cordane.scale", R"(Scale name "major" is not recognized by Cordane.)"}}},
      {"no sections",
       Document({}),
       {{"cordane.sections", "Cordane must contain 1 to 32 sections."}}},
      {"33 sections, each still validated",
       Document(std::move(many)),
       {{"cordane.sections", "Cordane must contain 1 to 32 sections."},
        {"cordane.sections[32].bpm", "BPM must be between 1 and 999 when provided."}}},
      {"active index past the end",
       CordaneDocument("{}", R"({"activeSectionIndex": 1})"),
       {{"cordane.activeSectionIndex", "Active section index is outside the section array."}}},
      {"negative active index",
       CordaneDocument("{}", R"({"activeSectionIndex": -1})"),
       {{"cordane.activeSectionIndex", "Active section index is outside the section array."}}},
      {"null active index is present and 0",
       CordaneDocument("{}", R"({"activeSectionIndex": null})"),
       {}},
      {"missing sections go on to the section rules",
       R"({"activeSectionIndex": 0})",
       {{"cordane.sections", "Field is required."},
        {"cordane.sections", "Cordane must contain 1 to 32 sections."}}},
      {"missing everything",
       "{}",
       {{"cordane.activeSectionIndex", "Field is required."},
        {"cordane.sections", "Field is required."},
        {"cordane.sections", "Cordane must contain 1 to 32 sections."}}},
  });
}

// The decoder accepts "SECTIONS" and still fills the sections, yet the presence check reports them
// missing. The normalized output writes the key back as "sections".
TEST(CordaneValidation, OtherCapitalsAreDecodedButReportedMissing) {
  std::string doc = CordaneDocument();
  doc.replace(doc.find("\"sections\""), 10, "\"SECTIONS\"");
  ProjectValidation v =
      NewAdapterRegistry().Validate("Cordane", ReadInputText(doc), Wanted::kNormalized);
  EXPECT_THAT(v.errors, ElementsAre(ValidationError{"cordane.sections", "Field is required."}));
  ASSERT_TRUE(v.normalized);
  EXPECT_NE(v.normalized->find(R"("sections":[{"name":"Verse")"), std::string::npos);
}

// Each case is a decode failure: an undeclared key, a fractional or exponent integer, 2^63 (one
// past the int64 range) or a wrong type. Each must produce exactly one error at path "cordane",
// with the schema prefix, and no normalized output.
TEST(CordaneValidation, StrictDecodingStopsAtOnce) {
  const std::string schema = "JSON does not match the supported schema: ";
  const struct {
    std::string name;
    std::string document;
    std::string message;
  } cases[] = {
      {"undeclared top-level key", CordaneDocument("{}", R"({"tempo": 1})"),
       schema + R"(json: unknown field "tempo")"},
      {"undeclared arrangement key", CordaneDocument(R"({"arrangement": {"swing": true}})"),
       schema + R"(json: unknown field "swing" in sections[0].arrangement)"},
      {"fractional integer", CordaneDocument(R"({"bpm": 120.5})"),
       schema + "json: cannot unmarshal number 120.5 into field sections[0].bpm of "
                "type int64"},
      {"exponent integer", CordaneDocument("{}", R"({"activeSectionIndex": 1e0})"),
       schema + "json: cannot unmarshal number 1e0 into field activeSectionIndex "
                "of type int64"},
      {"integer out of range",
       CordaneDocument("{}", R"({"activeSectionIndex": 9223372036854775808})"),
       schema + "json: cannot unmarshal number 9223372036854775808 into field "
                "activeSectionIndex of type int64"},
      {"wrong type", CordaneDocument(R"({"name": 7})"),
       schema + "json: cannot unmarshal number 7 into field sections[0].name of "
                "type string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProjectValidation v =
        NewAdapterRegistry().Validate("Cordane", ReadInputText(c.document), Wanted::kNormalized);
    EXPECT_FALSE(v.normalized.has_value());
    EXPECT_THAT(v.errors, ElementsAre(ValidationError{"cordane", c.message}));
  }
}

// Reads the whole file in binary mode, so the bytes compare exactly. A file that cannot be opened
// yields an empty string, which the ASSERT_FALSE checks below catch.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Keys shuffled and in other capitals, nulls, absent optional members and
// characters the writer escapes: the output is the record written again in
// its own order, byte for byte.
TEST(CordaneNormalization, Golden) {
  const std::string input = ReadFile(TERVAK_TESTDATA "/cordane_input.json");
  std::string expected = ReadFile(TERVAK_TESTDATA "/cordane_normalized.json");
  ASSERT_FALSE(input.empty());
  ASSERT_FALSE(expected.empty());
  // The golden file may end with a newline, which the compact encoder never writes, so one
  // trailing newline is dropped.
  if (expected.back() == '\n') expected.pop_back();
  ProjectValidation v =
      NewAdapterRegistry().Validate("Cordane", ReadInputText(input), Wanted::kNormalized);
  EXPECT_THAT(v.errors, IsEmpty());
  ASSERT_TRUE(v.normalized);
  EXPECT_EQ(*v.normalized, expected);
  // Normalizing is idempotent.
  ProjectValidation again =
      NewAdapterRegistry().Validate("Cordane", ReadInputText(*v.normalized), Wanted::kNormalized);
  EXPECT_EQ(again.normalized, v.normalized);
}

// Problems do not block normalization. Index 3 is kept, "Sections" in other capitals is decoded,
// and a null section becomes empty strings with a null arrangement. The null song scale is left
// out, and the missing playback mode is written as "loopSection".
TEST(CordaneNormalization, ProblemsStillNormalize) {
  ProjectValidation v = NewAdapterRegistry().Validate(
      "Cordane", ReadInputText(R"({"activeSectionIndex": 3, "Sections": [null], "scale": null})"),
      Wanted::kNormalized);
  EXPECT_FALSE(v.ok);
  ASSERT_TRUE(v.normalized);
  EXPECT_EQ(*v.normalized, R"({"activeSectionIndex":3,"sectionPlaybackMode":"loopSection",)"
                           R"("sections":[{"name":"","progression":"","bass_voicing":"",)"
                           R"("body_voicing":"","shimmer_voicing":"","arrangement":null}]})");
  // Missing sections are written as null, not as an empty list, matching the optional that keeps
  // absent apart from [].
  ProjectValidation absent = NewAdapterRegistry().Validate(
      "Cordane", ReadInputText(R"({"activeSectionIndex": 0})"), Wanted::kNormalized);
  ASSERT_TRUE(absent.normalized);
  EXPECT_EQ(*absent.normalized,
            R"({"activeSectionIndex":0,"sectionPlaybackMode":"loopSection","sections":null})");
}

}  // namespace
}  // namespace tervak::projects
