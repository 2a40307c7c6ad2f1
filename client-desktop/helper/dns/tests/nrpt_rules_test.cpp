/*
 * Checks how NRPT rules are written, verified and removed in the registry of a fake machine. An
 * install first writes the rule natively and reads it back; if that fails, it runs one PowerShell
 * script that does the same with cmdlets, and if both fail the error joins the two texts. Recorded
 * PowerShell calls therefore show which path an install took. Removal goes by namespace or by
 * owner marker and must spare rules that other software put there.
 */
#include "helper_dns/nrpt_rules.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <regex>

#include "helper_dns/resolver_plan.h"
#include "platform/file_faults.h"
#include "platform/testing/wine.h"
#include "test_support.h"

namespace corvane::helper::dns {
namespace {

using testing::DnsMachineTest;

class NrptRulesTest : public DnsMachineTest {};

TEST(NrptRuleKeyName, IsANameBasedUuidOfTheExactSuffix) {
  const std::string name = nrpt_rule_key_name("example.com");
  // The 5 that opens the third group and the 8, 9, a or b that opens the fourth are the version
  // and variant digits of a name-based UUID.
  EXPECT_TRUE(std::regex_match(
      name, std::regex(R"(\{[0-9a-f]{8}-[0-9a-f]{4}-5[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\})")))
      << name;
  EXPECT_EQ(name, nrpt_rule_key_name("example.com"));
  // The suffix is hashed as it stands, so a change of case gives another key. The same suffix
  // gives the same key, which lets a reinstall find and replace its own rule.
  EXPECT_NE(name, nrpt_rule_key_name("Example.com"));
}

TEST_F(NrptRulesTest, WritesTheRuleUnderItsUuidSubkeyAndProvesItByReadingBack) {
  ASSERT_TRUE(install_native_nrpt_rule(powershell(), "corp.example", "100.64.10.2").ok());

  auto root = platform::RegistryKey::open(platform::RegistryRoot::local_machine, kLocalNrptRootPath);
  ASSERT_TRUE(root.ok());
  EXPECT_EQ(*root->subkey_names(), std::vector<std::string>{nrpt_rule_key_name("corp.example")});
  auto rule = root->open_subkey(nrpt_rule_key_name("corp.example"));
  ASSERT_TRUE(rule.ok());
  std::vector<std::string> written_order{"Name",        "GenericDNSServers", "ConfigOptions",     "Version",
                                         "DisplayName", "Comment",           "IPSECCARestriction"};
  // wine's registry enumerates values sorted by name, not in the order they were written.
  if (platform::running_under_wine()) std::sort(written_order.begin(), written_order.end());
  EXPECT_EQ(*rule->value_names(), written_order);
  EXPECT_EQ(rule->get_value("Name")->strings, std::vector<std::string>{".corp.example"});
  EXPECT_EQ(rule->get_value("ConfigOptions")->number, 8u);
  EXPECT_EQ(rule->get_value("Version")->number, 2u);
  EXPECT_EQ(rule->get_value("DisplayName")->text, "Corvane-Ziti-corp.example");
  EXPECT_EQ(rule->get_value("Comment")->text, "Corvane Zuro managed Ziti DNS");
  EXPECT_TRUE(verify_native_nrpt_rule("corp.example", "100.64.10.2"));
  // The native path starts no process, so an empty list shows that the fallback was not needed.
  EXPECT_TRUE(powershell_calls().empty());

  // A reinstall replaces the rule; the read-back compares the server exactly and the name
  // without regard to ASCII case.
  ASSERT_TRUE(install_native_nrpt_rule(powershell(), "corp.example", "fd00::2").ok());
  // The key name depends on the suffix and not on the server, so a new server replaces the rule
  // instead of adding a second one.
  EXPECT_EQ(local_rules().size(), 1u);
  EXPECT_FALSE(verify_native_nrpt_rule("corp.example", "100.64.10.2"));
  // The reinstall made the key afresh: a handle of the old one names a deleted key on Windows.
  rule = root->open_subkey(nrpt_rule_key_name("corp.example"));
  ASSERT_TRUE(rule.ok());
  ASSERT_TRUE(rule->set_value("Name", platform::RegistryValue::multi_string_value({".CORP.example"})).ok());
  // The install writes 2. The read-back still accepts the rule with 3, so it does not depend on
  // this value.
  ASSERT_TRUE(rule->set_value("Version", platform::RegistryValue::dword_value(3)).ok());
  EXPECT_TRUE(verify_native_nrpt_rule("corp.example", "fd00::2"));
}

TEST_F(NrptRulesTest, GroupPolicyRuleForTheNamespaceOrAParentForcesTheCmdletFallback) {
  struct Case {
    std::string gpo_namespace;
    bool blocks;
  };
  // The check looks at how the policy's namespace ends. The first four all end in example.com,
  // with or without a dot before it, and block the native write; .com is shorter than the suffix
  // and does not.
  for (const Case& c : {Case{".example.com", true}, Case{"example.com", true}, Case{".sub.example.com", true},
                        Case{"otherexample.com", true}, Case{".com", false}}) {
    SCOPED_TRACE(c.gpo_namespace);
    (void)platform::RegistryKey::create(platform::RegistryRoot::local_machine, kGroupPolicyNrptRootPath)
        ->delete_subkey_tree("{gpo}");
    // The key of the previous case has just been deleted, so one Group Policy rule is in force at
    // a time.
    put_rule(NrptSource::group_policy, "{gpo}", {c.gpo_namespace}, "10.0.0.53", "Corporate policy");
    // The calls are counted per case, so those of earlier cases must go first.
    ASSERT_TRUE(tools_->clear_calls().ok());
    auto installed = install_native_nrpt_rule(powershell(), "example.com", "100.64.10.2");
    if (!c.blocks) {
      // ".com" is not covered by the bare-suffix check: the native rule is written; the Group
      // Policy rule still hides it from the effective policy, which only the cmdlets would see.
      EXPECT_TRUE(installed.ok()) << installed.error().message();
      EXPECT_TRUE(powershell_calls().empty());
      continue;
    }
    ASSERT_FALSE(installed.ok());
    // Both paths fail, and the text gives the native reason first and the cmdlet's after the
    // semicolon. It names the requested suffix and not the policy's own namespace, so it is the
    // same for all four blocking cases.
    EXPECT_EQ(
        installed.error().message(),
        "native NRPT install failed (Group Policy publishes an NRPT rule for .example.com; a local rule "
        "cannot "
        "take effect); install/verify NRPT .example.com -> 100.64.10.2: NRPT rule was created but is absent "
        "from effective policy (possible GPO/security software override)");
    ASSERT_EQ(powershell_calls().size(), 1u);
    EXPECT_EQ(powershell_calls()[0].args.back(), nrpt_cmdlet_script("example.com", "100.64.10.2"));
  }
}

TEST_F(NrptRulesTest, CmdletFallbackSucceedsWhenTheEffectivePolicyListsTheServer) {
  // A registry fault on the rule's values makes the native write fail; the cmdlets (which write
  // through their own process) install the rule instead, under a random GUID subkey.
  {
    // Skipping the opening brace, substr(1, 8) takes the first eight digits of the key name,
    // enough to aim the fault at this one key. The fault ends with the block.
    platform::ScopedFileFault fault({.op = platform::FileOp::open,
                                     .path_contains = nrpt_rule_key_name("corp.example").substr(1, 8),
                                     .os_code = 5});
    auto installed = install_native_nrpt_rule(powershell(), "corp.example", "100.64.10.2");
    ASSERT_TRUE(installed.ok()) << installed.error().message();
  }
  ASSERT_EQ(powershell_calls().size(), 1u);
  const auto rules = local_rules();
  ASSERT_EQ(rules.size(), 1u);
  // A different key name shows that the rule came from the cmdlets and not from a native write
  // that got through after all.
  EXPECT_NE(rules[0].key_name, nrpt_rule_key_name("corp.example"));
  EXPECT_EQ(rules[0].namespaces, std::vector<std::string>{".corp.example"});
  EXPECT_EQ(rules[0].display_name, "Corvane-Ziti-corp.example");
}

TEST_F(NrptRulesTest, InvalidParametersAreRefusedTwiceAndNoProcessStarts) {
  // The cases are a server that is no address, one with a leading space, a name with an empty
  // label and a name whose quote would close the script's literal and start a new command.
  for (const auto& [suffix, server] : std::vector<std::pair<std::string, std::string>>{
           {"corp.example", "not-an-address"},
           {"corp.example", " 100.64.10.2"},
           {"bad..name", "100.64.10.2"},
           {"x'; Remove-Item C:\\ -Recurse; '", "100.64.10.2"}}) {
    SCOPED_TRACE(suffix + " " + server);
    const std::string unsafe = "unsafe NRPT parameters domain=" + suffix + " dns=" + server;
    auto installed = install_native_nrpt_rule(powershell(), suffix, server);
    ASSERT_FALSE(installed.ok());
    // The native path and the cmdlet path each check the values themselves, so the same refusal
    // appears twice: once inside the native failure and once as the fallback's own.
    EXPECT_EQ(installed.error().message(), "native NRPT install failed (" + unsafe + "); " + unsafe);
    EXPECT_EQ(install_nrpt_rule_with_cmdlets(powershell(), suffix, server).error().message(), unsafe);
  }
  EXPECT_TRUE(powershell_calls().empty());
  EXPECT_TRUE(local_rules().empty());
}

TEST_F(NrptRulesTest, CmdletScriptQuotesEveryValueForSingleQuotedLiterals) {
  // The whole script is compared because its order matters. Old rules with this namespace or
  // display name go before the new one is added, and the effective policy is asked last, after the
  // cache is cleared. An empty answer there throws, which turns a rule that exists but has no
  // effect into a failed install.
  EXPECT_EQ(
      nrpt_cmdlet_script("corp.example", "100.64.10.2"),
      "$ErrorActionPreference='Stop'; Get-DnsClientNrptRule -ErrorAction Stop | Where-Object { $_.Namespace "
      "-contains '.corp.example' -or $_.DisplayName -eq 'Corvane-Ziti-corp.example' } | "
      "Remove-DnsClientNrptRule "
      "-Force -ErrorAction Stop; Add-DnsClientNrptRule -Namespace '.corp.example' -NameServers '100.64.10.2' "
      "-DisplayName 'Corvane-Ziti-corp.example' -Comment 'Corvane Zuro managed Ziti DNS' | Out-Null; "
      "Clear-DnsClientCache; $p=Get-DnsClientNrptPolicy -Effective -Namespace '.corp.example' -ErrorAction "
      "Stop | "
      "Where-Object { $_.NameServers -contains '100.64.10.2' }; if(-not $p){ throw 'NRPT rule was created "
      "but is "
      "absent from effective policy (possible GPO/security software override)' }");
}

TEST_F(NrptRulesTest, ForeignRuleWithTheSameNamespaceSurvivesEveryRemovalPath) {
  put_rule(NrptSource::local, "{foreign}", {".corp.example"}, "10.9.9.9", "Other VPN");
  put_rule(NrptSource::local, "{foreign-sub}", {".sub.corp.example"}, "10.9.9.9", "Other VPN");
  ASSERT_TRUE(install_native_nrpt_rule(powershell(), "corp.example", "100.64.10.2").ok());
  ASSERT_TRUE(install_native_nrpt_rule(powershell(), "old.example", "100.64.10.2").ok());

  // Plan-change removal by namespace: only the helper's rule of that namespace goes.
  auto removed = remove_native_nrpt_rules(false, {".corp.example"});
  ASSERT_TRUE(removed.ok()) << removed.error().message();
  // Two rules carry .corp.example at this point, but the foreign one is not the helper's, so the
  // count is 1.
  EXPECT_EQ(*removed, 1u);
  // Clean-up by owner marker: every helper rule goes, whatever its namespace.
  ASSERT_TRUE(install_native_nrpt_rule(powershell(), "corp.example", "100.64.10.2").ok());
  // With true the list of namespaces does not narrow the removal: corp.example and old.example
  // both go, although only the first is listed.
  EXPECT_EQ(*remove_native_nrpt_rules(true, {".corp.example"}), 2u);
  // A rollback through the plan change.
  ASSERT_TRUE(install_native_nrpt_rule(powershell(), "corp.example", "100.64.10.2").ok());
  auto remover = [](const std::vector<std::string>& dotted) {
    return remove_native_nrpt_rules(false, dotted);
  };
  auto installer = [this](const std::string& s, const std::string& v) {
    return install_native_nrpt_rule(powershell(), s, v);
  };
  // The first plan holds corp.example and the second is empty, so the change consists of one
  // removal.
  ASSERT_TRUE(apply_nrpt_plan_with_rollback({{"corp.example", "100.64.10.2"}}, {}, installer, remover).ok());

  std::vector<std::string> left;
  for (const auto& rule : local_rules()) left.push_back(rule.key_name);
  // The order is that of the key names: after the shared "{foreign" comes "-" in one and "}" in
  // the other, and "-" sorts first.
  EXPECT_EQ(left, (std::vector<std::string>{"{foreign-sub}", "{foreign}"}));
  // With false and an empty list there is nothing to match, so the foreign rules stay and the
  // count is 0.
  EXPECT_EQ(*remove_native_nrpt_rules(false, {}), 0u);
}

TEST_F(NrptRulesTest, RemovalReportsWhatItCouldNotDeleteAndDeletesTheRest) {
  ASSERT_TRUE(install_native_nrpt_rule(powershell(), "a.example", "100.64.10.2").ok());
  ASSERT_TRUE(install_native_nrpt_rule(powershell(), "b.example", "100.64.10.2").ok());
  const std::string stuck = nrpt_rule_key_name("a.example");
  {
    // The fault hits just the key of a.example, through the first eight digits of its name.
    platform::ScopedFileFault fault(
        {.op = platform::FileOp::remove, .path_contains = stuck.substr(1, 8), .os_code = 5});
    auto removed = remove_native_nrpt_rules(true, {});
    ASSERT_FALSE(removed.ok());
    // Only the start of the text is compared, since the system's own error message follows the key
    // name.
    EXPECT_TRUE(removed.error().message().starts_with("failed to delete NRPT rule(s): " + stuck + ": "))
        << removed.error().message();
  }
  // b.example is gone although the call as a whole failed: one stuck key does not keep the others
  // from being deleted.
  ASSERT_EQ(local_rules().size(), 1u);
  EXPECT_EQ(local_rules()[0].key_name, stuck);
}

}  // namespace
}  // namespace corvane::helper::dns
