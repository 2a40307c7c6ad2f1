#include "uploader/upload_pipeline.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <thread>

#include "base/blake3.h"
#include "base/scope_exit.h"
#include "platform/file_faults.h"
#include "platform/file_system.h"
#include "platform/process.h"
#include "testkit/independent_decryption.h"
#include "upload_fixture.h"
#include "uploader/cos_multipart.h"
#include "uploader/crypto_labels.h"
#include "uploader/manifest.h"

namespace corvane::uploader::testing {
namespace {

constexpr std::uint64_t kMiB = 1024 * 1024;

using Json = nlohmann::ordered_json;

std::string keyed_mac_of(const char* key_hex, std::string_view label, const std::string& text) {
  const SecretKey32 key = *decode_key_hex32(key_hex);
  return keyed_mac_hex(key, label, text);
}

// The MAC a verifier computes from a stored record: parse, null the MAC, compact text.
std::string recomputed_mac(const std::string& stored, const char* key_hex, std::string_view label) {
  Json record = Json::parse(stored);
  record["mac_hex"] = nullptr;
  return keyed_mac_of(key_hex, label, record.dump());
}

class UploadPipelineTest : public UploadFixture {
 protected:
  // Checks the upload's digests against the stored object and manifest: the whole file's and
  // each part's, of the plaintext and of the ciphertext. Gives the object and the manifest.
  std::pair<std::string, std::string> expect_digests_of(const std::string& content,
                                                        const UploadOutcome& outcome) {
    const auto object = cos_->object(outcome.object_key);
    const auto manifest = cos_->object(outcome.object_key + ".manifest.json");
    if (!object || !manifest) {
      ADD_FAILURE() << "the object or its manifest is missing";
      return {};
    }
    EXPECT_EQ(outcome.plaintext_hash, blake3_hex(content));
    EXPECT_EQ(outcome.ciphertext_hash, blake3_hex(*object));
    const Json parsed = Json::parse(*manifest);
    EXPECT_EQ(parsed["parts"].size(), outcome.part_count);
    std::size_t plain_at = 0;
    std::size_t cipher_at = 0;
    for (const auto& part : parsed["parts"]) {
      const std::size_t plain_len = part["plaintext_len"];
      EXPECT_EQ(part["plaintext_hash_hex"], blake3_hex(std::string_view(content).substr(plain_at, plain_len)))
          << "part " << part["part_number"];
      EXPECT_EQ(part["ciphertext_hash_hex"],
                blake3_hex(std::string_view(*object).substr(cipher_at, plain_len + 16)))
          << "part " << part["part_number"];
      plain_at += plain_len;
      cipher_at += plain_len + 16;
    }
    EXPECT_EQ(plain_at, content.size());
    return {*object, *manifest};
  }

