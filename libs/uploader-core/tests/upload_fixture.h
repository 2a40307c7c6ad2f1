// Shared set-up of the upload tests: a fake COS on loopback, a client bound to it, upload keys,
// input files and a sessions folder in a fresh temporary folder.
#pragma once

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/path_text.h"
#include "platform/testing/temp_folder.h"
#include "testkit/fake_cos.h"
#include "testkit/fake_upload_session_service.h"
#include "upload_test_keys.h"
#include "uploader/cos_client.h"
#include "uploader/upload_auth_client.h"
#include "uploader/upload_pipeline.h"

namespace corvane::uploader::testing {

// A file that cannot be opened gives an empty string, just as an empty file does.
inline std::string read_file_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Replaces existing content. The stream is a temporary, so the file is closed by the time this
// returns.
inline void write_file_text(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// Deterministic, incompressible-looking bytes.
inline std::string pattern_bytes(std::size_t len, std::uint32_t seed = 1) {
  std::string out(len, '\0');
  for (auto& c : out) {
    // Unsigned arithmetic wraps modulo 2^32, which the generator relies on. The top byte is used
    // because the low bits of such a sequence repeat after very few steps.
    seed = seed * 1664525u + 1013904223u;
    c = static_cast<char>(seed >> 24);
  }
  return out;
}

// Members are destroyed in reverse order, so the fake server goes before the temporary folder.
class UploadFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    cos_ = testkit::FakeCos::start();
    ASSERT_TRUE(cos_);
  }

  // Usable only after SetUp(), since the port is that of the running fake.
  CosEndpoint endpoint() const { return CosEndpoint{"http", "localhost", cos_->port()}; }

  std::unique_ptr<CosClient> client() const {
    const auto grant = testkit::grant_for(*cos_);
    // The fields are filled by position and must follow the order of the struct; the last one
    // stays empty.
    CreateUploadSessionResponse session{grant.bucket,     grant.region,     grant.object_key,
                                        grant.secret_id,  grant.secret_key, grant.session_token,
                                        grant.expires_at, std::nullopt};
    auto target = cos_target_from_session(session, endpoint());
    EXPECT_TRUE(target);
    return std::make_unique<CosClient>(std::move(*target));
  }

  // Only names the sessions folder without creating it. The key constants must be 64 hex digits,
  // because the decoded results are dereferenced unchecked.
  UploadPlan plan(std::uint64_t part_size, std::string object_key = "uploads/2026/input.pdf") const {
    UploadPlan p;
    p.object_key = std::move(object_key);
    p.session_folder = sessions();
    p.part_size = part_size;
    p.wrapping_key = *decode_key_hex32(kWrappingKeyHex);
    p.manifest_mac_key = *decode_key_hex32(kManifestKeyHex);
    p.state_mac_key = *decode_key_hex32(kStateKeyHex);
    return p;
  }

  std::filesystem::path sessions() const { return temp_.path() / "secure_upload_sessions"; }

  std::filesystem::path input(const std::string& name, const std::string& bytes) const {
    // Names are UTF-8 and converted explicitly, because Windows would read a narrow string in its
    // own code page.
    const auto path = temp_.path() / platform::utf8_path(name);
    write_file_text(path, bytes);
    return path;
  }

  platform::testing::TempFolder temp_;
  std::unique_ptr<testkit::FakeCos> cos_;
};

}  // namespace corvane::uploader::testing
