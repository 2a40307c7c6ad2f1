/*
 * Routes calls from the web interface to C++ bodies by command name. CommandRegistry checks each
 * body against its command's spec on registration, so dispatch can rely on the run mode and the
 * record readers. A call is looked up, its shared state fetched, its payload decoded into typed
 * CommandArgs, and the body's JSON or an error text sent to the responder. Inline commands do this
 * before dispatch returns, task commands in a coroutine on the executor. Names that are not
 * registered go to a fallback handler if there is one.
 */
#include "app/command_dispatcher.h"

#include <exception>
#include <limits>
#include <stdexcept>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include "app/deep_links.h"

namespace corvane::client {
namespace {

namespace asio = boost::asio;

// These names appear in the exception that CommandArgs::required throws when a body reads an
// argument as the wrong kind.
std::string_view kind_name(ArgKind kind) {
  switch (kind) {
    case ArgKind::text:
      return "text";
    case ArgKind::optional_text:
      return "optional text";
    case ArgKind::boolean:
      return "boolean";
    case ArgKind::optional_boolean:
      return "optional boolean";
    case ArgKind::unsigned64:
      return "unsigned 64-bit";
    case ArgKind::signed64:
      return "signed 64-bit";
    case ArgKind::optional_signed64:
      return "optional signed 64-bit";
    case ArgKind::port:
      return "port";
    case ArgKind::port_list:
      return "list of ports";
    case ArgKind::record:
      return "record";
    case ArgKind::optional_record:
      return "optional record";
  }
  return "unknown";
}

// For these kinds a missing key and an explicit null both mean "no value". For the others a
// missing key is an error and a null goes to the kind's decoder. A new optional kind must be added
// here as well.
bool is_optional(ArgKind kind) {
  return kind == ArgKind::optional_text || kind == ArgKind::optional_boolean ||
         kind == ArgKind::optional_signed64 || kind == ArgKind::optional_record;
}

// Adds no check beyond reading a 16-bit integer, so this step does not itself exclude port 0.
Result<std::uint16_t> as_port(const OrderedJson& value) {
  return json_as_integer<std::uint16_t>(value);
}

// One present, non-null value of its kind.
Result<CommandArgs::Value> decode_value(ArgKind kind, std::string_view key, const OrderedJson& value,
                                        const RecordDecoders& records) {
  // An optional kind shares the branch of its plain kind because decode_command_args has already
  // turned missing and null values into monostate.
  switch (kind) {
    case ArgKind::text:
    case ArgKind::optional_text: {
      CORVANE_TRY(auto text, json_as_string(value));
      return CommandArgs::Value(std::move(text));
    }
    case ArgKind::boolean:
    case ArgKind::optional_boolean: {
      CORVANE_TRY(bool flag, json_as_bool(value));
      return CommandArgs::Value(flag);
    }
    // The stored type must be the one the accessor asks std::get for: std::uint64_t here for
    // unsigned64(), std::int64_t below for the signed accessors.
    case ArgKind::unsigned64: {
      CORVANE_TRY(auto number, json_as_integer<std::uint64_t>(value));
      return CommandArgs::Value(number);
    }
    case ArgKind::signed64:
    case ArgKind::optional_signed64: {
      CORVANE_TRY(auto number, json_as_integer<std::int64_t>(value));
      return CommandArgs::Value(number);
    }
    case ArgKind::port: {
      CORVANE_TRY(auto number, as_port(value));
      return CommandArgs::Value(number);
    }
    case ArgKind::port_list: {
      // An empty array gives an empty list, while one element that is not a port fails the whole
      // argument.
      if (!value.is_array()) return json_invalid_type(value, "a sequence");
      std::vector<std::uint16_t> ports;
      ports.reserve(value.size());
      for (const auto& element : value) {
        CORVANE_TRY(auto port, as_port(element));
        ports.push_back(port);
      }
      return CommandArgs::Value(std::move(ports));
    }
    case ArgKind::record:
    case ArgKind::optional_record: {
      // Readers are found by the argument's key. CommandRegistry::add already demands one for each
      // record argument, so this error concerns callers that pass decode_command_args a map of
      // their own.
      auto reader = records.find(key);
      if (reader == records.end()) return Error("no reader is registered for this record");
      CORVANE_TRY(auto record, reader->second(value));
      return CommandArgs::Value(std::move(record));
    }
  }
  return Error("unknown argument kind");
}

std::string state_missing_text(std::string_view state, std::string_view command) {
  return "shared state `" + std::string(state) + "` is not registered for command `" + std::string(command) +
         "`";
}

// Fetches only the one state the spec names and leaves the other unset, so a body may use no state
// its spec does not ask for. A missing state is reported before the body runs, which is why bodies
// dereference theirs without a check.
Result<CommandContext> fetch_state(shell::App& app, const CommandSpec& spec) {
  CommandContext context;
  context.app = &app;
  switch (spec.state) {
    case CommandState::none:
      break;
    case CommandState::app_state:
      context.state = app.try_state<AppState>();
      if (!context.state) return Error(state_missing_text("state", spec.name));
      break;
    case CommandState::oauth_registry:
      context.oauth_registry = app.try_state<OAuthServerRegistry>();
      if (!context.oauth_registry) return Error(state_missing_text("registry", spec.name));
      break;
  }
  return context;
}

void answer(const shell::Responder& responder, Result<OrderedJson>& result) {
  if (result) {
    responder.resolve(*result);
  } else {
    responder.reject(result.error().message());
  }
}

std::string task_failed_text(std::string_view command, std::string_view what) {
  return std::string(command) + " task failed: " + std::string(what);
}

// The whole of an inline command.
void run_inline(shell::App& app, const RegisteredCommand& command, const CommandPayload& payload,
                const shell::Responder& responder) {
  const CommandSpec& spec = *command.spec;
  // The try covers state, decoding and body, so a std::exception such as the logic_error from
  // CommandArgs::required turns into a rejection instead of reaching the shell. State comes first,
  // so a call with missing state and bad arguments is answered with the text about the state.
  try {
    auto context = fetch_state(app, spec);
    if (!context) {
      responder.reject(context.error().message());
      return;
    }
    auto args = decode_command_args(spec, payload, command.records);
    if (!args) {
      responder.reject(args.error().message());
      return;
    }
    Result<OrderedJson> result = command.inline_body(*context, *args);
    answer(responder, result);
  } catch (const std::exception& e) {
    responder.reject(task_failed_text(spec.name, e.what()));
  }
}

// The task of a task command: everything after the hand-over happens here.
asio::awaitable<void> run_task(shell::App& app, const CommandSpec* spec, TaskCommandBody body,
                               RecordDecoders records, CommandPayload payload, shell::Responder responder) {
  // The body, readers, payload and responder are parameters by value, so the coroutine still owns
  // them after dispatch has returned. The application and the spec are only referred to and must
  // outlive the task. State is looked up when the task runs, not when it is queued.
  try {
    auto context = fetch_state(app, *spec);
    if (!context) {
      responder.reject(context.error().message());
      co_return;
    }
    auto args = decode_command_args(*spec, payload, records);
    if (!args) {
      responder.reject(args.error().message());
      co_return;
    }
    // Context and arguments are moved into the body, which may suspend; nothing after this line
    // may use them.
    Result<OrderedJson> result = co_await body(std::move(*context), std::move(*args));
    answer(responder, result);
  } catch (const std::exception& e) {
    responder.reject(task_failed_text(spec->name, e.what()));
  }
}

}  // namespace

// --- CommandArgs --------------------------------------------------------------------------

void CommandArgs::set(std::string_view key, ArgKind kind, Value value) {
  // Setting a key again replaces both kind and value. The kind is kept beside the value because
  // the stored type does not tell it: text and optional_text both hold a string.
  values_.insert_or_assign(std::string(key), std::make_pair(kind, std::move(value)));
}

// Throws for an unknown key or another kind, since that is a mismatch between body and spec and
// not bad input: decoding has set every argument of the spec before a body runs. The kinds must be
// equal, so reading an optional_text argument through text() throws even when a value is present.
const CommandArgs::Value& CommandArgs::required(std::string_view key, ArgKind kind) const {
  auto found = values_.find(key);
  if (found == values_.end()) {
    throw std::logic_error("the command has no argument `" + std::string(key) + "`");
  }
  if (found->second.first != kind) {
    throw std::logic_error("argument `" + std::string(key) + "` is " +
                           std::string(kind_name(found->second.first)) + ", not " +
                           std::string(kind_name(kind)));
  }
  return found->second.second;
}

void CommandArgs::throw_wrong_record(std::string_view key) {
  throw std::logic_error("argument `" + std::string(key) + "` holds another record type");
}

// The reference points into this object, so a body must copy the text if it needs it for longer;
// the same holds for ports().
const std::string& CommandArgs::text(std::string_view key) const {
  return std::get<std::string>(required(key, ArgKind::text));
}

// monostate stands for both a missing key and a null, so either gives nullopt, while a present
// empty string is returned as an empty string. The other optional accessors work the same way.
std::optional<std::string> CommandArgs::optional_text(std::string_view key) const {
  const Value& value = required(key, ArgKind::optional_text);
  if (std::holds_alternative<std::monostate>(value)) return std::nullopt;
  return std::get<std::string>(value);
}

bool CommandArgs::boolean(std::string_view key) const {
  return std::get<bool>(required(key, ArgKind::boolean));
}

std::optional<bool> CommandArgs::optional_boolean(std::string_view key) const {
  const Value& value = required(key, ArgKind::optional_boolean);
  if (std::holds_alternative<std::monostate>(value)) return std::nullopt;
  return std::get<bool>(value);
}

std::uint64_t CommandArgs::unsigned64(std::string_view key) const {
  return std::get<std::uint64_t>(required(key, ArgKind::unsigned64));
}

std::int64_t CommandArgs::signed64(std::string_view key) const {
  return std::get<std::int64_t>(required(key, ArgKind::signed64));
}

std::optional<std::int64_t> CommandArgs::optional_signed64(std::string_view key) const {
  const Value& value = required(key, ArgKind::optional_signed64);
  if (std::holds_alternative<std::monostate>(value)) return std::nullopt;
  return std::get<std::int64_t>(value);
}

std::uint16_t CommandArgs::port(std::string_view key) const {
  return std::get<std::uint16_t>(required(key, ArgKind::port));
}

const std::vector<std::uint16_t>& CommandArgs::ports(std::string_view key) const {
  return std::get<std::vector<std::uint16_t>>(required(key, ArgKind::port_list));
}

// --- texts and decoding ---------------------------------------------------------------------

std::string command_not_found_text(std::string_view name) {
  return "Command " + std::string(name) + " not found";
}

// The detail may be a full sentence of its own. Without requestId the result is "invalid args
// `requestId` for command `complete_token_request`: command complete_token_request missing
// required key requestId".
std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view detail) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) +
         "`: " + std::string(detail);
}

