/*
 * Turns results, errors and the configuration into the JSON that the tool emits for other
 * programs. Two kinds of object are used: `OrderedJson` keeps the order in which keys are
 * assigned, so the assignments below fix the output order, while `Json` sorts its keys.
 * `serialize_output_envelope` and `serialize_config` go on to pretty-printed text; the other
 * builders return values for callers to embed or print.
 */
#include "cli_core/machine_records.h"

namespace corvane::cvcli {
namespace {

// Maps an absent string to JSON null, so the key stays in the record instead of being left out. An
// empty but present string stays "".
template <typename JsonType>
JsonType nullable(const std::optional<std::string>& text) {
  if (!text) return nullptr;
  return JsonType(*text);
}

}  // namespace

// Copies the error's parts and replaces its code by the code's name, so the body no longer depends
// on the `CliError`.
ErrorBody error_body_from(const CliError& error) {
  return ErrorBody{std::string(error_code_name(error.code())), error.message(), error.suggestion(),
                   error.request_id()};
}

// Sorted-key form of the error body; `error_body_record` carries the same four fields in
// assignment order. A field added to one needs adding to the other to keep them alike.
Json serialize_error_body_value(const ErrorBody& body) {
  Json value = Json::object();
  value["code"] = body.code;
  value["message"] = body.message;
  value["suggestion"] = body.suggestion;
  value["request_id"] = nullable<Json>(body.request_id);
  return value;
}

OrderedJson error_body_record(const ErrorBody& body) {
  OrderedJson record = OrderedJson::object();
  record["code"] = body.code;
  record["message"] = body.message;
  record["suggestion"] = body.suggestion;
  record["request_id"] = nullable<OrderedJson>(body.request_id);
  return record;
}

// Each key is written whatever the outcome: a missing task id, result or error becomes null, so
// readers can rely on a fixed set of keys.
std::string serialize_output_envelope(const OutputEnvelope& envelope) {
  OrderedJson record = OrderedJson::object();
  record["success"] = envelope.success;
  record["request_id"] = envelope.request_id;
  record["task_id"] = nullable<OrderedJson>(envelope.task_id);
  record["source_file"] = envelope.source_file;
  record["file_hash"] = envelope.file_hash;
  record["format"] = envelope.format;
  // A value object keeps its ascending key order when copied into the record.
  record["result"] = envelope.result ? OrderedJson(*envelope.result) : OrderedJson(nullptr);
  // Set to an array before the loop so that an envelope without warnings shows [] and not null.
  record["warnings"] = OrderedJson::array();
  for (const auto& warning : envelope.warnings) record["warnings"].push_back(warning);
  record["error"] = envelope.error ? error_body_record(*envelope.error) : OrderedJson(nullptr);
  return to_pretty_json(record);
}

Json serialize_upload_summary_value(const UploadSummary& summary) {
  return Json{{"mode", summary.mode},
              {"object_key", summary.object_key},
              {"manifest_key", summary.manifest_key},
              {"plaintext_hash", summary.plaintext_hash},
              {"ciphertext_hash", summary.ciphertext_hash},
              {"part_count", summary.part_count}};
}

// "status" and "success" are constants here, so this must be called only for a submission that
// went through.
Json submit_result_value(const SubmitResult& result) {
  return Json{{"elapsed_seconds", result.elapsed_seconds},
              {"file_hash", result.file_hash},
              {"next", result.next},
              {"request_id", result.request_id},
              {"source_file", result.source_file},
              {"status", "submitted"},
              {"success", true},
              {"task_id", result.task_id},
              {"upload", result.upload}};
}

// Builds the follow-up commands to show after an OCR submission. For the id "t1" the status entry
// is "cvcli ocr status t1". The id is inserted without shell quoting.
Json ocr_submit_next(std::string_view task_id) {
  const std::string id(task_id);
  return Json{{"status", "cvcli ocr status " + id},
              {"result", "cvcli ocr result " + id + " --output result.json"}};
}

// Same shape as `ocr_submit_next`, with the asr subcommands and a transcript file as the output
// name.
Json asr_submit_next(std::string_view task_id) {
  const std::string id(task_id);
  return Json{{"status", "cvcli asr status " + id},
              {"result", "cvcli asr result " + id + " --output transcript.json"}};
}

// Wraps a finished result in a success object; "error" is a fixed null. The result is taken by
// value and moved in, so a caller can hand over a large one without a copy.
Json ocr_result_object_value(std::string_view task_id, Json result) {
  return Json{{"error", nullptr},
              {"format", "json"},
              {"result", std::move(result)},
              {"success", true},
              {"task_id", std::string(task_id)}};
}

// Builds the record from the inside out: the leaf sections first, then the parents that take them
// over by move. A section must be complete before it is moved, and must not be read or changed
// afterwards. A new config field shows up in the output only once it is assigned here.
OrderedJson config_record(const Config& config) {
  using Record = OrderedJson;
  // Starts as an array so that a configuration without resources prints [], and keeps the entries
  // in configuration order.
  Record resources = Record::array();
  for (const auto& entry : config.auth.resources) {
    Record item = Record::object();
    item["name"] = entry.name;
    item["audience"] = entry.audience;
    item["enabled"] = entry.enabled;
    resources.push_back(std::move(item));
  }
  Record auth = Record::object();
  auth["issuer"] = config.auth.issuer;
  auth["client_id"] = config.auth.client_id;
  auth["redirect_ports"] = config.auth.redirect_ports;
  auth["audience"] = config.auth.audience;
  auth["scopes"] = config.auth.scopes;
  auth["resources"] = std::move(resources);

  const OcrConfig& o = config.services.ocr;
  Record ocr = Record::object();
  ocr["base_url"] = o.base_url;
  ocr["health_path"] = o.health_path;
  ocr["submit_path"] = o.submit_path;
  ocr["status_path"] = o.status_path;
  ocr["result_path"] = o.result_path;
  ocr["max_upload_mb"] = o.max_upload_mb;
  ocr["poll_interval_seconds"] = o.poll_interval_seconds;
  ocr["task_timeout_seconds"] = o.task_timeout_seconds;

  const AsrConfig& a = config.services.asr;
  Record asr = Record::object();
  asr["base_url"] = a.base_url;
  asr["audience"] = a.audience;
  asr["health_path"] = a.health_path;
  asr["upload_config_path"] = a.upload_config_path;
  asr["submit_path"] = a.submit_path;
  asr["status_path"] = a.status_path;
  asr["result_path"] = a.result_path;
  asr["cancel_path"] = a.cancel_path;
  asr["max_upload_mb"] = a.max_upload_mb;
  asr["task_timeout_seconds"] = a.task_timeout_seconds;

  Record services = Record::object();
  services["ocr"] = std::move(ocr);
  services["asr"] = std::move(asr);
  Record network = Record::object();
  network["timeout_seconds"] = config.network.timeout_seconds;
  Record output = Record::object();
  output["default_format"] = config.output.default_format;

  Record record = Record::object();
  record["environment"] = config.environment;
  record["auth"] = std::move(auth);
  record["services"] = std::move(services);
  record["network"] = std::move(network);
  record["output"] = std::move(output);
  return record;
}

std::string serialize_config(const Config& config) {
  return to_pretty_json(config_record(config));
}

}  // namespace corvane::cvcli
