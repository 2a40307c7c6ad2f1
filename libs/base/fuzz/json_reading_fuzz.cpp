// The strict and the bounded JSON readers on any text: each answers a value or an error, the two
// agree on what is JSON (the strict one also refuses repeated keys), and what they read writes
// back as JSON that reads again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto strict = corvane::parse_json_strict(text);
  const auto bounded = corvane::parse_json_bounded(text);
  if (strict.ok() && !bounded.ok()) std::abort();
  if (strict.ok() && !corvane::parse_json_strict(corvane::to_compact_json(*strict)).ok()) std::abort();
  if (bounded.ok() && !corvane::parse_json_bounded(corvane::to_compact_json(*bounded)).ok()) std::abort();
  return 0;
}
