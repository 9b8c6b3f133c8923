#include "selfupdate/complete.h"

#include <cerrno>
#include <cstdint>

#include "atomicfile/atomicfile.h"
#include "base/crypto.h"
#include "base/strings.h"
#include "selfupdate/receipt.h"

namespace tervak::selfupdate {
namespace {

// What the staged file and the completion copy may hold; releases are far
// below this.
constexpr size_t kBinaryLimit = size_t{1} << 30;

// A completion copy older than this has long finished (a running one
// keeps its file on Windows anyway).
constexpr std::chrono::hours kHelperAge{1};

// Where the last path element starts: after the last "/" or "" (the
// deferred replacement runs on Windows, whose paths have both).
size_t NameStart(std::string_view path) {
  const size_t cut = path.find_last_of("/\\");
  return cut == std::string_view::npos ? 0 : cut + 1;
}

std::string FolderOf(const std::string& path) {
  const size_t start = NameStart(path);
  if (start == 0) return ".";
  // A root keeps its separator ("/", "C:\").
  if (start == 1 || (start == 3 && path[1] == ':')) return path.substr(0, start);
  return path.substr(0, start - 1);
}

bool IsHelperName(std::string_view name) {
  if (!base::HasPrefix(name, kHelperPrefix) || !base::HasSuffix(name, kHelperSuffix)) return false;
  const std::string_view digits =
      name.substr(kHelperPrefix.size(), name.size() - kHelperPrefix.size() - kHelperSuffix.size());
  if (digits.empty()) return false;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::string JoinIn(const std::string& dir, std::string_view name) {
  const bool sep = !dir.empty() && (dir.back() == '/' || dir.back() == '\\');
  return dir + (sep ? "" : "/") + std::string(name);
}

// Removes the completion copies that earlier updates left in `dir`:
// regular files named as ours, unchanged for kHelperAge. What cannot be
// removed (a copy still running) stays.
void RemoveOldHelpers(platform::Env& env, const std::string& dir) {
  base::Result<std::vector<platform::DirEntry>> entries = env.ReadDir(dir);
  if (!entries.ok()) return;
  const base::TimePoint now = env.Now();
  for (const platform::DirEntry& e : *entries) {
    if (!IsHelperName(e.name)) continue;
    const std::string path = JoinIn(dir, e.name);
    base::Result<platform::FileInfo> info = env.Lstat(path);
    if (!info.ok() || info->type != platform::FileType::kRegular) continue;
    if (now - std::max(info->modified, info->changed) <= kHelperAge) continue;
    (void)env.RemoveFile(path);
  }
}

// A new, empty name for the completion copy in `dir`: a file made
// exclusively under a random name, closed and removed again.
base::Result<std::string> ReserveHelperName(platform::Env& env, const std::string& dir,
                                            bool* made) {
  for (int attempt = 0;; ++attempt) {
    ASSIGN_OR_RETURN(std::string random, base::RandomBytes(8));
    uint64_t n = 0;
    for (char c : random) n = n << 8 | static_cast<unsigned char>(c);
    const std::string path =
        JoinIn(dir, std::string(kHelperPrefix) + std::to_string(n % 10000000000ULL) +
                        std::string(kHelperSuffix));
    base::Result<std::unique_ptr<platform::WritableFile>> f = env.CreateExclusive(path, 0600);
    if (!f.ok()) {
      if (platform::ErrnoOf(f.error()) == EEXIST && attempt < 100) continue;
      return std::move(f).error();
    }
    *made = true;
    base::Status closed = (*f)->Close();
    (void)env.RemoveFile(path);
    if (!closed.ok()) return closed.error();
    return path;
  }
}

// Decimal digits only (no sign, no space), at most 2^32 - 1.
bool ParseParentID(const std::string& text, uint32_t* out) {
  if (text.empty()) return false;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
    if (v > UINT32_MAX) return false;
  }
  *out = static_cast<uint32_t>(v);
  return true;
}

// Writes the failure beside the staged file, where an installer can find
// it; the completion has no terminal of its own. A failed write is ignored.
base::Error Record(platform::Env& env, const std::string& log, base::Error e) {
  (void)env.WriteFileAtomic(log, e.text() + "\n", platform::WriteOptions{.mode = 0600});
  return e;
}

base::Status WaitForParent(platform::Env& env, uint32_t pid) {
  // No time limit: the parent ends once it has printed its report.
  for (;;) {
    base::Result<bool> gone =
        env.WaitForProcessExit(static_cast<pid_t>(pid), std::chrono::hours(1));
    if (!gone.ok()) return base::Error::Wrap("open parent process", std::move(gone).error());
    if (*gone) return base::Ok();
  }
}

}  // namespace

std::string CompletionLogPath(const std::string& staged) { return staged + ".error.log"; }

base::Status CopyUpdateFile(platform::Env& env, const std::string& source,
                            const std::string& destination) {
  ASSIGN_OR_RETURN(std::string data, env.ReadFileBounded(source, kBinaryLimit));
  ASSIGN_OR_RETURN(std::unique_ptr<platform::WritableFile> f,
                   env.CreateExclusive(destination, 0755));
  TRY(f->Append(data));
  TRY(f->Sync());
  return f->Close();
}

base::Result<Installed> InstallDeferred(platform::Env& env, const std::string& extracted,
                                        const std::string& installed, long pid) {
  const std::string staged = installed + ".update-" + std::to_string(pid);
  auto stage_failed = [&](base::Error e) -> base::Error {
    (void)env.RemoveFile(staged);
    return e;
  };
  if (base::Status s = CopyUpdateFile(env, extracted, staged); !s.ok()) {
    return stage_failed(base::Error::Wrap("stage downloaded binary", s.error()));
  }
  // What the completion installs must be what was verified.
  base::Result<std::string> want = FileHash(env, extracted);
  base::Result<std::string> got = FileHash(env, staged);
  if (!want.ok()) return stage_failed(base::Error::Wrap("stage downloaded binary", want.error()));
  if (!got.ok()) return stage_failed(base::Error::Wrap("stage downloaded binary", got.error()));
  if (*want != *got) {
    return stage_failed(base::Error("staged binary does not match the downloaded one"));
  }

  base::Result<std::string> temp = env.TempDir();
  if (!temp.ok()) return stage_failed(base::Error::Wrap("create update helper", temp.error()));
  RemoveOldHelpers(env, *temp);
  bool made = false;
  base::Result<std::string> helper = ReserveHelperName(env, *temp, &made);
  if (!helper.ok()) {
    // A close failure, after the file was made (and removed again), is
    // returned as it is; the creation's own failures are wrapped.
    if (made) return stage_failed(std::move(helper).error());
    return stage_failed(base::Error::Wrap("create update helper", std::move(helper).error()));
  }
  auto helper_failed = [&](base::Error e) -> base::Error {
    (void)env.RemoveFile(*helper);
    return stage_failed(std::move(e));
  };
  // The completion runs the version being replaced.
  if (base::Status s = CopyUpdateFile(env, installed, *helper); !s.ok()) {
    return helper_failed(base::Error::Wrap("prepare update helper", s.error()));
  }
  base::Result<std::unique_ptr<platform::DetachedProcess>> started = env.StartDetached(
      *helper, {"_complete-update", std::to_string(pid), staged, installed}, FolderOf(installed));
  if (!started.ok()) {
    return helper_failed(base::Error::Wrap("start update helper", std::move(started).error()));
  }
  // From here the helper runs and owns both files.
  if (base::Status s = (*started)->Release(); !s.ok()) {
    return base::Error::Wrap("release update helper", s.error());
  }
  Installed done;
  done.deferred = true;
  return done;
}

base::Status Complete(platform::Env& env, const std::vector<std::string>& args,
                      const CompleteOptions& options) {
  if (args.size() != 3) return base::Error("invalid deferred update arguments");
  uint32_t pid = 0;
  if (!ParseParentID(args[0], &pid)) return base::Error("invalid parent process ID");
  const std::string& staged = args[1];
  const std::string& installed = args[2];
  const std::string log = CompletionLogPath(staged);
  (void)env.RemoveFile(log);

  if (base::Status s = WaitForParent(env, pid); !s.ok()) return Record(env, log, s.error());

  base::Result<std::optional<Receipt>> receipt = Capture(env, installed);
  if (!receipt.ok()) {
    return Record(env, log,
                  base::Error::Wrap("read installer ownership", std::move(receipt).error()));
  }

  base::Status replaced = base::Error("no replacement attempted");
  for (int attempt = 0; attempt < options.attempts; ++attempt) {
    replaced = atomicfile::Replace(env, staged, installed);
    if (replaced.ok()) break;
    env.SleepFor(options.retry_delay);
  }
  if (!replaced.ok()) {
    return Record(env, log, base::Error::Wrap("replace executable", replaced.error()));
  }

  if (base::Status s = Refresh(env, *receipt); !s.ok()) {
    return Record(
        env, log,
        base::Error::Wrap("runtime was updated, but installer ownership needs repair", s.error()));
  }
  (void)env.RemoveFile(log);

  // Only a completion copy asks for its own removal: the installed
  // executable, which now is the new release, must never be scheduled.
  base::Result<std::string> self = env.ExecutablePath();
  if (self.ok() && *self != installed &&
      IsHelperName(std::string_view(*self).substr(NameStart(*self)))) {
    (void)env.RemoveAtRestart(*self);
  }
  return base::Ok();
}

}  // namespace tervak::selfupdate
