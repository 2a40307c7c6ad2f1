/*
 * Checks the registry facility through keys and values: typed round trips, names that ignore case,
 * enumeration order, deletion, separate roots and injected file faults. The tests write through
 * one RegistryKey and often read through another or under another spelling, so that what is
 * compared is the stored state. Failures are compared by their Windows error numbers, such as 2
 * for not found and 5 for access denied.
 */
#include "platform/registry.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "platform/file_faults.h"
#include "platform/testing/scoped_registry.h"
#include "platform/testing/wine.h"

namespace corvane::platform {
namespace {

constexpr std::string_view kPolicyRoot =
    "SYSTEM\\CurrentControlSet\\Services\\Dnscache\\Parameters\\DnsPolicyConfig";
constexpr auto kHklm = RegistryRoot::local_machine;

// GoogleTest builds a new fixture object for each test, so registry_ is set up before the test
// body runs and torn down after it.
class RegistryTest : public ::testing::Test {
 protected:
  testing::ScopedRegistry registry_;
};

TEST_F(RegistryTest, KeysHoldTypedValuesThatReadBack) {
  // Opening never creates: the policy root is still absent here, so the create below has to make
  // it along with the rule key under it.
  EXPECT_EQ(RegistryKey::open(kHklm, kPolicyRoot).error().os_code(), 2);
  auto rule =
      RegistryKey::create(kHklm, std::string(kPolicyRoot) + "\\{5e1f0c3a-0000-5000-8000-000000000001}");
  ASSERT_TRUE(rule.ok()) << rule.error().message();

  // Chosen for the edges: an empty string, an empty value name (the key's default value), 2^40,
  // which does not fit in 32 bits, and a blob starting with a zero byte, whose length of 4 must be
  // given because a plain C string would end at once.
  const std::vector<std::pair<std::string, RegistryValue>> values{
      {"Name", RegistryValue::multi_string_value({".corp.example"})},
      {"GenericDNSServers", RegistryValue::string_value("100.64.10.1")},
      {"ConfigOptions", RegistryValue::dword_value(8)},
      {"Version", RegistryValue::dword_value(2)},
      {"DisplayName", RegistryValue::string_value("Corvane-Ziti-corp.example")},
      {"IPSECCARestriction", RegistryValue::string_value("")},
      {"Path", RegistryValue::expand_string_value("%SystemRoot%\\x")},
      {"Blob", RegistryValue::binary_value(std::string("\0\xff\n ", 4))},
      {"Big", RegistryValue::qword_value(1ull << 40)},
      {"", RegistryValue::string_value("default value")},
  };
  for (const auto& [name, value] : values) ASSERT_TRUE(rule->set_value(name, value).ok()) << name;

  auto reopened = RegistryKey::open(kHklm,
                                    "system\\currentcontrolset\\services\\dnscache\\parameters\\"
                                    "dnspolicyconfig\\{5E1F0C3A-0000-5000-8000-000000000001}");
  ASSERT_TRUE(reopened.ok()) << "key names ignore case";
  for (const auto& [name, value] : values) EXPECT_EQ(reopened->get_value(name).value(), value) << name;
  EXPECT_EQ(reopened->get_value("configoptions").value().number, 8u) << "value names ignore case";
  EXPECT_EQ(reopened->get_value("Missing").error().os_code(), 2);
  // Both lists are sorted first, because enumeration order is not the subject here and differs
  // under wine.
  auto names = reopened->value_names().value();
  std::sort(names.begin(), names.end());
  std::vector<std::string> expected;
  for (const auto& [name, value] : values) expected.push_back(name);
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names, expected);

  // "version" hits the existing "Version", so the count stays at 10.
  ASSERT_TRUE(reopened->set_value("version", RegistryValue::dword_value(3)).ok());
  EXPECT_EQ(reopened->value_names().value().size(), values.size()) << "replaced, not added";
  ASSERT_TRUE(reopened->delete_value("Version").ok());
  EXPECT_EQ(reopened->delete_value("Version").error().os_code(), 2);

