/*
 * Tests the approve command two ways. The first is table-driven runs through RunCommandLine
 * against an in-memory MemEnv, whose environment, interactivity flag, terminal input, clock and
 * files are set for each case. The second is runs of the built binary through fork and exec, with
 * a real pseudo-terminal, a pipe or a character device as standard input. Every in-memory case
 * builds its own MemEnv, so no record or pending request carries over between rows. The binary
 * tests share one temporary data folder per test, created in SetUp and removed in TearDown, and
 * the child points TERVAK_MCP_APP_DATA at it before exec.
 */
#include "cmd/approve.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "approval/approval.h"
#include "base/time.h"
#include "cmd/cmd_testing.h"
#include "json/reader.h"
#include "platform/env_testing.h"

namespace tervak::cmd {
namespace {

using platform::testing::MemEnv;
using ::testing::HasSubstr;
using testing::Outcome;
using testing::RunCommandLine;

// A digest that passes the format check: 64 lowercase hexadecimal characters, the form the refusal
// message in the table names.
const std::string kDigest = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
// The prompt exactly as RunApprove writes it, ending without a line feed because the answer is
// typed on the same line.
const std::string kPrompt =
    "Approve this exact Tervak operation digest?\n" + kDigest + "\nType approve to continue: ";
// The warning line printed when the store has no pending request for the digest.
const std::string kNone = std::string(kNoPendingRequest) + "\n";
// What approve shows before the answer when serve asked nothing.
const std::string kAsk = kNone + kPrompt;
// Printed only after Grant succeeded, so its presence on stdout goes with a written record.
const std::string kApproved =
    "Approved one matching protected Tervak operation for five minutes.\n";
// Rows set the data variable to both "/data/" and "/data", and both must put the record at this
// one path.
const std::string kRecord = "/data/approvals/" + kDigest + ".json";

// Every refusal is printed on stderr behind "tervak-mcp: " and ends with status 1. The rows pin
// down the order of the checks: argument count, then digest format, then interactivity. "a word
// for a digest" is also non-interactive but gets the digest error, and every row refused before
// the prompt has empty stdout.
TEST(ApproveTest, AnswersAndOutcomes) {
  // The right length in the wrong case, so the format check must be case-sensitive and must run
  // before anything is printed.
  const std::string upper(64, 'A');
  // Fields: args after the program name, whether stdin counts as interactive, the bytes the
  // terminal yields, the expected stdout, stderr and status, and whether the record file exists
  // afterwards.
  struct Row {
    std::string name;
    std::vector<std::string> args;
    bool interactive;
    std::string input;
    Outcome want;
    bool granted;
  } rows[] = {
      {"approve", {"approve", kDigest}, true, "approve\n", {kAsk + kApproved, "", 0}, true},
      {"between spaces",
       {"approve", kDigest},
       true,
       " \tapprove \r\n",
       {kAsk + kApproved, "", 0},
       true},
      {"capital A",
       {"approve", kDigest},
       true,
       "Approve\n",
       {kAsk, "tervak-mcp: approval cancelled; no operation was authorized\n", 1},
       false},
      {"yes",
       {"approve", kDigest},
       true,
       "yes\n",
       {kAsk, "tervak-mcp: approval cancelled; no operation was authorized\n", 1},
       false},
      {"only the first line counts",
       {"approve", kDigest},
       true,
       "\napprove\n",
       {kAsk, "tervak-mcp: approval cancelled; no operation was authorized\n", 1},
       false},
      {"end of input",
       {"approve", kDigest},
       true,
       "",
       {kAsk, "tervak-mcp: read approval: EOF\n", 1},
       false},
      {"no line feed before the end",
       {"approve", kDigest},
       true,
       "approve",
       {kAsk, "tervak-mcp: read approval: EOF\n", 1},
       false},
      {"an endless line",
       {"approve", kDigest},
       true,
       std::string(1 << 20, '\0'),
       {kAsk, "tervak-mcp: read approval: the answer is longer than 4096 bytes\n", 1},
       false},
      {"upper-case digest: refused before the prompt",
       {"approve", upper},
       true,
       "approve\n",
       {"", "tervak-mcp: approval digest must be 64 lowercase hexadecimal characters\n", 1},
       false},
      {"a word for a digest",
       {"approve", "--yes"},
       false,
       "approve\n",
       {"", "tervak-mcp: approval digest must be 64 lowercase hexadecimal characters\n", 1},
       false},
      {"not a terminal: nothing printed",
       {"approve", kDigest},
       false,
       "approve\n",
       {"", "tervak-mcp: out-of-band approval requires a human-operated interactive terminal\n", 1},
       false},
      {"no digest",
       {"approve"},
       true,
       "approve\n",
       {"", "tervak-mcp: usage: tervak-mcp approve <operation-digest>\n", 1},
       false},
      {"two digests",
       {"approve", kDigest, kDigest},
       true,
       "approve\n",
       {"", "tervak-mcp: usage: tervak-mcp approve <operation-digest>\n", 1},
       false},
  };
  // Some rows are less obvious. " \tapprove \r\n" is accepted because TrimSpace drops the spaces,
  // tab and carriage return. "\napprove\n" is refused because only the empty first line is read.
  // 1<<20 NUL bytes stop ReadLine after 4096 bytes with no line feed.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh environment per row, so a record granted by one row cannot satisfy the next row's
    // check.
    MemEnv env;
    env.SetEnv("TERVAK_MCP_APP_DATA", "/data/");
    env.SetStdinInteractive(row.interactive);
    env.SetTerminalInput(row.input);
    EXPECT_EQ(RunCommandLine(env, row.args), row.want);
    // The presence of the record file is the test of whether anything was authorized.
    EXPECT_EQ(env.Contents(kRecord).has_value(), row.granted);
  }
}

// After the answer, "next answer\n" must still be waiting on the terminal. This proves ReadLine
// takes one byte at a time and stops at the first line feed.
TEST(ApproveTest, ReadsTheTerminalUpToItsLineFeedOnly) {
  MemEnv env;
  env.SetEnv("TERVAK_MCP_APP_DATA", "/data");
  env.SetStdinInteractive(true);
  env.SetTerminalInput("approve\nnext answer\n");
  ASSERT_EQ(RunCommandLine(env, {"approve", kDigest}), (Outcome{kAsk + kApproved, "", 0}));
  // The buffer is larger than the 12 bytes that should remain.
  char rest[32];
  base::Result<size_t> n = env.ReadTerminal(rest, sizeof rest);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string(rest, *n), "next answer\n");
}

