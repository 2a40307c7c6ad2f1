// The proxy's request road: the capability check, the route, forwarding to the gateway with one
// fresh-client retry, the streamed relay of the answer; and the self-probe with its model list.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/json.h"
#include "llm_proxy/llm_proxy_state.h"
#include "net/async_exchange.h"
#include "net/router.h"

namespace corvane::client {

// --- Forwarding --------------------------------------------------------------------------------
struct GatewayForward {
  const net::HttpClient& client;  // the proxy state's, which outlives every forward
  std::string upstream_url;
  std::string model_token;
  std::string device_assertion;
  std::shared_ptr<const std::string> body;
  std::string method;
  std::string request_id;
  const net::Headers* headers = nullptr;
};

struct GatewayReply {
  std::shared_ptr<net::AsyncExchange> exchange;
  net::ExchangeHead head;
};
struct FreshClientUnavailable {
  std::string error;
};
struct GatewayTimeout {};
using GatewayOutcome = std::variant<GatewayReply, FreshClientUnavailable, GatewayTimeout, Error>;

// Names compared without regard to case.
bool is_forward_excluded_header(std::string_view name);
bool is_hop_by_hop_header(std::string_view name);

net::HttpRequest build_gateway_request(const GatewayForward& forward);
bool is_gateway_connection_error(const Error& error);
// The error's text, cut after 1500 bytes (at a character boundary) with "..." appended.
std::string format_error_chain(const Error& error);

boost::asio::awaitable<GatewayOutcome> send_gateway_request(const GatewayForward& forward,
                                                            LlmProxyState& state);

// Writes the gateway's answer to the tool: its status and headers (hop-by-hop ones left out)
// with "x-request-id", then the body pieces as they arrive, each wait bounded by `idle_timeout`.
boost::asio::awaitable<void> relay_gateway_body(GatewayReply reply, std::chrono::milliseconds idle_timeout,
                                                std::string request_id, net::ResponseWriter& writer);

// --- Request handling --------------------------------------------------------------------------
std::optional<LlmProxyError> check_local_capability(LlmProxyState& state, const net::Headers& headers);
// True for a Host value that names this machine's loopback address: "127.0.0.1", "localhost"
// (any letter case) or "[::1]", with or without a port. Any other name may have been pointed at
// 127.0.0.1 by a web page that wants to talk to the proxy.
bool is_loopback_host(std::string_view host);
// What the proxy checks as soon as a request's head arrives, before its body is read: exactly one
// Host naming the loopback address (every path), then the capability (every path but "/health").
std::optional<LlmProxyError> check_request_head(LlmProxyState& state, const net::ServerRequest& head);
boost::asio::awaitable<void> handle_llm_proxy_request(std::shared_ptr<LlmProxyState> state,
                                                      const net::ServerRequest& request,
                                                      net::ResponseWriter& writer);
// "/health" for every method, everything else to the handler; the request head check first.
net::Router make_llm_proxy_router(std::shared_ptr<LlmProxyState> state);

// --- Probe -------------------------------------------------------------------------------------
struct ModelCatalogEntry {
  std::string id;
  std::optional<std::uint64_t> context_window;
  std::optional<std::uint64_t> max_output_tokens;
  std::optional<bool> supports_reasoning;
  std::optional<bool> supports_tools;
  std::optional<bool> supports_vision;
  friend bool operator==(const ModelCatalogEntry&, const ModelCatalogEntry&) = default;
};
std::optional<ModelCatalogEntry> parse_model_catalog_entry(const OrderedJson& element);
OrderedJson model_catalog_entry_to_json(const ModelCatalogEntry& entry);
// The models the running proxy lists for the account, or the user's text.
boost::asio::awaitable<Result<std::vector<ModelCatalogEntry>>> probe_llm_proxy_models(
    std::shared_ptr<LlmProxyState> state);

OrderedJson llm_proxy_status_to_json(const LlmProxyStatus& status);

}  // namespace corvane::client
