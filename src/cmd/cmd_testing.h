// cmd/cmd_testing: runs a command line through the entry as the process
// would, on an Env double and string streams, for the commands' tests.
#ifndef TERVAK_CMD_CMD_TESTING_H_
#define TERVAK_CMD_CMD_TESTING_H_

#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "base/strings.h"
#include "cmd/dispatch.h"
#include "cmd/invocation.h"
#include "cmd/run.h"
#include "platform/env.h"

namespace tervak::cmd::testing {

// What a run left behind: both streams in full and the exit status.
struct Outcome {
  std::string out;
  std::string err;
  int status = 0;

  friend bool operator==(const Outcome&, const Outcome&) = default;
  friend void PrintTo(const Outcome& o, std::ostream* os) {
    *os << "{out " << base::Quote(o.out) << ", err " << base::Quote(o.err) << ", status "
        << o.status << "}";
  }
};

// Runs `args` (the words after the program name) through Main on `table`,
// with `input` as standard input. The terminal facts are the Env's (set
// them on the double).
inline Outcome RunCommandLine(platform::Env& env, std::vector<std::string> args,
                              const std::string& input = "",
                              const CommandTable& table = Commands()) {
  std::istringstream in(input);
  std::ostringstream out, err;
  Invocation inv = Invocation::On(env, std::move(args), in, out, err);
  const int status = Main(inv, table);
  return Outcome{out.str(), err.str(), status};
}

// Every entry below `root` by its path relative to it: "dir <mode>",
// "link <target>", or "file <mode> " and the contents, so that two
// snapshots are equal exactly when nothing was created, removed, rewritten
// or re-moded.
inline std::map<std::string, std::string> TreeSnapshot(const std::string& root) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> tree;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    const fs::path& p = it->path();
    const std::string rel = fs::relative(p, root).string();
    const fs::file_status st = fs::symlink_status(p);
    const auto mode = static_cast<unsigned>(st.permissions() & fs::perms::mask);
    if (fs::is_symlink(st)) {
      tree[rel] = "link " + fs::read_symlink(p).string();
    } else if (fs::is_directory(st)) {
      tree[rel] = "dir " + std::to_string(mode);
    } else {
      std::ifstream in(p, std::ios::binary);
      std::ostringstream data;
      data << in.rdbuf();
      tree[rel] = "file " + std::to_string(mode) + " " + data.str();
    }
  }
  return tree;
}

// Runs `argv` with exactly the environment `envp` ("NAME=value" words) on
// a new pseudo-terminal, and returns everything the terminal showed (line
// feeds arrive as CR LF) and the exit status (-1 when it did not exit).
// Each of `replies` is typed, followed by Enter, once the terminal shows its
// question (in order: a reply waits for its question after the previous one).
inline std::pair<std::string, int> RunOnTerminal(
    const std::vector<std::string>& argv, const std::vector<std::string>& envp,
    const std::vector<std::pair<std::string, std::string>>& replies = {}) {
  std::vector<char*> args, env;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  for (const std::string& e : envp) env.push_back(const_cast<char*>(e.c_str()));
  args.push_back(nullptr);
  env.push_back(nullptr);
  int master = -1;
  const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  if (pid == 0) {
    execve(args[0], args.data(), env.data());
    _exit(127);
  }
  if (pid < 0) return {"", -1};
  std::string shown;
  size_t next = 0, asked_from = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{master, POLLIN, 0};
    if (poll(&p, 1, 200) <= 0) continue;
    char buf[4096];
    const ssize_t n = read(master, buf, sizeof buf);
    if (n <= 0) break;  // EIO: the child closed the terminal
    shown.append(buf, static_cast<size_t>(n));
    if (next < replies.size()) {
      const size_t at = shown.find(replies[next].first, asked_from);
      if (at != std::string::npos) {
        const std::string typed = replies[next].second + "\r";
        if (write(master, typed.data(), typed.size()) < 0) break;
        asked_from = at + replies[next].first.size();
        ++next;
      }
    }
  }
  close(master);
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return {shown, -1};
  return {shown, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

}  // namespace tervak::cmd::testing

#endif  // TERVAK_CMD_CMD_TESTING_H_
