/*
 * Turns a helper status and a connect stage into user text, progress events and tagged error
 * strings, and answers whether an attempt or a sign-in session is still the current one. A status
 * maps to a stage number, which selects one row of a text table that feeds both the progress
 * payload and the stall label. Error markers are prefixes put on a failure to tell the code that
 * settles it what to do with the tunnel, and they are stripped again there. The remaining
 * functions normalise host names and match them against a domain.
 */
#include "ziti/connect_helpers.h"

#include <array>

#include "app/client_events.h"
#include "app/persisted_state.h"
#include "base/redaction.h"
#include "files/logging.h"
#include "helper_client/helper_requests.h"

namespace corvane::client {
namespace {

constexpr std::string_view kTarget = "corvane_vpn_client::ziti";

struct StageTexts {
  std::optional<std::string_view> name;
  std::string_view done;
  std::string_view next;
};

// Indexed by stage number, so the row order must stay in step with connect_stage_from_status. In
// each row the second text tells what has been reached and the third what is being waited for.
constexpr std::array<StageTexts, 7> kStages = {{
    {std::nullopt, "尚未确认隧道进程", "正在确认隧道进程"},
    {"process-running", "正在准备连接", "正在配置网络"},
    {"resolver-installed", "网络配置完成", "正在连接安全网络"},
    {"router-connected", "安全网络已连接", "正在加载可用应用"},
    {"services-discovered", "应用列表已准备", "正在完成连接检查"},
    {"tunnel-dns-healthy", "连接检查完成", "正在完成最后设置"},
    {"system-dns-ready", "连接已就绪", "已完成"},
}};

const StageTexts& stage_texts(ConnectStage stage) {
  // A stage past the end reads the last row, so 9 gives the texts of stage 6 instead of an access
  // out of range.
  return kStages[stage < kStages.size() ? stage : kStages.size() - 1];
}

bool is_blank(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string_view trim_ascii(std::string_view text) {
  while (!text.empty() && is_blank(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && is_blank(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return text;
}

std::string mark(std::string error, std::string_view marker) {
  // The cancellation text stays bare so that equality tests on it keep working, and a second call
  // with the same marker adds nothing.
  if (error == kAttemptCancelledText || error.starts_with(marker)) return error;
  return std::string(marker) + error;
}

}  // namespace

std::optional<std::string_view> milestone_name(ConnectStage stage) {
  return stage_texts(stage).name;
}

std::string_view stage_next_text(ConnectStage stage) {
  return stage_texts(stage).next;
}

std::uint64_t whole_seconds_between(std::chrono::steady_clock::time_point from,
                                    std::chrono::steady_clock::time_point now) {
  // Guards the unsigned cast below, where a negative span would become a huge number. Fractions
  // are cut, so 2.9 s counts as 2.
  if (now <= from) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now - from).count());
}

OrderedJson connect_progress_payload(const ConnectProgress& progress,
                                     std::chrono::steady_clock::time_point now) {
  OrderedJson payload = OrderedJson::object();
  payload["elapsedSecs"] = whole_seconds_between(progress.started_at, now);
  auto name = milestone_name(progress.stage);
  // Stage 0 has no name and goes out as JSON null, so the key is present in each payload.
  payload["milestone"] = name ? OrderedJson(std::string(*name)) : OrderedJson(nullptr);
  payload["stallBudgetSecs"] = kStallBudgetSecs;
  return payload;
}

void emit_connect_progress(shell::App& app, const ConnectProgress& progress,
                           std::chrono::steady_clock::time_point now) {
  // A progress event that can't be sent is logged and dropped, so it doesn't fail the connect
  // attempt.
  if (auto emitted = emit_json_event(app, events::kConnectProgress, connect_progress_payload(progress, now));
      !emitted) {
    log_debug(kTarget, "could not emit connect progress", {text_field("error", emitted.error().message())});
  }
}

// Checks run from the earliest requirement to the latest, and the first one unmet fixes the stage.
// Stages 3 and 4 don't come from a status: once DNS is flushed the result is 5, or 6 when the data
// plane is healthy with at least one success. Healthy with 0 successes still gives 5.
ConnectStage connect_stage_from_status(const HelperStatusView& status) {
  if (!status.running) return 0;
  if (!status.network_enabled || status.resolver_count == 0) return 1;
  if (!status.dns_ready_flushed) return 2;
  if (status.data_plane_healthy == true && status.data_plane_successes > 0) return 6;
  return 5;
}

// Follows the order of connect_stage_from_status, with a busy check added after the running check.
// Even a healthy data plane yields a not-ready text, which suits callers such as get_vpn_state
// that ask after the full readiness test has failed.
std::string helper_status_message(const HelperStatusView& status) {
  if (!status.running) return status.last_error.value_or("Ziti tunnel is not running");
  if (status.lifecycle_busy) return "Ziti helper lifecycle operation is still in progress";
  if (!status.network_enabled) return "Ziti tunnel is running but managed networking is disabled";
  if (status.resolver_count == 0) return "Ziti tunnel is running but no managed DNS resolver is installed";
  if (!status.dns_ready_flushed) return status.last_error.value_or("Windows 正在验证并修复私网 DNS，请稍候");
  if (status.data_plane_healthy == true && status.data_plane_successes > 0)
    return status.last_error.value_or("集团私网链路尚未完全就绪");
  return "正在验证 Ziti 原生连接状态，请稍候";
}

std::string connect_stage_label(const HelperStatusView& status, const ConnectProgress& progress,
                                std::chrono::steady_clock::time_point now) {
  const StageTexts& texts = stage_texts(progress.stage);
  // Stage 0 has reached nothing, so its text isn't wrapped as a completed step. The two times
  // differ: stage 2 entered 12 s ago in an attempt 30 s old reads as stalled for 12s, total 30s.
  std::string done =
      progress.stage == 0 ? std::string(texts.done) : "已完成「" + std::string(texts.done) + "」";
  return helper_status_message(status) + "；" + done + "，" + std::string(texts.next) + " 已停滞 " +
         std::to_string(whole_seconds_between(progress.stage_entered_at, now)) + "s（总计 " +
         std::to_string(whole_seconds_between(progress.started_at, now)) + "s）";
}

std::string connect_timeout_message(const HelperStatusView& status, std::uint64_t seconds) {
  return helper_status_message(status) + " (readiness timeout: " + std::to_string(seconds) + "s)";
}

// With this marker settle_failed_attempt leaves the tunnel running and the saved intent alone,
// ready for another try.
std::string mark_warm_connect_retry(std::string error) {
  return mark(std::move(error), kWarmConnectRetryMarker);
}

// With this marker settle_failed_attempt skips pausing the tunnel, since the attempt failed before
// changing it.
std::string mark_no_tunnel_rollback(std::string error) {
  return mark(std::move(error), kNoTunnelRollbackMarker);
}

StrippedConnectError strip_connect_error_markers(std::string_view error) {
  if (error.starts_with(kWarmConnectRetryMarker))
    return {std::string(error.substr(kWarmConnectRetryMarker.size())), true, false};
  if (error.starts_with(kNoTunnelRollbackMarker))
    return {std::string(error.substr(kNoTunnelRollbackMarker.size())), false, false};
  // An unmarked error asks for rollback, so a failure that nobody classified is treated as one
  // that may have touched the tunnel.
  return {std::string(error), false, true};
}

Status ensure_connect_attempt_current(const AppState& state, std::uint64_t attempt) {
  if (state.connect_attempt_id.load(std::memory_order_acquire) == attempt) return Status{};
  return Error(std::string(kAttemptCancelledText));
}

// The two locks are taken one after the other, not nested, and the token is copied out so that the
// comparison runs without a lock. The answer is a snapshot that can be outdated as soon as it
// returns. A failed lock, a missing token or an empty `token` argument counts as not current.
bool session_still_current(AppState& state, std::uint64_t generation, std::string_view token) {
  {
    auto guard = state.vpn_state.lock();
    if (!guard || (*guard)->status != VpnStatus::Connected) return false;
  }
  std::optional<std::string> held;
  if (!state.access_token_cell) return false;
  {
    auto guard = state.access_token_cell->lock();
    if (!guard || !**guard) return false;
    held = (**guard)->token;
  }
  return !token.empty() && state.auth_generation.load(std::memory_order_acquire) == generation &&
         *held == token;
}

void emit_reenroll_required(shell::App& app, AppState& state) {
  // The state is copied under the lock and sent after its release. If the lock fails, the state
  // event is skipped but the re-enroll event still goes out.
  std::optional<VpnState> copy;
  if (auto guard = state.vpn_state.lock()) {
    (*guard)->status = VpnStatus::Disconnected;
    (*guard)->tunnel_ip.reset();
    (*guard)->connected_since.reset();
    copy = **guard;
  }
  if (copy) (void)emit_vpn_state(app, *copy);
  (void)emit_json_event(app, events::kZitiReenrollRequired, OrderedJson::object());
}

// Blanks go first so that trailing dots become visible: " Example.COM. " turns into "example.com".
std::string normalise_host_name(std::string_view text) {
  text = trim_ascii(text);
  while (!text.empty() && text.back() == '.') text.remove_suffix(1);
  return ascii_lowercase(text);
}

std::optional<std::string> host_from_url(std::string_view text) {
  if (auto scheme = text.find("://"); scheme != std::string_view::npos) text = text.substr(scheme + 3);
  // Cutting the path before looking for '@' keeps an '@' in a path or query from being taken as
  // the end of the user part.
  text = text.substr(0, text.find_first_of("/?#"));
  text = trim_ascii(text);
  if (text.empty()) return std::nullopt;
  if (auto at = text.rfind('@'); at != std::string_view::npos) text = text.substr(at + 1);
  text = text.substr(0, text.find(':'));
  if (text.empty()) return std::nullopt;
  text = trim_ascii(text);
  while (!text.empty() && (text.front() == '[' || text.front() == ']')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == '[' || text.back() == ']')) text.remove_suffix(1);
  if (text.empty()) return std::nullopt;
  return ascii_lowercase(text);
}

bool host_matches_domain(std::string_view host, std::string_view domain) {
  const std::string h = normalise_host_name(host);
  const std::string d = normalise_host_name(domain);
  if (h.empty() || d.empty()) return false;
  // The character before the suffix must be a dot. With domain "example.com", "a.example.com" has
  // '.' at index 13-11-1=1 and matches, while "notexample.com" has 't' at index 2 and doesn't.
  if (h != d && !(h.size() > d.size() && h.ends_with(d) && h[h.size() - d.size() - 1] == '.')) return false;
  for (unsigned char c : h) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

}  // namespace corvane::client
