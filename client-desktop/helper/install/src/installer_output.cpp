/*
 * Writes installer text to stdout and stderr as given, adding no newline and flushing at once, and
 * builds the text quoted in error messages.
 */
#include "helper_install/installer_output.h"

#include <cstdio>

#include "base/utf8.h"
#include "helper_contracts/helper_service.h"

namespace corvane::helper {

void say(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

void report(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

std::string service_call_error(std::string_view context) {
  return std::string(context) + ": " + kServiceCallErrorText;
}

std::string tool_output_text(std::string_view bytes) {
  // Invalid bytes are replaced before trimming, so the trim sees valid UTF-8.
  return std::string(trim_unicode_whitespace(to_valid_utf8(bytes)));
}

}  // namespace corvane::helper
