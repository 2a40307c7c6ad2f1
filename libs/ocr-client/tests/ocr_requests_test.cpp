/*
 * Runs the OCR requests against a fake gateway and compares both the returned values and the
 * requests the gateway recorded. Canned replies set on the gateway force the failures that come
 * after the local file check. Since a client copies its configuration when made, tests that change
 * settings do so before creating it.
 */
#include "ocr_client/ocr_requests.h"

#include <gtest/gtest.h>

#include "ocr_client_fixture.h"

namespace corvane::cvcli::testing {
namespace {

using testkit::run_awaitable;

class OcrRequestsTest : public OcrClientFixture {};

TEST_F(OcrRequestsTest, SubmitUploadsAndSubmitsWithTheToolsHeadersAndBody) {
  // A configured submit path that must have no effect: the submit is still expected at the fixed
  // route.
  config_.services.ocr.submit_path = "/v1/never-used";
  const OcrClient ocr = client();
  const auto path = input("扫描件.pdf", std::string(300000, 'p'));
  auto submission = run_awaitable(submit_ocr_document(ocr, OcrSubmitOptions{path, "cli", "json"}));
  ASSERT_TRUE(submission) << submission.error().message();
  EXPECT_EQ(submission->task_id, "task-0001");
  EXPECT_EQ(submission->file_name, "扫描件.pdf");
  // Hashed again from the file on disk, so the submission's label is compared with an independent
  // read.
  EXPECT_EQ(submission->file_hash, *file_sha256_label(path));
  EXPECT_EQ(submission->upload.mode, "encrypted_cos");
  EXPECT_EQ(submission->upload.manifest_key, "uploads/2026/input.bin.manifest.json");
  // The streamed message is evaluated just when the check fails, so indexing the first refusal
  // does not touch an empty list.
  EXPECT_TRUE(gateway_->refusals().empty()) << gateway_->refusals()[0];

  const auto submits = gateway_->submits();
  ASSERT_EQ(submits.size(), 1u);
  EXPECT_EQ(submits[0].header("X-CV-Source"), "cli");
  EXPECT_EQ(submits[0].header("X-CV-Request-Id"), submission->request_id);
  const std::string& body = submits[0].body;
  // Compares the text up to the start of the first hash, which pins the key order and the constant
  // options without depending on the encrypted bytes.
  EXPECT_TRUE(body.starts_with(
      R"({"auto_expand":true,"formula_enable":true,"lang_list":"ch",)"
      R"("mineru_backend":"hybrid-auto-engine","mode":"parse","parse_method":"auto",)"
      R"("provider_strategy":"mineru_primary","table_enable":true,"upload":{"ciphertext_hash":")"))
      << body;
  // The part count belongs to the local summary and must not reach the gateway.
  EXPECT_EQ(body.find("part_count"), std::string::npos);
  // The same request id on both gateway requests; the session service got the OCR token.
  const auto settings = gateway_->http().requests("GET", "/v1/upload/config");
  ASSERT_EQ(settings.size(), 1u);
  EXPECT_EQ(settings[0].header("X-CV-Request-Id"), submission->request_id);
  EXPECT_EQ(gateway_->sessions().session_requests().at(0).header("Authorization"),
            "Bearer " + gateway_->access_token());

  // Same client and same file: the second submission must still get its own request id, and its
  // source must reach the header unchanged.
  auto second = run_awaitable(submit_ocr_document(ocr, OcrSubmitOptions{path, "mcp", "json"}));
  ASSERT_TRUE(second);
  EXPECT_NE(second->request_id, submission->request_id);
  EXPECT_EQ(gateway_->submits().at(1).header("X-CV-Source"), "mcp");
}

TEST_F(OcrRequestsTest, SubmitFailuresCarryTheirCodesAndRequestIds) {
  const OcrClient ocr = client();
  // A bad file fails before any request.
  auto bad = run_awaitable(submit_ocr_document(ocr, OcrSubmitOptions{input("a.docx", "x"), "cli", "json"}));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code(), ErrorCode::FILE_UNSUPPORTED_TYPE);
  // No request at all shows that the file check comes before the token is used and the settings
  // are fetched.
  EXPECT_EQ(gateway_->http().request_count(), 0u);

  // An empty document is refused by the upload, with the submit's request id.
  auto empty =
      run_awaitable(submit_ocr_document(ocr, OcrSubmitOptions{input("empty.pdf", ""), "cli", "json"}));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "上传文件为空");
  // The id is compared with the last request the gateway recorded, which shows that an error
  // raised in the upload step belongs to the same submission.
  EXPECT_EQ(empty.error().request_id(), gateway_->http().requests().back().header("X-CV-Request-Id"));

  // Upload settings without state_key_hex.
  gateway_->http().on(
      "GET", "/v1/upload/config",
      testkit::FakeReply::json(200, R"({"auth_url":"/a","wrapping_key_hex":"00","manifest_key_hex":"00"})"));
  auto settings =
      run_awaitable(submit_ocr_document(ocr, OcrSubmitOptions{input("b.pdf", "x"), "cli", "json"}));
  ASSERT_FALSE(settings);
  EXPECT_EQ(settings.error().code(), ErrorCode::OCR_SUBMIT_FAILED);
  // Just the prefix is fixed here, because the rest is the parser's own wording.
  EXPECT_TRUE(settings.error().message().starts_with("解析安全上传配置失败：")) << settings.error().message();
  EXPECT_TRUE(settings.error().request_id());

