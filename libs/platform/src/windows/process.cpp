// Child processes: CreateProcessW with an explicit list of inherited handles, job objects for
// process trees, and the child's standard streams on pipes this side opens for overlapped I/O
// (so that the runtime can also read them asynchronously, async_process.cpp).
#include "platform/process.h"

#include <windows.h>

#include <io.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <thread>

#include "base/random.h"
#include "command_line.h"
#include "overlapped_io.h"
#include "platform/os_error.h"
#include "platform/path_text.h"
#include "unique_handle.h"
#include "wide_text.h"
#include "win32_error.h"

namespace corvane::platform {

namespace {

using Clock = std::chrono::steady_clock;
using win32::KernelHandle;

// How long ending a child may take before its handles are let go all the same.
constexpr DWORD kEndWaitMs = 5000;
constexpr DWORD kStdioBufferSize = 65536;
// The exit code of a process ended from outside, as the product's own terminations use.
constexpr UINT kKilledExitCode = 1;
// Starts of a process that ended before its start-up was done, and the pause after each.
constexpr int kStartAttempts = 3;
constexpr DWORD kStartRetryPauseMs = 50;

HANDLE handle_of(int value) {
  return value == -1 ? nullptr : ::LongToHandle(value);
}

int int_of(HANDLE handle) {
  return handle == nullptr || handle == INVALID_HANDLE_VALUE ? -1 : ::HandleToLong(handle);
}

void close_int_handle(int& value) {
  if (value != -1) ::CloseHandle(handle_of(value));
  value = -1;
}

// A pipe for one standard stream: this side's end is overlapped, the child's end inheritable.
struct StdioPipe {
  KernelHandle ours;
  KernelHandle childs;
};

Result<StdioPipe> make_stdio_pipe(bool child_reads) {
  static std::atomic<unsigned> sequence{0};
  const std::wstring name = L"\\\\.\\pipe\\corvane-stdio-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
                            std::to_wstring(sequence.fetch_add(1)) + L"-" +
                            win32::to_wide(random_hex(8)).value_or(L"");
  StdioPipe pipe;
  // One instance, taken by our own open right below: nobody else can be its client.
  pipe.ours.reset(
      ::CreateNamedPipeW(name.c_str(),
                         (child_reads ? PIPE_ACCESS_OUTBOUND : PIPE_ACCESS_INBOUND) | FILE_FLAG_OVERLAPPED |
                             FILE_FLAG_FIRST_PIPE_INSTANCE,
                         PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1,
                         kStdioBufferSize, kStdioBufferSize, 0, nullptr));
  if (!pipe.ours) return win32::last_win32_error("cannot create a pipe for the child");
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  pipe.childs.reset(::CreateFileW(
      name.c_str(), child_reads ? GENERIC_READ | FILE_WRITE_ATTRIBUTES : GENERIC_WRITE | FILE_READ_ATTRIBUTES,
      0, &inheritable, OPEN_EXISTING, 0, nullptr));
  if (!pipe.childs) return win32::last_win32_error("cannot open the child's end of a pipe");
  return pipe;
}

// An inheritable duplicate of one of our handles (the child gets its own).
Result<KernelHandle> inheritable_copy(HANDLE handle) {
  HANDLE copy = nullptr;
  if (!::DuplicateHandle(::GetCurrentProcess(), handle, ::GetCurrentProcess(), &copy, 0, TRUE,
                         DUPLICATE_SAME_ACCESS)) {
    return win32::last_win32_error();
  }
  return KernelHandle(copy);
}

Result<KernelHandle> open_null_device() {
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  KernelHandle device(::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                    &inheritable, OPEN_EXISTING, 0, nullptr));
  if (!device) return win32::last_win32_error("cannot open the null device");
  return device;
}

// The child's end of one standard stream, and our end when it is a pipe.
struct Stream {
  KernelHandle childs;
  KernelHandle ours;
};

Result<Stream> make_stream(StdioMode mode, DWORD std_handle, int file, bool child_reads) {
  Stream stream;
  switch (mode) {
    case StdioMode::null: {
      CORVANE_TRY(stream.childs, open_null_device());
      break;
    }
    case StdioMode::pipe: {
      CORVANE_TRY(StdioPipe pipe, make_stdio_pipe(child_reads));
      stream.childs = std::move(pipe.childs);
      stream.ours = std::move(pipe.ours);
      break;
    }
    case StdioMode::file: {
      CORVANE_TRY(stream.childs, inheritable_copy(handle_of(file)));
      break;
    }
    case StdioMode::inherit: {
      // A process without that stream gives its child none either.
      const HANDLE own = ::GetStdHandle(std_handle);
      if (own != nullptr && own != INVALID_HANDLE_VALUE) {
        auto copy = inheritable_copy(own);
        if (copy) stream.childs = std::move(*copy);
      }
      break;
    }
  }
  return stream;
}

bool same_name(std::wstring_view a, std::wstring_view b) {
  return ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()),
                                TRUE) == CSTR_EQUAL;
}

