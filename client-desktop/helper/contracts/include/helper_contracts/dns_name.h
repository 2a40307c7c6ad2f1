// The DNS name rule of every host or domain name the helper accepts from a request or from the
// tunnel program before it reaches a name-resolution rule or a command line.
#pragma once

#include <string_view>

namespace corvane::helper {

// After removing Unicode white space at both ends and every trailing ".": not empty, at most
// 253 bytes, no "..", and every "."-separated label 1 to 63 bytes of ASCII letters, digits and
// "-" that neither begins nor ends with "-". The text itself is not changed.
bool is_valid_dns_name(std::string_view text);

}  // namespace corvane::helper
