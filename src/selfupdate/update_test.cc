/*
 * Tests the self-update procedure end to end against a local HTTPS server and an in-memory Env,
 * and tests its parts: version order, release names, checksum lookup, signature checks, the ELF
 * check and the Linux install step. The UpdateTest fixture points Settings at the server through a
 * curl client that trusts only the test certificate. It also supplies a signing key, a MemEnv
 * whose running program sits at kExe, and an install step that calls InstallReplacing as process
 * 77. Publish places latest.txt, a signed SHA256SUMS and the archive on the server, and Run clears
 * both streams and calls Update. Most tests are tables, and each checks the output, the error
 * text, what was fetched and what is left on disk.
 */
#include "selfupdate/update.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/crypto.h"
#include "base/strings.h"
#include "base/testing/matchers.h"
#include "platform/env_testing.h"
#include "selfupdate/selfupdate_testing.h"
#include "selfupdate/signature.h"

namespace tervak::selfupdate {
namespace {

using base::testing::HasErrorText;
using base::testing::IsOk;
using base::testing::IsOkAndHolds;
using platform::testing::MemEnv;
using testing::Answer;
using testing::Body;
using ::testing::ElementsAre;
using testing::Entry;
using ::testing::Eq;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The path the fixture's program runs from. The fixture points /proc/self/exe at it and returns it
// as the executable, so the Linux install step accepts it as the running file.
constexpr char kExe[] = "/opt/tervak/tervak-mcp";
// The Linux amd64 archive of 1.0.10, the name ReleaseNames gives for the fixture's platform.
// Publish lists it in SHA256SUMS beside a line for another archive.
constexpr char kArchive[] = "Tervak-MCP-1.0.10-Linux-x86_64.tar.gz";
// Starts with the ELF magic, like the old release the fixture installs. Only the text after the
// magic differs, so a file's contents show which release it holds.
constexpr char kBinary[] =
    "\x7f"
    "ELF new release";

// Each row gives the order CompareVersions must return, or nullopt when either side fails its
// pattern.
TEST(VersionTest, CompareVersions) {
  struct Row {
    const char* current;
    const char* published;
    std::optional<int> order;
  };
  // Components compare as numbers, not as text, so 9 is older than 10. Leading zeros are ignored,
  // so 11 equals 0000…011, and 25-digit values compare by size. "-dev" is accepted only on the
  // current side, while a "v" prefix, a fourth group, a missing group or an empty group fails.
  const std::vector<Row> rows = {
      {"1.0.9", "1.0.10", -1},
      {"1.0.11", "1.0.11", 0},
      {"1.0.11-dev", "1.0.11", 0},
      {"1.0.12", "1.0.11", 1},
      {"2.0.0", "1.99.99", 1},
      {"1.0.11", "1.0.0000000000000000000000011", 0},
      {"1.0.11", "1.0.1000000000000000000000000", -1},
      {"1.0.99999999999999999999999999", "1.0.1000000000000000000000000", 1},
      {"1.0.11", "v1.0.12", std::nullopt},
      {"1.0.11", "1.0.12.1", std::nullopt},
      {"1.0.11", "1.0.11-dev", std::nullopt},
      {"1.0", "1.0.11", std::nullopt},
      {"1.0.11-beta", "1.0.11", std::nullopt},
      {"1..11", "1.0.11", std::nullopt},
  };
  for (const Row& row : rows) {
    // Names the pair in any failure, so a failing row can be found.
    SCOPED_TRACE(std::string(row.current) + " vs " + row.published);
    EXPECT_EQ(CompareVersions(row.current, row.published), row.order);
  }
}

// The build's os/arch names map to the release's own spelling. amd64 becomes x86_64 on Linux and
// x64 on Windows, a darwin arm64 build gets the universal archive, and only Windows adds ".exe". A
// version of "1" is enough for the error rows, since the architecture error does not depend on the
// version.
TEST(ReleaseNamesTest, ByPlatform) {
  EXPECT_THAT(
      ReleaseNames("linux", "amd64", "1.0.12"),
      IsOkAndHolds(::testing::FieldsAre("Tervak-MCP-1.0.12-Linux-x86_64.tar.gz", "tervak-mcp")));
  EXPECT_THAT(
      ReleaseNames("windows", "amd64", "1.0.12"),
      IsOkAndHolds(::testing::FieldsAre("Tervak-MCP-1.0.12-Windows-x64.zip", "tervak-mcp.exe")));
  EXPECT_THAT(
      ReleaseNames("darwin", "arm64", "1.0.12"),
      IsOkAndHolds(::testing::FieldsAre("Tervak-MCP-1.0.12-macOS-universal.zip", "tervak-mcp")));
  EXPECT_THAT(ReleaseNames("linux", "arm64", "1"),
              HasErrorText("unsupported Linux architecture arm64"));
  EXPECT_THAT(ReleaseNames("windows", "386", "1"),
              HasErrorText("unsupported Windows architecture 386"));
  EXPECT_THAT(ReleaseNames("darwin", "ppc", "1"),
              HasErrorText("unsupported macOS architecture ppc"));
  EXPECT_THAT(ReleaseNames("plan9", "amd64", "1"),
              HasErrorText("unsupported update platform plan9/amd64"));
}

TEST(ChecksumTest, FirstLineNamingTheArchiveDecides) {
  // Sixty-four hex characters, the length of a SHA-256 digest written in hex.
  const std::string good(64, 'a');
  const std::string other(64, 'b');
  // The one error every failing row expects. The loop below compares a row's `want` with it to
  // choose between the error matcher and the value matcher.
  const std::string missing =
      "SHA256SUMS does not contain a valid checksum for " + std::string(kArchive);
  struct Row {
    const char* name;
    std::string sums;
    std::string want;  // the digest, or the error text
  };
  // The upper-case digest comes back lower-cased, and a CR before the newline is dropped. The
  // first line that names the archive decides even when its digest is bad, as with 63 characters.
  // A line with three fields does not name it, so a later good line is used. Only one leading "*"
  // is removed, and a longer name such as ".asc" does not count.
  const std::vector<Row> rows = {
      {"plain", good + "  " + kArchive + "\n", good},
      {"binary-mode star", good + " *" + kArchive + "\n", good},
      {"upper case", std::string(64, 'A') + "  " + kArchive, good},
      {"CRLF lines", other + "  other.zip\r\n" + good + "  " + kArchive + "\r\n", good},
      {"bad first line beats a good later one",
       std::string(63, 'a') + "  " + kArchive + "\n" + good + "  " + kArchive + "\n", missing},
      {"not hex", std::string(64, 'g') + "  " + kArchive, missing},
      {"three fields are no match", other + "  " + kArchive + " extra\n" + good + "  " + kArchive,
       good},
      {"only a longer name", good + "  " + kArchive + ".asc\n", missing},
      {"two stars", good + " **" + kArchive + "\n", missing},
      {"empty", "", missing},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    base::Result<std::string> got = ChecksumForArchive(row.sums, kArchive);
    // A row whose expected text is the shared error must fail, and every other row must yield
    // exactly its digest.
    if (row.want == missing) {
      EXPECT_THAT(got, HasErrorText(missing));
    } else {
      EXPECT_THAT(got, IsOkAndHolds(Eq(row.want)));
    }
  }
}

TEST(SignatureTest, VerifyEd25519) {
  // Two separate keys, so a signature made by the wrong key can be tried.
  testing::SigningKey key, other;
  const std::string msg = "sums\n";
  // The key and the signature are base64 text. A different signer, or a message changed by one
  // byte, gives the same "does not match" error.
  EXPECT_THAT(VerifyEd25519(key.PublicBase64(), msg, key.Sign(msg)), IsOk());
  EXPECT_THAT(VerifyEd25519(key.PublicBase64(), msg, other.Sign(msg)),
              HasErrorText("signature does not match"));
  EXPECT_THAT(VerifyEd25519(key.PublicBase64(), msg + "x", key.Sign(msg)),
              HasErrorText("signature does not match"));
  // An empty key fails with the same words the check-only warning uses, before the signature is
  // looked at.
  EXPECT_THAT(VerifyEd25519("", msg, key.Sign(msg)),
              HasErrorText("this build has no update signing key"));
  // A key that is valid base64 but not an acceptable key gets its own error, distinct from the
  // signature-encoding error tested next.
  EXPECT_THAT(VerifyEd25519("c2hvcnQ=", msg, key.Sign(msg)),
              HasErrorText("invalid update signing key"));
  EXPECT_THAT(VerifyEd25519(key.PublicBase64(), msg, "not base64!"),
              HasErrorText("invalid signature encoding"));
  // Made by the release tools: `openssl pkey -pubout -outform DER | tail -c 32
  // | base64` and `openssl pkeyutl -sign -rawin -in SHA256SUMS | base64 -w0`.
  EXPECT_THAT(VerifyEd25519("XTIztd/ax7b2wmE1hSo4Ob/4bsm+avh/3+JcjGnkPlk=", "abc  file\n",
                            "uX+9lNw8v5sgij/MDV59QBH9ERidtOkXcBitG7n/9xUImNJQdAgMDsUMqW7eHj8mZHRh"
                            "AlRxsu6xyncBUTvADA=="),
              IsOk());
  // DecodeBase64 is strict about padding: a last character whose unused bits are not zero is
  // refused rather than dropped.
  EXPECT_THAT(DecodeBase64("aGk="), IsOkAndHolds(Eq("hi")));
  EXPECT_THAT(DecodeBase64("aGl="),
              HasErrorText("invalid base64"));  // stray bits
}

// A real file in a private folder, for what libcurl reads by name.
class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the trailing X's in place inside the buffer and creates the folder with
    // mode 0700, so the folder name is unique for each fixture.
    std::string tmpl = ::testing::TempDir() + "selfupdate-XXXXXX";
    path_ = mkdtemp(tmpl.data());
  }
  // Removes the folder and whatever was written into it, such as the CA file given to curl.
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string Write(const std::string& name, const std::string& data) const {
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete before its path is handed to anything that reads it.
    std::ofstream(path_ + "/" + name) << data;
    return path_ + "/" + name;
  }

