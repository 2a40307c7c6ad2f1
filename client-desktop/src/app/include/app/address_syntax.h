// The parts of an address that the settings checks need, read the way web browsers read an
// address typed by a user (the WHATWG URL standard): special schemes ignore extra slashes
// after "scheme:", a host must be a valid host, a port must be a number up to 65535, and "?"
// and "#" start a query and a fragment even when nothing follows them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace corvane::client {

struct AddressParts {
  std::string scheme;  // lower case
  bool has_host = false;
  bool has_credentials = false;  // a user name or a password
  bool has_query = false;        // also for a bare "?"
  bool has_fragment = false;     // also for a bare "#"
};

// Nothing when the text is not an absolute address.
std::optional<AddressParts> parse_address(std::string_view text);

}  // namespace corvane::client
