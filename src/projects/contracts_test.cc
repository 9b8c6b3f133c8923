/*
 * Tests the generation contracts through the shared adapter registry. Each product's example must
 * pass its own validator, and the Cordane and Pulvo examples must also pass the pairing check.
 * Every word a contract allows is written into a copy of its example, and every published limit is
 * tried at the limit and one past it. Helpers encode a JSON value to text, read it back as tool
 * input, and flatten validation errors into "path: message" strings so matchers can compare them.
 * Other tests check that the registry serves the same contracts as the free functions, that each
 * call builds an independent copy, and that empty parts are left out of the JSON.
 */
#include "projects/contracts.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/strings.h"
#include "base/testing/matchers.h"
#include "json/reader.h"
#include "json/writer.h"
#include "projects/contract_bundle.h"
#include "projects/registry.h"
#include "projects/vocabulary.h"

namespace tervak::projects {
namespace {

using base::testing::HasErrorText;
using base::testing::IsOk;
using json::Value;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::SizeIs;

// One registry for every test, built on first use by a function-local static, so each test does
// not rebuild the adapters.
const AdapterRegistry& Registry() {
  static const AdapterRegistry registry = NewAdapterRegistry();
  return registry;
}

// A failed write is recorded as a test failure and yields an empty string, so the calling test
// carries on instead of dereferencing an error.
std::string Encode(const Value& v) {
  base::Result<std::string> out = json::Write(v);
  EXPECT_THAT(out, IsOk());
  return out.ok() ? *out : std::string();
}

// The member `key` of an object; an empty array (and a failure) when absent.
const Value& Get(const Value& object, std::string_view key) {
  // Static so the returned reference outlives the call; being an empty array, Strings() over it
  // yields nothing and the caller's matchers fail with their own message.
  static const Value kMissing = Value::MakeArray();
  const Value* v = object.is_object() ? object.Find(key) : nullptr;
  if (v == nullptr) {
    ADD_FAILURE() << "no member " << key;
    return kMissing;
  }
  return *v;
}

// Every item is read as a string, so this is only used on word lists.
std::vector<std::string> Strings(const Value& list) {
  std::vector<std::string> out;
  for (const Value& v : list.items()) out.emplace_back(v.as_string());
  return out;
}

// Keys come in the object's member order, which lets ElementsAre check the order the JSON writer
// produces.
std::vector<std::string> Keys(const Value& object) {
  std::vector<std::string> out;
  for (const json::Member& m : object.members()) out.push_back(m.key);
  return out;
}

// Problems of `doc` as `product` sees them, as "path: message" lines.
std::vector<std::string> Problems(std::string_view product, const Value& doc) {
  // The document takes the same route as a tool's text input: it is encoded, read back as input
  // text, and validated with Wanted::kNormalized. For Cordane, that runs the full check and the
  // re-encoding, not just a verdict.
  ProjectValidation v =
      Registry().Validate(product, ReadInputText(Encode(doc)), Wanted::kNormalized);
  std::vector<std::string> out;
  for (const ValidationError& e : v.errors) {
    out.push_back(e.path + ": " + e.message);
  }
  return out;
}

// On a lookup error the failure is recorded and a default contract is returned; its example has no
// "sections", which later tests use to skip rows already reported.
GenerationContract ContractOf(std::string_view product) {
  base::Result<GenerationContract> c = Registry().GenerationContract(product);
  if (!c.ok()) {
    ADD_FAILURE() << c.error().text();
    return {};
  }
  return std::move(*c);
}

// An array of the items, pushed one by one: a braced list would copy them.
template <class... V>
Value ArrayOf(V&&... items) {
  // The fold pushes in argument order, so ArrayOf(0.1, 1, 62, 90) yields [0.1,1,62,90] with mixed
  // number and string items allowed.
  Value out = Value::MakeArray();
  (out.Push(Value(std::forward<V>(items))), ...);
  return out;
}

// Both helpers dereference without checks: they assume a non-empty "sections" array and, for
// FirstPattern, a non-empty "sequence" in the first section.
Value& FirstSection(Value& doc) { return doc.Find("sections")->items()[0]; }
Value& FirstPattern(Value& doc) { return FirstSection(doc).Find("sequence")->items()[0]; }

// ------------------------------------------------------------ examples

TEST(GenerationContractTest, EveryExamplePassesItsOwnValidator) {
  // Runs over every registered product, so a newly registered adapter is covered without editing
  // the test.
  for (const std::string& product : Registry().ProductNames()) {
    SCOPED_TRACE(product);
    GenerationContract c = ContractOf(product);
    // The example is required to be a non-empty object before validation, so an empty default
    // contract cannot pass vacuously.
    ASSERT_TRUE(c.example.is_object());
    ASSERT_GT(c.example.size(), 0u);
    EXPECT_THAT(Problems(product, c.example), IsEmpty());
  }
}

TEST(GenerationContractTest, CordaneAndPulvoExamplesPair) {
  // Cordane's example goes first and Pulvo's second; both are encoded and read as input text like
  // the single-product checks.
  PairValidation v = Registry().ValidatePair(ReadInputText(Encode(ContractOf("Cordane").example)),
                                             ReadInputText(Encode(ContractOf("Pulvo").example)));
  EXPECT_TRUE(v.ok);
  EXPECT_THAT(v.errors, IsEmpty());
}

TEST(GenerationContractTest, AdaptersServeTheseContracts) {
  // Comparing encoded text checks member order as well as content, for all three products.
  EXPECT_EQ(Encode(GenerationContractJSON(ContractOf("Cordane"))),
            Encode(GenerationContractJSON(CordaneGenerationContract())));
  EXPECT_EQ(Encode(GenerationContractJSON(ContractOf("Pulvo"))),
            Encode(GenerationContractJSON(PulvoGenerationContract())));
  EXPECT_EQ(Encode(GenerationContractJSON(ContractOf("Arvelo"))),
            Encode(GenerationContractJSON(ArveloGenerationContract())));
}

// -------------------------------------------------------------- counts

TEST(GenerationContractTest, RuleAndDetailCounts) {
  // Both Cordane and Pulvo must carry exactly this one detail, word for word.
  const std::string shared_detail =
      "Section automation exposes every section plus Auto-Advance. A named "
      "section switches immediately and repeats; Auto-Advance finishes the "
      "current section before continuing in order.";
  struct Row {
    const char* product;
    size_t rules;
    size_t details;
  };
  // Changing any contract's rule or detail list means updating these counts.
  for (const Row& row : {Row{"Cordane", 16, 1}, Row{"Pulvo", 15, 1}, Row{"Arvelo", 36, 11}}) {
    SCOPED_TRACE(row.product);
    GenerationContract c = ContractOf(row.product);
    EXPECT_THAT(c.rules, SizeIs(row.rules));
    EXPECT_THAT(c.details, SizeIs(row.details));
    for (const std::string& text : c.rules) EXPECT_FALSE(text.empty());
    for (const std::string& text : c.details) EXPECT_FALSE(text.empty());
  }
  EXPECT_THAT(ContractOf("Cordane").details, ElementsAre(shared_detail));
  EXPECT_THAT(ContractOf("Pulvo").details, ElementsAre(shared_detail));
}

TEST(GenerationContractTest, WordListsFollowTheVocabulary) {
  const Value cordane = ContractOf("Cordane").allowed_values;
  EXPECT_THAT(Strings(Get(cordane, "scales")), ElementsAreArray(CordaneScaleNames()));
  EXPECT_THAT(Strings(Get(cordane, "voicings")), ElementsAreArray(CordaneVoicingNames()));
  EXPECT_THAT(Strings(Get(cordane, "chordQualities")), ElementsAreArray(CordaneChordQualities()));
  EXPECT_THAT(Strings(Get(cordane, "shimmerModes")), ElementsAre("Off", "Top", "Color", "Halo"));
  EXPECT_THAT(Strings(Get(cordane, "scales")), SizeIs(20));
  EXPECT_THAT(Strings(Get(cordane, "voicings")), SizeIs(7));
  EXPECT_THAT(Strings(Get(cordane, "chordQualities")), SizeIs(66));
  // The quality list starts with the empty string, so a bare root is a valid chord; the quality
  // rows below turn it into "C:2 Eb/G:2".
  EXPECT_EQ(Strings(Get(cordane, "chordQualities")).front(), "");

  const Value pulvo = ContractOf("Pulvo").allowed_values;
  EXPECT_THAT(Strings(Get(pulvo, "instruments")), ElementsAre("BD", "SN", "D1", "D2", "CH", "OH"));

  const Value arvelo = ContractOf("Arvelo").allowed_values;
  // Arvelo publishes Cordane's scale and chord-quality vocabulary, not lists of its own.
  EXPECT_THAT(Strings(Get(arvelo, "scales")), ElementsAreArray(CordaneScaleNames()));
  EXPECT_THAT(Strings(Get(arvelo, "chordQualities")), ElementsAreArray(CordaneChordQualities()));
}

// Every word a contract allows is one its validator accepts, and the
// schema hints that list alternatives list the same words.
TEST(GenerationContractTest, AllowedValuesAreAccepted) {
  // Each row names a case and holds an edit applied to a fresh copy of that product's example.
  struct Row {
    std::string name;
    std::string product;
    std::function<void(Value&)> edit;
  };
  std::vector<Row> rows;

  const Value cordane = ContractOf("Cordane").allowed_values;
  for (const std::string& s : Strings(Get(cordane, "scales"))) {
    // The sharp root "F#" and the flat root "Bb" both appear, one at the top level and one in the
    // first section.
    rows.push_back({"cordane scale " + s, "Cordane", [s](Value& doc) {
                      doc.Set("scale", "F# " + s);
                      FirstSection(doc).Set("scale", "Bb " + s);
                    }});
  }
  for (const std::string& v : Strings(Get(cordane, "voicings"))) {
    rows.push_back({"cordane voicing " + v, "Cordane", [v](Value& doc) {
                      for (const char* key : {"bass_voicing", "body_voicing", "shimmer_voicing"}) {
                        FirstSection(doc).Set(key, v);
                      }
                    }});
  }
  for (const std::string& q : Strings(Get(cordane, "chordQualities"))) {
    rows.push_back({"cordane quality " + q, "Cordane", [q](Value& doc) {
                      // Each quality is tried plain and over a slash bass, with two bars per chord
                      // so the total is a whole 4 bars; quality "m7" gives "Cm7:2 Ebm7/G:2".
                      FirstSection(doc).Set("progression", "C" + q + ":2 Eb" + q + "/G:2");
                    }});
  }
  for (const std::string& m : Strings(Get(cordane, "shimmerModes"))) {
    rows.push_back({"cordane shimmer " + m, "Cordane", [m](Value& doc) {
                      Value* a = FirstSection(doc).Find("arrangement");
                      a->Set("shimmer_mode", m);
                      // The octave is set only for modes other than "Off", since the Cordane
                      // validator requires it for enabled shimmer and rejects it for "Off".
                      if (m != "Off") a->Set("shimmer_octave", 1);
                    }});
  }
  for (const std::string& m : Strings(Get(cordane, "sectionPlaybackModes"))) {
    rows.push_back(
        {"cordane mode " + m, "Cordane", [m](Value& doc) { doc.Set("sectionPlaybackMode", m); }});
  }

  const Value pulvo = ContractOf("Pulvo").allowed_values;
  for (const std::string& lane : Strings(Get(pulvo, "instruments"))) {
    rows.push_back({"pulvo lane " + lane, "Pulvo", [lane](Value& doc) {
                      Value rows = Value::MakeObject();
                      // The first pattern's lanes are replaced by this one lane, with a chance
                      // list of 16 values, 0, 5, ..., 75.
                      rows.Set(lane, "x...[x.x]...g...a2..");
                      Value chance = Value::MakeObject();
                      Value list = Value::MakeArray();
                      for (int i = 0; i < 16; ++i) list.Push(i * 5);
                      chance.Set(lane, std::move(list));
                      FirstPattern(doc).Set("instruments", std::move(rows));
                      FirstPattern(doc).Set("probabilities", std::move(chance));
                    }});
  }
  // The published speeds form an object whose keys are numeric texts; std::stoll turns each key
  // into the integer written to the section, and throws on a non-numeric key.
  for (const json::Member& m : Get(pulvo, "speed").members()) {
    const int64_t speed = std::stoll(m.key);
    rows.push_back({"pulvo speed " + m.key, "Pulvo",
                    [speed](Value& doc) { FirstSection(doc).Set("speed", speed); }});
  }
  for (const std::string& m : Strings(Get(pulvo, "sectionPlaybackModes"))) {
    rows.push_back(
        {"pulvo mode " + m, "Pulvo", [m](Value& doc) { doc.Set("sectionPlaybackMode", m); }});
  }

  const Value arvelo = ContractOf("Arvelo").allowed_values;
  for (const std::string& p : Strings(Get(arvelo, "pitchSources"))) {
    rows.push_back(
        {"arvelo pitch source " + p, "Arvelo", [p](Value& doc) { doc.Set("pitchSource", p); }});
  }
  for (const std::string& m : Strings(Get(arvelo, "sectionPlaybackModes"))) {
    rows.push_back(
        {"arvelo mode " + m, "Arvelo", [m](Value& doc) { doc.Set("sectionPlaybackMode", m); }});
  }
  for (const std::string& s : Strings(Get(arvelo, "scales"))) {
    rows.push_back({"arvelo scale " + s, "Arvelo", [s](Value& doc) {
                      // The top-level scale object only gets its name replaced, while the first
                      // section receives its own scale object with root 11 and the same name.
                      doc.Find("scale")->Set("name", s);
                      Value own = Value::MakeObject();
                      own.Set("root", 11);
                      own.Set("name", s);
                      FirstSection(doc).Set("scale", std::move(own));
                    }});
  }
  for (const std::string& b : Strings(Get(arvelo, "targetBases"))) {
    rows.push_back({"arvelo basis " + b, "Arvelo", [b](Value& doc) {
                      // Each target basis is tried with the "chordInput" pitch source; for every
                      // basis but "fixed" the first note's "scalePosition" is removed as well.
                      doc.Set("pitchSource", "chordInput");
                      Value& note = FirstPattern(doc).Find("notes")->items()[0];
                      note.Find("target")->Set("basis", b);
                      if (b != "fixed") note.Erase("scalePosition");
                    }});
  }
  for (const std::string& q : Strings(Get(arvelo, "quantization"))) {
    rows.push_back({"arvelo quantization " + q, "Arvelo",
                    [q](Value& doc) { FirstPattern(doc).Set("quantization", q); }});
  }
  for (const std::string& q : Strings(Get(arvelo, "chordQualities"))) {
    rows.push_back({"arvelo preview chord " + q, "Arvelo",
                    [q](Value& doc) { doc.Set("previewChord", "G" + q + "/B"); }});
  }
  // The shorter compact forms the contract describes.
  rows.push_back({"arvelo compact events", "Arvelo", [](Value& doc) {
                    // Appends compact array events of four, five and six items next to the
                    // example's own notes, progression and pedal events.
                    Value& pattern = FirstPattern(doc);
                    pattern.Find("notes")->Push(ArrayOf(0.1, 1, 62, 90));
                    pattern.Find("notes")->Push(ArrayOf(2, 1, 65, 90, 0.5));
                    pattern.Find("progression")->Push(ArrayOf(4, 4, 69, 70, 1, "guide-a"));
                    pattern.Find("pedal")->Push(ArrayOf(0, 4));
                    pattern.Find("pedal")->Push(ArrayOf(4, 4, 100));
                  }});

  // Every row starts from a freshly fetched example, so edits never build on each other.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Value doc = ContractOf(row.product).example;
    if (doc.Find("sections") == nullptr) continue;  // already reported
    row.edit(doc);
    EXPECT_THAT(Problems(row.product, doc), IsEmpty());
  }

