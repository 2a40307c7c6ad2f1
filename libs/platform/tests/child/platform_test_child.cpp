// A child program for the platform tests, the same on every system: it runs the steps given as
// its arguments, in order, and exits with 0 unless a step says otherwise.
//
//   out=TEXT            TEXT on standard output (err=TEXT: on standard error)
//   out-bytes=N         N bytes "x" on standard output (err-bytes=N: on standard error)
//   env=NAME            the variable's value on standard output, "<unset>" when it is not set
//   cwd                 the current folder on standard output
//   cat                 standard input copied to standard output, to its end
//   wait-stdin          reads standard input to its end (the parent decides when this step ends)
//   sleep=MS            sleeps
//   spin=N              N million rounds of arithmetic on the processor, nothing written
//   exit=N              exits with N at once
//   grandchild=MS       starts another copy of this program in the same process group with the
//                       same standard output, which sleeps MS and then writes "alive"
//   own-child=MS        starts another copy of this program leading a process group of its own,
//                       which sleeps MS; "child <its process id>"
//   mutex-own=NAME      creates the named mutex owning it; "owned" or "failed <error number>"
//   mutex-release=NAME  releases it; "released" or "failed <error number>"
//   pipe-serve=NAME     creates the first instance of the pipe NAME ("\\.\pipe\..."); "serving"
//                       or "failed <error number>"
//   pipe-send=NAME=TEXT opens the pipe (retrying for up to 10 s while it is missing or busy) and
//                       writes TEXT
// Every line this program writes for a step ends with "\n".
//
// Run as an installer package (CORVANE_TEST_INSTALLER_RECORD set), it writes its arguments, one
// a line, to that file and exits with CORVANE_TEST_INSTALLER_EXIT (0 when unset).
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/environment.h"
#include "platform/named_mutex.h"
#include "platform/named_pipe.h"
#include "platform/process.h"

#ifdef _WIN32
#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <shellapi.h>
#endif

namespace {

namespace asio = boost::asio;
using namespace corvane::platform;
using namespace std::chrono_literals;

// The arguments as UTF-8, exactly as the system split them.
std::vector<std::string> arguments(int argc, char** argv) {
#ifdef _WIN32
  (void)argc;
  (void)argv;
  int count = 0;
  wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) {
    const int size = ::WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, nullptr, 0, nullptr, nullptr);
    std::string text(static_cast<std::size_t>(size > 0 ? size - 1 : 0), '\0');
    if (size > 1) ::WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, text.data(), size, nullptr, nullptr);
    out.push_back(std::move(text));
  }
  ::LocalFree(wide);
  return out;
#else
  return std::vector<std::string>(argv, argv + argc);
#endif
}

void write_out(const std::string& text) {
  std::cout << text << std::flush;
}

std::string error_line(const corvane::Error& error) {
  return "failed " + std::to_string(error.os_code().value_or(-1)) + "\n";
}

int send_on_pipe(const std::string& name, const std::string& text) {
  asio::io_context context;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  auto stream = open_pipe(context.get_executor(), name);
  while (!stream && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
    stream = open_pipe(context.get_executor(), name);
  }
  if (!stream) return 20;
  std::optional<corvane::Status> written;
  asio::co_spawn(
      context, [&]() -> asio::awaitable<void> { written.emplace(co_await stream->write_all(text, 5s)); },
      asio::detached);
  context.run();
  return written && written->ok() ? 0 : 21;
}

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
  // Bytes as they are: no line-break translation on the standard streams.
  ::_setmode(0, _O_BINARY);
  ::_setmode(1, _O_BINARY);
  ::_setmode(2, _O_BINARY);
