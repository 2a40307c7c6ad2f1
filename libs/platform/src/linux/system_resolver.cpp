/*
 * Turns a host name into a list of distinct IP addresses by one of three routes, tried in order.
 * An address literal is returned at once, a name under a policy rule with servers is asked of
 * those servers over UDP, and any other name goes to getaddrinfo. The policy route builds, sends
 * and parses DNS messages itself, and its failure is final: it does not fall back to getaddrinfo.
 * Both lookup routes report failure through the same error mapping, so callers see one set of
 * codes.
 */
#include "platform/system_resolver.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <optional>

#include "platform/name_resolution_policy.h"
#include "system_resolver_common.h"

namespace corvane::platform {

namespace {

Error no_data_error() {
  return Error::os(kWsaNoData, "The requested name is valid, but no data of the requested type was found.");
}

// Takes EAI codes from getaddrinfo and also from resolve_through_policy, which picks the constant
// that fits its outcome. EAI_NODATA and EAI_ADDRFAMILY are extensions that some headers leave out,
// hence the guards.
Error resolver_error(int code) {
  switch (code) {
    case EAI_NONAME:
      return Error::os(kWsaHostNotFound, "No such host is known.");
#ifdef EAI_NODATA
    case EAI_NODATA:
#endif
#ifdef EAI_ADDRFAMILY
    case EAI_ADDRFAMILY:
#endif
      return no_data_error();
    case EAI_AGAIN:
      return Error::os(
          kWsaTryAgain,
          "This is usually a temporary error during hostname resolution and means that the local "
          "server did not receive a response from an authoritative server.");
    default:
      return Error::os(kWsaNoRecovery, "A non-recoverable error occurred during a database lookup.");
  }
}

// How long one name-resolution policy server has to answer before the next one is asked.
constexpr std::chrono::milliseconds kPolicyServerTimeout{1000};
constexpr std::uint16_t kDnsPort = 53;

// The literal itself, when `host` is an IPv4 or IPv6 address.
std::optional<ResolvedAddress> address_literal(const std::string& host) {
  in_addr v4{};
  // inet_pton wants all four decimal parts, so a short form such as 127.1 is not a literal here
  // and goes on to the lookup routes.
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return ResolvedAddress{false, host};
  in6_addr v6{};
  char text[INET6_ADDRSTRLEN] = {};
  // The round trip through binary gives different spellings one text: 0:0:0:0:0:0:0:1 becomes ::1.
  if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1 &&
      ::inet_ntop(AF_INET6, &v6, text, sizeof text) != nullptr)
    return ResolvedAddress{true, text};
  return std::nullopt;
}

// Skips one encoded name at `at`; false when it runs past the end.
bool skip_name(std::string_view message, std::size_t& at) {
  while (at < message.size()) {
    const auto length = static_cast<unsigned char>(message[at]);
    if (length == 0) {
      ++at;
      return true;
    }
    // Two set top bits mark a compression pointer, which is two bytes long and ends the name. Its
    // target need not be followed, as only the position after the name matters.
    if ((length & 0xc0) == 0xc0) {
      at += 2;
      return at <= message.size();
    }
    // Steps over the length byte and its label: 3 'www' 0 starting at 12 moves to 16, where the
    // zero byte ends the name at 17.
    at += 1 + length;
  }
  return false;
}

// Reads big-endian network order. The caller must have checked that at + 1 lies inside the
// message.
std::uint16_t read16(std::string_view message, std::size_t at) {
  return static_cast<std::uint16_t>((static_cast<unsigned char>(message[at]) << 8) |
                                    static_cast<unsigned char>(message[at + 1]));
}

struct ServerAnswer {
  int rcode = 0;
  std::vector<ResolvedAddress> addresses;
};

// The answer to `query` (id `id`); nothing when the reply is not one.
std::optional<ServerAnswer> parse_answer(std::string_view reply, std::uint16_t id) {
  // A DNS header is 12 bytes, and bit 0x80 of byte 2 marks a response. A reply that fails here
  // makes ask_server keep waiting instead of giving up.
  if (reply.size() < 12 || read16(reply, 0) != id || (static_cast<unsigned char>(reply[2]) & 0x80) == 0)
    return std::nullopt;
  ServerAnswer answer;
  answer.rcode = static_cast<unsigned char>(reply[3]) & 0x0f;
  std::size_t at = 12;
  for (std::uint16_t q = read16(reply, 4); q > 0; --q) {
    // Each question is a name followed by two bytes of type and two of class.
    if (!skip_name(reply, at) || at + 4 > reply.size()) return std::nullopt;
    at += 4;
  }
  for (std::uint16_t a = read16(reply, 6); a > 0; --a) {
    // Ten fixed bytes follow a record's name: type (2), class (2), TTL (4) and data length (2),
    // which is why the length is read at offset 8.
    if (!skip_name(reply, at) || at + 10 > reply.size()) return std::nullopt;
    const std::uint16_t type = read16(reply, at);
    const std::uint16_t klass = read16(reply, at + 2);
    const std::uint16_t length = read16(reply, at + 8);
    at += 10;
    if (at + length > reply.size()) return std::nullopt;
    // Keeps only IPv4 address records of the Internet class. Others, such as a CNAME ahead of the
    // addresses, are stepped over by their length.
    if (type == 1 && klass == 1 && length == 4) {
      char text[INET_ADDRSTRLEN] = {};
      if (::inet_ntop(AF_INET, reply.data() + at, text, sizeof text) != nullptr) {
        ResolvedAddress address{false, text};
        if (std::find(answer.addresses.begin(), answer.addresses.end(), address) == answer.addresses.end())
          answer.addresses.push_back(std::move(address));
      }
    }
    at += length;
  }
  return answer;
}

// One query to one server (an IP literal) on port 53, bounded by kPolicyServerTimeout.
std::optional<ServerAnswer> ask_server(const std::string& server, std::string_view host) {
  sockaddr_storage address{};
  socklen_t address_length = 0;
  // Both pointers view the same storage; the family that parses the server's text decides which
  // layout is filled in.
  auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
  if (::inet_pton(AF_INET, server.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(kDnsPort);
    address_length = sizeof(sockaddr_in);
  } else if (::inet_pton(AF_INET6, server.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(kDnsPort);
    address_length = sizeof(sockaddr_in6);
  } else {
    return std::nullopt;
  }
  std::uint16_t id = 0;
  if (::getrandom(&id, sizeof id, 0) != static_cast<ssize_t>(sizeof id)) return std::nullopt;
  const std::string query = dns_a_query(id, host);
  if (query.empty()) return std::nullopt;
  const int fd = ::socket(address.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  std::optional<ServerAnswer> answer;
  // Connecting a UDP socket makes the kernel drop datagrams from other peers and lets a refused
  // port show up as an error from recv.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), address_length) == 0 &&
      ::send(fd, query.data(), query.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(query.size())) {
    // Fixed once before the loop, so replies that do not parse cannot extend the wait: one
    // rejected after 300 ms leaves about 700 ms.
    const auto deadline = std::chrono::steady_clock::now() + kPolicyServerTimeout;
    std::array<char, 1500> buffer{};
    while (!answer) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      // The cast truncates, so less than one millisecond left counts as zero and ends the wait.
      if (left.count() <= 0) break;
      pollfd entry{fd, POLLIN, 0};
      if (::poll(&entry, 1, static_cast<int>(left.count())) <= 0) break;
      const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
      if (n < 0) break;  // e.g. the port is closed (ICMP refused)
      answer = parse_answer(std::string_view(buffer.data(), static_cast<std::size_t>(n)), id);
    }
  }
  ::close(fd);
  return answer;
}

// Resolution under a name-resolution policy rule: its servers in order, the first answer counts.
Result<std::vector<ResolvedAddress>> resolve_through_policy(const NrptRule& rule, std::string_view host) {
  for (const auto& server : nrpt_rule_servers(rule)) {
    auto answer = ask_server(server, host);
    if (!answer) continue;
    // Code 3 means the name does not exist, which is a definite answer, so later servers are not
    // asked. Other nonzero codes, such as 2 for a server failure, move on to the next server.
    if (answer->rcode == 3) return resolver_error(EAI_NONAME);
    if (answer->rcode != 0) continue;
    // Success without addresses is also final: the name exists but has no IPv4 record.
    if (answer->addresses.empty()) return no_data_error();
    return std::move(answer->addresses);
  }
  // Reached when each server timed out, could not be asked or returned an inconclusive code.
  return resolver_error(EAI_AGAIN);
}

}  // namespace

Result<std::vector<ResolvedAddress>> resolve_host_addresses(std::string_view host) {
  const std::string name(host);
  if (auto literal = address_literal(name)) return std::vector<ResolvedAddress>{std::move(*literal)};
  // As the Windows DNS client does: a name under a policy rule's namespace is asked of that
  // rule's servers only (a rule without servers changes nothing). A policy that cannot be read
  // counts as none.
  if (auto rule = effective_nrpt_rule(name); rule && *rule && !nrpt_rule_servers(**rule).empty())
    return resolve_through_policy(**rule, name);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;  // one entry per address instead of one per socket type
  addrinfo* list = nullptr;
  const int rc = ::getaddrinfo(name.c_str(), "0", &hints, &list);
  // On failure getaddrinfo hands over no list, so there is nothing to free on this path.
  if (rc != 0) return resolver_error(rc);
  std::vector<ResolvedAddress> addresses;
  for (const addrinfo* entry = list; entry != nullptr; entry = entry->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    ResolvedAddress address;
    if (entry->ai_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(entry->ai_addr);
      if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) == nullptr) continue;
    } else if (entry->ai_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(entry->ai_addr);
      if (::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text) == nullptr) continue;
      address.ipv6 = true;
    } else {
      continue;
    }
    address.text = text;
    // Keeps the first of equal addresses, so the order getaddrinfo chose is preserved.
    if (std::find(addresses.begin(), addresses.end(), address) == addresses.end())
      addresses.push_back(std::move(address));
  }
  ::freeaddrinfo(list);
  return addresses;
}

void flush_resolver_cache() {
  count_resolver_cache_flush();
}

}  // namespace corvane::platform
