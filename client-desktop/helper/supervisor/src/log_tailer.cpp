/*
 * Follows the tunneler's log file and hands its lines to the supervisor as tunnel output. A
 * detached coroutine first looks for a log, then cycles: check that its observer is still current,
 * read, rescan for a rotated file, pause, wait for a folder change. Catch-up passes re-read the
 * file's tail, filtering by timestamp and dropping repeats; after that, incremental reads continue
 * from a saved position. Blocking file work runs on a thread pool under one shared gate, while the
 * mutable tailing state belongs to the coroutine alone and needs no lock.
 */
#include "supervisor/log_tailer.h"

#include <algorithm>
#include <set>
#include <tuple>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/rfc3339.h"
#include "base/saturating.h"
#include "base/scope_exit.h"
#include "base/utf8.h"
#include "files/logging.h"
#include "platform/file_read_at.h"
#include "platform/folder_watch.h"
#include "supervisor/async_pause.h"
#include "supervisor/readiness.h"
#include "supervisor/tunnel_output.h"

namespace corvane::helper {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using SystemClock = std::chrono::system_clock;

namespace {

constexpr std::string_view kLogTarget = "corvane_vpn_helper::ziti_supervisor";
constexpr std::string_view kLogPrefix = "ziti-tunneler.log";
constexpr std::uint64_t kCatchUpReadBytes = 4194304;
constexpr std::uint64_t kCatchUpAcceptedBytes = 8388608;
constexpr std::size_t kCatchUpLines = 8192;
constexpr std::uint64_t kIncrementalReadBytes = 1048576;
constexpr std::size_t kPendingLimit = 65536;

// One gate for the whole process: the scans and reads of all tailers share it, so these file jobs
// run one at a time.
AsyncMutex& log_scan_gate() {
  static AsyncMutex gate;
  return gate;
}

// Runs `job` on the pool under the log gate (taken without waiting), at most `limit`; nothing
// when the gate is busy, the job is late or it failed.
template <typename F>
asio::awaitable<std::optional<std::invoke_result_t<F&>>> gated(asio::thread_pool& pool,
                                                               std::chrono::milliseconds limit, F job) {
  auto guard = log_scan_gate().try_lock();
  if (!guard) co_return std::nullopt;
  // The job holds the gate too. After a timeout this coroutine returns, but the pool thread may
  // still be inside a file call; the gate then stays taken until that job ends, so slow reads
  // cannot pile up on the pool.
  auto permit = std::make_shared<AsyncMutex::Guard>(std::move(*guard));
  auto work = [permit, job = std::move(job)]() mutable {
    auto result = job();
    permit->unlock();
    return result;
  };
  auto outcome = co_await run_blocking(pool, std::move(work), limit);
  if (!outcome.done()) co_return std::nullopt;
  co_return std::move(*outcome.value);
}

struct ReadChunk {
  std::string bytes;
  std::uint64_t start = 0;
};

// Up to `length` bytes from `start` (fewer when the file ends first).
Result<std::string> read_range(platform::File& file, std::uint64_t start, std::uint64_t length) {
  std::string bytes(length, '\0');
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    CORVANE_TRY(auto n, platform::read_at(file, start + filled,
                                          std::span<char>(bytes.data() + filled, bytes.size() - filled)));
    if (n == 0) break;
    filled += n;
  }
  bytes.resize(filled);
  return bytes;
}

// The last `kCatchUpReadBytes` of the file.
Result<ReadChunk> read_tail(const fs::path& path) {
  CORVANE_TRY(auto file, platform::File::open(path, platform::OpenOptions{.read = true}));
  CORVANE_TRY(auto metadata, file.metadata());
  ReadChunk chunk;
  // A 5 MiB file (5242880 bytes) is read from 1048576, most likely the middle of a line. Such a
  // fragment normally lacks the leading bracketed timestamp and is dropped by
  // catch_up_line_usable.
  chunk.start = metadata.size > kCatchUpReadBytes ? metadata.size - kCatchUpReadBytes : 0;
  CORVANE_TRY(chunk.bytes, read_range(file, chunk.start, metadata.size - chunk.start));
  return chunk;
}

// From `position` (0 when the file is now shorter), at most kIncrementalReadBytes.
Result<ReadChunk> read_from(const fs::path& path, std::uint64_t position) {
  CORVANE_TRY(auto file, platform::File::open(path, platform::OpenOptions{.read = true}));
  CORVANE_TRY(auto metadata, file.metadata());
  ReadChunk chunk;
  // A size below `position` means the file was truncated. The caller notices the restart because
  // `start` then differs from the position it asked for.
  chunk.start = metadata.size < position ? 0 : position;
  if (chunk.start >= metadata.size) return chunk;
  CORVANE_TRY(chunk.bytes,
              read_range(file, chunk.start, std::min(metadata.size - chunk.start, kIncrementalReadBytes)));
  return chunk;
}

// State of one tailer. The observer, folder and threshold are set once at spawn; the fields from
// `log_path` on describe the file being followed and are reset by follow(), except the deadline.
struct Tailer {
  std::shared_ptr<ZitiSupervisor> supervisor;
  ObserverIdentity observer;
  fs::path folder;
  std::optional<platform::FolderWatch> watch;
  SystemClock::time_point threshold;

