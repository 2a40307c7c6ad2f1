// The embedded web interface on the loopback HTTP server (libs/net): every GET is answered by
// serve_asset (asset_server.h); other methods get 405 with "Allow: GET", and a request with a body
// 413, both as soon as the head has come (the body is never read).
//
//   auto server = net::BackgroundHttpServer::start(options, web_assets::make_asset_router());
#pragma once

#include "net/router.h"

namespace corvane::client::web_assets {

net::Router make_asset_router();

// One request answered as the router does.
net::ServerResponse asset_http_response(const net::ServerRequest& request);
// The router's head check: the refusal of a method other than GET or of a request body.
std::optional<net::ServerResponse> check_asset_request_head(const net::ServerRequest& head);

}  // namespace corvane::client::web_assets
