/*
 * Checks ReadStagedJSONValue, ReadStagedJSON and ReadStagedJSONObject against a fresh temporary
 * root whose "staging" subfolder serves as the staging directory. Each case writes real files,
 * links, folders or a FIFO, then compares one string: either the exact error text or the value
 * written back as compact JSON. The last test injects Envs that forward to the default one but
 * misreport the opened path or fail the read. This reaches checks that the real file system cannot
 * trigger on demand.
 */
#include "server/staged_input.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>

#include "base/testing/matchers.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "json/writer.h"
#include "platform/env_testing.h"

namespace tervak::server {
namespace {

namespace fs = std::filesystem;
using base::testing::HasErrorText;
using base::testing::IsOk;
using ::testing::StartsWith;

class StagedInputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The array must be writable because mkdtemp rewrites the six X's in place. Staging sits one
    // level below root_ so tests can put files beside it, outside the folder.
    char tmpl[] = "/tmp/tervak-staged-XXXXXX";
    root_ = mkdtemp(tmpl);
    staging_ = root_ + "/staging";
    fs::create_directories(staging_);
  }
  // remove_all also deletes the links and the FIFO the tests leave behind.
  void TearDown() override { fs::remove_all(root_); }

  void Write(const std::string& path, const std::string& bytes) {
    // The temporary stream is flushed and closed at the end of the statement, so the file is
    // complete before the next read.
    std::ofstream(path, std::ios::binary) << bytes;
  }

  // The staged object as JSON text, or the error text.
  std::string Read(std::string_view path) {
    base::Result<json::Value> v = ReadStagedJSONValue(staging_, path);
    // Error text has the form "CODE: message", so a table row can expect either outcome with one
    // EXPECT_EQ.
    if (!v.ok()) return v.error().text();
    return *json::Write(*v);
  }

  std::string root_;
  std::string staging_;
};

TEST_F(StagedInputTest, AcceptsJSONFilesInsideTheFolder) {
  // The upper-case ".JSON" shows the extension check ignores case. A name starting with ".." is a
  // plain file name, not a parent step.
  Write(staging_ + "/song.JSON", R"({"a":1})");
  Write(staging_ + "/..notes.json", R"({"b":2})");
  fs::create_directories(staging_ + "/sub");
  Write(staging_ + "/sub/x.json", R"([1])");
  // The link resolves to a file that is still inside, so it is accepted.
  fs::create_symlink(staging_ + "/song.JSON", staging_ + "/link.json");
  struct Row {
    const char* name;
    std::string path;
    std::string want;
  };
  const Row rows[] = {
      {"relative, extension in any case", "song.JSON", R"({"a":1})"},
      {"a name beginning with two dots", "..notes.json", R"({"b":2})"},
      {"absolute", staging_ + "/sub/x.json", "[1]"},
      {"through a link that stays inside", "link.json", R"({"a":1})"},
      {"a parent step that comes back", "sub/../song.JSON", R"({"a":1})"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(Read(row.path), row.want);
  }
}

TEST_F(StagedInputTest, RefusesEverythingElseBeforeReading) {
  // The shared text expected for every way of leaving the folder: a parent step, an absolute path
  // and a link.
  const std::string kInside = "INVALID_STAGED_FILE: staged file must be inside " + staging_;
  Write(root_ + "/outside.json", R"({"secret":1})");
  fs::create_symlink(root_ + "/outside.json", staging_ + "/escape.json");
  // A directory named with a .json extension passes the extension check and fails only the
  // regular-file check.
  fs::create_directories(staging_ + "/dir.json");
  Write(staging_ + "/notes.json.txt", "{}");
  Write(staging_ + "/bad.json", R"({"a":)");
  Write(staging_ + "/trailing.json", R"({"a":1} x)");
  Write(staging_ + "/empty.json", "");
  struct Row {
    const char* name;
    std::string path;
    std::string want;
  };
  const Row rows[] = {
      {"another extension", "notes.json.txt",
       "INVALID_STAGED_FILE: staged file must have a .json extension"},
      {"no extension", "song", "INVALID_STAGED_FILE: staged file must have a .json extension"},
      {"a dot only in a folder name", "a.json/song",
       "INVALID_STAGED_FILE: staged file must have a .json extension"},
      {"a parent step out of the folder", "../outside.json", kInside},
      {"an absolute path outside", root_ + "/outside.json", kInside},
      {"a link inside pointing outside", "escape.json", kInside},
      {"the folder itself through a name", "dir.json",
       "INVALID_STAGED_FILE: staged file must be a regular file"},
      {"missing", "missing.json",
       "INVALID_STAGED_FILE: staged file cannot be read: resolve " + staging_ +
           "/missing.json: no such file or directory"},
      {"a NUL byte", std::string("song\0x.json", 11),
       "INVALID_STAGED_FILE: staged file cannot be read: resolve \"" + staging_ +
           "/song\\x00x.json\": invalid argument"},
      {"broken JSON", "bad.json", "INVALID_JSON: staged file is not valid JSON at byte 5"},
      {"trailing data", "trailing.json", "INVALID_JSON: staged file is not valid JSON at byte 9"},
      {"empty", "empty.json", "INVALID_JSON: staged file is not valid JSON at byte 0"},
  };
  // The extension is judged on the last path component, which is why "a.json/song" fails. The NUL
  // row is built with an explicit length of 11 so the NUL byte stays in the string.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(Read(row.path), row.want);
  }
  // An empty staging directory is refused before the path is looked at.
  EXPECT_THAT(ReadStagedJSONValue("", "song.json"),
              HasErrorText("STAGING_UNAVAILABLE: file input is not available in this server"));
  EXPECT_THAT(
      ReadStagedJSONValue(root_ + "/gone", "song.json"),
      HasErrorText("STAGING_UNAVAILABLE: staging directory " + root_ +
                   "/gone is unavailable: resolve " + root_ + "/gone: no such file or directory"));
}