  // Hints that spell out alternatives use the validators' words.
  EXPECT_EQ(CordaneGenerationContract()
                .schema.Find("sections")
                ->items()[0]
                .Find("arrangement")
                ->Find("shimmer_mode")
                ->as_string(),
            "Off|Top|Color|Halo");
  // The Pulvo schema hint is an object with a single key listing the lanes separated by '|'.
  EXPECT_THAT(Keys(*PulvoGenerationContract()
                        .schema.Find("sections")
                        ->items()[0]
                        .Find("sequence")
                        ->items()[0]
                        .Find("instruments")),
              ElementsAre("BD|SN|D1|D2|CH|OH"));
}

// Each published limit of the document model is exactly where its
// validator draws the line: a document at the limit passes, one past it
// does not.
TEST(GenerationContractTest, PublishedLimitsMatchTheValidators) {
  // Each grow(doc, n) reshapes the example so it has exactly n of the limited thing.
  struct Row {
    std::string limit;
    std::string product;
    std::function<void(Value&, int64_t)> grow;
  };
  auto name_of = [](int64_t i) { return "S" + std::to_string(i); };
  // Copies of the first section get distinct names S0, S1, and so on, so repeated names are not
  // what the check trips on.
  auto replicate_sections = [name_of](Value& doc, int64_t n) {
    const Value one = FirstSection(doc).Clone();
    Value list = Value::MakeArray();
    for (int64_t i = 0; i < n; ++i) {
      Value s = one.Clone();
      s.Set("name", name_of(i));
      list.Push(std::move(s));
    }
    doc.Set("sections", std::move(list));
  };
  auto replicate_patterns = [](Value& doc, int64_t n) {
    Value one = FirstPattern(doc).Clone();
    // The copies drop "repeatCount"; only the number of patterns in the sequence changes.
    one.Erase("repeatCount");
    Value list = Value::MakeArray();
    for (int64_t i = 0; i < n; ++i) list.Push(one.Clone());
    FirstSection(doc).Set("sequence", std::move(list));
  };
  auto long_name = [](const char* key) {
    return [key](Value& doc, int64_t n) {
      FirstSection(doc).Set(key, std::string(static_cast<size_t>(n), 'a'));
    };
  };
  const std::vector<Row> rows = {
      {"maximumSectionsPerProduct", "Cordane", replicate_sections},
      {"maximumSectionsPerProduct", "Pulvo", replicate_sections},
      {"maximumArveloSections", "Arvelo", replicate_sections},
      {"maximumSectionNameBytes", "Cordane", long_name("name")},
      {"maximumSectionNameBytes", "Pulvo", long_name("name")},
      {"maximumSectionNameBytes", "Arvelo", long_name("name")},
      {"maximumCordaneProgressionBytes", "Cordane",
       [](Value& doc, int64_t n) {
         // One four-bar chord whose duration is padded with zeros.
         std::string p = "C:4.";
         // Zeros pad the duration so the whole progression is exactly n bytes while staying one
         // four-bar chord; n = 10 gives "C:4.000000".
         p.append(static_cast<size_t>(n) - p.size(), '0');
         FirstSection(doc).Set("progression", p);
       }},
      {"maximumChordsPerCordaneSection", "Cordane",
       [](Value& doc, int64_t n) {
         // n bare "C" tokens of one bar each, joined by single spaces; n = 3 gives "C C C", a
         // whole 3 bars.
         std::vector<std::string> tokens(static_cast<size_t>(n), "C");
         FirstSection(doc).Set("progression", base::Join(tokens, " "));
       }},
      {"maximumPulvoSequenceLength", "Pulvo", replicate_patterns},
      {"maximumArveloPatternsPerSection", "Arvelo", replicate_patterns},
      {"maximumPulvoPatternNameBytes", "Pulvo",
       [](Value& doc, int64_t n) {
         FirstPattern(doc).Set("name", std::string(static_cast<size_t>(n), 'p'));
       }},
      {"maximumPulvoRatchetSubHits", "Pulvo",
       [](Value& doc, int64_t n) {
         // The SN lane becomes n 'x' characters in one bracketed group, followed by 15 dots.
         FirstPattern(doc)
             .Find("instruments")
             ->Set("SN",
                   "[" + std::string(static_cast<size_t>(n), 'x') + "]" + std::string(15, '.'));
       }},
      {"maximumArveloPerformanceBeats", "Arvelo",
       [](Value& doc, int64_t n) { FirstPattern(doc).Set("lengthBeats", n); }},
      {"maximumArveloEvents", "Arvelo",
       [](Value& doc, int64_t n) {
         Value& pattern = FirstPattern(doc);
         // Notes and progression events already present are counted, and the pedal list is rebuilt
         // so that the three lists together hold exactly n events; with 3 present and n = 5 it
         // gets "p3" and "p4".
         const int64_t present = static_cast<int64_t>(pattern.Find("notes")->size() +
                                                      pattern.Find("progression")->size());
         Value pedal = Value::MakeArray();
         for (int64_t i = present; i < n; ++i) {
           pedal.Push(ArrayOf(i % 8, 0.5, 127, "p" + std::to_string(i)));
         }
         pattern.Set("pedal", std::move(pedal));
       }},
  };
  // Limits are looked up by published name, so renaming a limit fails the assertion below rather
  // than skipping the row.
  const std::map<std::string, int64_t> limits = PublishedLimits();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.limit + " " + row.product);
    ASSERT_TRUE(limits.contains(row.limit));
    const int64_t limit = limits.at(row.limit);
    Value at = ContractOf(row.product).example;
    if (at.Find("sections") == nullptr) continue;  // already reported
    // The same grow runs at the limit and at limit + 1, pinning the boundary exactly: the first
    // must pass and the second must fail.
    row.grow(at, limit);
    EXPECT_THAT(Problems(row.product, at), IsEmpty());
    Value past = ContractOf(row.product).example;
    row.grow(past, limit + 1);
    EXPECT_THAT(Problems(row.product, past), Not(IsEmpty()));
  }
}

