// How the service-manager stand-in reads an access list and what it grants an account, as the
// Windows manager evaluates a DACL: entries in order, the first to decide a right wins, generic
// rights mapped to the service's own, inherit-only entries left out, the owner's implicit rights.
#include "service_access.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "platform/service_manager.h"

namespace corvane::platform::service_access {
namespace {

namespace svc = service;

// User 0 stands for the system's account. Its list has to hold Administrators too: the helper's SY
// entry lacks the delete right (SD), which the full-access case can then only get from the BA
// entry.
const std::vector<std::string> kSystem = accounts_of_user(0);
const std::vector<std::string> kUser = accounts_of_user(65534);

// The rights granted, in hexadecimal, or the error number; "invalid" for a list that does not
// parse. The system's account owns the service.
std::string answer(std::string_view sddl, bool system, std::uint32_t requested) {
  // Error 87 is Windows' invalid-parameter code and becomes "invalid"; a parse failure of another
  // kind shows its own message, so it can't pass for the expected one.
  auto dacl = parse_dacl(sddl);
  if (!dacl) return dacl.error().os_code() == 87 ? "invalid" : dacl.error().message();
  // The flag is used twice, to choose the account list and to say whether the caller owns the
  // service, so no case here tests an owner without the system's accounts.
  auto granted = check_access(*dacl, system ? kSystem : kUser, system, requested, kServiceMapping);
  if (!granted) return std::to_string(granted.error().os_code().value_or(-1));
  char hex[16];
  std::snprintf(hex, sizeof(hex), "0x%x", *granted);
  return hex;
}

TEST(ServiceAccessListTest, RightsAreGrantedAsWindowsEvaluatesTheList) {
  // For an interactive user (IU) the list grants LC, 0x4, and RP, 0x10, together 0x14: query the
  // status and start, but not stop, which is WP, 0x20.
  constexpr std::string_view kHelper =
      "D:(A;;CCLCSWRPWPDTLOCRRC;;;SY)(A;;CCDCLCSWRPWPDTLOCRSDRCWDWO;;;BA)(A;;LCRP;;;IU)";
  struct Case {
    const char* what;
    std::string_view sddl;
    bool system;
    std::uint32_t requested;
    // Hexadecimal with 0x is a granted mask, a bare decimal such as "5" (access denied) is an
    // error number.
    const char* expected;
  };
  // A request is granted whole or not at all: stop with query status asks for 0x24, the user has
  // only 0x14, and the answer is 5 rather than a partial 0x4. The exception is kMaximumAllowed,
  // which returns whatever the list yields. Generic rights are mapped in entries and in requests
  // alike: 0x20000000, generic execute, becomes 0x20170, and LCRPWP gives just 0x34, so that
  // request fails too. "D:" is a list with no entries and grants only the owner's implicit
  // 0x60000, whereas a missing or null list grants everything asked.
  const Case cases[] = {
      {"a user queries the helper", kHelper, false, svc::kQueryStatus, "0x4"},
      {"a user starts the helper", kHelper, false, svc::kStart | svc::kQueryStatus, "0x14"},
      {"a user stops the helper", kHelper, false, svc::kStop | svc::kQueryStatus, "5"},
      {"a user reads the helper's configuration", kHelper, false, svc::kQueryConfig, "5"},
      {"the system has every right", kHelper, true, svc::kAllAccess, "0xf01ff"},
      {"a user's greatest rights", kHelper, false, kMaximumAllowed, "0x14"},
      {"the default list lets a user query, not start", kDefaultServiceAccessList, false,
       svc::kQueryStatus | svc::kQueryConfig | svc::kInterrogate, "0x85"},
      {"nor stop", kDefaultServiceAccessList, false, svc::kStop, "5"},
      {"a denial before a grant decides", "D:(D;;WP;;;IU)(A;;GA;;;WD)", false, svc::kStop, "5"},
      {"and leaves the other rights", "D:(D;;WP;;;IU)(A;;GA;;;WD)", false, svc::kStart, "0x10"},
      {"a grant before a denial decides", "D:(A;;WP;;;IU)(D;;WP;;;WD)", false, svc::kStop, "0x20"},
      {"generic execute is start, stop, pause and user controls", "D:(A;;GX;;;IU)", false, kMaximumAllowed,
       "0x20170"},
      {"generic read does not start", "D:(A;;GR;;;IU)", false, svc::kStart, "5"},
      {"a generic request is mapped", "D:(A;;LCRPWP;;;IU)", false, 0x20000000, "5"},
      {"a mask in hexadecimal", "D:(A;;0x14;;;IU)", false, svc::kStart | svc::kQueryStatus, "0x14"},
      {"a well-known SID by number", "D:(A;;LC;;;S-1-5-4)", false, svc::kQueryStatus, "0x4"},
      {"another user's SID is not this user", "D:(A;;LC;;;S-1-5-21-1-2-3-1001)", false, svc::kQueryStatus,
       "5"},
      {"an inherit-only entry does not apply", "D:(A;IO;GA;;;IU)", false, svc::kQueryStatus, "5"},
      {"the owner reads and writes the list even when it grants nothing", "D:", true,
       svc::kReadControl | svc::kWriteDac, "0x60000"},
      {"an empty list grants nothing else", "D:", true, svc::kQueryStatus, "5"},
      {"owner rights listed replace the implicit ones", "D:(A;;RC;;;OW)", true, svc::kWriteDac, "5"},
      {"the other parts are skipped", "O:SYG:SYD:P(A;;LC;;;IU)S:(AU;FA;GA;;;WD)", false, svc::kQueryStatus,
       "0x4"},
      {"no access list at all opens the service to everyone", "O:SYG:SY", false, svc::kAllAccess, "0xf01ff"},
      {"a null access list too", "D:NO_ACCESS_CONTROL", false, svc::kDelete, "0x10000"},
      {"an unknown right", "D:(A;;LCXX;;;IU)", false, svc::kQueryStatus, "invalid"},
      {"an unknown account", "D:(A;;LC;;;ZZ)", false, svc::kQueryStatus, "invalid"},
      {"an entry type the manager does not take", "D:(OA;;LC;;;IU)", false, svc::kQueryStatus, "invalid"},
      {"a field missing", "D:(A;;LC;;IU)", false, svc::kQueryStatus, "invalid"},
      {"an unclosed entry", "D:(A;;LC;;;IU", false, svc::kQueryStatus, "invalid"},
      {"no descriptor", "access for everyone", false, svc::kQueryStatus, "invalid"},
  };
  // EXPECT rather than ASSERT lets the remaining cases run after a mismatch, and the text in what
  // names the one that failed.
  for (const Case& c : cases) {
    EXPECT_EQ(answer(c.sddl, c.system, c.requested), c.expected) << c.what;
  }
}

// The manager is checked with its own mapping, since the same low bits mean other rights on a
// manager than on a service.
TEST(ServiceAccessListTest, TheManagerLetsUsersConnectAndOnlyAdministratorsCreate) {
  auto dacl = parse_dacl(kManagerAccessList).value();
  EXPECT_TRUE(check_access(dacl, kUser, false, svc::kManagerConnect, kManagerMapping).ok());
  EXPECT_EQ(check_access(dacl, kUser, false, svc::kManagerCreateService, kManagerMapping).error().os_code(),
            5);
  // Both rights go into one request, so this passes only if the system's account holds the two
  // together.
  EXPECT_TRUE(
      check_access(dacl, kSystem, true, svc::kManagerConnect | svc::kManagerCreateService, kManagerMapping)
          .ok());
}

}  // namespace
}  // namespace corvane::platform::service_access
