/*
 * Tests ZipReader against archives built in memory by BuildZip and ZipFile, whose chained setters
 * change single header fields to produce each malformed case. Table-driven rows check that
 * well-formed archives unpack to their contents and that entry kinds are classified. Other rows
 * check that Open and Read refuse each bad shape with its exact error text, and that a sink error
 * stops reading at once. The last test runs ExtractBinary against an in-memory environment and
 * checks that nothing but the destination path is ever written, whatever the outcome.
 */
#include "selfupdate/zip_reader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/testing/matchers.h"
#include "platform/env_testing.h"
#include "selfupdate/archive.h"
#include "selfupdate/zip_testing.h"

namespace tervak::selfupdate {
namespace {

using base::testing::HasErrorText;
using base::testing::IsOk;
using testing::BuildZip;
using testing::Deflate;
using testing::ZipFile;

// The bytes an entry unpacks to, or the reading error.
base::Result<std::string> Unpack(const ZipReader& zip, const ZipEntry& e) {
  // Joins every piece, and fails if any piece exceeds 64 KiB, so each read also checks Read's
  // piece bound.
  std::string out;
  TRY(zip.Read(e, [&](std::string_view piece) -> base::Status {
    if (piece.size() > (64 << 10)) return base::Error("piece too large");
    out += piece;
    return base::Ok();
  }));
  return out;
}

const std::string kProgram = "MZ program bytes, program bytes, program bytes";

TEST(ZipReaderTest, ReadsWellFormedArchives) {
  // 200 KiB needs at least four pieces of 64 KiB, so Read must call the sink several times.
  const std::string big(200 << 10, 'x');
  struct Row {
    const char* name;
    std::string archive;
    // Each entry as "name=content", in order.
    std::vector<std::string> want;
  };
  // Bit 3 in Flags marks a data descriptor, which lets CheckLocal accept zeros in the local
  // header. The archive comment makes FindEnd match a nonzero comment length. Mode 0040755 marks a
  // Unix directory. Names with "..", drive letters or a leading slash come back as stored.
  const std::vector<Row> rows = {
      {"stored",
       BuildZip({ZipFile("tervak-mcp.exe", kProgram).Stored()}),
       {"tervak-mcp.exe=" + kProgram}},
      {"deflated", BuildZip({ZipFile("tervak-mcp.exe", kProgram)}), {"tervak-mcp.exe=" + kProgram}},
      {"sizes in a data descriptor",
       BuildZip(
           {ZipFile("a", kProgram).Flags(1 << 3), ZipFile("b", "second").Stored().Flags(1 << 3)}),
       {"a=" + kProgram, "b=second"}},
      {"several entries and a comment",
       BuildZip({ZipFile("win/").UnixMode(0040755), ZipFile("win/README", "read me")},
                "release 1.0.12"),
       {"win/=", "win/README=read me"}},
      {"empty entries", BuildZip({ZipFile("e0").Stored(), ZipFile("e8")}), {"e0=", "e8="}},
      {"entry larger than one piece", BuildZip({ZipFile("big", big)}), {"big=" + big}},
      {"no entries", BuildZip({}), {}},
      // Names are compared by callers, never opened: they come back as
      // they were stored.
      {"names with path parts",
       BuildZip({ZipFile("../../etc/tervak-mcp.exe", "1"),
                 ZipFile("C:\\Windows\\tervak-mcp.exe", "2"), ZipFile("/abs/tervak-mcp.exe", "3")}),
       {"../../etc/tervak-mcp.exe=1", "C:\\Windows\\tervak-mcp.exe=2", "/abs/tervak-mcp.exe=3"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    base::Result<ZipReader> zip = ZipReader::Open(row.archive);
    ASSERT_THAT(zip, IsOk());
    std::vector<std::string> got;
    for (const ZipEntry& e : zip->entries()) {
      base::Result<std::string> data = Unpack(*zip, e);
      ASSERT_THAT(data, IsOk());
      // Also checks that each entry unpacks to exactly its declared size.
      EXPECT_EQ(data->size(), e.size);
      got.push_back(e.name + "=" + *data);
    }
    EXPECT_EQ(got, row.want);
  }
}

TEST(ZipReaderTest, TellsFilesFromFoldersAndLinks) {
  // "file" uses the builder's default attributes, and "dos-file" has Unix type 0, so it falls
  // through to the DOS bit. "slash/" is a directory by its trailing slash, and "unix-dir" by type
  // 0040000. Types 0120000 and 0010000 are neither regular nor directory, so both give kOther.
  const std::string zip = BuildZip({
      ZipFile("file", "x"),
      ZipFile("dos-file", "x").UnixMode(0),
      ZipFile("slash/").UnixMode(0),
      ZipFile("unix-dir").UnixMode(0040755),
      ZipFile("link", "target").UnixMode(0120777),
      ZipFile("fifo").UnixMode(0010644),
  });
  base::Result<ZipReader> r = ZipReader::Open(zip);
  ASSERT_THAT(r, IsOk());
  using Kind = ZipEntry::Kind;
  std::vector<Kind> kinds;
  for (const ZipEntry& e : r->entries()) kinds.push_back(e.kind);
  EXPECT_EQ(kinds, (std::vector<Kind>{Kind::kFile, Kind::kFile, Kind::kDirectory, Kind::kDirectory,
                                      Kind::kOther, Kind::kOther}));
}

// The end record's disk number, set to 1 (the archive has no comment).
std::string OnDiskOne(std::string zip) {
  // size() - 22 is the end record's start only because there is no comment; byte 4 is its disk
  // number, which makes Open refuse the archive as multi-disk.
  zip[zip.size() - 22 + 4] = 1;
  return zip;
}

ZipLimits Limits(size_t archive_bytes, size_t entries, size_t name_bytes) {
  ZipLimits l;
  l.archive_bytes = archive_bytes;
  l.entries = entries;
  l.name_bytes = name_bytes;
  return l;
}

TEST(ZipReaderTest, RefusesArchivesOutsideItsBounds) {
  const ZipLimits defaults;
  const std::string one = BuildZip({ZipFile("tervak-mcp.exe", kProgram)});
  // A stored entry whose data claims the next entry's local header.
  const std::string overlapping = BuildZip(
      {ZipFile("a", "aaaa").Stored().Size(10).Compressed(10), ZipFile("b", "bbbb").Stored()});
  struct Row {
    const char* name;
    std::string archive;
    ZipLimits limits;
    std::string error;
  };
  // Some rows fail for less obvious reasons. Dropping one byte leaves the comment length one byte
  // past the end, so no end record matches. A prefix shifts the end record away from cd_offset +
  // cd_size. A limit one byte under the archive's size trips the size check. In the overlapping
  // archive, a's claimed 10 bytes stay inside the file area, so CheckLocal passes, and only the
  // span check catches b.
  const std::vector<Row> rows = {
      {"not a zip", "just text", defaults, "not a ZIP archive: no end of central directory"},
      {"truncated", one.substr(0, one.size() / 2), defaults,
       "not a ZIP archive: no end of central directory"},
      {"end record cut short", one.substr(0, one.size() - 1), defaults,
       "not a ZIP archive: no end of central directory"},
      {"bytes before the archive", "prefix" + one, defaults, "damaged central directory"},
      {"larger than the bound", one, Limits(one.size() - 1, 4096, 1024),
       "archive exceeds the " + std::to_string(one.size() - 1) + "-byte limit"},
      {"more entries than allowed", BuildZip({ZipFile("a"), ZipFile("b"), ZipFile("c")}),
       Limits(defaults.archive_bytes, 2, 1024), "archive has 3 entries, more than the 2 allowed"},
      {"name longer than allowed", BuildZip({ZipFile("123456789")}),
       Limits(defaults.archive_bytes, 4096, 8), "entry name longer than 8 bytes"},
      {"duplicate name", BuildZip({ZipFile("tervak-mcp.exe", "1"), ZipFile("tervak-mcp.exe", "2")}),
       defaults, "duplicate entry name \"tervak-mcp.exe\""},
      {"ZIP64 entry counts", BuildZip({ZipFile("a")}, "", /*zip64_counts=*/true), defaults,
       "ZIP64 archives are not supported"},
      {"ZIP64 entry size", BuildZip({ZipFile("a").Size(0xffffffff)}), defaults,
       "ZIP64 archives are not supported"},
      {"several disks", OnDiskOne(one), defaults, "multi-disk archives are not supported"},
      {"encrypted", BuildZip({ZipFile("a", "x").Flags(1)}), defaults,
       "entry \"a\": encrypted entries are not supported"},
      {"another method", BuildZip({ZipFile("a", "x").Method(12)}), defaults,
       "entry \"a\": unsupported compression method 12"},
      {"stored sizes differ", BuildZip({ZipFile("a", "xy").Stored().Size(5)}), defaults,
       "entry \"a\": stored size 2 differs from its size 5"},
      {"local name differs", BuildZip({ZipFile("a").CentralName("tervak-mcp.exe")}), defaults,
       "entry \"tervak-mcp.exe\": local header does not match the central directory"},
      {"local method differs", BuildZip({ZipFile("a", "x").Stored().CentralMethod(8)}), defaults,
       "entry \"a\": local header does not match the central directory"},
      {"offset to no local header", BuildZip({ZipFile("a").CentralOffset(3)}), defaults,
       "entry \"a\": local header does not match the central directory"},
      {"data past the file area", BuildZip({ZipFile("a", "x").Stored().Size(500).Compressed(500)}),
       defaults, "entry \"a\": data lies outside the archive"},
      {"entries sharing bytes", overlapping, defaults, "entry \"b\": overlaps another entry"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row must fail in Open itself, with exactly the given text.
    EXPECT_THAT(ZipReader::Open(row.archive, row.limits), HasErrorText(row.error));
  }
}

// Central and local headers agree in every row, so Open succeeds and the damage shows only when
// Read unpacks.
TEST(ZipReaderTest, ChecksWhatAnEntryUnpacksTo) {
  // Raw deflate output that rows cut in half or pad with trailing bytes.
  const std::string deflated = Deflate(kProgram);
  struct Row {
    const char* name;
    ZipFile file;
    std::string error;
  };
  // kProgram is 46 bytes, so with size 3 the first inflated piece already overruns. "hello" with
  // size 9 inflates fully to 5 bytes and fails at the final size check.
  const std::vector<Row> rows = {
      {"CRC mismatch, deflated", ZipFile("a", kProgram).Crc(1234), "entry \"a\": CRC-32 mismatch"},
      {"CRC mismatch, stored", ZipFile("a", kProgram).Stored().Crc(1234),
       "entry \"a\": CRC-32 mismatch"},
      {"inflates past its size", ZipFile("a", kProgram).Size(3),
       "entry \"a\": inflates past its declared 3 bytes"},
      {"inflates short of its size", ZipFile("a", "hello").Size(9),
       "entry \"a\": inflates to 5 bytes, not its declared 9"},
      {"deflate data cut short",
       ZipFile("a", kProgram).StoredBytes(deflated.substr(0, deflated.size() / 2)),
       "entry \"a\": deflate data ends early"},
      {"not deflate data", ZipFile("a", kProgram).StoredBytes("\xff\xff\xff\xff"),
       "entry \"a\": damaged deflate data"},
      {"bytes after the deflate stream", ZipFile("a", kProgram).StoredBytes(deflated + "junk"),
       "entry \"a\": deflate data ends before its compressed size"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string archive = BuildZip({row.file});
    base::Result<ZipReader> zip = ZipReader::Open(archive);
    ASSERT_THAT(zip, IsOk());
    ASSERT_EQ(zip->entries().size(), 1u);
    EXPECT_THAT(Unpack(*zip, zip->entries()[0]), HasErrorText(row.error));
  }
}

TEST(ZipReaderTest, ASinkErrorStopsTheReading) {
  // 300 KiB needs several pieces; the sink fails on the first, so a count of one shows that Read
  // makes no further sink calls.
  const std::string archive = BuildZip({ZipFile("a", std::string(300 << 10, 'y'))});
  base::Result<ZipReader> zip = ZipReader::Open(archive);
  ASSERT_THAT(zip, IsOk());
  int pieces = 0;
  EXPECT_THAT(zip->Read(zip->entries()[0],
                        [&](std::string_view) -> base::Status {
                          ++pieces;
                          return base::Error("disk full");
                        }),
              HasErrorText("disk full"));
  EXPECT_EQ(pieces, 1);
}

// The release archive's path through ExtractBinary.
TEST(ExtractZipTest, WritesTheOneMatchingFileAndNothingElse) {
  constexpr char kDest[] = "/tmp/work/tervak-mcp.exe";
  // The per-entry bound of 10 and total bound of 15 are used by the last four rows.
  const ExtractLimits small{.entry_bytes = 10, .total_bytes = 15};
  struct Row {
    const char* name;
    std::string archive;
    ExtractLimits limits;
    std::string error;  // empty: kDest holds "MZ"
  };
  // A name matches when its last part after "/" or "\" equals the binary's name, even if earlier
  // parts climb out; folders and links named alike do not count. Exactly one match is required.
  // Errors from Open carry "open downloaded ZIP: " and errors from Read carry "extract binary: ".
  // The size bound applies to every entry's declared size, including skipped ones. Two 8-byte
  // entries pass the 10-byte entry bound but total 16, over 15.
  const std::vector<Row> rows = {
      {"under a folder",
       BuildZip({ZipFile("win/").UnixMode(0040755), ZipFile("win/tervak-mcp.exe", "MZ")}),
       {},
       ""},
      {"stored, beside others",
       BuildZip({ZipFile("README", "read"), ZipFile("tervak-mcp.exe", "MZ").Stored()}),
       {},
       ""},
      {"backslash separators", BuildZip({ZipFile("release\\bin\\tervak-mcp.exe", "MZ")}), {}, ""},
      {"a name climbing out", BuildZip({ZipFile("../../../Windows/tervak-mcp.exe", "MZ")}), {}, ""},
      {"a folder and a link named like it",
       BuildZip({ZipFile("tervak-mcp.exe/").UnixMode(0040755),
                 ZipFile("bin/tervak-mcp.exe", "target").UnixMode(0120777)}),
       {},
       "downloaded ZIP contains 0 matching tervak-mcp.exe binaries"},
      {"twice, in two folders",
       BuildZip({ZipFile("a/tervak-mcp.exe", "MZ"), ZipFile("b/tervak-mcp.exe", "MZ")}),
       {},
       "downloaded ZIP contains 2 matching tervak-mcp.exe binaries"},
      {"not a zip",
       "MZ",
       {},
       "open downloaded ZIP: not a ZIP archive: no end of central directory"},
      {"another entry unreadable",
       BuildZip({ZipFile("README", "x").Method(12), ZipFile("tervak-mcp.exe", "MZ")}),
       {},
       "open downloaded ZIP: entry \"README\": unsupported compression method 12"},
      {"CRC mismatch",
       BuildZip({ZipFile("tervak-mcp.exe", "MZ").Crc(7)}),
       {},
       "extract binary: entry \"tervak-mcp.exe\": CRC-32 mismatch"},
      {"entry larger than the bound", BuildZip({ZipFile("tervak-mcp.exe", "eleven byte")}), small,
       "downloaded archive entry \"tervak-mcp.exe\" exceeds the 10-byte limit"},
      {"skipped entry larger than the bound",
       BuildZip({ZipFile("docs", "eleven byte"), ZipFile("tervak-mcp.exe", "MZ")}), small,
       "downloaded archive entry \"docs\" exceeds the 10-byte limit"},
      {"a declared size that lies",
       BuildZip({ZipFile("tervak-mcp.exe", std::string(64, 'x')).Size(2)}), small,
       "extract binary: entry \"tervak-mcp.exe\": inflates past its declared 2 bytes"},
      {"all entries above the total",
       BuildZip({ZipFile("docs", "eight by"), ZipFile("tervak-mcp.exe", "eight by")}), small,
       "downloaded archive exceeds the 15-byte limit when unpacked"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh environment per row, holding only /tmp/work.
    platform::testing::MemEnv env;
    env.AddDir("/tmp/work", 0700);
    const std::vector<std::string> before = env.Paths();
    base::Status s = ExtractBinary(env, row.archive, "Tervak-MCP-1.0.12-Windows-x64.zip",
                                   "tervak-mcp.exe", kDest, row.limits);
    std::vector<std::string> after = env.Paths();
    std::erase(after, kDest);
    // Comparing paths before and after, minus kDest, shows that no entry name became a written
    // path, on success or on failure.
    EXPECT_EQ(after, before);  // nothing written under an entry's name
    if (row.error.empty()) {
      ASSERT_THAT(s, IsOk());
      EXPECT_EQ(env.Contents(kDest), "MZ");
      // The written binary must also carry mode 0755.
      EXPECT_EQ(env.ModeOf(kDest), 0755u);
    } else {
      EXPECT_THAT(s, HasErrorText(row.error));
    }
  }
}

}  // namespace
}  // namespace tervak::selfupdate
