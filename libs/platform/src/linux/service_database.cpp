/*
 * Keeps the state of services as small text files and rebuilds records and statuses from them.
 * Writers gather values in a sorted map, encode it and replace the file; readers decode the text
 * and fetch values by key, with zero or an empty string for a missing one. The configuration stays
 * writable by its creator, while status, reports and output log are opened to other accounts.
 * Callers take the lock first, and most then call reconcile(), which compares the stored process
 * with /proc, records an unreported end and finishes a pending deletion.
 */
#include "linux/service_database.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "linux/object_namespace.h"
#include "platform/machine.h"

namespace corvane::platform::service_db {
namespace {

constexpr std::uint64_t kMaxFileBytes = 16 * 1024 * 1024;

using Fields = std::map<std::string, std::string>;

// key=value lines; "\" and line breaks in values are escaped.
std::string encode(const Fields& fields) {
  std::string out;
  // Escaping keeps a field on one line, which decode() relies on: "a", a line break and "b" become
  // a\nb. Keys are written as they are, so a key must contain neither "=" nor a line break.
  for (const auto& [key, value] : fields) {
    out += key;
    out += '=';
    for (char c : value) {
      if (c == '\\')
        out += "\\\\";
      else if (c == '\n')
        out += "\\n";
      else if (c == '\r')
        out += "\\r";
      else
        out += c;
    }
    out += '\n';
  }
  return out;
}

// The reverse of encode(). Empty text gives no fields, a line without "=" is skipped, and of two
// lines with the same key the later one wins.
Fields decode(std::string_view text) {
  Fields fields;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    // The first "=" ends the key, so a value may contain more of them: "account=a=b" gives the
    // value "a=b".
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string value;
    for (std::size_t i = eq + 1; i < line.size(); ++i) {
      // A backslash takes the next character with it: n and r become line breaks, and another
      // character stands for itself, so a doubled backslash gives one. A lone backslash at the end
      // of the line is kept.
      if (line[i] == '\\' && i + 1 < line.size()) {
        const char next = line[++i];
        value += next == 'n' ? '\n' : next == 'r' ? '\r' : next;
      } else {
        value += line[i];
      }
    }
    fields[std::string(line.substr(0, eq))] = std::move(value);
  }
  return fields;
}

// A missing key and a value that does not start with a number both read as 0, so a field added to
// the format later reads as 0 from older files.
std::uint32_t number(const Fields& fields, const std::string& key) {
  auto it = fields.find(key);
  if (it == fields.end()) return 0;
  return static_cast<std::uint32_t>(std::strtoul(it->second.c_str(), nullptr, 10));
}

std::string text(const Fields& fields, const std::string& key) {
  auto it = fields.find(key);
  return it == fields.end() ? std::string() : it->second;
}

// Shared by the status file and the report lines, so a key changed here must change in
// get_status() too. The values are plain decimal numbers, which lets append_report() separate them
// with spaces.
void put_status(Fields& fields, const ServiceStatusProcess& s) {
  fields["type"] = std::to_string(s.service_type);
  fields["state"] = std::to_string(s.current_state);
  fields["controls"] = std::to_string(s.controls_accepted);
  fields["win32_exit_code"] = std::to_string(s.win32_exit_code);
  fields["specific_exit_code"] = std::to_string(s.service_specific_exit_code);
  fields["check_point"] = std::to_string(s.check_point);
  fields["wait_hint"] = std::to_string(s.wait_hint);
  fields["pid"] = std::to_string(s.process_id);
}

ServiceStatusProcess get_status(const Fields& fields) {
  ServiceStatusProcess s;
  s.service_type = number(fields, "type");
  s.current_state = number(fields, "state");
  s.controls_accepted = number(fields, "controls");
  s.win32_exit_code = number(fields, "win32_exit_code");
  s.service_specific_exit_code = number(fields, "specific_exit_code");
  s.check_point = number(fields, "check_point");
  s.wait_hint = number(fields, "wait_hint");
  s.process_id = number(fields, "pid");
  return s;
}

Result<Fields> read_fields(const Path& path) {
  auto content = read_file_bounded(path, kMaxFileBytes);
  if (!content) {
    // A missing file or folder means that the service is not there, and callers such as
    // create_service() test for that error. Other read errors pass through unchanged, so an
    // unreadable file is not mistaken for an absent service.
    if (content.error().is_os(os_error::kFileNotFound) || content.error().is_os(os_error::kPathNotFound)) {
      return make_os_error(os_error::kServiceDoesNotExist);
    }
    return std::move(content).error();
  }
  return decode(*content);
}

// What every account may write (a service's state) and what only its creator may (the rest).
constexpr std::uint32_t kSharedMode = 0666;
constexpr std::uint32_t kPrivateMode = 0644;

// Replaces the whole file without making a new one, for a caller who may write it but not replace
// it in its folder. Links are not followed.
Status rewrite_in_place(const Path& path, std::string_view bytes) {
  // O_TRUNC empties the file at once, so until the loop ends a reader without the lock could see a
  // partial file. O_NOFOLLOW makes the open fail when the last part of the path is a symbolic
  // link.
  const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return last_os_error().context(path.string());
  std::string_view left = bytes;
  while (!left.empty()) {
    // write() may take fewer bytes than offered, so the loop goes on with the rest; a call
    // interrupted by a signal is simply repeated.
    const ssize_t n = ::write(fd, left.data(), left.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // The error is captured before close(), which could change errno.
      Error error = last_os_error().context(path.string());
      ::close(fd);
      return error;
    }
    left.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::close(fd) != 0) return last_os_error().context(path.string());
  return {};
}

Status write_fields(const Path& path, const Fields& fields, bool shared = false) {
  AtomicWriteOptions options;
  // The new file starts with the private mode even when it is shared; the wider mode is set after
  // the replacement has succeeded.
  options.mode = kPrivateMode;
  const std::string bytes = encode(fields);
  auto replaced = replace_file_atomically(path, bytes, options);
  if (replaced) return shared ? set_permissions(path, kSharedMode) : replaced;
  // The fallback is for shared files that exist already. A refused write of a configuration stays
  // refused, which keeps it its creator's.
  if (shared && replaced.error().is_os(os_error::kAccessDenied) && path_exists(path))
    return rewrite_in_place(path, bytes);
  return replaced;
}

Status create_shared_file(const Path& path) {
  // An existing file keeps its contents; just its mode is set again. That matters for "status",
  // which create_service() has written before it calls create_shared_files().
  if (!path_exists(path)) CORVANE_TRY_STATUS(write_file(path, "", kPrivateMode));
  return set_permissions(path, kSharedMode);
}

}  // namespace

