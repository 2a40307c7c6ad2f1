// The sandbox's outside services and simulated machine, in one process:
//
//   corvane_sandbox_services --issuer <url> --public-key <pem file> [--app-dir <folder>]
//                            [--managed-domain <name>] [--tunnel-dns <address:port>]
//                            [--va-vozez <program>] [--provisioning-port <port>]
//
// With --app-dir it prepares the machine of CORVANE_MACHINE_ROOT (sandbox_machine.h: the fake
// system tools, a machine GUID, the fake tunnel program beside the client in --app-dir and where
// the helper installs it); without, the machine is another's (the Windows programs' machine is
// wine's, which corvane_sandbox_machine prepares). It starts on loopback the provisioning API
// (the application catalogue), the model gateway and the OCR and speech gateways with their
// upload-session services and one object store, all of which accept the tokens the sandbox's
// provider signs. It prints their addresses as one JSON line and runs until its standard input
// ends.
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/file_system.h"
#include "platform/machine.h"
#include "sandbox_machine.h"
#include "sandbox_token_check.h"
#include "testkit/contracts.h"
#include "testkit/fake_gateways.h"
#include "testkit/fake_model_gateway.h"
#include "testkit/fake_provisioning_api.h"

namespace {

using namespace corvane;
using nlohmann::json;
using testkit::ManagedHost;

constexpr std::size_t kMaxKeyBytes = 64 * 1024;

struct Options {
  std::string issuer;
  std::filesystem::path public_key;
  std::string managed_domain = "zt.corvane.example";
  // The provisioning API's port (0: any), which a build may hold as its built-in address.
  std::uint16_t provisioning_port = 0;
  // The machine to prepare (with --app-dir), when the sandbox's machine is this program's.
  bool prepare_machine = false;
  testkit::SandboxMachineOptions machine;
};

std::optional<Options> parse(int argc, char** argv) {
  Options options;
  std::map<std::string, std::string> values;
  for (int i = 1; i + 1 < argc; i += 2) values[argv[i]] = argv[i + 1];
  if (argc % 2 == 0 || !values.contains("--issuer") || !values.contains("--public-key")) {
    return std::nullopt;
  }
  for (const auto& [name, value] : values) {
    if (name == "--issuer")
      options.issuer = value;
    else if (name == "--public-key")
      options.public_key = value;
    else if (name == "--app-dir")
      options.machine.app_dir = value;
    else if (name == "--managed-domain")
      options.managed_domain = value;
    else if (name == "--tunnel-dns")
      options.machine.tunnel_dns = value;
    else if (name == "--va-vozez")
      options.machine.va_vozez = value;
    else if (name == "--provisioning-port") {
      unsigned port = 0;
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), port);
      if (ec != std::errc() || end != value.data() + value.size() || port == 0 || port > 65535)
        return std::nullopt;
      options.provisioning_port = static_cast<std::uint16_t>(port);
    } else
      return std::nullopt;
  }
  options.prepare_machine = values.contains("--app-dir");
  return options;
}

// The overlay service list (GET /api/v1/ziti/services): one entry per managed host.
std::string services_json(const json& catalogue, const std::vector<ManagedHost>& hosts) {
  json list = json::array();
  for (const auto& managed : hosts) {
    for (const auto& app : catalogue) {
      if (app.at("id") != managed.app_id) continue;
      list.push_back({{"id", managed.app_id},
                      {"name", app.at("name")},
                      {"intercept_host", managed.host},
                      {"intercept_port", nullptr},
                      {"web_capable", true},
                      {"authorized", app.value("authorized", false)}});
    }
  }
  return list.dump();
}

int fail(const std::string& message) {
  std::cerr << "corvane_sandbox_services: " << message << "\n";
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  platform::apply_machine_environment_defaults();
  auto options = parse(argc, argv);
  if (!options) {
    return fail(
        "usage: corvane_sandbox_services --issuer <url> --public-key <pem file> [--app-dir <folder>] "
        "[--managed-domain <name>] [--tunnel-dns <address:port>] [--va-vozez <program>] "
        "[--provisioning-port <port>]");
  }
  auto pem = platform::read_file_bounded(options->public_key, kMaxKeyBytes);
  if (!pem) return fail("cannot read the public key: " + pem.error().message());
  auto check = testkit::SandboxTokenCheck::create(*pem, options->issuer);
  if (!check) return fail(check.error().message());
  testkit::BearerTokenCheck accepts = [check = *check](std::string_view token) {
    return check->accepts(token);
  };
  const std::string catalogue_text = testkit::contract_text("app_catalogue.json");
  const json catalogue = json::parse(catalogue_text);
  const auto hosts = testkit::managed_hosts(catalogue, options->managed_domain);
  if (options->prepare_machine) {
    if (auto prepared = testkit::prepare_sandbox_machine(options->machine, hosts); !prepared.ok())
      return fail(prepared.error().message());
  }

  auto provisioning = testkit::FakeProvisioningApi::start("", options->provisioning_port);
  if (!provisioning) return fail("cannot start the provisioning API");
  provisioning->set_token_check(accepts);
  provisioning->set_services(services_json(catalogue, hosts));
  provisioning->set_catalog(catalogue_text);
  provisioning->set_announcements(testkit::contract_text("announcements.json"));
  // The interface's page calls the API from its own origin (the headless shell's, or the
  // window's custom scheme).
  provisioning->allow_origins([](std::string_view origin) {
    static const std::regex kInterfaceOrigin(R"(^(http://corvane\.localhost(:\d+)?|corvane://localhost)$)");
    return std::regex_match(origin.begin(), origin.end(), kInterfaceOrigin);
  });

  auto models = testkit::FakeModelGateway::start();
  if (!models) return fail("cannot start the model gateway");
  models->set_token_check(accepts);
  models->set_models_json(R"([{"id":"corvane-chat","object":"model","owned_by":"corvane"},)"
                          R"({"id":"corvane-coder","object":"model","owned_by":"corvane"}])");

  testkit::FakeGatewayOptions gateway_options;
  gateway_options.token_check = accepts;
  auto cos = testkit::FakeCos::start();
  if (!cos) return fail("cannot start the object store");
  std::shared_ptr<testkit::FakeCos> shared_cos(std::move(cos));
  auto ocr = testkit::FakeOcrGateway::start(gateway_options, shared_cos);
  auto asr = testkit::FakeAsrGateway::start(gateway_options, shared_cos);
  if (!ocr || !asr) return fail("cannot start the OCR and speech gateways");
  const json states = json::parse(testkit::contract_text("task_states.json"));
  ocr->script_states(states.at("ocr").get<std::vector<std::string>>());
  ocr->set_result(R"({"artifacts":[{"name":"out/result.md"}]})");
  ocr->set_artifact("out/result.md", "# 识别结果\n\nCorvane sandbox OCR\n");
  asr->script_states(states.at("asr").get<std::vector<std::string>>());
  asr->set_result(R"({"text":"Corvane sandbox speech"})");

  const json addresses{
      {"provisioning", provisioning->base_url()},
      {"model_gateway", models->base_url()},
      {"ocr_gateway", ocr->base_url()},
      {"asr_gateway", asr->base_url()},
      {"cos_endpoint", "http://localhost:" + std::to_string(shared_cos->port())},
      {"ports", json::array({provisioning->http().port(), models->server().port(), ocr->http().port(),
                             asr->http().port(), shared_cos->port(), ocr->sessions().http().port(),
                             asr->sessions().http().port()})},
  };
  std::cout << addresses.dump() << std::endl;

  // Runs until the launcher closes the standard input (or ends).
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}
