/*
 * Describes the arguments of each tool record in one table and derives both the decoding and the
 * published JSON Schema from it, so the two agree on names, types and required fields. A decode
 * function passes the raw arguments to `decode_record`, which checks them against the table and
 * returns the values by field name; `take` then copies those present into a request whose own
 * defaults cover the rest. Enum values travel as positions in their name lists, so each list must
 * follow the order of its enumerators.
 */
#include "mcp/tool_records.h"

#include <array>
#include <map>
#include <mutex>
#include <variant>

#include <fmt/format.h>

namespace corvane::cvcli::mcp {
namespace {

constexpr std::string_view kSchemaDialect = "https://json-schema.org/draft/2020-12/schema";

// `name` becomes the key under `$defs` in the schema. A position in `values` is the number later
// cast to the C++ enum: "text" in `kAsrOutputFormat` is 1, so it decodes to the enumerator with
// value 1. Reordering only one side would change meanings without any error.
struct EnumSpec {
  std::string_view name;
  std::vector<std::string_view> values;
};

const EnumSpec kOutputFormat{"McpOutputFormat", {"json", "markdown"}};
const EnumSpec kAsrOutputFormat{"McpAsrOutputFormat", {"json", "text", "markdown"}};
// A published name can differ from its enumerator: "3d-speaker" stands for `three_d_speaker` and
// "auto" below for `auto_detect`, since neither is usable as a C++ identifier.
const EnumSpec kSpeakerBackend{"McpAsrSpeakerBackend", {"campplus", "pyannote", "3d-speaker"}};
const EnumSpec kSegmentSource{"McpAsrSegmentSource", {"auto", "asr", "firered-vad", "modelscope-vad"}};

// A new kind needs a branch in both `decode_field` and `build_schema`, and an alternative in
// `FieldValue` if its C++ type is not there yet.
enum class FieldKind { text, boolean, uint16, enumeration };

// `schema_default` is only published; decoding does not read it. The value a caller really gets
// for an absent field is the request struct's own initializer, so a change to one must be made to
// the other as well.
struct FieldSpec {
  std::string_view name;
  FieldKind kind;
  std::string_view description;
  bool required = false;
  // Must be set when `kind` is `enumeration`, because the decoder and the schema builder
  // dereference it without a test.
  const EnumSpec* enumeration = nullptr;
  // The published default of a boolean or integer field.
  std::optional<Json> schema_default{};
};

// The order shows outside: it is the order of names in an unknown-field message, of `required` in
// the schema, and it decides which of several missing fields is reported.
struct RecordSpec {
  std::vector<FieldSpec> fields;  // declaration order
};

// The entries stand in the order of the `ToolRecord` enumerators, whose value is the index. A new
// record needs an entry here at the matching place and a larger array both here and in
// `tool_input_schema`.
const RecordSpec& record_spec(ToolRecord record) {
  static const std::array<RecordSpec, 7> specs = {
      RecordSpec{{{"include_planned", FieldKind::boolean, "Include preview and planned capabilities", false,
                   nullptr, Json(false)}}},
      RecordSpec{{{"file_path", FieldKind::text, "Absolute local PDF or image path", true},
                  {"format", FieldKind::enumeration, "Result format requested for the OCR task", false,
                   &kOutputFormat}}},
      RecordSpec{{{"task_id", FieldKind::text, "Existing OCR task identifier", true}}},
      RecordSpec{
          {{"task_id", FieldKind::text, "Existing OCR task identifier", true},
           {"format", FieldKind::enumeration, "Authoritative server result format", false, &kOutputFormat}}},
      RecordSpec{{{"file_path", FieldKind::text, "Absolute local audio or video path", true},
                  {"speaker", FieldKind::boolean, "Enable speaker diarization", false, nullptr, Json(true)},
                  {"speaker_backend", FieldKind::enumeration, "Speaker diarization backend", false,
                   &kSpeakerBackend},
                  {"segment_source", FieldKind::enumeration,
                   "Segmentation source used for speaker diarization", false, &kSegmentSource},
                  {"num_speakers", FieldKind::uint16,
                   "Expected speaker count; zero enables automatic detection", false, nullptr, Json(0)},
                  {"enable_lid", FieldKind::boolean, "Enable language identification", false, nullptr,
                   Json(false)}}},
      RecordSpec{{{"task_id", FieldKind::text, "Existing ASR task identifier", true}}},
      RecordSpec{{{"task_id", FieldKind::text, "Existing ASR task identifier", true},
                  {"format", FieldKind::enumeration, "ASR result format", false, &kAsrOutputFormat}}},
  };
  return specs[static_cast<std::size_t>(record)];
}

using FieldValue = std::variant<std::string, bool, std::uint16_t, std::size_t /* enum ordinal */>;
using DecodedFields = std::map<std::string_view, FieldValue>;

Error fault(std::string text) {
  return Error(std::move(text));
}

Error invalid_type(const Json& value, std::string_view expected) {
  return fault(
      fmt::format("invalid type: {}, expected {}", json_unexpected_text(OrderedJson(value)), expected));
}

// The match is exact, case included. For `kOutputFormat`, "markdown" gives 1, while "Markdown"
// fails with "unknown variant `Markdown`, expected `json` or `markdown`".
Result<std::size_t> decode_enum_name(std::string_view text, const EnumSpec& spec) {
  for (std::size_t i = 0; i < spec.values.size(); ++i) {
    if (spec.values[i] == text) return i;
  }
  return fault(fmt::format("unknown variant `{}`, expected {}", text, expected_names_text(spec.values)));
}

// Accepts a plain name or a map with that name as its single key and null as its value: "json" and
// {"json":null} both give 0.
Result<std::size_t> decode_enum(const Json& value, const EnumSpec& spec) {
  if (value.is_string()) return decode_enum_name(value.get_ref<const std::string&>(), spec);
  if (value.is_object()) {
    // Checked before `begin()` is read, so an empty map never reaches it. The name is then judged
    // before its value, so {"x":1} reports the unknown name and {"json":1} the wrong value type.
    if (value.size() != 1) return fault("invalid value: map, expected map with a single key");
    const auto member = value.begin();
    CORVANE_TRY(const std::size_t ordinal, decode_enum_name(member.key(), spec));
    if (!member.value().is_null()) return invalid_type(member.value(), "unit");
    return ordinal;
  }
  return invalid_type(value, "string or map");
}

// Types are not converted: 1 or "true" is refused for a boolean. Null is refused for every kind,
// so an optional field takes its default only by being left out.
Result<FieldValue> decode_field(const Json& value, const FieldSpec& field) {
  switch (field.kind) {
    case FieldKind::text:
      if (!value.is_string()) return invalid_type(value, "a string");
      return FieldValue(value.get<std::string>());
    case FieldKind::boolean:
      if (!value.is_boolean()) return invalid_type(value, "a boolean");
      return FieldValue(value.get<bool>());
    case FieldKind::uint16: {
      CORVANE_TRY(const std::uint16_t number, json_as_integer<std::uint16_t>(OrderedJson(value)));
      return FieldValue(number);
    }
    case FieldKind::enumeration: {
      CORVANE_TRY(const std::size_t ordinal, decode_enum(value, *field.enumeration));
      return FieldValue(ordinal);
    }
  }
  return fault("unreachable field kind");
}

// Absent or null arguments count as an empty object, so `capabilities` can be called with none,
// while `ocr_submit` then reports "missing field `file_path`". Members are checked before missing
// fields: {"x":1} for an OCR task gives "unknown field `x`, expected `task_id`".
Result<DecodedFields> decode_record(const Json* arguments, ToolRecord record) {
  // Static so that the reference below can bind to it without copying the caller's arguments.
  static const Json empty = Json::object();
  const Json& object = arguments == nullptr || arguments->is_null() ? empty : *arguments;
  const RecordSpec& spec = record_spec(record);
  if (!object.is_object()) return invalid_type(object, "a map");
  DecodedFields decoded;
  // Json objects iterate in ascending byte order of their keys.
  for (auto it = object.begin(); it != object.end(); ++it) {
    const FieldSpec* field = nullptr;
    for (const FieldSpec& candidate : spec.fields) {
      if (candidate.name == it.key()) field = &candidate;
    }
    if (field == nullptr) {
      std::vector<std::string_view> names;
      for (const FieldSpec& candidate : spec.fields) names.push_back(candidate.name);
      return fault(fmt::format("unknown field `{}`, expected {}", it.key(), expected_names_text(names)));
    }
    CORVANE_TRY(FieldValue value, decode_field(it.value(), *field));
    // The key is the table's own name, not `it.key()`. The map holds views, and the table outlives
    // the arguments.
    decoded.emplace(field->name, std::move(value));
  }
  for (const FieldSpec& field : spec.fields) {
    if (field.required && !decoded.contains(field.name))
      return fault(fmt::format("missing field `{}`", field.name));
  }
  return decoded;
}

// An absent field leaves `out` untouched, which is how defaults survive. `name` must be spelled as
// in the table, since a mismatch looks just like an absent field. For a non-enum, `T` must be the
// exact type `decode_field` stored, or `std::get` throws.
template <typename T>
void take(const DecodedFields& fields, std::string_view name, T& out) {
  const auto found = fields.find(name);
  if (found == fields.end()) return;
  if constexpr (std::is_enum_v<T>) {
    out = static_cast<T>(std::get<std::size_t>(found->second));
  } else {
    out = std::get<T>(found->second);
  }
}

Json build_schema(ToolRecord record) {
  const RecordSpec& spec = record_spec(record);
  Json root = Json::object();
  root["type"] = "object";
  // Tells clients the same rule that `decode_record` enforces by refusing unknown fields.
  root["additionalProperties"] = false;
  Json properties = Json::object();
  Json required = Json::array();
  Json defs = Json::object();
  for (const FieldSpec& field : spec.fields) {
    Json property = Json::object();
    switch (field.kind) {
      case FieldKind::text:
        property["type"] = "string";
        break;
      case FieldKind::boolean:
        property["type"] = "boolean";
        break;
      case FieldKind::uint16:
        property["type"] = "integer";
        property["format"] = "uint16";
        property["minimum"] = 0;
        property["maximum"] = 65535;
        break;
      case FieldKind::enumeration: {
        const std::string name(field.enumeration->name);
        property["$ref"] = "#/$defs/" + name;
        Json values = Json::array();
        for (const std::string_view value : field.enumeration->values) values.push_back(std::string(value));
        // Keyed by the enum's name, so fields that use the same enum in one record would share one
        // definition.
        defs[name] = Json{{"type", "string"}, {"enum", std::move(values)}};
        break;
      }
    }
    property["description"] = std::string(field.description);
    // The enumeration fields in the table carry no default, so the schema shows none for them
    // although they are optional.
    if (field.schema_default) property["default"] = *field.schema_default;
    properties[std::string(field.name)] = std::move(property);
    if (field.required) required.push_back(std::string(field.name));
  }
  root["properties"] = std::move(properties);
  // Empty parts are left out: the schema for `capabilities` has no `required`, and those for the
  // two task records have no `$defs`.
  if (!required.empty()) root["required"] = std::move(required);
  if (!defs.empty()) root["$defs"] = std::move(defs);
  root["$schema"] = std::string(kSchemaDialect);
  root.erase("title");
  root.erase("description");
  return root;
}

}  // namespace

// One name gives "`a`", two give "`a` or `b`", and three or more give "one of `a`, `b`, `c`". The
// list should not be empty, as that would leave a bare "one of ".
std::string expected_names_text(const std::vector<std::string_view>& names) {
  if (names.size() == 1) return fmt::format("`{}`", names[0]);
  if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  std::string text = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) text += ", ";
    text += fmt::format("`{}`", names[i]);
  }
  return text;
}