  // Decrypts the stored object apart from this library (testkit/independent_decryption.h) and
  // checks that it gives `content` back, which b3sum hashes to `plaintext_hash`.
  void expect_independent_decryption(const std::string& object, const std::string& manifest,
                                     const std::string& content, const std::string& plaintext_hash) {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    EXPECT_EQ(testkit::check_upload_independently(
                  temp_.path() / "decrypt", std::string(info->test_suite_name()) + "." + info->name(),
                  {object, manifest, kWrappingKeyHex, std::string(kDataKeyWrapAadPrefix),
                   std::string(kPartAadPrefix), content, plaintext_hash}),
              "");
  }
};

TEST_F(UploadPipelineTest, TwentyMiBFileInEightMiBPartsRoundTripsThroughAnIndependentDecryptor) {
  const std::string content = pattern_bytes(20 * kMiB);
  const auto path = input("input.pdf", content);
  const auto client_ptr = client();
  auto outcome = run_encrypted_upload(path, plan(8 * kMiB), *client_ptr);
  ASSERT_TRUE(outcome) << outcome.error().message();
  EXPECT_EQ(outcome->part_count, 3u);
  EXPECT_EQ(outcome->object_key, "uploads/2026/input.pdf");
  EXPECT_EQ(outcome->plaintext_hash, blake3_hex(content));
  EXPECT_EQ(outcome->session_id.size(), 36u);
  EXPECT_EQ(outcome->file_id.size(), 36u);

  // Requests: initiate, three signed part PUTs, complete, manifest, metadata copy.
  const auto requests = cos_->requests();
  ASSERT_EQ(requests.size(), 7u);
  for (const auto& r : requests)
    EXPECT_EQ(r.signature_error, "") << r.method << " " << r.path << "?" << r.query;
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].query, "uploads");
  const auto upload_id = cos_->upload_ids().at(0);
  const std::size_t part_sizes[] = {8 * kMiB + 16, 8 * kMiB + 16, 4 * kMiB + 16};
  for (int i = 0; i < 3; ++i) {
    const auto& put = requests[static_cast<std::size_t>(i) + 1];
    EXPECT_EQ(put.method, "PUT");
    EXPECT_EQ(put.path, "/uploads/2026/input.pdf");
    EXPECT_EQ(put.query, "partNumber=" + std::to_string(i + 1) + "&uploadId=" + upload_id);
    EXPECT_EQ(put.body_size, part_sizes[i]);
    EXPECT_EQ(put.headers.at("content-type"), "application/octet-stream");
  }
  EXPECT_EQ(cos_->completion_order(upload_id), (std::vector<std::uint32_t>{1, 2, 3}));
  EXPECT_EQ(requests[5].path, "/uploads/2026/input.pdf.manifest.json");
  EXPECT_EQ(*cos_->object_content_type("uploads/2026/input.pdf.manifest.json"), "application/json");

  // Download the object and its manifest through signed GETs.
  auto object = client_ptr->send_bytes("GET", "uploads/2026/input.pdf", {}, {}, std::nullopt, {});
  auto manifest_text =
      client_ptr->send_bytes("GET", "uploads/2026/input.pdf.manifest.json", {}, {}, std::nullopt, {});
  ASSERT_TRUE(object && manifest_text);
  EXPECT_EQ(object->body.size(), 20 * kMiB + 3 * 16);
  EXPECT_EQ(outcome->ciphertext_hash, blake3_hex(object->body));

  // The manifest: sealed with the manifest key, its hash stamped as metadata.
  const Json manifest = Json::parse(manifest_text->body);
  EXPECT_EQ(manifest["mac_hex"], recomputed_mac(manifest_text->body, kManifestKeyHex, kManifestMacLabel));
  EXPECT_EQ(manifest["plaintext_hash_hex"], outcome->plaintext_hash);
  EXPECT_EQ(manifest["ciphertext_hash_hex"], outcome->ciphertext_hash);
  EXPECT_EQ(manifest["ciphertext_len"], 20 * kMiB + 48);
  EXPECT_EQ(manifest["parts"].size(), 3u);
  const auto metadata = cos_->object_metadata("uploads/2026/input.pdf");
  EXPECT_EQ(metadata.size(), 5u);
  EXPECT_EQ(metadata.at("x-cos-meta-corvane-version"), "1");
  EXPECT_EQ(metadata.at("x-cos-meta-corvane-file-id"), outcome->file_id);
  EXPECT_EQ(metadata.at("x-cos-meta-corvane-algorithm"), "XChaCha20-Poly1305:parts:v1");
  EXPECT_EQ(metadata.at("x-cos-meta-corvane-manifest-key"), "uploads/2026/input.pdf.manifest.json");
  EXPECT_EQ(metadata.at("x-cos-meta-corvane-manifest-hash"), blake3_hex(manifest.dump()));

