/*
 * Test doubles for the platform Env: a clock that moves only when told, a command runner that
 * replays queued answers or calls per-program handlers, and MemEnv, an in-memory filesystem and
 * process environment keyed by canonical path. MemEnv resolves every path itself, following
 * symlinks, and its file operations wake removal and arrival watches through shared Watched
 * records guarded by the env mutex and then each record's own mutex. ForwardingEnv passes each
 * call to a target Env, and ErrorEnv builds on it to count calls per operation kind and fail
 * chosen ones with an errno. Errors are built with ErrnoError and named after the system call they
 * stand for.
 */
#include "platform/env_testing.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "base/strings.h"

namespace tervak::platform::testing {

// ---------------------------------------------------------------------------
// FakeClock.

base::TimePoint FakeClock::Now() const {
  // The clock never moves by itself: Now and MonotonicNow return only what SetNow and Advance
  // stored, so repeated calls give the same value.
  std::lock_guard<std::mutex> lock(mu_);
  return wall_;
}

std::chrono::steady_clock::time_point FakeClock::MonotonicNow() const {
  std::lock_guard<std::mutex> lock(mu_);
  return mono_;
}

// Moves only the wall time, so wall time can jump either way while the monotonic time keeps its
// own course.
void FakeClock::SetNow(base::TimePoint t) {
  std::lock_guard<std::mutex> lock(mu_);
  wall_ = t;
}

// Moves both times by the same amount; MemEnv::SleepFor ends here. A negative d is applied as
// given.
void FakeClock::Advance(std::chrono::nanoseconds d) {
  std::lock_guard<std::mutex> lock(mu_);
  wall_ += d;
  mono_ += d;
}

// ---------------------------------------------------------------------------
// FakeRunner.

namespace {

// The lookup key for Answer and Run: the program followed by its arguments, so an answer matches
// only that exact argument list.
std::vector<std::string> KeyOf(const std::string& program, const std::vector<std::string>& args) {
  std::vector<std::string> key{program};
  key.insert(key.end(), args.begin(), args.end());
  return key;
}

}  // namespace

// Builds a result for a command that ran and exited with code, for use as a queued answer.
CommandResult Exited(int code, std::string out, std::string err) {
  CommandResult r;
  r.exit_code = code;
  r.out = std::move(out);
  r.err = std::move(err);
  return r;
}

// Queues answers per exact command; Run hands them out in order.
void FakeRunner::Answer(const std::string& program, const std::vector<std::string>& args,
                        base::Result<CommandResult> answer) {
  std::lock_guard<std::mutex> lock(mu_);
  answers_[KeyOf(program, args)].push_back(std::move(answer));
}

// Registers a fallback for any call to program that has no queued answer; a second call for the
// same program replaces the handler.
void FakeRunner::Handle(const std::string& program, Handler handler) {
  std::lock_guard<std::mutex> lock(mu_);
  handlers_[program] = std::move(handler);
}

// Queued answers win over handlers; a command with neither fails as if the program could not be
// started.
base::Result<CommandResult> FakeRunner::Run(const Command& command) {
  Handler handler;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Every call is logged before it is answered, including calls that end in ENOENT.
    calls_.push_back(command);
    auto it = answers_.find(KeyOf(command.program, command.args));
    if (it != answers_.end() && !it->second.empty()) {
      base::Result<CommandResult> answer = it->second.front();
      // The last queued answer is never popped, so once the queue is down to one entry it repeats
      // for every later matching call. With answers A then B, calls get A, B, B, B.
      if (it->second.size() > 1) it->second.pop_front();
      return answer;
    }
    auto h = handlers_.find(command.program);
    // ENOENT here stands for a program that does not exist.
    if (h == handlers_.end()) return ErrnoError("start " + command.program, ENOENT);
    handler = h->second;
  }
  // Outside the lock: a handler may look at the call log.
  return handler(command);
}

std::vector<Command> FakeRunner::Calls() const {
  std::lock_guard<std::mutex> lock(mu_);
  return calls_;
}

// One line per logged call, the program and each argument joined by single spaces; arguments that
// contain spaces cannot be told apart from separate ones.
std::vector<std::string> FakeRunner::CallLines() const {
  std::vector<std::string> lines;
  for (const Command& c : Calls()) {
    std::string line = c.program;
    for (const std::string& a : c.args) line += " " + a;
    lines.push_back(std::move(line));
  }
  return lines;
}

// ---------------------------------------------------------------------------
// MemEnv.

struct MemEnv::Inode {
  // One filesystem object; nodes_ maps canonical paths to shared Inodes, so a hard link is two
  // keys holding the same pointer, and an open File or Lock keeps the object alive after its path
  // is gone. The type defaults to a regular file.
  FileType type = FileType::kRegular;
  std::string data;  // a file's bytes, a link's target
  // Only the permission bits: the mutating calls mask modes with 07777.
  mode_t mode = 0;
  base::TimePoint modified;
  bool locked = false;  // LockFile's advisory lock is held
};

struct MemEnv::Resolved {
  // An errno value, 0 on success; path is empty whenever err is set.
  int err = 0;
  std::string path;             // canonical
  std::shared_ptr<Inode> node;  // null when the entry is missing
};

// What a MemEnv watch waits on; shared by the watch and the env's set of
// its kind.
struct MemEnv::Watched {
  std::string path;    // canonical
  std::string folder;  // canonical, for an arrival
  std::mutex mu;
  std::condition_variable cv;
  // changed records an event Wait has not yet reported and woken records a Wake; both are guarded
  // by mu, not by the env mutex.
  bool changed = false;
  bool woken = false;
};

// The handle for both removal and arrival watches. It is registered in the env set it was built
// with and unregistered in its destructor under the env mutex, the same mutex the Notify functions
// iterate the sets under, so a record is never signalled after its watch is gone.
class MemEnv::Watch final : public EntryWatch {
 public:
  Watch(MemEnv& env, std::set<std::shared_ptr<Watched>>& set, std::shared_ptr<Watched> w)
      : env_(env), set_(set), w_(std::move(w)) {}
  ~Watch() override {
    std::lock_guard<std::mutex> lock(env_.mu_);
    set_.erase(w_);
  }

  // Returns true only when a change was seen. A wake with no change clears woken and returns
  // false; a change clears changed. When both are set, woken stays set, so the next Wait returns
  // false at once.
  bool Wait(std::chrono::nanoseconds timeout) override {
    std::unique_lock<std::mutex> lock(w_->mu);
    // A negative timeout is treated as zero, which only checks the flags.
    w_->cv.wait_for(lock, std::max(timeout, std::chrono::nanoseconds::zero()),
                    [this] { return w_->changed || w_->woken; });
    const bool changed = w_->changed;
    if (!changed && w_->woken) w_->woken = false;
    w_->changed = false;
    return changed;
  }

  // Lets another thread end a Wait early without a change being reported.
  void Wake() override {
    std::lock_guard<std::mutex> lock(w_->mu);
    w_->woken = true;
    w_->cv.notify_all();
  }

 private:
  MemEnv& env_;
  std::set<std::shared_ptr<Watched>>& set_;
  std::shared_ptr<Watched> w_;
};

// Hands out watches that fire when a given path comes into existence, or when its folder is
// removed.
class MemEnv::Arrivals final : public ArrivalWatcher {
 public:
  explicit Arrivals(MemEnv& env) : env_(env) {}

  base::Result<std::unique_ptr<EntryWatch>> Watch(const std::string& path) override {
    std::lock_guard<std::mutex> lock(env_.mu_);
    // The last component is not followed and may be missing: waiting for a path that does not
    // exist yet is the point of the watch.
    Resolved r = env_.Resolve(path, false);
    std::string dir = std::filesystem::path(path).parent_path().string();
    if (dir.empty()) dir = ".";
    // The root has no parent folder to watch, so it is refused with EINVAL.
    if (r.err == 0 && r.path == "/") r.err = EINVAL;
    // The message names the parent of the path as given, not the canonical one, and "." when the
    // path has no folder part.
    if (r.err != 0) return ErrnoError("inotify_add_watch " + dir, r.err);
    auto a = std::make_shared<Watched>();
    a->path = r.path;
    // Kept so that NotifyRemoved can fire this watch when the folder, or any folder above it, goes
    // away.
    a->folder = std::filesystem::path(r.path).parent_path().string();
    env_.awaited_.insert(a);
    return std::unique_ptr<EntryWatch>(new MemEnv::Watch(env_, env_.awaited_, std::move(a)));
  }

