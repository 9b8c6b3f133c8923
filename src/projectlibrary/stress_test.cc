// Several processes on one library: the lock folder is what keeps them
// apart, so these tests fork real processes on real files.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto.h"
#include "base/testing/matchers.h"
#include "platform/env_testing.h"
#include "projectlibrary/store.h"
#include "projects/document_fixtures.h"

namespace tervak::projectlibrary {
namespace {

using base::testing::IsOk;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs fn(i) in `n` forked processes that start together; returns their
// exit statuses in order (-1 for a process that did not exit normally).
std::vector<int> RunProcesses(int n, const std::function<int(int)>& fn) {
  // Children block on reading this pipe; the parent closes both ends once all are forked, so every
  // read returns end-of-file together and the processes start the race at about the same moment.
  int gate[2];
  // If the pipe can't be made, no process runs and the empty result fails the callers' count
  // checks.
  if (pipe(gate) != 0) return {};
  std::vector<pid_t> pids;
  for (int i = 0; i < n; ++i) {
    pid_t pid = fork();
    if (pid == 0) {
      // The child must drop its own copy of the write end, or its read would never see end-of-file
      // and it would hang.
      close(gate[1]);
      char c;
      (void)!read(gate[0], &c, 1);  // returns at the parent's close
      // _exit keeps the child from returning into the test body and from running exit handlers
      // copied from the parent; only the low 8 bits of fn's result survive as the status.
      _exit(fn(i));
    }
    pids.push_back(pid);
  }
  // Closing the write end here is what releases every waiting child at once.
  close(gate[0]);
  close(gate[1]);
  std::vector<int> codes;
  // Waiting in fork order keeps codes[i] matched to fn(i); a child ended by a signal gives -1.
  for (pid_t pid : pids) {
    int status = 0;
    waitpid(pid, &status, 0);
    codes.push_back(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  }
  return codes;
}

// Each test gets a fresh directory under /tmp, removed in TearDown, so the files of one test never
// reach another.
class StressTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the XXXXXX in place, so tmpl then holds the created directory's path.
    char tmpl[] = "/tmp/tervak-library-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    base_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(base_); }

  // Children call this after the fork, so each process works through a Store of its own on the
  // same base directory.
  Store NewStore(StoreOptions options = {}) {
    return Store(platform::Env::Default(), base_, nullptr, std::move(options));
  }
  // The folder where project files, the lock and its queue end up under base_.
  std::string Library() const { return base_ + "/TERVAK/Cordane/projects"; }

  std::string base_;
  base::Context ctx_ = base::Context::Background();
};

// Each round, four processes update from the same revision; the test expects exactly one to win
// and the other three to get kRevisionConflict.
TEST_F(StressTest, OneUpdatePerRevisionWinsAcrossProcesses) {
  Store store = NewStore();
  const std::string doc = projects::fixtures::CordaneDocument();
  base::Result<Record> made = store.Create(ctx_, "Cordane", "Song", "", doc);
  ASSERT_THAT(made, IsOk());
  const std::string id = made->envelope.project_id;
  constexpr int kProcesses = 4;
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    // The revision is read before forking, so every writer offers the same stale-or-current base.
    base::Result<Record> current = store.Get(ctx_, "Cordane", id);
    ASSERT_THAT(current, IsOk());
    const std::string rev = current->revision;
    std::vector<int> codes = RunProcesses(kProcesses, [&](int i) {
      Store mine = NewStore();
      base::Result<Record> r =
          mine.Update(ctx_, "Cordane", id, rev, {},
                      "round " + std::to_string(round) + " writer " + std::to_string(i), doc);
      if (r.ok()) {
        // The exit status carries only 0, 1 or 2, so the winner reports its index and new revision
        // through a file; only one writer is expected to succeed and write it.
        std::ofstream(base_ + "/winner") << i << " " << r->revision;
        return 0;
      }
      return r.error().Code() == kRevisionConflict ? 1 : 2;
    });
    ASSERT_EQ(codes.size(), static_cast<size_t>(kProcesses));
    EXPECT_EQ(std::count(codes.begin(), codes.end(), 0), 1);
    EXPECT_EQ(std::count(codes.begin(), codes.end(), 1), kProcesses - 1);

    int winner = -1;
    std::string winner_rev;
    std::istringstream(ReadAll(base_ + "/winner")) >> winner >> winner_rev;
    ASSERT_GE(winner, 0);
    EXPECT_EQ(codes[winner], 0);
    // The file on disk must hash to the winner's revision, so the revision is the SHA-256 hex of
    // the saved bytes.
    const std::string bytes = ReadAll(current->path);
    EXPECT_EQ(base::SHA256Hex(bytes), winner_rev);
    base::Result<Record> after = store.Get(ctx_, "Cordane", id);
    ASSERT_THAT(after, IsOk());
    EXPECT_EQ(after->revision, winner_rev);
    EXPECT_EQ(after->envelope.description,
              "round " + std::to_string(round) + " writer " + std::to_string(winner));
    EXPECT_EQ(CanonicalEnvelope(after->envelope)->bytes, bytes);
  }
  // Nothing but the one project is left in the library.
  std::vector<std::string> names;
  // The listing includes dot entries, so any lock or staging file left by a writer would show up
  // here and fail the match.
  for (const auto& e : std::filesystem::directory_iterator(Library())) {
    names.push_back(e.path().filename());
  }
  EXPECT_THAT(names, ::testing::ElementsAre(id + ".json"));
}

// The assertions treat indexes 0 to 2 as one name and 3 to 5 as another, so case and surrounding
// spaces must not tell the names within a group apart.
TEST_F(StressTest, NamesEqualUnderCaseFoldingMakeOneProject) {
  const std::vector<std::string> names = {"Song",         "SONG",         "song ",
                                          "\xC3\x84rger", "\xC3\xA4RGER", " \xC3\x84RGER"};
  const std::string doc = projects::fixtures::CordaneDocument();
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    // Removing the whole TERVAK tree empties the library, so every round creates from nothing.
    std::filesystem::remove_all(base_ + "/TERVAK");
    std::vector<int> codes = RunProcesses(static_cast<int>(names.size()), [&](int i) {
      base::Result<Record> r = NewStore().Create(ctx_, "Cordane", names[i], "", doc);
      if (r.ok()) return 0;
      return r.error().Code() == kProjectNameConflict ? 1 : 2;
    });
    EXPECT_EQ(std::count(codes.begin(), codes.begin() + 3, 0), 1);
    EXPECT_EQ(std::count(codes.begin() + 3, codes.end(), 0), 1);
    // Four conflicts plus the two winners account for all six processes, so none may return 2.
    EXPECT_EQ(std::count(codes.begin(), codes.end(), 1), 4);
    base::Result<std::vector<Summary>> list = NewStore().List(ctx_, {});
    ASSERT_THAT(list, IsOk());
    EXPECT_EQ(list->size(), 2u);
  }
}

