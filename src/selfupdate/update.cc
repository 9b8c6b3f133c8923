#include "selfupdate/update.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

#include "base/crypto.h"
#include "base/strings.h"
#include "platform/path.h"
#include "platform/platform.h"
#include "selfupdate/authenticode.h"
#include "selfupdate/complete.h"
#include "selfupdate/receipt.h"
#include "selfupdate/signature.h"

namespace tervak::selfupdate {
namespace {

constexpr size_t kBinaryLimit = size_t{1} << 30;

// The ELF header's fields as the ELF format numbers them, spelled
// out so that the check compiles where there is no <elf.h> (Windows).
constexpr char kElfMagic[] = "\177ELF";
constexpr size_t kElfMagicSize = 4;
constexpr size_t kElfClassIndex = 4;
constexpr size_t kElfDataIndex = 5;
constexpr unsigned char kElfClass32 = 1;
constexpr unsigned char kElfClass64 = 2;
constexpr unsigned char kElfDataLsb = 1;
constexpr unsigned char kElfDataMsb = 2;
constexpr uint16_t kElfTypeExec = 2;
constexpr uint16_t kElfTypeDyn = 3;
// e_type and e_machine sit at the same offsets in both classes.
constexpr size_t kElfTypeOffset = 16;
constexpr size_t kElfMachineOffset = 18;
constexpr size_t kElf32HeaderSize = 52;
constexpr size_t kElf64HeaderSize = 64;

// The ELF identity of an executable for the machine this program was
// built for. An unknown machine is EM_NONE, which no executable carries, so
// such a build installs nothing.
constexpr unsigned char kElfClass = sizeof(void*) == 8 ? kElfClass64 : kElfClass32;
constexpr unsigned char kElfData =
    __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? kElfDataLsb : kElfDataMsb;
#if defined(__x86_64__)
constexpr uint16_t kElfMachine = 62;  // EM_X86_64
#elif defined(__aarch64__)
constexpr uint16_t kElfMachine = 183;  // EM_AARCH64
#else
constexpr uint16_t kElfMachine = 0;  // EM_NONE
#endif
constexpr size_t kElfHeaderSize = kElfClass == kElfClass64 ? kElf64HeaderSize : kElf32HeaderSize;

base::Error Wrap(std::string what, base::Error cause) {
  return base::Error::Wrap(std::move(what), std::move(cause));
}

bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The three numbers of "a.b.c", or nothing.
std::optional<std::vector<std::string_view>> Numbers(std::string_view v) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t dot = v.find('.', start);
    parts.push_back(v.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.size() != 3) return std::nullopt;
  for (std::string_view p : parts) {
    if (!AllDigits(p)) return std::nullopt;
  }
  return parts;
}

// Compares two digit strings by value, whatever their length.
int CompareNumber(std::string_view a, std::string_view b) {
  auto strip = [](std::string_view s) {
    while (s.size() > 1 && s[0] == '0') s.remove_prefix(1);
    return s;
  };
  a = strip(a);
  b = strip(b);
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  const int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

bool IsHex(std::string_view s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The running executable, as the kernel names it: stat follows this link
// to the file the process runs, also when that file was deleted.
constexpr char kRunningExecutable[] = "/proc/self/exe";

constexpr std::string_view kPrivateDirPrefix = "tervak-mcp-update-";

// A process ID written in decimal, nothing else.
std::optional<pid_t> ParsePid(std::string_view digits) {
  if (!AllDigits(digits)) return std::nullopt;
  long long v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec != std::errc() || end != digits.data() + digits.size() || v <= 0 || v > INT_MAX) {
    return std::nullopt;
  }
  return static_cast<pid_t>(v);
}

// Whether process `pid` has ended. One we cannot tell about counts as
// running, so nothing it may still use is removed.
bool ProcessGone(platform::Env& env, pid_t pid) {
  base::Result<bool> ended = env.WaitForProcessExit(pid, std::chrono::nanoseconds(0));
  return ended.ok() && *ended;
}

base::Result<std::string> TempRoot(platform::Env& env, const Settings& s) {
  if (!s.temp_dir.empty()) return s.temp_dir;
  return env.TempDir();
}

// A new folder only this process uses ("tervak-mcp-update-<pid>-<random>",
// 0700).
base::Result<std::string> MakePrivateDir(platform::Env& env, const std::string& root) {
  for (int attempt = 0;; ++attempt) {
    ASSIGN_OR_RETURN(std::string random, base::RandomBytes(8));
    std::string dir =
        platform::JoinPath(root, std::string(kPrivateDirPrefix) + std::to_string(env.ProcessId()) +
                                     "-" + base::HexEncode(random));
    base::Status s = env.MakeDir(dir, 0700);
    if (s.ok()) return dir;
    if (platform::ErrnoOf(s.error()) != EEXIST || attempt >= 100) return s.error();
  }
}

// Removes a folder and what is in it, links themselves never followed.
void RemoveTree(platform::Env& env, const std::string& dir) {
  base::Result<std::vector<platform::DirEntry>> entries = env.ReadDir(dir);
  if (entries.ok()) {
    for (const platform::DirEntry& e : *entries) {
      const std::string path = platform::JoinPath(dir, e.name);
      base::Result<platform::FileInfo> info = env.Lstat(path);
      if (info.ok() && info->type == platform::FileType::kDirectory) {
        RemoveTree(env, path);
      } else {
        (void)env.RemoveFile(path);
      }
    }
  }
  (void)env.RemoveDir(dir);
}

// Other builds of the program name their unpacking folders
// "tervak-mcp-update-" and 16 lower-case hex digits, without the process
// ID, so whether the update that made one still runs cannot be told. An
// update holds its folder for seconds; one unchanged for this long was left
// by an update that died.
constexpr std::chrono::hours kPidlessDirAge{6};
constexpr size_t kPidlessDirDigits = 16;

base::TimePoint LastChange(const platform::FileInfo& info) {
  return std::max(info.modified, info.changed);
}

// Removes an unpacking folder of the pid-less form when it is surely such
// a leftover: a folder (not a link) made 0700 as ours are, that this user
// can list, holding nothing or only the unpacked `executable` (a regular
// file), none of it changed for kPidlessDirAge. Anything else stays.
void RemovePidlessDir(platform::Env& env, const std::string& path, std::string_view executable) {
  const base::TimePoint now = env.Now();
  auto old = [&](const platform::FileInfo& info) {
    return now - LastChange(info) > kPidlessDirAge;
  };
  base::Result<platform::FileInfo> info = env.Lstat(path);
  if (!info.ok() || info->type != platform::FileType::kDirectory || info->mode != 0700 ||
      !old(*info)) {
    return;
  }
  base::Result<std::vector<platform::DirEntry>> entries = env.ReadDir(path);
  if (!entries.ok() || entries->size() > 1) return;
  if (entries->size() == 1) {
    if ((*entries)[0].name != executable) return;
    const std::string file = platform::JoinPath(path, executable);
    base::Result<platform::FileInfo> unpacked = env.Lstat(file);
    if (!unpacked.ok() || unpacked->type != platform::FileType::kRegular || !old(*unpacked)) {
      return;
    }
    if (!env.RemoveFile(file).ok()) return;
  }
  (void)env.RemoveDir(path);
}

// Removes the unpacking folders that earlier updates left when they were
// killed: "tervak-mcp-update-<pid>-..." folders (not links) of processes
// that are gone, and the pid-less ones of other builds that
// RemovePidlessDir judges left over. Folders of running updates, and what
// cannot be removed (another user's), stay.
void RemoveDeadPrivateDirs(platform::Env& env, const std::string& root,
                           std::string_view executable) {
  base::Result<std::vector<platform::DirEntry>> entries = env.ReadDir(root);
  if (!entries.ok()) return;
  for (const platform::DirEntry& e : *entries) {
    if (!base::HasPrefix(e.name, kPrivateDirPrefix)) continue;
    std::string_view rest = std::string_view(e.name).substr(kPrivateDirPrefix.size());
    if (rest.size() == kPidlessDirDigits && IsHex(rest)) {
      RemovePidlessDir(env, platform::JoinPath(root, e.name), executable);
      continue;
    }
    const size_t dash = rest.find('-');
    if (dash == std::string_view::npos) continue;
    std::optional<pid_t> pid = ParsePid(rest.substr(0, dash));
    if (!pid.has_value() || *pid == env.ProcessId()) continue;
    const std::string path = platform::JoinPath(root, e.name);
    base::Result<platform::FileInfo> info = env.Lstat(path);
    if (!info.ok() || info->type != platform::FileType::kDirectory) continue;
    if (ProcessGone(env, *pid)) RemoveTree(env, path);
  }
}

// Removes the staged copies "<installed>.update-<pid>" (regular files)
// that install steps of processes now gone left beside the executable.
void RemoveDeadStagedCopies(platform::Env& env, const std::string& installed, long own_pid) {
  const std::string dir = platform::PathDir(installed);
  const std::string prefix = platform::PathBase(installed) + ".update-";
  base::Result<std::vector<platform::DirEntry>> entries = env.ReadDir(dir);
  if (!entries.ok()) return;
  for (const platform::DirEntry& e : *entries) {
    if (!base::HasPrefix(e.name, prefix)) continue;
    std::optional<pid_t> pid = ParsePid(std::string_view(e.name).substr(prefix.size()));
    if (!pid.has_value() || *pid == own_pid) continue;
    const std::string path = platform::JoinPath(dir, e.name);
    base::Result<platform::FileInfo> info = env.Lstat(path);
    if (!info.ok() || info->type != platform::FileType::kRegular) continue;
    if (ProcessGone(env, *pid)) (void)env.RemoveFile(path);
  }
}

// Whether `installed` still names the file this process runs: the path
// was read from /proc/self/exe, and since then the file may have been
// deleted (the path then ends in " (deleted)") or replaced by another.
base::Status CheckRunning(platform::Env& env, const std::string& installed) {
  ASSIGN_OR_RETURN(platform::FileInfo running, env.Stat(kRunningExecutable));
  const std::string what = installed + " no longer names the running executable";
  base::Result<platform::FileInfo> at = env.Lstat(installed);
  if (!at.ok()) return Wrap(what, std::move(at).error());
  if (at->type != platform::FileType::kRegular || at->device != running.device ||
      at->inode != running.inode) {
    return base::Error(what);
  }
  return base::Ok();
}

// Removes the unpacking folder on every way out of the procedure.
class PrivateDir {
 public:
  PrivateDir(platform::Env& env, std::string path) : env_(env), path_(std::move(path)) {}
  ~PrivateDir() { RemoveTree(env_, path_); }
  PrivateDir(const PrivateDir&) = delete;
  PrivateDir& operator=(const PrivateDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  platform::Env& env_;
  std::string path_;
};

}  // namespace

Settings ProductionSettings(platform::Env& env, std::string base_url, std::string public_key,
                            HttpClient* client) {
  Settings s;
  s.base_url = std::move(base_url);
  const std::string_view platform = platform::BuildPlatform();
  s.os = std::string(platform::BuildOS());
  s.arch = std::string(platform.substr(platform.find('/') + 1));
  s.public_key = std::move(public_key);
  s.client = client;
  s.executable = [&env] { return env.ExecutablePath(); };
  const long pid = static_cast<long>(env.ProcessId());
  if (s.os == "windows") {
    // The release is trusted by its executable's Authenticode signature,
    // and replaced once this process has ended.
    s.signed_checksums = false;
    s.verify = [&env](const std::string& path) { return VerifyAuthenticode(env, path); };
    s.install = [&env, pid](const std::string& extracted, const std::string& installed) {
      return InstallDeferred(env, extracted, installed, pid);
    };
  } else {
    s.verify = [&env](const std::string& path) { return VerifyLinuxBinary(env, path); };
    s.install = [&env, pid](const std::string& extracted, const std::string& installed) {
      return InstallReplacing(env, extracted, installed, pid);
    };
  }
  return s;
}

base::Result<std::string> DownloadBytes(HttpClient& client, const std::string& url, size_t limit) {
  ASSIGN_OR_RETURN(HttpResponse r, client.Get(url, {"Cache-Control: no-cache"}, limit));
  if (r.status != 200) return base::Error(url + " returned " + r.status_text);
  if (r.body.size() > limit) {
    return base::Error(url + " exceeds the " + std::to_string(limit) + "-byte limit");
  }
  return std::move(r.body);
}

bool IsPublishedVersion(std::string_view v) { return Numbers(v).has_value(); }

std::optional<int> CompareVersions(std::string_view current, std::string_view published) {
  if (base::HasSuffix(current, "-dev")) current.remove_suffix(4);
  std::optional<std::vector<std::string_view>> a = Numbers(current);
  std::optional<std::vector<std::string_view>> b = Numbers(published);
  if (!a.has_value() || !b.has_value()) return std::nullopt;
  for (size_t i = 0; i < 3; ++i) {
    if (int c = CompareNumber((*a)[i], (*b)[i]); c != 0) return c;
  }
  return 0;
}

base::Result<ReleaseFiles> ReleaseNames(std::string_view os, std::string_view arch,
                                        std::string_view version) {
  const std::string v(version);
  const std::string a(arch);
  if (os == "windows") {
    if (arch != "amd64") return base::Error("unsupported Windows architecture " + a);
    return ReleaseFiles{"Tervak-MCP-" + v + "-Windows-x64.zip", "tervak-mcp.exe"};
  }
  if (os == "darwin") {
    if (arch != "arm64" && arch != "amd64") {
      return base::Error("unsupported macOS architecture " + a);
    }
    return ReleaseFiles{"Tervak-MCP-" + v + "-macOS-universal.zip", "tervak-mcp"};
  }
  if (os == "linux") {
    if (arch != "amd64") return base::Error("unsupported Linux architecture " + a);
    return ReleaseFiles{"Tervak-MCP-" + v + "-Linux-x86_64.tar.gz", "tervak-mcp"};
  }
  return base::Error("unsupported update platform " + std::string(os) + "/" + a);
}

base::Result<std::string> ChecksumForArchive(std::string_view sums, std::string_view archive) {
  base::Error missing("SHA256SUMS does not contain a valid checksum for " + std::string(archive));
  size_t start = 0;
  while (start <= sums.size()) {
    size_t nl = sums.find('\n', start);
    std::string_view line =
        sums.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    std::vector<std::string_view> fields = base::Fields(line);
    if (fields.size() == 2) {
      std::string_view name = fields[1];
      if (!name.empty() && name[0] == '*') name.remove_prefix(1);
      if (name == archive) {
        // The first line naming the archive decides, good or bad.
        std::string digest = base::ToLowerASCII(fields[0]);
        if (digest.size() != 64 || !IsHex(digest)) return missing;
        return digest;
      }
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return missing;
}

base::Status VerifyLinuxBinary(platform::Env& env, const std::string& path) {
  ASSIGN_OR_RETURN(std::string data, env.ReadFileBounded(path, kBinaryLimit));
  if (data.size() < kElfHeaderSize ||
      data.compare(0, kElfMagicSize, kElfMagic, kElfMagicSize) != 0) {
    return base::Error(path + " is not an ELF executable");
  }
  auto wrong = [&](const char* field, unsigned have, std::string want) {
    return base::Error(path + " is not an ELF executable for " +
                       std::string(platform::BuildPlatform()) + ": " + field + " is " +
                       std::to_string(have) + ", want " + want);
  };
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(data[i]); };
  if (byte(kElfClassIndex) != kElfClass)
    return wrong("class", byte(kElfClassIndex), std::to_string(kElfClass));
  if (byte(kElfDataIndex) != kElfData)
    return wrong("byte order", byte(kElfDataIndex), std::to_string(kElfData));
  // e_type and e_machine, in the byte order just checked to be ours.
  uint16_t type = 0;
  uint16_t machine = 0;
  std::memcpy(&type, data.data() + kElfTypeOffset, sizeof type);
  std::memcpy(&machine, data.data() + kElfMachineOffset, sizeof machine);
  if (machine != kElfMachine) return wrong("machine", machine, std::to_string(kElfMachine));
  if (type != kElfTypeExec && type != kElfTypeDyn) {
    return wrong("type", type, std::to_string(kElfTypeExec) + " or " + std::to_string(kElfTypeDyn));
  }
  return base::Ok();
}

base::Result<Installed> InstallReplacing(platform::Env& env, const std::string& extracted,
                                         const std::string& installed, long pid) {
  RemoveDeadStagedCopies(env, installed, pid);
  const std::string staged = installed + ".update-" + std::to_string(pid);
  auto fail = [&](base::Error e) -> base::Error {
    (void)env.RemoveFile(staged);
    return e;
  };
  auto stage = [&]() -> base::Status {
    ASSIGN_OR_RETURN(std::string data, env.ReadFileBounded(extracted, kBinaryLimit));
    ASSIGN_OR_RETURN(std::unique_ptr<platform::WritableFile> f, env.CreateExclusive(staged, 0755));
    TRY(f->Append(data));
    TRY(f->Sync());
    TRY(f->Close());
    // Exactly 0755, whatever the umask took away.
    return env.Chmod(staged, 0755);
  };
  if (base::Status s = stage(); !s.ok()) {
    return fail(Wrap("stage downloaded binary", s.error()));
  }
  // What lands on disk must be what was verified.
  base::Result<std::string> want = FileHash(env, extracted);
  base::Result<std::string> got = FileHash(env, staged);
  if (!want.ok()) return fail(Wrap("stage downloaded binary", std::move(want).error()));
  if (!got.ok()) return fail(Wrap("stage downloaded binary", std::move(got).error()));
  if (*want != *got) return fail(base::Error("staged binary does not match the downloaded one"));
  if (base::Status s = CheckRunning(env, installed); !s.ok()) {
    return fail(s.error());
  }
  // The rename and the folder flush of a replacement, apart: once the
  // rename is done the update has happened, whatever the flush says.
  if (base::Status s = env.Rename(staged, installed); !s.ok()) {
    return fail(Wrap("replace executable", s.error()));
  }
  Installed done;
  if (base::Status s = env.SyncDir(platform::PathDir(installed)); !s.ok()) {
    done.unflushed = s.error();
  }
  return done;
}

base::Status Update(platform::Env& env, std::string_view current_version, bool check_only,
                    std::ostream& out, std::ostream& err, const Settings& s) {
  const std::string current(current_version);
  base::Result<std::string> latest_text =
      DownloadBytes(*s.client, s.base_url + "/latest.txt", kTextLimit);
  if (!latest_text.ok()) return Wrap("check latest version", std::move(latest_text).error());
  const std::string latest(base::TrimSpace(*latest_text));
  if (!IsPublishedVersion(latest)) {
    return base::Error("latest.txt contains invalid version " + base::Quote(latest));
  }
  const bool has_key = !base::TrimSpace(s.public_key).empty();
  // A check of a build that could not install what it finds says so.
  auto checked = [&] {
    if (check_only && s.signed_checksums && !has_key) {
      err << "tervak-mcp: this build has no update signing key and cannot "
             "install updates\n";
    }
    return base::Ok();
  };
  if (std::optional<int> order = CompareVersions(current, latest); order.has_value()) {
    if (*order == 0) {
      out << "Tervak MCP " << current << " is already current.\n";
      return checked();
    }
    if (*order > 0) {
      out << "Tervak MCP " << current << " is newer than published version " << latest << ".\n";
      return checked();
    }
  }
  if (check_only) {
    out << "Update available: " << current << " -> " << latest << "\n";
    return checked();
  }

  // A build without a key stops before it downloads what it could not
  // trust.
  if (s.signed_checksums && !has_key) {
    return Wrap("verify checksum signature", base::Error("this build has no update signing key"));
  }
  ASSIGN_OR_RETURN(ReleaseFiles names, ReleaseNames(s.os, s.arch, latest));
  const std::string folder = s.base_url + "/" + latest + "/";
  base::Result<std::string> sums = DownloadBytes(*s.client, folder + "SHA256SUMS", kTextLimit);
  if (!sums.ok()) return Wrap("download checksums", std::move(sums).error());
  if (s.signed_checksums) {
    base::Result<std::string> sig =
        DownloadBytes(*s.client, folder + "SHA256SUMS.sig", kSignatureLimit);
    if (!sig.ok()) return Wrap("download checksum signature", std::move(sig).error());
    if (base::Status v = VerifyEd25519(s.public_key, *sums, *sig); !v.ok()) {
      return Wrap("verify checksum signature", v.error());
    }
  }
  ASSIGN_OR_RETURN(std::string expected, ChecksumForArchive(*sums, names.archive));

  base::Result<std::string> archive =
      DownloadBytes(*s.client, folder + names.archive, kArchiveLimit);
  if (!archive.ok()) return Wrap("download " + names.archive, std::move(archive).error());
  if (base::SHA256Hex(*archive) != expected) {
    return base::Error("SHA-256 verification failed for " + names.archive);
  }

  base::Result<std::string> temp_root = TempRoot(env, s);
  if (!temp_root.ok()) return Wrap("create update directory", std::move(temp_root).error());
  RemoveDeadPrivateDirs(env, *temp_root, names.executable);
  base::Result<std::string> dir = MakePrivateDir(env, *temp_root);
  if (!dir.ok()) return Wrap("create update directory", std::move(dir).error());
  PrivateDir tmp(env, std::move(dir).value());
  const std::string extracted = platform::JoinPath(tmp.path(), names.executable);
  TRY(ExtractBinary(env, *archive, names.archive, names.executable, extracted, s.limits));
  archive = std::string();  // the bytes are on disk now; free them before installing

  if (base::Status v = s.verify(extracted); !v.ok()) {
    return Wrap("verify downloaded binary", v.error());
  }
  base::Result<std::string> exe = s.executable();
  if (!exe.ok()) return Wrap("resolve installed executable", std::move(exe).error());
  // Paths are UTF-8 here; the narrow forms of std::filesystem would read
  // and write them in the ANSI code page on Windows.
  std::error_code ec;
  std::filesystem::path abs =
      std::filesystem::absolute(std::filesystem::path(std::u8string(exe->begin(), exe->end())), ec);
  if (ec) return Wrap("resolve absolute executable path", base::Error(ec.message()));
  const std::u8string normal = abs.lexically_normal().u8string();
  const std::string installed(normal.begin(), normal.end());

  base::Result<std::optional<Receipt>> receipt = Capture(env, installed);
  if (!receipt.ok()) return Wrap("read installer ownership", std::move(receipt).error());
  base::Result<Installed> done = s.install(extracted, installed);
  if (!done.ok()) return Wrap("install update", std::move(done).error());
  if (done->deferred) {
    out << "Tervak MCP " << latest << " is staged and will replace " << installed
        << " after this command exits.\n";
    return base::Ok();
  }
  if (done->unflushed.has_value()) {
    err << "tervak-mcp: executable replaced, but its folder was not flushed "
           "to disk: "
        << done->unflushed->text() << "\n";
  }
  if (base::Status r = Refresh(env, *receipt); !r.ok()) {
    return Wrap("runtime was updated, but installer ownership needs repair", r.error());
  }
  out << "Updated Tervak MCP " << current << " -> " << latest << " at " << installed << ".\n";
  return base::Ok();
}

}  // namespace tervak::selfupdate
