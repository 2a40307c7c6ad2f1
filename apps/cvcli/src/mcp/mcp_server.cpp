/*
 * Serves MCP tools as JSON-RPC 2.0, one message per line, through a transport's read and write
 * functions. A session first has to be opened by a handshake or by a request with complete
 * metadata; after that one thread reads lines and answers the simple methods itself. Tool calls
 * run as coroutines on the executor and are answered in the order they finish, with a table of
 * open calls deciding whether an answer is still wanted. When the input ends, the reader waits a
 * limited time for open calls. The coroutine entry point runs this blocking loop on its own thread
 * and awaits its end on a strand.
 */
#include "mcp/mcp_server.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace corvane::cvcli::mcp {
namespace {

constexpr std::string_view kInstructions =
    "Use the service submit tool once, then its status and result tools. Do not repeatedly submit the same "
    "file "
    "while a task is pending. ASR tasks may also be cancelled with asr_cancel.";
constexpr std::string_view kMetaVersionKey = "io.modelcontextprotocol/protocolVersion";

// These five are the error codes predefined by JSON-RPC 2.0.
constexpr int kParseError = -32700;
constexpr int kInvalidRequest = -32600;
constexpr int kMethodNotFound = -32601;
constexpr int kInvalidParams = -32602;
constexpr int kInternalError = -32603;
// Lies in the range JSON-RPC leaves to servers (-32000 to -32099); sent when a request's metadata
// names a version that is not in the known list.
constexpr int kUnsupportedVersion = -32022;

bool is_known_version(std::string_view version) {
  return std::find(std::begin(kKnownProtocolVersions), std::end(kKnownProtocolVersions), version) !=
         std::end(kKnownProtocolVersions);
}

struct RpcError {
  int code;
  std::string message;
};

constexpr std::string_view kClientInfoKey = "io.modelcontextprotocol/clientInfo";
constexpr std::string_view kClientCapabilitiesKey = "io.modelcontextprotocol/clientCapabilities";
constexpr std::string_view kNullId = "null";

// The text of the top-level "id" member when it is a floating-point number, as it was written, so
// that an id such as 18446744073709551617 goes back unchanged instead of as its nearest double.
// Run on a line that the strict reader has already accepted.
class FloatIdText : public nlohmann::json_sax<Json> {
 public:
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  // Depth 1 means directly inside the top-level object, so the 1.5 in {"id":{"x":1.5}} is passed
  // over. The parser also reports integers too large for 64 bits here, with their original digits
  // in `text`.
  bool number_float(number_float_t, const string_t& text) override {
    if (depth_ == 1 && id_next_) text_ = text;
    return true;
  }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return ++depth_ > 0; }
  bool key(string_t& key) override {
    // Each top-level key sets or clears the flag; keys of nested objects leave it alone, so an
    // "id" inside `params` has no effect.
    if (depth_ == 1) id_next_ = key == "id";
    return true;
  }
  bool end_object() override { return --depth_ >= 0; }
  bool start_array(std::size_t) override { return ++depth_ > 0; }
  bool end_array() override { return --depth_ >= 0; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

  static std::optional<std::string> of(std::string_view line) {
    FloatIdText scan;
    // The text stays empty when the id is no floating-point number, and the caller then falls back
    // to the id's dumped form.
    if (!Json::sax_parse(line.begin(), line.end(), &scan) || scan.text_.empty()) return std::nullopt;
    return scan.text_;
  }

 private:
  int depth_ = 0;
  bool id_next_ = false;
  std::string text_;
};

// One line from the agent, taken apart by the JSON-RPC 2.0 rules.
struct Incoming {
  enum class Kind { request, notification, response, invalid };
  // Starting as invalid lets the early returns of `read_incoming` simply leave; they change only
  // the error or the id where they know better.
  Kind kind = Kind::invalid;
  RpcError error{kInvalidRequest, "Invalid Request"};  // for `invalid`
  std::string id_text{kNullId};  // the id as it goes back (null when there is no usable id)
  std::string id_key;            // the id's canonical text, to match cancellations
  std::string method;
  Json params = Json::object();
};

// Sorts a line into one of the four kinds. The id is read before the other members are checked, so
// a faulty request still gets its own id back: {"id":7,"method":"ping"} lacks "jsonrpc" and is
// answered with Invalid Request for id 7.
Incoming read_incoming(std::string_view line) {
  Incoming in;
  if (line.size() > kMaxMcpLineBytes) {
    in.error = {kParseError, "Parse error"};
    return in;
  }
  auto parsed = parse_json_strict(line);
  if (!parsed) {
    in.error = {kParseError, "Parse error"};
    return in;
  }
  if (!parsed->is_object()) return in;
  Json message = to_sorted_json(*parsed);
  const auto id = message.find("id");
  const bool has_id = id != message.end();
  if (has_id) {
    // Only strings and numbers identify a request.
    if (!id->is_string() && !id->is_number()) return in;
    // The dump keeps a string's quotes, so the id "1" and the id 1 have different keys.
    in.id_key = id->dump();
    in.id_text = in.id_key;
    // Only the reply uses the original digits. For 18446744073709551617 the key is the double's
    // text, 1.8446744073709552e+19, and a cancellation naming the same number dumps to that same
    // key.
    if (id->is_number_float()) in.id_text = FloatIdText::of(line).value_or(in.id_key);
  }
  const auto method = message.find("method");
  if (method == message.end()) {
    // A response to a request of ours (the server sends none): nothing to answer.
    if (message.contains("result") || message.contains("error")) in.kind = Incoming::Kind::response;
    return in;
  }
  const auto version = message.find("jsonrpc");
  if (!method->is_string() || version == message.end() || *version != "2.0") return in;
  in.method = method->get<std::string>();
  // Absent parameters stay an empty object, but given ones may be of any JSON type, so users of
  // `params` test for an object first.
  if (const auto params = message.find("params"); params != message.end()) in.params = std::move(*params);
  in.kind = has_id ? Incoming::Kind::request : Incoming::Kind::notification;
  return in;
}

// The per-request metadata rules of the protocol versions, for one request.
struct MetaCheck {
  std::optional<RpcError> error;
  std::optional<std::string> named_version;  // the version the request names in `_meta`
  // The request carries the complete metadata of 2026-07-28 (and names that version).
  bool complete_2026 = false;
};

// Both members must be strings; empty strings and additional members are accepted.
bool is_client_info(const Json& info) {
  if (!info.is_object()) return false;
  const auto name = info.find("name");
  const auto version = info.find("version");
  return name != info.end() && name->is_string() && version != info.end() && version->is_string();
}

// Either sets `error`, and the request must be answered with it, or lets the request go on. A
// `_meta` that is not an object is treated as absent.
MetaCheck check_request_meta(const std::string& method, const Json& params) {
  MetaCheck check;
  const Json* meta = nullptr;
  if (params.is_object()) {
    if (const auto found = params.find("_meta"); found != params.end() && found->is_object()) meta = &*found;
  }
  const Json* version = nullptr;
  if (meta != nullptr) {
    if (const auto found = meta->find(kMetaVersionKey); found != meta->end()) version = &*found;
  }
  if (version != nullptr && version->is_string()) check.named_version = version->get<std::string>();
  // The handshake negotiates its version through its own parameters, so the metadata rules do not
  // apply to it.
  if (method == "initialize") return check;
  if (check.named_version && !is_known_version(*check.named_version)) {
    check.error = RpcError{kUnsupportedVersion, "Unsupported protocol version"};
    return check;
  }
  // The full set of fields is required for discovery, for a request naming 2026-07-28 and for a
  // version that is not a string. Other requests, with no version or an older known one, pass
  // unchecked.
  const bool needs_metadata = method == "server/discover" ||
                              check.named_version == kProtocolVersion20260728 ||
                              (version != nullptr && !version->is_string());
  if (!needs_metadata) return check;
  // Gathers the names of all faulty fields so that one error lists them together; a
  // server/discover without `_meta` gets all three.
  std::vector<std::string_view> missing;
  if (version == nullptr || !version->is_string()) missing.push_back(kMetaVersionKey);
  const auto member = [meta](std::string_view key) -> const Json* {
    if (meta == nullptr) return nullptr;
    const auto found = meta->find(key);
    return found == meta->end() ? nullptr : &*found;
  };
  if (const Json* info = member(kClientInfoKey); info == nullptr || !is_client_info(*info)) {
    missing.push_back(kClientInfoKey);
  }
  if (const Json* capabilities = member(kClientCapabilitiesKey);
      capabilities == nullptr || !capabilities->is_object()) {
    missing.push_back(kClientCapabilitiesKey);
  }
  if (!missing.empty()) {
    std::string names;
    for (const std::string_view name : missing) {
      if (!names.empty()) names += ", ";
      names += name;
    }
    check.error =
        RpcError{kInvalidParams, "request _meta is missing or has malformed required fields: " + names};
    return check;
  }
  // A server/discover naming an older known version also gets this far, with complete fields but
  // without counting as a 2026-07-28 request.
  check.complete_2026 = check.named_version == kProtocolVersion20260728;
  return check;
}

// Must be owned by a shared_ptr: each tool call takes a share through `shared_from_this`, which
// keeps the session alive until the call's completion handler has run.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(boost::asio::any_io_executor executor, std::shared_ptr<const ToolTable> tools,
          const McpTransport& transport)
      : executor_(std::move(executor)), tools_(std::move(tools)), transport_(transport) {}

  Result<McpServeEnd> run(const McpServeOptions& options) {
    CORVANE_TRY_STATUS(open());
    while (auto line = transport_.read_line()) handle_line(*line);
    McpServeEnd end;
    std::unique_lock lock(mutex_);
    // Both conditions are needed: a finished call leaves `in_flight_` before its answer is
    // written, and `writing_` covers it from then on.
    if (!drained_.wait_for(lock, options.drain_timeout,
                           [this] { return in_flight_.empty() && writing_ == 0; })) {
      // Set under the lock that completion handlers take first, so a call finishing later sees it
      // and writes nothing.
      closed_ = true;
      end.drain_timed_out = true;
      lock.unlock();
      transport_.log("WARN", "timed out draining in-flight responses");
      return end;
    }
    closed_ = true;
    return end;
  }

 private:
  // Before `initialize`: pings are answered; a request carrying the complete metadata of
  // 2026-07-28 needs no handshake and opens the session; a request whose metadata breaks the
  // version rules is answered with its error. Anything else ends the start.
  Status open() {
    for (;;) {
      auto line = transport_.read_line();
      if (!line) return Error("connection closed: initialize request");
      if (is_blank(*line)) continue;
      if (line->size() > kMaxMcpLineBytes) {
        return Error("expect initialized request, but received: a line longer than " +
                     std::to_string(kMaxMcpLineBytes) + " bytes");
      }
      Incoming in = read_incoming(*line);
      // Notifications, responses and invalid messages skip this block and end the start with the
      // error at the bottom of the loop.
      if (in.kind == Incoming::Kind::request) {
        if (in.method == "initialize") {
          if (!write(response(in.id_text, initialize_answer(in.params)))) {
            return Error("failed to write the initialize response");
          }
          return {};
        }
        const MetaCheck meta = check_request_meta(in.method, in.params);
        if (meta.error) {
          if (!write(error_response(in.id_text, *meta.error)))
            return Error("failed to write an error response");
          continue;
        }
        if (meta.complete_2026) {
          // The opening request is also a real one and is answered here. No version was
          // negotiated, so `session_version_` keeps its default, and requests that name a version
          // in `_meta` go by that one.
          handle_request(in, meta);
          return {};
        }
        // Comes after the metadata check, so a ping with complete 2026-07-28 metadata has already
        // gone to `handle_request`, which answers it as an unknown method.
        if (in.method == "ping") {
          if (!write(response(in.id_text, OrderedJson::object())))
            return Error("failed to write the ping response");
          continue;
        }
      }
      return Error("expect initialized request, but received: " + *line);
    }
  }

  static bool is_blank(std::string_view line) {
    return line.find_first_not_of(" \t\r") == std::string_view::npos;
  }

  // An unknown or missing version is not refused: the client is offered the default and may decide
  // for itself. An `initialize` sent later in the session comes here too and replaces the
  // session's version.
  OrderedJson initialize_answer(const Json& params) {
    std::string requested;
    if (params.is_object()) {
      if (const auto version = params.find("protocolVersion");
          version != params.end() && version->is_string()) {
        requested = version->get<std::string>();
      }
    }
    std::string negotiated(kDefaultProtocolVersion);
    if (is_known_version(requested)) {
      negotiated = requested;
    } else {
      transport_.log("WARN", "client requested unsupported protocol version; falling back to server default");
    }
    {
      std::lock_guard lock(mutex_);
      session_version_ = negotiated;
    }
    return mcp_server_info(negotiated);
  }

  void handle_line(const std::string& line) {
    if (is_blank(line)) return;
    // Tested before parsing, so that an overlong line is only logged; `read_incoming` would turn
    // it into a parse error that gets an answer.
    if (line.size() > kMaxMcpLineBytes) {
      transport_.log("WARN",
                     "message line longer than " + std::to_string(kMaxMcpLineBytes) + " bytes skipped");
    }
    Incoming in = read_incoming(line);
    switch (in.kind) {
      case Incoming::Kind::invalid:
        write(error_response(in.id_text, in.error));
        return;
      case Incoming::Kind::response:
        return;
      case Incoming::Kind::notification:
        handle_notification(in.method, in.params);
        return;
      case Incoming::Kind::request:
        break;
    }
    const MetaCheck meta = check_request_meta(in.method, in.params);
    if (meta.error) {
      write(error_response(in.id_text, *meta.error));
      return;
    }
    handle_request(in, meta);
  }

  void handle_notification(const std::string& method, const Json& params) {
    if (method == "notifications/initialized") {
      transport_.log("INFO", "client initialized");
    } else if (method == "notifications/cancelled" && params.is_object() && params.contains("requestId")) {
      std::lock_guard lock(mutex_);
      // Cancelling only forgets the call. The tool keeps running, and its completion handler finds
      // no entry and drops the answer. An unknown request id erases nothing.
      in_flight_.erase(params["requestId"].dump());
      if (in_flight_.empty() && writing_ == 0) drained_.notify_all();
    }
  }

  void handle_request(const Incoming& in, const MetaCheck& meta) {
    const std::string& id = in.id_text;
    const std::string& method = in.method;
    const Json& params = in.params;
    std::string version;
    {
      std::lock_guard lock(mutex_);
      version = session_version_;
    }
    // A version named in the request's own metadata wins over the session's for this one request.
    if (meta.named_version && method != "initialize") version = *meta.named_version;
    // Versions are dates written year first, such as 2026-07-28, so comparing them as text puts
    // them in time order.
    const bool complete_result_type = version >= kProtocolVersion20260728;
    auto answer = [&](OrderedJson result) {
      if (complete_result_type && result.is_object()) result["resultType"] = "complete";
      write(response(id, std::move(result)));
    };

    if (method == "initialize") {
      answer(initialize_answer(params));
    } else if (method == "ping") {
      // From 2026-07-28 on, ping is refused as an unknown method; older versions get an empty
      // result.
      if (complete_result_type) {
        write(error_response(id, {kMethodNotFound, "ping"}));
      } else {
        answer(OrderedJson::object());
      }
    } else if (method == "server/discover") {
      // Built from the same source as the `initialize` answer, so the two descriptions of the
      // server cannot drift apart.
      OrderedJson info = mcp_server_info(version);
      OrderedJson discovery = OrderedJson::object();
      OrderedJson versions = OrderedJson::array();
      for (const std::string_view known : kKnownProtocolVersions) versions.push_back(std::string(known));
      discovery["supportedVersions"] = std::move(versions);
      discovery["capabilities"] = info["capabilities"];
      discovery["serverInfo"] = info["serverInfo"];
      discovery["instructions"] = info["instructions"];
      answer(std::move(discovery));
    } else if (method == "tools/list") {
      OrderedJson result = OrderedJson::object();
      result["tools"] = OrderedJson(list_tools(*tools_));
      answer(std::move(result));
    } else if (method == "tools/call") {
      // Returns before the tool has finished, and the answer follows from the call's completion
      // handler. The other methods are answered before the next line is read.
      call_tool(in, complete_result_type);
    } else if (method == "completion/complete") {
      answer(OrderedJson{{"completion", OrderedJson{{"values", OrderedJson::array()}}}});
    } else if (method == "prompts/list") {
      answer(OrderedJson{{"prompts", OrderedJson::array()}});
    } else if (method == "resources/list") {
      answer(OrderedJson{{"resources", OrderedJson::array()}});
    } else if (method == "resources/templates/list") {
      answer(OrderedJson{{"resourceTemplates", OrderedJson::array()}});
    } else {
      // Methods this server does not offer (prompts/get, logging/setLevel, tasks/cancel, ...) and
      // unknown ones alike carry the method's own name.
      write(error_response(id, {kMethodNotFound, method}));
    }
  }

  // Checks the request on the reading thread, registers the call and starts it on the executor.
  // Requests that fail a check are answered at once and never enter `in_flight_`.
  void call_tool(const Incoming& in, bool complete_result_type) {
    const std::string& id = in.id_text;
    const Json& params = in.params;
    if (!params.is_object() || !params.contains("name") || !params["name"].is_string()) {
      write(error_response(id, {kInvalidParams, "invalid params: missing tool name"}));
      return;
    }
    std::optional<Json> arguments;
    // Null arguments count as absent, and the tool then receives a null pointer instead of an
    // empty object.
    if (params.contains("arguments") && !params["arguments"].is_null()) {
      if (!params["arguments"].is_object()) {
        write(error_response(id, {kInvalidParams, "invalid params: arguments must be an object"}));
        return;
      }
      arguments = params["arguments"];
    }
    const auto route = tools_->find(params["name"].get<std::string>());
    if (route == tools_->end()) {
      write(error_response(id, {kInvalidParams, "tool not found"}));
      return;
    }
    const std::string key = in.id_key;
    std::uint64_t sequence = 0;
    {
      std::lock_guard lock(mutex_);
      // The number tells apart calls that share an id. If call 1 with id 5 is cancelled and id 5
      // is used again for call 2, the end of call 1 finds number 2 in the table and stays silent.
      sequence = ++next_sequence_;
      // Entered before the call is started, because it may finish on another thread before
      // `co_spawn` returns, and its handler would take a missing entry for a cancellation.
      in_flight_[key] = sequence;
    }
    // The pointer to the route stays valid because the handler's share of the session also keeps
    // the tool table alive.
    boost::asio::co_spawn(executor_, run_call(&route->second, std::move(arguments)),
                          [this, self = shared_from_this(), id, key, sequence, complete_result_type](
                              std::exception_ptr failure, Json result) {
                            std::unique_lock lock(mutex_);
                            const auto entry = in_flight_.find(key);
                            if (entry == in_flight_.end() || entry->second != sequence) return;  // cancelled
                            in_flight_.erase(entry);
                            if (closed_) return;
                            // The call counts as in flight until its answer is out, so the end of
                            // the input never finishes serving while an answer is half written.
                            ++writing_;
                            // The output may block, so the write runs without this lock; the
                            // reader can go on registering and cancelling calls meanwhile.
                            lock.unlock();
                            if (failure) {
                              // The client learns only that the call failed; the exception's own
                              // text is not passed on.
                              write(error_response(id, {kInternalError, "tool call failed"}));
                            } else {
                              OrderedJson answer(std::move(result));
                              if (complete_result_type) answer["resultType"] = "complete";
                              write(response(id, std::move(answer)));
                            }
                            lock.lock();
                            --writing_;
                            if (in_flight_.empty() && writing_ == 0) drained_.notify_all();
                          });
  }

  // The arguments are taken by value so that they live in this coroutine's frame, and the pointer
  // given to the tool stays valid until its call has finished.
  static boost::asio::awaitable<Json> run_call(const ToolRoute* route, std::optional<Json> arguments) {
    co_return co_await route->call(arguments ? &*arguments : nullptr);
  }

  // The id goes back as the text it came as (`null` when there was none to read).
  static std::string response(std::string_view id, const OrderedJson& result) {
    // The id is pasted in unescaped, so it must already be JSON text. The id "a" arrives with its
    // quotes and gives {"jsonrpc":"2.0","id":"a","result":{}}.
    return R"({"jsonrpc":"2.0","id":)" + std::string(id) + R"(,"result":)" + to_compact_json(result) + "}";
  }

  static std::string error_response(std::string_view id, const RpcError& error) {
    const OrderedJson body{{"code", error.code}, {"message", error.message}};
    return R"({"jsonrpc":"2.0","id":)" + std::string(id) + R"(,"error":)" + to_compact_json(body) + "}";
  }

  // The reading thread and the completion handlers both write, and the lock keeps their lines
  // whole. Callers do not hold `mutex_` here, so the two locks are never nested.
  bool write(const std::string& line) {
    std::lock_guard lock(write_mutex_);
    return transport_.write_line(line);
  }

  boost::asio::any_io_executor executor_;
  std::shared_ptr<const ToolTable> tools_;
  // A copy, because calls that outlast a timed-out drain can keep the session alive after
  // `serve_mcp` has returned.
  const McpTransport transport_;

  std::mutex write_mutex_;  // the one writer of the output
  std::mutex mutex_;        // guards the members below
  std::condition_variable drained_;
  std::string session_version_{kDefaultProtocolVersion};
  std::map<std::string, std::uint64_t> in_flight_;  // request id (canonical JSON) -> call number
  std::uint64_t next_sequence_ = 0;
  int writing_ = 0;  // finished calls whose answers are being written
  bool closed_ = false;
};