// A syntax error names how many bytes were read up to and including the
// offending one; an input that ends early names its size.
TEST_F(StagedInputTest, SyntaxErrorsNameTheBytesReadThroughTheOffendingOne) {
  struct Row {
    const char* name;
    std::string bytes;
    size_t want;
  };
  // Example: in "{} \n\t[]" the bytes read through the offending '[' are '{', '}', ' ', '\n',
  // '\t', '[', so 6. In "truenull" the 'n' is the 5th byte. An input that ends early, like the
  // 5-byte {"a":, names its size.
  const Row rows[] = {
      {"a comma before the end of an array", "[1,]", 4},
      {"a second value after an object", R"({"a":"b"}{})", 10},
      {"a second value after white space", "{} \n\t[]", 6},
      {"a letter after a number", "12x", 3},
      {"a sign after a number", "-1.5e3-", 7},
      {"a quote after a string holding escapes", R"("a\"b""")", 7},
      {"a literal after a literal", "truenull", 5},
      {"a bad first byte", "'a'", 1},
      {"a missing colon", R"({"a" 1})", 6},
      {"ended early", R"({"a":)", 5},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Every row reuses s.json; the stream truncates it first, so no earlier row's bytes remain.
    Write(staging_ + "/s.json", row.bytes);
    EXPECT_EQ(Read("s.json"),
              "INVALID_JSON: staged file is not valid JSON at byte " + std::to_string(row.want));
  }
}

TEST_F(StagedInputTest, RefusesLargeFilesBeforeReadingThem) {
  const std::string path = staging_ + "/big.json";
  {
    std::ofstream out(path, std::ios::binary);
    // Two quotes plus limit-2 x's make a valid JSON string of exactly kStagedFileLimit bytes,
    // which must still be accepted.
    out << '"' << std::string(kStagedFileLimit - 2, 'x') << '"';
  }
  EXPECT_THAT(ReadStagedJSONValue(staging_, "big.json"), IsOk());  // exactly the limit
  // Growing the file by one byte makes it limit+1. The size check must refuse it before reading,
  // so the added byte never reaches the parser.
  ASSERT_EQ(::truncate(path.c_str(), kStagedFileLimit + 1), 0);
  EXPECT_EQ(Read("big.json"), "MESSAGE_TOO_LARGE: staged file exceeds 4194304 bytes");
}

