// Test tool: answers one request path from the embedded asset table, as the shell would serve it.
//
//   corvane_web_asset_probe <path>
//
// Writes one JSON line {"status":..,"contentType":..,"headers":[[name,value],..],"length":..}
// followed by the body bytes. The browser tests put it behind their request interception, so
// the page is loaded from the program's own table.
#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

#include "web_assets/asset_server.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: corvane_web_asset_probe <path>\n", stderr);
    return 2;
  }
  const corvane::client::web_assets::AssetResponse response = corvane::client::web_assets::serve_asset(argv[1]);
  nlohmann::json head = {{"status", response.status},
                         {"contentType", response.content_type},
                         {"headers", response.headers},
                         {"length", response.body.size()}};
  const std::string line = head.dump() + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fwrite(response.body.data(), 1, response.body.size(), stdout);
  return std::fflush(stdout) == 0 ? 0 : 1;
}