// The end of a serving thread as its waiter sees it. Both sides touch it only on `strand`, so the
// thread's hand-over and the waiter's look at `end` and its timer never meet.
struct OwnThreadEnd {
  explicit OwnThreadEnd(const boost::asio::strand<boost::asio::any_io_executor>& on) : strand(on), wake(on) {}

  boost::asio::strand<boost::asio::any_io_executor> strand;
  boost::asio::steady_timer wake;
  // Empty until the serving thread has handed over; the waiter's loop ends on this alone.
  std::optional<Result<McpServeEnd>> end;
};

// Runs on the strand: waits, each wait bounded by `recheck`, until the thread has handed over its end.
boost::asio::awaitable<void> wait_for_own_thread(std::shared_ptr<OwnThreadEnd> state,
                                                 std::chrono::milliseconds recheck) {
  // Only `end` decides, so a wake-up without a result just starts another wait. If the hand-over
  // ran first, there is no wait at all.
  while (!state->end) {
    state->wake.expires_after(recheck);
    boost::system::error_code ignored;
    // Cancelling the timer completes the wait with an error, which plain `use_awaitable` would
    // throw; here it goes into `ignored`.
    co_await state->wake.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
  }
}

}  // namespace

OrderedJson mcp_server_info(std::string_view version) {
  OrderedJson info = OrderedJson::object();
  info["protocolVersion"] = std::string(version);
  info["capabilities"] = OrderedJson{{"tools", OrderedJson::object()}};
  info["serverInfo"] =
      OrderedJson{{"name", "corvane-cvcli"}, {"title", "Corvane cvcli"}, {"version", "0.5.7"}};
  info["instructions"] = std::string(kInstructions);
  return info;
}

