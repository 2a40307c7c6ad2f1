// HTTP header fields: an ordered list of (name, value) pairs with case-insensitive lookup.
// Names keep the spelling they were added with; repeated names are kept as separate fields.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::net {

class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  Headers() = default;
  Headers(std::initializer_list<Field> fields) : fields_(fields) {}

  // Appends a field, keeping earlier fields of the same name.
  void add(std::string name, std::string value);
  // Appends `more` to the last field's value (a folded line continues it); a no-op without fields.
  void extend_last(std::string_view more);
  // Replaces every field of that name by one field (appended when absent).
  void set(std::string name, std::string value);
  // Removes every field of that name; returns how many were removed.
  std::size_t remove(std::string_view name);

  // The first field's value of that name.
  std::optional<std::string_view> get(std::string_view name) const;
  std::vector<std::string_view> get_all(std::string_view name) const;
  bool contains(std::string_view name) const { return get(name).has_value(); }

  const std::vector<Field>& fields() const noexcept { return fields_; }
  auto begin() const noexcept { return fields_.begin(); }
  auto end() const noexcept { return fields_.end(); }
  std::size_t size() const noexcept { return fields_.size(); }
  bool empty() const noexcept { return fields_.empty(); }
  void clear() noexcept { fields_.clear(); }

  friend bool operator==(const Headers&, const Headers&) = default;

 private:
  std::vector<Field> fields_;
};

// ASCII case-insensitive comparison, as header names compare.
bool equals_ignore_case(std::string_view a, std::string_view b) noexcept;

// A header name is an RFC 9110 token.
bool is_valid_header_name(std::string_view name) noexcept;
// A header value holds no control characters other than horizontal tab (so no CR, LF or NUL).
bool is_valid_header_value(std::string_view value) noexcept;

}  // namespace corvane::net