// The child's environment block: names compared and sorted ignoring case, as Windows keeps them.
// Entries whose name starts with "=" (the per-drive current folders) are kept as they are.
Result<std::wstring> build_environment(const ProcessOptions& options) {
  std::vector<std::pair<std::wstring, std::wstring>> vars;
  if (options.environment == EnvironmentMode::inherit) {
    wchar_t* block = ::GetEnvironmentStringsW();
    if (block == nullptr) return win32::last_win32_error("GetEnvironmentStringsW");
    for (const wchar_t* entry = block; *entry != L'\0'; entry += std::wcslen(entry) + 1) {
      const std::wstring_view text(entry);
      const auto eq = text.find(L'=', 1);
      if (eq == std::wstring_view::npos) continue;
      vars.emplace_back(std::wstring(text.substr(0, eq)), std::wstring(text.substr(eq + 1)));
    }
    ::FreeEnvironmentStringsW(block);
  }
  for (const auto& [name, value] : options.env) {
    if (name.empty() || name.find('=') != std::string::npos)
      return make_os_error(os_error::kInvalidParameter);
    CORVANE_TRY(std::wstring wide_name, win32::to_wide(name));
    auto found =
        std::find_if(vars.begin(), vars.end(), [&](const auto& v) { return same_name(v.first, wide_name); });
    if (!value) {
      if (found != vars.end()) vars.erase(found);
      continue;
    }
    if (value->find('\0') != std::string::npos) return make_os_error(os_error::kInvalidParameter);
    CORVANE_TRY(std::wstring wide_value, win32::to_wide(*value));
    if (found != vars.end()) {
      found->second = std::move(wide_value);
    } else {
      vars.emplace_back(std::move(wide_name), std::move(wide_value));
    }
  }
  std::stable_sort(vars.begin(), vars.end(), [](const auto& a, const auto& b) {
    return ::CompareStringOrdinal(a.first.data(), static_cast<int>(a.first.size()), b.first.data(),
                                  static_cast<int>(b.first.size()), TRUE) == CSTR_LESS_THAN;
  });
  std::wstring block;
  for (const auto& [name, value] : vars) {
    block += name;
    block += L'=';
    block += value;
    block += L'\0';
  }
  if (block.empty()) block += L'\0';
  block += L'\0';
  return block;
}

Result<KernelHandle> make_kill_on_close_job() {
  KernelHandle job(::CreateJobObjectW(nullptr, nullptr));
  if (!job) return win32::last_win32_error("CreateJobObjectW");
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof(limits))) {
    return win32::last_win32_error("SetInformationJobObject");
  }
  return job;
}

// Lets the processes of a job outlive the job's handles.
void keep_job_alive_without_us(HANDLE job) {
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  ::SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof(limits));
}

bool has_exited(HANDLE process) {
  return ::WaitForSingleObject(process, 0) == WAIT_OBJECT_0;
}

}  // namespace

std::string ExitStatus::describe() const {
  if (code) {
    // NTSTATUS-style codes (a crash, 0xC0000005) read better in hexadecimal.
    if (*code < 0) {
      char text[16];
      std::snprintf(text, sizeof(text), "0x%08X", static_cast<unsigned>(*code));
      return "exit code: " + std::string(text);
    }
    return "exit code: " + std::to_string(*code);
  }
  if (signal) return "signal: " + std::to_string(*signal);
  return "unknown exit status";
}

int current_process_id() {
  return static_cast<int>(::GetCurrentProcessId());
}

Result<std::filesystem::path> current_executable_path() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (length == 0) return win32::last_win32_error("GetModuleFileNameW");
    if (length < path.size()) {
      path.resize(length);
      return std::filesystem::path(path);
    }
    path.resize(path.size() * 2);
  }
}

void ignore_broken_pipe_signal() {
  // Windows has no such signal: a write to a pipe without reader fails with 232.
}

