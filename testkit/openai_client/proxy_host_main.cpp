// Tests only: the model proxy on an ephemeral port in front of the fake model gateway, with a
// model token, a sign-in and a device assertion in place. Prints one JSON line
// {"base_url":…,"api_key":…} and runs until its standard input closes. The input line
// "stall_next_stream" makes the gateway's next stream send its first event and hold the rest; the
// host answers "stall_next_stream: ok" once the gateway has taken it.
#include <chrono>
#include <iostream>
#include <string>
#include <thread>

#include "base/json.h"
#include "llm_proxy/llm_proxy_state.h"
#include "platform/environment.h"
#include "testkit/fake_model_gateway.h"

using namespace corvane;
using namespace corvane::client;

int main() {
  auto gateway = testkit::FakeModelGateway::start();
  if (!gateway) return 2;
  platform::set_env(kLlmGatewayUrlVariable, gateway->base_url());
  auto primary = make_token_cell();
  auto model = make_token_cell();
  **primary->lock() = TokenRecord{"primary-token", unix_now_seconds() + 3600};
  **model->lock() = TokenRecord{"model-token", unix_now_seconds() + 3600};
  LlmProxyConfig config;
  config.port = 0;
  auto state = init_llm_proxy_state(primary, model,
                                    make_settings_cell(AppSettings{"http://provision.test", "corp"}), config);
  **state->local_capability.lock() = new_local_capability_text();
  state->fetch_device_assertion =
      [](std::string,
         std::uint64_t) -> boost::asio::awaitable<std::variant<DeviceAssertionAnswer, LlmProxyError>> {
    co_return DeviceAssertionAnswer{"device-assertion", unix_now_seconds() + 300};
  };
  start_llm_proxy_once(state);
  for (int i = 0; i < 1000 && !llm_proxy_status(*state).running; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const LlmProxyStatus status = llm_proxy_status(*state);
  if (!status.running) {
    std::cerr << "proxy did not start: " << status.error.value_or("") << "\n";
    return 1;
  }
  OrderedJson ready;
  ready["base_url"] = status.base_url;
  ready["api_key"] = status.local_capability;
  std::cout << to_compact_json(ready) << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "stall_next_stream") {
      gateway->fail_next(testkit::GatewayFailure::stall_mid_stream);
      std::cout << "stall_next_stream: ok" << std::endl;
    }
  }
  stop_llm_proxy_listener(*state);
  gateway->server().stop();
  return 0;
}
