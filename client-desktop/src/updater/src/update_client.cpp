/*
 * Finds, fetches and authenticates a newer release of the application. check_for_update asks the
 * endpoint and hands the answer to parse_manifest, which yields an error, an empty optional for no
 * update, or an UpdateOffer. download_verified takes that offer, compares its version with the one
 * named in the minisign signature before any transfer, collects the package in memory and returns
 * it only once the signature matches the bytes. Nothing is kept between calls, so the caller
 * carries the offer from one step to the next.
 */
#include "updater/update_client.h"

#include <algorithm>
#include <charconv>
#include <span>
#include <vector>

#include "app_context/app_context.h"
#include "base/json.h"

namespace corvane::client::updater {
namespace {

// Turns dotted text into one to four numbers, so "v1.0.28" gives {1, 0, 28}. Empty text, an empty
// part as in "1..2", a sign and a fifth part are all errors.
Result<std::vector<unsigned long>> version_parts(std::string_view text) {
  if (!text.empty() && (text.front() == 'v' || text.front() == 'V')) text.remove_prefix(1);
  std::vector<unsigned long> parts;
  while (true) {
    std::size_t dot = text.find('.');
    std::string_view part = text.substr(0, dot);
    unsigned long value = 0;
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
    // from_chars stops at the first character it cannot use and still reports success, so `end`
    // has to be compared as well: "28b" reads 28 but stops short. A number too large for the type
    // shows in `ec`.
    if (part.empty() || ec != std::errc() || end != part.data() + part.size() || parts.size() >= 4) {
      return Error("invalid version \"" + std::string(text.substr(0, 32)) + "\"");
    }
    parts.push_back(value);
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return parts;
}

std::string safe_file_name(std::string_view url) {
  std::string_view path = url.substr(0, url.find_first_of("?#"));
  // Without a slash rfind returns npos, and npos + 1 wraps to 0, which keeps the whole text.
  std::string_view last = path.substr(path.rfind('/') + 1);
  std::string name;
  for (char c : last) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                         c == '.' || c == '-' || c == '_';
    if (allowed && name.size() < 128) name += c;
  }
  // The prefix keeps the result from being empty, a hidden file or a folder reference: ".."
  // becomes "update-package..".
  if (name.empty() || name.front() == '.') name = "update-package" + name;
  return name;
}

// The trusted key (from its base64 setting) and a package's signature, both read.
struct Trust {
  MinisignPublicKey key;
  MinisignSignature signature;
};

// The key setting is the base64 of a whole key file, while the signature is expected as already
// decoded text; parse_manifest does that decoding.
Result<Trust> read_trust(std::string_view public_key_setting, std::string_view signature_text) {
  auto key_file = decode_base64_file(public_key_setting);
  if (!key_file) return key_file.error().context("the updater's public key");
  auto key = parse_public_key(*key_file);
  if (!key) return key.error();
  auto signature = parse_signature(signature_text);
  if (!signature) return signature.error();
  return Trust{*key, std::move(*signature)};
}

std::span<const std::uint8_t> as_bytes(std::string_view bytes) {
  return {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()};
}

bool address_allowed(std::string_view url, bool allow_plain_http) {
  return url.starts_with("https://") || (allow_plain_http && url.starts_with("http://"));
}

}  // namespace

// Fixed at compile time, so it names the architecture the program was built for, even when an
// x86_64 build runs under emulation on another machine.
std::string_view running_arch() {
#if defined(__x86_64__) || defined(_M_X64)
  return "x86_64";
#elif defined(__aarch64__) || defined(_M_ARM64)
  return "aarch64";
#elif defined(__i386__) || defined(_M_IX86)
  return "x86";
#else
  return "unknown";
#endif
}

std::string endpoint_url(const UpdaterConfig& config) {
  return update_endpoint(config.endpoint_template, config.target, config.arch, config.current_version);
}

// Compares part by part as numbers, with the shorter version padded by zeros. "1.1" against
// "1.0.99" becomes {1, 1, 0} against {1, 0, 99} and gives 1, and "1.0" equals "1.0.0".
Result<int> compare_versions(std::string_view left, std::string_view right) {
  auto a = version_parts(left);
  if (!a) return a.error();
  auto b = version_parts(right);
  if (!b) return b.error();
  const std::size_t n = std::max(a->size(), b->size());
  a->resize(n, 0);
  b->resize(n, 0);
  if (*a == *b) return 0;
  return *a < *b ? -1 : 1;
}

Result<std::optional<UpdateOffer>> parse_manifest(std::string_view body, std::string_view current_version,
                                                  bool allow_plain_http) {
  // The reader bounds nesting; the body is bounded by the check's response limit.
  auto parsed = parse_json_bounded(body);
  if (!parsed || !parsed->is_object()) return Error("the update manifest is not a JSON object");
  const Json& manifest = *parsed;
  // Reads one field, with null counted as absent: an absent optional field becomes an empty
  // string. A value of another type is an error even for an optional field.
  auto text = [&](std::string_view key, bool required) -> Result<std::string> {
    auto it = manifest.find(key);
    if (it == manifest.end() || it->is_null()) {
      if (required) return Error("the update manifest has no `" + std::string(key) + "`");
      return std::string();
    }
    if (!it->is_string()) return Error("the update manifest's `" + std::string(key) + "` is not a text");
    return it->get<std::string>();
  };
  auto version = text("version", true);
  if (!version) return version.error();
  auto newer = compare_versions(*version, current_version);
  if (!newer) return newer.error().context("the update manifest's version");
  // The remaining fields are read only for a newer version, so a manifest for the running version
  // means no update even if its url or signature is unusable.
  if (*newer <= 0) return std::optional<UpdateOffer>();
  UpdateOffer offer;
  offer.version = *version;
  auto date = text("pub_date", false);
  auto notes = text("notes", false);
  auto url = text("url", true);
  auto signature = text("signature", true);
  for (const Result<std::string>* field : {&date, &notes, &url, &signature}) {
    if (!*field) return field->error();
  }
  if (!address_allowed(*url, allow_plain_http)) return Error("the update package address must be https");
  auto signature_text = decode_base64_file(*signature);
  if (!signature_text) return signature_text.error().context("the update manifest's signature");
  offer.date = *date;
  offer.notes = *notes;
  offer.url = *url;
  offer.signature = std::move(*signature_text);
  return std::optional<UpdateOffer>(std::move(offer));
}

Result<std::optional<UpdateOffer>> check_for_update(const UpdaterConfig& config,
                                                    std::chrono::milliseconds timeout) {
  const std::string url = endpoint_url(config);
  if (!address_allowed(url, config.allow_plain_http)) return Error("the update endpoint must be https");
  // A copy of the configured options, so the timeout and response limit of a check do not carry
  // over to the package download.
  net::ClientOptions options = config.http;
  options.timeout = timeout;
  options.max_response_bytes = kMaxManifestBytes;
  net::HttpRequest request;
  request.url = url;
  request.headers.add("Accept", "application/json");
  auto response = net::HttpClient(options).send(request);
  if (!response) return response.error().context("update check failed");
  if (response->status == 204) return std::optional<UpdateOffer>();
  if (response->status != 200) {
    return Error("update check failed: the update endpoint answered HTTP " +
                 std::to_string(response->status));
  }
  auto offer = parse_manifest(response->body, config.current_version, config.allow_plain_http);
  if (!offer) return std::move(offer).error().context("update check failed");
  return offer;
}

// Requires the offered version as a whole word of the comment, letter for letter, and newer than
// the running one. The comment proves nothing by itself: download_verified relies on
// verify_signature, after the transfer, to confirm the signature that carries it.
Status check_signed_version(std::string_view trusted_comment, std::string_view offered_version,
                            std::string_view current_version) {
  bool named = false;
  std::size_t start = 0;
  while (start < trusted_comment.size() && !named) {
    const std::size_t end = trusted_comment.find_first_of(" \t", start);
    // In "release\t1.0.31\tstable" the first word spans 0 to 7, then start moves to 8 and the word
    // up to 14 matches. For the last word `end` is npos and substr cuts the oversized count at the
    // end of the text.
    named = trusted_comment.substr(start, end - start) == offered_version;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  if (!named) {
    // The comment arrives with the manifest: only printable ASCII of it goes into the message (and
    // so into the log), never a line break or a terminal's control sequence.
    std::string shown(trusted_comment.substr(0, 128));
    for (char& c : shown) {
      // Bytes from 0x80 up are negative where char is signed and meet the first test; where it is
      // unsigned they meet the second.
      if (c < 0x20 || c > 0x7e) c = '?';
    }
    return Error("the update package was signed for another version than " + std::string(offered_version) +
                 " (its signature says \"" + shown + "\")");
  }
  auto newer = compare_versions(offered_version, current_version);
  if (!newer) return newer.error().context("the update's version");
  if (*newer <= 0) {
    return Error("the signed update version " + std::string(offered_version) + " is not newer than " +
                 std::string(current_version));
  }
  return ok_status();
}

Status verify_package(std::string_view public_key_setting, std::string_view signature_text,
                      std::string_view bytes) {
  auto trust = read_trust(public_key_setting, signature_text);
  if (!trust) return trust.error();
  return verify_signature(trust->key, trust->signature, as_bytes(bytes));
}

Result<VerifiedPackage> download_verified(const UpdaterConfig& config, const UpdateOffer& offer,
                                          std::chrono::milliseconds timeout, const DownloadProgress& progress,
                                          const std::atomic<bool>* cancel) {
  if (!address_allowed(offer.url, config.allow_plain_http))
    return Error("the update package address must be https");
  // The signature is checked before a byte is fetched, so a broken one costs no download.
  auto trust = read_trust(config.public_key, offer.signature);
  if (!trust) return trust.error();
  // The version travels unsigned in the manifest; only the signature's trusted comment binds it,
  // so an older release with its own valid signature cannot be offered as a newer one.
  if (Status bound =
          check_signed_version(trust->signature.trusted_comment, offer.version, config.current_version);
      !bound) {
    return bound.error().context("update package signature verification failed");
  }

  net::ClientOptions options = config.http;
  // A zero or negative timeout becomes 1 ms, and one above kMaxDownloadTimeout is cut to it.
  options.timeout = std::clamp(timeout, std::chrono::milliseconds(1), kMaxDownloadTimeout);
  net::HttpRequest request;
  request.url = offer.url;
  request.cancel = cancel;
  std::string bytes;
  std::size_t unreported = 0;
  net::ResponseSink sink;
  sink.on_headers = [&](int status, const net::Headers& headers) -> Status {
    if (status != 200) return Error("the update package download answered HTTP " + std::to_string(status));
    std::optional<std::uint64_t> length;
    if (auto value = headers.get("Content-Length")) {
      std::uint64_t parsed = 0;
      auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), parsed);
      // A length that is not all digits, such as "12x", counts as unknown: the transfer goes on
      // and on_data alone keeps the size limit.
      if (ec == std::errc() && end == value->data() + value->size()) length = parsed;
    }
    if (length && *length > config.max_package_bytes)
      return Error("the update package is larger than allowed");
    // Reserved only after the limit check, so a huge announced length cannot claim memory beyond
    // max_package_bytes.
    if (length) bytes.reserve(static_cast<std::size_t>(*length));
    if (progress.started) progress.started(length);
    return ok_status();
  };
  sink.on_data = [&](std::string_view data) -> Status {
    // Counts the bytes that really arrive, since the announced length may be absent or untrue.
    if (bytes.size() + data.size() > config.max_package_bytes)
      return Error("the update package is larger than allowed");
    bytes.append(data);
    unreported += data.size();
    // Each report carries the bytes since the previous one, not the total. With a step of 100 and
    // blocks of 60, 60 and 30, chunk gets 120 here and the last 30 after the transfer.
    if (unreported >= kProgressStepBytes) {
      if (progress.chunk) progress.chunk(unreported);
      unreported = 0;
    }
    return ok_status();
  };
  auto response = net::HttpClient(options).send(request, sink);
  if (!response) return response.error().context("update download failed");
  if (unreported > 0 && progress.chunk) progress.chunk(unreported);
  // This says that the bytes have arrived, not that they were accepted: the verification below can
  // still fail.
  if (progress.finished) progress.finished();
  if (Status verified = verify_signature(trust->key, trust->signature, as_bytes(bytes)); !verified) {
    return verified.error().context("update package signature verification failed");
  }
  return VerifiedPackage{offer.version, safe_file_name(offer.url), std::move(bytes)};
}

}  // namespace corvane::client::updater
