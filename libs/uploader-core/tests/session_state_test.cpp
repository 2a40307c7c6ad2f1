/*
 * Pins down how an upload session record is stored: its exact JSON text, the keyed MAC inside it,
 * replacement by later saves, and the errors of saves that fail. The tests build a store over a
 * folder of their own, pass a sample record to save(), and look at the resulting file as raw bytes
 * or parsed JSON. A successful save() also writes the MAC into the state it was given, so that
 * field can be held against the file.
 */
#include "uploader/session_state.h"

#include <gtest/gtest.h>

#include "platform/file_faults.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/blake3.h"
#include "uploader/crypto_labels.h"

namespace corvane::uploader {
namespace {

namespace fs = std::filesystem;

// Bytes 0, 1, 2 up to 31. A fixed key lets a test call this again and recompute the MAC that the
// store produced.
SecretKey32 state_key() {
  std::array<std::uint8_t, 32> k;
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i);
  return SecretKey32(k);
}

// The path holds backslashes, quotes, a blank and non-ASCII characters, so one value exercises all
// the escaping. The MAC and both part lists stay unset; tests that need parts add them.
UploadSessionState sample_state() {
  UploadSessionState s;
  s.session_id = "11111111-2222-4333-8444-555555555555";
  s.file_id = "66666666-7777-4888-9999-aaaaaaaaaaaa";
  s.file_path = "C:\\Users\\me\\文档\\a \"b\".pdf";
  s.object_key = "uploads/x.pdf";
  s.upload_id = "upload-1";
  s.part_size = 8388608;
  s.plaintext_len = 100;
  s.file_fingerprint_hex = std::string(64, 'a');
  // Filler of real lengths: 48 hex digits for a 24-byte nonce, 96 for a 32-byte key plus its
  // 16-byte tag, and 32 for a 16-byte seed.
  s.key_material = {{"XChaCha20-Poly1305:data-key-wrap:v1", std::string(48, 'b'), std::string(96, 'c')},
                    std::string(32, 'd')};
  s.status = UploadStatus::Uploading;
  return s;
}

// Binary mode keeps line ends as they are on disk, so the comparison is byte for byte. A file that
// cannot be opened reads as an empty string.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class SessionStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test's name keeps tests out of each other's folders, and removing first clears what an
    // aborted run left behind. The folder is not created here, so a first save has to make it.
    folder_ = fs::path(::testing::TempDir()) /
              ("state_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(folder_);
  }
  void TearDown() override { fs::remove_all(folder_); }
  fs::path folder_;
};

TEST_F(SessionStateTest, FirstSaveWritesThePrettyRecordWithEmptyPartLists) {
  // Neither the test folder nor "nested" exists yet; save() must create both levels.
  const SessionStateStore store(folder_ / "nested", state_key());
  UploadSessionState state = sample_state();
  ASSERT_TRUE(store.save(state));
  const std::string text = read_all(folder_ / "nested" / (state.session_id + ".json"));
  ASSERT_TRUE(state.mac_hex);
  // The MAC is copied from the state, so this test fixes its place and length, while the next one
  // recomputes its value. Comparing the whole text also pins field order, two-space indents,
  // unescaped UTF-8 and the missing final newline.
  const std::string expected =
      "{\n"
      "  \"session_id\": \"11111111-2222-4333-8444-555555555555\",\n"
      "  \"file_id\": \"66666666-7777-4888-9999-aaaaaaaaaaaa\",\n"
      "  \"file_path\": \"C:\\\\Users\\\\me\\\\文档\\\\a \\\"b\\\".pdf\",\n"
      "  \"object_key\": \"uploads/x.pdf\",\n"
      "  \"upload_id\": \"upload-1\",\n"
      "  \"part_size\": 8388608,\n"
      "  \"plaintext_len\": 100,\n"
      "  \"file_fingerprint_hex\": \"" +
      std::string(64, 'a') +
      "\",\n"
      "  \"key_material\": {\n"
      "    \"wrapped_data_key\": {\n"
      "      \"algorithm\": \"XChaCha20-Poly1305:data-key-wrap:v1\",\n"
      "      \"nonce_hex\": \"" +
      std::string(48, 'b') +
      "\",\n"
      "      \"ciphertext_hex\": \"" +
      std::string(96, 'c') +
      "\"\n"
      "    },\n"
      "    \"nonce_seed_hex\": \"" +
      std::string(32, 'd') +
      "\"\n"
      "  },\n"
      "  \"status\": \"Uploading\",\n"
      "  \"uploaded_parts\": [],\n"
      "  \"manifest_parts\": [],\n"
      "  \"mac_hex\": \"" +
      *state.mac_hex +
      "\"\n"
      "}";
  EXPECT_EQ(text, expected);
  EXPECT_EQ(state.mac_hex->size(), 64u);
}

