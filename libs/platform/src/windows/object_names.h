// Names of kernel objects (pipes, mutexes) of one simulated machine. Tests and the sandbox run
// several machines on one Windows system; CORVANE_PIPE_NAMESPACE keeps their objects apart by a
// prefix of the name within the system's own namespace ("\\.\pipe\", "Global\", "Local\").
// Unset, or "default", the names are the product's own, unchanged.
#pragma once

#include <string>
#include <string_view>

namespace corvane::platform::win32 {

// `name` (the part after the system namespace's prefix) as this machine names it:
// "corvane-ns.<namespace>." + name when a namespace is set, else name itself.
std::wstring namespaced_object_name(std::wstring_view name);

}  // namespace corvane::platform::win32