 private:
  MemEnv& env_;
};

// Holds the advisory lock on one Inode for its lifetime; the shared pointer keeps the Inode alive
// even if its path is removed or renamed.
class MemEnv::Lock final : public FileLock {
 public:
  Lock(MemEnv& env, std::string path, std::shared_ptr<Inode> inode)
      : FileLock(std::move(path)), env_(env), inode_(std::move(inode)) {}
  // Releasing only clears the flag, so the same Inode can be locked again by any of its paths.
  ~Lock() override {
    std::lock_guard<std::mutex> lock(env_.mu_);
    inode_->locked = false;
  }

  // Sets the modification time to the fake clock's wall time; the time is read before the env
  // mutex is taken.
  base::Status Touch() override {
    const base::TimePoint now = env_.clock_.Now();
    std::lock_guard<std::mutex> lock(env_.mu_);
    inode_->modified = now;
    return base::Ok();
  }

 private:
  MemEnv& env_;
  std::shared_ptr<Inode> inode_;
};

// A handle for a file made by CreateExclusive; writes go straight into the shared Inode, whatever
// path it has by then.
class MemEnv::File final : public WritableFile {
 public:
  File(MemEnv& env, std::string path, std::string canonical, std::shared_ptr<Inode> inode)
      : WritableFile(std::move(path)),
        env_(env),
        canonical_(std::move(canonical)),
        inode_(std::move(inode)) {}

  // Data lands at once, with no buffering, and each append stamps the current fake time. Appending
  // after Close fails with EBADF.
  base::Status Append(std::string_view data) override {
    if (closed_) return ErrnoError("write " + path(), EBADF);
    base::TimePoint now = env_.clock_.Now();
    std::lock_guard<std::mutex> lock(env_.mu_);
    inode_->data.append(data);
    inode_->modified = now;
    return base::Ok();
  }
  // Nothing to flush in memory; only a closed handle is refused.
  base::Status Sync() override {
    if (closed_) return ErrnoError("sync " + path(), EBADF);
    return base::Ok();
  }
  // A second Close fails with EBADF.
  base::Status Close() override {
    if (closed_) return ErrnoError("close " + path(), EBADF);
    closed_ = true;
    // A file closed after writing has arrived, where it still is.
    std::lock_guard<std::mutex> lock(env_.mu_);
    if (env_.Lookup(canonical_) == inode_) env_.NotifyArrived(canonical_);
    return base::Ok();
  }

 private:
  MemEnv& env_;
  const std::string canonical_;
  std::shared_ptr<Inode> inode_;
  bool closed_ = false;
};

namespace {

// Splits on '/' and drops empty parts, so "//a///b/" gives ["a", "b"] and a relative path splits
// the same as an absolute one.
std::deque<std::string> Split(std::string_view path) {
  std::deque<std::string> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    if (j > i) parts.emplace_back(path.substr(i, j - i));
    i = j + 1;
  }
  return parts;
}

// Resolve refuses paths holding a NUL byte with EINVAL.
bool HasNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

}  // namespace

// The root directory always exists; every other entry is keyed by its canonical path.
MemEnv::MemEnv() {
  auto root = std::make_shared<Inode>();
  root->type = FileType::kDirectory;
  root->mode = 0755;
  root->modified = clock_.Now();
  nodes_["/"] = std::move(root);
}

// An exact key lookup with no path resolution; callers hold mu_.
std::shared_ptr<MemEnv::Inode> MemEnv::Lookup(const std::string& canonical) const {
  auto it = nodes_.find(canonical);
  return it == nodes_.end() ? nullptr : it->second;
}

// Scans from the first key after "<dir>/": since no key ends in '/', any key that starts with that
// prefix is a descendant. For "/a", prefix "/a/" matches "/a/x" but not "/ab".
bool MemEnv::HasChildren(const std::string& canonical) const {
  const std::string prefix = canonical == "/" ? "/" : canonical + "/";
  auto it = nodes_.upper_bound(prefix);
  return it != nodes_.end() && it->first.compare(0, prefix.size(), prefix) == 0;
}

// Walks the path one component at a time, with cur holding the resolved components so far. A
// missing last component still resolves, with err 0 and a null node, which is what create and
// rename targets need; a missing earlier one gives ENOENT. follow_last chooses whether a symlink
// in last place is expanded or returned as itself.
MemEnv::Resolved MemEnv::Resolve(const std::string& path, bool follow_last) const {
  // An empty path is ENOENT, as for the system calls.
  if (path.empty()) return Resolved{ENOENT, "", nullptr};
  if (HasNul(path)) return Resolved{EINVAL, "", nullptr};
  std::deque<std::string> rest = Split(path);
  std::vector<std::string> cur;
  auto join = [&cur] {
    std::string p;
    for (const std::string& c : cur) p += "/" + c;
    return p.empty() ? std::string("/") : p;
  };
  // Counts symlink expansions across the whole walk; past 40 the walk fails with ELOOP.
  int hops = 0;
  while (!rest.empty()) {
    std::string comp = std::move(rest.front());
    rest.pop_front();
    if (comp == ".") continue;
    if (comp == "..") {
      // ".." at the root stays at the root, and it applies to the resolved components, so it steps
      // out of a symlink's target rather than out of the link.
      if (!cur.empty()) cur.pop_back();
      continue;
    }
    const std::string base = join();
    // Avoids a double slash for children of the root: base "/" and comp "a" give "/a".
    const std::string p = (base == "/" ? "" : base) + "/" + comp;
    std::shared_ptr<Inode> node = Lookup(p);
    const bool last = rest.empty();
    if (node == nullptr) {
      if (last) return Resolved{0, p, nullptr};
      return Resolved{ENOENT, "", nullptr};
    }
    // A link in the middle is always followed; a link in last place only when follow_last is set.
    if (node->type == FileType::kSymlink && (!last || follow_last)) {
      if (++hops > 40) return Resolved{ELOOP, "", nullptr};
      std::deque<std::string> target = Split(node->data);
      // Target components are pushed in front of what is left. An absolute target restarts from
      // the root; a relative one starts from the link's folder, since the link itself is not in
      // cur. With /a/l pointing to ../b, "/a/l/x" is walked as a, .., b, x and gives "/b/x".
      if (!node->data.empty() && node->data[0] == '/') cur.clear();
      rest.insert(rest.begin(), target.begin(), target.end());
      continue;
    }
    // Only directories may have components below them.
    if (!last && node->type != FileType::kDirectory) return Resolved{ENOTDIR, "", nullptr};
    cur.push_back(std::move(comp));
  }
  std::string p = join();
  return Resolved{0, p, Lookup(p)};
}

// Puts a node at path, replacing whatever is there, and creates each missing folder above it with
// mode 0755. No symlinks are followed. The path is taken as absolute, so "a/b" lands at "/a/b".
// Only a regular file announces its arrival.
void MemEnv::AddNode(const std::string& path, std::shared_ptr<Inode> node) {
  std::lock_guard<std::mutex> lock(mu_);
  std::string p;
  for (const std::string& comp : Split(path)) {
    // p is empty only before the first component, so the root is never recreated; each later
    // prefix is a folder that must exist before the next component is added.
    if (!p.empty() && nodes_.find(p) == nodes_.end()) {
      auto dir = std::make_shared<Inode>();
      dir->type = FileType::kDirectory;
      dir->mode = 0755;
      dir->modified = clock_.Now();
      nodes_[p] = std::move(dir);
    }
    p += "/" + comp;
  }
  node->modified = clock_.Now();
  const bool file = node->type == FileType::kRegular;
  nodes_[p.empty() ? "/" : p] = std::move(node);
  if (file) NotifyArrived(p);
}

