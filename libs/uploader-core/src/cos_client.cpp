/*
 * Signs single requests to the object store and sends them over HTTP. Each request takes one path:
 * send_bytes or send_stream wraps the body with its length, then send has it signed for the
 * current second, passes it to the HTTP client and turns a status outside 200-299 into an error.
 * The signing function takes the time as an argument, so equal inputs give equal signatures. URL
 * and signature are built from the same key and query but in different encodings, and must go on
 * describing the same request. Successive requests of a client share one connection pool.
 */
#include "uploader/cos_client.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "base/redaction.h"
#include "net/percent_encoding.h"
#include "net/status_text.h"
#include "uploader/upload_crypto.h"
#include "uploader/upload_errors.h"

namespace corvane::uploader {
namespace {

// Lower case, because the signing loop compares it with lower-cased header names.
constexpr std::string_view kAuthorization = "authorization";

// Bytes that a header value may not hold at all (0x80-0xFF pass this test).
bool is_insertable_header_value(std::string_view value) {
  // Refuses the control characters other than tab, and DEL: a CR or LF, for example, would end the
  // header line early. An empty value passes.
  return std::none_of(value.begin(), value.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return (c <= 0x08) || (c >= 0x0A && c <= 0x1F) || c == 0x7F;
  });
}

// Bytes a header value may hold to be signed as text: tab and 0x20-0x7E.
bool is_text_header_value(std::string_view value) {
  // Narrower than is_insertable_header_value: a value holding 0xC3 passes there and fails here,
  // which is why signing runs both tests and reports them with different texts.
  return std::all_of(value.begin(), value.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c == 0x09 || (c >= 0x20 && c <= 0x7E);
  });
}

// HTTP drops blanks at the ends of a header value, so the signature has to cover the value without
// them. A value of blanks alone becomes empty.
std::string_view trim_white(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// SHA-1 fills 20 bytes of the buffer, which become 40 hex digits. That hex text, not the raw
// digest, serves as the key of the second HMAC in sign_cos_request.
std::string hmac_sha1_hex(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &len);
  std::string hex = hex_lower(std::span<const std::uint8_t>(out, len));
  // The first call of a signing leaves the derived signing key in this buffer, so the raw bytes
  // are wiped before the function returns.
  OPENSSL_cleanse(out, sizeof out);
  return hex;
}

std::string sha1_hex(std::string_view data) {
  unsigned char out[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(data.data()), data.size(), out);
  return hex_lower(std::span<const std::uint8_t>(out, sizeof out));
}

using Pair = std::pair<std::string, std::string>;

// Gives "a;b" for two names and an empty text for none. Run it on the same sorted vector as
// join_pairs, so that the list names exactly the pairs that were signed.
std::string join_names(const std::vector<Pair>& pairs) {
  std::string out;
  for (const auto& p : pairs) {
    if (!out.empty()) out += ';';
    out += p.first;
  }
  return out;
}

// Pairs whose names and values are already in the store's encoding.
std::string join_pairs(const std::vector<Pair>& pairs) {
  std::string out;
  for (const auto& p : pairs) {
    if (!out.empty()) out += '&';
    out += p.first;
    // Written for an empty value too: the parameter "uploads" is signed as "uploads=", although
    // request_url sends the bare name.
    out += '=';
    out += p.second;
  }
  return out;
}

void sort_by_name(std::vector<Pair>& pairs) {
  // Stable, so that pairs with equal names keep the order in which they were given.
  std::stable_sort(pairs.begin(), pairs.end(),
                   [](const Pair& a, const Pair& b) { return a.first < b.first; });
}

std::string request_url(const CosTarget& target, const std::string& path, const CosQuery& query) {
  std::string url = target.endpoint.scheme + "://" + target.endpoint_host;
  if (target.endpoint.port) url += ":" + std::to_string(*target.endpoint.port);
  url += path;
  bool first = true;
  for (const auto& [key, value] : query) {
    url += first ? '?' : '&';
    first = false;
    url += cos_percent_encode(key);
    // A parameter without a value goes out as its name alone, as in "?uploads"; one with a value
    // gives "?partNumber=3".
    if (!value.empty()) {
      url += '=';
      url += cos_percent_encode(value);
    }
  }
  return url;
}

}  // namespace

// The encoding for the URL's path and query. The signature uses cos_signing_encode, which passes
// no extra character set, so the two cannot be swapped.
std::string cos_percent_encode(std::string_view text) {
  return net::percent_encode(text, "!$'()*");
}

std::string cos_signing_encode(std::string_view text) {
  return net::percent_encode(text);
}