void use_binary_standard_streams() {
  // _O_BINARY of the C runtime's <fcntl.h>, which counts as a POSIX header here.
  constexpr int kBinaryMode = 0x8000;
  for (int fd : {0, 1, 2}) (void)::_setmode(fd, kBinaryMode);
}

void write_standard_text(std::FILE* stream, std::string_view text) {
  std::fflush(stream);
  const auto handle = reinterpret_cast<HANDLE>(::_get_osfhandle(::_fileno(stream)));
  DWORD mode = 0;
  if (handle == INVALID_HANDLE_VALUE || !::GetConsoleMode(handle, &mode)) {
    if (!text.empty()) std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
    return;
  }
  // A console: UTF-16, in pieces that never split a surrogate pair.
  constexpr std::size_t kPiece = 8192;
  const std::wstring wide = win32::to_wide_lossy(text);
  for (std::size_t at = 0; at < wide.size();) {
    std::size_t count = std::min(kPiece, wide.size() - at);
    if (at + count < wide.size() && IS_HIGH_SURROGATE(wide[at + count - 1])) --count;
    DWORD written = 0;
    if (!::WriteConsoleW(handle, wide.data() + at, static_cast<DWORD>(count), &written, nullptr) ||
        written == 0)
      return;
    at += written;
  }
}

void end_process_now(int code) {
  std::fflush(nullptr);
  ::TerminateProcess(::GetCurrentProcess(), static_cast<UINT>(code));
  std::_Exit(code);  // not reached
}

bool attach_standard_streams_to_parent_console() {
  const auto usable = [](DWORD which) {
    HANDLE handle = ::GetStdHandle(which);
    return handle != nullptr && handle != INVALID_HANDLE_VALUE;
  };
  if (usable(STD_OUTPUT_HANDLE) && usable(STD_ERROR_HANDLE)) return true;
  if (!::AttachConsole(ATTACH_PARENT_PROCESS)) return false;
  // _O_BINARY and _O_WRONLY of the C runtime's <fcntl.h>, which counts as a POSIX header here.
  constexpr int kBinaryWriteOnly = 0x8000 | 0x0001;
  bool attached = true;
  for (const auto& [which, fd] : {std::pair<DWORD, int>{STD_OUTPUT_HANDLE, 1}, {STD_ERROR_HANDLE, 2}}) {
    if (usable(which)) continue;  // what the starter handed over stays
    HANDLE console = ::CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    if (console == INVALID_HANDLE_VALUE) {
      attached = false;
      continue;
    }
    ::SetStdHandle(which, console);
    // The C runtime's descriptor of the stream, which stdout and stderr write through.
    const int opened = ::_open_osfhandle(reinterpret_cast<intptr_t>(console), kBinaryWriteOnly);
    if (opened < 0 || ::_dup2(opened, fd) != 0) attached = false;
  }
  return attached;
}

std::vector<std::string> program_arguments(int argc, char** argv) {
  if (auto split = win32::split_command_line(::GetCommandLineW()); split && !split->empty()) {
    return std::move(*split);
  }
  return std::vector<std::string>(argv, argv + argc);
}

// ---- PipeEnd ----

void PipeEnd::close() noexcept {
  close_int_handle(fd_);
}

Result<std::size_t> PipeEnd::read(std::span<char> buffer) {
  if (fd_ == -1) return make_os_error(os_error::kInvalidHandle);
  auto n = win32::overlapped_read(handle_of(fd_), buffer);
  if (!n && n.error().is_os(ERROR_BROKEN_PIPE)) return std::size_t{0};  // the writer closed its end
  return n;
}

Result<bool> PipeEnd::wait_readable(std::chrono::milliseconds timeout) {
  if (fd_ == -1) return make_os_error(os_error::kInvalidHandle);
  // Pipes have no readiness wait of their own: look, and look again with growing pauses.
  const auto deadline = Clock::now() + timeout;
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    DWORD available = 0;
    if (!::PeekNamedPipe(handle_of(fd_), nullptr, 0, nullptr, &available, nullptr)) {
      const DWORD error = ::GetLastError();
      if (error == ERROR_BROKEN_PIPE) return true;  // the end of the stream is there to read
      return win32::win32_error(error);
    }
    if (available > 0) return true;
    const auto now = Clock::now();
    if (now >= deadline) return false;
    std::this_thread::sleep_for(std::min<Clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::milliseconds(16));
  }
}

