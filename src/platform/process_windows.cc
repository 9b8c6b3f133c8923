#include "platform/process_windows.h"

#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "platform/command_line.h"
#include "platform/windows_util.h"

namespace tervak::platform::windows {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::steady_clock;

// The attribute values of UpdateProcThreadAttribute, spelled out so that the build does not
// depend on the headers' Windows version.
constexpr DWORD_PTR kHandleListAttribute = 0x20002;        // PROC_THREAD_ATTRIBUTE_HANDLE_LIST
constexpr DWORD_PTR kDesktopAppPolicyAttribute = 0x20012;  // ..._DESKTOP_APP_POLICY
constexpr DWORD kBreakawayEnableProcessTree = 0x01;
constexpr LONG kNoPackage = 15700;  // APPMODEL_ERROR_NO_PACKAGE

// One handle, closed when it goes.
class OwnedHandle {
 public:
  OwnedHandle() = default;
  explicit OwnedHandle(HANDLE h) : h_(h) {}
  ~OwnedHandle() { Reset(); }
  OwnedHandle(OwnedHandle&& other) noexcept : h_(std::exchange(other.h_, nullptr)) {}
  OwnedHandle& operator=(OwnedHandle&& other) noexcept {
    if (this != &other) {
      Reset();
      h_ = std::exchange(other.h_, nullptr);
    }
    return *this;
  }
  OwnedHandle(const OwnedHandle&) = delete;
  OwnedHandle& operator=(const OwnedHandle&) = delete;

  HANDLE get() const { return h_; }
  bool valid() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
  HANDLE* out() {
    Reset();
    return &h_;
  }
  void Reset() {
    if (valid()) ::CloseHandle(h_);
    h_ = nullptr;
  }

 private:
  HANDLE h_ = nullptr;
};

// A process-thread attribute list with room for `count` attributes, freed when it goes.
class AttributeList {
 public:
  AttributeList() = default;
  ~AttributeList() {
    if (list_ != nullptr) ::DeleteProcThreadAttributeList(list_);
  }
  AttributeList(const AttributeList&) = delete;
  AttributeList& operator=(const AttributeList&) = delete;

  base::Status Init(DWORD count) {
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, count, 0, &size);
    storage_ = std::make_unique<unsigned char[]>(size);  // aligned for any type
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.get());
    if (!::InitializeProcThreadAttributeList(list, count, 0, &size)) {
      return LastWindowsError("process attributes");
    }
    list_ = list;
    return base::Ok();
  }
  LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

 private:
  std::unique_ptr<unsigned char[]> storage_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

bool HasNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

bool UsableHandle(HANDLE h) { return h != nullptr && h != INVALID_HANDLE_VALUE; }

// A job that kills every process in it when its last handle closes.
base::Result<OwnedHandle> KillOnCloseJob(const std::string& what) {
  OwnedHandle job(::CreateJobObjectW(nullptr, nullptr));
  if (!job.valid()) return LastWindowsError(what);
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits,
                                 sizeof limits)) {
    return LastWindowsError(what);
  }
  return job;
}

// A copy of `h` that children may inherit, leaving `h` itself as it is.
base::Result<OwnedHandle> InheritableCopy(HANDLE h, const std::string& what) {
  OwnedHandle copy;
  if (!::DuplicateHandle(::GetCurrentProcess(), h, ::GetCurrentProcess(), copy.out(), 0, TRUE,
                         DUPLICATE_SAME_ACCESS)) {
    return LastWindowsError(what);
  }
  return copy;
}

base::Result<OwnedHandle> OpenNul(DWORD access, const std::string& program) {
  SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
  OwnedHandle nul(::CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                OPEN_EXISTING, 0, nullptr));
  if (!nul.valid()) return LastWindowsError("open NUL for " + program);
  return nul;
}

// cmd.exe as the environment names it, else the one in the system folder.
std::wstring CommandInterpreter() {
  DWORD n = ::GetEnvironmentVariableW(L"ComSpec", nullptr, 0);
  if (n > 1) {
    std::wstring value(n, L'\0');
    n = ::GetEnvironmentVariableW(L"ComSpec", value.data(), n);
    if (n > 0 && n < value.size()) {
      value.resize(n);
      return value;
    }
  }
  std::wstring dir(MAX_PATH, L'\0');
  UINT len = ::GetSystemDirectoryW(dir.data(), static_cast<UINT>(dir.size()));
  if (len >= dir.size()) {
    dir.resize(len);
    len = ::GetSystemDirectoryW(dir.data(), static_cast<UINT>(dir.size()));
  }
  dir.resize(len < dir.size() ? len : 0);
  return dir + L"\\cmd.exe";
}

