/*
 * Tests the address arithmetic and plan building, then the algorithm that moves a machine from one
 * plan to another. apply_nrpt_plan_with_rollback takes the previous plan, the desired plan, an
 * installer and a remover. It installs the desired entries in key order and then removes stale
 * suffixes in a single call. When a step fails it restores overwritten entries, removes newly
 * added ones and puts back stale ones it had tried to remove. RecordingRules stands for the
 * machine and logs the calls, so the tests can compare their exact sequence.
 */
#include "helper_dns/resolver_plan.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "helper_dns/address_text.h"

namespace corvane::helper::dns {
namespace {

// The prefix length is read leniently and the addresses strictly. "+24", "024" and "0000000024"
// all mean 24, while a missing, negative or above-32 prefix matches nothing. An octet with a
// leading zero, such as "09" or "010", is refused on either side.
TEST(AddressText, Ipv4InCidrFollowsTheRangeRules) {
  struct Case {
    const char* address;
    const char* cidr;
    bool inside;
  };
  for (const Case& c : {
           Case{"100.64.10.254", "100.64.10.1/24", true},
           Case{"100.64.11.1", "100.64.10.1/24", false},
           Case{"100.64.10.200", "100.64.10.1/24", true},
           Case{"100.64.10.9", "100.64.10.0/+24", true},
           Case{"100.64.10.9", "100.64.10.0/024", true},
           Case{"100.64.11.9", "100.64.10.0/024", false},
           Case{"100.64.10.9", "100.64.10.0/33", false},
           Case{"100.64.10.9", "100.64.10.0/", false},
           Case{"100.64.10.9", "100.64.10.0/-1", false},
           Case{"100.64.10.9", "100.64.10.0/+", false},
           Case{"100.64.10.9", "100.64.10.0", false},
           Case{"8.8.8.8", "100.64.10.0/0", true},
           Case{"100.64.10.09", "100.64.10.0/24", false},
           Case{"100.64.10.9", "100.64.010.0/24", false},
           Case{"100.64.10.1", "100.64.10.1/32", true},
           Case{"100.64.10.2", "100.64.10.1/32", false},
           Case{"100.64.10.9", "100.64.10.0/0000000024", true},
           Case{"::1", "100.64.10.0/24", false},
       }) {
    EXPECT_EQ(ipv4_in_cidr(c.address, c.cidr), c.inside) << c.address << " in " << c.cidr;
  }
}

TEST(AddressText, TunnelDnsServerIsTheRangeAddressPlusOne) {
  EXPECT_EQ(derive_tunnel_dns_server("100.64.10.1/24"), "100.64.10.2");
  // The prefix is optional, because only the address part is used.
  EXPECT_EQ(derive_tunnel_dns_server("100.64.10.1"), "100.64.10.2");
  // Octets may carry a plus sign here, unlike in the range check, and the result is written
  // without it: "+7" becomes 8.
  EXPECT_EQ(derive_tunnel_dns_server("+100.64.10.+7/8"), "100.64.10.8");
  // 255 plus one does not fit an octet, so there is no server; it neither wraps to 0 nor carries
  // into the next octet.
  EXPECT_EQ(derive_tunnel_dns_server("100.64.10.255/24"), std::nullopt);
  // 4294967295 is the largest unsigned 32-bit value. Adding one in that width would wrap to 0 and
  // look like a valid octet.
  EXPECT_EQ(derive_tunnel_dns_server("100.64.10.4294967295/24"), std::nullopt);
  EXPECT_EQ(derive_tunnel_dns_server("100.64.10/24"), std::nullopt);
  EXPECT_EQ(derive_tunnel_dns_server("a.b.c.d/24"), std::nullopt);
  EXPECT_TRUE(is_ip_literal("fd00::2"));
  EXPECT_FALSE(is_ip_literal(" 100.64.10.2"));
  EXPECT_FALSE(is_ip_literal("corp.example"));
}

TEST(ResolverPlan, BuildsFromTheRecordedPlanOrTheDomainsAndRange) {
  const ResolverPlan recorded{{"x.example", "1.2.3.4"}};
  // A recorded plan is returned whole, so neither the other domains nor the unusable range matter.
  EXPECT_EQ(build_resolver_plan(recorded, {"a.example"}, "garbage"), recorded);
  // The repeated a.example collapses into one entry, and both suffixes get the range address plus
  // one.
  EXPECT_EQ(build_resolver_plan({}, {"b.example", "a.example", "a.example"}, "100.64.10.1/24"),
            (ResolverPlan{{"a.example", "100.64.10.2"}, {"b.example", "100.64.10.2"}}));
  // No server can be derived from .255, and then the plan is empty rather than holding entries
  // without a server.
  EXPECT_TRUE(build_resolver_plan({}, {"a.example"}, "100.64.10.255/24").empty());
  EXPECT_TRUE(build_resolver_plan({}, {}, "100.64.10.1/24").empty());
  EXPECT_EQ(default_dns_resolver_domains(), std::vector<std::string>{std::string(built_in_managed_domain())});
}

TEST(ResolverPlan, TunnelAddressComesFromTheFirstUsableServer) {
  EXPECT_EQ(tunnel_ip_from_resolver_state({{"a", "100.64.10.0"}, {"b", "fd00::2"}, {"c", "100.64.10.2"}}),
            "100.64.10.1");
  EXPECT_EQ(tunnel_ip_from_resolver_state({{"a", "100.064.10.2"}}), std::nullopt);
  // The server text is not trimmed, so trailing spaces make it unusable.
  EXPECT_EQ(tunnel_ip_from_resolver_state({{"a", "100.64.10.2     "}}), std::nullopt);
  EXPECT_EQ(tunnel_ip_from_resolver_state({}), std::nullopt);
  // On a shared suffix the second plan wins, so "a" ends up with 2.2.2.2.
  EXPECT_EQ(merge_resolver_states({{"a", "1.1.1.1"}}, {{"a", "2.2.2.2"}, {"b", "3.3.3.3"}}),
            (ResolverPlan{{"a", "2.2.2.2"}, {"b", "3.3.3.3"}}));
}

// A machine of rules as the installer and the removal see it, with scripted failures.
struct RecordingRules {
  // Keyed by bare suffix, while the remover receives suffixes with a leading dot.
  std::map<std::string, std::string> rules;
  std::vector<std::string> log;
  std::set<std::string> failing_installs;
  bool failing_removal = false;

