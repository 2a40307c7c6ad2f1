// The link scheme's registration is what Windows reads to start the program for a link: the
// scheme key with "URL Protocol" and the open command that passes the link as one argument.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/random.h"
#include "platform/registry.h"
#include "platform/testing/scoped_env.h"
#include "platform/testing/scoped_registry.h"
#include "platform/testing/temp_folder.h"
#include "platform/window_host.h"

namespace corvane::platform {
namespace {

std::string registry_test_program() {
#ifdef _WIN32
  return "C:\\Program Files\\Corvane Zuro\\corvane_vpn_client.exe";
#else
  return "/opt/Corvane Zuro/corvane_vpn_client.exe";
#endif
}

class UrlSchemeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Here the current user's registry lies in the simulated machine; on Windows it is the
    // user's own, so every test uses a scheme of its own and removes it.
    env_.set("CORVANE_MACHINE_ROOT", machine_.path().string());
    env_.set("USERPROFILE", (machine_ / "Users/alice").string());
    scheme_ = "corvane-test-" + random_hex(6);
  }
  void TearDown() override {
    if (auto classes = RegistryKey::open(RegistryRoot::current_user, "Software\\Classes")) {
      (void)classes->delete_subkey_tree(scheme_);
    }
  }
  testing::TempFolder machine_;
  testing::ScopedEnv env_;
  std::string scheme_;
};

TEST_F(UrlSchemeTest, RegistersTheOpenCommandWithTheLinkAsOneArgument) {
#ifdef _WIN32
  const std::string program = "C:\\Program Files\\Corvane Zuro\\corvane_vpn_client.exe";
#else
  const std::string program = (machine_ / "Program Files/Corvane Zuro/corvane_vpn_client.exe").string();
#endif
  ASSERT_TRUE(register_url_scheme(scheme_, "Corvane Zuro", program).ok());
  // A second start registers again and changes nothing.
  ASSERT_TRUE(register_url_scheme(scheme_, "Corvane Zuro", program).ok());

  auto key = RegistryKey::open(RegistryRoot::current_user, "Software\\Classes\\" + scheme_);
  ASSERT_TRUE(key.ok()) << key.error().message();
  EXPECT_EQ(key->get_value("").value().as_text().value(), "URL:Corvane Zuro");
  EXPECT_EQ(key->get_value("URL Protocol").value().as_text().value(), "");
  auto command = key->open_subkey("shell\\open\\command");
  ASSERT_TRUE(command.ok()) << command.error().message();
  EXPECT_EQ(command->get_value("").value().as_text().value(), "\"" + program + "\" \"%1\"");
}

// A per-machine package registers the scheme in the machine's classes: the user's are written
// only where they would not already open the program.
TEST(UrlSchemeMachineTest, AMachineRegistrationOfTheProgramLeavesTheUserWithoutAKeyOfTheirOwn) {
  testing::ScopedRegistry registry;
  const std::string program = registry_test_program();
  const std::string scheme = "corvane-test-" + random_hex(6);
  const std::string classes = "Software\\Classes\\" + scheme;
  auto register_for_machine = [&](const std::string& opened) {
    auto command = RegistryKey::create(RegistryRoot::local_machine, classes + "\\shell\\open\\command");
    ASSERT_TRUE(command.ok()) << command.error().message();
    ASSERT_TRUE(command->set_value("", RegistryValue::string_value("\"" + opened + "\" \"%1\"")).ok());
  };
  auto user_command = [&]() -> std::optional<std::string> {
    auto command = RegistryKey::open(RegistryRoot::current_user, classes + "\\shell\\open\\command");
    if (!command) return std::nullopt;
    return command->get_value("").value().as_text().value();
  };

  register_for_machine(program);
  ASSERT_TRUE(register_url_scheme(scheme, "Corvane Zuro", program).ok());
  EXPECT_FALSE(RegistryKey::open(RegistryRoot::current_user, classes).ok())
      << "the machine's key already opens it";

  // The machine's key opens another program (an older installation elsewhere): the user's key
  // takes precedence and opens this one.
  register_for_machine(program + ".old");
  ASSERT_TRUE(register_url_scheme(scheme, "Corvane Zuro", program).ok());
  EXPECT_EQ(user_command(), "\"" + program + "\" \"%1\"");

  // Once the user has a key of the scheme, it is kept right even where the machine's agrees.
  register_for_machine(program);
  ASSERT_TRUE(register_url_scheme(scheme, "Corvane Zuro", program).ok());
  EXPECT_EQ(user_command(), "\"" + program + "\" \"%1\"");
}

TEST_F(UrlSchemeTest, RefusesBadSchemesAndProgramsWithoutWritingAnything) {
  const std::string program = (machine_ / "client.exe").string();
  for (std::string_view bad : {"", "1scheme", "corvane link", "corvane:link", "a\\b"}) {
    auto refused = register_url_scheme(bad, "x", program);
    ASSERT_FALSE(refused.ok()) << bad;
    EXPECT_NE(refused.error().message().find("is not a scheme name"), std::string::npos) << bad;
  }
  for (std::string_view bad_program : {"client.exe", "C:\\a\"b.exe"}) {
    auto refused = register_url_scheme(scheme_, "x", bad_program);
    ASSERT_FALSE(refused.ok()) << bad_program;
    EXPECT_NE(refused.error().message().find("must be an absolute path"), std::string::npos) << bad_program;
  }
  EXPECT_FALSE(RegistryKey::open(RegistryRoot::current_user, "Software\\Classes\\" + scheme_).ok());
}

}  // namespace
}  // namespace corvane::platform
