/*
 * Turns a request path into a complete response: the path is cut and defaulted, looked up in the
 * table, expanded through expanded_body and labelled by its extension. Paths ending in ".html"
 * also get the policy, built anew for each answer. Failures become short plain-text answers: 404
 * for an unknown path, 500 for a body that cannot be expanded.
 */
#include "web_assets/asset_server.h"

#include <array>

#include "app_context/app_context.h"
#include "web_assets/asset_table.h"

namespace corvane::client::web_assets {
namespace {

struct ContentType {
  std::string_view extension;
  std::string_view type;
};

constexpr std::array<ContentType, 9> kContentTypes{{
    {".html", "text/html; charset=utf-8"},
    {".js", "text/javascript; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},
    {".woff2", "font/woff2"},
    {".woff", "font/woff"},
    {".wasm", "application/wasm"},
    {".png", "image/png"},
    {".lottie", "application/zip"},
    {".json", "application/json"},
}};

AssetResponse plain(int status, std::string body) {
  AssetResponse response;
  response.status = status;
  response.content_type = "text/plain; charset=utf-8";
  response.body = std::move(body);
  return response;
}

}  // namespace

std::string_view content_type_for(std::string_view path) {
  // The order of the entries does not matter, as no extension is a suffix of another: "/a.woff2"
  // does not end in ".woff".
  for (const ContentType& entry : kContentTypes) {
    if (path.ends_with(entry.extension)) return entry.type;
  }
  return "application/octet-stream";
}

std::string policy_with_script_hash(std::string_view policy, std::string_view script_hash) {
  std::string result(policy);
  if (script_hash.empty()) return result;
  const std::size_t directive = result.find("script-src");
  if (directive == std::string::npos) return result;
  const std::size_t end = result.find(';', directive);
  // Without a closing ';' script-src is the last directive and the hash goes at the very end;
  // otherwise it goes just before the ';', still inside the directive.
  const std::size_t insert_at = end == std::string::npos ? result.size() : end;
  result.insert(insert_at, " " + std::string(script_hash));
  return result;
}

std::string served_content_security_policy() {
  return policy_with_script_hash(kContentSecurityPolicy, global_script_hash());
}

AssetResponse serve_asset(std::string_view request_path) {
  // With no query or fragment find_first_of gives npos and substr keeps the whole path; "/?x=1" is
  // cut to "/".
  std::string_view path = request_path.substr(0, request_path.find_first_of("?#"));
  if (path.empty() || path == "/") path = "/index.html";
  const EmbeddedAsset* asset = find_embedded_asset(path);
  if (asset == nullptr) return plain(404, "Not Found");
  Result<std::shared_ptr<const std::string>> body = expanded_body(*asset);
  if (!body) return plain(500, "Internal Server Error");
  AssetResponse response;
  response.status = 200;
  response.content_type = std::string(content_type_for(path));
  if (path.ends_with(".html")) {
    response.headers.emplace_back(std::string(kContentSecurityPolicyHeader),
                                  served_content_security_policy());
  }
  response.shared_body = std::move(*body);
  return response;
}

}  // namespace corvane::client::web_assets
