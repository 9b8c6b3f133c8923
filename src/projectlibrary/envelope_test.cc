/*
 * Tests the saved-project envelope: CanonicalJSON's rules, the identifier, revision and name
 * checks, the file-size limit, and above all CheckProjectFile. Most tests build a canonical file
 * with CanonicalEnvelope from a validated fixture document, then alter its text by string
 * replacement and check what the reader accepts, refuses or rewrites. The last test runs each such
 * file through both CheckProjectFile and CheckProjectFileRebuilt and requires identical results,
 * errors included. Every test shares one adapter registry, built on first use.
 */
#include "projectlibrary/envelope.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <sstream>
#include <string>
#include <tuple>

#include "base/crypto.h"
#include "base/testing/matchers.h"
#include "json/reader.h"
#include "json/writer.h"
#include "platform/env_testing.h"
#include "projectlibrary/store.h"
#include "projects/document_fixtures.h"

namespace tervak::projectlibrary {
namespace {

using base::testing::HasErrorText;
using base::testing::IsOk;
using base::testing::IsOkAndHolds;

// One registry per process: the function-local static is built on the first call and reused by
// every later test, so no test pays to construct it again.
const projects::AdapterRegistry& Registry() {
  static const projects::AdapterRegistry registry = projects::NewAdapterRegistry();
  return registry;
}

// A file as another writer might lay it out: envelope keys shuffled and one
// repeated (the last wins), a padded name and description, a +02:00 time,
// and a project with unsorted keys, a repeated key, "<&>" and U+2028.
constexpr std::string_view kForeignFile =
    "{\"savedAt\": \"2026-03-01T12:15:30.250+02:00\", \"version\": 2,\n"
    " \"project\": {\"sections\": [{\"progression\": \"C G Am F\", \"name\": \"first\",\n"
    "   \"name\": \"A <&> B\xE2\x80\xA8"
    "C\", \"shimmer_voicing\": \"Jazz\",\n"
    "   \"body_voicing\": \"Smooth\", \"bass_voicing\": \"None\",\n"
    "   \"arrangement\": {\"shimmer_mode\": \"Off\", \"bass_legato\": false,\n"
    "     \"body_legato\": true, \"shimmer_legato\": false, \"bass_octave\": -1,\n"
    "     \"body_octave\": 0, \"bass_add_octave\": false, \"bass_add_fifth\": true,\n"
    "     \"body_add_root\": false, \"body_add_fifth\": false, \"body_with_shimmer\": false}}],\n"
    "   \"sectionPlaybackMode\": \"loopSection\", \"activeSectionIndex\": 0},\n"
    " \"name\": \"  Padded Song \\t\", \"plugin\": \"Cordane\", \"description\": \"old\",\n"
    " \"format\": \"tervak-plugin-project\", \"description\": \"  kept  \",\n"
    " \"projectId\": \"0F8FAD5B-D9CB-469F-A165-70867728950E\"}\n\n";

// What that file is in canonical form: written out by hand from the rules,
// its SHA-256 taken separately (sha256sum).
constexpr std::string_view kCanonicalFile =
    "{\n"
    "  \"format\": \"tervak-plugin-project\",\n"
    "  \"version\": 2,\n"
    "  \"projectId\": \"0F8FAD5B-D9CB-469F-A165-70867728950E\",\n"
    "  \"plugin\": \"Cordane\",\n"
    "  \"name\": \"Padded Song\",\n"
    "  \"description\": \"kept\",\n"
    "  \"savedAt\": \"2026-03-01T12:15:30.250+02:00\",\n"
    "  \"project\": {\n"
    "    \"activeSectionIndex\": 0,\n"
    "    \"sectionPlaybackMode\": \"loopSection\",\n"
    "    \"sections\": [\n"
    "      {\n"
    "        \"arrangement\": {\n"
    "          \"bass_add_fifth\": true,\n"
    "          \"bass_add_octave\": false,\n"
    "          \"bass_legato\": false,\n"
    "          \"bass_octave\": -1,\n"
    "          \"body_add_fifth\": false,\n"
    "          \"body_add_root\": false,\n"
    "          \"body_legato\": true,\n"
    "          \"body_octave\": 0,\n"
    "          \"body_with_shimmer\": false,\n"
    "          \"shimmer_legato\": false,\n"
    "          \"shimmer_mode\": \"Off\"\n"
    "        },\n"
    "        \"bass_voicing\": \"None\",\n"
    "        \"body_voicing\": \"Smooth\",\n"
    "        \"name\": \"A \\u003c\\u0026\\u003e B\\u2028C\",\n"
    "        \"progression\": \"C G Am F\",\n"
    "        \"shimmer_voicing\": \"Jazz\"\n"
    "      }\n"
    "    ]\n"
    "  }\n"
    "}\n";
constexpr std::string_view kCanonicalRevision =
    "46d6e88ec1c9dd3842b15717c901dedf08d6aededaab073ac11118aa3f8d0ffc";

// The foreign file's head differs from the canonical head, so the check takes the rebuild path;
// its reported revision must still be the hash of the hand-written canonical bytes, not of the
// bytes read.
TEST(EnvelopeTest, ForeignLayoutHasTheRevisionOfItsCanonicalBytes) {
  base::Result<CheckedFile> checked = CheckProjectFile(Registry(), "Cordane", kForeignFile);
  ASSERT_THAT(checked, IsOk());
  EXPECT_EQ(checked->envelope.name, "Padded Song");
  EXPECT_EQ(checked->envelope.saved_at, "2026-03-01T12:15:30.250+02:00");
  // Writing the checked envelope out again must give those canonical bytes exactly, so the trimmed
  // name, the last repeated description and the canonical project all survive the check.
  base::Result<CanonicalFile> file = CanonicalEnvelope(checked->envelope);
  ASSERT_THAT(file, IsOk());
  EXPECT_EQ(file->bytes, kCanonicalFile);
  EXPECT_EQ(file->revision, kCanonicalRevision);
  EXPECT_EQ(checked->revision, kCanonicalRevision);
  // The canonical file reads back as itself.
  base::Result<CheckedFile> again = CheckProjectFile(Registry(), "Cordane", kCanonicalFile);
  ASSERT_THAT(again, IsOk());
  EXPECT_EQ(again->revision, kCanonicalRevision);
}

// The store lists the foreign file under its canonical revision, and an update that quotes that
// revision in upper case must succeed, because ValidRevision accepts either case; the test expects
// the rewritten file to be canonical.
TEST(EnvelopeTest, AnUpdateWithTheUpperCaseRevisionRewritesTheFileCanonically) {
  platform::testing::MemEnv env;
  const std::string path = "/data/TERVAK/Cordane/projects/foreign.json";
  env.AddFile(path, std::string(kForeignFile));
  Store store(env, "/data", nullptr);
  const base::Context ctx = base::Context::Background();
  base::Result<std::vector<Summary>> list = store.List(ctx, {});
  ASSERT_THAT(list, IsOk());
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].revision, kCanonicalRevision);

