// The fake OpenZiti tunnel program. Installed as ziti-edge-tunnel.exe, it records how it was
// started (arguments, environment, process id), checks its arguments the way the real program
// does, and then behaves as its script says: output lines, log lines, the event pipe, DNS
// answers, an exit code, or running until it is terminated.
#include <algorithm>
#include <array>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/file_system.h"
#include "platform/named_pipe.h"
#include "platform/path_text.h"
#include "platform/process.h"
#include "testkit/fake_tunnel_script.h"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using corvane::testkit::FakeTunnelRun;
using corvane::testkit::FakeTunnelScript;
using nlohmann::json;

// The Windows Unicode path capability the helper reads from the executable's bytes, and the two
// import names a capable build carries.
extern "C" {
// volatile keeps the read in main from being optimized away, and that read keeps this text in the
// executable's bytes, where it is searched for.
volatile const char kCapabilityMarker[] =
    "CORVANE_ZITI_WINDOWS_UNICODE_PATHS=1;CommandLineToArgvW;WideCharToMultiByte";
}

constexpr const char* kEventPipe = "\\\\.\\pipe\\ziti-edge-tunnel-event.sock";
constexpr std::uint64_t kMaxScriptBytes = 16 * 1024 * 1024;

// Returns the exit code, so that a caller can report and leave with one return statement.
int refuse(const std::string& message) {
  std::cerr << "ziti-edge-tunnel: " << message << "\n";
  return 1;
}

// Both numbers are padded with zeros so that names sort by start time, and the process id tells
// apart two runs that start in the same clock tick. Process 4711 gives a name ending in
// "-0000004711.json". The longest name is far below the 64 bytes of the buffer.
std::string record_name(std::uint32_t pid) {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  char name[64];
  std::snprintf(name, sizeof(name), "%020lld-%010u.json",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()),
                pid);
  return name;
}

// Prints the parsed address again and compares, so a spelling that parses but is not the usual
// dotted form is refused.
bool valid_ipv4(const std::string& text) {
  boost::system::error_code ec;
  auto address = asio::ip::make_address_v4(text, ec);
  return !ec && address.to_string() == text;
}

bool valid_range(const std::string& range) {
  const auto slash = range.find('/');
  if (slash == std::string::npos || !valid_ipv4(range.substr(0, slash))) return false;
  const std::string bits = range.substr(slash + 1);
  // With at most two characters, all of them digits, std::stoi below can neither throw nor
  // overflow.
  if (bits.empty() || bits.size() > 2 || bits.find_first_not_of("0123456789") != std::string::npos)
    return false;
  return std::stoi(bits) <= 32;
}

// Options of a command: each known option takes one value. Unknown options, missing values and
// positional arguments are refused.
std::optional<std::map<std::string, std::string>> parse_options(
    const std::vector<std::string>& args, const std::map<std::string, std::string>& known,
    std::string& error) {
  std::map<std::string, std::string> values;
  // Starts at 1 because args[0] is the command itself.
  for (std::size_t i = 1; i < args.size(); ++i) {
    auto name = known.find(args[i]);
    if (name == known.end()) {
      error = "unknown option or argument: " + args[i];
      return std::nullopt;
    }
    if (i + 1 >= args.size() || args[i + 1].empty()) {
      error = "option " + args[i] + " requires a value";
      return std::nullopt;
    }
    // Long and short spellings share one key, so "-i" and "--identity" fill the same entry and the
    // last one given wins. The increment skips the value, which is therefore never looked up as an
    // option: in "--identity -v" the identity is "-v".
    values[name->second] = args[++i];
  }
  return values;
}

