/*
 * Turns a gateway's HTTP reply into either its parsed JSON or a `CliError`. The body is first
 * decoded to valid UTF-8 text, then the status decides: 403 and 401 get fixed texts, another
 * status outside 200-299 quotes an excerpt of the body, and only a 2xx body reaches the JSON
 * parser. Both services take the same steps; they differ in a table of texts and in how the
 * excerpt is cut. An exchange without a reply takes none of these steps and gets its error from
 * the transport failure.
 */
#include "service_client/gateway_reply.h"

#include "base/json.h"
#include "base/redaction.h"
#include "base/utf8.h"
#include "net/status_text.h"
#include "platform/text_encoding.h"

namespace corvane::cvcli {
namespace {

// The views point at string literals, so the tables can be constexpr and own no text. The parse
// message has to end in its colon, because the parser's own message is appended straight after it.
struct ServiceReplyTexts {
  std::string_view label;
  ErrorCode permission_code;
  std::string_view permission_message;
  std::string_view permission_suggestion;
  std::string_view token_message;
  std::string_view token_suggestion;
  std::string_view status_suggestion;
  std::string_view parse_message;
  std::string_view parse_suggestion;
};

constexpr ServiceReplyTexts kOcrReplyTexts{
    .label = "OCR",
    .permission_code = ErrorCode::OCR_PERMISSION_DENIED,
    .permission_message = "当前用户没有 OCR 使用权限",
    .permission_suggestion = "请联系管理员开通 OCR 权限",
    .token_message = "OCR 网关拒绝当前 Token",
    .token_suggestion = "请重新登录，或确认 Logto audience/scope 配置正确",
    .status_suggestion = "请检查 OCR 网关状态和请求参数",
    .parse_message = "解析 OCR 网关响应失败：",
    .parse_suggestion = "请检查 OCR 网关是否返回 JSON",
};

constexpr ServiceReplyTexts kAsrReplyTexts{
    .label = "ASR",
    .permission_code = ErrorCode::ASR_PERMISSION_DENIED,
    .permission_message = "当前用户没有 ASR 使用权限",
    .permission_suggestion = "请联系管理员检查 ASR 授权策略",
    .token_message = "ASR 网关拒绝当前 Token",
    .token_suggestion = "请重新登录，或确认 ASR audience 配置正确",
    .status_suggestion = "请检查 ASR 网关状态和请求参数",
    .parse_message = "解析 ASR 网关响应失败：",
    .parse_suggestion = "请检查 ASR 网关是否返回 JSON",
};

// Bytes for the OCR excerpt, characters for the speech-recognition one.
constexpr std::size_t kExcerptLimit = 500;

// The charset parameter of the reply's content type (its value unquoted), if any.
std::optional<std::string> content_type_charset(const net::HttpResponse& reply) {
  auto type = reply.headers.get("Content-Type");
  if (!type) return std::nullopt;
  std::string_view rest = *type;
  // Each turn takes one piece up to the next ";". For `text/html; charset=GBK` the first piece has
  // no "=" and is passed over; the second is trimmed and yields `GBK`. The first charset parameter
  // wins.
  while (!rest.empty()) {
    const std::size_t end = rest.find(';');
    std::string_view parameter = rest.substr(0, end);
    // The last piece needs its own case: `npos + 1` wraps to 0, so `rest` would stay whole and the
    // loop would not end.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    while (!parameter.empty() && (parameter.front() == ' ' || parameter.front() == '\t'))
      parameter.remove_prefix(1);
    while (!parameter.empty() && (parameter.back() == ' ' || parameter.back() == '\t'))
      parameter.remove_suffix(1);
    const std::size_t equals = parameter.find('=');
    if (equals == std::string_view::npos || ascii_lowercase(parameter.substr(0, equals)) != "charset")
      continue;
    std::string_view value = parameter.substr(equals + 1);
    // The size check keeps a lone quote from counting as both the opening and the closing one.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
      value = value.substr(1, value.size() - 2);
    return std::string(value);
  }
  return std::nullopt;
}

}  // namespace

std::string reply_body_text(const net::HttpResponse& reply) {
  // With a 2xx status the empty text then fails the JSON parse, so a broken read still ends as an
  // error.
  if (reply.body_error) return {};
  const auto charset = content_type_charset(reply);
  if (charset) {
    const std::string name = ascii_lowercase(*charset);
    if (name != "utf-8" && name != "utf8") {
      if (auto decoded = platform::decode_text_to_utf8(*charset, reply.body)) return to_valid_utf8(*decoded);
    }
  }
  return to_valid_utf8(reply.body);
}

std::string truncate_body_500(std::string_view body) {
  const std::string_view trimmed = trim_unicode_whitespace(body);
  if (trimmed.size() <= kExcerptLimit) return std::string(trimmed);
  // `trimmed[end]` is the first byte left out; it exists because the text is longer than the
  // limit. With 200 three-byte characters, byte 500 is the last byte of character 167, so `end`
  // goes back to 498 and 166 characters stay.
  std::size_t end = kExcerptLimit;
  // Step back over continuation bytes to the start of the character that the cut would split.
  while (end > 0 && (static_cast<unsigned char>(trimmed[end]) & 0xC0) == 0x80) --end;
  return std::string(trimmed.substr(0, end)) + "...";
}

std::string asr_body_excerpt(std::string_view body) {
  return truncate_chars(body, kExcerptLimit);
}

CliResult<Json> parse_gateway_response(GatewayService service, const net::HttpResponse& reply,
                                       std::string_view request_id, ErrorCode default_code) {
  const ServiceReplyTexts& t = service == GatewayService::ocr ? kOcrReplyTexts : kAsrReplyTexts;
  const std::string body = reply_body_text(reply);
  // 403 and 401 are tested before the range check, which would otherwise report both with
  // `default_code`.
  if (reply.status == 403) {
    return CliError(t.permission_code, std::string(t.permission_message),
                    std::string(t.permission_suggestion))
        .with_request_id(std::string(request_id));
  }
  if (reply.status == 401) {
    return CliError(ErrorCode::AUTH_PERMISSION_DENIED, std::string(t.token_message),
                    std::string(t.token_suggestion))
        .with_request_id(std::string(request_id));
  }
  if (reply.status < 200 || reply.status > 299) {
    const std::string excerpt =
        service == GatewayService::ocr ? truncate_body_500(body) : asr_body_excerpt(body);
    return CliError(default_code,
                    std::string(t.label) + " 网关返回 " + net::status_text(reply.status) + ": " + excerpt,
                    std::string(t.status_suggestion))
        .with_request_id(std::string(request_id));
  }
  // Bounded in nesting depth and linear in time: replies come from a remote server.
  auto parsed = parse_json_bounded(body);
  if (!parsed) {
    // The parser's message quotes the bytes it stopped at, which may be part of a character.
    return CliError(default_code, std::string(t.parse_message) + to_valid_utf8(parsed.error().message()),
                    std::string(t.parse_suggestion))
        .with_request_id(std::string(request_id));
  }
  // The explicit move matters: returning `*parsed` as it is would copy the whole document.
  return std::move(*parsed);
}

CliError gateway_transport_error(ErrorCode code, std::string_view action, const Error& error,
                                 std::string_view suggestion, std::string_view request_id) {
  // The word for failure and the colon are added here, so `action` is passed without them.
  return CliError(code, std::string(action) + "失败：" + error.message(), std::string(suggestion))
      .with_request_id(std::string(request_id));
}

}  // namespace corvane::cvcli
