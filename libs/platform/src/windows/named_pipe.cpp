// Named pipes: CreateNamedPipeW instances with overlapped I/O on the runtime's completion port
// (Asio's windows::stream_handle), clients through CreateFileW.
//
// Every instance is a byte stream that refuses remote clients (PIPE_REJECT_REMOTE_CLIENTS), with
// 64 KiB buffers in each direction and the instance bound the server asks for; its access list is
// the pipe's PipeClients rule, as a security descriptor made once per process. Clients open for
// reading and writing with identification-level security quality of service, so a server may
// learn who they are but never act as them.
#include "platform/named_pipe.h"

#include <windows.h>

#include <sddl.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/windows/overlapped_ptr.hpp>
#include <boost/asio/windows/stream_handle.hpp>
#include <boost/asio/write.hpp>

#include "account_ids.h"
#include "file_faults_check.h"
#include "object_names.h"
#include "platform/os_error.h"
#include "unique_handle.h"
#include "wide_text.h"
#include "win32_error.h"
#include "wine.h"

namespace corvane::platform {

namespace asio = boost::asio;
using asio::experimental::awaitable_operators::operator||;

namespace {

constexpr std::string_view kPipePrefix = "\\\\.\\pipe\\";
constexpr DWORD kBufferSize = 65536;
// The longest path QueryFullProcessImageNameW may give (the system's longest path).
constexpr std::size_t kMaxImagePath = 32768;
// The helper's control pipe: full control for the system and administrators; interactively
// logged-on users may read and write data, but not create instances of the name
// (FILE_CREATE_PIPE_INSTANCE, which generic write would include): with it any of them could add
// instances while the helper runs and serve other users' clients.
constexpr const wchar_t* kLocalUsersDescriptor = L"D:(A;;GA;;;SY)(A;;GA;;;BA)(A;;0x0012019b;;;IU)";
static_assert(((FILE_GENERIC_READ | FILE_GENERIC_WRITE) & ~FILE_CREATE_PIPE_INSTANCE) == 0x0012019b);

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// "\\.\pipe\NAME" -> the system's name of the pipe, with this machine's namespace.
Result<std::wstring> system_pipe_name(std::string_view pipe_name) {
  if (pipe_name.size() <= kPipePrefix.size() ||
      !ascii_iequals(pipe_name.substr(0, kPipePrefix.size()), kPipePrefix)) {
    return make_os_error(os_error::kInvalidName);
  }
  auto base = win32::to_wide(pipe_name.substr(kPipePrefix.size()));
  if (!base || base->find(L'\0') != std::wstring::npos) return make_os_error(os_error::kInvalidName);
  return L"\\\\.\\pipe\\" + win32::namespaced_object_name(*base);
}

Error pipe_error(const boost::system::error_code& ec) {
  if (ec == asio::error::operation_aborted) return make_os_error(os_error::kOperationAborted);
  if (ec.category() == boost::system::system_category())
    return win32::win32_error(static_cast<unsigned long>(ec.value()));
  return Error(ec.message());
}

// A peer that closed its end breaks the pipe: that is the end of the stream for a reader.
bool is_end_of_stream(const boost::system::error_code& ec) {
  return ec == asio::error::eof ||
         (ec.category() == boost::system::system_category() && ec.value() == ERROR_BROKEN_PIPE);
}

// A security descriptor made once and kept for the life of the process.
struct Descriptor {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  std::optional<Error> error;
};

Descriptor make_descriptor(const std::wstring& text) {
  Descriptor made;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(text.c_str(), SDDL_REVISION_1, &made.descriptor,
                                                              nullptr)) {
    made.error = win32::last_win32_error("ConvertStringSecurityDescriptorToSecurityDescriptorW");
  }
  return made;
}

// The creator's own account beside the system and administrators: what the interface promises
// of a pipe's default security (the system's own default would also let everyone read).
Descriptor creator_descriptor() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) {
    return Descriptor{nullptr, win32::last_win32_error("OpenProcessToken")};
  }
  const win32::KernelHandle owned(token);
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> user(size);
  if (size == 0 || !::GetTokenInformation(token, TokenUser, user.data(), size, &size)) {
    return Descriptor{nullptr, win32::last_win32_error("GetTokenInformation")};
  }
  wchar_t* sid_text = nullptr;
  if (!::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid, &sid_text)) {
    return Descriptor{nullptr, win32::last_win32_error("ConvertSidToStringSidW")};
  }
  const win32::LocalMemory owned_text(sid_text);
  return make_descriptor(L"D:(A;;GA;;;SY)(A;;GA;;;BA)(A;;GA;;;" + std::wstring(sid_text) + L")");
}

