/*
 * Carries out the manager's calls directly in the caller's process, on the files of the services
 * database. A ServiceManager creates or opens services and hands out handles that hold the granted
 * rights. Most calls through a handle take the database lock, reconcile the stored status with the
 * real process, read the record, check the rights again and then act. Starting launches a detached
 * program and waits for its dispatcher to connect; sending a control goes over the pipe of that
 * run. Both release the lock while they wait, because the service needs it to connect and to
 * report.
 */
#include "platform/service_manager.h"

#include <fcntl.h>
#include <signal.h>
#include <sodium.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "linux/object_namespace.h"
#include "linux/service_access.h"
#include "linux/service_database.h"
#include "platform/machine.h"
#include "platform/named_pipe.h"
#include "platform/process_table.h"
#include "service_manager_common.h"

extern char** environ;

namespace corvane::platform {
namespace {

namespace asio = boost::asio;
// Pause between two tries, both while waiting for a control pipe and while waiting for a started
// program to connect.
constexpr std::chrono::milliseconds kPoll{10};
constexpr std::size_t kMaxControlReply = 64;

bool is_stopped(const ServiceStatusProcess& s) {
  return s.current_state == static_cast<std::uint32_t>(ServiceState::stopped);
}

Result<std::string> random_token() {
  // sodium_init() returns 1 when the library is already initialised, so just a negative result is
  // a failure.
  if (sodium_init() < 0) return Error("no random source for the service token");
  unsigned char bytes[16];
  randombytes_buf(bytes, sizeof(bytes));
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token;
  // Two digits per byte, high half first: 0xa7 gives "a7", and 16 bytes give 32 characters.
  for (unsigned char b : bytes) {
    token.push_back(kHex[b >> 4]);
    token.push_back(kHex[b & 0xf]);
  }
  return token;
}

// Starts the program detached from the caller (in a session of its own, reparented away from the
// caller by a double fork, so it outlives the caller and is never the caller's zombie). Returns
// its process id once it has been executed.
Result<std::uint32_t> launch_detached(const Path& program, const std::vector<std::string>& args,
                                      const std::vector<std::string>& extra_env, const Path& working_dir,
                                      const Path& output_log) {
  // Arguments and environment are built before the fork. In a program with several threads the
  // child may do little more than plain system calls, and an allocation there could wait forever
  // for a lock another thread held.
  std::vector<std::string> argv_text{program.string()};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers lead into the strings of argv_text, so that vector must not change from here on;
  // the same holds for env_text and envp below.
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text;
  // Drops the two service variables of the caller, which may be a service itself. A leftover entry
  // would stand before the new one, and a lookup that takes the first match would find the wrong
  // service.
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    if (entry.starts_with(service_db::kServiceNameVariable) ||
        entry.starts_with(service_db::kServiceTokenVariable)) {
      continue;
    }
    env_text.emplace_back(entry);
  }
  env_text.insert(env_text.end(), extra_env.begin(), extra_env.end());
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string cwd = working_dir.string();

