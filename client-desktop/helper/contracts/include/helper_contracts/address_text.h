// IPv4 address texts as the helper reads them: strict dotted-decimal addresses (controller
// overrides, tunnel interface addresses, DNS servers), address literals, CIDR ranges and the
// tunnel DNS server of a range. Pure; the one parser every part of the helper uses.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::helper {

// At most 15 characters, four dotted decimal octets 0 to 255, no leading zero in a multi-digit
// octet, nothing before or after: the address as a number in network order (first octet
// highest).
std::optional<std::uint32_t> parse_ipv4_strict(std::string_view text);
std::string format_ipv4(std::uint32_t address);

// The address parse_ipv4_strict accepts, written back in dotted-decimal form.
std::optional<std::string> canonical_ipv4(std::string_view text);

// The whole text is an IPv4 or an IPv6 address literal (no surrounding spaces).
bool is_ip_literal(std::string_view text);

// `address_text` lies inside `cidr_text` ("100.64.10.1/24"): the prefix may carry one leading
// "+" and leading zeros and must be at most 32; a prefix of 0 matches every address; the network
// part need not be a network address.
bool ipv4_in_cidr(std::string_view address_text, std::string_view cidr_text);

// The tunnel DNS server of a tunnel address range: the text before the first "/" (the whole text
// without one) split at "." into exactly four unsigned 32-bit decimal numbers (digits with an
// optional leading "+"), the fourth plus one, which must stay below 256, joined again
// ("100.64.10.1/24" -> "100.64.10.2"); nothing otherwise. Only the fourth number is
// range-checked; a number too large for 32 bits is refused.
std::optional<std::string> split_cidr_text(std::string_view range);

}  // namespace corvane::helper
