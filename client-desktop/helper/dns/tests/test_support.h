// A simulated machine per test: its own machine root (registry hive, System32 with the fake
// system tools, PowerShell running NRPT cmdlets against the hive) and a PowerShell runner.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "files/child_output.h"
#include "helper_dns/nrpt_cmdlets.h"
#include "helper_dns/nrpt_rules.h"
#include "platform/machine.h"
#include "platform/name_resolution_policy.h"
#include "platform/registry.h"
#include "platform/testing/scoped_env.h"
#include "platform/testing/temp_folder.h"
#include "testkit/fake_system_tools.h"

namespace corvane::helper::dns {

using platform::kGroupPolicyNrptRootPath;
using platform::kLocalNrptRootPath;
using platform::NrptRule;
using platform::NrptSource;
using platform::read_nrpt_rules;

}  // namespace corvane::helper::dns

namespace corvane::helper::dns::testing {

class DnsMachineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("CORVANE_MACHINE_ROOT", machine_.path().string());
    env_.set("SystemRoot", std::nullopt);
    auto tools = testkit::FakeSystemTools::install(platform::system32_dir());
    ASSERT_TRUE(tools.ok()) << tools.error().message();
    tools_.emplace(std::move(*tools));
    ASSERT_TRUE(tools_->emulate_nrpt_cmdlets().ok());
    clear_system_nrpt_rules();
  }

  void TearDown() override { clear_system_nrpt_rules(); }

  // On Windows the registry is the system's, not the machine root's: each test starts and ends
  // without the rules tests make, of either source. Those are the helper's own (named by its
  // marker) and the ones tests plant under names no real rule has ("{foreign}", "{gpo}": a real
  // rule's key is a GUID); every other rule of the machine stays.
  static void clear_system_nrpt_rules() {
#ifdef _WIN32
    const auto made_by_tests = [](platform::RegistryKey& root, const std::string& name) {
      if (name.size() != 38) return true;
      auto rule = root.open_subkey(name);
      if (!rule) return false;
      for (const char* value : {"DisplayName", "Comment"}) {
        auto text = rule->get_value(value);
        if (text && text->text.starts_with(kNrptOwnerMarker)) return true;
      }
      return false;
    };
    for (const std::string_view root : {kLocalNrptRootPath, kGroupPolicyNrptRootPath}) {
      auto key = platform::RegistryKey::open(platform::RegistryRoot::local_machine, root);
      if (!key) continue;
      for (const std::string& name : key->subkey_names().value_or(std::vector<std::string>{})) {
        if (!made_by_tests(*key, name)) continue;
        EXPECT_TRUE(key->delete_subkey_tree(name).ok()) << name;
      }
    }
#endif
  }

  // Runs the fake PowerShell the way the helper's bounded runner does.
  PowerShellRunner powershell() const {
    return [path = tools_->tool_path("powershell.exe")](std::string_view script) -> Status {
      platform::ProcessOptions options;
      options.program = path;
      options.args = {"-NoProfile", "-NonInteractive", "-Command", std::string(script)};
      CORVANE_TRY(auto output,
                  run_child_captured("powershell", std::move(options), std::chrono::seconds(30)));
      if (output.status.success()) return {};
      std::string error = output.stderr_bytes;
      while (!error.empty() && (error.back() == '\n' || error.back() == '\r' || error.back() == ' '))
        error.pop_back();
      if (!error.empty()) return Error(error);
      return Error("powershell exit " + std::to_string(output.status.code.value_or(-1)));
    };
  }

  std::vector<testkit::FakeToolCall> powershell_calls() const {
    auto calls = tools_->calls_of("powershell.exe");
    return calls ? *calls : std::vector<testkit::FakeToolCall>{};
  }

  // Writes a rule as another program or Group Policy would.
  static void put_rule(NrptSource source, const std::string& key, const std::vector<std::string>& namespaces,
                       const std::string& servers, const std::string& display_name = "Other VPN") {
    const std::string_view root = source == NrptSource::local ? kLocalNrptRootPath : kGroupPolicyNrptRootPath;
    auto rule =
        platform::RegistryKey::create(platform::RegistryRoot::local_machine, std::string(root) + "\\" + key);
    ASSERT_TRUE(rule.ok()) << rule.error().message();
    ASSERT_TRUE(rule->set_value("Name", platform::RegistryValue::multi_string_value(namespaces)).ok());
    ASSERT_TRUE(rule->set_value("GenericDNSServers", platform::RegistryValue::string_value(servers)).ok());
    ASSERT_TRUE(rule->set_value("DisplayName", platform::RegistryValue::string_value(display_name)).ok());
  }

  static std::vector<NrptRule> local_rules() {
    auto rules = read_nrpt_rules(NrptSource::local);
    return rules ? *rules : std::vector<NrptRule>{};
  }

  platform::testing::TempFolder machine_;
  platform::testing::ScopedEnv env_;
  std::optional<testkit::FakeSystemTools> tools_;
};

}  // namespace corvane::helper::dns::testing
