/*
 * Tests ExtractBinary against archives built in memory by the testing helpers and a MemEnv whose
 * /tmp/work folder holds the destination. Table-driven cases cover which entry counts as the
 * executable in tar.gz and ZIP archives. They also cover the errors for damaged, truncated,
 * oversized or ambiguous archives, and check that an existing destination is never replaced. Each
 * row removes the destination first because extraction creates it exclusively.
 */
#include "selfupdate/archive.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>

#include "base/testing/matchers.h"
#include "platform/env_testing.h"
#include "selfupdate/selfupdate_testing.h"

namespace tervak::selfupdate {
namespace {

using base::testing::HasErrorText;
using base::testing::IsOk;
using testing::Entry;
using ::testing::StartsWith;

// Every extraction writes here; ExtractTest's constructor creates the folder so that creating the
// file can succeed.
constexpr char kDest[] = "/tmp/work/tervak-mcp";

// Bytes that gzip cannot shrink, so a cut lands where it is aimed.
std::string Noise(size_t n) {
  // A fixed seed keeps the bytes the same on every run, and with them the archive and where it is
  // cut.
  std::mt19937 gen(7);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

class ExtractTest : public ::testing::Test {
 protected:
  ExtractTest() { env_.AddDir("/tmp/work", 0700); }
  // The defaults fit the usual Linux case: executable "tervak-mcp" and the default limits.
  base::Status Extract(const std::string& archive, const std::string& name,
                       const std::string& executable = "tervak-mcp",
                       const ExtractLimits& limits = {}) {
    return ExtractBinary(env_, archive, name, executable, kDest, limits);
  }
  platform::testing::MemEnv env_;
};

TEST_F(ExtractTest, TakesTheExecutableByItsLastPathElement) {
  // Each folder name is longer than any single ustar header field, so only the PAX header carries
  // the whole path.
  const std::string long_dir(230, 'd');
  struct Row {
    const char* name;
    std::vector<Entry> entries;
  };
  // Each row holds exactly one regular file whose last element is tervak-mcp; folders, the README
  // and the links beside it must be passed over.
  const std::vector<Row> rows = {
      {"in a folder",
       {{"Tervak-MCP-1.0.12/", "", Entry::Type::kDir},
        {"Tervak-MCP-1.0.12/README", "read me"},
        {"Tervak-MCP-1.0.12/tervak-mcp",
         "\x7f"
         "ELF binary"}}},
      {"at the top",
       {{"tervak-mcp",
         "\x7f"
         "ELF binary"}}},
      {"backslash separators",
       {{"release\\bin\\tervak-mcp",
         "\x7f"
         "ELF binary"}}},
      // Kept whole only in the PAX header; the ustar name is cut short.
      {"PAX long name",
       {{long_dir + "/" + long_dir + "/tervak-mcp",
         "\x7f"
         "ELF binary"}}},
      {"links beside it",
       {{"bin/tervak", "", Entry::Type::kSymlink, "tervak-mcp"},
        {"bin/tervak-mcp",
         "\x7f"
         "ELF binary"},
        {"bin/copy", "", Entry::Type::kHardlink, "bin/tervak-mcp"}}},
  };
  // The previous row's destination is removed first; without that, the exclusive create would fail
  // with "file exists".
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    (void)env_.RemoveFile(kDest);
    ASSERT_THAT(Extract(testing::TarGzip(row.entries), "Tervak-MCP-1.0.12-Linux-x86_64.tar.gz"),
                IsOk());
    EXPECT_EQ(env_.Contents(kDest),
              "\x7f"
              "ELF binary");
    // The mode comes from the exclusive create with 0755, not from the archive entry.
    EXPECT_EQ(env_.ModeOf(kDest), 0755u);
  }
}

// A tar whose last header block fails its checksum, gzip-compressed:
// libarchive reads such a header as ARCHIVE_RETRY.
std::string DamagedLastHeader(const std::vector<Entry>& entries) {
  std::string tar = testing::Tar(entries);
  // rfind finds the magic of the last header block; ustar puts the magic at offset 257, so magic -
  // 257 is the header's first byte, which is the first byte of its name.
  const size_t magic = tar.rfind(std::string("ustar\0", 6));
  if (magic == std::string::npos || magic < 257) return "";
  tar[magic - 257] ^= 0x20;  // the entry's name, covered by the checksum
  return testing::Gzip(tar);
}

TEST_F(ExtractTest, RefusesTarballsWithoutExactlyOneRegularExecutable) {
  // 256 KiB of bytes that do not compress make the compressed stream long, so cutting it in half
  // stops inside the data rather than near the end.
  const std::string big = Noise(256 << 10);
  const std::string tarball = testing::TarGzip({{"big", big}, {"tervak-mcp", "binary"}});
  struct Row {
    const char* name;
    std::string archive;
    ExtractLimits limits;
    ::testing::Matcher<std::string> error;
  };
  // Link and folder rows show that only regular files match. The damaged-header rows show that a
  // read error fails the extraction whether it comes before or after the executable. In the limit
  // rows, "eleven byte" is 11 bytes against a 10-byte entry bound, even for the skipped "docs".
  // Two 8-byte entries each pass the entry bound but reach 16 against a 15-byte total.
  const std::vector<Row> rows = {
      {"two matching entries",
       testing::TarGzip({{"a/tervak-mcp", "one"}, {"b/tervak-mcp", "two"}}),
       {},
       "downloaded tarball contains multiple tervak-mcp binaries"},
      {"symbolic link named like it",
       testing::TarGzip({{"real", "binary"}, {"tervak-mcp", "", Entry::Type::kSymlink, "real"}}),
       {},
       "downloaded tarball does not contain tervak-mcp"},
      {"hard link named like it",
       testing::TarGzip({{"real", "binary"}, {"tervak-mcp", "", Entry::Type::kHardlink, "real"}}),
       {},
       "downloaded tarball does not contain tervak-mcp"},
      {"a folder named like it",
       testing::TarGzip({{"tervak-mcp/", "", Entry::Type::kDir}}),
       {},
       "downloaded tarball does not contain tervak-mcp"},
      {"truncated gzip",
       tarball.substr(0, tarball.size() / 2),
       {},
       StartsWith("read downloaded tarball: ")},
      {"damaged header before the executable",
       DamagedLastHeader({{"docs", "read me"}, {"tervak-mcp", "binary"}}),
       {},
       "read downloaded tarball: Damaged tar archive"},
      {"damaged header after the executable",
       DamagedLastHeader({{"tervak-mcp", "binary"}, {"docs", "read me"}}),
       {},
       "read downloaded tarball: Damaged tar archive"},
      {"not gzip at all", "just text", {}, "open downloaded tarball: gzip: invalid header"},
      {"entry larger than the bound",
       testing::TarGzip({{"tervak-mcp", "eleven byte"}}),
       {.entry_bytes = 10, .total_bytes = 100},
       "downloaded archive entry \"tervak-mcp\" exceeds the 10-byte limit"},
      {"skipped entry larger than the bound",
       testing::TarGzip({{"docs", "eleven byte"}}),
       {.entry_bytes = 10, .total_bytes = 100},
       "downloaded archive entry \"docs\" exceeds the 10-byte limit"},
      {"all entries above the total",
       testing::TarGzip({{"docs", "eight by"}, {"tervak-mcp", "eight by"}}),
       {.entry_bytes = 10, .total_bytes = 15},
       "downloaded archive exceeds the 15-byte limit when unpacked"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    (void)env_.RemoveFile(kDest);  // a row may fail after writing it
    EXPECT_THAT(
        Extract(row.archive, "Tervak-MCP-1.0.12-Linux-x86_64.tar.gz", "tervak-mcp", row.limits),
        HasErrorText(row.error));
  }
}

// The destination already exists, so the exclusive create must fail with the file's own error and
// leave its contents as they were.
TEST_F(ExtractTest, NeverOverwritesTheDestination) {
  env_.AddFile(kDest, "someone else's");
  EXPECT_THAT(Extract(testing::TarGzip({{"tervak-mcp", "binary"}}), "x.tar.gz"),
              HasErrorText("create extracted binary: open /tmp/work/tervak-mcp: file exists"));
  EXPECT_EQ(env_.Contents(kDest), "someone else's");
}

TEST_F(ExtractTest, ZipNeedsExactlyOneMatchAmongTheFiles) {
  struct Row {
    const char* name;
    std::vector<Entry> entries;
    std::string error;  // empty: extracted
  };
  // The folder entry "win/" is not a file, so the first row has one match; the other two fail with
  // their counts, 2 and 0.
  const std::vector<Row> rows = {
      {"under a folder", {{"win/", "", Entry::Type::kDir}, {"win/tervak-mcp.exe", "MZ"}}, ""},
      {"twice, in two folders",
       {{"a/tervak-mcp.exe", "MZ"}, {"b/tervak-mcp.exe", "MZ"}},
       "downloaded ZIP contains 2 matching tervak-mcp.exe binaries"},
      {"missing", {{"README", "x"}}, "downloaded ZIP contains 0 matching tervak-mcp.exe binaries"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    (void)env_.RemoveFile(kDest);
    // ZIP is chosen by the ".zip" suffix of the archive name, and the whole ".exe" name is
    // compared against each entry's last element.
    base::Status s =
        Extract(testing::Zip(row.entries), "Tervak-MCP-1.0.12-Windows-x64.zip", "tervak-mcp.exe");
    if (row.error.empty()) {
      ASSERT_THAT(s, IsOk());
      EXPECT_EQ(env_.Contents(kDest), "MZ");
    } else {
      EXPECT_THAT(s, HasErrorText(row.error));
    }
  }
  // Bytes that are not a ZIP fail at open, before any entry is charged or any file created.
  EXPECT_THAT(Extract("not a zip", "x.zip", "tervak-mcp.exe"),
              HasErrorText(StartsWith("open downloaded ZIP: ")));
}

}  // namespace
}  // namespace tervak::selfupdate
