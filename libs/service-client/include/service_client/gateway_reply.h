// The one step that turns a gateway's reply into its JSON document or a `CliError`, and the
// error of an exchange that got no reply at all. Both exist for the OCR and the
// speech-recognition gateway, with each service's own texts.
#pragma once

#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "cli_core/cli_result.h"
#include "net/http_client.h"
#include "service_client/service_support.h"

namespace corvane::cvcli {

// The body as text: decoded by the content type's charset (GBK, GB18030, Big5, Shift_JIS,
// ISO-8859-1 and every other one the system knows; UTF-8 when none is named or the name is
// unknown), undecodable bytes replaced by U+FFFD; empty when reading the body failed.
std::string reply_body_text(const net::HttpResponse& reply);

// The OCR excerpt: trimmed; over 500 bytes, its longest beginning of at most 500 bytes that ends
// on a character boundary, followed by "...".
std::string truncate_body_500(std::string_view body);

// The speech-recognition excerpt: the first 500 characters, untrimmed, nothing appended.
std::string asr_body_excerpt(std::string_view body);

// 403: the service's permission error; 401: its token-rejected error; other statuses outside
// 200-299: `default_code` with "<SERVICE> 网关返回 <status text>: <excerpt>"; a 2xx body that is
// not one JSON document: `default_code` with the parse message. Every error carries the request
// id.
CliResult<Json> parse_gateway_response(GatewayService service, const net::HttpResponse& reply,
                                       std::string_view request_id, ErrorCode default_code);

// The error of an exchange that got no reply: "{action}失败：{transport error}", the suggestion,
// the request id.
CliError gateway_transport_error(ErrorCode code, std::string_view action, const Error& error,
                                 std::string_view suggestion, std::string_view request_id);

}  // namespace corvane::cvcli