std::string missing_key_text(std::string_view command, std::string_view key) {
  return "command " + std::string(command) + " missing required key " + std::string(key);
}

std::string bytes_payload_text(std::string_view command, std::string_view key) {
  return "command " + std::string(command) + " expected a value for key " + std::string(key) +
         " but the IPC call used a bytes payload";
}

// Walks the spec's arguments and not the payload's keys, so unknown keys are ignored and the first
// bad argument ends the decoding. A command without arguments accepts whatever payload it gets, a
// bytes payload included, because the loop does not run.
Result<CommandArgs> decode_command_args(const CommandSpec& spec, const CommandPayload& payload,
                                        const RecordDecoders& records) {
  CommandArgs args;
  const OrderedJson* object = std::get_if<OrderedJson>(&payload);
  for (const ArgSpec& arg : spec.args) {
    if (object == nullptr)
      return Error(invalid_args_text(arg.key, spec.name, bytes_payload_text(spec.name, arg.key)));
    const OrderedJson* value = nullptr;
    // JSON that is not an object counts as having no keys: optional arguments become empty and the
    // first required one is reported as missing.
    if (object->is_object()) {
      auto found = object->find(arg.key);
      if (found != object->end()) value = &*found;
    }
    // Must stay ahead of the two steps below, which would report an absent optional argument as
    // missing or give its null to a decoder.
    if (is_optional(arg.kind) && (value == nullptr || value->is_null())) {
      args.set(arg.key, arg.kind, std::monostate{});
      continue;
    }
    if (value == nullptr)
      return Error(invalid_args_text(arg.key, spec.name, missing_key_text(spec.name, arg.key)));
    auto decoded = decode_value(arg.kind, arg.key, *value, records);
    if (!decoded) return Error(invalid_args_text(arg.key, spec.name, decoded.error().message()));
    args.set(arg.key, arg.kind, std::move(*decoded));
  }
  return args;
}