void MemEnv::AddFile(const std::string& path, std::string data, mode_t mode) {
  auto node = std::make_shared<Inode>();
  node->data = std::move(data);
  node->mode = mode;
  AddNode(path, std::move(node));
}

void MemEnv::AddDir(const std::string& path, mode_t mode) {
  auto node = std::make_shared<Inode>();
  node->type = FileType::kDirectory;
  node->mode = mode;
  AddNode(path, std::move(node));
}

void MemEnv::AddSymlink(const std::string& path, std::string target) {
  auto node = std::make_shared<Inode>();
  node->type = FileType::kSymlink;
  node->data = std::move(target);
  // Symlinks get 0777, which ModeOf reports for them.
  node->mode = 0777;
  AddNode(path, std::move(node));
}

// Stands for any entry that is neither a regular file nor a directory; ReadFileBounded and
// LockFile answer NotRegularFileError for it.
void MemEnv::AddFifo(const std::string& path) {
  auto node = std::make_shared<Inode>();
  node->type = FileType::kOther;
  node->mode = 0644;
  AddNode(path, std::move(node));
}

// The last component is not followed, so a symlink, like a directory or a missing entry, gives
// nullopt.
std::optional<std::string> MemEnv::Contents(const std::string& path) const {
  std::lock_guard<std::mutex> lock(mu_);
  Resolved r = Resolve(path, false);
  if (r.node == nullptr || r.node->type != FileType::kRegular) return std::nullopt;
  return r.node->data;
}

// Does not follow a final symlink, so a link reports its own mode.
std::optional<mode_t> MemEnv::ModeOf(const std::string& path) const {
  std::lock_guard<std::mutex> lock(mu_);
  Resolved r = Resolve(path, false);
  if (r.node == nullptr) return std::nullopt;
  return r.node->mode;
}

// Every canonical path but the root, in map order, which is sorted by full path.
std::vector<std::string> MemEnv::Paths() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::string> out;
  for (const auto& [path, node] : nodes_) {
    if (path != "/") out.push_back(path);
  }
  return out;
}

// Regular files whose canonical path starts with prefix as plain text, so "/a" also matches
// "/ab/x". Each path is read under its own lock, so concurrent changes can land between reads.
std::map<std::string, std::string> MemEnv::FilesUnder(std::string_view prefix) const {
  std::map<std::string, std::string> out;
  for (const std::string& p : Paths()) {
    std::optional<std::string> c = Contents(p);
    if (c && p.starts_with(prefix)) out[p] = *c;
  }
  return out;
}

void MemEnv::SetEnv(const std::string& name, std::string value) {
  std::lock_guard<std::mutex> lock(mu_);
  env_[name] = std::move(value);
}

void MemEnv::UnsetEnv(const std::string& name) {
  std::lock_guard<std::mutex> lock(mu_);
  env_.erase(name);
}

void MemEnv::SetProcessRunning(pid_t pid, bool running) {
  std::lock_guard<std::mutex> lock(mu_);
  if (running) {
    running_.insert(pid);
  } else {
    running_.erase(pid);
  }
}

void MemEnv::SetPackage(std::string full_name) {
  std::lock_guard<std::mutex> lock(mu_);
  package_ = std::move(full_name);
}

void MemEnv::AnswerRelaunch(base::Result<int> answer) {
  std::lock_guard<std::mutex> lock(mu_);
  relaunch_answer_ = std::move(answer);
}

std::vector<MemEnv::Relaunch> MemEnv::Relaunches() const {
  std::lock_guard<std::mutex> lock(mu_);
  return relaunches_;
}

void MemEnv::SetExecutablePath(std::string path) {
  std::lock_guard<std::mutex> lock(mu_);
  executable_ = std::move(path);
}

void MemEnv::SetWorkingDir(std::string path) {
  std::lock_guard<std::mutex> lock(mu_);
  working_dir_ = std::move(path);
}

void MemEnv::SetStdinInteractive(bool v) {
  std::lock_guard<std::mutex> lock(mu_);
  stdin_interactive_ = v;
}

void MemEnv::SetStdoutTerminal(bool v) {
  std::lock_guard<std::mutex> lock(mu_);
  stdout_terminal_ = v;
}

void MemEnv::SetTerminalInput(std::string typed) {
  std::lock_guard<std::mutex> lock(mu_);
  terminal_input_ = std::move(typed);
}

void MemEnv::SetStyledOutputRefused(bool v) {
  std::lock_guard<std::mutex> lock(mu_);
  styled_output_refused_ = v;
}

int MemEnv::StyledOutputStarts() const {
  std::lock_guard<std::mutex> lock(mu_);
  return styled_output_starts_;
}

// The counter is atomic and read without mu_.
int MemEnv::LiveStyledOutputs() const { return live_styled_outputs_->load(); }

void MemEnv::SetProcessId(pid_t pid) {
  std::lock_guard<std::mutex> lock(mu_);
  process_id_ = pid;
}

void MemEnv::SetStandardInput(std::string data) {
  std::lock_guard<std::mutex> lock(mu_);
  stdin_data_ = std::move(data);
}

std::string MemEnv::StandardOutputText() const {
  std::lock_guard<std::mutex> lock(mu_);
  return stdout_text_;
}

// Runs the callback installed by the live StopWatch, under stop_mu_; returns false when none is
// installed.
bool MemEnv::RequestStop() {
  std::lock_guard<std::mutex> lock(stop_mu_);
  if (!on_stop_) return false;
  on_stop_();
  return true;
}

// A final symlink is not followed, so it is refused as not a regular file. opened_path gets the
// canonical path, only on success.
base::Result<std::string> MemEnv::ReadFileBounded(const std::string& path, size_t limit,
                                                  std::string* opened_path) {
  std::lock_guard<std::mutex> lock(mu_);
  Resolved r = Resolve(path, false);
  if (r.err != 0) return ErrnoError("open " + path, r.err);
  if (r.node == nullptr) return ErrnoError("open " + path, ENOENT);
  if (r.node->type != FileType::kRegular) return NotRegularFileError(path);
  // A file of exactly limit bytes is still read; one more byte fails.
  if (r.node->data.size() > limit) return FileTooLargeError(path, limit);
  if (opened_path != nullptr) *opened_path = r.path;
  return r.node->data;
}

namespace {

// size is the byte length of data: a file's contents, a link's target, 0 for a folder. Hard links
// share one Inode and so report one inode number.
FileInfo InfoOf(const MemEnv::Inode& node) {
  FileInfo info;
  info.type = node.type;
  info.size = node.data.size();
  info.mode = node.mode;
  info.modified = node.modified;
  // A node's address names it for as long as it exists.
  info.inode = reinterpret_cast<uintptr_t>(&node);
  // Nothing tracks status changes apart from content changes, so the change time is the
  // modification time.
  info.changed = node.modified;
  return info;
}

}  // namespace

// Lstat describes a final symlink itself; Stat below follows it. Both turn a missing entry into
// ENOENT.
base::Result<FileInfo> MemEnv::Lstat(const std::string& path) {
  std::lock_guard<std::mutex> lock(mu_);
  Resolved r = Resolve(path, false);
  if (r.err == 0 && r.node == nullptr) r.err = ENOENT;
  if (r.err != 0) return ErrnoError("lstat " + path, r.err);
  return InfoOf(*r.node);
}

base::Result<FileInfo> MemEnv::Stat(const std::string& path) {
  std::lock_guard<std::mutex> lock(mu_);
  Resolved r = Resolve(path, true);
  if (r.err == 0 && r.node == nullptr) r.err = ENOENT;
  if (r.err != 0) return ErrnoError("stat " + path, r.err);
  return InfoOf(*r.node);
}

