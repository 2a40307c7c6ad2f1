// cvcli's config.toml reader on any text: one record or one fault, whose text form is complete.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <variant>

#include "cli_core/config_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto result = corvane::cvcli::parse_config_text(text);
  if (const auto* error = std::get_if<corvane::cvcli::ConfigTextError>(&result)) {
    if (error->message.empty() || error->text_form().empty()) std::abort();
  }
  return 0;
}
