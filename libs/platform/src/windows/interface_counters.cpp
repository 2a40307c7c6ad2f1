// An interface's byte counters: its LUID from the interface alias (the adapter's friendly name),
// then GetIfEntry2 on a zero-filled row with that LUID.
#include "platform/interface_counters.h"

#include <winsock2.h>
#include <ws2tcpip.h>  // the IPv6 definitions the interface rows need

#include <windows.h>

#include <iphlpapi.h>
#include <netioapi.h>

#include "platform/os_error.h"
#include "wide_text.h"
#include "win32_error.h"

namespace corvane::platform {

Result<InterfaceOctets> read_interface_octets(std::string_view friendly_name) {
  auto alias = win32::to_wide(friendly_name);
  if (!alias || alias->empty() || alias->find(L'\0') != std::wstring::npos)
    return make_os_error(os_error::kInvalidParameter);
  NET_LUID luid{};
  // An alias no interface has: the interface is missing, as the stand-in says it.
  if (::ConvertInterfaceAliasToLuid(alias->c_str(), &luid) != NO_ERROR)
    return make_os_error(os_error::kFileNotFound);
  MIB_IF_ROW2 row{};
  row.InterfaceLuid = luid;
  if (const DWORD result = ::GetIfEntry2(&row); result != NO_ERROR) return win32::win32_error(result);
  return InterfaceOctets{row.OutOctets, row.InOctets};
}

}  // namespace corvane::platform