// --- registry -------------------------------------------------------------------------------

Status CommandRegistry::add(std::string_view name, RegisteredCommand command) {
  const CommandSpec* spec = find_command_spec(name);
  if (spec == nullptr) return Error("`" + std::string(name) + "` is not a command of the web interface");
  const bool inline_body = static_cast<bool>(command.inline_body);
  // The first half refuses a body of the other run mode; the second catches a task command with no
  // body, where both sides of the first comparison are false.
  if (inline_body != (spec->runs == CommandRuns::inline_call) || (!inline_body && !command.task_body)) {
    return Error("command `" + std::string(name) + "` is registered with a body of the wrong run mode");
  }
  for (const ArgSpec& arg : spec->args) {
    // Checking for the reader at registration brings the mistake up at start-up instead of at the
    // first call of the command.
    if ((arg.kind == ArgKind::record || arg.kind == ArgKind::optional_record) &&
        !command.records.contains(arg.key)) {
      return Error("command `" + std::string(name) + "` has no reader for its record argument `" +
                   std::string(arg.key) + "`");
    }
  }
  if (commands_.contains(spec->name)) return Error("command `" + std::string(name) + "` is registered twice");
  // Dispatch reads the spec through this pointer, so it must be set before the entry is stored.
  // The key is the spec's own name, so the entry does not depend on the caller's text staying
  // alive.
  command.spec = spec;
  commands_.emplace(spec->name, std::move(command));
  return {};
}

