/*
 * Helpers for the two ends of a gateway call. Some build what goes into a request: the request id,
 * the URL and the task path, with the task id escaped so that it stays one segment. Others check
 * an input file and compute its hash label, and the rest read text fields from JSON replies whose
 * shape may vary. They share no mutable state, so they need no particular order of calls.
 */
#include "service_client/service_support.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <memory>

#include "base/hex.h"
#include "base/random.h"
#include "base/redaction.h"
#include "base/utf8.h"
#include "net/percent_encoding.h"
#include "platform/file_system.h"
#include "platform/path_text.h"

namespace corvane::cvcli {
namespace {

// 1 MiB per read, so the memory used does not grow with the file.
constexpr std::size_t kHashChunkBytes = 1u << 20;

// Escapes every byte, even those an ordinary encoder leaves alone: `..` becomes `%2E%2E`. The loop
// variable is unsigned so that a byte above 0x7F cannot give a negative index.
std::string uppercase_escapes(std::string_view text) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    out += '%';
    out += kDigits[c >> 4];
    out += kDigits[c & 0xF];
  }
  return out;
}

}  // namespace

std::string new_request_id() {
  std::string uuid = new_uuid_v4();
  // The 36 characters of a UUID lose their four hyphens, which leaves the 32 digits.
  uuid.erase(std::remove(uuid.begin(), uuid.end(), '-'), uuid.end());
  return "req_" + ascii_lowercase(uuid);
}

// `base//` and `/v1/x` give `base/v1/x`; an empty path still leaves one slash after the base.
std::string join_url(std::string_view base, std::string_view path) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  std::string url(base);
  url += '/';
  url += path;
  return url;
}

uploader::SecureUploadConfig resolve_service_url(uploader::SecureUploadConfig config,
                                                 std::string_view base_url) {
  const std::string_view url = config.auth_url;
  // `url` is a view into `config.auth_url`. The joined text is complete before the assignment
  // replaces what the view points at.
  if (!url.starts_with("http://") && !url.starts_with("https://")) config.auth_url = join_url(base_url, url);
  return config;
}

std::string task_id_segment(std::string_view task_id) {
  // The ordinary encoding keeps full stops, and a segment `.` or `..` would be resolved as the
  // current or the parent level of the path.
  if (task_id == "." || task_id == "..") return uppercase_escapes(task_id);
  return net::percent_encode_path_segment(task_id);
}

std::string fill_task_path(std::string_view path_template, std::string_view task_id) {
  static constexpr std::string_view kPlaceholder = "{task_id}";
  const std::string segment = task_id_segment(task_id);
  std::string out;
  std::size_t from = 0;
  for (;;) {
    const std::size_t at = path_template.find(kPlaceholder, from);
    if (at == std::string_view::npos) break;
    out.append(path_template.substr(from, at - from));
    out += segment;
    // The search goes on behind the placeholder in the template, so inserted text is never scanned
    // again. `/tasks/{task_id}/result` with the id `a/b` becomes `/tasks/a%2Fb/result`.
    from = at + kPlaceholder.size();
  }
  out.append(path_template.substr(from));
  return out;
}

std::string file_display_name(const std::filesystem::path& path, std::string_view fallback) {
  auto name = platform::path_to_utf8(path.filename());
  // A path that ends in a separator has an empty file name, and `.` or `..` would be no useful
  // label.
  if (!name || name->empty() || *name == "." || *name == "..") return std::string(fallback);
  return *name;
}