TEST_F(SessionStateTest, MacCoversTheCompactRecordWithNullMacAndIsStable) {
  const SessionStateStore store(folder_, state_key());
  UploadSessionState state = sample_state();
  state.uploaded_parts.push_back({1, "etag\"1", 1040});
  state.manifest_parts.push_back(
      {1, 1024, 1040, std::string(48, '1'), std::string(64, '2'), std::string(64, '3'), "etag\"1"});
  ASSERT_TRUE(store.save(state));
  const std::string first_mac = *state.mac_hex;
  // This time the state enters with a MAC already set. Getting the same value again shows that the
  // old MAC does not feed into the new one.
  ASSERT_TRUE(store.save(state));
  EXPECT_EQ(*state.mac_hex, first_mac);

  // A verifier: parse the stored file, null the MAC, write compact text, hash with the label.
  auto stored = nlohmann::ordered_json::parse(read_all(store.file_for(state.session_id)));
  EXPECT_EQ(stored["mac_hex"], first_mac);
  // The field is nulled, not erased, because the hashed text contains it. ordered_json keeps it in
  // last place; a sorting JSON type would reorder the keys and change the bytes.
  stored["mac_hex"] = nullptr;
  const std::string compact = stored.dump();
  EXPECT_EQ(compact.find(' '), compact.find("a \\\"b") + 1);  // the only blank is inside the path
  EXPECT_TRUE(compact.ends_with(",\"mac_hex\":null}"));
  EXPECT_NE(compact.find(R"("file_path":"C:\\Users\\me\\文档\\a \"b\".pdf")"), std::string::npos);
  const SecretKey32 key = state_key();
  Blake3Hasher mac = Blake3Hasher::keyed(key.span());
  // Label and record are hashed back to back with no separator, label first.
  mac.update(kSessionStateMacLabel);
  mac.update(compact);
  EXPECT_EQ(mac.finalize_hex(), first_mac);
}

TEST_F(SessionStateTest, LaterSaveReplacesTheWholeFile) {
  const SessionStateStore store(folder_, state_key());
  UploadSessionState state = sample_state();
  state.file_path = std::string(5000, 'p');  // a long first version
  ASSERT_TRUE(store.save(state));
  state.file_path = "short";
  state.status = UploadStatus::Completed;
  ASSERT_TRUE(store.save(state));
  // parse() rejects trailing text, so bytes left over from the 5000-character version would make
  // it fail.
  auto stored = nlohmann::ordered_json::parse(read_all(store.file_for(state.session_id)));
  EXPECT_EQ(stored["file_path"], "short");
  EXPECT_EQ(stored["status"], "Completed");

  // A save that fails while writing leaves the previous record whole and no temporary file.
  const std::string before = read_all(store.file_for(state.session_id));
  state.status = UploadStatus::Failed;
  {
    // Only writes to paths containing ".partial" are hit, which is the temporary file. The braces
    // end the fault before the record is read again below.
    platform::ScopedFileFault fault(
        {.op = platform::FileOp::write, .path_contains = ".partial", .os_code = 112});
    auto saved = store.save(state);
    ASSERT_FALSE(saved);
    EXPECT_TRUE(saved.error().message().starts_with("io error: ")) << saved.error().message();
  }
  EXPECT_EQ(read_all(store.file_for(state.session_id)), before);
  // One entry is the record itself; a leftover temporary file would make it two.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder_), fs::directory_iterator()), 1);
}

TEST_F(SessionStateTest, InvalidUtf8PathFailsWithoutWritingAFile) {
  const SessionStateStore store(folder_, state_key());
  UploadSessionState state = sample_state();
  // The byte 0xFF cannot occur in valid UTF-8, so the record fails to serialize before there is
  // anything to write.
  state.file_path = "bad\xff.pdf";
  auto saved = store.save(state);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message(), "serialization error: path contains invalid UTF-8 characters");
  EXPECT_FALSE(fs::exists(store.file_for(state.session_id)));
}

TEST_F(SessionStateTest, FolderThatCannotBeCreatedIsAnIoError) {
  fs::create_directories(folder_);
  // A plain file where a parent folder is needed makes folder creation fail without relying on
  // permissions. The error number differs between systems, so only the shape of the message is
  // checked.
  std::ofstream(folder_ / "occupied") << "a file";
  const SessionStateStore store(folder_ / "occupied" / "sessions", state_key());
  UploadSessionState state = sample_state();
  auto saved = store.save(state);
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().message().starts_with("io error: ")) << saved.error().message();
  EXPECT_NE(saved.error().message().find("(os error "), std::string::npos);
}

}  // namespace
}  // namespace corvane::uploader
