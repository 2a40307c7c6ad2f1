#include "cli_core/machine_records.h"

namespace corvane::cvcli {
namespace {

template <typename JsonType>
JsonType nullable(const std::optional<std::string>& text) {
  if (!text) return nullptr;
  return JsonType(*text);
}

}  // namespace

ErrorBody error_body_from(const CliError& error) {
  return ErrorBody{std::string(error_code_name(error.code())), error.message(), error.suggestion(),
                   error.request_id()};
}

nlohmann::json serialize_error_body_value(const ErrorBody& body) {
  nlohmann::json value = nlohmann::json::object();
  value["code"] = body.code;
  value["message"] = body.message;
  value["suggestion"] = body.suggestion;
  value["request_id"] = nullable<nlohmann::json>(body.request_id);
  return value;
}

nlohmann::ordered_json error_body_record(const ErrorBody& body) {
  nlohmann::ordered_json record = nlohmann::ordered_json::object();
  record["code"] = body.code;
  record["message"] = body.message;
  record["suggestion"] = body.suggestion;
  record["request_id"] = nullable<nlohmann::ordered_json>(body.request_id);
  return record;
}

std::string serialize_output_envelope(const OutputEnvelope& envelope) {
  nlohmann::ordered_json record = nlohmann::ordered_json::object();
  record["success"] = envelope.success;
  record["request_id"] = envelope.request_id;
  record["task_id"] = nullable<nlohmann::ordered_json>(envelope.task_id);
  record["source_file"] = envelope.source_file;
  record["file_hash"] = envelope.file_hash;
  record["format"] = envelope.format;
  // A value object keeps its ascending key order when copied into the record.
  record["result"] = envelope.result ? nlohmann::ordered_json(*envelope.result) : nlohmann::ordered_json(nullptr);
  record["warnings"] = nlohmann::ordered_json::array();
  for (const auto& warning : envelope.warnings) record["warnings"].push_back(warning);
  record["error"] = envelope.error ? error_body_record(*envelope.error) : nlohmann::ordered_json(nullptr);
  return pretty_json_text(record);
}

nlohmann::ordered_json config_record(const Config& config) {
  using Record = nlohmann::ordered_json;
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

std::string serialize_config(const Config& config) { return pretty_json_text(config_record(config)); }

std::string pretty_json_text(const nlohmann::json& value) {
  return value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string pretty_json_text(const nlohmann::ordered_json& value) {
  return value.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace corvane::cvcli
