// The origin rules of platform/window_host.h, shared by both systems.
#include <cctype>

#include "platform/window_host.h"

namespace corvane::platform {
namespace {

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

// The length of the "scheme://authority" part of an address (up to the first "/", "?" or "#"
// after "://"), or 0 when the address has no "://".
std::size_t origin_length(std::string_view uri) {
  auto separator = uri.find("://");
  if (separator == std::string_view::npos) return 0;
  auto end = uri.find_first_of("/?#", separator + 3);
  return end == std::string_view::npos ? uri.size() : end;
}

}  // namespace

std::string_view interface_origin() {
#ifdef _WIN32
  // WebView2 serves a virtual host under the http scheme; ".localhost" names make it a secure
  // context, so the interface's Web Crypto works.
  return "http://corvane.localhost";
#else
  return "corvane://localhost";
#endif
}

bool is_same_origin(std::string_view uri, std::string_view origin) {
  std::size_t length = origin_length(uri);
  if (length == 0 || origin_length(origin) != origin.size()) return false;
  std::string_view own = uri.substr(0, length);
  // The authority must not carry a user part ("http://corvane.localhost@elsewhere/").
  if (own.find('@') != std::string_view::npos) return false;
  return equal_ignoring_case(own, origin);
}

std::optional<std::string> origin_request_path(std::string_view uri, std::string_view origin) {
  if (!is_same_origin(uri, origin)) return std::nullopt;
  std::string path(uri.substr(origin_length(uri)));
  if (auto hash = path.find('#'); hash != std::string::npos) path.resize(hash);
  if (path.empty() || path.front() != '/') path.insert(path.begin(), '/');
  return path;
}

}  // namespace corvane::platform