  const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const int log_fd = ::open(output_log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  // Through this pipe the new program's process reports its id and, if it cannot be executed, the
  // error number. The write end closes on a successful exec, which the parent sees as the end of
  // the data.
  int report[2];
  if (null_fd < 0 || log_fd < 0 || ::pipe2(report, O_CLOEXEC) != 0) {
    // Taken before the close() calls, which could change errno.
    Error error = last_os_error();
    if (null_fd >= 0) ::close(null_fd);
    if (log_fd >= 0) ::close(log_fd);
    return error;
  }
  const pid_t child = ::fork();
  if (child == 0) {
    ::setsid();
    const pid_t grandchild = ::fork();
    // The middle process exits at once, so the parent's waitpid() is short and the grandchild gets
    // a new parent. If the second fork fails, no id arrives through the pipe, and that is how the
    // parent notices.
    if (grandchild != 0) ::_exit(grandchild < 0 ? 1 : 0);
    ::dup2(null_fd, 0);
    ::dup2(log_fd, 1);
    ::dup2(log_fd, 2);
    // The service keeps only its standard streams; the report pipe closes itself on exec.
    ::close_range(STDERR_FILENO + 1, ~0U, CLOSE_RANGE_CLOEXEC);
    if (::chdir(cwd.c_str()) != 0) { /* the program runs in the caller's folder then */
    }
    // The signal mask and ignored signals survive exec, so the caller's settings would otherwise
    // carry over into the service.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    // Sent by the grandchild itself, because the caller's fork() returned just the id of the
    // middle process.
    const int me = ::getpid();
    (void)!::write(report[1], &me, sizeof(me));
    ::execve(argv[0], argv.data(), envp.data());
    // Reached when execve() has failed; errno is saved before write() can change it.
    const int failure = errno;
    (void)!::write(report[1], &failure, sizeof(failure));
    ::_exit(127);
  }
  ::close(report[1]);
  ::close(null_fd);
  ::close(log_fd);
  if (child < 0) {
    Error error = last_os_error();
    ::close(report[0]);
    return error;
  }
  ::waitpid(child, nullptr, 0);
  int pid = 0;
  int failure = 0;
  // The first read gives the id. The second waits until exec closes the pipe or an error number
  // arrives: 4711 followed by the end of the data returns 4711, while 4711 followed by 13 (EACCES)
  // returns that error. The parent must have closed its own write end before, or this read would
  // never end.
  const bool got_pid = ::read(report[0], &pid, sizeof(pid)) == sizeof(pid);
  const bool failed = ::read(report[0], &failure, sizeof(failure)) == sizeof(failure);
  ::close(report[0]);
  if (!got_pid) return Error("cannot start the service process");
  if (failed) return os_error_from_errno(failure);
  return static_cast<std::uint32_t>(pid);
}

// Sends one control line to the service's dispatcher and returns the handler's answer.
Result<std::uint32_t> deliver_control(const std::string& pipe_name, std::uint32_t expected_pid,
                                      std::uint32_t control) {
  // One deadline covers connecting, writing and reading together, so a slow step leaves less time
  // for the next.
  const auto deadline = std::chrono::steady_clock::now() + service_manager_timings().control_timeout;
  asio::io_context context;
  std::optional<PipeStream> stream;
  for (;;) {
    auto opened = open_pipe(context.get_executor(), pipe_name);
    if (opened) {
      stream.emplace(std::move(*opened));
      break;
    }
    // Busy or not found can pass, as the dispatcher may be between two pipe instances; other
    // errors end the attempt at once.
    if (!opened.error().is_os(os_error::kPipeBusy) && !opened.error().is_os(os_error::kFileNotFound)) {
      return std::move(opened).error();
    }
    if (std::chrono::steady_clock::now() >= deadline) return make_os_error(os_error::kServiceRequestTimeout);
    std::this_thread::sleep_for(kPoll);
  }
  // The pipe's server must be the process in the stored status. Another program that has opened a
  // pipe of this name gets no control.
  if (stream->peer().pid != expected_pid) return make_os_error(os_error::kAccessDenied);

  // Stays empty until the coroutine has an outcome. The coroutine uses the locals by reference, so
  // context.run() has to finish before this function returns.
  std::optional<Result<std::uint32_t>> answer;
  asio::co_spawn(
      context,
      [&]() -> asio::awaitable<void> {
        auto remaining = [&] {
          return std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                       std::chrono::steady_clock::now());
        };
        // The request is the control and an event type, here always 0, as answer_control() reads
        // them: a control of 1 is sent as "1 0\n".
        if (auto written = co_await stream->write_all(std::to_string(control) + " 0\n", remaining());
            !written) {
          answer.emplace(std::move(written).error());
          co_return;
        }
        std::string reply;
        char buffer[kMaxControlReply];
        // The reply may arrive in pieces, so reading goes on to the line break or to 64
        // characters. If the pipe closes before that, the result is an error and not a half-read
        // number.
        while (reply.find('\n') == std::string::npos && reply.size() < kMaxControlReply) {
          auto n = co_await stream->read_some(buffer, std::max(remaining(), std::chrono::milliseconds(0)));
          if (!n || *n == 0) {
            answer.emplace(n ? make_os_error(os_error::kBrokenPipe) : std::move(n).error());
            co_return;
          }
          reply.append(buffer, *n);
        }
        answer.emplace(static_cast<std::uint32_t>(std::strtoul(reply.c_str(), nullptr, 10)));
      },
      asio::detached);
  context.run();
  if (!answer) return make_os_error(os_error::kServiceRequestTimeout);
  // Callers get the service's own timeout error whether the time ran out while connecting or while
  // waiting for the answer.
  if (!answer->ok() && answer->error().is_os(os_error::kTimeout))
    return make_os_error(os_error::kServiceRequestTimeout);
  return std::move(*answer);
}

// The right a control needs on the service's handle.
std::uint32_t right_for_control(std::uint32_t control) {
  switch (control) {
    case service::kControlStop:
      return service::kStop;
    case service::kControlInterrogate:
      return service::kInterrogate;
    case service::kControlPause:
    case service::kControlContinue:
    case 6:  // parameters changed
    case 7:  // the network-binding controls
    case 8:
    case 9:
    case 10:
      return service::kPauseContinue;
    default:
      // An unknown control needs no right here, so it passes the first test in check_handle();
      // accepts() then refuses it as an invalid control.
      return control >= 128 && control <= 255 ? service::kUserDefinedControl : 0;
  }
}

// A call through a handle: the handle holds the call's right, and the service's list, as it is
// now, still grants the handle's rights (Windows opens the service anew for every call).
Status check_handle(const ServiceRecord& record, std::uint32_t handle_access, std::uint32_t needed) {
  // All needed bits must be present: a handle with 0x4 does not satisfy a need of 0x5.
  if ((handle_access & needed) != needed) return make_os_error(os_error::kAccessDenied);
  // Asks for the handle's whole access again, not just the right this call needs. A handle opened
  // for query and start therefore fails even a query once the list no longer grants start.
  CORVANE_TRY(std::uint32_t granted, service_access::check_service_access(record.access_list, handle_access));
  (void)granted;
  return {};
}

// Tells whether the running service takes the control, going by the flags it last reported.
// Interrogate and the user-defined range 128 to 255 need no flag; the controls 6 to 10, which have
// a right above, are not accepted here.
bool accepts(std::uint32_t accepted, std::uint32_t control) {
  switch (control) {
    case service::kControlStop:
      return (accepted & service::kAcceptStop) != 0;
    case service::kControlShutdown:
      return (accepted & service::kAcceptShutdown) != 0;
    case service::kControlPause:
    case service::kControlContinue:
      return (accepted & service::kAcceptPauseContinue) != 0;
    case service::kControlInterrogate:
      return true;
    default:
      return control >= 128 && control <= 255;  // user-defined controls
  }
}

}  // namespace

