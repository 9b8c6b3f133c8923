// bench: a server started as a child process and spoken to line by line
// over its standard input and output, as an MCP client runs it.
#ifndef TERVAK_BENCH_CHILD_PROCESS_H_
#define TERVAK_BENCH_CHILD_PROCESS_H_

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

extern char** environ;

namespace tervak::bench {

class Child {
 public:
  // Starts argv[0] (looked up in PATH) with this process's environment and
  // `extra_env` added; standard error goes to /dev/null. Null when the
  // process cannot be started.
  static std::unique_ptr<Child> Start(const std::vector<std::string>& argv,
                                      const std::vector<std::string>& extra_env = {}) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return nullptr;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    std::vector<char*> cargv, cenv;
    for (const std::string& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
    for (const std::string& e : env) cenv.push_back(const_cast<char*>(e.c_str()));
    cargv.push_back(nullptr);
    cenv.push_back(nullptr);
    auto child = std::unique_ptr<Child>(new Child());
    int rc = posix_spawnp(&child->pid_, cargv[0], &actions, nullptr, cargv.data(), cenv.data());
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    child->to_ = in[1];
    child->from_ = out[0];
    if (rc != 0) return nullptr;
    return child;
  }

  // Closes the child's input and waits for it to end; a child still running
  // after 200 ms is killed. What the child used (CPU time, page faults) is
  // in `usage` when it is not null.
  void Finish(struct rusage* usage = nullptr) {
    if (to_ >= 0) close(to_);
    to_ = -1;
    if (pid_ <= 0) return;
    struct rusage ignored;
    if (usage == nullptr) usage = &ignored;
    int status;
    for (int i = 0; i < 200; ++i) {
      if (wait4(pid_, &status, WNOHANG, usage) != 0) {
        pid_ = -1;
        return;
      }
      usleep(1000);
    }
    kill(pid_, SIGKILL);
    wait4(pid_, &status, 0, usage);
    pid_ = -1;
  }

  ~Child() {
    Finish();
    close(from_);
  }

  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool WriteLine(const std::string& line) {
    std::string data = line + "\n";
    size_t off = 0;
    while (off < data.size()) {
      ssize_t n = write(to_, data.data() + off, data.size() - off);
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    return true;
  }

  // The next line, without its line feed; empty at end of output.
  std::string ReadLine() {
    while (true) {
      size_t nl = buffer_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      char chunk[65536];
      ssize_t n = read(from_, chunk, sizeof chunk);
      if (n <= 0) return std::string();
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }

 private:
  Child() = default;
  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
  std::string buffer_;
};

}  // namespace tervak::bench

#endif  // TERVAK_BENCH_CHILD_PROCESS_H_
