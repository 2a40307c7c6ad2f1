/*
 * Reads a whole file within a byte limit and refuses it if the bytes are not valid UTF-8.
 */
#include "cli_core/text_file.h"

#include "base/utf8.h"
#include "platform/file_system.h"

namespace corvane::cvcli {

Result<std::string> read_utf8_text_file(const std::filesystem::path& path, std::uint64_t max_bytes) {
  CORVANE_TRY(std::string text, platform::read_file_bounded(path, max_bytes));
  if (!is_valid_utf8(text)) return Error("stream did not contain valid UTF-8");
  return text;
}

}  // namespace corvane::cvcli