 private:
  std::string path_;
};

// One process-wide certificate: making keys is the slow part.
const testing::Certificate& ServerCertificate() {
  // Built on the first call and never freed, so every fixture in the process shares the same
  // certificate and the key is made only once.
  static const testing::Certificate* cert = new testing::Certificate(*testing::MakeCertificate());
  return *cert;
}

class UpdateTest : public ::testing::Test {
 public:  // the case tables change the fixture through lambdas
  // The server presents the shared certificate, and the client trusts only that certificate
  // through ca_file. TLS checks therefore run for real against the local server.
  UpdateTest()
      : server_(ServerCertificate()),
        ca_file_(dir_.Write("ca.pem", ServerCertificate().cert_pem)),
        client_(NewCurlClient({.ca_file = ca_file_})) {
    // The installer receipt that later tests plant under /cfg/Tervak/MCP/installer is found
    // through XDG_CONFIG_HOME. With temp_dir left empty, TMPDIR sends the unpacking folder to
    // /tmp, which TempLeftovers scans.
    env_.SetEnv("XDG_CONFIG_HOME", "/cfg");
    env_.SetEnv("TMPDIR", "/tmp");
    env_.AddDir("/tmp");
    // The old release at 0755. Tests compare against this exact text to prove that a failed update
    // left it in place.
    env_.AddFile(kExe,
                 "\x7f"
                 "ELF old release",
                 0755);
    // The program runs from kExe.
    env_.AddSymlink("/proc/self/exe", kExe);
    // A Linux amd64 build. signed_checksums keeps its default of true, so Update downloads and
    // checks SHA256SUMS.sig.
    settings_.base_url = base_url();
    settings_.os = "linux";
    settings_.arch = "amd64";
    settings_.public_key = key_.PublicBase64();
    settings_.client = client_.get();
    // Returns kExe whatever /proc/self/exe says. Tests that move the running file replace this
    // too.
    settings_.executable = [] { return std::string(kExe); };
    // Records the bytes the extracted file holds, or "<missing>" if it is absent, and always
    // accepts. This lets a test see exactly what was unpacked.
    settings_.verify = [this](const std::string& path) {
      verified_ = env_.Contents(path).value_or("<missing>");
      return base::Ok();
    };
    // Counts each call and then runs the real Linux install as process 77, so the staged copy is
    // kExe plus ".update-77".
    settings_.install = [this](const std::string& extracted, const std::string& installed) {
      ++installs_;
      return InstallReplacing(env_, extracted, installed, 77);
    };
  }

  // Origin is the server's https scheme and host. The result has no final "/", as
  // Settings::base_url requires.
  std::string base_url() const { return server_.Origin() + "/downloads/Tervak-MCP"; }
  // The request path the server sees for a file under base_url, as used by Set and compared with
  // Requests().
  std::string path(const std::string& rest) const { return "/downloads/Tervak-MCP/" + rest; }