Result<PSECURITY_DESCRIPTOR> descriptor_for(PipeClients clients) {
  static const Descriptor local_users = make_descriptor(kLocalUsersDescriptor);
  static const Descriptor creator = creator_descriptor();
  const Descriptor& chosen = clients == PipeClients::local_users ? local_users : creator;
  if (chosen.error) return *chosen.error;
  return chosen.descriptor;
}

// The account of a peer process; one whose token this process may not read is unknown.
std::uint32_t peer_account(DWORD pid) {
  auto account = win32::process_account_id(pid);
  return account ? *account : win32::kUnknownAccountId;
}

// An operation done at once still completes through the executor, as every asynchronous
// operation does.
asio::awaitable<void> complete_later() {
  auto executor = co_await asio::this_coro::executor;
  co_await asio::post(executor, asio::use_awaitable);
}

// One overlapped operation of the handle on the runtime's completion port, cancelled by CancelIoEx
// (through cancel() of the instance or stream, or asio's per-operation cancellation). `start`
// issues it with the OVERLAPPED it is given and says how it went: ERROR_IO_PENDING while its
// completion is still to come on the port (also when the call completed at once: its completion is
// queued there), ERROR_SUCCESS when it is done with no completion to come, any other error when it
// failed.
template <typename Start, typename Token>
auto async_overlapped(asio::windows::stream_handle& handle, Start start, Token&& token) {
  return asio::async_initiate<Token, void(boost::system::error_code)>(
      [&handle, start](auto handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        const HANDLE native = handle.native_handle();
        if (slot.is_connected()) {
          slot.assign([native](asio::cancellation_type) { ::CancelIoEx(native, nullptr); });
        }
        asio::windows::overlapped_ptr operation(
            handle.get_executor(),
            [handler = std::move(handler), slot](boost::system::error_code ec, std::size_t) mutable {
              if (slot.is_connected()) slot.clear();
              std::move(handler)(ec);
            });
        const DWORD outcome = start(native, operation.get());
        if (outcome == ERROR_IO_PENDING) {
          operation.release();
        } else {
          operation.complete(
              boost::system::error_code(static_cast<int>(outcome), boost::system::system_category()), 0);
        }
      },
      token);
}

// ConnectNamedPipe. A client that came first is taken at once (ERROR_PIPE_CONNECTED).
DWORD start_connect(HANDLE pipe, OVERLAPPED* overlapped) {
  if (::ConnectNamedPipe(pipe, overlapped)) return ERROR_IO_PENDING;
  const DWORD error = ::GetLastError();
  return error == ERROR_PIPE_CONNECTED ? ERROR_SUCCESS : error;
}

// A read of no bytes: it completes when bytes arrive and takes none of them (or fails with the
// pipe's error, 109 once the peer closed its end).
DWORD start_wait_readable(HANDLE pipe, OVERLAPPED* overlapped) {
  static char no_bytes = 0;
  if (::ReadFile(pipe, &no_bytes, 0, nullptr, overlapped)) return ERROR_IO_PENDING;
  return ::GetLastError();
}

// Whether bytes wait to be read (PeekNamedPipe). Error 109 once the peer has closed its end.
Result<bool> readable_now(HANDLE pipe) {
  DWORD available = 0;
  if (!::PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr))
    return win32::win32_error(::GetLastError());
  return available > 0;
}

