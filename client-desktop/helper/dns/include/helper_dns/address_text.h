// Address texts as the DNS policy checks them: strict dotted-decimal IPv4, address literals,
// CIDR ranges and the tunnel DNS server of a range. Pure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::helper::dns {

// At most 15 characters, four dotted decimal octets 0 to 255, no leading zero in a multi-digit
// octet: the address as a number in network order (first octet highest).
std::optional<std::uint32_t> parse_ipv4_strict(std::string_view text);
std::string format_ipv4(std::uint32_t address);

// The whole text is an IPv4 or an IPv6 address literal (no surrounding spaces).
bool is_ip_literal(std::string_view text);

// `address_text` lies inside `cidr_text` ("100.64.10.1/24"): the prefix may carry one leading
// "+" and leading zeros and must be at most 32; a prefix of 0 matches every address; the network
// part need not be a network address.
bool ipv4_in_cidr(std::string_view address_text, std::string_view cidr_text);

// The tunnel DNS server of a DNS range: the text before the first "/" split at "." into four
// unsigned decimal numbers (an optional leading "+"), the fourth plus one (below 256), joined
// again ("100.64.10.1/24" -> "100.64.10.2"); nothing otherwise.
std::optional<std::string> derive_tunnel_dns_server(std::string_view dns_ip_range);

}  // namespace corvane::helper::dns
