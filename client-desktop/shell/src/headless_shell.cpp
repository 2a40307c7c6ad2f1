/*
 * Runs the application without windows: the interface is served over HTTP and pages talk to the
 * application core over a WebSocket. Page messages and page-load events are posted to main_io_,
 * which runs on the thread that called run(); replies return through the session on its
 * connection's executor. Window calls only change records in a map. The server comes up before
 * setup, and live sessions are closed before it goes.
 */
#include "shell/headless_shell.h"

#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "base/hex.h"
#include "base/json.h"
#include "base/random.h"
#include "files/private_file.h"
#include "net/http_server.h"
#include "net/percent_encoding.h"
#include "platform/os_error.h"
#include "platform/retry.h"
#include "shell/app_core.h"

namespace corvane::shell {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;

constexpr std::size_t kBridgeTokenBytes = 32;
// How long a page of a replaced client may take for its handshake and for closing.
constexpr std::chrono::seconds kTurnAwayLimit{5};
// Its messages are never read; one larger than this ends the connection while it closes.
constexpr std::size_t kTurnAwayMessageBytes = 4096;

// Test drivers read the endpoint file while a new client replaces it (a restart). On Windows a
// file cannot be replaced while another process has it open (access denied or a sharing
// violation); a reader holds it for a moment only.
const platform::RetrySchedule& endpoint_publication_retries() {
  using std::chrono::milliseconds;
  static const platform::RetrySchedule schedule{
      {milliseconds(10), milliseconds(20), milliseconds(40), milliseconds(80), milliseconds(160)},
      {platform::os_error::kAccessDenied, platform::os_error::kSharingViolation,
       platform::os_error::kLockViolation}};
  return schedule;
}

class HeadlessApp;

// One page's bridge connection. Reads run on the connection's executor; replies and events may
// be queued from any thread and are written one at a time in order.
class BridgeSession : public std::enable_shared_from_this<BridgeSession> {
 public:
  BridgeSession(HeadlessApp& app, beast::tcp_stream stream) : app_(app), ws_(std::move(stream)) {}

  asio::any_io_executor executor() { return ws_.get_executor(); }
  // Completes the WebSocket handshake, then reads the page's messages until it leaves.
  asio::awaitable<void> run(http::request<http::string_body> request);
  // Answers the upgrade request with 403 and closes the connection.
  asio::awaitable<void> refuse(unsigned version);
  // Completes the handshake and closes at once with kBridgeClientReplacedCloseCode; the session is
  // never registered and reads nothing but the peer's closing frame.
  asio::awaitable<void> turn_away(http::request<http::string_body> request);

  // The queue is touched only on the connection's executor, so it has no lock. On an open session
  // a first message makes the size 1 and starts a writer; a second makes it 2 and is left to that
  // writer.
  void send(std::string message) {
    asio::post(ws_.get_executor(), [self = shared_from_this(), message = std::move(message)]() mutable {
      self->queue_.push_back(std::move(message));
      if (self->queue_.size() == 1 && self->open_) {
        asio::co_spawn(self->ws_.get_executor(), self->write_queue(), asio::detached);
      }
    });
  }

  // Closing the socket makes a pending read or write fail, which ends run() and write_queue(). The
  // peer gets no closing frame.
  void close() {
    asio::post(ws_.get_executor(), [self = shared_from_this()] {
      self->open_ = false;
      beast::get_lowest_layer(self->ws_).close();
    });
  }

 private:
  // A WebSocket stream takes one write at a time, so only one of these may run. The message stays
  // at the front until it is written: the buffer points into it, and a non-empty queue tells
  // send() that a writer exists.
  asio::awaitable<void> write_queue() {
    auto self = shared_from_this();
    while (!queue_.empty() && open_) {
      ws_.text(true);
      auto [ec, n] =
          co_await ws_.async_write(asio::buffer(queue_.front()), asio::as_tuple(asio::use_awaitable));
      (void)n;
      // Nothing can be delivered after a failed write, so the rest is dropped; run() leaves its
      // loop once its pending read returns.
      if (ec) {
        open_ = false;
        queue_.clear();
        co_return;
      }
      queue_.pop_front();
    }
  }