  std::string upper(kCanonicalRevision);
  // std::toupper takes an int that must be EOF or fit in unsigned char; casting first keeps a char
  // with the high bit set from becoming a negative argument.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  base::Result<CheckedFile> foreign = CheckProjectFile(Registry(), "Cordane", kForeignFile);
  ASSERT_THAT(foreign, IsOk());
  base::Result<Record> updated =
      store.Update(ctx, "Cordane", "0f8fad5b-d9cb-469f-a165-70867728950e", upper, {}, {},
                   foreign->envelope.project);
  ASSERT_THAT(updated, IsOk());
  // The same bytes, but for the time of this write.
  std::string want(kCanonicalFile);
  const std::string old_time = "2026-03-01T12:15:30.250+02:00";
  want.replace(want.find(old_time), old_time.size(), "2024-01-02T03:04:05Z");
  EXPECT_EQ(env.Contents(path), want);
  EXPECT_EQ(updated->revision, base::SHA256Hex(want));
}

// Each row gives an input and either the canonical text or the exact error text. Surrounding white
// space is accepted, and numbers such as 1.50, 1e2 and -0 are kept as written, not re-formatted.
TEST(EnvelopeTest, CanonicalJSON) {
  struct Row {
    const char* name;
    std::string_view in;
    const char* want;  // the canonical text, or the error text
    bool ok;
  };
  const Row rows[] = {
      {"keys sorted by bytes, numbers as written", R"( {"b":1.50,"a":{"d":1e2,"c":-0}} )",
       R"({"a":{"c":-0,"d":1e2},"b":1.50})", true},
      {"repeated key keeps its last value", R"({"a":1,"a":2})", R"({"a":2})", true},
      {"writer escapes; invalid UTF-8 read as U+FFFD", "[\"<&>\xE2\x80\xA8\xE2\x80\xA9\xff\"]",
       "[\"\\u003c\\u0026\\u003e\\u2028\\u2029\xEF\xBF\xBD\"]", true},
      {"any value", "\"s\"", "\"s\"", true},
      {"trailing data", R"({"a":1} {})", "project JSON contains trailing data", false},
      {"trailing text", R"({"a":1}x)", "project JSON contains trailing data", false},
      {"not JSON", "{", "decode project JSON: unexpected end of JSON input", false},
  };
  // SCOPED_TRACE attaches the row's name to any failure, so a failing row can be told apart from
  // the others.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.ok) {
      base::Result<std::string> got = CanonicalJSON(row.in);
      ASSERT_THAT(got, IsOk());
      EXPECT_EQ(*got, row.want);
    } else {
      // The whole error text is compared: trailing data gets its own plain message, while other
      // parse failures carry the "decode project JSON: " prefix that CanonicalJSON wraps around
      // the reader's error.
      EXPECT_THAT(CanonicalJSON(row.in), HasErrorText(row.want));
    }
  }
}