  // A number has no text form and is refused; several strings are joined with line breaks.
  EXPECT_EQ(RegistryValue::dword_value(5).as_text().error().os_code(), os_error::kBadFileType);
  EXPECT_EQ(RegistryValue::multi_string_value({"a", "b"}).as_text().value(), "a\nb");
}

TEST_F(RegistryTest, EnumerationAndDeletion) {
  auto root = RegistryKey::create(kHklm, kPolicyRoot).value();
  for (const char* name : {"{b}", "{C}", "{a}"}) ASSERT_TRUE(root.create_subkey(name).ok());
  ASSERT_TRUE(root.create_subkey("{C}\\nested").ok());
  // Sorted without regard to case, not in creation order; by byte value "{C}" would come before
  // "{a}".
  EXPECT_EQ(root.subkey_names().value(), (std::vector<std::string>{"{a}", "{b}", "{C}"}));

  EXPECT_EQ(root.delete_subkey("{c}").error().os_code(), 5) << "a key with subkeys is not deleted alone";
  // This handle is opened before the tree is deleted. Afterwards it reports a deleted key, whereas
  // opening the name afresh reports not found.
  auto doomed = root.open_subkey("{C}").value();
  ASSERT_TRUE(root.delete_subkey_tree("{c}").ok());
  EXPECT_EQ(root.open_subkey("{C}").error().os_code(), 2);
  EXPECT_EQ(doomed.get_value("x").error().os_code(), os_error::kKeyDeleted);
  EXPECT_EQ(doomed.set_value("x", RegistryValue::dword_value(1)).error().os_code(), os_error::kKeyDeleted);
  ASSERT_TRUE(root.delete_subkey("{a}").ok());
  EXPECT_EQ(root.delete_subkey("{a}").error().os_code(), 2);
  EXPECT_EQ(root.subkey_names().value(), (std::vector<std::string>{"{b}"}));
}

TEST_F(RegistryTest, ValuesEnumerateInTheOrderTheyWereFirstSet) {
  CORVANE_SKIP_UNDER_WINE("wine's registry enumerates values sorted by name");
  auto key = RegistryKey::create(kHklm, std::string(kPolicyRoot) + "\\{order}").value();
  for (const char* name : {"Name", "GenericDNSServers", "ConfigOptions", "Comment"})
    ASSERT_TRUE(key.set_value(name, RegistryValue::string_value("v")).ok());
  // Setting an existing value under another case keeps both its place and its first spelling, so
  // "Name" still comes first.
  ASSERT_TRUE(key.set_value("name", RegistryValue::string_value("again")).ok());
  EXPECT_EQ(key.value_names().value(),
            (std::vector<std::string>{"Name", "GenericDNSServers", "ConfigOptions", "Comment"}));
}

TEST_F(RegistryTest, TheTwoRootsAreSeparate) {
  const std::string uninstall = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
  ASSERT_TRUE(RegistryKey::create(RegistryRoot::current_user, uninstall + "\\App").ok());
  EXPECT_EQ(RegistryKey::open(kHklm, uninstall + "\\App").error().os_code(), 2);
  EXPECT_TRUE(RegistryKey::open(RegistryRoot::current_user, uninstall + "\\app").ok());
}

TEST_F(RegistryTest, InjectedFileFaultsFailRegistryCalls) {
  auto crypto = RegistryKey::create(kHklm, "SOFTWARE\\Microsoft\\Cryptography").value();
  ASSERT_TRUE(crypto.set_value("MachineGuid", RegistryValue::string_value("guid-1")).ok());
  {
    // The fault lasts only for this block, so the read after it shows the true stored value: the
    // failed write left "guid-1" in place.
    ScopedFileFault fault({FileOp::rename, "cryptography", os_error::kAccessDenied, -1});
    EXPECT_EQ(crypto.set_value("MachineGuid", RegistryValue::string_value("guid-2")).error().os_code(), 5);
  }
  EXPECT_EQ(crypto.get_value("MachineGuid").value().text, "guid-1") << "a failed write changes nothing";
  {
    // Here the read itself fails, with 32 for a sharing violation, and the hit count proves that
    // the injected fault was the cause.
    ScopedFileFault fault({FileOp::open, "cryptography", os_error::kSharingViolation, 1});
    EXPECT_EQ(crypto.get_value("MachineGuid").error().os_code(), 32);
    EXPECT_EQ(fault.hits(), 1);
  }
  // Windows limits a key name to 255 characters, so 300 are refused as invalid rather than
  // reported as not found.
  EXPECT_EQ(RegistryKey::open(kHklm, std::string(300, 'k')).error().os_code(), os_error::kInvalidParameter);
}

}  // namespace
}  // namespace corvane::platform