  HeadlessApp& app_;
  websocket::stream<beast::tcp_stream> ws_;
  std::deque<std::string> queue_;
  // True from the handshake until the read loop ends, a write fails or close() runs. Refused and
  // turned-away sessions never set it.
  bool open_ = false;
};

// Each mutex guards one thing, the session list or the window records. Neither is held while a
// session is called or a task is posted.
class HeadlessApp final : public AppCore {
 public:
  HeadlessApp(AppBuilder builder, AppContext context, std::vector<std::string> args, HeadlessOptions options)
      : AppCore(std::move(builder), std::move(context), std::move(args)),
        options_(std::move(options)),
        token_(random_hex(kBridgeTokenBytes)),
        work_(asio::make_work_guard(main_io_)) {
    // `this->` is needed: the parameter `context` hides the inherited function and has already
    // been moved from. If a label is listed twice, emplace keeps the first.
    for (const auto& window : this->context().windows) {
      windows_.emplace(window.label, WindowState{window.visible, false, window.visible});
    }
  }

  Result<int> run() { return ended(run_to_end()); }

 private:
  Result<int> run_to_end() {
    auto built = build();
    if (!built) return std::move(built).error();
    // Without an error, build() gives either an exit code, which ends the run here even if it is
    // 0, or an empty optional.
    if (*built) {
      finish();
      return **built;
    }
    // Setup can count on the page address being known. Tasks posted by early pages wait, as
    // main_io_ does not run until setup is over.
    if (Status started = start_server(); !started) {
      finish();
      return Error("error while running application: " + started.error().message());
    }
    if (Status setup = run_setup(); !setup) {
      stop_server();
      finish();
      return std::move(setup).error();
    }
    // An exit requested during setup skips the loop, and tasks still queued are not run. Otherwise
    // the work guard keeps the loop going until exit() stops it.
    if (!exit_requested()) main_io_.run();
    stop_server();
    finish();
    return exit_requested().value_or(0);
  }

 public:
  // --- App ---------------------------------------------------------------------------------

  Status show_window(std::string_view label) override {
    return change(label, [](WindowState& w) { w.visible = true; });
  }
  // Showing does not restore the focus dropped here: after hide and show a window is visible but
  // unfocused until focus_window().
  Status hide_window(std::string_view label) override {
    return change(label, [](WindowState& w) {
      w.visible = false;
      w.focused = false;
    });
  }
  Status minimize_window(std::string_view label) override {
    return change(label, [](WindowState& w) {
      w.minimized = true;
      w.focused = false;
    });
  }
  Status unminimize_window(std::string_view label) override {
    return change(label, [](WindowState& w) { w.minimized = false; });
  }
  Status focus_window(std::string_view label) override {
    return change(label, [](WindowState& w) { w.focused = w.visible; });
  }
  Result<WindowState> window_state(std::string_view label) override {
    std::lock_guard lock(windows_mutex_);
    auto it = windows_.find(std::string(label));
    if (it == windows_.end()) return Error("window `" + std::string(label) + "` not found");
    return it->second;
  }

  Status create_tray(TrayConfig) override { return Error("the headless shell has no notification area"); }

  // The code is recorded before the loop stops: run_to_end() reads it as soon as the loop returns
  // and would otherwise find none and return 0.
  void exit(int code) override {
    record_exit_request(code);
    main_io_.stop();
  }

  void post(std::function<void()> task) override { asio::post(main_io_, std::move(task)); }

  // --- bridge ---------------------------------------------------------------------------------

  const std::string& token() const { return token_; }
  const std::string& origin() const { return origin_; }

