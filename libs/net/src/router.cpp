#include "net/router.h"

#include <boost/asio/use_awaitable.hpp>

#include "net/status_text.h"

namespace corvane::net {

namespace {

std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> out;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (true) {
    const auto slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

bool is_param(std::string_view segment) {
  return segment.size() > 2 && segment.front() == '{' && segment.back() == '}';
}

}  // namespace

std::string_view ServerRequest::param(std::string_view name) const {
  const auto it = params.find(name);
  return it == params.end() ? std::string_view() : std::string_view(it->second);
}

ServerResponse ServerResponse::text(int status, std::string body) {
  return ServerResponse{status, Headers{{"Content-Type", "text/plain; charset=utf-8"}}, std::move(body)};
}

ServerResponse ServerResponse::json(int status, std::string body) {
  return ServerResponse{status, Headers{{"Content-Type", "application/json"}}, std::move(body)};
}

Router& Router::add(std::string method, std::string pattern, Handler handler) {
  return add_async(std::move(method), std::move(pattern),
                   [handler = std::move(handler)](const ServerRequest& request,
                                                  ResponseWriter& writer) -> asio::awaitable<void> {
                     // A named value, not a temporary, in the co_await expression (GCC 12 may destroy
                     // such temporaries twice).
                     ServerResponse response = handler(request);
                     const Status sent = co_await writer.send(std::move(response));
                     (void)sent;  // a failed write has already closed the connection
                   });
}

std::optional<PathParams> match_path_pattern(std::string_view pattern, std::string_view path) {
  const auto want = split_path(pattern);
  const auto have = split_path(path);
  if (want.size() != have.size()) return std::nullopt;
  PathParams params;
  for (std::size_t i = 0; i < want.size(); ++i) {
    if (is_param(want[i])) {
      if (have[i].empty()) return std::nullopt;
      auto decoded = percent_decode(have[i]);
      if (!decoded) return std::nullopt;
      params[std::string(want[i].substr(1, want[i].size() - 2))] = std::move(*decoded);
    } else if (want[i] != have[i]) {
      return std::nullopt;
    }
  }
  return params;
}

Router& Router::add_async(std::string method, std::string pattern, AsyncHandler handler) {
  routes_.push_back(Route{std::move(method), std::move(pattern), std::move(handler)});
  return *this;
}

Router& Router::set_fallback(AsyncHandler handler) {
  fallback_ = std::move(handler);
  return *this;
}

Router& Router::set_head_check(HeadCheck check) {
  head_check_ = std::move(check);
  return *this;
}

std::optional<ServerResponse> Router::check_head(const ServerRequest& head) const {
  if (!head_check_) return std::nullopt;
  return head_check_(head);
}

Router& Router::set_body_refusal(BodyRefusal refusal) {
  body_refusal_ = std::move(refusal);
  return *this;
}

std::optional<ServerResponse> Router::refuse_body(const ServerRequest& head, BodyFault fault,
                                                  const std::string& detail) const {
  if (body_refusal_) return body_refusal_(head, fault, detail);
  if (fault == BodyFault::too_large) return ServerResponse::text(413, status_text(413));
  return std::nullopt;
}

Router& Router::add_upgrade(std::string pattern, UpgradeHandler handler) {
  upgrades_.push_back(UpgradeRoute{std::move(pattern), std::move(handler)});
  return *this;
}

const UpgradeHandler* Router::match_upgrade(ServerRequest& request) const {
  for (const auto& route : upgrades_) {
    if (auto params = match_path_pattern(route.pattern, request.path)) {
      request.params = std::move(*params);
      return &route.handler;
    }
  }
  return nullptr;
}

Router::Match Router::match(ServerRequest& request) const {
  bool path_matched = false;
  for (const auto& route : routes_) {
    auto params = match_path_pattern(route.pattern, request.path);
    if (!params) continue;
    path_matched = true;
    if (route.method != "*" && route.method != request.method) continue;
    request.params = std::move(*params);
    return Match{&route.handler, 0};
  }
  if (fallback_) return Match{&fallback_, 0};
  return Match{nullptr, path_matched ? 405 : 404};
}

}  // namespace corvane::net
