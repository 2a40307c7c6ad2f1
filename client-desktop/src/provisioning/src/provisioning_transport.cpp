/*
 * Runs a provisioning request through the blocking HTTP client on a pool thread while a coroutine
 * follows its progress, with at most two attempts per call. The transfer's callbacks record
 * status, headers, body and outcome in a shared Exchange under its mutex and ring a one-slot
 * channel; the coroutine wakes, reads that state and ends or waits again. A failure before the
 * headers is an outer Error, while a later one sits in the answer's body with a flag saying
 * whether asking again makes sense.
 */
#include "provisioning/provisioning_transport.h"

#include <atomic>
#include <memory>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/blocking.h"
#include "base/utf8.h"
#include "provisioning/provisioning_helpers.h"

namespace corvane::client {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using Bell = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// What the transfer thread has seen so far, shared with the reading task.
struct Exchange {
  // Guards the fields below once the transfer is posted, except cancel, which is atomic because
  // the HTTP client gets a plain pointer to it.
  std::mutex mutex;
  bool answered = false;
  int status = 0;
  net::Headers headers;
  std::string body;
  bool over_limit = false;
  bool finished = false;
  std::optional<Error> failure;
  std::shared_ptr<Bell> bell;
  std::atomic<bool> cancel{false};

  // Call with the mutex held, since CancelOnExit moves the bell away under it. A full channel
  // drops the ring, which loses nothing: one waiting ring already wakes the reader, and the news
  // itself is in the fields.
  void ring() {
    if (bell) bell->try_send(boost::system::error_code());
  }
};

// Cancels the transfer when the reading task ends or is dropped, and takes the bell away from the
// transfer thread: the bell belongs to the task's executor, which may be gone when the transfer
// ends.
struct CancelOnExit {
  std::shared_ptr<Exchange> exchange;
  ~CancelOnExit() {
    exchange->cancel.store(true);
    // Declared outside the locked block so that, if this is the last reference, the channel is
    // destroyed after the mutex is released.
    std::shared_ptr<Bell> bell;
    {
      std::lock_guard lock(exchange->mutex);
      bell = std::move(exchange->bell);
    }
  }
};

std::optional<std::uint64_t> announced_length(const net::Headers& headers) {
  auto value = headers.get("Content-Length");
  // Nineteen digits at most keep the sum below from overflowing 64 bits. An absent or odd length
  // counts as unknown, and the size is then checked as data arrives.
  if (!value || value->empty() || value->size() > 19) return std::nullopt;
  std::uint64_t length = 0;
  for (char c : *value) {
    if (c < '0' || c > '9') return std::nullopt;
    length = length * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return length;
}

bool header_value_carriable(std::string_view value) {
  for (char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    // Tab passes, as do bytes from 0x80 up; CR and LF are refused because they would end the
    // header line.
    if ((byte < 0x20 && byte != '\t') || byte == 0x7f) return false;
  }
  return true;
}

std::string exceeds_text(std::string_view label, std::size_t limit) {
  return std::string(label) + " response exceeds " + std::to_string(limit) + " bytes";
}

// Waits for the bell until `deadline`.
asio::awaitable<void> wait_bell(Bell& bell, Clock::time_point deadline) {
  using namespace asio::experimental::awaitable_operators;
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, deadline);
  // Whichever finishes first cancels the other. The result is dropped, so the caller must look at
  // the shared state and the clock again.
  co_await (bell.async_receive(asio::as_tuple(asio::use_awaitable)) ||
            timer.async_wait(asio::as_tuple(asio::use_awaitable)));
}

}  // namespace

bool is_retryable_provision_status(int status) {
  return status == 408 || status == 421 || status == 425 || status == 429 || (status >= 500 && status <= 599);
}