// Fills only the inline body, as add_task fills only the task body; add compares that choice with
// the spec.
Status CommandRegistry::add_inline(std::string_view name, InlineCommandBody body, RecordDecoders records) {
  RegisteredCommand command;
  command.inline_body = std::move(body);
  command.records = std::move(records);
  return add(name, std::move(command));
}

Status CommandRegistry::add_task(std::string_view name, TaskCommandBody body, RecordDecoders records) {
  RegisteredCommand command;
  command.task_body = std::move(body);
  command.records = std::move(records);
  return add(name, std::move(command));
}

// Returns null for a name that is not registered. The pointer leads into the registry and must not
// outlive it.
const RegisteredCommand* CommandRegistry::find(std::string_view name) const {
  auto found = commands_.find(name);
  return found == commands_.end() ? nullptr : &found->second;
}

// The views refer to names the registry holds, so they are meant for use while it exists.
std::vector<std::string_view> CommandRegistry::registered_names() const {
  std::vector<std::string_view> names;
  for (const auto& [name, command] : commands_) names.push_back(name);
  return names;
}

// --- dispatcher -----------------------------------------------------------------------------

CommandDispatcher::CommandDispatcher(std::shared_ptr<const CommandRegistry> registry,
                                     asio::any_io_executor executor)
    : registry_(std::move(registry)), executor_(std::move(executor)) {}

// Returns false only if the command is not registered, and then the call is left unchanged for a
// fallback. True means the call was taken, not that it succeeded: the answer, perhaps an error,
// goes through the responder and for a task may come after this returns.
bool CommandDispatcher::dispatch(shell::App& app, DispatchCall& call) const {
  const RegisteredCommand* command = registry_ ? registry_->find(call.command) : nullptr;
  if (command == nullptr) return false;
  if (command->spec->runs == CommandRuns::inline_call) {
    run_inline(app, *command, call.payload, call.responder);
    return true;
  }
  // A strand of its own: the operations a body races against each other (awaitable operators)
  // must not run at the same time on two of the runtime's threads.
  asio::co_spawn(asio::make_strand(executor_),
                 run_task(app, command->spec, command->task_body, command->records, std::move(call.payload),
                          std::move(call.responder)),
                 asio::detached);
  return true;
}

