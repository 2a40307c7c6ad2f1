// The scripted "system browser" of sign-in tests: started with the authorization URL, it appends
// the URL to the file named by CORVANE_FAKE_BROWSER_RECORD, fetches it, and follows the
// provider's redirect to the loopback callback. It connects to loopback addresses only.
#include <cstdio>
#include <string>
#include <vector>

#include "files/file_store.h"
#include "net/http_client.h"
#include "net/url.h"
#include "platform/environment.h"
#include "platform/file_system.h"
#include "platform/path_text.h"
#include "platform/process.h"

namespace {

using corvane::net::HttpClient;
using corvane::net::HttpRequest;

bool is_loopback(const std::string& url) {
  auto parsed = corvane::net::parse_http_url(url);
  return parsed && (parsed->host == "127.0.0.1" || parsed->host == "localhost");
}

int fetch_and_follow(const std::string& url) {
  corvane::net::ClientOptions options;
  options.timeout = std::chrono::milliseconds(15'000);
  const HttpClient client(options);
  std::string next = url;
  for (int hop = 0; hop < 3; ++hop) {
    if (!is_loopback(next)) {
      std::fprintf(stderr, "fake browser: refusing non-loopback URL\n");
      return 2;
    }
    HttpRequest request;
    request.url = next;
    auto reply = client.send(request);
    if (!reply) {
      std::fprintf(stderr, "fake browser: %s\n", reply.error().message().c_str());
      return 3;
    }
    if (reply->status < 300 || reply->status > 399) return 0;
    auto location = reply->headers.get("Location");
    if (!location) return 4;
    next = std::string(*location);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args = corvane::platform::program_arguments(argc, argv);
  if (args.size() < 2) return 64;
  const std::string& url = args[1];
  // The record's name is UTF-8 text (a path made from a narrow string is not read as UTF-8 on
  // every system).
  if (auto record = corvane::platform::get_env_non_blank("CORVANE_FAKE_BROWSER_RECORD")) {
    (void)corvane::platform::append_file(corvane::platform::utf8_path(*record), url + "\n");
  }
  if (corvane::platform::get_env("CORVANE_FAKE_BROWSER_MODE").value_or("follow") == "ignore") return 0;
  return fetch_and_follow(url);
}
