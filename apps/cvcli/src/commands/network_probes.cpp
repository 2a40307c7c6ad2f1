/*
 * Checks the gateways with single GET requests and turns each result into a ProbeOutcome or a
 * CliError. The three probes share probe_get, which refuses a blank address, sends the request in
 * a blocking job and accepts only a 2xx status; what differs is the path and a table of message
 * texts. The capabilities probe goes on to check the returned document. The coroutines take the
 * configuration by reference, so it has to outlive the awaited call.
 */
#include "commands/network_probes.h"

#include <algorithm>
#include <chrono>

#include "net/http_client.h"
#include "net/net_error.h"
#include "net/status_text.h"
#include "service_client/gateway_reply.h"
#include "service_client/service_support.h"

namespace corvane::cvcli {
namespace {

namespace asio = boost::asio;

// The texts of one probe, in three pairs of message and suggestion for the three ways probe_get
// can fail: no address, no reply, and a status outside 2xx. The error or status text is appended
// directly to the two prefixes, so their closing colon or space matters.
struct ProbeTexts {
  std::string_view missing_message;
  std::string_view missing_suggestion;
  std::string_view transport_prefix;
  std::string_view transport_suggestion;
  std::string_view status_prefix;
  std::string_view status_suggestion;
};

constexpr ProbeTexts kOcrHealthTexts{
    "OCR 服务地址未配置",     "生产环境请设置 CVCLI_OCR_BASE_URL；测试环境可设置 CVCLI_ENV=test",
    "无法访问 OCR 服务：",    "请确认生产服务地址配置正确，且集团 VPN/Ziti 客户端已连接",
    "OCR health check 返回 ", "请联系服务管理员检查 OCR 网关状态",
};

constexpr ProbeTexts kOcrCapabilitiesTexts{
    "OCR 服务地址未配置",
    "生产环境请设置 CVCLI_OCR_BASE_URL；测试环境可设置 CVCLI_ENV=test",
    "无法访问 OCR capabilities：",
    "请确认配置的是 Enterprise OCR Gateway 地址，通常是 8091 网关，不是 8081/8099/18081 等内部服务",
    "OCR capabilities 返回 ",
    "请确认配置的是 Enterprise OCR Gateway 地址，通常是 8091 网关，不是 ASR 网关或底层 OCR/LLM 服务",
};

constexpr ProbeTexts kAsrHealthTexts{
    "ASR 服务地址未配置",         "请设置 CVCLI_ASR_BASE_URL", "无法访问 ASR 服务：",
    "请确认集团 VPN/Ziti 已连接", "ASR health check 返回 ",    "请联系 ASR 服务管理员",
};

constexpr std::string_view kCapabilitiesContractSuggestion =
    "请确认配置的是 Enterprise OCR Gateway 地址，通常是 8091 网关";

// Not a coroutine: the client and request travel inside the blocking job only.
auto send_probe(const net::ClientOptions& options, net::HttpRequest request) {
  return run_blocking(
      [client = net::HttpClient(options), request = std::move(request)] { return client.send(request); });
}

// One GET of the path under the base URL, or the probe's error.
asio::awaitable<CliResult<net::HttpResponse>> probe_get(const Config& config, const std::string& base_url,
                                                        std::string_view path, const ProbeTexts& texts) {
  if (is_blank(base_url)) {
    co_return CliError(ErrorCode::CONFIG_MISSING, std::string(texts.missing_message),
                       std::string(texts.missing_suggestion));
  }
  net::ClientOptions options;
  constexpr std::uint64_t kMaxSeconds = 365ull * 24 * 3600;
  // Capped at 365 days, 31536000 seconds, so that a huge configured number does not overflow the
  // signed duration or its conversion to finer units; 40000000 becomes 31536000, and 30 stays 30.
  options.timeout = std::chrono::seconds(std::min(config.network.timeout_seconds, kMaxSeconds));
  net::HttpRequest request;
  request.url = join_url(base_url, path);
  request.keep_reply_on_body_failure = true;
  auto reply = *co_await send_probe(options, std::move(request));
  if (!reply) {
    // Transport failures other than a time-out share one code; the appended error message tells
    // them apart.
    const ErrorCode code =
        net::is_timeout(reply.error()) ? ErrorCode::NET_TIMEOUT : ErrorCode::NET_ZITI_UNREACHABLE;
    co_return CliError(code, std::string(texts.transport_prefix) + reply.error().message(),
                       std::string(texts.transport_suggestion));
  }
  // Both bounds are accepted: 200 and 299 pass, 304 does not.
  if (reply->status < 200 || reply->status > 299) {
    co_return CliError(ErrorCode::NET_SERVICE_UNHEALTHY,
                       std::string(texts.status_prefix) + net::status_text(reply->status),
                       std::string(texts.status_suggestion));
  }
  co_return std::move(*reply);
}

// The narrowing cast loses nothing, as probe_get lets through only 200 to 299.
ProbeOutcome passed(std::string_view message, int status) {
  return ProbeOutcome{std::string(message), static_cast<std::uint16_t>(status), std::nullopt};
}

}  // namespace

asio::awaitable<CliResult<ProbeOutcome>> probe_ocr_health(const Config& config) {
  const OcrConfig& ocr = config.services.ocr;
  CVCLI_CO_TRY(const net::HttpResponse reply,
               co_await probe_get(config, ocr.base_url, ocr.health_path, kOcrHealthTexts));
  co_return passed("OCR 服务健康", reply.status);
}

asio::awaitable<CliResult<ProbeOutcome>> probe_asr_health(const Config& config) {
  const AsrConfig& asr = config.services.asr;
  CVCLI_CO_TRY(const net::HttpResponse reply,
               co_await probe_get(config, asr.base_url, asr.health_path, kAsrHealthTexts));
  co_return passed("ASR 服务健康", reply.status);
}

asio::awaitable<CliResult<ProbeOutcome>> probe_ocr_capabilities(const Config& config) {
  CVCLI_CO_TRY(
      const net::HttpResponse reply,
      co_await probe_get(config, config.services.ocr.base_url, kOcrCapabilitiesPath, kOcrCapabilitiesTexts));
  auto parsed = parse_json_bounded(reply_body_text(reply));
  if (!parsed) {
    co_return CliError(ErrorCode::NET_SERVICE_UNHEALTHY,
                       std::string("OCR capabilities 响应不是合法 JSON：") + parsed.error().message(),
                       "请确认 OCR 网关返回 /v1/capabilities 契约");
  }
  const Json& document = *parsed;
  // contains is asked before each index because indexing a const document by a key it lacks is not
  // allowed. Only the presence of submit_document_job counts, not its value.
  const bool has_tool = document.is_object() && document.contains("agent_tools") &&
                        document["agent_tools"].is_object() &&
                        document["agent_tools"].contains("submit_document_job");
  if (!has_tool) {
    co_return CliError(ErrorCode::NET_SERVICE_UNHEALTHY, "OCR capabilities 缺少 submit_document_job",
                       std::string(kCapabilitiesContractSuggestion));
  }
  ProbeOutcome outcome = passed("OCR capabilities 正常", reply.status);
  // A default_strategy that is absent or not a string does not fail the probe; the outcome just
  // carries none.
  if (auto it = document.find("default_strategy"); it != document.end() && it->is_string()) {
    outcome.default_strategy = it->get<std::string>();
  }
  co_return outcome;
}

}  // namespace corvane::cvcli
