/*
 * Exercises the client that asks a backend for an upload session, against a fake HTTP server. One
 * side checks what goes out: the URL built from the base, the headers and the JSON body. The other
 * checks how replies turn into a session or an error. A route must be registered with on() before
 * the call that uses it, and error messages are compared as whole strings, so their wording is
 * part of what is tested.
 */
#include "uploader/upload_auth_client.h"

#include <gtest/gtest.h>

#include "testkit/http_fake.h"

namespace corvane::uploader {
namespace {

using testkit::FakeReply;

// A complete grant without session_token and wrapping_key_id, the two fields that the answer test
// shows may be absent or null.
constexpr char kGrant[] =
    R"({"bucket":"b-125","region":"ap-guangzhou","object_key":"k","secret_id":"id","secret_key":"sk","expires_at":"later"})";

class UploadAuthClientTest : public ::testing::Test {
 protected:
  // A new server for each test makes request indexes start at 0. A fatal failure here keeps the
  // test body from running with a null server.
  void SetUp() override {
    fake_ = testkit::FakeHttpServer::start();
    ASSERT_TRUE(fake_);
  }
  // The second field, the manifest digest, has no value and goes out as an explicit null instead
  // of being dropped.
  CreateUploadSessionRequest ocr_request() const { return {100, std::nullopt, "0.5.7", std::string("ocr")}; }
  std::unique_ptr<testkit::FakeHttpServer> fake_;
};

TEST_F(UploadAuthClientTest, FormsTheEndpointUrlAndSendsTheRequestBody) {
  fake_->on("POST", "/api/upload/sessions", FakeReply::json(200, kGrant));
  // The check for a base that already ends in the endpoint path is case-sensitive, so
  // "/api/Upload/Sessions" gets the path appended once more and needs this second route.
  fake_->on("POST", "/api/Upload/Sessions/upload/sessions", FakeReply::json(200, kGrant));
  // The first four bases all lead to "/api/upload/sessions": trailing slashes are cut, then the
  // endpoint path is added unless it is already there. "/api///" becomes "/api" and gains the
  // path; "/api/upload/sessions//" only loses its slashes.
  for (const std::string& base :
       {fake_->url("/api"), fake_->url("/api///"), fake_->url("/api/upload/sessions"),
        fake_->url("/api/upload/sessions//"), fake_->url("/api/Upload/Sessions")}) {
    auto client = UploadAuthClient::create(base, std::string("tok"));
    ASSERT_TRUE(client);
    auto session = client->create_upload_session(ocr_request());
    EXPECT_TRUE(session) << base << ": " << session.error().message();
  }
  const auto requests = fake_->requests();
  ASSERT_EQ(requests.size(), 5u);
  for (const auto& r : requests) EXPECT_NE(r.path.find("/upload/sessions"), std::string::npos);
  EXPECT_EQ(requests[4].path, "/api/Upload/Sessions/upload/sessions");
  // Compared as raw text, so key order and the absence of blanks count too.
  EXPECT_EQ(
      requests[0].body,
      R"({"file_size":100,"manifest_digest_hex":null,"client_version":"0.5.7","business_context":"ocr"})");
  EXPECT_EQ(*requests[0].header("content-type"), "application/json");
  EXPECT_EQ(*requests[0].header("authorization"), "Bearer tok");
}

TEST_F(UploadAuthClientTest, TokenHandling) {
  fake_->on("POST", "/upload/sessions", FakeReply::json(200, kGrant));
  auto without = UploadAuthClient::create(fake_->url(), std::nullopt);
  ASSERT_TRUE(without->create_upload_session(ocr_request()));
  // Without a token the header is left out altogether, not sent empty.
  EXPECT_FALSE(fake_->requests().at(0).header("authorization"));

  // A tab and bytes above 0x7F are allowed in a header value and arrive unchanged.
  auto tab_and_high = UploadAuthClient::create(fake_->url(), std::string("a\tb\xC3\xA9"));
  ASSERT_TRUE(tab_and_high->create_upload_session(ocr_request()));
  EXPECT_EQ(*fake_->requests().at(1).header("authorization"), "Bearer a\tb\xC3\xA9");

  // A line feed would end the header line, so the value is refused. The refusal comes from the
  // call, not from create(), and the request count staying at 2 shows that nothing was sent.
  auto line_feed = UploadAuthClient::create(fake_->url(), std::string("secret\ntoken"));
  auto failed = line_feed->create_upload_session(ocr_request());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "auth HTTP error: failed to parse header value");
  EXPECT_EQ(fake_->request_count(), 2u);
}

TEST_F(UploadAuthClientTest, BaseMadeOnlyOfSlashesIsABuilderError) {
  // Cutting the trailing slashes leaves an empty base. create() still accepts it; the error
  // appears only when a request URL has to be formed.
  auto client = UploadAuthClient::create("///", std::string("tok"));
  ASSERT_TRUE(client);
  EXPECT_EQ(client->base_url(), "");
  auto failed = client->create_upload_session(ocr_request());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "auth HTTP error: builder error");
}