Path services_dir() {
  return system32_dir() / "config" / "services";
}

Path service_dir(std::string_view name) {
  // The name is turned into a single path component with its case folded, so spellings that differ
  // in case lead to the same folder.
  return services_dir() / object_namespace::component(name, /*fold_case=*/true);
}

Result<Lock> Lock::acquire() {
  const Path dir = services_dir();
  const Path lock_file = dir / ".lock";
  if (!path_exists(lock_file)) {
    if (auto made = create_dir_all(dir, 0755); !made) {
      // A caller other than root that can neither find nor create the folder gets a Lock without a
      // file. This counts as success: later reads then report that the service does not exist.
      if (made.error().is_os(os_error::kAccessDenied) && !path_exists(dir) && ::geteuid() != 0) return Lock{};
      return std::move(made).error();
    }
    // Another process may have created the lock file in the meantime, and setting the mode of its
    // file can be refused. The failure matters only if the file is still absent.
    if (auto made = create_shared_file(lock_file); !made && !path_exists(lock_file))
      return std::move(made).error();
  }
  CORVANE_TRY(auto file,
              object_namespace::FileLock::acquire(lock_file.string(), service_manager_timings().lock_timeout,
                                                  os_error::kServiceDatabaseLocked));
  return Lock{std::move(file)};
}

bool exists(std::string_view name) {
  // The configuration file decides whether a service exists; a folder that holds just a status or
  // a log does not count.
  return path_exists(service_dir(name) / "config");
}