  // Upload settings that name a key twice, in any member: refused, not read leniently.
  for (
      const char* body :
      {R"({"auth_url":"/a","wrapping_key_hex":"00","manifest_key_hex":"00","state_key_hex":"00","auth_url":"/b"})",
       R"({"auth_url":"/a","wrapping_key_hex":"00","manifest_key_hex":"00","state_key_hex":"00","x":1,"x":2})"}) {
    // Replaces the reply set before. The first body repeats a key the upload uses and the second
    // repeats "x", an unrelated one; both must be refused, so the strictness covers the whole
    // object.
    gateway_->http().on("GET", "/v1/upload/config", testkit::FakeReply::json(200, body));
    auto twice =
        run_awaitable(submit_ocr_document(ocr, OcrSubmitOptions{input("d.pdf", "x"), "cli", "json"}));
    ASSERT_FALSE(twice) << body;
    EXPECT_TRUE(twice.error().message().starts_with("解析安全上传配置失败：duplicate field `"))
        << twice.error().message();
    EXPECT_TRUE(twice.error().request_id());
  }

  // A submit reply whose only id is numeric.
  gateway_ = testkit::FakeOcrGateway::start();
  // The new gateway has its own address, so the base URL is set again and a new client made; `ocr`
  // still holds the old configuration.
  config_.services.ocr.base_url = gateway_->base_url();
  const OcrClient fresh = client();
  gateway_->http().on("POST", "/v1/documents-cos", testkit::FakeReply::json(200, R"({"task_id":7})"));
  auto no_id =
      run_awaitable(submit_ocr_document(fresh, OcrSubmitOptions{input("c.pdf", "x"), "cli", "json"}));
  ASSERT_FALSE(no_id);
  // The reply is a success with an id of 7, but a number is not accepted as a task id.
  EXPECT_EQ(no_id.error().message(), "OCR 网关提交成功但响应缺少 job_id/task_id");
  EXPECT_TRUE(no_id.error().request_id());
}

TEST_F(OcrRequestsTest, WrongTokenIsRejectedAsAPermissionFailure) {
  // The request uses the token passed to fetch_ocr_status; giving the client the same stale one
  // just keeps the two consistent.
  const OcrClient ocr = client("stale-token");
  auto status =
      run_awaitable(fetch_ocr_status(ocr, "t1", "req_00000000000000000000000000000001", "stale-token"));
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().code(), ErrorCode::AUTH_PERMISSION_DENIED);
  // The error must carry the id the caller supplied, not a new one.
  EXPECT_EQ(status.error().request_id(), "req_00000000000000000000000000000001");
}

TEST_F(OcrRequestsTest, TaskIdsReachTheGatewayAsOneEncodedSegment) {
  const OcrClient ocr = client();
  const std::string id = "req_0123456789abcdef0123456789abcdef";
  // A slash in the id must not add a path level, and in the next call neither ".." nor "?" may
  // change the route or begin a query.
  ASSERT_TRUE(run_awaitable(fetch_ocr_status(ocr, "a/b", id, gateway_->access_token())));
  ASSERT_TRUE(run_awaitable(fetch_ocr_result(ocr, "../x?y", id, gateway_->access_token())));
  const auto requests = gateway_->http().requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/v1/jobs/a%2Fb");
  EXPECT_EQ(requests[1].target, "/v1/results/..%2Fx%3Fy");
}

TEST_F(OcrRequestsTest, MarkdownDownloadPicksAndEncodesTheArtifact) {
  const OcrClient ocr = client();
  // "full.md" is listed first, yet "mineru.md" must be chosen. The artifact is registered under
  // its plain name, while the request target checked below has it encoded.
  gateway_->set_result(R"({"artifacts":[{"name":"out/full.md"},{"name":"out/mineru.md"}]})");
  gateway_->set_artifact("out/mineru.md", "# 标题\n正文");
  auto text = run_awaitable(download_ocr_markdown(ocr, "t1"));
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(*text, "# 标题\n正文");
  EXPECT_EQ(gateway_->http().requests().back().target, "/v1/results/t1/artifacts/out%2Fmineru.md");

  // The result names an artifact that was never registered, so the choice succeeds and the second
  // request gets a 404.
  gateway_->set_result(R"({"artifacts":[{"name":"out/missing.md"}]})");
  auto missing = run_awaitable(download_ocr_markdown(ocr, "t1"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code(), ErrorCode::OCR_RESULT_DOWNLOAD_FAILED);
  EXPECT_TRUE(missing.error().message().starts_with("OCR 网关返回 404 Not Found: "))
      << missing.error().message();
  EXPECT_EQ(missing.error().suggestion(), "请检查 OCR 网关状态和 artifact 名称");

  gateway_->set_result(R"({"artifacts":[{"name":"a.json"}]})");
  // The result arrives but holds no Markdown, so the download ends before an artifact request is
  // made. The request id must still be in the error.
  auto none = run_awaitable(download_ocr_markdown(ocr, "t1"));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "OCR 结果中没有 Markdown artifact");
  EXPECT_TRUE(none.error().request_id());
}

TEST_F(OcrRequestsTest, UnreachableGatewayIsATransportFailure) {
  // Nothing is expected to listen on port 1 of the loopback address, so no reply arrives and the
  // transport branch is taken.
  config_.services.ocr.base_url = "http://127.0.0.1:1";
  const OcrClient ocr = client();
  auto status = run_awaitable(fetch_ocr_status(ocr, "t", "req_x", "tok"));
  ASSERT_FALSE(status);
  // The code comes from the status read, while the message and the suggestion come from the shared
  // GET.
  EXPECT_EQ(status.error().code(), ErrorCode::OCR_TASK_FAILED);
  EXPECT_TRUE(status.error().message().starts_with("请求 OCR 网关失败：")) << status.error().message();
  EXPECT_EQ(status.error().suggestion(), "请确认 OCR 网关可访问");
  EXPECT_EQ(status.error().request_id(), "req_x");
}

}  // namespace
}  // namespace corvane::cvcli::testing