// ErrorEnv wraps the MemEnv and makes a terminal read fail with EIO. The error must surface
// wrapped twice, "read approval: read standard input: ...", after the prompt was already shown.
TEST(ApproveTest, AFailingTerminalAuthorizesNothing) {
  MemEnv mem;
  mem.SetEnv("TERVAK_MCP_APP_DATA", "/data");
  mem.SetStdinInteractive(true);
  mem.SetTerminalInput("approve\n");
  platform::testing::ErrorEnv env(mem);
  env.Fail(platform::testing::Op::kTerminal, 3, EIO);
  EXPECT_EQ(
      RunCommandLine(env, {"approve", kDigest}),
      (Outcome{kAsk, "tervak-mcp: read approval: read standard input: input/output error\n", 1}));
  // The check is made on the wrapped MemEnv, where a grant would have been written.
  EXPECT_FALSE(mem.Contents(kRecord).has_value());
}

// The record is written with owner-only mode 0600 and can still be consumed one second before five
// minutes have passed.
TEST(ApproveTest, TheRecordIsTheStoresForFiveMinutes) {
  MemEnv env;
  env.SetEnv("TERVAK_MCP_APP_DATA", "/data");
  env.SetStdinInteractive(true);
  env.SetTerminalInput("approve\n");
  ASSERT_EQ(RunCommandLine(env, {"approve", kDigest}).status, 0);
  EXPECT_EQ(env.ModeOf(kRecord), 0600);
  approval::Store store(env, "/data/approvals");
  // Advances the clock to 4 minutes 59 seconds after the grant.
  env.clock().Advance(std::chrono::minutes(5) - std::chrono::seconds(1));
  EXPECT_TRUE(*store.Consume(kDigest));
}

// None of the three variables is set, so DefaultBaseDirectory fails. RunApprove returns that error
// without a prefix of its own, and prints nothing on stdout, because the base folder is resolved
// before the pending request and the prompt.
TEST(ApproveTest, BaseFolderErrorIsReturnedUnchanged) {
  MemEnv env;  // no TERVAK_MCP_APP_DATA, no HOME, no XDG_CONFIG_HOME
  env.SetStdinInteractive(true);
  env.SetTerminalInput("approve\n");
  Outcome got = RunCommandLine(env, {"approve", kDigest});
  EXPECT_EQ(got, (Outcome{"",
                          "tervak-mcp: resolve user configuration directory: neither "
                          "$XDG_CONFIG_HOME nor $HOME are defined\n",
                          1}));
}

