#include "app/session_evidence.h"

#include "base/random.h"
#include "base/utf8.h"
#include "files/logging.h"
#include "platform/file_system.h"
#include "platform/process.h"

namespace corvane::client {
namespace {

constexpr std::string_view kTarget = "corvane_vpn_client::setup";
constexpr std::string_view kEvidenceUnavailable = "desktop session evidence unavailable; continuing startup";

std::string time_text(UtcInstant instant) {
  return format_rfc3339(instant, Rfc3339Fraction::kAuto, Rfc3339Zone::kPlusZero);
}

std::string_view marker_flags(const TextPrefix& prefix) {
  if (prefix.truncated && prefix.invalid_utf8) return "truncated,invalid-utf8";
  if (prefix.truncated) return "truncated";
  if (prefix.invalid_utf8) return "invalid-utf8";
  return "none";
}

// The first `limit` characters (code points) of valid UTF-8 text.
std::string_view first_characters(std::string_view text, std::size_t limit) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if ((byte & 0xC0) != 0x80) {
      if (count == limit) return text.substr(0, i);
      ++count;
    }
  }
  return text;
}

void warn_unavailable(std::string_view error) {
  log_warn(kTarget, kEvidenceUnavailable, {text_field("error", error)});
}

}  // namespace

std::string desktop_session_marker_text(std::uint32_t pid, UtcInstant started, std::string_view nonce,
                                        std::string_view version) {
  return "component=" + std::string(kSessionComponent) + " pid=" + std::to_string(pid) +
         " started_at=" + time_text(started) + " nonce=" + std::string(nonce) +
         " version=" + std::string(version);
}

std::string unclean_exit_evidence_text(UtcInstant detected, const TextPrefix& previous) {
  std::string_view kept = first_characters(trim_unicode_whitespace(previous.text), kPreviousMarkerCharLimit);
  return "detected_at=" + time_text(detected) + "\r\nmarker_flags=" + std::string(marker_flags(previous)) +
         "\r\nprevious=" + std::string(kept) + "\r\n";
}

DesktopSessionGuard::~DesktopSessionGuard() {
  auto current = read_text_prefix_sanitized(path_);
  if (!current || !*current) return;
  const TextPrefix& prefix = **current;
  if (prefix.truncated || prefix.text != text_) return;
  (void)remove_file_with_retry(path_);
}

SessionEvidenceOutcome record_desktop_session(const std::filesystem::path& folder, std::string_view version) {
  SessionEvidenceOutcome outcome;
  if (Status created = platform::create_dir_all(folder); !created) {
    warn_unavailable(created.error().message());
    return outcome;
  }
  const auto marker_path = folder / std::string(kSessionMarkerFileName);
  auto previous = read_text_prefix_sanitized(marker_path);
  if (!previous) {
    warn_unavailable(previous.error().message());
    return outcome;
  }
  if (*previous) {
    std::string evidence = unclean_exit_evidence_text(UtcInstant::now(), **previous);
    if (Status written = write_file_atomically(folder / std::string(kUncleanSessionFileName), evidence);
        !written) {
      warn_unavailable(written.error().message());
      return outcome;
    }
  }
  std::string marker = desktop_session_marker_text(static_cast<std::uint32_t>(platform::current_process_id()),
                                                   UtcInstant::now(), new_uuid_v4(), version);
  if (Status written = write_file_atomically(marker_path, marker); !written) {
    warn_unavailable(written.error().message());
    return outcome;
  }
  if (*previous) {
    outcome.previous_found = true;
    log_warn(kTarget, "previous desktop session did not exit cleanly; preserved startup evidence");
  }
  outcome.guard = std::make_shared<DesktopSessionGuard>(marker_path, std::move(marker));
  return outcome;
}

}  // namespace corvane::client
