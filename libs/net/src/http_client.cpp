#include "net/http_client.h"

#include "curl_transfer.h"

namespace corvane::net {

namespace {

using detail::Clock;
using detail::MultiHandle;
using detail::Transfer;

// How often a transfer wakes to check the cancel flag and the reply/body bounds.
constexpr std::chrono::milliseconds kBoundsCheckInterval{50};

// Checks the caller's cancel flag and the phase bounds; false (with t.failure set) ends the transfer.
bool within_bounds(Transfer& t) {
  if (t.request.cancel != nullptr && t.request.cancel->load()) {
    t.failure = t.fail(NetErrorKind::cancelled, "cancelled");
    return false;
  }
  const auto now = Clock::now();
  if (!t.final_headers && t.options.response_timeout && now - t.started > *t.options.response_timeout) {
    t.failure = detail::reply_timed_out(t);
    return false;
  }
  if (t.final_headers && t.options.body_timeout && t.headers_at &&
      now - *t.headers_at > *t.options.body_timeout) {
    t.failure = detail::body_timed_out(t);
    return false;
  }
  return true;
}

// Runs the transfer on `multi`, waking at least every kBoundsCheckInterval to apply the caller's
// cancel flag and the phase bounds. Returns the transfer's result; CURLE_ABORTED_BY_CALLBACK when
// a bound or the flag ended it (t.failure says which). The connection stays in the multi handle's
// cache when libcurl could keep it open.
CURLcode perform(CURLM* multi, CURL* easy, Transfer& t) {
  if (multi == nullptr || curl_multi_add_handle(multi, easy) != CURLM_OK) return CURLE_OUT_OF_MEMORY;
  CURLcode result = CURLE_OK;
  int running = 1;
  while (running > 0) {
    if (curl_multi_perform(multi, &running) != CURLM_OK) {
      result = CURLE_RECV_ERROR;
      break;
    }
    if (running == 0) break;
    if (!within_bounds(t)) {
      result = CURLE_ABORTED_BY_CALLBACK;
      break;
    }
    curl_multi_poll(multi, nullptr, 0, static_cast<int>(kBoundsCheckInterval.count()), nullptr);
  }
  if (running == 0) {
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
      if (message->msg == CURLMSG_DONE && message->easy_handle == easy) result = message->data.result;
    }
  }
  curl_multi_remove_handle(multi, easy);
  return result;
}

}  // namespace

ConnectionPool::ConnectionPool(ConnectionPoolOptions options)
    : options_(options), state_(std::make_unique<State>()) {}

ConnectionPool::~ConnectionPool() = default;

HttpClient::HttpClient(ClientOptions options) : options_(std::move(options)) {}

Result<HttpResponse> HttpClient::send(const HttpRequest& request) const {
  return send_impl(request, nullptr);
}

Result<HttpResponse> HttpClient::send(const HttpRequest& request, const ResponseSink& sink) const {
  return send_impl(request, &sink);
}

Result<HttpResponse> HttpClient::send_impl(const HttpRequest& request, const ResponseSink* sink) const {
  auto setup = detail::prepare_transfer(options_, request, sink);
  if (!setup) return std::move(setup).error();
  CORVANE_TRY_STATUS(detail::configure_easy(*setup, nullptr));
  ConnectionPool* pool = options_.pool.get();
  ConnectionPool::State* state = pool != nullptr ? pool->state() : nullptr;
  detail::PooledHandles handles = detail::lease_handles(
      state, &ConnectionPool::State::idle,
      pool != nullptr ? pool->options().idle_lifetime : Milliseconds::zero(), setup->origin);
  const CURLcode code = perform(handles.multi.get(), setup->easy.get(), *setup->transfer);
  if (code == CURLE_OK && state != nullptr && handles.multi) {
    detail::give_back(*state, &ConnectionPool::State::idle, pool->options(), setup->origin,
                      detail::PooledHandles{std::move(handles.multi), nullptr, nullptr,
                                            detail::connection_after(*setup->transfer, handles.connection)});
  }
  return detail::finish_transfer(*setup, code);
}

}  // namespace corvane::net