// ------------------------------------------------------------ freshness

TEST(GenerationContractTest, EachCallBuildsAFreshContract) {
  for (const std::string& product : Registry().ProductNames()) {
    SCOPED_TRACE(product);
    // A snapshot of a first call; a second contract's rules, schema, first allowed-values list and
    // example are then changed, and a third call must still encode to this snapshot.
    const std::string pristine = Encode(GenerationContractJSON(ContractOf(product)));
    GenerationContract changed = ContractOf(product);
    changed.rules.push_back("changed");
    changed.schema.Set("changed", true);
    // Assumes the first allowed-values member is an array, as it is for every product here.
    changed.allowed_values.members().front().value.Push("changed");
    changed.example.Set("changed", true);
    EXPECT_EQ(Encode(GenerationContractJSON(ContractOf(product))), pristine);
  }
  // The published copies of the vocabulary are fresh too.
  std::vector<std::string> scales = CordaneScaleNames();
  // Changing the returned copy of the vocabulary must not reach the contract, whose first scale
  // stays "Major".
  scales[0] = "changed";
  EXPECT_EQ(Strings(Get(ContractOf("Cordane").allowed_values, "scales"))[0], "Major");
}

TEST(GenerationContractTest, JSONLeavesOutEmptyParts) {
  GenerationContract c;
  c.model = "m";
  c.rules = {"r"};
  // Model, schema and rules are always written, with an empty schema as {}; empty details,
  // allowedValues and example are left out.
  EXPECT_EQ(Encode(GenerationContractJSON(c)), R"({"model":"m","schema":{},"rules":["r"]})");
  EXPECT_THAT(Keys(GenerationContractJSON(ArveloGenerationContract())),
              ElementsAre("model", "schema", "rules", "details", "allowedValues", "example"));
}

}  // namespace
}  // namespace tervak::projects