// Builds the reply to one query, or an empty string when the query is cut short, in which case
// serve_dns sends nothing. Names are compared byte for byte, so the script has to spell a name as
// the client asks for it.
std::string dns_answer(const std::string& query, const std::map<std::string, std::string>& answers) {
  if (query.size() < 12) return {};
  std::string name;
  std::size_t at = 12;
  while (at < query.size() && query[at] != 0) {
    const std::size_t length = static_cast<unsigned char>(query[at]);
    if (at + 1 + length > query.size()) return {};
    if (!name.empty()) name += '.';
    name += query.substr(at + 1, length);
    at += 1 + length;
  }
  if (at + 5 > query.size()) return {};
  const std::string question = query.substr(12, at + 5 - 12);
  std::string reply = query.substr(0, 2);
  auto found = answers.find(name);
  const bool answer = found != answers.end() && valid_ipv4(found->second);
  // The client's id comes first so that it can match the reply. The flags then say either no error
  // or, with 3 in the last digit, that the name does not exist; a scripted address that is not
  // valid IPv4 counts as an unknown name.
  reply += answer ? std::string("\x81\x80", 2) : std::string("\x81\x83", 2);
  // One question, one answer or none, and zero for the other two sections, which completes the
  // 12-byte header. The lengths are spelled out because a plain C string would end at its first
  // zero byte.
  reply += std::string("\x00\x01\x00", 3) + (answer ? '\x01' : '\x00') + std::string(4, '\0');
  reply += question;
  if (answer) {
    // The record points back to offset 12, where the question's name stands, instead of repeating
    // it. Then come type A, class IN, a lifetime of 60 seconds (0x3c) and the length 4 of the
    // address.
    reply += std::string("\xc0\x0c\x00\x01\x00\x01\x00\x00\x00\x3c\x00\x04", 12);
    for (auto octet : asio::ip::make_address_v4(found->second).to_bytes()) reply += static_cast<char>(octet);
  }
  return reply;
}

// Owns its socket and answers, since it runs detached and outlives the block in main that opened
// the socket. Queries are handled one after another.
asio::awaitable<void> serve_dns(asio::ip::udp::socket socket, std::map<std::string, std::string> answers) {
  std::array<char, 512> buffer{};
  for (;;) {
    asio::ip::udp::endpoint peer;
    std::size_t n = co_await socket.async_receive_from(asio::buffer(buffer), peer, asio::use_awaitable);
    const std::string reply = dns_answer(std::string(buffer.data(), n), answers);
    if (!reply.empty()) co_await socket.async_send_to(asio::buffer(reply), peer, asio::use_awaitable);
  }
}

// Takes the stream by value because it runs detached, while serve_events goes on to the next
// client and leaves the scope of its own stream variable.
asio::awaitable<void> send_events(corvane::platform::PipeStream stream, std::vector<std::string> lines) {
  for (const auto& line : lines) {
    if (!co_await stream.write_all(line + "\n")) co_return;
  }
  // Keep the connection open until the client goes away.
  std::array<char, 256> buffer{};
  for (;;) {
    // What the client sends is thrown away; the read is there to notice an error or the end of the
    // stream.
    auto n = co_await stream.read_some(buffer);
    if (!n || *n == 0) co_return;
  }
}

// Creates a new pipe instance for each client and hands the connected one to its own coroutine, so
// several clients can be connected at once, and each gets the full list from the first line.
asio::awaitable<void> serve_events(std::vector<std::string> lines) {
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    auto instance = corvane::platform::PipeServerInstance::create(executor, kEventPipe, {});
    if (!instance) {
      std::cerr << "ziti-edge-tunnel: event pipe: " << instance.error().message() << "\n";
      // Ends the pipe service but not the program, which goes on running without it.
      co_return;
    }
    auto stream = co_await instance->wait_for_client();
    if (!stream) continue;
    // The lines are copied, not moved, because the next client needs them too.
    asio::co_spawn(executor, send_events(std::move(*stream), lines), asio::detached);
  }
}

// A script that is missing, unreadable or malformed gives the default one, which runs quietly
// until terminated.
FakeTunnelScript load_script(const fs::path& control) {
  FakeTunnelScript script;
  if (auto text = corvane::platform::read_file_bounded(control / "script.json", kMaxScriptBytes)) {
    auto parsed = json::parse(*text, nullptr, false);
    if (!parsed.is_discarded()) {
      if (auto loaded = corvane::testkit::fake_tunnel_script_from_json(parsed)) script = std::move(*loaded);
    }
  }
  return script;
}

