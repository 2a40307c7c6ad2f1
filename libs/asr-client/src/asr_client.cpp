/*
 * Builds the client for the speech-recognition gateway and holds the rules for what goes into its
 * requests and what is read out of its replies. Creation checks the configuration before the
 * shared service client is built from it. The reply readers work on parsed JSON alone and tolerate
 * several reply shapes: payload_field looks for a key at the top level and then in known
 * containers, and the transcript reader builds on it. No state is kept between calls.
 */
#include "asr_client/asr_client.h"

#include <array>

#include "base/utf8.h"
#include "service_client/gateway_reply.h"

namespace corvane::cvcli {
namespace {

// The size is part of the type: a new entry needs a larger number, and removing one without
// lowering it would leave an empty name at the end.
constexpr std::array<std::string_view, 11> kMediaTypes = {"wav",  "mp3", "m4a", "aac", "ogg", "flac",
                                                          "opus", "mp4", "mov", "mkv", "webm"};

constexpr InputCheckTexts kMediaCheckTexts{
    .not_found_message = "音频文件不存在",
    .not_found_suggestion = "请检查文件路径",
    .not_a_file_suggestion = "请传入音频或视频文件",
    .unsupported_suggestion = "支持 WAV、MP3、M4A、AAC、FLAC、OGG、OPUS 及常见视频格式",
};

// Horizontal tab, 0x20-0x7E and every byte from 0x80 up.
bool is_header_value(std::string_view value) {
  // The bytes must be unsigned: as signed chars, those from 0x80 up would be negative and fail the
  // 0x20 test. An empty value passes the loop and is valid.
  for (unsigned char c : value) {
    if (c == '\t' || (c >= 0x20 && c != 0x7F)) continue;
    return false;
  }
  return true;
}

// The first key that holds a string wins, even an empty one; {"text":5,"content":"a"} gives "a".
// List elements that are not objects, plain strings included, yield nothing.
std::optional<std::string> item_text(const Json& element) {
  if (!element.is_object()) return std::nullopt;
  for (std::string_view key : {"text", "sentence", "content", "transcript"}) {
    auto it = element.find(key);
    if (it != element.end() && it->is_string()) return it->get<std::string>();
  }
  return std::nullopt;
}

}  // namespace

CliResult<AsrClient> AsrClient::create(Config config, const ServiceClientDeps& deps) {
  // Must come first, as the configuration is moved away in the next step.
  CVCLI_TRY_STATUS(validate_asr_service(config));
  CVCLI_TRY(ServiceClient base, build(std::move(config), deps));
  return AsrClient(std::move(base));
}

CliStatus check_media_file(const std::filesystem::path& path, std::uint64_t max_upload_mb) {
  return check_input_file(path, max_upload_mb, kMediaTypes, kMediaCheckTexts);
}

net::Headers asr_request_headers(std::string_view request_id, std::string_view source) {
  net::Headers headers{{"X-CV-Tool", std::string(kToolName)},
                       {"X-CV-Tool-Version", std::string(kToolVersion)}};
  if (is_header_value(request_id)) headers.add("X-CV-Request-Id", std::string(request_id));
  if (is_header_value(source)) headers.add("X-CV-Source", std::string(source));
  return headers;
}

CliError asr_unreachable_error(ErrorCode code, std::string_view action, const Error& error,
                               std::string_view request_id) {
  return gateway_transport_error(code, action, error, "请确认集团 VPN/Ziti 已连接且 ASR 网关可访问",
                                 request_id);
}

std::optional<std::string> extract_task_id(const Json& reply) {
  return first_string_member(reply, {"task_id", "job_id", "id"});
}

std::optional<std::string> asr_task_status_text(const Json& reply) {
  return task_status_text(reply);
}

std::string asr_error_message(const Json& reply) {
  return first_present_text(reply, {"error", "detail", "message"}, "ASR 服务处理失败");
}

std::optional<Json> payload_field(const Json& reply, std::string_view key) {
  if (!reply.is_object()) return std::nullopt;
  // A key that is present with null counts as found: {"text":null,"result":{"text":"a"}} gives
  // null, not "a".
  if (auto it = reply.find(key); it != reply.end()) return *it;
  for (std::string_view container : {"result", "data", "transcription", "payload"}) {
    auto inner = reply.find(container);
    if (inner == reply.end() || !inner->is_object()) continue;
    if (auto it = inner->find(key); it != inner->end()) return *it;
  }
  return std::nullopt;
}

// Whole texts are tried before lists, and a blank text does not count: {"text":"
// ","segments":[{"text":"a"},{"text":"b"}]} gives "a" and "b" on two lines.
std::string extract_transcript_text(const Json& reply) {
  for (std::string_view key : {"text", "full_text", "transcript"}) {
    auto value = payload_field(reply, key);
    if (value && value->is_string() && !is_blank(value->get_ref<const std::string&>())) {
      return value->get<std::string>();
    }
  }
  for (std::string_view key : {"content", "segments", "utterances", "sentences", "chunks", "items"}) {
    auto value = payload_field(reply, key);
    if (!value || !value->is_array()) continue;
    std::string joined;
    // Tells "no element had text" from "the text is empty", which joined alone cannot. It also
    // keeps the line break after an empty first element.
    bool any = false;
    for (const Json& element : *value) {
      auto text = item_text(element);
      if (!text) continue;
      if (any) joined += '\n';
      joined += *text;
      any = true;
    }
    if (any) return joined;
  }
  return {};
}

}  // namespace corvane::cvcli
