// The address parser against the WHATWG URL standard, with Node's built-in URL as the oracle:
// both read the same table and must agree on whether each text is an absolute address and on the
// parts the settings checks use.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/address_syntax.h"
#include "files/child_output.h"
#include "platform/environment.h"
#include "platform/file_system.h"
#include "platform/testing/temp_folder.h"

namespace corvane::client {
namespace {

const char* const kAddresses[] = {
    // Plain forms, schemes in any case, slashes and backslashes after the scheme.
    "https://vpn.example.com",
    "HTTPS://Vpn.Example.com:8443/api",
    "http:vpn.example.com",
    "http:/vpn.example",
    "https:///vpn.example",
    "http:\\\\vpn.example\\x",
    "https://vpn.example/a/b/",
    " https://vpn.example ",
    "https://vpn.exa\tmple",
    "https://",
    "http://?",
    "http://#",
    "http:",
    "vpn.example.com",
    "://x",
    "1http://x",
    "ht tp://x",
    // User information.
    "http://:@host",
    "http://@host",
    "http://user@host",
    "http://user:@host",
    "http://:pass@host",
    "http://a@b@host",
    "http://@@host",
    "http://::@host",
    "http://user@",
    "http://user@:80",
    // Ports.
    "http://host:",
    "http://host:0",
    "http://host:65535",
    "http://host:65536",
    "http://host:000080",
    "http://host:0x1",
    "http://host:+1",
    "http://host:80a",
    "http://:80",
    // IPv4 addresses and what only looks like one.
    "http://1.2.3.4",
    "http://999.1.1.1",
    "http://1.2.3.4.5",
    "http://1.2.3.256",
    "http://1.2.3.4.",
    "http://999.1.1.1.",
    "http://0x7f.1",
    "http://0x7F000001",
    "http://4294967295",
    "http://4294967296",
    "http://017.0.0.1",
    "http://08",
    "http://0x",
    "http://1..2",
    "http://a.1",
    "http://1.a",
    "http://1.2.3.09",
    "http://256.256.256",
    "http://1.0x100.1",
    "http://example.123",
    // IPv6 literals.
    "http://[::1]",
    "http://[::1]:8080/x",
    "http://[1:2:3:4:5:6:7:8]",
    "http://[1:2:3:4:5:6:7:8:9]",
    "http://[::1::2]",
    "http://[g::1]",
    "http://[::ffff:1.2.3.4]",
    "http://[::1.2.3.4]",
    "http://[1.2.3.4]",
    "http://[::ffff:1.2.3]",
    "http://[::ffff:1.2.3.256]",
    "http://[::ffff:01.2.3.4]",
    "http://[1::]",
    "http://[1:2:3:4:5:6:7::]",
    "http://[::1",
    "http://[::1]x",
    "http://[]",
    "http://[:1]",
    "http://[1:]",
    "http://[12345::]",
    "http://[::%31]",
    "http://[0:0:0:0:0:0:13.1.68.3]",
    "http://[::127.0.0.1]:80",
    "http://[1:2:3:4:5:6:7:1.2.3.4]",
    "http://[::1.2.3.4.5]",
    "http://[::1.2..4]",
    // Percent-encoded hosts.
    "http://ex%61mple.com",
    "http://%zz.com",
    "http://ex%2Fample",
    "http://%31%32%37.0.0.1",
    "http://ex%00ample",
    "http://a%2eb",
    "http://a%25b",
    "http://b%C3%BCcher.example",
    "http://%C3%28.example",
    "http://%20",
    "http://%39%39%39.1.1.1",
    // Trailing and other dots.
    "http://example.com.",
    "http://example.com..",
    "http://example..com",
    "http://.example.com",
    "http://.",
    "http://..",
    // Other host characters.
    "http://a b",
    "http://a<b",
    "http://a%b",
    "http://a*b",
    "http://a_b",
    "http://a~b",
    "http://a^b",
    "http://a|b",
    "http://a\x7f"
    "b",
    "http://A.EXAMPLE",
    "http://b\xC3\xBC"
    "cher.example",
    "http://xn--bcher-kva.example",
    "http://XN--BCHER-KVA.example",
    "http://xn--ls8h.example",
    "http://xn--abc-.example",
    "http://xn--a.example",
    "http://xn--.example",
    "http://xn--bcher-kva8.example",
    "http://a\xE3\x80\x82"
    "b",
    "http://a..1",
    "http://0..0x300",
    // Queries and fragments, also empty ones.
    "https://example.com?",
    "https://example.com/#",
    "https://example.com/?a=1#f",
    "https://a#b@c",
    "https://a?b@c",
    // Other schemes.
    "ftp://example.com",
    "ftp://a b",
    "mailto:ops@example.com",
    "mailto:a b?c",
    "foo://host/x",
    "foo://",
    "foo:///x",
    "foo:/x",
    "foo://a b",
    "foo://[::1]",
    "foo://u@",
    "foo://:80",
    "foo://h:99999",
    "file:///C:/Windows/x",
    "file://host/share",
    "file://localhost/x",
    "file://C:/x",
    "file://a b/x",
    "file:relative",
    "ws://example.com",
    "wss://999.1.1.1",
};

std::optional<std::filesystem::path> node_program() {
  if (auto configured = platform::get_env_non_blank("CORVANE_NODE"))
    return std::filesystem::path(*configured);
  std::string path = platform::get_env("PATH").value_or("/usr/bin");
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find(':', start);
    std::filesystem::path candidate = std::filesystem::path(path.substr(start, end - start)) / "node";
    if (platform::path_exists(candidate)) return candidate;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return std::nullopt;
}

// What Node's URL makes of each text, in the parser's terms.
constexpr const char* kOracle = R"JS(
const texts = JSON.parse(require('fs').readFileSync(process.argv[2], 'utf8'));
process.stdout.write(JSON.stringify(texts.map((text) => {
  let url;
  try { url = new URL(text); } catch { return { ok: false }; }
  const beforeFragment = url.href.split('#')[0];
  return {
    ok: true,
    scheme: url.protocol.slice(0, -1),
    has_host: url.host !== '',
    has_credentials: url.username !== '' || url.password !== '',
    has_query: beforeFragment.includes('?'),
    has_fragment: url.href.includes('#'),
  };
})));
)JS";

TEST(AddressSyntax, AgreesWithTheWhatwgParserOfNode) {
  auto node = node_program();
  ASSERT_TRUE(node) << "node is needed as the WHATWG oracle (scripts/bootstrap installs it)";
  platform::testing::TempFolder folder;
  nlohmann::json table = nlohmann::json::array();
  for (const char* text : kAddresses) table.push_back(text);
  ASSERT_TRUE(platform::write_file(folder / "table.json", table.dump()));
  ASSERT_TRUE(platform::write_file(folder / "oracle.js", kOracle));

  platform::ProcessOptions options;
  options.program = *node;
  options.args = {(folder / "oracle.js").string(), (folder / "table.json").string()};
  auto run = run_child_captured("node", std::move(options), std::chrono::seconds(60));
  ASSERT_TRUE(run) << run.error().message();
  ASSERT_TRUE(run->status.success()) << run->stderr_bytes;
  nlohmann::json oracle = nlohmann::json::parse(run->stdout_bytes);
  ASSERT_EQ(oracle.size(), std::size(kAddresses));

  std::size_t accepted = 0;
  for (std::size_t i = 0; i < std::size(kAddresses); ++i) {
    const std::string text = kAddresses[i];
    const nlohmann::json& expected = oracle[i];
    auto parsed = parse_address(text);
    EXPECT_EQ(parsed.has_value(), expected["ok"].get<bool>()) << "\"" << text << "\"";
    if (!parsed || !expected["ok"].get<bool>()) continue;
    ++accepted;
    EXPECT_EQ(parsed->scheme, expected["scheme"]) << text;
    EXPECT_EQ(parsed->has_host, expected["has_host"]) << text;
    EXPECT_EQ(parsed->has_credentials, expected["has_credentials"]) << text;
    EXPECT_EQ(parsed->has_query, expected["has_query"]) << text;
    EXPECT_EQ(parsed->has_fragment, expected["has_fragment"]) << text;
  }
  // The table holds both kinds in numbers.
  EXPECT_GT(accepted, 40u);
  EXPECT_LT(accepted, std::size(kAddresses) - 40);
}

}  // namespace
}  // namespace corvane::client