  // Publishes 1.0.10 with this archive, its checksum list and signature.
  void Publish(const std::string& archive) {
    // The trailing newline is trimmed by Update, as the VersionOutcomes rows show.
    server_.Set(path("latest.txt"), Body("1.0.10\n"));
    // A line for the Windows archive comes first, so the lookup must pass over an entry for
    // another archive. Its 64 zeros are valid hex.
    const std::string sums = std::string(64, '0') + "  Tervak-MCP-1.0.10-Windows-x64.zip\n" +
                             base::SHA256Hex(archive) + "  " + kArchive + "\n";
    server_.Set(path("1.0.10/SHA256SUMS"), Body(sums));
    // The signature covers exactly these bytes. A test that later replaces SHA256SUMS without
    // re-signing it therefore gets "signature does not match".
    server_.Set(path("1.0.10/SHA256SUMS.sig"), Body(key_.Sign(sums)));
    server_.Set(path(std::string("1.0.10/") + kArchive), Body(archive));
  }
  // A gzip tar holding a single regular entry, tervak-mcp, with kBinary as its contents.
  void PublishBinary() { Publish(testing::TarGzip({{"tervak-mcp", kBinary}})); }

  // The default current version 1.0.9 is older than the published 1.0.10, so Run() goes on to
  // install. The streams are emptied first, so their text belongs to this one run.
  base::Status Run(std::string_view current = "1.0.9", bool check_only = false) {
    out_.str("");
    err_.str("");
    return Update(env_, current, check_only, out_, err_, settings_);
  }
  // Nothing but the unpacking folder may ever appear under /tmp.
  std::vector<std::string> TempLeftovers() {
    std::vector<std::string> out;
    for (const std::string& p : env_.Paths()) {
      // Keeps every file, folder and link below /tmp. The expectations list these paths in sorted
      // order.
      if (base::HasPrefix(p, "/tmp/")) out.push_back(p);
    }
    return out;
  }

  // Members are built in declaration order. dir_ must exist before ca_file_ writes into it,
  // server_ is built before that, and ca_file_ must be set before client_ reads it. Reordering
  // these declarations would break the constructor.
  TempDir dir_;
  testing::HttpsServer server_;
  std::string ca_file_;
  std::unique_ptr<HttpClient> client_;
  // Signs every published checksum list, and its public half is the build's key.
  testing::SigningKey key_;
  platform::testing::MemEnv env_;
  Settings settings_;
  std::ostringstream out_;
  std::ostringstream err_;
  // The bytes the verify step last saw.
  std::string verified_;
  // Counts calls to the install step, so failure tests can show that it was never reached.
  int installs_ = 0;
};

TEST_F(UpdateTest, VersionOutcomes) {
  struct Row {
    const char* name;
    std::string current;
    std::string latest;
    bool check_only;
    std::string out;
    std::string error;
  };
  // Whitespace around the published version is trimmed. A current version that fails its pattern
  // counts as older, but a published one that fails is an error. Check-only runs with a newer
  // release print "Update available". Already-current or newer builds print a note and stop, even
  // without --check.
  const std::vector<Row> rows = {
      {"same version, trailing newline", "1.0.11", "1.0.11\n", false,
       "Tervak MCP 1.0.11 is already current.\n", ""},
      {"development build of the same", "1.0.11-dev", " 1.0.11 ", false,
       "Tervak MCP 1.0.11-dev is already current.\n", ""},
      {"running newer", "1.0.12", "1.0.11", false,
       "Tervak MCP 1.0.12 is newer than published version 1.0.11.\n", ""},
      {"numeric, not text, order", "1.0.9", "1.0.10", true, "Update available: 1.0.9 -> 1.0.10\n",
       ""},
      {"25-digit component", "1.0.11", "1.0.1000000000000000000000000", true,
       "Update available: 1.0.11 -> 1.0.1000000000000000000000000\n", ""},
      {"unparsable running version counts as older", "custom", "1.0.11", true,
       "Update available: custom -> 1.0.11\n", ""},
      {"v prefix", "1.0.11", "v1.0.12\n", false, "",
       "latest.txt contains invalid version \"v1.0.12\""},
      {"four numbers", "1.0.11", "1.0.12.1", false, "",
       "latest.txt contains invalid version \"1.0.12.1\""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    server_.Set(path("latest.txt"), Body(row.latest));
    // The server keeps requests from earlier rows, so the count before the run lets only this
    // run's requests be checked.
    const size_t before = server_.Requests().size();
    base::Status s = Run(row.current, row.check_only);
    if (row.error.empty()) {
      EXPECT_THAT(s, IsOk());
    } else {
      EXPECT_THAT(s, HasErrorText(row.error));
    }
    EXPECT_EQ(out_.str(), row.out);
    EXPECT_EQ(err_.str(), "");
    // Only latest.txt is fetched, and never from a cache.
    std::vector<testing::SeenRequest> seen = server_.Requests();
    // Exactly one request per row. Neither a finished version check nor a refused version goes on
    // to the checksum list.
    ASSERT_EQ(seen.size(), before + 1);
    EXPECT_EQ(seen.back().path, path("latest.txt"));
    EXPECT_EQ(seen.back().cache_control, "no-cache");
  }
}

TEST_F(UpdateTest, InstallsASignedRelease) {
  PublishBinary();
  // An installer receipt naming kExe with the old release's digest. After the install the digest
  // is rewritten to the new binary's, with a newline.
  env_.AddFile("/cfg/Tervak/MCP/installer/runtime.path", std::string(kExe) + "\n");
  env_.AddFile("/cfg/Tervak/MCP/installer/runtime.sha256", base::SHA256Hex("\x7f"
                                                                           "ELF old release") +
                                                               "\n");

  ASSERT_THAT(Run(), IsOk());
  EXPECT_EQ(out_.str(), "Updated Tervak MCP 1.0.9 -> 1.0.10 at /opt/tervak/tervak-mcp.\n");
  // The verify step saw the unpacked release before it was installed.
  EXPECT_EQ(verified_, kBinary);
  EXPECT_EQ(env_.Contents(kExe), kBinary);
  // The install leaves the executable at 0755, the mode the staged copy is made with.
  EXPECT_EQ(env_.ModeOf(kExe), 0755u);
  // The staged copy is gone, because it was renamed over kExe.
  EXPECT_EQ(env_.Contents("/opt/tervak/tervak-mcp.update-77"), std::nullopt);
  EXPECT_EQ(env_.Contents("/cfg/Tervak/MCP/installer/runtime.sha256"),
            base::SHA256Hex(kBinary) + "\n");
  EXPECT_THAT(TempLeftovers(), ::testing::IsEmpty());
  // Four fetches in this order. The signature is checked before the archive is requested.
  EXPECT_THAT(server_.Paths(),
              ElementsAre(path("latest.txt"), path("1.0.10/SHA256SUMS"),
                          path("1.0.10/SHA256SUMS.sig"), path(std::string("1.0.10/") + kArchive)));
  // Every request, not only the version check, asks to bypass caches.
  for (const testing::SeenRequest& r : server_.Requests()) EXPECT_EQ(r.cache_control, "no-cache");
}

TEST_F(UpdateTest, ADeferredInstallIsReportedAsStaged) {
  PublishBinary();
  // An install step that only reports deferral. Update then prints the staged message instead of
  // "Updated", and still removes its unpacking folder.
  settings_.install = [](const std::string&, const std::string&) -> base::Result<Installed> {
    return Installed{.deferred = true, .unflushed = std::nullopt};
  };
  ASSERT_THAT(Run(), IsOk());
  EXPECT_EQ(out_.str(),
            "Tervak MCP 1.0.10 is staged and will replace "
            "/opt/tervak/tervak-mcp after this "
            "command exits.\n");
  EXPECT_THAT(TempLeftovers(), ::testing::IsEmpty());
}

TEST_F(UpdateTest, ACheckByABuildWithoutAKeySaysItCannotInstall) {
  // A build without a key can still check for updates. Each check-only run warns on err whatever
  // the outcome, and the final run with a key shows that the warning comes only from the missing
  // key.
  settings_.public_key = "";
  const std::string note =
      "tervak-mcp: this build has no update signing key and cannot install "
      "updates\n";
  struct Row {
    const char* current;
    std::string out;
  };
  const std::vector<Row> rows = {
      {"1.0.9", "Update available: 1.0.9 -> 1.0.10\n"},
      {"1.0.10", "Tervak MCP 1.0.10 is already current.\n"},
      {"1.0.11", "Tervak MCP 1.0.11 is newer than published version 1.0.10.\n"},
  };
  server_.Set(path("latest.txt"), Body("1.0.10\n"));
  for (const Row& row : rows) {
    SCOPED_TRACE(row.current);
    EXPECT_THAT(Run(row.current, /*check_only=*/true), IsOk());
    EXPECT_EQ(out_.str(), row.out);
    EXPECT_EQ(err_.str(), note);
  }
  settings_.public_key = key_.PublicBase64();
  EXPECT_THAT(Run("1.0.9", /*check_only=*/true), IsOk());
  EXPECT_EQ(err_.str(), "");
}

TEST_F(UpdateTest, InstallsOnlyOverTheFileThatRuns) {
  // What reading /proc/self/exe gives once the running file has been unlinked.
  const std::string deleted = std::string(kExe) + " (deleted)";
  struct Row {
    const char* name;
    std::function<void(UpdateTest&)> setup;
    std::string executable;  // what /proc/self/exe read gave
    std::string error;
  };
  // First row: the " (deleted)" path does not exist, so its lstat failure is the cause. Second
  // row: a new file sits at kExe but is not the running file. Third row: a real file carries the "
  // (deleted)" name but is another file.
  const std::vector<Row> rows = {
      {"the running file was deleted", [](UpdateTest&) {}, deleted,
       "install update: " + deleted + " no longer names the running executable: lstat " + deleted +
           ": no such file or directory"},
      {"another file was put at its path",
       [](UpdateTest& t) {
         t.env_.AddFile(kExe,
                        "\x7f"
                        "ELF put there since",
                        0755);
       },
       kExe,
       "install update: /opt/tervak/tervak-mcp no longer names the running "
       "executable"},
      {"a file is named like the deleted one",
       [deleted](UpdateTest& t) { t.env_.AddFile(deleted, "someone's"); }, deleted,
       "install update: " + deleted + " no longer names the running executable"},
  };
  PublishBinary();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The process runs a file that is gone from its folder.
    env_.AddFile("/gone/tervak-mcp",
                 "\x7f"
                 "ELF old release",
                 0755);
    env_.AddSymlink("/proc/self/exe", "/gone/tervak-mcp");
    row.setup(*this);
    // A snapshot of the install folder. Nothing may be staged beside the executable or left there
    // by a refused install.
    const std::map<std::string, std::string> before = env_.FilesUnder("/opt/tervak/");
    // The executable step reports the row's path, standing in for what the Env would read.
    settings_.executable = [exe = row.executable] { return exe; };
    EXPECT_THAT(Run(), HasErrorText(row.error));
    EXPECT_EQ(out_.str(), "");
    // Nothing is written beside it, neither the release nor its staged copy.
    EXPECT_EQ(env_.FilesUnder("/opt/tervak/"), before);
    EXPECT_THAT(TempLeftovers(), ::testing::IsEmpty());
  }
}

