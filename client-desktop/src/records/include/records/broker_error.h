// The error object of a link-broker response, written under the response's last key `error`.
#pragma once

#include <string>

#include "base/json.h"

namespace corvane::client {

struct BrokerError {
  std::string code;
  std::string message;

  friend bool operator==(const BrokerError&, const BrokerError&) = default;
};

OrderedJson broker_error_to_json(const BrokerError& error);
std::string serialize_broker_error(const BrokerError& error);

}  // namespace corvane::client