// The application to start and its command line.
struct Launch {
  std::wstring application;
  std::wstring command_line;
};

base::Result<Launch> LaunchOf(const Command& command) {
  const std::string& program = command.program;
  if (HasNul(program)) return ErrnoError("start " + program, EINVAL);
  for (const std::string& a : command.args) {
    if (HasNul(a)) return ErrnoError("start " + program, EINVAL);
  }
  const std::wstring native = NativePath(program);
  if (IsBatchFile(program)) {
    const std::wstring comspec = CommandInterpreter();
    base::Result<std::string> line =
        BatchCommandLine(Narrow(comspec), Narrow(native), command.args);
    if (!line.ok()) return base::Error::Wrap("start " + program, std::move(line).error());
    return Launch{comspec, Widen(*line)};
  }
  return Launch{native, Widen(WindowsCommandLine(Narrow(native), command.args))};
}

// No deadline: waits as long as it takes.
constexpr steady_clock::time_point kNoDeadline = steady_clock::time_point::max();

// Milliseconds to wait until `deadline` (INFINITE for kNoDeadline), capped below INFINITE.
DWORD WaitMillis(steady_clock::time_point deadline) {
  if (deadline == kNoDeadline) return INFINITE;
  const auto left = deadline - steady_clock::now();
  if (left <= nanoseconds::zero()) return 0;
  const auto ms = std::chrono::ceil<milliseconds>(left).count();
  return static_cast<DWORD>(std::min<int64_t>(ms, INFINITE - 1));
}

// Waits for all of `handles` until `deadline`: true when all are signalled, false at the
// deadline.
base::Result<bool> WaitAll(const std::vector<HANDLE>& handles, steady_clock::time_point deadline,
                           const std::string& what) {
  for (;;) {
    const DWORD ms = WaitMillis(deadline);
    const DWORD rc =
        ::WaitForMultipleObjects(static_cast<DWORD>(handles.size()), handles.data(), TRUE, ms);
    if (rc < WAIT_OBJECT_0 + handles.size()) return true;
    if (rc == WAIT_TIMEOUT) {
      if (deadline != kNoDeadline && steady_clock::now() < deadline) continue;  // a capped wait
      return false;
    }
    return LastWindowsError(what);
  }
}

// One output pipe drained into `sink` by a thread of its own.
struct Drain {
  HANDLE pipe = nullptr;
  std::string* sink = nullptr;
  size_t limit = 0;
};

DWORD WINAPI DrainPipe(void* arg) {
  const Drain& d = *static_cast<const Drain*>(arg);
  char buf[65536];
  for (;;) {
    DWORD got = 0;
    // Ends at the pipe's end (ERROR_BROKEN_PIPE), a cancelled read or any other failure.
    if (!::ReadFile(d.pipe, buf, sizeof buf, &got, nullptr)) return 0;
    const size_t room = d.limit - std::min(d.limit, d.sink->size());
    d.sink->append(buf, std::min<size_t>(room, got));
  }
}

// Waits for the drain threads, cancelling their reads when the pipes stay open after the child's
// tree has ended (a process outside the job may hold them).
void JoinDrains(const std::vector<HANDLE>& threads) {
  if (threads.empty()) return;
  DWORD rc =
      ::WaitForMultipleObjects(static_cast<DWORD>(threads.size()), threads.data(), TRUE, 2000);
  while (rc == WAIT_TIMEOUT) {
    for (HANDLE t : threads) ::CancelSynchronousIo(t);
    rc = ::WaitForMultipleObjects(static_cast<DWORD>(threads.size()), threads.data(), TRUE, 50);
  }
}

// While a person's child runs at the console, Ctrl+C and Ctrl+Break are the child's: we let
// them pass and stay, to see how the child ended.
BOOL WINAPI LetInterruptsPass(DWORD event) {
  return event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT ? TRUE : FALSE;
}

// A started child: its process, and whether the job holds it.
struct Child {
  OwnedHandle process;
  bool in_job = false;
};