Result<ServiceManager> ServiceManager::connect(std::uint32_t access) {
  CORVANE_TRY(std::uint32_t granted, service_access::check_manager_access(access));
  (void)granted;
  CORVANE_TRY(service_db::Lock lock, service_db::Lock::acquire());
  // A lock without a file means that there is no database yet, so there is nothing to list.
  // Otherwise the listing makes a folder the caller cannot read fail here and not at a later call.
  if (lock.file) {
    CORVANE_TRY(auto entries, list_directory(service_db::services_dir()));
    (void)entries;
  }
  return ServiceManager();
}

Result<ServiceHandle> ServiceManager::create_service(std::string_view name, const ServiceConfig& config,
                                                     std::uint32_t access) const {
  CORVANE_TRY_STATUS(validate_service_name(name));
  if (config.binary_path.empty()) return make_os_error(os_error::kInvalidParameter);
  CORVANE_TRY(std::uint32_t may_create, service_access::check_manager_access(service::kManagerCreateService));
  (void)may_create;
  // The new service has the default list, which gives its creator (an administrator) every right.
  CORVANE_TRY(std::uint32_t granted, service_access::check_service_access({}, access));
  CORVANE_TRY(service_db::Lock lock, service_db::Lock::acquire());
  if (service_db::exists(name)) {
    // A service marked for deletion may have stopped since. reconcile() then removes it and
    // reports it as absent, and the name can be used again in this same call.
    auto current = service_db::reconcile(name);
    if (current) {
      CORVANE_TRY(ServiceRecord existing, service_db::read_record(name));
      // The two errors tell the caller whether the name is simply taken or will become free once
      // the old service has stopped.
      return make_os_error(existing.delete_pending ? os_error::kServiceMarkedForDelete
                                                   : os_error::kServiceExists);
    }
    if (!current.error().is_os(os_error::kServiceDoesNotExist)) return std::move(current).error();
  }
  ServiceRecord record;
  record.name = std::string(name);
  record.config = config;
  CORVANE_TRY_STATUS(service_db::write_record(record));
  // A new service gets a status file straight away, since reconcile() fails for a service that has
  // a configuration but no status.
  service_db::StoredStatus stored;
  stored.status.service_type = config.service_type;
  CORVANE_TRY_STATUS(service_db::write_status(name, stored));
  CORVANE_TRY_STATUS(service_db::create_shared_files(name));
  return ServiceHandle(std::string(name), granted);
}