// An Env whose flush of one folder fails.
class FailingDirSync : public platform::testing::ForwardingEnv {
 public:
  // Passes every call to the wrapped Env except a flush of the one named folder, which fails with
  // EIO.
  FailingDirSync(Env& target, std::string dir) : ForwardingEnv(target), dir_(std::move(dir)) {}
  base::Status SyncDir(const std::string& dir) override {
    if (dir == dir_) return platform::ErrnoError("sync " + dir, EIO);
    return ForwardingEnv::SyncDir(dir);
  }

 private:
  std::string dir_;
};

TEST_F(UpdateTest, AFailedFolderFlushAfterTheRenameIsAWarning) {
  PublishBinary();
  env_.AddFile("/cfg/Tervak/MCP/installer/runtime.path", kExe);
  env_.AddFile("/cfg/Tervak/MCP/installer/runtime.sha256", base::SHA256Hex("\x7f"
                                                                           "ELF old release"));
  // The same wrapper is given to Update and to the install step. The rename into /opt/tervak
  // succeeds, but the flush that follows it fails.
  FailingDirSync env(env_, "/opt/tervak");
  settings_.install = [&env](const std::string& extracted, const std::string& installed) {
    return InstallReplacing(env, extracted, installed, 77);
  };
  // The update still succeeds. The flush failure appears only as a warning on err, and the receipt
  // is refreshed all the same.
  ASSERT_THAT(Update(env, "1.0.9", false, out_, err_, settings_), IsOk());
  EXPECT_EQ(out_.str(), "Updated Tervak MCP 1.0.9 -> 1.0.10 at /opt/tervak/tervak-mcp.\n");
  EXPECT_EQ(err_.str(),
            "tervak-mcp: executable replaced, but its folder was not flushed "
            "to disk: sync /opt/tervak: input/output error\n");
  EXPECT_EQ(env_.Contents(kExe), kBinary);
  EXPECT_EQ(env_.Contents("/opt/tervak/tervak-mcp.update-77"), std::nullopt);
  EXPECT_EQ(env_.Contents("/cfg/Tervak/MCP/installer/runtime.sha256"),
            base::SHA256Hex(kBinary) + "\n");

  // A failed rename is still a failure, with nothing left behind.
  env_.AddFile("/tmp/u/tervak-mcp", "newer", 0755);
  platform::testing::ErrorEnv failing(env_);
  // Makes the rename fail with EXDEV. The error names both paths, kExe keeps its contents and the
  // staged copy is removed.
  failing.Fail(platform::testing::Op::kRename, 1, EXDEV);
  EXPECT_THAT(InstallReplacing(failing, "/tmp/u/tervak-mcp", kExe, 77),
              HasErrorText("replace executable: rename "
                           "/opt/tervak/tervak-mcp.update-77 /opt/tervak/tervak-mcp: "
                           "invalid cross-device link"));
  EXPECT_EQ(env_.Contents(kExe), kBinary);
  EXPECT_EQ(env_.Contents("/opt/tervak/tervak-mcp.update-77"), std::nullopt);
}

