/*
 * Tests the two DNS probes: the one that resolves a hostname and judges the addresses, and the one
 * that sends a query to the tunnel's DNS server. Fake resolvers stand in for the system lookup, so
 * answers, errors and delays are fixed by the test. The server probe talks to a real UDP socket on
 * loopback whose replies are damaged in chosen ways. Coroutines run on a local io_context, while
 * the blocking lookups run on a separate thread pool.
 */
#include "helper_dns/dns_probe.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "helper_dns/network_tasks.h"

namespace corvane::helper::dns {
namespace {

namespace asio = boost::asio;
using platform::ResolvedAddress;

// The host and options are copied into the coroutine, but the pool and the result slot are held by
// reference and must outlive io.run().
void spawn_probe(asio::io_context& io, asio::thread_pool& pool, std::string host, DnsProbeOptions options,
                 std::optional<Result<DnsProbeOutcome>>& out) {
  asio::co_spawn(
      io,
      [&pool, host, options, &out]() -> asio::awaitable<void> {
        out.emplace(co_await run_dns_probe(pool, host, "100.64.10.1/24", options));
      },
      asio::detached);
}

// Runs one probe to its end. io.run() returns when the coroutine has finished, and joining the
// pool then makes sure no resolver is still running when the locals are destroyed.
Result<DnsProbeOutcome> probe(const std::string& host, HostResolver resolver,
                              std::chrono::milliseconds limit = kDnsProbeLimit) {
  asio::io_context io;
  asio::thread_pool pool(2);
  DnsProbeOptions options;
  options.resolver = std::move(resolver);
  options.limit = limit;
  std::optional<Result<DnsProbeOutcome>> result;
  spawn_probe(io, pool, host, options, result);
  io.run();
  pool.join();
  return std::move(*result);
}

// The addresses are captured by value, so the resolver can be called repeatedly. The optional
// counter lets a test prove that no lookup took place.
HostResolver answers(std::vector<ResolvedAddress> addresses, std::atomic<int>* calls = nullptr) {
  return [addresses, calls](const std::string&) -> Result<std::vector<ResolvedAddress>> {
    if (calls != nullptr) ++*calls;
    return addresses;
  };
}

HostResolver fails(int code) {
  return [code](const std::string&) -> Result<std::vector<ResolvedAddress>> {
    return Error::os(code, "resolver text");
  };
}

// One IPv4 address outside the range spoils the result, and IPv6 answers neither help nor harm:
// with an inside address the probe passes, but alone they do not count as in the tunnel.
TEST(DnsProbe, JudgesTheIpv4AnswersAgainstTheTunnelRange) {
  const ResolvedAddress inside{false, "100.64.10.7"}, outside{false, "93.184.216.34"}, v6{true, "fd00::7"};
  struct Case {
    const char* name;
    HostResolver resolver;
    DnsProbeOutcome outcome;
  };
  const std::vector<Case> cases = {
      {"inside", answers({inside, {false, "100.64.10.254"}}), DnsProbeOutcome::in_tunnel},
      {"inside with AAAA", answers({v6, inside}), DnsProbeOutcome::in_tunnel},
      {"only AAAA", answers({v6}), DnsProbeOutcome::not_in_tunnel},
      {"one outside", answers({inside, outside}), DnsProbeOutcome::not_in_tunnel},
      {"no answers", answers({}), DnsProbeOutcome::not_in_tunnel},
      {"host not found", fails(platform::kWsaHostNotFound), DnsProbeOutcome::not_in_tunnel},
      {"no data", fails(platform::kWsaNoData), DnsProbeOutcome::not_in_tunnel},
  };
  for (const auto& c : cases) {
    auto outcome = probe("svc.corp.example", c.resolver);
    ASSERT_TRUE(outcome.ok()) << c.name << ": " << outcome.error().message();
    EXPECT_EQ(*outcome, c.outcome) << c.name;
  }
  // A temporary failure says nothing about where the name leads, so it must surface as an error.
  // Host not found and no data are definite answers and give not_in_tunnel instead.
  auto failed = probe("svc.corp.example", fails(platform::kWsaTryAgain));
  EXPECT_EQ(failed.error().message(),
            "native Windows resolver lookup failed: resolver text (os error 11002)");
}

// IPv4 literals are judged against the range directly. An IPv6 literal such as fd00::1 is refused
// as a hostname, just like empty or malformed names, and the counter must still be 0 at the end.
TEST(DnsProbe, LiteralsAndInvalidNamesNeedNoQuery) {
  std::atomic<int> calls{0};
  EXPECT_EQ(*probe("100.64.10.9", answers({}, &calls)), DnsProbeOutcome::in_tunnel);
  EXPECT_EQ(*probe("100.64.11.9", answers({}, &calls)), DnsProbeOutcome::not_in_tunnel);
  for (const char* bad : {"fd00::1", "", " . ", "a..b", "-bad.example"}) {
    EXPECT_EQ(probe(bad, answers({}, &calls)).error().message(), "invalid DNS verification hostname") << bad;
  }
  EXPECT_EQ(calls.load(), 0);
}

// A blocked system lookup cannot be interrupted, so the probe has to give up on it and leave it
// running on its pool thread.
TEST(DnsProbe, EndsAtItsDeadlineWhileTheLookupFinishesOnItsOwn) {
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<bool> finished{false};
  // Blocks until the test releases it, then sets the flag that shows whether the lookup has ended.
  auto stuck = [released, &finished](const std::string&) -> Result<std::vector<ResolvedAddress>> {
    released.wait();
    finished = true;
    return std::vector<ResolvedAddress>{};
  };
  const auto start = std::chrono::steady_clock::now();
  asio::io_context io;
  asio::thread_pool pool(2);
  DnsProbeOptions options;
  options.resolver = stuck;
  options.limit = std::chrono::milliseconds(100);
  std::optional<Result<DnsProbeOutcome>> outcome;
  spawn_probe(io, pool, "svc.corp.example", options, outcome);
  io.run();
  // The limit is 100 ms; two seconds leaves room for a slow machine and still shows that the probe
  // did not wait for the lookup.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_EQ(outcome->error().message(), "native Windows resolver lookup timed out after 100ms");
  EXPECT_FALSE(finished.load());
  // The release must come before the join, which would otherwise wait forever for the blocked
  // resolver.
  release.set_value();
  pool.join();
  EXPECT_TRUE(finished.load());
  // The real bound is four seconds.
  EXPECT_EQ(kDnsProbeLimit, std::chrono::milliseconds(4000));
}

// A loopback DNS server that answers one query as told.
class LoopbackResponder {
 public:
  enum class Mode { answer_nxdomain, wrong_id, no_response_bit, short_reply, silent };