// ValidUUID checks only the length, the four dash positions and hex digits, so a version digit of
// 0 passes. The refused cases are 35 and 37 bytes, a dash moved by one place, a non-hex letter,
// and braces.
TEST(EnvelopeTest, IdentifiersRevisionsAndNames) {
  EXPECT_TRUE(ValidUUID("0f8fad5b-d9cb-469f-a165-70867728950e"));
  EXPECT_TRUE(ValidUUID("0F8FAD5B-D9CB-069F-0165-70867728950E"));  // version digits ignored
  for (std::string_view bad :
       {"", "0f8fad5b-d9cb-469f-a165-70867728950", "0f8fad5b-d9cb-469f-a165-70867728950e0",
        "0f8fad5bd-9cb-469f-a165-70867728950e", "0f8fad5b-d9cb-469f-a165-70867728950g",
        "{f8fad5b-d9cb-469f-a165-70867728950e}"}) {
    EXPECT_FALSE(ValidUUID(bad)) << bad;
  }
  // Revisions must be exactly 64 hex digits of either case: 63 fail, 65 fail, and 64 with a 'g'
  // fail.
  const std::string rev(64, 'a');
  EXPECT_TRUE(ValidRevision(rev));
  EXPECT_TRUE(ValidRevision(std::string(64, 'F')));
  EXPECT_FALSE(ValidRevision(rev.substr(1)));
  EXPECT_FALSE(ValidRevision(rev + "a"));
  EXPECT_FALSE(ValidRevision(rev.substr(1) + "g"));

  // A name of exactly kMaxNameBytes (256) passes and 257 fails. A name of only an ideographic
  // space trims to empty, so it gets the required-name error, not the invalid-name one.
  EXPECT_THAT(NormalizeName(" \t Song \n"), IsOkAndHolds(std::string("Song")));
  EXPECT_THAT(NormalizeName(std::string(256, 'x')), IsOk());
  EXPECT_THAT(NormalizeName(" \u3000 "),
              HasErrorText("PROJECT_NAME_REQUIRED: name must not be empty"));
  const char* invalid = "INVALID_PROJECT_NAME: name must be valid UTF-8 and at most 256 bytes";
  EXPECT_THAT(NormalizeName(std::string(257, 'x')), HasErrorText(invalid));
  EXPECT_THAT(NormalizeName("a\xff"), HasErrorText(invalid));
}