// Follows links to the folder, then lists direct children by scanning the keys that start with its
// canonical path and a slash. Neither "." nor ".." is listed.
base::Result<std::vector<DirEntry>> MemEnv::ReadDir(const std::string& path) {
  std::lock_guard<std::mutex> lock(mu_);
  Resolved r = Resolve(path, true);
  if (r.err == 0 && r.node == nullptr) r.err = ENOENT;
  if (r.err == 0 && r.node->type != FileType::kDirectory) r.err = ENOTDIR;
  if (r.err != 0) return ErrnoError("open " + path, r.err);
  const std::string prefix = r.path == "/" ? "/" : r.path + "/";
  std::vector<DirEntry> entries;
  for (auto it = nodes_.upper_bound(prefix);
       it != nodes_.end() && it->first.compare(0, prefix.size(), prefix) == 0; ++it) {
    std::string name = it->first.substr(prefix.size());
    // Deeper descendants share the prefix too and are skipped.
    if (name.find('/') != std::string::npos) continue;
    entries.push_back({std::move(name), it->second->type});
  }
  std::sort(entries.begin(), entries.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return entries;
}

// Follows every link and needs the final entry to exist; the result has no ".", ".." or repeated
// slashes.
base::Result<std::string> MemEnv::RealPath(const std::string& path) {
  std::lock_guard<std::mutex> lock(mu_);
  Resolved r = Resolve(path, true);
  if (r.err == 0 && r.node == nullptr) r.err = ENOENT;
  if (r.err != 0) return ErrnoError("realpath " + path, r.err);
  return r.path;
}

// Makes an empty regular file, refusing any existing entry. The file does not announce its arrival
// until it is closed.
base::Result<std::unique_ptr<WritableFile>> MemEnv::CreateExclusive(const std::string& path,
                                                                    mode_t mode) {
  std::lock_guard<std::mutex> lock(mu_);
  Resolved r = Resolve(path, false);
  // The final link is not followed, so even a dangling symlink at path counts as existing.
  if (r.err == 0 && r.node != nullptr) r.err = EEXIST;
  if (r.err != 0) return ErrnoError("open " + path, r.err);
  auto node = std::make_shared<Inode>();
  node->mode = mode & 07777;
  node->modified = clock_.Now();
  nodes_[r.path] = node;
  // The File keeps the path as given for its messages and the canonical path to check on Close
  // that it is still there.
  return std::unique_ptr<WritableFile>(new File(*this, path, r.path, std::move(node)));
}

// Follows links, so a link's target gets the new mode.
base::Status MemEnv::Chmod(const std::string& path, mode_t mode) {
  std::lock_guard<std::mutex> lock(mu_);
  Resolved r = Resolve(path, true);
  if (r.err == 0 && r.node == nullptr) r.err = ENOENT;
  if (r.err != 0) return ErrnoError("chmod " + path, r.err);
  r.node->mode = mode & 07777;
  return base::Ok();
}

// Neither end follows its final link, so a link is renamed itself. Checks come in order: source
// exists, same entry, root, into itself, then type and emptiness against an existing target, which
// is replaced.
base::Status MemEnv::Rename(const std::string& from, const std::string& to) {
  std::lock_guard<std::mutex> lock(mu_);
  const std::string what = "rename " + from + " " + to;
  Resolved src = Resolve(from, false);
  if (src.err == 0 && src.node == nullptr) src.err = ENOENT;
  if (src.err != 0) return ErrnoError(what, src.err);
  Resolved dst = Resolve(to, false);
  if (dst.err != 0) return ErrnoError(what, dst.err);
  // Renaming an entry onto itself succeeds and changes nothing.
  if (src.path == dst.path) return base::Ok();
  if (src.path == "/" || dst.path == "/") return ErrnoError(what, EBUSY);
  const bool src_dir = src.node->type == FileType::kDirectory;
  // "/a" onto "/a/b" would put a folder inside itself; the trailing slash keeps "/ab" from
  // counting as under "/a".
  if (src_dir && dst.path.compare(0, src.path.size() + 1, src.path + "/") == 0) {
    return ErrnoError(what, EINVAL);  // into its own subtree
  }
  // As rename(2): a folder replaces only an empty folder and a file only a non-folder.
  if (dst.node != nullptr) {
    const bool dst_dir = dst.node->type == FileType::kDirectory;
    if (src_dir && !dst_dir) return ErrnoError(what, ENOTDIR);
    if (!src_dir && dst_dir) return ErrnoError(what, EISDIR);
    if (dst_dir && HasChildren(dst.path)) return ErrnoError(what, ENOTEMPTY);
  }
  // Move the entry and, for a folder, everything under it.
  std::vector<std::pair<std::string, std::shared_ptr<Inode>>> moved;
  const std::string prefix = src.path + "/";
  // Starts at the source key. Keys such as "/a.b" sort between "/a" and "/a/", since '.' is below
  // '/', and are stepped over; the first key past that range that is not under "/a/" ends the
  // scan.
  for (auto it = nodes_.lower_bound(src.path); it != nodes_.end();) {
    if (it->first != src.path && it->first.compare(0, prefix.size(), prefix) != 0) {
      if (it->first > prefix) break;
      ++it;
      continue;
    }
    moved.emplace_back(dst.path + it->first.substr(src.path.size()), it->second);
    it = nodes_.erase(it);
  }
  // Entries are reinserted only after all are erased, so the new keys cannot show up in the scan
  // or collide with keys still to be moved.
  for (auto& [path, node] : moved) nodes_[path] = std::move(node);
  // Watches on the old path and below see a removal; only the new path itself is announced as
  // arrived, not the entries moved under it.
  NotifyRemoved(src.path);
  NotifyArrived(dst.path);
  return base::Ok();
}

// Makes a hard link by storing the same Inode under a second key, so data, mode, time and lock are
// shared. A final symlink at from is linked itself. Folders are refused with EPERM, and no arrival
// is announced.
base::Status MemEnv::Link(const std::string& from, const std::string& to) {
  std::lock_guard<std::mutex> lock(mu_);
  const std::string what = "link " + from + " " + to;
  Resolved src = Resolve(from, false);
  if (src.err == 0 && src.node == nullptr) src.err = ENOENT;
  if (src.err != 0) return ErrnoError(what, src.err);
  if (src.node->type == FileType::kDirectory) return ErrnoError(what, EPERM);
  Resolved dst = Resolve(to, false);
  if (dst.err == 0 && dst.node != nullptr) dst.err = EEXIST;
  if (dst.err != 0) return ErrnoError(what, dst.err);
  nodes_[dst.path] = src.node;
  return base::Ok();
}

// Only checks that dir resolves to a folder; nothing needs flushing in memory.
base::Status MemEnv::SyncDir(const std::string& dir) {
  std::lock_guard<std::mutex> lock(mu_);
  Resolved r = Resolve(dir, true);
  if (r.err == 0 && r.node == nullptr) r.err = ENOENT;
  if (r.err == 0 && r.node->type != FileType::kDirectory) r.err = ENOTDIR;
  if (r.err != 0) return ErrnoError("open " + dir, r.err);
  return base::Ok();
}

// Removes only the key at the canonical path, so a symlink goes rather than its target, and open
// Files, Locks or other hard links keep the Inode.
base::Status MemEnv::RemoveFile(const std::string& path) {
  std::lock_guard<std::mutex> lock(mu_);
  Resolved r = Resolve(path, false);
  if (r.err == 0 && r.node == nullptr) r.err = ENOENT;
  if (r.err == 0 && r.node->type == FileType::kDirectory) r.err = EISDIR;
  if (r.err != 0) return ErrnoError("unlink " + path, r.err);
  nodes_.erase(r.path);
  NotifyRemoved(r.path);
  return base::Ok();
}

// Refuses in order a missing entry, a non-folder, the root and a folder with entries.
base::Status MemEnv::RemoveDir(const std::string& path) {
  std::lock_guard<std::mutex> lock(mu_);
  Resolved r = Resolve(path, false);
  if (r.err == 0 && r.node == nullptr) r.err = ENOENT;
  if (r.err == 0 && r.node->type != FileType::kDirectory) r.err = ENOTDIR;
  if (r.err == 0 && r.path == "/") r.err = EBUSY;
  if (r.err == 0 && HasChildren(r.path)) r.err = ENOTEMPTY;
  if (r.err != 0) return ErrnoError("rmdir " + path, r.err);
  nodes_.erase(r.path);
  NotifyRemoved(r.path);
  return base::Ok();
}

// The parent must already exist, else Resolve reports ENOENT. No notification is sent.
base::Status MemEnv::MakeDir(const std::string& path, mode_t mode) {
  std::lock_guard<std::mutex> lock(mu_);
  Resolved r = Resolve(path, false);
  if (r.err == 0 && r.node != nullptr) r.err = EEXIST;
  if (r.err != 0) return ErrnoError("mkdir " + path, r.err);
  auto node = std::make_shared<Inode>();
  node->type = FileType::kDirectory;
  node->mode = mode & 07777;
  node->modified = clock_.Now();
  nodes_[r.path] = std::move(node);
  return base::Ok();
}

// When expected is given, the folder must still match it in device, inode and modification time or
// the call fails with ESTALE and changes nothing. Returns the folder's new info.
base::Result<FileInfo> MemEnv::SetDirTime(const std::string& path, base::TimePoint modified,
                                          const FileInfo* expected) {
  std::lock_guard<std::mutex> lock(mu_);
  Resolved r = Resolve(path, false);
  if (r.err == 0 && r.node == nullptr) r.err = ENOENT;
  // A link too, as O_DIRECTORY | O_NOFOLLOW refuses it.
  if (r.err == 0 && r.node->type != FileType::kDirectory) r.err = ENOTDIR;
  if (r.err != 0) return ErrnoError("open " + path, r.err);
  if (expected != nullptr) {
    const FileInfo now = InfoOf(*r.node);
    if (now.device != expected->device || now.inode != expected->inode ||
        now.modified != expected->modified) {
      return ErrnoError("futimens " + path, ESTALE);
    }
  }
  r.node->modified = modified;
  return InfoOf(*r.node);
}

// The path is resolved without following a final link; the watch fires when that entry, or a
// folder above it, is removed or renamed away.
base::Result<std::unique_ptr<EntryWatch>> MemEnv::WatchRemoval(const std::string& path) {
  std::lock_guard<std::mutex> lock(mu_);
  Resolved r = Resolve(path, false);
  std::string dir = std::filesystem::path(path).parent_path().string();
  if (dir.empty()) dir = ".";
  if (r.err == 0 && r.path == "/") r.err = EINVAL;
  if (r.err != 0) return ErrnoError("inotify_add_watch " + dir, r.err);
  auto w = std::make_shared<Watched>();
  w->path = r.path;
  watches_.insert(w);
  return std::unique_ptr<EntryWatch>(new Watch(*this, watches_, std::move(w)));
}

// The watcher holds only a reference to the env, so the env must outlive it and its watches.
base::Result<std::unique_ptr<ArrivalWatcher>> MemEnv::WatchArrivals() {
  return std::unique_ptr<ArrivalWatcher>(new Arrivals(*this));
}

// With create the file must not exist and is made with mode 0600; without it the file must exist.
// The lock is per Inode, so a second lock through any path, hard links included, fails with
// EWOULDBLOCK until the first Lock is destroyed.
base::Result<std::unique_ptr<FileLock>> MemEnv::LockFile(const std::string& path, bool create) {
  std::lock_guard<std::mutex> lock(mu_);
  Resolved r = Resolve(path, false);
  if (r.err == 0 && create && r.node != nullptr) r.err = EEXIST;
  if (r.err == 0 && !create && r.node == nullptr) r.err = ENOENT;
  if (r.err != 0) return ErrnoError("open " + path, r.err);
  if (create) {
    r.node = std::make_shared<Inode>();
    r.node->mode = 0600;
    r.node->modified = clock_.Now();
    nodes_[r.path] = r.node;
  }
  // Only reachable without create, since a created node is always regular.
  if (r.node->type != FileType::kRegular) return NotRegularFileError(path);
  if (r.node->locked) return ErrnoError("flock " + path, EWOULDBLOCK);
  r.node->locked = true;
  return std::unique_ptr<FileLock>(new Lock(*this, path, std::move(r.node)));
}

// Callers hold mu_. Removal watches on the path or below it fire, as do arrival watches whose
// folder is the path or below it.
void MemEnv::NotifyRemoved(const std::string& canonical) {
  const std::string prefix = canonical + "/";
  for (const std::shared_ptr<Watched>& w : watches_) {
    if (w->path != canonical && w->path.compare(0, prefix.size(), prefix) != 0) continue;
    std::lock_guard<std::mutex> lock(w->mu);
    w->changed = true;
    w->cv.notify_all();
  }
  // A folder gone takes its arrivals out of sight.
  for (const std::shared_ptr<Watched>& a : awaited_) {
    if (a->folder != canonical && a->folder.compare(0, prefix.size(), prefix) != 0) continue;
    std::lock_guard<std::mutex> lock(a->mu);
    a->changed = true;
    a->cv.notify_all();
  }
}

// Callers hold mu_. Only arrival watches on exactly this canonical path fire.
void MemEnv::NotifyArrived(const std::string& canonical) {
  for (const std::shared_ptr<Watched>& a : awaited_) {
    if (a->path != canonical) continue;
    std::lock_guard<std::mutex> lock(a->mu);
    a->changed = true;
    a->cv.notify_all();
  }
}

base::TimePoint MemEnv::Now() { return clock_.Now(); }

std::chrono::steady_clock::time_point MemEnv::MonotonicNow() { return clock_.MonotonicNow(); }

// Advances the fake clock instead of blocking, so code that sleeps runs at once; zero and negative
// durations leave the clock alone.
void MemEnv::SleepFor(std::chrono::nanoseconds d) {
  if (d > std::chrono::nanoseconds::zero()) clock_.Advance(d);
}

// Commands go to the env's FakeRunner, so its queued answers, handlers and call log apply.
base::Result<CommandResult> MemEnv::Run(const Command& command) { return runner_.Run(command); }

namespace {

// A started process with nothing to release; Release always succeeds.
class FakeDetached final : public DetachedProcess {
 public:
  explicit FakeDetached(pid_t pid) : DetachedProcess(pid) {}
  base::Status Release() override { return base::Ok(); }
};

}  // namespace

// An empty TMPDIR counts as unset and gives "/tmp".
base::Result<std::string> MemEnv::TempDir() {
  std::optional<std::string> tmp = Getenv("TMPDIR");
  if (tmp.has_value() && !tmp->empty()) return *tmp;
  return std::string("/tmp");
}

// Checks that program is a regular file and working_dir a folder, both with links followed, then
// records the start. A Stat error keeps its errno, with ENOENT when none can be read from it.
base::Result<std::unique_ptr<DetachedProcess>> MemEnv::StartDetached(
    const std::string& program, const std::vector<std::string>& args,
    const std::string& working_dir) {
  const std::string what = "start " + program;
  base::Result<FileInfo> exe = Stat(program);
  if (!exe.ok()) return ErrnoError(what, ErrnoOf(exe.error()).value_or(ENOENT));
  if (exe->type != FileType::kRegular) return ErrnoError(what, EACCES);
  base::Result<FileInfo> dir = Stat(working_dir);
  if (!dir.ok()) return ErrnoError(what, ErrnoOf(dir.error()).value_or(ENOENT));
  if (dir->type != FileType::kDirectory) return ErrnoError(what, ENOTDIR);
  // Taken only here, as Stat locks mu_ itself.
  std::lock_guard<std::mutex> lock(mu_);
  detached_.push_back(DetachedStart{program, args, working_dir});
  return std::unique_ptr<DetachedProcess>(
      std::make_unique<FakeDetached>(static_cast<pid_t>(100000 + detached_.size() - 1)));
}

// Only records the path; nothing is removed.
base::Status MemEnv::RemoveAtRestart(const std::string& path) {
  std::lock_guard<std::mutex> lock(mu_);
  removals_at_restart_.push_back(path);
  return base::Ok();
}

std::vector<MemEnv::DetachedStart> MemEnv::DetachedStarts() const {
  std::lock_guard<std::mutex> lock(mu_);
  return detached_;
}

std::vector<std::string> MemEnv::RemovalsAtRestart() const {
  std::lock_guard<std::mutex> lock(mu_);
  return removals_at_restart_;
}

// A pid not marked running has already exited. A running one never exits by itself: the call
// advances the fake clock by the whole timeout and reports false.
base::Result<bool> MemEnv::WaitForProcessExit(pid_t pid, std::chrono::nanoseconds timeout) {
  bool running;
  {
    std::lock_guard<std::mutex> lock(mu_);
    running = running_.count(pid) > 0;
  }
  if (!running) return true;
  SleepFor(timeout);
  return false;
}

pid_t MemEnv::ProcessId() {
  std::lock_guard<std::mutex> lock(mu_);
  return process_id_;
}

// Reads a copy of the standard input text taken at open time; each open starts again at its
// beginning.
class MemEnv::Input final : public StandardInput {
 public:
  explicit Input(std::string data) : data_(std::move(data)) {}

  base::Result<size_t> Read(char* buffer, size_t size) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return base::Error("read /dev/stdin: file already closed");
    // Once all data has been read, every further Read returns the EOF error rather than 0.
    if (at_ == data_.size()) return base::EOFError();
    const size_t n = std::min(size, data_.size() - at_);
    data_.copy(buffer, n, at_);
    at_ += n;
    return n;
  }

  base::Status Close() override {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    return base::Ok();
  }

 private:
  std::mutex mu_;
  const std::string data_;
  size_t at_ = 0;
  bool closed_ = false;
};