// Encodes the pieces between slashes one by one, so the slashes themselves stay as separators.
// Empty pieces are kept: "a//b" gives "/a//b", "a/" gives "/a/", and an empty key gives "/".
std::string encoded_object_path(std::string_view object_key, std::string (*encode)(std::string_view)) {
  std::string path;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = object_key.find('/', start);
    path += '/';
    path += encode(object_key.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return path;
}

std::string canonical_object_path(std::string_view object_key) {
  return encoded_object_path(object_key, cos_percent_encode);
}

Result<SignedCosRequest> sign_cos_request(const CosTarget& target, std::string_view method,
                                          std::string_view object_key, const CosQuery& query,
                                          std::uint64_t content_length,
                                          std::optional<std::string_view> content_type,
                                          net::Headers extra_headers, std::int64_t now_unix_seconds) {
  const std::string path = canonical_object_path(object_key);
  SignedCosRequest signed_request{request_url(target, path, query), {}};
  net::Headers& headers = signed_request.headers;
  headers.set("host", target.endpoint_host);
  headers.set("content-length", std::to_string(content_length));
  if (content_type) headers.set("content-type", std::string(*content_type));
  for (const auto& [name, value] : extra_headers) headers.set(name, value);
  if (target.session_token) headers.set("x-cos-security-token", *target.session_token);
  // Runs once all headers are set, so that it covers the caller's extra headers and the session
  // token as well.
  for (const auto& [name, value] : headers) {
    if (!is_insertable_header_value(value)) return Error(std::string(kBadHeaderValueText));
  }

  // Must come before the cast: -1 would turn into 2^64-1, and adding the lifetime would wrap
  // around.
  if (now_unix_seconds < 0) return Error("second time provided was later than self");
  const auto now = static_cast<std::uint64_t>(now_unix_seconds);
  // At second 1000 with a lifetime of 600 this is "1000;1600". The same text keys the first HMAC
  // and appears in the signed text and twice in the header, so it is computed once.
  const std::string key_time = std::to_string(now) + ";" + std::to_string(now + target.sign_ttl_seconds);
  const std::string sign_key = hmac_sha1_hex(target.secret_key, key_time);

  // The store signs names encoded and then lower-cased, values encoded, both by its own table,
  // and sorts by the encoded name.
  std::vector<Pair> header_pairs;
  for (const auto& [name, value] : headers) {
    const std::string lower = ascii_lowercase(name);
    // The signature cannot cover the header that carries it. One passed in by the caller is left
    // out here too, and the name is set at the end.
    if (lower == kAuthorization) continue;
    if (!is_text_header_value(value)) return Error(std::string(kHeaderNotTextText));
    // Lowering after the encoding also lowers the hex digits of an escape in a name; values keep
    // theirs as encoded.
    header_pairs.emplace_back(ascii_lowercase(cos_signing_encode(lower)),
                              cos_signing_encode(trim_white(value)));
  }
  sort_by_name(header_pairs);
  std::vector<Pair> param_pairs;
  for (const auto& [key, value] : query) {
    param_pairs.emplace_back(ascii_lowercase(cos_signing_encode(key)), cos_signing_encode(value));
  }
  sort_by_name(param_pairs);

  // The signed path is the object key as it is, behind one "/"; the URL carries it encoded.
  std::string canonical = ascii_lowercase(method);
  // For a POST on key "a/b" with the parameter "uploads", the lines are "post", "/a/b", "uploads="
  // and the header pairs. Each ends in a newline, and a request without parameters still has its
  // empty line.
  canonical += '\n';
  canonical += '/';
  canonical += object_key;
  canonical += '\n';
  canonical += join_pairs(param_pairs);
  canonical += '\n';
  canonical += join_pairs(header_pairs);
  canonical += '\n';
  const std::string string_to_sign = "sha1\n" + key_time + "\n" + sha1_hex(canonical) + "\n";
  const std::string signature = hmac_sha1_hex(sign_key, string_to_sign);

  std::string authorization = "q-sign-algorithm=sha1&q-ak=" + target.secret_id + "&q-sign-time=" + key_time +
                              "&q-key-time=" + key_time + "&q-header-list=" + join_names(header_pairs) +
                              "&q-url-param-list=" + join_names(param_pairs) + "&q-signature=" + signature;
  // The secret id goes in exactly as configured, so the finished value needs the same check as the
  // headers above.
  if (!is_insertable_header_value(authorization)) return Error(std::string(kBadHeaderValueText));
  headers.set(std::string(kAuthorization), std::move(authorization));
  return signed_request;
}

namespace {

net::ClientOptions cos_http_options(const CosTarget& target, const CosClientTimeouts& timeouts) {
  // A time-out given to the client takes precedence over the target's own.
  const auto request = timeouts.request.value_or(target.request_timeout);
  net::ClientOptions options;
  options.connect_timeout = timeouts.connect;
  // The request time-out bounds the exchange until the reply's headers and, separately, the
  // reading of the body; the whole exchange is bounded by both together.
  options.response_timeout = request;
  options.body_timeout = request;
  // With 10 s to connect and a request time-out of 60 s, the whole exchange may take 130 s.
  options.timeout = timeouts.connect + 2 * request;
  // The signature covers the key's own path, "." and ".." pieces included.
  options.path_as_is = true;
  // One upload's requests go to one host one after another: each reuses the connection (and its
  // TLS session) that the one before left, instead of a new connection for every part.
  options.pool = std::make_shared<net::ConnectionPool>();
  return options;
}

}  // namespace

// The options are read from target_, as the parameter has been moved from by then. Members are
// initialized in declaration order, so target_ has to stay declared before http_.
CosClient::CosClient(CosTarget target, CosClientTimeouts timeouts)
    : target_(std::move(target)), http_(cos_http_options(target_, timeouts)) {}

Result<SignedCosRequest> CosClient::sign_request(std::string_view method, std::string_view object_key,
                                                 const CosQuery& query, std::uint64_t content_length,
                                                 std::optional<std::string_view> content_type,
                                                 net::Headers extra_headers) const {
  // Read anew for each request, so the validity period starts when that request is signed. It has
  // to be the system clock, since the signature carries Unix seconds.
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  return sign_cos_request(target_, method, object_key, query, content_length, content_type,
                          std::move(extra_headers), static_cast<std::int64_t>(now));
}

// The content_length must equal the body's size, because it is sent and signed as a header.
Result<net::HttpResponse> CosClient::send(std::string_view method, std::string_view object_key,
                                          const CosQuery& query, net::RequestBody body,
                                          std::uint64_t content_length,
                                          std::optional<std::string_view> content_type,
                                          net::Headers extra_headers) const {
  CORVANE_TRY(SignedCosRequest signed_request, sign_request(method, object_key, query, content_length,
                                                            content_type, std::move(extra_headers)));
  net::HttpRequest request;
  request.method = std::string(method);
  request.url = std::move(signed_request.url);
  request.headers = std::move(signed_request.headers);
  request.body = std::move(body);
  // Lets the status be judged even when reading the body failed: a refusal is then still reported
  // as "COS HTTP 403 Forbidden: ", only without the store's text.
  request.keep_reply_on_body_failure = true;
  CORVANE_TRY(net::HttpResponse response, http_.send(request));
  if (response.status < 200 || response.status > 299) {
    std::string text = "COS HTTP " + net::status_text(response.status) + ": ";
    if (!response.body_error) text += response.body;
    return Error(std::move(text));
  }
  // Reached with a success status only: a reply whose body could not be read completely still
  // counts as a failure.
  if (response.body_error) return *response.body_error;
  return response;
}

Result<net::HttpResponse> CosClient::send_bytes(std::string_view method, std::string_view object_key,
                                                const CosQuery& query, std::string body,
                                                std::optional<std::string_view> content_type,
                                                net::Headers extra_headers) const {
  // Taken before the move: arguments are evaluated in no fixed order, so body.size() inside the
  // call could see an emptied string.
  const std::uint64_t length = body.size();
  return send(method, object_key, query, net::RequestBody(std::move(body)), length, content_type,
              std::move(extra_headers));
}

Result<net::HttpResponse> CosClient::send_stream(std::string_view method, std::string_view object_key,
                                                 const CosQuery& query, std::span<const std::uint8_t> body,
                                                 std::optional<std::string_view> content_type,
                                                 net::Headers extra_headers) const {
  std::size_t offset = 0;
  net::StreamedBody streamed;
  streamed.size = body.size();
  // The span is not copied, so the caller's buffer must stay unchanged until the call returns. The
  // reader keeps its own offset: 10 bytes read through a 4-byte buffer come as 4, 4 and 2, and
  // then 0 at the end.
  streamed.reader = [body, offset](std::span<char> buffer) mutable -> Result<std::size_t> {
    const std::size_t take = std::min(buffer.size(), body.size() - offset);
    std::memcpy(buffer.data(), body.data() + offset, take);
    offset += take;
    return take;
  };
  return send(method, object_key, query, net::RequestBody(std::move(streamed)), body.size(), content_type,
              std::move(extra_headers));
}

}  // namespace corvane::uploader
