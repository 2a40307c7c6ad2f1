/*
 * Pins the exact JSON text the CLI produces for errors, output envelopes, submit results and
 * configuration. Two layouts are told apart throughout: records keep a fixed declared member
 * order, while value objects print their keys sorted. The tests fill a struct, pass it through its
 * serializer and compare the whole string, so a moved key, a dropped null or a changed number
 * format fails.
 */
#include "cli_core/machine_records.h"

#include <gtest/gtest.h>

namespace corvane::cvcli {
namespace {

TEST(ErrorBodyTest, RecordAndValueFormsDifferOnlyInMemberOrder) {
  const ErrorBody body = error_body_from(CliError(ErrorCode::NET_ZITI_UNREACHABLE, "无法连接", "请连接 VPN"));
  EXPECT_EQ(body.code, "NET_ZITI_UNREACHABLE");
  EXPECT_FALSE(body.request_id);
  // Sorting puts request_id before suggestion here; the record form below keeps it last. In both,
  // a missing id is written as null, not left out.
  EXPECT_EQ(
      serialize_error_body_value(body).dump(),
      R"({"code":"NET_ZITI_UNREACHABLE","message":"无法连接","request_id":null,"suggestion":"请连接 VPN"})");
  EXPECT_EQ(
      error_body_record(body).dump(),
      R"({"code":"NET_ZITI_UNREACHABLE","message":"无法连接","suggestion":"请连接 VPN","request_id":null})");

  const ErrorBody with_id =
      error_body_from(CliError(ErrorCode::OCR_TASK_FAILED, "m", "s").with_request_id("req_1"));
  EXPECT_EQ(serialize_error_body_value(with_id)["request_id"], "req_1");
}

// Unset members differ in how they print: task_id becomes null, file_hash an empty string. The
// nested error uses the record layout, and its request_id stays null although the envelope has an
// id, because the two are filled separately.
TEST(OutputEnvelopeTest, FailureEnvelopeLayout) {
  OutputEnvelope envelope;
  envelope.request_id = "req_0123456789abcdef0123456789abcdef";
  envelope.source_file = "报告/扫描.pdf";
  envelope.format = "json";
  envelope.error = error_body_from(CliError(ErrorCode::FILE_NOT_FOUND, "文件不存在", "请检查路径"));
  EXPECT_EQ(serialize_output_envelope(envelope), R"({
  "success": false,
  "request_id": "req_0123456789abcdef0123456789abcdef",
  "task_id": null,
  "source_file": "报告/扫描.pdf",
  "file_hash": "",
  "format": "json",
  "result": null,
  "warnings": [],
  "error": {
    "code": "FILE_NOT_FOUND",
    "message": "文件不存在",
    "suggestion": "请检查路径",
    "request_id": null
  }
})");
}

TEST(OutputEnvelopeTest, ResultIsAValueObjectWithSortedKeys) {
  OutputEnvelope envelope;
  envelope.success = true;
  envelope.task_id = "T1";
  envelope.warnings = {"w"};
  // The input has b before a and d before c, so the expected text proves sorting at both depths.
  // 3.0 must keep its fraction, while the integer 1 stays 1.
  envelope.result = Json::parse(R"({"b": 1, "a": {"d": 3.0, "c": "x"}})");
  EXPECT_EQ(serialize_output_envelope(envelope), R"({
  "success": true,
  "request_id": "",
  "task_id": "T1",
  "source_file": "",
  "file_hash": "",
  "format": "",
  "result": {
    "a": {
      "c": "x",
      "d": 3.0
    },
    "b": 1
  },
  "warnings": [
    "w"
  ],
  "error": null
})");
}

