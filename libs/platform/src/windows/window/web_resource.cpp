/*
 * Translates between the web view's requests and the resolver's answers. On the way in, a request
 * address is reduced to a path if it belongs to the interface's origin. On the way out, an answer
 * is checked and turned into status, reason phrase, header block and body stream. The first check
 * that fails ends the preparation with an Error, and the fixed 500 response needs no input, so it
 * can stand in for an answer that was refused.
 */
#include "window/web_resource.h"

#include <windows.h>

#include <shlwapi.h>

#include "wide_text.h"

namespace corvane::platform::win32 {
namespace {

// Codes outside the list fall back by range: 206 gives "OK", while 418 or 307 gives "Error".
std::wstring_view reason_phrase(int status) {
  switch (status) {
    case 200:
      return L"OK";
    case 204:
      return L"No Content";
    case 301:
      return L"Moved Permanently";
    case 302:
      return L"Found";
    case 304:
      return L"Not Modified";
    case 400:
      return L"Bad Request";
    case 403:
      return L"Forbidden";
    case 404:
      return L"Not Found";
    case 405:
      return L"Method Not Allowed";
    case 500:
      return L"Internal Server Error";
    default:
      return status >= 200 && status < 300 ? L"OK" : L"Error";
  }
}

bool is_header_text(std::string_view text) {
  // The length 3 is given explicitly, since a view built from the literal alone would stop at its
  // NUL and leave that character out of the set.
  return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

Result<webview2::ComPtr<IStream>> memory_stream(std::string_view bytes) {
  // The stream keeps its own copy of the bytes.
  IStream* stream =
      SHCreateMemStream(reinterpret_cast<const BYTE*>(bytes.data()), static_cast<UINT>(bytes.size()));
  // The call reports failure only by a null pointer, so the out-of-memory code is supplied here.
  if (stream == nullptr) return Error("the response body could not be put in a stream", ERROR_OUTOFMEMORY);
  return webview2::ComPtr<IStream>::adopt(stream);
}

}  // namespace

std::optional<std::string> web_request_path(std::wstring_view uri) {
  // A malformed address need not be an error: replaced characters simply take part in the origin
  // comparison below.
  std::string text = to_utf8_lossy(uri);
  return origin_request_path(text, interface_origin());
}

Result<PreparedWebResponse> prepare_web_response(const WebResponse& response) {
  if (response.status < 100 || response.status > 599) {
    return Error("response status " + std::to_string(response.status) + " is not an HTTP status");
  }
  // memory_stream casts the size to a 32-bit UINT; a body of 4294967296 bytes would wrap to 0
  // there.
  if (response.body.size() > 0xFFFFFFFFu) return Error("response body too large for a stream");
  std::string headers;
  auto add = [&headers](std::string_view name, std::string_view value) -> Status {
    if (name.empty() || name.find(':') != std::string_view::npos || !is_header_text(name) ||
        !is_header_text(value)) {
      // The name is cut to 64 characters to keep the message short; the value is not shown.
      return Error("response header `" + std::string(name.substr(0, 64)) + "` is not a valid header");
    }
    // The separator goes before each line but the first, so the block has no CR LF at its end: two
    // headers give "A: 1\r\nB: 2".
    if (!headers.empty()) headers += "\r\n";
    headers.append(name).append(": ").append(value);
    return {};
  };
  if (!response.content_type.empty()) CORVANE_TRY_STATUS(add("Content-Type", response.content_type));
  for (const auto& [name, value] : response.headers) CORVANE_TRY_STATUS(add(name, value));
  PreparedWebResponse prepared;
  prepared.status = response.status;
  prepared.reason = std::wstring(reason_phrase(response.status));
  // The strict conversion: a header that is not valid UTF-8 fails the whole response instead of
  // being altered.
  auto wide = to_wide(headers);
  if (!wide) return std::move(wide).error().context("response headers");
  prepared.headers = std::move(*wide);
  auto body = memory_stream(response.body);
  if (!body) return std::move(body).error();
  prepared.body = std::move(*body);
  return prepared;
}

PreparedWebResponse internal_error_response() {
  PreparedWebResponse prepared;
  prepared.status = 500;
  prepared.reason = L"Internal Server Error";
  prepared.headers = L"Content-Type: text/plain; charset=utf-8";
  // If even the empty stream cannot be made, the body stays null and the response is still
  // returned.
  if (auto body = memory_stream("")) prepared.body = std::move(*body);
  return prepared;
}

}  // namespace corvane::platform::win32