std::optional<std::string> file_extension(const std::filesystem::path& path) {
  const std::string name = platform::path_text(path.filename());
  const std::size_t dot = name.rfind('.');
  // `a.tar.gz` gives `gz` and `.profile` gives none, while `name.` gives an empty extension rather
  // than none.
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

// The order of the checks decides which error the user sees: a file that is both too large and of
// an unsupported type is reported as too large.
CliStatus check_input_file(const std::filesystem::path& path, std::uint64_t max_upload_mb,
                           std::span<const std::string_view> accepted, const InputCheckTexts& texts) {
  auto metadata = platform::file_metadata(path);
  if (!metadata) {
    return CliError(ErrorCode::FILE_NOT_FOUND, std::string(texts.not_found_message),
                    std::string(texts.not_found_suggestion));
  }
  // file_metadata follows links; a link itself (the name-surrogate case) is looked at too.
  auto own = platform::link_metadata(path);
  const bool is_link = own && own->type == platform::FileType::symlink;
  if (metadata->type == platform::FileType::directory || is_link) {
    return CliError(ErrorCode::FILE_READ_FAILED, "输入路径不是文件",
                    std::string(texts.not_a_file_suggestion));
  }
  // max_upload_mb x 1 MiB without overflow: compare in MiB when the product would not fit.
  const std::uint64_t limit_mb = max_upload_mb;
  // A limit above `UINT64_MAX >> 20` would lose its top bits in the shift; no 64-bit size can
  // exceed such a limit, so nothing is too large then. With 10 the limit is 10,485,760 bytes, and
  // a file of exactly that size passes.
  const bool too_large = limit_mb > (UINT64_MAX >> 20) ? false : metadata->size > (limit_mb << 20);
  if (too_large) {
    return CliError(ErrorCode::FILE_TOO_LARGE, "文件超过 " + std::to_string(max_upload_mb) + "MB 限制",
                    "请压缩文件或联系管理员调整限制");
  }
  auto extension = file_extension(path);
  bool supported = false;
  if (extension && is_valid_utf8(*extension)) {
    const std::string lower = ascii_lowercase(*extension);
    // Only the file's side is lower-cased, so `accepted` must hold lower-case entries without the
    // dot.
    supported = std::find(accepted.begin(), accepted.end(), lower) != accepted.end();
  }
  if (!supported) {
    return CliError(ErrorCode::FILE_UNSUPPORTED_TYPE, "文件类型不支持",
                    std::string(texts.unsupported_suggestion));
  }
  return {};
}

CliResult<std::string> file_sha256_label(const std::filesystem::path& path) {
  auto read_failed = [](const Error& error) {
    return CliError(ErrorCode::FILE_READ_FAILED, "读取文件失败：" + error.message(), "请检查文件权限");
  };
  auto file = platform::File::open(path, platform::OpenOptions::for_read());
  if (!file) return read_failed(file.error());
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // A digest that cannot be set up is reported with the read-failure code too, so callers meet a
  // single code.
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
    return read_failed(Error("SHA-256 is not available"));
  }
  std::string buffer(kHashChunkBytes, '\0');
  for (;;) {
    auto got = file->read(std::span<char>(buffer.data(), buffer.size()));
    if (!got) return read_failed(got.error());
    // Zero bytes mean the end of the file; an empty file gets here on the first turn and yields
    // the digest of no input.
    if (*got == 0) break;
    EVP_DigestUpdate(context.get(), buffer.data(), *got);
  }
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  EVP_DigestFinal_ex(context.get(), digest.data(), &length);
  // The array has room for the largest digest; `length` is 32 for SHA-256, which gives the 64
  // digits.
  return "sha256:" + to_hex_lower(std::string_view(reinterpret_cast<const char*>(digest.data()), length));
}

std::optional<std::string> task_status_text(const Json& reply) {
  if (!reply.is_object()) return std::nullopt;
  auto it = reply.find("status");
  // `state` counts only when `status` is absent: a `status` that is not a string gives none, even
  // beside a usable `state`.
  if (it == reply.end()) it = reply.find("state");
  if (it == reply.end() || !it->is_string()) return std::nullopt;
  return ascii_lowercase(it->get_ref<const std::string&>());
}

std::string first_present_text(const Json& reply, std::initializer_list<std::string_view> keys,
                               std::string_view fallback) {
  if (reply.is_object()) {
    for (std::string_view key : keys) {
      auto it = reply.find(key);
      if (it == reply.end()) continue;
      if (it->is_string()) return it->get<std::string>();
      // A present key ends the search whatever its value: for the keys a and b,
      // `{"a":null,"b":"x"}` gives `null`, not `x`.
      return to_compact_json(*it);
    }
  }
  return std::string(fallback);
}

std::optional<std::string> first_string_member(const Json& reply,
                                               std::initializer_list<std::string_view> keys) {
  if (!reply.is_object()) return std::nullopt;
  for (std::string_view key : keys) {
    auto it = reply.find(key);
    // Unlike in `first_present_text`, a value of another type is passed over: for the keys a and
    // b, `{"a":1,"b":"x"}` gives `x`.
    if (it != reply.end() && it->is_string()) return it->get<std::string>();
  }
  return std::nullopt;
}

}  // namespace corvane::cvcli