TEST(EnvelopeTest, ValidateProjectGivesTheRegistrysProblemsAsVALIDATION_FAILED) {
  EXPECT_THAT(ValidateProject(Registry(), "Cordane", projects::fixtures::CordaneDocument()),
              IsOk());
  base::Result<std::string> bad = ValidateProject(Registry(), "Cordane", "[]");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Code(), kValidationFailed);
  EXPECT_TRUE(json::Parse(bad.error().message()).ok()) << bad.error().message();
}

// A canonical file of the fixture document with this description.
std::string FileWithDescription(const std::string& description, std::string project = "") {
  // Builds a canonical file with fixed fields, so a test can vary just the description or the
  // project and find each value in the text by search.
  Envelope e;
  e.format = std::string(kFormat);
  e.version = kVersion;
  e.project_id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  e.plugin = "Cordane";
  e.name = "Song";
  e.description = description;
  e.saved_at = "2026-03-01T10:15:30.25Z";
  // An empty `project` selects the validated fixture, so this helper cannot write a file whose
  // project is an empty text.
  e.project = project.empty()
                  ? *ValidateProject(Registry(), "Cordane", projects::fixtures::CordaneDocument())
                  : std::move(project);
  base::Result<CanonicalFile> f = CanonicalEnvelope(e);
  // A file CanonicalEnvelope refuses, such as one over the limit, comes back as an empty string,
  // which callers assert against.
  return f.ok() ? f->bytes : std::string();
}

TEST(EnvelopeTest, FileLimitCountsTheFinalLineFeed) {
  // The file with an empty description is the base size; each 'd' added to the description adds
  // exactly one byte, because 'd' needs no escape. With a base of 1000 bytes, a description of
  // kFileLimit - 1000 bytes makes the file exactly kFileLimit.
  const size_t base_size = FileWithDescription("").size();
  ASSERT_GT(base_size, 0u);
  const std::string at_limit = FileWithDescription(std::string(kFileLimit - base_size, 'd'));
  ASSERT_EQ(at_limit.size(), kFileLimit);
  base::Result<CheckedFile> checked = CheckProjectFile(Registry(), "Cordane", at_limit);
  ASSERT_THAT(checked, IsOk());
  // A file this large is hashed beside its checks.
  EXPECT_EQ(checked->revision, base::SHA256Hex(at_limit));

  // CanonicalEnvelope checks no field but the size, so an envelope holding only a project and an
  // oversized description is enough to reach the PROJECT_TOO_LARGE error.
  Envelope e;
  e.project = "{}";
  e.description = std::string(kFileLimit, 'd');
  EXPECT_THAT(CanonicalEnvelope(e),
              HasErrorText("PROJECT_TOO_LARGE: project file exceeds 4194304 bytes"));
  std::string over = at_limit;
  // Trailing white space is normally accepted, but this one byte makes the file kFileLimit + 1,
  // and CheckFile refuses it on size before parsing.
  over.insert(over.size() - 1, " ");  // white space after the envelope
  ASSERT_EQ(over.size(), kFileLimit + 1);
  EXPECT_FALSE(CheckProjectFile(Registry(), "Cordane", over).ok());

  // A compact file under the limit whose canonical layout is over it.
  std::string compact = at_limit;
  // Adds one 'd' just after the description's opening quote, then removes every line feed and
  // every space outside strings. The compact file fits under the limit, but its canonical layout
  // is at_limit plus one byte, so FinishFile must refuse it.
  compact.insert(compact.find("\"dd") + 1, "d");
  std::erase(compact, '\n');
  std::string squeezed;
  bool in_string = false;
  for (size_t i = 0; i < compact.size(); ++i) {
    const char c = compact[i];
    // A quote preceded by a backslash is escaped and does not toggle in_string; the fixture's
    // strings have no escaped backslash before a quote, so this test is enough here.
    if (c == '"' && (i == 0 || compact[i - 1] != '\\')) in_string = !in_string;
    if (!in_string && c == ' ') continue;
    squeezed.push_back(c);
  }
  ASSERT_LT(squeezed.size(), kFileLimit);
  ASSERT_THAT(json::Parse(squeezed), IsOk());
  EXPECT_FALSE(CheckProjectFile(Registry(), "Cordane", squeezed).ok());
}

