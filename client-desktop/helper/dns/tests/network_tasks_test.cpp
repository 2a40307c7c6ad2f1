/*
 * Checks the two repair tasks, the NRPT reinstall and the TUN fallback, against a fake machine
 * whose PowerShell calls are recorded. Both tasks take a held lock guard and hand it back with
 * their result, whether they succeed or fail. The resolver cache is flushed only after a success,
 * which the tests follow through one counter.
 */
#include "helper_dns/network_tasks.h"

#include <gtest/gtest.h>

#include "helper_dns/nrpt_rules.h"
#include "test_support.h"

namespace corvane::helper::dns {
namespace {

class RepairTasksTest : public testing::DnsMachineTest {
 protected:
  RepairContext context() {
    RepairContext c;
    c.powershell = powershell();
    // Passing false removes by namespace, so just the rules of the listed names go and not
    // everything the helper owns.
    c.remover = [](const std::vector<std::string>& dotted) {
      return remove_native_nrpt_rules(false, dotted);
    };
    c.flush_resolver_cache = [this] { ++flushes; };
    return c;
  }
  // A held guard of a lock the test owns.
  AsyncMutex::Guard held() { return *lock_.try_lock(); }

  // held() dereferences the result of try_lock(), so the lock must be free at that moment. A test
  // has to release one guard before it asks for the next.
  AsyncMutex lock_;
  int flushes = 0;
};

TEST_F(RepairTasksTest, ReinstallPutsEveryRuleBackThroughTheCmdletsAndHandsTheGuardBack) {
  const ResolverPlan plan{{"a.example", "100.64.10.2"}, {"b.example", "100.64.10.2"}};
  auto [guard, result] = reinstall_nrpt_rules(held(), plan, context());
  ASSERT_TRUE(result.ok()) << result.error().message();
  EXPECT_TRUE(lock_.is_locked());
  guard.unlock();
  EXPECT_FALSE(lock_.is_locked());
  // One call for each of the two rules, while the cache is flushed once for the whole plan.
  EXPECT_EQ(powershell_calls().size(), 2u);
  EXPECT_EQ(local_rules().size(), 2u);
  EXPECT_EQ(flushes, 1);

  // A Group Policy rule shadows the namespace: the plan change fails and rolls back; no flush.
  put_rule(NrptSource::group_policy, "{gpo}", {".example"}, "10.0.0.53", "Corporate");
  // The policy for .example covers both names of the plan, and the change already fails at
  // a.example.
  auto [guard2, failed] = reinstall_nrpt_rules(held(), plan, context());
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(
      failed.error().message().starts_with("install/verify NRPT .a.example -> 100.64.10.2: NRPT rule was "
                                           "created but is absent from effective policy"))
      << failed.error().message();
  EXPECT_EQ(flushes, 1);
}

TEST_F(RepairTasksTest, TunFallbackChecksItsAddressesBeforeAnyScriptRuns) {
  struct Case {
    std::string server;
    std::string range;
    std::string error;
  };
  // The cases are an octet above 255, a quote that would end a single-quoted script literal, a
  // range without its prefix length and an octet with a leading zero.
  for (const Case& c : {Case{"100.64.10.256", "100.64.10.1/24", "invalid tunnel DNS address: 100.64.10.256"},
                        Case{"100.64.10.2'", "100.64.10.1/24", "invalid tunnel DNS address: 100.64.10.2'"},
                        Case{"100.64.10.2", "100.64.10.1", "invalid tunnel IP range: 100.64.10.1"},
                        Case{"100.64.10.2", "100.64.010.1/24", "invalid tunnel IP range: 100.64.010.1/24"}}) {
    // The guard goes out of scope at the end of each pass, which frees the lock for the next
    // held().
    auto [guard, result] = apply_tun_dns_fallback(held(), c.server, c.range, context());
    EXPECT_TRUE(lock_.is_locked());
    EXPECT_EQ(result.error().message(), c.error);
  }
  EXPECT_TRUE(powershell_calls().empty());
}

TEST_F(RepairTasksTest, TunFallbackRunsItsScriptAndReportsItsFailure) {
  // The scripted failure answers one matching call only. The second call gets the default answer,
  // so the same arguments fail first and then succeed.
  ASSERT_TRUE(tools_
                  ->script("powershell.exe",
                           {{.command_line_contains = {"Set-DnsClientServerAddress"},
                             .times = 1,
                             .answer = {.exit_code = 1, .stderr_text = "interface 7: access denied\n"}}},
                           testkit::FakeToolAnswer{})
                  .ok());
  auto [guard, failed] = apply_tun_dns_fallback(held(), "100.64.10.2", "100.64.10.1/24", context());
  // The error text is the tool's stderr without its line break, after a prefix that names the
  // server.
  EXPECT_EQ(failed.error().message(), "configure TUN DNS 100.64.10.2: interface 7: access denied");
  EXPECT_EQ(flushes, 0);
  guard.unlock();

  auto [guard2, done] = apply_tun_dns_fallback(held(), "100.64.10.2", "100.64.10.1/24", context());
  ASSERT_TRUE(done.ok()) << done.error().message();
  EXPECT_EQ(flushes, 1);
  const auto calls = powershell_calls();
  ASSERT_EQ(calls.size(), 2u);
  // Index 1 is the successful call, and the script is its last argument.
  const std::string& script = calls[1].args.back();
  EXPECT_EQ(script, tun_dns_fallback_script("100.64.10.1", "100.64.10.2"));
  EXPECT_NE(script.find("Where-Object { $_.IPAddress -eq '100.64.10.1' }"), std::string::npos);
  EXPECT_NE(
      script.find("-ServerAddresses '100.64.10.2' -ErrorAction Stop; Set-NetIPInterface -InterfaceIndex "
                  "$a.InterfaceIndex -InterfaceMetric 5"),
      std::string::npos);
  EXPECT_TRUE(script.ends_with("throw $primary }; Clear-DnsClientCache -ErrorAction SilentlyContinue"));
}

}  // namespace
}  // namespace corvane::helper::dns
