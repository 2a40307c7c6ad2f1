// The command dispatcher: the one door through which the web interface reaches native code.
//
// Each area registers the bodies of its commands in a `CommandRegistry` (the table of names,
// argument kinds and run modes is fixed in app/command_table.h). A call is recognised only when
// its name is one of the 68 commands and a body is registered for it; any other call is handed
// back, and the shell answers "Command {name} not found". A recognised call is answered exactly
// once: inline commands before `dispatch` returns, task commands from their task on the shared
// asynchronous runtime. Arguments are decoded in table order; the first failure is answered as
//   "invalid args `{key}` for command `{command}`: {detail}"
// and nothing further is decoded or run.
//
// Threads: `dispatch` runs on the thread that delivers calls; each task command runs on a strand
// of its own on the runtime (the operations one body races never run at the same time), and
// tasks of different calls overlap (mutual exclusion is the bodies' work).
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "app/app_state.h"
#include "app/command_table.h"
#include "base/json.h"
#include "base/result.h"
#include "shell/app.h"

namespace corvane::client {

// A payload the shell delivered as raw bytes instead of JSON.
struct RawPayload {
  std::string bytes;
};
using CommandPayload = std::variant<OrderedJson, RawPayload>;

// One call as the dispatcher sees it.
struct DispatchCall {
  std::string command;
  CommandPayload payload;
  shell::Responder responder;
};

// The decoded arguments of one call, by key. A body that asks for a key its command does not
// declare, or with the wrong accessor, throws std::logic_error (answered as a task failure).
class CommandArgs {
 public:
  using Value = std::variant<std::monostate, std::string, bool, std::uint64_t, std::int64_t, std::uint16_t,
                             std::vector<std::uint16_t>, std::any>;

  const std::string& text(std::string_view key) const;
  std::optional<std::string> optional_text(std::string_view key) const;
  bool boolean(std::string_view key) const;
  std::optional<bool> optional_boolean(std::string_view key) const;
  std::uint64_t unsigned64(std::string_view key) const;
  std::int64_t signed64(std::string_view key) const;
  std::optional<std::int64_t> optional_signed64(std::string_view key) const;
  std::uint16_t port(std::string_view key) const;
  const std::vector<std::uint16_t>& ports(std::string_view key) const;
  template <typename T>
  const T& record(std::string_view key) const {
    return cast_record<T>(key, required(key, ArgKind::record));
  }
  // Null when the record is absent.
  template <typename T>
  const T* optional_record(std::string_view key) const {
    const Value& value = required(key, ArgKind::optional_record);
    if (std::holds_alternative<std::monostate>(value)) return nullptr;
    return &cast_record<T>(key, value);
  }

  void set(std::string_view key, ArgKind kind, Value value);

 private:
  const Value& required(std::string_view key, ArgKind kind) const;
  template <typename T>
  static const T& cast_record(std::string_view key, const Value& value) {
    const T* record = std::any_cast<T>(&std::get<std::any>(value));
    if (record == nullptr) throw_wrong_record(key);
    return *record;
  }
  [[noreturn]] static void throw_wrong_record(std::string_view key);

  std::map<std::string, std::pair<ArgKind, Value>, std::less<>> values_;
};

// What a body receives: the application and the shared state its command declares (null for the
// states it does not declare).
struct CommandContext {
  shell::App* app = nullptr;
  std::shared_ptr<AppState> state;
  std::shared_ptr<OAuthServerRegistry> oauth_registry;
};

// A body answers the encoded result (null for nothing) or the error text.
using InlineCommandBody = std::function<Result<OrderedJson>(const CommandContext&, const CommandArgs&)>;
using TaskCommandBody =
    std::function<boost::asio::awaitable<Result<OrderedJson>>(CommandContext, CommandArgs)>;
// Reads one record argument; the error is the reader's own text.
using RecordDecoder = std::function<Result<std::any>(const OrderedJson&)>;
using RecordDecoders = std::map<std::string, RecordDecoder, std::less<>>;

// A typed record reader as a RecordDecoder.
template <typename T, typename Reader>
RecordDecoder record_decoder(Reader reader) {
  return [reader = std::move(reader)](const OrderedJson& json) -> Result<std::any> {
    Result<T> decoded = reader(json);
    if (!decoded) return decoded.error();
    return std::any(std::move(*decoded));
  };
}

struct RegisteredCommand {
  const CommandSpec* spec = nullptr;
  InlineCommandBody inline_body;
  TaskCommandBody task_body;
  RecordDecoders records;
};

// The registration table. Registration happens at start-up, before the first call; afterwards
// the registry is only read.
class CommandRegistry {
 public:
  // Errors (programming faults, reported at start-up): an unknown name, a body of the wrong run
  // mode, a record argument without its reader, a name registered twice.
  Status add_inline(std::string_view name, InlineCommandBody body, RecordDecoders records = {});
  Status add_task(std::string_view name, TaskCommandBody body, RecordDecoders records = {});

