// The credential manager is one per user: a simulated machine's credentials are kept apart by its
// namespace, and without one the names are the product's own.
#include <windows.h>

#include <wincred.h>

#include <gtest/gtest.h>

#include "base/random.h"
#include "platform/credential_store.h"
#include "platform/testing/scoped_env.h"

namespace corvane::platform {
namespace {

// Asks the system directly by the full stored name, without the store's own prefixing, so a test
// can see which name was really written. Widening character by character is right only for ASCII
// names. A failed read of whatever cause counts as absent.
bool system_credential_exists(const std::string& name) {
  const std::wstring wide(name.begin(), name.end());
  PCREDENTIALW found = nullptr;
  if (!::CredReadW(wide.c_str(), CRED_TYPE_GENERIC, 0, &found)) return false;
  ::CredFree(found);
  return true;
}

TEST(Win32CredentialStoreTest, EachMachineNamespaceHasItsOwnCredentials) {
  // The entries go into the user's real credential manager, so a random name keeps runs from
  // meeting each other's.
  const std::string name = "corvane-test-" + new_uuid_v4();
  testing::ScopedEnv env;
  env.set("CORVANE_PIPE_NAMESPACE", "credential-a");
  ASSERT_TRUE(write_generic_credential({name, "user", "secret-a"}).ok());
  EXPECT_TRUE(system_credential_exists("corvane-ns.credential-a." + name));
  EXPECT_FALSE(system_credential_exists(name)) << "the namespace keeps the machines apart";
  const auto read = read_generic_credential(name);
  ASSERT_TRUE(read.ok()) << read.error().message();
  EXPECT_EQ(read->target_name, name) << "the prefix stays the store's own";

  // From a second namespace the entry can be neither read nor deleted, and both report that it was
  // not found.
  env.set("CORVANE_PIPE_NAMESPACE", "credential-b");
  EXPECT_EQ(read_generic_credential(name).error().os_code(), os_error::kNotFound);
  EXPECT_EQ(delete_generic_credential(name).error().os_code(), os_error::kNotFound);

  env.set("CORVANE_PIPE_NAMESPACE", std::nullopt);
  EXPECT_EQ(read_generic_credential(name).error().os_code(), os_error::kNotFound);
  ASSERT_TRUE(write_generic_credential({name, "user", "secret-product"}).ok());
  EXPECT_TRUE(system_credential_exists(name)) << "without a namespace the name is the product's own";
  EXPECT_TRUE(delete_generic_credential(name).ok());

  // Back in the first namespace, the secret is still secret-a: neither the refused delete nor the
  // write and delete of the unprefixed name touched it. The delete here also clears the user's
  // store of it.
  env.set("CORVANE_PIPE_NAMESPACE", "credential-a");
  EXPECT_EQ(read_generic_credential(name).value().secret, "secret-a");
  EXPECT_TRUE(delete_generic_credential(name).ok());
  EXPECT_FALSE(system_credential_exists("corvane-ns.credential-a." + name));
}

}  // namespace
}  // namespace corvane::platform
