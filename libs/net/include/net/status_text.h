// HTTP status codes as people read them: "404 Not Found", "599 <unknown status code>".
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace corvane::net {

// The reason phrase registered for the status code, or nothing for an unregistered code.
std::optional<std::string_view> reason_phrase(int status) noexcept;

// The status number, one blank and its reason phrase; "<unknown status code>" stands in for the
// phrase of an unregistered code.
std::string status_text(int status);

}  // namespace corvane::net
