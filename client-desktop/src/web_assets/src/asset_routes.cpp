/*
 * Adapts serve_asset to the HTTP server. The router sets no routes, only a fallback that sends
 * asset_http_response and a head check that can refuse a request first. Both apply the same method
 * rule through method_not_allowed, so a direct call of asset_http_response refuses other methods
 * too.
 */
#include "web_assets/asset_routes.h"

#include "web_assets/asset_server.h"

namespace corvane::client::web_assets {

namespace {

net::ServerResponse method_not_allowed() {
  net::ServerResponse refused = net::ServerResponse::text(405, "Method Not Allowed");
  refused.headers.set("Allow", "GET");
  return refused;
}

}  // namespace

// The method is tested first, so a POST with a body gets 405, not 413; nullopt lets the request go
// on.
std::optional<net::ServerResponse> check_asset_request_head(const net::ServerRequest& head) {
  if (head.method != "GET") return method_not_allowed();
  if (head.body_follows) return net::ServerResponse::text(413, "Request bodies are not accepted");
  return std::nullopt;
}

net::ServerResponse asset_http_response(const net::ServerRequest& request) {
  if (request.method != "GET") return method_not_allowed();
  AssetResponse asset = serve_asset(request.target);
  net::ServerResponse response;
  response.status = asset.status;
  response.headers.set("Content-Type", asset.content_type);
  for (auto& [name, value] : asset.headers) response.headers.add(std::move(name), std::move(value));
  // A file of the table is sent from its kept expansion.
  response.body = std::move(asset.body);
  response.shared_body = std::move(asset.shared_body);
  return response;
}

net::Router make_asset_router() {
  net::Router router;
  router.set_fallback(
      [](const net::ServerRequest& request, net::ResponseWriter& writer) -> net::asio::awaitable<void> {
        co_await writer.send(asset_http_response(request));
      });
  router.set_head_check(check_asset_request_head);
  return router;
}

}  // namespace corvane::client::web_assets
