// The supervisor's state record: which tunnel program process is tracked, with which
// parameters it was started, what the observers learnt about it and which name-resolution rules
// are installed for it. Lives behind ZitiSupervisor's state lock.
//
// Generations: a task captures a generation when it is started and acts only while it is still
// current. The next generation after x is x + 1, except that the maximum is followed by 1.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <optional>
#include <set>
#include <string>

#include <boost/asio/thread_pool.hpp>

#include "base/saturating.h"
#include "helper_contracts/helper_records.h"
#include "platform/process.h"

namespace corvane::helper {

using Generation = std::uint64_t;
using UnixSeconds = std::uint64_t;  // 0 means never
using FileTime = std::chrono::system_clock::time_point;
using Sha256Digest = std::array<std::uint8_t, 32>;

inline constexpr std::size_t kStdoutTailLines = 40;

// x + 1, the maximum followed by 1.
Generation next_generation(Generation value);

struct SupervisorState {
  // The tracked tunnel process with the readable ends of its output until the readers take them.
  std::optional<platform::ChildProcess> child;
  std::optional<std::uint32_t> pid;
  std::optional<std::string> started_at;
  std::optional<std::string> identity_path;
  // The private copy of the identity the tracked process was given (tunnel_identity_copy.h).
  std::optional<std::filesystem::path> identity_copy;
  std::optional<FileTime> identity_modified;
  std::optional<Sha256Digest> identity_sha256;
  std::optional<std::string> last_error;
  std::deque<std::string> stdout_tail;  // at most kStdoutTailLines, oldest first
  std::optional<TunnelStartRequest> start_request;
  std::uint32_t restarts = 0;
  Generation lifecycle_generation = 0;
  // The tracked process's watchdog and output readers carry the lifecycle generation of their
  // launch (`observer_generation`); they are current while `observed_lifecycle` is the current
  // lifecycle generation. A pause leaves them behind; a start that resumes the paused process
  // moves `observed_lifecycle` up, so they serve it again as after a fresh start.
  Generation observer_generation = 0;
  Generation observed_lifecycle = 0;
  bool desired_running = false;
  bool process_cleanup_confirmed = true;
  bool router_connected = false;
  std::set<std::string> intercepted_services;
  std::set<std::string> intercepted_hostnames;
  ResolverMap resolvers;
  bool network_enabled = false;
  bool dns_ready_flushed = false;
  Generation dns_verification_generation = 0;
  bool dns_verification_in_flight = false;
  bool dns_verification_completed = false;
  UnixSeconds last_dns_verification = 0;
  std::optional<bool> dns_healthy;
  UnixSeconds last_dns_health_sample = 0;
  Generation dns_health_probe_generation = 0;
  bool dns_health_probe_in_flight = false;
  std::optional<bool> data_plane_healthy;
  std::uint64_t data_plane_successes = 0;
  UnixSeconds last_native_sample = 0;
  Generation native_sample_generation = 0;
  bool native_sample_in_flight = false;
  std::optional<UnixSeconds> failing_since;
  std::optional<UnixSeconds> healthy_since;
  std::optional<UnixSeconds> last_health_sample;
  bool healthy_once = false;

  // Appends one output line, dropping the oldest beyond kStdoutTailLines.
  void append_tail_line(std::string line);
  // Before (re)installing name resolution: advances the verification and native-sample
  // generations, clears the in-flight marks, `network_enabled`, `dns_ready_flushed` and the
  // native-sample evidence, and moves the recorded resolvers out (returned).
  ResolverMap reset_probe_state_for_start();
  // A pending DNS health probe is superseded and the DNS health evidence cleared.
  void discard_dns_health();
  // Readiness evidence gathered so far no longer counts: verification and data-plane results
  // are cleared and pending samples and a running DNS verification superseded (also the DNS
  // health).
  void discard_readiness();
};

// Hands a child process object to the blocking pool to be released there: releasing a child
// that still runs ends it and waits for it, which must not hold up the runtime.
void release_child_off_runtime(boost::asio::thread_pool& blocking,
                               std::optional<platform::ChildProcess> child);

// Whether per-process observers launched with `observer_generation` serve the current lifecycle.
bool observers_current(const SupervisorState& state, Generation observer_generation);

// What the start's preflight job found out about the files and the tracked process.
struct StartPreflight {
  // The identity file's content, read once without following links (tunnel_identity_copy.h):
  // what a launch hands the tunnel, and what its digest is taken of. Without it, `identity_error`
  // says why it could not be read.
  std::optional<std::string> identity;
  std::optional<Error> identity_error;
  std::optional<FileTime> identity_modified;
  std::optional<Sha256Digest> identity_sha256;
  bool tracked_process_running = false;
  bool zet_bin_is_file = false;
};

// The status fields copied from the state (`running`, `lifecycle_busy` and `fully_ready` are
// the caller's).
SupervisorStatus status_fields(const SupervisorState& state);

}  // namespace corvane::helper
