/*
 * Writes a BrokerError as a JSON object, code before message, and that object as compact one-line
 * text.
 */
#include "records/broker_error.h"

namespace corvane::client {

OrderedJson broker_error_to_json(const BrokerError& error) {
  OrderedJson json = OrderedJson::object();
  json["code"] = error.code;
  json["message"] = error.message;
  return json;
}

std::string serialize_broker_error(const BrokerError& error) {
  return to_compact_json(broker_error_to_json(error));
}

}  // namespace corvane::client
