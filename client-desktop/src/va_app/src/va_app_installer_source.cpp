/*
 * Obtains the program's installer from the store in two stages. The first fetches a JSON manifest
 * and checks it, which yields a ValidatedInstaller; the second streams that installer into a
 * temporary folder, hashing as it goes, and returns the path only if size and SHA-256 match the
 * manifest. The blocking work runs in jobs, and the two coroutines at the end await them. A
 * returned file belongs to the caller, who must delete it.
 */
#include "va_app/va_app_installer_source.h"

#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <memory>

#include "app/blocking.h"
#include "base/hex.h"
#include "base/json.h"
#include "base/random.h"
#include "base/redaction.h"
#include "base/scope_exit.h"
#include "net/http_client.h"
#include "net/net_error.h"
#include "net/url.h"
#include "platform/file_system.h"
#include "platform/machine.h"
#include "session/access_token_store.h"
#include "shared_helpers/failure_texts.h"
#include "va_app/va_app_detection.h"

namespace corvane::client {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;

constexpr std::string_view kManifestPath = "/app-store/api/installers/va-vozez";
constexpr std::string_view kInvalidManifest = "VA-vozez 最新版本清单无效";
constexpr std::string_view kManifestSizeInvalid = "VA-vozez 最新版本清单大小无效";
constexpr std::string_view kUntrustedAddress = "VA-vozez 最新版本下载地址不受信任";
constexpr std::string_view kVerificationFailed = "VA-vozez 安装包校验失败，已停止安装";
// Applies to the installer download only; the manifest request is made with zero redirects.
constexpr int kMaxDownloadRedirects = 3;

// Only the text is lowercased, so the suffix must be passed in lower case.
bool ends_with_ignoring_case(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && ascii_lowercase(text.substr(text.size() - suffix.size())) == suffix;
}

// A bare file name of letters, digits, blanks and ". - _ + ( )", not starting with "." or a
// blank: nothing that could name a folder, a device or a stream, or surprise a command line.
bool is_safe_installer_file_name(std::string_view name) {
  if (name.empty() || name.size() > kInstallerFileNameLimit) return false;
  // Windows drops trailing dots and blanks from file names, so a name ending in one would not be
  // the name found on disk.
  if (name.front() == '.' || name.front() == ' ' || name.back() == ' ' || name.back() == '.') return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view(" .-_+()").find(c) != std::string_view::npos;
  });
}

// Tells a missing field apart from one of the wrong type, whose error comes from json_as_string.
Result<std::string> string_member(const OrderedJson& object, const char* name) {
  auto it = object.find(name);
  if (it == object.end()) return Error(std::string("missing field `") + name + "`");
  return json_as_string(*it);
}

net::ClientOptions client_options(std::chrono::milliseconds connect, std::chrono::milliseconds whole,
                                  int redirects, std::size_t max_body) {
  net::ClientOptions options;
  options.connect_timeout = connect;
  options.timeout = whole;
  options.max_redirects = redirects;
  options.max_response_bytes = max_body;
  return options;
}

void add_bearer(net::HttpRequest& request, const std::optional<std::string>& token) {
  if (token) request.headers.add("Authorization", "Bearer " + *token);
}

// A length that is not wholly a number, such as "12x", or that overflows 64 bits is treated as not
// declared. Callers therefore use it only to refuse early and still check the bytes received.
std::optional<std::uint64_t> declared_length(const net::Headers& headers) {
  auto value = headers.get("Content-Length");
  if (!value) return std::nullopt;
  std::uint64_t length = 0;
  auto [end, error] = std::from_chars(value->data(), value->data() + value->size(), length);
  if (error != std::errc() || end != value->data() + value->size()) return std::nullopt;
  return length;
}

// The download's state on the blocking thread that runs it.
class InstallerDownload {
 public:
  InstallerDownload(ValidatedInstaller installer, std::optional<std::string> token,
                    InstallerSourceOptions options, std::shared_ptr<std::atomic<bool>> cancel)
      : installer_(std::move(installer)),
        token_(std::move(token)),
        options_(std::move(options)),
        cancel_(std::move(cancel)) {}

  Result<fs::path> run() {
    // transfer can fail at many points, before or after the file exists, so the removal is done
    // once here. The object serves a single run, as its counters and hash are not reset.
    auto result = transfer();
    // The clean-up guard: whatever did not end in a verified file leaves no file behind.
    if (!result && file_path_) {
      (void)file_.close();
      (void)platform::remove_file(*file_path_);
    }
    return result;
  }