  // The state file: completed, three parts, sealed with the state key, no secret in it.
  const std::string state_text = read_file_text(sessions() / (outcome->session_id + ".json"));
  const Json state = Json::parse(state_text);
  EXPECT_EQ(state["status"], "Completed");
  EXPECT_EQ(state["uploaded_parts"].size(), 3u);
  EXPECT_EQ(state["manifest_parts"], manifest["parts"]);
  EXPECT_EQ(state["key_material"], manifest["key_material"]);
  EXPECT_EQ(state["mac_hex"], recomputed_mac(state_text, kStateKeyHex, kSessionStateMacLabel));
  for (const std::string& secret : std::vector<std::string>{
           cos_->options().secret_key, *cos_->options().session_token, std::string(kWrappingKeyHex),
           std::string(kManifestKeyHex), std::string(kStateKeyHex)}) {
    EXPECT_EQ(state_text.find(secret), std::string::npos);
    EXPECT_EQ(manifest_text->body.find(secret), std::string::npos);
  }

  // An independent implementation gives the file back.
  expect_independent_decryption(object->body, manifest_text->body, content, outcome->plaintext_hash);
}

TEST_F(UploadPipelineTest, ManyPartsOfAnOddSizePreparedAtOnceAreSentInOrderWithWholeFileDigests) {
  // Parts of 1 MiB + 17 bytes: neither a part nor a part's ciphertext starts at a BLAKE3 chunk
  // boundary of the whole file, and the parts are prepared on several threads at once.
  constexpr std::uint64_t kPartSize = kMiB + 17;
  const std::string content = pattern_bytes(25 * kMiB + 1234, 7);
  const std::size_t parts = static_cast<std::size_t>((content.size() + kPartSize - 1) / kPartSize);
  const auto client_ptr = client();
  auto outcome = run_encrypted_upload(input("input.bin", content), plan(kPartSize), *client_ptr);
  ASSERT_TRUE(outcome) << outcome.error().message();
  EXPECT_EQ(outcome->part_count, parts);
  EXPECT_EQ(outcome->plaintext_hash, blake3_hex(content));

  std::vector<std::string> put_queries;
  for (const auto& r : cos_->requests()) {
    if (r.method == "PUT" && r.query.starts_with("partNumber=")) put_queries.push_back(r.query);
  }
  const auto upload_id = cos_->upload_ids().at(0);
  ASSERT_EQ(put_queries.size(), parts);
  std::vector<std::uint32_t> order;
  for (std::size_t i = 0; i < parts; ++i) {
    EXPECT_EQ(put_queries[i], "partNumber=" + std::to_string(i + 1) + "&uploadId=" + upload_id);
    order.push_back(static_cast<std::uint32_t>(i + 1));
  }
  EXPECT_EQ(cos_->completion_order(upload_id), order);

  const auto [object, manifest] = expect_digests_of(content, *outcome);
  EXPECT_EQ(object.size(), content.size() + parts * 16);
  expect_independent_decryption(object, manifest, content, outcome->plaintext_hash);
}

TEST_F(UploadPipelineTest, FailureOnPartThreeEndsWithTheSinkTextAndKeepsPartsOneAndTwo) {
  cos_->fail_part(3, 500, "<Error><Code>InternalError</Code></Error>");
  const auto path = input("input.bin", pattern_bytes(5 * kMiB));
  auto outcome = run_encrypted_upload(path, plan(kMiB), *client());
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message(),
            "sink error: object backend error: COS HTTP 500 Internal Server Error: "
            "<Error><Code>InternalError</Code></Error>");

  const auto files = std::vector<std::filesystem::directory_entry>(
      std::filesystem::directory_iterator(sessions()), std::filesystem::directory_iterator());
  ASSERT_EQ(files.size(), 1u);
  const std::string state_text = read_file_text(files[0].path());
  const Json state = Json::parse(state_text);
  EXPECT_EQ(state["status"], "Uploading");
  ASSERT_EQ(state["uploaded_parts"].size(), 2u);
  EXPECT_EQ(state["uploaded_parts"][0]["part_number"], 1);
  EXPECT_EQ(state["uploaded_parts"][1]["part_number"], 2);
  EXPECT_EQ(state["manifest_parts"].size(), 2u);
  EXPECT_EQ(state["mac_hex"], recomputed_mac(state_text, kStateKeyHex, kSessionStateMacLabel));
  EXPECT_TRUE(cos_->completion_order(cos_->upload_ids().at(0)).empty());
}

