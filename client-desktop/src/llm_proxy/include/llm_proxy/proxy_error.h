// The model proxy's one error record and the OpenAI-style error answer a local AI tool receives.
//
// Codes, messages and statuses are fixed texts chosen where the error arises; run-time details go
// only to the log.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "net/router.h"

namespace corvane::client {

namespace llm_codes {
inline constexpr std::string_view kLocalCapabilityRequired = "LLM_LOCAL_CAPABILITY_REQUIRED";
inline constexpr std::string_view kLocalCapabilityUnavailable = "LLM_LOCAL_CAPABILITY_UNAVAILABLE";
inline constexpr std::string_view kRouteNotFound = "LLM_ROUTE_NOT_FOUND";
// The request names another host than this machine's loopback address (a page whose name was
// pointed at 127.0.0.1, for one).
inline constexpr std::string_view kHostNotAllowed = "LLM_HOST_NOT_ALLOWED";
inline constexpr std::string_view kRequestBodyTooLarge = "LLM_REQUEST_BODY_TOO_LARGE";
// A request to a route that takes no body ("/health") carries one.
inline constexpr std::string_view kRequestBodyNotAllowed = "LLM_REQUEST_BODY_NOT_ALLOWED";
inline constexpr std::string_view kClientUnavailable = "LLM_CLIENT_UNAVAILABLE";
inline constexpr std::string_view kClientStateInvalid = "LLM_CLIENT_STATE_INVALID";
inline constexpr std::string_view kSessionChanged = "LLM_SESSION_CHANGED";
inline constexpr std::string_view kAuthRequired = "LLM_AUTH_REQUIRED";
inline constexpr std::string_view kDeviceRequired = "LLM_DEVICE_REQUIRED";
inline constexpr std::string_view kControlPlaneUnavailable = "LLM_CONTROL_PLANE_UNAVAILABLE";
inline constexpr std::string_view kControlPlaneInvalidResponse = "LLM_CONTROL_PLANE_INVALID_RESPONSE";
inline constexpr std::string_view kGatewayConnectFailed = "LLM_GATEWAY_CONNECT_FAILED";
inline constexpr std::string_view kGatewayTimeout = "LLM_GATEWAY_TIMEOUT";
inline constexpr std::string_view kModelUnavailable = "LLM_MODEL_UNAVAILABLE";
inline constexpr std::string_view kGatewayStreamIdleTimeout = "LLM_GATEWAY_STREAM_IDLE_TIMEOUT";
inline constexpr std::string_view kGatewayStreamInterrupted = "LLM_GATEWAY_STREAM_INTERRUPTED";
inline constexpr std::string_view kConfigOperationInProgress = "LLM_CONFIG_OPERATION_IN_PROGRESS";
}  // namespace llm_codes

// The user messages that go with the codes.
namespace llm_messages {
inline constexpr std::string_view kCapabilityMissing = "请通过 Corvane Zuro 配置模型客户端";
inline constexpr std::string_view kCapabilityInvalid = "本机模型凭据无效，请在 Corvane Zuro 中重新配置";
inline constexpr std::string_view kCapabilityUnavailable = "本机模型凭据状态不可用";
inline constexpr std::string_view kRouteNotFound = "本机模型代理不支持该路径";
inline constexpr std::string_view kHostNotAllowed = "本机模型代理只接受发往 127.0.0.1 或 localhost 的请求";
inline constexpr std::string_view kBodyTooLarge = "私有模型请求体过大，无法安全转发";
inline constexpr std::string_view kHealthTakesNoBody = "本机模型代理的 /health 不接受请求体";
inline constexpr std::string_view kClientUnavailable = "模型网络组件初始化失败";
inline constexpr std::string_view kClientStateInvalid = "客户端状态不可用";
inline constexpr std::string_view kClientSettingsInvalid = "客户端设置不可用";
inline constexpr std::string_view kSessionChanged = "登录账号已变更，请重新发起请求";
inline constexpr std::string_view kModelTokenNotReady = "私有模型登录凭据尚未就绪";
inline constexpr std::string_view kSignInExpired = "Corvane Zuro 登录已过期";
inline constexpr std::string_view kRecoveryUnavailable =
    "登录凭据暂不可用，请稍后重试或在 Corvane Zuro 中重新登录";
inline constexpr std::string_view kModelTokenUnavailable = "模型登录凭据不可用";
inline constexpr std::string_view kSignInTokenUnavailable = "登录凭据不可用";
inline constexpr std::string_view kDeviceIdentityUnreadable = "无法读取设备身份";
inline constexpr std::string_view kDeviceNotEnrolled = "当前设备未完成企业网络注册或已被撤销";
inline constexpr std::string_view kControlPlaneUnreachable = "设备验证服务连接暂时不可用，请检查网络后重试";
inline constexpr std::string_view kControlPlaneFailed = "设备验证服务暂时不可用，请稍后重试";
inline constexpr std::string_view kControlPlaneInvalid = "设备验证服务响应无效，请稍后重试";
inline constexpr std::string_view kControlPlaneExpired = "设备验证服务响应已过期，请稍后重试";
inline constexpr std::string_view kGatewayConnectFailed =
    "无法连接私有模型，请确认 Corvane Zuro 已连接企业网络";
inline constexpr std::string_view kGatewayTimeout = "私有模型响应超时，请检查企业网络后重试";
inline constexpr std::string_view kModelUnavailable = "无法构造模型响应";
}  // namespace llm_messages

struct LlmProxyError {
  std::string code;
  std::string message;
  std::uint16_t status = 0;

  static LlmProxyError make(std::string_view code, std::string_view message, std::uint16_t status) {
    return LlmProxyError{std::string(code), std::string(message), status};
  }
  friend bool operator==(const LlmProxyError&, const LlmProxyError&) = default;
};

// Status = the error's status, "content-type: application/json", and the compact body
// {"error":{"code":…,"message":…,"type":"corvane_link_error"}} with non-ASCII text unescaped.
net::ServerResponse openai_error_body(const LlmProxyError& error);

}  // namespace corvane::client
