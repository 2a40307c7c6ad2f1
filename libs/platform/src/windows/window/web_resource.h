// How the window host answers a request of its web view (WebResourceRequested): the request's
// address names a path of the interface, the resolver answers it, and the answer becomes what
// ICoreWebView2Environment::CreateWebResourceResponse takes: status, reason phrase, the headers
// as "Name: value" lines separated by CR LF, and the body as a stream.
#pragma once

#include <windows.h>

#include <objidl.h>

#include <string>

#include "base/result.h"
#include "platform/window_host.h"
#include "window/webview2.h"

namespace corvane::platform::win32 {

struct PreparedWebResponse {
  int status = 500;
  std::wstring reason;
  std::wstring headers;
  webview2::ComPtr<IStream> body;
};

// The path (with query) the resolver is asked for; nothing when the address is not on the
// interface's origin (the request filter lets only those through).
std::optional<std::string> web_request_path(std::wstring_view uri);

// The response parts of an answer. A header whose name or value could end the header block
// early (a CR, LF or NUL), or whose name is empty or holds a ":", is an error: the resolver's
// answer is never allowed to smuggle headers in.
Result<PreparedWebResponse> prepare_web_response(const WebResponse& response);

// What the web view gets when the resolver's answer cannot be made into a response.
PreparedWebResponse internal_error_response();

}  // namespace corvane::platform::win32