Result<ServiceRecord> read_record(std::string_view name) {
  CORVANE_TRY(Fields f, read_fields(service_dir(name) / "config"));
  ServiceRecord record;
  record.name = text(f, "name");
  record.config.display_name = text(f, "display_name");
  record.config.binary_path = text(f, "binary_path");
  // The count bounds the loop, so empty arguments survive: with "arguments" at 2, the keys
  // argument.0 and argument.1 are read, and one that is missing gives an empty string.
  for (std::uint32_t i = 0, n = number(f, "arguments"); i < n; ++i) {
    record.config.arguments.push_back(text(f, "argument." + std::to_string(i)));
  }
  record.config.service_type = number(f, "service_type");
  record.config.start_type = number(f, "start_type");
  record.config.error_control = number(f, "error_control");
  record.config.account = text(f, "account");
  record.description = text(f, "description");
  record.failure_actions.reset_period_s = number(f, "failure.reset_period_s");
  record.failure_actions.reboot_message = text(f, "failure.reboot_message");
  record.failure_actions.command = text(f, "failure.command");
  for (std::uint32_t i = 0, n = number(f, "failure.actions"); i < n; ++i) {
    const std::string prefix = "failure.action." + std::to_string(i);
    record.failure_actions.actions.push_back({number(f, prefix + ".type"), number(f, prefix + ".delay_ms")});
  }
  record.failure_actions_on_non_crash_failures = number(f, "failure.flag") != 0;
  record.access_list = text(f, "access_list");
  record.delete_pending = number(f, "delete_pending") != 0;
  return record;
}

Status write_record(const ServiceRecord& record) {
  // The fields start out empty and the file is replaced as a whole. When three arguments shrink to
  // one, argument.1 and argument.2 therefore disappear with the old file. A field left out here
  // would be lost at the next change of the service.
  Fields f;
  f["name"] = record.name;
  f["display_name"] = record.config.display_name;
  f["binary_path"] = record.config.binary_path;
  f["arguments"] = std::to_string(record.config.arguments.size());
  for (std::size_t i = 0; i < record.config.arguments.size(); ++i) {
    f["argument." + std::to_string(i)] = record.config.arguments[i];
  }
  f["service_type"] = std::to_string(record.config.service_type);
  f["start_type"] = std::to_string(record.config.start_type);
  f["error_control"] = std::to_string(record.config.error_control);
  f["account"] = record.config.account;
  f["description"] = record.description;
  f["failure.reset_period_s"] = std::to_string(record.failure_actions.reset_period_s);
  f["failure.reboot_message"] = record.failure_actions.reboot_message;
  f["failure.command"] = record.failure_actions.command;
  f["failure.actions"] = std::to_string(record.failure_actions.actions.size());
  for (std::size_t i = 0; i < record.failure_actions.actions.size(); ++i) {
    const std::string prefix = "failure.action." + std::to_string(i);
    f[prefix + ".type"] = std::to_string(record.failure_actions.actions[i].type);
    f[prefix + ".delay_ms"] = std::to_string(record.failure_actions.actions[i].delay_ms);
  }
  f["failure.flag"] = record.failure_actions_on_non_crash_failures ? "1" : "0";
  f["access_list"] = record.access_list;
  f["delete_pending"] = record.delete_pending ? "1" : "0";
  CORVANE_TRY_STATUS(create_dir_all(service_dir(record.name), 0755));
  return write_fields(service_dir(record.name) / "config", f);
}

Result<StoredStatus> read_status(std::string_view name) {
  CORVANE_TRY(Fields f, read_fields(service_dir(name) / "status"));
  StoredStatus stored;
  stored.status = get_status(f);
  // Read as 64 bits, since number() would cut the value to 32 and the comparison in reconcile()
  // could then fail for a live process.
  stored.process_start_time = std::strtoull(text(f, "process_start_time").c_str(), nullptr, 10);
  stored.token = text(f, "token");
  stored.connected = number(f, "connected") != 0;
  for (std::uint32_t i = 0, n = number(f, "start_arguments"); i < n; ++i) {
    stored.start_arguments.push_back(text(f, "start_argument." + std::to_string(i)));
  }
  return stored;
}

Status write_status(std::string_view name, const StoredStatus& stored) {
  Fields f;
  put_status(f, stored.status);
  f["process_start_time"] = std::to_string(stored.process_start_time);
  f["token"] = stored.token;
  f["connected"] = stored.connected ? "1" : "0";
  f["start_arguments"] = std::to_string(stored.start_arguments.size());
  for (std::size_t i = 0; i < stored.start_arguments.size(); ++i) {
    f["start_argument." + std::to_string(i)] = stored.start_arguments[i];
  }
  // Written as shared because the service process, which may run as another account, also updates
  // this file through set_service_status().
  return write_fields(service_dir(name) / "status", f, /*shared=*/true);
}