TEST_F(UpdateTest, RemovesWhatKilledUpdatesLeft) {
  PublishBinary();
  // Only process 4002 is running. Staged copies and unpacking folders belonging to the others
  // count as left by processes that are gone.
  env_.SetProcessRunning(4002, true);
  // Staged copies beside the executable.
  env_.AddFile("/opt/tervak/tervak-mcp.update-4001", "gone");
  env_.AddFile("/opt/tervak/tervak-mcp.update-4002", "running");
  env_.AddFile("/opt/tervak/tervak-mcp.update-4001.error.log", "log");
  env_.AddFile("/opt/tervak/tervak-mcp.update-x1", "not a pid");
  env_.AddFile("/opt/tervak/other.update-4001", "another program's");
  env_.AddDir("/opt/tervak/tervak-mcp.update-4003");
  env_.AddSymlink("/opt/tervak/tervak-mcp.update-4005", "/opt/tervak/keep");
  env_.AddFile("/opt/tervak/keep", "kept");
  // Unpacking folders.
  env_.AddFile("/tmp/tervak-mcp-update-4001-00ff/tervak-mcp", "gone");
  env_.AddFile("/tmp/tervak-mcp-update-4001-00ff/sub/file", "gone");
  env_.AddFile("/tmp/tervak-mcp-update-4002-00ff/tervak-mcp", "running");
  env_.AddDir("/tmp/tervak-mcp-update-00ff00ff00ff00ff");
  env_.AddDir("/tmp/elsewhere");
  env_.AddFile("/tmp/elsewhere/file", "kept");
  env_.AddSymlink("/tmp/tervak-mcp-update-4006-link", "/tmp/elsewhere");
  env_.AddFile("/tmp/tervak-mcp-update-4007-file", "not a folder");

  ASSERT_THAT(Run(), IsOk());
  EXPECT_EQ(env_.Contents(kExe), kBinary);
  std::vector<std::string> opt;
  for (const std::string& p : env_.Paths()) {
    if (base::HasPrefix(p, "/opt/tervak/")) opt.push_back(p);
  }
  // The expected list keeps every staged name except tervak-mcp.update-4001.
  EXPECT_THAT(
      opt, ElementsAre("/opt/tervak/keep", "/opt/tervak/other.update-4001",
                       "/opt/tervak/tervak-mcp", "/opt/tervak/tervak-mcp.update-4001.error.log",
                       "/opt/tervak/tervak-mcp.update-4002", "/opt/tervak/tervak-mcp.update-4003",
                       "/opt/tervak/tervak-mcp.update-4005", "/opt/tervak/tervak-mcp.update-x1"));
  EXPECT_THAT(
      TempLeftovers(),
      ElementsAre("/tmp/elsewhere", "/tmp/elsewhere/file",
                  "/tmp/tervak-mcp-update-00ff00ff00ff00ff", "/tmp/tervak-mcp-update-4002-00ff",
                  "/tmp/tervak-mcp-update-4002-00ff/tervak-mcp", "/tmp/tervak-mcp-update-4006-link",
                  "/tmp/tervak-mcp-update-4007-file"));
}

// Other builds name the unpacking folder without the process ID. Such a
// folder goes only when it is plainly one of those, left long ago: what
// might be another's, or still in use, stays.
TEST_F(UpdateTest, RemovesPidlessFoldersOfEarlierBuildsOnlyWhenLeftLongAgo) {
  PublishBinary();
  const std::string old = "/tmp/tervak-mcp-update-";
  struct Row {
    std::string name;  // after the prefix
    std::function<void(MemEnv&, const std::string& path)> plant;
    bool removed;
  };
  // folder() plants an empty folder with a given mode, and holding() plants a 0700 folder with
  // 0755 files in it.
  auto folder = [](mode_t mode) {
    return [mode](MemEnv& env, const std::string& path) { env.AddDir(path, mode); };
  };
  auto holding = [](std::vector<std::string> names) {
    return [names](MemEnv& env, const std::string& path) {
      env.AddDir(path, 0700);
      for (const std::string& n : names) env.AddFile(path + "/" + n, "x", 0755);
    };
  };
  // A pidless name is removed only when it is exactly 16 lower-case hex digits and names a real
  // 0700 folder, not a link. The folder must be empty or hold just a regular file named
  // tervak-mcp. Any other mode, extra or other entries, a folder or link named tervak-mcp, or a
  // wrong length or case keeps it.
  const std::vector<Row> old_rows = {
      {"0123456789abcdef", folder(0700), true},
      {"00000000000000ff", holding({"tervak-mcp"}), true},
      {"1111111111111111", folder(0755), false},  // not made as ours
      {"2222222222222222", holding({"tervak-mcp", "other"}), false},
      {"3333333333333333", holding({"notes"}), false},
      {"4444444444444444",
       [](MemEnv& env, const std::string& path) {
         env.AddDir(path, 0700);
         env.AddDir(path + "/tervak-mcp", 0700);
       },
       false},
      {"5555555555555555",
       [](MemEnv& env, const std::string& path) {
         env.AddDir(path, 0700);
         env.AddSymlink(path + "/tervak-mcp", "/tmp/elsewhere");
       },
       false},
      {"6666666666666666",
       [](MemEnv& env, const std::string& path) { env.AddSymlink(path, "/tmp/elsewhere"); }, false},
      {"7777777777777777", [](MemEnv& env, const std::string& path) { env.AddFile(path, "x"); },
       false},
      {"0123456789ABCDEF", folder(0700), false},   // not our digits
      {"0123456789abcde", folder(0700), false},    // too short
      {"0123456789abcdef0", folder(0700), false},  // too long
  };
  env_.AddDir("/tmp/elsewhere", 0700);
  for (const Row& row : old_rows) row.plant(env_, old + row.name);
  // Planted before the clock moves, but given a file afterwards, so its recent contents keep it
  // even though the folder itself is old.
  env_.AddDir(old + "aaaaaaaaaaaaaaaa", 0700);
  // Six hours and one second pass, so every folder planted above is now just older than the limit.
  env_.clock().Advance(std::chrono::hours(6) + std::chrono::seconds(1));
  // Changed within the last six hours: perhaps an update still at work.
  const std::vector<Row> recent_rows = {
      {"8888888888888888", folder(0700), false},
      {"9999999999999999", holding({"tervak-mcp"}), false},
  };
  for (const Row& row : recent_rows) row.plant(env_, old + row.name);
  // An old folder whose unpacked file was written just now.
  env_.AddFile(old + "aaaaaaaaaaaaaaaa/tervak-mcp", "x", 0755);

  ASSERT_THAT(Run(), IsOk());
  EXPECT_EQ(env_.Contents(kExe), kBinary);
  const std::vector<std::string> left = TempLeftovers();
  auto kept = [&](const std::string& path) {
    return std::find(left.begin(), left.end(), path) != left.end();
  };
  // Each row is checked by its own name: removed rows must be absent from /tmp and kept rows
  // present.
  for (const std::vector<Row>* rows : {&old_rows, &recent_rows}) {
    for (const Row& row : *rows) {
      SCOPED_TRACE(row.name);
      EXPECT_EQ(kept(old + row.name), !row.removed);
    }
  }
  // Contents of kept folders stay, and a link's target is never removed through the link.
  EXPECT_TRUE(kept(old + "aaaaaaaaaaaaaaaa/tervak-mcp"));
  EXPECT_TRUE(kept(old + "2222222222222222/other"));
  EXPECT_TRUE(kept("/tmp/elsewhere"));
}