 private:
  Result<fs::path> transfer() {
    net::HttpClient client(client_options(options_.timeouts.connect, options_.timeouts.download,
                                          kMaxDownloadRedirects, kInstallerSizeLimit));
    net::HttpRequest request;
    request.url = installer_.url;
    // The request gets a plain pointer; the shared cancel_ member keeps the flag alive while send
    // uses it, even after the awaiting coroutine is gone.
    request.cancel = cancel_.get();
    add_bearer(request, token_);
    net::ResponseSink sink;
    sink.on_headers = [this](int status, const net::Headers& headers) { return on_headers(status, headers); };
    sink.on_data = [this](std::string_view data) { return on_data(data); };
    auto response = client.send(request, sink);
    // Checked before the response: when a callback stopped the transfer, send can report only the
    // generic stop error, while failure_ holds the text meant for the user.
    if (failure_) return Error(*failure_);
    if (!response) {
      // Whether the headers arrived decides the wording: a failure before them is one of
      // downloading, a failure after them is one of reading the package.
      if (!headers_seen_) return Error("无法下载 VA-vozez：" + response.error().message());
      return Error("无法读取 VA-vozez 安装包：" + response.error().message());
    }
    if (!file_path_) return Error("无法下载 VA-vozez：reply ended before its headers");
    // Flushing and closing can bring up write errors that the single writes did not, so both must
    // succeed before the file can count as complete.
    if (auto flushed = file_.flush(); !flushed) {
      return Error("无法刷新 VA-vozez 安装包：" + flushed.error().message());
    }
    if (auto closed = file_.close(); !closed) {
      return Error("无法同步 VA-vozez 安装包：" + closed.error().message());
    }
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    EVP_DigestFinal_ex(hash_.get(), digest.data(), &length);
    // The 32 digest bytes become 64 lowercase hex characters. validate_installer_manifest
    // lowercased the expected digest, so a plain comparison is enough.
    const std::string actual =
        to_hex_lower(std::string_view(reinterpret_cast<const char*>(digest.data()), length));
    // The count and the digest both cover what was received, so a truncated body fails here even
    // if the connection ended without an error.
    if (total_ < 1 || total_ != installer_.file_size || actual != installer_.sha256) {
      return Error(std::string(kVerificationFailed));
    }
    return *file_path_;
  }

  // Keeps the user's text in failure_ and returns a short error whose only purpose is to make send
  // give up.
  Status stop(std::string text) {
    failure_ = std::move(text);
    return Error("download stopped");
  }

  Status on_headers(int status, const net::Headers& headers) {
    headers_seen_ = true;
    if (status < 200 || status > 299) return stop("VA-vozez 下载失败（HTTP " + std::to_string(status) + "）");
    // Refuses a bad declared size before anything is created on disk. With no usable length the
    // transfer goes on, and on_data enforces the limit.
    if (auto length = declared_length(headers); length && (*length < 1 || *length > kInstallerSizeLimit)) {
      return stop("VA-vozez 安装包大小无效");
    }
    const fs::path folder = cv_buddy_download_dir();
    if (auto created = platform::create_dir_all(folder); !created) {
      return stop(cv_buddy_download_dir_create_text(created.error().message()));
    }
    // create_dir_all can succeed because something already exists at that path, so the entry is
    // inspected before a program is written into it.
    auto meta = platform::link_metadata(folder);
    if (!meta) return stop(cv_buddy_download_dir_inspect_text(meta.error().message()));
    if (meta->type != platform::FileType::directory) return stop("VA-vozez 下载目录不安全");
    // The random prefix keeps downloads of the same installer apart, and create-new mode refuses
    // to open a file that already exists.
    const fs::path path = folder / (new_uuid_v4() + "-" + installer_.file_name);
    // The installer is a program: on this platform it must be executable by its owner.
    auto file = platform::File::open(path, platform::OpenOptions::for_create_new(0700));
    if (!file) return stop("无法创建 VA-vozez 安装包：" + file.error().message());
    file_ = std::move(*file);
    // Set only once the file has been created, so the clean-up in run cannot delete a file that
    // this download did not make.
    file_path_ = path;
    // Comes after file_path_ is set, so a failure to set up the hash still gets the new file
    // removed.
    hash_.reset(EVP_MD_CTX_new());
    if (!hash_ || EVP_DigestInit_ex(hash_.get(), EVP_sha256(), nullptr) != 1) {
      return stop("无法保存 VA-vozez 安装包：SHA-256 is not available");
    }
    return {};
  }

  Status on_data(std::string_view data) {
    if (!file_path_) return stop("无法读取 VA-vozez 安装包：body before headers");
    // Compares with the room left instead of adding first, which could overflow. With a limit of
    // 100 and 90 received, a chunk of 11 is refused and one of 10 accepted. total_ thus never
    // passes the limit and the subtraction cannot wrap.
    if (data.size() > kInstallerSizeLimit - total_) return stop("VA-vozez 安装包超过安全上限");
    total_ += data.size();
    EVP_DigestUpdate(hash_.get(), data.data(), data.size());
    if (auto written = file_.write_all(data); !written) {
      return stop("无法保存 VA-vozez 安装包：" + written.error().message());
    }
    return {};
  }