// Every write is appended to the env's captured standard output text.
class MemEnv::Output final : public StandardOutput {
 public:
  explicit Output(MemEnv& env) : env_(env) {}

  base::Status Write(std::string_view data) override {
    std::lock_guard<std::mutex> lock(env_.mu_);
    env_.stdout_text_.append(data);
    return base::Ok();
  }

 private:
  MemEnv& env_;
};

// Installs on_stop_ for RequestStop. Only one callback is held: constructing another replaces it,
// and destroying any StopWatch clears whatever is installed.
class MemEnv::StopWatch final : public StopRequestWatch {
 public:
  StopWatch(MemEnv& env, std::function<void()> on_stop) : env_(env) {
    std::lock_guard<std::mutex> lock(env_.stop_mu_);
    env_.on_stop_ = std::move(on_stop);
  }
  ~StopWatch() override {
    std::lock_guard<std::mutex> lock(env_.stop_mu_);
    env_.on_stop_ = nullptr;
  }

 private:
  MemEnv& env_;
};

base::Result<std::unique_ptr<StandardInput>> MemEnv::OpenStandardInput() {
  std::lock_guard<std::mutex> lock(mu_);
  return std::unique_ptr<StandardInput>(new Input(stdin_data_));
}

base::Result<std::unique_ptr<StandardOutput>> MemEnv::OpenStandardOutput() {
  return std::unique_ptr<StandardOutput>(new Output(*this));
}

