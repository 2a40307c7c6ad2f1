// The service control manager's client side: every call opens the manager (OpenSCManagerW) and
// the service by name (OpenServiceW) with the handle's access rights, makes its calls and closes
// both, so a ServiceHandle holds no system handle and a service deleted while stopped goes at
// once.
#include "platform/service_manager.h"

#include <windows.h>

#include <sddl.h>

#include <cstdio>
#include <mutex>

#include "command_line.h"
#include "file_faults_check.h"
#include "platform/machine.h"
#include "platform/os_error.h"
#include "service_manager_common.h"
#include "unique_handle.h"
#include "wide_text.h"
#include "win32_error.h"
#include "wine.h"

namespace corvane::platform {

namespace {

// Tells UniqueHandle how to own an SC_HANDLE. These handles signal failure with null, not
// INVALID_HANDLE_VALUE, and must be closed with CloseServiceHandle, not CloseHandle.
struct ServiceHandleTraits {
  using Handle = SC_HANDLE;
  static Handle empty() noexcept { return nullptr; }
  static bool valid(Handle h) noexcept { return h != nullptr; }
  static void close(Handle h) noexcept { ::CloseServiceHandle(h); }
};
using ScHandle = win32::UniqueHandle<ServiceHandleTraits>;

// Opens the local machine's manager and its active database, which is what the two null arguments
// select. The access mask should hold just what the caller needs, since the manager refuses the
// whole open if one right is denied.
Result<ScHandle> open_manager(DWORD access) {
  ScHandle manager(::OpenSCManagerW(nullptr, nullptr, access));
  if (!manager) return win32::last_win32_error();
  return manager;
}

// Members are destroyed in reverse order, so the service handle closes before the manager handle
// it was opened from. Keep the manager declared first.
struct OpenService {
  ScHandle manager;
  ScHandle service;
};

// Every ServiceHandle operation that touches the system starts here. The manager is asked only for
// SC_MANAGER_CONNECT, while `access` applies to the service itself, so a missing service right
// shows up as an error from this open or from the call that follows it.
Result<OpenService> open_service_by_name(const std::string& name, DWORD access) {
  CORVANE_TRY(std::wstring wide, win32::to_wide(name));
  OpenService opened;
  CORVANE_TRY(opened.manager, open_manager(SC_MANAGER_CONNECT));
  opened.service.reset(::OpenServiceW(opened.manager.get(), wide.c_str(), access));
  // The error value is built before `opened` is destroyed, so closing the manager handle cannot
  // overwrite the thread's last error.
  if (!opened.service) return win32::last_win32_error();
  return opened;
}

// A wide text that stays alive for a call, or null for "none".
const wchar_t* text_or_null(const std::wstring& text) {
  return text.empty() ? nullptr : text.c_str();
}

// The service's account: empty means the local system account.
Result<std::wstring> account_of(const ServiceConfig& config) {
  if (config.account.empty()) return std::wstring();
  return win32::to_wide(config.account);
}

// Builds the single string the manager stores as the binary path, program first and arguments
// after it. An empty program is refused here, before any handle is opened; query_config splits the
// string again.
Result<std::wstring> command_line_of(const ServiceConfig& config) {
  if (config.binary_path.empty()) return make_os_error(os_error::kInvalidParameter);
  CORVANE_TRY(std::wstring program, win32::to_wide(config.binary_path));
  return win32::build_command_line(program, config.arguments);
}

// QueryServiceConfig2W of one level, into a buffer of the size it asks for.
Result<std::vector<unsigned char>> query_config2(SC_HANDLE service, DWORD level) {
  // The first call passes no buffer and is expected to fail, leaving the required byte count in
  // `needed`. A count still at zero means it failed for some other reason, which is then reported.
  DWORD needed = 0;
  ::QueryServiceConfig2W(service, level, nullptr, 0, &needed);
  if (needed == 0) return win32::last_win32_error("QueryServiceConfig2W");
  std::vector<unsigned char> buffer(needed);
  if (!::QueryServiceConfig2W(service, level, buffer.data(), needed, &needed)) {
    return win32::last_win32_error("QueryServiceConfig2W");
  }
  // The buffer holds both the structure and the strings and arrays it points to. Callers must copy
  // out what they need while the vector is alive.
  return buffer;
}

// The manager's structures use null for an absent text; the records use an empty string.
std::string text_of(const wchar_t* text) {
  return text == nullptr ? std::string() : win32::to_utf8_lossy(text);
}

// The handle must have been opened with SERVICE_QUERY_STATUS. The numeric values are passed on as
// the system gives them, so callers compare them with the Win32 constants.
Result<ServiceStatusProcess> query_status_of(SC_HANDLE service) {
  SERVICE_STATUS_PROCESS raw{};
  DWORD needed = 0;
  if (!::QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&raw), sizeof(raw),
                              &needed)) {
    return win32::last_win32_error();
  }
  ServiceStatusProcess status;
  status.service_type = raw.dwServiceType;
  status.current_state = raw.dwCurrentState;
  status.controls_accepted = raw.dwControlsAccepted;
  status.win32_exit_code = raw.dwWin32ExitCode;
  status.service_specific_exit_code = raw.dwServiceSpecificExitCode;
  status.check_point = raw.dwCheckPoint;
  status.wait_hint = raw.dwWaitHint;
  status.process_id = raw.dwProcessId;
  return status;
}

