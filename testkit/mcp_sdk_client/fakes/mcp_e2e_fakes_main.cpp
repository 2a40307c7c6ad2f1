// The outside services of the MCP end-to-end test as one program: a fake link broker (launch and
// token answers; speech-recognition tokens come after a pause so that a call can be overtaken)
// with its descriptor in the data folder, and the fake OCR and speech gateways, which share one
// object store so that one cvcli (one COS endpoint) can upload for both. Prints one JSON line with
// their addresses and serves until its standard input ends.
//
//   mcp_e2e_fakes <data folder> <pipe name>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/rfc3339.h"
#include "platform/path_text.h"
#include "platform/process.h"
#include "testkit/fake_broker.h"
#include "testkit/fake_gateways.h"

namespace {

using namespace corvane;
using testkit::FakeBrokerAnswer;
using testkit::FakeBrokerRequest;

constexpr auto kSlowTokenPause = std::chrono::milliseconds(700);

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args = platform::program_arguments(argc, argv);
  if (args.size() != 3) {
    std::cerr << "usage: mcp_e2e_fakes <data folder> <pipe name>\n";
    return 2;
  }
  const std::filesystem::path data_dir = platform::utf8_path(args[1]);
  const std::shared_ptr<testkit::FakeCos> cos = testkit::FakeCos::start();
  if (!cos) {
    std::cerr << "mcp_e2e_fakes: the object store did not start\n";
    return 1;
  }
  auto ocr = testkit::FakeOcrGateway::start({}, cos);
  auto asr = testkit::FakeAsrGateway::start({}, cos);
  if (!ocr || !asr) {
    std::cerr << "mcp_e2e_fakes: the gateways did not start\n";
    return 1;
  }
  ocr->script_states({"running"});
  ocr->set_result(R"({"pages":1,"artifacts":[{"name":"out/mineru.md","media_type":"text/markdown"}]})");
  ocr->set_artifact("out/mineru.md", "# Scan\n\nHello\n");
  asr->script_states({"running"});
  asr->set_result(R"({"result":{"segments":[{"text":"你好"},{"sentence":"世界"}]},"duration":1.5})");
  const std::string session_capability = testkit::test_capability('s');
  testkit::FakeBroker broker(args[2]);
  broker.respond([&](const FakeBrokerRequest& request) {
    if (request.operation() == "launch")
      return FakeBrokerAnswer::launch(request, broker.endpoint(), session_capability);
    if (request.capability() != session_capability)
      return FakeBrokerAnswer::error(request, "SESSION_CHANGED");
    const std::string service = request.json.value("service", "");
    if (service == "asr") std::this_thread::sleep_for(kSlowTokenPause);
    UtcInstant expiry = UtcInstant::now();
    expiry.unix_seconds += 3600;
    return FakeBrokerAnswer::token(request, request.json.value("audience", ""), ocr->access_token(), expiry);
  });
  std::filesystem::create_directories(data_dir);
  testkit::write_test_descriptor(data_dir / "cvcli_broker.json", broker.endpoint(),
                                 testkit::test_capability('b'));

  OrderedJson ready = OrderedJson::object();
  ready["endpoint"] = broker.endpoint();
  ready["capability"] = session_capability;
  ready["ocr_base_url"] = ocr->base_url();
  ready["asr_base_url"] = asr->base_url();
  ready["cos_endpoint"] = "http://localhost:" + std::to_string(cos->port());
  std::cout << to_compact_json(ready) << std::endl;

  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}
