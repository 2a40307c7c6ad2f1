// Reading `config.toml` into a `Config`.
//
// The file is a TOML document in UTF-8 (a leading byte-order mark is skipped). The whole text
// becomes one complete `Config` or one `ConfigTextError` with the first fault: syntax faults
// first; then, table by table, the present keys in ascending byte order (a nested table being
// read completely when its key comes up), then the missing keys of that table in declaration
// order. Keys the tool does not know are skipped with their values.
//
// A present file must write every key of `[auth]` (but `resources`), `[services.ocr]`,
// `[network]` and `[output]`; it may leave out `environment`, `auth.resources`, the `enabled`
// of a resource and all or part of `[services.asr]` (each left-out speech key keeps its
// built-in value).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cli_core/config.h"

namespace corvane::cvcli {

struct ConfigTextError {
  struct Span {
    std::size_t begin = 0;  // byte offsets into `source`, end exclusive
    std::size_t end = 0;
  };

  std::string message;                // e.g. "missing field `auth`"
  std::optional<Span> span;           // the offending text, when known
  std::vector<std::string> key_path;  // from the top level down to the key at fault
  std::string source;                 // the whole file text (without a byte-order mark)

  // With a span, five lines: "TOML parse error at line L, column C", a gutter line, the quoted
  // line, the caret line and the message. Without one, the message and, for a non-empty key
  // path, "in `a.b.c`". Every line ends with a line feed.
  std::string text_form() const;
};

// Pure: no input or output, no environment, no state.
std::variant<Config, ConfigTextError> parse_config_text(std::string_view text);

}  // namespace corvane::cvcli