// The fault table's text for a service's status: where the stand-in keeps it,
// <System32>\config\services\<name in lower case>\status, so that a test's fault on it fails the
// same calls on both systems (opening the service and querying its status, FileOp::open).
std::string status_fault_text(std::string_view name) {
  std::string folded(name);
  // Only ASCII letters are folded, so UTF-8 bytes from 0x80 up stay as they are. For example,
  // `MyService` gives a path ending in `config\services\myservice\status`.
  for (char& c : folded) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  const std::filesystem::path file =
      system32_dir() / L"config" / L"services" / win32::to_wide_lossy(folded) / L"status";
  return win32::to_utf8_lossy(file.native());
}

// The name the manager keeps for a service (its key name, in its own case).
std::string stored_name(SC_HANDLE manager, const std::wstring& name, std::string fallback) {
  // Room for 256 characters, the longest name the manager accepts, and the terminating null. There
  // is no direct query for the stored spelling, so the name is turned into its display name and
  // that back into the key name: `SPOOLER` leads to `Print Spooler` and then to `Spooler`. If a
  // step fails, the caller's own spelling is used.
  wchar_t display[257];
  DWORD size = 257;
  if (!::GetServiceDisplayNameW(manager, name.c_str(), display, &size)) return fallback;
  wchar_t key[257];
  // The size is both input and output, so the first call may have changed it; it has to state the
  // full capacity again.
  size = 257;
  if (!::GetServiceKeyNameW(manager, display, key, &size)) return fallback;
  auto text = win32::to_utf8(key);
  return text ? *text : fallback;
}

}  // namespace

// A probe: it shows whether the manager grants `access`, then closes the handle on return. The
// rights are not kept in the ServiceManager, and later calls ask for their own.
Result<ServiceManager> ServiceManager::connect(std::uint32_t access) {
  CORVANE_TRY(ScHandle manager, open_manager(access));
  (void)manager;
  return ServiceManager();
}

// The name is checked and the texts are converted before the manager is opened, so bad input
// creates nothing. `access` is requested for the new service's handle and also stored in the
// returned ServiceHandle, which uses it again for each reopening.
Result<ServiceHandle> ServiceManager::create_service(std::string_view name, const ServiceConfig& config,
                                                     std::uint32_t access) const {
  CORVANE_TRY_STATUS(validate_service_name(name));
  CORVANE_TRY(std::wstring wide_name, win32::to_wide(name));
  CORVANE_TRY(std::wstring command_line, command_line_of(config));
  CORVANE_TRY(std::wstring display_name, win32::to_wide(config.display_name));
  CORVANE_TRY(std::wstring account, account_of(config));
  CORVANE_TRY(ScHandle manager, open_manager(SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE));
  // A null display name makes the manager show the service name, and a null account means
  // LocalSystem. The other nulls are the load-order group, its tag, the dependencies and the
  // password, so an account that needs a password cannot be given one here.
  const ScHandle service(::CreateServiceW(manager.get(), wide_name.c_str(), text_or_null(display_name),
                                          access, config.service_type, config.start_type,
                                          config.error_control, command_line.c_str(), nullptr, nullptr,
                                          nullptr, text_or_null(account), nullptr));
  if (!service) return win32::last_win32_error();
  return ServiceHandle(std::string(name), access);
}