// What a read gives when looking at the pipe failed: 0 at the end of the stream (109), else the
// error; either completes through the executor, as every read does.
asio::awaitable<Result<std::size_t>> read_result_of(Error looked) {
  co_await complete_later();
  if (looked.is_os(os_error::kBrokenPipe)) co_return std::size_t{0};
  co_return looked;
}

}  // namespace

// ---- PipeStream --------------------------------------------------------------------------------

struct PipeStream::State {
  asio::windows::stream_handle handle;
  PipePeer peer;
  // Client ends only: when the client opened the pipe. A process made later cannot be the one
  // that served it (its id was reused).
  std::optional<FILETIME> opened_at;
};

PipeStream::PipeStream(std::unique_ptr<State> state) : state_(std::move(state)) {}
PipeStream::PipeStream(PipeStream&&) noexcept = default;
PipeStream& PipeStream::operator=(PipeStream&&) noexcept = default;
PipeStream::~PipeStream() {
  close();
}

// Reads take bytes that are already there, never bytes still on their way. A read that waits
// (pending) when the peer's bytes arrive is completed by the system with them; under wine such a
// completion at times reports no byte and no error, and the bytes it took are gone (a client run
// from outside the wineserver's process namespace, as a person's shell beside the sandbox, met it
// in about half of its exchanges: the broker's reply vanished and the client saw the end of the
// stream). So a read first waits for the pipe to become readable with a read of no bytes, which
// takes nothing however it completes, then looks how much is there (PeekNamedPipe) and reads that.
// A read that still completes with no byte and no error is not the end of the stream either (the
// system reports the end as a broken pipe, 109): it looks again.

asio::awaitable<Result<std::size_t>> PipeStream::read_some(std::span<char> buffer) {
  if (!state_ || !state_->handle.is_open()) co_return make_os_error(os_error::kInvalidHandle);
  for (;;) {
    auto ready = readable_now(state_->handle.native_handle());
    if (!ready) co_return co_await read_result_of(std::move(ready).error());
    if (*ready || buffer.empty()) {
      auto [ec, n] = co_await state_->handle.async_read_some(asio::buffer(buffer.data(), buffer.size()),
                                                             asio::as_tuple(asio::use_awaitable));
      if (is_end_of_stream(ec)) co_return std::size_t{0};
      if (ec) co_return pipe_error(ec);
      if (n > 0 || buffer.empty()) co_return n;
      continue;
    }
    auto [ec] =
        co_await async_overlapped(state_->handle, start_wait_readable, asio::as_tuple(asio::use_awaitable));
    if (is_end_of_stream(ec)) co_return std::size_t{0};
    if (ec) co_return pipe_error(ec);
  }
}

asio::awaitable<Result<std::size_t>> PipeStream::read_some(std::span<char> buffer,
                                                           std::chrono::milliseconds timeout) {
  if (!state_ || !state_->handle.is_open()) co_return make_os_error(os_error::kInvalidHandle);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Bytes that are there already are read without arming a timer.
    auto ready = readable_now(state_->handle.native_handle());
    if (!ready) co_return co_await read_result_of(std::move(ready).error());
    if (*ready) co_return co_await read_some(buffer);
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) co_return make_os_error(os_error::kTimeout);
    // The wait and the timer race as two plain operations; a cancellation of this call reaches
    // both. The wait takes no bytes, so none is lost to the timer.
    asio::steady_timer timer(co_await asio::this_coro::executor, left);
    auto wait_readable = async_overlapped(state_->handle, start_wait_readable, asio::deferred);
    auto wait_timer = timer.async_wait(asio::deferred);
    auto group = asio::experimental::make_parallel_group(std::move(wait_readable), std::move(wait_timer));
    const asio::experimental::wait_for_one first_done;
    auto [order, ec, timer_ec] = co_await group.async_wait(first_done, asio::use_awaitable);
    (void)order;
    if (!ec) continue;  // readable: look again
    if (is_end_of_stream(ec)) co_return std::size_t{0};
    if (ec == asio::error::operation_aborted && !timer_ec) co_return make_os_error(os_error::kTimeout);
    co_return pipe_error(ec);
  }
}