shell::CommandHandler make_command_handler(std::shared_ptr<const CommandDispatcher> dispatcher,
                                           shell::CommandHandler fallback) {
  return [dispatcher = std::move(dispatcher), fallback = std::move(fallback)](
             shell::App& app, const shell::CommandCall& call, shell::Responder responder) {
    // The dispatcher gets a copy of the responder, so the original is still usable for the
    // fallback or the rejection when dispatch returns false. Registered commands therefore take
    // precedence over the fallback.
    DispatchCall dispatched{call.command, call.args, responder};
    if (dispatcher && dispatcher->dispatch(app, dispatched)) return;
    if (fallback) {
      fallback(app, call, std::move(responder));
    } else {
      responder.reject(command_not_found_text(call.command));
    }
  };
}

// --- the dispatcher's own bodies --------------------------------------------------------------

Status register_dispatcher_commands(CommandRegistry& registry) {
  CORVANE_TRY_STATUS(
      registry.add_inline("take_pending_store_launch", [](const CommandContext&, const CommandArgs&) {
        return Result<OrderedJson>(OrderedJson(take_pending_store_launch()));
      }));
  return registry.add_inline("take_pending_harness_setup", [](const CommandContext&, const CommandArgs&) {
    return Result<OrderedJson>(OrderedJson(take_pending_harness_setup()));
  });
}

std::shared_ptr<CommandRegistry> make_core_command_registry() {
  auto registry = std::make_shared<CommandRegistry>();
  // A failure here means that a built-in name and the spec table disagree, which no caller could
  // repair at run time, so it is thrown instead of returned as a Status.
  if (Status added = register_dispatcher_commands(*registry); !added)
    throw std::logic_error(added.error().message());
  return registry;
}

// Copies the arguments into a completion and leaves the judgement to resolve: each mix of the
// optional fields reaches it, even one with neither token nor error code. Its error becomes the
// rejection, and success is answered with a JSON null.
Status register_complete_token_request(CommandRegistry& registry, TokenRequestResolver resolve) {
  return registry.add_inline("complete_token_request",
                             [resolve = std::move(resolve)](const CommandContext& context,
                                                            const CommandArgs& args) -> Result<OrderedJson> {
                               TokenRequestCompletion completion;
                               completion.request_id = args.text("requestId");
                               completion.token = args.optional_text("token");
                               completion.expires_at = args.optional_signed64("expiresAt");
                               completion.error_code = args.optional_text("errorCode");
                               completion.expected_auth_generation =
                                   args.unsigned64("expectedAuthGeneration");
                               // The dereference needs a spec that asks for app_state, because
                               // fetch_state sets this pointer only then.
                               CORVANE_TRY_STATUS(resolve(*context.state, completion));
                               return OrderedJson(nullptr);
                             });
}

// backup_path is written as null when the result has none, so the key is always there.
OrderedJson workbuddy_mcp_config_result_to_json(const WorkbuddyMcpConfigResult& result) {
  OrderedJson json;
  json["path"] = result.path;
  json["backup_path"] = json_or_null(result.backup_path);
  json["launcher_path"] = result.launcher_path;
  json["changed"] = result.changed;
  return json;
}

Status register_configure_workbuddy_mcp(CommandRegistry& registry, WorkbuddyMcpConfigWriter write) {
  return registry.add_inline("configure_workbuddy_mcp",
                             [write = std::move(write)](const CommandContext& context,
                                                        const CommandArgs& args) -> Result<OrderedJson> {
                               const std::uint64_t expected = args.unsigned64("expectedAuthGeneration");
                               AppState& state = *context.state;
                               // The permit frees the gate when this body ends, whichever way.
                               auto permit = state.llm_config_operation_gate->try_acquire();
                               // While another operation holds the gate, the call is refused at
                               // once instead of waiting for its turn.
                               if (!permit) return Error(std::string(kLlmConfigOperationInProgress));
                               // Compared only after the permit is held, directly before the
                               // write. A page that read generation 4 is refused once the state
                               // has moved on to 5, so a configuration meant for an earlier
                               // sign-in state is not written.
                               if (state.auth_generation.load(std::memory_order_acquire) != expected) {
                                 return Error(std::string(kAuthOperationStale));
                               }
                               CORVANE_TRY(auto written, write(state));
                               return workbuddy_mcp_config_result_to_json(written);
                             });
}

}  // namespace corvane::client
