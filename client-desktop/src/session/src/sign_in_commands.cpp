/*
 * Connects the sign-in commands to the code that carries them out. Registration binds each name
 * either to an inline handler that answers directly or to a coroutine task. Most tasks first build
 * a job that owns copies of its arguments, run it on the blocking pool and turn the result into
 * JSON, with null where there is nothing to return. Jobs that store or load credentials also carry
 * the auth generation the caller expects, which is passed on to the session code with the request.
 */
#include "session/sign_in_commands.h"

#include "app/blocking.h"
#include "app/client_events.h"
#include "oauth_callback/callback_listener.h"
#include "session/sign_in_store.h"
#include "session/token_commits.h"

namespace corvane::client {
namespace {

namespace asio = boost::asio;

// Runs `job` on the blocking pool; a job that did not complete is answered `failed_text` (with
// the pool's description when `with_cause`).
template <typename T>
asio::awaitable<Result<T>> on_blocking_pool(std::function<Result<T>()> job, std::string failed_text,
                                            bool with_cause) {
  // Two layers of failure meet here: `outcome.value` is set when the job ran to its end, and may
  // itself hold the job's own error. Only a job without a value gets `failed_text`.
  auto outcome = co_await start_blocking_with<Result<T>>(std::move(job)).wait();
  if (outcome.value) co_return std::move(*outcome.value);
  if (with_cause) failed_text += outcome.failure.value_or("cancelled");
  co_return Error(std::move(failed_text));
}

// Gives a command without a result its reply: the error, or JSON null.
Result<OrderedJson> null_on_success(const Status& status) {
  if (!status.ok()) return status.error();
  return OrderedJson(nullptr);
}

// The four key names are the command's interface, so renaming one changes what the caller
// receives.
Result<OrderedJson> oauth_config_json(const CommandContext& context, const CommandArgs&) {
  const OAuthConfig& config = context.state->oauth_config;
  OrderedJson json = OrderedJson::object();
  json["logto_endpoint"] = config.logto_endpoint;
  json["client_id"] = config.client_id;
  json["redirect_uri"] = config.redirect_uri;
  json["provision_api_url"] = config.provision_api_url;
  return json;
}

// The jobs are built outside the coroutines: GCC 12 mishandles lambdas with moved captures
// that are created inside a coroutine body.
std::function<Result<oauth::OAuthCallbackLease>()> start_job(shell::App* app, std::shared_ptr<AppState> state,
                                                             const CommandArgs& args) {
  // The registry is looked up now, but its absence is reported by the job, so that the error
  // reaches the caller by the same path as other startup errors.
  auto registry = app->try_state<OAuthServerRegistry>();
  // The values are copied out of `args`, so the job does not depend on its lifetime. `app` is a
  // plain pointer and must outlive both the job and the sink.
  return [app, state, registry, ports = args.ports("ports"),
          generation = args.text("expectedFrontendGeneration")] {
    if (!registry) return Result<oauth::OAuthCallbackLease>(Error("OAuth callback registry is unavailable"));
    // The sink shares ownership of the state, so the state stays alive for as long as a copy of
    // the sink is held.
    auto sink = [app, state](const OrderedJson& payload) {
      // Noted before the page can commit the tokens of that sign-in.
      note_sign_in_callback(*state);
      return emit_json_event(*app, events::kOAuthUrl, payload);
    };
    return oauth::start_oauth_callback_listener(registry, sink, ports, generation);
  };
}

// The `true` only marks success, as a Result<bool> needs some value; callback_cancel drops it and
// answers null.
std::function<Result<bool>()> cancel_job(shell::App* app, const CommandArgs& args) {
  auto registry = app->try_state<OAuthServerRegistry>();
  return [registry, port = args.port("port"), lease = args.text("lease")]() -> Result<bool> {
    if (!registry) return Error("OAuth callback registry is unavailable");
    CORVANE_TRY_STATUS(oauth::cancel_oauth_callback_listener(*registry, port, lease));
    return true;
  };
}

// The expected generation is the caller's, taken from the arguments and not read from the state
// when the job runs. Reading it there would make the comparison with the current generation
// pointless.
std::function<Result<bool>()> commit_job(std::shared_ptr<AppState> state, const CommandArgs& args) {
  return [state, token = args.text("token"), expires_at = args.signed64("expiresAt"),
          generation = args.unsigned64("expectedAuthGeneration")]() -> Result<bool> {
    CORVANE_TRY_STATUS(commit_access_token(*state, token, expires_at, generation));
    return true;
  };
}

std::function<Result<bool>()> llm_commit_job(std::shared_ptr<AppState> state, const CommandArgs& args) {
  // The session is copied out of `args` so that the job owns it. Without a "modelSession" argument
  // it stays empty, and the commit is given no session.
  std::optional<ModelSession> session;
  if (const ModelSession* given = args.optional_record<ModelSession>("modelSession")) session = *given;
  return [state, token = args.text("token"), expires_at = args.signed64("expiresAt"),
          generation = args.unsigned64("expectedAuthGeneration"), session]() -> Result<bool> {
    CORVANE_TRY_STATUS(commit_llm_access_token(*state, token, expires_at, generation, session));
    return true;
  };
}

// "request" has to be the name under which register_sign_in_commands attaches the decoder, since
// the typed record comes from there.
std::function<Result<std::optional<Tokens>>()> storage_job(std::shared_ptr<AppState> state,
                                                           const CommandArgs& args) {
  return [state, request = args.record<PrimaryLoginRequest>("request"),
          generation = args.unsigned64("expectedAuthGeneration")] {
    return primary_login_storage_job(*state, request, generation);
  };
}

std::function<Result<std::optional<ModelSession>>()> model_session_job(std::shared_ptr<AppState> state,
                                                                       const CommandArgs& args) {
  return [state, generation = args.unsigned64("expectedAuthGeneration")] {
    return load_model_session_job(*state, generation);
  };
}

// The context and arguments are taken by value, here and in the tasks below, because a reference
// parameter could dangle once the coroutine has suspended.
asio::awaitable<Result<OrderedJson>> callback_start(CommandContext context, CommandArgs args) {
  // With `true` the pool's description is added straight after the text, which is why the text
  // ends in a colon and a space; without a description the message ends in "cancelled".
  auto started = co_await on_blocking_pool<oauth::OAuthCallbackLease>(
      start_job(context.app, context.state, args), "OAuth callback startup worker failed: ", true);
  if (!started.ok()) co_return std::move(started).error();
  co_return oauth::oauth_callback_lease_to_json(*started);
}

asio::awaitable<Result<OrderedJson>> callback_cancel(CommandContext context, CommandArgs args) {
  auto cancelled = co_await on_blocking_pool<bool>(cancel_job(context.app, args),
                                                   "OAuth callback cancellation worker failed: ", true);
  if (!cancelled.ok()) co_return std::move(cancelled).error();
  co_return OrderedJson(nullptr);
}

asio::awaitable<Result<OrderedJson>> set_access_token(CommandContext context, CommandArgs args) {
  auto committed = co_await on_blocking_pool<bool>(commit_job(context.state, args),
                                                   "Access token commit task failed: ", true);
  if (!committed.ok()) co_return std::move(committed).error();
  co_return OrderedJson(nullptr);
}

// Here a job that did not complete is answered with the bare code and no cause appended, so the
// caller can compare the whole text.
asio::awaitable<Result<OrderedJson>> set_llm_access_token(CommandContext context, CommandArgs args) {
  auto committed = co_await on_blocking_pool<bool>(llm_commit_job(context.state, args),
                                                   "MODEL_SESSION_COMMIT_TASK_FAILED", false);
  if (!committed.ok()) co_return std::move(committed).error();
  co_return OrderedJson(nullptr);
}

// Needs no job of its own, as is_authenticated is awaited directly.
asio::awaitable<Result<OrderedJson>> authenticated(CommandContext context, CommandArgs) {
  auto signed_in = co_await is_authenticated(*context.state);
  if (!signed_in.ok()) co_return std::move(signed_in).error();
  co_return OrderedJson(*signed_in);
}

// Null means that no record file exists yet. A record that exists but holds no tokens is answered
// with a tokens object instead.
asio::awaitable<Result<OrderedJson>> primary_login_storage(CommandContext context, CommandArgs args) {
  auto tokens = co_await on_blocking_pool<std::optional<Tokens>>(storage_job(context.state, args),
                                                                 "PRIMARY_LOGIN_TASK_FAILED", false);
  if (!tokens.ok()) co_return std::move(tokens).error();
  co_return tokens->has_value() ? OrderedJson(tokens_to_json(**tokens)) : OrderedJson(nullptr);
}

// Null covers both a missing session file and a stored session that fails validation against the
// current access token.
asio::awaitable<Result<OrderedJson>> load_model_session(CommandContext context, CommandArgs args) {
  auto session = co_await on_blocking_pool<std::optional<ModelSession>>(
      model_session_job(context.state, args), "MODEL_SESSION_LOAD_TASK_FAILED", false);
  if (!session.ok()) co_return std::move(session).error();
  co_return session->has_value() ? OrderedJson(model_session_to_json(**session)) : OrderedJson(nullptr);
}

}  // namespace

// Stops at the first command that cannot be added and returns its error; the commands added before
// it are not taken back here.
Status register_sign_in_commands(CommandRegistry& registry) {
  CORVANE_TRY_STATUS(registry.add_inline("get_oauth_config", oauth_config_json));
  // Both returns name Result<OrderedJson> because the lambda declares no return type, and the
  // types deduced from its returns must agree.
  CORVANE_TRY_STATUS(
      registry.add_inline("oauth_frontend_generation", [](const CommandContext& context, const CommandArgs&) {
        auto generation = oauth::read_frontend_generation(*context.oauth_registry);
        if (!generation.ok()) return Result<OrderedJson>(std::move(generation).error());
        return Result<OrderedJson>(OrderedJson(*generation));
      }));
  CORVANE_TRY_STATUS(registry.add_task("oauth_callback_start", callback_start));
  CORVANE_TRY_STATUS(registry.add_task("oauth_callback_cancel", callback_cancel));
  CORVANE_TRY_STATUS(
      registry.add_inline("oauth_callback_ack", [](const CommandContext& context, const CommandArgs& args) {
        return null_on_success(oauth::acknowledge_oauth_callback(
            *context.oauth_registry, args.text("deliveryId"), args.boolean("accepted")));
      }));
  CORVANE_TRY_STATUS(registry.add_task("set_access_token", set_access_token));
  // The key must equal the name that llm_commit_job asks for; the decoder turns the JSON argument
  // into a ModelSession before the task sees it.
  CORVANE_TRY_STATUS(
      registry.add_task("set_llm_access_token", set_llm_access_token,
                        {{"modelSession", record_decoder<ModelSession>(model_session_from_json)}}));
  // A caller fetches this number first and sends it back as "expectedAuthGeneration". If it has
  // changed by then, the storage and model session jobs answer AUTH_OPERATION_STALE.
  CORVANE_TRY_STATUS(
      registry.add_inline("get_auth_generation", [](const CommandContext& context, const CommandArgs&) {
        return Result<OrderedJson>(OrderedJson(context.state->auth_generation.load()));
      }));
  CORVANE_TRY_STATUS(registry.add_inline("get_access_token_commit_evidence",
                                         [](const CommandContext& context, const CommandArgs&) {
                                           return access_token_commit_evidence(*context.state);
                                         }));
  CORVANE_TRY_STATUS(registry.add_inline("get_llm_access_token_commit_evidence",
                                         [](const CommandContext& context, const CommandArgs&) {
                                           return llm_access_token_commit_evidence(*context.state);
                                         }));
  CORVANE_TRY_STATUS(registry.add_task("is_authenticated", authenticated));
  CORVANE_TRY_STATUS(
      registry.add_task("primary_login_storage", primary_login_storage,
                        {{"request", record_decoder<PrimaryLoginRequest>(primary_login_request_from_json)}}));
  CORVANE_TRY_STATUS(registry.add_task("load_model_session", load_model_session));
  return {};
}

}  // namespace corvane::client
