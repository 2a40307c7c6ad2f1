// The child program of the child-output tests, the same on every system: it runs the steps given
// as its arguments, in order, and exits with 0 unless a step says otherwise.
//
//   out=TEXT              TEXT on standard output (err=TEXT: on standard error)
//   lines-out=N=TEXT      "TEXT\n" over and over on standard output, N bytes in all
//                         (lines-err=N=TEXT: on standard error)
//   echo-line             reads one line of standard input and writes "got LINE\n"
//   sleep=MS              sleeps
//   exit=N                exits with N at once
//   wait-file=PATH        waits until PATH exists (exits with 3 after 30 s without it)
//   write-file=PATH=TEXT  writes TEXT into the file PATH
//   write-pid=PATH        writes this process's id and "\n" into PATH (whole, by a rename)
//   background=STEPS      starts another copy of this program in the same process group, with the
//                         same standard output and error, running STEPS (separated by ";")
//   own-group=STEPS       the same, leading a process group of its own, with no standard streams
#include <algorithm>
#include <chrono>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "platform/file_system.h"
#include "platform/path_text.h"
#include "platform/process.h"

namespace {

using namespace corvane;
using namespace std::chrono_literals;

std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find(separator, start);
    parts.push_back(text.substr(start, end - start));
    if (end == std::string::npos) return parts;
    start = end + 1;
  }
}

void write_lines(std::ostream& stream, std::size_t bytes, const std::string& text) {
  const std::string line = text + "\n";
  std::string block;
  while (block.size() < 65536) block += line;
  for (std::size_t written = 0; written < bytes;) {
    const std::size_t take = std::min(bytes - written, block.size());
    stream.write(block.data(), static_cast<std::streamsize>(take));
    written += take;
  }
  stream.flush();
}

bool start_copy(const std::string& steps, bool own_group) {
  auto self = platform::current_executable_path();
  if (!self) return false;
  platform::ProcessOptions options;
  options.program = *self;
  options.args = split(steps, ';');
  options.own_process_group = own_group;
  if (!own_group) options.stdout_mode = options.stderr_mode = platform::StdioMode::inherit;
  auto child = platform::spawn_process(options);
  if (!child) return false;
  child->detach();
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  platform::use_binary_standard_streams();
  const std::vector<std::string> args = platform::program_arguments(argc, argv);
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& step = args[i];
    const std::size_t eq = step.find('=');
    const std::string name = step.substr(0, eq);
    const std::string value = eq == std::string::npos ? std::string() : step.substr(eq + 1);
    if (name == "out") {
      std::cout << value << std::flush;
    } else if (name == "err") {
      std::cerr << value << std::flush;
    } else if (name == "lines-out" || name == "lines-err") {
      const std::size_t at = value.find('=');
      write_lines(name == "lines-out" ? std::cout : std::cerr, std::stoul(value.substr(0, at)),
                  value.substr(at + 1));
    } else if (name == "echo-line") {
      std::string line;
      std::getline(std::cin, line);
      std::cout << "got " << line << "\n" << std::flush;
    } else if (name == "sleep") {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(value)));
    } else if (name == "exit") {
      std::cout << std::flush;
      return std::stoi(value);
    } else if (name == "wait-file") {
      const auto path = platform::utf8_path(value);
      const auto deadline = std::chrono::steady_clock::now() + 30s;
      while (!platform::path_exists(path)) {
        if (std::chrono::steady_clock::now() > deadline) return 3;
        std::this_thread::sleep_for(10ms);
      }
    } else if (name == "write-file") {
      const std::size_t at = value.rfind('=');
      if (!platform::write_file(platform::utf8_path(value.substr(0, at)), value.substr(at + 1))) return 4;
    } else if (name == "write-pid") {
      const auto path = platform::utf8_path(value);
      if (!platform::replace_file_atomically(path, std::to_string(platform::current_process_id()) + "\n"))
        return 5;
    } else if (name == "background" || name == "own-group") {
      if (!start_copy(value, name == "own-group")) return 6;
    } else {
      std::cerr << "unknown step: " << step << "\n";
      return 2;
    }
  }
  return 0;
}
