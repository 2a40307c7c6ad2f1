// The command dispatcher: routing of the 68 names, strict argument decoding with its texts,
// shared-state lookup, exactly one answer per call, and the bodies it carries out itself.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/async_runtime.h"
#include "app/command_dispatcher.h"
#include "app/deep_links.h"
#include "shell/testing/recording_app.h"

namespace corvane::client {
namespace {

using namespace std::chrono_literals;
using shell::testing::RecordingApp;

// Every reply message, by call id.
class Answers {
 public:
  shell::Responder responder(int id) {
    // Task commands answer from a runtime thread while the test thread waits, so each reply is
    // stored under the lock before the waiter is woken.
    return shell::Responder(id, [this](std::string message) {
      std::lock_guard lock(mutex_);
      messages_.push_back(OrderedJson::parse(message));
      changed_.notify_all();
    });
  }
  // The replies to `id` once at least one arrived (or after 5 s), after a short grace period
  // that would catch a second answer.
  std::vector<OrderedJson> for_id(int id) {
    std::unique_lock lock(mutex_);
    // A wait that runs out does not throw: the list simply stays empty, and only_answer reports it
    // as zero replies.
    changed_.wait_for(lock, 5s, [&] { return count(id) > 0; });
    // The lock must be free during the grace period, since a second reply needs it to be stored at
    // all.
    lock.unlock();
    std::this_thread::sleep_for(5ms);
    lock.lock();
    std::vector<OrderedJson> found;
    for (const auto& message : messages_) {
      if (message["id"] == id) found.push_back(message);
    }
    return found;
  }
  // Does not wait, so it can show that an answer was already there when dispatch returned.
  std::size_t count_now(int id) {
    std::lock_guard lock(mutex_);
    return count(id);
  }