// Opening with the full `access` reports a missing service or refused rights now rather than at
// the first operation. The handles close on return; only the name and the rights live on.
Result<ServiceHandle> ServiceManager::open_service(std::string_view name, std::uint32_t access) const {
  CORVANE_TRY_STATUS(validate_service_name(name));
  if (auto e = detail::injected_file_fault(FileOp::open, status_fault_text(name))) return *e;
  CORVANE_TRY(OpenService opened, open_service_by_name(std::string(name), access));
  // A service marked for deletion still opens; a change that changes nothing tells.
  if (!::ChangeServiceConfigW(opened.service.get(), SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE,
                              nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr) &&
      ::GetLastError() == ERROR_SERVICE_MARKED_FOR_DELETE) {
    // Only this one error counts. The probe needs SERVICE_CHANGE_CONFIG, so with a handle opened
    // for reading it fails with access denied; that is ignored and the open still succeeds.
    return make_os_error(os_error::kServiceMarkedForDelete);
  }
  CORVANE_TRY(std::wstring wide_name, win32::to_wide(name));
  return ServiceHandle(stored_name(opened.manager.get(), wide_name, std::string(name)), access);
}

// Type, start type, error control and command line are always written, so the caller must pass a
// complete config and not just the changed fields.
Status ServiceHandle::change_config(const ServiceConfig& config) const {
  CORVANE_TRY(std::wstring command_line, command_line_of(config));
  CORVANE_TRY(std::wstring display_name, win32::to_wide(config.display_name));
  CORVANE_TRY(std::wstring account, account_of(config));
  CORVANE_TRY(OpenService opened, open_service_by_name(name_, access_));
  // In this call null means "leave as stored". That holds for the load-order group, tag,
  // dependencies and password, and also for an empty display name or account, which text_or_null
  // turns into null.
  if (!::ChangeServiceConfigW(opened.service.get(), config.service_type, config.start_type,
                              config.error_control, command_line.c_str(), nullptr, nullptr, nullptr,
                              text_or_null(account), nullptr, text_or_null(display_name))) {
    return win32::last_win32_error();
  }
  return {};
}

Status ServiceHandle::set_description(std::string_view description) const {
  CORVANE_TRY(std::wstring text, win32::to_wide(description));
  CORVANE_TRY(OpenService opened, open_service_by_name(name_, access_));
  // data() gives the writable pointer the structure wants, and it is non-null even for an empty
  // text. The manager treats an empty string as "remove the description", whereas null would leave
  // the old one.
  SERVICE_DESCRIPTIONW info{text.data()};
  if (!::ChangeServiceConfig2W(opened.service.get(), SERVICE_CONFIG_DESCRIPTION, &info)) {
    return win32::last_win32_error();
  }
  return {};
}

// Texts and actions are converted before the service is opened, so a conversion error leaves the
// stored settings alone. Setting a restart action also requires SERVICE_START among the handle's
// rights.
Status ServiceHandle::set_failure_actions(const ServiceFailureActions& actions) const {
  CORVANE_TRY(std::wstring reboot_message, win32::to_wide(actions.reboot_message));
  CORVANE_TRY(std::wstring command, win32::to_wide(actions.command));
  std::vector<SC_ACTION> list;
  for (const ServiceFailureAction& action : actions.actions) {
    list.push_back(SC_ACTION{static_cast<SC_ACTION_TYPE>(action.type), action.delay_ms});
  }
  CORVANE_TRY(OpenService opened, open_service_by_name(name_, access_));
  // Empty texts remove a message or command set before.
  SERVICE_FAILURE_ACTIONSW info{actions.reset_period_s, reboot_message.data(), command.data(),
                                static_cast<DWORD>(list.size()), list.empty() ? nullptr : list.data()};
  if (!::ChangeServiceConfig2W(opened.service.get(), SERVICE_CONFIG_FAILURE_ACTIONS, &info)) {
    return win32::last_win32_error();
  }
  return {};
}

Status ServiceHandle::set_failure_actions_flag(bool on_non_crash_failures) const {
  CORVANE_TRY(OpenService opened, open_service_by_name(name_, access_));
  SERVICE_FAILURE_ACTIONS_FLAG info{on_non_crash_failures ? TRUE : FALSE};
  if (!::ChangeServiceConfig2W(opened.service.get(), SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, &info)) {
    // Saved at once, because the wine check and the output below may make system calls that
    // replace the thread's last error.
    const DWORD error = ::GetLastError();
    // wine's manager does not know this level (124); without this the helper's install could
    // never finish there. Windows has had it since Vista: there every failure is the caller's.
    if (error == ERROR_INVALID_LEVEL && running_under_wine()) {
      // The setting is not stored in this case, yet the call reports success; the note on stderr
      // is the only sign of it.
      std::fputs(kWineFailureActionsFlagNote, stderr);
      std::fflush(stderr);
      return {};
    }
    return win32::win32_error(error);
  }
  return {};
}