// The state file of an upload whose sessions folder holds just one, once it lists `parts` parts
// (nullopt when it does not within the limit). Every version read on the way must be a whole,
// sealed record that lists no more than `parts` parts. (The saves' temporary files beside it,
// ".<name>.<pid>.<id>.partial", are not the state file.)
std::optional<Json> wait_for_state_listing(const std::filesystem::path& sessions, std::size_t parts) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    std::error_code ignored;
    for (const auto& file : std::filesystem::directory_iterator(sessions, ignored)) {
      if (file.path().extension() != ".json") continue;
      auto text = platform::read_file_bounded(file.path(), 1024 * 1024);
      if (!text) continue;  // replaced while it was opened
      Json state = Json::parse(*text, nullptr, false);
      EXPECT_FALSE(state.is_discarded()) << "a torn state file: " << *text;
      if (state.is_discarded()) return std::nullopt;
      EXPECT_EQ(state["mac_hex"], recomputed_mac(*text, kStateKeyHex, kSessionStateMacLabel));
      if (state["uploaded_parts"].size() > parts) {
        ADD_FAILURE() << "the state lists a part storage has not accepted: "
                      << state["uploaded_parts"].dump();
        return std::nullopt;
      }
      if (state["uploaded_parts"].size() == parts) return state;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return std::nullopt;
}

TEST_F(UploadPipelineTest, AnUploadKilledPartWayLeavesAStateThatAResumeCanTrust) {
  // Twelve parts; the store takes its time over part 9, and the uploading process is killed
  // while it waits for that reply (the store then keeps part 9 all the same).
  constexpr std::uint32_t kHeld = 9;
  const std::string content = pattern_bytes(12 * kMiB - 5, 3);
  const auto path = input("input.bin", content);
  cos_->hold_part(kHeld);
  platform::ProcessOptions options;
  const auto self = platform::current_executable_path();
  ASSERT_TRUE(self);
  options.program = self->parent_path() / ("uploader_test_child" + self->extension().string());
  options.args = {std::to_string(cos_->port()), path.string(), sessions().string(), std::to_string(kMiB),
                  "uploads/2026/input.pdf"};
  options.stdout_mode = platform::StdioMode::null;
  auto child = platform::spawn_process(options);
  ASSERT_TRUE(child) << child.error().message();
  ASSERT_TRUE(cos_->wait_for_held_part(std::chrono::seconds(60)));

  // While part 9 is in flight the state comes to list every part storage accepted before it,
  // and never part 9.
  const auto before_kill = wait_for_state_listing(sessions(), kHeld - 1);
  ASSERT_TRUE(before_kill) << "the state never listed the parts sent before the one in flight";
  ASSERT_TRUE(child->kill());
  ASSERT_TRUE(child->wait());
  cos_->release_held_part();

  const auto state = wait_for_state_listing(sessions(), kHeld - 1);
  ASSERT_TRUE(state);
  EXPECT_EQ((*state)["status"], "Uploading");
  const std::string upload_id = (*state)["upload_id"];
  std::map<std::uint32_t, std::string> stored;
  for (int i = 0; i < 3000 && stored.size() < kHeld; ++i) {
    stored = cos_->parts(upload_id);
    if (stored.size() < kHeld) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(stored.size(), kHeld) << "the store keeps the part whose reply never arrived";

  // Each listed part is the stored one: its length and digest, in order.
  std::vector<UploadedPart> listed;
  for (std::size_t i = 0; i < kHeld - 1; ++i) {
    const Json& part = (*state)["uploaded_parts"][i];
    const Json& entry = (*state)["manifest_parts"][i];
    const std::uint32_t number = part["part_number"];
    EXPECT_EQ(number, i + 1);
    EXPECT_EQ(entry["part_number"], number);
    EXPECT_EQ(part["ciphertext_len"], stored[number].size());
    EXPECT_EQ(entry["ciphertext_hash_hex"], blake3_hex(stored[number]));
    EXPECT_EQ(entry["etag"], part["etag"]);
    listed.push_back(UploadedPart{number, part["etag"], part["ciphertext_len"]});
  }

  // A resume from the state alone: the store completes the listed parts (it checks their ETags),
  // and the object decrypts with the state's key material and part entries to the file's first
  // eight parts.
  const auto client_ptr = client();
  auto completed = client_ptr->send_bytes("POST", "uploads/2026/input.pdf", {{"uploadId", upload_id}},
                                          completion_document(listed), "application/xml", {});
  ASSERT_TRUE(completed) << completed.error().message();
  const auto object = cos_->object("uploads/2026/input.pdf");
  ASSERT_TRUE(object);
  Json manifest = Json::object();
  manifest["file_id"] = (*state)["file_id"];
  manifest["object_key"] = (*state)["object_key"];
  manifest["key_material"] = (*state)["key_material"];
  manifest["parts"] = (*state)["manifest_parts"];
  const std::string prefix = content.substr(0, (kHeld - 1) * kMiB);
  expect_independent_decryption(*object, manifest.dump(), prefix, blake3_hex(prefix));
}

TEST_F(UploadPipelineTest, UnusablePartSizesFailBeforeAnythingIsReadOrSent) {
  const auto path = input("input.bin", "data");
  const std::pair<std::uint64_t, std::string> cases[] = {
      {0, "part size must be greater than zero"},
      {kMiB - 1, "part size 1048575 is outside the range 1048576 to 5368709120 bytes"},
      {5 * 1024 * kMiB + 1, "part size 5368709121 is outside the range 1048576 to 5368709120 bytes"},
  };
  for (const auto& [size, text] : cases) {
    auto outcome = run_encrypted_upload(path, plan(size), *client());
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().message(), text);
  }
  EXPECT_TRUE(cos_->requests().empty());
  EXPECT_FALSE(std::filesystem::exists(sessions()));
}

