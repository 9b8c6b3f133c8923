// platform: the Linux forms of the standard streams over any descriptor,
// which Env::OpenStandardInput and OpenStandardOutput make for 0 and 1.
// Linux builds only; declared for the tests of these forms.
#ifndef TERVAK_PLATFORM_STREAM_LINUX_H_
#define TERVAK_PLATFORM_STREAM_LINUX_H_

#include <memory>
#include <string>

#include "base/result.h"
#include "platform/env.h"

namespace tervak::platform {

// A StandardInput reading descriptor `fd`, which it does not own, and
// naming `name` in its errors. Its Read waits in poll(2) beside a wake-up
// pipe that Close writes; `fd` itself is never closed. Fails only when the
// pipe cannot be made: "make wake-up pipe for <name>: ...".
base::Result<std::unique_ptr<StandardInput>> OpenDescriptorInput(int fd, std::string name);

// A StandardOutput writing descriptor `fd`, which it does not own, and
// naming `name` in its errors; a non-blocking descriptor is waited for
// until it drains. A reader that went away gives "write <name>: broken
// pipe" only while SIGPIPE is ignored (IgnoreBrokenPipes).
std::unique_ptr<StandardOutput> DescriptorOutput(int fd, std::string name);

// The room WidenPipe asks for.
inline constexpr int kPipeRoomBytes = 1 << 20;

// When `fd` is a pipe with less room than kPipeRoomBytes, asks for that
// much: a message of megabytes then goes through in one write instead of
// 64 KiB at a time, with the other side woken for each piece. The pipe
// holds memory only for what waits in it. A refusal (the system's limits)
// leaves the pipe as it was; anything but a pipe is left alone.
void WidenPipe(int fd);

}  // namespace tervak::platform

#endif  // TERVAK_PLATFORM_STREAM_LINUX_H_
