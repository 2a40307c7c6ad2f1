/*
 * Tests signature checking in the fake object store at two levels: one test sends a PUT over HTTP
 * to a running FakeCos, and the others call check_cos_signature directly with hand-built headers.
 * The direct calls pass the current time as the last argument, so a key time of 100;700 gives the
 * same answer on any day. An empty string means the signature was accepted; otherwise the text
 * names the problem.
 */
#include "testkit/fake_cos.h"

#include <gtest/gtest.h>

#include "net/http_client.h"

namespace corvane::testkit {
namespace {

TEST(FakeCosTest, RefusesRequestsWithoutAValidSignature) {
  auto cos = FakeCos::start();
  ASSERT_TRUE(cos);
  net::HttpClient client;
  net::HttpRequest request;
  request.method = "PUT";
  request.url = "http://" + cos->host() + ":" + std::to_string(cos->port()) + "/k";
  request.body = std::string("data");
  // The window 1;99999999999 covers the present, so age is no ground for refusal. A hex SHA-1 HMAC
  // has 40 digits, so 00 cannot match under any secret.
  request.headers.add("Authorization",
                      "q-sign-algorithm=sha1&q-ak=AKIDfakeSecretId&q-sign-time=1;99999999999"
                      "&q-key-time=1;99999999999&q-header-list=host&q-url-param-list=&q-signature=00");
  auto reply = client.send(request);
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(reply->status, 403);
  EXPECT_NE(reply->body.find("SignatureDoesNotMatch"), std::string::npos);
  // A refused request is still recorded, with its reason, but stores no object. The size is
  // asserted because the next line indexes the list.
  ASSERT_EQ(cos->requests().size(), 1u);
  EXPECT_FALSE(cos->requests()[0].signature_error.empty());
  EXPECT_FALSE(cos->object("k"));
}

TEST(FakeCosTest, SignatureCheckNamesWhatIsWrong) {
  const std::map<std::string, std::string> headers = {
      {"host", "b-1.cos.r.localhost"},
      {"x-cos-meta-a", "1"},
      {"authorization",
       "q-sign-algorithm=sha1&q-ak=id&q-sign-time=100;700&q-key-time=100;700"
       "&q-header-list=host&q-url-param-list=&q-signature=00"}};
  // The signature 00 and the unsigned x-cos-meta-a are wrong in all four calls, so the unknown id
  // is reported ahead of both.
  EXPECT_EQ(check_cos_signature("PUT", "/k", "", headers, "other", "s", 200), "unknown secret id");
  // 900 lies past the window's end of 700, while the 200 of the other calls lies inside it.
  EXPECT_EQ(check_cos_signature("PUT", "/k", "", headers, "id", "s", 900), "signature expired");
  EXPECT_EQ(check_cos_signature("PUT", "/k", "a=1", headers, "id", "s", 200),
            "query parameters not all signed");
  EXPECT_EQ(check_cos_signature("PUT", "/k", "", headers, "id", "s", 200), "header x-cos-meta-a not signed");
}

TEST(FakeCosTest, SignatureCheckFollowsTheStoresOwnSigner) {
  // The authorization value that the store's own signer (getAuth of cos-nodejs-sdk-v5) makes
  // for the key "报告 (1)!.pdf", this query and these headers, with the key time 100;700.
  const std::map<std::string, std::string> headers = {
      {"host", "b-1.cos.r.localhost"},
      {"content-length", "4"},
      {"x-cos-meta-a", "v (1)!*"},
      {"authorization",
       "q-sign-algorithm=sha1&q-ak=id&q-sign-time=100;700&q-key-time=100;700"
       "&q-header-list=content-length;host;x-cos-meta-a&q-url-param-list=partnumber;uploadid"
       "&q-signature=d9e867fd6dd394015064777c06507275accabc3d"}};
  // The request line may encode the path and query either way; the store decodes them.
  EXPECT_EQ(check_cos_signature("PUT", "/%E6%8A%A5%E5%91%8A%20(1)!.pdf", "partNumber=2&uploadId=u%2B1",
                                headers, "id", "s", 200),
            "");
  // Here the parentheses and the exclamation mark are percent-encoded too, and the same signature
  // must still match.
  EXPECT_EQ(check_cos_signature("PUT", "/%E6%8A%A5%E5%91%8A%20%281%29%21.pdf", "partNumber=2&uploadId=u%2B1",
                                headers, "id", "s", 200),
            "");
  EXPECT_EQ(check_cos_signature("PUT", "/other.pdf", "partNumber=2&uploadId=u%2B1", headers, "id", "s", 200),
            "signature does not match");
}

}  // namespace
}  // namespace corvane::testkit
