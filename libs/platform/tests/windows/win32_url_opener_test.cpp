// The URL opener on Windows hands addresses to the shell (ShellExecuteExW "open").
#include <gtest/gtest.h>

#include <string>

#include "platform/testing/scoped_machine.h"
#include "platform/url_opener.h"

namespace corvane::platform {
namespace {

constexpr int kNoAssociation = 1155;  // ERROR_NO_ASSOCIATION, what callers turn into SE_ERR_NOASSOC

TEST(Win32UrlOpenerTest, AnAddressWhoseSchemeHasNoProgramFailsWithNoAssociation) {
  testing::ScopedMachine machine;
  machine.env().set(std::string(kBrowserVariable), std::nullopt);
  auto opened = open_url_in_default_browser("corvane-unregistered-scheme://open/store");
  ASSERT_FALSE(opened);
  EXPECT_TRUE(opened.error().is_os(kNoAssociation)) << opened.error().message();
}

}  // namespace
}  // namespace corvane::platform