asio::awaitable<Status> PipeStream::write_all(std::string_view data) {
  if (!state_ || !state_->handle.is_open()) co_return make_os_error(os_error::kInvalidHandle);
  auto [ec, n] = co_await asio::async_write(state_->handle, asio::buffer(data.data(), data.size()),
                                            asio::as_tuple(asio::use_awaitable));
  (void)n;
  if (ec) co_return pipe_error(ec);
  co_return Status{};
}

asio::awaitable<Status> PipeStream::write_all(std::string_view data, std::chrono::milliseconds timeout) {
  if (!state_ || !state_->handle.is_open()) co_return make_os_error(os_error::kInvalidHandle);
  asio::steady_timer timer(co_await asio::this_coro::executor, timeout);
  auto outcome = co_await (write_all(data) || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (outcome.index() == 1) co_return make_os_error(os_error::kTimeout);
  co_return std::get<0>(std::move(outcome));
}

const PipePeer& PipeStream::peer() const {
  return state_->peer;
}

namespace {

struct ServiceManagerTraits {
  using Handle = SC_HANDLE;
  static Handle empty() noexcept { return nullptr; }
  static bool valid(Handle h) noexcept { return h != nullptr; }
  static void close(Handle h) noexcept { ::CloseServiceHandle(h); }
};
using ServiceManagerHandle = win32::UniqueHandle<ServiceManagerTraits>;

// Whether `pid` is the running process of a service configured to run as the local system
// account. Any failure to tell answers false.
bool local_system_service_process(DWORD pid) {
  const ServiceManagerHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ENUMERATE_SERVICE));
  if (!manager) return false;
  std::vector<unsigned char> buffer(64 * 1024);
  DWORD needed = 0, count = 0, resume = 0;
  for (int round = 0; round < 4; ++round) {
    if (::EnumServicesStatusExW(manager.get(), SC_ENUM_PROCESS_INFO, SERVICE_WIN32, SERVICE_ACTIVE,
                                buffer.data(), static_cast<DWORD>(buffer.size()), &needed, &count, &resume,
                                nullptr)) {
      break;
    }
    if (::GetLastError() != ERROR_MORE_DATA) return false;
    buffer.resize(buffer.size() + needed);
    resume = 0;
    count = 0;
  }
  const auto* services = reinterpret_cast<const ENUM_SERVICE_STATUS_PROCESSW*>(buffer.data());
  for (DWORD i = 0; i < count; ++i) {
    if (services[i].ServiceStatusProcess.dwProcessId != pid) continue;
    const ServiceManagerHandle service(
        ::OpenServiceW(manager.get(), services[i].lpServiceName, SERVICE_QUERY_CONFIG));
    if (!service) return false;
    DWORD size = 0;
    (void)::QueryServiceConfigW(service.get(), nullptr, 0, &size);
    std::vector<unsigned char> config(std::max<DWORD>(size, sizeof(QUERY_SERVICE_CONFIGW)));
    auto* record = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(config.data());
    if (!::QueryServiceConfigW(service.get(), record, static_cast<DWORD>(config.size()), &size)) return false;
    const std::wstring account = record->lpServiceStartName ? record->lpServiceStartName : L"";
    return account.empty() ||
           ::CompareStringOrdinal(account.c_str(), -1, L"LocalSystem", -1, TRUE) == CSTR_EQUAL;
  }
  return false;
}

}  // namespace