// Each row plants pending state, or none, before approve runs. The expected stdout pins how the
// request is rendered above the prompt. Every row must still end with a record, since what is
// pending only changes what is shown.
TEST(ApproveTest, ShowsThePendingRequestAboveThePrompt) {
  struct Row {
    // The row's name for SCOPED_TRACE.
    std::string name;
    // Sets the request up through the store that serve uses, or by hand.
    void (*set_up)(MemEnv&, approval::Store&);
    // The expected stdout, stderr and status of the approve run.
    Outcome want;
  } rows[] = {
      {"asked by serve",
       [](MemEnv&, approval::Store& s) {
         // The question, the operation and the targets each appear on their own labelled line,
         // with the targets joined by ", ".
         ASSERT_TRUE(s.Ask(kDigest, "Permanently delete saved Cordane project \"demo\"?",
                           "delete_project", {"Cordane", "demo"})
                         .ok());
       },
       {"Pending request: Permanently delete saved Cordane project \"demo\"?\n"
        "Operation: delete_project\nTargets: Cordane, demo\n" +
            kPrompt + kApproved,
        "", 0}},
      {"without targets",
       [](MemEnv&, approval::Store& s) {
         // With an empty target list, the Targets line is left out entirely rather than printed
         // empty.
         ASSERT_TRUE(s.Ask(kDigest,
                           "Create and immediately activate this Pulvo MIDI output "
                           "profile?",
                           "create_pulvo_output_profile", {})
                         .ok());
       },
       {"Pending request: Create and immediately activate this Pulvo MIDI output profile?\n"
        "Operation: create_pulvo_output_profile\n" +
            kPrompt + kApproved,
        "", 0}},
      {"terminal controls and direction overrides are not passed on",
       [](MemEnv&, approval::Store& s) {
         // Every control or otherwise non-printable rune becomes exactly one U+FFFD, with the
         // printable text around it kept. That includes the line feed inside the question, so a
         // stored question cannot add lines of its own to the display.
         ASSERT_TRUE(
             s.Ask(kDigest, "Delete \x1b[2K\r\"x\"?\n\xe2\x80\xae", "op\x07", {"a\tb", "\xff"})
                 .ok());
       },
       {"Pending request: Delete \uFFFD[2K\uFFFD\"x\"?\uFFFD\uFFFD\nOperation: op\uFFFD\n"
        "Targets: a\uFFFDb, \uFFFD\n" +
            kPrompt + kApproved,
        "", 0}},
      {"expired",
       [](MemEnv& e, approval::Store& s) {
         // Expiry is reached at exactly five minutes. At that point Pending reports nothing and
         // the plain warning is shown.
         ASSERT_TRUE(s.Ask(kDigest, "old?", "delete_project", {}).ok());
         e.clock().Advance(std::chrono::minutes(5));
       },
       {kAsk + kApproved, "", 0}},
      {"for another digest",
       [](MemEnv&, approval::Store& s) {
         // A request stored under a different digest must not be shown for this one.
         ASSERT_TRUE(s.Ask(std::string(64, 'e'), "other?", "delete_project", {}).ok());
       },
       {kAsk + kApproved, "", 0}},
      {"unreadable: reported, and none is shown",
       [](MemEnv& e, approval::Store& s) { e.AddFile(s.PendingPath(kDigest), "{"); },
       {kAsk + kApproved, "tervak-mcp: decode pending request: unexpected end of JSON input\n", 0}},
  };
  // The "unreadable" row stores "{" as the pending file. Its decode error goes to stderr, yet the
  // status is 0 and the approval is still granted, because a read failure counts as no request.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    MemEnv env;
    env.SetEnv("TERVAK_MCP_APP_DATA", "/data");
    env.SetStdinInteractive(true);
    approval::Store store(env, "/data/approvals");
    // set_up runs on the same store path that RunApprove derives from TERVAK_MCP_APP_DATA.
    row.set_up(env, store);
    env.SetTerminalInput("approve\n");
    EXPECT_EQ(RunCommandLine(env, {"approve", kDigest}), row.want);
    EXPECT_TRUE(env.Contents(kRecord).has_value());
  }
  // The approval record is the same, whatever was pending.
  MemEnv env;
  // Second check: run approve once with nothing pending and once with a request pending, then
  // compare the record bytes.
  env.SetEnv("TERVAK_MCP_APP_DATA", "/data");
  env.SetStdinInteractive(true);
  env.SetTerminalInput("approve\n");
  ASSERT_EQ(RunCommandLine(env, {"approve", kDigest}).status, 0);
  MemEnv asked;
  asked.SetEnv("TERVAK_MCP_APP_DATA", "/data");
  asked.SetStdinInteractive(true);
  approval::Store store(asked, "/data/approvals");
  ASSERT_TRUE(store.Ask(kDigest, "q?", "delete_project", {"x"}).ok());
  asked.SetTerminalInput("approve\n");
  ASSERT_EQ(RunCommandLine(asked, {"approve", kDigest}).status, 0);
  // Equal records show that Grant's content does not depend on the pending request, whose question
  // and targets never reach the record.
  EXPECT_EQ(asked.Contents(kRecord), env.Contents(kRecord));
}