// Enrolment writes the identity document to --identity, as the real program does. A script with
// an exit code stands for a program that fails (its stderr lines, after exit_after) or hangs (a
// long exit_after) instead.
int enroll(const std::vector<std::string>& args, const FakeTunnelScript& script) {
  std::string error;
  auto options = parse_options(
      args, {{"--jwt", "jwt"}, {"-j", "jwt"}, {"--identity", "identity"}, {"-i", "identity"}}, error);
  if (!options) return refuse(error);
  if (!options->count("jwt") || !options->count("identity"))
    return refuse("enroll requires --jwt and --identity");
  auto token =
      corvane::platform::read_file_bounded(corvane::platform::utf8_path((*options)["jwt"]), 1024 * 1024);
  if (!token || token->empty()) return refuse("cannot read enrollment token " + (*options)["jwt"]);
  // Code 0 waits and then enrols as usual, which gives a slow success; another code prints the
  // error lines and leaves before any identity is written. Without a code there is no delay, even
  // if exit_after is set.
  if (script.exit_code) {
    std::this_thread::sleep_for(script.exit_after);
    if (*script.exit_code != 0) {
      for (const auto& line : script.stderr_lines) std::cerr << line << "\n";
      return *script.exit_code;
    }
  }
  const json identity{{"ztAPI", "https://controller.invalid:1280"},
                      {"id", {{"key", "pem:fake"}, {"cert", "pem:fake"}}}};
  if (auto written = corvane::platform::write_file(corvane::platform::utf8_path((*options)["identity"]),
                                                   identity.dump());
      !written)
    return refuse("cannot write identity: " + written.error().message());
  std::cout << "enrolled successfully. identity file written to: " << (*options)["identity"] << "\n";
  return 0;
}

}  // namespace

