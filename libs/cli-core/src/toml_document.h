// A TOML 1.1 document read into a compact tree, for `config.toml`.
//
// The reader takes the whole text in one pass, in time linear in its length, without recursion
// beyond `kMaxTomlNesting` levels of arrays and inline tables. It keeps what the shape reader
// needs and little else: every node is a kind and the byte range of its text, tables list their
// keys, arrays their elements; scalar values are decoded from their text when asked for. So a
// valid document costs a small multiple of its length in memory, however it is shaped.
//
// Faults are reported once, at the first place where the text breaks the TOML rules: "duplicate
// key" for a key or table defined twice (over the key, or the whole table header), "integer
// number overflowed" for an integer beyond 64 bits (over the literal), and otherwise
// "Error while parsing {what}: {detail}" at the offending character.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace corvane::cvcli::toml {

inline constexpr int kMaxTomlNesting = 128;

enum class Kind : std::uint8_t { table, array, string, integer, floating, boolean, date, time, date_time };

struct Span {
  std::size_t begin = 0;  // byte offsets into the text, end exclusive
  std::size_t end = 0;
};

struct SyntaxFault {
  std::string message;
  Span span;
};

class Document {
 public:
  using NodeId = std::uint32_t;
  static constexpr NodeId kRoot = 0;

  Kind kind(NodeId node) const { return nodes_[node].kind; }
  // The node's text: a value's literal, a table's header or first key, an inline table's braces.
  Span span(NodeId node) const { return {nodes_[node].begin, nodes_[node].end}; }

  // A table's keys in ascending byte order, with their values.
  std::vector<std::pair<std::string_view, NodeId>> members(NodeId table) const;
  // An array's elements in order.
  std::vector<NodeId> elements(NodeId array) const;

  std::string string_value(NodeId node) const;
  std::int64_t integer_value(NodeId node) const;
  double float_value(NodeId node) const;
  bool boolean_value(NodeId node) const;
  // A date, time or date-time as "1979-05-27", "07:32:00.5" or "1979-05-27T07:32:00-07:00" (an
  // offset of zero as "Z").
  std::string date_time_text(NodeId node) const;

 private:
  friend class Parser;

  struct Node {
    std::uint32_t begin = 0;
    std::uint32_t end = 0;
    std::uint32_t next = 0;   // the next element of the same array (0: none)
    std::uint32_t first = 0;  // tables: the first member entry + 1; arrays: the first element
    Kind kind = Kind::table;
    std::uint8_t flags = 0;
  };
  struct Member {
    std::uint32_t table = 0;
    std::uint32_t node = 0;
    std::uint32_t next = 0;  // the table's next member entry + 1 (0: none)
    std::uint32_t key_begin = 0;
    std::uint32_t key_size = 0;
    bool key_decoded = false;  // the key lives in `decoded_keys_`, else in the text
  };

  std::string_view key_of(const Member& member) const;

  std::string_view text_;
  // Chunked, so growing never copies (nor briefly doubles) what is there.
  std::deque<Node> nodes_;
  std::deque<Member> members_;
  std::string decoded_keys_;  // keys written with escapes, decoded
};

// The document, or the first fault. `text` must outlive the document.
std::variant<Document, SyntaxFault> parse_toml(std::string_view text);

}  // namespace corvane::cvcli::toml
