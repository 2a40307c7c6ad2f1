/*
 * Keeps header fields as an ordered list in which a name may occur more than once, and checks the
 * characters of names and values. Lookup, removal and replacement scan the list, ignoring ASCII
 * case in names. Adding a field does not run the checks.
 */
#include "net/headers.h"

#include <algorithm>

namespace corvane::net {

namespace {

char lower(char c) noexcept {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool is_tchar(char c) noexcept {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
      return true;
    default:
      return false;
  }
}

}  // namespace

bool equals_ignore_case(std::string_view a, std::string_view b) noexcept {
  // The sizes come first: this form of std::equal reads b for the whole length of a.
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

bool is_valid_header_name(std::string_view name) noexcept {
  return !name.empty() && std::all_of(name.begin(), name.end(), is_tchar);
}

bool is_valid_header_value(std::string_view value) noexcept {
  return std::none_of(value.begin(), value.end(), [](char c) {
    // Where char is signed, byte 0x80 would be negative and count as below 0x20; the cast lets it
    // pass.
    const auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && c != '\t') || u == 0x7f;
  });
}

void Headers::add(std::string name, std::string value) {
  fields_.emplace_back(std::move(name), std::move(value));
}

void Headers::extend_last(std::string_view more) {
  if (!fields_.empty()) fields_.back().second.append(more);
}

// Removes every field of that name; the new one goes to the end.
void Headers::set(std::string name, std::string value) {
  remove(name);
  add(std::move(name), std::move(value));
}

std::size_t Headers::remove(std::string_view name) {
  return std::erase_if(fields_, [&](const Field& f) { return equals_ignore_case(f.first, name); });
}

// The first match wins; the view points into the stored value, so changing the fields can
// invalidate it.
std::optional<std::string_view> Headers::get(std::string_view name) const {
  for (const auto& [n, v] : fields_) {
    if (equals_ignore_case(n, name)) return std::string_view(v);
  }
  return std::nullopt;
}

std::vector<std::string_view> Headers::get_all(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [n, v] : fields_) {
    if (equals_ignore_case(n, name)) out.emplace_back(v);
  }
  return out;
}

}  // namespace corvane::net