// The descriptor is given as SDDL text, the form query_config returns in `access_list`. The handle
// needs WRITE_DAC.
Status ServiceHandle::set_access_list(std::string_view security_descriptor) const {
  CORVANE_TRY(std::wstring text, win32::to_wide(security_descriptor));
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(text.c_str(), SDDL_REVISION_1, &descriptor,
                                                              nullptr)) {
    return win32::last_win32_error("ConvertStringSecurityDescriptorToSecurityDescriptorW");
  }
  // The conversion allocates the descriptor for its caller to free. It gets an owner before the
  // service is opened, so an early return there does not leak it.
  const win32::LocalMemory owned(descriptor);
  CORVANE_TRY(OpenService opened, open_service_by_name(name_, access_));
  // Only the DACL is applied; an owner, group or audit part in the text has no effect.
  if (!::SetServiceObjectSecurity(opened.service.get(), DACL_SECURITY_INFORMATION, descriptor)) {
    return win32::last_win32_error();
  }
  return {};
}

// All parts are read through one service handle, which needs SERVICE_QUERY_CONFIG and, for the
// access list, READ_CONTROL. The reads are separate calls, so a change made by another process in
// between can leave old and new values in one record. Apart from the unsupported levels handled
// below, any failure discards the whole record.
Result<ServiceRecord> ServiceHandle::query_config() const {
  CORVANE_TRY(OpenService opened, open_service_by_name(name_, access_));
  const SC_HANDLE service = opened.service.get();
  ServiceRecord record;
  record.name = name_;

  DWORD needed = 0;
  ::QueryServiceConfigW(service, nullptr, 0, &needed);
  if (needed == 0) return win32::last_win32_error("QueryServiceConfigW");
  std::vector<unsigned char> buffer(needed);
  // The string pointers in this structure point into `buffer`, so the texts are copied into the
  // record while it is in scope.
  auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
  if (!::QueryServiceConfigW(service, config, needed, &needed))
    return win32::last_win32_error("QueryServiceConfigW");
  record.config.display_name = text_of(config->lpDisplayName);
  record.config.service_type = config->dwServiceType;
  record.config.start_type = config->dwStartType;
  record.config.error_control = config->dwErrorControl;
  const std::string account = text_of(config->lpServiceStartName);
  // The reverse of account_of: LocalSystem is reported as an empty account, so a queried config
  // compares equal to one created without an account.
  if (account != "LocalSystem") record.config.account = account;
  if (config->lpBinaryPathName != nullptr && *config->lpBinaryPathName != L'\0') {
    CORVANE_TRY(auto split, win32::split_command_line(config->lpBinaryPathName));
    if (!split.empty()) {
      // The first part is the program and the rest its arguments: `C:\app\svc.exe --run fast`
      // gives the path `C:\app\svc.exe` and the arguments `--run` and `fast`. With an empty
      // command line both stay empty.
      record.config.binary_path = split.front();
      record.config.arguments.assign(split.begin() + 1, split.end());
    }
  }

  CORVANE_TRY(auto description, query_config2(service, SERVICE_CONFIG_DESCRIPTION));
  record.description = text_of(reinterpret_cast<SERVICE_DESCRIPTIONW*>(description.data())->lpDescription);

  // A manager that does not know failure actions or their flag (wine's answers 124 for both;
  // Windows has had them since Vista) reports none.
  auto failure = query_config2(service, SERVICE_CONFIG_FAILURE_ACTIONS);
  if (failure) {
    // The action array and both texts lie inside the buffer held by `failure`, so they are copied
    // element by element and not kept as pointers.
    const auto* actions = reinterpret_cast<SERVICE_FAILURE_ACTIONSW*>(failure->data());
    record.failure_actions.reset_period_s = actions->dwResetPeriod;
    record.failure_actions.reboot_message = text_of(actions->lpRebootMsg);
    record.failure_actions.command = text_of(actions->lpCommand);
    for (DWORD i = 0; i < actions->cActions; ++i) {
      record.failure_actions.actions.push_back(ServiceFailureAction{
          static_cast<std::uint32_t>(actions->lpsaActions[i].Type), actions->lpsaActions[i].Delay});
    }
  } else if (!failure.error().is_os(ERROR_INVALID_LEVEL)) {
    return std::move(failure).error();
  }
  auto flag = query_config2(service, SERVICE_CONFIG_FAILURE_ACTIONS_FLAG);
  if (flag) {
    record.failure_actions_on_non_crash_failures =
        reinterpret_cast<SERVICE_FAILURE_ACTIONS_FLAG*>(flag->data())->fFailureActionsOnNonCrashFailures !=
        FALSE;
  } else if (!flag.error().is_os(ERROR_INVALID_LEVEL)) {
    return std::move(flag).error();
  }

  needed = 0;
  ::QueryServiceObjectSecurity(service, DACL_SECURITY_INFORMATION, nullptr, 0, &needed);
  if (needed == 0) return win32::last_win32_error("QueryServiceObjectSecurity");
  // The size query above works as in query_config2. The descriptor comes back self-relative, in
  // one block, so this buffer is all the conversion needs.
  std::vector<unsigned char> security(needed);
  if (!::QueryServiceObjectSecurity(service, DACL_SECURITY_INFORMATION, security.data(), needed, &needed)) {
    return win32::last_win32_error("QueryServiceObjectSecurity");
  }
  wchar_t* text = nullptr;
  if (!::ConvertSecurityDescriptorToStringSecurityDescriptorW(security.data(), SDDL_REVISION_1,
                                                              DACL_SECURITY_INFORMATION, &text, nullptr)) {
    return win32::last_win32_error("ConvertSecurityDescriptorToStringSecurityDescriptorW");
  }
  // The text was allocated by the conversion and belongs to this function; the owner frees it
  // after the copy into the record is made.
  const win32::LocalMemory owned_text(text);
  record.access_list = win32::to_utf8_lossy(text);
  return record;
}

