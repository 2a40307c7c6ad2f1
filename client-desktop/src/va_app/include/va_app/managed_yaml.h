// VA-vozez's YAML files as managed files: the guarded read that turns a file into a value tree,
// and the writer that encodes a tree as YAML text and replaces the file atomically (through the
// managed-file services of client-desktop/src/ai_tools).
//
// The tree is an OrderedJson: mappings keep their keys in insertion order (setting an existing key
// replaces its value in place, a new key goes to the end), scalars are typed by the YAML core
// schema (null, booleans, integers, floats, strings; a quoted scalar is always a string), tags
// other than those are looked through, and aliases are expanded. Comments, anchors and the layout
// as read do not survive a rewrite.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"

namespace corvane::client {

// Nesting beyond this depth, or more nodes than this after aliases are expanded, is refused as
// not valid YAML (a small file must not expand into a huge tree); so are texts over 2 MiB, and
// aliases whose copies would come to more than about 16 times the text. Reading takes time linear
// in the text and memory within a small multiple of it.
inline constexpr int kManagedYamlMaxDepth = 128;
inline constexpr std::size_t kManagedYamlMaxNodes = 200000;

// The file's value; `fallback` when the file is absent or holds only white space (the guarded
// read of ai_tools/managed_files.h; any other metadata error fails). Errors: "无法读取 {label}
// 配置属性：{e}", "{label} 配置不是普通文件或超过 2 MiB，已停止自动修改", "无法读取 {label} 配置：{e}",
// "{label} 配置不是有效 YAML；Corvane Zuro 未修改文件" (no document, more than one, or a syntax error).
Result<OrderedJson> read_managed_yaml(const std::filesystem::path& path, std::string_view label,
                                      const OrderedJson& fallback);

// Parses exactly one YAML document into the tree; the parser's message on failure.
Result<OrderedJson> parse_yaml_document(std::string_view text);

// Block-style YAML of the tree: two-space indentation, strings double-quoted, empty collections
// as "{}" and "[]", keys longer than an implicit key may be as explicit keys ("? "), one line
// feed at the end. YAML 1.1 and 1.2 readers read it back as the same tree.
std::string yaml_text(const OrderedJson& value);

// Writes the encoded tree with write_text_atomically (kind word "yaml"); "无法编码 {label} 配置：{e}"
// when the tree cannot be encoded.
Status write_yaml_config(const std::filesystem::path& path, const OrderedJson& value, std::string_view label);

// Restores a YAML backup as restore_json_backup does a JSON one (same checks and before-rollback
// copy); a blank backup is restored as the null value. Answers the target's path as text.
Result<std::string> restore_yaml_backup(const std::filesystem::path& target,
                                        const std::filesystem::path& backup, std::string_view backup_prefix,
                                        std::string_view before_rollback_prefix, std::string_view label);

}  // namespace corvane::client