Result<ServiceHandle> ServiceManager::open_service(std::string_view name, std::uint32_t access) const {
  CORVANE_TRY_STATUS(validate_service_name(name));
  CORVANE_TRY(service_db::Lock lock, service_db::Lock::acquire());
  // Comes first so that a marked service that has stopped is reported as absent and not as marked
  // for deletion.
  CORVANE_TRY(auto status, service_db::reconcile(name));
  (void)status;
  CORVANE_TRY(ServiceRecord record, service_db::read_record(name));
  CORVANE_TRY(std::uint32_t granted, service_access::check_service_access(record.access_list, access));
  // Tested after the rights, so a caller without them is told just that access is denied.
  if (record.delete_pending) return make_os_error(os_error::kServiceMarkedForDelete);
  // The handle takes the name as it was stored at creation, whatever spelling the caller used.
  return ServiceHandle(record.name, granted);
}

namespace {

// The common path of the setters below. Reading, changing and writing happen under one lock, so
// two callers who change different settings do not undo each other. The change runs after all the
// checks, and a refused call writes nothing.
template <typename Change>
Status change_record(const std::string& name, std::uint32_t handle_access, std::uint32_t needed,
                     Change change) {
  CORVANE_TRY(service_db::Lock lock, service_db::Lock::acquire());
  CORVANE_TRY(auto status, service_db::reconcile(name));
  (void)status;
  CORVANE_TRY(ServiceRecord record, service_db::read_record(name));
  CORVANE_TRY_STATUS(check_handle(record, handle_access, needed));
  if (record.delete_pending) return make_os_error(os_error::kServiceMarkedForDelete);
  change(record);
  return service_db::write_record(record);
}

}  // namespace

Status ServiceHandle::change_config(const ServiceConfig& config) const {
  if (config.binary_path.empty()) return make_os_error(os_error::kInvalidParameter);
  // Replaces the whole configuration; nothing is merged with the old one, so the caller must pass
  // the values to be kept as well.
  return change_record(name_, access_, service::kChangeConfig, [&](ServiceRecord& r) { r.config = config; });
}

Status ServiceHandle::set_description(std::string_view description) const {
  return change_record(name_, access_, service::kChangeConfig,
                       [&](ServiceRecord& r) { r.description = std::string(description); });
}

Status ServiceHandle::set_failure_actions(const ServiceFailureActions& actions) const {
  // A restart among the actions is the manager starting the service: the caller must be able to.
  const bool restarts =
      std::any_of(actions.actions.begin(), actions.actions.end(),
                  [](const ServiceFailureAction& a) { return a.type == service::kActionRestart; });
  // With a restart in the list the handle needs both rights, change and start; without one, the
  // right to change is enough.
  return change_record(name_, access_, service::kChangeConfig | (restarts ? service::kStart : 0),
                       [&](ServiceRecord& r) { r.failure_actions = actions; });
}

Status ServiceHandle::set_failure_actions_flag(bool on_non_crash_failures) const {
  return change_record(name_, access_, service::kChangeConfig, [&](ServiceRecord& r) {
    r.failure_actions_on_non_crash_failures = on_non_crash_failures;
  });
}

Status ServiceHandle::set_access_list(std::string_view security_descriptor) const {
  // What Windows would not convert is refused before anything changes.
  CORVANE_TRY(auto parsed, service_access::parse_dacl(security_descriptor));
  (void)parsed;
  // The text is stored as given and goes through the access check again at each later call, this
  // handle's calls included. A list that withdraws the handle's own rights therefore stops it from
  // working.
  return change_record(name_, access_, service::kWriteDac,
                       [&](ServiceRecord& r) { r.access_list = std::string(security_descriptor); });
}