  // The returned function captures this, so the RecordingRules object must outlive it.
  NrptInstaller installer() {
    return [this](const std::string& suffix, const std::string& server) -> Status {
      // Logged before the failure check, so the log also shows attempts that failed.
      log.push_back("install " + suffix + " " + server);
      if (failing_installs.contains(suffix)) return Error("boom " + suffix);
      rules[suffix] = server;
      return {};
    };
  }
  NrptRemover remover() {
    return [this](const std::vector<std::string>& dotted) -> Result<std::size_t> {
      std::string entry = "remove";
      for (const auto& d : dotted) entry += " " + d;
      log.push_back(entry);
      // Fails before erasing anything, so a failed removal leaves the rules untouched.
      if (failing_removal) return Error("registry gone");
      // Drops the leading dot to get back to the map key; a suffix with no rule is ignored.
      for (const auto& d : dotted) rules.erase(d.substr(1));
      return dotted.size();
    };
  }
};

TEST(ResolverPlan, FailedInstallRollsBackToThePreviousPlan) {
  RecordingRules machine;
  machine.rules = {{"b", "9.9.9.9"}, {"d", "9.9.9.9"}};
  machine.failing_installs = {"b"};
  auto applied = apply_nrpt_plan_with_rollback({{"b", "9.9.9.9"}, {"d", "9.9.9.9"}},
                                               {{"a", "1.1.1.1"}, {"b", "1.1.1.1"}, {"c", "1.1.1.1"}},
                                               machine.installer(), machine.remover());
  ASSERT_FALSE(applied.ok());
  // Restoring b fails too (the installer keeps failing for it), so the rollback is incomplete.
  EXPECT_EQ(applied.error().message(), "boom b; NRPT rollback incomplete: restore .b: boom b");
  // Installing b fails, so c is never tried. b is reinstalled with its old server although the
  // install failed, since a failed install may still have changed the rule. a was not in the
  // previous plan and is removed; d was not reached and stays alone.
  EXPECT_EQ(machine.log, (std::vector<std::string>{"install a 1.1.1.1", "install b 1.1.1.1",
                                                   "install b 9.9.9.9", "remove .a"}));

  // With a transient failure the previous plan comes back whole; c is never installed and d's
  // rule never removed.
  RecordingRules transient;
  transient.rules = {{"b", "9.9.9.9"}, {"d", "9.9.9.9"}};
  int calls = 0;
  auto flaky = [&](const std::string& suffix, const std::string& server) -> Status {
    transient.log.push_back("install " + suffix + " " + server);
    // The counter advances only for b, because && stops at other suffixes. The first install of b
    // fails and the second, made by the rollback, succeeds.
    if (suffix == "b" && calls++ == 0) return Error("boom b");
    transient.rules[suffix] = server;
    return {};
  };
  applied = apply_nrpt_plan_with_rollback({{"b", "9.9.9.9"}, {"d", "9.9.9.9"}},
                                          {{"a", "1.1.1.1"}, {"b", "1.1.1.1"}, {"c", "1.1.1.1"}}, flaky,
                                          transient.remover());
  EXPECT_EQ(applied.error().message(), "boom b; previous NRPT plan restored");
  EXPECT_EQ(transient.rules, (std::map<std::string, std::string>{{"b", "9.9.9.9"}, {"d", "9.9.9.9"}}));
}

TEST(ResolverPlan, StaleRulesAreRemovedInOneCallAndAFailedRemovalRestoresEverything) {
  RecordingRules machine;
  ASSERT_TRUE(
      apply_nrpt_plan_with_rollback({{"a", "1"}, {"b", "1"}}, {}, machine.installer(), machine.remover())
          .ok());
  // Both stale suffixes travel in one call, and an empty desired plan installs nothing.
  EXPECT_EQ(machine.log, std::vector<std::string>{"remove .a .b"});

  RecordingRules same;
  ASSERT_TRUE(
      apply_nrpt_plan_with_rollback({{"a", "1"}}, {{"a", "1"}}, same.installer(), same.remover()).ok());
  // An unchanged entry is installed again, which repairs a rule that has gone missing, and the
  // remover is not called when nothing is stale.
  EXPECT_EQ(same.log, std::vector<std::string>{"install a 1"});

  RecordingRules failing;
  failing.failing_removal = true;
  auto applied = apply_nrpt_plan_with_rollback({{"a", "old"}, {"s", "old"}}, {{"a", "new"}, {"n", "new"}},
                                               failing.installer(), failing.remover());
  // The message holds the original error first and then what the rollback could not undo. Both
  // come from the same scripted removal failure.
  EXPECT_EQ(applied.error().message(),
            "remove stale NRPT rules: registry gone; NRPT rollback incomplete: remove newly added rules: "
            "remove stale "
            "NRPT rules: registry gone");
  // a and n are installed, then removing s fails. The rollback sets a back to "old", tries to
  // remove n and still reinstalls s after that removal has failed too.
  EXPECT_EQ(failing.log, (std::vector<std::string>{"install a new", "install n new", "remove .s",
                                                   "install a old", "remove .n", "install s old"}));
}

}  // namespace
}  // namespace corvane::helper::dns