base::Result<std::unique_ptr<StopRequestWatch>> MemEnv::WatchStopRequests(
    std::function<void()> on_stop) {
  return std::unique_ptr<StopRequestWatch>(new StopWatch(*this, std::move(on_stop)));
}

std::optional<std::string> MemEnv::Getenv(std::string_view name) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = env_.find(name);
  if (it == env_.end()) return std::nullopt;
  return it->second;
}

// An empty HOME counts as undefined.
base::Result<std::string> MemEnv::HomeDir() {
  std::optional<std::string> home = Getenv("HOME");
  if (home && !home->empty()) return *home;
  return base::Error("$HOME is not defined");
}

base::Result<std::string> MemEnv::ExecutablePath() {
  std::lock_guard<std::mutex> lock(mu_);
  return executable_;
}

base::Result<std::string> MemEnv::WorkingDir() {
  std::lock_guard<std::mutex> lock(mu_);
  return working_dir_;
}

bool MemEnv::StdinIsInteractive() {
  std::lock_guard<std::mutex> lock(mu_);
  return stdin_interactive_;
}

bool MemEnv::StdoutIsTerminal() {
  std::lock_guard<std::mutex> lock(mu_);
  return stdout_terminal_;
}

std::string MemEnv::CurrentPackageFullName() {
  std::lock_guard<std::mutex> lock(mu_);
  return package_;
}

// One "name=value" string per variable, in env_'s order.
std::vector<std::string> MemEnv::EnvironmentEntries() {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::string> out;
  for (const auto& [name, value] : env_) out.push_back(name + "=" + value);
  return out;
}

// Records each relaunch with its arguments and environment and returns the same configured answer
// every time.
base::Result<int> MemEnv::RunOutsidePackage(const std::string& program,
                                            const std::vector<std::string>& args,
                                            const std::u16string& environment) {
  std::lock_guard<std::mutex> lock(mu_);
  relaunches_.push_back({program, args, environment});
  return relaunch_answer_;
}

// Refused, with nullptr, when standard output is not a terminal or refusal is set. Starts are
// counted at once; the live count rises for each Hold and falls when it is destroyed.
std::unique_ptr<StyledOutput> MemEnv::StartStyledOutput() {
  class Hold final : public StyledOutput {
   public:
    // Shares the counter with the env, so a Hold that outlives the env still updates a valid
    // counter.
    explicit Hold(std::shared_ptr<std::atomic<int>> live) : live_(std::move(live)) { ++*live_; }
    ~Hold() override { --*live_; }

   private:
    std::shared_ptr<std::atomic<int>> live_;
  };
  std::lock_guard<std::mutex> lock(mu_);
  if (!stdout_terminal_ || styled_output_refused_) return nullptr;
  ++styled_output_starts_;
  return std::make_unique<Hold>(live_styled_outputs_);
}

// Hands out the typed text in order and consumes it; once it is used up each read returns 0 rather
// than an error.
base::Result<size_t> MemEnv::ReadTerminal(char* buffer, size_t size) {
  std::lock_guard<std::mutex> lock(mu_);
  const size_t n = std::min(size, terminal_input_.size());
  std::copy_n(terminal_input_.data(), n, buffer);
  terminal_input_.erase(0, n);
  return n;
}

// ---------------------------------------------------------------------------
// ForwardingEnv.

base::Result<std::string> ForwardingEnv::ReadFileBounded(const std::string& path, size_t limit,
                                                         std::string* opened_path) {
  // Each ForwardingEnv method passes its call unchanged to target_; ErrorEnv calls these base
  // versions after its own fault checks.
  return target_.ReadFileBounded(path, limit, opened_path);
}
base::Result<FileInfo> ForwardingEnv::Lstat(const std::string& path) { return target_.Lstat(path); }
base::Result<FileInfo> ForwardingEnv::Stat(const std::string& path) { return target_.Stat(path); }
base::Result<std::vector<DirEntry>> ForwardingEnv::ReadDir(const std::string& path) {
  return target_.ReadDir(path);
}
base::Result<std::string> ForwardingEnv::RealPath(const std::string& path) {
  return target_.RealPath(path);
}
base::Result<std::unique_ptr<WritableFile>> ForwardingEnv::CreateExclusive(const std::string& path,
                                                                           mode_t mode) {
  return target_.CreateExclusive(path, mode);
}
base::Status ForwardingEnv::Chmod(const std::string& path, mode_t mode) {
  return target_.Chmod(path, mode);
}
base::Status ForwardingEnv::Rename(const std::string& from, const std::string& to) {
  return target_.Rename(from, to);
}
base::Status ForwardingEnv::Link(const std::string& from, const std::string& to) {
  return target_.Link(from, to);
}
base::Status ForwardingEnv::SyncDir(const std::string& dir) { return target_.SyncDir(dir); }
base::Status ForwardingEnv::RemoveFile(const std::string& path) { return target_.RemoveFile(path); }
base::Status ForwardingEnv::RemoveDir(const std::string& path) { return target_.RemoveDir(path); }
base::Status ForwardingEnv::MakeDir(const std::string& path, mode_t mode) {
  return target_.MakeDir(path, mode);
}
base::Result<FileInfo> ForwardingEnv::SetDirTime(const std::string& path, base::TimePoint modified,
                                                 const FileInfo* expected) {
  return target_.SetDirTime(path, modified, expected);
}
base::Result<std::unique_ptr<EntryWatch>> ForwardingEnv::WatchRemoval(const std::string& path) {
  return target_.WatchRemoval(path);
}
base::Result<std::unique_ptr<ArrivalWatcher>> ForwardingEnv::WatchArrivals() {
  return target_.WatchArrivals();
}
base::Result<std::unique_ptr<FileLock>> ForwardingEnv::LockFile(const std::string& path,
                                                                bool create) {
  return target_.LockFile(path, create);
}

