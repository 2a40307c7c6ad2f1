/*
 * Holds a constant table of commands, where each row gives a name, how the command runs, which
 * state it uses and which arguments it takes. Argument lists are defined first, and rows that take
 * the same arguments share one list. Callers either walk the whole table through a span or look up
 * a single row by its exact name. The table is constexpr with static storage, so it needs no
 * set-up call and no lock, and the views and pointers handed out stay valid until the program
 * ends.
 */
#include "app/command_table.h"

#include <array>

namespace corvane::client {
namespace {

using K = ArgKind;
using R = CommandRuns;
using S = CommandState;

// Shared by the lists below so that the name and kind of this argument are the same wherever it
// appears. It closes each list that uses it except kSetLlmAccessToken, where modelSession follows
// it.
constexpr ArgSpec kGeneration{"expectedAuthGeneration", K::unsigned64};

// The type is written out because an empty list has no element from which the compiler could
// deduce it.
constexpr std::array<ArgSpec, 0> kNone{};
constexpr std::array kGenerationOnly{kGeneration};
// Element type and length are deduced here, which works only while each entry is an ArgSpec. This
// one becomes an array of two.
constexpr std::array kConnect{ArgSpec{"preserveIntentOnFailure", K::optional_boolean}, kGeneration};
constexpr std::array kDiagnose{ArgSpec{"failure", K::optional_text}};
constexpr std::array kExport{ArgSpec{"requestId", K::text}, ArgSpec{"failure", K::optional_text}};
constexpr std::array kEnroll{ArgSpec{"deviceName", K::text}, kGeneration};
constexpr std::array kEnsureCvBuddy{ArgSpec{"accessToken", K::optional_text}};
// Takes one port, while kCallbackStart takes a list of them, so the two kinds are not
// interchangeable.
constexpr std::array kCallbackCancel{ArgSpec{"port", K::port}, ArgSpec{"lease", K::text}};
constexpr std::array kCallbackStart{ArgSpec{"ports", K::port_list},
                                    ArgSpec{"expectedFrontendGeneration", K::text}};
constexpr std::array kPrimaryLogin{ArgSpec{"request", K::record}, kGeneration};
constexpr std::array kClientFailure{ArgSpec{"category", K::text}, ArgSpec{"detail", K::text}};
constexpr std::array kSetAccessToken{ArgSpec{"token", K::text}, ArgSpec{"expiresAt", K::signed64},
                                     kGeneration};
constexpr std::array kSetLlmAccessToken{ArgSpec{"token", K::text}, ArgSpec{"expiresAt", K::signed64},
                                        kGeneration, ArgSpec{"modelSession", K::optional_record}};
constexpr std::array kCallbackAck{ArgSpec{"deliveryId", K::text}, ArgSpec{"accepted", K::boolean}};
constexpr std::array kManagedAppUrl{ArgSpec{"url", K::text}};
// Kept apart from kRollback because backupPaths is a record, whereas the other rollback commands
// take a single text path.
constexpr std::array kRollbackDsh{ArgSpec{"backupPaths", K::record}, kGeneration};
constexpr std::array kRollback{ArgSpec{"backupPath", K::text}, kGeneration};
constexpr std::array kSaveSettings{ArgSpec{"settings", K::record}};
constexpr std::array kEnvironment{ArgSpec{"environment", K::text}};
// Only requestId and the generation have kinds that are not optional. A call may therefore carry a
// token with its expiry, an error code, or neither, and the table does not tie these fields to
// each other.
constexpr std::array kCompleteTokenRequest{ArgSpec{"requestId", K::text}, ArgSpec{"token", K::optional_text},
                                           ArgSpec{"expiresAt", K::optional_signed64},
                                           ArgSpec{"errorCode", K::optional_text}, kGeneration};

// The array length is fixed by kCommandCount. One row too many does not compile, but one too few
// would leave a default row at the end, so change the count together with the rows. Rows are
// grouped by how they run and are not sorted by name throughout, so a binary search would miss
// entries. The run mode and the state are chosen separately: dev_login is a task without state,
// while oauth_callback_ack runs inline on the OAuth registry.
constexpr std::array<CommandSpec, kCommandCount> kCommands{{
    // Network and helper commands.
    {"clean_reinstall_helper", R::task, S::app_state, kNone},
    {"connect_vpn", R::task, S::app_state, kConnect},
    {"diagnose_connection_failure", R::task, S::app_state, kDiagnose},
    {"disconnect_vpn", R::task, S::app_state, kGenerationOnly},
    {"export_connection_diagnostics", R::task, S::app_state, kExport},
    {"get_vpn_state", R::task, S::app_state, kNone},
    {"get_vpn_stats", R::task, S::app_state, kNone},
    {"install_privileged_helper", R::task, S::app_state, kNone},
    {"is_helper_installed", R::task, S::app_state, kNone},
    {"is_helper_outdated_cmd", R::task, S::app_state, kNone},
    {"logout", R::task, S::app_state, kNone},
    {"notify_ziti_network_change", R::task, S::app_state, kNone},
    {"reset_privileged_helper", R::task, S::app_state, kNone},
    {"shutdown_helper", R::task, S::app_state, kNone},
    {"uninstall_privileged_helper", R::task, S::app_state, kNone},
    {"update_helper_binary", R::task, S::app_state, kNone},
    {"ziti_enroll", R::task, S::app_state, kEnroll},
    {"ziti_force_reenroll", R::task, S::app_state, kGenerationOnly},
    {"ziti_list_intercept_services", R::task, S::app_state, kNone},
    {"ziti_list_services", R::task, S::app_state, kNone},
    {"ziti_tunnel_start", R::task, S::app_state, kNone},
    {"ziti_tunnel_stats", R::task, S::app_state, kNone},
    {"ziti_tunnel_status", R::task, S::app_state, kNone},
    {"ziti_tunnel_stop", R::task, S::app_state, kNone},
    {"ziti_verify_identity", R::task, S::app_state, kNone},
    // Session, settings and application commands that wait.
    {"clear_expired_primary_login", R::task, S::app_state, kNone},
    {"configure_dsh_desktop", R::task, S::app_state, kGenerationOnly},
    {"configure_opencode", R::task, S::app_state, kGenerationOnly},
    {"configure_workbuddy", R::task, S::app_state, kGenerationOnly},
    {"configure_workbuddy_marketplace", R::task, S::app_state, kGenerationOnly},
    {"dev_login", R::task, S::none, kNone},
    {"ensure_cv_buddy_installed", R::task, S::app_state, kEnsureCvBuddy},
    {"get_current_device_id", R::task, S::app_state, kNone},
    {"get_cv_buddy_status", R::task, S::app_state, kNone},
    {"get_device_identity_info", R::task, S::app_state, kNone},
    {"get_machine_id", R::task, S::app_state, kNone},
    {"get_user_intent", R::task, S::app_state, kNone},
    {"is_authenticated", R::task, S::app_state, kNone},
    {"load_model_session", R::task, S::app_state, kGenerationOnly},
    {"oauth_callback_cancel", R::task, S::app_state, kCallbackCancel},
    {"oauth_callback_start", R::task, S::app_state, kCallbackStart},
    {"primary_login_storage", R::task, S::app_state, kPrimaryLogin},
    {"record_client_failure", R::task, S::app_state, kClientFailure},
    {"set_access_token", R::task, S::app_state, kSetAccessToken},
    {"set_llm_access_token", R::task, S::app_state, kSetLlmAccessToken},
    {"verify_llm_proxy", R::task, S::app_state, kNone},
    // Short commands, answered inline.
    {"dsh_desktop_ready", R::inline_call, S::app_state, kNone},
    {"get_access_token_commit_evidence", R::inline_call, S::app_state, kNone},
    {"get_app_settings", R::inline_call, S::app_state, kNone},
    {"get_auth_generation", R::inline_call, S::app_state, kNone},
    {"get_llm_access_token_commit_evidence", R::inline_call, S::app_state, kNone},
    {"get_llm_proxy_status", R::inline_call, S::app_state, kNone},
    {"get_oauth_config", R::inline_call, S::app_state, kNone},
    {"logout_in_progress", R::inline_call, S::app_state, kNone},
    {"oauth_callback_ack", R::inline_call, S::oauth_registry, kCallbackAck},
    {"oauth_frontend_generation", R::inline_call, S::oauth_registry, kNone},
    {"open_managed_app_url", R::inline_call, S::app_state, kManagedAppUrl},
    {"rollback_dsh_desktop", R::inline_call, S::app_state, kRollbackDsh},
    {"rollback_opencode", R::inline_call, S::app_state, kRollback},
    {"rollback_workbuddy", R::inline_call, S::app_state, kRollback},
    {"rollback_workbuddy_mcp", R::inline_call, S::app_state, kRollback},
    {"save_app_settings", R::inline_call, S::app_state, kSaveSettings},
    {"set_app_environment", R::inline_call, S::app_state, kEnvironment},
    {"take_pending_store_launch", R::inline_call, S::none, kNone},
    {"get_hostname", R::inline_call, S::none, kNone},
    {"complete_token_request", R::inline_call, S::app_state, kCompleteTokenRequest},
    {"configure_workbuddy_mcp", R::inline_call, S::app_state, kGenerationOnly},
    {"take_pending_harness_setup", R::inline_call, S::none, kNone},
}};

}  // namespace

// The span views the static table itself, in the order written above, so a caller may keep it
// without copying.
std::span<const CommandSpec> command_specs() {
  return kCommands;
}

// Scans from the top and returns a pointer into the static table, which the caller must not free.
// An unknown name gives nullptr, so check the result before using it.
const CommandSpec* find_command_spec(std::string_view name) {
  // Rejects names of impossible length before any comparison. The bounds must enclose every row:
  // the shortest name is "logout" with 6 characters and the longest is
  // "get_llm_access_token_commit_evidence" with 36. A new name outside the bounds would sit in the
  // table and never be found.
  if (name.size() < kShortestCommandName || name.size() > kLongestCommandName) return nullptr;
  for (const auto& spec : kCommands) {
    // The match is exact and case-sensitive. The loop binds by reference, so this address belongs
    // to the table and not to a temporary copy.
    if (spec.name == name) return &spec;
  }
  return nullptr;
}

}  // namespace corvane::client