TEST_F(StagedInputTest, AFIFOCannotHangTheCall) {
  const std::string fifo = staging_ + "/pipe.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // No writer ever opens the FIFO: a blocking open would never return.
  auto read = std::async(std::launch::async, [&] { return Read("pipe.json"); });
  ASSERT_EQ(read.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(read.get(), "INVALID_STAGED_FILE: staged file must be a regular file");
}

struct Target {
  std::string name;
  int64_t count = 0;
};
base::Status DecodeInto(const json::Value& v, const json::DecodeOptions& o, const std::string& path,
                        Target* out) {
  return json::DecodeObject(v, o, path, {{"name", &out->name}, {"count", &out->count}});
}

TEST_F(StagedInputTest, DecodesLenientlyIntoItsTarget) {
  // "NAME" still fills name because keys match regardless of case, and "extra" is ignored rather
  // than refused.
  Write(staging_ + "/t.json", R"({"NAME":"n","count":3,"extra":true})");
  Target t;
  ASSERT_THAT(ReadStagedJSON(staging_, "t.json", &t), IsOk());
  EXPECT_EQ(t.name, "n");
  EXPECT_EQ(t.count, 3);

  // A type mismatch comes back as INVALID_JSON carrying the decoder's own text.
  Write(staging_ + "/wrong.json", R"({"count":"three"})");
  EXPECT_THAT(ReadStagedJSON(staging_, "wrong.json", &t),
              HasErrorText(StartsWith("INVALID_JSON: json: cannot unmarshal string")));

  Write(staging_ + "/array.json", "[1,2]");
  json::Value object;
  EXPECT_THAT(ReadStagedJSONObject(staging_, "array.json", &object),
              HasErrorText("INVALID_JSON: json: cannot unmarshal array into value of type object"));
  Write(staging_ + "/null.json", "null");
  EXPECT_THAT(ReadStagedJSONObject(staging_, "null.json", &object), IsOk());
  // object was never assigned, so still being null shows a null file left the target as it was.
  EXPECT_TRUE(object.is_null());
}

// A folder of the path swapped for a link between the check and the open.
class SwappedFolderEnv final : public platform::testing::ForwardingEnv {
 public:
  explicit SwappedFolderEnv(std::string opened)
      : ForwardingEnv(platform::Env::Default()), opened_(std::move(opened)) {}
  // Performs the real read, then reports a different opened path. The read succeeds, but the
  // opened file appears to lie outside the folder.
  base::Result<std::string> ReadFileBounded(const std::string& path, size_t limit,
                                            std::string* opened_path) override {
    base::Result<std::string> data = ForwardingEnv::ReadFileBounded(path, limit, opened_path);
    if (opened_path != nullptr) *opened_path = opened_;
    return data;
  }

 private:
  std::string opened_;
};

TEST_F(StagedInputTest, ChecksWhereTheOpenedFileIsAndReportsReadFailures) {
  Write(staging_ + "/song.json", R"({"a":1})");
  // The reported path need not exist; only its place outside staging matters.
  SwappedFolderEnv swapped(root_ + "/song.json");
  EXPECT_THAT(ReadStagedJSONValue(staging_, "song.json", swapped),
              HasErrorText("INVALID_STAGED_FILE: staged file must be inside " + staging_));

  platform::testing::ErrorEnv failing(platform::Env::Default());
  // The injected read failure surfaces as INVALID_STAGED_FILE naming the read and the path.
  failing.Fail(platform::testing::Op::kRead, 1, EIO);
  EXPECT_THAT(ReadStagedJSONValue(staging_, "song.json", failing),
              HasErrorText("INVALID_STAGED_FILE: staged file cannot be read: read " + staging_ +
                           "/song.json: input/output error"));
}

}  // namespace
}  // namespace tervak::server
