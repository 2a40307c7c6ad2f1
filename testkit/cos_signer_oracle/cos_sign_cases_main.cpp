// Signs a table of COS requests with the upload client's signer and prints what it would send.
// Reads a JSON array of cases on stdin, each {"method", "key", "query": [[k, v], ...],
// "content_length", "content_type" (or null), "headers": [[name, value], ...], "now",
// "session_token" (or null)}; a case with "stamp": true is instead the upload's metadata request
// for the key, with the headers the client builds (copy source, directive, metadata of a manifest
// with file id "f-1" and a fixed hash). Writes a JSON array of {"url", "headers": [[name, value],
// ...]} or {"error"} in the same order. The credentials are fixed test values.
#include <iostream>
#include <iterator>
#include <string>

#include <nlohmann/json.hpp>

#include "uploader/cos_client.h"
#include "uploader/cos_multipart.h"
#include "uploader/crypto_labels.h"
#include "uploader/manifest.h"

int main() {
  using nlohmann::json;
  using namespace corvane;
  const std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  const json cases = json::parse(input, nullptr, false);
  if (!cases.is_array()) {
    std::cerr << "cos_sign_cases: expected a JSON array on stdin\n";
    return 2;
  }
  json results = json::array();
  for (const auto& c : cases) {
    uploader::CosTarget target;
    target.bucket = "corvane-1250000000";
    target.region = "ap-guangzhou";
    target.endpoint_host = "corvane-1250000000.cos.ap-guangzhou.myqcloud.com";
    target.secret_id = "AKIDoracleSecretId";
    target.secret_key = "oracle-secret-key";
    if (c.at("session_token").is_string()) target.session_token = c.at("session_token").get<std::string>();
    uploader::CosQuery query;
    for (const auto& pair : c.at("query"))
      query.emplace_back(pair.at(0).get<std::string>(), pair.at(1).get<std::string>());
    net::Headers extra;
    for (const auto& pair : c.at("headers"))
      extra.add(pair.at(0).get<std::string>(), pair.at(1).get<std::string>());
    const std::string key = c.at("key").get<std::string>();
    if (c.value("stamp", false)) {
      const uploader::ManifestMetadata metadata{"f-1", std::string(uploader::kPartsAlgorithm),
                                                uploader::manifest_object_key(key), std::string(64, 'a'), 1};
      extra = uploader::object_metadata_headers(target, key, metadata);
    }
    std::optional<std::string> content_type;
    if (c.at("content_type").is_string()) content_type = c.at("content_type").get<std::string>();
    auto signed_request = uploader::sign_cos_request(
        target, c.at("method").get<std::string>(), key, query, c.at("content_length").get<std::uint64_t>(),
        content_type, std::move(extra), c.at("now").get<std::int64_t>());
    if (!signed_request) {
      results.push_back({{"error", signed_request.error().message()}});
      continue;
    }
    json headers = json::array();
    for (const auto& [name, value] : signed_request->headers) headers.push_back({name, value});
    results.push_back({{"url", signed_request->url}, {"headers", headers}});
  }
  std::cout << results.dump() << "\n";
  return 0;
}