 private:
  // The caller must hold mutex_. Locking here would deadlock, because the wait predicate runs with
  // the mutex held and std::mutex is not recursive.
  std::size_t count(int id) const {
    std::size_t n = 0;
    for (const auto& message : messages_) n += message["id"] == id ? 1 : 0;
    return n;
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<OrderedJson> messages_;
};

// A payload as the bridge delivers it: parsed from its text.
CommandPayload json(std::string_view text) {
  return OrderedJson::parse(text);
}

// A valid value of each kind, and the record reader the probes register.
std::string sample(ArgKind kind) {
  // The numbers sit on the edge of their ranges: 18446744073709551615 is the largest u64,
  // -9223372036854775808 the smallest i64 and 65535 the largest u16. The routing test therefore
  // also shows that the decoder takes the extremes.
  switch (kind) {
    case ArgKind::text:
    case ArgKind::optional_text:
      return "\"x\"";
    case ArgKind::boolean:
    case ArgKind::optional_boolean:
      return "true";
    case ArgKind::unsigned64:
      return "18446744073709551615";
    case ArgKind::signed64:
    case ArgKind::optional_signed64:
      return "-9223372036854775808";
    case ArgKind::port:
      return "65535";
    case ArgKind::port_list:
      return "[1,2]";
    case ArgKind::record:
    case ArgKind::optional_record:
      return "{\"a\":1}";
  }
  // Reached only by a value outside the listed kinds. With no default label above, a compiler can
  // warn when a new kind has no sample.
  return "null";
}

RecordDecoder any_object() {
  // Passes an object through unchanged and refuses anything else in the decoder's wording; `[]`
  // gives "invalid type: sequence, expected a map", which the save_app_settings row below expects.
  return record_decoder<OrderedJson>([](const OrderedJson& value) -> Result<OrderedJson> {
    if (!value.is_object()) return json_invalid_type(value, "a map");
    return value;
  });
}

// The registry refuses a command whose record argument has no reader, so the probes supply one
// under the key of each record argument, optional or not.
RecordDecoders readers_for(const CommandSpec& spec) {
  RecordDecoders readers;
  for (const auto& arg : spec.args) {
    if (arg.kind == ArgKind::record || arg.kind == ArgKind::optional_record)
      readers.emplace(arg.key, any_object());
  }
  return readers;
}

// A body that answers its command's name, noting the thread it ran on.
struct Probe {
  // Guards both maps, because inline bodies note themselves on the test's thread and task bodies
  // on runtime threads.
  std::mutex mutex;
  std::map<std::string, std::thread::id> threads;
  std::map<std::string, CommandArgs> args;
  // A later run of the same command replaces the earlier entry in both maps, so they describe the
  // latest run and not a history.
  void note(std::string_view name, const CommandArgs& seen) {
    std::lock_guard lock(mutex);
    threads[std::string(name)] = std::this_thread::get_id();
    args.insert_or_assign(std::string(name), seen);
  }
};

// Takes the run mode of each command from the table, since the registry refuses a body of the
// other mode. The bodies keep a reference to the probe, which must outlive every call made through
// the registry.
std::shared_ptr<CommandRegistry> probe_registry(Probe& probe) {
  auto registry = std::make_shared<CommandRegistry>();
  for (const auto& spec : command_specs()) {
    // Captured by copy in the bodies: this string is local to one turn of the loop, and a
    // reference to it would dangle by the time the command runs.
    std::string name(spec.name);
    Status added;
    if (spec.runs == CommandRuns::inline_call) {
      added = registry->add_inline(
          name,
          [&probe, name](const CommandContext&, const CommandArgs& args) {
            probe.note(name, args);
            return Result<OrderedJson>(OrderedJson(name));
          },
          readers_for(spec));
    } else {
      // Context and arguments are taken by value so that the coroutine frame owns them after
      // dispatch has returned. The captures are not copied into the frame; they live in the lambda
      // object, which must therefore outlast the coroutine.
      added = registry->add_task(
          name,
          [&probe, name](CommandContext, CommandArgs args) -> boost::asio::awaitable<Result<OrderedJson>> {
            probe.note(name, args);
            co_return OrderedJson(name);
          },
          readers_for(spec));
    }
    // The streamed text is evaluated only when the check fails, so error() is not called on a
    // successful Status.
    EXPECT_TRUE(added) << name << ": " << added.error().message();
  }
  return registry;
}

class Dispatcher : public ::testing::Test {
 protected:
  Dispatcher() {
    // Commands that use shared state look it up by type in the app. Without these two, such calls
    // would be answered with a "not registered" error and their bodies would not run.
    app_.states().manage_shared(state_);
    app_.states().manage_shared(std::make_shared<OAuthServerRegistry>());
  }

  // Dispatches one call; returns whether it was taken.
  bool send(const CommandDispatcher& dispatcher, int id, std::string command, CommandPayload payload) {
    // The responder is tied to the id, so a test needs a fresh id for each call if only_answer is
    // to count its replies correctly.
    DispatchCall call{std::move(command), std::move(payload), answers_.responder(id)};
    return dispatcher.dispatch(app_, call);
  }
  // The single answer of a call: {"ok":..., "value" or "error"}.
  OrderedJson only_answer(int id) {
    auto found = answers_.for_id(id);
    // Records a failure but carries on, which is why the empty list is handled below: front() on
    // an empty vector is undefined behaviour.
    EXPECT_EQ(found.size(), 1u) << "call " << id;
    return found.empty() ? OrderedJson() : found.front();
  }

