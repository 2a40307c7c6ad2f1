/*
 * Checks that tool output is trimmed and made valid UTF-8, and that service errors end in the
 * fixed text.
 */
#include "helper_install/installer_output.h"

#include <gtest/gtest.h>

namespace corvane::helper {
namespace {

TEST(InstallerOutputTest, ToolOutputIsQuotedAsTrimmedUtf8) {
  // Byte FF becomes U+FFFD, and the last case starts with U+2003, a Unicode space, so nothing
  // remains.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"  processed 1 files\r\n", "processed 1 files"},
      {"Zugriff verweigert: C:\\ProgramData\\caf\xC3\xA9\r\n",
       "Zugriff verweigert: C:\\ProgramData\\caf\xC3\xA9"},
      {"bad \xFF byte", "bad \xEF\xBF\xBD byte"},
      {"\xE2\x80\x83 \n", ""},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(tool_output_text(bytes), text) << bytes;
  EXPECT_EQ(service_call_error("Failed to open service"), "Failed to open service: IO error in winapi call");
}

}  // namespace
}  // namespace corvane::helper
