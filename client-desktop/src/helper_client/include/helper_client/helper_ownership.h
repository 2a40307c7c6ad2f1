// Who owns the helper: the presence probe (service state plus the standalone-helper test), the
// helper's PID marker, and forced termination of a helper process that never ends another
// program (the image is checked through the same process handle that is then terminated).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "app/gate.h"
#include "base/result.h"
#include "helper_contracts/component_files.h"

namespace corvane::client {

using helper::kHelperImageName;

enum class HelperInstallState { Installed, Running, DevRunning, NotInstalled };

// "Installed", "Running", "DevRunning", "NotInstalled".
std::string_view helper_install_state_name(HelperInstallState state);

// The file name part of an image equals "corvane-vpn-helper.exe" up to ASCII letter case.
bool is_helper_image_name(std::string_view image_file_name);
// Blocking: the process `pid` exists and runs the helper image, as the process table reports it.
bool is_helper_process(std::uint32_t pid);

// "<system message> (0x8007xxxx)" for an operating-system error, else its message.
std::string system_error_with_hresult(const Error& error);

// The marker "C:\ProgramData\corvane-vpn\corvane-vpn.pid". Nothing is created: the client never
// creates the helper's folder, and a missing folder simply means no marker.
std::filesystem::path helper_pid_file_path();
// The marker's process id, or nothing for a missing or unusable marker. Blocking.
std::optional<std::uint32_t> read_helper_pid_file();

// Blocking: true when the helper pipe is served, the marker names a live helper process, or
// some process runs the helper image.
Result<bool> probe_helper_ownership();
boost::asio::awaitable<Result<bool>> read_standalone_helper_ownership();
boost::asio::awaitable<Result<HelperInstallState>> probe_helper_ownership_timed();

// Blocking: ends the helper process `pid` (refusing any other image) and waits for its exit.
Status terminate_helper_process(std::uint32_t pid);
// The process-wide helper termination gate.
std::shared_ptr<Gate> helper_termination_gate();
boost::asio::awaitable<Status> terminate_helper_gated(std::uint32_t pid);

std::optional<std::string> format_helper_termination_error(
    std::uint32_t pid, bool still_alive, const std::optional<std::string>& termination_error);

}  // namespace corvane::client