TEST_F(UploadPipelineTest, PartsFollowThePartSizeWithoutAnEmptyLastPartAndTheirDigestsHold) {
  // A part is hashed and encrypted in slices of 256 KiB: parts and files that end on a slice,
  // just past one or short of one, and parts whose whole-file stretches start off a chunk.
  constexpr std::uint64_t kOffSlices = kMiB + 300 * 1024 + 7;
  const struct {
    std::uint64_t length;
    std::uint64_t part_size;
    std::vector<std::size_t> expected;
  } cases[] = {
      {2 * kMiB, kMiB, {kMiB + 16, kMiB + 16}},
      {kMiB + 1, kMiB, {kMiB + 16, 1 + 16}},
      {kMiB, kMiB, {kMiB + 16}},
      {10, kMiB, {10 + 16}},
      // The largest part size with a small file: buffers follow the file, not the part size.
      {10, kMaxPartSize, {10 + 16}},
      {3 * kMiB + 5, 2 * kMiB, {2 * kMiB + 16, kMiB + 5 + 16}},
      {2 * kOffSlices + 1000, kOffSlices, {kOffSlices + 16, kOffSlices + 16, 1000 + 16}},
      {kMiB + 256 * 1024 - 1, kMiB, {kMiB + 16, 256 * 1024 - 1 + 16}},
  };
  for (const auto& [length, part_size, expected] : cases) {
    SCOPED_TRACE(std::to_string(length) + " bytes in parts of " + std::to_string(part_size));
    auto cos = testkit::FakeCos::start();
    cos_ = std::move(cos);
    const std::string content = pattern_bytes(length, static_cast<std::uint32_t>(length));
    auto outcome = run_encrypted_upload(input("f.bin", content), plan(part_size), *client());
    ASSERT_TRUE(outcome) << outcome.error().message();
    EXPECT_EQ(outcome->part_count, expected.size());
    std::vector<std::size_t> sizes;
    for (const auto& r : cos_->requests()) {
      if (r.query.starts_with("partNumber=")) sizes.push_back(r.body_size);
    }
    EXPECT_EQ(sizes, expected);
    (void)expect_digests_of(content, *outcome);
  }
}

