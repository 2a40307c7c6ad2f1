// The identity-file rule: what the control pipe accepts is accepted again, in the form it was
// handed on, before every launch; profiles whose names lie outside the ANSI code page included.
#include "helper_contracts/identity_path.h"

#include <gtest/gtest.h>

#include "platform/canonical_path.h"
#include "platform/file_system.h"
#include "platform/path_text.h"
#include "platform/testing/temp_folder.h"

namespace corvane::helper {
namespace {

namespace fs = std::filesystem;

TEST(IdentityPathTest, AnAcceptedPathIsAcceptedAgainAsResolved) {
  platform::testing::TempFolder root;
  for (const char* user : {"alice", "张三"}) {
    SCOPED_TRACE(user);
    const fs::path profile = root.path() / "Users" / platform::utf8_path(user);
    const fs::path folder = profile / "AppData" / "Roaming" / "ai.corvane.vpn";
    ASSERT_TRUE(platform::create_dir_all(folder));
    ASSERT_TRUE(platform::write_file(folder / "ziti-identity.json", "{}"));
    ASSERT_TRUE(platform::write_file(folder / "other.json", "{}"));

    const std::string written = platform::path_text(folder / "ziti-identity.json");
    auto accepted = validate_identity_path(written, profile);
    ASSERT_TRUE(accepted.ok()) << accepted.error().message();
    EXPECT_EQ(*accepted, platform::canonical_path(folder / "ziti-identity.json").value());
    // The resolved form (on Windows "\\?\C:\...") is what the helper keeps and checks at launch.
    auto again = validate_identity_path(platform::path_text(*accepted), profile);
    ASSERT_TRUE(again.ok()) << again.error().message();
    EXPECT_EQ(*again, *accepted);

    const std::vector<fs::path> refused = {
        folder / "other.json", root.path() / "ziti-identity.json",
        profile / ".." / "bob" / "AppData" / "Roaming" / "ai.corvane.vpn" / "ziti-identity.json"};
    for (const fs::path& path : refused) {
      auto result = validate_identity_path(platform::path_text(path), profile);
      ASSERT_FALSE(result.ok()) << platform::path_text(path);
      EXPECT_EQ(result.error().message(), kUnmanagedIdentityPath);
    }
  }
}

}  // namespace
}  // namespace corvane::helper