// The injected fault is checked first, so a test can make this fail without the service being
// opened.
Result<ServiceStatusProcess> ServiceHandle::query_status() const {
  if (auto e = detail::injected_file_fault(FileOp::open, status_fault_text(name_))) return *e;
  CORVANE_TRY(OpenService opened, open_service_by_name(name_, access_));
  return query_status_of(opened.service.get());
}

// These arguments go to the service's main function for this start only; they are not stored and
// do not join the command line. Success means the start was accepted, and the service may still be
// starting, so callers that need it running must poll query_status.
Status ServiceHandle::start(const std::vector<std::string>& arguments) const {
  std::vector<std::wstring> wide;
  for (const std::string& argument : arguments) {
    CORVANE_TRY(std::wstring text, win32::to_wide(argument));
    wide.push_back(std::move(text));
  }
  // Pointers are taken only once `wide` is complete. Growing the vector moves its strings, and a
  // short string keeps its characters inside the object, so a pointer taken earlier could dangle.
  std::vector<const wchar_t*> pointers;
  for (const std::wstring& text : wide) pointers.push_back(text.c_str());
  CORVANE_TRY(OpenService opened, open_service_by_name(name_, access_));
  if (!::StartServiceW(opened.service.get(), static_cast<DWORD>(pointers.size()),
                       pointers.empty() ? nullptr : pointers.data())) {
    return win32::last_win32_error();
  }
  return {};
}

// The handle needs SERVICE_QUERY_STATUS besides the right for the control itself. If the query
// fails after the control was delivered, the caller gets an error although the service received
// it.
Result<ServiceStatusProcess> ServiceHandle::control(std::uint32_t control) const {
  CORVANE_TRY(OpenService opened, open_service_by_name(name_, access_));
  SERVICE_STATUS answered{};
  if (!::ControlService(opened.service.get(), control, &answered)) return win32::last_win32_error();
  // ControlService's own answer has no process id, so the status is read again. It is a snapshot:
  // after a stop request it may still show the stop as pending.
  return query_status_of(opened.service.get());
}

// Deletion only marks the service; its entry goes once it has stopped and every handle to it,
// including those of other processes, is closed. Until then open_service can report it as marked
// for deletion. The handle needs the DELETE right.
Status ServiceHandle::remove() const {
  CORVANE_TRY(OpenService opened, open_service_by_name(name_, access_));
  if (!::DeleteService(opened.service.get())) return win32::last_win32_error();
  return {};
}

// Fails the same way for every service without contacting the manager, so callers must treat this
// error as "no history here" and use query_status instead.
Result<std::vector<ServiceStatusReport>> ServiceHandle::status_reports() const {
  // The system's manager keeps only the current status.
  return make_os_error(os_error::kNotSupported);
}

}  // namespace corvane::platform