Status append_report(std::string_view name, const ServiceStatusProcess& status, bool from_manager) {
  Fields f;
  put_status(f, status);
  f["source"] = from_manager ? "manager" : "service";
  std::string line;
  // One report is one line of key=value words without escapes. This works because the values are
  // decimal numbers and the source is a single fixed word; text with spaces would break
  // read_reports(). The last space becomes the line break.
  for (const auto& [key, value] : f) line += key + "=" + value + " ";
  line.back() = '\n';
  return append_file(service_dir(name) / "reports", line);
}

Result<std::vector<ServiceStatusReport>> read_reports(std::string_view name) {
  if (!exists(name)) return make_os_error(os_error::kServiceDoesNotExist);
  auto content = read_file_bounded(service_dir(name) / "reports", kMaxFileBytes);
  std::vector<ServiceStatusReport> reports;
  if (!content) {
    // A service without a report file has simply reported nothing yet, so the list is empty. The
    // check for the service above keeps this apart from an unknown name.
    if (content.error().is_os(os_error::kFileNotFound)) return reports;
    return std::move(content).error();
  }
  std::istringstream lines(*content);
  std::string line;
  while (std::getline(lines, line)) {
    Fields f;
    std::istringstream words(line);
    std::string word;
    while (words >> word) {
      const auto eq = word.find('=');
      if (eq != std::string::npos) f[word.substr(0, eq)] = word.substr(eq + 1);
    }
    reports.push_back({get_status(f), text(f, "source") == "manager"});
  }
  return reports;
}

Status remove_service_files(std::string_view name) {
  return remove_tree(service_dir(name));
}

Status create_shared_files(std::string_view name) {
  for (const char* file : {"status", "reports", "output.log"}) {
    CORVANE_TRY_STATUS(create_shared_file(service_dir(name) / file));
  }
  return {};
}

std::uint64_t process_start_time(std::uint32_t pid) {
  if (pid == 0) return 0;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name stands in parentheses and may itself contain spaces and ")", as in "42 (a) b)
  // S 1". Searching for the last ")" finds its true end; counting words from the start would not.
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  // After the command name: state is field 3; the start time is field 22.
  for (int index = 3; fields >> field; ++index) {
    // A zombie or dead process still has an entry in /proc but no longer runs, so it counts as
    // gone.
    if (index == 3 && (field == "Z" || field == "X")) return 0;
    if (index == 22) return std::strtoull(field.c_str(), nullptr, 10);
  }
  return 0;
}

Result<StoredStatus> reconcile(std::string_view name) {
  // Needs the lock, since it may rewrite the status or remove the folder. The process is known by
  // its id and start time together: if id 500 was stored with start time 9000 and now shows 12000,
  // the id belongs to another process and the service has ended.
  CORVANE_TRY(ServiceRecord record, read_record(name));
  CORVANE_TRY(StoredStatus stored, read_status(name));
  // A start time of 0 was recorded for a program that had ended already when it was launched.
  const bool process_gone = stored.status.process_id == 0 || stored.process_start_time == 0 ||
                            process_start_time(stored.status.process_id) != stored.process_start_time;
  // A service that reported its own stop is left alone here, so the exit code it gave is not
  // overwritten with the one for an aborted process.
  if (stored.status.current_state != static_cast<std::uint32_t>(ServiceState::stopped) && process_gone) {
    stored.status = service_status_in(ServiceState::stopped, record.config.service_type);
    stored.status.win32_exit_code = os_error::kProcessAborted;
    stored.process_start_time = 0;
    stored.connected = false;
    CORVANE_TRY_STATUS(write_status(name, stored));
    CORVANE_TRY_STATUS(append_report(name, stored.status, true));
  }
  // Checked after the step above, so a marked service whose process has just been found dead is
  // removed in the same call.
  if (record.delete_pending &&
      stored.status.current_state == static_cast<std::uint32_t>(ServiceState::stopped)) {
    // An account that may not remove the files sees the service gone all the same; the next
    // administrator's call removes them.
    if (auto removed = remove_service_files(name);
        !removed && !removed.error().is_os(os_error::kAccessDenied))
      return std::move(removed).error();
    return make_os_error(os_error::kServiceDoesNotExist);
  }
  return stored;
}

std::string control_pipe_name(std::string_view name, std::string_view token) {
  // Manager and dispatcher both build the name here and must agree on it. The first 16 characters
  // of the token give a new start a pipe name of its own, so a control does not reach the pipe of
  // an earlier run.
  return "\\\\.\\pipe\\corvane-scm." + object_namespace::component(name, true) + "." +
         std::string(token.substr(0, 16));
}

}  // namespace corvane::platform::service_db