  fs::path log_path;
  // Set when the first file is found and not renewed on a rotation. A file switched to after this
  // moment therefore skips catch-up and is read incrementally from byte 0.
  Clock::time_point catch_up_deadline;
  // Full text of the lines handed on during catch-up. Successive passes read overlapping tails and
  // would otherwise repeat them.
  std::set<std::string> seen;
  std::uint64_t accepted = 0;
  // Offset of the next incremental read. The bytes in `pending` lie just before it and have
  // already been read.
  std::uint64_t position = 0;
  std::string pending;
  bool discarding = false;
  bool caught_up = false;
  bool non_utf8_reported = false;

  const WatchTimings& timings() const { return supervisor->dependencies().watch; }
  asio::thread_pool& pool() const { return *supervisor->dependencies().runtime.blocking; }

  void follow(fs::path path) {
    log_path = std::move(path);
    position = 0;
    caught_up = false;
    non_utf8_reported = false;
    pending.clear();
    discarding = false;
    seen.clear();
    accepted = 0;
  }

  // Call with the state lock held, since it reads supervisor state. The limits are tested between
  // passes, so a single pass may go beyond them.
  bool catch_up_done(const SupervisorState& state) const {
    return accepted >= kCatchUpAcceptedBytes || seen.size() >= kCatchUpLines ||
           Clock::now() >= catch_up_deadline || observably_ready(state);
  }

  asio::awaitable<void> hand_on(std::string line) {
    log_debug("zet", "logfile: " + line);
    co_await record_tunnel_output_line(supervisor, observer, std::move(line));
  }

  // Reads the whole tail again on each call instead of continuing from `position`. When the gate
  // is busy or the read fails, nothing changes and the next cycle tries again.
  asio::awaitable<void> catch_up_step() {
    // Named before the await: GCC 12 mishandles temporaries in co_await expressions.
    auto job = [path = log_path] { return read_tail(path); };
    auto chunk = co_await gated(pool(), timings().log_file_operation_limit, std::move(job));
    if (!chunk) co_return;
    if (!*chunk) {
      log_warn(kLogTarget, "zet log catch-up read error: " + chunk->error().message(),
               {text_field("log_path", log_path.string())});
      co_return;
    }
    const ReadChunk& read = **chunk;
    if (!non_utf8_reported && !is_valid_utf8(read.bytes)) {
      log_warn(kLogTarget, "zet log contains non-UTF-8 bytes; continuing with loss-tolerant decoding",
               {text_field("log_path", log_path.string())});
      non_utf8_reported = true;
    }
    for (std::string& line : split_log_lines(read.bytes)) {
      if (!catch_up_line_usable(line, threshold)) continue;
      if (!seen.insert(line).second) continue;
      accepted = saturating_add(accepted, line.size());
      co_await hand_on(std::move(line));
    }
    // Resume after the last newline, so that a line still being written is read whole by the first
    // incremental step. With a start of 1000 and the last newline at index 49, the position
    // becomes 1050; without a newline it is the chunk's start.
    const auto feed = read.bytes.rfind('\n');
    position = read.start + (feed == std::string::npos ? 0 : feed + 1);
    auto guard = co_await supervisor->state_lock().lock();
    if (catch_up_done(supervisor->state())) {
      caught_up = true;
      seen.clear();
      accepted = 0;
    }
  }