TEST_F(UploadPipelineTest, ErrorDocumentInASuccessReplyIsAFailure) {
  const auto path = input("input.bin", pattern_bytes(1000));
  cos_->script_complete_reply(
      {200, "<?xml version='1.0'?><Error><Code>InternalError</Code><Message>try again</Message></Error>"});
  auto outcome = run_encrypted_upload(path, plan(kMiB), *client());
  ASSERT_FALSE(outcome);
  EXPECT_EQ(
      outcome.error().message(),
      "sink error: object backend error: COS reported an error in a success reply: InternalError: try again");
  EXPECT_FALSE(cos_->object("uploads/2026/input.pdf.manifest.json"));

  cos_ = testkit::FakeCos::start();
  cos_->script_copy_reply({200, "<Error><Code>AccessDenied</Code></Error>"});
  outcome = run_encrypted_upload(path, plan(kMiB), *client());
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message(),
            "sink error: object backend error: COS reported an error in a success reply: AccessDenied");
  EXPECT_TRUE(cos_->object("uploads/2026/input.pdf.manifest.json"));
  EXPECT_TRUE(cos_->object_metadata("uploads/2026/input.pdf").empty());
}

TEST_F(UploadPipelineTest, EveryRunIsNew) {
  const auto path = input("input.bin", pattern_bytes(3000));
  const auto client_ptr = client();
  auto first = run_encrypted_upload(path, plan(kMiB), *client_ptr);
  auto second = run_encrypted_upload(path, plan(kMiB), *client_ptr);
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->session_id, second->session_id);
  EXPECT_NE(first->file_id, second->file_id);
  EXPECT_EQ(first->plaintext_hash, second->plaintext_hash);
  EXPECT_NE(first->ciphertext_hash, second->ciphertext_hash);
  EXPECT_EQ(cos_->upload_ids().size(), 2u);
  EXPECT_TRUE(std::filesystem::exists(sessions() / (first->session_id + ".json")));
  EXPECT_TRUE(std::filesystem::exists(sessions() / (second->session_id + ".json")));
}

TEST_F(UploadPipelineTest, MissingInputIsAnIoErrorBeforeAnyRequest) {
  auto outcome = run_encrypted_upload(temp_.path() / "missing.pdf", plan(kMiB), *client());
  ASSERT_FALSE(outcome);
  EXPECT_TRUE(outcome.error().message().starts_with("io error: ")) << outcome.error().message();
  EXPECT_TRUE(outcome.error().message().ends_with("(os error 2)")) << outcome.error().message();
  EXPECT_TRUE(cos_->requests().empty());
}

TEST_F(UploadPipelineTest, StateSaveFailureIsASessionError) {
  platform::ScopedFileFault fault(
      {.op = platform::FileOp::open, .path_contains = "secure_upload_sessions", .os_code = 5});
  auto outcome = run_encrypted_upload(input("input.bin", "data"), plan(kMiB), *client());
  ASSERT_FALSE(outcome);
  EXPECT_TRUE(outcome.error().message().starts_with("session error: io error: "))
      << outcome.error().message();
  EXPECT_TRUE(outcome.error().message().ends_with("(os error 5)")) << outcome.error().message();
}

