/*
 * Carries out the OCR commands: submit a document, submit it and wait for the result, ask for a
 * task's status, and fetch a result by task id. Each loads the configuration, builds a client from
 * it and then prints its answer or, where the command takes an output path, writes it there. The
 * submitting commands also leave a failure report in the output file for errors from client
 * creation up to the fetched result; configuration errors and errors of the output step skip that
 * report. The status and result commands return their errors directly.
 */
#include "commands/ocr_commands.h"

#include "commands/output_files.h"
#include "commands/service_deps.h"
#include "commands/task_waiting.h"
#include "ocr_client/ocr_requests.h"
#include "standard_streams.h"

namespace corvane::cvcli {
namespace {

namespace asio = boost::asio;

// These exact words are compared later, in run_ocr and write_ocr_result, to choose between
// Markdown and JSON output.
std::string format_name(OutputFormat format) {
  return format == OutputFormat::markdown ? "markdown" : "json";
}

// The answer of a submission: the submit result printed, or written with the notice.
CliStatus answer_submission(const OcrSubmission& submission, const std::optional<PathArg>& output) {
  const std::string notice = output ? "OCR 任务已提交。\n\n输出文件：" + output->string() + "\n任务编号：" +
                                          submission.task_id + "\n请求编号：" + submission.request_id +
                                          "\n上传方式：端到端加密 COS\n"
                                    : std::string();
  return print_or_write(to_pretty_json(ocr_submit_answer(submission, ocr_submit_next(submission.task_id))),
                        output, notice);
}

// The run after the configuration was loaded: submit, one token, wait, fetch the result.
// Failures come back for the failure report; `output_step` tells those of the output step.
asio::awaitable<CliStatus> run_ocr(const OcrClient& client, const OcrSubmitOptions& options,
                                   const std::optional<PathArg>& output, bool& output_step) {
  const auto started = std::chrono::steady_clock::now();
  CVCLI_CO_TRY(const OcrSubmission submission, co_await submit_ocr_document(client, options));
  CVCLI_CO_TRY(const std::string token, *co_await run_blocking([&] { return client.access_token(); }));
  CVCLI_CO_TRY_STATUS(co_await wait_for_ocr_task(client, submission, token));
  CVCLI_CO_TRY(Json reply,
               co_await fetch_ocr_result(client, submission.task_id, submission.request_id, token));
  // Taken before the output step, so the time in the notice covers submission, waiting and
  // fetching but not the Markdown download or the file write.
  const auto elapsed = std::chrono::steady_clock::now() - started;

  // Set before anything that produces or writes output: from here on the caller returns a failure
  // unchanged and writes no failure report.
  output_step = true;
  OutputEnvelope envelope;
  envelope.success = true;
  envelope.request_id = submission.request_id;
  envelope.task_id = submission.task_id;
  envelope.source_file = submission.file_name;
  envelope.file_hash = submission.file_hash;
  envelope.format = options.format;
  envelope.result = std::move(reply);
  std::string text;
  if (options.format == "markdown") {
    if (!envelope.task_id) {
      co_return CliError(ErrorCode::OCR_RESULT_DOWNLOAD_FAILED,
                         "OCR 成功但缺少 task_id，无法下载 Markdown artifact",
                         "请改用 JSON 输出查看完整结果");
    }
    // Markdown is downloaded separately by task id; the reply fetched above is not used for it.
    CVCLI_CO_TRY(text, co_await download_ocr_markdown(client, *envelope.task_id));
  } else {
    text = serialize_output_envelope(envelope);
  }
  const std::string notice = output ? "OCR 任务已完成。\n\n输入文件：" + submission.file_name +
                                          "\n输出文件：" + output->string() + "\n任务编号：" +
                                          submission.task_id + "\n请求编号：" + submission.request_id +
                                          "\n耗时：" + elapsed_one_decimal(elapsed) + "s\n状态：成功\n"
                                    : std::string();
  co_return print_or_write(text, output, notice);
}

}  // namespace

CommandTask run_ocr_submit_output(OcrCommand::Submit args) {
  const OcrOutputContext context{args.file_path, format_name(args.format)};
  // No report is written when the configuration fails to load; the error goes back as it is, even
  // with an output path.
  CVCLI_CO_TRY(Config config, Config::load());
  auto client = OcrClient::create(std::move(config), cli_service_deps());
  if (!client) co_return write_ocr_result(context, args.output, std::move(client).error());
  const OcrSubmitOptions options{args.file_path, args.source, context.format};
  CliResult<OcrSubmission> submission = co_await submit_ocr_document(*client, options);
  // write_ocr_result hands back an error in either case, so the command fails even when the report
  // was written.
  if (!submission) co_return write_ocr_result(context, args.output, std::move(submission).error());
  // A failed write of the answer is reported as it is; the task stays submitted.
  co_return answer_submission(*submission, args.output);
}

// Leaves the work to run_ocr and sorts its failures by output_step. For example, a wait that fails
// leaves the flag false and, given an output path, puts a failure report in the file; a file that
// cannot be written leaves it true, and the error is returned without a second attempt at the same
// file.
CommandTask run_ocr_run_command(OcrCommand::Run args) {
  const OcrOutputContext context{args.file_path, format_name(args.format)};
  CVCLI_CO_TRY(Config config, Config::load());
  auto client = OcrClient::create(std::move(config), cli_service_deps());
  if (!client) co_return write_ocr_result(context, args.output, std::move(client).error());
  const OcrSubmitOptions options{args.file_path, args.source, context.format};
  bool output_step = false;
  CliStatus done = co_await run_ocr(*client, options, args.output, output_step);
  if (done) co_return CliStatus{};
  // The output step's failures (Markdown download, writing the file) are reported as they are.
  if (output_step) co_return std::move(done).error();
  co_return write_ocr_result(context, args.output, std::move(done).error());
}

CommandTask run_ocr_status_command(std::string task_id, bool json) {
  CVCLI_CO_TRY(Config config, Config::load());
  CVCLI_CO_TRY(const OcrClient client, OcrClient::create(std::move(config), cli_service_deps()));
  // There is no submission here whose request id could be reused, so the query gets a new one.
  const std::string request_id = new_request_id();
  CVCLI_CO_TRY(const std::string token, *co_await run_blocking([&] { return client.access_token(); }));
  CVCLI_CO_TRY(const Json reply, co_await fetch_ocr_status(client, task_id, request_id, token));
  if (json) {
    write_stream(stdout, to_pretty_json(reply) + "\n");
    co_return CliStatus{};
  }
  // status takes precedence, and state is read only when status is absent. A reply of {"status":
  // 3, "state": "done"} therefore shows unknown, as does a reply that is not an object.
  std::string state = "unknown";
  if (reply.is_object()) {
    auto it = reply.find("status");
    if (it == reply.end()) it = reply.find("state");
    if (it != reply.end() && it->is_string()) state = it->get<std::string>();
  }
  write_stream(stdout, "任务编号：" + task_id + "\n状态：" + state + "\n");
  co_return CliStatus{};
}

CommandTask run_ocr_result_command(std::string task_id, std::optional<PathArg> output, OutputFormat format) {
  CVCLI_CO_TRY(Config config, Config::load());
  CVCLI_CO_TRY(const OcrClient client, OcrClient::create(std::move(config), cli_service_deps()));
  std::string text;
  if (format == OutputFormat::markdown) {
    // This path passes neither token nor request id; only the JSON path obtains them here.
    CVCLI_CO_TRY(text, co_await download_ocr_markdown(client, task_id));
  } else {
    const std::string request_id = new_request_id();
    CVCLI_CO_TRY(const std::string token, *co_await run_blocking([&] { return client.access_token(); }));
    CVCLI_CO_TRY(Json reply, co_await fetch_ocr_result(client, task_id, request_id, token));
    text = to_pretty_json(ocr_result_object_value(task_id, std::move(reply)));
  }
  const std::string notice =
      output ? "OCR 结果已下载。\n\n任务编号：" + task_id + "\n输出文件：" + output->string() + "\n"
             : std::string();
  co_return print_or_write(text, output, notice);
}

}  // namespace corvane::cvcli
