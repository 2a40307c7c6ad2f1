// The stand-in follows the machine's name-resolution policy itself, as the Windows DNS client does:
// a name under a rule is asked of the rule's servers. On Windows the DNS client does it.
#include "platform/system_resolver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <functional>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "platform/name_resolution_policy.h"
#include "platform/registry.h"
#include "platform/testing/scoped_env.h"
#include "platform/testing/temp_folder.h"

namespace corvane::platform {
namespace {

// A DNS server on a loopback address, port 53 (a policy rule names an address only), answering
// each query with the datagrams `reply` makes of it.
class LoopbackDnsServer {
 public:
  using Reply = std::function<std::vector<std::string>(const std::string& query)>;

  // Nothing when port 53 cannot be bound (it needs root or a user namespace of one's own).
  static std::unique_ptr<LoopbackDnsServer> start(const char* address, Reply reply) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(53);
    ::inet_pton(AF_INET, address, &at.sin_addr);
    timeval tick{0, 20000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tick, sizeof tick);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
      if (fd >= 0) ::close(fd);
      return nullptr;
    }
    return std::unique_ptr<LoopbackDnsServer>(new LoopbackDnsServer(fd, std::move(reply)));
  }
  ~LoopbackDnsServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::vector<std::string> queries() {
    std::lock_guard lock(mutex_);
    return queries_;
  }

 private:
  LoopbackDnsServer(int fd, Reply reply) : fd_(fd), reply_(std::move(reply)), thread_([this] { serve(); }) {}
  void serve() {
    char buffer[512];
    while (!stop_) {
      sockaddr_in peer{};
      socklen_t length = sizeof peer;
      const ssize_t n =
          ::recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&peer), &length);
      if (n <= 0) continue;
      const std::string query(buffer, static_cast<std::size_t>(n));
      {
        std::lock_guard lock(mutex_);
        queries_.push_back(query);
      }
      for (const std::string& reply : reply_(query))
        ::sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&peer), length);
    }
  }
  int fd_;
  Reply reply_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<std::string> queries_;
  std::thread thread_;
};

// The query's name in dotted form, as sent.
std::string query_name(const std::string& query) {
  std::string name;
  for (std::size_t at = 12; at < query.size() && query[at] != 0;
       at += 1 + static_cast<unsigned char>(query[at])) {
    if (!name.empty()) name += '.';
    name += query.substr(at + 1, static_cast<unsigned char>(query[at]));
  }
  return name;
}

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// A reply to `query` with the response code and A records (a compressed name first, then one
// record of another type that must be skipped).
std::string reply_to(const std::string& query, int rcode,
                     const std::vector<std::array<unsigned char, 4>>& records) {
  const std::size_t question_end = 12 + query_name(query).size() + 2 + 4;
  std::string reply = query.substr(0, 2) + std::string("\x81", 1) + static_cast<char>(0x80 | rcode);
  reply += std::string("\x00\x01\x00", 3) + static_cast<char>(records.size() + 1) + std::string(4, '\0');
  reply += query.substr(12, question_end - 12);
  reply += std::string("\xc0\x0c\x00\x05\x00\x01\x00\x00\x00\x3c\x00\x02\xc0\x0c", 14);  // CNAME
  for (const auto& octets : records) {
    reply += std::string("\xc0\x0c\x00\x01\x00\x01\x00\x00\x00\x3c\x00\x04", 12);
    for (unsigned char octet : octets) reply += static_cast<char>(octet);
  }
  return reply;
}

class SystemResolverPolicyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("CORVANE_MACHINE_ROOT", machine_.path().string());
    env_.set("SystemRoot", std::nullopt);
  }
  static void put_rule(std::string_view root, const std::string& key, const std::string& name_space,
                       const std::string& servers) {
    auto rule = RegistryKey::create(RegistryRoot::local_machine, std::string(root) + "\\" + key);
    ASSERT_TRUE(rule.ok());
    ASSERT_TRUE(rule->set_value("Name", RegistryValue::multi_string_value({name_space})).ok());
    ASSERT_TRUE(rule->set_value("GenericDNSServers", RegistryValue::string_value(servers)).ok());
  }
  testing::TempFolder machine_;
  testing::ScopedEnv env_;
};

TEST_F(SystemResolverPolicyTest, NamesUnderAPolicyRuleAreAskedOfItsServersOnly) {
  auto server =
      LoopbackDnsServer::start("127.53.0.1", [](const std::string& query) -> std::vector<std::string> {
        const std::string name = lower(query_name(query));
        if (name == "app.corp.example") {
          // A datagram that is no answer to the query (another id) comes first and is passed over.
          std::string stray = reply_to(query, 0, {{1, 1, 1, 1}});
          stray[0] = static_cast<char>(~stray[0]);
          return {stray, reply_to(query, 0, {{10, 1, 2, 3}, {10, 1, 2, 4}, {10, 1, 2, 3}})};
        }
        if (name == "empty.corp.example") return {reply_to(query, 0, {})};
        if (name == "refused.corp.example") return {reply_to(query, 5, {})};
        return {reply_to(query, 3, {})};
      });
  if (!server) GTEST_SKIP() << "cannot bind 127.53.0.1:53 (needs root or an own user namespace)";
  // The first server has nothing listening: its refusal passes on to the second at once.
  put_rule(kLocalNrptRootPath, "{corp}", ".corp.example", "127.53.0.2; 127.53.0.1");

  auto found = resolve_host_addresses("APP.corp.example.");
  ASSERT_TRUE(found.ok()) << found.error().message();
  EXPECT_EQ(*found, (std::vector<ResolvedAddress>{{false, "10.1.2.3"}, {false, "10.1.2.4"}}));
  const std::string query = server->queries().at(0);
  EXPECT_EQ(query_name(query), "APP.corp.example");
  EXPECT_EQ(query.substr(2, 2), std::string("\x01\x00", 2));                      // recursion desired
  EXPECT_EQ(query.substr(query.size() - 4), std::string("\x00\x01\x00\x01", 4));  // A, IN

  struct Case {
    const char* host;
    int os_code;
  };
  for (const Case& c : {Case{"missing.corp.example", kWsaHostNotFound},
                        Case{"empty.corp.example", kWsaNoData}, Case{"refused.corp.example", kWsaTryAgain}}) {
    auto failed = resolve_host_addresses(c.host);
    ASSERT_FALSE(failed.ok()) << c.host;
    EXPECT_TRUE(failed.error().is_os(c.os_code)) << c.host << ": " << failed.error().message();
  }

  // Literals never reach a server, not even under a rule's namespace.
  const std::size_t asked = server->queries().size();
  EXPECT_EQ(resolve_host_addresses("10.9.8.7").value(), (std::vector<ResolvedAddress>{{false, "10.9.8.7"}}));
  EXPECT_EQ(resolve_host_addresses("fd00::1").value(), (std::vector<ResolvedAddress>{{true, "fd00::1"}}));
  EXPECT_EQ(server->queries().size(), asked);

  // A Group Policy rule hides the local one: its own server answers.
  auto policy = LoopbackDnsServer::start("127.53.0.3", [](const std::string& query) {
    return std::vector<std::string>{reply_to(query, 0, {{100, 64, 10, 9}})};
  });
  ASSERT_TRUE(policy);
  put_rule(kGroupPolicyNrptRootPath, "{gpo}", ".example", "127.53.0.3");
  EXPECT_EQ(resolve_host_addresses("app.corp.example").value(),
            (std::vector<ResolvedAddress>{{false, "100.64.10.9"}}));
  EXPECT_EQ(server->queries().size(), asked);
}

}  // namespace
}  // namespace corvane::platform