  // A connected bridge counts as the finished page load. Expired entries are removed here, so the
  // list does not grow with each reconnect.
  void session_opened(const std::shared_ptr<BridgeSession>& session) {
    {
      std::lock_guard lock(sessions_mutex_);
      std::erase_if(sessions_, [](const auto& weak) { return weak.expired(); });
      sessions_.push_back(session);
    }
    post([this] {
      page_loaded(PageLoadEvent{std::string(kMainWindow), PageLoadStage::Finished, origin_ + "/"});
    });
  }

  // The reply callback holds the session weakly: a reply that comes after the page has left is
  // dropped, and a slow command does not keep the session of a dead connection alive.
  void message_received(std::string text, std::weak_ptr<BridgeSession> session) {
    post([this, text = std::move(text), session] {
      message_from_page(kMainWindow, text, [session](std::string reply) {
        if (auto live = session.lock()) live->send(std::move(reply));
      });
    });
  }

 protected:
  // Strong references taken under the lock keep the sessions alive for sending after it. With no
  // page connected the call still succeeds.
  Status deliver_to_webviews(const std::string& message) override {
    std::vector<std::shared_ptr<BridgeSession>> live;
    {
      std::lock_guard lock(sessions_mutex_);
      for (const auto& weak : sessions_) {
        if (auto session = weak.lock()) live.push_back(std::move(session));
      }
    }
    for (auto& session : live) session->send(message);
    return {};
  }

 private:
  // `op` runs with windows_mutex_ held, so it must not call the window methods: the mutex is not
  // recursive.
  Status change(std::string_view label, const std::function<void(WindowState&)>& op) {
    std::lock_guard lock(windows_mutex_);
    auto it = windows_.find(std::string(label));
    if (it == windows_.end()) return Error("window `" + std::string(label) + "` not found");
    op(it->second);
    return {};
  }

  Status start_server() {
    net::Router router;
    router.add_upgrade(std::string(kBridgePath),
                       [this](const net::ServerRequest& request, beast::tcp_stream stream,
                              http::request<http::string_body> message) {
                         accept_bridge(request, std::move(stream), std::move(message));
                       });
    router.set_fallback(
        [this](const net::ServerRequest& request, net::ResponseWriter& writer) -> asio::awaitable<void> {
          (void)co_await writer.send(serve_asset(request));
        });
    // The interface takes no request bodies: a request with another method or with a body is
    // refused as soon as its head has come, before a byte of the body is read.
    router.set_head_check([](const net::ServerRequest& head) -> std::optional<net::ServerResponse> {
      if (head.method != "GET" && head.method != "HEAD") return method_not_allowed();
      if (head.body_follows) return net::ServerResponse::text(413, "request bodies are not accepted");
      return std::nullopt;
    });
    net::ServerOptions server_options;
    server_options.ports = {options_.port};
    auto server = net::BackgroundHttpServer::start(std::move(server_options), std::move(router), 1);
    if (!server) return std::move(server).error().context("interface server could not start");
    server_ = std::move(*server);
    // There is no trailing slash because accept_bridge() compares this text exactly with the
    // Origin header, which browsers send without a path.
    origin_ = "http://" + options_.host + ":" + std::to_string(server_->port());
    // Written once the server is up, so a driver that reads the new address can connect at once.
    // The address contains the bridge token.
    if (options_.endpoint_file) {
      OrderedJson endpoint;
      endpoint["url"] = page_url();
      endpoint["port"] = server_->port();
      const std::string text = to_compact_json(endpoint);
      if (Status written =
              platform::retry_os_operation(endpoint_publication_retries(),
                                           [&] { return write_private_file(*options_.endpoint_file, text); });
          !written) {
        return std::move(written).error().context("interface address could not be published");
      }
    }
    return {};
  }

