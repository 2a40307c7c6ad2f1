// The sandbox's outside services and simulated machine, in one process:
//
//   corvane_sandbox_services --issuer <url> --public-key <pem file> --app-dir <folder>
//                            [--managed-domain <name>] [--tunnel-dns <address:port>]
//                            [--va-vozez <program>]
//
// On the machine of CORVANE_MACHINE_ROOT it installs the fake system tools (the elevated install
// runs as after consent; NRPT cmdlets act on the registry), a machine GUID, and the fake tunnel
// program beside the client in --app-dir and, scripted alike, where the helper installs it. It
// starts on loopback the provisioning API (the application catalogue), the model gateway and the
// OCR and speech gateways with their upload-session services and one object store, all of which
// accept the tokens the sandbox's provider signs. It prints their addresses as one JSON line and
// runs until its standard input ends.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "helper_contracts/helper_paths.h"
#include "platform/environment.h"
#include "platform/file_system.h"
#include "platform/machine.h"
#include "platform/registry.h"
#include "platform/version_resource.h"
#include "sandbox_token_check.h"
#include "testkit/contracts.h"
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
  // A stand-in of the VA-vozez desktop application, installed for the user when given.
  std::optional<std::filesystem::path> va_vozez;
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
    else if (name == "--va-vozez")
      options.va_vozez = value;
    else
      return std::nullopt;
  }
  return options;
}

// The application catalogue (the shared contract): each host of an application's addresses that
// lies in the managed domain gets its own address in the tunnel's range, which the tunnel's DNS
// answers for it.
struct ManagedHost {
  std::string app_id;
  std::string host;
  std::string address;
};

void collect_url_host(const json& value, const std::string& domain, std::vector<std::string>& hosts) {
  if (!value.is_string()) return;
  const std::string url = value.get<std::string>();
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string::npos) return;
  const auto host_start = scheme_end + 3;
  const auto host_end = url.find_first_of(":/?#", host_start);
  const std::string host =
      url.substr(host_start, host_end == std::string::npos ? std::string::npos : host_end - host_start);
  if (host.size() > domain.size() + 1 && host.ends_with("." + domain) &&
      std::find(hosts.begin(), hosts.end(), host) == hosts.end()) {
    hosts.push_back(host);
  }
}

std::vector<ManagedHost> managed_hosts(const json& catalogue, const std::string& domain) {
  std::vector<ManagedHost> out;
  int next = 11;
  for (const auto& app : catalogue) {
    std::vector<std::string> hosts;
    collect_url_host(app.value("launch_url", json()), domain, hosts);
    const json actions = app.value("platform_actions", json());
    if (actions.is_object()) {
      for (const char* platform : {"windows", "web"}) {
        const json action = actions.value(platform, json());
        if (!action.is_object()) continue;
        collect_url_host(action.value("target", json()), domain, hosts);
        collect_url_host(action.value("fallback_url", json()), domain, hosts);
      }
    }
    for (const auto& host : hosts) {
      out.push_back({app.at("id").get<std::string>(), host, "100.64.10." + std::to_string(next++)});
    }
  }
  return out;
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

testkit::FakeTunnelScript tunnel_script(const Options& options, const std::vector<ManagedHost>& hosts) {
  testkit::FakeTunnelScript script;
  json services = json::array();
  for (const auto& managed : hosts) {
    services.push_back({{"Name", managed.app_id},
                        {"Addresses", json::array({{{"IsHost", true}, {"HostName", managed.host}}})}});
    script.dns_answers[managed.host] = managed.address;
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

// VA-vozez as its installer leaves it for the user: the main program with its version resource
// where the client looks for it.
Status install_va_vozez(const std::filesystem::path& program) {
  auto local = platform::get_env("LOCALAPPDATA");
  if (!local) return Error("LOCALAPPDATA is not set");
  const std::filesystem::path folder = std::filesystem::path(*local) / "Programs" / "VA-vozez";
  CORVANE_TRY_STATUS(platform::create_dir_all(folder));
  const std::filesystem::path target = folder / "corvane-harness-desktop.exe";
  std::error_code error;
  std::filesystem::copy_file(program, target, std::filesystem::copy_options::overwrite_existing, error);
  if (error) return Error("copy VA-vozez: " + error.message());
  const platform::FixedVersion version{1, 10, 0, 0};
  return platform::attach_version_resource(target, platform::make_version_resource(version, version));
}

Status prepare_machine(const Options& options, const std::vector<ManagedHost>& hosts) {
  CORVANE_TRY_STATUS(platform::ensure_machine_layout());
  auto key = platform::RegistryKey::create(platform::RegistryRoot::local_machine,
                                           "SOFTWARE\\Microsoft\\Cryptography");
  if (!key) return key.error();
  CORVANE_TRY_STATUS(
      key->set_value("MachineGuid", platform::RegistryValue::string_value("sandbox-machine-0001")));
  CORVANE_TRY(auto tools, testkit::FakeSystemTools::install(platform::system32_dir()));
  CORVANE_TRY_STATUS(tools.script_elevated_install());
  CORVANE_TRY_STATUS(tools.emulate_nrpt_cmdlets());
  if (options.va_vozez) CORVANE_TRY_STATUS(install_va_vozez(*options.va_vozez));
  const auto script = tunnel_script(options, hosts);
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
        "[--managed-domain <name>] [--tunnel-dns <address:port>] [--va-vozez <program>]");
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
  const auto hosts = managed_hosts(catalogue, options->managed_domain);
  if (auto prepared = prepare_machine(*options, hosts); !prepared.ok())
    return fail(prepared.error().message());

  auto provisioning = testkit::FakeProvisioningApi::start("");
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