base::TimePoint ForwardingEnv::Now() { return target_.Now(); }
std::chrono::steady_clock::time_point ForwardingEnv::MonotonicNow() {
  return target_.MonotonicNow();
}
void ForwardingEnv::SleepFor(std::chrono::nanoseconds d) { target_.SleepFor(d); }
base::Result<CommandResult> ForwardingEnv::Run(const Command& command) {
  return target_.Run(command);
}
base::Result<bool> ForwardingEnv::WaitForProcessExit(pid_t pid, std::chrono::nanoseconds timeout) {
  return target_.WaitForProcessExit(pid, timeout);
}
pid_t ForwardingEnv::ProcessId() { return target_.ProcessId(); }
base::Result<std::unique_ptr<StandardInput>> ForwardingEnv::OpenStandardInput() {
  return target_.OpenStandardInput();
}
base::Result<std::unique_ptr<StandardOutput>> ForwardingEnv::OpenStandardOutput() {
  return target_.OpenStandardOutput();
}
base::Result<std::unique_ptr<StopRequestWatch>> ForwardingEnv::WatchStopRequests(
    std::function<void()> on_stop) {
  return target_.WatchStopRequests(std::move(on_stop));
}
base::Result<std::string> ForwardingEnv::TempDir() { return target_.TempDir(); }
base::Result<std::unique_ptr<DetachedProcess>> ForwardingEnv::StartDetached(
    const std::string& program, const std::vector<std::string>& args,
    const std::string& working_dir) {
  return target_.StartDetached(program, args, working_dir);
}
base::Status ForwardingEnv::RemoveAtRestart(const std::string& path) {
  return target_.RemoveAtRestart(path);
}
std::optional<std::string> ForwardingEnv::Getenv(std::string_view name) {
  return target_.Getenv(name);
}
base::Result<std::string> ForwardingEnv::HomeDir() { return target_.HomeDir(); }
base::Result<std::string> ForwardingEnv::ExecutablePath() { return target_.ExecutablePath(); }
base::Result<std::string> ForwardingEnv::WorkingDir() { return target_.WorkingDir(); }
bool ForwardingEnv::StdinIsInteractive() { return target_.StdinIsInteractive(); }
bool ForwardingEnv::StdoutIsTerminal() { return target_.StdoutIsTerminal(); }
std::string ForwardingEnv::CurrentPackageFullName() { return target_.CurrentPackageFullName(); }
std::vector<std::string> ForwardingEnv::EnvironmentEntries() {
  return target_.EnvironmentEntries();
}
base::Result<int> ForwardingEnv::RunOutsidePackage(const std::string& program,
                                                   const std::vector<std::string>& args,
                                                   const std::u16string& environment) {
  return target_.RunOutsidePackage(program, args, environment);
}

std::unique_ptr<StyledOutput> ForwardingEnv::StartStyledOutput() {
  return target_.StartStyledOutput();
}
base::Result<size_t> ForwardingEnv::ReadTerminal(char* buffer, size_t size) {
  return target_.ReadTerminal(buffer, size);
}

// ---------------------------------------------------------------------------
// ErrorEnv.

namespace {

// A file whose writes, flushes and close consult the ErrorEnv first.
class ErrorFile final : public WritableFile {
 public:
  // Takes its path from the wrapped file. A fault on Append or Sync returns before the wrapped
  // file sees the call.
  ErrorFile(ErrorEnv& env, std::unique_ptr<WritableFile> file)
      : WritableFile(file->path()), env_(env), file_(std::move(file)) {}

  base::Status Append(std::string_view data) override {
    if (std::optional<int> e = env_.Next(Op::kWrite)) return ErrnoError("write " + path(), *e);
    return file_->Append(data);
  }
  base::Status Sync() override {
    if (std::optional<int> e = env_.Next(Op::kSync)) return ErrnoError("sync " + path(), *e);
    return file_->Sync();
  }
  base::Status Close() override {
    if (std::optional<int> e = env_.Next(Op::kClose)) {
      // As close(2): the descriptor is gone even when it reports an error.
      (void)file_->Close();
      return ErrnoError("close " + path(), *e);
    }
    return file_->Close();
  }

 private:
  ErrorEnv& env_;
  std::unique_ptr<WritableFile> file_;
};

}  // namespace

// Adds a fault for op: the nth call, counting from 1, fails with errnum, and with sticky every
// later call fails too. Several faults for one op are kept side by side.
void ErrorEnv::Fail(Op op, int nth, int errnum, bool sticky) {
  std::lock_guard<std::mutex> lock(mu_);
  faults_.emplace(op, Fault{nth, errnum, sticky});
}

// Counts every call of op since the last Reset, including failed ones.
int ErrorEnv::Count(Op op) const {
  std::lock_guard<std::mutex> lock(mu_);
  return counts_[static_cast<size_t>(op)];
}

// Clears both counts and faults, so numbering restarts at 1.
void ErrorEnv::Reset() {
  std::lock_guard<std::mutex> lock(mu_);
  counts_.fill(0);
  faults_.clear();
}

// Counts the call first, then checks the faults for op in their stored order and returns the first
// errnum that matches.
std::optional<int> ErrorEnv::Next(Op op) {
  std::lock_guard<std::mutex> lock(mu_);
  const int n = ++counts_[static_cast<size_t>(op)];
  auto [begin, end] = faults_.equal_range(op);
  for (auto it = begin; it != end; ++it) {
    // With Fail(kWrite, 2, e, false) writes 1 and 3 pass and write 2 fails; with sticky set,
    // writes 2, 3 and on all fail.
    if (n == it->second.nth || (it->second.sticky && n > it->second.nth)) return it->second.errnum;
  }
  return std::nullopt;
}

// One call counts as an open and, only when the read itself succeeds, as a read; a read fault
// drops the data already read.
base::Result<std::string> ErrorEnv::ReadFileBounded(const std::string& path, size_t limit,
                                                    std::string* opened_path) {
  if (std::optional<int> e = Next(Op::kOpen)) return ErrnoError("open " + path, *e);
  base::Result<std::string> data = ForwardingEnv::ReadFileBounded(path, limit, opened_path);
  if (!data.ok()) return data;
  if (std::optional<int> e = Next(Op::kRead)) return ErrnoError("read " + path, *e);
  return data;
}

// Lstat and Stat share the kStat count.
base::Result<FileInfo> ErrorEnv::Lstat(const std::string& path) {
  if (std::optional<int> e = Next(Op::kStat)) return ErrnoError("lstat " + path, *e);
  return ForwardingEnv::Lstat(path);
}

base::Result<FileInfo> ErrorEnv::Stat(const std::string& path) {
  if (std::optional<int> e = Next(Op::kStat)) return ErrnoError("stat " + path, *e);
  return ForwardingEnv::Stat(path);
}

base::Result<std::vector<DirEntry>> ErrorEnv::ReadDir(const std::string& path) {
  if (std::optional<int> e = Next(Op::kReadDir)) return ErrnoError("readdirent " + path, *e);
  return ForwardingEnv::ReadDir(path);
}

