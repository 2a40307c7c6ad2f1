// The services database of the service-manager stand-in: one folder per service below
// <System32>/config/services, changed under one lock file. Shared by the manager side
// (service_manager.cpp) and the service side (service_host.cpp).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "linux/object_namespace.h"
#include "platform/file_system.h"
#include "platform/service_manager.h"

namespace corvane::platform::service_db {

inline constexpr std::string_view kServiceNameVariable = "CORVANE_SCM_SERVICE";
inline constexpr std::string_view kServiceTokenVariable = "CORVANE_SCM_TOKEN";

Path services_dir();
Path service_dir(std::string_view name);

// The database lock, held while a caller reads and changes service files. The lock file may be
// taken by every account (0666); an account that may not create the database finds it empty
// until an administrator's call has made it (nothing to lock then).
struct Lock {
  static Result<Lock> acquire();
  std::optional<object_namespace::FileLock> file;
};

// The manager's view of a service's process.
struct StoredStatus {
  ServiceStatusProcess status;
  std::uint64_t process_start_time = 0;      // of process_id, to tell a reused id apart
  std::string token;                         // given to the process at start; its proof of identity
  bool connected = false;                    // its dispatcher has connected
  std::vector<std::string> start_arguments;  // for service_main, after the service name
};

// All of these expect the lock to be held.
bool exists(std::string_view name);
Result<ServiceRecord> read_record(std::string_view name);  // 1060 when missing
Status write_record(const ServiceRecord& record);
Result<StoredStatus> read_status(std::string_view name);
Status write_status(std::string_view name, const StoredStatus& status);
Status append_report(std::string_view name, const ServiceStatusProcess& status, bool from_manager);
Result<std::vector<ServiceStatusReport>> read_reports(std::string_view name);
Status remove_service_files(std::string_view name);

// The files of a service that a start and the service's own reports change ("status", "reports",
// "output.log"), made writable by every account: a service may be started by any account its
// access list lets start it, and runs as that account. Its configuration stays its creator's.
// A caller who may not replace such a file (another account's, in the administrator's folder)
// rewrites it in place, under the lock.
Status create_shared_files(std::string_view name);

// Brings the stored status in line with reality: a process that ended without reporting STOPPED
// makes the service STOPPED with 1067; a stopped service marked for deletion is removed.
// Returns the (possibly changed) status; 1060 when the service is gone.
Result<StoredStatus> reconcile(std::string_view name);

// Start time of a live process (not a zombie), or 0 when it does not run.
std::uint64_t process_start_time(std::uint32_t pid);

// The pipe on which the dispatcher of one service run takes controls.
std::string control_pipe_name(std::string_view name, std::string_view token);

}  // namespace corvane::platform::service_db
