/*
 * Builds process lists from /proc and wraps single processes in handles based on a pidfd.
 * snapshot_processes walks the numeric entries of /proc, drops those on_machine rejects when a
 * machine root is set, and has read_entry turn the rest into records; query_process goes straight
 * to read_entry for one pid. ProcessHandle is separate from that path: open obtains a descriptor,
 * and waiting and terminating act on the descriptor, not on the pid. Nothing is cached, so an
 * entry may be out of date by the time a caller reads it.
 */
#include "platform/process_table.h"

#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>

#include "linux/object_namespace.h"
#include "platform/machine.h"
#include "platform/os_error.h"

namespace corvane::platform {
namespace {

std::string base_name(const std::string& path) {
  const auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool has_exe_suffix(const std::string& name) {
  // The length test means "a.exe" counts and a bare ".exe" does not.
  return name.size() > 4 && same_image_name(std::string_view(name).substr(name.size() - 4), ".exe");
}

// readlink writes no terminating zero, so the string is built from the returned length. The kernel
// appends " (deleted)" to the exe link once the file is unlinked; cutting it keeps the image name
// comparable. An unreadable link gives an empty string.
std::string read_link(const std::string& path) {
  char buffer[4096];
  const ssize_t n = ::readlink(path.c_str(), buffer, sizeof(buffer) - 1);
  if (n <= 0) return {};
  std::string target(buffer, static_cast<std::size_t>(n));
  constexpr std::string_view kDeleted = " (deleted)";
  if (target.ends_with(kDeleted)) target.resize(target.size() - kDeleted.size());
  return target;
}

// Reads to the end of the stream without asking for a size, because files in /proc report a size
// of zero. A file that cannot be opened gives an empty string too.
std::string read_small_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Parent pid from /proc/<pid>/stat; the command name in parentheses may hold anything.
std::optional<std::uint32_t> parent_of(const std::string& stat) {
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(close + 1));
  std::string state;
  std::uint32_t ppid = 0;
  if (!(fields >> state >> ppid)) return std::nullopt;
  return ppid;
}

// Thread count from /proc/<pid>/stat: the 18th field after the command name.
std::uint32_t threads_of(const std::string& stat) {
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(stat.substr(close + 1));
  std::string field;
  for (int i = 0; i < 17; ++i) fields >> field;
  std::uint32_t threads = 0;
  return fields >> threads ? threads : 0;
}

std::optional<ProcessEntry> read_entry(std::uint32_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid);
  const std::string stat = read_small_file(dir + "/stat");
  auto ppid = parent_of(stat);
  if (!ppid) return std::nullopt;

  ProcessEntry entry;
  entry.pid = pid;
  entry.parent_pid = *ppid;
  entry.thread_count = threads_of(stat);
  entry.image_path = read_link(dir + "/exe");
  const std::string cmdline = read_small_file(dir + "/cmdline");
  const std::string argv0 = cmdline.substr(0, cmdline.find('\0'));

  entry.image_name = base_name(entry.image_path);
  // A program run through a loader has the loader as its exe link, so an argv[0] ending in .exe
  // wins. With the link at /usr/bin/loader and argv[0] /opt/app/tool.exe, name and path both come
  // from argv[0]; with a plain tool.exe only the name changes and the path still shows the loader.
  if (!has_exe_suffix(entry.image_name) && has_exe_suffix(base_name(argv0))) {
    entry.image_name = base_name(argv0);
    if (!argv0.empty() && argv0[0] == '/') entry.image_path = argv0;
  }
  if (entry.image_name.empty()) entry.image_name = base_name(argv0);
  if (entry.image_name.empty()) {
    // Kernel threads and processes whose details are hidden: the command name from stat.
    const auto open = stat.find('(');
    const auto close = stat.rfind(')');
    // Searching for the last closing parenthesis keeps names that contain one whole: "7 (a)b) S"
    // yields "a)b".
    if (open != std::string::npos && close > open) entry.image_name = stat.substr(open + 1, close - open - 1);
  }
  if (entry.image_name.empty()) entry.image_name = "[" + std::to_string(pid) + "]";
  return entry;
}

// On a simulated machine (the machine root variable is set) the table holds that machine's
// processes only: this process and those whose environment names the same root. Processes of
// other simulated machines, such as tests running alongside, are not on it. Without the variable
// every process is listed.
std::optional<std::string> machine_environment_entry() {
  const char* root = std::getenv(std::string(kMachineRootVariable).c_str());
  if (root == nullptr || *root == '\0') return std::nullopt;
  return std::string(kMachineRootVariable) + "=" + root;
}

// Inside an exec, from the switch to the new image until the new program is set up, a process
// shows its new image but neither its arguments nor its environment: read then, a process just
// started on this machine would seem to belong to none. Kernel threads and ended processes show
// neither for good.
bool between_image_and_environment(std::uint32_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid);
  if (!read_small_file(dir + "/cmdline").empty()) return false;  // set up (or another user's)
  const std::string stat = read_small_file(dir + "/stat");
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream fields(stat.substr(close + 1));
  std::string state;
  std::string skipped;
  unsigned long long flags = 0;
  if (!(fields >> state)) return false;
  for (int i = 0; i < 5; ++i) fields >> skipped;  // parent, group, session, terminal, its group
  if (!(fields >> flags)) return false;
  constexpr unsigned long long kKernelThread = 0x00200000;
  return state != "Z" && state != "X" && (flags & kKernelThread) == 0;
}