// ---------------------------------------------------------------------------
// The real binary.

class ApproveBinaryTest : public ::testing::Test {
 protected:
  // mkdtemp fills in the XXXXXX in place, so tmpl holds the created folder afterwards.
  void SetUp() override {
    char tmpl[] = "/tmp/approve-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  // remove_all also deletes any approvals folder and record the binary created.
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // The record path the binary writes for kDigest under the temporary base folder.
  std::string RecordPath() const { return dir_ + "/approvals/" + kDigest + ".json"; }

  // Runs only in a forked child. _exit(127) is reached only if execl fails, and it leaves the
  // child without running the test process's exit handlers.
  [[noreturn]] void Exec() const {
    setenv("TERVAK_MCP_APP_DATA", dir_.c_str(), 1);
    execl(TERVAK_MCP_BIN, TERVAK_MCP_BIN, "approve", kDigest.c_str(), nullptr);
    _exit(127);
  }

  // Runs approve on a pseudo-terminal, typing `typed` once the prompt is
  // shown. Returns everything the terminal showed, and the exit status.
  std::pair<std::string, int> OnTerminal(const std::string& typed) const {
    int master = -1;
    // The child gets the pseudo-terminal's slave side as its controlling terminal and standard
    // streams. The parent reads and writes through master.
    pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid == 0) Exec();
    EXPECT_GT(pid, 0);
    std::string shown;
    bool typed_yet = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The 20-second deadline bounds a child that hangs. Each poll waits at most 200 ms, so the
    // deadline is rechecked even when no output arrives.
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{master, POLLIN, 0};
      if (poll(&p, 1, 200) <= 0) continue;
      char buf[4096];
      const ssize_t n = read(master, buf, sizeof buf);
      if (n <= 0) break;  // EIO: the child closed the terminal
      shown.append(buf, static_cast<size_t>(n));
      // The answer is typed once, only after the prompt appears, so it reaches a command already
      // waiting for it, as a person would type it.
      if (!typed_yet && shown.find("Type approve to continue: ") != std::string::npos) {
        EXPECT_EQ(write(master, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
        typed_yet = true;
      }
    }
    close(master);
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    // A child killed by a signal is reported as -1, which no expectation matches.
    return {shown, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
  }

  // Runs approve with `stdin_fd` as standard input; returns standard
  // output, standard error and the exit status.
  Outcome WithStdin(int stdin_fd) const {
    // Separate pipes keep stdout and stderr apart, so the test can require stdout to be empty.
    int out[2], err[2];
    EXPECT_EQ(pipe(out), 0);
    EXPECT_EQ(pipe(err), 0);
    pid_t pid = fork();
    if (pid == 0) {
      // The child's fd 0 becomes the given descriptor, so the binary's interactivity check sees
      // that pipe or device.
      dup2(stdin_fd, 0);
      dup2(out[1], 1);
      dup2(err[1], 2);
      Exec();
    }
    // The parent closes its write ends; otherwise the reads below would never see end-of-file
    // after the child exits.
    close(out[1]);
    close(err[1]);
    Outcome o;
    // Each stream is read to end-of-file in turn: stdout first, then stderr.
    for (auto [fd, text] : {std::pair{out[0], &o.out}, std::pair{err[0], &o.err}}) {
      char buf[4096];
      ssize_t n;
      while ((n = read(fd, buf, sizeof buf)) > 0) text->append(buf, static_cast<size_t>(n));
      close(fd);
    }
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    o.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return o;
  }

  std::string dir_;
};

// Through a real terminal, output line feeds arrive as "\r\n", which is why the expected prompt
// differs from kPrompt.
TEST_F(ApproveBinaryTest, APersonAtATerminalApprovesForFiveMinutes) {
  auto [shown, status] = OnTerminal(" approve \n");
  EXPECT_EQ(status, 0) << shown;
  EXPECT_THAT(shown, HasSubstr("Approve this exact Tervak operation digest?\r\n" + kDigest +
                               "\r\nType approve to continue: "));
  EXPECT_THAT(shown,
              HasSubstr("Approved one matching protected Tervak operation for five minutes."));

  struct stat st {};
  ASSERT_EQ(stat(RecordPath().c_str(), &st), 0);
  // Only the permission bits are compared; the file-type bits are masked off with 07777.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  std::ifstream file(RecordPath());
  std::stringstream text;
  text << file.rdbuf();
  base::Result<json::Value> record = json::Parse(text.str());
  ASSERT_TRUE(record.ok());
  EXPECT_EQ(record->Find("digest")->as_string(), kDigest);
  EXPECT_EQ(record->Find("summary")->as_string(), "explicit CLI approval");
  auto created = base::ParseRFC3339(record->Find("createdAt")->as_string());
  auto expires = base::ParseRFC3339(record->Find("expiresAt")->as_string());
  ASSERT_TRUE(created.ok() && expires.ok());
  // The record carries the same five-minute window that the in-memory clock test relies on.
  EXPECT_EQ(*expires - *created, std::chrono::minutes(5));
  // createdAt is real wall-clock time, checked loosely to within a minute of now.
  EXPECT_LT(std::chrono::abs(std::chrono::system_clock::now() - *created), std::chrono::minutes(1));
}

// Both answers reach the terminal after the prompt and must exit 1 without creating the record.
TEST_F(ApproveBinaryTest, ATerminalAnswerOtherThanApproveAuthorizesNothing) {
  struct Row {
    std::string name;
    std::string typed;
    std::string error;
  } rows[] = {
      {"capital A", "Approve\n", "tervak-mcp: approval cancelled; no operation was authorized"},
      {"end of input (Ctrl-D)", "\x04", "tervak-mcp: read approval: EOF"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Ctrl-D at the start of a line makes the terminal read return zero bytes, which ReadLine
    // turns into EOF.
    auto [shown, status] = OnTerminal(row.typed);
    EXPECT_EQ(status, 1);
    EXPECT_THAT(shown, HasSubstr(row.error));
    EXPECT_FALSE(std::filesystem::exists(RecordPath()));
  }
}

// Even a correct answer in a pipe is refused, and nothing reaches stdout before the refusal.
TEST_F(ApproveBinaryTest, PipedInputIsRefusedBeforeAnyOutput) {
  int in[2];
  ASSERT_EQ(pipe(in), 0);
  // The write end is closed after writing, so the child would also see end-of-file after the
  // answer.
  ASSERT_EQ(write(in[1], "approve\n", 8), 8);
  close(in[1]);
  Outcome got = WithStdin(in[0]);
  close(in[0]);
  EXPECT_EQ(got, (Outcome{"",
                          "tervak-mcp: out-of-band approval requires a human-operated "
                          "interactive terminal\n",
                          1}));
  EXPECT_FALSE(std::filesystem::exists(RecordPath()));
}

TEST_F(ApproveBinaryTest, AnEndlessDeviceEndsWithAClearError) {
  // /dev/zero is a character device but no terminal: refused before any
  // output, as a pipe is.
  int zero = open("/dev/zero", O_RDONLY);
  ASSERT_GE(zero, 0);
  Outcome got = WithStdin(zero);
  close(zero);
  EXPECT_EQ(got, (Outcome{"",
                          "tervak-mcp: out-of-band approval requires a human-operated "
                          "interactive terminal\n",
                          1}));
  EXPECT_FALSE(std::filesystem::exists(RecordPath()));
}

}  // namespace
}  // namespace tervak::cmd
