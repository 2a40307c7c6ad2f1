// The desktop updater's network side: asks the update endpoint whether a newer signed package
// exists and downloads it, bounded in size and time, verifying its minisign signature before
// anyone may install it.
//
// Update endpoint: GET on the endpoint template with {{target}}, {{arch}} and {{current_version}}
// filled. 204 means no update. 200 carries a manifest (at most kMaxManifestBytes of JSON):
//   {"version":"1.0.31","pub_date":"2026-03-02T01:00:00Z","notes":"...",
//    "url":"https://.../corvane-link-1.0.31-setup.exe","signature":"<base64 of the .minisig file>"}
// A manifest whose version is not newer than the running one is no update. Any other status,
// a manifest that is not JSON or lacks a field, a non-https package address (unless
// `allow_plain_http`) fails with a clear error.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "net/http_client.h"
#include "updater/minisign.h"

namespace corvane::client::updater {

inline constexpr std::size_t kMaxManifestBytes = 64 * 1024;
inline constexpr std::uint64_t kMaxPackageBytes = 512ull * 1024 * 1024;
inline constexpr std::chrono::milliseconds kDefaultCheckTimeout{30'000};
inline constexpr std::chrono::milliseconds kMaxDownloadTimeout{600'000};
// Progress is reported in steps of at least this many bytes (and at the end).
inline constexpr std::size_t kProgressStepBytes = 256 * 1024;

struct UpdaterConfig {
  std::string endpoint_template;  // with {{target}}, {{arch}}, {{current_version}}
  std::string public_key;         // base64 of the minisign public key file
  std::string target;             // the operating system: "windows"
  std::string arch;               // "x86_64", "aarch64", "x86"
  std::string current_version;
  std::string installer_mode;  // "passive" on Windows
  net::ClientOptions http;     // connection settings; time-outs are set per request
  std::uint64_t max_package_bytes = kMaxPackageBytes;
  bool allow_plain_http = false;  // tests on loopback only
};

struct UpdateOffer {
  std::string version;
  std::string date;  // empty when the manifest has none
  std::string notes;
  std::string url;
  std::string signature;  // the signature file's text (decoded from the manifest)
};

// Progress of a download: the announced size once, then every received step, then the end.
struct DownloadProgress {
  std::function<void(std::optional<std::uint64_t> content_length)> started;
  std::function<void(std::size_t chunk_length)> chunk;
  std::function<void()> finished;
};

// A downloaded package whose signature has been verified.
struct VerifiedPackage {
  std::string version;
  std::string file_name;  // from the package address, made safe
  std::string bytes;
};

// The running client's processor architecture in the updater's names.
std::string_view running_arch();

// The endpoint with the configuration's values filled in.
std::string endpoint_url(const UpdaterConfig& config);

// Compares dotted numeric versions ("1.0.28", "v1.2"); fails for anything else.
Result<int> compare_versions(std::string_view left, std::string_view right);

// Reads a manifest; nothing when it offers no newer version than `current_version`.
Result<std::optional<UpdateOffer>> parse_manifest(std::string_view body, std::string_view current_version,
                                                  bool allow_plain_http);

// Asks the endpoint; nothing when there is no update.
Result<std::optional<UpdateOffer>> check_for_update(const UpdaterConfig& config,
                                                    std::chrono::milliseconds timeout);

// Downloads the offered package within `timeout` (at most kMaxDownloadTimeout) and
// `max_package_bytes`, and verifies it with the configuration's public key; a signature whose
// trusted comment does not bind the offered, newer version (check_signed_version) is refused
// before the download. `cancel` (optional) ends the download.
Result<VerifiedPackage> download_verified(const UpdaterConfig& config, const UpdateOffer& offer,
                                          std::chrono::milliseconds timeout, const DownloadProgress& progress,
                                          const std::atomic<bool>* cancel = nullptr);

// The version binding of a signed package: the signature's trusted comment must name the offered
// version as one of its words (the release signs with `-t "corvane-link <version>"`), and that
// version must be newer than the running one. The signature over the trusted comment is checked
// by verify_signature; this reads what it says.
Status check_signed_version(std::string_view trusted_comment, std::string_view offered_version,
                            std::string_view current_version);

// Verifies package bytes against a signature file's text with the base64 public key setting.
Status verify_package(std::string_view public_key_setting, std::string_view signature_text,
                      std::string_view bytes);

}  // namespace corvane::client::updater