TEST_F(UploadAuthClientTest, ReadsAnswersStrictly) {
  struct Case {
    FakeReply reply;
    std::string error;  // empty: success
  };
  // Both 200 and 201 succeed, null optional fields and unknown keys are accepted. A missing
  // expires_at, a repeated bucket, a number in place of a string and text after the object all
  // fail as decoding errors. Error statuses report code, reason and body, so an empty body leaves
  // the message ending in a blank after the colon.
  const Case cases[] = {
      {FakeReply::json(200, kGrant), ""},
      {FakeReply::json(201, kGrant), ""},
      {FakeReply::json(200,
                       R"({"bucket":"b-125","region":"r","object_key":"k","secret_id":"i","secret_key":"s",)"
                       R"("session_token":null,"expires_at":"x","wrapping_key_id":null,"extra":[1]})"),
       ""},
      {FakeReply::json(
           200, R"({"bucket":"b-125","region":"r","object_key":"k","secret_id":"i","secret_key":"s"})"),
       "auth HTTP error: error decoding response body"},
      {FakeReply::json(
           200,
           R"({"bucket":"a","bucket":"b","region":"r","object_key":"k","secret_id":"i","secret_key":"s","expires_at":"x"})"),
       "auth HTTP error: error decoding response body"},
      {FakeReply::json(
           200,
           R"({"bucket":1,"region":"r","object_key":"k","secret_id":"i","secret_key":"s","expires_at":"x"})"),
       "auth HTTP error: error decoding response body"},
      {FakeReply::json(200, std::string(kGrant) + " x"), "auth HTTP error: error decoding response body"},
      {FakeReply::text(500, "boom"), "auth backend error: auth HTTP 500 Internal Server Error: boom"},
      {FakeReply::text(403, ""), "auth backend error: auth HTTP 403 Forbidden: "},
  };
  auto client = UploadAuthClient::create(fake_->url(), std::string("tok"));
  for (const auto& c : cases) {
    // Each round registers the same route again and counts on the newest reply being the one
    // served.
    fake_->on("POST", "/upload/sessions", c.reply);
    auto session = client->create_upload_session(ocr_request());
    if (c.error.empty()) {
      ASSERT_TRUE(session) << session.error().message();
      EXPECT_EQ(session->bucket, "b-125");
    } else {
      ASSERT_FALSE(session) << c.reply.body;
      EXPECT_EQ(session.error().message(), c.error);
    }
  }
  fake_->on(
      "POST", "/upload/sessions",
      FakeReply::json(200, R"({"bucket":"b-125","region":"r","object_key":"k",)"
                           R"("secret_id":"i","secret_key":"s","session_token":"t","expires_at":"x"})"));
  auto with_token = client->create_upload_session(ocr_request());
  ASSERT_TRUE(with_token);
  EXPECT_EQ(with_token->session_token, "t");
  EXPECT_FALSE(with_token->wrapping_key_id);
}

TEST_F(UploadAuthClientTest, ServiceThatDoesNotAnswerInTimeIsAnHttpError) {
  fake_->on("POST", "/upload/sessions", FakeReply::hang_forever());
  // The short timeout passed as third argument keeps the test quick, since the server never
  // answers.
  auto client = UploadAuthClient::create(fake_->url(), std::string("tok"), std::chrono::milliseconds(300));
  auto failed = client->create_upload_session(ocr_request());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(),
            "auth HTTP error: error sending request for url (" + fake_->url("/upload/sessions") + ")");
  fake_->stop();
}

}  // namespace
}  // namespace corvane::uploader
