/*
 * Tests the registry in two ways: against a name-only adapter, which shows lookup, contract
 * listing and report collection apart from any product's rules, and against the built-in registry,
 * which covers size and shape checks, strict decoding and pair validation. The last test parses
 * each of many documents, prepares the tree and encodes its canonical bytes. It then requires that
 * validating the tree, read through ReadInputTree, gives the same bytes, verdict and problems as
 * validating those bytes as text. That holds for Validate, ValidateAsEveryProduct and ValidatePair
 * alike, and for a tree deeper than the reader reads.
 */
#include "projects/registry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "base/testing/matchers.h"
#include "json/reader.h"
#include "json/writer.h"
#include "projects/codec.h"
#include "projects/document_fixtures.h"
#include "projects/strict.h"

namespace tervak::projects {
namespace {

using base::testing::HasErrorText;
using base::testing::IsOkAndHolds;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// An adapter that only has a name, so the registry's own behaviour is seen
// apart from any product's rules.
class NamedAdapter : public ProductAdapter {
 public:
  explicit NamedAdapter(std::string name) : name_(std::move(name)) {}
  // The model is the name plus " model", so a test can tell which adapter's contract came back.
  GenerationContract GenerationContractOf() const override {
    GenerationContract c;
    c.model = name_ + " model";
    return c;
  }
  std::string_view ProductName() const override { return name_; }
  // Only text inputs are judged: a tree input returns no bytes and no problems. The text "bad"
  // reports two problems in a fixed order and returns no bytes. Any other text comes back with "!"
  // appended, so "{}" normalizes to "{}!".
  std::optional<std::string> Check(InputDocument& input, Wanted,
                                   const Report& report) const override {
    if (!input.text) return std::nullopt;
    if (*input.text == "bad") {
      report("x.first", "First.");
      report("x.second", "Second.");
      return std::nullopt;
    }
    return std::string(*input.text) + "!";
  }