TEST_F(StressTest, AWriterKilledAnywhereLeavesTheOldOrTheNewFile) {
  // A fixed clock makes the two contents exact.
  StoreOptions fixed;
  // With a fixed clock the envelope's times are fixed too, so the two allowed file contents can be
  // computed before any write.
  fixed.now = [] { return base::TimePoint(std::chrono::seconds(1767225600)); };
  Store store = NewStore(fixed);
  const std::string doc = projects::fixtures::CordaneDocument();
  // Descriptions of 1 MiB make each write large, widening the span in which the kill can land
  // mid-save.
  const std::string big_a(1 << 20, 'a'), big_b(1 << 20, 'b');
  base::Result<Record> made = store.Create(ctx_, "Cordane", "Song", big_a, doc);
  ASSERT_THAT(made, IsOk());
  const std::string id = made->envelope.project_id;
  const std::string path = Library() + "/" + id + ".json";
  Envelope e = made->envelope;
  // bytes_a and bytes_b differ from the created envelope only in the description; after any kill
  // the file must equal one of them.
  const std::string bytes_a = CanonicalEnvelope(e)->bytes;
  e.description = big_b;
  const std::string bytes_b = CanonicalEnvelope(e)->bytes;
  ASSERT_EQ(ReadAll(path), bytes_a);

  // A fixed seed makes the kill delays the same on every run.
  std::mt19937 random(20260301);
  const std::string lock = Library() + "/.tervak-mcp-lock";
  for (int kill_round = 0; kill_round < 25; ++kill_round) {
    SCOPED_TRACE(kill_round);
    pid_t pid = fork();
    if (pid == 0) {
      Store mine = NewStore(fixed);
      // The child flips the description between the two big strings forever; only SIGKILL ends it,
      // and a failed read exits with 2.
      for (int i = 0;; ++i) {
        base::Result<Record> cur = mine.Get(ctx_, "Cordane", id);
        if (!cur.ok()) _exit(2);
        // A description starting with 'a' is replaced by big_b, otherwise by big_a.
        const bool to_b = cur->envelope.description[0] == 'a';
        (void)mine.Update(ctx_, "Cordane", id, cur->revision, {}, to_b ? big_b : big_a, doc);
      }
    }
    ASSERT_GT(pid, 0);
    // The delay is between 0 and 39999 microseconds.
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 40000));
    kill(pid, SIGKILL);
    // Reaping the child makes sure it is gone before the file is read.
    waitpid(pid, nullptr, 0);

    const std::string now = ReadAll(path);
    EXPECT_TRUE(now == bytes_a || now == bytes_b) << "a mix of " << now.size() << " bytes";

    // A lock left by the killed writer is broken once it is 30 s old.
    struct stat st;
    // Backdating both times by 31 s, for example from T to T−31, pushes a lock left by the killed
    // child past the 30 s limit so the parent's Update breaks it rather than waiting;
    // AT_SYMLINK_NOFOLLOW changes the entry itself.
    if (lstat(lock.c_str(), &st) == 0) {
      struct timespec times[2];
      clock_gettime(CLOCK_REALTIME, &times[0]);
      times[0].tv_sec -= 31;
      times[1] = times[0];
      ASSERT_EQ(utimensat(AT_FDCWD, lock.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
    }
    base::Result<Record> cur = store.Get(ctx_, "Cordane", id);
    ASSERT_THAT(cur, IsOk());
    // The 10 s bound makes a lock that is never broken fail the test instead of hanging it.
    base::Context bounded = base::Context::WithTimeout(ctx_, std::chrono::seconds(10));
    // Writing big_a back checks that the store still works after the kill and restores bytes_a for
    // the next round.
    ASSERT_THAT(store.Update(bounded, "Cordane", id, cur->revision, {}, big_a, doc), IsOk());
    EXPECT_EQ(ReadAll(path), bytes_a);
  }
}

