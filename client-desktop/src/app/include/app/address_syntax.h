// The parts of an address that the settings checks need, read the way web browsers read an
// address typed by a user (the WHATWG URL standard): special schemes ignore extra slashes and
// backslashes after "scheme:"; a host is percent-decoded and must then be an IPv6 literal, an
// IPv4 address in any of its number forms (a host whose last label is a number must be one:
// "999.1.1.1" and "1.2.3.4.5" are invalid) or a domain without forbidden code points; user
// information runs to the last "@" and counts only when a user name or password is left; a port
// must be a number up to 65535; "?" and "#" start a query and a fragment even when nothing
// follows them.
//
// Not covered: the Unicode mapping and validity rules of internationalised domain names (a label
// beyond ASCII is accepted when it is valid UTF-8; full stops' look-alikes separate labels; an
// "xn--" label must be valid punycode).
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