  ValidatedInstaller installer_;
  std::optional<std::string> token_;
  InstallerSourceOptions options_;
  std::shared_ptr<std::atomic<bool>> cancel_;
  bool headers_seen_ = false;
  // Set by the callbacks through stop; once present, it takes precedence over any error that send
  // returns.
  std::optional<std::string> failure_;
  // Present exactly when this download has created its file, so it also tells on_data and transfer
  // that the headers were accepted.
  std::optional<fs::path> file_path_;
  platform::File file_;
  std::uint64_t total_ = 0;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> hash_{nullptr, EVP_MD_CTX_free};
};

}  // namespace

InstallerSourceOptions default_installer_source_options() {
  InstallerSourceOptions options;
  options.settings = va_app_settings();
  return options;
}

// Only names the folder; on_headers creates and checks it when a download starts.
fs::path cv_buddy_download_dir() {
  return platform::temp_dir() / std::string(kInstallerDownloadFolder);
}

Status check_store_token(std::string_view token) {
  // Allows 0x21 to 0x7e only. The token goes into an Authorization header, where a line break
  // would end the header and a blank would split the value.
  const bool visible_ascii =
      std::all_of(token.begin(), token.end(), [](char c) { return c > 0x20 && c < 0x7f; });
  if (!validate_access_token_text(token) || !visible_ascii) return Error("VA-vozez 商店访问凭证无效");
  return {};
}

Result<InstallerManifest> parse_installer_manifest(std::string_view body) {
  // Each CORVANE_TRY returns at the first error, so a manifest comes back only with all eight
  // fields present and of the right type. Their values are judged later, in
  // validate_installer_manifest.
  CORVANE_TRY(auto json, parse_json_strict(body));
  if (!json.is_object()) return json_invalid_type(json, "struct InstallerManifest");
  InstallerManifest manifest;
  CORVANE_TRY(manifest.application_key, string_member(json, "applicationKey"));
  CORVANE_TRY(manifest.version, string_member(json, "version"));
  CORVANE_TRY(manifest.platform, string_member(json, "platform"));
  CORVANE_TRY(manifest.arch, string_member(json, "arch"));
  CORVANE_TRY(manifest.file_name, string_member(json, "fileName"));
  auto size = json.find("fileSize");
  if (size == json.end()) return Error("missing field `fileSize`");
  CORVANE_TRY(manifest.file_size, json_as_unsigned(*size, UINT64_MAX, "u64"));
  CORVANE_TRY(manifest.sha256, string_member(json, "sha256"));
  CORVANE_TRY(manifest.url, string_member(json, "url"));
  return manifest;
}

// Turns raw manifest text into the only form the download accepts. The manifest is taken by value
// because its strings are moved into the result.
Result<ValidatedInstaller> validate_installer_manifest(InstallerManifest manifest,
                                                       std::string_view expected_platform,
                                                       std::string_view expected_arch,
                                                       const InstallerSourceOptions& options) {
  const bool digest_ok = is_sha256_hex(manifest.sha256).has_value();
  if (manifest.application_key != "va-vozez" || manifest.platform != expected_platform ||
      manifest.arch != expected_arch || !parse_cv_buddy_version(manifest.version) || manifest.file_size < 1 ||
      manifest.file_size > kInstallerSizeLimit || !digest_ok) {
    return Error(std::string(kInvalidManifest));
  }
  if (!is_safe_installer_file_name(manifest.file_name)) return Error("VA-vozez 最新版本文件名无效");
  // Stays false for a platform other than the two below, so such a manifest is refused together
  // with the address checks.
  bool type_ok = false;
  if (expected_platform == "windows") type_ok = ends_with_ignoring_case(manifest.file_name, ".exe");
  if (expected_platform == "macos") type_ok = ends_with_ignoring_case(manifest.file_name, ".dmg");
  auto url = net::parse_url(manifest.url);
  if (!url) return Error("VA-vozez 最新版本下载地址无效");
  // Plain http passes only when the options explicitly accept it.
  const bool scheme_ok = url->scheme == "https" || (options.accept_plain_http && url->scheme == "http");
  const auto& hosts = options.settings.trusted_download_hosts;
  // Hosts must match in full, so a subdomain of a listed host needs its own entry. Empty entries
  // are skipped, as one would otherwise match an address without a host.
  const bool host_ok = std::any_of(hosts.begin(), hosts.end(), [&](const std::string& host) {
    return !host.empty() && url->host == ascii_lowercase(host);
  });
  const bool path_ok = url->path.starts_with(kTrustedDownloadPathPrefix);
  if (!type_ok || !scheme_ok || !host_ok || !path_ok) return Error(std::string(kUntrustedAddress));
  // The digest is lowercased here because the download compares it with lowercase hex.
  return ValidatedInstaller{std::move(manifest.url), ascii_lowercase(manifest.sha256),
                            std::move(manifest.file_name), std::move(manifest.version), manifest.file_size};
}

