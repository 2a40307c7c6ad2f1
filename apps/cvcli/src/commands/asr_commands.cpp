/*
 * Runs the asr commands against the speech service. Each one loads the configuration, creates a
 * client, awaits its requests one after another and then writes the answer, so nothing is printed
 * on standard output before the replies are in. Submitting and running share the same option
 * mapping and submission call; running goes on to wait for the task and fetch its result. Submit,
 * run and result hand their text to `print_or_write` together with an optional path and a notice,
 * while status and cancel write to standard output directly.
 */
#include "commands/asr_commands.h"

#include "asr_client/asr_requests.h"
#include "commands/output_files.h"
#include "commands/service_deps.h"
#include "commands/task_waiting.h"
#include "standard_streams.h"

namespace corvane::cvcli {
namespace {

namespace asio = boost::asio;

// Assigns by member name because `speaker` and `enable_lid` are both bool: swapped in a positional
// list, they would still compile.
AsrSubmitOptions submit_options(const PathArg& file_path, const std::string& source, bool speaker,
                                SpeakerBackend backend, SegmentSource segments, std::uint16_t num_speakers,
                                bool enable_lid) {
  AsrSubmitOptions options;
  options.file_path = file_path;
  options.source = source;
  options.num_speakers = num_speakers;
  options.speaker = speaker;
  options.enable_lid = enable_lid;
  options.speaker_backend = backend;
  options.segment_source = segments;
  return options;
}

// The client takes over the configuration by move, so `config` must not be used after this call.
asio::awaitable<CliResult<AsrClient>> load_client() {
  CVCLI_CO_TRY(Config config, Config::load());
  co_return AsrClient::create(std::move(config), cli_service_deps());
}

}  // namespace

// `args` is taken by value so that it lives in the coroutine frame; a reference could dangle
// across the co_await points below. The same holds for the other commands here.
CommandTask run_asr_submit_output(AsrCommand::Submit args) {
  CVCLI_CO_TRY(const AsrClient client, co_await load_client());
  CVCLI_CO_TRY(const AsrSubmission submission,
               co_await submit_asr_task(
                   client, submit_options(args.file_path, args.source, args.speaker, args.speaker_backend,
                                          args.segment_source, args.num_speakers, args.enable_lid)));
  // The notice names the output path, so it can only be built when there is one; otherwise it
  // stays empty.
  const std::string notice = args.output ? "ASR 任务已提交。\n\n输出文件：" + args.output->string() +
                                               "\n任务编号：" + submission.task_id + "\n请求编号：" +
                                               submission.request_id + "\n上传方式：端到端加密 COS\n"
                                         : std::string();
  co_return print_or_write(to_pretty_json(asr_submit_answer(submission, asr_submit_next(submission.task_id))),
                           args.output, notice);
}

CommandTask run_asr_run_command(AsrCommand::Run args) {
  CVCLI_CO_TRY(const AsrClient client, co_await load_client());
  // Starts after the client is ready, so the reported time covers upload, waiting and fetching the
  // result, but not loading the configuration.
  const auto started = std::chrono::steady_clock::now();
  CVCLI_CO_TRY(const AsrSubmission submission,
               co_await submit_asr_task(
                   client, submit_options(args.file_path, args.source, args.speaker, args.speaker_backend,
                                          args.segment_source, args.num_speakers, args.enable_lid)));
  // The result is requested only after this wait has succeeded; the task id and request id used
  // below still come from the submission.
  CVCLI_CO_TRY_STATUS(co_await wait_for_asr_task(client, submission));
  CVCLI_CO_TRY(const Json reply, co_await asr_result_request(client, submission.task_id));
  // Taken before rendering, so formatting the text does not count towards the time shown.
  const auto elapsed = std::chrono::steady_clock::now() - started;
  const std::string text = render_asr_markdown(
      reply, args.format, {submission.task_id, submission.file_name, submission.request_id});
  const std::string notice = args.output ? "ASR 任务已完成。\n\n输入文件：" + submission.file_name +
                                               "\n输出文件：" + args.output->string() + "\n任务编号：" +
                                               submission.task_id + "\n请求编号：" + submission.request_id +
                                               "\n耗时：" + elapsed_one_decimal(elapsed) + "s\n状态：成功\n"
                                         : std::string();
  co_return print_or_write(text, args.output, notice);
}

CommandTask run_asr_status_command(std::string task_id, bool json) {
  CVCLI_CO_TRY(const AsrClient client, co_await load_client());
  CVCLI_CO_TRY(const Json reply, co_await asr_status_request(client, task_id));
  if (json) {
    write_stream(stdout, to_pretty_json(reply) + "\n");
    co_return CliStatus{};
  }
  // Stays "unknown" when the reply is not an object, has no `status` or holds one that is not a
  // string. The type check comes before `get`, which would throw on a number or null.
  std::string state = "unknown";
  if (reply.is_object()) {
    auto it = reply.find("status");
    if (it != reply.end() && it->is_string()) state = it->get<std::string>();
  }
  write_stream(stdout, "任务编号：" + task_id + "\n状态：" + state + "\n");
  co_return CliStatus{};
}

CommandTask run_asr_result_command(std::string task_id, std::optional<PathArg> output,
                                   AsrOutputFormat format) {
  CVCLI_CO_TRY(const AsrClient client, co_await load_client());
  CVCLI_CO_TRY(const Json reply, co_await asr_result_request(client, task_id));
  // There is no submission record here, so the task id is the only one of the three values this
  // command can supply.
  const std::string text = render_asr_markdown(reply, format, {task_id, "", ""});
  const std::string notice =
      output ? "ASR 结果已下载。\n\n任务编号：" + task_id + "\n输出文件：" + output->string() + "\n"
             : std::string();
  co_return print_or_write(text, output, notice);
}

CommandTask run_asr_cancel_command(std::string task_id, bool json) {
  CVCLI_CO_TRY(const AsrClient client, co_await load_client());
  CVCLI_CO_TRY(const Json reply, co_await asr_cancel_request(client, task_id));
  // JSON output passes on the service's reply; the text form needs only the caller's own task id.
  if (json) {
    write_stream(stdout, to_pretty_json(reply) + "\n");
  } else {
    write_stream(stdout, "ASR 任务已取消。\n\n任务编号：" + task_id + "\n");
  }
  co_return CliStatus{};
}

}  // namespace corvane::cvcli