#endif
  const std::vector<std::string> args = arguments(argc, argv);
  if (auto record = get_env("CORVANE_TEST_INSTALLER_RECORD")) {
    std::ofstream out(std::filesystem::path(std::u8string(record->begin(), record->end())), std::ios::binary);
    for (std::size_t i = 1; i < args.size(); ++i) out << args[i] << "\n";
    return std::stoi(get_env("CORVANE_TEST_INSTALLER_EXIT").value_or("0"));
  }
  std::map<std::string, NamedMutex> mutexes;
  std::vector<PipeServerInstance> pipes;
  std::vector<ChildProcess> children;
  asio::io_context context;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& step = args[i];
    const auto eq = step.find('=');
    const std::string name = step.substr(0, eq);
    const std::string value = eq == std::string::npos ? std::string() : step.substr(eq + 1);
    if (name == "out") {
      write_out(value);
    } else if (name == "err") {
      std::cerr << value << std::flush;
    } else if (name == "out-bytes" || name == "err-bytes") {
      const std::string chunk(4096, 'x');
      std::ostream& stream = name == "out-bytes" ? std::cout : std::cerr;
      for (std::size_t left = std::stoul(value); left > 0;) {
        const std::size_t n = std::min(left, chunk.size());
        stream.write(chunk.data(), static_cast<std::streamsize>(n));
        left -= n;
      }
      stream << std::flush;
    } else if (name == "env") {
      write_out(get_env(value).value_or("<unset>"));
    } else if (name == "cwd") {
      const std::u8string folder = std::filesystem::current_path().u8string();
      write_out(std::string(folder.begin(), folder.end()));
    } else if (name == "cat" || name == "wait-stdin") {
      char buffer[4096];
      for (;;) {
        std::cin.read(buffer, sizeof(buffer));
        const auto n = std::cin.gcount();
        if (n <= 0) break;
        if (name == "cat") std::cout.write(buffer, n);
      }
      std::cout << std::flush;
    } else if (name == "sleep") {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(value)));
    } else if (name == "spin") {
      volatile std::uint32_t sink = 1;
      const std::uint64_t rounds = std::stoull(value) * 1000000;
      for (std::uint64_t round = 0; round < rounds; ++round) sink = sink * 1664525u + 1013904223u;
    } else if (name == "exit") {
      std::cout << std::flush;
      return std::stoi(value);
    } else if (name == "grandchild") {
      ProcessOptions options;
      options.program = current_executable_path().value();
      options.args = {"sleep=" + value, "out=alive\n"};
      options.stdout_mode = StdioMode::inherit;
      options.own_process_group = false;
      auto grandchild = spawn_process(options);
      if (!grandchild) return 10;
      grandchild->detach();
    } else if (name == "own-child") {
      ProcessOptions options;
      options.program = current_executable_path().value();
      options.args = {"sleep=" + value};
      auto child = spawn_process(options);
      if (!child) return 12;
      write_out("child " + std::to_string(child->pid()) + "\n");
      children.push_back(std::move(*child));
    } else if (name == "mutex-own") {
      auto mutex = NamedMutex::create(value, true);
      if (!mutex) {
        write_out(error_line(mutex.error()));
      } else {
        write_out(mutex->owned() ? "owned\n" : "not owned\n");
        mutexes.insert_or_assign(value, std::move(*mutex));
      }
    } else if (name == "mutex-release") {
      auto found = mutexes.find(value);
      if (found == mutexes.end()) return 11;
      auto released = found->second.release();
      write_out(released ? "released\n" : error_line(released.error()));
    } else if (name == "pipe-serve") {
      auto instance =
          PipeServerInstance::create(context.get_executor(), value, {true, PipeClients::local_users});
      if (!instance) {
        write_out(error_line(instance.error()));
      } else {
        pipes.push_back(std::move(*instance));
        write_out("serving\n");
      }
    } else if (name == "pipe-send") {
      const auto split = value.find('=');
      const int sent =
          send_on_pipe(value.substr(0, split), split == std::string::npos ? "" : value.substr(split + 1));
      if (sent != 0) return sent;
    } else {
      std::cerr << "unknown step: " << step << "\n";
      return 2;
    }
  }
  return 0;
}
