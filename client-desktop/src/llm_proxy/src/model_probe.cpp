// The self-probe: the model list asked of the running proxy the way a local AI tool asks it.
#include <algorithm>

#include "app/blocking.h"
#include "llm_proxy/llm_proxy_service.h"

namespace corvane::client {
namespace {

namespace asio = boost::asio;
constexpr std::string_view kLabel = "model list response";

bool is_model_id_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == ':' || c == '/';
}

// The JSON library keeps parsed non-negative integers as unsigned, and the signed branch covers
// values stored as signed. Negative numbers, fractions such as 1.0 and strings count as absent.
std::optional<std::uint64_t> non_negative_integer(const OrderedJson& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return std::nullopt;
}

// A missing parent object or a value that is not a boolean gives an empty result, which stays
// distinct from false.
std::optional<bool> boolean_at(const OrderedJson& object, const char* pointer) {
  const OrderedJson::json_pointer at(pointer);
  if (!object.contains(at)) return std::nullopt;
  const OrderedJson& value = object.at(at);
  if (!value.is_boolean()) return std::nullopt;
  return value.get<bool>();
}

}  // namespace

// Only the id decides whether an element is kept. Other fields that are missing or have the wrong
// type are left empty without rejecting the model.
std::optional<ModelCatalogEntry> parse_model_catalog_entry(const OrderedJson& element) {
  if (!element.is_object()) return std::nullopt;
  auto id = element.find("id");
  if (id == element.end() || !id->is_string()) return std::nullopt;
  const std::string& text = id->get_ref<const std::string&>();
  // The limit is in bytes: 128 passes and 129 is refused. Since the allowed characters are all
  // ASCII, bytes and characters agree for an accepted id.
  if (text.empty() || text.size() > 128 || !std::all_of(text.begin(), text.end(), is_model_id_char)) {
    return std::nullopt;
  }
  ModelCatalogEntry entry;
  entry.id = text;
  entry.context_window = non_negative_integer(element, "context_window");
  entry.max_output_tokens = non_negative_integer(element, "max_output_tokens");
  entry.supports_reasoning = boolean_at(element, "/capabilities/reasoning");
  entry.supports_tools = boolean_at(element, "/capabilities/tools");
  entry.supports_vision = boolean_at(element, "/capabilities/vision");
  return entry;
}

// Unknown values are written as null, so the reader can tell "not stated" from zero or false.
OrderedJson model_catalog_entry_to_json(const ModelCatalogEntry& entry) {
  OrderedJson json;
  json["id"] = entry.id;
  json["context_window"] = json_or_null(entry.context_window);
  json["max_output_tokens"] = json_or_null(entry.max_output_tokens);
  json["supports_reasoning"] = json_or_null(entry.supports_reasoning);
  json["supports_tools"] = json_or_null(entry.supports_tools);
  json["supports_vision"] = json_or_null(entry.supports_vision);
  return json;
}

OrderedJson llm_proxy_status_to_json(const LlmProxyStatus& status) {
  OrderedJson json;
  json["running"] = status.running;
  json["initializing"] = status.initializing;
  json["base_url"] = status.base_url;
  json["local_capability"] = status.local_capability;
  json["mcp_launcher_path"] = json_or_null(status.mcp_launcher_path);
  json["error"] = json_or_null(status.error);
  return json;
}

