// Named pipes "\\.\pipe\NAME": local, duplex byte streams between processes.
//
// The model is the Windows one. A server creates instances of a pipe name; each instance takes
// one client and then is the server end of that connection; the server creates the next instance
// for the next client. A name exists while at least one instance of it (waiting or connected)
// exists. Clients open an existing name and get:
//   - error 2 (not found) when no instance of the name exists,
//   - error 231 (all pipe instances are busy) when instances exist but none is waiting,
//   - error 5 (access denied) when the pipe's access rule refuses the client's user.
// Creating an instance with `first_instance` fails with error 5 while any instance of the name
// exists, in this process or in another live one; a name whose owner died is free at once. Only
// the process that owns a name adds instances to it: another account's attempt fails with error 5
// (on Windows the pipe's access list decides, and neither rule grants other accounts the right to
// create instances), so nobody else can serve a name that is served here.
// Remote clients never reach a pipe. Both ends can ask who the peer is (process id and user):
// servers check their clients, clients check which process serves a name. Any account can take a
// name no process serves yet, so a client that is about to send something private first asks who
// serves it (its account and program, `PipeStream::server_process`).
//
// Names are case-insensitive, as on Windows. The environment variable CORVANE_PIPE_NAMESPACE
// keeps one simulated machine's pipes apart from another's (tests set it per test).
//
// Threading: an instance or stream is used by one task at a time; its operations are cancellable
// through asio's per-operation cancellation (so they can be raced against timers or signals with
// the awaitable operators).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "platform/os_error.h"

namespace corvane::platform {

inline constexpr std::string_view kPipeNamespaceVariable = "CORVANE_PIPE_NAMESPACE";

// Who may open the pipe (the pipe's access list).
enum class PipeClients {
  // The system's default security of a pipe: its creator's user, the system and administrators.
  creator_and_system,
  // Every interactively logged-on user may read and write data (not create instances); the system
  // and administrators have full control (the helper's control pipe).
  local_users,
};

// The most instances a name may have when none is asked for (Windows' own limit).
inline constexpr std::uint32_t kMaxPipeInstances = 254;

struct PipeInstanceOptions {
  // Fails with error 5 when any instance of the name already exists.
  bool first_instance = false;
  PipeClients clients = PipeClients::creator_and_system;
  // The instances the name may have at once, waiting and connected together (1 to 254; 0: no
  // bound of its own). Once that many exist, creating another fails with error 231 (all pipe
  // instances are busy) until one of them closes. The bound the name's first instance was created
  // with holds for the name; every instance asks for the same one.
  std::uint32_t max_instances = 0;
};

// The process at the other end of a connection, as the kernel saw it when the connection was
// made.
struct PipePeer {
  std::uint32_t pid = 0;
  // The account: the uid here; on Windows the number this process gives the user SID of the
  // peer process's token (0 the local system account, 0xFFFFFFFF one it may not read).
  std::uint32_t uid = 0;
};

// The process that serves a connection, as its client sees it.
struct PipeServerProcess {
  std::uint32_t pid = 0;
  // Its account: whether it is the local system account (the account services run as: SYSTEM on
  // Windows, root here) and whether it is the account the asking process runs as; `account`
  // names it for messages ("NT AUTHORITY\SYSTEM (S-1-5-18)" on Windows, "root (uid 0)" here).
  bool system_account = false;
  bool current_account = false;
  std::string account;
  // The full path of the program file it runs. A program whose file was replaced or removed since
  // it started has a path that leads to another file or none: compare with `same_file`.
  std::filesystem::path image_path;
};

// Written once to standard error by a process that, under wine, takes a service's pipe server for
// the local system account it is configured with (wine runs services as the calling user).
inline constexpr const char* kWineServiceAccountNote =
    "wine runs services as the calling user; the process of a service configured for LocalSystem is "
    "taken for the local system account\n";

class PipeStream;

// One listening instance of a pipe name.
class PipeServerInstance {
 public:
  // Creates an instance of `pipe_name` ("\\.\pipe\NAME"). Errors: 5 (first instance refused or
  // the name belongs to another process), 231 (the name has its bound of instances), 87 (a bound
  // above 254), 123 (not a pipe name), or the system error.
  static Result<PipeServerInstance> create(const boost::asio::any_io_executor& executor,
                                           std::string_view pipe_name, const PipeInstanceOptions& options);

