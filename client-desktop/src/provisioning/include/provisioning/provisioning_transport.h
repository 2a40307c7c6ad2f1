// The transport of provisioning calls: one exchange with a bearer token and a bounded body read,
// and the two-attempt policy around it.
//
// A body read is bounded by size (4194304 bytes; a larger announced length is refused before
// reading), by idleness (5 s without a new piece) and in total (20 s). Failure texts begin with
// the caller's label: "{label} request failed: {e}", "{label} response exceeds 4194304 bytes",
// "{label} response body was idle for 5000ms", "{label} response exceeded total 20000ms
// deadline", "{label} response read failed: {e}", "{label} response is not valid UTF-8".
//
// A second attempt follows a sending failure, a retryable status (408, 421, 425, 429, 5xx) and a
// retryable body-read failure (idle, total, stream) of a 2xx or retryable answer, after the wait
// of provision_retry_delay. Dropping a call cancels the transfer; nothing is logged here.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "net/headers.h"
#include "net/http_client.h"

namespace corvane::client {

struct ProvisionReply {
  int status = 0;
  std::string body;
};

bool is_retryable_provision_status(int status);

// One attempt's outcome when an answer arrived.
struct ProvisionAnswer {
  int status = 0;
  net::Headers headers;
  Result<std::string> body = std::string();  // the body, or the read failure text
  bool body_retryable = false;               // for a failed read
};

// One exchange: method, URL, "Authorization: Bearer {token}", an optional JSON body, the request
// time-out. The answer (whatever its status, with the body read under the limits), or the
// sending failure "{label} request failed: {e}".
boost::asio::awaitable<Result<ProvisionAnswer>> provision_exchange(
    const net::HttpClient& client, std::string method, std::string url, std::string token,
    std::optional<std::string> json_body, std::string label, std::chrono::milliseconds timeout);

// The two-attempt policy around provision_exchange: the last attempt's status and body (any
// status), or a failure text. Both attempts send the same body.
boost::asio::awaitable<Result<ProvisionReply>> send_with_attempts(
    const net::HttpClient& client, std::string method, std::string url, std::string token,
    std::optional<std::string> json_body, std::string label, std::chrono::milliseconds timeout);

// A GET with the two-attempt policy: the last attempt's status and body (any status), or a
// failure text.
boost::asio::awaitable<Result<ProvisionReply>> send_provision_request(const net::HttpClient& client,
                                                                      std::string url, std::string token,
                                                                      std::string label,
                                                                      std::chrono::milliseconds timeout);

// Waits on the caller's executor without blocking a thread.
boost::asio::awaitable<void> provision_wait(std::chrono::milliseconds wait);

}  // namespace corvane::client
