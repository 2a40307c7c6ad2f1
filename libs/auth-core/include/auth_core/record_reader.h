// The reader of the sign-in and broker records (auth.json, profile.json, token claims, the
// identity provider's replies, the broker's descriptor and answers).
//
// A record is one JSON object whose known keys each have a kind and a rule for when they are
// absent. The text is read once, front to back, and the first fault in document order refuses
// it: a syntax fault, a known key given twice, a value of the wrong kind or range, or (at the
// object's closing brace) a missing required key, the first in table order. Unknown keys may
// occur any number of times; their values are skipped. Every fault reads
// "<problem> at line L column C", at the character where reading stopped.
#pragma once

#include <span>
#include <string_view>

#include "base/json.h"
#include "base/result.h"

namespace corvane::cvcli::auth {

struct RecordSpec;

enum class FieldKind {
  string,
  boolean,
  u8,
  i64,
  string_list,
  date_time,  // an RFC 3339 date-time string
  record,     // a nested record (`FieldSpec::nested`)
};

enum class WhenAbsent {
  refused,      // the document is refused; null is a wrong kind
  absent,       // left out; null reads the same
  false_value,  // a boolean read as false; null is a wrong kind
};

struct FieldSpec {
  std::string_view key;
  FieldKind kind;
  WhenAbsent when_absent;
  const RecordSpec* nested = nullptr;
};

struct RecordSpec {
  std::string_view name;  // "struct AuthFile"
  std::span<const FieldSpec> fields;
};

// The record's known members as read (nulls of absent-kind keys left out, nested records
// holding only their known members), in document order; or the first fault. A leading
// byte-order mark is refused; white space after the object is allowed, anything else is not.
Result<OrderedJson> read_record(std::string_view text, const RecordSpec& spec);

}  // namespace corvane::cvcli::auth
