// Tests only: the name-resolution rules that the helper's tests make. On Windows the registry is
// the system's, shared by every test of the program and holding the machine's other rules: the
// tests look at theirs only and remove them before and after.
#pragma once

#include <vector>

#include <gtest/gtest.h>

#include "helper_dns/nrpt_rules.h"
#include "platform/name_resolution_policy.h"
#include "platform/registry.h"

namespace corvane::helper::testing {

// The helper's own rules (named by its marker) and "{foreign}", the name tests give another
// program's rule (a real rule's key is a GUID).
inline bool made_by_tests(const platform::NrptRule& rule) {
  return rule.key_name == "{foreign}" || rule.display_name.starts_with(dns::kNrptOwnerMarker) ||
         rule.comment.starts_with(dns::kNrptOwnerMarker);
}

inline std::vector<platform::NrptRule> test_rules() {
  std::vector<platform::NrptRule> rules = platform::read_nrpt_rules(platform::NrptSource::local).value();
  std::erase_if(rules, [](const platform::NrptRule& rule) { return !made_by_tests(rule); });
  return rules;
}

inline void remove_test_rules() {
  auto root =
      platform::RegistryKey::open(platform::RegistryRoot::local_machine, platform::kLocalNrptRootPath);
  if (!root) return;
  for (const platform::NrptRule& rule : test_rules())
    EXPECT_TRUE(root->delete_subkey_tree(rule.key_name).ok()) << rule.key_name;
}

}  // namespace corvane::helper::testing