  PipeServerInstance(PipeServerInstance&&) noexcept;
  PipeServerInstance& operator=(PipeServerInstance&&) noexcept;
  ~PipeServerInstance();

  // Waits for a client and returns the connected server end; the instance is used up by it
  // (call once). A client that connected before the call is returned at once. Cancellation
  // leaves the instance listening. A client that went away before it was taken ends the wait
  // with error 232 (as ConnectNamedPipe's ERROR_NO_DATA): the instance is used up, and the
  // server creates a fresh one.
  boost::asio::awaitable<Result<PipeStream>> wait_for_client();

  // Cancels a pending wait_for_client, as CancelIoEx does for a pending ConnectNamedPipe: the
  // wait fails with error 995 (operation aborted) and the instance keeps listening. Call it from
  // the instance's executor.
  void cancel();

  const std::string& pipe_name() const;

  struct State;

 private:
  explicit PipeServerInstance(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// A connected end of a pipe (server or client).
class PipeStream {
 public:
  PipeStream(PipeStream&&) noexcept;
  PipeStream& operator=(PipeStream&&) noexcept;
  ~PipeStream();

  // Reads what is there, at most buffer.size() bytes, waiting for at least one byte. Returns 0 at
  // the end of the stream (the peer closed its end). Errors: 109 (connection broken), 6 (closed).
  boost::asio::awaitable<Result<std::size_t>> read_some(std::span<char> buffer);
  // The same, bounded: when `timeout` passes first the read is abandoned and fails with error
  // 1460 (time-out); no byte is lost.
  boost::asio::awaitable<Result<std::size_t>> read_some(std::span<char> buffer,
                                                        std::chrono::milliseconds timeout);

  // Writes every byte. Errors: 232 (the peer closed its end), 109, 6.
  boost::asio::awaitable<Status> write_all(std::string_view data);
  // The same, bounded by `timeout` for the whole write (error 1460 when it passes; part of the
  // data may have been written).
  boost::asio::awaitable<Status> write_all(std::string_view data, std::chrono::milliseconds timeout);

  // The process at the other end: the client for a server end, the serving process for a client.
  const PipePeer& peer() const;

  // Client ends: the process that serves this connection, looked up now. Windows:
  // GetNamedPipeServerProcessId, then OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION), the user SID
  // of its token (OpenProcessToken, GetTokenInformation(TokenUser); the session table's where a
  // user may not read a service's token) and its image (QueryFullProcessImageNameW), and the
  // process must still run once they are read. Here: the
  // credentials the kernel took when the serving instance was created (SO_PEERCRED), a pidfd of
  // that very process (SO_PEERPIDFD, else pidfd_open of its id) and /proc/<pid>/exe, which only
  // the process's own account and root may read. Errors: 87 on a server end or when the serving
  // process has ended, 5 when its image may not be read. Quick: nothing waits.
  Result<PipeServerProcess> server_process() const;

  // Cancels the read and the write pending on this end, as CancelIoEx does: they fail with error
  // 995 (operation aborted); bytes already transferred stay transferred, no byte read is lost,
  // and later operations are not affected. Call it from the stream's executor.
  void cancel();

  // Closes this end at once; later operations fail with error 6. Idempotent.
  void close();
  bool is_open() const;

  struct State;

 private:
  friend class PipeServerInstance;
  friend Result<PipeStream> open_pipe(const boost::asio::any_io_executor&, std::string_view);
  explicit PipeStream(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Opens an existing pipe for reading and writing (never creates one). Errors: 2, 231, 5, 123.
// Does not wait: a busy pipe is reported at once and the caller decides whether to retry.
Result<PipeStream> open_pipe(const boost::asio::any_io_executor& executor, std::string_view pipe_name);

// Whether some process serves `pipe_name` with a free instance: opens it and closes it again,
// as reading the attributes of a pipe does on Windows. The serving process sees a client that
// leaves without a word. Errors as for open_pipe.
Status probe_pipe(std::string_view pipe_name);

}  // namespace corvane::platform
