// What both systems share of registry.h: value constructors and texts, key paths and names.
#include "platform/registry.h"
#include "registry_paths.h"

namespace corvane::platform {

namespace detail {

// An empty path, or one of backslashes alone, gives an empty list and no error; "\A\\B\" gives A
// and B.
Result<std::vector<std::string>> split_path(std::string_view path) {
  std::vector<std::string> parts;
  while (!path.empty()) {
    const auto slash = path.find('\\');
    std::string_view part = path.substr(0, slash);
    // Without a further backslash this part is the last and the path becomes empty, which ends the
    // loop. npos + 1 would wrap to 0, remove nothing and loop forever.
    path.remove_prefix(slash == std::string_view::npos ? path.size() : slash + 1);
    if (part.empty()) continue;
    if (part.size() > kMaxKeyNameLength) return make_os_error(os_error::kInvalidParameter);
    parts.emplace_back(part);
  }
  return parts;
}

std::string join_path(std::string_view base, const std::vector<std::string>& parts) {
  std::string out(base);
  for (const auto& part : parts) {
    // Skipped while there is no text yet, so an empty base with A and B gives "A\B" without a
    // leading backslash.
    if (!out.empty()) out += '\\';
    out += part;
  }
  return out;
}

Status check_value_name(std::string_view name) {
  if (name.size() > kMaxValueNameLength) return make_os_error(os_error::kInvalidParameter);
  return {};
}

}  // namespace detail

// Like the other constructors below, sets the type and the one field that goes with it. The other
// fields keep their defaults, so a reader must look at type first.
RegistryValue RegistryValue::string_value(std::string text) {
  RegistryValue v;
  v.type = RegistryType::string;
  v.text = std::move(text);
  return v;
}
RegistryValue RegistryValue::expand_string_value(std::string text) {
  RegistryValue v;
  v.type = RegistryType::expand_string;
  v.text = std::move(text);
  return v;
}
RegistryValue RegistryValue::multi_string_value(std::vector<std::string> strings) {
  RegistryValue v;
  v.type = RegistryType::multi_string;
  v.strings = std::move(strings);
  return v;
}
RegistryValue RegistryValue::dword_value(std::uint32_t number) {
  RegistryValue v;
  v.type = RegistryType::dword;
  v.number = number;
  return v;
}
RegistryValue RegistryValue::qword_value(std::uint64_t number) {
  RegistryValue v;
  v.type = RegistryType::qword;
  v.number = number;
  return v;
}
RegistryValue RegistryValue::binary_value(std::string bytes) {
  RegistryValue v;
  v.type = RegistryType::binary;
  v.bytes = std::move(bytes);
  return v;
}

// Numbers and binary data are not converted but fail, so a caller can tell them from an empty
// text.
Result<std::string> RegistryValue::as_text() const {
  switch (type) {
    case RegistryType::string:
    case RegistryType::expand_string:
      return text;
    case RegistryType::multi_string: {
      std::string joined;
      for (const auto& s : strings) {
        // The newline goes between strings and not after the last: "a" and "b" give "a\nb".
        if (!joined.empty()) joined += '\n';
        joined += s;
      }
      return joined;
    }
    default:
      return make_os_error(os_error::kBadFileType);
  }
}

}  // namespace corvane::platform
