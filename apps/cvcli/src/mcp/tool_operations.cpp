/*
 * Runs the tool calls: a function takes its decoded record, talks to the OCR or speech service
 * through a client built for that call, and shapes the reply into a JSON answer. Input is checked
 * first, the path of a submit or the task id of the other service calls, so a bad value ends the
 * call before the configuration is read. Client building and token reads are awaited on a blocking
 * worker, which keeps the executor's threads free. A step that fails ends the coroutine with its
 * error as the outcome, and a partly built answer is dropped.
 */
#include "mcp/tool_operations.h"

#include <string>

#include "asr_client/asr_client.h"
#include "asr_client/asr_requests.h"
#include "cli_core/config.h"
#include "cli_core/machine_records.h"
#include "commands/capabilities_command.h"
#include "commands/service_deps.h"
#include "ocr_client/ocr_client.h"
#include "ocr_client/ocr_requests.h"
#include "platform/machine.h"
#include "service_client/blocking_work.h"
#include "service_client/service_support.h"
#include "uploader/upload_pipeline.h"

namespace corvane::cvcli::mcp {
namespace {

// The configuration is read and the sign-in client built (files, perhaps the broker's pipe) on a
// blocking worker, like every other blocking step of a call.
auto ocr_client() {
  // Callers write `*co_await ocr_client()`: the star takes off the layer that `run_blocking` puts
  // around the lambda's own result, so the try macro sees the error of a failed load or create.
  return run_blocking([]() -> CliResult<OcrClient> {
    CVCLI_TRY(Config config, Config::load());
    return OcrClient::create(std::move(config), cli_service_deps());
  });
}

auto asr_client() {
  return run_blocking([]() -> CliResult<AsrClient> {
    CVCLI_TRY(Config config, Config::load());
    return AsrClient::create(std::move(config), cli_service_deps());
  });
}

// Maps by name instead of casting, so the two enums need not share an order. The switch has no
// default label, which lets a compiler warn when an enumerator is added; the return after it only
// serves a value outside the three.
SpeakerBackend speaker_backend_of(McpAsrSpeakerBackend value) {
  switch (value) {
    case McpAsrSpeakerBackend::campplus:
      return SpeakerBackend::campplus;
    case McpAsrSpeakerBackend::pyannote:
      return SpeakerBackend::pyannote;
    case McpAsrSpeakerBackend::three_d_speaker:
      return SpeakerBackend::three_d_speaker;
  }
  return SpeakerBackend::campplus;
}

SegmentSource segment_source_of(McpAsrSegmentSource value) {
  switch (value) {
    case McpAsrSegmentSource::auto_detect:
      return SegmentSource::auto_detect;
    case McpAsrSegmentSource::asr:
      return SegmentSource::asr;
    case McpAsrSegmentSource::firered_vad:
      return SegmentSource::firered_vad;
    case McpAsrSegmentSource::modelscope_vad:
      return SegmentSource::modelscope_vad;
  }
  return SegmentSource::auto_detect;
}

// The head shared by the status, result and cancel answers. `success` may be set before the
// service has replied, as in `tool_ocr_result`, because a later failure returns the error in place
// of this object.
Json task_answer(const std::string& task_id) {
  Json answer = Json::object();
  answer["success"] = true;
  answer["task_id"] = task_id;
  return answer;
}

}  // namespace

// An empty status means the path passed. `tool` only goes into the message, so both submits share
// one check.
CliStatus require_absolute_file_path(std::string_view tool, std::string_view file_path) {
  if (platform::is_absolute_path_text(file_path)) return {};
  return CliError(ErrorCode::CONFIG_INVALID, std::string(tool) + " 的 file_path 必须是绝对路径",
                  "请传入 Agent 已确认的本机绝对路径");
}

ToolTask tool_capabilities(CapabilitiesRequest request) {
  co_return build_capabilities_document(request.include_planned);
}

ToolTask tool_ocr_submit(OcrSubmitRequest request) {
  if (auto checked = require_absolute_file_path("ocr_submit", request.file_path); !checked) {
    co_return std::move(checked).error();
  }
  OcrSubmitOptions options;
  options.file_path = platform::host_path(request.file_path);
  options.source = "mcp";
  // The client takes the format as its published name, so this depends on `kOutputFormat` listing
  // the names in enumerator order.
  options.format = std::string(mcp_output_format_name(request.format));
  CVCLI_CO_TRY(const OcrClient client, *co_await ocr_client());
  CVCLI_CO_TRY(const OcrSubmission submission, co_await submit_ocr_document(client, std::move(options)));
  // The array names the tools that can follow on this task. There is no OCR cancel tool, so it is
  // shorter than the one for speech.
  co_return ocr_submit_answer(submission, Json::array({"ocr_status", "ocr_result"}));
}

ToolTask tool_ocr_status(OcrTaskRequest request) {
  CVCLI_CO_TRY(const std::string task_id, require_task_id(request.task_id));
  CVCLI_CO_TRY(const OcrClient client, *co_await ocr_client());
  const std::string request_id = new_request_id();
  // The lambda holds `client` by reference. That works because the call is awaited at once and the
  // coroutine frame keeps `client` alive while suspended.
  CVCLI_CO_TRY(const std::string token, *co_await run_blocking([&] { return client.access_token(); }));
  CVCLI_CO_TRY(Json status, co_await fetch_ocr_status(client, task_id, request_id, token));
  Json answer = task_answer(task_id);
  answer["status"] = std::move(status);
  co_return answer;
}

ToolTask tool_ocr_result(OcrResultRequest request) {
  CVCLI_CO_TRY(const std::string task_id, require_task_id(request.task_id));
  CVCLI_CO_TRY(const OcrClient client, *co_await ocr_client());
  Json answer = task_answer(task_id);
  answer["format"] = std::string(mcp_output_format_name(request.format));
  // Markdown is downloaded through a route of its own, which is handed neither a request id nor a
  // token; JSON takes the two steps below.
  if (request.format == McpOutputFormat::markdown) {
    CVCLI_CO_TRY(std::string markdown, co_await download_ocr_markdown(client, task_id));
    answer["markdown"] = std::move(markdown);
    co_return answer;
  }
  const std::string request_id = new_request_id();
  CVCLI_CO_TRY(const std::string token, *co_await run_blocking([&] { return client.access_token(); }));
  CVCLI_CO_TRY(Json result, co_await fetch_ocr_result(client, task_id, request_id, token));
  answer["result"] = std::move(result);
  co_return answer;
}

ToolTask tool_asr_submit(AsrSubmitRequest request) {
  if (auto checked = require_absolute_file_path("asr_submit", request.file_path); !checked) {
    co_return std::move(checked).error();
  }
  AsrSubmitOptions options;
  options.file_path = platform::host_path(request.file_path);
  options.source = "mcp";
  options.num_speakers = request.num_speakers;
  options.speaker = request.speaker;
  options.enable_lid = request.enable_lid;
  options.speaker_backend = speaker_backend_of(request.speaker_backend);
  options.segment_source = segment_source_of(request.segment_source);
  CVCLI_CO_TRY(const AsrClient client, *co_await asr_client());
  CVCLI_CO_TRY(const AsrSubmission submission, co_await submit_asr_task(client, std::move(options)));
  co_return asr_submit_answer(submission, Json::array({"asr_status", "asr_result", "asr_cancel"}));
}

ToolTask tool_asr_status(AsrTaskRequest request) {
  CVCLI_CO_TRY(const std::string task_id, require_task_id(request.task_id));
  CVCLI_CO_TRY(const AsrClient client, *co_await asr_client());
  CVCLI_CO_TRY(Json status, co_await asr_status_request(client, task_id));
  Json answer = task_answer(task_id);
  answer["status"] = std::move(status);
  co_return answer;
}

ToolTask tool_asr_result(AsrResultRequest request) {
  CVCLI_CO_TRY(const std::string task_id, require_task_id(request.task_id));
  CVCLI_CO_TRY(const AsrClient client, *co_await asr_client());
  CVCLI_CO_TRY(Json reply, co_await asr_result_request(client, task_id));
  Json answer = task_answer(task_id);
  answer["format"] = std::string(mcp_asr_output_format_name(request.format));
  // The same reply serves all three formats; only the key and the shape differ. Text and markdown
  // are both made here from the extracted transcript.
  switch (request.format) {
    case McpAsrOutputFormat::json:
      answer["result"] = std::move(reply);
      break;
    case McpAsrOutputFormat::text:
      answer["text"] = extract_transcript_text(reply);
      break;
    case McpAsrOutputFormat::markdown:
      answer["markdown"] = "# ASR 识别结果\n\n- 任务编号：" + task_id +
                           "\n- 状态：成功\n\n---\n\n## 转写正文\n\n" + extract_transcript_text(reply) + "\n";
      break;
  }
  co_return answer;
}

ToolTask tool_asr_cancel(AsrTaskRequest request) {
  CVCLI_CO_TRY(const std::string task_id, require_task_id(request.task_id));
  CVCLI_CO_TRY(const AsrClient client, *co_await asr_client());
  CVCLI_CO_TRY(Json reply, co_await asr_cancel_request(client, task_id));
  Json answer = task_answer(task_id);
  // `status` wins over `state`, and a reply with neither counts as cancelled. So
  // {"state":"stopping"} answers "stopping" and {} answers "cancelled". Only the key's presence is
  // asked, so a null status is passed on as null.
  if (reply.is_object() && reply.contains("status")) {
    answer["status"] = reply["status"];
  } else if (reply.is_object() && reply.contains("state")) {
    answer["status"] = reply["state"];
  } else {
    answer["status"] = "cancelled";
  }
  // Must come after the status was copied out, since the move empties `reply`.
  answer["result"] = std::move(reply);
  co_return answer;
}

}  // namespace corvane::cvcli::mcp