Result<std::size_t> PipeEnd::write(std::string_view bytes) {
  if (fd_ == -1) return make_os_error(os_error::kInvalidHandle);
  auto n = win32::overlapped_write(handle_of(fd_), bytes);
  // The reader has gone: Windows answers 232 (the pipe is being closed) or 109 (broken) by the
  // moment, always 232 here.
  if (!n && n.error().is_os(ERROR_BROKEN_PIPE)) return make_os_error(os_error::kNoData);
  return n;
}

// ---- ChildProcess ----

void ChildProcess::release() noexcept {
  stdin_.close();
  stdout_.close();
  stderr_.close();
  if (pid_ > 0 && !status_) {
    // Never leave a running child behind.
    (void)kill();
    if (pidfd_ != -1) ::WaitForSingleObject(handle_of(pidfd_), kEndWaitMs);
  } else if (group_handle_ != -1) {
    // The child has ended and was waited for: what it left running goes on, as a process group
    // does on the stand-in.
    keep_job_alive_without_us(handle_of(group_handle_));
  }
  close_int_handle(pidfd_);
  close_int_handle(group_handle_);
  pid_ = -1;
  status_.reset();
  cpu_times_.reset();
}

void ChildProcess::detach() noexcept {
  stdin_.close();
  stdout_.close();
  stderr_.close();
  if (group_handle_ != -1) keep_job_alive_without_us(handle_of(group_handle_));
  close_int_handle(pidfd_);
  close_int_handle(group_handle_);
  pid_ = -1;
  status_.reset();
  cpu_times_.reset();
}