// The file is in canonical layout, so it takes the as-it-lies path. The adapter adds the missing
// key, so the project is not kept as read: the file is laid out anew, and its revision is the new
// file's hash.
TEST(EnvelopeTest, AReadKeepsTheNormalizedDocumentNotTheStoredOne) {
  // Stored without the playback mode that normalization fills in: the
  // record carries the normalized document, and the revision is that of
  // its canonical file.
  json::Value doc = *json::Parse(projects::fixtures::CordaneDocument());
  doc.Erase("sectionPlaybackMode");
  std::string stored = *json::Write(doc);
  const std::string file = FileWithDescription("d", stored);
  base::Result<CheckedFile> checked = CheckProjectFile(Registry(), "Cordane", file);
  ASSERT_THAT(checked, IsOk());
  EXPECT_EQ(checked->envelope.project,
            *ValidateProject(Registry(), "Cordane", projects::fixtures::CordaneDocument()));
  EXPECT_NE(checked->envelope.project, stored);
  EXPECT_EQ(checked->revision, CanonicalEnvelope(checked->envelope)->revision);
}

// A read lays its file out while it writes the document; the revision is
// still that of the file laid out from the canonical text.
TEST(EnvelopeTest, AReadHasTheRevisionOfTheFileLaidOutFromItsText) {
  // The test-data directory comes from the TERVAK_PROJECTS_TESTDATA macro. A file that fails to
  // open reads as empty, which the ASSERT on validation below then catches.
  std::ifstream in(std::string(TERVAK_PROJECTS_TESTDATA) + "/arvelo/valid.json");
  std::stringstream arvelo;
  arvelo << in.rdbuf();
  // One row's name holds a quote, a backslash, the JSON punctuation characters, characters the
  // writer escapes, U+2028, a non-ASCII letter and a control character. This checks that the
  // layout written alongside the compact text matches the one AppendIndentedText gives for every
  // kind of escape.
  const struct {
    const char* product;
    std::string document;
  } rows[] = {
      {"Cordane", projects::fixtures::CordaneDocument()},
      {"Cordane", projects::fixtures::CordaneDocument(
                      R"({"name":"\"q\" \\ ,:{}[] <&> \u2028 \u00e9 \u0001"})")},
      {"Pulvo", projects::fixtures::PulvoDocument()},
      {"Arvelo", arvelo.str()},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.document);
    Envelope e;
    e.format = std::string(kFormat);
    e.version = kVersion;
    e.project_id = "0f8fad5b-d9cb-469f-a165-70867728950e";
    e.plugin = row.product;
    e.name = "Song";
    e.saved_at = "2026-03-01T10:15:30.25Z";
    base::Result<std::string> project = ValidateProject(Registry(), row.product, row.document);
    ASSERT_THAT(project, IsOk());
    e.project = *std::move(project);
    base::Result<CanonicalFile> want = CanonicalEnvelope(e);
    ASSERT_THAT(want, IsOk());
    // Read both from the canonical file and from the compact one.
    std::string compact = *json::Write(*json::Parse(want->bytes));
    for (const std::string& file : {want->bytes, compact}) {
      base::Result<CheckedFile> checked = CheckProjectFile(Registry(), row.product, file);
      ASSERT_THAT(checked, IsOk());
      EXPECT_EQ(checked->envelope.project, e.project);
      EXPECT_EQ(checked->revision, want->revision);
    }
  }
}

