// Serving the embedded web interface. A pure function from a request path to a response, for
// whichever server or web-view protocol handler hosts the page:
//
//   AssetResponse r = serve_asset("/");   // index.html with the content security policy
//
// The root path gives "/index.html"; a query or fragment is ignored; a path the table lacks
// answers 404. The body of a file is its expansion (expanded once per process and kept), shared
// by every answer: `shared_body`, so a request costs neither an expansion nor a copy; the other
// answers carry theirs in `body`. The content type follows the file extension; HTML pages carry
// the "Content-Security-Policy" header: the application's policy with the table's script hash
// added to its script sources. Safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "shell/app_context.h"

namespace corvane::client::web_assets {

// The window shell's answer record: status, content type, further headers, body.
using AssetResponse = shell::AssetResponse;

inline constexpr std::string_view kContentSecurityPolicyHeader = "Content-Security-Policy";

AssetResponse serve_asset(std::string_view request_path);

// The content type for a file path, chosen by its extension.
std::string_view content_type_for(std::string_view path);

// The policy sent with HTML pages: `policy` with `script_hash` appended to its script-src
// directive (unchanged when the hash is empty or the directive is missing).
std::string policy_with_script_hash(std::string_view policy, std::string_view script_hash);

// The policy this build sends with its pages.
std::string served_content_security_policy();

}  // namespace corvane::client::web_assets