// This and the next three use the enumerator's value as an index, the reverse of
// `decode_enum_name`. The returned views point at string literals and stay valid for the whole
// run.
std::string_view mcp_output_format_name(McpOutputFormat value) {
  return kOutputFormat.values[static_cast<std::size_t>(value)];
}
std::string_view mcp_asr_output_format_name(McpAsrOutputFormat value) {
  return kAsrOutputFormat.values[static_cast<std::size_t>(value)];
}
std::string_view mcp_asr_speaker_backend_name(McpAsrSpeakerBackend value) {
  return kSpeakerBackend.values[static_cast<std::size_t>(value)];
}
std::string_view mcp_asr_segment_source_name(McpAsrSegmentSource value) {
  return kSegmentSource.values[static_cast<std::size_t>(value)];
}

Result<CapabilitiesRequest> decode_capabilities_request(const Json* arguments) {
  CORVANE_TRY(const DecodedFields fields, decode_record(arguments, ToolRecord::capabilities));
  CapabilitiesRequest request;
  take(fields, "include_planned", request.include_planned);
  return request;
}

// After decoding, `file_path` is known to be present and a string, but it may still be empty or
// relative; `tool_ocr_submit` checks that it is absolute.
Result<OcrSubmitRequest> decode_ocr_submit_request(const Json* arguments) {
  CORVANE_TRY(const DecodedFields fields, decode_record(arguments, ToolRecord::ocr_submit));
  OcrSubmitRequest request;
  take(fields, "file_path", request.file_path);
  take(fields, "format", request.format);
  return request;
}