TEST(EnvelopeTest, FilesThatAreNoProject) {
  const std::string good = FileWithDescription("d");
  ASSERT_THAT(CheckProjectFile(Registry(), "Cordane", good), IsOk());
  ASSERT_THAT(CheckProjectFile(Registry(), "Cordane", good + " \n\t"), IsOk());
  // The EXPECT_NE flags a replacement target that is not found, so such a row cannot silently test
  // the unchanged good file.
  auto replaced = [&good](std::string_view from, std::string_view to) {
    std::string s = good;
    const size_t at = s.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) s.replace(at, from.size(), to);
    return s;
  };
  // Any RFC 3339 time is read and kept as written, also one that no clock
  // of this program could hold.
  for (const char* saved :
       {"2024-02-29T23:59:59.5-23:59", "9999-12-31T23:59:59Z", "0000-01-01T00:00:00+00:00"}) {
    SCOPED_TRACE(saved);
    base::Result<CheckedFile> checked =
        CheckProjectFile(Registry(), "Cordane", replaced("2026-03-01T10:15:30.25Z", saved));
    ASSERT_THAT(checked, IsOk());
    EXPECT_EQ(checked->envelope.saved_at, saved);
  }
  struct Row {
    const char* name;
    std::string bytes;
    std::string_view product = "Cordane";
  };
  // Each row must fail. A version given as text fails the strict decode, and plugin matching is
  // case-sensitive. Calendar-impossible days and offsets past 23:59 fail CheckRFC3339. With no
  // project key the slot stays null, which gives "project is not a JSON object".
  const Row rows[] = {
      {"second value after the envelope", good + "{}"},
      {"text after the envelope", good + "x"},
      {"undeclared key", replaced("\"version\": 2", "\"version\": 2, \"extra\": 1")},
      {"version 1", replaced("\"version\": 2", "\"version\": 1")},
      {"version as text", replaced("\"version\": 2", "\"version\": \"2\"")},
      {"other format", replaced("tervak-plugin-project", "tervak-plugin-preset")},
      {"projectId not a UUID", replaced("0f8fad5b-", "0f8fad5b")},
      {"plugin of another product", good, "Pulvo"},
      {"plugin in another case", replaced("\"Cordane\"", "\"cordane\"")},
      {"blank name", replaced("\"Song\"", "\"  \"")},
      {"savedAt not RFC 3339", replaced("2026-03-01T10:15:30.25Z", "2026-03-01 10:15:30")},
      {"savedAt on February 30", replaced("2026-03-01T10:15:30.25Z", "2026-02-30T10:15:30Z")},
      {"savedAt on April 31", replaced("2026-03-01T10:15:30.25Z", "2026-04-31T10:15:30Z")},
      {"savedAt on February 29 of a common year",
       replaced("2026-03-01T10:15:30.25Z", "2026-02-29T10:15:30Z")},
      {"savedAt offset +24:00", replaced("2026-03-01T10:15:30.25Z", "2026-03-01T10:15:30+24:00")},
      {"savedAt offset +99:99", replaced("2026-03-01T10:15:30.25Z", "2026-03-01T10:15:30+99:99")},
      {"savedAt offset minutes 60",
       replaced("2026-03-01T10:15:30.25Z", "2026-03-01T10:15:30+01:60")},
      {"project invalid", replaced("\"loopSection\"", "\"sometimes\"")},
      {"project not an object", FileWithDescription("d", "[1]")},
      {"no project", good.substr(0, good.find(",\n  \"project\"")) + "\n}\n"},
      {"envelope not an object", "[" + good + "]"},
      {"empty", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_FALSE(CheckProjectFile(Registry(), row.product, row.bytes).ok());
  }
}

