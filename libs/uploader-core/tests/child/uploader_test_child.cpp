// The upload tests' child program: one encrypted upload of a file against the fake store on a
// loopback port, in a process of its own, so that a test can end it part-way as a crash would.
//
//   uploader_test_child <store port> <input file> <sessions folder> <part size> <object key>
//
// The store is the fake's with its default options; the keys are the tests' (upload_test_keys.h).
// Prints "uploaded" or the upload's error and exits with 0 or 1.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/path_text.h"
#include "testkit/fake_cos.h"
#include "upload_test_keys.h"
#include "uploader/cos_target.h"
#include "uploader/upload_auth_client.h"
#include "uploader/upload_pipeline.h"

int main(int argc, char** argv) {
  using namespace corvane::uploader;
  if (argc != 6) {
    std::fprintf(stderr, "usage: uploader_test_child <port> <input> <sessions> <part size> <object key>\n");
    return 2;
  }
  const corvane::testkit::FakeCosOptions store;
  const CreateUploadSessionResponse session{store.bucket,           store.region,     argv[5],
                                            store.secret_id,        store.secret_key, store.session_token,
                                            "2099-01-01T00:00:00Z", std::nullopt};
  auto target = cos_target_from_session(
      session, CosEndpoint{"http", "localhost", static_cast<std::uint16_t>(std::atoi(argv[1]))});
  if (!target) {
    std::printf("%s\n", target.error().message().c_str());
    return 1;
  }
  const CosClient client(std::move(*target));
  UploadPlan plan;
  plan.object_key = argv[5];
  plan.session_folder = corvane::platform::utf8_path(argv[3]);
  plan.part_size = std::strtoull(argv[4], nullptr, 10);
  plan.wrapping_key = *decode_key_hex32(testing::kWrappingKeyHex);
  plan.manifest_mac_key = *decode_key_hex32(testing::kManifestKeyHex);
  plan.state_mac_key = *decode_key_hex32(testing::kStateKeyHex);
  auto outcome = run_encrypted_upload(corvane::platform::utf8_path(argv[2]), std::move(plan), client);
  std::printf("%s\n", outcome ? "uploaded" : outcome.error().message().c_str());
  std::fflush(stdout);
  return outcome ? 0 : 1;
}