TEST(SubmitResultTest, ValueObjectsPrintInKeyOrder) {
  SubmitResult result;
  // An integer is assigned, yet the expected text is 3.0: elapsed time is printed as a
  // floating-point number.
  result.elapsed_seconds = 3;
  result.file_hash = "sha256:ab";
  // The follow-up commands embed the id passed here, not result.task_id, so both must be given the
  // same one.
  result.next = ocr_submit_next("T1");
  result.request_id = "req_1";
  result.source_file = "a.pdf";
  result.task_id = "T1";
  // Initialized by position: mode, object key, manifest key, plaintext hash, ciphertext hash, part
  // count. Distinct letters expose swapped strings, which would still compile.
  result.upload = serialize_upload_summary_value({"encrypted_cos", "o", "m", "p", "c", 2});
  EXPECT_EQ(to_pretty_json(submit_result_value(result)), R"({
  "elapsed_seconds": 3.0,
  "file_hash": "sha256:ab",
  "next": {
    "result": "cvcli ocr result T1 --output result.json",
    "status": "cvcli ocr status T1"
  },
  "request_id": "req_1",
  "source_file": "a.pdf",
  "status": "submitted",
  "success": true,
  "task_id": "T1",
  "upload": {
    "ciphertext_hash": "c",
    "manifest_key": "m",
    "mode": "encrypted_cos",
    "object_key": "o",
    "part_count": 2,
    "plaintext_hash": "p"
  }
})");
  EXPECT_EQ(asr_submit_next("T2").dump(),
            R"({"result":"cvcli asr result T2 --output transcript.json","status":"cvcli asr status T2"})");
  // Only the id and the result are passed in; the function itself supplies success, format and the
  // null error.
  EXPECT_EQ(ocr_result_object_value("T1", Json::parse(R"({"b":1,"a":2})")).dump(),
            R"({"error":null,"format":"json","result":{"a":2,"b":1},"success":true,"task_id":"T1"})");
}

TEST(ConfigRecordTest, DefaultsRenderEveryFieldInDeclaredOrder) {
  // Members not assigned below come from the defaults, so changing a default path, port, limit or
  // timeout also requires changing the expected text.
  Config config = Config::defaults();
  config.auth.issuer = "https://id/oidc";
  config.auth.client_id = "c";
  config.auth.audience = "https://a/my-ocr-app";
  config.services.ocr.base_url = "http://g/ocr";
  config.services.asr.base_url = "http://g/asr";
  config.services.asr.audience = "https://s/api";
  EXPECT_EQ(serialize_config(config), R"({
  "environment": "production",
  "auth": {
    "issuer": "https://id/oidc",
    "client_id": "c",
    "redirect_ports": [
      19826,
      19827,
      19828
    ],
    "audience": "https://a/my-ocr-app",
    "scopes": [
      "openid",
      "profile",
      "offline_access"
    ],
    "resources": []
  },
  "services": {
    "ocr": {
      "base_url": "http://g/ocr",
      "health_path": "/health",
      "submit_path": "/v1/documents",
      "status_path": "/v1/jobs/{task_id}",
      "result_path": "/v1/results/{task_id}",
      "max_upload_mb": 500,
      "poll_interval_seconds": 2,
      "task_timeout_seconds": 600
    },
    "asr": {
      "base_url": "http://g/asr",
      "audience": "https://s/api",
      "health_path": "/healthz",
      "upload_config_path": "/api/v1/upload/config",
      "submit_path": "/api/v1/tasks/transcribe-cos",
      "status_path": "/api/v1/tasks/{task_id}",
      "result_path": "/api/v1/tasks/{task_id}/result",
      "cancel_path": "/api/v1/tasks/{task_id}/cancel",
      "max_upload_mb": 2048,
      "task_timeout_seconds": 7200
    }
  },
  "network": {
    "timeout_seconds": 30
  },
  "output": {
    "default_format": "json"
  }
})");
  // Covers a filled list, since the defaults only show an empty one. Name, audience, enabled is
  // declared order; sorting would put audience first.
  config.auth.resources = {{"ocr", "https://a", false}};
  EXPECT_EQ(config_record(config)["auth"]["resources"].dump(),
            R"([{"name":"ocr","audience":"https://a","enabled":false}])");
}

}  // namespace
}  // namespace corvane::cvcli
