// The address texts of the DNS policy: the helper's one parser (helper_contracts/address_text.h)
// under the names the DNS code uses.
#pragma once

#include "helper_contracts/address_text.h"

namespace corvane::helper::dns {

using helper::format_ipv4;
using helper::ipv4_in_cidr;
using helper::is_ip_literal;
using helper::parse_ipv4_strict;

// The tunnel DNS server of a DNS range ("100.64.10.1/24" -> "100.64.10.2"); see split_cidr_text.
inline std::optional<std::string> derive_tunnel_dns_server(std::string_view dns_ip_range) {
  return split_cidr_text(dns_ip_range);
}

}  // namespace corvane::helper::dns