asio::awaitable<void> provision_wait(std::chrono::milliseconds wait) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, wait);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<Result<ProvisionAnswer>> provision_exchange(const net::HttpClient& client, std::string method,
                                                            std::string url, std::string token,
                                                            std::optional<std::string> json_body,
                                                            std::string label,
                                                            std::chrono::milliseconds timeout) {
  const ProvisioningTimings timings = provisioning_timings();
  const std::size_t limit = timings.body_limit;
  // Checked before anything is posted, so a refused token starts no transfer.
  if (!header_value_carriable(token)) {
    co_return Error(label + " request failed: the access token cannot be sent in a header");
  }
  auto executor = co_await asio::this_coro::executor;
  auto exchange = std::make_shared<Exchange>();
  auto bell = std::make_shared<Bell>(executor, 1);
  exchange->bell = bell;
  // Declared after the bell and the exchange, so it is destroyed before them, on each co_return
  // and also when the suspended coroutine is dropped.
  CancelOnExit cancel_on_exit{exchange};

  net::HttpRequest request;
  request.method = method;
  request.url = url;
  request.headers.add("Authorization", "Bearer " + token);
  if (json_body) {
    request.headers.add("Content-Type", "application/json");
    request.body = std::move(*json_body);
  }
  // The pointer stays valid because the posted job holds its own reference to the exchange.
  request.cancel = &exchange->cancel;
  net::ClientOptions options = client.options();
  options.timeout = timeout;

  // The job may outlive this coroutine, so it captures copies and shared ownership and nothing
  // from the coroutine's frame.
  asio::post(blocking_pool(), [exchange, request = std::move(request), options, limit]() mutable {
    net::ResponseSink sink;
    sink.on_headers = [exchange, limit](int status, const net::Headers& headers) -> Status {
      std::lock_guard lock(exchange->mutex);
      exchange->answered = true;
      exchange->status = status;
      exchange->headers = headers;
      // An announced length over the limit settles the matter before a body byte is read.
      if (auto length = announced_length(headers); length && *length > limit) exchange->over_limit = true;
      exchange->ring();
      if (exchange->over_limit) return Error("response body over the limit");
      return {};
    };
    sink.on_data = [exchange, limit](std::string_view data) -> Status {
      std::lock_guard lock(exchange->mutex);
      if (data.empty()) return {};
      // Tested before appending, so the stored body never passes the limit; a body of exactly the
      // limit is accepted.
      if (exchange->body.size() + data.size() > limit) {
        exchange->over_limit = true;
        exchange->ring();
        return Error("response body over the limit");
      }
      exchange->body.append(data);
      exchange->ring();
      return {};
    };
    Result<net::HttpResponse> outcome = Error("not sent");
    try {
      // An exception leaving the job would skip setting finished, and the reader relies on that
      // flag to learn that the transfer is over.
      outcome = net::HttpClient(options).send(request, sink);
    } catch (const std::exception& e) {
      outcome = Error(e.what());
    }
    request.cancel = nullptr;
    std::lock_guard lock(exchange->mutex);
    exchange->finished = true;
    if (!outcome) exchange->failure = outcome.error();
    exchange->ring();
  });

  // Until the answer's status and headers (bounded by the request time-out of the transfer).
  for (;;) {
    {
      std::lock_guard lock(exchange->mutex);
      // Tested before finished: a transfer that got its headers and then broke is reported below
      // as a body failure, with its status kept.
      if (exchange->answered) break;
      if (exchange->finished) {
        co_return Error(label + " request failed: " +
                        (exchange->failure ? exchange->failure->message() : std::string("no answer")));
      }
    }
    // A ring sent between the unlock and this receive waits in the channel's slot, so it is not
    // missed.
    co_await bell->async_receive(asio::as_tuple(asio::use_awaitable));
  }

  ProvisionAnswer answer;
  {
    std::lock_guard lock(exchange->mutex);
    answer.status = exchange->status;
    answer.headers = exchange->headers;
  }
  // Both body clocks start here, so the time spent waiting for the headers does not count against
  // them.
  const auto total_deadline = Clock::now() + timings.body_total;
  // Capped at the total deadline, so waiting for this one alone covers both.
  auto idle_deadline = std::min(Clock::now() + timings.body_idle, total_deadline);
  std::size_t seen = 0;
  const std::string idle_text =
      label + " response body was idle for " + std::to_string(timings.body_idle.count()) + "ms";
  const std::string total_text =
      label + " response exceeded total " + std::to_string(timings.body_total.count()) + "ms deadline";
  auto fail = [&](std::string text, bool retryable) {
    answer.body = Error(std::move(text));
    answer.body_retryable = retryable;
  };
  for (;;) {
    bool done = false;
    {
      std::lock_guard lock(exchange->mutex);
      // Comes before the failure test because the sink's refusal can also end the transfer with an
      // error, which would then be reported as retryable.
      if (exchange->over_limit) {
        fail(exceeds_text(label, limit), false);
        break;
      }
      // The body only grows while the transfer runs, so a changed size means progress and renews
      // the idle deadline.
      if (exchange->body.size() != seen) {
        seen = exchange->body.size();
        idle_deadline = std::min(Clock::now() + timings.body_idle, total_deadline);
      }
      if (exchange->finished) {
        if (exchange->failure) {
          fail(label + " response read failed: " + exchange->failure->message(), true);
          break;
        }
        // The transfer thread has written its last data once finished is set, so the body can be
        // moved out.
        answer.body = std::move(exchange->body);
        done = true;
      }
    }
    if (done) break;
    const auto now = Clock::now();
    // Total goes before idle: near the end both deadlines are the same instant, and the total text
    // is the one to report.
    if (now >= total_deadline) {
      fail(total_text, true);
      break;
    }
    if (now >= idle_deadline) {
      fail(idle_text, true);
      break;
    }
    co_await wait_bell(*bell, idle_deadline);
  }
  // Checked on the whole body, since a character may be split between two chunks.
  if (answer.body && !is_valid_utf8(*answer.body)) {
    fail(label + " response is not valid UTF-8", false);
  }
  co_return answer;
}