  // The token travels in the fragment, which browsers leave out of HTTP requests; the page has to
  // pass it back as the `token` query value of its bridge request.
  std::string page_url() const {
    std::string path = context().windows.empty() ? "/" : context().windows.front().path;
    return origin_ + path + "#" + std::string(kBridgeTokenFragment) + token_;
  }

  // close() only posts to the connection's executor, so it has to be called while the server still
  // runs. The list is emptied under the lock, but sessions are closed outside it.
  void stop_server() {
    std::vector<std::shared_ptr<BridgeSession>> live;
    {
      std::lock_guard lock(sessions_mutex_);
      for (const auto& weak : sessions_) {
        if (auto session = weak.lock()) live.push_back(std::move(session));
      }
      sessions_.clear();
    }
    for (auto& session : live) session->close();
    // Sessions end with their connections: none may outlive the server's io_context.
    live.clear();
    if (server_) server_->stop();
    server_.reset();
  }

  static net::ServerResponse method_not_allowed() {
    net::ServerResponse refused = net::ServerResponse::text(405, "method not allowed");
    refused.headers.set("Allow", "GET, HEAD");
    return refused;
  }

  net::ServerResponse serve_asset(const net::ServerRequest& request) {
    if (request.method != "GET" && request.method != "HEAD") return method_not_allowed();
    // The resolver gets the query too: path "/a" with query "x=1" becomes "/a?x=1", and an empty
    // query adds no "?".
    std::string path = request.path + (request.query.empty() ? "" : "?" + request.query);
    AssetResponse asset;
    if (context().assets) asset = context().assets(path);
    // A browser asks for the site's icon by itself; the interface has none (the window shows the
    // application's), so "no content" rather than a failure on the page's console.
    if (asset.status == 404 && request.path == "/favicon.ico")
      return net::ServerResponse{204, {}, {}, nullptr};
    net::ServerResponse response;
    response.status = asset.status;
    if (!asset.content_type.empty()) response.headers.set("Content-Type", asset.content_type);
    for (const auto& [name, value] : asset.headers) response.headers.set(name, value);
    // A file of the interface is sent from the resolver's copy.
    response.body = std::move(asset.body);
    response.shared_body = std::move(asset.shared_body);
    // A prefix test, so "text/html; charset=utf-8" counts as well. Scripts, images and failed
    // requests report no page load.
    if (asset.status == 200 && asset.content_type.rfind("text/html", 0) == 0) {
      std::string url = origin_ + request.path;
      post([this, url] {
        page_loaded(PageLoadEvent{std::string(kMainWindow), PageLoadStage::Started, url});
      });
    }
    return response;
  }

  // A foreign or absent origin gets a plain 403. A wrong token from the own origin gets a
  // handshake and a close code instead, because browsers show page scripts the close code but not
  // the HTTP status of a failed handshake.
  void accept_bridge(const net::ServerRequest& request, beast::tcp_stream stream,
                     http::request<http::string_body> message) {
    std::string token;
    if (auto pairs = request.query_pairs()) {
      // If `token` is given more than once, the last one counts.
      for (const auto& [name, value] : *pairs) {
        if (name == "token") token = value;
      }
    }
    auto origin = request.header("Origin");
    const bool own_origin = origin.has_value() && *origin == origin_;
    auto session = std::make_shared<BridgeSession>(*this, std::move(stream));
    auto executor = session->executor();
    if (!own_origin) {
      asio::co_spawn(executor, session->refuse(message.version()), asio::detached);
      return;
    }
    if (!constant_time_equals(token, token_)) {
      asio::co_spawn(executor, session->turn_away(std::move(message)), asio::detached);
      return;
    }
    asio::co_spawn(executor, session->run(std::move(message)), asio::detached);
  }