Result<ValidatedInstaller> fetch_installer_manifest_blocking(const std::optional<std::string>& token,
                                                             const InstallerSourceOptions& options) {
  net::HttpClient client(
      client_options(options.timeouts.connect, options.timeouts.manifest, 0, kManifestBodyLimit));
  net::HttpRequest request;
  request.url = options.settings.store_base_url + std::string(kManifestPath) + "/" +
                std::string(kInstallerPlatform) + "/" + std::string(kInstallerArch) + "/latest";
  // Keeps the status and headers when reading the body fails, so a 404 with a broken body is still
  // reported as HTTP 404 and not as a read error.
  request.keep_reply_on_body_failure = true;
  add_bearer(request, token);
  auto response = client.send(request);
  if (!response) return Error("无法检查 VA-vozez 最新版本：" + response.error().message());
  if (response->status < 200 || response->status > 299) {
    return Error("无法取得 VA-vozez 最新版本（HTTP " + std::to_string(response->status) + "）");
  }
  if (auto length = declared_length(response->headers);
      length && (*length < 1 || *length > kManifestBodyLimit)) {
    return Error(std::string(kManifestSizeInvalid));
  }
  if (response->body_error) {
    // A body that passes the client's cap gets the same size message as a bad declared length;
    // other body errors keep their own text.
    if (net::net_error_kind(*response->body_error) == net::NetErrorKind::too_large) {
      return Error(std::string(kManifestSizeInvalid));
    }
    return Error("无法读取 VA-vozez 最新版本：" + response->body_error->message());
  }
  // Covers replies that declared no usable length, and empty ones, which could not be parsed.
  if (response->body.empty() || response->body.size() > kManifestBodyLimit) {
    return Error(std::string(kManifestSizeInvalid));
  }
  auto manifest = parse_installer_manifest(response->body);
  if (!manifest) return Error("无法解析 VA-vozez 最新版本：" + manifest.error().message());
  return validate_installer_manifest(std::move(*manifest), kInstallerPlatform, kInstallerArch, options);
}

namespace {
// Built outside the coroutine (GCC 12 and moved lambda captures in coroutine bodies).
BlockingCall<Result<ValidatedInstaller>> start_manifest_fetch(std::optional<std::string> token,
                                                              InstallerSourceOptions options) {
  auto job = [token = std::move(token), options = std::move(options)]() {
    return fetch_installer_manifest_blocking(token, options);
  };
  return start_blocking_with<Result<ValidatedInstaller>>(std::move(job));
}

BlockingCall<Result<fs::path>> start_download(std::shared_ptr<InstallerDownload> download) {
  // The job holds its own share of the download, so the object lives until run returns even if the
  // awaiting coroutine is destroyed first.
  auto job = [download = std::move(download)]() { return download->run(); };
  return start_blocking_with<Result<fs::path>>(std::move(job));
}
}  // namespace

asio::awaitable<Result<ValidatedInstaller>> fetch_installer_manifest(std::optional<std::string> token,
                                                                     InstallerSourceOptions options) {
  auto call = start_manifest_fetch(std::move(token), std::move(options));
  auto outcome = co_await call.wait();
  // A present value may still hold an error from the fetch, which is passed on as it is. The text
  // below is for a job that produced no result at all.
  if (outcome.value) co_return std::move(*outcome.value);
  co_return Error("无法检查 VA-vozez 最新版本：" + outcome.failure.value_or("task failed"));
}

asio::awaitable<Result<fs::path>> download_cv_buddy_installer(ValidatedInstaller installer,
                                                              std::optional<std::string> token,
                                                              InstallerSourceOptions options) {
  // Shared by this frame and the download, as either can outlive the other. It is also set on a
  // normal return, when the job has ended and no longer reads it.
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  // An abandoned download (this frame destroyed while it waits) ends the transfer; the job then
  // deletes its partial file itself.
  ScopeExit abandon([cancel] { cancel->store(true); });
  auto download =
      std::make_shared<InstallerDownload>(std::move(installer), std::move(token), std::move(options), cancel);
  auto call = start_download(download);
  auto outcome = co_await call.wait();
  if (outcome.value) co_return std::move(*outcome.value);
  co_return Error("无法下载 VA-vozez：" + outcome.failure.value_or("task failed"));
}

}  // namespace corvane::client