  // Port 0 lets the system pick a free port, which the test reads through port(). The socket is
  // bound before the thread starts, so a query sent right after construction is not lost.
  explicit LoopbackResponder(Mode mode)
      : socket_(io_, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    // Started in the constructor body, when all members exist, including query_, which is declared
    // after the thread.
    thread_ = std::thread([this, mode] {
      std::array<char, 1500> buffer{};
      asio::ip::udp::endpoint peer;
      boost::system::error_code ec;
      const auto n = socket_.receive_from(asio::buffer(buffer), peer, 0, ec);
      if (ec) return;
      query_.assign(buffer.data(), n);
      if (mode == Mode::silent) return;
      // Copying the query keeps its ID and question, so the unmodified reply is a proper answer to
      // it. The modes below then spoil one property at a time.
      std::string reply = query_;
      reply[2] = static_cast<char>(0x81);  // response, recursion desired
      reply[3] = static_cast<char>(0x83);  // recursion available, NXDOMAIN
      // XOR with a nonzero value is sure to change the byte, whatever ID the query had.
      if (mode == Mode::wrong_id) reply[1] = static_cast<char>(reply[1] ^ 0x5a);
      // Changes 0x81 to 0x01, which clears the top bit that marks a message as a response.
      if (mode == Mode::no_response_bit) reply[2] = 0x01;
      // A DNS header takes 12 bytes, so 11 is the longest reply that is still too short.
      if (mode == Mode::short_reply) reply.resize(11);
      socket_.send_to(asio::buffer(reply), peer, 0, ec);
    });
  }
  // The thread uses the socket and the buffers of this object, so it is joined before they are
  // destroyed. Destroying a std::thread that is still joinable would also end the process.
  ~LoopbackResponder() {
    boost::system::error_code ec;
    socket_.shutdown(asio::socket_base::shutdown_both, ec);
    socket_.close(ec);
    if (thread_.joinable()) thread_.join();
  }
  std::uint16_t port() const { return socket_.local_endpoint().port(); }
  const std::string& query() const { return query_; }

 private:
  asio::io_context io_;
  asio::ip::udp::socket socket_;
  std::thread thread_;
  std::string query_;
};

// NXDOMAIN counts as success because it proves that a server is answering, which is all this probe
// asks. The other modes must fail: a foreign ID, a missing response bit, a truncated header and
// silence.
TEST(TunnelDnsServerProbe, CountsOnlyAWellFormedAnswerToItsOwnQuery) {
  DnsServerProbeOptions options;
  // Keeps the silent case short, since the probe has to wait out the whole limit there.
  options.receive_limit = std::chrono::milliseconds(300);
  struct Case {
    LoopbackResponder::Mode mode;
    bool counts;
  };
  for (const Case& c :
       {Case{LoopbackResponder::Mode::answer_nxdomain, true}, Case{LoopbackResponder::Mode::wrong_id, false},
        Case{LoopbackResponder::Mode::no_response_bit, false},
        Case{LoopbackResponder::Mode::short_reply, false}, Case{LoopbackResponder::Mode::silent, false}}) {
    // A responder serves a single query, so each case gets its own, and with it a new port.
    LoopbackResponder responder(c.mode);
    options.port = responder.port();
    struct Permit {
      int* released;
      Permit(int* r) : released(r) {}
      // Moving empties the source, so however often the permit is passed along, only the last
      // holder counts a release.
      Permit(Permit&& other) noexcept : released(std::exchange(other.released, nullptr)) {}
      ~Permit() {
        if (released != nullptr) ++*released;
      }
    };
    int released = 0;
    EXPECT_EQ(probe_tunnel_dns_server("127.0.0.1", Permit(&released), options), c.counts)
        << static_cast<int>(c.mode);
    // Exactly one release is expected whatever the outcome, so failed probes must give the permit
    // back too.
    EXPECT_EQ(released, 1);
  }
  EXPECT_FALSE(probe_tunnel_dns_server_now("not an address"));
}

TEST(TunnelDnsServerProbe, QueryAsksForTheReservedProbeName) {
  // The ID 0xbeef must appear in network byte order, as the bytes be ef.
  const std::string query = tunnel_dns_probe_query(0xbeef);
  // The explicit length is needed because the text holds zero bytes, at the first of which a plain
  // conversion would stop. It adds up to 39: a 12-byte header, two labels with their length bytes,
  // the closing zero, and 4 bytes of type and class. The literal is split after \x0d because the c
  // that follows would otherwise be read as another hex digit.
  EXPECT_EQ(query, std::string("\xbe\xef\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00\x0d"
                               "corvane-probe\x07invalid\x00\x00\x01\x00\x01",
                               12 + 1 + 13 + 1 + 7 + 1 + 4));
}

}  // namespace
}  // namespace corvane::helper::dns