  // Task bodies run on this runtime's threads and not on the test's own, which is what lets the
  // routing test tell the run modes apart by thread id.
  AsyncRuntime runtime_{2};
  RecordingApp app_;
  std::shared_ptr<AppState> state_ =
      make_app_state({}, make_token_cell(), make_token_cell(), make_settings_cell({}), nullptr, nullptr);
  Answers answers_;
  Probe probe_;
};

TEST(CommandTable, HoldsSixtyEightDistinctNamesWithinTheirLengths) {
  std::set<std::string_view> names;
  for (const auto& spec : command_specs()) {
    // insert reports false in `second` for a name already present, so a duplicate is named right
    // where it occurs.
    EXPECT_TRUE(names.insert(spec.name).second) << spec.name;
    EXPECT_GE(spec.name.size(), kShortestCommandName);
    EXPECT_LE(spec.name.size(), kLongestCommandName);
    // Compares addresses: the lookup must return the table's own entry, not an equal copy.
    EXPECT_EQ(find_command_spec(spec.name), &spec);
  }
  EXPECT_EQ(names.size(), kCommandCount);
  // 22 inline commands out of 68 leave 46 that run as tasks. This figure has to change whenever a
  // command changes its run mode.
  std::size_t inline_count = 0;
  for (const auto& spec : command_specs()) inline_count += spec.runs == CommandRuns::inline_call ? 1 : 0;
  EXPECT_EQ(inline_count, 22u);
}

TEST_F(Dispatcher, RoutesEveryNameToItsOwnBodyInItsRunModeWithOneAnswer) {
  CommandDispatcher dispatcher(probe_registry(probe_), runtime_.executor());
  int id = 0;
  std::map<int, std::string> sent;
  for (const auto& spec : command_specs()) {
    std::string payload = "{";
    for (const auto& arg : spec.args) {
      // A length above 1 means something already follows the opening brace, so commas fall only
      // between arguments, and a command without arguments gets `{}`.
      if (payload.size() > 1) payload += ",";
      payload += "\"" + std::string(arg.key) + "\":" + sample(arg.kind);
    }
    payload += "}";
    ++id;
    ASSERT_TRUE(send(dispatcher, id, std::string(spec.name), json(payload))) << spec.name;
    // Uses count_now because the wait in for_id would hide an inline answer that came late.
    if (spec.runs == CommandRuns::inline_call) {
      EXPECT_EQ(answers_.count_now(id), 1u) << spec.name << " is answered before dispatch returns";
    }
    sent[id] = std::string(spec.name);
  }
  // Answers are collected after all calls have been sent, so task commands may overlap. Comparing
  // the value with the name sent under that id catches a reply that went to the wrong call.
  for (const auto& [call, name] : sent) {
    auto answer = only_answer(call);
    EXPECT_EQ(answer["ok"], true) << name << ": " << answer.dump();
    EXPECT_EQ(answer["value"], name);
  }
  std::lock_guard lock(probe_.mutex);
  for (const auto& spec : command_specs()) {
    auto ran = probe_.threads.find(std::string(spec.name));
    ASSERT_NE(ran, probe_.threads.end()) << spec.name;
    // The two conditions must agree, which catches both an inline body moved to a worker and a
    // task body run on the dispatching thread.
    EXPECT_EQ(ran->second == std::this_thread::get_id(), spec.runs == CommandRuns::inline_call) << spec.name;
  }
  const CommandArgs& start = probe_.args.at("oauth_callback_start");
  EXPECT_EQ(start.ports("ports"), (std::vector<std::uint16_t>{1, 2}));
  // The largest u64 must arrive exactly; as a double it would round up to 18446744073709551616,
  // which no longer fits.
  EXPECT_EQ(probe_.args.at("connect_vpn").unsigned64("expectedAuthGeneration"), 18446744073709551615ull);
}

TEST_F(Dispatcher, NamesThatOnlyResembleACommandAreHandedBackAndAnsweredNotFound) {
  auto dispatcher = std::make_shared<const CommandDispatcher>(probe_registry(probe_), runtime_.executor());
  auto handler = make_command_handler(dispatcher);
  int id = 1000;
  for (const auto& spec : command_specs()) {
    std::string upper(spec.name);
    // Assumes the name starts with a lowercase ASCII letter: get_vpn_state becomes Get_vpn_state.
    upper[0] = static_cast<char>(upper[0] - 'a' + 'A');
    // Four near misses per command: other case, trailing space, leading space and last character
    // cut off. The last one relies on no command being another command's name less its final
    // character.
    for (const std::string& name : {upper, std::string(spec.name) + " ", " " + std::string(spec.name),
                                    std::string(spec.name.substr(0, spec.name.size() - 1))}) {
      // The direct dispatch uses the negative id, so a reply it should not have sent cannot be
      // mistaken for the handler's reply under the positive one.
      ++id;
      // Handed back: the shell's hook (below) answers it.
      EXPECT_FALSE(send(*dispatcher, -id, name, json("{}"))) << name;
      handler(app_, shell::CommandCall{"main", name, shell::Json::object()}, answers_.responder(id));
      auto answer = only_answer(id);
      EXPECT_EQ(answer["error"], "Command " + name + " not found");
    }
  }
  // The increment happens here, and the two lines below use the new id. An empty name leaves two
  // spaces in the expected text.
  EXPECT_FALSE(send(*dispatcher, -(++id), "", json("{}")));
  handler(app_, shell::CommandCall{"main", "", shell::Json::object()}, answers_.responder(id));
  EXPECT_EQ(only_answer(id)["error"], "Command  not found");
  std::lock_guard lock(probe_.mutex);
  EXPECT_TRUE(probe_.threads.empty()) << "no body ran";
}

TEST_F(Dispatcher, ACommandWithoutARegisteredBodyIsAnsweredNotFound) {
  auto dispatcher =
      std::make_shared<const CommandDispatcher>(make_core_command_registry(), runtime_.executor());
  auto handler = make_command_handler(dispatcher);
  // The name is in the table and the argument is valid, so this answer can come only from the body
  // that the core registry lacks.
  handler(app_,
          shell::CommandCall{"main", "connect_vpn", shell::Json::parse(R"({"expectedAuthGeneration":1})")},
          answers_.responder(1));
  EXPECT_EQ(only_answer(1)["error"], "Command connect_vpn not found");
  handler(app_, shell::CommandCall{"main", "take_pending_store_launch", shell::Json::object()},
          answers_.responder(2));
  // False is still a successful answer: the core body ran and found no launch pending.
  EXPECT_EQ(only_answer(2)["value"], false);
}

struct DecodeCase {
  std::string command;
  CommandPayload payload;
  std::string error;  // empty: the body runs
};

TEST_F(Dispatcher, DecodesArgumentsStrictlyInTableOrder) {
  const std::string generation = "invalid args `expectedAuthGeneration` for command `disconnect_vpn`: ";
  // The wording depends on how the JSON number was parsed. 18446744073709551616 is one above the
  // u64 range, so it becomes floating point and fails as a type. 9223372036854775808 is one above
  // the i64 range but still fits u64, so it stays an integer and fails as a value. Likewise -1 is
  // an integer with a bad value, while 1.0 is refused as floating point although it is whole.
  // Optional arguments may be absent or null; required ones may be neither.
  const std::vector<DecodeCase> cases = {
      {"complete_token_request", json(R"({"token":"t","expectedAuthGeneration":1})"),
       "invalid args `requestId` for command `complete_token_request`: command complete_token_request "
       "missing "
       "required key requestId"},
      {"complete_token_request",
       json(R"({"requestId":"r","token":null,"errorCode":"E","expectedAuthGeneration":1})"), ""},
      {"disconnect_vpn", json(R"({"expectedAuthGeneration":-1})"),
       generation + "invalid value: integer `-1`, expected u64"},
      {"disconnect_vpn", json(R"({"expectedAuthGeneration":1.5})"),
       generation + "invalid type: floating point `1.5`, expected u64"},
      {"disconnect_vpn", json(R"({"expectedAuthGeneration":1.0})"),
       generation + "invalid type: floating point `1.0`, expected u64"},
      {"disconnect_vpn", json(R"({"expectedAuthGeneration":1e2})"),
       generation + "invalid type: floating point `100.0`, expected u64"},
      {"disconnect_vpn", json(R"({"expectedAuthGeneration":"3"})"),
       generation + "invalid type: string \"3\", expected u64"},
      {"disconnect_vpn", json(R"({"expectedAuthGeneration":18446744073709551616})"),
       generation + "invalid type: floating point `1.8446744073709552e+19`, expected u64"},
      {"disconnect_vpn", json(R"({"expectedAuthGeneration":null})"),
       generation + "invalid type: null, expected u64"},
      {"disconnect_vpn", json(R"({"ExpectedAuthGeneration":1})"),
       generation + "command disconnect_vpn missing required key expectedAuthGeneration"},
      {"disconnect_vpn", json(R"({"expectedAuthGeneration":18446744073709551615})"), ""},
      {"oauth_callback_start", json(R"({"ports":[19823,70000],"expectedFrontendGeneration":"1"})"),
       "invalid args `ports` for command `oauth_callback_start`: invalid value: integer `70000`, expected "
       "u16"},
      {"oauth_callback_start", json(R"({"ports":19823,"expectedFrontendGeneration":"1"})"),
       "invalid args `ports` for command `oauth_callback_start`: invalid type: integer `19823`, expected a "
       "sequence"},
      {"oauth_callback_start", json(R"({"ports":[],"expectedFrontendGeneration":"1"})"), ""},
      {"set_access_token", json(R"({"token":"t","expectedAuthGeneration":1})"),
       "invalid args `expiresAt` for command `set_access_token`: command set_access_token missing required "
       "key expiresAt"},
      {"set_access_token",
       json(R"({"token":"t","expiresAt":9223372036854775808,"expectedAuthGeneration":1})"),
       "invalid args `expiresAt` for command `set_access_token`: invalid value: integer "
       "`9223372036854775808`, expected i64"},
      {"connect_vpn", json(R"({"preserveIntentOnFailure":"yes","expectedAuthGeneration":1})"),
       "invalid args `preserveIntentOnFailure` for command `connect_vpn`: invalid type: string \"yes\", "
       "expected a boolean"},
      {"connect_vpn", json(R"({"expectedAuthGeneration":1})"), ""},
      // The first failing argument in table order wins; later ones are not looked at.
      {"ziti_enroll", json(R"({"deviceName":7,"expectedAuthGeneration":"x"})"),
       "invalid args `deviceName` for command `ziti_enroll`: invalid type: integer `7`, expected a string"},
      {"ziti_enroll", json(R"({"deviceName":null,"expectedAuthGeneration":1})"),
       "invalid args `deviceName` for command `ziti_enroll`: invalid type: null, expected a string"},
      // A payload that is not an object: optional arguments are absent, required ones missing.
      {"diagnose_connection_failure", json("[1]"), ""},
      {"export_connection_diagnostics", json("\"x\""),
       "invalid args `requestId` for command `export_connection_diagnostics`: command "
       "export_connection_diagnostics "
       "missing required key requestId"},
      // Raw bytes fail every argument, optional ones too; a command without arguments runs.
      {"diagnose_connection_failure", RawPayload{"{}"},
       "invalid args `failure` for command `diagnose_connection_failure`: command "
       "diagnose_connection_failure "
       "expected a value for key failure but the IPC call used a bytes payload"},
      {"complete_token_request", RawPayload{"abc"},
       "invalid args `requestId` for command `complete_token_request`: command complete_token_request "
       "expected a "
       "value for key requestId but the IPC call used a bytes payload"},
      {"get_vpn_state", RawPayload{"abc"}, ""},
      {"save_app_settings", json(R"({"settings":[]})"),
       "invalid args `settings` for command `save_app_settings`: invalid type: sequence, expected a map"},
      {"set_llm_access_token",
       json(R"({"token":"t","expiresAt":1,"expectedAuthGeneration":1,"modelSession":null})"), ""},
  };
  CommandDispatcher dispatcher(probe_registry(probe_), runtime_.executor());
  int id = 0;
  for (const auto& c : cases) {
    ++id;
    {
      // Commands recur in the table: complete_token_request runs in one row and must not run in a
      // later one, so an old entry would spoil the count. The inner scope frees the mutex before
      // the call, because an inline body locks it on this same thread.
      std::lock_guard lock(probe_.mutex);
      probe_.threads.clear();
    }
    ASSERT_TRUE(send(dispatcher, id, c.command, c.payload)) << c.command;
    auto answer = only_answer(id);
    // Bodies note themselves before they answer, so once the answer is in, the entry is there as
    // well.
    std::lock_guard lock(probe_.mutex);
    if (c.error.empty()) {
      EXPECT_EQ(answer["ok"], true) << id << " " << c.command << ": " << answer.dump();
      EXPECT_EQ(probe_.threads.count(c.command), 1u) << id;
    } else {
      EXPECT_EQ(answer["error"], c.error) << id << " " << c.command;
      EXPECT_EQ(probe_.threads.count(c.command), 0u) << id << ": the body must not run";
    }
  }
  std::lock_guard lock(probe_.mutex);
  // Only `threads` is cleared between rows, so `args` still holds what the accepted rows decoded.
  // The refused rows ran no body and could not overwrite it.
  const CommandArgs& completion = probe_.args.at("complete_token_request");
  EXPECT_EQ(completion.text("requestId"), "r");
  // The token was sent as null and expiresAt not sent at all; both read as nullopt, so a body
  // cannot tell the two apart.
  EXPECT_EQ(completion.optional_text("token"), std::nullopt);
  EXPECT_EQ(completion.optional_signed64("expiresAt"), std::nullopt);
  EXPECT_EQ(completion.optional_text("errorCode"), "E");
  EXPECT_EQ(probe_.args.at("connect_vpn").optional_boolean("preserveIntentOnFailure"), std::nullopt);
  EXPECT_EQ(probe_.args.at("oauth_callback_start").ports("ports"), std::vector<std::uint16_t>{});
  // An optional record comes back as a pointer, null here because the payload held null; its
  // reader, which accepts only objects, did not turn the call into an error.
  EXPECT_EQ(probe_.args.at("set_llm_access_token").optional_record<OrderedJson>("modelSession"), nullptr);
}

TEST_F(Dispatcher, AMissingSharedStateIsAnsweredWithTheStateAndTheCommand) {
  // Has no shared state at all, unlike app_, which the fixture's constructor fills.
  RecordingApp bare;
  CommandDispatcher dispatcher(probe_registry(probe_), runtime_.executor());
  struct Case {
    std::string command;
    std::string payload;
    std::string error;
  };
  int id = 0;
  // get_app_settings runs inline and get_vpn_state as a task, so the missing state is checked on
  // both paths; the third case asks for the other state type.
  for (const Case& c :
       {Case{"get_app_settings", "{}",
             "shared state `state` is not registered for command `get_app_settings`"},
        Case{"get_vpn_state", "{}", "shared state `state` is not registered for command `get_vpn_state`"},
        Case{"oauth_frontend_generation", "{}",
             "shared state `registry` is not registered for command `oauth_frontend_generation`"}}) {
    ++id;
    // Built by hand because send() dispatches to app_, which has the states.
    DispatchCall call{c.command, json(c.payload), answers_.responder(id)};
    ASSERT_TRUE(dispatcher.dispatch(bare, call));
    EXPECT_EQ(only_answer(id)["error"], c.error);
  }
  // A command that needs no state runs without it.
  DispatchCall flag{"take_pending_harness_setup", json("{}"), answers_.responder(8)};
  ASSERT_TRUE(dispatcher.dispatch(bare, flag));
  EXPECT_EQ(only_answer(8)["ok"], true);
}

TEST_F(Dispatcher, ABodyThatThrowsIsAnsweredOnceAsATaskFailure) {
  auto registry = std::make_shared<CommandRegistry>();
  // Asking the arguments for a key the table does not declare throws, which gives the inline path
  // its exception.
  ASSERT_TRUE(registry->add_inline("get_auth_generation",
                                   [](const CommandContext&, const CommandArgs& args) -> Result<OrderedJson> {
                                     (void)args.text("notDeclared");
                                     return OrderedJson(nullptr);
                                   }));
  ASSERT_TRUE(registry->add_task(
      "get_vpn_state", [](CommandContext, CommandArgs) -> boost::asio::awaitable<Result<OrderedJson>> {
        // Posting first suspends the coroutine, so the throw comes after it has been resumed on
        // the runtime. The error must then be caught where the task completes, as no caller is
        // left to receive it.
        co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
        throw std::runtime_error("boom");
      }));
  CommandDispatcher dispatcher(registry, runtime_.executor());
  ASSERT_TRUE(send(dispatcher, 1, "get_auth_generation", json("{}")));
  EXPECT_EQ(only_answer(1)["error"],
            "get_auth_generation task failed: the command has no argument `notDeclared`");
  ASSERT_TRUE(send(dispatcher, 2, "get_vpn_state", json("{}")));
  EXPECT_EQ(only_answer(2)["error"], "get_vpn_state task failed: boom");
}

TEST(CommandRegistryTest, RefusesRegistrationsThatCouldNotBeServed) {
  CommandRegistry registry;
  auto inline_body = [](const CommandContext&, const CommandArgs&) {
    return Result<OrderedJson>(OrderedJson());
  };
  auto task_body = [](CommandContext, CommandArgs) -> boost::asio::awaitable<Result<OrderedJson>> {
    co_return OrderedJson();
  };
  EXPECT_EQ(registry.add_inline("get_vpn_statz", inline_body).error().message(),
            "`get_vpn_statz` is not a command of the web interface");
  // get_vpn_state is a task command and get_app_settings an inline one; each is offered here in
  // the opposite mode.
  EXPECT_EQ(registry.add_inline("get_vpn_state", inline_body).error().message(),
            "command `get_vpn_state` is registered with a body of the wrong run mode");
  EXPECT_EQ(registry.add_task("get_app_settings", task_body).error().message(),
            "command `get_app_settings` is registered with a body of the wrong run mode");
  EXPECT_EQ(registry.add_inline("save_app_settings", inline_body).error().message(),
            "command `save_app_settings` has no reader for its record argument `settings`");
  EXPECT_TRUE(registry.add_task("get_vpn_state", task_body));
  EXPECT_EQ(registry.add_task("get_vpn_state", task_body).error().message(),
            "command `get_vpn_state` is registered twice");
  // Refused registrations leave nothing behind, and the repeated one does not add a second entry.
  EXPECT_EQ(registry.registered_names(), std::vector<std::string_view>{"get_vpn_state"});
}

TEST_F(Dispatcher, TheHarnessFlagIsTakenOnce) {
  CommandDispatcher dispatcher(make_core_command_registry(), runtime_.executor());
  (void)take_pending_harness_setup();
  // The flag is process-wide and belongs to neither the registry nor the fixture, so the take
  // above clears anything left by an earlier test. One set must then satisfy one take.
  set_pending_harness_setup();
  ASSERT_TRUE(send(dispatcher, 1, "take_pending_harness_setup", json("{}")));
  ASSERT_TRUE(send(dispatcher, 2, "take_pending_harness_setup", json("{}")));
  EXPECT_EQ(only_answer(1)["value"], true);
  EXPECT_EQ(only_answer(2)["value"], false);
}

TEST_F(Dispatcher, WorkbuddyMcpChecksTheGateBeforeTheGenerationAndAlwaysFreesIt) {
  auto registry = std::make_shared<CommandRegistry>();
  int writes = 0;
  ASSERT_TRUE(
      register_configure_workbuddy_mcp(*registry, [&](AppState& state) -> Result<WorkbuddyMcpConfigResult> {
        // Counts the writer's runs, so the end of the test can show that both refused calls
        // stopped before it.
        ++writes;
        EXPECT_TRUE(state.llm_config_operation_gate->is_held());
        return WorkbuddyMcpConfigResult{"C:\\mcp.json", std::nullopt, "C:\\bridge.exe", true};
      }));
  CommandDispatcher dispatcher(registry, runtime_.executor());
  // Makes 4 the current generation, so the calls that send 3 are stale.
  state_->auth_generation = 4;
  {
    auto held = state_->llm_config_operation_gate->try_acquire();
    ASSERT_TRUE(held);
    // This call is wrong on both counts, with the gate held and generation 3 out of date. Getting
    // the gate's error shows which check comes first; the end of the scope then releases the gate
    // for the calls below.
    ASSERT_TRUE(send(dispatcher, 1, "configure_workbuddy_mcp", json(R"({"expectedAuthGeneration":3})")));
    EXPECT_EQ(only_answer(1)["error"], "LLM_CONFIG_OPERATION_IN_PROGRESS");
  }
  ASSERT_TRUE(send(dispatcher, 2, "configure_workbuddy_mcp", json(R"({"expectedAuthGeneration":3})")));
  EXPECT_EQ(only_answer(2)["error"], "AUTH_OPERATION_STALE");
  // The stale refusal comes after the gate was taken, so that early exit has to release it too, or
  // the next call would be told an operation is in progress.
  EXPECT_FALSE(state_->llm_config_operation_gate->is_held());
  ASSERT_TRUE(send(dispatcher, 3, "configure_workbuddy_mcp", json(R"({"expectedAuthGeneration":4})")));
  // Comparing the dumped text fixes the order of the keys as well as their values, and shows that
  // an absent backup path is sent as null, not left out.
  EXPECT_EQ(only_answer(3)["value"].dump(),
            R"({"path":"C:\\mcp.json","backup_path":null,"launcher_path":"C:\\bridge.exe","changed":true})");
  EXPECT_FALSE(state_->llm_config_operation_gate->is_held());
  // Of the three calls, only the one with generation 4 reached the writer.
  EXPECT_EQ(writes, 1);
}

TEST_F(Dispatcher, TokenRequestCompletionGetsTheDecodedArgumentsAndItsErrorIsTheAnswer) {
  auto registry = std::make_shared<CommandRegistry>();
  std::vector<TokenRequestCompletion> seen;
  ASSERT_TRUE(register_complete_token_request(
      *registry, [&](AppState&, const TokenRequestCompletion& completion) -> Status {
        // Stored before the refusal is decided, so the failing "gone" request is counted as well.
        seen.push_back(completion);
        if (completion.request_id == "gone") return Error("BROKER_REQUEST_NOT_PENDING");
        return {};
      }));
  CommandDispatcher dispatcher(registry, runtime_.executor());
  ASSERT_TRUE(send(dispatcher, 1, "complete_token_request",
                   json(R"({"requestId":"r1","token":"t","expiresAt":-5,"expectedAuthGeneration":2})")));
  // A successful Status carries no value, and the web side receives null for it.
  EXPECT_EQ(only_answer(1)["value"], nullptr);
  ASSERT_TRUE(send(dispatcher, 2, "complete_token_request",
                   json(R"({"requestId":"gone","expectedAuthGeneration":2})")));
  EXPECT_EQ(only_answer(2)["error"], "BROKER_REQUEST_NOT_PENDING");
  ASSERT_TRUE(send(dispatcher, 3, "complete_token_request", json(R"({"expectedAuthGeneration":2})")));
  EXPECT_EQ(
      only_answer(3)["error"],
      "invalid args `requestId` for command `complete_token_request`: command complete_token_request missing "
      "required key requestId");
  // Two and not three: the call without requestId failed while its arguments were decoded and
  // never reached the function.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].token, "t");
  // A negative expiry passes unchanged, as the argument is a signed 64-bit number and decoding
  // checks no further range.
  EXPECT_EQ(seen[0].expires_at, -5);
  EXPECT_EQ(seen[0].expected_auth_generation, 2u);
  EXPECT_EQ(seen[1].token, std::nullopt);
}

}  // namespace
}  // namespace corvane::client