bool on_machine(std::uint32_t pid, const std::string& machine_entry) {
  // /proc/<pid>/environ shows the environment a process started with, so a root this process set
  // later with setenv would not appear there.
  if (pid == static_cast<std::uint32_t>(::getpid())) return true;
  const std::string path = "/proc/" + std::to_string(pid) + "/environ";
  std::string environment = read_small_file(path);
  constexpr auto kExecWindow = std::chrono::milliseconds(100);
  const auto give_up = std::chrono::steady_clock::now() + kExecWindow;
  // An empty environment is read again only while the process looks to be inside an exec. The 100
  // ms limit bounds how long one pid can hold up a snapshot.
  while (environment.empty() && between_image_and_environment(pid) &&
         std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    environment = read_small_file(path);
  }
  for (std::size_t at = 0; at < environment.size();) {
    const std::size_t end = std::min(environment.find('\0', at), environment.size());
    // The whole NAME=value entry has to match, so the root /tmp/m1 does not take in a process
    // whose root is /tmp/m10.
    if (std::string_view(environment).substr(at, end - at) == machine_entry) return true;
    at = end + 1;
  }
  return false;
}

}  // namespace

bool same_image_name(std::string_view a, std::string_view b) {
  return object_namespace::ascii_iequals(a, b);
}

Result<std::vector<ProcessEntry>> snapshot_processes() {
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return last_os_error().context("process snapshot");
  std::vector<ProcessEntry> entries;
  const std::optional<std::string> machine_entry = machine_environment_entry();
  while (dirent* item = ::readdir(proc)) {
    char* end = nullptr;
    const unsigned long pid = std::strtoul(item->d_name, &end, 10);
    if (end == item->d_name || *end != '\0' || pid == 0) continue;
    if (machine_entry && !on_machine(static_cast<std::uint32_t>(pid), *machine_entry)) continue;
    // A process may end between readdir and this call. Its stat then reads as empty, read_entry
    // returns nothing and the process is left out.
    if (auto entry = read_entry(static_cast<std::uint32_t>(pid))) entries.push_back(std::move(*entry));
  }
  ::closedir(proc);
  return entries;
}

// No machine filter applies here, so this can describe a process that snapshot_processes leaves
// out.
Result<ProcessEntry> query_process(std::uint32_t pid) {
  if (pid == 0) return make_os_error(os_error::kInvalidParameter);
  auto entry = read_entry(pid);
  if (!entry) return make_os_error(os_error::kInvalidParameter);
  return std::move(*entry);
}

// The descriptor stays bound to this one process, so a pid reused after opening cannot redirect a
// later wait or kill. A pid without a process is reported as kInvalidParameter, as in
// query_process.
Result<ProcessHandle> ProcessHandle::open(std::uint32_t pid) {
  if (pid == 0) return make_os_error(os_error::kInvalidParameter);
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
  if (fd < 0) {
    if (errno == ESRCH || errno == EINVAL) return make_os_error(os_error::kInvalidParameter);
    return last_os_error();
  }
  return ProcessHandle(pid, fd);
}

// The source keeps -1, so the descriptor is closed once and a moved-from handle reports
// kInvalidHandle.
ProcessHandle::ProcessHandle(ProcessHandle&& other) noexcept
    : pid_(other.pid_), pidfd_(std::exchange(other.pidfd_, -1)) {}

ProcessHandle& ProcessHandle::operator=(ProcessHandle&& other) noexcept {
  if (this != &other) {
    if (pidfd_ >= 0) ::close(pidfd_);
    pid_ = other.pid_;
    pidfd_ = std::exchange(other.pidfd_, -1);
  }
  return *this;
}

ProcessHandle::~ProcessHandle() {
  if (pidfd_ >= 0) ::close(pidfd_);
}

Result<bool> ProcessHandle::is_running() const {
  CORVANE_TRY(bool ended, wait_for_exit(std::chrono::milliseconds(0)));
  return !ended;
}

// A pidfd becomes readable when its process ends, so true means ended and false means the time ran
// out. The deadline is fixed before the loop so that signals do not stretch the wait: with a 500
// ms timeout and an interruption after 200 ms, the next poll waits about 300 ms.
Result<bool> ProcessHandle::wait_for_exit(std::chrono::milliseconds timeout) const {
  if (pidfd_ < 0) return make_os_error(os_error::kInvalidHandle);
  pollfd pfd{pidfd_, POLLIN, 0};
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // poll takes a negative timeout as unlimited, so a deadline already past is clamped to 0 and
    // gets one immediate check.
    const int rc = ::poll(&pfd, 1, static_cast<int>(std::max<std::int64_t>(0, left.count())));
    if (rc > 0) return true;
    if (rc == 0) return false;
    if (errno != EINTR) return last_os_error();
  }
}

Status ProcessHandle::terminate() const {
  if (pidfd_ < 0) return make_os_error(os_error::kInvalidHandle);
  // ESRCH means the process is already gone, which counts as success. The signal is only sent
  // here; a caller that needs the process to have ended must follow with wait_for_exit.
  if (::syscall(SYS_pidfd_send_signal, pidfd_, SIGKILL, nullptr, 0) != 0 && errno != ESRCH)
    return last_os_error();
  return {};
}

}  // namespace corvane::platform
