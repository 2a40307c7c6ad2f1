/*
 * Turns a granted upload session into the bucket, region, host name and credentials for the
 * upload. Both session names must pass the DNS label check before they are joined into the host; a
 * failure returns an error and no target.
 */
#include "uploader/cos_target.h"

#include "uploader/upload_auth_client.h"

namespace corvane::uploader {
namespace {

bool is_bucket_name(std::string_view bucket) {
  if (!is_plain_dns_label(bucket)) return false;
  // The last dash splits name from appid, so the name may hold dashes itself: media-eu-125 passes
  // with 125 as its appid, while media-eu fails on the e.
  const auto dash = bucket.rfind('-');
  if (dash == std::string_view::npos || dash == 0 || dash + 1 == bucket.size()) return false;
  for (char c : bucket.substr(dash + 1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

bool is_plain_dns_label(std::string_view text) {
  if (text.empty() || text.size() > 63 || text.front() == '-' || text.back() == '-') return false;
  for (char c : text) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

Result<CosTarget> cos_target_from_session(const CreateUploadSessionResponse& session,
                                          const CosEndpoint& endpoint) {
  if (!is_bucket_name(session.bucket)) {
    return Error("the upload session's COS bucket is not a DNS label of the form name-appid");
  }
  if (!is_plain_dns_label(session.region)) {
    return Error("the upload session's COS region is not a plain DNS label");
  }
  CosTarget target;
  target.bucket = session.bucket;
  target.region = session.region;
  // Neither checked name can hold a dot, so each stays one label: docs-125 and r1 give
  // docs-125.cos.r1. before the endpoint's domain.
  target.endpoint_host = session.bucket + ".cos." + session.region + "." + endpoint.domain;
  target.secret_id = session.secret_id;
  target.secret_key = session.secret_key;
  target.session_token = session.session_token;
  target.endpoint = endpoint;
  return target;
}

}  // namespace corvane::uploader
