/*
 * Answers the two listing commands with JSON: one shared coroutine gets the access token, reads
 * the API base URL from the settings, runs the fetch it is handed and converts the entries, ending
 * at the first error.
 */
#include "app/app_settings.h"
#include "provisioning/current_access_token.h"
#include "provisioning/provisioning_commands.h"
#include "provisioning/provisioning_routes.h"

namespace corvane::client {
namespace {

using Fetch = boost::asio::awaitable<Result<std::vector<ZitiServiceEntry>>> (*)(std::string, std::string);

boost::asio::awaitable<Result<OrderedJson>> list_with(AppState& state, Fetch fetch) {
  auto token = co_await current_access_token(state);
  if (!token) co_return token.error();
  auto settings = read_app_settings(state.settings);
  if (!settings) co_return settings.error();
  auto entries = co_await fetch(settings->provision_api_url, std::move(*token));
  if (!entries) co_return entries.error();
  co_return ziti_service_entries_to_json(*entries);
}

}  // namespace

// A plain function that hands on the awaitable of list_with; `state` is held by reference and must
// outlive it.
boost::asio::awaitable<Result<OrderedJson>> ziti_list_services(AppState& state) {
  return list_with(state, &fetch_app_catalog);
}

boost::asio::awaitable<Result<OrderedJson>> ziti_list_intercept_services(AppState& state) {
  return list_with(state, &fetch_ziti_services);
}

}  // namespace corvane::client
