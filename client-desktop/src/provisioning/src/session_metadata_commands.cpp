/*
 * Turns the timed reads of the user intent and the device ID into JSON command answers, passing
 * read errors on.
 */
#include "provisioning/provisioning_commands.h"
#include "provisioning/session_metadata.h"

namespace corvane::client {

boost::asio::awaitable<Result<OrderedJson>> get_user_intent() {
  auto intent = co_await read_user_intent_timed();
  if (!intent) co_return intent.error();
  // A missing intent becomes an empty JSON string, not null.
  co_return OrderedJson(intent->value_or(""));
}

boost::asio::awaitable<Result<OrderedJson>> get_current_device_id() {
  auto device_id = co_await read_device_id_timed();
  if (!device_id) co_return device_id.error();
  co_return OrderedJson(std::move(*device_id));
}

}  // namespace corvane::client