// Reads through the next newline but stores at most `max_bytes` + 1 bytes, so the caller can tell
// an overlong line by its size. With a limit of 4, "abcdefgh" comes back as "abcde" and the next
// read starts on the following line. A last line without a newline is still returned, and nullopt
// means the input ended before any byte.
std::optional<std::string> read_bounded_line(std::streambuf& input, std::size_t max_bytes) {
  using Traits = std::streambuf::traits_type;
  std::string line;
  bool any = false;
  for (int c = input.sbumpc(); !Traits::eq_int_type(c, Traits::eof()); c = input.sbumpc()) {
    any = true;
    if (c == '\n') break;
    if (line.size() <= max_bytes) line.push_back(Traits::to_char_type(c));
  }
  if (!any) return std::nullopt;
  // An overlong line keeps its carriage return, since removing it could bring the size back within
  // the limit. The return therefore counts: with a limit of 4, "abcd" followed by one is too long.
  if (!line.empty() && line.size() <= max_bytes && line.back() == '\r') line.pop_back();
  return line;
}

// Blocks the calling thread until the input has ended and the drain is over, while the tool calls
// need other threads to run the executor.
Result<McpServeEnd> serve_mcp(const boost::asio::any_io_executor& executor,
                              std::shared_ptr<const ToolTable> tools, const McpTransport& transport,
                              const McpServeOptions& options) {
  // Shared with the completion handlers of calls that may outlive a timed-out drain.
  auto session = std::make_shared<Session>(executor, std::move(tools), transport);
  // Calls still running hold the session; after a timed-out drain they find it closed.
  return session->run(options);
}