TEST_F(UpdateTest, TheChecksumListMustBeSignedByTheBuildsKey) {
  PublishBinary();
  // The full address that appears in the download errors.
  const std::string sums_url = base_url() + "/1.0.10/SHA256SUMS";
  testing::SigningKey other;
  struct Row {
    const char* name;
    std::function<void(UpdateTest&)> change;
    std::string error;
  };
  // Each row breaks one part of the trust chain. A missing signature, another key, other signed
  // bytes, a list changed after signing, bad encoding, no key or no list all stop the update
  // before the archive is requested.
  const std::vector<Row> rows = {
      {"no signature",
       [](UpdateTest& t) {
         t.server_.Set(t.path("1.0.10/SHA256SUMS.sig"), Answer(404, "Not Found"));
       },
       "download checksum signature: " + sums_url + ".sig returned 404 Not Found"},
      {"another key's signature",
       [&other](UpdateTest& t) {
         t.server_.Set(t.path("1.0.10/SHA256SUMS.sig"), Body(other.Sign("x")));
       },
       "verify checksum signature: signature does not match"},
      {"signature over other bytes",
       [](UpdateTest& t) {
         t.server_.Set(t.path("1.0.10/SHA256SUMS.sig"), Body(t.key_.Sign("other")));
       },
       "verify checksum signature: signature does not match"},
      {"list changed after signing",
       [](UpdateTest& t) {
         t.server_.Set(t.path("1.0.10/SHA256SUMS"),
                       Body(base::SHA256Hex("evil") + "  " + kArchive + "\n"));
       },
       "verify checksum signature: signature does not match"},
      {"signature not base64",
       [](UpdateTest& t) { t.server_.Set(t.path("1.0.10/SHA256SUMS.sig"), Body("%%%")); },
       "verify checksum signature: invalid signature encoding"},
      {"build without a key", [](UpdateTest& t) { t.settings_.public_key = ""; },
       "verify checksum signature: this build has no update signing key"},
      {"no checksum list",
       [](UpdateTest& t) { t.server_.Set(t.path("1.0.10/SHA256SUMS"), Answer(404, "Not Found")); },
       "download checksums: " + sums_url + " returned 404 Not Found"},
  };
  // The disk before any row. Every refused row must leave exactly these paths, so no unpacking
  // folder is made before the signature is checked.
  const std::vector<std::string> before = env_.Paths();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row republishes and restores the key, because earlier rows changed server files or
    // cleared the key.
    PublishBinary();
    settings_.public_key = key_.PublicBase64();
    row.change(*this);
    const size_t seen = server_.Requests().size();
    EXPECT_THAT(Run(), HasErrorText(row.error));
    // Refused before the archive is fetched and before anything touches the
    // disk.
    for (size_t i = seen; i < server_.Requests().size(); ++i) {
      EXPECT_THAT(server_.Requests()[i].path, Not(HasSubstr(".tar.gz")));
    }
    EXPECT_EQ(env_.Paths(), before);
    EXPECT_EQ(installs_, 0);
  }
  // A build without a key fetches nothing beyond the published version.
  PublishBinary();
  settings_.public_key = "";
  const size_t seen = server_.Requests().size();
  EXPECT_THAT(Run(), HasErrorText("verify checksum signature: this build has "
                                  "no update signing key"));
  for (size_t i = seen; i < server_.Requests().size(); ++i) {
    EXPECT_THAT(server_.Requests()[i].path, HasSubstr("latest.txt"));
  }
}

TEST_F(UpdateTest, DownloadLimitsAndStatus) {
  const std::string url = base_url() + "/latest.txt";
  // Exactly at the limit still passes.
  server_.Set(path("latest.txt"), Body("1.0.11" + std::string(1048576 - 6, ' ')));
  EXPECT_THAT(Run("1.0.11"), IsOk());
  EXPECT_EQ(out_.str(), "Tervak MCP 1.0.11 is already current.\n");

  server_.Set(path("latest.txt"), Body("1.0.11" + std::string(1048577 - 6, ' ')));
  EXPECT_THAT(Run("1.0.11"),
              HasErrorText("check latest version: " + url + " exceeds the 1048576-byte limit"));

  server_.Set(path("latest.txt"), Answer(404, "Not Found"));
  EXPECT_THAT(Run("1.0.11"),
              HasErrorText("check latest version: " + url + " returned 404 Not Found"));

  // A body sent with an error status is not quoted in the error, which names only the status.
  server_.Set(path("latest.txt"), Answer(503, "Service Unavailable", "busy"));
  EXPECT_THAT(Run("1.0.11"),
              HasErrorText("check latest version: " + url + " returned 503 Service Unavailable"));
}

TEST_F(UpdateTest, RedirectsOnlyToHTTPS) {
  // A redirect to another https address on the same server is followed.
  server_.Set(path("latest.txt"),
              Answer(302, "Found", "", {"Location: " + server_.Origin() + "/mirror/latest.txt"}));
  server_.Set("/mirror/latest.txt", Body("1.0.11"));
  EXPECT_THAT(Run("1.0.11"), IsOk());
  EXPECT_EQ(out_.str(), "Tervak MCP 1.0.11 is already current.\n");

  std::string plain = server_.Origin();
  // Replaces the "https" scheme with "http", so the same host is addressed without TLS.
  plain.replace(0, 5, "http");
  server_.Set(path("latest.txt"),
              Answer(302, "Found", "", {"Location: " + plain + "/mirror/latest.txt"}));
  // libcurl refuses to follow the redirect to http. The error comes from libcurl and only the
  // first request reaches the server.
  const size_t seen = server_.Requests().size();
  EXPECT_THAT(Run("1.0.11"), HasErrorText("check latest version: get " + base_url() +
                                          "/latest.txt: Protocol \"http\" not supported or "
                                          "disabled in libcurl"));
  EXPECT_EQ(server_.Requests().size(), seen + 1);

  // An http base address is refused by the client with its own message, not libcurl's.
  settings_.base_url = plain + "/downloads/Tervak-MCP";
  EXPECT_THAT(Run("1.0.11"), HasErrorText("check latest version: get " + settings_.base_url +
                                          "/latest.txt: only https addresses are fetched"));
}

