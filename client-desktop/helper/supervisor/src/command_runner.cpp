/*
 * Runs console programs to completion on the calling thread, with output sent to temporary files
 * in place of pipes, so a child cannot stall on a pipe nobody reads. One loop polls for exit, then
 * for the deadline, then for the size of both files, and kills the child when a limit is passed.
 * The capture files belong to the call, which deletes them when it returns; a sweep by name prefix
 * removes those left by a process that ended early. The process query is built on this runner.
 */
#include "supervisor/command_runner.h"

#include <charconv>
#include <thread>

#include <fmt/format.h>

#include "base/redaction.h"
#include "base/utf8.h"
#include "platform/machine.h"
#include "platform/os_error.h"
#include "platform/process_table.h"

namespace corvane::helper {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

CaptureFile::~CaptureFile() {
  (void)file_.close();
  if (!path_.empty()) (void)platform::remove_file(path_);
}

Result<int> CaptureFile::child_handle() const {
  if (!file_.is_open()) return Error("command capture is closed");
  return file_.native_handle();
}

Result<std::uint64_t> CaptureFile::size() const {
  CORVANE_TRY(auto metadata, file_.metadata());
  return metadata.size;
}

Result<CaptureFile> create_named_capture_file(const std::string& name) {
  fs::path path = platform::temp_dir() / name;
  // create_new makes the open fail when the name is taken, so an existing file or link is never
  // reused for the output.
  platform::OpenOptions options{
      .read = true, .write = true, .create_new = true, .follow_links = false, .mode = 0600};
  CORVANE_TRY(auto file, platform::File::open(path, options));
  return CaptureFile(std::move(file), std::move(path));
}

Result<CaptureFile> create_capture_file_of(std::string_view kind) {
  return create_named_capture_file(platform::atomic_temp_name(std::string(kind)));
}

Result<CaptureFile> create_capture_file(std::string_view stream) {
  return create_capture_file_of(fmt::format("{}{}.capture", kCommandCapturePrefix, stream));
}

void remove_stale_capture_files() {
  platform::remove_stale_atomic_temps_in(platform::temp_dir(), [](std::string_view kind) {
    return kind.starts_with(kCommandCapturePrefix) || kind.starts_with(kNetworkCommandCapturePrefix);
  });
}

// Returns at most kCaptureReadBack bytes and drops the rest without a sign. A file that cannot be
// opened gives an empty text, and a read error keeps what was read before it.
std::string read_capture_file_bounded(const CaptureFile& capture) {
  // A fresh reader starts at the beginning whatever the child's offset in the shared file is.
  auto reader =
      platform::File::open(capture.path(), platform::OpenOptions{.read = true, .follow_links = false});
  if (!reader) return {};
  std::string bytes(kCaptureReadBack, '\0');
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    auto n = reader->read(std::span<char>(bytes.data() + filled, bytes.size() - filled));
    if (!n || *n == 0) break;
    filled += *n;
  }
  bytes.resize(filled);
  return bytes;
}

// True means the exit was seen. False leaves the child possibly running: the wait failed or
// reap_wait ran out. The deadline is tested after the poll, so even a zero reap_wait looks once.
bool terminate_and_reap(platform::ChildProcess& child, std::chrono::milliseconds reap_wait,
                        std::chrono::milliseconds reap_poll) {
  (void)child.kill();  // an already ended child needs no signal; other failures show in the wait
  const auto deadline = Clock::now() + reap_wait;
  for (;;) {
    auto status = child.try_wait();
    if (!status) return false;
    if (status->has_value()) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(reap_poll);
  }
}

// An end without a code becomes 1, so it cannot pass for success.
std::uint32_t windows_exit_code(const platform::ExitStatus& status) {
  if (status.code) return static_cast<std::uint32_t>(*status.code);
  return 1;
}

// Codes with the top bit set are usually NTSTATUS or HRESULT values, which are known by their
// hexadecimal form: 0xC0000005 gives "exit code: 0xc0000005", while 5 gives "exit code: 5".
std::string describe_exit_code(std::uint32_t code) {
  if ((code & 0x80000000u) != 0) return fmt::format("exit code: 0x{:08x}", code);
  return fmt::format("exit code: {}", code);
}

namespace {

std::string_view termination_outcome(bool confirmed) {
  return confirmed ? "confirmed" : "unconfirmed after bounded termination";
}

}  // namespace

