#include "stdio/stdio.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <thread>

#include "base/testing/matchers.h"
#include "stdio/serve.h"

namespace tervak::stdio {
namespace {

using base::testing::HasErrorText;
using base::testing::IsOk;
using base::testing::IsOkAndHolds;

TEST(FileReaderTest, ReadsAndCloseWakesABlockedRead) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  base::Result<std::unique_ptr<FileReader>> reader = FileReader::Open(fds[0], "stdin");
  ASSERT_THAT(reader, IsOk());
  ASSERT_EQ(write(fds[1], "ab", 2), 2);
  char buffer[8];
  EXPECT_THAT((*reader)->Read(buffer, sizeof buffer), IsOkAndHolds(2u));

  std::thread closer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_THAT((*reader)->Close(), IsOk());
  });
  EXPECT_THAT((*reader)->Read(buffer, sizeof buffer),
              HasErrorText("read stdin: file already closed"));
  closer.join();
  EXPECT_THAT((*reader)->Close(), IsOk());

  close(fds[1]);
  base::Result<std::unique_ptr<FileReader>> at_end = FileReader::Open(fds[0], "stdin");
  ASSERT_THAT(at_end, IsOk());
  base::Result<size_t> eof = (*at_end)->Read(buffer, sizeof buffer);
  ASSERT_FALSE(eof.ok());
  EXPECT_TRUE(eof.error().Is(base::kTagEOF));
  close(fds[0]);
}

TEST(FileWriterTest, BrokenPipeIsAnErrorNotASignal) {
  signal(SIGPIPE, SIG_IGN);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  FileWriter writer(fds[1], "stdout");
  NopWriteCloser nop(&writer);
  EXPECT_THAT(nop.Write("{}\n"), IsOk());
  char buffer[8];
  EXPECT_EQ(read(fds[0], buffer, sizeof buffer), 3);
  EXPECT_THAT(nop.Close(), IsOk());
  EXPECT_THAT(nop.Write("{}\n"), IsOk()) << "Close must not close the writer";
  close(fds[0]);
  EXPECT_THAT(nop.Write("{}\n"), HasErrorText("write stdout: broken pipe"));
  close(fds[1]);
}

// A pipe is widened when the system allows it, never narrowed; anything
// else is left alone.
TEST(WidenPipeTest, WidensPipesOnly) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  long most = 0;
  std::ifstream("/proc/sys/fs/pipe-max-size") >> most;
  const int before = fcntl(p[0], F_GETPIPE_SZ);
  WidenPipe(p[1]);
  if (most >= kPipeRoomBytes) {
    EXPECT_EQ(fcntl(p[0], F_GETPIPE_SZ), kPipeRoomBytes);
  } else {
    EXPECT_GE(fcntl(p[0], F_GETPIPE_SZ), before);
  }
  // Wider already (where the system lets this process make it so).
  if (fcntl(p[0], F_SETPIPE_SZ, 2 * kPipeRoomBytes) >= 0) {
    const int wide = fcntl(p[0], F_GETPIPE_SZ);
    WidenPipe(p[0]);
    EXPECT_EQ(fcntl(p[0], F_GETPIPE_SZ), wide);
  }
  close(p[0]);
  close(p[1]);

  FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  WidenPipe(fileno(file));  // not a pipe: nothing to do, nothing fails
  EXPECT_LT(fcntl(fileno(file), F_GETPIPE_SZ), 0);
  std::fclose(file);
}

}  // namespace
}  // namespace tervak::stdio
