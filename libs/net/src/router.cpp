/*
 * Finds the handler for a request by trying the registered routes in the order they were added,
 * and holds the optional hooks that can answer a request early. Paths and patterns are both cut
 * into segments and compared in step, and values captured from the path are written into the
 * request when a route fits. Plain handlers are wrapped as coroutines, so that matching deals with
 * one kind of handler. The hooks return an answer, or nothing when they have none to give.
 */
#include "net/router.h"

#include <optional>

#include <boost/asio/use_awaitable.hpp>

#include "net/status_text.h"

namespace corvane::net {

namespace {

// The segments of a path between its slashes (a leading slash opens none), one at a time.
class Segments {
 public:
  // Only one leading slash is dropped: "/" and "" both give a single empty segment, and "//a"
  // gives an empty one before "a".
  explicit Segments(std::string_view path) : rest_(path) {
    if (!rest_.empty() && rest_.front() == '/') rest_.remove_prefix(1);
  }
  // The next segment, or none after the last.
  std::optional<std::string_view> next() {
    // An empty rest_ cannot mark the end, since a trailing slash leaves a last empty segment:
    // "/a/" gives "a", then "", then none, and so does not match "/a".
    if (done_) return std::nullopt;
    const auto slash = rest_.find('/');
    const std::string_view segment = rest_.substr(0, slash);
    if (slash == std::string_view::npos) {
      done_ = true;
    } else {
      rest_.remove_prefix(slash + 1);
    }
    return segment;
  }

 private:
  std::string_view rest_;
  bool done_ = false;
};

// The name needs at least one character, so "{}" is compared as literal text.
bool is_param(std::string_view segment) {
  return segment.size() > 2 && segment.front() == '{' && segment.back() == '}';
}

}  // namespace

// A missing name reads as an empty view. The view points into params and must not outlive that
// entry.
std::string_view ServerRequest::param(std::string_view name) const {
  const auto it = params.find(name);
  return it == params.end() ? std::string_view() : std::string_view(it->second);
}

ServerResponse ServerResponse::text(int status, std::string body) {
  return ServerResponse{status, Headers{{"Content-Type", "text/plain; charset=utf-8"}}, std::move(body),
                        nullptr};
}

ServerResponse ServerResponse::json(int status, std::string body) {
  return ServerResponse{status, Headers{{"Content-Type", "application/json"}}, std::move(body), nullptr};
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

// Literal segments are compared undecoded. Only captured values are decoded, after the split, so
// an encoded slash cannot add a segment.
std::optional<PathParams> match_path_pattern(std::string_view pattern, std::string_view path) {
  // Compared segment by segment as they are found: a request is matched against every route, and
  // most routes differ from it in their first segment.
  Segments want(pattern);
  Segments have(path);
  PathParams params;
  for (;;) {
    const auto wanted = want.next();
    const auto had = have.next();
    if (!wanted || !had) {
      if (wanted || had) return std::nullopt;  // not as many segments
      return params;
    }
    if (is_param(*wanted)) {
      if (had->empty()) return std::nullopt;
      auto decoded = percent_decode(*had);
      if (!decoded) return std::nullopt;
      // Strips the braces: "{id}" has 4 characters, so substr(1, 2) gives "id". A name repeated in
      // the pattern keeps its last value.
      params[std::string(wanted->substr(1, wanted->size() - 2))] = std::move(*decoded);
    } else if (*wanted != *had) {
      return std::nullopt;
    }
  }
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

// A hook that is set decides for each fault, even when it returns nothing; the 413 is used only
// without one.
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

// The request's method is not looked at, and params change only on a match. The pointer refers to
// an entry of upgrades_, so it must not outlive the router.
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
    // A wrong method does not end the search: with GET /a and then POST /a, a POST passes the
    // first and takes the second, while DELETE ends in 405.
    if (route.method != "*" && route.method != request.method) continue;
    request.params = std::move(*params);
    return Match{&route.handler, 0};
  }
  // A fallback takes unmatched requests of both kinds, so 404 and 405 arise only without one.
  if (fallback_) return Match{&fallback_, 0};
  return Match{nullptr, path_matched ? 405 : 404};
}

}  // namespace corvane::net