  HeadlessOptions options_;
  std::string token_;
  std::string origin_;
  asio::io_context main_io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::unique_ptr<net::BackgroundHttpServer> server_;
  std::mutex sessions_mutex_;
  std::vector<std::weak_ptr<BridgeSession>> sessions_;
  std::mutex windows_mutex_;
  std::map<std::string, WindowState> windows_;
};

asio::awaitable<void> BridgeSession::refuse(unsigned version) {
  auto self = shared_from_this();
  http::response<http::string_body> response{http::status::forbidden, version};
  response.set(http::field::content_type, "text/plain; charset=utf-8");
  response.body() = "forbidden";
  response.keep_alive(false);
  // Sets Content-Length from the body (9 for "forbidden"), so it must come after the body is
  // assigned.
  response.prepare_payload();
  // No WebSocket handshake has taken place, so the answer goes straight to the TCP layer. The time
  // limit frees the connection from a peer that does not read.
  auto& stream = beast::get_lowest_layer(ws_);
  stream.expires_after(std::chrono::seconds(5));
  auto [ec, n] = co_await http::async_write(stream, response, asio::as_tuple(asio::use_awaitable));
  (void)ec;
  (void)n;
  beast::error_code ignored;
  stream.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  stream.socket().close(ignored);
}

asio::awaitable<void> BridgeSession::turn_away(http::request<http::string_body> request) {
  auto self = shared_from_this();
  // The TCP stream's own timer is switched off because the WebSocket layer applies its own limits,
  // and the two would interfere.
  beast::get_lowest_layer(ws_).expires_never();
  websocket::stream_base::timeout limits{};
  limits.handshake_timeout = kTurnAwayLimit;
  limits.idle_timeout = kTurnAwayLimit;
  limits.keep_alive_pings = false;
  ws_.set_option(limits);
  ws_.read_message_max(kTurnAwayMessageBytes);
  auto [accept_ec] = co_await ws_.async_accept(request, asio::as_tuple(asio::use_awaitable));
  if (accept_ec) co_return;
  websocket::close_reason reason;
  reason.code = kBridgeClientReplacedCloseCode;
  // A closing frame has room for 123 bytes of reason text, so the constant must not be longer.
  reason.reason.assign(kBridgeClientReplacedReason.data(), kBridgeClientReplacedReason.size());
  auto [close_ec] = co_await ws_.async_close(reason, asio::as_tuple(asio::use_awaitable));
  (void)close_ec;
}

asio::awaitable<void> BridgeSession::run(http::request<http::string_body> request) {
  auto self = shared_from_this();
  beast::get_lowest_layer(ws_).expires_never();
  ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
  ws_.read_message_max(kMaxBridgeMessageBytes);
  auto [accept_ec] = co_await ws_.async_accept(request, asio::as_tuple(asio::use_awaitable));
  if (accept_ec) co_return;
  open_ = true;
  app_.session_opened(self);
  // send() starts no writer while open_ is false, so messages queued before the handshake ended
  // get theirs here.
  if (!queue_.empty()) asio::co_spawn(ws_.get_executor(), write_queue(), asio::detached);
  beast::flat_buffer buffer;
  while (open_) {
    auto [ec, n] = co_await ws_.async_read(buffer, asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec) break;
    if (ws_.got_text()) app_.message_received(beast::buffers_to_string(buffer.data()), self);
    // async_read appends to the buffer; without this the next message would begin with the text of
    // the previous one.
    buffer.consume(buffer.size());
  }
  open_ = false;
}

// Each run() builds a new application from a copy of the options, so token and window records do
// not carry over.
class HeadlessShell final : public Shell {
 public:
  explicit HeadlessShell(HeadlessOptions options) : options_(std::move(options)) {}
  Result<int> run(AppBuilder builder, AppContext context, std::vector<std::string> args) override {
    HeadlessApp app(std::move(builder), std::move(context), std::move(args), options_);
    return app.run();
  }

 private:
  HeadlessOptions options_;
};

}  // namespace

std::unique_ptr<Shell> make_headless_shell(HeadlessOptions options) {
  return std::make_unique<HeadlessShell>(std::move(options));
}

}  // namespace corvane::shell
