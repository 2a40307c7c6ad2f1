/*
 * Routes a parsed command to the coroutine that carries it out and passes that coroutine's status
 * back unchanged. The top level tests the variant's alternatives in turn; ocr and asr have a
 * second level for their own subcommands. Arguments are moved out of the command on the way, so
 * each record is used once. The only rewriting done here turns a run that should not wait into a
 * submission.
 */
#include "commands/dispatch.h"

#include "commands/asr_commands.h"
#include "commands/auth_command.h"
#include "commands/capabilities_command.h"
#include "commands/config_command.h"
#include "commands/doctor_command.h"
#include "commands/mcp_command.h"
#include "commands/ocr_commands.h"

namespace corvane::cvcli {
namespace {

CommandTask dispatch_ocr(OcrCommand command) {
  if (auto* run = std::get_if<OcrCommand::Run>(&command.value)) {
    // Without waiting there is no result to render, so the run becomes a submission. The braces
    // fill `Submit` by position, so this order must follow its members; `format` is kept here,
    // unlike for asr.
    if (run->no_wait) {
      OcrCommand::Submit submit{std::move(run->file_path), std::move(run->output), run->format,
                                std::move(run->source)};
      co_return co_await run_ocr_submit_output(std::move(submit));
    }
    co_return co_await run_ocr_run_command(std::move(*run));
  }
  if (auto* submit = std::get_if<OcrCommand::Submit>(&command.value)) {
    co_return co_await run_ocr_submit_output(std::move(*submit));
  }
  if (auto* status = std::get_if<OcrCommand::Status>(&command.value)) {
    co_return co_await run_ocr_status_command(std::move(status->task_id), status->json);
  }
  // Result is the only alternative left. A new one without a branch above would make std::get
  // throw.
  auto& result = std::get<OcrCommand::Result>(command.value);
  co_return co_await run_ocr_result_command(std::move(result.task_id), std::move(result.output),
                                            result.format);
}

CommandTask dispatch_asr(AsrCommand command) {
  if (auto* run = std::get_if<AsrCommand::Run>(&command.value)) {
    // The values are listed in the member order of `Submit`. Two of them, `speaker` and
    // `enable_lid`, come from flags, so a changed order there could go unnoticed by the compiler.
    if (run->no_wait) {
      // Exactly as asr submit; the run's format is not used.
      AsrCommand::Submit submit{
          std::move(run->file_path), std::move(run->output), std::move(run->source), run->speaker,
          run->speaker_backend,      run->segment_source,    run->num_speakers,      run->enable_lid};
      co_return co_await run_asr_submit_output(std::move(submit));
    }
    co_return co_await run_asr_run_command(std::move(*run));
  }
  if (auto* submit = std::get_if<AsrCommand::Submit>(&command.value)) {
    co_return co_await run_asr_submit_output(std::move(*submit));
  }
  if (auto* status = std::get_if<AsrCommand::Status>(&command.value)) {
    co_return co_await run_asr_status_command(std::move(status->task_id), status->json);
  }
  if (auto* result = std::get_if<AsrCommand::Result>(&command.value)) {
    co_return co_await run_asr_result_command(std::move(result->task_id), std::move(result->output),
                                              result->format);
  }
  // By now the command can only be a cancel, as the four other kinds have returned above.
  auto& cancel = std::get<AsrCommand::Cancel>(command.value);
  co_return co_await run_asr_cancel_command(std::move(cancel.task_id), cancel.json);
}

}  // namespace

// Takes `commands` by value so that it stays in this coroutine's frame. The pointers from
// std::get_if point into it and must remain valid until the awaited command has finished.
CommandTask dispatch_command(Commands commands) {
  auto& value = commands.value;
  if (auto* auth = std::get_if<Commands::Auth>(&value))
    co_return co_await run_auth_command(std::move(auth->command));
  if (auto* doctor = std::get_if<Commands::Doctor>(&value))
    co_return co_await run_doctor(doctor->json, doctor->service);
  if (auto* capabilities = std::get_if<Commands::Capabilities>(&value)) {
    co_return co_await run_capabilities_command(capabilities->json, capabilities->all);
  }
  if (auto* ocr = std::get_if<Commands::Ocr>(&value))
    co_return co_await dispatch_ocr(std::move(ocr->command));
  if (auto* asr = std::get_if<Commands::Asr>(&value))
    co_return co_await dispatch_asr(std::move(asr->command));
  // Only the kind matters here: the alternative is tested and nothing is read from it.
  if (std::holds_alternative<Commands::Mcp>(value)) co_return co_await run_mcp_serve();
  // The top-level ocr-status and ocr-result call the same functions as `ocr status` and `ocr
  // result`, so a change to either function affects both spellings.
  if (auto* status = std::get_if<Commands::OcrStatus>(&value)) {
    co_return co_await run_ocr_status_command(std::move(status->task_id), status->json);
  }
  if (auto* result = std::get_if<Commands::OcrResult>(&value)) {
    co_return co_await run_ocr_result_command(std::move(result->task_id), std::move(result->output),
                                              result->format);
  }
  // Config is what remains after the branches above; a further top-level command must be tested
  // before this line.
  co_return co_await run_config_command(std::move(std::get<Commands::Config>(value).command));
}

}  // namespace corvane::cvcli
