/*
 * Checks the two strings of an installer request without touching the disk: the name goes first,
 * so a request wrong in both ways reports the name.
 */
#include "package_installer_common.h"

namespace corvane::platform {

namespace {

bool plain_file_name(std::string_view name) {
  // The empty test must come before front(); the leading dot test also turns down "." and "..".
  if (name.empty() || name.size() > 128 || name.front() == '.') return false;
  for (char c : name) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                         c == '.' || c == '-' || c == '_';
    if (!allowed) return false;
  }
  return true;
}

}  // namespace

Status check_installer_request(std::string_view file_name, std::string_view mode) {
  if (!plain_file_name(file_name)) return Error("the installer package name is not a plain file name");
  if (mode != "passive" && mode != "basicUi" && mode != "quiet") return Error("unknown installer mode");
  return {};
}

}  // namespace corvane::platform