Result<PipeServerProcess> PipeStream::server_process() const {
  if (!state_ || !state_->handle.is_open()) return make_os_error(os_error::kInvalidHandle);
  if (!state_->opened_at) return make_os_error(os_error::kInvalidParameter);
  ULONG pid = 0;
  if (!::GetNamedPipeServerProcessId(state_->handle.native_handle(), &pid))
    return win32::last_win32_error("GetNamedPipeServerProcessId");
  const auto ended = [pid] {
    return Error("the process " + std::to_string(pid) + " that served the pipe has ended",
                 os_error::kInvalidParameter);
  };
  // The open handle keeps the id from being reused while the process is looked at.
  const win32::KernelHandle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process) {
    if (::GetLastError() == ERROR_INVALID_PARAMETER) return ended();  // no process has that id
    return win32::last_win32_error("OpenProcess");
  }
  FILETIME created{}, exited{}, kernel{}, user{};
  if (!::GetProcessTimes(process.get(), &created, &exited, &kernel, &user))
    return win32::last_win32_error("GetProcessTimes");
  if (::CompareFileTime(&created, &*state_->opened_at) > 0) return ended();

  auto sid = win32::process_user_sid(process.get());
  if (!sid && sid.error().is_os(os_error::kAccessDenied)) {
    // A user's program may not read a service's token; the session table still names its user.
    sid = win32::process_user_sid_from_session_table(pid);
  }
  if (!sid) return std::move(sid).error().context("the account of process " + std::to_string(pid));

  std::wstring image(MAX_PATH, L'\0');
  for (;;) {
    auto size = static_cast<DWORD>(image.size());
    if (::QueryFullProcessImageNameW(process.get(), 0, image.data(), &size)) {
      image.resize(size);
      break;
    }
    if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER || image.size() >= kMaxImagePath)
      return win32::last_win32_error("QueryFullProcessImageNameW");
    image.resize(image.size() * 2);
  }
  // Whatever was read belongs to the serving process only if it still runs now.
  DWORD exit_code = 0;
  if (!::GetExitCodeProcess(process.get(), &exit_code)) return win32::last_win32_error("GetExitCodeProcess");
  if (exit_code != STILL_ACTIVE) return ended();

  PSID server_sid = sid->data();
  bool current_account = false;
  if (auto own = win32::current_account_id()) {
    if (auto own_sid = win32::account_sid(*own))
      current_account = ::EqualSid(server_sid, own_sid->data()) != 0;
  }
  bool system_account = ::IsWellKnownSid(server_sid, WinLocalSystemSid) != 0;
  std::string account = win32::account_text_of_sid(server_sid);
  // wine runs every service as the calling user, whatever account it is configured with, so no
  // service's pipe could be told from a user's program there and the helper could never be used.
  // Under wine only, the process of a running service configured for the local system account is
  // taken for that account; on Windows the token alone decides.
  if (!system_account && running_under_wine() && local_system_service_process(pid)) {
    static std::once_flag noted;
    std::call_once(noted, [] {
      std::fputs(kWineServiceAccountNote, stderr);
      std::fflush(stderr);
    });
    system_account = true;
    account += " (under wine: a service configured for LocalSystem)";
  }
  return PipeServerProcess{static_cast<std::uint32_t>(pid), system_account, current_account,
                           std::move(account), std::filesystem::path(std::move(image))};
}

void PipeStream::cancel() {
  if (!state_) return;
  boost::system::error_code ignored;
  state_->handle.cancel(ignored);
}

void PipeStream::close() {
  if (!state_) return;
  boost::system::error_code ignored;
  state_->handle.close(ignored);
}

bool PipeStream::is_open() const {
  return state_ && state_->handle.is_open();
}

// ---- PipeServerInstance ------------------------------------------------------------------------

struct PipeServerInstance::State {
  std::string pipe_name;
  asio::windows::stream_handle handle;
};

PipeServerInstance::PipeServerInstance(std::unique_ptr<State> state) : state_(std::move(state)) {}
PipeServerInstance::PipeServerInstance(PipeServerInstance&&) noexcept = default;
PipeServerInstance& PipeServerInstance::operator=(PipeServerInstance&&) noexcept = default;
PipeServerInstance::~PipeServerInstance() = default;

void PipeServerInstance::cancel() {
  if (!state_ || !state_->handle.is_open()) return;
  ::CancelIoEx(state_->handle.native_handle(), nullptr);
}

const std::string& PipeServerInstance::pipe_name() const {
  return state_->pipe_name;
}

