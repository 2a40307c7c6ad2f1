// Evidence of a desktop session that did not end cleanly. At start the client writes the marker
// "desktop-session.active" into its data folder and removes it again at an orderly shutdown; a
// marker found at the next start means the previous run ended without releasing its state (a
// crash, a kill, a power loss), and its text is preserved in "last-unclean-session.log" before
// the new marker replaces it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/rfc3339.h"
#include "files/file_store.h"

namespace corvane::client {

inline constexpr std::string_view kSessionMarkerFileName = "desktop-session.active";
inline constexpr std::string_view kUncleanSessionFileName = "last-unclean-session.log";
inline constexpr std::string_view kSessionComponent = "desktop";
// The previous marker's text is kept to this many characters.
inline constexpr std::size_t kPreviousMarkerCharLimit = 2000;

// "component=desktop pid={pid} started_at={time} nonce={nonce} version={version}", no line end.
std::string desktop_session_marker_text(std::uint32_t pid, UtcInstant started, std::string_view nonce,
                                        std::string_view version);

// Three lines, each ended by CR LF: "detected_at={time}", "marker_flags={none|truncated|
// invalid-utf8|truncated,invalid-utf8}", "previous={text trimmed, first 2000 characters}".
std::string unclean_exit_evidence_text(UtcInstant detected, const TextPrefix& previous);

// Held as shared state while the client runs; at orderly shutdown it removes the marker, but
// only when the file still holds exactly the text this run wrote (a marker of another run is
// left alone). Every error on that path is ignored.
class DesktopSessionGuard {
 public:
  DesktopSessionGuard(std::filesystem::path path, std::string text)
      : path_(std::move(path)), text_(std::move(text)) {}
  ~DesktopSessionGuard();
  DesktopSessionGuard(const DesktopSessionGuard&) = delete;
  DesktopSessionGuard& operator=(const DesktopSessionGuard&) = delete;

  const std::filesystem::path& path() const { return path_; }
  const std::string& text() const { return text_; }

 private:
  std::filesystem::path path_;
  std::string text_;
};

struct SessionEvidenceOutcome {
  // The guard of the new marker; null when the marker could not be written.
  std::shared_ptr<DesktopSessionGuard> guard;
  // A previous marker was found and its evidence written.
  bool previous_found = false;
};

// In `folder` (created with its parents): preserves a previous marker as evidence, then writes
// this run's marker. Logs "desktop session evidence unavailable; continuing startup" (WARN,
// field error) when a step fails and "previous desktop session did not exit cleanly; preserved
// startup evidence" (WARN) after preserving one.
SessionEvidenceOutcome record_desktop_session(const std::filesystem::path& folder, std::string_view version);

}  // namespace corvane::client