base::Result<std::string> ErrorEnv::RealPath(const std::string& path) {
  if (std::optional<int> e = Next(Op::kRealPath)) return ErrnoError("realpath " + path, *e);
  return ForwardingEnv::RealPath(path);
}

base::Result<std::unique_ptr<WritableFile>> ErrorEnv::CreateExclusive(const std::string& path,
                                                                      mode_t mode) {
  // An open fault comes before the file is made, so nothing is created; a file that is made is
  // wrapped so its writes, syncs and close are counted too.
  if (std::optional<int> e = Next(Op::kOpen)) return ErrnoError("open " + path, *e);
  base::Result<std::unique_ptr<WritableFile>> file = ForwardingEnv::CreateExclusive(path, mode);
  if (!file.ok()) return file;
  return std::unique_ptr<WritableFile>(new ErrorFile(*this, std::move(file).value()));
}

base::Status ErrorEnv::Chmod(const std::string& path, mode_t mode) {
  if (std::optional<int> e = Next(Op::kChmod)) return ErrnoError("chmod " + path, *e);
  return ForwardingEnv::Chmod(path, mode);
}

base::Status ErrorEnv::Rename(const std::string& from, const std::string& to) {
  if (std::optional<int> e = Next(Op::kRename)) return ErrnoError("rename " + from + " " + to, *e);
  return ForwardingEnv::Rename(from, to);
}

base::Status ErrorEnv::Link(const std::string& from, const std::string& to) {
  if (std::optional<int> e = Next(Op::kLink)) return ErrnoError("link " + from + " " + to, *e);
  return ForwardingEnv::Link(from, to);
}

// Shares the kSync count with file Sync calls.
base::Status ErrorEnv::SyncDir(const std::string& dir) {
  if (std::optional<int> e = Next(Op::kSync)) return ErrnoError("sync " + dir, *e);
  return ForwardingEnv::SyncDir(dir);
}

base::Status ErrorEnv::RemoveFile(const std::string& path) {
  if (std::optional<int> e = Next(Op::kUnlink)) return ErrnoError("unlink " + path, *e);
  return ForwardingEnv::RemoveFile(path);
}

base::Status ErrorEnv::RemoveDir(const std::string& path) {
  if (std::optional<int> e = Next(Op::kRmdir)) return ErrnoError("rmdir " + path, *e);
  return ForwardingEnv::RemoveDir(path);
}

base::Status ErrorEnv::MakeDir(const std::string& path, mode_t mode) {
  if (std::optional<int> e = Next(Op::kMkdir)) return ErrnoError("mkdir " + path, *e);
  return ForwardingEnv::MakeDir(path, mode);
}

base::Result<FileInfo> ErrorEnv::SetDirTime(const std::string& path, base::TimePoint modified,
                                            const FileInfo* expected) {
  if (std::optional<int> e = Next(Op::kDirTime)) return ErrnoError("futimens " + path, *e);
  return ForwardingEnv::SetDirTime(path, modified, expected);
}

base::Result<std::unique_ptr<FileLock>> ErrorEnv::LockFile(const std::string& path, bool create) {
  if (std::optional<int> e = Next(Op::kLock)) return ErrnoError("flock " + path, *e);
  return ForwardingEnv::LockFile(path, create);
}

base::Result<std::unique_ptr<EntryWatch>> ErrorEnv::WatchRemoval(const std::string& path) {
  // The fault message names inotify_init1, whatever the path.
  if (std::optional<int> e = Next(Op::kWatch)) return ErrnoError("inotify_init1", *e);
  return ForwardingEnv::WatchRemoval(path);
}

namespace {

// The wrapped Env's watcher, each Watch counted and failed as kArrival.
class ErrorArrivalWatcher final : public ArrivalWatcher {
 public:
  // Forwards Watch calls to the wrapped watcher after counting them as kArrival.
  ErrorArrivalWatcher(ErrorEnv& env, std::unique_ptr<ArrivalWatcher> target)
      : env_(env), target_(std::move(target)) {}

  base::Result<std::unique_ptr<EntryWatch>> Watch(const std::string& path) override {
    if (std::optional<int> e = env_.Next(Op::kArrival)) {
      std::string dir = std::filesystem::path(path).parent_path().string();
      return ErrnoError("inotify_add_watch " + (dir.empty() ? std::string(".") : dir), *e);
    }
    return target_->Watch(path);
  }

 private:
  ErrorEnv& env_;
  std::unique_ptr<ArrivalWatcher> target_;
};

}  // namespace

base::Result<std::unique_ptr<ArrivalWatcher>> ErrorEnv::WatchArrivals() {
  // Creating the watcher and each later Watch share the kArrival count: after WatchArrivals and
  // one Watch the count is 2, so Fail(kArrival, 2, e) fails that first Watch.
  if (std::optional<int> e = Next(Op::kArrival)) return ErrnoError("inotify_init1", *e);
  base::Result<std::unique_ptr<ArrivalWatcher>> w = ForwardingEnv::WatchArrivals();
  if (!w.ok()) return w;
  return std::unique_ptr<ArrivalWatcher>(new ErrorArrivalWatcher(*this, std::move(w).value()));
}

// Shares the kRun count with RunOutsidePackage.
base::Result<CommandResult> ErrorEnv::Run(const Command& command) {
  if (std::optional<int> e = Next(Op::kRun)) return ErrnoError("start " + command.program, *e);
  return ForwardingEnv::Run(command);
}

base::Result<int> ErrorEnv::RunOutsidePackage(const std::string& program,
                                              const std::vector<std::string>& args,
                                              const std::u16string& environment) {
  if (std::optional<int> e = Next(Op::kRun)) return ErrnoError("start " + program, *e);
  return ForwardingEnv::RunOutsidePackage(program, args, environment);
}

base::Result<bool> ErrorEnv::WaitForProcessExit(pid_t pid, std::chrono::nanoseconds timeout) {
  if (std::optional<int> e = Next(Op::kWait)) {
    return ErrnoError("pidfd_open " + std::to_string(pid), *e);
  }
  return ForwardingEnv::WaitForProcessExit(pid, timeout);
}

namespace {

// A started process whose Release the ErrorEnv may fail.
class ErrorDetached final : public DetachedProcess {
 public:
  // Takes its pid from the wrapped process; a Release fault returns before the wrapped process
  // sees the call.
  ErrorDetached(ErrorEnv& env, std::string program, std::unique_ptr<DetachedProcess> target)
      : DetachedProcess(target->pid()),
        env_(env),
        program_(std::move(program)),
        target_(std::move(target)) {}
  base::Status Release() override {
    if (std::optional<int> e = env_.Next(Op::kRelease))
      return ErrnoError("release " + program_, *e);
    return target_->Release();
  }

 private:
  ErrorEnv& env_;
  std::string program_;
  std::unique_ptr<DetachedProcess> target_;
};

}  // namespace

base::Result<std::unique_ptr<DetachedProcess>> ErrorEnv::StartDetached(
    const std::string& program, const std::vector<std::string>& args,
    const std::string& working_dir) {
  // A start that passes is wrapped so that its Release is counted as kRelease.
  if (std::optional<int> e = Next(Op::kDetach)) return ErrnoError("start " + program, *e);
  ASSIGN_OR_RETURN(std::unique_ptr<DetachedProcess> p,
                   ForwardingEnv::StartDetached(program, args, working_dir));
  return std::unique_ptr<DetachedProcess>(
      std::make_unique<ErrorDetached>(*this, program, std::move(p)));
}

base::Status ErrorEnv::RemoveAtRestart(const std::string& path) {
  if (std::optional<int> e = Next(Op::kAtRestart)) {
    return ErrnoError("remove at restart " + path, *e);
  }
  return ForwardingEnv::RemoveAtRestart(path);
}

// A fault here is reported as a failed read of standard input.
base::Result<size_t> ErrorEnv::ReadTerminal(char* buffer, size_t size) {
  if (std::optional<int> e = Next(Op::kTerminal)) return ErrnoError("read standard input", *e);
  return ForwardingEnv::ReadTerminal(buffer, size);
}

}  // namespace tervak::platform::testing
