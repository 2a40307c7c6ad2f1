// The closed value lists of the command line. Each value is matched by its exact word
// (case-sensitive, no aliases); the declared order is the order in which input is compared and
// in which help and error output list the possible values.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <string_view>

namespace corvane::cvcli {

enum class OutputFormat { json, markdown };                                  // OCR `--format`
enum class AsrOutputFormat { json, text, markdown };                         // ASR `--format`
enum class DoctorScope { all, core, ocr, asr };                              // doctor `--service`
enum class SpeakerBackend { campplus, pyannote, three_d_speaker };           // `--speaker-backend`
enum class SegmentSource { auto_detect, asr, firered_vad, modelscope_vad };  // `--segment-source`

template <typename E>
struct EnumWords;

template <>
struct EnumWords<OutputFormat> {
  static constexpr std::array<std::string_view, 2> words = {"json", "markdown"};
};
template <>
struct EnumWords<AsrOutputFormat> {
  static constexpr std::array<std::string_view, 3> words = {"json", "text", "markdown"};
};
template <>
struct EnumWords<DoctorScope> {
  static constexpr std::array<std::string_view, 4> words = {"all", "core", "ocr", "asr"};
};
template <>
struct EnumWords<SpeakerBackend> {
  static constexpr std::array<std::string_view, 3> words = {"campplus", "pyannote", "3d-speaker"};
};
template <>
struct EnumWords<SegmentSource> {
  static constexpr std::array<std::string_view, 4> words = {"auto", "asr", "firered-vad", "modelscope-vad"};
};

// The words of an enum in declared order.
template <typename E>
constexpr std::span<const std::string_view> enum_words() {
  return EnumWords<E>::words;
}

// The word of a value, e.g. "3d-speaker".
template <typename E>
constexpr std::string_view enum_word(E value) {
  return EnumWords<E>::words[static_cast<std::size_t>(value)];
}

// The value whose word equals `word` exactly, or nothing.
template <typename E>
constexpr std::optional<E> enum_from_word(std::string_view word) {
  const auto& words = EnumWords<E>::words;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (words[i] == word) return static_cast<E>(i);
  }
  return std::nullopt;
}

}  // namespace corvane::cvcli
