/*
 * Turns a proxy error into the JSON reply a tool receives, with code, message and type nested
 * under "error" and the error's own status as HTTP status.
 */
#include "llm_proxy/proxy_error.h"

#include "base/json.h"

namespace corvane::client {

net::ServerResponse openai_error_body(const LlmProxyError& error) {
  OrderedJson inner;
  inner["code"] = error.code;
  inner["message"] = error.message;
  inner["type"] = "corvane_link_error";
  OrderedJson body;
  body["error"] = std::move(inner);
  net::ServerResponse response;
  response.status = error.status;
  response.headers.add("content-type", "application/json");
  response.body = to_compact_json(body);
  return response;
}

}  // namespace corvane::client
