// A fake of COS object storage on a loopback port, for one bucket.
//
// It checks every request's "q-sign-algorithm=sha1" signature with its own implementation of
// the provider's documented algorithm (secret id, validity window, every x-cos- header, the host
// and every query parameter signed), and answers 403 SignatureDoesNotMatch otherwise. It serves
// the multipart life cycle: initiate, upload part (ETag = quoted SHA-1 of the body), complete
// (parts must be listed in ascending order with their ETags), put object, copy an object onto
// itself with replaced metadata (the copy source only in the store's documented form
// "<BucketName-APPID>.cos.<Region>.<domain>/<ObjectKey>", the key URL-encoded), and get object. A chosen part
// number can be made to fail, and the completion or copy can be answered with a scripted reply (e.g. 200 with
// an <Error> body). The upload of a chosen part number can be held: its whole request has arrived,
// but the store neither keeps the part nor answers until the hold is released, as a store that
// takes its time (the client meanwhile waits for the reply).
//
// Reach it as "http://<bucket>.cos.<region>.localhost:<port>": every *.localhost name resolves to
// the loopback address.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "net/http_server.h"

namespace corvane::testkit {

struct FakeCosOptions {
  std::string bucket = "corvane-1250000000";
  std::string region = "ap-guangzhou";
  std::string secret_id = "AKIDfakeSecretId";
  std::string secret_key = "fake-secret-key-never-sent";
  std::optional<std::string> session_token = std::string("fake-session-token");
  std::size_t max_body_bytes = 64u * 1024 * 1024;
  // Keep part bodies (tests read them back); benchmarks turn it off to measure the client.
  bool keep_bodies = true;
};

struct FakeCosRequest {
  std::string method;
  std::string path;                            // as received, still percent-encoded
  std::string query;                           // as received
  std::map<std::string, std::string> headers;  // lower-case names
  std::size_t body_size = 0;
  std::string signature_error;  // empty when the signature was valid
};

struct FakeCosScriptedReply {
  int status = 200;
  std::string body;
};

class FakeCos {
 public:
  static std::unique_ptr<FakeCos> start(FakeCosOptions options = {});
  ~FakeCos();

  const FakeCosOptions& options() const { return options_; }
  std::uint16_t port() const { return server_->port(); }
  // "<bucket>.cos.<region>.localhost"
  std::string host() const;

  // The part upload with this number answers `status` with `body` (COS error XML by default).
  void fail_part(std::uint32_t part_number, int status = 500, std::string body = {});
  void script_complete_reply(FakeCosScriptedReply reply);
  void script_copy_reply(FakeCosScriptedReply reply);

  // A hold lasts at most this long; then the part is kept and answered as usual.
  static constexpr std::chrono::seconds kHoldLimit{60};
  // Holds the upload of part `part_number` (of any upload) once its request has arrived, until
  // release_held_part() (or the fake's end, or kHoldLimit); then it is kept and answered as usual.
  void hold_part(std::uint32_t part_number);
  // Whether the held part's request has arrived within `limit`.
  bool wait_for_held_part(std::chrono::milliseconds limit);
  void release_held_part();

  std::vector<FakeCosRequest> requests() const;
  // The bodies of a multipart upload's parts, by part number.
  std::map<std::uint32_t, std::string> parts(const std::string& upload_id) const;
  std::vector<std::string> upload_ids() const;
  // The part numbers of the completion document, in document order.
  std::vector<std::uint32_t> completion_order(const std::string& upload_id) const;
  // A stored object (completed multipart object or put object).
  std::optional<std::string> object(const std::string& key) const;
  std::optional<std::string> object_content_type(const std::string& key) const;
  // The object's user metadata ("x-cos-meta-" headers) after the last copy.
  std::map<std::string, std::string> object_metadata(const std::string& key) const;

 private:
  struct Upload {
    std::string key;
    std::map<std::uint32_t, std::pair<std::string, std::string>> parts;  // body, etag
    std::vector<std::uint32_t> completion_order;
  };
  struct Object {
    std::string body;
    std::string content_type;
    std::map<std::string, std::string> metadata;
  };

  explicit FakeCos(FakeCosOptions options) : options_(std::move(options)) {}
  net::ServerResponse handle(const net::ServerRequest& request);
  // The key that an "x-cos-copy-source" value names in this bucket, or nothing when the value
  // is not in the documented form.
  std::optional<std::string> copy_source_key(const std::string& source) const;
  net::ServerResponse handle_signed(const net::ServerRequest& request, const std::string& key,
                                    const std::map<std::string, std::string>& query);

  FakeCosOptions options_;
  mutable std::mutex mutex_;
  std::vector<FakeCosRequest> requests_;
  std::map<std::string, Upload> uploads_;
  std::vector<std::string> upload_order_;
  std::map<std::string, Object> objects_;
  std::map<std::uint32_t, FakeCosScriptedReply> failing_parts_;
  std::optional<FakeCosScriptedReply> complete_reply_;
  std::optional<FakeCosScriptedReply> copy_reply_;
  // The hold: its own lock, never taken with mutex_ held.
  std::mutex hold_mutex_;
  std::condition_variable hold_changed_;
  std::optional<std::uint32_t> held_part_;
  bool held_part_arrived_ = false;
  std::unique_ptr<net::BackgroundHttpServer> server_;
};

// The documented signature check, for tests of the fake itself: empty when the request's
// authorization is valid for these credentials at `now_unix_seconds`, else what is wrong.
std::string check_cos_signature(const std::string& method, const std::string& path, const std::string& query,
                                const std::map<std::string, std::string>& headers,
                                const std::string& secret_id, const std::string& secret_key,
                                std::int64_t now_unix_seconds);

}  // namespace corvane::testkit