// Creates the child suspended, inheriting `in`, `out` and `err` and nothing else, puts it in
// `job` when there is one (a job that cannot take it leaves the child on its own: it is then
// ended alone) and lets it run.
base::Result<Child> StartChild(const std::string& program, const Launch& launch, HANDLE in,
                               HANDLE out, HANDLE err, DWORD flags, HANDLE job) {
  std::vector<HANDLE> inherited;
  for (HANDLE h : {in, out, err}) {
    if (std::find(inherited.begin(), inherited.end(), h) == inherited.end()) {
      inherited.push_back(h);
    }
  }
  AttributeList attributes;
  if (base::Status st = attributes.Init(1); !st.ok()) {
    return base::Error::Wrap("start " + program, std::move(st).error());
  }
  if (!::UpdateProcThreadAttribute(attributes.get(), 0, kHandleListAttribute, inherited.data(),
                                   inherited.size() * sizeof(HANDLE), nullptr, nullptr)) {
    return LastWindowsError("start " + program);
  }
  STARTUPINFOEXW info = {};
  info.StartupInfo.cb = sizeof info;
  info.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  info.StartupInfo.hStdInput = in;
  info.StartupInfo.hStdOutput = out;
  info.StartupInfo.hStdError = err;
  info.lpAttributeList = attributes.get();
  std::wstring line = launch.command_line;  // CreateProcessW may write into it
  PROCESS_INFORMATION pi = {};
  if (!::CreateProcessW(launch.application.c_str(), line.data(), nullptr, nullptr, TRUE,
                        flags | CREATE_SUSPENDED | EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr,
                        &info.StartupInfo, &pi)) {
    return LastWindowsError("start " + program);
  }
  Child child{OwnedHandle(pi.hProcess)};
  OwnedHandle thread(pi.hThread);
  child.in_job = job != nullptr && ::AssignProcessToJobObject(job, pi.hProcess);
  if (::ResumeThread(pi.hThread) == static_cast<DWORD>(-1)) {
    base::Error error = LastWindowsError("start " + program);
    ::TerminateProcess(pi.hProcess, 1);
    return error;
  }
  return child;
}

base::Status MakePipe(const std::string& program, OwnedHandle& read, OwnedHandle& write) {
  SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
  if (!::CreatePipe(read.out(), write.out(), &inherit, 0)) {
    return LastWindowsError("pipe for " + program);
  }
  // Our end stays ours.
  if (!::SetHandleInformation(read.get(), HANDLE_FLAG_INHERIT, 0)) {
    return LastWindowsError("pipe for " + program);
  }
  return base::Ok();
}

base::Result<CommandResult> RunCaptured(const Command& command, const Launch& launch) {
  const std::string& program = command.program;
  ASSIGN_OR_RETURN(OwnedHandle nul, OpenNul(GENERIC_READ, program));
  OwnedHandle out_read, out_write, err_read, err_write;
  TRY(MakePipe(program, out_read, out_write));
  TRY(MakePipe(program, err_read, err_write));
  ASSIGN_OR_RETURN(OwnedHandle job, KillOnCloseJob("job for " + program));

  const steady_clock::time_point deadline =
      command.timeout > nanoseconds::zero() ? steady_clock::now() + command.timeout : kNoDeadline;
  ASSIGN_OR_RETURN(Child child, StartChild(program, launch, nul.get(), out_write.get(),
                                           err_write.get(), CREATE_NO_WINDOW, job.get()));
  // The child's copies are the pipes' only writers left, so their end is the child's.
  nul.Reset();
  out_write.Reset();
  err_write.Reset();
  // The whole tree, or the child alone when the job could not take it.
  auto kill = [&] {
    if (child.in_job) {
      ::TerminateJobObject(job.get(), 1);
    } else {
      ::TerminateProcess(child.process.get(), 1);
    }
  };

  CommandResult result;
  Drain drains[2] = {{out_read.get(), &result.out, command.output_limit},
                     {err_read.get(), &result.err, command.output_limit}};
  std::vector<OwnedHandle> threads;
  std::vector<HANDLE> waited = {child.process.get()};
  for (Drain& d : drains) {
    HANDLE t = ::CreateThread(nullptr, 0, DrainPipe, &d, 0, nullptr);
    if (t == nullptr) {
      base::Error error = LastWindowsError("thread for " + program);
      kill();
      JoinDrains(std::vector<HANDLE>(waited.begin() + 1, waited.end()));
      return error;
    }
    threads.emplace_back(t);
    waited.push_back(t);
  }
  // The child has ended and its output has closed (a grandchild may hold the pipes), or the
  // deadline has passed.
  base::Result<bool> ended = WaitAll(waited, deadline, "wait " + program);
  if (!ended.ok() || !*ended) {
    result.timed_out = ended.ok();
    kill();
  }
  ::WaitForSingleObject(child.process.get(), INFINITE);
  JoinDrains(std::vector<HANDLE>(waited.begin() + 1, waited.end()));
  if (!ended.ok()) return std::move(ended).error();
  DWORD code = 0;
  if (!::GetExitCodeProcess(child.process.get(), &code)) {
    return LastWindowsError("wait " + program);
  }
  result.exit_code = static_cast<int>(code);
  return result;
}

