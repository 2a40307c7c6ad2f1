// Kept apart from session_metadata.cpp: the user intent file's reader and the client state
// header both name the intent file.
#include "helper_client/client_state_helpers.h"
#include "provisioning/session_metadata.h"

namespace corvane::client {

boost::asio::awaitable<Result<std::optional<std::string>>> read_user_intent_timed(
    const TimedReadKind& kind, std::function<Result<std::optional<std::string>>()> job) {
  return timed_read<std::optional<std::string>>(kind, job ? std::move(job) : read_user_intent_file);
}

boost::asio::awaitable<Result<std::optional<std::string>>> read_user_intent_timed(const TimedReadKind& kind) {
  return read_user_intent_timed(kind, nullptr);
}

boost::asio::awaitable<Result<std::optional<std::string>>> read_user_intent_timed() {
  return read_user_intent_timed(timed_reads::kUserIntent, nullptr);
}

}  // namespace corvane::client