TEST_F(UploadPipelineTest, AStateSaveFailingPartWayEndsTheUploadAndKeepsTheRecordBefore) {
  // Parts 1 and 2 are saved while the store holds part 3; then every save fails.
  const auto path = input("input.bin", pattern_bytes(6 * kMiB));
  cos_->hold_part(3);
  const auto client_ptr = client();
  std::optional<Result<UploadOutcome>> outcome;
  std::thread upload([&] { outcome = run_encrypted_upload(path, plan(kMiB), *client_ptr); });
  const ScopeExit joined([&] {
    cos_->release_held_part();
    if (upload.joinable()) upload.join();
  });
  ASSERT_TRUE(cos_->wait_for_held_part(std::chrono::seconds(60)));
  ASSERT_TRUE(wait_for_state_listing(sessions(), 2));
  {
    platform::ScopedFileFault fault(
        {.op = platform::FileOp::rename, .path_contains = "secure_upload_sessions", .os_code = 5});
    cos_->release_held_part();
    upload.join();
  }
  ASSERT_TRUE(outcome && !*outcome);
  EXPECT_TRUE(outcome->error().message().starts_with("session error: io error: "))
      << outcome->error().message();
  EXPECT_TRUE(outcome->error().message().ends_with("(os error 5)")) << outcome->error().message();
  const auto state = wait_for_state_listing(sessions(), 2);
  ASSERT_TRUE(state);
  EXPECT_EQ((*state)["status"], "Uploading");
  EXPECT_TRUE(cos_->completion_order(cos_->upload_ids().at(0)).empty());
}

TEST_F(UploadPipelineTest, KeysBeyondUnreservedCharactersCompleteWithEverySignatureAccepted) {
  // The store verifies signatures by its own rules; a key beyond printable ASCII or with a "%"
  // reaches the manifest-key metadata in its URL encoding.
  const std::pair<std::string, std::string> cases[] = {
      {"报告 2026/scan (1)!.pdf", "%E6%8A%A5%E5%91%8A%202026%2Fscan%20%281%29%21.pdf.manifest.json"},
      {"docs/a+b $'()*&=;,@#?\"\\^`{|}[].pdf", "docs/a+b $'()*&=;,@#?\"\\^`{|}[].pdf.manifest.json"},
      // A "%" is encoded too, so that the value cannot be read as another key's encoding.
      {"x//y/./z/../%41", "x%2F%2Fy%2F.%2Fz%2F..%2F%2541.manifest.json"},
      // So are blanks at the start, which HTTP would trim from the stored value ("lead.pdf...").
      {" lead.pdf", "%20lead.pdf.manifest.json"},
      {"\tlead.pdf", "%09lead.pdf.manifest.json"},
  };
  for (const auto& [key, manifest_key_header] : cases) {
    SCOPED_TRACE(key);
    auto outcome = run_encrypted_upload(input("input.bin", "data"), plan(kMiB, key), *client());
    ASSERT_TRUE(outcome) << outcome.error().message();
    for (const auto& r : cos_->requests()) EXPECT_EQ(r.signature_error, "") << r.method << " " << r.path;
    EXPECT_TRUE(cos_->object(key));
    EXPECT_TRUE(cos_->object(key + ".manifest.json"));
    const auto metadata = cos_->object_metadata(key);
    ASSERT_EQ(metadata.size(), 5u);
    EXPECT_EQ(metadata.at("x-cos-meta-corvane-manifest-key"), manifest_key_header);
    EXPECT_EQ(manifest_key_from_metadata_value(manifest_key_header), key + ".manifest.json");
  }
}

TEST_F(UploadPipelineTest, AnEmptyFileIsRefusedBeforeAnythingIsStartedOrSaved) {
  auto outcome = run_encrypted_upload(input("empty.bin", ""), plan(kMiB), *client());
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message(), "the file is empty: there is nothing to upload");
  // No multipart upload left open, no state file left "Uploading".
  EXPECT_TRUE(cos_->requests().empty());
  EXPECT_TRUE(cos_->upload_ids().empty());
  EXPECT_FALSE(std::filesystem::exists(sessions()));
}

TEST(UploadResultTest, JsonHasTheSevenKeysInOrder) {
  const UploadOutcome outcome{"s", "f", "dir/a.b.pdf", "p", "c", 2};
  const auto json = to_json(upload_result_of(outcome, "a.b.pdf"));
  EXPECT_EQ(json.dump(),
            R"({"object_key":"dir/a.b.pdf","manifest_key":"dir/a.b.pdf.manifest.json","filename":"a.b.pdf",)"
            R"("file_id":"f","plaintext_hash":"p","ciphertext_hash":"c","part_count":2})");
}

}  // namespace
}  // namespace corvane::uploader::testing