// Goes through the proxy's own HTTP listener with the local capability, so a success covers the
// listener, the authorization and the model list together. Local state is checked first, and a
// proxy that is not running is reported without opening a connection.
asio::awaitable<Result<std::vector<ModelCatalogEntry>>> probe_llm_proxy_models(
    std::shared_ptr<LlmProxyState> state) {
  LlmProxyStatusRecord status;
  {
    auto guard = state->status.lock();
    if (!guard) co_return Error("Corvane Zuro 本机模型代理状态不可用");
    // Copied out so that the status lock is not held across the suspensions below.
    status = **guard;
  }
  if (!status.running)
    co_return Error(status.error.value_or("Corvane Zuro 本机模型代理正在启动，请稍后重试"));
  const auto* shared_client = std::get_if<net::HttpClient>(&state->gateway_client);
  if (shared_client == nullptr) {
    co_return Error("Corvane Zuro 模型网络组件不可用：" + std::get<std::string>(state->gateway_client));
  }
  // The capability may need the named lock and the disk: read it on the blocking pool.
  auto read = start_blocking_with<Result<std::string>>([state] { return current_local_capability(*state); });
  auto read_outcome = co_await read.wait();
  // Two layers can fail: the blocking job may end without a value, or it may deliver a capability
  // error. The value must be present before the inner result is read.
  if (!read_outcome.value) co_return Error(read_outcome.failure.value_or("local capability read failed"));
  if (!*read_outcome.value) co_return read_outcome.value->error();
  const std::string capability = **read_outcome.value;

  // Copies the gateway client's options, so the redirect and proxy-mode settings hold for this
  // local request too, and replaces the year-long time-out with the probe's own. The shared client
  // itself is not changed.
  net::ClientOptions options = shared_client->options();
  options.timeout = state->config.probe_timeout;
  net::HttpRequest request;
  request.method = "GET";
  std::uint16_t port = state->bound_port.load(std::memory_order_acquire);
  if (port == 0) port = state->config.port;
  request.url = "http://" + std::string(kLlmProxyListenHost) + ":" + std::to_string(port) + "/v1/models";
  request.headers.add("Authorization", "Bearer " + capability);
  auto executor = co_await asio::this_coro::executor;
  auto exchange = net::AsyncExchange::start(executor, net::HttpClient(options), std::move(request));
  // The whole exchange is bounded by the request time-out; this wait only guards against a
  // transfer that never reports back.
  auto first = co_await exchange->next(state->config.probe_timeout + std::chrono::seconds(1));
  // No value means that the guard wait ran out, one second after the request's own limit.
  if (!first) co_return Error("无法连接 Corvane Zuro 本机模型代理：request timed out");
  if (auto* error = std::get_if<Error>(&*first))
    co_return Error("无法连接 Corvane Zuro 本机模型代理：" + error->message());
  const auto* head = std::get_if<net::ExchangeHead>(&*first);
  if (head == nullptr) co_return Error("无法连接 Corvane Zuro 本机模型代理：no reply head");
  // Kept until the body has been read, because a refusal carries its explanation there.
  const int reply_status = head->status;

  // Bounded both by the silence between pieces and by total size, so a stalled or oversized reply
  // ends in an error.
  auto body = co_await net::read_bounded_body(*exchange, kLabel, state->config.probe_idle_timeout,
                                              state->config.probe_body_limit);
  if (!body) co_return Error("模型列表响应无效：" + body.error().message());
  // Parsed before the status is judged, so a failing reply whose body is not JSON is reported as a
  // decode error and not as an unavailable service.
  auto parsed = parse_json_strict(*body);
  if (!parsed)
    co_return Error("模型列表响应无效：decode " + std::string(kLabel) + ": " + parsed.error().message());
  const OrderedJson& decoded = *parsed;
  if (reply_status < 200 || reply_status > 299) {
    // The server's own message is used only if it is a string; otherwise the fixed text below is
    // returned.
    const OrderedJson::json_pointer message("/error/message");
    if (decoded.contains(message) && decoded.at(message).is_string()) {
      co_return Error(decoded.at(message).get<std::string>());
    }
    co_return Error("模型服务暂不可用");
  }
  std::vector<ModelCatalogEntry> entries;
  // A well-formed reply without a data array gives an empty list, not an error.
  if (decoded.is_object() && decoded.contains("data") && decoded.at("data").is_array()) {
    for (const OrderedJson& element : decoded.at("data")) {
      // Elements without a usable id are skipped, so one bad entry does not lose the rest of the
      // list.
      if (auto entry = parse_model_catalog_entry(element)) entries.push_back(std::move(*entry));
    }
  }
  // Sorting brings equal ids together, as std::unique compares only neighbours. Stability keeps
  // duplicates in reply order, so the first one sent survives: b, a with window 100, a with window
  // 200 becomes a with window 100, b.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const ModelCatalogEntry& a, const ModelCatalogEntry& b) { return a.id < b.id; });
  entries.erase(
      std::unique(entries.begin(), entries.end(),
                  [](const ModelCatalogEntry& a, const ModelCatalogEntry& b) { return a.id == b.id; }),
      entries.end());
  co_return entries;
}

}  // namespace corvane::client