Result<std::optional<ExitStatus>> ChildProcess::try_wait() {
  if (status_) return status_;
  if (pid_ <= 0 || pidfd_ == -1) return make_os_error(os_error::kInvalidHandle);
  const HANDLE process = handle_of(pidfd_);
  if (!has_exited(process)) return std::optional<ExitStatus>();
  DWORD code = 0;
  if (!::GetExitCodeProcess(process, &code)) return win32::last_win32_error("GetExitCodeProcess");
  status_ = ExitStatus{static_cast<int>(code), std::nullopt};
  FILETIME created{}, exited{}, kernel{}, user{};
  if (::GetProcessTimes(process, &created, &exited, &kernel, &user)) {
    // FILETIME counts 100 ns steps.
    const auto micros = [](const FILETIME& t) {
      return std::chrono::microseconds(
          ((static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime) / 10);
    };
    cpu_times_ = CpuTimes{micros(user), micros(kernel)};
  }
  close_int_handle(pidfd_);
  return status_;
}

Result<std::optional<ExitStatus>> ChildProcess::wait_for(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  if (pid_ <= 0 || pidfd_ == -1) return make_os_error(os_error::kInvalidHandle);
  const auto ms = static_cast<DWORD>(std::clamp<std::int64_t>(timeout.count(), 0, INFINITE - 1));
  const DWORD waited = ::WaitForSingleObject(handle_of(pidfd_), ms);
  if (waited == WAIT_FAILED) return win32::last_win32_error("WaitForSingleObject");
  // One last look either way: an exit at the deadline still counts.
  return try_wait();
}

Result<ExitStatus> ChildProcess::wait() {
  if (status_) return *status_;
  if (pid_ <= 0 || pidfd_ == -1) return make_os_error(os_error::kInvalidHandle);
  if (::WaitForSingleObject(handle_of(pidfd_), INFINITE) == WAIT_FAILED) {
    return win32::last_win32_error("WaitForSingleObject");
  }
  CORVANE_TRY(auto status, try_wait());
  if (!status) return make_os_error(os_error::kInvalidHandle);
  return *status;
}

Status ChildProcess::signal_group(int) {
  if (pid_ <= 0) return make_os_error(os_error::kInvalidHandle);
  if (group_handle_ != -1) {
    if (!::TerminateJobObject(handle_of(group_handle_), kKilledExitCode)) {
      return win32::last_win32_error("TerminateJobObject");
    }
    return {};
  }
  if (status_ || pidfd_ == -1) return {};
  const HANDLE process = handle_of(pidfd_);
  if (!::TerminateProcess(process, kKilledExitCode)) {
    Error error = win32::last_win32_error("TerminateProcess");
    if (has_exited(process)) return {};  // an ended process needs no termination
    return error;
  }
  return {};
}

Status ChildProcess::terminate() {
  return signal_group(0);
}

Status ChildProcess::kill() {
  return signal_group(0);
}

Result<ChildProcess> spawn_process(const ProcessOptions& options) {
  if (!is_absolute_path(options.program)) return make_os_error(os_error::kInvalidParameter);
  if ((options.stdout_mode == StdioMode::file && options.stdout_file == -1) ||
      (options.stderr_mode == StdioMode::file && options.stderr_file == -1) ||
      options.stdin_mode == StdioMode::file) {
    return make_os_error(os_error::kInvalidHandle);
  }
  const std::wstring program = options.program.native();
  CORVANE_TRY(std::wstring command_line, win32::build_command_line(program, options.args));
  CORVANE_TRY(std::wstring environment, build_environment(options));
  std::wstring working_dir;
  if (options.working_dir) working_dir = options.working_dir->native();

  CORVANE_TRY(Stream in, make_stream(options.stdin_mode, STD_INPUT_HANDLE, -1, true));
  CORVANE_TRY(Stream out, make_stream(options.stdout_mode, STD_OUTPUT_HANDLE, options.stdout_file, false));
  CORVANE_TRY(Stream err, make_stream(options.stderr_mode, STD_ERROR_HANDLE, options.stderr_file, false));

  // The child inherits exactly its three streams: our other inheritable handles (another
  // thread's child being set up at this moment, for one) stay ours.
  std::vector<HANDLE> inherited;
  for (const Stream* stream : {&in, &out, &err}) {
    if (stream->childs) inherited.push_back(stream->childs.get());
  }
  SIZE_T list_size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &list_size);
  std::vector<unsigned char> list_storage(list_size);
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list_storage.data());
  if (!::InitializeProcThreadAttributeList(attributes, 1, 0, &list_size)) {
    return win32::last_win32_error("InitializeProcThreadAttributeList");
  }
  struct AttributeListGuard {
    LPPROC_THREAD_ATTRIBUTE_LIST list;
    ~AttributeListGuard() { ::DeleteProcThreadAttributeList(list); }
  } attribute_guard{attributes};
  if (!inherited.empty() &&
      !::UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(),
                                   inherited.size() * sizeof(HANDLE), nullptr, nullptr)) {
    return win32::last_win32_error("UpdateProcThreadAttribute");
  }

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof(startup);
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = in.childs.get();
  startup.StartupInfo.hStdOutput = out.childs.get();
  startup.StartupInfo.hStdError = err.childs.get();
  startup.lpAttributeList = attributes;

  KernelHandle job;
  if (options.own_process_group) {
    CORVANE_TRY(job, make_kill_on_close_job());
  }
  // Suspended until it is in its job, so that nothing it starts escapes the job.
  const DWORD flags =
      EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW | CREATE_SUSPENDED;
  PROCESS_INFORMATION created{};
  for (int attempt = 1;; ++attempt) {
    if (::CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr,
                         inherited.empty() ? FALSE : TRUE, flags, environment.data(),
                         working_dir.empty() ? nullptr : working_dir.c_str(), &startup.StartupInfo,
                         &created)) {
      break;
    }
    // ERROR_INTERNAL_ERROR: the new process ended before its start-up was done (wine answers
    // so when its loader dies under load), so none of the program's code ran and starting it
    // again changes nothing else. Anything else is the answer.
    if (::GetLastError() != ERROR_INTERNAL_ERROR || attempt == kStartAttempts) {
      return win32::last_win32_error();
    }
    ::Sleep(kStartRetryPauseMs * attempt);
  }
  KernelHandle process(created.hProcess);
  const KernelHandle thread(created.hThread);
  if (job && !::AssignProcessToJobObject(job.get(), process.get())) {
    Error error = win32::last_win32_error("AssignProcessToJobObject");
    ::TerminateProcess(process.get(), kKilledExitCode);
    return error;
  }
  if (::ResumeThread(thread.get()) == static_cast<DWORD>(-1)) {
    Error error = win32::last_win32_error("ResumeThread");
    ::TerminateProcess(process.get(), kKilledExitCode);
    return error;
  }

  ChildProcess child;
  child.pid_ = static_cast<int>(created.dwProcessId);
  child.pidfd_ = int_of(process.release());
  child.group_handle_ = int_of(job.release());
  child.own_group_ = options.own_process_group;
  if (in.ours) child.stdin_ = PipeEnd(int_of(in.ours.release()));
  if (out.ours) child.stdout_ = PipeEnd(int_of(out.ours.release()));
  if (err.ours) child.stderr_ = PipeEnd(int_of(err.ours.release()));
  return child;
}

}  // namespace corvane::platform
