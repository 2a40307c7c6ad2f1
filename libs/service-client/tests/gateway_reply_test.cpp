/*
 * Checks the way from a gateway's reply to its JSON document or error, on replies built in memory,
 * so no server is needed. The tests cover the mapping of status and body for both services, the
 * cutting of excerpts, and the decoding of bodies by their declared charset. The expected
 * user-facing texts are written out in full, so rewording an entry of the reply tables usually
 * means changing it here as well.
 */
#include "service_client/gateway_reply.h"

#include <gtest/gtest.h>

#include "base/utf8.h"
#include "platform/testing/wine.h"

namespace corvane::cvcli {
namespace {

// Sets no headers, so the body is read as UTF-8 unless the test adds a content type.
net::HttpResponse reply(int status, std::string body) {
  net::HttpResponse r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

// `times` counts pieces, not bytes: a Chinese character used here adds three bytes each time.
std::string repeat(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(GatewayReplyTest, RepliesMapToTheServicesErrors) {
  // 600 characters in 1,800 bytes, over both limits: the speech service keeps 500 characters, OCR
  // 166 (498 bytes) and the dots.
  const std::string chinese600 = repeat("错", 600);
  // The two `not here` rows differ on purpose: OCR trims its excerpt, while the speech service
  // keeps the blanks and the line break. The 302 row shows that a redirect that arrives here is an
  // error like any other status outside 200-299.
  struct Case {
    GatewayService service;
    int status;
    std::string body;
    ErrorCode code;
    std::string message;
    std::string suggestion;
  } cases[] = {
      {GatewayService::ocr, 403, "{}", ErrorCode::OCR_PERMISSION_DENIED, "当前用户没有 OCR 使用权限",
       "请联系管理员开通 OCR 权限"},
      {GatewayService::asr, 403, "x", ErrorCode::ASR_PERMISSION_DENIED, "当前用户没有 ASR 使用权限",
       "请联系管理员检查 ASR 授权策略"},
      {GatewayService::ocr, 401, "no", ErrorCode::AUTH_PERMISSION_DENIED, "OCR 网关拒绝当前 Token",
       "请重新登录，或确认 Logto audience/scope 配置正确"},
      {GatewayService::asr, 401, R"({"detail":"expired"})", ErrorCode::AUTH_PERMISSION_DENIED,
       "ASR 网关拒绝当前 Token", "请重新登录，或确认 ASR audience 配置正确"},
      {GatewayService::ocr, 404, "  not here \n", ErrorCode::OCR_TASK_FAILED,
       "OCR 网关返回 404 Not Found: not here", "请检查 OCR 网关状态和请求参数"},
      {GatewayService::asr, 404, "  not here \n", ErrorCode::ASR_TASK_FAILED,
       "ASR 网关返回 404 Not Found:   not here \n", "请检查 ASR 网关状态和请求参数"},
      {GatewayService::asr, 500, "", ErrorCode::ASR_TASK_FAILED,
       "ASR 网关返回 500 Internal Server Error: ", "请检查 ASR 网关状态和请求参数"},
      {GatewayService::ocr, 500, R"({"detail":"boom"})", ErrorCode::OCR_TASK_FAILED,
       R"(OCR 网关返回 500 Internal Server Error: {"detail":"boom"})", "请检查 OCR 网关状态和请求参数"},
      {GatewayService::ocr, 599, "", ErrorCode::OCR_TASK_FAILED,
       "OCR 网关返回 599 <unknown status code>: ", "请检查 OCR 网关状态和请求参数"},
      {GatewayService::ocr, 302, "moved", ErrorCode::OCR_TASK_FAILED, "OCR 网关返回 302 Found: moved",
       "请检查 OCR 网关状态和请求参数"},
      {GatewayService::asr, 404, chinese600, ErrorCode::ASR_TASK_FAILED,
       "ASR 网关返回 404 Not Found: " + repeat("错", 500), "请检查 ASR 网关状态和请求参数"},
      {GatewayService::ocr, 404, chinese600, ErrorCode::OCR_TASK_FAILED,
       "OCR 网关返回 404 Not Found: " + repeat("错", 166) + "...", "请检查 OCR 网关状态和请求参数"},
  };
  for (const auto& c : cases) {
    // The fallback is never the code a 403 or 401 row expects, so such a row fails if the status
    // loses its own branch.
    const ErrorCode fallback =
        c.service == GatewayService::ocr ? ErrorCode::OCR_TASK_FAILED : ErrorCode::ASR_TASK_FAILED;
    auto result = parse_gateway_response(c.service, reply(c.status, c.body), "req_1", fallback);
    ASSERT_FALSE(result) << c.status;
    EXPECT_EQ(result.error(), CliError(c.code, c.message, c.suggestion).with_request_id("req_1")) << c.status;
  }
}

TEST(GatewayReplyTest, SuccessBodiesMustBeOneJsonDocument) {
  auto value =
      parse_gateway_response(GatewayService::ocr, reply(200, " {\"b\":1,\"a\":{\"d\":1,\"c\":2}} \n"),
                             "req_1", ErrorCode::OCR_SUBMIT_FAILED);
  ASSERT_TRUE(value);
  // The keys were sent as b, a and d, c; they come out sorted at both levels.
  EXPECT_EQ(to_pretty_json(*value), "{\n  \"a\": {\n    \"c\": 2,\n    \"d\": 1\n  },\n  \"b\": 1\n}");
  // `null` is a complete JSON document. Only the syntax is checked, so a caller that needs an
  // object has to test for it.
  EXPECT_TRUE(
      parse_gateway_response(GatewayService::asr, reply(200, "null"), "r", ErrorCode::ASR_TASK_FAILED));
  // (The last: a byte that is no UTF-8, which the parser's message quotes.)
  for (const char* body : {"", "{} x", "{", "{\xd7\"a\":1}"}) {
    // 204 lies within 200-299, so its body goes to the parser like that of a 200, and an empty one
    // is a parse error.
    auto bad =
        parse_gateway_response(GatewayService::asr, reply(204, body), "req_2", ErrorCode::ASR_CANCEL_FAILED);
    ASSERT_FALSE(bad) << body;
    EXPECT_EQ(bad.error().code(), ErrorCode::ASR_CANCEL_FAILED);
    EXPECT_TRUE(bad.error().message().starts_with("解析 ASR 网关响应失败：")) << bad.error().message();
    // The body's stray byte has already become U+FFFD before parsing, but a quote may end inside
    // that character's three bytes; the message is therefore repaired once more.
    EXPECT_TRUE(is_valid_utf8(bad.error().message())) << bad.error().message();
    EXPECT_EQ(bad.error().suggestion(), "请检查 ASR 网关是否返回 JSON");
    EXPECT_EQ(bad.error().request_id(), "req_2");
  }
}

TEST(GatewayReplyTest, OcrExcerptCutsOnCharacterBoundaries) {
  // One byte over the limit is enough for a cut, and the dots come on top of the 500 bytes.
  EXPECT_EQ(truncate_body_500(std::string(501, 'a')), std::string(500, 'a') + "...");
  // Trimming comes before the length test: 503 bytes shrink to 500, so nothing is cut and no dots
  // follow.
  EXPECT_EQ(truncate_body_500("  " + std::string(500, 'a') + "\n"), std::string(500, 'a'));
  EXPECT_EQ(truncate_body_500(repeat("中", 200)), repeat("中", 166) + "...");
  // 500 characters of three bytes each make 1,500 bytes, with no dots added.
  EXPECT_EQ(asr_body_excerpt(repeat("中", 600)).size(), 1500u);
}

}  // namespace
}  // namespace corvane::cvcli

namespace corvane::cvcli {
namespace {

TEST(GatewayReplyTest, GB18030BodiesAreDecodedWithTheirFourByteSequences) {
  CORVANE_SKIP_UNDER_WINE("wine 8 has no code page 54936 (GB18030)");
  // Two characters of two bytes each, then one, U+0080, that takes four bytes in GB18030. The
  // charset name below is quoted, so the removal of the quotes is tested as well.
  net::HttpResponse r = reply(502, "\xB7\xFE\xCE\xF1\x81\x30\x81\x30");
  r.headers.add("Content-Type", "text/html;charset=\"gb18030\"");
  EXPECT_EQ(reply_body_text(r), "服务\u0080");
}

TEST(GatewayReplyTest, ErrorBodiesAreDecodedByTheirDeclaredCharset) {
  // The spelling of the content type varies too: `Charset=Big5` is found only because parameter
  // names are compared in lower case.
  struct Case {
    const char* content_type;
    std::string body;
    const char* text;
  } cases[] = {
      {"text/plain; charset=GBK", "\xB7\xFE\xCE\xF1\xD4\xDD\xCA\xB1\xB2\xBB\xBF\xC9\xD3\xC3",
       "服务暂时不可用"},
      {"text/plain; Charset=Big5", "\xAA\x41\xB0\xC8\xBC\xC8\xAE\xC9\xA4\xA3\xA5\x69\xA5\xCE",
       "服務暫時不可用"},
      {"text/plain; charset=Shift_JIS", "\x83\x54\x81\x5B\x83\x72\x83\x58\x92\xE2\x8E\x7E\x92\x86",
       "サービス停止中"},
      {"text/plain; charset=iso-8859-1", "caf\xE9", "café"},
      // Bytes the charset does not allow are replaced, the rest is kept.
      {"text/plain; charset=gbk", "\xB7\xFE\xFF\xCE\xF1", "服\uFFFD务"},
      {"text/plain; charset=gbk", "\xB7\xFE\xB7", "服\uFFFD"},
      // No charset, UTF-8, an unknown one or a name that is not a plain charset name: UTF-8.
      {"application/json", "ok \xE2\x9C\x93 \xFF", "ok ✓ \uFFFD"},
      {"text/plain; charset=utf-8", "\xE6\x9C\x8D", "服"},
      {"text/plain; charset=x-no-such-charset", "a\xB7", "a\uFFFD"},
      {"text/plain; charset=GBK//TRANSLIT", "a\xB7", "a\uFFFD"},
  };
  for (const Case& c : cases) {
    // The status plays no part in this loop, since `reply_body_text` does not look at it.
    net::HttpResponse r = reply(502, c.body);
    r.headers.add("Content-Type", c.content_type);
    EXPECT_EQ(reply_body_text(r), c.text) << c.content_type;
  }
  // The GBK bytes again, now through the whole mapping: the body is decoded before the excerpt is
  // taken, so the error message holds readable text instead of replacement characters.
  net::HttpResponse gbk = reply(502, "\xB7\xFE\xCE\xF1\xD4\xDD\xCA\xB1\xB2\xBB\xBF\xC9\xD3\xC3");
  gbk.headers.add("Content-Type", "text/plain; charset=GBK");
  auto mapped = parse_gateway_response(GatewayService::asr, gbk, "req_1", ErrorCode::ASR_TASK_FAILED);
  ASSERT_FALSE(mapped);
  EXPECT_EQ(mapped.error().message(), "ASR 网关返回 502 Bad Gateway: 服务暂时不可用");
}

}  // namespace
}  // namespace corvane::cvcli