// A child that talks to the person at the console (see Command::attach_terminal).
base::Result<CommandResult> RunAttached(const Command& command, const Launch& launch) {
  const std::string& program = command.program;
  OwnedHandle in, err;
  if (HANDLE ours = ::GetStdHandle(STD_INPUT_HANDLE); UsableHandle(ours)) {
    ASSIGN_OR_RETURN(in, InheritableCopy(ours, "start " + program));
  } else {
    ASSIGN_OR_RETURN(in, OpenNul(GENERIC_READ, program));
  }
  if (HANDLE ours = ::GetStdHandle(STD_ERROR_HANDLE); UsableHandle(ours)) {
    ASSIGN_OR_RETURN(err, InheritableCopy(ours, "start " + program));
  } else {
    ASSIGN_OR_RETURN(err, OpenNul(GENERIC_WRITE, program));
  }
  ::SetConsoleCtrlHandler(LetInterruptsPass, TRUE);
  struct Restore {
    ~Restore() { ::SetConsoleCtrlHandler(LetInterruptsPass, FALSE); }
  } restore;
  ASSIGN_OR_RETURN(Child child,
                   StartChild(program, launch, in.get(), err.get(), err.get(), 0, nullptr));
  in.Reset();
  err.Reset();
  if (::WaitForSingleObject(child.process.get(), INFINITE) == WAIT_FAILED) {
    return LastWindowsError("wait " + program);
  }
  DWORD code = 0;
  if (!::GetExitCodeProcess(child.process.get(), &code)) {
    return LastWindowsError("wait " + program);
  }
  CommandResult result;
  result.exit_code = static_cast<int>(code);
  return result;
}

using GetCurrentPackageFullNameFn = LONG(WINAPI*)(UINT32*, PWSTR);

// GetCurrentPackageFullName when this Windows has it (8 and later). kernel32 is loaded in every
// process, from the system folder.
GetCurrentPackageFullNameFn PackageFullNameFunction() {
  static const GetCurrentPackageFullNameFn fn = [] {
    HMODULE kernel32 = ::GetModuleHandleW(L"kernel32.dll");
    if (kernel32 == nullptr) return GetCurrentPackageFullNameFn{nullptr};
    // Through void(*)(), the one cast between function types that the compiler lets pass.
    return reinterpret_cast<GetCurrentPackageFullNameFn>(
        reinterpret_cast<void (*)()>(::GetProcAddress(kernel32, "GetCurrentPackageFullName")));
  }();
  return fn;
}

}  // namespace

base::Result<CommandResult> Run(const Command& command) {
  ASSIGN_OR_RETURN(Launch launch, LaunchOf(command));
  if (command.attach_terminal) return RunAttached(command, launch);
  return RunCaptured(command, launch);
}

base::Result<bool> WaitForProcessExit(pid_t pid, nanoseconds timeout) {
  const std::string name = std::to_string(pid);
  OwnedHandle process(::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid)));
  if (!process.valid()) {
    const DWORD code = ::GetLastError();
    if (code == ERROR_INVALID_PARAMETER) return true;  // no such process
    return WindowsError("open process " + name, code);
  }
  const steady_clock::time_point deadline = steady_clock::now() + std::max(timeout, nanoseconds{0});
  for (;;) {
    const DWORD rc = ::WaitForSingleObject(process.get(), WaitMillis(deadline));
    if (rc == WAIT_OBJECT_0) return true;
    if (rc != WAIT_TIMEOUT) return LastWindowsError("wait for process " + name);
    if (steady_clock::now() >= deadline) return false;
  }
}

