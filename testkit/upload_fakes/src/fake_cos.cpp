/*
 * Keeps an object store in memory behind a local HTTP server, so that a client's signed uploads
 * can run against it and be inspected. A request passes through handle, which records it with its
 * signature verdict, turns away a bad one with 403, may park a chosen part, and then lets
 * handle_signed act on the stored state. Uploads, objects, injected failures and scripted replies
 * share mutex_, which the accessors also take while they copy results out. Holding a part has its
 * own mutex and condition variable, so a parked request does not block the rest of that state.
 */
#include "testkit/fake_cos.h"

#include <openssl/evp.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <regex>

#include "net/percent_encoding.h"

namespace corvane::testkit {
namespace {

// Each character is escaped in a single pass, so the ampersands that the escapes bring in are not
// escaped again.
std::string xml_text(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Only the message is escaped; `code` goes in as given and must be plain text that XML accepts.
std::string error_xml(const std::string& code, const std::string& message) {
  return "<?xml version='1.0' encoding='utf-8' ?>\n<Error><Code>" + code + "</Code><Message>" +
         xml_text(message) + "</Message><RequestId>fake-request</RequestId></Error>";
}

net::ServerResponse xml_reply(int status, std::string body) {
  net::ServerResponse r;
  r.status = status;
  r.headers.add("Content-Type", "application/xml");
  r.body = std::move(body);
  return r;
}

// The double quotes belong to the ETag value and are stored with it, which is why completing an
// upload adds them before it compares.
std::string quoted_sha1(const std::string& body) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(body.data(), body.size(), md, &len, EVP_sha1(), nullptr);
  std::string out = "\"";
  char buf[3];
  for (unsigned int i = 0; i < len; ++i) {
    std::snprintf(buf, sizeof buf, "%02x", md[i]);
    out += buf;
  }
  return out + "\"";
}

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// Returns null when the server does not start. The handler keeps a raw pointer to the fake, so the
// object must stay at its address and outlive the server; the destructor stops the server for that
// reason. Requests may arrive before server_ is assigned, which is harmless because handle does
// not read it.
std::unique_ptr<FakeCos> FakeCos::start(FakeCosOptions options) {
  std::unique_ptr<FakeCos> fake(new FakeCos(std::move(options)));
  net::ServerOptions server_options;
  server_options.max_body_bytes = fake->options_.max_body_bytes;
  net::Router router;
  FakeCos* self = fake.get();
  router.set_fallback(
      [self](const net::ServerRequest& request, net::ResponseWriter& writer) -> net::asio::awaitable<void> {
        co_await writer.send(self->handle(request));
      });
  auto server = net::BackgroundHttpServer::start(std::move(server_options), std::move(router), 2);
  if (!server) return nullptr;
  fake->server_ = std::move(*server);
  return fake;
}

FakeCos::~FakeCos() {
  // Wakes a handler parked in handle before the server is stopped, so that it need not sit out
  // kHoldLimit.
  release_held_part();
  if (server_) server_->stop();
}

// Arms the hold for one part number at a time and must be called before the client sends that
// part. Clearing the arrival flag keeps an earlier hold from satisfying the next
// wait_for_held_part.
void FakeCos::hold_part(std::uint32_t part_number) {
  std::lock_guard lock(hold_mutex_);
  held_part_ = part_number;
  held_part_arrived_ = false;
}

// Returns true at once if the part has already arrived, even if it has been released since, and
// false when the limit passes first.
bool FakeCos::wait_for_held_part(std::chrono::milliseconds limit) {
  std::unique_lock lock(hold_mutex_);
  return hold_changed_.wait_for(lock, limit, [&] { return held_part_arrived_; });
}

void FakeCos::release_held_part() {
  {
    // The change is made under the mutex so that a handler between its test and its wait cannot
    // miss it. notify_all is needed because waiters for arrival and for release share one
    // condition variable.
    std::lock_guard lock(hold_mutex_);
    held_part_.reset();
  }
  hold_changed_.notify_all();
}

// The name carries no port, and handle compares the Host header with it exactly: bucket "b-1" in
// region "r1" answers only to "b-1.cos.r1.localhost".
std::string FakeCos::host() const {
  return options_.bucket + ".cos." + options_.region + ".localhost";
}

// The failure stays in force, so retries of the part fail as well; a second call for the same
// number replaces the reply. An empty body selects a default InternalError document.
void FakeCos::fail_part(std::uint32_t part_number, int status, std::string body) {
  std::lock_guard lock(mutex_);
  if (body.empty())
    body = error_xml("InternalError", "injected failure of part " + std::to_string(part_number));
  failing_parts_[part_number] = {status, std::move(body)};
}

// The reply is used only once the listed parts have passed their checks, and then no object is
// stored.
void FakeCos::script_complete_reply(FakeCosScriptedReply reply) {
  std::lock_guard lock(mutex_);
  complete_reply_ = std::move(reply);
}

// The reply is used only for a valid copy of an existing object, whose metadata then stays as it
// was.
void FakeCos::script_copy_reply(FakeCosScriptedReply reply) {
  std::lock_guard lock(mutex_);
  copy_reply_ = std::move(reply);
}

net::ServerResponse FakeCos::handle(const net::ServerRequest& request) {
  FakeCosRequest record{request.method, request.path, request.query, {}, request.body.size(), {}};
  for (const auto& [name, value] : request.headers) {
    std::string lower_name = name;
    for (auto& c : lower_name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // If a header is sent twice under names that differ only in case, the later one wins.
    record.headers[lower_name] = value;
  }
  record.signature_error = check_cos_signature(request.method, request.path, request.query, record.headers,
                                               options_.secret_id, options_.secret_key, unix_now());
  // Each further check runs only while no error is set, so the record keeps the first reason
  // found.
  if (record.signature_error.empty() && record.headers["host"] != host()) {
    record.signature_error = "wrong host " + record.headers["host"];
  }
  if (record.signature_error.empty() && options_.session_token &&
      record.headers["x-cos-security-token"] != *options_.session_token) {
    record.signature_error = "missing or wrong security token";
  }
  // The length is compared as decimal text, so a request without the header is refused even when
  // its body is empty.
  const auto cl = record.headers.find("content-length");
  if (record.signature_error.empty() &&
      (cl == record.headers.end() || cl->second != std::to_string(request.body.size()))) {
    record.signature_error = "content-length does not match the body";
  }
  // Copied out because the record is moved into requests_ before the verdict is used.
  const std::string signature_error = record.signature_error;
  {
    // Recording comes before the refusal, so requests() also shows rejected requests. The lock
    // ends with this block; otherwise a held part would keep mutex_ during its wait.
    std::lock_guard lock(mutex_);
    requests_.push_back(std::move(record));
  }
  if (!signature_error.empty()) {
    return xml_reply(403, error_xml("SignatureDoesNotMatch", signature_error));
  }
  // The leading slash is dropped before decoding: "/a%2Fb" names the object "a/b", and "/" gives
  // an empty key.
  auto key = net::percent_decode(request.path.size() > 1 ? request.path.substr(1) : "");
  if (!key) return xml_reply(400, error_xml("InvalidURI", "bad path"));
  std::map<std::string, std::string> query;
  if (!request.query.empty()) {
    std::size_t start = 0;
    while (start <= request.query.size()) {
      auto end = request.query.find('&', start);
      if (end == std::string::npos) end = request.query.size();
      const std::string piece = request.query.substr(start, end - start);
      const auto eq = piece.find('=');
      query[*net::percent_decode(piece.substr(0, eq))] =
          eq == std::string::npos ? "" : *net::percent_decode(piece.substr(eq + 1));
      // Stepping past the separator also ends the loop: for "uploadId=u&partNumber=2" the pieces
      // start at 0 and 11, and the next start, 24, lies beyond the size of 23.
      start = end + 1;
    }
  }
  if (request.method == "PUT" && query.count("partNumber")) {
    // The wait blocks the thread that runs this handler but leaves mutex_ free for other requests
    // and the accessors. It is bounded by kHoldLimit, so a test that never releases the part does
    // not hang it for good; the part is then processed as usual.
    std::unique_lock hold(hold_mutex_);
    if (held_part_ && query.at("partNumber") == std::to_string(*held_part_)) {
      held_part_arrived_ = true;
      hold_changed_.notify_all();
      hold_changed_.wait_for(hold, kHoldLimit, [&] { return !held_part_; });
    }
  }
  std::lock_guard lock(mutex_);
  return handle_signed(request, *key, query);
}

// The caller must hold mutex_, since the maps are used here without locking. The method and the
// query names choose the operation, and the order of the branches matters where conditions
// overlap.
net::ServerResponse FakeCos::handle_signed(const net::ServerRequest& request, const std::string& key,
                                           const std::map<std::string, std::string>& query) {
  const auto header = [&](std::string_view name) { return std::string(request.header(name).value_or("")); };
  if (request.method == "POST" && query.count("uploads")) {
    // Uploads are not removed on completion, so the count keeps growing and the ids stay unique:
    // "fake-upload-1", "fake-upload-2" and so on.
    const std::string id = "fake-upload-" + std::to_string(upload_order_.size() + 1);
    uploads_[id].key = key;
    upload_order_.push_back(id);
    return xml_reply(200, "<?xml version='1.0' encoding='utf-8' ?>\n<InitiateMultipartUploadResult><Bucket>" +
                              options_.bucket + "</Bucket><Key>" + xml_text(key) + "</Key><UploadId>" + id +
                              "</UploadId></InitiateMultipartUploadResult>");
  }
  if (request.method == "PUT" && query.count("partNumber") && query.count("uploadId")) {
    const auto it = uploads_.find(query.at("uploadId"));
    // An upload id is valid only together with the key it was opened for.
    if (it == uploads_.end() || it->second.key != key)
      return xml_reply(404, error_xml("NoSuchUpload", "no such upload"));
    const auto number = static_cast<std::uint32_t>(std::stoul(query.at("partNumber")));
    // An injected failure answers before anything is stored, so an earlier successful copy of the
    // part survives.
    if (const auto fail = failing_parts_.find(number); fail != failing_parts_.end()) {
      return xml_reply(fail->second.status, fail->second.body);
    }
    // Without kept bodies (benchmarks) the ETag need not be a digest: the transfer is measured.
    const std::string etag =
        options_.keep_bodies ? quoted_sha1(request.body) : "\"part-" + std::to_string(number) + "\"";
    // Sending a part again replaces both body and ETag, so completion must name the latest ETag.
    // Without kept bodies an empty string is stored, and the completed object is empty too.
    it->second.parts[number] = {options_.keep_bodies ? request.body : std::string(), etag};
    net::ServerResponse r;
    r.headers.add("ETag", etag);
    return r;
  }
  if (request.method == "POST" && query.count("uploadId")) {
    const auto it = uploads_.find(query.at("uploadId"));
    if (it == uploads_.end() || it->second.key != key)
      return xml_reply(404, error_xml("NoSuchUpload", "no such upload"));
    Upload& upload = it->second;
    // Matches only a number directly followed by its ETag, with no white space between the tags.
    // Parts written in another form are passed over, and if none match the request ends as
    // MalformedXML.
    static const std::regex part_re("<Part><PartNumber>([0-9]+)</PartNumber><ETag>([^<]*)</ETag></Part>");
    std::string assembled;
    std::uint32_t previous = 0;
    // Starts afresh so that a repeated completion does not append to the numbers of the one
    // before.
    upload.completion_order.clear();
    for (auto m = std::sregex_iterator(request.body.begin(), request.body.end(), part_re);
         m != std::sregex_iterator(); ++m) {
      const auto number = static_cast<std::uint32_t>(std::stoul((*m)[1]));
      // Noted before the checks, so completion_order() also shows the number that caused a
      // refusal.
      upload.completion_order.push_back(number);
      const auto part = upload.parts.find(number);
      // Numbers must rise strictly from 1: the list 1, 3, 3 fails at the second 3, and a part 0
      // fails at once because `previous` starts at 0.
      if (number <= previous) return xml_reply(400, error_xml("InvalidPartOrder", "parts not ascending"));
      // The request must give the ETag without its double quotes, since they are added here to
      // match the stored form.
      if (part == upload.parts.end() || part->second.second != "\"" + (*m)[2].str() + "\"") {
        return xml_reply(400, error_xml("InvalidPart", "unknown part or wrong ETag"));
      }
      previous = number;
      assembled += part->second.first;
    }
    if (upload.completion_order.empty()) return xml_reply(400, error_xml("MalformedXML", "no parts"));
    if (complete_reply_) return xml_reply(complete_reply_->status, complete_reply_->body);
    objects_[key] = Object{std::move(assembled), "application/octet-stream", {}};
    return xml_reply(200, "<CompleteMultipartUploadResult><Key>" + xml_text(key) +
                              "</Key><ETag>\"fake\"</ETag></CompleteMultipartUploadResult>");
  }
  // Must come before the plain PUT, which would otherwise replace the object with the body of the
  // copy request.
  if (request.method == "PUT" && query.empty() && request.header("x-cos-copy-source")) {
    const std::optional<std::string> source_key = copy_source_key(header("x-cos-copy-source"));
    if (!source_key) {
      return xml_reply(400, error_xml("InvalidArgument",
                                      "x-cos-copy-source is not of the form "
                                      "<BucketName-APPID>.cos.<Region>.<domain>/<ObjectKey>"));
    }
    // The only copy supported is of an object onto itself with its metadata replaced.
    if (*source_key != key || header("x-cos-metadata-directive") != "Replaced") {
      return xml_reply(400, error_xml("InvalidArgument", "copy source must name the object itself"));
    }
    const auto it = objects_.find(key);
    if (it == objects_.end()) return xml_reply(404, error_xml("NoSuchKey", "no such key"));
    if (copy_reply_) return xml_reply(copy_reply_->status, copy_reply_->body);
    // Old metadata is dropped as a whole, then only the x-cos-meta- headers of this request are
    // kept, under lower-case names. Body and content type do not change.
    it->second.metadata.clear();
    for (const auto& [name, value] : request.headers) {
      std::string lower_name = name;
      for (auto& c : lower_name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (lower_name.rfind("x-cos-meta-", 0) == 0) it->second.metadata[lower_name] = value;
    }
    return xml_reply(200, "<CopyObjectResult><ETag>\"fake\"</ETag></CopyObjectResult>");
  }
  if (request.method == "PUT" && query.empty()) {
    // Overwrites an object of the same key and drops its metadata.
    objects_[key] = Object{request.body, header("content-type"), {}};
    return net::ServerResponse{};
  }
  if (request.method == "GET" && query.empty()) {
    const auto it = objects_.find(key);
    if (it == objects_.end()) return xml_reply(404, error_xml("NoSuchKey", "no such key"));
    net::ServerResponse r;
    r.body = it->second.body;
    return r;
  }
  return xml_reply(400, error_xml("InvalidRequest", "unsupported request"));
}

// Gives the decoded key, or nothing when the source names another host, holds a character that
// must be escaped, or has an empty key. With the host "b-1.cos.r1.localhost", the source
// "b-1.cos.r1.localhost/a%20b" gives "a b", while a raw space or "?" is refused.
std::optional<std::string> FakeCos::copy_source_key(const std::string& source) const {
  const std::string prefix = host() + "/";
  if (!source.starts_with(prefix)) return std::nullopt;
  const std::string path = source.substr(prefix.size());
  // A URL path: what may stand in one raw (RFC 3986 pchar and "/"), the rest percent-encoded.
  for (const char c : path) {
    const bool raw = std::isalnum(static_cast<unsigned char>(c)) != 0 ||
                     std::string_view("-._~!$&'()*+,;=:@/%").find(c) != std::string_view::npos;
    if (!raw) return std::nullopt;
  }
  auto key = net::percent_decode(path);
  if (!key || key->empty()) return std::nullopt;
  return std::move(*key);
}

std::vector<FakeCosRequest> FakeCos::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

// An unknown upload id gives an empty map, just like an upload that has no parts yet.
std::map<std::uint32_t, std::string> FakeCos::parts(const std::string& upload_id) const {
  std::lock_guard lock(mutex_);
  std::map<std::uint32_t, std::string> out;
  if (const auto it = uploads_.find(upload_id); it != uploads_.end()) {
    for (const auto& [n, p] : it->second.parts) out[n] = p.first;
  }
  return out;
}

std::vector<std::string> FakeCos::upload_ids() const {
  std::lock_guard lock(mutex_);
  return upload_order_;
}

// Empty both for an unknown upload and for one whose completion has not been requested.
std::vector<std::uint32_t> FakeCos::completion_order(const std::string& upload_id) const {
  std::lock_guard lock(mutex_);
  const auto it = uploads_.find(upload_id);
  return it == uploads_.end() ? std::vector<std::uint32_t>{} : it->second.completion_order;
}

std::optional<std::string> FakeCos::object(const std::string& key) const {
  std::lock_guard lock(mutex_);
  const auto it = objects_.find(key);
  if (it == objects_.end()) return std::nullopt;
  return it->second.body;
}

std::optional<std::string> FakeCos::object_content_type(const std::string& key) const {
  std::lock_guard lock(mutex_);
  const auto it = objects_.find(key);
  if (it == objects_.end()) return std::nullopt;
  return it->second.content_type;
}

// A missing object and one without metadata both give an empty map; object() tells them apart.
std::map<std::string, std::string> FakeCos::object_metadata(const std::string& key) const {
  std::lock_guard lock(mutex_);
  const auto it = objects_.find(key);
  if (it == objects_.end()) return {};
  return it->second.metadata;
}

}  // namespace corvane::testkit
