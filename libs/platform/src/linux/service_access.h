// The access checks of the service-manager stand-in, as the Windows manager makes them: a
// caller's requested rights against the access list (the DACL of an SDDL text) of the manager or
// of one service, for the accounts of the caller's token. 5 when a right is refused.
//
// Who the caller is comes from the system: the effective user of the calling process (there is
// no manager process; every caller acts as the manager). Root stands for the local system account
// and an elevated administrator (SY and BA, with WD and AU); every other account is an
// interactive user (IU, with WD, AU and BU). The owner of a service is the local system account,
// which is therefore always granted READ_CONTROL and WRITE_DAC (unless an OWNER RIGHTS ACE says
// otherwise), as Windows grants them to an object's owner.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace corvane::platform::service_access {

// A service created without an access list gets this one, as the Windows manager gives it to a
// new service: interactive and service users may query it and send it user controls, but neither
// start nor stop it.
inline constexpr std::string_view kDefaultServiceAccessList =
    "D:(A;;CCLCSWRPWPDTLOCRRC;;;SY)(A;;CCDCLCSWRPWPDTLOCRSDRCWDWO;;;BA)(A;;CCLCSWLOCRRC;;;IU)"
    "(A;;CCLCSWLOCRRC;;;SU)";
// The manager's own access list: every authenticated user may connect; only administrators (and
// the local system account through them) may create services.
inline constexpr std::string_view kManagerAccessList =
    "D:(A;;CC;;;AU)(A;;CCLCRPRC;;;IU)(A;;CCLCRPRC;;;SU)(A;;CCLCRPWPRC;;;SY)(A;;KA;;;BA)";

// How the generic rights of an object map to its own (GENERIC_MAPPING).
struct GenericMapping {
  std::uint32_t read;
  std::uint32_t write;
  std::uint32_t execute;
  std::uint32_t all;
};
inline constexpr GenericMapping kServiceMapping{0x2008D, 0x20002, 0x20170, 0xF01FF};
inline constexpr GenericMapping kManagerMapping{0x20014, 0x20022, 0x20009, 0xF003F};

inline constexpr std::uint32_t kReadControl = 0x20000;
inline constexpr std::uint32_t kWriteDac = 0x40000;
inline constexpr std::uint32_t kMaximumAllowed = 0x02000000;

struct Ace {
  bool allow = true;
  std::uint32_t mask = 0;  // as written: generic rights are mapped when checked
  std::string account;     // an SDDL alias ("IU"), or a SID text for accounts without one
};

struct Dacl {
  bool present = true;  // false: a null DACL, which grants everything to everyone
  std::vector<Ace> aces;
};

// The DACL of an SDDL text (its "D:" part; owner, group and SACL parts are skipped). Accepts
// allow and deny ACEs with right letters or a hexadecimal mask and an account alias or SID; an
// inherit-only ACE does not apply to the object and is left out. Error 87 for a text Windows
// would not convert.
Result<Dacl> parse_dacl(std::string_view sddl);

// The accounts of the effective user `uid`, as SDDL aliases.
std::vector<std::string> accounts_of_user(std::uint32_t uid);

// The rights `requested` grants the accounts: the requested rights with generic ones mapped, or
// with MAXIMUM_ALLOWED everything the list allows. `owner`: the accounts own the object. Error 5
// when a requested right is not granted.
Result<std::uint32_t> check_access(const Dacl& dacl, const std::vector<std::string>& accounts, bool owner,
                                   std::uint32_t requested, const GenericMapping& mapping);

// check_access for the calling process: a service's access list (empty: the default one) or the
// manager's. An access list that does not parse grants nothing.
Result<std::uint32_t> check_service_access(std::string_view access_list, std::uint32_t requested);
Result<std::uint32_t> check_manager_access(std::uint32_t requested);

}  // namespace corvane::platform::service_access