std::string CurrentPackageFullName() {
  const GetCurrentPackageFullNameFn fn = PackageFullNameFunction();
  if (fn == nullptr) return std::string();
  UINT32 length = 0;
  if (fn(&length, nullptr) == kNoPackage || length == 0) return std::string();
  std::wstring name(length, L'\0');
  if (fn(&length, name.data()) != ERROR_SUCCESS) return std::string();
  name.resize(std::min<size_t>(name.find(L'\0'), name.size()));
  return Narrow(name);
}

std::vector<std::string> EnvironmentEntries() {
  std::vector<std::string> out;
  wchar_t* block = ::GetEnvironmentStringsW();
  if (block == nullptr) return out;
  for (const wchar_t* p = block; *p != L'\0';) {
    const std::wstring_view entry(p);
    out.push_back(Narrow(entry));
    p += entry.size() + 1;
  }
  ::FreeEnvironmentStringsW(block);
  return out;
}

base::Result<int> RunOutsidePackage(const std::string& program,
                                    const std::vector<std::string>& args,
                                    const std::u16string& environment) {
  const std::string line = WindowsCommandLine(program, args);
  const size_t n = environment.size();
  if (HasNul(line) || n < 2 || environment[n - 1] != u'\0' || environment[n - 2] != u'\0') {
    return ErrnoError("start " + program, EINVAL);
  }
  // Our distinct standard handles, inheritable, are all the child inherits.
  const DWORD ids[3] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
  HANDLE standard[3];
  std::vector<HANDLE> inherited;
  for (int i = 0; i < 3; ++i) {
    HANDLE h = ::GetStdHandle(ids[i]);
    standard[i] = UsableHandle(h) ? h : INVALID_HANDLE_VALUE;
    if (!UsableHandle(h)) continue;
    if (!::SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) {
      return LastWindowsError("share standard handle");
    }
    if (std::find(inherited.begin(), inherited.end(), h) == inherited.end()) {
      inherited.push_back(h);
    }
  }
  AttributeList attributes;
  TRY(attributes.Init(2));
  DWORD policy = kBreakawayEnableProcessTree;
  if (!::UpdateProcThreadAttribute(attributes.get(), 0, kDesktopAppPolicyAttribute, &policy,
                                   sizeof policy, nullptr, nullptr)) {
    return LastWindowsError("set breakaway policy");
  }
  if (!inherited.empty() &&
      !::UpdateProcThreadAttribute(attributes.get(), 0, kHandleListAttribute, inherited.data(),
                                   inherited.size() * sizeof(HANDLE), nullptr, nullptr)) {
    return LastWindowsError("limit inherited handles");
  }
  STARTUPINFOEXW info = {};
  info.StartupInfo.cb = sizeof info;
  info.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  info.StartupInfo.hStdInput = standard[0];
  info.StartupInfo.hStdOutput = standard[1];
  info.StartupInfo.hStdError = standard[2];
  info.lpAttributeList = attributes.get();

  std::wstring command_line = Widen(line);
  std::wstring block(environment.begin(), environment.end());
  PROCESS_INFORMATION pi = {};
  if (!::CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, !inherited.empty(),
                        CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT |
                            EXTENDED_STARTUPINFO_PRESENT | CREATE_NO_WINDOW,
                        block.data(), nullptr, &info.StartupInfo, &pi)) {
    return LastWindowsError("start " + program);
  }
  OwnedHandle process(pi.hProcess);
  OwnedHandle thread(pi.hThread);
  // Closing the job when we return, or when we end in any other way, ends the child and its
  // tree. Without a job the relaunch still goes on.
  base::Result<OwnedHandle> job = KillOnCloseJob("job for " + program);
  if (job.ok()) (void)::AssignProcessToJobObject(job->get(), process.get());
  if (::ResumeThread(thread.get()) == static_cast<DWORD>(-1)) {
    base::Error error = LastWindowsError("start relaunched process");
    ::TerminateProcess(process.get(), 1);
    return error;
  }
  if (::WaitForSingleObject(process.get(), INFINITE) == WAIT_FAILED) {
    return LastWindowsError("wait " + program);
  }
  DWORD code = 0;
  if (!::GetExitCodeProcess(process.get(), &code)) return LastWindowsError("wait " + program);
  return static_cast<int>(code);
}

}  // namespace tervak::platform::windows