Result<CommandOutput> run_command_bounded(const PreparedCommand& command, const CommandRunnerLimits& limits) {
  CORVANE_TRY(CaptureFile out, create_capture_file("stdout"));
  CORVANE_TRY(CaptureFile err, create_capture_file("stderr"));
  CORVANE_TRY(int out_handle, out.child_handle());
  CORVANE_TRY(int err_handle, err.child_handle());

  platform::ProcessOptions options;
  options.program = command.program;
  options.args = command.args;
  options.stdin_mode = platform::StdioMode::null;
  options.stdout_mode = platform::StdioMode::file;
  options.stdout_file = out_handle;
  options.stderr_mode = platform::StdioMode::file;
  options.stderr_file = err_handle;
  // Declared after the capture files, so it is destroyed before they are closed and deleted.
  CORVANE_TRY(platform::ChildProcess child, platform::spawn_process(options));

  const auto deadline = Clock::now() + limits.run_time;
  for (;;) {
    auto status = child.try_wait();
    if (!status) {
      const bool confirmed = terminate_and_reap(child, limits.reap_wait, limits.reap_poll);
      return Error(fmt::format("poll command process: {}; process exit {}", status.error().message(),
                               termination_outcome(confirmed)));
    }
    // Exit is tested before the deadline and the size limit, so a child that has ended succeeds
    // even when it was late or wrote more than live_limit; the read-back bound still caps what is
    // returned. A nonzero exit code is also a success here, left to the caller to judge.
    if (status->has_value()) {
      CommandOutput output;
      output.exit_code = windows_exit_code(**status);
      output.stdout_bytes = read_capture_file_bounded(out);
      output.stderr_bytes = read_capture_file_bounded(err);
      return output;
    }
    if (Clock::now() >= deadline) {
      const bool confirmed = terminate_and_reap(child, limits.reap_wait, limits.reap_poll);
      return Error(fmt::format("command timed out after {}ms; process exit {}", limits.run_time.count(),
                               termination_outcome(confirmed)),
                   platform::os_error::kTimeout);
    }
    // Each file is measured by itself, and a size that cannot be read is passed over. The child
    // can write more than live_limit between two polls, so the limit is not exact.
    for (const CaptureFile* capture : {&out, &err}) {
      auto size = capture->size();
      if (size && *size > limits.live_limit) {
        const bool confirmed = terminate_and_reap(child, limits.reap_wait, limits.reap_poll);
        return Error(fmt::format("command output exceeded {} bytes; process exit {}", limits.live_limit,
                                 termination_outcome(confirmed)));
      }
    }
    std::this_thread::sleep_for(limits.poll);
  }
}

namespace {

std::string trimmed_text(std::string_view bytes) {
  const std::string valid = to_valid_utf8(bytes);
  return std::string(trim_unicode_whitespace(valid));
}

// Trims white space and strips double quotes from both ends.
std::string_view csv_field(std::string_view field) {
  std::string_view text = trim_unicode_whitespace(field);
  while (!text.empty() && text.front() == '"') text.remove_prefix(1);
  while (!text.empty() && text.back() == '"') text.remove_suffix(1);
  return text;
}

// The whole text must be one decimal number that fits 32 bits: "+42" gives 42, while "42 K", "-1"
// and "4294967296" give nothing.
std::optional<std::uint32_t> parse_pid_field(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

// Doubt counts as running: a row with the right name but no readable process id answers true. A
// query that fails or exits nonzero is an error, never false. With exclude_self, the row of
// own_pid is passed over and later rows still count.
Result<bool> is_process_image_running(std::string_view image_name, bool exclude_self, std::uint32_t own_pid,
                                      const CommandRunnerLimits& limits) {
  PreparedCommand command{platform::system32_dir() / "tasklist.exe",
                          {"/FI", fmt::format("IMAGENAME eq {}", image_name), "/FO", "CSV", "/NH"}};
  auto output = run_command_bounded(command, limits);
  if (!output)
    return Error(fmt::format("Failed to query process {}: {}", image_name, output.error().message()));
  if (output->exit_code != 0) {
    return Error(fmt::format("Process query for {} failed (exit={}): {} {}", image_name,
                             describe_exit_code(output->exit_code), trimmed_text(output->stdout_bytes),
                             trimmed_text(output->stderr_bytes)));
  }
  const std::string text = to_valid_utf8(output->stdout_bytes);
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    start = end + 1;

    const std::size_t comma = line.find(',');
    // tasklist prints a notice in place of rows when nothing matches, so the name in each row is
    // compared again, ignoring ASCII case.
    if (ascii_lowercase(csv_field(line.substr(0, comma))) != ascii_lowercase(image_name)) continue;
    if (comma == std::string_view::npos) return true;
    std::string_view rest = line.substr(comma + 1);
    auto pid = parse_pid_field(csv_field(rest.substr(0, rest.find(','))));
    if (!pid) return true;
    if (exclude_self && *pid == own_pid) continue;
    return true;
  }
  return false;
}

}  // namespace corvane::helper
