/*
 * Reads how many bytes a network interface has sent and received from its counter files under
 * /sys/class/net. Either both counters are returned or the first error is.
 */
#include "platform/interface_counters.h"

#include <charconv>
#include <fstream>
#include <string>

#include "platform/os_error.h"

namespace corvane::platform {

namespace {

Result<std::uint64_t> read_counter(const std::string& name, const char* counter) {
  std::ifstream in("/sys/class/net/" + name + "/statistics/" + counter);
  std::string text;
  if (!in || !std::getline(in, text))
    return Error::os(os_error::kFileNotFound, "The system cannot find the file specified.");
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Parsing stops at the first non-digit. "1024" gives 1024; text without a leading digit, or a
  // number beyond 64 bits, is an error.
  if (ec != std::errc() || end == text.data())
    return Error::os(os_error::kInvalidParameter, "The parameter is incorrect.");
  return value;
}

}  // namespace

Result<InterfaceOctets> read_interface_octets(std::string_view friendly_name) {
  const std::string name(friendly_name);
  // The name becomes part of a path, so it must not lead out of the interface folder.
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..")
    return Error::os(os_error::kInvalidParameter, "The parameter is incorrect.");
  CORVANE_TRY(std::uint64_t sent, read_counter(name, "tx_bytes"));
  CORVANE_TRY(std::uint64_t received, read_counter(name, "rx_bytes"));
  return InterfaceOctets{sent, received};
}

}  // namespace corvane::platform
