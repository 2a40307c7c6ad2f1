/*
 * Checks how a manifest is sealed with a keyed BLAKE3 MAC and how its hash and metadata follow
 * from it. The tests seal a fixed sample manifest, then work out the MAC again from the stored
 * text or compare the MACs of several seals. The member order and the null that takes the MAC's
 * place are part of what is authenticated, so changing either makes stored manifests fail.
 */
#include "uploader/manifest.h"

#include <gtest/gtest.h>

#include "base/blake3.h"
#include "uploader/crypto_labels.h"

namespace corvane::uploader {
namespace {

SecretKey32 manifest_key() {
  std::array<std::uint8_t, 32> k;
  k.fill(0x42);
  return SecretKey32(k);
}

// The lengths fit the algorithm: 10 bytes of plaintext plus a 16-byte Poly1305 tag give 26, and a
// 24-byte nonce is 48 hex digits. The part size exceeds the plaintext, hence the single part.
UploadManifest sample_manifest() {
  UploadManifest m;
  m.file_id = "66666666-7777-4888-9999-aaaaaaaaaaaa";
  m.object_key = "tenant/2024/scan.final.pdf";
  m.algorithm = std::string(kPartsAlgorithm);
  m.part_size = 8388608;
  m.plaintext_len = 10;
  m.ciphertext_len = 26;
  m.plaintext_hash_hex = std::string(64, '1');
  m.ciphertext_hash_hex = std::string(64, '2');
  m.key_material = {{std::string(kDataKeyWrapAlgorithm), std::string(48, 'b'), std::string(96, 'c')},
                    std::string(32, 'd')};
  m.parts.push_back({1, 10, 26, std::string(48, 'e'), std::string(64, 'f'), std::string(64, '0'), ""});
  return m;
}

TEST(ManifestTest, SealedMacVerifiesAndHashIsOverTheCompactText) {
  UploadManifest m = sample_manifest();
  ASSERT_TRUE(seal_manifest(m, manifest_key()));
  ASSERT_TRUE(m.mac_hex);

  auto stored_text = manifest_stored_text(m);
  ASSERT_TRUE(stored_text);
  // The ordered type keeps the members as stored; sorting them by name would change the text and
  // with it the MAC.
  auto parsed = nlohmann::ordered_json::parse(*stored_text);
  const std::string compact_with_mac = parsed.dump();
  // The MAC covers the text with mac_hex present but null. Assigning to the existing member keeps
  // its place, which erasing and adding it again might not.
  parsed["mac_hex"] = nullptr;
  const SecretKey32 key = manifest_key();
  Blake3Hasher mac = Blake3Hasher::keyed(key.span());
  // The label goes in before the text, so a MAC made with the same key under another label does
  // not match.
  mac.update(kManifestMacLabel);
  mac.update(parsed.dump());
  EXPECT_EQ(mac.finalize_hex(), *m.mac_hex);

  auto metadata = manifest_metadata(m);
  ASSERT_TRUE(metadata);
  // The hash covers the compact text with the MAC filled in, not the bytes that are stored, as the
  // next check shows.
  EXPECT_EQ(metadata->manifest_hash, blake3_hex(compact_with_mac));
  EXPECT_NE(metadata->manifest_hash, blake3_hex(*stored_text));
  EXPECT_EQ(metadata->manifest_key, "tenant/2024/scan.final.pdf.manifest.json");
  EXPECT_EQ(metadata->file_id, m.file_id);
  EXPECT_EQ(metadata->algorithm, "XChaCha20-Poly1305:parts:v1");
  EXPECT_EQ(metadata->version, 1u);

  // Members in declared order, parts with an empty (not null) ETag.
  const std::string expected_prefix =
      R"({"version":1,"file_id":"66666666-7777-4888-9999-aaaaaaaaaaaa","object_key":"tenant/2024/scan.final.pdf",)"
      R"("algorithm":"XChaCha20-Poly1305:parts:v1","part_size":8388608,"plaintext_len":10,"ciphertext_len":26,)";
  EXPECT_TRUE(compact_with_mac.starts_with(expected_prefix)) << compact_with_mac;
  EXPECT_NE(compact_with_mac.find(R"("key_material":{"wrapped_data_key":{"algorithm")"), std::string::npos);
  EXPECT_NE(compact_with_mac.find(R"("etag":""}],"mac_hex":")"), std::string::npos);
}

// If the old MAC were part of the input, sealing b a second time would give another value than a
// has.
TEST(ManifestTest, ResealingGivesTheSameMacAndADifferentKeyAnother) {
  UploadManifest a = sample_manifest();
  ASSERT_TRUE(seal_manifest(a, manifest_key()));
  UploadManifest b = a;  // already sealed: the old MAC plays no part
  ASSERT_TRUE(seal_manifest(b, manifest_key()));
  EXPECT_EQ(a.mac_hex, b.mac_hex);
  std::array<std::uint8_t, 32> other;
  other.fill(0x43);
  ASSERT_TRUE(seal_manifest(b, SecretKey32(other)));
  EXPECT_NE(a.mac_hex, b.mac_hex);
}

}  // namespace
}  // namespace corvane::uploader