Result<ServiceRecord> ServiceHandle::query_config() const {
  CORVANE_TRY(service_db::Lock lock, service_db::Lock::acquire());
  CORVANE_TRY(auto status, service_db::reconcile(name_));
  (void)status;
  CORVANE_TRY(ServiceRecord record, service_db::read_record(name_));
  // The record includes the access list, so reading it takes READ_CONTROL besides the right to
  // query the configuration.
  CORVANE_TRY_STATUS(check_handle(record, access_, service::kQueryConfig | service::kReadControl));
  return record;
}

Result<ServiceStatusProcess> ServiceHandle::query_status() const {
  CORVANE_TRY(service_db::Lock lock, service_db::Lock::acquire());
  // Thanks to reconcile(), a service whose process has died shows as stopped here even if it never
  // reported that.
  CORVANE_TRY(service_db::StoredStatus stored, service_db::reconcile(name_));
  CORVANE_TRY(ServiceRecord record, service_db::read_record(name_));
  CORVANE_TRY_STATUS(check_handle(record, access_, service::kQueryStatus));
  return stored.status;
}

Result<std::vector<ServiceStatusReport>> ServiceHandle::status_reports() const {
  CORVANE_TRY(service_db::Lock lock, service_db::Lock::acquire());
  // Reads the reports without reconciling first, so a process that has died unnoticed adds no
  // report through this call.
  CORVANE_TRY(ServiceRecord record, service_db::read_record(name_));
  CORVANE_TRY_STATUS(check_handle(record, access_, service::kQueryStatus));
  return service_db::read_reports(name_);
}

Status ServiceHandle::start(const std::vector<std::string>& arguments) const {
  std::uint32_t pid = 0;
  std::string token;  // of this start: a later start writes another
  {
    CORVANE_TRY(service_db::Lock lock, service_db::Lock::acquire());
    CORVANE_TRY(service_db::StoredStatus stored, service_db::reconcile(name_));
    CORVANE_TRY(ServiceRecord record, service_db::read_record(name_));
    CORVANE_TRY_STATUS(check_handle(record, access_, service::kStart));
    if (record.delete_pending) return make_os_error(os_error::kServiceMarkedForDelete);
    // Refuses each state other than stopped, the pending ones included, so a second start cannot
    // overwrite the token and process id of a run in progress.
    if (!is_stopped(stored.status)) return make_os_error(os_error::kServiceAlreadyRunning);

    const Path program = host_path(record.config.binary_path);
    // Checked before the token changes or anything is launched, so a missing program leaves the
    // stored status as it was.
    if (!path_exists(program)) return make_os_error(os_error::kFileNotFound);
    CORVANE_TRY(stored.token, random_token());
    token = stored.token;
    stored.start_arguments = arguments;
    // Launched while the lock is held. The program's dispatcher waits for the lock and so reads
    // the status after token, process id and arguments have been written below; releasing it
    // earlier would let the dispatcher find the old entry and give up.
    CORVANE_TRY(pid, launch_detached(program, record.config.arguments,
                                     {std::string(service_db::kServiceNameVariable) + "=" + record.name,
                                      std::string(service_db::kServiceTokenVariable) + "=" + stored.token},
                                     system32_dir(), service_db::service_dir(name_) / "output.log"));
    stored.status = service_status_in(ServiceState::start_pending, record.config.service_type);
    stored.status.wait_hint = 2000;
    stored.status.process_id = pid;
    // Stored with the id so that reconcile() can recognise this process later. If the program has
    // already ended this is 0, which reconcile() takes as gone.
    stored.process_start_time = service_db::process_start_time(pid);
    // Clears the flag of the previous run; the wait below would otherwise take it for an answer to
    // this start.
    stored.connected = false;
    CORVANE_TRY_STATUS(service_db::write_status(name_, stored));
    CORVANE_TRY_STATUS(service_db::append_report(name_, stored.status, true));
  }

  // The start completes when the program's dispatcher connects, even when the service has
  // already reported its stop by the time we look (a service that fails at once).
  const auto deadline =
      std::chrono::steady_clock::now() + service_manager_timings().dispatcher_connect_timeout;
  // The lock is taken anew in each round and released before the pause, because the dispatcher
  // needs it to mark itself connected.
  for (;;) {
    {
      CORVANE_TRY(service_db::Lock lock, service_db::Lock::acquire());
      CORVANE_TRY(service_db::StoredStatus stored, service_db::reconcile(name_));
      // Tested before the stop below: a service that connected and then reported its stop keeps
      // the flag, and its start counts as successful. Comparing the token keeps the connection of
      // a later start from being taken for this one.
      if (stored.token == token && stored.connected) return {};
      // A program that ended without connecting never answered the start, as Windows says.
      if (stored.status.process_id != pid || is_stopped(stored.status)) {
        return make_os_error(os_error::kServiceRequestTimeout);
      }
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      // A program that did not connect in time is ended and waited for, so that the reconcile()
      // below finds it gone and records the service as stopped.
      if (auto process = ProcessHandle::open(pid)) {
        (void)process->terminate();
        (void)process->wait_for_exit(service_manager_timings().control_timeout);
      }
      CORVANE_TRY(service_db::Lock lock, service_db::Lock::acquire());
      (void)service_db::reconcile(name_);
      return make_os_error(os_error::kServiceRequestTimeout);
    }
    std::this_thread::sleep_for(kPoll);
  }
}