Result<PipeServerInstance> PipeServerInstance::create(const asio::any_io_executor& executor,
                                                      std::string_view pipe_name,
                                                      const PipeInstanceOptions& options) {
  CORVANE_TRY(std::wstring name, system_pipe_name(pipe_name));
  if (options.max_instances > kMaxPipeInstances) return make_os_error(os_error::kInvalidParameter);
  if (auto fault = detail::injected_file_fault(FileOp::pipe_create, pipe_name)) return std::move(*fault);
  CORVANE_TRY(PSECURITY_DESCRIPTOR descriptor, descriptor_for(options.clients));
  SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), descriptor, FALSE};
  const DWORD open_mode = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED |
                          (options.first_instance ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
  const DWORD pipe_mode = PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS;
  const DWORD max_instances = options.max_instances == 0 ? PIPE_UNLIMITED_INSTANCES : options.max_instances;
  win32::KernelHandle pipe(::CreateNamedPipeW(name.c_str(), open_mode, pipe_mode, max_instances, kBufferSize,
                                              kBufferSize, 0, &attributes));
  if (!pipe) return win32::last_win32_error();
  auto state =
      std::unique_ptr<State>(new State{std::string(pipe_name), asio::windows::stream_handle(executor)});
  boost::system::error_code ec;
  state->handle.assign(pipe.get(), ec);
  if (ec) return pipe_error(ec);
  pipe.release();
  return PipeServerInstance(std::move(state));
}

asio::awaitable<Result<PipeStream>> PipeServerInstance::wait_for_client() {
  if (!state_ || !state_->handle.is_open()) co_return make_os_error(os_error::kInvalidHandle);
  auto [ec] = co_await async_overlapped(state_->handle, start_connect, asio::as_tuple(asio::use_awaitable));
  // ERROR_NO_DATA: the client went away before it was taken; this instance is used up.
  if (ec) co_return pipe_error(ec);
  ULONG pid = 0;
  if (!::GetNamedPipeClientProcessId(state_->handle.native_handle(), &pid)) {
    co_return win32::last_win32_error("GetNamedPipeClientProcessId");
  }
  const PipePeer peer{static_cast<std::uint32_t>(pid), peer_account(pid)};
  auto stream_state = std::unique_ptr<PipeStream::State>(
      new PipeStream::State{std::move(state_->handle), peer, std::nullopt});
  co_return PipeStream(std::move(stream_state));
}

// ---- clients -----------------------------------------------------------------------------------

Result<PipeStream> open_pipe(const asio::any_io_executor& executor, std::string_view pipe_name) {
  CORVANE_TRY(std::wstring name, system_pipe_name(pipe_name));
  if (auto fault = detail::injected_file_fault(FileOp::pipe_open, pipe_name)) return std::move(*fault);
  FILETIME opened_at{};
  ::GetSystemTimePreciseAsFileTime(&opened_at);
  win32::KernelHandle pipe(
      ::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                    FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr));
  if (!pipe) return win32::last_win32_error();
  ULONG pid = 0;
  if (!::GetNamedPipeServerProcessId(pipe.get(), &pid))
    return win32::last_win32_error("GetNamedPipeServerProcessId");
  auto state = std::unique_ptr<PipeStream::State>(
      new PipeStream::State{asio::windows::stream_handle(executor),
                            PipePeer{static_cast<std::uint32_t>(pid), peer_account(pid)}, opened_at});
  boost::system::error_code ec;
  state->handle.assign(pipe.get(), ec);
  if (ec) return pipe_error(ec);
  pipe.release();
  return PipeStream(std::move(state));
}

Status probe_pipe(std::string_view pipe_name) {
  CORVANE_TRY(std::wstring name, system_pipe_name(pipe_name));
  if (auto fault = detail::injected_file_fault(FileOp::pipe_open, pipe_name)) return std::move(*fault);
  // Reading the attributes opens the pipe without read or write rights and closes it again.
  const win32::KernelHandle pipe(::CreateFileW(name.c_str(), FILE_READ_ATTRIBUTES,
                                               FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                                               nullptr));
  if (!pipe) return win32::last_win32_error();
  return {};
}

}  // namespace corvane::platform