// Writes the run record first, then judges the arguments, and loads the script once it is needed.
// Keep that order: a refused start has to leave a record too.
int main(int argc, char** argv, char** envp) {
  // Its control folder lies beside the installed copy, wherever it was started from.
  const fs::path program = corvane::platform::current_executable_path().value_or(fs::path());
  const fs::path control = program.parent_path() / ".corvane-fake-tunnel";
  (void)kCapabilityMarker[0];

  FakeTunnelRun run;
  run.pid = static_cast<std::uint32_t>(corvane::platform::current_process_id());
  run.program = corvane::platform::path_text(program);
  const std::vector<std::string> arguments = corvane::platform::program_arguments(argc, argv);
  // Drops the program name, so that args[0] is the command; the minimum covers an empty list.
  run.args.assign(arguments.begin() + std::min<std::size_t>(1, arguments.size()), arguments.end());
  for (char** item = envp; item != nullptr && *item != nullptr; ++item) {
    const std::string entry(*item);
    // Splits at the first equals sign, so a value may hold more of them: "A=b=c" gives A the value
    // "b=c".
    const auto eq = entry.find('=');
    if (eq != std::string::npos) run.env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  // "run" loads its identity at once, as the real program does; the record says what it read.
  std::string error;
  // Stays empty for other commands and also when parsing fails; in that case the message waits in
  // error until after the record is written.
  std::optional<std::map<std::string, std::string>> options;
  if (!run.args.empty() && run.args[0] == "run") {
    options = parse_options(run.args,
                            {{"--identity", "identity"},
                             {"-i", "identity"},
                             {"--dns-ip-range", "range"},
                             {"-d", "range"},
                             {"--verbose", "verbose"},
                             {"-v", "verbose"}},
                            error);
    if (options && options->count("identity")) {
      if (auto loaded = corvane::platform::read_file_bounded(
              corvane::platform::utf8_path((*options)["identity"]), 1024 * 1024))
        run.identity = std::move(*loaded);
    }
  }
  if (fs::is_directory(control / "runs")) {
    // Arguments and environment may hold bytes that are not valid UTF-8, on which dump() throws by
    // default; replacing them keeps the record.
    const std::string record =
        corvane::testkit::to_json(run).dump(-1, ' ', false, json::error_handler_t::replace);
    (void)corvane::platform::replace_file_atomically(control / "runs" / record_name(run.pid), record);
  }

  if (run.args.empty()) return refuse("missing command (run, enroll, version)");
  if (run.args[0] == "version") {
    std::cout << "v1.0.0-fake\n";
    return 0;
  }
  if (run.args[0] == "enroll") return enroll(run.args, load_script(control));
  if (run.args[0] != "run") return refuse("unknown command: " + run.args[0]);

  if (!options) return refuse(error);
  if (!options->count("identity")) return refuse("run requires --identity");
  if (!run.identity) return refuse("cannot load identity " + (*options)["identity"]);
  if (options->count("range") && !valid_range((*options)["range"]))
    return refuse("invalid --dns-ip-range " + (*options)["range"]);

  FakeTunnelScript script = load_script(control);
  corvane::platform::ignore_broken_pipe_signal();
  corvane::platform::use_binary_standard_streams();
  // Set before any scripted output, so a test that has seen a line knows the signals are already
  // ignored.
  if (script.ignore_termination) {
    std::signal(SIGTERM, SIG_IGN);
    std::signal(SIGINT, SIG_IGN);
  }

  asio::io_context io;
  if (!script.event_status && script.events.empty()) {
    // Nothing scripted for the pipe: no event pipe.
  } else {
    std::vector<std::string> lines;
    if (script.event_status) lines.push_back(*script.event_status);
    lines.insert(lines.end(), script.events.begin(), script.events.end());
    // This just queues the coroutine: the pipe appears once io.run() is reached, after the output
    // lines, so a client has to retry until it can connect.
    asio::co_spawn(io, serve_events(std::move(lines)), asio::detached);
  }
  if (script.dns_listen) {
    const auto colon = script.dns_listen->rfind(':');
    boost::system::error_code dns_ec;
    auto address = asio::ip::make_address(script.dns_listen->substr(0, colon), dns_ec);
    if (dns_ec || colon == std::string::npos) return refuse("bad dns_listen " + *script.dns_listen);
    asio::ip::udp::socket socket(io);
    socket.open(address.is_v4() ? asio::ip::udp::v4() : asio::ip::udp::v6(), dns_ec);
    // The port is bound before the output lines are printed, so whoever waits for a line can send
    // queries from then on.
    if (!dns_ec)
      socket.bind({address, static_cast<unsigned short>(std::stoi(script.dns_listen->substr(colon + 1)))},
                  dns_ec);
    if (dns_ec) return refuse("cannot serve DNS on " + *script.dns_listen + ": " + dns_ec.message());
    asio::co_spawn(io, serve_dns(std::move(socket), script.dns_answers), asio::detached);
  }

  if (!script.log_lines.empty()) {
    const fs::path log_dir = program.parent_path() / "logs" / "service";
    (void)corvane::platform::create_dir_all(log_dir);
    std::string text;
    for (const auto& line : script.log_lines) text += line + "\n";
    (void)corvane::platform::append_file(log_dir / "ziti-tunneler.log", text);
  }
  for (const auto& line : script.stdout_lines) std::cout << line << "\n";
  // The process may now run for a long time, and a parent reading through a pipe would otherwise
  // not see buffered lines.
  std::cout << std::flush;
  for (const auto& line : script.stderr_lines) std::cerr << line << "\n";
  std::cerr << std::flush;

  // Without pipe, DNS or exit timer io.run() would have no work and return at once; the guard
  // keeps the program running until it is stopped or killed.
  auto work = asio::make_work_guard(io);
  asio::steady_timer exit_timer(io);
  if (script.exit_code) {
    exit_timer.expires_after(script.exit_after);
    // Stopping the context abandons pipe clients and DNS as they are. With exit code 3 and no
    // delay, run() returns almost at once and main gives 3.
    exit_timer.async_wait([&](const boost::system::error_code&) { io.stop(); });
  }
  io.run();
  return script.exit_code.value_or(0);
}
