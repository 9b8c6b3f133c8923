#include "platform/env.h"

#include <cerrno>

namespace tervak::platform {
namespace {

// Placeholder until the Linux implementation lands: every operation fails
// with ENOSYS.
class StubEnv final : public Env {
 public:
  base::Result<std::string> ReadFileBounded(const std::string& path, size_t,
                                            std::string*) override {
    return ErrnoError("open " + path, ENOSYS);
  }
  base::Result<FileInfo> Lstat(const std::string& path) override {
    return ErrnoError("lstat " + path, ENOSYS);
  }
  base::Result<FileInfo> Stat(const std::string& path) override {
    return ErrnoError("stat " + path, ENOSYS);
  }
  base::Result<std::vector<DirEntry>> ReadDir(const std::string& path) override {
    return ErrnoError("open " + path, ENOSYS);
  }
  base::Result<std::string> RealPath(const std::string& path) override {
    return ErrnoError("realpath " + path, ENOSYS);
  }
  base::Result<std::unique_ptr<WritableFile>> CreateExclusive(const std::string& path,
                                                              mode_t) override {
    return ErrnoError("open " + path, ENOSYS);
  }
  base::Status Chmod(const std::string& path, mode_t) override {
    return ErrnoError("chmod " + path, ENOSYS);
  }
  base::Status Rename(const std::string& from, const std::string& to) override {
    return ErrnoError("rename " + from + " " + to, ENOSYS);
  }
  base::Status Link(const std::string& from, const std::string& to) override {
    return ErrnoError("link " + from + " " + to, ENOSYS);
  }
  base::Status SyncDir(const std::string& dir) override {
    return ErrnoError("open " + dir, ENOSYS);
  }
  base::Status RemoveFile(const std::string& path) override {
    return ErrnoError("unlink " + path, ENOSYS);
  }
  base::Status RemoveDir(const std::string& path) override {
    return ErrnoError("rmdir " + path, ENOSYS);
  }
  base::Status MakeDir(const std::string& path, mode_t) override {
    return ErrnoError("mkdir " + path, ENOSYS);
  }
  base::TimePoint Now() override { return base::TimePoint(); }
  std::chrono::steady_clock::time_point MonotonicNow() override {
    return std::chrono::steady_clock::now();
  }
  void SleepFor(std::chrono::nanoseconds) override {}
  base::Result<CommandResult> Run(const Command& command) override {
    return ErrnoError("start " + command.program, ENOSYS);
  }
  base::Result<bool> WaitForProcessExit(pid_t pid, std::chrono::nanoseconds) override {
    return ErrnoError("pidfd_open " + std::to_string(pid), ENOSYS);
  }
  std::optional<std::string> Getenv(std::string_view) override { return std::nullopt; }
  base::Result<std::string> HomeDir() override { return base::Error("$HOME is not defined"); }
  base::Result<std::string> ExecutablePath() override {
    return ErrnoError("readlink /proc/self/exe", ENOSYS);
  }
  bool StdinIsInteractive() override { return false; }
  bool StdoutIsTerminal() override { return false; }
};

}  // namespace

Env& Env::Default() {
  static StubEnv env;
  return env;
}

base::Status Env::MakeDirs(const std::string& path, mode_t) {
  return ErrnoError("mkdir " + path, ENOSYS);
}

base::Status Env::ReplaceFile(const std::string& source, const std::string& destination) {
  return Rename(source, destination);
}

base::Status Env::WriteFileAtomic(const std::string& destination, std::string_view,
                                  const WriteOptions&) {
  return ErrnoError("open " + destination, ENOSYS);
}

base::Result<std::string> Env::UserConfigDir() {
  return base::Error("neither $XDG_CONFIG_HOME nor $HOME are defined");
}

}  // namespace tervak::platform
