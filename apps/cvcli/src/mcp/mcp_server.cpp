#include "mcp/mcp_server.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <mutex>

#include <boost/asio/co_spawn.hpp>

namespace corvane::cvcli::mcp {
namespace {

constexpr std::string_view kInstructions =
    "Use the service submit tool once, then its status and result tools. Do not repeatedly submit the same file "
    "while a task is pending. ASR tasks may also be cancelled with asr_cancel.";
constexpr std::string_view kMetaVersionKey = "io.modelcontextprotocol/protocolVersion";

constexpr int kParseError = -32700;
constexpr int kInvalidRequest = -32600;
constexpr int kMethodNotFound = -32601;
constexpr int kInvalidParams = -32602;
constexpr int kInternalError = -32603;
constexpr int kUnsupportedVersion = -32022;

bool is_known_version(std::string_view version) {
  return std::find(std::begin(kKnownProtocolVersions), std::end(kKnownProtocolVersions), version) !=
         std::end(kKnownProtocolVersions);
}

struct RpcError {
  int code;
  std::string message;
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(boost::asio::any_io_executor executor, std::shared_ptr<const ToolTable> tools, const McpTransport& transport)
      : executor_(std::move(executor)), tools_(std::move(tools)), transport_(transport) {}

  Result<McpServeEnd> run(const McpServeOptions& options) {
    CORVANE_TRY_STATUS(open());
    while (auto line = transport_.read_line()) handle_line(*line);
    McpServeEnd end;
    std::unique_lock lock(mutex_);
    if (!drained_.wait_for(lock, options.drain_timeout, [this] { return in_flight_.empty(); })) {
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
  Status open() {
    for (;;) {
      auto line = transport_.read_line();
      if (!line) return Error("connection closed: initialize request");
      if (is_blank(*line)) continue;
      Json message = Json::parse(*line, nullptr, false);
      if (message.is_object() && message.contains("id") && method_of(message) == "ping") {
        if (!write(response(message["id"], Json::object()))) return Error("failed to write the ping response");
        continue;
      }
      if (message.is_object() && message.contains("id") && method_of(message) == "initialize") {
        if (!write(response(message["id"], initialize_answer(message)))) {
          return Error("failed to write the initialize response");
        }
        return {};
      }
      return Error("expect initialized request, but received: " + *line);
    }
  }

  static bool is_blank(std::string_view line) {
    return line.find_first_not_of(" \t\r") == std::string_view::npos;
  }

  static std::string method_of(const Json& message) {
    const auto found = message.find("method");
    if (found == message.end() || !found->is_string()) return {};
    return found->get<std::string>();
  }

  OrderedJson initialize_answer(const Json& message) {
    std::string requested;
    if (const auto params = message.find("params"); params != message.end() && params->is_object()) {
      if (const auto version = params->find("protocolVersion"); version != params->end() && version->is_string()) {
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
    Json message = Json::parse(line, nullptr, false);
    if (message.is_discarded()) {
      write(error_response(nullptr, {kParseError, "Parse error"}));
      return;
    }
    if (!message.is_object()) {
      write(error_response(nullptr, {kInvalidRequest, "Invalid Request"}));
      return;
    }
    const std::string method = method_of(message);
    const bool has_id = message.contains("id");
    if (method.empty()) {
      // A response or something without a method: nothing to answer.
      if (has_id && !message.contains("result") && !message.contains("error")) {
        write(error_response(message["id"], {kInvalidRequest, "Invalid Request"}));
      }
      return;
    }
    const Json params = message.contains("params") ? message["params"] : Json::object();
    if (!has_id) {
      handle_notification(method, params);
      return;
    }
    handle_request(message["id"], method, params);
  }

  void handle_notification(const std::string& method, const Json& params) {
    if (method == "notifications/initialized") {
      transport_.log("INFO", "client initialized");
    } else if (method == "notifications/cancelled" && params.is_object() && params.contains("requestId")) {
      std::lock_guard lock(mutex_);
      in_flight_.erase(params["requestId"].dump());
      if (in_flight_.empty()) drained_.notify_all();
    }
  }

  std::optional<std::string> requested_meta_version(const Json& params) const {
    if (!params.is_object()) return std::nullopt;
    const auto meta = params.find("_meta");
    if (meta == params.end() || !meta->is_object()) return std::nullopt;
    const auto version = meta->find(kMetaVersionKey);
    if (version == meta->end()) return std::nullopt;
    return version->is_string() ? version->get<std::string>() : version->dump();
  }

  void handle_request(const Json& id, const std::string& method, const Json& params) {
    std::string version;
    {
      std::lock_guard lock(mutex_);
      version = session_version_;
    }
    if (const auto named = requested_meta_version(params); named && method != "initialize") {
      if (!is_known_version(*named)) {
        write(error_response(id, {kUnsupportedVersion, "Unsupported protocol version"}));
        return;
      }
      version = *named;
    }
    const bool complete_result_type = version >= kProtocolVersion20260728;
    auto answer = [&](OrderedJson result) {
      if (complete_result_type && result.is_object()) result["resultType"] = "complete";
      write(response(id, std::move(result)));
    };

    if (method == "initialize") {
      answer(initialize_answer(Json{{"params", params}}));
    } else if (method == "ping") {
      if (complete_result_type) {
        write(error_response(id, {kMethodNotFound, "ping"}));
      } else {
        answer(OrderedJson::object());
      }
    } else if (method == "server/discover") {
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
      call_tool(id, params, complete_result_type);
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

  void call_tool(const Json& id, const Json& params, bool complete_result_type) {
    if (!params.is_object() || !params.contains("name") || !params["name"].is_string()) {
      write(error_response(id, {kInvalidParams, "invalid params: missing tool name"}));
      return;
    }
    std::optional<Json> arguments;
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
    const std::string key = id.dump();
    std::uint64_t sequence = 0;
    {
      std::lock_guard lock(mutex_);
      sequence = ++next_sequence_;
      in_flight_[key] = sequence;
    }
    boost::asio::co_spawn(
        executor_, run_call(&route->second, std::move(arguments)),
        [this, self = shared_from_this(), id, key, sequence, complete_result_type](std::exception_ptr failure, Json result) {
          std::unique_lock lock(mutex_);
          const auto entry = in_flight_.find(key);
          if (entry == in_flight_.end() || entry->second != sequence) return;  // cancelled
          in_flight_.erase(entry);
          const bool closed = closed_;
          lock.unlock();
          if (!closed) {
            if (failure) {
              write(error_response(id, {kInternalError, "tool call failed"}));
            } else {
              OrderedJson answer(std::move(result));
              if (complete_result_type) answer["resultType"] = "complete";
              write(response(id, std::move(answer)));
            }
          }
          lock.lock();
          if (in_flight_.empty()) drained_.notify_all();
        });
  }

  static boost::asio::awaitable<Json> run_call(const ToolRoute* route, std::optional<Json> arguments) {
    co_return co_await route->call(arguments ? &*arguments : nullptr);
  }

  static OrderedJson response(const Json& id, OrderedJson result) {
    OrderedJson message = OrderedJson::object();
    message["jsonrpc"] = "2.0";
    message["id"] = OrderedJson(id);
    message["result"] = std::move(result);
    return message;
  }

  static OrderedJson error_response(const Json& id, const RpcError& error) {
    OrderedJson message = OrderedJson::object();
    message["jsonrpc"] = "2.0";
    message["id"] = OrderedJson(id);
    message["error"] = OrderedJson{{"code", error.code}, {"message", error.message}};
    return message;
  }

  bool write(const OrderedJson& message) {
    const std::string line = to_compact_json(message);
    std::lock_guard lock(write_mutex_);
    return transport_.write_line(line);
  }

  boost::asio::any_io_executor executor_;
  std::shared_ptr<const ToolTable> tools_;
  const McpTransport transport_;

  std::mutex write_mutex_;  // the one writer of the output
  std::mutex mutex_;        // guards the members below
  std::condition_variable drained_;
  std::string session_version_{kDefaultProtocolVersion};
  std::map<std::string, std::uint64_t> in_flight_;  // request id (compact JSON) -> call number
  std::uint64_t next_sequence_ = 0;
  bool closed_ = false;
};

}  // namespace

OrderedJson mcp_server_info(std::string_view version) {
  OrderedJson info = OrderedJson::object();
  info["protocolVersion"] = std::string(version);
  info["capabilities"] = OrderedJson{{"tools", OrderedJson::object()}};
  info["serverInfo"] = OrderedJson{{"name", "corvane-cvcli"}, {"title", "Corvane cvcli"}, {"version", "0.5.7"}};
  info["instructions"] = std::string(kInstructions);
  return info;
}

Result<McpServeEnd> serve_mcp(const boost::asio::any_io_executor& executor, std::shared_ptr<const ToolTable> tools,
                              const McpTransport& transport, const McpServeOptions& options) {
  // Shared with the completion handlers of calls that may outlive a timed-out drain.
  auto session = std::make_shared<Session>(executor, std::move(tools), transport);
  // Calls still running hold the session; after a timed-out drain they find it closed.
  return session->run(options);
}

}  // namespace corvane::cvcli::mcp
