// The helper's Windows service as the host, the installer and the readiness wait name it.
#pragma once

namespace corvane::helper {

inline constexpr const char* kHelperServiceName = "CorvaneVPNHelper";
// How the service library renders a failed service-manager call.
inline constexpr const char* kServiceCallErrorText = "IO error in winapi call";

}  // namespace corvane::helper
