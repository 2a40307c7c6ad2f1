/*
 * Turns command-line arguments into two pending flags, one for a store launch and one for harness
 * setup, each of which stays set until it is taken. Arguments recorded through
 * record_command_line_deep_links only set the flags. Arguments from a second instance also emit an
 * event for each link found, and then the main window is asked to restore whether or not a link
 * was present.
 */
#include "app/deep_links.h"

#include <atomic>

#include "app/client_events.h"
#include "app/window_restore.h"
#include "base/utf8.h"

namespace corvane::client {
namespace {

std::atomic<bool> pending_store_launch{false};
std::atomic<bool> pending_harness_setup{false};

// Drops every slash at the end, so "a//" becomes "a". A link constant that itself ended in a slash
// could never match.
std::string_view without_trailing_slashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return text;
}

bool has_link(const std::vector<std::string>& args, std::string_view link, bool trim_blanks) {
  for (const auto& arg : args) {
    std::string_view text = arg;
    if (trim_blanks) text = trim_unicode_whitespace(text);
    if (without_trailing_slashes(text) == link) return true;
  }
  return false;
}

}  // namespace

void set_pending_store_launch() {
  pending_store_launch.store(true, std::memory_order_release);
}
void set_pending_harness_setup() {
  pending_harness_setup.store(true, std::memory_order_release);
}
bool take_pending_store_launch() {
  // Reading and clearing are one atomic step, so two callers cannot both receive true for the same
  // request.
  return pending_store_launch.exchange(false, std::memory_order_acq_rel);
}
bool take_pending_harness_setup() {
  return pending_harness_setup.exchange(false, std::memory_order_acq_rel);
}

void record_command_line_deep_links(const std::vector<std::string>& args) {
  if (has_link(args, kStoreDeepLink, false)) set_pending_store_launch();
  if (has_link(args, kHarnessDeepLink, false)) set_pending_harness_setup();
}

void handle_second_instance_args(shell::App& app, const std::vector<std::string>& args,
                                 std::string_view /*working_directory*/) {
  if (has_link(args, kStoreDeepLink, true)) {
    // Set before the event goes out, so a listener that reacts at once finds the flag. The flag
    // also remains if emitting fails, since that result is ignored.
    set_pending_store_launch();
    (void)emit_json_event(app, events::kStoreLaunchRequested, nullptr);
  }
  if (has_link(args, kHarnessDeepLink, true)) {
    set_pending_harness_setup();
    (void)emit_json_event(app, events::kHarnessSetupRequested, nullptr);
  }
  request_main_window_restore(app);
}

}  // namespace corvane::client