  asio::awaitable<void> incremental_step() {
    // The job gets copies, not access to this tailer: one that outlives its time limit may keep
    // running while the coroutine goes on changing these fields.
    auto job = [path = log_path, at = position] { return read_from(path, at); };
    auto chunk = co_await gated(pool(), timings().log_file_operation_limit, std::move(job));
    if (!chunk) co_return;
    if (!*chunk) {
      log_warn(kLogTarget, "zet log tailer read error: " + chunk->error().message(),
               {text_field("log_path", log_path.string())});
      co_return;
    }
    const ReadChunk& read = **chunk;
    std::string_view bytes = read.bytes;
    bool record_ended = false;
    // After a truncation the saved fragment belongs to content that is gone; joining it to the new
    // beginning would produce a line that was never written.
    if (read.start != position) {
      pending.clear();
      discarding = false;
    } else if (discarding) {
      const auto feed = bytes.find('\n');
      if (feed == std::string_view::npos) {
        position = saturating_add(read.start, read.bytes.size());
        co_return;
      }
      bytes.remove_prefix(feed + 1);
      discarding = false;
      record_ended = true;
    }
    // Text up to the last newline goes out now and the rest waits. If "ab" is pending and "c", a
    // newline and "de" are read, "abc" goes out, "de" waits, and the position moves on by all 4
    // bytes.
    pending.append(bytes);
    const auto last = pending.rfind('\n');
    std::string complete;
    if (last != std::string::npos) {
      complete = pending.substr(0, last + 1);
      pending.erase(0, last + 1);
    }
    bool dropped = false;
    // Tested after the complete lines are taken out, so only the unfinished remainder counts. A
    // remainder of 70000 bytes is dropped, and later chunks are skipped up to the next newline.
    if (pending.size() > kPendingLimit) {
      pending.clear();
      discarding = true;
      dropped = true;
    }
    if (dropped || record_ended) {
      log_warn(kLogTarget, "zet log tailer discarded an oversized unterminated record",
               {display_field("limit", kPendingLimit)});
    }
    for (std::string& line : split_log_lines(complete)) co_await hand_on(std::move(line));
    position = saturating_add(read.start, read.bytes.size());
  }

  asio::awaitable<void> run() {
    const auto discovery_deadline = Clock::now() + timings().log_discovery_timeout;
    for (;;) {
      // An empty result can mean that no file exists, but also a busy gate or a late scan, so it
      // is retried until the deadline.
      auto found = co_await scan_tunneler_logs_bounded(pool(), folder, timings().log_file_operation_limit);
      if (found) {
        follow(std::move(*found));
        catch_up_deadline = Clock::now() + timings().log_catch_up_limit;
        break;
      }
      if (Clock::now() >= discovery_deadline) {
        log_warn(
            kLogTarget, "zet log file never appeared; readiness parsing will be rebuilt by the next start",
            {text_field("log_dir", folder.string()),
             display_field(
                 "timeout_secs",
                 std::chrono::duration_cast<std::chrono::seconds>(timings().log_discovery_timeout).count())});
        co_return;
      }
      if (!co_await subscriber_still_current(*supervisor, observer)) co_return;
      co_await async_pause(timings().log_discovery_retry);
    }
    for (;;) {
      {
        // The block releases the lock before the steps below, because catch_up_step takes the same
        // lock and file reads should not hold up other users of the state.
        auto guard = co_await supervisor->state_lock().lock();
        const SupervisorState& state = supervisor->state();
        if (!observer_is_current(state, observer)) co_return;
        // Needed besides the test in catch_up_step, which is not reached when a read fails: the
        // deadline must end catch-up even then. `position` is still where the last good pass left
        // it, or 0.
        if (!caught_up && catch_up_done(state)) {
          caught_up = true;
          seen.clear();
          accepted = 0;
          log_debug("zet", "zet log catch-up complete; switching to incremental reads",
                    {display_field("data_plane_ready", observably_ready(state))});
        }
      }
      if (caught_up) {
        co_await incremental_step();
      } else {
        co_await catch_up_step();
      }
      auto now_found =
          co_await scan_tunneler_logs_bounded(pool(), folder, timings().log_file_operation_limit);
      bool switched = false;
      // An empty scan keeps the current file, since it may only mean that the gate was busy.
      if (now_found && *now_found != log_path) {
        log_info("zet", "zet log rotated; switching tailer",
                 {text_field("old", log_path.string()), text_field("new", now_found->string())});
        follow(std::move(*now_found));
        switched = true;
      }
      co_await async_pause(timings().log_cycle_pause);
      // A file just switched to is read at once.
      if (!switched) co_await wait_for_log_change();
    }
  }

