/*
 * Checks how requests to the object store are signed, sent and refused. The signing tests call
 * sign_cos_request with fixed clocks and either read the authorization value through param_map or
 * hand the request to the fake store's own signature check. The client tests send real HTTP to
 * fake servers on localhost, so the address connected to and the signed host name are set
 * separately. The last test covers which bucket and region names may become part of a host name.
 */
#include "uploader/cos_client.h"

#include <gtest/gtest.h>

#include "testkit/fake_cos.h"
#include "testkit/http_fake.h"
#include "uploader/upload_auth_client.h"

namespace corvane::uploader {
namespace {

// The endpoint keeps its default, with which the signed URL below starts with https and
// endpoint_host. Tests that talk to a fake server replace both.
CosTarget target(std::optional<std::string> token = std::nullopt) {
  CosTarget t;
  t.bucket = "corvane-1250000000";
  t.region = "ap-guangzhou";
  t.endpoint_host = "corvane-1250000000.cos.ap-guangzhou.myqcloud.com";
  t.secret_id = "AKIDexample";
  t.secret_key = "secret-key";
  t.session_token = std::move(token);
  return t;
}

// Splits "a=1&b=2" into a map. Each piece is cut at its first '=', so a value may hold further
// ones, and a repeated name keeps its last value.
std::map<std::string, std::string> param_map(const std::string& authorization) {
  std::map<std::string, std::string> out;
  std::size_t start = 0;
  while (start < authorization.size()) {
    auto end = authorization.find('&', start);
    if (end == std::string::npos) end = authorization.size();
    const auto piece = authorization.substr(start, end - start);
    out[piece.substr(0, piece.find('='))] = piece.substr(piece.find('=') + 1);
    start = end + 1;
  }
  return out;
}

// Slashes stay as they are, doubled ones included, and an empty key gives "/". The characters
// !$'()* also stay plain here, while cos_copy_source encodes them.
TEST(CosPathTest, CanonicalObjectPaths) {
  const std::pair<std::string, std::string> cases[] = {
      {"docs/a b+c.pdf", "/docs/a%20b%2Bc.pdf"},
      {"x//y/", "/x//y/"},
      {"", "/"},
      {"k!$'()*-._~", "/k!$'()*-._~"},
      {"报告.pdf", "/%E6%8A%A5%E5%91%8A.pdf"},
      {"a\"#%&,:;<=>?@[\\]^`{|}", "/a%22%23%25%26%2C%3A%3B%3C%3D%3E%3F%40%5B%5C%5D%5E%60%7B%7C%7D"},
  };
  for (const auto& [key, path] : cases) EXPECT_EQ(canonical_object_path(key), path) << key;
}

TEST(CosSigningTest, SignsHeadersAndParametersInCanonicalForm) {
  // Without a session token: the signed headers are exactly content-length, content-type, host.
  auto signed_request =
      sign_cos_request(target(), "PUT", "docs/a b.pdf", {{"partNumber", "3"}, {"uploadId", "abc"}}, 10,
                       "application/octet-stream", {}, 1700000000);
  ASSERT_TRUE(signed_request) << signed_request.error().message();
  // The URL keeps the parameter names as given, while the signed list further down holds them in
  // lower case.
  EXPECT_EQ(
      signed_request->url,
      "https://corvane-1250000000.cos.ap-guangzhou.myqcloud.com/docs/a%20b.pdf?partNumber=3&uploadId=abc");
  auto auth = param_map(std::string(*signed_request->headers.get("authorization")));
  EXPECT_EQ(auth["q-sign-algorithm"], "sha1");
  EXPECT_EQ(auth["q-ak"], "AKIDexample");
  // The window runs from the given clock for 600 seconds, the default signing time that
  // CosTargetTest also checks: 1700000000 + 600 = 1700000600.
  EXPECT_EQ(auth["q-sign-time"], "1700000000;1700000600");
  EXPECT_EQ(auth["q-key-time"], auth["q-sign-time"]);
  EXPECT_EQ(auth["q-header-list"], "content-length;content-type;host");
  EXPECT_EQ(auth["q-url-param-list"], "partnumber;uploadid");
  // An HMAC-SHA1 is 20 bytes, so 40 hex digits.
  EXPECT_EQ(auth["q-signature"].size(), 40u);
  EXPECT_FALSE(signed_request->headers.contains("x-cos-security-token"));
  EXPECT_EQ(*signed_request->headers.get("content-length"), "10");

  // With a token and no content type.
  auto with_token =
      sign_cos_request(target("tok"), "POST", "k", {{"uploads", ""}}, 0, std::nullopt, {}, 1700000000);
  ASSERT_TRUE(with_token);
  // A parameter with an empty value is written without '=', as the bare name.
  EXPECT_TRUE(with_token->url.ends_with("/k?uploads"));
  auth = param_map(std::string(*with_token->headers.get("authorization")));
  // The token joins the signed headers in sorted place and the missing content type leaves the
  // list, while content-length is signed even when it is 0.
  EXPECT_EQ(auth["q-header-list"], "content-length;host;x-cos-security-token");
  EXPECT_EQ(auth["q-url-param-list"], "uploads");
  EXPECT_EQ(*with_token->headers.get("x-cos-security-token"), "tok");
  EXPECT_EQ(*with_token->headers.get("content-length"), "0");
}

// Signs with no query, with an empty value and with a value that needs encoding, then has the
// fake's checker work out the signature from the request's parts. An empty string from the checker
// means that it matches.
TEST(CosSigningTest, SignatureVerifiesWithTheDocumentedAlgorithm) {
  net::Headers extra;
  // The blanks around the value must not make signer and checker disagree.
  extra.add("x-cos-meta-corvane-file-id", "  f-1 ");
  extra.add("x-cos-copy-source", "/corvane-1250000000/uploads/x.pdf");
  const CosTarget t = target("tok");
  for (const CosQuery& query :
       {CosQuery{}, CosQuery{{"uploads", ""}}, CosQuery{{"partNumber", "10"}, {"uploadId", "u/1 2"}}}) {
    auto req = sign_cos_request(t, "PUT", "uploads/x.pdf", query, 5, "application/json", extra, 1700000000);
    ASSERT_TRUE(req);
    std::map<std::string, std::string> headers;
    for (const auto& [n, v] : req->headers) headers[n] = v;
    const auto path_start = req->url.find('/', 8);
    const auto q = req->url.find('?');
    const std::string path =
        req->url.substr(path_start, q == std::string::npos ? std::string::npos : q - path_start);
    const std::string query_text = q == std::string::npos ? "" : req->url.substr(q + 1);
    // The check runs at 1700000100, 100 seconds after signing and so inside the 600-second window.
    EXPECT_EQ(
        testkit::check_cos_signature("PUT", path, query_text, headers, t.secret_id, t.secret_key, 1700000100),
        "");
    // Any change to a signed part breaks it.
    headers["x-cos-meta-corvane-file-id"] = "f-2";
    EXPECT_EQ(
        testkit::check_cos_signature("PUT", path, query_text, headers, t.secret_id, t.secret_key, 1700000100),
        "signature does not match");
  }
}

// A line break could split a header, and bytes outside ASCII cannot be signed as text; each has
// its own message. The clock of -5 lies before the epoch and is refused as well.
TEST(CosSigningTest, RefusesBadHeaderValuesAndClocksBeforeTheEpoch) {
  net::Headers control;
  control.add("x-cos-meta-a", "a\nb");
  EXPECT_EQ(sign_cos_request(target(), "PUT", "k", {}, 0, std::nullopt, control, 1).error().message(),
            "failed to parse header value");
  net::Headers high;
  high.add("x-cos-meta-a", "\xE6\x8A\xA5");
  EXPECT_EQ(sign_cos_request(target(), "PUT", "k", {}, 0, std::nullopt, high, 1).error().message(),
            "failed to convert header to a str");
  EXPECT_EQ(sign_cos_request(target(), "PUT", "k", {}, 0, std::nullopt, {}, -5).error().message(),
            "second time provided was later than self");
}

// An HTTP error becomes an Error made of the status, its reason and the reply body. 599 has no
// registered reason, so a placeholder takes that place.
TEST(CosClientTest, RefusedRepliesCarryStatusReasonAndBody) {
  auto fake = testkit::FakeHttpServer::start();
  ASSERT_TRUE(fake);
  fake->on("PUT", "/missing", testkit::FakeReply::text(404, "B"));
  fake->on("PUT", "/odd", testkit::FakeReply::text(599, "odd"));
  fake->on("PUT", "/fine", testkit::FakeReply::text(200, "ok"));
  CosTarget t = target();
  // The connection goes to localhost and the fake's port, while endpoint_host is the name sent as
  // the Host header, which the last check of this test compares.
  t.endpoint = CosEndpoint{"http", "localhost", fake->port()};
  t.endpoint_host = t.bucket + ".cos." + t.region + ".localhost";
  const CosClient client(t);
  EXPECT_EQ(client.send_bytes("PUT", "missing", {}, "x", std::nullopt, {}).error().message(),
            "COS HTTP 404 Not Found: B");
  EXPECT_EQ(client.send_bytes("PUT", "odd", {}, "x", std::nullopt, {}).error().message(),
            "COS HTTP 599 <unknown status code>: odd");
  const std::uint8_t body[] = {1, 2, 3};
  auto ok = client.send_stream("PUT", "fine", {}, body, "application/octet-stream", {});
  ASSERT_TRUE(ok) << ok.error().message();
  const auto requests = fake->requests("PUT", "/fine");
  ASSERT_EQ(requests.size(), 1u);
  // The body must arrive byte for byte, with a content-length of 3 although it was sent as a
  // stream.
  EXPECT_EQ(requests[0].body, std::string("\x01\x02\x03", 3));
  EXPECT_EQ(*requests[0].header("content-length"), "3");
  EXPECT_EQ(*requests[0].header("host"), t.endpoint_host);
}

TEST(CosClientTest, TheFakeStoreTakesACopySourceOnlyInTheStoresForm) {
  auto cos = testkit::FakeCos::start();
  ASSERT_TRUE(cos);
  // Bucket, region and keys come from the fake's options, so that its signature check accepts
  // these requests and a refusal below is due to the copy source.
  CosTarget t = target(cos->options().session_token);
  t.bucket = cos->options().bucket;
  t.region = cos->options().region;
  t.secret_id = cos->options().secret_id;
  t.secret_key = cos->options().secret_key;
  t.endpoint = CosEndpoint{"http", "localhost", cos->port()};
  t.endpoint_host = cos->host();
  const CosClient client(t);
  // The blank and the plus make the encoded and the plain form of the key differ, so a source that
  // is not encoded can be told apart.
  const std::string key = "dir/a b+c.pdf";
  ASSERT_TRUE(client.send_bytes("PUT", key, {}, "data", std::nullopt, {}));
  // Copies the object onto itself with new metadata: a PUT with an empty body and the source named
  // in a header.
  const auto copy = [&](const std::string& source) {
    net::Headers headers;
    headers.add("x-cos-copy-source", source);
    headers.add("x-cos-metadata-directive", "Replaced");
    headers.add("x-cos-meta-corvane-version", "1");
    return client.send_bytes("PUT", key, {}, {}, std::nullopt, std::move(headers));
  };
  for (const std::string& refused :
       {"/" + t.bucket + "/dir/a%20b%2Bc.pdf",                                         // the path form
        t.endpoint_host + "/dir/a b+c.pdf",                                            // the key not encoded
        std::string("other-1250000000.cos.ap-guangzhou.localhost/dir/a%20b%2Bc.pdf"),  // another bucket
        t.endpoint_host + "/dir/a%20b%2Bc.pdf.manifest.json"}) {                       // another object
    auto reply = copy(refused);
    ASSERT_FALSE(reply) << refused;
    EXPECT_TRUE(reply.error().message().starts_with("COS HTTP 400 Bad Request: ")) << reply.error().message();
  }
  // The refused copies must have left the object without metadata; this has to be checked before
  // the accepted copy sets some.
  EXPECT_TRUE(cos->object_metadata(key).empty());
  auto copied = copy(t.endpoint_host + "/dir/a%20b%2Bc.pdf");
  ASSERT_TRUE(copied) << copied.error().message();
  EXPECT_EQ(cos->object_metadata(key).at("x-cos-meta-corvane-version"), "1");
}

// Both names become labels of the host that requests go to, so a dot, slash or colon in them could
// lead to another host.
TEST(CosTargetTest, AcceptsOnlyPlainBucketAndRegionLabels) {
  CreateUploadSessionResponse session{
      "corvane-1250000000", "ap-guangzhou", "k", "id", "key", std::nullopt, "x", std::nullopt};
  auto ok = cos_target_from_session(session);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->endpoint_host, "corvane-1250000000.cos.ap-guangzhou.myqcloud.com");
  EXPECT_EQ(ok->sign_ttl_seconds, 600u);
  EXPECT_EQ(ok->request_timeout, std::chrono::seconds(120));
  // These break the name-appid form in turn: no appid, a capital, foreign characters, a letter in
  // the appid, an empty name or an empty appid. The last is 60 + 5 = 65 characters long, over the
  // 63 that DNS allows a label.
  for (const std::string& bucket :
       std::vector<std::string>{"corvane", "Corvane-125", "evil.com/x-125", "name-12a", "-125", "a-",
                                "x-125.evil.com", "a b-125", std::string(60, 'a') + "-1234"}) {
    session.bucket = bucket;
    EXPECT_FALSE(cos_target_from_session(session)) << bucket;
  }
  // The loop above leaves a refused bucket behind; with a good one back in place, the region alone
  // decides below.
  session.bucket = "corvane-1250000000";
  for (const std::string& region : std::vector<std::string>{"", "ap-guangzhou.evil.com", "AP-guangzhou",
                                                            "ap_guangzhou", "ap-guangzhou:80", "-ap"}) {
    session.region = region;
    EXPECT_FALSE(cos_target_from_session(session)) << region;
  }
}

}  // namespace
}  // namespace corvane::uploader
