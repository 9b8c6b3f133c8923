/*
 * Exercises Store against an in-memory file system (MemEnv) whose fake clock fixes savedAt,
 * driving Create, Get, List, Update and Delete through the public calls and then checking the
 * files, modes and directory listings they leave. The StoreTest fixture owns one env, one
 * background context and one store whose ID generator hands out IDs queued in next_ids_ before
 * falling back to random UUIDs, so a test can choose IDs. Wrapping envs (ErrorEnv, MeanwhileEnv)
 * sit on the fixture's MemEnv, so a second Store over them sees and changes the same files as
 * store_. Most tests snapshot env_.Paths() before a failing call and compare afterwards, showing
 * that a failure leaves no write, temporary file or lock.
 */
#include "projectlibrary/store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/strings.h"
#include "base/testing/matchers.h"
#include "json/reader.h"
#include "json/writer.h"
#include "platform/env.h"
#include "platform/env_testing.h"
#include "projects/document_fixtures.h"

namespace tervak::projectlibrary {
namespace {

using base::testing::HasErrorText;
using base::testing::IsOk;
using platform::testing::ErrorEnv;
using platform::testing::MemEnv;
using platform::testing::Op;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr char kBase[] = "/data";
// Must equal the store's ProjectDirectory for the canonical product name, because FileOf and every
// listing build paths from this constant directly.
constexpr char kLibrary[] = "/data/TERVAK/Cordane/projects";
// A lower-case UUID; tests also write it in upper case to show that lookups match IDs without
// regard to case.
constexpr char kID[] = "0f8fad5b-d9cb-469f-a165-70867728950e";

// A valid project document whose one section carries the given name, so two calls with different
// names give different bytes and an update really changes the file.
std::string Cordane(std::string_view section_name = "Verse") {
  return projects::fixtures::CordaneDocument(std::string("{\"name\":\"") +
                                             std::string(section_name) + "\"}");
}

// A file as another writer would leave it: its own name and layout.
std::string ForeignFile(std::string_view id, std::string_view name,
                        std::string_view plugin = "Cordane") {
  // Built by hand rather than through CanonicalEnvelope, so the layout and savedAt differ from
  // what the store writes; the ID, name and plugin are pasted in unescaped, so callers pass only
  // plain text.
  return "{\"format\":\"tervak-plugin-project\",\"version\":2,\"projectId\":\"" + std::string(id) +
         "\",\"plugin\":\"" + std::string(plugin) + "\",\"name\":\"" + std::string(name) +
         "\",\"description\":\"\",\"savedAt\":\"2026-01-01T00:00:00Z\"," +
         "\"project\":" + Cordane() + "}";
}

// The outcome of a call without its value.
template <class T>
base::Status St(const base::Result<T>& r) {
  // Collapses a Result into a Status so rows of different call types fit one table; the value of a
  // success is dropped.
  return r.ok() ? base::Ok() : base::Status(r.error());
}

std::string Upper(std::string s) {
  // Per-byte ASCII upper-casing; the cast to unsigned char keeps toupper defined for bytes above
  // 127. Used to show that expected revisions match in any case.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Reduces a listing to plugin/name pairs so an order check reads as one list; IDs, revisions and
// times are ignored.
std::vector<std::string> Names(const std::vector<Summary>& list) {
  std::vector<std::string> names;
  for (const Summary& s : list) names.push_back(s.plugin + "/" + s.name);
  return names;
}

class StoreTest : public ::testing::Test {
 protected:
  // store_ is declared after env_, next_ids_ and ctx_, so those exist before its constructor runs;
  // the null registry makes the store build its own.
  StoreTest() : store_(env_, kBase, nullptr, Options()) {}

  StoreOptions Options() {
    StoreOptions o;
    // Queued IDs are used front first, one per Create, and erased so none is reused; once the
    // queue is empty each Create gets a fresh base::NewUUID.
    o.new_id = [this]() -> base::Result<std::string> {
      if (!next_ids_.empty()) {
        std::string id = next_ids_.front();
        next_ids_.erase(next_ids_.begin());
        return id;
      }
      return base::NewUUID();
    };
    return o;
  }

  // Creates with an empty description; a failed create is recorded as a test failure but returns
  // an empty Record so the test can go on.
  Record MustCreate(std::string_view name, std::string_view product = "Cordane") {
    base::Result<Record> r =
        store_.Create(ctx_, product, name, "",
                      product == "Pulvo" ? projects::fixtures::PulvoDocument() : Cordane());
    EXPECT_THAT(r, IsOk());
    return r.ok() ? std::move(r).value() : Record{};
  }

  // Valid only for projects the store created, whose file is named after the envelope's ID;
  // hand-added files may carry any name.
  std::string FileOf(const Record& r) const {
    return std::string(kLibrary) + "/" + r.envelope.project_id + ".json";
  }

  MemEnv env_;
  std::vector<std::string> next_ids_;
  base::Context ctx_ = base::Context::Background();
  Store store_;
};

// Reads before any write must neither fail nor make folders; the first Create then builds the
// whole directory chain and normalizes its inputs.
TEST_F(StoreTest, CreateGetListOnAFreshBase) {
  EXPECT_THAT(store_.List(ctx_, {}), base::testing::IsOkAndHolds(IsEmpty()));
  EXPECT_THAT(store_.Get(ctx_, "Cordane", kID),
              HasErrorText("PROJECT_NOT_FOUND: project does not exist"));
  EXPECT_FALSE(env_.Lstat(kBase).ok()) << "reads make no folders";

  // Product lower-cased and padded, name and description padded: the record must carry the
  // canonical product and trimmed texts.
  base::Result<Record> made =
      store_.Create(ctx_, " cordane ", "  First Song ", "  about it  ", Cordane());
  ASSERT_THAT(made, IsOk());
  const Envelope& e = made->envelope;
  EXPECT_EQ(e.format, "tervak-plugin-project");
  EXPECT_EQ(e.version, 2);
  EXPECT_TRUE(ValidUUID(e.project_id));
  EXPECT_EQ(e.project_id, base::ToLowerASCII(e.project_id));
  // Index 14 is the version digit of the 8-4-4-4-12 UUID text, so '4' marks a version-4 ID from
  // the fallback generator.
  EXPECT_EQ(e.project_id[14], '4');
  EXPECT_EQ(e.plugin, "Cordane");
  EXPECT_EQ(e.name, "First Song");
  EXPECT_EQ(e.description, "about it");
  EXPECT_EQ(e.saved_at, "2024-01-02T03:04:05Z");  // the fake clock
  // Create returns no path even though the file exists; Get fills it with the file it read.
  EXPECT_EQ(made->path, "");

  // Every folder from the base down ends with mode 0700, folders the store made included, and the
  // project file with 0600.
  for (const char* dir : {"/data", "/data/TERVAK", "/data/TERVAK/Cordane", kLibrary}) {
    EXPECT_EQ(env_.ModeOf(dir), 0700) << dir;
  }
  const std::string path = FileOf(*made);
  EXPECT_EQ(env_.ModeOf(path), 0600);
  std::optional<std::string> bytes = env_.Contents(path);
  ASSERT_TRUE(bytes);
  // The revision is the SHA-256 hex of the exact file bytes, and those bytes are the canonical
  // encoding of the envelope, so a later read recomputes the same revision.
  EXPECT_EQ(base::SHA256Hex(*bytes), made->revision);
  EXPECT_EQ(CanonicalEnvelope(e)->bytes, *bytes);
  // Only the project is left: no temporary file, no lock.
  EXPECT_THAT(*env_.ReadDir(kLibrary), ElementsAre(platform::DirEntry{
                                           e.project_id + ".json", platform::FileType::kRegular}));

  // Product in upper case and ID lower-cased: both match without regard to case.
  base::Result<Record> got = store_.Get(ctx_, "CORDANE", base::ToLowerASCII(e.project_id));
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(got->revision, made->revision);
  EXPECT_EQ(got->path, path);
  EXPECT_EQ(got->envelope.project, e.project);

  base::Result<std::vector<Summary>> list = store_.List(ctx_, {"cordane"});
  ASSERT_THAT(list, IsOk());
  ASSERT_EQ(list->size(), 1u);
  // Fixes the key order ToJSON writes: projectId, plugin, name, description, savedAt, revision.
  EXPECT_EQ(*json::Write(ToJSON((*list)[0])),
            "{\"projectId\":\"" + e.project_id +
                "\",\"plugin\":\"Cordane\",\"name\":\"First Song\",\"description\":\"about "
                "it\",\"savedAt\":\"2024-01-02T03:04:05Z\",\"revision\":\"" +
                made->revision + "\"}");
  // The summary reads back as itself.
  Summary back;
  // Round trip: write, parse and decode into a fresh Summary, then write again; both texts must be
  // identical.
  ASSERT_THAT(json::Decode(*json::Parse(*json::Write(ToJSON((*list)[0]))), &back), IsOk());
  EXPECT_EQ(*json::Write(ToJSON(back)), *json::Write(ToJSON((*list)[0])));
}

TEST_F(StoreTest, ListSortsByPluginNameAndID) {
  // The first queued ID goes to zeta and the second to the other product's beta; the hand-written
  // Alpha file carries a third ID of its own.
  next_ids_ = {"bbbbbbbb-0000-4000-8000-000000000000", "aaaaaaaa-0000-4000-8000-000000000000"};
  MustCreate("zeta");
  // Named x.json rather than after its ID, yet listed: projects are found by content, not by file
  // name.
  env_.AddFile(std::string(kLibrary) + "/x.json",
               ForeignFile("cccccccc-0000-4000-8000-000000000000", "Alpha"));
  MustCreate("beta", "Pulvo");
  MustCreate("Gamma");
  // Beyond ASCII too: "\u00c9z" comes after "\u00e9a", and U+212A (Kelvin) sorts as "k".
  MustCreate("\xc3\x89z");
  MustCreate(
      "\xc3\xa9"
      "a");
  MustCreate(
      "\xe2\x84\xaa"
      "appa");
  MustCreate("lambda");
  // Plugin decides first; within a plugin, upper- and lower-case names interleave, so case is
  // ignored, and the names starting with accented letters follow every ASCII one.
  EXPECT_THAT(Names(*store_.List(ctx_, {})), ElementsAre("Cordane/Alpha", "Cordane/Gamma",
                                                         "Cordane/\xe2\x84\xaa"
                                                         "appa",
                                                         "Cordane/lambda", "Cordane/zeta",
                                                         "Cordane/\xc3\xa9"
                                                         "a",
                                                         "Cordane/\xc3\x89z", "Pulvo/beta"));
  // The same product given twice, in different case and spacing, yields its project once.
  EXPECT_THAT(Names(*store_.List(ctx_, {" pulvo", "Pulvo"})), ElementsAre("Pulvo/beta"));
  // One unknown product fails the whole List even though the other is valid.
  EXPECT_THAT(
      store_.List(ctx_, {"Cordane", "Nope"}),
      HasErrorText(::testing::StartsWith("UNSUPPORTED_PRODUCT: unsupported product \"Nope\"")));
}

// Each bad argument is refused before any file is touched: the paths snapshot taken after the
// first create must still match after every row.
TEST_F(StoreTest, ArgumentFaultsTouchNoFile) {
  const Record r = MustCreate("Song");
  const std::vector<std::string> before = env_.Paths();
  const std::string rev = r.revision;
  const std::string id = r.envelope.project_id;
  const std::string doc = Cordane();
  struct Row {
    const char* name;
    base::Status st;
    const char* want;
  };
  // The calls run while the array is built, so all of them have finished before the loop inspects
  // any result.
  const Row rows[] = {
      {"unknown product", St(store_.Get(ctx_, "Other", id)),
       "UNSUPPORTED_PRODUCT: unsupported product \"Other\"; supported products are Cordane and "
       "Pulvo and Arvelo"},
      {"id not a UUID", St(store_.Get(ctx_, "Cordane", "nope")),
       "INVALID_PROJECT_ID: projectId must be a UUID"},
      {"update id", St(store_.Update(ctx_, "Cordane", id + "0", rev, {}, {}, doc)),
       "INVALID_PROJECT_ID: projectId must be a UUID"},
      {"63 digits", St(store_.Update(ctx_, "Cordane", id, rev.substr(1), {}, {}, doc)),
       "EXPECTED_REVISION_REQUIRED: expectedRevision must be a SHA-256 revision"},
      {"65 digits", store_.Delete(ctx_, "Cordane", id, rev + "0"),
       "EXPECTED_REVISION_REQUIRED: expectedRevision must be a SHA-256 revision"},
      {"not hex", store_.Delete(ctx_, "Cordane", id, "g" + rev.substr(1)),
       "EXPECTED_REVISION_REQUIRED: expectedRevision must be a SHA-256 revision"},
      {"blank name", St(store_.Create(ctx_, "Cordane", " ", "", doc)),
       "PROJECT_NAME_REQUIRED: name must not be empty"},
      {"long name", St(store_.Create(ctx_, "Cordane", std::string(257, 'n'), "", doc)),
       "INVALID_PROJECT_NAME: name must be valid UTF-8 and at most 256 bytes"},
      {"invalid document", St(store_.Create(ctx_, "Cordane", "x", "", "{}")), nullptr},
      {"not JSON", St(store_.Update(ctx_, "Cordane", id, rev, {}, {}, "{")), nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_FALSE(row.st.ok());
    if (row.want != nullptr) {
      EXPECT_EQ(row.st.error().text(), row.want);
    } else {
      // Document errors carry their text from the validator, so those rows check only the code.
      EXPECT_EQ(row.st.error().Code(), kValidationFailed);
    }
  }
  EXPECT_EQ(env_.Paths(), before);
}

TEST_F(StoreTest, NamesAreUniqueUnderCaseFolding) {
  const Record song = MustCreate("Song");
  const Record other = MustCreate("\xC3\x84rger");  // Ärger
  const std::string doc = Cordane();
  // The conflict text quotes the requested name after trimming, not the stored one.
  EXPECT_THAT(store_.Create(ctx_, "Cordane", " SONG ", "", doc),
              HasErrorText("PROJECT_NAME_CONFLICT: Cordane already has a project named \"SONG\""));
  EXPECT_THAT(store_.Create(ctx_, "Cordane", "\xC3\xA4RGER", "", doc),  // äRGER
              HasErrorText(::testing::StartsWith("PROJECT_NAME_CONFLICT")));
  // Other products have their own names.
  MustCreate("song", "Pulvo");
  // A rename to another project's name conflicts; to its own does not.
  EXPECT_THAT(store_.Update(ctx_, "Cordane", other.envelope.project_id, other.revision,
                            std::string("song"), {}, doc),
              HasErrorText("PROJECT_NAME_CONFLICT: Cordane already has a project named \"song\""));
  // Renaming a project to a case variant of its own name passes, because its own ID is left out of
  // the name check.
  base::Result<Record> renamed = store_.Update(ctx_, "Cordane", song.envelope.project_id,
                                               song.revision, std::string("SONG"), {}, doc);
  ASSERT_THAT(renamed, IsOk());
  EXPECT_EQ(renamed->envelope.name, "SONG");
  // Without a name the kept one is checked too: another writer's file
  // already holds it.
  env_.AddFile(std::string(kLibrary) + "/foreign.json",
               ForeignFile("cccccccc-0000-4000-8000-000000000000", "song"));
  // The foreign file's "song" equals the kept "SONG" under case folding, and the message quotes
  // the kept name.
  EXPECT_THAT(
      store_.Update(ctx_, "Cordane", song.envelope.project_id, renamed->revision, {}, {}, doc),
      HasErrorText("PROJECT_NAME_CONFLICT: Cordane already has a project named \"SONG\""));
  // An empty string is a given name, not an absent one, so it is normalized and refused instead of
  // keeping the stored name.
  EXPECT_THAT(store_.Update(ctx_, "Cordane", song.envelope.project_id, renamed->revision,
                            std::string(""), {}, doc),
              HasErrorText("PROJECT_NAME_REQUIRED: name must not be empty"));
}

TEST_F(StoreTest, UpdateKeepsAForeignFilesNameAndIDAndRewritesItCanonically) {
  const std::string upper = "0F8FAD5B-D9CB-469F-A165-70867728950E";
  const std::string path = std::string(kLibrary) + "/My Song (copy).JSON";
  // Upper-case ID, padded name, odd file name and trailing new lines: every one differs from the
  // canonical form.
  env_.AddFile(path, ForeignFile(upper, " Mine ") + "\n\n");
  // Looked up by the lower-case ID; the record keeps the upper-case ID as the file holds it.
  base::Result<Record> got = store_.Get(ctx_, "Cordane", kID);
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(got->path, path);
  EXPECT_EQ(got->envelope.project_id, upper);
  EXPECT_EQ(got->envelope.name, "Mine");
  // The revision is that of the canonical encoding of the normalized envelope, not of the file's
  // raw bytes with their own layout.
  EXPECT_EQ(got->revision, CanonicalEnvelope(got->envelope)->revision);

  // 1250 ms past the fake clock's start, so savedAt gains a fractional second written as .25,
  // without trailing zeros.
  env_.clock().Advance(std::chrono::milliseconds(1250));
  // Expected revision in upper case; the name is absent so the stored one is kept, and the padded
  // description is trimmed.
  base::Result<Record> updated = store_.Update(ctx_, "cordane", kID, Upper(got->revision), {},
                                               std::string("  new words "), Cordane("Chorus"));
  ASSERT_THAT(updated, IsOk());
  EXPECT_EQ(updated->envelope.project_id, upper);
  EXPECT_EQ(updated->envelope.name, "Mine");
  EXPECT_EQ(updated->envelope.description, "new words");
  EXPECT_EQ(updated->envelope.saved_at, "2024-01-02T03:04:06.25Z");
  // The foreign file is overwritten at its own path with canonical bytes, and no file named after
  // the ID appears.
  EXPECT_EQ(env_.Contents(path), CanonicalEnvelope(updated->envelope)->bytes);
  EXPECT_EQ(env_.ModeOf(path), 0600);
  EXPECT_EQ(base::SHA256Hex(*env_.Contents(path)), updated->revision);
  EXPECT_FALSE(env_.Lstat(std::string(kLibrary) + "/" + kID + ".json").ok());

  // The old revision is spent.
  EXPECT_THAT(store_.Update(ctx_, "Cordane", kID, got->revision, {}, {}, Cordane()),
              HasErrorText("REVISION_CONFLICT: project changed after it was read"));
  EXPECT_THAT(store_.Delete(ctx_, "Cordane", kID, got->revision),
              HasErrorText("REVISION_CONFLICT: project changed after it was read"));
  // Deleting by the upper-case ID works; a second delete then finds nothing.
  EXPECT_THAT(store_.Delete(ctx_, "Cordane", upper, updated->revision), IsOk());
  EXPECT_FALSE(env_.Contents(path));
  EXPECT_THAT(store_.Delete(ctx_, "Cordane", upper, updated->revision),
              HasErrorText("PROJECT_NOT_FOUND: project does not exist"));
}

TEST_F(StoreTest, OneIDInTwoFiles) {
  env_.AddFile(std::string(kLibrary) + "/a.json", ForeignFile(kID, "One"));
  env_.AddFile(std::string(kLibrary) + "/b.json",
               ForeignFile("0F8FAD5B-D9CB-469F-A165-70867728950E", "Two"));
  // Both files holding the ID, in different case, are listed, but any lookup by that ID refuses to
  // choose between them.
  EXPECT_THAT(Names(*store_.List(ctx_, {})), ElementsAre("Cordane/One", "Cordane/Two"));
  // Any well-formed revision: the ID conflict is reported before revisions are compared.
  const std::string rev(64, 'a');
  const char* want = "PROJECT_ID_CONFLICT: more than one direct-child project has this projectId";
  EXPECT_THAT(store_.Get(ctx_, "Cordane", kID), HasErrorText(want));
  EXPECT_THAT(store_.Update(ctx_, "Cordane", kID, rev, {}, {}, Cordane()), HasErrorText(want));
  EXPECT_THAT(store_.Delete(ctx_, "Cordane", kID, rev), HasErrorText(want));
  // Update and Delete failed without leaving the lock folder behind.
  EXPECT_FALSE(env_.Lstat(std::string(kLibrary) + "/" + std::string(kLockName)).ok());
}

TEST_F(StoreTest, HostileEntriesArePassedOver) {
  const Record good = MustCreate("Good");
  const std::string lib = kLibrary;
  // Each added entry fails one check: not a regular file, a link (even to a valid project), a
  // temporary name, not .json, the lock name, over the size limit, or a project of another plugin
  // in this folder.
  env_.AddFifo(lib + "/x.json");
  env_.AddDir(lib + "/y.json");
  env_.AddSymlink(lib + "/z.json", FileOf(good));
  env_.AddFile(lib + "/.tervak-mcp-project-0123", *env_.Contents(FileOf(good)));
  env_.AddFile(lib + "/notes.txt", ForeignFile("cccccccc-0000-4000-8000-000000000000", "Txt"));
  env_.AddDir(lib + "/" + std::string(kLockName) + ".json");
  // One byte over kFileLimit.
  env_.AddFile(lib + "/big.json", std::string(kFileLimit + 1, ' '));
  env_.AddFile(lib + "/pulvo.json",
               ForeignFile("dddddddd-0000-4000-8000-000000000000", "P", "Pulvo"));
  EXPECT_THAT(Names(*store_.List(ctx_, {})), ElementsAre("Cordane/Good"));
  // A passed-over file takes no part in the name check either.
  env_.AddFile(lib + "/broken.json",
               ForeignFile("eeeeeeee-0000-4000-8000-000000000000", "Taken").substr(1));
  MustCreate("Taken");
}

TEST_F(StoreTest, AWriteRemovesOurOldTempFilesAndNothingElse) {
  const std::string lib = kLibrary;
  // A killed writer's leftovers of Update and of Create, each with a whole
  // project inside, and look-alikes that are not ours or not old.
  const Record kept = MustCreate("Kept");
  const std::string bytes = *env_.Contents(FileOf(kept));
  const std::vector<std::string> old_ours = {lib + "/.tervak-mcp-write-0123456789abcdef",
                                             lib + "/.tervak-mcp-project-fedcba9876543210"};
  for (const std::string& path : old_ours) env_.AddFile(path, bytes);
  const std::vector<std::string> others = {
      lib + "/.tervak-mcp-write-0123456789ABCDEF",  // not our writer's digits
      lib + "/.tervak-mcp-write-x",
      lib + "/.tervak-mcp-write-1111111111111111.json",
      lib + "/.tervak-mcp-write-2222222222222222",  // a folder
      lib + "/.tervak-mcp-write-3333333333333333",  // a link
      lib + "/.tervak-mcp-write-4444444444444444",  // young
  };
  env_.AddFile(others[0], bytes);
  env_.AddFile(others[1], bytes);
  env_.AddFile(others[2], "");
  env_.AddDir(others[3]);
  env_.AddSymlink(others[4], old_ours[0]);
  // Every file so far ages by 61 seconds; the last look-alike is added afterwards, so it is new
  // when the write runs.
  env_.clock().Advance(std::chrono::seconds(61));
  env_.AddFile(others[5], bytes);
  // Reading takes no lock and changes nothing; none of them is a project.
  EXPECT_THAT(Names(*store_.List(ctx_, {})), ElementsAre("Cordane/Kept"));
  // List leaves the leftovers in place: only a write removes them.
  for (const std::string& path : old_ours) EXPECT_TRUE(env_.Lstat(path).ok()) << path;

  // After this Create the two old temporary files are gone while every look-alike remains.
  MustCreate("Next");
  for (const std::string& path : old_ours) EXPECT_FALSE(env_.Lstat(path).ok()) << path;
  for (const std::string& path : others) EXPECT_TRUE(env_.Lstat(path).ok()) << path;
  EXPECT_THAT(Names(*store_.List(ctx_, {})), ElementsAre("Cordane/Kept", "Cordane/Next"));
}

TEST_F(StoreTest, ALinkOnTheLibraryPathFailsEveryOperation) {
  // A real library tree under /elsewhere, reached only through the TERVAK link, so the failure
  // comes from the link and not from a missing folder.
  env_.AddDir("/elsewhere/Cordane/projects");
  env_.AddDir("/data");
  env_.AddSymlink("/data/TERVAK", "/elsewhere");
  const char* want = "PROJECT_IO_ERROR: project library path contains a symlink or non-directory";
  EXPECT_THAT(store_.List(ctx_, {}), HasErrorText(want));
  EXPECT_THAT(store_.Get(ctx_, "Cordane", kID), HasErrorText(want));
  EXPECT_THAT(store_.Create(ctx_, "Cordane", "x", "", Cordane()), HasErrorText(want));
  EXPECT_THAT(store_.Delete(ctx_, "Cordane", kID, std::string(64, 'a')), HasErrorText(want));

  // A separate env in which the base folder itself is a link gives the application-data error
  // instead.
  MemEnv linked_base;
  linked_base.AddDir("/real");
  linked_base.AddSymlink("/data", "/real");
  Store store(linked_base, kBase, nullptr);
  EXPECT_THAT(store.List(ctx_, {}),
              HasErrorText("PROJECT_IO_ERROR: application-data directory is a symlink or "
                           "non-directory"));
  EXPECT_THAT(store.Create(ctx_, "Cordane", "x", "", Cordane()),
              HasErrorText("PROJECT_IO_ERROR: application-data directory is a symlink or "
                           "non-directory"));
}

// Each generator row gets its own store over env_; a taken, malformed or failing ID stops Create
// before any file or lock is made.
TEST_F(StoreTest, IdentifierGenerator) {
  const Record first = MustCreate("First");
  struct Row {
    const char* name;
    std::function<base::Result<std::string>()> gen;
    const char* want;
  };
  const std::string taken = first.envelope.project_id;
  const Row rows[] = {
      {"taken", [&] { return base::Result<std::string>(taken); },
       "PROJECT_ID_CONFLICT: generated projectId already exists"},
      {"invalid", [] { return base::Result<std::string>(std::string("x")); },
       "PROJECT_IO_ERROR: identifier generator returned an invalid UUID"},
      {"failing", [] { return base::Result<std::string>(base::Error("no entropy")); },
       "PROJECT_IO_ERROR: no entropy"},
  };
  const std::vector<std::string> before = env_.Paths();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    StoreOptions o;
    o.new_id = row.gen;
    Store store(env_, kBase, nullptr, o);
    EXPECT_THAT(store.Create(ctx_, "Cordane", "Second", "", Cordane()), HasErrorText(row.want));
    EXPECT_EQ(env_.Paths(), before);  // no temporary file, no lock
  }
}

TEST_F(StoreTest, FailuresInsideTheLockLeaveNoLockAndNoChange) {
  // Each failure below arrives after the store has read the library, and the unchanged paths show
  // that no lock folder or temporary file is left behind.
  const Record song = MustCreate("Song");
  MustCreate("Other");
  const std::vector<std::string> before = env_.Paths();
  const std::string bytes = *env_.Contents(FileOf(song));
  const std::string id = song.envelope.project_id;
  struct Row {
    const char* name;
    base::Status st;
    std::string_view code;
  };
  const Row rows[] = {
      {"name conflict", St(store_.Create(ctx_, "Cordane", "other", "", Cordane())),
       kProjectNameConflict},
      {"revision conflict",
       St(store_.Update(ctx_, "Cordane", id, std::string(64, '0'), {}, {}, Cordane())),
       kRevisionConflict},
      {"too large to create",
       St(store_.Create(ctx_, "Cordane", "Big", std::string(kFileLimit, 'd'), Cordane())),
       kProjectTooLarge},
      {"too large to update",
       St(store_.Update(ctx_, "Cordane", id, song.revision, {}, std::string(kFileLimit, 'd'),
                        Cordane())),
       kProjectTooLarge},
      {"blank new name",
       St(store_.Update(ctx_, "Cordane", id, song.revision, std::string(" "), {}, Cordane())),
       kProjectNameRequired},
      {"not found", store_.Delete(ctx_, "Cordane", kID, song.revision), kProjectNotFound},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_FALSE(row.st.ok());
    EXPECT_EQ(row.st.error().Code(), row.code) << row.st.error().text();
    EXPECT_EQ(env_.Paths(), before);
  }
  EXPECT_EQ(env_.Contents(FileOf(song)), bytes);
}

TEST_F(StoreTest, FileSystemFaults) {
  const Record song = MustCreate("Song");
  const std::string bytes = *env_.Contents(FileOf(song));
  const std::vector<std::string> before = env_.Paths();
  // ErrorEnv forwards to env_ and fails chosen operations with the given errno; Reset clears the
  // previous fault before each case.
  ErrorEnv faulty(env_);
  Store store(faulty, kBase, nullptr);
  const std::string id = song.envelope.project_id;

  faulty.Fail(Op::kLink, 1, ENOSPC);
  // The temporary file cannot be linked into place; the error names its path and nothing is left.
  base::Result<Record> r = store.Create(ctx_, "Cordane", "New", "", Cordane());
  EXPECT_THAT(r, HasErrorText(::testing::StartsWith(
                     "PROJECT_IO_ERROR: create project: link /data/TERVAK/Cordane/projects/"
                     ".tervak-mcp-project-")));
  EXPECT_EQ(env_.Paths(), before);

  // Once linked, the project exists whatever becomes of the temporary name
  // (the call's first removal).
  faulty.Reset();
  faulty.Fail(Op::kUnlink, 1, EIO);
  r = store.Create(ctx_, "Cordane", "Linked", "", Cordane());
  ASSERT_THAT(r, IsOk());
  // One unlink ran and failed, yet Create succeeded and the new project is readable, and the lock
  // folder is gone.
  EXPECT_EQ(faulty.Count(Op::kUnlink), 1);
  EXPECT_THAT(store.Get(ctx_, "Cordane", r->envelope.project_id), IsOk());
  EXPECT_FALSE(env_.Lstat(std::string(kLibrary) + "/" + std::string(kLockName)).ok());

  faulty.Reset();
  faulty.Fail(Op::kRename, 1, EIO);
  // A failed rename of the new file over the old one leaves the old bytes untouched.
  EXPECT_THAT(store.Update(ctx_, "Cordane", id, song.revision, {}, std::string("x"), Cordane()),
              HasErrorText(::testing::StartsWith(
                  "PROJECT_IO_ERROR: update project: replace destination file: rename")));
  EXPECT_EQ(env_.Contents(FileOf(song)), bytes);

  faulty.Reset();
  faulty.Fail(Op::kUnlink, 1, EACCES);
  EXPECT_THAT(store.Delete(ctx_, "Cordane", id, song.revision),
              HasErrorText("PROJECT_IO_ERROR: delete project: unlink " + FileOf(song) +
                           ": permission denied"));

  faulty.Reset();
  // A failed directory read surfaces under the read error with the product's canonical name.
  faulty.Fail(Op::kReadDir, 1, EACCES);
  EXPECT_THAT(store.List(ctx_, {"Cordane"}),
              HasErrorText("PROJECT_IO_ERROR: read Cordane project library: readdirent " +
                           std::string(kLibrary) + ": permission denied"));

  faulty.Reset();
  faulty.Fail(Op::kMkdir, 1, EACCES);
  // The lock folder cannot be made; the error names its path and no lock remains.
  EXPECT_THAT(store.Create(ctx_, "Cordane", "Locked", "", Cordane()),
              HasErrorText("PROJECT_IO_ERROR: lock project library: mkdir " +
                           std::string(kLibrary) + "/.tervak-mcp-lock: permission denied"));
  EXPECT_FALSE(env_.Lstat(std::string(kLibrary) + "/" + std::string(kLockName)).ok());

  // A lock folder whose time cannot be set proves no holder: it goes again.
  faulty.Reset();
  faulty.Fail(Op::kDirTime, 1, EPERM);
  EXPECT_THAT(store.Create(ctx_, "Cordane", "Locked", "", Cordane()),
              HasErrorText("PROJECT_IO_ERROR: lock project library: futimens " +
                           std::string(kLibrary) + "/.tervak-mcp-lock: operation not permitted"));
  // The lock folder made before the time failure is removed again.
  EXPECT_FALSE(env_.Lstat(std::string(kLibrary) + "/" + std::string(kLockName)).ok());
}

// Forwards everything; runs `meanwhile` once, right before the lock
// folder is made: a writer that finds the lock busy reads the library
// before it takes the lock, and another writer may change it in between.
class MeanwhileEnv : public platform::testing::ForwardingEnv {
 public:
  using ForwardingEnv::ForwardingEnv;
  // One-shot hook, cleared before it runs so it fires once per arming even if a lock folder is
  // made again.
  std::function<void()> meanwhile;

  base::Status MakeDir(const std::string& path, mode_t mode) override {
    // Matches only paths ending in the lock folder name, so library folders and the queue folder
    // never trigger it.
    if (base::HasSuffix(path, "/" + std::string(kLockName)) && meanwhile) {
      std::function<void()> run = std::move(meanwhile);
      meanwhile = nullptr;
      run();
    }
    return ForwardingEnv::MakeDir(path, mode);
  }
};

// Another writer's change lands between the call's first reading and its lock; the reading under
// the lock must decide the outcome.
TEST_F(StoreTest, ChangesBetweenTheFirstReadingAndTheLockCount) {
  MeanwhileEnv meanwhile(env_);
  Store store(meanwhile, kBase, nullptr);
  struct Row {
    const char* name;
    // The other writer's change, then the call under test.
    std::function<void(const Record& song)> change;
    std::function<base::Status(const Record& song)> call;
    std::string_view code;  // empty: the call succeeds
  };
  // Updates through the wrapped store with an optional new name and description "mine", then
  // re-reads through store_ to check that a success returns what was written.
  auto update = [&](std::optional<std::string> name) {
    return [&, name](const Record& song) {
      base::Result<Record> r = store.Update(ctx_, "Cordane", song.envelope.project_id,
                                            song.revision, name, std::string("mine"), Cordane());
      if (r.ok()) {
        // What it returns is what a reading finds.
        base::Result<Record> read = store_.Get(ctx_, "Cordane", song.envelope.project_id);
        EXPECT_THAT(read, IsOk());
        if (read.ok()) {
          EXPECT_EQ(read->revision, r->revision);
          EXPECT_EQ(read->envelope.description, "mine");
          EXPECT_EQ(read->envelope.name, r->envelope.name);
          // savedAt is the time of the write, not of the first reading.
          EXPECT_EQ(read->envelope.saved_at, base::FormatRFC3339(env_.Now()));
        }
      }
      return St(r);
    };
  };
  const Row rows[] = {
      {"the project saved",
       [&](const Record& song) {
         ASSERT_THAT(store_.Update(ctx_, "Cordane", song.envelope.project_id, song.revision, {},
                                   std::string("theirs"), Cordane()),
                     IsOk());
       },
       update({}), kRevisionConflict},
      {"its file rewritten in place as no project",
       [&](const Record& song) { env_.AddFile(FileOf(song), "{}"); }, update({}), kProjectNotFound},
      {"another project took the new name", [&](const Record&) { MustCreate("Taken"); },
       update("taken"), kProjectNameConflict},
      {"another project saved", [&](const Record&) { MustCreate("Other"); }, update("Renamed"), ""},
      {"the lock taken two seconds later",
       [&](const Record&) { env_.clock().Advance(std::chrono::seconds(2)); }, update({}), ""},
      {"the project moved to a file of another name",
       [&](const Record& song) {
         // The project is found by its ID in the new file, so the update succeeds.
         ASSERT_THAT(env_.Rename(FileOf(song), std::string(kLibrary) + "/moved.json"), IsOk());
       },
       update({}), ""},
      {"a project of the same name created", [&](const Record&) { MustCreate("TWIN"); },
       [&](const Record&) { return St(store.Create(ctx_, "Cordane", "twin", "", Cordane())); },
       kProjectNameConflict},
      {"the project saved before a delete",
       [&](const Record& song) {
         ASSERT_THAT(store_.Update(ctx_, "Cordane", song.envelope.project_id, song.revision, {},
                                   std::string("theirs"), Cordane()),
                     IsOk());
       },
       [&](const Record& song) {
         return store.Delete(ctx_, "Cordane", song.envelope.project_id, song.revision);
       },
       kRevisionConflict},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row starts from a library with no files: earlier rows' projects are removed, folders
    // such as the queue are kept.
    if (base::Result<std::vector<platform::DirEntry>> old = env_.ReadDir(kLibrary); old.ok()) {
      for (const platform::DirEntry& e : *old) {
        if (e.type == platform::FileType::kDirectory) continue;
        ASSERT_THAT(env_.RemoveFile(std::string(kLibrary) + "/" + e.name), IsOk());
      }
    }
    const Record song = MustCreate("Song");
    // The line of waiters is there, as while another writer waits: the
    // call reads and prepares before it takes the lock.
    env_.AddDir(std::string(kLibrary) + "/" + std::string(kLockName) + ".queue");
    std::vector<std::string> after;
    meanwhile.meanwhile = [&] {
      row.change(song);
      // Snapshot taken after the other writer's change and before the lock: a failing call must
      // leave exactly this.
      after = env_.Paths();
    };
    const base::Status st = row.call(song);
    // The hook was consumed, so the lock folder was made after the change.
    EXPECT_EQ(meanwhile.meanwhile, nullptr);  // the change came before the lock
    if (row.code.empty()) {
      EXPECT_THAT(st, IsOk());
    } else {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error().Code(), row.code) << st.error().text();
      // Nothing written, no temporary file, no lock.
      EXPECT_EQ(env_.Paths(), after);
    }
  }
}

TEST_F(StoreTest, ACancelledRequestReturnsItsOwnError) {
  MustCreate("Song");
  base::Context cancelled = base::Context::WithCancel(ctx_);
  cancelled.Cancel();
  // A cancelled context returns its own error text, with no code prefix, from both List and Get.
  EXPECT_THAT(store_.List(cancelled, {}), HasErrorText("context canceled"));
  EXPECT_THAT(store_.Get(cancelled, "Cordane", kID), HasErrorText("context canceled"));
}

}  // namespace
}  // namespace tervak::projectlibrary