TEST_F(UpdateTest, RefusesAnUntrustedCertificate) {
  server_.Set(path("latest.txt"), Body("1.0.11"));
  base::Result<testing::Certificate> stranger = testing::MakeCertificate();
  ASSERT_THAT(stranger, IsOk());
  // A client that trusts only an unrelated self-signed certificate, so the server's certificate
  // does not verify.
  std::unique_ptr<HttpClient> client =
      NewCurlClient({.ca_file = dir_.Write("stranger.pem", stranger->cert_pem)});
  settings_.client = client.get();
  EXPECT_THAT(Run("1.0.11"), HasErrorText("check latest version: get " + base_url() +
                                          "/latest.txt: SSL certificate problem: self-signed "
                                          "certificate"));
  EXPECT_EQ(out_.str(), "");
}

TEST_F(UpdateTest, ADigestMismatchStopsBeforeTheDisk) {
  PublishBinary();
  // The archive changes but the signed list still gives the original digest, so the download fails
  // its SHA-256 check.
  server_.Set(path(std::string("1.0.10/") + kArchive),
              Body(testing::TarGzip({{"tervak-mcp", "tampered"}})));
  const std::vector<std::string> before = env_.Paths();
  EXPECT_THAT(Run(), HasErrorText(std::string("SHA-256 verification failed for ") + kArchive));
  // No path is added, not even the unpacking folder, so the digest is checked before anything is
  // written.
  EXPECT_EQ(env_.Paths(), before);
}

TEST_F(UpdateTest, LaterFailuresLeaveNothingInstalledAndNoTemporaryFolder) {
  struct Row {
    const char* name;
    std::function<void(UpdateTest&)> setup;
    ::testing::Matcher<std::string> error;
  };
  // Each row fails after the download. Two entries named tervak-mcp in subfolders, or only a
  // symbolic link by that name, both fail. A truncated stream, an entry over the size limit, a
  // refusing verify step, an unknown executable, a failing install step and a linked receipt fail
  // too.
  const std::vector<Row> rows = {
      {"two matching entries",
       [](UpdateTest& t) {
         t.Publish(testing::TarGzip({{"a/tervak-mcp", kBinary}, {"b/tervak-mcp", kBinary}}));
       },
       "downloaded tarball contains multiple tervak-mcp binaries"},
      {"only a link",
       [](UpdateTest& t) {
         t.Publish(testing::TarGzip(
             {{"real", kBinary}, {"tervak-mcp", "", Entry::Type::kSymlink, "real"}}));
       },
       "downloaded tarball does not contain tervak-mcp"},
      {"truncated gzip",
       [](UpdateTest& t) {
         // About 200 kB of contents, so cutting 40 bytes removes the gzip trailer and part of the
         // compressed data, and extraction fails partway.
         std::string good = testing::TarGzip({{"tervak-mcp", std::string(200000, 'x') + "y"}});
         t.Publish(good.substr(0, good.size() - 40));
       },
       StartsWith("extract binary: ")},
      {"entry above the bound",
       [](UpdateTest& t) {
         t.PublishBinary();
         t.settings_.limits.entry_bytes = 4;
       },
       "downloaded archive entry \"tervak-mcp\" exceeds the 4-byte limit"},
      {"verify step refuses",
       [](UpdateTest& t) {
         t.PublishBinary();
         t.settings_.verify = [](const std::string&) { return base::Status(base::Error("no")); };
       },
       "verify downloaded binary: no"},
      {"executable unknown",
       [](UpdateTest& t) {
         t.PublishBinary();
         t.settings_.executable = []() -> base::Result<std::string> {
           return base::Error("readlink /proc/self/exe: no such file or directory");
         };
       },
       "resolve installed executable: readlink /proc/self/exe: no such file or "
       "directory"},
      {"install step fails",
       [](UpdateTest& t) {
         t.PublishBinary();
         t.settings_.install = [](const std::string&,
                                  const std::string&) -> base::Result<Installed> {
           return base::Error("disk full");
         };
       },
       "install update: disk full"},
      // Last: the link stays for good.
      {"receipt is a link",
       [](UpdateTest& t) {
         t.PublishBinary();
         t.env_.AddDir("/elsewhere");
         t.env_.AddSymlink("/cfg/Tervak/MCP/installer", "/elsewhere");
       },
       "read installer ownership: installer receipt must not be a symbolic "
       "link"},
  };
  // Rows change settings, so each row starts from the fixture's original settings.
  const Settings original = settings_;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    settings_ = original;
    row.setup(*this);
    // After any failure the old release is still in place and /tmp is empty. installs_ stays 0,
    // which shows the receipt is read before the install step runs.
    EXPECT_THAT(Run(), HasErrorText(row.error));
    EXPECT_EQ(env_.Contents(kExe),
              "\x7f"
              "ELF old release");
    EXPECT_THAT(TempLeftovers(), ::testing::IsEmpty());
    EXPECT_EQ(installs_, 0);
  }
}

TEST_F(UpdateTest, AReceiptChangedDuringTheInstallIsPreserved) {
  PublishBinary();
  env_.AddFile("/cfg/Tervak/MCP/installer/runtime.path", kExe);
  env_.AddFile("/cfg/Tervak/MCP/installer/runtime.sha256", base::SHA256Hex("\x7f"
                                                                           "ELF old release"));
  // Rewrites the receipt just before the real install. Update then sees a receipt that changed
  // while it was installing.
  settings_.install = [this](const std::string& extracted, const std::string& installed) {
    env_.AddFile("/cfg/Tervak/MCP/installer/runtime.sha256", "rewritten\n");
    return InstallReplacing(env_, extracted, installed, 77);
  };
  // The runtime is still replaced, but the changed receipt is kept as it is and the run reports an
  // error.
  EXPECT_THAT(Run(), HasErrorText("runtime was updated, but installer ownership needs repair: "
                                  "installer receipt changed during update; preserving it"));
  EXPECT_EQ(env_.Contents(kExe), kBinary);
  EXPECT_EQ(env_.Contents("/cfg/Tervak/MCP/installer/runtime.sha256"), "rewritten\n");
}

