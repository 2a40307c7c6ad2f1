// Percent-encoding of URL parts and application/x-www-form-urlencoded texts.
//
// Encoders work on bytes: every byte outside the kept set becomes '%' and two upper-case
// hexadecimal digits, so UTF-8 text is encoded byte by byte. Decoders are strict: a '%' that is
// not followed by two hexadecimal digits is an error.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace corvane::net {

using QueryPairs = std::vector<std::pair<std::string, std::string>>;

// Keeps the RFC 3986 unreserved set (ALPHA DIGIT - . _ ~) and the bytes of `also_keep`;
// encodes everything else.
std::string percent_encode(std::string_view text, std::string_view also_keep = {});

// One path segment: only unreserved characters stay, so "/", "?", "#", "%" and ".." can never
// change which resource a URL names ("a/b" -> "a%2Fb").
std::string percent_encode_path_segment(std::string_view segment);

// One query name or value (RFC 3986 style): only unreserved characters stay; a space is "%20".
std::string percent_encode_query_component(std::string_view component);

// One name or value in application/x-www-form-urlencoded form: ASCII letters, digits and
// "*-._" stay, a space becomes '+', every other byte is percent-encoded.
std::string form_urlencode(std::string_view component);

// "name=value&name=value" with both sides form_urlencode'd, in the given order.
std::string form_urlencode_pairs(const QueryPairs& pairs);

// Decodes "%XX" escapes; fails on a malformed escape. '+' stays '+'.
Result<std::string> percent_decode(std::string_view text);

// Decodes one form component: '+' is a space, then "%XX" escapes.
Result<std::string> form_urldecode(std::string_view component);

// Splits "a=1&b=&c" into pairs (a missing '=' gives an empty value, empty pieces are skipped)
// and form-decodes both sides. Used for query strings and form bodies alike.
Result<QueryPairs> parse_form_urlencoded(std::string_view text);

}  // namespace corvane::net
