/*
 * Runs a table of override texts through cos_endpoint_for and compares the scheme, domain and port
 * of each answer, to pin down which texts select a local object store and which leave the
 * provider's endpoint in place.
 */
#include "commands/service_deps.h"

#include <gtest/gtest.h>

namespace corvane::cvcli {
namespace {

TEST(ServiceDeps, TheObjectStoreOverrideTakesTheLoopbackNameOnly) {
  struct Case {
    // No value stands for a variable that is not set.
    std::optional<std::string_view> text;
    const char* scheme;
    const char* domain;
    std::optional<std::uint16_t> port;
  } cases[] = {
      {"http://localhost:8123", "http", "localhost", 8123},
      {"https://localhost", "https", "localhost", std::nullopt},
      // Anything else keeps the provider's endpoint.
      {std::nullopt, "https", "myqcloud.com", std::nullopt},
      {"http://example.com:80", "https", "myqcloud.com", std::nullopt},
      {"http://localhost.example.com:80", "https", "myqcloud.com", std::nullopt},
      {"http://evil@localhost:80", "https", "myqcloud.com", std::nullopt},
      {"http://localhost:80/path", "https", "myqcloud.com", std::nullopt},
      {"http://localhost:0", "https", "myqcloud.com", std::nullopt},
      {"http://localhost:99999", "https", "myqcloud.com", std::nullopt},
      {"http://127.0.0.1:80", "https", "myqcloud.com", std::nullopt},
      {"ftp://localhost:21", "https", "myqcloud.com", std::nullopt},
      {"localhost:80", "https", "myqcloud.com", std::nullopt},
  };
  for (const Case& c : cases) {
    const uploader::CosEndpoint endpoint = cos_endpoint_for(c.text);
    // value_or gives the row without a text a readable label too.
    const std::string label(c.text.value_or("(unset)"));
    EXPECT_EQ(endpoint.scheme, c.scheme) << label;
    EXPECT_EQ(endpoint.domain, c.domain) << label;
    EXPECT_EQ(endpoint.port, c.port) << label;
  }
}

}  // namespace
}  // namespace corvane::cvcli
