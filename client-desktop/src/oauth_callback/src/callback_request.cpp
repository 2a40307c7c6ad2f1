/*
 * Recognises the browser's redirect to the local sign-in listener and writes the fixed reply to
 * it. The request line is checked first, then the headers are walked for the Host; a request that
 * fails a check gives nothing, one that passes gives an absolute URL. The pieces are views into
 * the caller's text, so only the returned string may outlive it.
 */
#include "oauth_callback/callback_request.h"

#include <algorithm>
#include <vector>

#include "base/redaction.h"
#include "base/utf8.h"

namespace corvane::client::oauth {
namespace {

constexpr std::string_view kAcceptedPage =
    "<html><body>登录请求已安全返回客户端，请返回 Corvane Zuro 查看结果。</body></html>";
constexpr std::string_view kNotFoundBody = "Not Found";

// Splits at runs of Unicode white space (invalid bytes count as ordinary characters).
std::vector<std::string_view> split_whitespace(std::string_view line) {
  std::vector<std::string_view> tokens;
  std::size_t offset = 0;
  std::size_t token_start = std::string_view::npos;
  while (offset < line.size()) {
    std::uint32_t code_point = 0;
    std::size_t length = decode_utf8(line, offset, code_point);
    const bool space = length != 0 && is_unicode_whitespace(code_point);
    // An undecodable byte has length 0; counting it as one byte moves the loop on and keeps the
    // byte inside its word.
    if (length == 0) length = 1;
    if (space) {
      if (token_start != std::string_view::npos)
        tokens.push_back(line.substr(token_start, offset - token_start));
      token_start = std::string_view::npos;
    } else if (token_start == std::string_view::npos) {
      token_start = offset;
    }
    offset += length;
  }
  if (token_start != std::string_view::npos) tokens.push_back(line.substr(token_start));
  return tokens;
}

// Lines split at LF, each without its LF and one CR before it.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  // The bound includes the size, so empty text still gives one empty line and the caller may take
  // lines.front(). "a\r\n" gives "a", then "" with start 3 equal to the size.
  while (start <= text.size()) {
    const std::size_t end = text.find('\n', start);
    std::string_view line =
        text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // The last piece, with no LF after it, keeps its CR, so the header loop also has to stop at a
    // line that is just a CR.
    if (end != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return lines;
}

bool is_ascii_without_line_breaks(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x80 && c != '\r' && c != '\n';
  });
}

}  // namespace

std::optional<std::string> parse_oauth_callback_request(std::string_view head, std::uint16_t port) {
  const std::vector<std::string_view> lines = split_lines(head);
  const std::vector<std::string_view> request = split_whitespace(lines.front());
  if (request.size() != 3) return std::nullopt;
  if (request[0] != "GET") return std::nullopt;
  if (request[2] != "HTTP/1.0" && request[2] != "HTTP/1.1") return std::nullopt;
  const std::string_view target = request[1];
  const std::string_view path = target.substr(0, target.find_first_of("?#"));
  if (path != "/callback") return std::nullopt;
  // The path is already exact, so this bears on the query and fragment: raw non-ASCII bytes are
  // refused, percent-encoded ones pass.
  if (!is_ascii_without_line_breaks(target)) return std::nullopt;

  const std::string port_text = std::to_string(port);
  const std::string localhost_form = "localhost:" + port_text;
  const std::string loopback_form = "127.0.0.1:" + port_text;
  std::optional<std::string> canonical_host;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    if (line.empty() || line == "\r") break;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view name = line.substr(0, colon);
    // The name is not trimmed: "Host " has five characters and is passed over like an unrelated
    // header.
    if (name.size() != 4 || ascii_lowercase(name) != "host") continue;
    // A second Host refuses the request even when both values agree.
    if (canonical_host) return std::nullopt;
    const std::string_view value = trim_unicode_whitespace(line.substr(colon + 1));
    // Only the comparison ignores case; the URL gets the lower-case form, so LOCALHOST:19823 comes
    // out as localhost:19823.
    if (ascii_lowercase(value) == localhost_form) {
      canonical_host = localhost_form;
    } else if (value == loopback_form) {
      canonical_host = loopback_form;
    } else {
      return std::nullopt;
    }
  }
  if (!canonical_host) return std::nullopt;
  return "http://" + *canonical_host + std::string(target);
}

std::string oauth_callback_response(bool accepted) {
  const std::string_view body = accepted ? kAcceptedPage : kNotFoundBody;
  std::string reply;
  reply.reserve(320 + body.size());
  reply += accepted ? "HTTP/1.1 200 OK\r\n" : "HTTP/1.1 404 Not Found\r\n";
  reply += "Content-Type: text/html; charset=utf-8\r\n";
  // The length is in bytes, as HTTP requires; the accepted page holds multi-byte characters, so a
  // character count would be too small.
  reply += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  reply += "Connection: close\r\n";
  reply += "Cache-Control: no-store\r\n";
  reply += "Content-Security-Policy: default-src 'none'\r\n";
  reply += "Referrer-Policy: no-referrer\r\n";
  reply += "X-Content-Type-Options: nosniff\r\n";
  reply += "\r\n";
  reply += body;
  return reply;
}

}  // namespace corvane::client::oauth