// A file in the canonical layout is checked as it lies, any other rebuilt
// from its tree: for canonical files and for every way of tampering with
// one, both forms must accept and refuse the same files, with the same
// records and revisions, and the same error texts.
TEST(EnvelopeTest, CheckingAFileAsItLiesAgreesWithRebuildingIt) {
  std::ifstream in(std::string(TERVAK_PROJECTS_TESTDATA) + "/arvelo/valid.json");
  std::stringstream arvelo;
  arvelo << in.rdbuf();
  // When validation refuses a document, the raw text is put in the envelope anyway, so files whose
  // project is invalid can still be written for the refusal rows.
  auto file_of = [](std::string_view product, const std::string& document) {
    Envelope e;
    e.format = std::string(kFormat);
    e.version = kVersion;
    e.project_id = "0f8fad5b-d9cb-469f-a165-70867728950e";
    e.plugin = std::string(product);
    e.name = "Song";
    e.description = "d";
    e.saved_at = "2026-03-01T10:15:30.25Z";
    base::Result<std::string> project = ValidateProject(Registry(), product, document);
    e.project = project.ok() ? *std::move(project) : document;
    base::Result<CanonicalFile> f = CanonicalEnvelope(e);
    return f.ok() ? f->bytes : std::string();
  };
  const std::string cordane = file_of(
      "Cordane", projects::fixtures::CordaneDocument(R"({"name":"A <&> B \u2028 \u00e9 \u0001"})"));
  const std::string arvelo_file = file_of("Arvelo", arvelo.str());
  ASSERT_FALSE(cordane.empty());
  ASSERT_FALSE(arvelo_file.empty());
  // Laid out canonically, but without what normalization fills in.
  json::Value partial = *json::Parse(projects::fixtures::CordaneDocument());
  partial.Erase("sectionPlaybackMode");
  // The file is in canonical layout but lacks a key the adapter fills in, so the as-it-lies path
  // must lay the file out anew, as in AReadKeepsTheNormalizedDocumentNotTheStoredOne.
  const std::string partial_file = FileWithDescription("d", *CanonicalJSON(*json::Write(partial)));
  ASSERT_FALSE(partial_file.empty());
  auto replaced = [](std::string s, std::string_view from, std::string_view to) {
    const size_t at = s.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) s.replace(at, from.size(), to);
    return s;
  };
  auto all_replaced = [](std::string s, std::string_view from, std::string_view to) {
    // The search resumes past the inserted text, so the line feed inside a new "\r\n" is not found
    // and replaced again; searching from `at` would replace that same line feed without end.
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
      s.replace(at, from.size(), to);
    }
    return s;
  };
  // The start of the escaped name value, used to insert an escaped slash before its first letter.
  const std::string name_key = "\"name\": \"A \\u003c";
  struct Row {
    const char* name;
    std::string bytes;
    std::string_view product = "Cordane";
  };
  // Each altered file must be read the same way by both paths. For example, a padded name or
  // reordered envelope keys change the head: the head is written from the trimmed name in the
  // table's key order, so it no longer matches the file, which sends the file to the rebuild path.
  // A missing or extra byte at the end fails the "\n}\n" tail check.
  const Row rows[] = {
      {"canonical", cordane},
      {"canonical Arvelo", arvelo_file, "Arvelo"},
      {"canonical, but normalized anew", partial_file},
      {"one space more in an indentation",
       replaced(cordane, "\n    \"activeSectionIndex\"", "\n     \"activeSectionIndex\"")},
      {"one space less in an indentation",
       replaced(cordane, "\n    \"activeSectionIndex\"", "\n   \"activeSectionIndex\"")},
      {"a tab for two spaces",
       replaced(cordane, "\n    \"activeSectionIndex\"", "\n  \t\"activeSectionIndex\"")},
      {"a member on the line before",
       replaced(cordane, ",\n    \"sectionPlaybackMode\"", ", \"sectionPlaybackMode\"")},
      {"no space after a colon", replaced(cordane, "\"bass_octave\": ", "\"bass_octave\":")},
      {"two spaces after a colon", replaced(cordane, "\"bass_octave\": ", "\"bass_octave\":  ")},
      {"space before a colon", replaced(cordane, "\"bass_octave\": ", "\"bass_octave\" : ")},
      {"line feeds as CR LF", all_replaced(cordane, "\n", "\r\n")},
      {"an empty object laid open", replaced(arvelo_file, "[]", "[\n      ]"), "Arvelo"},
      {"keys out of order",
       replaced(cordane, "\"activeSectionIndex\": 0,\n    \"sectionPlaybackMode\": \"loopSection\"",
                "\"sectionPlaybackMode\": \"loopSection\",\n    \"activeSectionIndex\": 0")},
      {"a repeated key", replaced(cordane, "\"activeSectionIndex\": 0,",
                                  "\"activeSectionIndex\": 1,\n    \"activeSectionIndex\": 0,")},
      {"a key with an escape", replaced(cordane, "\"bass_octave\"", "\"bass_octav\\u0065\"")},
      {"an escape the writer does not write",
       replaced(cordane, "\"C G Am F\"", "\"\\u0043 G Am F\"")},
      {"an escape in upper-case hex", replaced(cordane, "\\u003c", "\\u003C")},
      {"a slash escaped", replaced(cordane, name_key, "\"name\": \"\\/A \\u003c")},
      {"a character the writer escapes, raw", replaced(cordane, "\\u003c", "<")},
      {"U+2028 raw", replaced(cordane, "\\u2028", "\xE2\x80\xA8")},
      {"a control character with a short escape in hex", replaced(cordane, "\\u0001", "\\u0008")},
      {"another control character", replaced(cordane, "\\u0001", "\\b")},
      {"a number with a fraction",
       replaced(cordane, "\"bass_octave\": -1", "\"bass_octave\": -1.0")},
      {"a number with an exponent",
       replaced(cordane, "\"bass_octave\": -1", "\"bass_octave\": -1e0")},
      {"a negative zero",
       replaced(cordane, "\"activeSectionIndex\": 0", "\"activeSectionIndex\": -0")},
      {"white space after the file", cordane + " "},
      {"no final line feed", cordane.substr(0, cordane.size() - 1)},
      {"a padded name", replaced(cordane, "\"name\": \"Song\"", "\"name\": \" Song \"")},
      {"the envelope's keys in another order",
       replaced(cordane, "\"format\": \"tervak-plugin-project\",\n  \"version\": 2,",
                "\"version\": 2,\n  \"format\": \"tervak-plugin-project\",")},
      {"the project invalid", replaced(cordane, "\"loopSection\"", "\"sometimes\"")},
      {"the project not an object", file_of("Cordane", "[1]")},
      {"the file cut short", cordane.substr(0, cordane.size() / 2)},
      {"compact", *json::Write(*json::Parse(cordane))},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    base::Result<CheckedFile> fast = CheckProjectFile(Registry(), row.product, row.bytes);
    base::Result<CheckedFile> full = CheckProjectFileRebuilt(Registry(), row.product, row.bytes);
    // The failing one of the two results is printed, so a disagreement shows the error that only
    // one path gave.
    ASSERT_EQ(fast.ok(), full.ok()) << (fast.ok() ? full : fast).error().text();
    if (!fast.ok()) {
      // Both paths share every envelope check before they split, so equal error texts mean they
      // also refuse the project or the size in the same way.
      EXPECT_EQ(fast.error().text(), full.error().text());
      continue;
    }
    const Envelope& a = fast->envelope;
    const Envelope& b = full->envelope;
    EXPECT_EQ(std::tie(a.format, a.version, a.project_id, a.plugin, a.name, a.description,
                       a.saved_at, a.project),
              std::tie(b.format, b.version, b.project_id, b.plugin, b.name, b.description,
                       b.saved_at, b.project));
    EXPECT_EQ(fast->revision, full->revision);
    // The trees are compared as values, which shows that the as-it-lies path hands back the same
    // document the rebuild path re-sorts and writes.
    EXPECT_TRUE(fast->document == full->document);
    EXPECT_EQ(fast->document_exact, full->document_exact);
    // A file is its own canonical bytes exactly when rebuilding gives them.
    EXPECT_EQ(fast->revision == base::SHA256Hex(row.bytes),
              CanonicalEnvelope(a)->bytes == row.bytes);
  }
}

}  // namespace
}  // namespace tervak::projectlibrary