  // Until something changes in the log folder (a write, a rotation, a truncation), at most
  // `log_idle_recheck`: an idle tunnel costs no reads. Without a watch, the cycle pause alone.
  asio::awaitable<void> wait_for_log_change() {
    if (!watch) {
      auto opened = platform::FolderWatch::open(co_await asio::this_coro::executor, folder);
      if (!opened) co_return;
      watch.emplace(std::move(*opened));
      co_return;  // changes from before the watch are read by the next cycle
    }
    auto raced = co_await (watch->wait_changed() || async_pause(timings().log_idle_recheck));
    if (raced.index() == 0 && !std::get<0>(raced)) watch.reset();  // a broken watch is opened again
  }
};

asio::awaitable<void> tail_tunneler_log(std::shared_ptr<Tailer> tailer) {
  CountGuard counted(tailer->supervisor->log_tailer_count);
  co_await tailer->run();
}

}  // namespace

std::optional<TunnelerLogCandidate> match_tunneler_log_entry(const platform::DirectoryEntry& entry,
                                                             SystemClock::time_point modified) {
  if (entry.type != platform::FileType::regular || !entry.name.starts_with(kLogPrefix) ||
      !is_valid_utf8(entry.name))
    return std::nullopt;
  return TunnelerLogCandidate{entry.name, modified, entry.name != kLogPrefix};
}

std::optional<fs::path> find_tunneler_log(const fs::path& folder) {
  auto entries = platform::list_directory(folder);
  if (!entries) return std::nullopt;
  std::optional<TunnelerLogCandidate> best;
  for (const auto& entry : *entries) {
    if (!entry.name.starts_with(kLogPrefix)) continue;
    auto metadata = platform::link_metadata(folder / entry.name);
    auto candidate =
        match_tunneler_log_entry(entry, metadata ? metadata->modified : SystemClock::time_point{});
    if (!candidate) continue;
    // Suffix first, then name, then time: "ziti-tunneler.log.2" beats "ziti-tunneler.log.1", and
    // both beat the plain "ziti-tunneler.log" however recently that was written.
    const auto key = [](const TunnelerLogCandidate& c) { return std::tie(c.has_suffix, c.name, c.modified); };
    if (!best || key(*candidate) > key(*best)) best = std::move(candidate);
  }
  if (!best) return std::nullopt;
  return folder / best->name;
}

asio::awaitable<std::optional<fs::path>> scan_tunneler_logs_bounded(asio::thread_pool& pool, fs::path folder,
                                                                    std::chrono::milliseconds limit) {
  auto job = [folder] { return find_tunneler_log(folder); };
  auto found = co_await gated(pool, limit, std::move(job));
  // The outer optional is empty when the job gave no answer in time, the inner one when no log
  // matched. Callers see both as an empty result.
  if (!found) co_return std::nullopt;
  co_return std::move(*found);
}

// Expects a line such as "[timestamp] text". Lines without a readable stamp are refused, because
// catch-up could not tell whether they belong to an earlier run. A stamp equal to the threshold
// passes.
bool catch_up_line_usable(std::string_view line, SystemClock::time_point threshold) {
  if (!line.starts_with('[')) return false;
  const auto close = line.find(']');
  if (close == std::string_view::npos) return false;
  std::string stamp(line.substr(1, close - 1));
  // The Unicode minus sign may stand for the offset's "-".
  if (auto minus = stamp.find("\xE2\x88\x92"); minus != std::string::npos) stamp.replace(minus, 3, "-");
  // Only "Z", "z" or a numeric offset may end it.
  if (stamp.empty() ||
      !(std::isdigit(static_cast<unsigned char>(stamp.back())) || stamp.back() == 'Z' || stamp.back() == 'z'))
    return false;
  Result<UtcInstant> instant = parse_rfc3339(stamp);
  return instant && *instant >= UtcInstant::from(threshold);
}

void spawn_tunneler_log_tailer(std::shared_ptr<ZitiSupervisor> supervisor, const std::string& zet_bin,
                               ObserverIdentity observer) {
  // A bare program name gives no folder to derive the log folder from, so no tailer starts.
  // "bin/zet" leads to "bin/logs/service".
  const fs::path program(zet_bin);
  if (!program.has_parent_path()) return;
  auto tailer = std::make_shared<Tailer>();
  tailer->folder = program.parent_path() / "logs" / "service";
  // The slack moves the threshold back, so that lines written shortly before this call still count
  // in catch-up.
  tailer->threshold = SystemClock::now() - supervisor->dependencies().watch.log_start_slack;
  tailer->observer = observer;
  tailer->supervisor = supervisor;
  // Raised before the coroutine is scheduled, so the count already includes a tailer that has not
  // begun to run.
  supervisor->log_tailer_count.fetch_add(1);
  auto executor = supervisor->dependencies().runtime.io;
  asio::co_spawn(executor, tail_tunneler_log(std::move(tailer)), asio::detached);
}

}  // namespace corvane::helper