asio::awaitable<Result<ProvisionReply>> send_with_attempts(const net::HttpClient& client, std::string method,
                                                           std::string url, std::string token,
                                                           std::optional<std::string> json_body,
                                                           std::string label,
                                                           std::chrono::milliseconds timeout) {
  constexpr int kAttempts = 2;
  for (int attempt = 0;; ++attempt) {
    const bool last = attempt + 1 >= kAttempts;
    // Drawn without headers for the case where no answer comes; replaced below once Retry-After
    // can be read.
    auto wait = provision_retry_delay(nullptr);
    // The arguments are copied, not moved, so that the second attempt sends the same body.
    auto answer = co_await provision_exchange(client, method, url, token, json_body, label, timeout);
    if (!answer) {
      if (last) co_return answer.error();
      co_await provision_wait(wait);
      continue;
    }
    wait = provision_retry_delay(&answer->headers);
    const int status = answer->status;
    const bool success = status >= 200 && status <= 299;
    if (!answer->body) {
      // A broken body is asked for again only if its status was a success or retryable: a stalled
      // 200 is, a stalled 404 is not.
      if (!last && answer->body_retryable && (success || is_retryable_provision_status(status))) {
        co_await provision_wait(wait);
        continue;
      }
      co_return answer->body.error();
    }
    if (!last && is_retryable_provision_status(status)) {
      co_await provision_wait(wait);
      continue;
    }
    // A refusal with a readable body also ends here, for example a second 503, so callers must
    // check the status themselves.
    co_return ProvisionReply{status, std::move(*answer->body)};
  }
}

asio::awaitable<Result<ProvisionReply>> send_provision_request(const net::HttpClient& client, std::string url,
                                                               std::string token, std::string label,
                                                               std::chrono::milliseconds timeout) {
  // The client is passed on by reference and must live until the returned awaitable has finished.
  return send_with_attempts(client, "GET", std::move(url), std::move(token), std::nullopt, std::move(label),
                            timeout);
}

}  // namespace corvane::client
