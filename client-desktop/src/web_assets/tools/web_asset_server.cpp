// Test tool: serves the embedded web interface on a loopback port, as the headless shell does.
//
//   corvane_web_asset_server
//
// Prints "http://127.0.0.1:<port>" on its first line, then serves until its standard input
// closes (the browser tests hold it open and close it to stop the server).
#include <cstdio>
#include <iostream>
#include <string>

#include "net/http_server.h"
#include "web_assets/asset_routes.h"

int main() {
  corvane::net::ServerOptions options;
  options.ports = {0};
  auto server =
      corvane::net::BackgroundHttpServer::start(options, corvane::client::web_assets::make_asset_router());
  if (!server) {
    std::cerr << "corvane_web_asset_server: " << server.error().message() << "\n";
    return 1;
  }
  std::cout << (*server)->base_url() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  (*server)->stop();
  return 0;
}
