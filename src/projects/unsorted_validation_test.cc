// The verdict from a tree left in its member order and measured instead of
// written must be its canonical text's for every document, valid or not:
// the same preparation errors, the same problems in the same order and,
// where the text is asked for, the same normalized text.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "json/reader.h"
#include "json/writer.h"
#include "projects/arvelo_testing.h"
#include "projects/codec.h"
#include "projects/document_fixtures.h"
#include "projects/registry.h"

namespace tervak::projects {
namespace {

using arvelo_testing::At;
using arvelo_testing::ParseOrDie;
using arvelo_testing::Remove;

// A preparation error's text, or the problems.
struct Verdict {
  // Empty when a verdict was reached; otherwise the text of the error that stopped preparation or
  // reading, and then `problems` and `normalized` stay empty.
  std::string error;
  // Kept in the validator's order; equality compares order too, so the same problems in another
  // order fail the comparison.
  std::vector<ValidationError> problems;
  // Present only where normalization was asked for; FullVerdict drops it otherwise, so both sides
  // compare as nullopt.
  std::optional<std::string> normalized;
  // Memberwise comparison of error, problems and normalized text, in that order.
  friend bool operator==(const Verdict&, const Verdict&) = default;
  // gtest prints a verdict with this on a mismatch: the error, then one problem per line, then the
  // normalized text if present.
  friend std::ostream& operator<<(std::ostream& os, const Verdict& v) {
    os << "error=" << v.error;
    for (const ValidationError& e : v.problems) os << "\n  " << e.path << ": " << e.message;
    if (v.normalized) os << "\n  normalized " << *v.normalized;
    return os;
  }
};

const AdapterRegistry& Registry() {
  // One registry for all rows, built on first use through a function-local static.
  static const AdapterRegistry registry = NewAdapterRegistry();
  return registry;
}

// The verdict of the canonical text of `tree` prepared as a tool's input
// is, or the preparation's error.
Verdict FullVerdict(std::string_view product, json::Value tree, bool normalize) {
  // On the full path a preparation failure becomes an error coded INVALID_JSON; the unsorted path
  // must give the same text through ReadInputTree.
  base::Result<PreparedTree> prepared = PrepareTree(tree);
  if (!prepared.ok()) {
    return {base::Error::Coded("INVALID_JSON", prepared.error().text()).text(), {}, {}};
  }
  // The canonical text is read back as input text, so the validator sees the sorted member order
  // that the unsorted path must match.
  base::Result<std::string> bytes = EncodeCanonicalTree(tree);
  if (!bytes.ok()) return {bytes.error().text(), {}, {}};
  ProjectValidation v = Registry().Validate(product, ReadInputText(*bytes), Wanted::kNormalized);
  // On every row `ok` must agree with an empty problem list.
  EXPECT_EQ(v.ok, v.errors.empty());
  if (!normalize) v.normalized.reset();
  return {"", std::move(v.errors), std::move(v.normalized)};
}

Verdict UnsortedVerdict(std::string_view product, json::Value tree, bool normalize) {
  // The tree keeps the document's member order and is measured rather than written.
  base::Result<InputDocument> input = ReadInputTree(std::move(tree));
  if (!input.ok()) return {input.error().text(), {}, {}};
  ProjectValidation v = Registry().Validate(product, std::move(*input),
                                            normalize ? Wanted::kNormalized : Wanted::kVerdict);
  if (!normalize) {
    EXPECT_FALSE(v.normalized.has_value());
  }
  EXPECT_EQ(v.ok, v.errors.empty());
  return {"", std::move(v.errors), std::move(v.normalized)};
}

// Edits by pointer: a JSON text sets the value, nullptr removes it.
struct Edit {
  const char* pointer;
  const char* value;
};

// Edits are applied in list order, so a later edit to the same pointer wins.
json::Value Edited(json::Value doc, std::initializer_list<Edit> edits) {
  for (const Edit& e : edits) {
    if (e.value == nullptr) {
      Remove(doc, e.pointer);
    } else {
      At(doc, e.pointer) = ParseOrDie(e.value);
    }
  }
  return doc;
}

// Only the first occurrence is replaced; a missing pattern fails the test and leaves the text
// unchanged.
std::string Replaced(std::string text, std::string_view from, std::string_view to) {
  const size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

json::Value Arvelo(std::initializer_list<Edit> edits = {}) {
  return Edited(arvelo_testing::ValidTree(), edits);
}

// For edits that must be made in the text, such as a repeated key, which a tree edit cannot
// express.
json::Value ArveloText(std::string_view from, std::string_view to) {
  return ParseOrDie(Replaced(arvelo_testing::ValidDocument(), from, to));
}

// `name` is a testdata file such as "v4.json"; it is parsed and then edited like a fresh tree.
json::Value Legacy(const char* name, std::initializer_list<Edit> edits = {}) {
  return Edited(ParseOrDie(arvelo_testing::ReadTestdata(name)), edits);
}

// A Pattern whose compact notes, once expanded, take the document past the
// size limit, while the document as sent is within it.
json::Value ArveloExpandingPastTheLimit() {
  json::Value doc = Arvelo({{"/sections/0/sequence/0/quantization", R"("free")"}});
  json::Value& notes = At(doc, "/sections/0/sequence/0/notes");
  notes = json::Value::MakeArray();
  // Written compactly, each note is 12 bytes plus a comma, about 40000 × 13 = 520000 bytes. That
  // is well under 4194304, so only the expanded form can trigger the size error the row expects.
  for (int k = 0; k < 40000; ++k) notes.Push(ParseOrDie("[0,1,60,100]"));
  return doc;
}

// Arrays nested deeper than the reader reads.
json::Value ArveloTooDeep() {
  json::Value doc = Arvelo();
  json::Value deep = json::Value::MakeArray();
  // Built from the inside out: each pass wraps the previous array in a new one, giving kMaxDepth +
  // 2 levels. It is built as a tree because the reader would refuse the text.
  for (size_t i = 0; i < json::kMaxDepth + 2; ++i) {
    json::Value outer = json::Value::MakeArray();
    outer.Push(std::move(deep));
    deep = std::move(outer);
  }
  At(doc, "/sections/0/extra") = std::move(deep);
  return doc;
}

// One fixture section is pushed and the patch is then applied on top, so rows can change top-level
// fields or replace sections.
json::Value Cordane(std::string_view patch = "{}") {
  json::Value doc = ParseOrDie(R"({"activeSectionIndex":0,"sections":[]})");
  At(doc, "/sections").Push(ParseOrDie(fixtures::kCordaneSection));
  fixtures::ApplyPatch(doc, ParseOrDie(patch));
  return doc;
}

json::Value Pulvo(std::string_view patch = "{}") {
  json::Value doc = ParseOrDie(R"({"activeSectionIndex":0,"sections":[]})");
  At(doc, "/sections").Push(ParseOrDie(fixtures::kPulvoSection));
  fixtures::ApplyPatch(doc, ParseOrDie(patch));
  return doc;
}

// kN is the first note of the first sequence entry and kM that entry's modifiers; the rows append
// field names to them.
constexpr char kN[] = "/sections/0/sequence/0/notes/0";
constexpr char kM[] = "/sections/0/sequence/0/modifiers";

// The facts the reader counted stand for the preparing walk: the same
// findings, size and errors as the walk gives on a copy without them.
TEST(UnsortedValidation, ReadFactsGiveWhatTheWalkGives) {
  const std::string arvelo = arvelo_testing::ValidDocument();
  // The texts below vary these two documents: a whole number written as a fraction, numbers beyond
  // the double range, a long integer, a repeated key, escaped and non-ASCII text, and a fractional
  // index.
  const std::string pulvo = *json::Write(Pulvo());
  const std::string texts[] = {
      arvelo,
      pulvo,
      Replaced(arvelo, R"("midiChannel": 2,)", R"("midiChannel": 2.0,)"),
      Replaced(arvelo, R"("midiChannel": 2,)", R"("midiChannel": 1e400,)"),
      Replaced(arvelo, R"("midiChannel": 2,)", R"("midiChannel": 123456789012345678901234,)"),
      Replaced(arvelo, R"("midiChannel": 2,)", R"("midiChannel": "x", "midiChannel": 2,)"),
      Replaced(arvelo, R"("midiChannel": 2,)", R"("midiChannel": 2, "n\u00e9<>": "\u2028",)"),
      Replaced(pulvo, R"("activeSectionIndex":0)", R"("activeSectionIndex":0.5)"),
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text.substr(0, 200));
    json::Value read = ParseOrDie(text);
    // The clone carries no read facts, which is asserted below, so preparing it takes the walk;
    // the original may use its facts.
    json::Value copy = read.Clone();
    ASSERT_FALSE(copy.read_facts().has_value());
    // The plain documents are the ones whose walk the facts save.
    if (text == arvelo || text == pulvo) {
      ASSERT_TRUE(read.read_facts().has_value());
      EXPECT_TRUE(read.read_facts()->shortest_numbers);
    }
    base::Result<MeasuredTree> from_facts = PrepareUnsortedTree(read);
    base::Result<MeasuredTree> from_walk = PrepareUnsortedTree(copy);
    // Both must succeed or both fail; a failure must give the same text.
    ASSERT_EQ(from_facts.ok(), from_walk.ok());
    if (!from_walk.ok()) {
      EXPECT_EQ(from_facts.error().text(), from_walk.error().text());
      continue;
    }
    EXPECT_EQ(from_facts->tree.depth, from_walk->tree.depth);
    EXPECT_EQ(from_facts->tree.longest_integer_text, from_walk->tree.longest_integer_text);
    EXPECT_EQ(from_facts->size.bytes, from_walk->size.bytes);
    EXPECT_EQ(from_facts->size.writable, from_walk->size.writable);
    // After both preparations the trees must still compare equal, even though only `read` carries
    // facts.
    EXPECT_TRUE(read == copy);
  }
}

TEST(UnsortedValidation, SameVerdictAsTheFullPath) {
  // These are copies that the row lambdas capture by reference, so a pointer can be built with +,
  // for example kN + "/velocity".
  const std::string n(kN);
  const std::string m(kM);
  struct Row {
    const char* name;
    const char* product;
    // A function, so that each call builds a fresh tree; the verdict helpers take the tree by
    // value.
    std::function<json::Value()> document;
    // A piece of the first problem's message (or of the error), so that a
    // row cannot pass by being valid on both paths by accident; empty for
    // a valid document.
    const char* expect;
  } rows[] = {
      {"valid", "Arvelo", [] { return Arvelo(); }, ""},
      {"wrong top-level type", "Arvelo",
       [] {
         return Arvelo({{"/midiChannel", R"("two")"}});
       },
       "cannot unmarshal"},
      // In the plugin's order midiChannel comes first, in byte order
      // activeSectionIndex: the first problem is the sorted one's.
      {"two wrong types, order decides", "Arvelo",
       [] {
         return Arvelo({{"/midiChannel", R"("x")"}, {"/activeSectionIndex", R"("y")"}});
       },
       "activeSectionIndex"},
      {"two wrong note fields, order decides", "Arvelo",
       [&] {
         return Arvelo(
             {{(n + "/velocity").c_str(), R"("x")"}, {(n + "/chance").c_str(), R"("y")"}});
       },
       "chance"},
      {"unknown fields, order decides", "Arvelo",
       [] {
         return Arvelo({{"/sections/0/zzz", "1"}, {"/sections/0/aaa", "1"}});
       },
       "unknown field \"aaa\""},
      {"case variant of a field", "Arvelo",
       [&] {
         return Arvelo({{(n + "/Velocity").c_str(), "5"}});
       },
       "case-sensitive"},
      {"case variant and unknown field", "Arvelo",
       [&] {
         return Arvelo({{(n + "/zz").c_str(), "1"}, {(n + "/ID").c_str(), R"("q")"}});
       },
       "unknown field"},
      {"missing fields", "Arvelo",
       [&] {
         return Arvelo({{(n + "/velocity").c_str(), nullptr},
                        {"/identity/name", nullptr},
                        {"/scale", nullptr},
                        {(m + "/spread").c_str(), nullptr}});
       },
       "Field is required."},
      {"null required field", "Arvelo",
       [&] {
         return Arvelo({{(n + "/octave").c_str(), "null"}});
       },
       "Field is required."},
      {"out-of-range values", "Arvelo",
       [&] {
         // Three values are out of range, but only the first problem is checked. The seed
         // 2147483648 is 2^31.
         return Arvelo({{"/midiChannel", "17"},
                        {(n + "/velocity").c_str(), "200"},
                        {(m + "/variationSeed").c_str(), "2147483648"}});
       },
       "MIDI channel"},
      {"seed beyond 32 bits", "Arvelo",
       [&] {
         // 4294967296 is 2^32, one past the largest uint32.
         return Arvelo({{(m + "/variationSeed").c_str(), "4294967296"}});
       },
       "uint32"},
      {"negative seed", "Arvelo",
       [&] {
         return Arvelo({{(m + "/variationSeed").c_str(), "-1"}});
       },
       "uint32"},
      {"duplicate key keeps the last value", "Arvelo",
       [] {
         return ArveloText(R"("midiChannel": 2,)", R"("midiChannel": "x", "midiChannel": 2,)");
       },
       ""},
      {"duplicate key, the last value wrong", "Arvelo",
       [] { return ArveloText(R"("midiChannel": 2,)", R"("midiChannel": 2, "midiChannel": 99,)"); },
       "MIDI channel"},
      {"numbers out of the double range, which is named", "Arvelo",
       [] {
         return Arvelo({{"/midiChannel", "1e400"}, {"/activeSectionIndex", "2e400"}});
       },
       "out of range"},
      {"integer text beyond the double range", "Arvelo",
       [] {
         // A 1 followed by 400 zeros, an integer text of 401 digits that no double holds.
         return Arvelo({{"/midiChannel", ("1" + std::string(400, '0')).c_str()}});
       },
       "arvelo"},
      {"whole numbers written as fractions", "Arvelo",
       [&] {
         // 2.0 and 1e2 are whole numbers in fractional or exponent notation; the row expects the
         // document to stay valid.
         return Arvelo({{"/midiChannel", "2.0"}, {(n + "/velocity").c_str(), "1e2"}});
       },
       ""},
      {"long integer text", "Arvelo",
       [] {
         return Arvelo({{"/midiChannel", "1234567890123456789"}});
       },
       "MIDI channel"},
      {"null repeat count and null drift", "Arvelo",
       [&] {
         return Arvelo({{"/sections/0/repeatCount", "null"}, {(m + "/drift").c_str(), "null"}});
       },
       "omit the field"},
      {"progression sound not a boolean", "Arvelo",
       [] {
         return Arvelo({{"/sections/0/progressionSound", "1"}, {"/sections/1/scale", "2"}});
       },
       "Progression sound"},
      {"modifier case variants, the smallest named", "Arvelo",
       [&] {
         return Arvelo({{(m + "/Spread").c_str(), "1"}, {(m + "/DRIFT").c_str(), "1"}});
       },
       "modifier names"},
      {"removed swing", "Arvelo",
       [&] {
         return Arvelo({{(m + "/swing").c_str(), "0.5"}});
       },
       ""},
      {"compact notes", "Arvelo",
       [&] {
         return Arvelo({{"/sections/0/sequence/0/notes/1", "[0.5, 1, 60, 100]"}});
       },
       ""},
      {"bad compact note", "Arvelo",
       [&] {
         return Arvelo({{"/sections/0/sequence/0/notes/1", "[0, 1, 200, 0]"}});
       },
       "arvelo"},
      {"compact notes expanding past the size limit", "Arvelo", ArveloExpandingPastTheLimit,
       "JSON must contain 1 to 4194304 bytes."},
      {"too large as sent", "Arvelo",
       [] {
         // The name alone is 4194306 bytes with its quotes, so the document is over the limit as
         // sent; the row expects an error text different from the expanded case.
         return Arvelo({{"/identity/name", ('"' + std::string(4194304, 'x') + '"').c_str()}});
       },
       "JSON exceeds 4194304 bytes"},
      {"escapes counted as the writer writes them", "Arvelo",
       [] {
         // Valid on both paths only if each counts escaped characters with the same byte size.
         return Arvelo({{"/identity/name", R"("<a&b>\u2028\u0001\"\\ \ud800 é")"}});
       },
       ""},
      {"deeper than the reader reads", "Arvelo", ArveloTooDeep, "arvelo"},
      {"version 8", "Arvelo",
       [] {
         return Arvelo({{"/version", "8"}});
       },
       "Version 8"},
      {"compact notes in an old version", "Arvelo",
       [] {
         return Legacy("v10.json", {{"/sections/0/sequence/0/notes/0", "[0, 1, 60, 100]"}});
       },
       "Compact events"},
      {"old version migrated", "Arvelo", [] { return Legacy("v4.json"); }, ""},
      {"old version migrated", "Arvelo", [] { return Legacy("v1.json"); }, ""},
      // In document order zeta comes first; the migration names the first
      // in byte order, as reading the canonical bytes gives them.
      {"old version with keys it does not allow, order decides", "Arvelo",
       [] {
         return Legacy("v4.json", {{"/zeta", "1"}, {"/alpha", "1"}});
       },
       "alpha"},
      {"unknown product", "Quillet", [] { return Arvelo(); }, "unsupported product"},
      {"cordane valid", "Cordane", [] { return Cordane(); }, ""},
      {"cordane wrong types, order decides", "Cordane",
       [] { return Cordane(R"({"sectionPlaybackMode": 3, "activeSectionIndex": "x"})"); },
       "activeSectionIndex"},
      // Read without regard to letter case, the key that comes last in
      // byte order wins: here the valid one.
      {"cordane key in two letter cases", "Cordane", [] { return Cordane(R"({"SECTIONS": []})"); },
       ""},
      {"cordane missing progression", "Cordane",
       [] { return Cordane(R"({"sections": [{"name": "A", "progression": null}]})"); },
       "Progression must be a string"},
      {"pulvo valid", "Pulvo", [] { return Pulvo(); }, ""},
      {"pulvo wrong types, order decides", "Pulvo",
       [] { return Pulvo(R"({"sectionPlaybackMode": 3, "activeSectionIndex": "x"})"); },
       "activeSectionIndex"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.product) + ": " + row.name);
    // Each call rebuilds the document, because UnsortedVerdict moves the tree it is given.
    const Verdict full = FullVerdict(row.product, row.document(), /*normalize=*/false);
    EXPECT_EQ(UnsortedVerdict(row.product, row.document(), /*normalize=*/false), full);
    // With normalization asked for on both paths, the normalized texts must match as well.
    EXPECT_EQ(UnsortedVerdict(row.product, row.document(), /*normalize=*/true),
              FullVerdict(row.product, row.document(), /*normalize=*/true));
    // The text checked against `expect` is the error if there is one, else the first problem's
    // path and message, else empty.
    const std::string first =
        !full.error.empty()     ? full.error
        : full.problems.empty() ? std::string()
                                : full.problems.front().path + " " + full.problems.front().message;
    // An empty `expect` means the row must be valid on the full path, and through the equality
    // checks above on the unsorted path too.
    if (*row.expect == '\0') {
      EXPECT_EQ(first, "");
    } else {
      EXPECT_THAT(first, ::testing::HasSubstr(row.expect));
    }
  }
}

}  // namespace
}  // namespace tervak::projects
