// The sandbox's outside services and simulated machine, in one process:
//
//   corvane_sandbox_services --issuer <url> --public-key <pem file> --app-dir <folder>
//                            [--managed-domain <name>] [--tunnel-dns <address:port>]
//
// On the machine of CORVANE_MACHINE_ROOT it installs the fake system tools (the elevated install
// runs as after consent; NRPT cmdlets act on the registry), a machine GUID, and the fake tunnel
// program beside the client in --app-dir and, scripted alike, where the helper installs it. It
// starts on loopback the provisioning API (the application catalogue), the model gateway and the
// OCR and speech gateways with their upload-session services and one object store, all of which
// accept the tokens the sandbox's provider signs. It prints their addresses as one JSON line and
// runs until its standard input ends.
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "helper_contracts/helper_paths.h"
#include "platform/file_system.h"
#include "platform/machine.h"
#include "platform/registry.h"
#include "sandbox_token_check.h"
#include "testkit/fake_gateways.h"
#include "testkit/fake_model_gateway.h"
#include "testkit/fake_provisioning_api.h"
#include "testkit/fake_system_tools.h"
#include "testkit/fake_tunnel.h"

namespace {

using namespace corvane;
using nlohmann::json;

constexpr std::size_t kMaxKeyBytes = 64 * 1024;

struct Options {
  std::string issuer;
  std::filesystem::path public_key;
  std::filesystem::path app_dir;
  std::string managed_domain = "zt.corvane.example";
  std::optional<std::string> tunnel_dns;
};

std::optional<Options> parse(int argc, char** argv) {
  Options options;
  std::map<std::string, std::string> values;
  for (int i = 1; i + 1 < argc; i += 2) values[argv[i]] = argv[i + 1];
  if (argc % 2 == 0 || !values.contains("--issuer") || !values.contains("--public-key") ||
      !values.contains("--app-dir")) {
    return std::nullopt;
  }
  for (const auto& [name, value] : values) {
    if (name == "--issuer")
      options.issuer = value;
    else if (name == "--public-key")
      options.public_key = value;
    else if (name == "--app-dir")
      options.app_dir = value;
    else if (name == "--managed-domain")
      options.managed_domain = value;
    else if (name == "--tunnel-dns")
      options.tunnel_dns = value;
    else
      return std::nullopt;
  }
  return options;
}

// The catalogue: a few applications inside the managed network, each with its address there.
struct SandboxApp {
  const char* id;
  const char* name;
  const char* host;
  const char* icon_key;
  const char* description;
  const char* tag;
  const char* address;
};
constexpr SandboxApp kApps[] = {
    {"wiki", "知识库", "wiki", "knowledge", "集团知识库与制度文档", "文档", "100.64.10.11"},
    {"assistant", "智能助手", "assistant", "ai", "集团私有化大模型助手", "AI", "100.64.10.12"},
    {"finance", "财务报表", "finance", "finance", "月度与季度财务报表", "财务", "100.64.10.13"},
};

std::string catalogue_json(const std::string& domain) {
  json list = json::array();
  for (const auto& app : kApps) {
    const std::string host = std::string(app.host) + "." + domain;
    list.push_back({{"id", app.id},
                    {"name", app.name},
                    {"intercept_host", host},
                    {"web_capable", true},
                    {"icon_key", app.icon_key},
                    {"description", app.description},
                    {"tags", json::array({app.tag})},
                    {"action_url", "http://" + host + "/"},
                    {"authorized", true}});
  }
  return list.dump();
}

testkit::FakeTunnelScript tunnel_script(const Options& options) {
  testkit::FakeTunnelScript script;
  json services = json::array();
  for (const auto& app : kApps) {
    const std::string host = std::string(app.host) + "." + options.managed_domain;
    services.push_back(
        {{"Name", app.id}, {"Addresses", json::array({{{"IsHost", true}, {"HostName", host}}})}});
    script.dns_answers[host] = app.address;
  }
  script.event_status =
      json{{"Op", "status"},
           {"Status",
            {{"Identities", json::array({{{"Active", true}, {"Loaded", true}, {"Services", services}}})}}}}
          .dump();
  script.stdout_lines = {"tunnel started", "router connected"};
  script.dns_listen = options.tunnel_dns;
  return script;
}

// The fake tunnel program at `folder` with the sandbox's script.
Status place_tunnel(const std::filesystem::path& folder, const testkit::FakeTunnelScript& script) {
  CORVANE_TRY_STATUS(platform::create_dir_all(folder));
  CORVANE_TRY(auto tunnel, testkit::FakeTunnel::install(folder));
  return tunnel.script(script);
}

Status prepare_machine(const Options& options) {
  CORVANE_TRY_STATUS(platform::ensure_machine_layout());
  auto key = platform::RegistryKey::create(platform::RegistryRoot::local_machine,
                                           "SOFTWARE\\Microsoft\\Cryptography");
  if (!key) return key.error();
  CORVANE_TRY_STATUS(
      key->set_value("MachineGuid", platform::RegistryValue::string_value("sandbox-machine-0001")));
  CORVANE_TRY(auto tools, testkit::FakeSystemTools::install(platform::system32_dir()));
  CORVANE_TRY_STATUS(tools.script_elevated_install());
  CORVANE_TRY_STATUS(tools.emulate_nrpt_cmdlets());
  const auto script = tunnel_script(options);
  CORVANE_TRY_STATUS(place_tunnel(options.app_dir, script));
  return place_tunnel(helper::managed_bin_dir(), script);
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
        "usage: corvane_sandbox_services --issuer <url> --public-key <pem file> --app-dir <folder> "
        "[--managed-domain <name>] [--tunnel-dns <address:port>]");
  }
  auto pem = platform::read_file_bounded(options->public_key, kMaxKeyBytes);
  if (!pem) return fail("cannot read the public key: " + pem.error().message());
  auto check = testkit::SandboxTokenCheck::create(*pem, options->issuer);
  if (!check) return fail(check.error().message());
  testkit::BearerTokenCheck accepts = [check = *check](std::string_view token) {
    return check->accepts(token);
  };
  if (auto prepared = prepare_machine(*options); !prepared.ok()) return fail(prepared.error().message());

  auto provisioning = testkit::FakeProvisioningApi::start("");
  if (!provisioning) return fail("cannot start the provisioning API");
  provisioning->set_token_check(accepts);
  provisioning->set_services(catalogue_json(options->managed_domain));
  provisioning->set_catalog(catalogue_json(options->managed_domain));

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
  ocr->script_states({"queued", "running", "success"});
  ocr->set_result(R"({"artifacts":[{"name":"out/result.md"}]})");
  ocr->set_artifact("out/result.md", "# 识别结果\n\nCorvane sandbox OCR\n");
  asr->script_states({"queued", "running", "success"});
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