boost::asio::awaitable<Result<McpServeEnd>> serve_mcp_on_own_thread(std::shared_ptr<const ToolTable> tools,
                                                                    McpTransport transport,
                                                                    McpServeOptions options) {
  namespace asio = boost::asio;
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  auto state = std::make_shared<OwnThreadEnd>(asio::make_strand(executor));
  std::thread server([state, executor, tools = std::move(tools), transport = std::move(transport), options] {
    // Only the reading blocks this new thread; the tool calls still run on the executor of the
    // awaiting coroutine.
    Result<McpServeEnd> end = serve_mcp(executor, tools, transport, options);
    // The hand-over wakes the waiter at once.
    asio::post(state->strand, [state, end = std::move(end)]() mutable {
      state->end.emplace(std::move(end));
      state->wake.cancel();
    });
  });
  auto waiting = wait_for_own_thread(state, options.end_recheck);
  // Spawned on the strand so that the waiter's checks and the posted hand-over run one after the
  // other, even when the executor has several threads.
  co_await asio::co_spawn(state->strand, std::move(waiting), asio::use_awaitable);
  // Posting the result is the thread's last step, so this join is short. It cannot be left out:
  // destroying a std::thread that is still joinable terminates the process.
  server.join();
  co_return std::move(*state->end);
}

}  // namespace corvane::cvcli::mcp
