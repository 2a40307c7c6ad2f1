/*
 * Checks which name resolution policy rule applies to a DNS namespace: how suffixes are compared,
 * which of several matching rules wins, and how Group Policy rules displace local ones. The tests
 * write rules as keys into a scoped registry and then ask effective_nrpt_rule for the winner,
 * whose server text nrpt_rule_servers splits into addresses.
 */
#include "platform/name_resolution_policy.h"

#include <gtest/gtest.h>

#include "platform/registry.h"
#include "platform/testing/scoped_registry.h"

namespace corvane::platform {
namespace {

class NrptPolicyTest : public ::testing::Test {
 protected:
  static void put(std::string_view root, const std::string& key, std::vector<std::string> names,
                  const std::string& servers) {
    auto rule = RegistryKey::create(RegistryRoot::local_machine, std::string(root) + "\\" + key);
    ASSERT_TRUE(rule.ok());
    ASSERT_TRUE(rule->set_value("Name", RegistryValue::multi_string_value(std::move(names))).ok());
    ASSERT_TRUE(rule->set_value("GenericDNSServers", RegistryValue::string_value(servers)).ok());
  }
  // Gives nullopt both for a failed lookup and for no matching rule; a failure is also recorded by
  // the expectation, so it cannot pass for an ordinary miss.
  static std::optional<std::string> servers_for(std::string_view name_space) {
    auto rule = effective_nrpt_rule(name_space);
    EXPECT_TRUE(rule.ok());
    if (!rule.ok() || !*rule) return std::nullopt;
    return (*rule)->servers;
  }
  testing::ScopedRegistry registry_;
};

TEST(DnsSuffixMatches, ComparesNormalisedTextsAsPlainSuffixes) {
  struct Case {
    const char* name_space;
    const char* suffix;
    bool matches;
  };
  // Label borders do not count: example.com matches .otherexample.com, and only the leading dot in
  // .example.com prevents that. Blanks, case and a final dot are dropped first, and a suffix of
  // which nothing remains matches nothing.
  for (const Case& c :
       {Case{".example.com", "example.com", true}, Case{" Example.COM. ", "example.com", true},
        Case{".sub.example.com", ".example.com", true}, Case{".otherexample.com", ".example.com", false},
        Case{".otherexample.com", "example.com", true}, Case{".com", "example.com", false},
        Case{".example.com", " . ", false}}) {
    EXPECT_EQ(dns_suffix_matches(c.name_space, c.suffix), c.matches) << c.name_space << " / " << c.suffix;
  }
}

TEST_F(NrptPolicyTest, GroupPolicyReplacesLocalRulesAndTheLongestNamespaceWins) {
  EXPECT_EQ(servers_for(".corp.example"), std::nullopt);
  put(kLocalNrptRootPath, "{l1}", {".corp.example"}, "100.64.10.2");
  put(kLocalNrptRootPath, "{l2}", {".example"}, "10.0.0.1");
  EXPECT_EQ(servers_for(".corp.example"), "100.64.10.2");
  EXPECT_EQ(servers_for("a.corp.example"), "100.64.10.2");
  // The text .xcorp.example does not end in .corp.example, dot included, so the shorter .example
  // rule answers.
  EXPECT_EQ(servers_for(".xcorp.example"), "10.0.0.1");
  EXPECT_EQ(servers_for(".other"), std::nullopt);

  // Any Group Policy rule hides every local rule, also for unrelated namespaces.
  put(kGroupPolicyNrptRootPath, "{g1}", {".unrelated.test"}, "10.1.1.1");
  EXPECT_EQ(servers_for(".corp.example"), std::nullopt);
  put(kGroupPolicyNrptRootPath, "{g2}", {".example"}, "10.2.2.2; 10.3.3.3");
  EXPECT_EQ(servers_for(".corp.example"), "10.2.2.2; 10.3.3.3");
  // One dereference opens the result, the other the optional rule inside it.
  auto rule = effective_nrpt_rule(".corp.example");
  EXPECT_EQ(nrpt_rule_servers(**rule), (std::vector<std::string>{"10.2.2.2", "10.3.3.3"}));
}

}  // namespace
}  // namespace corvane::platform
