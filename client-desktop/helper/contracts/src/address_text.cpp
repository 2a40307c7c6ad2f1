/*
 * Reads and writes IPv4 addresses as text, and tests them against CIDR ranges, without any network
 * access. The strict parser is the base: the canonical form, the literal test and the range test
 * go through it, so they agree on what an IPv4 address is. Deriving the next address of a range is
 * looser, as it takes a plus sign and leading zeros and bounds just the last number. Malformed
 * text gives an empty result or false, not an exception.
 */
#include "helper_contracts/address_text.h"

#include <charconv>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/ip/address.hpp>

namespace corvane::helper {

namespace {

// Keeps empty parts, so that callers see a missing number: "10.0.0." gives four parts with an
// empty last one, and empty text gives one empty part. The parts are views into the caller's text
// and must not outlive it.
std::vector<std::string_view> split_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  for (;;) {
    const auto dot = text.find('.');
    parts.push_back(text.substr(0, dot));
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return parts;
}

bool all_digits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Digits with one optional leading "+", as an unsigned 32-bit number; nothing when the value
// does not fit.
std::optional<std::uint32_t> parse_u32_plus(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (!all_digits(text)) return std::nullopt;
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<std::uint32_t> parse_ipv4_strict(std::string_view text) {
  if (text.size() > 15) return std::nullopt;
  const auto parts = split_dots(text);
  if (parts.size() != 4) return std::nullopt;
  std::uint32_t address = 0;
  for (auto part : parts) {
    if (!all_digits(part) || part.size() > 3 || (part.size() > 1 && part.front() == '0')) return std::nullopt;
    unsigned value = 0;
    // The result needs no check: one to three digits were proved above, so the value is at most
    // 999.
    std::from_chars(part.data(), part.data() + part.size(), value);
    if (value > 255) return std::nullopt;
    address = (address << 8) | value;
  }
  return address;
}

std::string format_ipv4(std::uint32_t address) {
  return fmt::format("{}.{}.{}.{}", address >> 24, (address >> 16) & 0xff, (address >> 8) & 0xff,
                     address & 0xff);
}

std::optional<std::string> canonical_ipv4(std::string_view text) {
  const auto address = parse_ipv4_strict(text);
  if (!address) return std::nullopt;
  return format_ipv4(*address);
}

bool is_ip_literal(std::string_view text) {
  if (parse_ipv4_strict(text)) return true;
  // Without a colon the text cannot be IPv6, so a host name is turned away before the IPv6 parser
  // is called.
  if (text.empty() || text.find(':') == std::string_view::npos) return false;
  boost::system::error_code ec;
  (void)boost::asio::ip::make_address_v6(std::string(text), ec);
  return !ec;
}

bool ipv4_in_cidr(std::string_view address_text, std::string_view cidr_text) {
  const auto address = parse_ipv4_strict(address_text);
  if (!address) return false;
  const auto slash = cidr_text.find('/');
  if (slash == std::string_view::npos) return false;
  const auto network = parse_ipv4_strict(cidr_text.substr(0, slash));
  if (!network) return false;
  std::string_view prefix_text = cidr_text.substr(slash + 1);
  if (!prefix_text.empty() && prefix_text.front() == '+') prefix_text.remove_prefix(1);
  if (!all_digits(prefix_text)) return false;
  // Leading zeros are allowed; strip them so long runs of zeros do not overflow.
  while (prefix_text.size() > 1 && prefix_text.front() == '0') prefix_text.remove_prefix(1);
  if (prefix_text.size() > 2) return false;
  unsigned prefix = 0;
  std::from_chars(prefix_text.data(), prefix_text.data() + prefix_text.size(), prefix);
  if (prefix > 32) return false;
  // Reached only after both addresses have parsed, so even a /0 range refuses malformed text.
  if (prefix == 0) return true;
  // A 32-bit shift by 32 is undefined, hence the separate case. For /24 the shift gives 0xff and
  // the inversion 0xffffff00.
  const std::uint32_t mask = prefix == 32 ? 0xffffffffu : ~(0xffffffffu >> prefix);
  return (*address & mask) == (*network & mask);
}

std::optional<std::string> split_cidr_text(std::string_view range) {
  const auto parts = split_dots(range.substr(0, range.find('/')));
  if (parts.size() != 4) return std::nullopt;
  std::uint32_t numbers[4] = {};
  for (std::size_t i = 0; i < 4; ++i) {
    auto value = parse_u32_plus(parts[i]);
    if (!value) return std::nullopt;
    numbers[i] = *value;
  }
  // Compared before adding, so the largest 32-bit number is refused instead of wrapping to 0.
  if (numbers[3] >= 255) return std::nullopt;
  return fmt::format("{}.{}.{}.{}", numbers[0], numbers[1], numbers[2], numbers[3] + 1);
}

}  // namespace corvane::helper