 private:
  std::string name_;
};

// The names are registered in mixed case, so lookups must fold case. The order matches the
// built-in registry's, so both give the same error text.
AdapterRegistry ThreeProducts() {
  AdapterRegistry r;
  r.Register(std::make_shared<NamedAdapter>("Cordane"));
  r.Register(std::make_shared<NamedAdapter>("Pulvo"));
  r.Register(std::make_shared<NamedAdapter>("Arvelo"));
  return r;
}

TEST(AdapterRegistry, Lookup) {
  AdapterRegistry r = ThreeProducts();
  EXPECT_THAT(r.ProductNames(), ElementsAre("Cordane", "Pulvo", "Arvelo"));
  // The names cover a trailing tab, all capitals, and a no-break space with a newline; each must
  // be trimmed and folded to "cordane".
  for (std::string name : {"Cordane", " cordane\t", "CORDANE", "\u00a0Cordane\n"}) {
    SCOPED_TRACE(name);
    base::Result<const ProductAdapter*> a = r.Adapter(name);
    ASSERT_TRUE(a.ok());
    EXPECT_EQ((*a)->ProductName(), "Cordane");
  }
  // The error quotes the name as given, so a prefix such as "Cord" is refused rather than matched.
  EXPECT_THAT(r.Adapter("Cord"), HasErrorText("unsupported product \"Cord\"; supported products "
                                              "are Cordane and Pulvo and Arvelo"));
  // The tab stays in the quoted name, shown escaped as \t, because the trimmed form is used only
  // for the lookup.
  EXPECT_THAT(r.Adapter(" Cord\t"), HasErrorText("unsupported product \" Cord\\t\"; supported "
                                                 "products are Cordane and Pulvo and Arvelo"));
  // GenerationContract passes the lookup error through unchanged.
  EXPECT_THAT(r.GenerationContract("Harp"),
              HasErrorText("unsupported product \"Harp\"; supported products "
                           "are Cordane and Pulvo and Arvelo"));
}

TEST(AdapterRegistry, BuiltInProducts) {
  AdapterRegistry r = NewAdapterRegistry();
  EXPECT_THAT(r.ProductNames(), ElementsAre("Cordane", "Pulvo", "Arvelo"));
  EXPECT_THAT(r.Adapter("Cord"), HasErrorText("unsupported product \"Cord\"; supported products "
                                              "are Cordane and Pulvo and Arvelo"));
}

TEST(AdapterRegistry, GenerationContracts) {
  AdapterRegistry r = ThreeProducts();
  // An empty list yields all three contracts, keyed by canonical name.
  base::Result<std::map<std::string, GenerationContract>> all = r.GenerationContracts({});
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ(all->at("Cordane").model, "Cordane model");
  EXPECT_EQ(all->at("Arvelo").model, "Arvelo model");

  // Two spellings of one product collapse into a single entry under "Pulvo".
  base::Result<std::map<std::string, GenerationContract>> twice =
      r.GenerationContracts({"pulvo", " PULVO "});
  ASSERT_TRUE(twice.ok());
  ASSERT_EQ(twice->size(), 1u);
  EXPECT_EQ(twice->begin()->first, "Pulvo");

  // One refused name fails the whole call, although "Pulvo" alone would succeed.
  EXPECT_THAT(r.GenerationContracts({"Pulvo", "Drums"}),
              HasErrorText("unsupported product \"Drums\"; supported products "
                           "are Cordane and Pulvo and Arvelo"));
  EXPECT_THAT(r.GenerationContract(" arvelo"),
              IsOkAndHolds(::testing::Field(&GenerationContract::model, "Arvelo model")));
}

TEST(AdapterRegistry, ValidateCollectsReportsInOrder) {
  AdapterRegistry r = ThreeProducts();
  // The product is given in lower case. "bad" gives two problems in report order, no bytes, and ok
  // false.
  ProjectValidation bad = r.Validate("pulvo", ReadInputText("bad"), Wanted::kNormalized);
  EXPECT_FALSE(bad.ok);
  EXPECT_FALSE(bad.normalized);
  EXPECT_THAT(bad.errors, ElementsAre(ValidationError{"x.first", "First."},
                                      ValidationError{"x.second", "Second."}));

  ProjectValidation good = r.Validate("Pulvo", ReadInputText("{}"), Wanted::kNormalized);
  EXPECT_TRUE(good.ok);
  EXPECT_EQ(good.normalized, "{}!");

  // An unknown product yields only the "product" problem, and the document is never checked.
  ProjectValidation unknown = r.Validate("Cord", ReadInputText("{}"), Wanted::kNormalized);
  EXPECT_FALSE(unknown.ok);
  EXPECT_FALSE(unknown.normalized);
  EXPECT_THAT(unknown.errors,
              ElementsAre(ValidationError{"product",
                                          "unsupported product \"Cord\"; supported products are "
                                          "Cordane and Pulvo and Arvelo"}));
}

TEST(StrictDecoding, SizeAndShape) {
  AdapterRegistry r = NewAdapterRegistry();
  // too_big is an object of spaces one byte over kMaxDocumentBytes, so it can fail only by size,
  // not by shape.
  std::string too_big(kMaxDocumentBytes + 1, ' ');
  too_big[0] = '{';
  too_big[too_big.size() - 1] = '}';
  // Empty and oversized texts get the size message. Every other case, including a syntax error, a
  // second value or trailing bytes, gets the single shape message.
  const struct {
    std::string name;
    std::string document;
    std::string message;
  } cases[] = {
      {"empty", "", "JSON must contain 1 to 4194304 bytes."},
      {"one byte too many", too_big, "JSON must contain 1 to 4194304 bytes."},
      {"array", "[]", "JSON must be an object."},
      {"null", "null", "JSON must be an object."},
      {"number", "12", "JSON must be an object."},
      {"text", "\"{}\"", "JSON must be an object."},
      {"syntax error", "{\"sections\": [}", "JSON must be an object."},
      {"second value", "{} {}", "JSON must be an object."},
      {"trailing garbage", "{}x", "JSON must be an object."},
  };
  for (const auto& c : cases) {
    for (std::string product : {"cordane", "pulvo"}) {
      SCOPED_TRACE(c.name + " / " + product);
      ProjectValidation v = r.Validate(product, ReadInputText(c.document), Wanted::kNormalized);
      // The problem path is the product name exactly as passed, here in lower case.
      EXPECT_THAT(v.errors, ElementsAre(ValidationError{product, c.message}));
      EXPECT_FALSE(v.normalized);
    }
  }
  // The largest document passes the size check (white space counts).
  for (std::string document : {fixtures::CordaneDocument(), fixtures::PulvoDocument()}) {
    // The Cordane fixture is told apart by containing "arrangement".
    const std::string product =
        document.find("arrangement") != std::string::npos ? "Cordane" : "Pulvo";
    SCOPED_TRACE(product);
    // Padding with newlines brings the text to exactly kMaxDocumentBytes, the largest size
    // allowed, while keeping it a valid object.
    document.resize(kMaxDocumentBytes, '\n');
    ProjectValidation v = r.Validate(product, ReadInputText(document), Wanted::kNormalized);
    EXPECT_THAT(v.errors, IsEmpty());
    EXPECT_TRUE(v.normalized);
  }
}

TEST(StrictDecoding, EarlierReportsStayWhenDecodingFails) {
  std::vector<ValidationError> got;
  Report report = [&](std::string_view path, std::string_view message) {
    got.push_back({std::string(path), std::string(message)});
  };
  int calls = 0;
  // The required keys are a, b and d. In the text, a and d are absent and b is present though
  // null, so only a and d are reported; then the decode callback fails with an unknown-field
  // error.
  std::optional<json::Value> root = DecodeStrictProjectWith(
      R"({"b": null, "c": 1})", {"a", "b", "d"},
      [&](const json::Value& v, const json::DecodeOptions& o) -> base::Status {
        ++calls;
        EXPECT_TRUE(o.strict);
        EXPECT_TRUE(v.is_object());
        return base::Error("json: unknown field \"c\"");
      },
      report, "arvelo");
  // The failed decode makes the result empty, yet the two missing-field reports stay ahead of the
  // schema problem, all prefixed with "arvelo".
  EXPECT_FALSE(root);
  EXPECT_EQ(calls, 1);
  EXPECT_THAT(got, ElementsAre(ValidationError{"arvelo.a", "Field is required."},
                               ValidationError{"arvelo.d", "Field is required."},
                               ValidationError{"arvelo",
                                               "JSON does not match the supported "
                                               "schema: json: unknown field \"c\""}));
}

TEST(PairValidation, ProblemsBeforePairing) {
  AdapterRegistry r = NewAdapterRegistry();
  const std::string cordane = fixtures::CordaneDocument();
  const std::string pulvo = fixtures::PulvoDocument();

  // The two valid fixtures pair cleanly, and both produce normalized texts.
  PairValidation ok = r.ValidatePair(ReadInputText(cordane), ReadInputText(pulvo));
  EXPECT_TRUE(ok.ok);
  EXPECT_THAT(ok.errors, IsEmpty());
  ASSERT_TRUE(ok.cordane && ok.pulvo);

  // Cordane is broken and the pair would not match either: only the
  // document's own problems are reported.
  PairValidation broken =
      r.ValidatePair(ReadInputText(fixtures::CordaneDocument(R"({"name": "Other", "bpm": 0})")),
                     ReadInputText(pulvo));
  // bpm 0 is out of range, and the name "Other" would break pairing, but pairing is never reached.
  // Both texts are still produced, because bytes come back even with problems.
  EXPECT_FALSE(broken.ok);
  EXPECT_THAT(broken.errors,
              ElementsAre(ValidationError{"cordane.sections[0].bpm",
                                          "BPM must be between 1 and 999 when provided."}));
  EXPECT_TRUE(broken.cordane && broken.pulvo);

  // "[]" fails the shape check and "" fails the size check; both problems appear, Cordane's first,
  // and neither document yields bytes.
  PairValidation both = r.ValidatePair(ReadInputText("[]"), ReadInputText(""));
  EXPECT_THAT(both.errors, ElementsAre(ValidationError{"cordane", "JSON must be an object."},
                                       ValidationError{"pulvo",
                                                       "JSON must contain 1 to 4194304 "
                                                       "bytes."}));
  EXPECT_FALSE(both.cordane || both.pulvo);

  PairValidation apart =
      r.ValidatePair(ReadInputText(fixtures::CordaneDocument(
                         R"({"name": "Chorus"})", R"({"sectionPlaybackMode": "advanceSections"})")),
                     ReadInputText(pulvo));
  // Each document is clean alone, so pairing runs. Its problems use unprefixed paths, with the
  // playback mode before the section name.
  EXPECT_FALSE(apart.ok);
  EXPECT_THAT(apart.errors,
              ElementsAre(ValidationError{"sectionPlaybackMode",
                                          "Cordane and Pulvo must use the same section "
                                          "playback mode."},
                          ValidationError{"sections[0].name",
                                          "Cordane and Pulvo section names must match "
                                          "exactly."}));
}

namespace tree_route {

// The whole file is read as bytes. A file that cannot be opened yields an empty string, which the
// caller asserts against.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A text with `edit` applied to its parsed tree.
std::string Edited(const std::string& text, void (*edit)(json::Value&)) {
  // Parse and Write are dereferenced without checks, so the text must parse and the edited tree
  // must write.
  json::Value v = *json::Parse(text);
  edit(v);
  return *json::Write(v);
}

// {"sections": [[[ ... ]]]} with the arrays `levels` deep in all, built
// without recursion.
std::string Nested(size_t levels) {
  // levels counts the outer object, so there are levels - 1 arrays; for example Nested(3) is
  // {"sections":[[]]}.
  std::string out = "{\"sections\":";
  out += std::string(levels - 1, '[');
  out += std::string(levels - 1, ']');
  out += '}';
  return out;
}

}  // namespace tree_route

// A document's tree, as a tool's input is read, is judged as its canonical
// text is, with the same problems and bytes: the golden files, valid and
// broken fixtures, documents that the Arvelo pipeline rewrites, and trees
// deeper than the reader reads.
TEST(AdapterRegistry, TreeIsJudgedAsItsCanonicalText) {
  using tree_route::Edited;
  // The test data directory comes from the build through TERVAK_TESTDATA.
  const std::string data = TERVAK_TESTDATA;
  const std::string arvelo = tree_route::ReadFile(data + "/arvelo/valid.json");
  std::vector<std::pair<std::string, std::string>> docs;
  for (const char* name :
       {"cordane_input.json", "cordane_normalized.json", "pulvo_input.json",
        "pulvo_normalized.json", "arvelo/valid.json", "arvelo/v1.json", "arvelo/v1.migrated.json",
        "arvelo/v4.json", "arvelo/v4.migrated.json", "arvelo/v7.json", "arvelo/v7.migrated.json",
        "arvelo/v10.json", "arvelo/v10.migrated.json"}) {
    docs.emplace_back(name, tree_route::ReadFile(data + "/" + name));
    ASSERT_FALSE(docs.back().second.empty()) << name;
  }
  docs.emplace_back("cordane fixture", fixtures::CordaneDocument());
  docs.emplace_back("cordane wrong type", fixtures::CordaneDocument(R"({"bpm":"fast"})"));
  docs.emplace_back("cordane no progression",
                    fixtures::CordaneDocument(R"({"progression":"<absent>"})"));
  docs.emplace_back("cordane undeclared key", fixtures::CordaneDocument("{}", R"({"extra":1})"));
  docs.emplace_back("cordane keys differing in case",
                    fixtures::CordaneDocument("{}", R"({"Sections":[]})"));
  docs.emplace_back("pulvo fixture", fixtures::PulvoDocument());
  docs.emplace_back("pulvo wrong type", fixtures::PulvoDocument(R"({"speed":[]})"));
  docs.emplace_back("pulvo missing key",
                    fixtures::PulvoDocument("{}", R"({"sections":"<absent>"})"));
  // Integer fields are written in fractional and exponent forms, "1.0" and "0e0".
  docs.emplace_back("arvelo integers written as fractions", Edited(arvelo, [](json::Value& v) {
                      v.Set("midiChannel", json::Value::NumberText("1.0"));
                      v.Set("activeSectionIndex", json::Value::NumberText("0e0"));
                    }));
  docs.emplace_back("arvelo an older version",
                    Edited(arvelo, [](json::Value& v) { v.Set("version", 10); }));
  docs.emplace_back("arvelo an undeclared key",
                    Edited(arvelo, [](json::Value& v) { v.Set("Version", 11); }));
  docs.emplace_back("arvelo no sections",
                    Edited(arvelo, [](json::Value& v) { v.Erase("sections"); }));
  // 401 digits is beyond the range of a double, whereas the 306 digits below stay within it.
  docs.emplace_back("arvelo an integer too long for a double", Edited(arvelo, [](json::Value& v) {
                      v.Set("midiChannel", json::Value::NumberText("1" + std::string(400, '0')));
                    }));
  docs.emplace_back("arvelo a long integer a double holds", Edited(arvelo, [](json::Value& v) {
                      v.Set("midiChannel", json::Value::NumberText("1" + std::string(305, '0')));
                    }));
  docs.emplace_back("a number beyond the double range", R"({"sections":[1e999],"version":11})");
  docs.emplace_back("an empty object", "{}");
  // This text is exactly at json::kMaxDepth, so it still reads as text.
  docs.emplace_back("as deep as the reader reads", tree_route::Nested(json::kMaxDepth));

  const AdapterRegistry registry = NewAdapterRegistry();
  auto same = [](const ProjectValidation& got, const ProjectValidation& want) {
    EXPECT_EQ(got.normalized, want.normalized);
    EXPECT_EQ(got.ok, want.ok);
    EXPECT_EQ(got.errors, want.errors);
  };
  // Each call clones the tree, because Validate consumes its document and an adapter may change
  // the tree.
  auto input = [](const json::Value& tree) {
    base::Result<InputDocument> read = ReadInputTree(tree.Clone());
    EXPECT_TRUE(read.ok()) << read.error().text();
    return std::move(read).value();
  };
  for (const auto& [name, text] : docs) {
    SCOPED_TRACE(name);
    base::Result<json::Value> tree = json::Parse(text);
    ASSERT_TRUE(tree.ok()) << tree.error().text();
    // Its numbers are read as a tool's input's are: the canonical text of
    // the tree so prepared decides.
    json::Value prepared = tree->Clone();
    // A tree that PrepareTree refuses must also be refused by ReadInputTree, and such a document
    // is skipped for the rest of the loop.
    if (!PrepareTree(prepared).ok()) {
      EXPECT_FALSE(ReadInputTree(tree->Clone()).ok());
      continue;
    }
    // The canonical bytes of the prepared tree are the reference text, and the tree route must
    // match them.
    base::Result<std::string> bytes = EncodeCanonicalTree(prepared);
    ASSERT_TRUE(bytes.ok()) << bytes.error().text();
    std::vector<ProjectValidation> want;
    for (const std::string& product : registry.ProductNames()) {
      SCOPED_TRACE(product);
      want.push_back(registry.Validate(product, ReadInputText(*bytes), Wanted::kNormalized));
      same(registry.Validate(product, input(*tree), Wanted::kNormalized), want.back());
      // Without the normalized document only the bytes are left out.
      const ProjectValidation verdict = registry.Validate(product, input(*tree), Wanted::kVerdict);
      EXPECT_EQ(verdict.normalized, std::nullopt);
      EXPECT_EQ(verdict.ok, want.back().ok);
      EXPECT_EQ(verdict.errors, want.back().errors);
    }
    // One tree is shared by all adapters here. Matching the per-product results shows that an
    // adapter which changes the tree does not affect the adapters after it.
    std::vector<ProjectValidation> every = registry.ValidateAsEveryProduct(input(*tree));
    ASSERT_EQ(every.size(), want.size());
    for (size_t i = 0; i < every.size(); ++i) same(every[i], want[i]);
    // The same document stands for both Cordane and Pulvo. The bytes and problems are compared; ok
    // follows from the problems.
    PairValidation pair = registry.ValidatePair(input(*tree), input(*tree));
    PairValidation pair_want = registry.ValidatePair(ReadInputText(*bytes), ReadInputText(*bytes));
    EXPECT_EQ(pair.cordane, pair_want.cordane);
    EXPECT_EQ(pair.pulvo, pair_want.pulvo);
    EXPECT_EQ(pair.errors, pair_want.errors);
  }

  // A tree deeper than the reader reads (a patch can build one) is judged
  // as its bytes are.
  json::Value deep = json::Value::MakeArray();
  // The nesting is built in a loop, with more than json::kMaxDepth levels of arrays. A tree can
  // hold that depth, though the reader refuses it.
  for (size_t i = 0; i < json::kMaxDepth + 1; ++i) {
    json::Value outer = json::Value::MakeArray();
    outer.Push(std::move(deep));
    deep = std::move(outer);
  }
  json::Value doc = json::Value::MakeObject();
  doc.Set("sections", std::move(deep));
  // Read back as text, these bytes fail, so want.ok is false. The tree route must report the same
  // problems, which CheckWith gets by re-encoding the tree.
  base::Result<std::string> bytes = EncodeJSONObject(doc);
  ASSERT_TRUE(bytes.ok());
  for (const std::string& product : registry.ProductNames()) {
    SCOPED_TRACE(product);
    ProjectValidation want = registry.Validate(product, ReadInputText(*bytes), Wanted::kNormalized);
    EXPECT_FALSE(want.ok);
    same(registry.Validate(product, input(doc), Wanted::kNormalized), want);
  }
}
}  // namespace
}  // namespace tervak::projects