Result<ServiceStatusProcess> ServiceHandle::control(std::uint32_t control) const {
  // Only the system tells services that it shuts down.
  if (control == service::kControlShutdown) return make_os_error(os_error::kInvalidParameter);
  std::string pipe_name;
  std::uint32_t pid = 0;
  {
    // The lock is held just while the state is checked and the pipe name built. During delivery it
    // must be free, since a handler usually reports its new state through set_service_status(),
    // which needs it.
    CORVANE_TRY(service_db::Lock lock, service_db::Lock::acquire());
    CORVANE_TRY(service_db::StoredStatus stored, service_db::reconcile(name_));
    CORVANE_TRY(ServiceRecord record, service_db::read_record(name_));
    CORVANE_TRY_STATUS(check_handle(record, access_, right_for_control(control)));
    const auto state = static_cast<ServiceState>(stored.status.current_state);
    if (state == ServiceState::stopped) return make_os_error(os_error::kServiceNotActive);
    // While a change of state is under way, or before the dispatcher has connected, no control is
    // sent, not even interrogate.
    if (!stored.connected || state == ServiceState::start_pending || state == ServiceState::stop_pending ||
        state == ServiceState::continue_pending || state == ServiceState::pause_pending) {
      return make_os_error(os_error::kServiceCannotAcceptControl);
    }
    if (!accepts(stored.status.controls_accepted, control))
      return make_os_error(os_error::kInvalidServiceControl);
    pipe_name = service_db::control_pipe_name(name_, stored.token);
    pid = stored.status.process_id;
  }
  CORVANE_TRY(std::uint32_t answer, deliver_control(pipe_name, pid, control));
  // The handler's result becomes the error of this call; 0 means that it took the control.
  if (answer != 0) return make_os_error(static_cast<int>(answer));
  // The status is read after the handler has answered, so it includes what the handler reported.
  // query_status() takes the lock itself and also asks for the right to query the status.
  auto after = query_status();
  if (!after && after.error().is_os(os_error::kServiceDoesNotExist)) {
    // It stopped at once and, being marked for deletion, is already gone.
    return service_status_in(ServiceState::stopped);
  }
  return after;
}

Status ServiceHandle::remove() const {
  CORVANE_TRY(service_db::Lock lock, service_db::Lock::acquire());
  CORVANE_TRY(service_db::StoredStatus stored, service_db::reconcile(name_));
  CORVANE_TRY(ServiceRecord record, service_db::read_record(name_));
  CORVANE_TRY_STATUS(check_handle(record, access_, service::kDelete));
  if (record.delete_pending) return make_os_error(os_error::kServiceMarkedForDelete);
  if (is_stopped(stored.status)) return service_db::remove_service_files(name_);
  // A service that has not stopped is just marked. Its files stay for the running process, later
  // opens and changes are refused, and the first reconcile() after its stop removes them.
  record.delete_pending = true;
  return service_db::write_record(record);
}

}  // namespace corvane::platform