  // The registered command of exactly this name, or null.
  const RegisteredCommand* find(std::string_view name) const;
  std::vector<std::string_view> registered_names() const;

 private:
  Status add(std::string_view name, RegisteredCommand command);
  std::map<std::string_view, RegisteredCommand, std::less<>> commands_;
};

class CommandDispatcher {
 public:
  CommandDispatcher(std::shared_ptr<const CommandRegistry> registry, boost::asio::any_io_executor executor);

  // True when the call was taken (it is then answered by the dispatcher or its task); false hands
  // it back untouched.
  bool dispatch(shell::App& app, DispatchCall& call) const;

 private:
  std::shared_ptr<const CommandRegistry> registry_;
  boost::asio::any_io_executor executor_;
};

// The answer for a call nobody took.
std::string command_not_found_text(std::string_view name);

// The window shell's command hook over `dispatcher`: a call the dispatcher does not take goes to
// `fallback` when given (tests), else is answered with command_not_found_text.
shell::CommandHandler make_command_handler(std::shared_ptr<const CommandDispatcher> dispatcher,
                                           shell::CommandHandler fallback = {});

// Argument error texts.
std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view detail);
std::string missing_key_text(std::string_view command, std::string_view key);
std::string bytes_payload_text(std::string_view command, std::string_view key);

// The decoding of one call's arguments, as `dispatch` does it.
Result<CommandArgs> decode_command_args(const CommandSpec& spec, const CommandPayload& payload,
                                        const RecordDecoders& records);

// The bodies that the dispatcher carries out itself.
//   take_pending_store_launch, take_pending_harness_setup: the pending deep-link flags.
Status register_dispatcher_commands(CommandRegistry& registry);
// A registry holding those bodies.
std::shared_ptr<CommandRegistry> make_core_command_registry();

// complete_token_request: the completion of a pending link-broker token request (registered by
// the link broker). Success answers null.
struct TokenRequestCompletion {
  std::string request_id;
  std::optional<std::string> token;
  std::optional<std::int64_t> expires_at;
  std::optional<std::string> error_code;
  std::uint64_t expected_auth_generation = 0;
};
using TokenRequestResolver = std::function<Status(AppState&, const TokenRequestCompletion&)>;
Status register_complete_token_request(CommandRegistry& registry, TokenRequestResolver resolve);

// configure_workbuddy_mcp: takes llm_config_operation_gate without waiting
// ("LLM_CONFIG_OPERATION_IN_PROGRESS"), checks the auth generation ("AUTH_OPERATION_STALE"),
// then runs the WorkBuddy MCP configuration (registered by the AI-tool configuration).
struct WorkbuddyMcpConfigResult {
  std::string path;
  std::optional<std::string> backup_path;
  std::string launcher_path;
  bool changed = false;
};
OrderedJson workbuddy_mcp_config_result_to_json(const WorkbuddyMcpConfigResult& result);
using WorkbuddyMcpConfigWriter = std::function<Result<WorkbuddyMcpConfigResult>(AppState&)>;
Status register_configure_workbuddy_mcp(CommandRegistry& registry, WorkbuddyMcpConfigWriter write);

inline constexpr std::string_view kLlmConfigOperationInProgress = "LLM_CONFIG_OPERATION_IN_PROGRESS";
inline constexpr std::string_view kAuthOperationStale = "AUTH_OPERATION_STALE";

}  // namespace corvane::client