// The real machine, but a process that calls it for the staging of a
// project file stops itself there (SIGSTOP): a writer stopped inside the
// lock, between its read and its commit.
class SelfStoppingEnv : public platform::testing::ForwardingEnv {
 public:
  SelfStoppingEnv() : ForwardingEnv(platform::Env::Default()) {}
  base::Result<std::unique_ptr<platform::WritableFile>> CreateExclusive(const std::string& path,
                                                                        mode_t mode) override {
    // Only staging files match, so the process stops while holding the lock, after reading and
    // before committing; it continues into the real call once sent SIGCONT.
    if (path.find("/.tervak-mcp-write-") != std::string::npos ||
        path.find("/.tervak-mcp-project-") != std::string::npos) {
      raise(SIGSTOP);
    }
    return ForwardingEnv::CreateExclusive(path, mode);
  }
};

// The short lock timings let the other writer treat the stopped writer's lock as stale within
// about a second.
TEST_F(StressTest, AStoppedWriterWritesNothingOnceItsLockWasBroken) {
  StoreOptions quick;
  quick.lock.stale_after = std::chrono::seconds(1);
  quick.lock.refresh = std::chrono::milliseconds(100);
  quick.lock.lease_margin = std::chrono::milliseconds(300);
  Store store = NewStore(quick);
  const std::string doc = projects::fixtures::CordaneDocument();
  base::Result<Record> made = store.Create(ctx_, "Cordane", "Song", "first", doc);
  ASSERT_THAT(made, IsOk());
  const std::string id = made->envelope.project_id;
  // The stopped writer exits 0 only on exactly this text, 1 if its call succeeded and 2 on any
  // other error.
  const std::string lost =
      "PROJECT_IO_ERROR: project library lock was lost while the save waited; no change was made";

  struct Row {
    std::string name;
    // The stopped writer's call and the other writer's.
    std::function<base::Status(Store&, const base::Context&, const std::string&revision)> stopped,
        other;
    std::vector<std::string> names;  // the library's afterwards
    std::string description;         // the project's afterwards
  };
  // The description is copied into the closure, while id and doc are taken by reference and
  // outlive every call.
  auto update = [&](std::string description) {
    return [&, description](Store& s, const base::Context& ctx, const std::string& rev) {
      base::Result<Record> r = s.Update(ctx, "Cordane", id, rev, {}, description, doc);
      return r.ok() ? base::Ok() : base::Status(r.error());
    };
  };
  auto create = [&](std::string name) {
    // Create ignores the revision argument.
    return [&, name](Store& s, const base::Context& ctx, const std::string&) {
      base::Result<Record> r = s.Create(ctx, "Cordane", name, "", doc);
      return r.ok() ? base::Ok() : base::Status(r.error());
    };
  };
  // Rows run in order and share one library, so the second row's expected description is the
  // "theirs" left by the first.
  const std::vector<Row> rows = {
      {"update", update("stopped"), update("theirs"), {"Song"}, "theirs"},
      {"create of one name", create("twin"), create("TWIN"), {"Song", "TWIN"}, "theirs"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The revision is read fresh each row, since the first row changes it.
    const std::string rev = store.Get(ctx_, "Cordane", id)->revision;
    pid_t pid = fork();
    if (pid == 0) {
      SelfStoppingEnv env;
      Store mine(env, base_, nullptr, quick);
      base::Status st = row.stopped(mine, ctx_, rev);
      _exit(st.ok() ? 1 : st.error().text() == lost ? 0 : 2);
    }
    ASSERT_GT(pid, 0);
    int status = 0;
    // WUNTRACED returns as soon as the child stops, and WIFSTOPPED confirms it stopped at staging
    // rather than exiting.
    ASSERT_EQ(waitpid(pid, &status, WUNTRACED), pid);
    ASSERT_TRUE(WIFSTOPPED(status));
    // The stopped writer holds the lock; this one breaks it once stale.
    base::Context bounded = base::Context::WithTimeout(ctx_, std::chrono::seconds(20));
    // This call must succeed within 20 s, which it can only do by breaking the stopped writer's
    // lock.
    EXPECT_THAT(row.other(store, bounded, rev), IsOk());
    kill(pid, SIGCONT);
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: it wrote; 2: it failed otherwise";

    std::vector<std::string> names;
    base::Result<std::vector<Summary>> list = store.List(ctx_, {});
    ASSERT_THAT(list, IsOk());
    for (const Summary& s : *list) names.push_back(s.name);
    EXPECT_EQ(names, row.names);
    EXPECT_EQ(store.Get(ctx_, "Cordane", id)->envelope.description, row.description);
    // Any entry left without the .json extension, such as the lock, fails here.
    for (const auto& e : std::filesystem::directory_iterator(Library())) {
      EXPECT_EQ(e.path().extension(), ".json") << e.path();
    }
  }
}

TEST_F(StressTest, WaitersKilledOrStoppedInLineStrandNoOne) {
  LockOptions quick;
  quick.ticket_renew = std::chrono::milliseconds(100);
  quick.ticket_stale_after = std::chrono::seconds(1);
  const std::string library = Library();
  std::filesystem::create_directories(library);
  const std::string queue = library + "/.tervak-mcp-lock.queue";
  // Counts the tickets in the queue folder; a missing folder gives 0 through the error code.
  auto tickets = [&] {
    std::error_code ec;
    size_t n = 0;
    for (auto it = std::filesystem::directory_iterator(queue, ec);
         !ec && it != std::filesystem::directory_iterator(); ++it) {
      ++n;
    }
    return n;
  };
  // Waits (boundedly) until `done` holds, looking every millisecond.
  auto until = [](const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done() && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return done();
  };
  // Takes the lock in a process of its own; returns its exit status.
  auto take = [&](const std::function<void()>& while_held) {
    base::Context bounded = base::Context::WithTimeout(ctx_, std::chrono::seconds(20));
    base::Result<std::unique_ptr<LibraryLock>> lock =
        LibraryLock::Acquire(bounded, platform::Env::Default(), library, quick);
    if (!lock.ok()) return 1;
    while_held();
    return 0;
  };

  // The holder keeps the lock until the test closes `release`.
  int release[2];
  // The holder keeps the lock by blocking on this pipe until the test closes the write end.
  ASSERT_EQ(pipe(release), 0);
  const pid_t holder = fork();
  if (holder == 0) {
    // As in RunProcesses, the child drops its write end so the parent's close alone ends the read.
    close(release[1]);
    _exit(take([&] {
      char c;
      (void)!read(release[0], &c, 1);
    }));
  }
  ASSERT_GT(holder, 0);
  close(release[0]);
  const std::string lock = library + "/.tervak-mcp-lock";
  // The waiters must not start before the holder really holds the lock.
  ASSERT_TRUE(until([&] { return std::filesystem::exists(lock); }));
  // Three waiters join the line one after another.
  std::vector<pid_t> waiters;
  for (size_t i = 0; i < 3; ++i) {
    const pid_t pid = fork();
    if (pid == 0) {
      close(release[1]);  // the holder's release is the test's alone
      _exit(take([] {}));
    }
    ASSERT_GT(pid, 0);
    waiters.push_back(pid);
    // Waiting for i+1 tickets before the next fork puts the waiters in line in fork order, so
    // waiters[0] is first.
    ASSERT_TRUE(until([&] { return tickets() == i + 1; })) << "waiter " << i << " never joined";
  }
  // The first is killed, the second stopped; the third gets the lock once
  // the holder lets it go, and the stopped one gets it once resumed.
  int status = 0;
  ASSERT_EQ(kill(waiters[0], SIGKILL), 0);
  ASSERT_EQ(waitpid(waiters[0], &status, 0), waiters[0]);
  ASSERT_EQ(kill(waiters[1], SIGSTOP), 0);
  ASSERT_EQ(waitpid(waiters[1], &status, WUNTRACED), waiters[1]);
  // Closing the write end ends the holder's read; take returns and the holder exits 0.
  close(release[1]);
  ASSERT_EQ(waitpid(holder, &status, 0), holder);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // The third waiter must get the lock although the one ahead of it was killed and the next is
  // stopped.
  ASSERT_EQ(waitpid(waiters[2], &status, 0), waiters[2]);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the third waiter was stranded";
  ASSERT_EQ(kill(waiters[1], SIGCONT), 0);
  ASSERT_EQ(waitpid(waiters[1], &status, 0), waiters[1]);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // Nothing of the line or the lock is left.
  EXPECT_FALSE(std::filesystem::exists(queue));
  EXPECT_FALSE(std::filesystem::exists(lock));
}

}  // namespace
}  // namespace tervak::projectlibrary