TEST(InstallTest, ALeftoverStagedFileFailsOnceAndIsCleared) {
  platform::testing::MemEnv env;
  env.AddFile("/tmp/u/tervak-mcp", "new", 0700);
  env.AddFile(kExe, "old", 0755);
  env.AddSymlink("/proc/self/exe", kExe);
  // A staged copy already exists under this process's own name. The exclusive create fails, and
  // the cleanup after the failure removes it.
  env.AddFile("/opt/tervak/tervak-mcp.update-77", "left over");
  EXPECT_THAT(InstallReplacing(env, "/tmp/u/tervak-mcp", kExe, 77),
              HasErrorText("stage downloaded binary: open /opt/tervak/tervak-mcp.update-77: "
                           "file exists"));
  EXPECT_EQ(env.Contents("/opt/tervak/tervak-mcp.update-77"), std::nullopt);
  EXPECT_EQ(env.Contents(kExe), "old");

  // The retry finds the name free and installs. The result has mode 0755 even though the extracted
  // file was 0700.
  EXPECT_THAT(InstallReplacing(env, "/tmp/u/tervak-mcp", kExe, 77),
              IsOkAndHolds(::testing::Field(&Installed::deferred, false)));
  EXPECT_EQ(env.Contents(kExe), "new");
  EXPECT_EQ(env.ModeOf(kExe), 0755u);
}

TEST(InstallTest, OnThisMachineOnlyTheRunningFileIsReplaced) {
  // Runs on the real filesystem, where device and inode numbers come from the kernel.
  platform::Env& env = platform::Env::Default();
  base::Result<std::string> self = env.ExecutablePath();
  ASSERT_THAT(self, IsOk());
  // A second name of the running file, beside it, so that replacing it
  // leaves this test program's own name alone.
  const std::string pid = std::to_string(env.ProcessId());
  // A hard link shares the running file's inode, so InstallReplacing accepts it as the running
  // executable. The separate file "other" is refused and left unchanged.
  const std::string alias = *self + ".alias-" + pid;
  const std::string other = *self + ".other-" + pid;
  // Linking can fail, for instance where hard links are not allowed, and then the test is skipped.
  if (!env.Link(*self, alias).ok()) GTEST_SKIP() << "cannot link " << alias;
  std::ofstream(other) << "another program";
  TempDir dir;
  const std::string extracted = dir.Write("tervak-mcp", "new release");

  EXPECT_THAT(InstallReplacing(env, extracted, other, env.ProcessId()),
              HasErrorText(other + " no longer names the running executable"));
  EXPECT_THAT(env.ReadFileBounded(other, 100), IsOkAndHolds(Eq("another program")));
  EXPECT_THAT(InstallReplacing(env, extracted, alias, env.ProcessId()), IsOk());
  EXPECT_THAT(env.ReadFileBounded(alias, 100), IsOkAndHolds(Eq("new release")));
  // The rename replaced only the alias name, so the test program's own path still holds a valid
  // ELF executable.
  EXPECT_THAT(VerifyLinuxBinary(env, *self), IsOk());
  (void)env.RemoveFile(alias);
  (void)env.RemoveFile(other);
}

// A 64-byte ELF header with these identity fields, little-endian.
std::string ElfHeader(unsigned char cls, unsigned char data, uint16_t type, uint16_t machine) {
  // 64 bytes is the size of an ELF64 header. Bytes 4 and 5 are the class and byte order, and byte
  // 6 is the version. Bytes 16–17 hold e_type and bytes 18–19 hold e_machine, low byte first.
  std::string h(64, '\0');
  h.replace(0, 4,
            "\x7f"
            "ELF");
  h[4] = static_cast<char>(cls);
  h[5] = static_cast<char>(data);
  h[6] = 1;  // EV_CURRENT
  h[16] = static_cast<char>(type & 0xff);
  h[17] = static_cast<char>(type >> 8);
  h[18] = static_cast<char>(machine & 0xff);
  h[19] = static_cast<char>(machine >> 8);
  return h;
}

TEST(InstallTest, VerifyLinuxBinaryWantsAnELFExecutableForThisMachine) {
  // Standard ELF values: class 2 is 64-bit and 1 is 32-bit, and data 1 is little-endian and 2 is
  // big-endian. Types 1 to 4 are relocatable, executable, shared object and core. Machines 62 and
  // 183 are x86-64 and AArch64.
  constexpr unsigned char k64 = 2, k32 = 1, kLittle = 1, kBig = 2;
  constexpr uint16_t kExec = 2, kDyn = 3, kRel = 1, kCore = 4;
  constexpr uint16_t kAmd64 = 62, kArm64 = 183;
  const std::string elf = "/b is not an ELF executable for linux/amd64: ";
  struct Row {
    const char* name;
    std::string data;
    std::string error;  // empty: accepted
  };
  // Each field mismatch is named with the value found and the value wanted, and both ET_EXEC and
  // ET_DYN are accepted. Anything shorter than a full 64-byte header, even with the right magic,
  // is simply "not an ELF executable".
  const std::vector<Row> rows = {
      {"executable", ElfHeader(k64, kLittle, kExec, kAmd64), ""},
      {"position-independent executable", ElfHeader(k64, kLittle, kDyn, kAmd64), ""},
      {"32-bit", ElfHeader(k32, kLittle, kExec, kAmd64), elf + "class is 1, want 2"},
      {"big-endian", ElfHeader(k64, kBig, kExec, kAmd64), elf + "byte order is 2, want 1"},
      {"another machine", ElfHeader(k64, kLittle, kExec, kArm64), elf + "machine is 183, want 62"},
      {"object file", ElfHeader(k64, kLittle, kRel, kAmd64), elf + "type is 1, want 2 or 3"},
      {"core dump", ElfHeader(k64, kLittle, kCore, kAmd64), elf + "type is 4, want 2 or 3"},
      {"magic and class alone",
       "\x7f"
       "ELF\x02\x01",
       "/b is not an ELF executable"},
      {"header cut short", ElfHeader(k64, kLittle, kExec, kAmd64).substr(0, 63),
       "/b is not an ELF executable"},
      {"script", "#!/bin/sh\n", "/b is not an ELF executable"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    platform::testing::MemEnv env;
    env.AddFile("/b", row.data);
    if (row.error.empty()) {
      EXPECT_THAT(VerifyLinuxBinary(env, "/b"), IsOk());
    } else {
      EXPECT_THAT(VerifyLinuxBinary(env, "/b"), HasErrorText(row.error));
    }
  }
  // This test program was built for this machine.
  platform::Env& real = platform::Env::Default();
  // The real test binary must pass, which ties the wanted values to the machine the tests were
  // built for.
  base::Result<std::string> self = real.ExecutablePath();
  ASSERT_THAT(self, IsOk());
  EXPECT_THAT(VerifyLinuxBinary(real, *self), IsOk());
}

}  // namespace
}  // namespace tervak::selfupdate
