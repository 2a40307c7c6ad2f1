/*
 * Reads the namespace variable on each call; a value that to_wide cannot convert becomes
 * "invalid", so the name still gets a prefix.
 */
#include "object_names.h"

#include "platform/environment.h"
#include "platform/named_pipe.h"
#include "wide_text.h"

namespace corvane::platform::win32 {

std::wstring namespaced_object_name(std::wstring_view name) {
  const auto space = get_env_non_blank(kPipeNamespaceVariable);
  if (!space || *space == "default") return std::wstring(name);
  return L"corvane-ns." + to_wide(*space).value_or(L"invalid") + L"." + std::wstring(name);
}

}  // namespace corvane::platform::win32
