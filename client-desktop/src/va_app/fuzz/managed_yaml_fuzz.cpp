// The VA-vozez YAML reader on any text; what it reads, the writer writes as a text that reads back
// as the same tree (compared as written text, so that NaN compares equal).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "va_app/managed_yaml.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto tree = corvane::client::parse_yaml_document(text);
  if (!tree) return 0;
  std::string written;
  try {
    written = corvane::client::yaml_text(*tree);
  } catch (const std::exception&) {
    return 0;  // text that is not UTF-8 cannot be written (the writer's own error)
  }
  const auto again = corvane::client::parse_yaml_document(written);
  if (!again || corvane::client::yaml_text(*again) != written) std::abort();
  return 0;
}