Result<OcrTaskRequest> decode_ocr_task_request(const Json* arguments) {
  CORVANE_TRY(const DecodedFields fields, decode_record(arguments, ToolRecord::ocr_task));
  OcrTaskRequest request;
  take(fields, "task_id", request.task_id);
  return request;
}

Result<OcrResultRequest> decode_ocr_result_request(const Json* arguments) {
  CORVANE_TRY(const DecodedFields fields, decode_record(arguments, ToolRecord::ocr_result));
  OcrResultRequest request;
  take(fields, "task_id", request.task_id);
  take(fields, "format", request.format);
  return request;
}

// With {"file_path":"/a.wav","num_speakers":2}, two of the calls below store a value and the other
// four leave the struct's initializers in place.
Result<AsrSubmitRequest> decode_asr_submit_request(const Json* arguments) {
  CORVANE_TRY(const DecodedFields fields, decode_record(arguments, ToolRecord::asr_submit));
  AsrSubmitRequest request;
  take(fields, "file_path", request.file_path);
  take(fields, "speaker", request.speaker);
  take(fields, "speaker_backend", request.speaker_backend);
  take(fields, "segment_source", request.segment_source);
  take(fields, "num_speakers", request.num_speakers);
  take(fields, "enable_lid", request.enable_lid);
  return request;
}

Result<AsrTaskRequest> decode_asr_task_request(const Json* arguments) {
  CORVANE_TRY(const DecodedFields fields, decode_record(arguments, ToolRecord::asr_task));
  AsrTaskRequest request;
  take(fields, "task_id", request.task_id);
  return request;
}

Result<AsrResultRequest> decode_asr_result_request(const Json* arguments) {
  CORVANE_TRY(const DecodedFields fields, decode_record(arguments, ToolRecord::asr_result));
  AsrResultRequest request;
  take(fields, "task_id", request.task_id);
  take(fields, "format", request.format);
  return request;
}

// The first call builds all the schemas and concurrent callers wait for it. After that the array
// is only read, so the returned references can be used from several threads without a lock. If
// building throws, the flag stays unset and the next call tries again.
const Json& tool_input_schema(ToolRecord record) {
  static std::once_flag once;
  static std::array<Json, 7> schemas;
  std::call_once(once, [] {
    // The cast needs the `ToolRecord` values to run from 0 to 6 without gaps.
    for (std::size_t i = 0; i < schemas.size(); ++i) schemas[i] = build_schema(static_cast<ToolRecord>(i));
  });
  return schemas[static_cast<std::size_t>(record)];
}

}  // namespace corvane::cvcli::mcp
