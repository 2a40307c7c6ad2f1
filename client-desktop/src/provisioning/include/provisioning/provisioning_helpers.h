// Pieces shared by every call of the provisioning API: the process-wide HTTP client, the wait
// before a retried request, the short message made from a refused reply, and the enrolment
// request body. Also the durations and limits of the transport, which tests may shorten.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "net/headers.h"
#include "net/http_client.h"

namespace corvane::client {

// Limits and durations of provisioning calls. Tests shorten them with
// ScopedProvisioningTimings; everything else reads provisioning_timings().
struct ProvisioningTimings {
  std::size_t body_limit = 4194304;
  std::chrono::milliseconds body_idle{5000};
  std::chrono::milliseconds body_total{20000};
  // The base wait before a second attempt is retry_base plus a spread below retry_spread.
  std::chrono::milliseconds retry_base{350};
  std::uint32_t retry_spread = 251;
  std::chrono::milliseconds retry_cap{3000};
  // Replaces every route's own request time-out when set.
  std::optional<std::chrono::milliseconds> request_timeout;
};

ProvisioningTimings provisioning_timings();

class ScopedProvisioningTimings {
 public:
  explicit ScopedProvisioningTimings(ProvisioningTimings timings);
  ~ScopedProvisioningTimings();
  ScopedProvisioningTimings(const ScopedProvisioningTimings&) = delete;
  ScopedProvisioningTimings& operator=(const ScopedProvisioningTimings&) = delete;

 private:
  std::optional<ProvisioningTimings> previous_;
};

// The process-wide client of the provisioning API, built once on first use: connect time-out
// 8 s, redirects not followed, no proxy from the environment. Each request sets its own time-out.
// A build failure is kept as "http client: {cause}" and returned on every call.
Result<std::shared_ptr<const net::HttpClient>> provisioning_client();

// The wait before the next attempt: the base (350 ms plus a spread of 0 to 250 ms), raised to the
// reply's Retry-After (whole seconds, or an RFC 2822 date) when that asks for longer, never more
// than 3000 ms. A value with bytes other than tab and visible ASCII is ignored.
std::chrono::milliseconds provision_retry_delay(const net::Headers* reply_headers);

// Milliseconds asked by a Retry-After value, or nothing when it cannot be read. Exposed for tests.
std::optional<std::chrono::milliseconds> parse_retry_after(std::string_view value);

// "{code} {reason}" followed by " {server message}" when the body is JSON with a string at
// "/error/message", "/message" or "/error" (the first found). Control and white-space characters
// become blanks, at most 300 characters are kept; a text that holds a secret's value (by the
// rules of base/redaction.h, a bare token among them) is never shown.
std::string extract_server_error_message(int status, std::string_view body);

// {"device_name","machine_id","platform","request_id"} with a fresh random UUID v4.
OrderedJson build_enroll_request(std::string_view device_name, std::string_view machine_id,
                                 std::string_view platform);

// The base URL without its trailing "/" characters, followed by `route`.
std::string provisioning_url(std::string_view base_url, std::string_view route);

}  // namespace corvane::client
